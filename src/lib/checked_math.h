// Overflow-checked arithmetic for sizes, counts and offsets that come from outside input (files, variables,
// tables the firmware hands us). Each returns false, and leaves *result alone, when the true value does not fit.
#pragma once

#include "efi/types.h"

template <typename T>
[[nodiscard]] inline bool CheckedAdd(T a, T b, T *result) {
  T sum;
  if (__builtin_add_overflow(a, b, &sum)) return false;
  *result = sum;
  return true;
}

template <typename T>
[[nodiscard]] inline bool CheckedMultiply(T a, T b, T *result) {
  T product;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  *result = product;
  return true;
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes; never wraps.
[[nodiscard]] inline bool RangeInside(UINT64 offset, UINT64 length, UINT64 size) {
  return offset <= size && length <= size - offset;
}
