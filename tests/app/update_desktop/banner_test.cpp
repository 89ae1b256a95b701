// The real page in the real window under Xvfb, its update commands answered
// by the update work against the TLS service double: the automatic check at
// start shows the banner with the release notes' summary cut at 160
// characters, and the snapshot shows the banner drawn.
#include <fstream>
#include <iterator>

#include "platform/clipboard.h"
#include "tests/app/desktop/app_harness.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/update_key/signer.h"

namespace kelvo::test {
namespace {

using nlohmann::json;

class UpdateBanner : public DesktopTest {};

TEST_F(UpdateBanner, ShowsTheAvailableReleaseWithItsSummaryCut) {
  ServiceDouble service(Options{.tls = true});
  const std::string notes = "\n" + std::string(200, 'w') + "\nsecond line";
  service.route("GET", "/downloads/latest-envelope.json",
                HttpReply{.body = envelope_json(sign_manifest(
                              manifest_json(202700000000, "/downloads/Kelvo-Setup.exe", std::string(64, 'a'), "0.15.0", notes)))});
  auto app = start_app({{"KELVO_TEST_UPDATE", "1"},
                        {"TQ_TEST_SERVICE_URL", service.http_url()},
                        {"TQ_TEST_CA_FILE", service.ca_file().string()}});
  ASSERT_TRUE(wait_for_log("main UI ready after first paint"));
  ASSERT_TRUE(DesktopSession::wait_until(
      [&] { return eval("document.getElementById('updateBannerLabel').textContent") == "UPDATE AVAILABLE"; },
      std::chrono::seconds(30)));
  EXPECT_EQ(eval("document.getElementById('updateBannerTitle').textContent"), "Kelvo 0.15.0 is ready");
  EXPECT_EQ(eval("document.getElementById('updateBannerCopy').textContent"), std::string(157, 'w') + "…");
  EXPECT_EQ(eval("document.getElementById('updateBanner').hidden"), false);

  const json box = eval(
      "(function(){const r=document.getElementById('updateBanner').getBoundingClientRect();"
      "return {x:Math.round(r.left+4),y:Math.round(r.top+r.height/2),w:r.width,h:r.height};})()");
  ASSERT_TRUE(box.is_object()) << box;
  EXPECT_GT(box["w"].get<double>(), 100);
  EXPECT_GT(box["h"].get<double>(), 10);

  // The sign-in overlay covers the page until the sign-in screen answers it;
  // that screen is not part of this program yet.
  eval("document.getElementById('signinModal').hidden = true");
  const std::string snapshot = (desktop_->root() / "update-banner.png").string();
  ASSERT_TRUE(drive({{"op", "snapshot"}, {"path", snapshot}}).value("ok", false));
  std::ifstream in(snapshot, std::ios::binary);
  std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = platform::decode_png_rgba(png);
  ASSERT_TRUE(image.ok());
  // The banner's field differs from the page's background beside it.
  auto pixel = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * image->width + static_cast<std::size_t>(x)) * 4;
    return std::array<int, 3>{image->rgba[at], image->rgba[at + 1], image->rgba[at + 2]};
  };
  const int x = box["x"].get<int>(), y = box["y"].get<int>();
  ASSERT_LT(static_cast<std::uint32_t>(y), image->height);
  EXPECT_NE(pixel(x, y), pixel(2, y));
  EXPECT_EQ(service.records().requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo::test
