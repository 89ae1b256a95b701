#pragma once
#include <string>

namespace kelvo::rtc::test {
// Empty when the process runs in its own loopback-only network namespace.
const std::string& loopback_netns_error();
}  // namespace kelvo::rtc::test
