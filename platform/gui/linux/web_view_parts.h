#pragma once
// The pieces every web view of the app is built from: a context on a profile
// folder of its own, a view in a window, scripts at document start, the URI a
// navigation decision is about. Main thread only.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/gui/app_window.h"
#include "platform/gui/web_view.h"

namespace kelvo::platform {

// A context whose site data and cache live in `profile_dir` (created 0700
// when missing). The caller owns the reference.
Result<WebKitWebContext*> new_profile_context(const std::filesystem::path& profile_dir);

// Adds `source` to run at the start of each document of the given frames.
void add_start_script(WebKitUserContentManager* ucm, const std::string& source, WebKitUserContentInjectedFrames frames);

// A view of `context` with `ucm` (and `settings` when not null), referenced
// for the caller. Consumes the caller's references to `context`, `ucm` and
// `settings`. Null when the toolkit refuses.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* ucm, WebKitSettings* settings);

// Paints the background, fills `window` with the view, shows it and starts
// loading `uri`.
void place_and_load(WebKitWebView* view, AppWindow& window, Rgb background, const std::string& uri);

// The URI a navigation decision is about; null when it has none.
const char* decision_uri(WebKitPolicyDecision* decision);

// Runs a script in the main frame; the result and any error are ignored.
void evaluate_ignoring_result(WebKitWebView* view, std::string_view script);

}  // namespace kelvo::platform
