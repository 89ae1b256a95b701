#pragma once
// The rules of a viewer window's web view: where it may navigate, which new
// windows become new viewer processes, and the start script that hands the
// credential to the service's viewer page.

#include <optional>
#include <string>
#include <string_view>

#include "app/viewer/viewer_credential.h"

namespace kelvo::app {

enum class ViewerNavigation {
  Allow,
  Refuse,
  OpenHome,  // open the service's home page in the browser; refuse
  Close,     // back to the portal: close the window; refuse
};

// The service's bare home page (https, its host without a port, "/", nothing
// else) opens in the browser; its "/portal.html" or "/index.html" closes the
// window; any other address of the service origin is allowed; the rest is
// refused.
ViewerNavigation decide_viewer_navigation(std::string_view url, std::string_view service_base_url);

// Reads a query as form data, one "name=value" piece at a time.
class QueryReader {
 public:
  explicit QueryReader(std::string_view query) : rest_(query) {}
  // The decoded value of the next pair named "target", or none when the
  // pieces run out; the reader then stands after that pair.
  std::optional<std::string> next_target_parameter();

 private:
  std::string_view rest_;
};

// Form decoding: "+" is a space and percent escapes are decoded (a malformed
// escape stays as written).
std::string form_decode(std::string_view text);

// Whether the page's request for a new window at `url` starts another viewer
// for the same computer: the service's "/viewer.html" or "/all.html", no
// fragment, and exactly one "target" equal to `device_id` (not empty).
bool accept_viewer_window_request(std::string_view url, std::string_view device_id,
                                  std::string_view service_base_url);

// The script run at the start of every document: on the service origin it
// sets the two window flags and, when absent, the ticket and the refresh
// object in session storage.
std::string viewer_start_script(std::string_view service_base_url, const ViewerCredential& credential);

// The script evaluated when the window gains the focus.
inline constexpr std::string_view kResumeScript = "window.__kelvoResumeSession&&window.__kelvoResumeSession()";

}  // namespace kelvo::app
