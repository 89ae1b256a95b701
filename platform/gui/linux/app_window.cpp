#include "platform/gui/app_window.h"

#include <gtk/gtk.h>

#include <cstring>
#include <optional>
#include <string>

namespace kelvo::platform {

struct AppWindow::Impl {
  GtkWidget* window = nullptr;
  std::function<void()> on_close;
  std::function<void(bool)> on_focus;
  std::optional<bool> focused;  // as last reported
};

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<AppWindow::Impl*>(data);
  if (impl->on_close) impl->on_close();
  return TRUE;  // never destroyed by a close request
}

// A list or menu opened inside the window (a web page's <select>) grabs the
// keyboard and the pointer, and X moves the focus to the grab and back when it
// ends. The window stays in front all the while.
bool own_grab_in_place(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (!seat) return false;
  for (GdkDevice* device : {gdk_seat_get_keyboard(seat), gdk_seat_get_pointer(seat)}) {
    if (device && gdk_display_device_is_grabbed(display, device)) return true;
  }
  return false;
}

// Reports changes only: the focus coming back from our own grab is no change.
void report_focus(AppWindow::Impl* impl, bool focused) {
  if (impl->focused == focused) return;
  impl->focused = focused;
  if (impl->on_focus) impl->on_focus(focused);
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  report_focus(static_cast<AppWindow::Impl*>(data), true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* impl = static_cast<AppWindow::Impl*>(data);
  if (!own_grab_in_place(impl->window)) report_focus(impl, false);
  return FALSE;
}

}  // namespace

AppWindow::AppWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppWindow::~AppWindow() {
  if (impl_ && impl_->window) gtk_widget_destroy(impl_->window);
}

Result<std::unique_ptr<AppWindow>> AppWindow::create(const WindowSettings& s) {
  GdkPixbuf* icon = nullptr;
  if (!s.icon_rgba.empty() || s.icon_size > 0) {
    const std::size_t expected = std::size_t(s.icon_size) * std::size_t(s.icon_size) * 4;
    if (s.icon_size <= 0 || s.icon_rgba.size() != expected) {
      return make_error("icon of {} bytes is not {} x {} RGBA", s.icon_rgba.size(), s.icon_size, s.icon_size);
    }
    GBytes* bytes = g_bytes_new(s.icon_rgba.data(), s.icon_rgba.size());
    icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, s.icon_size, s.icon_size, s.icon_size * 4);
    g_bytes_unref(bytes);
    if (!icon) return Error("cannot build the window icon");
  }

  auto impl = std::make_unique<Impl>();
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!impl->window) {
    if (icon) g_object_unref(icon);
    return Error("cannot create the window");
  }
  // Held by us until the destructor, whatever the toolkit does with it.
  g_object_ref_sink(impl->window);
  GtkWindow* w = GTK_WINDOW(impl->window);
  gtk_window_set_title(w, s.title.c_str());
  gtk_window_set_default_size(w, s.width, s.height);
  if (s.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = s.min_size->first;
    geometry.min_height = s.min_size->second;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (icon) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  if (s.background) {
    // The theme's grey would show until the web view first paints.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: rgb(" + std::to_string((*s.background)[0]) + "," +
                             std::to_string((*s.background)[1]) + "," + std::to_string((*s.background)[2]) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());
  g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(on_focus_in), impl.get());
  g_signal_connect(impl->window, "focus-out-event", G_CALLBACK(on_focus_out), impl.get());
  auto window = std::unique_ptr<AppWindow>(new AppWindow(std::move(impl)));
  if (s.visible) window->show();
  return window;
}

void AppWindow::set_title(std::string_view title) {
  gtk_window_set_title(GTK_WINDOW(impl_->window), std::string(title).c_str());
}

std::string AppWindow::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}

void AppWindow::show() { gtk_widget_show_all(impl_->window); }

void AppWindow::hide() { gtk_widget_hide(impl_->window); }

void AppWindow::present() {
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void AppWindow::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }

bool AppWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

void AppWindow::on_close_request(std::function<void()> handler) { impl_->on_close = std::move(handler); }

void AppWindow::on_focus_change(std::function<void(bool)> handler) { impl_->on_focus = std::move(handler); }

void AppWindow::request_close() { gtk_window_close(GTK_WINDOW(impl_->window)); }

void AppWindow::send_focus_change(bool gained) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.type = GDK_FOCUS_CHANGE;
  event->focus_change.in = gained ? TRUE : FALSE;
  if (GdkWindow* gw = gtk_widget_get_window(impl_->window)) event->focus_change.window = GDK_WINDOW(g_object_ref(gw));
  gtk_widget_send_focus_change(impl_->window, event);
  gdk_event_free(event);
}

void* AppWindow::native() const { return impl_->window; }

}  // namespace kelvo::platform
