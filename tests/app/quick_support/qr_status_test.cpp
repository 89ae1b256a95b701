// The invitation's QR code (form of the SVG, and a real decoder reading it
// back) and the status object the page draws from.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/quick_support/mayday_bridge.h"
#include "app/quick_support/mayday_status.h"
#include "app/quick_support/qr_svg.h"
#include "common/json.h"
#include "platform/process.h"
#include "tests/app/quick_support/bridge_lines.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

using namespace kelvo::test;

TEST(QrSvg, FormOfTheSvg) {
  auto svg = build_qr_svg(join_url(kToken2));
  ASSERT_TRUE(svg) << svg.error().message();
  // 79 mixed-case bytes at level Q need version 7: 45 modules and the quiet zone.
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 53 53\" role=\"img\" "
      "aria-label=\"MAYDAY support invite QR code\" shape-rendering=\"crispEdges\">"
      "<path fill=\"#fff\" d=\"M0 0h53v53H0z\"/><path fill=\"#111\" d=\"M4 4h1v1h-1z";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  EXPECT_EQ(svg->substr(svg->size() - 9), "\"/></svg>");
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  // Every module lies inside the symbol.
  const std::regex module("M(\\d+) (\\d+)h1v1h-1z");
  int count = 0;
  for (std::sregex_iterator it(svg->begin(), svg->end(), module), end; it != end; ++it, ++count) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    ASSERT_GE(x, 4);
    ASSERT_LT(x, 49);
    ASSERT_GE(y, 4);
    ASSERT_LT(y, 49);
  }
  EXPECT_GT(count, 45 * 45 / 4);
}

TEST(QrSvg, TooLongForVersion40Fails) {
  EXPECT_FALSE(build_qr_svg(std::string(3000, 'a')));
  EXPECT_TRUE(build_qr_svg(std::string(1600, 'a')));
}

// rsvg-convert draws it, zbarimg reads it: the code holds the join URL.
TEST(QrSvg, DecodesToTheJoinUrl) {
  test_support::ScratchDir dir;
  const std::string url = join_url(kToken2);
  auto svg = build_qr_svg(url);
  ASSERT_TRUE(svg);
  const auto svg_path = dir.path() / "qr.svg", png_path = dir.path() / "qr.png";
  std::ofstream(svg_path) << *svg;
  auto drawn = platform::run_process({"rsvg-convert", "-w", "424", "-h", "424", "-o", png_path.string(), svg_path.string()});
  ASSERT_TRUE(drawn);
  ASSERT_TRUE(drawn->status.success()) << drawn->err;
  auto read = platform::run_process({"zbarimg", "--quiet", "--raw", png_path.string()});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->out, url + "\n");
}

TEST(MaydayStatus, BeforeAnyStart) {
  EXPECT_EQ(to_wire(mayday_status_json(QuickSupportState{})),
            "{\"access\":\"\",\"activeHelper\":\"\",\"activeHelperVerified\":false,\"activeScopes\":[],\"code\":\"\","
            "\"expiresAt\":0,\"joinUrl\":\"\",\"message\":\"\",\"pendingApproval\":null,\"phase\":\"\",\"qrSvg\":\"\","
            "\"rotating\":false,\"running\":false,\"stopping\":false}");
}

TEST(MaydayStatus, PendingApprovalCarriesItsGeneration) {
  QuickSupportState s;
  s.access = "view";
  s.generation = 5;
  s.running = true;
  const BridgeContext context{kBase, [] { return kNow; }};
  run_mayday_bridge(s, invite(), context);
  run_mayday_bridge(s, approval("view"), context);
  const auto status = mayday_status_reply(s);
  EXPECT_EQ(status["ok"], true);
  const auto& p = status["status"]["pendingApproval"];
  EXPECT_EQ(p["generation"], 5u);
  EXPECT_EQ(p["stage"], "view");
  EXPECT_EQ(p["helperEmail"], "helper@example.com");
  EXPECT_EQ(p["helperVerified"], true);
  EXPECT_EQ(p["scopes"], nlohmann::json::array({"view"}));
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(status["status"]["phase"], "approval-view");
  EXPECT_EQ(status["status"]["code"], "123456");
  EXPECT_EQ(status["status"].size(), 14u);
}

}  // namespace
}  // namespace kelvo::app
