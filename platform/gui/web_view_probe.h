#pragma once
// Test access to a web view: script results, pictures and messages as from
// another document. Linked only into test programs.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/gui/web_view.h"

namespace kelvo::platform {

// Runs `script` in the main frame; `done` gets its value as JSON text
// ("undefined" becomes null) or the script's error. Main thread.
void evaluate_for_result(WebView& view, const std::string& script, std::function<void(Result<std::string>)> done);

// The visible part of the view as a PNG file's bytes. Main thread.
void snapshot_png(WebView& view, std::function<void(Result<std::string>)> done);

// Calls the view's message handler as if the document at `sender_uri` had
// posted `text`.
void deliver_message(WebView& view, std::string_view sender_uri, std::string_view text);

}  // namespace kelvo::platform
