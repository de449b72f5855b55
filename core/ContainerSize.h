// Checked element counts for the containers: negative sizes are refused with a message, and a count whose bytes
// no buffer can hold throws std::bad_array_new_length, as new[] does, instead of wrapping around to a small one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>

#include "core/Exceptions.h"

namespace containers {

template <class T>
std::size_t checkedCount(const char* container, std::initializer_list<int> sizes) {
  for (int s : sizes)
    if (s < 0) {
      std::string text;
      for (int t : sizes) text += (text.empty() ? "" : " x ") + std::to_string(t);
      throw EInvalidArgument(std::string(container) + " sizes must not be negative, not " + text);
    }
  std::size_t n = 1;
  for (int s : sizes) {
    if (s == 0) return 0;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) / static_cast<std::size_t>(s))
      throw std::bad_array_new_length();
    n *= static_cast<std::size_t>(s);
  }
  return n;
}

// A buffer of `n` unset elements, or null for none.
template <class T>
T* allocate(std::size_t n) {
  return n ? new T[n] : nullptr;
}

}  // namespace containers
