#pragma once
// A web view filling an AppWindow, with the app's own URL scheme answered
// from memory, a navigation rule, new windows refused, and a message channel
// from the page. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/gui/app_window.h"

namespace kelvo::platform {

struct SchemeRequest {
  std::string method;
  std::string uri;
};

struct SchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // content-type among them
  std::string body;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

enum class LoadEvent { Started, Finished };

struct WebViewSettings {
  // Profile folder (site data and cache); created 0700 when missing.
  std::filesystem::path profile_dir;
  // A custom scheme registered as secure and answered by `scheme_handler`.
  std::string scheme;
  std::function<SchemeResponse(const SchemeRequest&)> scheme_handler;
  std::string start_uri;
  Rgb background;
  // Whether a navigation (of any frame) to the URI may go ahead.
  std::function<bool(std::string_view uri)> allow_navigation;
  // Load started / finished in the main frame, with the view's address. Optional.
  std::function<void(LoadEvent, std::string_view uri)> on_load;
  // Text the page posted through window.ipc.postMessage, with the address of
  // the main frame's document at that moment.
  std::function<void(std::string_view sender_uri, std::string_view text)> on_message;
};

class WebView {
 public:
  // Builds the view inside `window` (which it fills) and starts loading
  // start_uri. New-window requests are always refused.
  static Result<std::unique_ptr<WebView>> create(AppWindow& window, WebViewSettings settings);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Runs a script in the main frame; the result and any error are ignored.
  void evaluate(std::string_view script);

  // The address the view shows.
  std::string uri() const;

  void* native() const;  // WebKitWebView*

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::platform
