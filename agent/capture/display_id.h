#pragma once
// Stable display ids. The wire value keeps its "win-monitor:" prefix on every
// platform: the service and viewers store and compare these ids as text.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::agent {

// Standard 64-bit FNV-1a over the bytes.
uint64_t fnv1a64(std::string_view bytes);

// 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(uint64_t value);

// "win-monitor:" + hex16(fnv1a64(device_path)).
std::string stable_display_id(std::string_view device_path);
// "ephemeral-win:" + hex16(handle): no device path was found.
std::string ephemeral_display_id(uint64_t handle);
// "ephemeral-collision:" + hex16(handle): two monitors would share one id.
std::string collision_display_id(uint64_t handle);

// 1 to 128 characters, each an ASCII letter or digit or one of "-.:_~".
bool valid_display_id(std::string_view id);

}  // namespace kelvo::agent
