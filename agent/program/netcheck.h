#pragma once
// The `netcheck` command: tells whether the fixed ICE UDP port is free here
// and whether the router accepts a UPnP mapping for it. It runs before
// logging is set up, so its report is its only output.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/base/portmap.h"

namespace kelvo::agent {

inline constexpr uint16_t kDefaultIcePort = 51820;

// A port number: one optional "+" and a non-empty run of decimal digits whose
// value is at most 65535. Anything else (empty, "-", blanks, a larger value)
// is none.
std::optional<uint16_t> parse_port(std::string_view text);

// TQ_ICE_PORT when parse_port accepts it, else 51820.
uint16_t netcheck_port();

struct NetcheckOptions {
  // How the mapping attempt reaches the router (SSDP search by default).
  PortmapOptions portmap;
  // Where the report goes; standard output when empty.
  std::function<void(std::string_view)> write;
};

// Runs the check and returns the process's exit status, which is always 0.
int run_netcheck(NetcheckOptions options = {});

}  // namespace kelvo::agent
