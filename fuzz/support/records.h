#pragma once
// A fuzz input read as a sequence of data-channel messages: records split
// at "\x1e" (the ASCII record separator), each led by one byte that says
// what it is; the rest of the record is the message. Text stays close to
// what a test writes, so seeds are readable and dictionaries work.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::fuzz {

struct Record {
  uint8_t kind = 0;
  std::span<const uint8_t> bytes;
};

inline constexpr uint8_t kRecordSeparator = 0x1e;

// At most `limit` records; an empty record is skipped.
inline std::vector<Record> split_records(const uint8_t* data, size_t size, size_t limit = 64) {
  std::vector<Record> out;
  size_t start = 0;
  for (size_t i = 0; i <= size && out.size() < limit; ++i) {
    if (i < size && data[i] != kRecordSeparator) continue;
    if (i > start) out.push_back({data[start], std::span<const uint8_t>(data + start + 1, i - start - 1)});
    start = i + 1;
  }
  return out;
}

}  // namespace kelvo::fuzz
