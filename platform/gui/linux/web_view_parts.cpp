#include "platform/gui/linux/web_view_parts.h"

#include <gtk/gtk.h>

#include "common/file_io.h"

namespace kelvo::platform {

Result<WebKitWebContext*> new_profile_context(const std::filesystem::path& profile_dir) {
  if (auto made = create_private_dir(profile_dir); !made) {
    return made.error().context("cannot create the web view profile folder");
  }
  const std::string data_dir = (profile_dir / "data").string();
  const std::string cache_dir = (profile_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  if (!data) return Error("cannot create the web view's data manager");
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context) return Error("cannot create the web view's context");
  return context;
}

void add_start_script(WebKitUserContentManager* ucm, const std::string& source, WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* ucm, WebKitSettings* settings) {
  GtkWidget* widget =
      settings ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                         "settings", settings, nullptr))
               : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                         nullptr));
  g_object_unref(ucm);
  g_object_unref(context);
  if (settings) g_object_unref(settings);
  if (!widget) return nullptr;
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  g_object_ref_sink(view);
  return view;
}

void place_and_load(WebKitWebView* view, AppWindow& window, Rgb background, const std::string& uri) {
  GdkRGBA colour{background.r / 255.0, background.g / 255.0, background.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &colour);
  gtk_container_add(GTK_CONTAINER(window.native()), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri.c_str());
}

const char* decision_uri(WebKitPolicyDecision* decision) {
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

void evaluate_ignoring_result(WebKitWebView* view, std::string_view script) {
  webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace kelvo::platform
