// Argument checks of the host functions that launch kernels over device planes.
#pragma once

#include <initializer_list>

// Returns whether a plane of height x width elements, rows pitch floats apart, holds any element. Raises
// EInvalidArgument, naming the operation, for a negative size, a stride below the width, or a null pointer among
// `planes` of a non-empty plane.
bool checkPlaneArgs(const char* operation, int height, int width, int pitch, std::initializer_list<const void*> planes);
