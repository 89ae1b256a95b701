// The tray of the real kelvo-app-test on a throwaway desktop, read and clicked
// through the fake StatusNotifier watcher and DBusMenu: the menu and its
// order, the "Connect to" list from the service, the refresh signal, Quit,
// the middle click, what Close does with and without a tray host, a "Connect
// to" entry through the program's own viewer wiring, and Quit during an
// update install.
#include <png.h>
#include <sys/stat.h>

#include <mutex>

#include "tests/app/desktop/app_harness.h"
#include "tests/support/desktop/status_notifier.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/update_key/signer.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kNoHost = "no tray host; closing the window minimises it and Kelvo keeps running";
constexpr const char* kMinimised = "main window minimised; no tray host";
constexpr const char* kConnectLogged = "tray \"Connect to\" chosen; viewer windows are not part of this build";

// One row of the menu as the tests compare it.
struct Row {
  std::string label;  // "-" for a separator
  bool enabled = true;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.label << (r.enabled ? "" : " [disabled]"); }

std::vector<Row> rows(const MenuNode& node) {
  std::vector<Row> out;
  for (const auto& c : node.children) {
    if (!c.visible) continue;
    out.push_back({c.type == "separator" ? "-" : c.label, c.enabled});
  }
  return out;
}

class Tray : public DesktopTest {
 protected:
  Tray() : service_(Options{.tls = true}) {
    service_.route("GET", "/api/machines", [this](const HttpRequest&) {
      std::lock_guard lock(mu_);
      return machines_;
    });
  }

  void TearDown() override {
    item_.reset();
    watcher_.reset();
  }

  std::string bus_address() const { return *desktop_->env().at("DBUS_SESSION_BUS_ADDRESS"); }

  void start_watcher() {
    std::string why;
    watcher_ = FakeStatusNotifierWatcher::start(bus_address(), &why);
    ASSERT_TRUE(watcher_) << why;
  }

  // Waits for the app's item at the watcher and connects to it.
  void connect_item(LineChild* app = nullptr) {
    auto item = watcher_->wait_for_item(20s);
    ASSERT_TRUE(item) << "the app never registered its tray icon; its output:\n" << output(app);
    std::string why;
    item_ = StatusNotifierItemClient::connect(bus_address(), *item, &why);
    ASSERT_TRUE(item_) << why;
  }

  std::unique_ptr<LineChild> launch(const std::string& session = "", const char* page = kSilentPage,
                                    const LineChildOptions::Env& extra = {}) {
    // A page that asks nothing, so every machines request is the tray's.
    LineChildOptions::Env env = {{"TQ_TEST_SERVICE_URL", service_.http_url()},
                                 {"TQ_TEST_CA_FILE", service_.ca_file().string()},
                                 {"KELVO_TEST_PAGE", write_page(page)}};
    for (const auto& [k, v] : extra) env[k] = v;
    if (!session.empty()) env["KELVO_TEST_SESSION"] = session;
    auto app = start_app(env);
    if (watcher_) connect_item(app.get());
    return app;
  }

  // What the app has written so far (it writes only warnings and errors).
  static std::string output(LineChild* app) {
    std::string all;
    for (std::string line; app && app->read_line(line, 200ms) == LineChild::Read::Line;) all += line + "\n";
    return all;
  }

