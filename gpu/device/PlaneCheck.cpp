// Argument checks of the launching functions: refusals name the function and the bad argument.
#include "gpu/device/PlaneCheck.h"

#include <string>

#include "core/Exceptions.h"

bool checkPlaneArgs(const char* operation, int height, int width, int pitch,
                    std::initializer_list<const void*> planes) {
  // Comes before the empty test, so a plane of height 0 and width -1 throws instead of counting as
  // empty.
  if (height < 0 || width < 0)
    throw EInvalidArgument(std::string(operation) + ": negative plane size " + std::to_string(width) + " x " +
                           std::to_string(height));
  // Returns before the stride and pointer checks: a 0 x 5 plane with pitch 0 and null pointers is
  // accepted as empty.
  if (height == 0 || width == 0) return false;
  if (pitch < width)
    throw EInvalidArgument(std::string(operation) + ": row stride " + std::to_string(pitch) +
                           " is smaller than the width " + std::to_string(width));
  // An empty list passes.
  for (const void* p : planes)
    if (!p) throw EInvalidArgument(std::string(operation) + ": a plane pointer is null");
  return true;
}
