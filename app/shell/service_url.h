#pragma once
// The service's base URL as the app uses it and the addresses derived from it.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app {

// The service this build talks to. A build may set another.
#ifndef KELVO_DEFAULT_SERVER_URL
#define KELVO_DEFAULT_SERVER_URL "https://kelvo.example"
#endif
inline constexpr std::string_view kBuiltInServiceUrl = KELVO_DEFAULT_SERVER_URL;

// The value when it is an https origin without path (no user information,
// no path other than nothing, no query, no fragment; a port is allowed),
// else nullopt. The returned text has no trailing slash.
std::optional<std::string> parse_service_origin(std::string_view text);

// The signaling address of a base URL: "wss://" + host (and port) + "/ws".
std::string signaling_address(std::string_view base_url);

// base + "/portal.html": what start-up recovery opens in the browser.
std::string portal_address(std::string_view base_url);

}  // namespace kelvo::app
