#include "app/tray/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

#include "app/shell/startup_log.h"
#include "common/file_io.h"
#include "platform/clipboard.h"

namespace kelvo::app {

struct TrayIcon::Widgets {
  GDBusConnection* bus = nullptr;
  guint secondary_filter = 0;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* connect_item = nullptr;
  GtkWidget* connect_menu = nullptr;
};

namespace {

constexpr int kIconSize = 32;

// What an item's "activate" handler holds: the poster and the item's id.
struct ItemData {
  EventPoster post;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  // The loop has ended when the post fails; nothing is left to do then.
  (void)d->post(Menu{d->id});
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// The indicator without the old XEmbed status icon as a fallback: without a
// StatusNotifier host there is no tray, and Close minimises the window instead
// of hiding it.
GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "KelvoTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* c = static_cast<AppIndicatorClass*>(klass);
        c->fallback = nullptr;
        c->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

// A text item whose activation posts Menu(id).
GtkWidget* append_item(GtkWidget* shell, const EventPoster& post, const std::string& label, const std::string& id,
                       bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{post, id}, free_item_data,
                        GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  gtk_widget_show(item);
  return item;
}

// The middle click on the icon reaches the indicator as a secondary activation
// over the bus; it brings the window back. (Hovering cannot: StatusNotifier
// hosts send no hover events.) Runs on the bus's own thread, where
// posting is all it does; the message goes on to the indicator unchanged.
GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") == 0) {
    const char* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "SecondaryActivate") == 0 || g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
      (void)(*static_cast<EventPoster*>(data))(ShowWindow{});
    }
  }
  return message;
}

// Whether a StatusNotifier host's watcher owns its name on the bus.
bool host_on_bus(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

GtkWidget* append_separator(GtkWidget* shell) {
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), separator);
  gtk_widget_show(separator);
  return separator;
}

}  // namespace

TrayIcon::TrayIcon(EventPoster post, TrayIconSettings settings)
    : post_(std::move(post)), settings_(std::move(settings)), w_(std::make_unique<Widgets>()) {}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(EventPoster post, TrayIconSettings settings) {
  if (settings.icon_rgba.size() != std::size_t(kIconSize) * kIconSize * 4) {
    return make_error("the tray icon image has {} bytes, not {}", settings.icon_rgba.size(), kIconSize * kIconSize * 4);
  }
  auto png = platform::encode_png_rgba(reinterpret_cast<const uint8_t*>(settings.icon_rgba.data()), kIconSize,
                                       kIconSize);
  if (!png) return png.error().context("cannot encode the tray icon");
  if (auto made = create_private_dir(settings.icon_dir); !made) return made.error().context("cannot make the icon folder");
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(post), std::move(settings)));
  tray->icon_file_ = tray->settings_.icon_dir / "kelvo-tray-32.png";
  if (auto written = write_file_atomic(tray->icon_file_, std::string_view(reinterpret_cast<const char*>(png->data()),
                                                                          png->size()));
      !written) {
    return written.error().context("cannot write the tray icon");
  }

  Widgets& w = *tray->w_;
  w.menu = gtk_menu_new();
  g_object_ref_sink(w.menu);
  append_item(w.menu, tray->post_, "Open Kelvo", kMenuOpenKelvo, true);
  append_separator(w.menu);
  w.connect_item = gtk_menu_item_new_with_label("Connect to");
  w.connect_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(w.connect_item), w.connect_menu);
  gtk_widget_set_sensitive(w.connect_item, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), w.connect_item);
  gtk_widget_show(w.connect_item);
  append_separator(w.menu);
  append_item(w.menu, tray->post_, "Check for Updates…", kMenuCheckForUpdates, true);
  append_separator(w.menu);
  append_item(w.menu, tray->post_, "Quit Kelvo", kMenuQuitKelvo, true);

  // Without a bus there is no tray host, which the indicator reports in turn.
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (w.bus) {
    w.secondary_filter = g_dbus_connection_add_filter(w.bus, on_bus_message, new EventPoster(tray->post_),
                                                      [](gpointer p) { delete static_cast<EventPoster*>(p); });
  }
  // The indicator asks for the session bus twice, once to watch for the host
  // and once for itself, and both answers come back from worker threads in
  // either order. When the host's answer wins, the indicator tries to reach
  // the host without a connection and never registers. A host on the bus that
  // has not answered in time is that case: a fresh indicator registers.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    tray->make_indicator();
    if (tray->wait_for_host() || attempt == kAttempts || !w.bus || !host_on_bus(w.bus)) break;
    g_signal_handlers_disconnect_by_data(w.indicator, tray.get());
    // The stuck indicator keeps a reference of its own; disposing it frees the
    // object path and the menu for the next one.
    g_object_run_dispose(G_OBJECT(w.indicator));
    g_object_unref(w.indicator);
    w.indicator = nullptr;
  }
  tray->answered_ = true;
  return tray;
}

void TrayIcon::make_indicator() {
  Widgets& w = *w_;
  w.indicator = APP_INDICATOR(g_object_new(indicator_type(), "id", "kelvo", "category", "ApplicationStatus",
                                           "icon-name", icon_file_.c_str(), nullptr));
  g_signal_connect(w.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     static_cast<TrayIcon*>(self)->on_connection(connected);
                   }),
                   this);
  app_indicator_set_title(w.indicator, "Kelvo");
  app_indicator_set_menu(w.indicator, GTK_MENU(w.menu));
  app_indicator_set_status(w.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

bool TrayIcon::wait_for_host() {
  // The indicator learns about the host on the bus; wait for its first word
  // so that Close does the right thing from the start.
  bool timed_out = false;
  const guint timer = g_timeout_add(
      guint(settings_.host_wait.count()),
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!answered_ && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return answered_;
}

TrayIcon::~TrayIcon() {
  if (w_->indicator) {
    g_signal_handlers_disconnect_by_data(w_->indicator, this);
    g_object_unref(w_->indicator);
  }
  if (w_->menu) {
    gtk_widget_destroy(w_->menu);
    g_object_unref(w_->menu);
  }
  if (w_->bus) {
    if (w_->secondary_filter) g_dbus_connection_remove_filter(w_->bus, w_->secondary_filter);
    g_object_unref(w_->bus);
  }
  if (!icon_file_.empty()) {
    std::error_code ec;
    std::filesystem::remove(icon_file_, ec);
  }
}

void TrayIcon::on_connection(bool connected) {
  const bool was = connected_;
  connected_ = connected;
  if (!answered_) {
    answered_ = true;
    return;
  }
  if (was && !connected) {
    // The host went away: a hidden window could not come back, so show it.
    append_startup_log(kNoTrayHostLog);
    (void)post_(ShowWindow{});
  }
}

void TrayIcon::show_machines(const std::vector<TrayMachine>& machines) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(w_->connect_menu));
  for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
  entries_.clear();
  for (const TrayMachine& m : machines) {
    const std::string id = "connect-" + std::to_string(++next_entry_);
    append_item(w_->connect_menu, post_, m.online ? m.name : m.name + " (offline)", id, m.online);
    entries_.emplace_back(id, m);
  }
  gtk_widget_set_sensitive(w_->connect_item, !machines.empty());
}

bool TrayIcon::connect_entry(const std::string& id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
  if (it == entries_.end()) return false;
  if (settings_.connect_to) settings_.connect_to(it->second);
  return true;
}

}  // namespace kelvo::app
