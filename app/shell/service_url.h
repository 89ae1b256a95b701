#pragma once
// The service's base URL as the app uses it and the addresses derived from it.

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_build/service_address.h"

namespace kelvo::app {

// The service this build talks to (the KELVO_SERVICE_URL build setting, which
// the agent and the embedded page are built with too).
inline constexpr std::string_view kBuiltInServiceUrl = build::kServiceUrl;

// The value when it is an https origin without path (no user information,
// no path other than nothing, no query, no fragment; a port is allowed),
// else nullopt. The returned text has no trailing slash.
std::optional<std::string> parse_service_origin(std::string_view text);

// The signaling address of a base URL: "wss://" + host (and port) + "/ws".
std::string signaling_address(std::string_view base_url);

// base + "/portal.html": what start-up recovery opens in the browser.
std::string portal_address(std::string_view base_url);

}  // namespace kelvo::app
