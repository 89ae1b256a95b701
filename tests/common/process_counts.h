#pragma once
// What this process holds right now, from /proc: its threads and its open
// descriptors.

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>

namespace kelvo::test_support {

inline std::size_t count_entries(const std::string& dir) {
  std::filesystem::directory_iterator it(dir);
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

inline std::size_t thread_count() { return count_entries("/proc/self/task"); }

// Less the one the count itself opens.
inline std::size_t open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }

}  // namespace kelvo::test_support
