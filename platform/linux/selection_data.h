#pragma once
// What another program hands over for the CLIPBOARD selection, read apart
// from the X connection: the pieces of a window property as
// XGetWindowProperty returns them, an INCR transfer's steps, and Latin-1
// text (STRING) both ways. Another program's data is outside input, so
// this is also what the selection fuzz target feeds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelvo::platform::x11 {

// Atoms are X's own numbers (unsigned long, as Xlib's Atom).
using AtomId = unsigned long;

struct Property {
  AtomId type = 0;
  int format = 0;
  std::vector<uint8_t> bytes;         // format 8
  std::vector<unsigned long> items;   // format 32 (Xlib hands them as longs)
  bool too_large = false;             // passed `max_bytes`; reading stopped
};

// Adds one piece of `count` items of `format` (8, 16 or 32; a 32-bit item
// arrives as an unsigned long) and returns how far the next read starts,
// in the 32-bit units XGetWindowProperty counts offsets in.
long append_property_piece(Property& out, AtomId type, int format, const unsigned char* data, unsigned long count,
                           uint64_t max_bytes);

// An INCR transfer coming in: the announced size, then steps until an empty
// one. `limit` bounds both the announcement and what arrives.
class IncrAssembly {
 public:
  IncrAssembly(uint64_t limit) : limit_(limit) {}
  // The INCR property itself: its first item is the announced size.
  Result<void> start(const Property& announce);
  // One step; true once the closing empty step has come.
  Result<bool> add(const Property& step);
  AtomId type() const { return type_; }
  std::vector<uint8_t> take() { return std::move(data_); }

 private:
  uint64_t limit_;
  AtomId type_ = 0;
  bool typed_ = false;
  std::vector<uint8_t> data_;
};

// STRING is Latin-1: every byte one character.
std::string latin1_to_utf8(std::span<const uint8_t> bytes);
// Characters outside Latin-1 (and broken sequences) become '?'.
std::string utf8_to_latin1(std::string_view text);

}  // namespace kelvo::platform::x11