  void set_machines(const json& list, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    machines_ = HttpReply{.body = json{{"machines", list}}.dump(), .delay = delay};
  }
  void set_machines_reply(HttpReply reply) {
    std::lock_guard lock(mu_);
    machines_ = std::move(reply);
  }

  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : service_.records().requests) n += r.target == "/api/machines";
    return n;
  }

  // Waits until the service has been asked for `target`.
  bool wait_request(const std::string& target) {
    return service_.wait(
        [&](const Records& r) {
          for (const auto& q : r.requests) {
            if (q.target == target) return true;
          }
          return false;
        },
        20000ms);
  }

  MenuNode menu() const {
    auto m = item_->menu();
    return m ? *m : MenuNode{};
  }
  const MenuNode* item(const MenuNode& root, const std::string& label) const { return root.child(label); }

  // Waits until "Connect to" holds exactly `want` (and is enabled only with entries).
  bool wait_connect_to(const std::vector<Row>& want) {
    return DesktopSession::wait_until(
        [&] {
          const MenuNode root = menu();
          const MenuNode* connect = item(root, "Connect to");
          return connect && rows(*connect) == want && connect->enabled == !want.empty();
        },
        15s);
  }

  std::vector<Row> connect_to_rows() {
    const MenuNode root = menu();
    const MenuNode* connect = item(root, "Connect to");
    return connect ? rows(*connect) : std::vector<Row>{{"no Connect to", false}};
  }

  bool visible() { return drive({{"op", "state"}}).value("visible", false); }
  bool wait_visible(bool want) {
    return DesktopSession::wait_until([&] { return visible() == want; }, 10s);
  }

  int log_count(const std::string& message) const {
    const std::string log = desktop_->read_startup_log();
    int n = 0;
    for (auto at = log.find(" " + message + "\n"); at != std::string::npos; at = log.find(" " + message + "\n", at + 1)) ++n;
    return n;
  }

  ServiceDouble service_;
  std::mutex mu_;
  HttpReply machines_{.body = R"({"machines":[]})"};
  std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<StatusNotifierItemClient> item_;
};

TEST_F(Tray, MenuInOrderWithConnectToGreyedAndEmptyAndQuitEndsTheApp) {
  start_watcher();
  auto app = launch();
  ASSERT_TRUE(item_);

  EXPECT_EQ(item_->text_property("Title"), "Kelvo");
  const std::string icon = item_->text_property("IconName").value_or("");
  EXPECT_EQ(std::filesystem::path(icon).parent_path(), desktop_->runtime_dir() / "kelvo");
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(icon).parent_path().c_str(), &st), 0) << icon;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, icon.c_str())) << icon;
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(image.height, 32u);
  png_image_free(&image);

  const MenuNode root = menu();
  const std::vector<Row> want = {{"Open Kelvo", true},         {"-", true}, {"Connect to", false}, {"-", true},
                                 {"Check for Updates…", true}, {"-", true}, {"Quit Kelvo", true}};
  EXPECT_EQ(rows(root), want);
  ASSERT_TRUE(item(root, "Connect to"));
  EXPECT_TRUE(item(root, "Connect to")->children.empty());
  // Signed out: the list thread never asks the service.
  EXPECT_EQ(fetches(), 0u);
  EXPECT_TRUE(visible());
  EXPECT_FALSE(log_has(kNoHost));

  const MenuNode* quit = item(root, "Quit Kelvo");
  ASSERT_TRUE(quit);
  // The app may end before it answers the click.
  item_->click(quit->id);
  EXPECT_EQ(app->wait_exit(10s), 0);
}

TEST_F(Tray, ConnectToFollowsTheAccountsMachines) {
  start_watcher();
  set_machines(json::array({{{"deviceId", "d-1"}, {"name", "Lab"}, {"online", false}}}));
  auto app = launch("tok-1");
  ASSERT_TRUE(item_);

  // One offline machine: an enabled submenu with one greyed entry.
  EXPECT_TRUE(wait_connect_to({{"Lab (offline)", false}})) << ::testing::PrintToString(connect_to_rows());
  for (const auto& r : service_.records().requests) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");

  // A later list replaces every entry; an online one can be chosen.
  // A name's underscore is shown as it is, not taken for an access key.
  set_machines(json::array({{{"deviceId", "d-2"}, {"name", "Desk"}, {"online", true}},
                            {{"deviceId", "d-1"}, {"name", "Lab"}, {"online", false}},
                            {{"deviceId", "d-3"}, {"name", "build_box"}, {"online", true}}}));
  drive({{"op", "trayRefresh"}});
  ASSERT_TRUE(wait_connect_to({{"Desk", true}, {"Lab (offline)", false}, {"build_box", true}}))
      << ::testing::PrintToString(connect_to_rows());
  const MenuNode root = menu();
  const MenuNode* desk = item(*item(root, "Connect to"), "Desk");
  ASSERT_TRUE(desk);
  EXPECT_TRUE(item_->click(desk->id));
  EXPECT_TRUE(wait_for_log(kConnectLogged, 10s));

  // An empty list greys the submenu again.
  set_machines(json::array());
  drive({{"op", "trayRefresh"}});
  EXPECT_TRUE(wait_connect_to({})) << ::testing::PrintToString(connect_to_rows());

  drive({{"op", "close"}});
  EXPECT_TRUE(wait_visible(false));
  EXPECT_TRUE(app->running());
}

