#pragma once
// Whether an address belongs to the service, and the viewer page's address.

#include <string>
#include <string_view>

namespace kelvo::app {

// True when `url` is an absolute URL with the same scheme, host (ASCII case
// ignored) and effective port as `base_url`, and with no user name and no
// password. Path, query and fragment are not looked at. A "blob:" URL has no
// host and is never of the service origin here.
bool is_service_origin(std::string_view url, std::string_view base_url);

// base_url + "/viewer.html?target=" + the device id. The id is
// percent-encoded (all but unreserved characters) so that it can never add
// a query member or a fragment; the page reads it back decoded.
std::string viewer_address(std::string_view base_url, std::string_view device_id);

}  // namespace kelvo::app
