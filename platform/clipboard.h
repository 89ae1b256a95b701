#pragma once
// The desktop clipboard: text both ways, images read as 8-bit RGBA. On X11
// this is the CLIPBOARD selection, served by one owner thread with its own
// connection that lives for the rest of the process once first used: X11
// keeps no copy of what is put on the clipboard, so the writer has to stay
// to hand it out. What it offers: UTF8_STRING, STRING and TARGETS (large
// texts in INCR steps). What it reads: UTF8_STRING, else STRING (Latin-1,
// turned into UTF-8); images as image/png, decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelvo::platform {

// An image decoded from the clipboard. Images whose decoded size would pass
// kMaxClipboardImageBytes are not decoded: `oversized` is set, width and
// height tell what was offered, and `rgba` stays empty.
struct ClipboardImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  bool oversized = false;
};

// An 8K UHD picture (7680 x 4320) in RGBA.
inline constexpr uint64_t kMaxClipboardImageBytes = 7680ULL * 4320ULL * 4ULL;
// What a read accepts from another program (the text or the PNG file).
inline constexpr uint64_t kMaxClipboardTransferBytes = 64ULL * 1024 * 1024;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; an error when it holds none, nobody answers in
  // time, or there is no display.
  virtual Result<std::string> read_text() = 0;
  // The clipboard's image; an error when it holds none.
  virtual Result<ClipboardImage> read_image() = 0;
  // Makes `text` the clipboard's content until another program takes it.
  virtual Result<void> write_text(std::string_view text) = 0;
  // Whether the text written last is still the clipboard's (no other
  // program has taken the clipboard since).
  virtual bool owns_text() const { return false; }
  // A mark that moves on whenever the clipboard may have changed (it got a
  // new owner, or its owner went away). The same mark twice means the
  // clipboard still holds what it held at the first. nullopt when this
  // system cannot tell: only reading the clipboard shows a change then.
  virtual std::optional<uint64_t> change_mark() { return std::nullopt; }
};

// The process's clipboard (X11 on Linux).
Clipboard& system_clipboard();

// PNG files in and out (8-bit RGBA).
Result<std::vector<uint8_t>> encode_png_rgba(const uint8_t* rgba, uint32_t width, uint32_t height);
// Decodes any PNG into RGBA; a picture larger than `max_rgba_bytes` comes
// back `oversized`, without its pixels being allocated.
Result<ClipboardImage> decode_png_rgba(const std::vector<uint8_t>& png, uint64_t max_rgba_bytes = kMaxClipboardImageBytes);

}  // namespace kelvo::platform
