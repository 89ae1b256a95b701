#include "agent/webrtc_peer/h264_answer.h"

#include <cstdint>
#include <optional>

#include "common/ascii.h"

namespace kelvo::agent {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool is_h264(const std::vector<std::string_view>& section, std::string_view pt) {
  for (auto line : section) {
    if (!line.starts_with("a=rtpmap:")) continue;
    auto rest = line.substr(9);
    auto space = rest.find(' ');
    if (space == std::string_view::npos || rest.substr(0, space) != pt) continue;
    auto encoding = rest.substr(space + 1);
    encoding = encoding.substr(0, encoding.find('/'));
    if (ascii_iequals(encoding, "h264")) return true;
  }
  return false;
}

bool has_qualifying_fmtp(const std::vector<std::string_view>& section, std::string_view pt) {
  for (auto line : section) {
    if (!line.starts_with("a=fmtp:")) continue;
    auto rest = line.substr(7);
    auto space = rest.find(' ');
    if (space == std::string_view::npos || rest.substr(0, space) != pt) continue;
    bool non_interleaved = false, high = false;
    for (auto piece : split(rest.substr(space + 1), ';')) {
      piece = trim(piece);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = trim(piece.substr(0, eq));
      auto value = trim(piece.substr(eq + 1));
      if (ascii_iequals(name, "packetization-mode") && value == "1") non_interleaved = true;
      if (ascii_iequals(name, "profile-level-id") && value.size() >= 4 && ascii_iequals(value.substr(0, 4), "6400")) high = true;
    }
    if (non_interleaved && high) return true;
  }
  return false;
}

}  // namespace

int sdp_section_direction(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    if (line.size() != 10) continue;
    if (ascii_iequals(line, "a=sendrecv") || ascii_iequals(line, "a=recvonly")) return 0;
    if (ascii_iequals(line, "a=sendonly") || ascii_iequals(line, "a=inactive")) return 1;
  }
  return 2;
}

bool pick_h264_fmtp(std::string_view sdp) {
  std::vector<std::string_view> lines;
  for (auto line : split(sdp, '\n')) lines.push_back(trim(line));

  size_t first_media = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() >= 2 && lines[i].starts_with("m=")) {
      first_media = i;
      break;
    }
  }
  const int session_direction = sdp_section_direction({lines.begin(), lines.begin() + first_media});

  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("m=video ")) continue;
    size_t end = i + 1;
    while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
    std::vector<std::string_view> section(lines.begin() + i + 1, lines.begin() + end);
    auto pieces = split(lines[i].substr(8), ' ');
    auto port_field = pieces[0].substr(0, pieces[0].find('/'));
    auto port = parse_port(port_field);
    int direction = sdp_section_direction(section);
    if (direction == 2) direction = session_direction;
    if (port && *port != 0 && direction != 1) {
      for (size_t p = 2; p < pieces.size(); ++p) {
        if (pieces[p].empty()) continue;
        if (is_h264(section, pieces[p]) && has_qualifying_fmtp(section, pieces[p])) return true;
      }
    }
    i = end - 1;
  }
  return false;
}

}  // namespace kelvo::agent
