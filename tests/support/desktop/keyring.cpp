#include "tests/support/desktop/keyring.h"

#include <gio/gio.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/desktop/desktop_session.h"
#include "tests/support/process/child_process.h"

namespace kelvo::test {
namespace {

// Listens in `dir`, lets every connection own and call anything, and has no
// service folders: nothing is ever started on demand.
std::string bus_config(const std::filesystem::path& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" +
         dir.string() +
         "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(const std::filesystem::path& dir, std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<PrivateBus> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  std::filesystem::create_directories(dir);
  const auto config = dir / "bus.conf";
  std::ofstream(config) << bus_config(dir);
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
  bus->daemon_ = std::make_unique<LineChild>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
  if (!bus->daemon_->started()) return fail("cannot start dbus-daemon");
  if (bus->daemon_->read_line(bus->address_, std::chrono::seconds(10)) != LineChild::Read::Line ||
      bus->address_.empty()) {
    return fail("dbus-daemon gave no address");
  }
  return bus;
}

LineChildOptions::Env keyring_env(const std::filesystem::path& root, const std::string& bus_address) {
  for (const char* sub : {"home", "data", "config", "runtime"}) {
    std::filesystem::create_directories(root / sub);
    ::chmod((root / sub).c_str(), 0700);
  }
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address},   {"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "data").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
}

std::unique_ptr<Keyring> Keyring::start(const LineChildOptions::Env& env, std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<Keyring> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  auto keyring = std::unique_ptr<Keyring>(new Keyring());
  keyring->env_ = env;
  LineChildOptions options;
  options.env = env;
  keyring->daemon_ = std::make_unique<LineChild>(
      std::vector<std::string>{"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, options);
  if (!keyring->daemon_->started()) return fail("cannot start gnome-keyring-daemon");
  // The login keyring's password, read to the end of standard input.
  keyring->daemon_->write_line("test-login-password");
  keyring->daemon_->close_stdin();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string owner = keyring->tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                             "string:org.freedesktop.secrets"});
    if (owner.find("boolean true") != std::string::npos) return keyring;
    if (!keyring->daemon_->running()) return fail("gnome-keyring-daemon ended");
    if (std::chrono::steady_clock::now() > until) return fail("the Secret Service never appeared on the bus");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Keyring::tool(const std::vector<std::string>& argv, const std::string& input, int* exit_code) const {
  ChildOptions options;
  for (const auto& [k, v] : env_) options.env[k] = v;
  options.stdin_text = input;
  options.timeout = std::chrono::seconds(10);
  std::vector<std::string> args = argv;
  args[0] = find_program(args[0]);
  auto r = run_child(args, options);
  if (exit_code) *exit_code = r.exited() ? r.exit_code : -1;
  return r.out;
}

std::string Keyring::lookup(const std::string& attribute, const std::string& value) const {
  return tool({"secret-tool", "lookup", attribute, value});
}

bool Keyring::store(const std::string& attribute, const std::string& value, const std::string& secret) const {
  int code = -1;
  tool({"secret-tool", "store", "--label=" + value, attribute, value}, secret, &code);
  return code == 0;
}

bool Keyring::lock() const {
  int code = -1;
  tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"},
       {}, &code);
  return code == 0;
}

bool Keyring::unlock() const {
  // What the desktop's unlock dialog does: the password handed to the daemon
  // through a plain session on one connection (a session belongs to the
  // connection that opened it, so dbus-send cannot do this).
  const auto address = env_.find("DBUS_SESSION_BUS_ADDRESS");
  if (address == env_.end() || !address->second) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->second->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  bool ok = false;
  if (opened) {
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    // As start() gave it, line end included: the daemon reads its input to the end.
    const std::string password = "test-login-password\n";
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ok = unlocked != nullptr;
    if (unlocked) g_variant_unref(unlocked);
    if (output) g_variant_unref(output);
    g_variant_unref(opened);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return ok && !locked();
}

bool Keyring::locked() const {
  const std::string reply =
      tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
            "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
            "string:org.freedesktop.Secret.Collection", "string:Locked"});
  return reply.find("boolean false") == std::string::npos;
}

}  // namespace kelvo::test
