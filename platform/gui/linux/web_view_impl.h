#pragma once
// The web view's state, shared by the view and the test probe.

#include <webkit2/webkit2.h>

#include "platform/gui/web_view.h"

namespace kelvo::platform {

struct WebView::Impl {
  WebViewSettings settings;
  WebKitWebView* view = nullptr;  // owned by its window; we hold a reference
};

}  // namespace kelvo::platform
