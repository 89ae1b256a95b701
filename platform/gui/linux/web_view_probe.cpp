#include "platform/gui/web_view_probe.h"

#include <cairo.h>

#include "platform/gui/linux/web_view_impl.h"

namespace kelvo::platform {
namespace {

using Done = std::function<void(Result<std::string>)>;

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string why = error ? error->message : "script failed";
    if (error) g_error_free(error);
    (*done)(Error(why));
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  (*done)(std::move(json));
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string why = error ? error->message : "snapshot failed";
    if (error) g_error_free(error);
    (*done)(Error(why));
    return;
  }
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    (*done)(Error(cairo_status_to_string(status)));
    return;
  }
  (*done)(std::move(png));
}

}  // namespace

void evaluate_for_result(WebView& view, const std::string& script, Done done) {
  webkit_web_view_evaluate_javascript(view.impl().view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, new Done(std::move(done)));
}

void snapshot_png(WebView& view, Done done) {
  webkit_web_view_get_snapshot(view.impl().view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new Done(std::move(done)));
}

void deliver_message(WebView& view, std::string_view sender_uri, std::string_view text) {
  if (view.impl().settings.on_message) view.impl().settings.on_message(sender_uri, text);
}

}  // namespace kelvo::platform
