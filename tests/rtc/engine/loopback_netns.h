#pragma once
#include <string>

namespace kelvo::rtc::test {
// Empty when the process runs in its own loopback-only network namespace.
const std::string& loopback_netns_error();
// Empty when name lookups go to 127.0.0.1:53 of that namespace.
const std::string& local_resolver_error();
}  // namespace kelvo::rtc::test