TEST_F(Tray, A401RetiresTheSessionAndEmptiesConnectTo) {
  start_watcher();
  set_machines(json::array({{{"deviceId", "d-2"}, {"name", "Desk"}, {"online", true}}}));
  auto app = launch("tok-1");
  ASSERT_TRUE(item_);
  ASSERT_TRUE(wait_connect_to({{"Desk", true}})) << ::testing::PrintToString(connect_to_rows());

  set_machines_reply(HttpReply{.status = 401, .body = "{}"});
  drive({{"op", "trayRefresh"}});
  EXPECT_TRUE(wait_connect_to({})) << ::testing::PrintToString(connect_to_rows());

  // The session is gone: a further refresh asks the service nothing.
  const std::size_t before = fetches();
  drive({{"op", "trayRefresh"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetches(), before);
}

TEST_F(Tray, RefreshSignalsThatQueueDuringAFetchCauseOneMoreFetch) {
  start_watcher();
  set_machines(json::array({{{"deviceId", "a"}, {"name", "First"}, {"online", true}}}), 5000ms);
  auto app = launch("tok-1");
  ASSERT_TRUE(item_);
  ASSERT_TRUE(service_.wait([](const Records& r) { return !r.requests.empty(); }, 20000ms));

  // While the first answer is held back, three signals arrive.
  set_machines(json::array({{{"deviceId", "b"}, {"name", "Second"}, {"online", true}}}), 300ms);
  for (int i = 0; i < 3; ++i) drive({{"op", "trayRefresh"}});
  ASSERT_TRUE(wait_connect_to({{"Second", true}})) << ::testing::PrintToString(connect_to_rows());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(fetches(), 2u);
}

// A silent page that counts the times the app opens its updates view.
constexpr const char* kUpdatesPage =
    "<!doctype html><html><body><script>window.__updates=0;"
    "window.__tqOpenUpdates=function(){window.__updates++;};</script></body></html>";

TEST_F(Tray, CloseHidesTheWindowAndTheTrayBringsItBack) {
  start_watcher();
  auto app = launch("", kUpdatesPage);
  ASSERT_TRUE(item_);
  ASSERT_TRUE(wait_for_log("main page finished: kelvo://localhost/index.html"));
  ASSERT_TRUE(visible());

  drive({{"op", "close"}});
  ASSERT_TRUE(wait_visible(false));
  EXPECT_TRUE(app->running());

  // The middle click.
  EXPECT_TRUE(item_->secondary_activate());
  EXPECT_TRUE(wait_visible(true));

  drive({{"op", "close"}});
  ASSERT_TRUE(wait_visible(false));
  const MenuNode root = menu();
  ASSERT_TRUE(item(root, "Open Kelvo"));
  EXPECT_TRUE(item_->click(item(root, "Open Kelvo")->id));
  EXPECT_TRUE(wait_visible(true));

  drive({{"op", "close"}});
  ASSERT_TRUE(wait_visible(false));
  ASSERT_TRUE(item(root, "Check for Updates…"));
  EXPECT_TRUE(item_->click(item(root, "Check for Updates…")->id));
  EXPECT_TRUE(wait_visible(true));
  // Chosen before the page was ready: the updates view opens once it is, once.
  EXPECT_EQ(eval("window.__updates"), 0) << eval("document.documentElement.outerHTML + location.href").dump();
  drive({{"op", "message"}, {"uri", "kelvo://localhost/index.html"}, {"text", R"({"cmd":"uiReady"})"}});
  EXPECT_TRUE(DesktopSession::wait_until([&] { return eval("window.__updates") == 1; }, 10s));
  drive({{"op", "message"}, {"uri", "kelvo://localhost/index.html"}, {"text", R"({"cmd":"uiReady"})"}});
  EXPECT_TRUE(item_->click(item(root, "Check for Updates…")->id));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return eval("window.__updates") == 2; }, 10s));
  EXPECT_TRUE(app->running());
}

