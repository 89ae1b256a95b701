#pragma once
// A viewer window (kelvo-app-test --viewer) in a throwaway desktop, showing
// a test viewer page served by the TLS service double. The page reports what
// it sees (flags, session storage, resume calls, clipboard reads) as JSON
// posts to "/test/report" and runs the scripts the test queues at
// "/test/cue". Pages opened with a "child" query member report once and go
// back to the portal, which closes their window.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "common/json.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/process/line_child.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {

inline std::string viewer_app_binary() {
  return std::string(KELVO_BINARY_DIR) + "/tests/support/app_driver/kelvo-app-test";
}

inline constexpr const char* kViewerTestPage = R"(<!doctype html><html><body style="background:#123"><p>test viewer</p>
<script>
(function () {
  var q = new URLSearchParams(location.search);
  var child = q.get("child");
  function report(o) {
    o.href = location.href;
    return fetch("/test/report", {method: "POST", body: JSON.stringify(o)});
  }
  window.__report = report;
  window.__resumes = 0;
  window.__kelvoResumeSession = function () { window.__resumes++; report({event: "resume", count: window.__resumes}); };
  report({event: "load", child: child,
          meta: window.__tqNativeWindowsMetaActsAsCtrl === true,
          paste: window.__tqNativeClipboardKeyboardPaste === true,
          ticket: sessionStorage.getItem("tq_viewer_ticket"),
          refresh: sessionStorage.getItem("tq_viewer_refresh")});
  if (child) { setTimeout(function () { location.href = "/portal.html"; }, 300); return; }
  function poll() {
    fetch("/test/cue", {cache: "no-store"}).then(function (r) { return r.text(); }).then(function (t) {
      if (t) { try { (new Function(t))(); } catch (e) { report({event: "cue-error", error: String(e)}); } }
      setTimeout(poll, 100);
    }, function () { setTimeout(poll, 200); });
  }
  poll();
})();
</script></body></html>)";

class ViewerWindowTest : public ::testing::Test {
 protected:
  ViewerWindowTest() : service(Options{.tls = true}) {}

  void SetUp() override {
    std::string why;
    desktop = DesktopSession::start(&why);
    ASSERT_TRUE(desktop) << why;
    base = service.http_url();
    const HttpReply page{.status = 200, .body = kViewerTestPage, .content_type = "text/html"};
    service.route("GET", "/viewer.html?*", page);
    service.route("GET", "/all.html?*", page);
    service.route("POST", "/test/report", HttpReply{.status = 200, .body = "{}"});
    service.route("GET", "/test/cue", [this](const HttpRequest&) {
      std::lock_guard lock(cue_mu);
      HttpReply reply{.status = 200, .body = "", .content_type = "text/plain"};
      if (!cues.empty()) {
        reply.body = cues.front();
        cues.pop_front();
      }
      return reply;
    });
  }

  // Queues a script for the page (main window only).
  void cue(const std::string& js) {
    std::lock_guard lock(cue_mu);
    cues.push_back(js);
  }

  std::string credential_json(const std::string& device = "dev-1") const {
    return R"({"ticket":"T1","deviceId":")" + device +
           R"(","refreshId":"R1","refreshToken":"S1","refreshExpiresAt":5.0})";
  }

  LineChildOptions viewer_options() const {
    LineChildOptions o;
    o.env = desktop->env();
    o.env["TQ_TEST_SERVICE_URL"] = base;
    o.env["TQ_TEST_CA_FILE"] = service.ca_file().string();
    o.merge_stderr = true;
    return o;
  }

  // Starts a viewer with `stdin_text` on its standard input.
  std::unique_ptr<LineChild> start_viewer(const std::string& address, const std::string& title,
                                          const std::string& stdin_text) {
    std::vector<std::string> argv{viewer_app_binary(), "--viewer", address};
    if (!title.empty()) {
      argv.push_back("--title");
      argv.push_back(title);
    }
    auto child = std::make_unique<LineChild>(argv, viewer_options());
    EXPECT_TRUE(child->started());
    child->write_line(stdin_text);
    child->close_stdin();
    return child;
  }

  std::unique_ptr<LineChild> start_default_viewer() {
    return start_viewer(base + "/viewer.html?target=dev-1", "Desk", credential_json());
  }

  // The page's reports so far, parsed.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : service.records().requests) {
      if (r.target != "/test/report") continue;
      if (auto j = parse_json_strict(r.body)) out.push_back(*j);
    }
    return out;
  }

  // Waits for a report that `match` accepts; null on time-out.
  nlohmann::json wait_report(const std::function<bool(const nlohmann::json&)>& match,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    nlohmann::json found;
    DesktopSession::wait_until(
        [&] {
          for (const auto& r : reports()) {
            if (match(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::size_t count_reports(const std::function<bool(const nlohmann::json&)>& match) const {
    std::size_t n = 0;
    for (const auto& r : reports()) n += match(r) ? 1 : 0;
    return n;
  }

  static bool is_event(const nlohmann::json& r, const std::string& event) {
    return r.is_object() && r.value("event", "") == event;
  }

  // The window's X id by its title, "" when none.
  std::string window_id(const std::string& title) const {
    std::string out = desktop->run_tool({"xdotool", "search", "--name", "^" + title + "$"});
    if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    return out;
  }

  bool startup_log_has(const std::string& line) const {
    return desktop->read_startup_log().find(" " + line + "\n") != std::string::npos;
  }

  ServiceDouble service;
  std::unique_ptr<DesktopSession> desktop;
  std::string base;
  std::mutex cue_mu;
  std::deque<std::string> cues;
};

}  // namespace kelvo::test
