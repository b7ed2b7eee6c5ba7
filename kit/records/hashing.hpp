#pragma once
// Combining hash values of several fields.

#include <cstddef>
#include <functional>

namespace wayferry {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void hashCombineValue(std::size_t& seed, const T& value) noexcept {
  hashCombine(seed, std::hash<T>{}(value));
}

}  // namespace wayferry
