#pragma once
// Small lock-free updates the video pipeline's shared counters need: raise
// to a maximum, lower to a minimum, decrement without going below zero.
// Every counter is read and written relaxed: readers accept values from
// slightly different moments.

#include <atomic>
#include <cstdint>
#include <limits>

namespace kelvo::agent {

template <class T>
void atomic_raise(std::atomic<T>& cell, T value) {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

template <class T>
void atomic_lower(std::atomic<T>& cell, T value) {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen > value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Subtracts one unless the value is already 0; true when it did.
template <class T>
bool atomic_decrement_to_zero(std::atomic<T>& cell) {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen != 0) {
    if (cell.compare_exchange_weak(seen, T(seen - 1), std::memory_order_relaxed)) return true;
  }
  return false;
}

template <class T>
T relaxed(const std::atomic<T>& cell) {
  return cell.load(std::memory_order_relaxed);
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

inline uint32_t saturate_u32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

}  // namespace kelvo::agent
