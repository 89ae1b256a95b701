#include "tests/support/desktop/status_notifier.h"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace kelvo::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

GDBusConnection* open_bus(const std::string& address, std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) why = "cannot reach the session bus: " + take_error(error);
  return bus;
}

}  // namespace

struct FakeStatusNotifierWatcher::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<NotifierItem> items;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  ~Shared() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

namespace {

void watcher_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* shared = static_cast<FakeStatusNotifierWatcher::Shared*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // An item names either its object path (on the caller's connection) or a bus name.
    NotifierItem item = arg[0] == '/' ? NotifierItem{sender, arg} : NotifierItem{arg, "/StatusNotifierItem"};
    {
      std::lock_guard lock(shared->mu);
      shared->items.push_back(item);
    }
    shared->cv.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer data) {
  auto* shared = static_cast<FakeStatusNotifierWatcher::Shared*>(data);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(shared->mu);
    for (const auto& item : shared->items) g_variant_builder_add(&list, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&list);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

const GDBusInterfaceVTable kWatcherVTable = {watcher_method, watcher_property, nullptr, {}};

}  // namespace

std::unique_ptr<FakeStatusNotifierWatcher> FakeStatusNotifierWatcher::start(const std::string& bus_address,
                                                                             std::string* why) {
  auto watcher = std::unique_ptr<FakeStatusNotifierWatcher>(new FakeStatusNotifierWatcher());
  auto shared = std::make_shared<Shared>();
  shared->context = g_main_context_new();
  shared->loop = g_main_loop_new(shared->context, FALSE);
  watcher->shared_ = shared;
  std::promise<std::string> ready;
  auto started = ready.get_future();
  watcher->thread_ = std::thread([shared, bus_address, ready = std::move(ready)]() mutable {
    g_main_context_push_thread_default(shared->context);
    std::string failure;
    guint registration = 0;
    GDBusConnection* bus = open_bus(bus_address, failure);
    if (bus) {
      GError* error = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
      if (node) {
        registration = g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &kWatcherVTable,
                                                         shared.get(), nullptr, &error);
        g_dbus_node_info_unref(node);
      }
      if (!registration) {
        failure = "cannot export the watcher: " + take_error(error);
      } else {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        guint32 answer = 0;
        if (reply) {
          g_variant_get(reply, "(u)", &answer);
          g_variant_unref(reply);
        } else {
          failure = "cannot own the watcher's name: " + take_error(error);
        }
        if (reply && answer != 1) failure = "the watcher's name is taken";
      }
    }
    const bool ok = failure.empty();
    ready.set_value(failure);
    if (ok) g_main_loop_run(shared->loop);
    if (bus) {
      if (registration) g_dbus_connection_unregister_object(bus, registration);
      // Closing the connection gives up the name: the host is gone.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(shared->context);
  });
  const std::string failure = started.get();
  if (!failure.empty()) {
    if (why) *why = failure;
    return nullptr;
  }
  return watcher;
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  if (shared_) g_main_loop_quit(shared_->loop);
  if (thread_.joinable()) thread_.join();
}

std::vector<NotifierItem> FakeStatusNotifierWatcher::items() const {
  std::lock_guard lock(shared_->mu);
  return shared_->items;
}

std::optional<NotifierItem> FakeStatusNotifierWatcher::wait_for_item(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  if (!shared_->cv.wait_for(lock, limit, [&] { return !shared_->items.empty(); })) return std::nullopt;
  return shared_->items.front();
}

const MenuNode* MenuNode::child(const std::string& wanted) const {
  for (const auto& c : children) {
    if (c.label == wanted) return &c;
  }
  return nullptr;
}

namespace {

// A label as a host shows it: "__" is one underscore, any other underscore
// only marks the access key and is not shown.
std::string shown_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      ++i;
    }
  }
  return out;
}

MenuNode parse_node(GVariant* node) {
  MenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  gint32 id = 0;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  out.id = id;
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, props);
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      out.label = shown_label(g_variant_get_string(value, nullptr));
    }
    if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out.type = g_variant_get_string(value, nullptr);
    if (k == "children-display" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      out.children_display = g_variant_get_string(value, nullptr);
    }
    if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out.enabled = g_variant_get_boolean(value);
    if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out.visible = g_variant_get_boolean(value);
  }
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out.children.push_back(parse_node(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

std::unique_ptr<StatusNotifierItemClient> StatusNotifierItemClient::connect(const std::string& bus_address,
                                                                            NotifierItem item, std::string* why) {
  std::string failure;
  GDBusConnection* bus = open_bus(bus_address, failure);
  if (!bus) {
    if (why) *why = failure;
    return nullptr;
  }
  auto client = std::unique_ptr<StatusNotifierItemClient>(new StatusNotifierItemClient());
  client->bus_ = bus;
  client->item_ = std::move(item);
  return client;
}

StatusNotifierItemClient::~StatusNotifierItemClient() {
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

namespace {

GVariant* get_property(GDBusConnection* bus, const NotifierItem& item, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, item.service.c_str(), item.path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kItemInterface, name.c_str()),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

std::optional<std::string> StatusNotifierItemClient::text_property(const std::string& name) const {
  GVariant* value = get_property(bus_, item_, name);
  if (!value) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return out;
}

std::optional<std::string> StatusNotifierItemClient::menu_path() const { return text_property("Menu"); }

std::optional<MenuNode> StatusNotifierItemClient::menu() const {
  auto path = menu_path();
  if (!path) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.service.c_str(), path->c_str(), kMenuInterface, "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* root = g_variant_get_child_value(reply, 1);
  MenuNode out = parse_node(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

bool StatusNotifierItemClient::click(int id) const {
  auto path = menu_path();
  if (!path) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.service.c_str(), path->c_str(), kMenuInterface, "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool StatusNotifierItemClient::secondary_activate() const {
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, item_.service.c_str(), item_.path.c_str(), kItemInterface, "SecondaryActivate",
                                  g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace kelvo::test
