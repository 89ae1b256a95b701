// The Hosts tab in the real window with a window manager, its machines and
// power actions answered by the service double: a list opened in the page
// takes a grab, which is no focus change of the window, so a destructive
// power action chosen twice in the real drop-down reaches the service; and
// the tab's error line is brought into view when it says something.
#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/app/desktop/app_harness.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HostsWindow : public DesktopTest {
 protected:
  HostsWindow() : service_(Options{.tls = true}) {
    service_.route("GET", "/api/machines",
                   HttpReply{.body = R"({"machines":[{"deviceId":"dev-2","name":"Lab","online":true}]})"});
    service_.route("POST", "/api/power", HttpReply{.body = "{}"});
  }

  // The app with one other computer on its account, its window in front.
  std::unique_ptr<LineChild> start() {
    std::string why;
    EXPECT_TRUE(desktop_->start_window_manager(&why)) << why;
    // A loaded machine may take longer between two choices than the page's 6 s.
    const std::string page = write_own_page({{"const CONFIRM_MS = 6000;", "const CONFIRM_MS = 120000;"}});
    EXPECT_NE(page, "");
    auto app = start_app({{"TQ_TEST_SERVICE_URL", service_.http_url()},
                          {"TQ_TEST_CA_FILE", service_.ca_file().string()},
                          {"KELVO_TEST_SESSION", "session-1"},
                          {"KELVO_TEST_PAGE", page}});
    EXPECT_TRUE(wait_for_log("main UI ready after first paint"));
    // This program is not signed in; its overlay (which every status reply
    // brings back) is kept out of the way.
    eval("const s=document.createElement('style');s.textContent='#signinModal{display:none!important}';"
         "document.head.appendChild(s);true");
    EXPECT_TRUE(wait_js("document.querySelector('#hostList .power')!==null"));
    window_ = window_id();
    EXPECT_TRUE(DesktopSession::wait_until(
        [&] { return desktop_->run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(window_) != std::string::npos; },
        20s))
        << "the window manager never gave the window the focus";
    return app;
  }

  bool wait_js(const std::string& js, std::chrono::milliseconds limit = 20s) {
    return DesktopSession::wait_until([&] { return eval(js) == true; }, limit);
  }

  // The main window's X id as xwininfo and xprop print it.
  std::string window_id() const {
    std::smatch m;
    const std::string info = desktop_->run_tool({"xwininfo", "-name", "Kelvo"});
    return std::regex_search(info, m, std::regex("Window id: (0x[0-9a-f]+)")) ? m[1].str() : "none";
  }

  // Whether a list the page opened is on the screen: the web view shows it
  // in a window of its own.
  bool list_open() const {
    std::istringstream ids(
        desktop_->run_tool({"xdotool", "search", "--onlyvisible", "--name", "^kelvo-app-test$"}));
    for (std::string id; std::getline(ids, id);) {
      if (desktop_->run_tool({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_COMBO") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Clicks the row's power choice, which opens its list, and waits for it.
  bool open_power_list() {
    const json box = eval(
        "(function(){const d=document.querySelector('#hostList details');d.open=true;"
        "const s=d.querySelector('.power');s.scrollIntoView({block:'center'});const r=s.getBoundingClientRect();"
        "return {x:Math.round(r.left+r.width/2),y:Math.round(r.top+r.height/2)};})()");
    if (!box.is_object()) return false;
    desktop_->run_tool({"xdotool", "mousemove", "--window", window_, std::to_string(box["x"].get<int>()),
                        std::to_string(box["y"].get<int>()), "click", "1"});
    return DesktopSession::wait_until([&] { return list_open(); }, 10s);
  }

  bool list_closed() {
    return DesktopSession::wait_until([&] { return !list_open(); }, 10s);
  }

  std::vector<json> power_requests() const {
    std::vector<json> out;
    for (const auto& r : service_.records().requests) {
      if (r.target == "/api/power") out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }

  ServiceDouble service_;
  std::string window_;
};

TEST_F(HostsWindow, AListOpenedInThePageIsNoFocusChangeAndRestartChosenTwiceIsSent) {
  auto app = start();
  eval("window.__focusCalls=[];"
       "const bg=window.__tqMainWindowBackground,fg=window.__tqMainWindowForeground;"
       "window.__tqMainWindowBackground=function(){window.__focusCalls.push('background');bg();};"
       "window.__tqMainWindowForeground=function(){window.__focusCalls.push('foreground');fg();};true");

  // Opened and closed without a choice.
  ASSERT_TRUE(open_power_list()) << "the list never opened";
  desktop_->run_tool({"xdotool", "key", "Escape"});
  ASSERT_TRUE(list_closed());

  // Restart is the fourth entry; the first choice arms it, the second sends it.
  for (int choice = 1; choice <= 2; ++choice) {
    ASSERT_TRUE(open_power_list()) << "choice " << choice;
    desktop_->run_tool({"xdotool", "key", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(list_closed());
    if (choice == 1) {
      EXPECT_TRUE(wait_js("document.getElementById('hostErr').textContent.endsWith('Choose it again to confirm.')"))
          << eval("document.getElementById('hostErr').textContent");
    }
  }
  ASSERT_TRUE(service_.wait([](const Records& r) {
    return std::any_of(r.requests.begin(), r.requests.end(), [](const HttpRequest& q) { return q.target == "/api/power"; });
  }, 20000ms)) << eval("document.getElementById('hostErr').textContent");
  const auto sent = power_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("deviceId", ""), "dev-2");
  EXPECT_EQ(sent[0].value("action", ""), "restart");
  EXPECT_EQ(eval("window.__focusCalls"), json::array());
}

// With the update banner showing, the Hosts tab's error line is below the
// fold of the window's default size until it is brought into view.
TEST_F(HostsWindow, TheErrorLineComesIntoViewWhenItChanges) {
  auto app = start();
  const auto in_view = [&] {
    return eval("(function(){const r=document.getElementById('hostErr').getBoundingClientRect();"
                "return r.top>=0&&r.bottom<=window.innerHeight;})()");
  };
  eval("showUpdateBanner('UPDATE AVAILABLE','Kelvo 0.15.0 is ready','Faster start.');window.scrollTo(0,0);true");
  ASSERT_EQ(in_view(), false) << "the line is in view already; this window shows no fault";
  eval("document.querySelector('#hostList .remove').click();true");
  EXPECT_TRUE(wait_js("document.getElementById('hostErr').textContent.startsWith('“Lab” stops being reachable')"));
  EXPECT_TRUE(DesktopSession::wait_until([&] { return in_view() == true; }, 10s));
}

}  // namespace
}  // namespace kelvo::test