TEST_F(Tray, WithoutATrayHostCloseKeepsKelvoRunning) {
  auto app = launch();
  ASSERT_TRUE(wait_for_log(kNoHost));
  EXPECT_TRUE(visible());
  drive({{"op", "close"}});
  ASSERT_TRUE(wait_for_log(kMinimised));
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(visible()) << "minimised, not hidden: the taskbar still has it";
}

TEST_F(Tray, AHostThatAppearsLaterTakesTheIconAndItsLossShowsTheWindow) {
  auto app = launch();
  ASSERT_TRUE(wait_for_log(kNoHost));

  start_watcher();
  connect_item();
  ASSERT_TRUE(item_);
  drive({{"op", "close"}});
  ASSERT_TRUE(wait_visible(false));
  EXPECT_TRUE(app->running());

  // The host goes away while the window is hidden: it comes back.
  item_.reset();
  watcher_.reset();
  EXPECT_TRUE(wait_visible(true));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return log_count(kNoHost) == 2; }, 10s));
  drive({{"op", "close"}});
  ASSERT_TRUE(wait_for_log(kMinimised));
  EXPECT_TRUE(app->running());
}

// A silent page that counts the sign-in screen's and the updates view's calls.
constexpr const char* kCountingPage =
    "<!doctype html><html><body><script>window.__signin=0;window.__updates=0;"
    "window.__tqRequireSignIn=function(){window.__signin++;};"
    "window.__tqOpenUpdates=function(){window.__updates++;};</script></body></html>";

class TrayViewer : public Tray {
 protected:
  // The app with the program's "Connect to" wiring, signed in, "Desk" listed
  // and the page ready; the window hidden.
  std::unique_ptr<LineChild> launch_with_desk() {
    start_watcher();
    set_machines(json::array({{{"deviceId", "d-2"}, {"name", "Desk"}, {"online", true}}}));
    auto app = launch("tok-1", kCountingPage, {{"KELVO_TEST_TRAY_VIEWER", "1"}});
    if (!item_) return app;
    EXPECT_TRUE(wait_connect_to({{"Desk", true}})) << ::testing::PrintToString(connect_to_rows());
    EXPECT_TRUE(wait_for_log("main page finished: kelvo://localhost/index.html"));
    drive({{"op", "message"}, {"uri", "kelvo://localhost/index.html"}, {"text", R"({"cmd":"uiReady"})"}});
    drive({{"op", "close"}});
    EXPECT_TRUE(wait_visible(false));
    return app;
  }

  bool choose_desk() {
    const MenuNode root = menu();
    const MenuNode* connect = item(root, "Connect to");
    const MenuNode* desk = connect ? item(*connect, "Desk") : nullptr;
    return desk && item_->click(desk->id);
  }

  std::size_t tickets() const {
    std::size_t n = 0;
    for (const auto& r : service_.records().requests) n += r.target == "/api/viewer-ticket";
    return n;
  }
};

