#include "platform/gui/web_view.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include "platform/gui/linux/web_view_impl.h"
#include "platform/gui/linux/web_view_parts.h"

namespace kelvo::platform {
namespace {

// The page's only way to the app: window.ipc.postMessage(text), defined at
// document start in the top frame only.
constexpr const char* kMessageHandler = "kelvoIpc";
constexpr const char* kIpcScript =
    "(function(){var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.kelvoIpc;"
    "if(!h)return;var post=h.postMessage.bind(h);"
    "Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(m){post(String(m));}}),"
    "writable:false,configurable:false});})();";

void answer_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.uri = uri ? uri : "";
  SchemeResponse res = impl->settings.scheme_handler ? impl->settings.scheme_handler(req) : SchemeResponse{};

  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(res.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, guint(res.status), soup_status_get_phrase(guint(res.status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const char* uri = decision_uri(decision);
      if (uri && impl->settings.allow_navigation && impl->settings.allow_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// A page's request for a new view (window.open, a link with a target) gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  if (!impl->settings.on_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) impl->settings.on_load(LoadEvent::Started, uri ? uri : "");
  if (event == WEBKIT_LOAD_FINISHED) impl->settings.on_load(LoadEvent::Finished, uri ? uri : "");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  if (!impl->settings.on_message) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const char* sender = webkit_web_view_get_uri(impl->view);
  // The handler may drop the view (a mode that ends); keep the texts alive.
  std::string sender_copy = sender ? sender : "";
  std::string text_copy = text ? text : "";
  g_free(text);
  impl->settings.on_message(sender_copy, text_copy);
}

}  // namespace

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView::~WebView() {
  if (!impl_ || !impl_->view) return;
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  if (auto* ucm = webkit_web_view_get_user_content_manager(impl_->view)) {
    g_signal_handlers_disconnect_by_data(ucm, impl_.get());
  }
  g_object_unref(impl_->view);
}

Result<std::unique_ptr<WebView>> WebView::create(AppWindow& window, WebViewSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  const auto& s = impl->settings;

  auto made = new_profile_context(s.profile_dir);
  if (!made) return made.error();
  WebKitWebContext* context = *made;
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!s.scheme.empty()) {
    webkit_web_context_register_uri_scheme(context, s.scheme.c_str(), answer_scheme, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.scheme.c_str());
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::kelvoIpc", G_CALLBACK(on_script_message), impl.get());
  if (!webkit_user_content_manager_register_script_message_handler(ucm, kMessageHandler)) {
    g_object_unref(ucm);
    g_object_unref(context);
    return Error("cannot register the page's message handler");
  }
  add_start_script(ucm, kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

  impl->view = new_web_view(context, ucm, nullptr);
  if (!impl->view) return Error("cannot create the web view");
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  g_signal_connect(impl->view, "create", G_CALLBACK(on_create), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  place_and_load(impl->view, window, s.background, s.start_uri);
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

void WebView::evaluate(std::string_view script) { evaluate_ignoring_result(impl_->view, script); }

std::string WebView::uri() const {
  const char* u = webkit_web_view_get_uri(impl_->view);
  return u ? u : "";
}

void* WebView::native() const { return impl_->view; }

}  // namespace kelvo::platform
