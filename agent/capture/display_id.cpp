#include "agent/capture/display_id.h"

#include <fmt/format.h>

namespace kelvo::agent {

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(uint64_t value) { return fmt::format("{:016x}", value); }

std::string stable_display_id(std::string_view device_path) {
  return "win-monitor:" + hex16(fnv1a64(device_path));
}

std::string ephemeral_display_id(uint64_t handle) { return "ephemeral-win:" + hex16(handle); }

std::string collision_display_id(uint64_t handle) { return "ephemeral-collision:" + hex16(handle); }

bool valid_display_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '.' && c != ':' && c != '_' && c != '~') return false;
  }
  return true;
}

}  // namespace kelvo::agent
