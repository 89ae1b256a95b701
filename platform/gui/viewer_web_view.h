#pragma once
// The web view of a viewer window: a page of the service with a start script
// in every frame, a navigation rule, new windows handed to the caller and
// refused, clipboard reads granted by a rule, downloads placed by a rule, an
// extra CA for test servers, and no page-to-app messages, context menu or
// inspector. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/gui/app_window.h"
#include "platform/gui/web_view.h"

namespace kelvo::platform {

struct ViewerWebViewSettings {
  // Profile folder (site data and cache); created 0700 when missing.
  std::filesystem::path profile_dir;
  std::string start_uri;
  Rgb background;
  // Run at the start of every document of every frame, before its scripts.
  std::string start_script;
  // Whether a navigation (of any frame) to the URI may go ahead.
  std::function<bool(std::string_view uri)> allow_navigation;
  // A request of the page for a new window; none is ever opened here.
  std::function<void(std::string_view uri)> on_new_window;
  // Whether the page may read the clipboard, given the address of the
  // document that shows in the view.
  std::function<bool(std::string_view document_uri)> allow_clipboard_read;
  // A download starts: the full path to write it to, or none to cancel it.
  std::function<std::optional<std::filesystem::path>(std::string_view url, std::string_view suggested_name)>
      on_download_start;
  // A download ended (once per download, cancelled ones included), with the
  // path it was written to when the view reported one.
  std::function<void(std::string_view url, const std::optional<std::filesystem::path>& destination, bool success)>
      on_download_end;
  // A PEM file of a CA to accept for a page whose certificate the system
  // refuses (tests); empty for none.
  std::string extra_ca_file;
};

class ViewerWebView {
 public:
  static Result<std::unique_ptr<ViewerWebView>> create(AppWindow& window, ViewerWebViewSettings settings);
  ~ViewerWebView();
  ViewerWebView(const ViewerWebView&) = delete;
  ViewerWebView& operator=(const ViewerWebView&) = delete;

  // Runs a script in the main frame; the result and any error are ignored.
  void evaluate(std::string_view script);
  std::string uri() const;

  struct Impl;

 private:
  explicit ViewerWebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The user's Downloads folder from the XDG user folders; none when the user
// has not configured one.
std::optional<std::filesystem::path> user_downloads_dir();

}  // namespace kelvo::platform
