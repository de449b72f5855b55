/*
 * Checks a plane's size, row stride and pointers in that order, throwing EInvalidArgument at the
 * first bad one and returning false for an empty plane.
 */
#include "gpu/PlaneCheck.h"

#include <string>

#include "core/Exceptions.h"

bool checkPlaneArgs(const char* operation, int height, int width, int pitch,
                    std::initializer_list<const void*> planes) {
  const std::string op(operation);
  if (height < 0 || width < 0)
    throw EInvalidArgument(op + ": negative plane size " + std::to_string(width) + " x " + std::to_string(height));
  if (height == 0 || width == 0) return false;
  // Rows may be packed without padding: width 640 passes with pitch 640 and throws with 639.
  if (pitch < width)
    throw EInvalidArgument(op + ": row stride " + std::to_string(pitch) + " is smaller than the width " +
                           std::to_string(width));
  for (const void* p : planes)
    if (!p) throw EInvalidArgument(op + ": a plane pointer is null");
  return true;
}
