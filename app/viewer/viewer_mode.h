#pragma once
// The viewer mode of kelvo-app: one window showing the service's viewer page
// of one computer, with the credential read from standard input.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::app {

struct ViewerTimings {
  // How often the loop looks at the close signal at the latest.
  std::chrono::milliseconds close_poll{250};
};

struct ViewerArgs {
  std::string address;  // after the first "--viewer"; empty when none
  std::string title;    // after the first "--title"; "Kelvo" when none
};
ViewerArgs parse_viewer_args(const std::vector<std::string>& args);

// "Kelvo — {title}"
std::string viewer_window_title(const std::string& title);

inline constexpr const char* kViewerProfile = "WebView-viewer-v2";

// Runs the viewer mode to its end and returns the process's exit status: 0
// when the window closed, 1 when the credential on standard input cannot be
// read or the window or web view cannot be built.
int run_viewer_mode(const std::vector<std::string>& args, const std::string& service_base_url,
                    const ViewerTimings& timings = {});

}  // namespace kelvo::app
