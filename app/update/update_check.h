#pragma once
// The update check: the signed envelope fetched, verified and reduced to the
// vetted Windows release.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/update/update_config.h"
#include "common/result.h"

namespace kelvo::app {

struct WindowsRelease {
  std::string version;  // the record's, or "build " + build
  std::string notes;
  std::string url;     // the trusted absolute URL
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t build = 0;
};

inline constexpr std::size_t kEnvelopeLimit = 1048576;

// Whether an answer's head is refused before its body: an error status
// (described as the service calls describe it) or a "content-length" that
// is a number outside 1 to `limit`. Empty when the head is fine.
struct HeadRefusal {
  std::string status_error;  // "the server answered with status N"
  bool unsafe_size = false;
  bool refused() const { return !status_error.empty() || unsafe_size; }
};
HeadRefusal check_update_head(long status, const HttpHeaders& headers, std::uint64_t limit);

// One GET of the envelope with the config's client profile; the error's
// message is the user-facing text.
Result<WindowsRelease> fetch_update_envelope(const UpdateConfig& config);

// The envelope's body as fetched: verified against the built-in key and
// reduced to the vetted Windows release, its artifact resolved against
// `base_url`. The error's message is the user-facing text.
Result<WindowsRelease> release_from_envelope(std::string_view body, std::string_view base_url);

// The "update" object of the checkUpdate reply.
nlohmann::json update_reply_object(const WindowsRelease& release, const UpdateConfig& config);

}  // namespace kelvo::app