TEST_F(TrayViewer, ARefusedTicketEmptiesConnectToAndShowsTheSignInScreen) {
  service_.route("POST", "/api/viewer-ticket", HttpReply{.status = 401, .body = "{}"});
  auto app = launch_with_desk();
  ASSERT_TRUE(item_);

  ASSERT_TRUE(choose_desk());
  EXPECT_TRUE(wait_connect_to({})) << ::testing::PrintToString(connect_to_rows());
  EXPECT_TRUE(wait_visible(true));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return eval("window.__signin") == 1; }, 10s))
      << eval("window.__signin");
  EXPECT_EQ(tickets(), 1u);
  for (const auto& r : service_.records().requests) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");

  // The session is retired: a refresh asks the service nothing more.
  const std::size_t before = fetches();
  drive({{"op", "trayRefresh"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetches(), before);
  EXPECT_TRUE(app->running());
}

TEST_F(TrayViewer, AnIssuedTicketOpensAViewerWindow) {
  service_.route("POST", "/api/viewer-ticket",
                 HttpReply{.body = R"({"ticket":"T1","deviceId":"d-2","refreshId":"R1","refreshToken":"S1",)"
                                   R"("refreshExpiresAt":5.0})"});
  // The viewer page leaves for the portal after a while, which closes the
  // viewer, so nothing outlives the test.
  service_.route("GET", "/viewer.html?*",
                 HttpReply{.body = "<!doctype html><html><body><script>"
                                   "setTimeout(function(){location.href='/portal.html';},3000);</script></body></html>",
                           .content_type = "text/html"});
  auto app = launch_with_desk();
  ASSERT_TRUE(item_);

  ASSERT_TRUE(choose_desk());
  const std::string title = "\"Kelvo \u2014 Kelvo\"";
  auto tree = [&] { return desktop_->run_tool({"xwininfo", "-root", "-tree"}); };
  EXPECT_TRUE(DesktopSession::wait_until([&] { return tree().find(title) != std::string::npos; }, 20s)) << tree();
  ASSERT_TRUE(wait_request("/viewer.html?target=d-2"));
  EXPECT_EQ(tickets(), 1u);
  // The main window stays hidden and the list stays.
  EXPECT_FALSE(visible());
  EXPECT_EQ(connect_to_rows(), (std::vector<Row>{{"Desk", true}}));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return tree().find(title) == std::string::npos; }, 20s));
}

TEST_F(Tray, QuitDuringAnInstallOpensTheUpdatesViewAndTheAppStays) {
  constexpr unsigned long long kNewer = 202700000000;
  service_.route("GET", "/downloads/latest-envelope.json",
                 HttpReply{.body = envelope_json(sign_manifest(
                               manifest_json(kNewer, "/downloads/Kelvo-Setup.exe", std::string(64, 'a'), "0.15.0")))});
  // The installer download stalls after its headers: the install stays under way.
  service_.route("GET", "/downloads/Kelvo-Setup.exe",
                 HttpReply{.body = std::string(10, 'x'), .content_type = "application/octet-stream",
                           .stall_after_headers = 60000ms});
  start_watcher();
  auto app = launch("", kCountingPage, {{"KELVO_TEST_UPDATE", "install"}});
  ASSERT_TRUE(item_);
  ASSERT_TRUE(wait_for_log("main page finished: kelvo://localhost/index.html"));
  drive({{"op", "message"}, {"uri", "kelvo://localhost/index.html"}, {"text", R"({"cmd":"uiReady"})"}});
  drive({{"op", "message"},
         {"uri", "kelvo://localhost/index.html"},
         {"text", json{{"cmd", "installUpdate"}, {"expectedBuild", kNewer}}.dump()}});
  ASSERT_TRUE(wait_request("/downloads/Kelvo-Setup.exe")) << output(app.get());
  drive({{"op", "close"}});
  ASSERT_TRUE(wait_visible(false));

  const MenuNode root = menu();
  ASSERT_TRUE(item(root, "Quit Kelvo"));
  EXPECT_TRUE(item_->click(item(root, "Quit Kelvo")->id));
  EXPECT_TRUE(wait_visible(true));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return eval("window.__updates") == 1; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace kelvo::test
