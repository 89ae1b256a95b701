#pragma once
// Small lock-free updates the video pipeline's shared counters need: raise
// to a maximum, lower to a minimum, decrement without going below zero.
// Every counter is read and written relaxed: readers accept values from
// slightly different moments. The saturating helpers come with it.

#include <atomic>
#include <cstdint>
#include <limits>

#include "common/saturating.h"

namespace kelvo::agent {

inline constexpr auto kRelaxed = std::memory_order_relaxed;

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

}  // namespace kelvo::agent
