// The local page's responder and address test, and the mode table.
#include <gtest/gtest.h>

#include "app/page/embedded.h"
#include "app/shell/local_ui.h"
#include "app/shell/modes.h"

namespace kelvo::app {
namespace {

TEST(ChooseMode, FirstMatchingSwitchInFixedOrderDecides) {
  struct Case {
    std::vector<std::string> args;
    AppMode mode;
  };
  const Case cases[] = {
      {{"kelvo-app"}, AppMode::Normal},
      {{"kelvo-app", "--ui-smoke"}, AppMode::UiSmoke},
      {{"kelvo-app", "--viewer", "https://x/viewer.html", "--ui-smoke"}, AppMode::UiSmoke},
      {{"kelvo-app", "--ui-smoke", "--remote-setup-helper"}, AppMode::RemoteSetupHelper},
      {{"kelvo-app", "--viewer", "u", "--title", "T"}, AppMode::Viewer},
      {{"--ui-smoke"}, AppMode::UiSmoke},  // the program path counts too
      {{"kelvo-app", "--UI-SMOKE"}, AppMode::Normal},
      {{"kelvo-app", "--ui-smoke=1"}, AppMode::Normal},
      {{"kelvo-app", "--viewer=https://x"}, AppMode::Normal},
      {{"kelvo-app", " --ui-smoke"}, AppMode::Normal},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(choose_mode(c.args), c.mode) << line;
  }
}

TEST(ServeLocalUi, PageWithItsFourHeaders) {
  const LocalResponse r = serve_local_ui({"GET", "kelvo://localhost/index.html"}, page::embedded_page());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
            "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(r.body, page::embedded_page());
  EXPECT_NE(r.body.find("uiReady"), std::string::npos);
}

TEST(ServeLocalUi, EverythingElseIsNotFoundWithoutPolicy) {
  const LocalRequest requests[] = {
      {"GET", "kelvo://localhost/"},
      {"GET", "kelvo://localhost"},
      {"GET", "kelvo://localhost/index.html?x=1"},
      {"GET", "kelvo://localhost/index.html?"},
      {"GET", "kelvo://localhost/index.html#top"},
      {"GET", "kelvo://localhost/other.html"},
      {"GET", "kelvo://localhost/INDEX.HTML"},
      {"GET", "kelvo://LOCALHOST/index.html"},
      {"GET", "kelvo://localhost:80/index.html"},
      {"POST", "kelvo://localhost/index.html"},
      {"get", "kelvo://localhost/index.html"},
  };
  for (const auto& req : requests) {
    const LocalResponse r = serve_local_ui(req, "<p>page</p>");
    EXPECT_EQ(r.status, 404) << req.method << " " << req.uri;
    EXPECT_EQ(r.body, "not found");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-security-policy"), "");
    EXPECT_EQ(r.header("x-content-type-options"), "");
  }
}

TEST(IsLocalPageUrl, OnlyThePageItself) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"kelvo://localhost/index.html", true},
      {"kelvo://localhost/index.html#", false},
      {"kelvo://localhost/index.html?", false},
      {"kelvo://localhost/index.html?a=b", false},
      {"kelvo://localhost/index.html#frag", false},
      {"kelvo://localhost:1/index.html", false},
      {"kelvo://localhost:/index.html", false},
      {"kelvo://user@localhost/index.html", false},
      {"kelvo://user:pw@localhost/index.html", false},
      {"kelvo://localhost/", false},
      {"kelvo://localhost/index.htm", false},
      {"kelvo://localhost/Index.html", false},
      {"kelvo://localhost//index.html", false},
      {"kelvo://other/index.html", false},
      {"kelvo:///index.html", false},
      // On this platform the page never has an http origin; that address
      // would reach a real server on this machine.
      {"http://kelvo.localhost/index.html", false},
      {"https://kelvo.example/", false},
      {"https://kelvo.example/portal.html", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_page_url(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace kelvo::app
