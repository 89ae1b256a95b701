#include "app/shell/startup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common/file_io.h"
#include "platform/paths.h"

namespace kelvo::app {
namespace {

// The next code point of `s` at `i` (advancing `i`); an invalid sequence
// yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t c = (char32_t(b0 & 0x1F) << 6) | at(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (char32_t(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (char32_t(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  ++i;
  return 0xFFFD;
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string format_startup_record(std::int64_t unix_seconds, std::string_view message) {
  std::string line = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += ' ';
  std::size_t i = 0;
  for (std::size_t chars = 0; i < message.size() && chars < kStartupLogMessageChars; ++chars) {
    char32_t c = next_code_point(message, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
    put_utf8(line, c);
  }
  line += '\n';
  return line;
}

std::filesystem::path startup_log_dir() { return platform::local_app_dir("diagnostics"); }

void append_startup_log_in(const std::filesystem::path& folder, std::string_view message) {
  if (folder.has_parent_path() && !create_private_dir(folder.parent_path())) return;
  if (!create_private_dir(folder)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string line = format_startup_record(std::chrono::duration_cast<std::chrono::seconds>(now).count(), message);
  const int fd = ::open((folder / kStartupLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write per record, so records from several threads and processes
  // never interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void append_startup_log(std::string_view message) { append_startup_log_in(startup_log_dir(), message); }

}  // namespace kelvo::app
