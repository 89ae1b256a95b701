#include "platform/gui/viewer_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gui/linux/web_view_parts.h"

namespace kelvo::platform {

struct ViewerWebView::Impl {
  ViewerWebViewSettings settings;
  WebKitWebContext* context = nullptr;  // ours
  WebKitWebView* view = nullptr;        // owned by its window; we hold a reference
};

namespace {

using Impl = ViewerWebView::Impl;

std::string text_or_empty(const char* s) { return s ? s : ""; }

gboolean on_viewer_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const char* uri = decision_uri(decision);
    if (uri && impl->settings.allow_navigation && impl->settings.allow_navigation(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string uri = text_or_empty(decision_uri(decision));
    webkit_policy_decision_ignore(decision);
    if (impl->settings.on_new_window) impl->settings.on_new_window(uri);
    return TRUE;
  }
  return FALSE;  // responses: the view's own rule (show or download)
}

// A script's window.open: the rule decides; the view never opens a window.
GtkWidget* on_viewer_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = text_or_empty(request ? webkit_uri_request_get_uri(request) : nullptr);
  if (impl->settings.on_new_window) impl->settings.on_new_window(uri);
  return nullptr;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    const std::string uri = text_or_empty(webkit_web_view_get_uri(view));
    if (impl->settings.allow_clipboard_read && impl->settings.allow_clipboard_read(uri)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu
}

// A page refused for its certificate loads when the certificate verifies
// against the extra CA for the page's host.
gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->settings.extra_ca_file.empty() || !failing_uri || !certificate) return FALSE;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return FALSE;
  const std::string host = text_or_empty(g_uri_get_host(uri));
  const int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (host.empty()) return FALSE;
  GTlsCertificate* ca = g_tls_certificate_new_from_file(impl->settings.extra_ca_file.c_str(), nullptr);
  if (!ca) return FALSE;
  GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
  const GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, identity, ca);
  g_object_unref(identity);
  g_object_unref(ca);
  if (flags != 0) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(impl->context, certificate, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  return text_or_empty(request ? webkit_uri_request_get_uri(request) : nullptr);
}

void report_end(Impl* impl, WebKitDownload* download, bool success) {
  // The view reports a failure and then the end of the same download.
  if (g_object_get_data(G_OBJECT(download), "kelvo-end-reported")) return;
  g_object_set_data(G_OBJECT(download), "kelvo-end-reported", GINT_TO_POINTER(1));
  if (!impl->settings.on_download_end) return;
  const char* dest = webkit_download_get_destination(download);
  std::optional<std::filesystem::path> destination;
  if (dest && *dest) destination = std::filesystem::path(dest);
  impl->settings.on_download_end(download_url(download), destination, success);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::optional<std::filesystem::path> target;
  if (impl->settings.on_download_start) target = impl->settings.on_download_start(download_url(download), text_or_empty(suggested));
  if (!target) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, target->c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer data) { report_end(static_cast<Impl*>(data), download, false); }
void on_download_finished(WebKitDownload* download, gpointer data) { report_end(static_cast<Impl*>(data), download, true); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

}  // namespace

ViewerWebView::ViewerWebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ViewerWebView::~ViewerWebView() {
  if (!impl_) return;
  if (impl_->context) {
    g_signal_handlers_disconnect_by_data(impl_->context, impl_.get());
    g_object_unref(impl_->context);
  }
  if (impl_->view) {
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_object_unref(impl_->view);
  }
}

Result<std::unique_ptr<ViewerWebView>> ViewerWebView::create(AppWindow& window, ViewerWebViewSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  const auto& s = impl->settings;

  auto made = new_profile_context(s.profile_dir);
  if (!made) return made.error();
  impl->context = *made;
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), impl.get());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_start_script(ucm, s.start_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);

  WebKitSettings* view_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  // window.open reaches the new-window rule instead of the popup blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, TRUE);

  g_object_ref(impl->context);  // the view takes one reference; we keep ours
  impl->view = new_web_view(impl->context, ucm, view_settings);
  if (!impl->view) return Error("cannot create the web view");
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_viewer_decide_policy), impl.get());
  g_signal_connect(impl->view, "create", G_CALLBACK(on_viewer_create), impl.get());
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), impl.get());
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(on_context_menu), impl.get());
  g_signal_connect(impl->view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), impl.get());
  place_and_load(impl->view, window, s.background, s.start_uri);
  return std::unique_ptr<ViewerWebView>(new ViewerWebView(std::move(impl)));
}

void ViewerWebView::evaluate(std::string_view script) { evaluate_ignoring_result(impl_->view, script); }

std::string ViewerWebView::uri() const { return text_or_empty(webkit_web_view_get_uri(impl_->view)); }

std::optional<std::filesystem::path> user_downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace kelvo::platform
