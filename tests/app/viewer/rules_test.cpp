// The viewer window's rules: navigation, the new-window table, the target
// reader, the start script and the command-line values.

#include <gtest/gtest.h>

#include "app/viewer/viewer_mode.h"
#include "app/viewer/viewer_rules.h"

namespace kelvo::app {
namespace {

constexpr const char* kServiceBase = "https://kelvo.example";

TEST(ViewerRules, Navigation) {
  struct Case {
    const char* url;
    ViewerNavigation want;
  };
  const Case cases[] = {
      {"https://kelvo.example/", ViewerNavigation::OpenHome},
      {"https://KELVO.example/", ViewerNavigation::OpenHome},
      {"https://kelvo.example/?a", ViewerNavigation::Allow},
      {"https://kelvo.example/#x", ViewerNavigation::Allow},
      {"https://kelvo.example:443/", ViewerNavigation::Allow},
      {"https://kelvo.example/portal.html", ViewerNavigation::Close},
      {"https://kelvo.example/portal.html?x=1#y", ViewerNavigation::Close},
      {"https://kelvo.example/index.html", ViewerNavigation::Close},
      {"https://kelvo.example/viewer.html?target=other", ViewerNavigation::Allow},
      {"https://other.example/", ViewerNavigation::Refuse},
      {"https://kelvo.example:8443/viewer.html", ViewerNavigation::Refuse},
      {"https://u:p@kelvo.example/viewer.html", ViewerNavigation::Refuse},
      {"http://kelvo.example/viewer.html", ViewerNavigation::Refuse},
      {"::not a url", ViewerNavigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_viewer_navigation(c.url, kServiceBase), c.want) << c.url;
  // A base with a port: its home page is the host without one.
  EXPECT_EQ(decide_viewer_navigation("https://localhost/", "https://localhost:4443"), ViewerNavigation::OpenHome);
  EXPECT_EQ(decide_viewer_navigation("https://localhost:4443/", "https://localhost:4443"), ViewerNavigation::Allow);
}

TEST(ViewerRules, NewWindowTable) {
  struct Case {
    const char* url;
    const char* device;
    bool want;
  };
  const Case cases[] = {
      {"https://kelvo.example/viewer.html?target=dev-1", "dev-1", true},
      {"https://kelvo.example/all.html?&&target=dev-1&x=2", "dev-1", true},
      {"https://kelvo.example/viewer.html?target=dev%201", "dev 1", true},
      {"https://kelvo.example/viewer.html?target=dev+1", "dev 1", true},
      {"https://kelvo.example/viewer.html?tar%67et=dev-1", "dev-1", true},
      {"https://kelvo.example/viewer.html?target=dev-1", "", false},
      {"https://kelvo.example/viewer.html?target=dev-2", "dev-1", false},
      {"https://kelvo.example/viewer.html?target=dev-1&target=dev-1", "dev-1", false},
      {"https://kelvo.example/viewer.html?target=dev-1#", "dev-1", false},
      {"https://kelvo.example/viewer.html?target=dev-1#x", "dev-1", false},
      {"https://kelvo.example/viewer.html", "dev-1", false},
      {"https://kelvo.example/other.html?target=dev-1", "dev-1", false},
      {"https://kelvo.example/VIEWER.html?target=dev-1", "dev-1", false},
      {"https://other.example/viewer.html?target=dev-1", "dev-1", false},
      {"https://kelvo.example/viewer.html?target", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_viewer_window_request(c.url, c.device, kServiceBase), c.want) << c.url;
}

TEST(ViewerRules, TargetReader) {
  QueryReader reader("a=1&target=x%20y&&target&target=z+w&bad=%zz");
  EXPECT_EQ(reader.next_target_parameter(), "x y");
  EXPECT_EQ(reader.next_target_parameter(), "");
  EXPECT_EQ(reader.next_target_parameter(), "z w");
  EXPECT_EQ(reader.next_target_parameter(), std::nullopt);
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
}

TEST(ViewerRules, StartScriptText) {
  ViewerCredential c{"T\"1", "dev-1", "R1", "S1", 5};
  EXPECT_EQ(viewer_start_script(kServiceBase, c),
            "if(location.origin===\"https://kelvo.example\"){try{window.__tqNativeWindowsMetaActsAsCtrl=true;"
            "window.__tqNativeClipboardKeyboardPaste=true;if(!sessionStorage.getItem('tq_viewer_ticket'))"
            "sessionStorage.setItem('tq_viewer_ticket',\"T\\\"1\");if(!sessionStorage.getItem('tq_viewer_refresh'))"
            "sessionStorage.setItem('tq_viewer_refresh',JSON.stringify({\"deviceId\":\"dev-1\",\"expiresAt\":5.0,"
            "\"id\":\"R1\",\"token\":\"S1\"}));}catch(e){}}");
}

TEST(ViewerRules, CommandLineValues) {
  auto a = parse_viewer_args({"kelvo-app", "--viewer", "https://x/viewer.html", "--title", "My \"Desk\""});
  EXPECT_EQ(a.address, "https://x/viewer.html");
  EXPECT_EQ(a.title, "My \"Desk\"");
  EXPECT_EQ(parse_viewer_args({"kelvo-app", "--viewer"}).address, "");
  EXPECT_EQ(parse_viewer_args({"kelvo-app", "--viewer", "a", "--title"}).title, "Kelvo");
  EXPECT_EQ(parse_viewer_args({"kelvo-app", "--viewer", "a", "--title", "\xff"}).title, "Kelvo");
  EXPECT_EQ(viewer_window_title("Kelvo"), "Kelvo \u2014 Kelvo");
}

}  // namespace
}  // namespace kelvo::app
