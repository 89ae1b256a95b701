#include "app/viewer/viewer_downloads.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/shell/startup_log.h"
#include "app/viewer/service_origin.h"
#include "common/ascii.h"
#include "common/env.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the file systems we write to

void write_log(const DownloadRules& rules, std::string_view line) {
  if (rules.log) {
    rules.log(line);
  } else {
    append_startup_log(line);
  }
}

// The code point starting at text[i] (valid UTF-8 assumed) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
  return {cp, len};
}

bool forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

bool ends_with_space_or_dot(std::string_view s) { return !s.empty() && (s.back() == ' ' || s.back() == '.'); }

// Path components without empty ones and "." (a trailing separator or "/./"
// changes nothing).
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Cuts `text` to at most `bytes` bytes without splitting a character.
std::string_view cut_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

bool is_trusted_download_url(std::string_view url, std::string_view service_base_url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (ascii_iequals(parsed->scheme(), "https")) return is_service_origin(url, service_base_url);
  if (ascii_iequals(parsed->scheme(), "blob")) return is_service_origin(url.substr(url.find(':') + 1), service_base_url);
  return false;
}

bool is_reserved_device_name(std::string_view name) {
  std::string part(name.substr(0, name.find('.')));
  for (char& c : part) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  while (ends_with_space_or_dot(part)) part.pop_back();
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"}) {
    if (part == fixed) return true;
  }
  if (part.size() < 4 || !(part.starts_with("COM") || part.starts_with("LPT"))) return false;
  const std::string_view digit = std::string_view(part).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

bool is_safe_download_path(const fs::path& folder, const fs::path& path) {
  if (!folder.is_absolute() || !path.is_absolute()) return false;
  auto parts = components(path);
  if (parts.size() < 2) return false;  // "/" alone, or no parent
  const std::string name = parts.back();
  parts.pop_back();
  if (parts != components(folder)) return false;
  if (!is_valid_utf8(name) || name.empty() || name == "." || name == ".." || ends_with_space_or_dot(name)) return false;
  if (utf16_units(name) >= 256 || name.size() > kMaxNameBytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = decode_at(name, i);
    if (forbidden(cp)) return false;
    i += len;
  }
  return !is_reserved_device_name(name);
}

std::string clean_download_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < kDownloadNameChars; ++chars) {
    auto [cp, len] = decode_at(name, i);
    if (forbidden(cp)) {
      out += '_';
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  while (ends_with_space_or_dot(out)) out.pop_back();
  if (out.empty() || out == "." || out == "..") out = kDownloadFallbackName;
  if (is_reserved_device_name(out)) out.insert(0, "_");
  return out;
}

std::string download_candidate_name(std::string_view cleaned, std::string_view token, int n) {
  std::string_view stem = cleaned;
  std::string_view extension;
  if (auto dot = cleaned.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = cleaned.substr(0, dot);
    extension = cleaned.substr(dot + 1);
  }
  const std::string marker = n == 1 ? fmt::format("Kelvo-{}", token) : fmt::format("Kelvo-{}-{}", token, n);
  const std::string tail =
      extension.empty() ? fmt::format(" ({})", marker) : fmt::format(" ({}).{}", marker, extension);
  // A long multi-byte name would pass the character limits and still be too
  // long for the file system: the stem gives way.
  if (stem.size() + tail.size() > kMaxNameBytes) {
    stem = cut_bytes(stem, tail.size() < kMaxNameBytes ? kMaxNameBytes - tail.size() : 0);
  }
  return std::string(stem) + tail;
}

std::string next_download_token() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{}-{}-{}", static_cast<long long>(::getpid()), ns < 0 ? 0 : static_cast<long long>(ns), n);
}

std::optional<fs::path> save_viewer_download(std::string_view url, std::string_view suggested,
                                             const DownloadRules& rules) {
  if (!is_trusted_download_url(url, rules.service_base_url)) {
    write_log(rules, "refused a viewer download from an untrusted source");
    return std::nullopt;
  }
  if (!rules.downloads) {
    write_log(rules, "couldn't locate the user's Downloads folder");
    return std::nullopt;
  }
  const fs::path& folder = *rules.downloads;
  std::error_code ec;
  const bool prepared = folder.is_absolute() && (fs::create_directories(folder, ec), !ec) && fs::is_directory(folder, ec);
  if (!prepared) {
    write_log(rules, "couldn't prepare the user's Downloads folder");
    return std::nullopt;
  }
  const std::string token = next_download_token();
  std::string base(kDownloadFallbackName);
  if (auto last = components(fs::path(std::string(suggested))); !last.empty() && is_valid_utf8(last.back())) {
    base = last.back();
  }
  const std::string cleaned = clean_download_name(base);
  for (int n = 1; n <= kDownloadCandidates; ++n) {
    const fs::path candidate = folder / download_candidate_name(cleaned, token, n);
    if (!is_safe_download_path(folder, candidate)) continue;
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found) continue;
    return candidate;
  }
  write_log(rules, "couldn't choose a unique viewer download name");
  return std::nullopt;
}

void log_viewer_download_result(std::string_view url, const std::optional<fs::path>& destination, bool success,
                                const DownloadRules& rules) {
  if (!is_trusted_download_url(url, rules.service_base_url)) {
    write_log(rules, "viewer download completion had an untrusted source");
    return;
  }
  if (!destination) {
    write_log(rules, success ? "viewer download completed without a reported destination"
                             : "viewer download failed before the web view reported a destination");
    return;
  }
  if (!rules.downloads || !is_safe_download_path(*rules.downloads, *destination)) {
    write_log(rules, "viewer download completion had an untrusted destination");
    return;
  }
  std::string name = destination->filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "download";
  write_log(rules, fmt::format("viewer download {}: {}", success ? "completed" : "failed", name));
}

}  // namespace kelvo::app
