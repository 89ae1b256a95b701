// The embedded page against the real program: requests through the web
// view's message channel, the three workers, replies back by script, and the
// page's layout at the default and the minimum window size.
#include <png.h>

#include "tests/app/desktop/app_harness.h"

namespace kelvo::test {
namespace {

using nlohmann::json;

class PageProtocol : public DesktopTest {
 protected:
  void start() {
    app_ = start_app({{"KELVO_TEST_HANDLERS", "1"}});
    ASSERT_TRUE(wait_for_log("main UI ready after first paint"));
  }

  // Polls a page expression until it is no longer null.
  json wait_value(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json value;
    DesktopSession::wait_until(
        [&] {
          value = eval(js);
          return !value.is_null();
        },
        limit);
    return value;
  }

  std::unique_ptr<LineChild> app_;
};

TEST_F(PageProtocol, AReplyWithQuotesBackslashesLineBreaksAndSeparatorsArrivesUnchanged) {
  start();
  const std::string tricky = "q\"uo'te \\ back\\\\slash\nline\r\n\t\u2028sep\u2029 </script> \x01 é";
  eval("window.__tricky = " + to_wire(json(tricky)) +
       "; window.__got = null; rpc('openViewer', {deviceId: '0', name: window.__tricky})"
       ".then(function (r) { window.__got = r; }); 0");
  const json got = wait_value("window.__got");
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got.value("echo", ""), tricky);
  EXPECT_EQ(got.value("ok", false), true);
  EXPECT_EQ(eval("window.__got.echo === window.__tricky"), json(true));
}

TEST_F(PageProtocol, StopMaydayIsAnsweredWhileASlowRequestHoldsTheRequestWorker) {
  start();
  eval(
      "window.__order = []; window.__slow = null; window.__stop = null;"
      "rpc('openViewer', {deviceId: '1500', name: 'slow'}).then(function (r) { __order.push('slow'); __slow = r; });"
      "rpc('stopMayday').then(function (r) { __order.push('stop'); __stop = r; }); 0");
  const json stop = wait_value("window.__stop");
  EXPECT_EQ(stop.value("stopped", false), true) << stop.dump();
  EXPECT_TRUE(eval("window.__slow").is_null());
  const json slow = wait_value("window.__slow");
  EXPECT_EQ(slow.value("echo", ""), "slow") << slow.dump();
  // Answered in reverse order, each reached its own caller.
  EXPECT_EQ(eval("window.__order"), json::array({"stop", "slow"}));
  EXPECT_EQ(stop.value("id", 0), slow.value("id", 0) + 1);
}

TEST_F(PageProtocol, BadRequestsWrongWorkersAndUnbuiltCommandsAnswerWithTheirId) {
  start();
  eval(
      "window.__r = {};"
      "rpc('removeHost').then(function (r) { __r.bad = r; });"
      "rpc('maydayStatus').then(function (r) { __r.unbuilt = r; });"
      "rpc('fleet', {op: 'array', body: null}, 1500).then(function (r) { __r.array = r; }); 0");
  const json r = wait_value("Object.keys(window.__r).length === 3 ? window.__r : null");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["bad"].value("error", ""), "bad request: missing field `deviceId`");
  EXPECT_EQ(r["bad"].value("ok", true), false);
  EXPECT_EQ(r["unbuilt"].value("error", ""), "maydayStatus is not part of this build yet");
  // An array reply carries no id: the page's time limit ends the request.
  EXPECT_EQ(r["array"], (json{{"ok", false}, {"error", "the app stopped responding"}}));
}

struct Rgb {
  int r = -1, g = -1, b = -1;
};

std::vector<Rgb> png_region(const std::string& file, int x0, int y0, int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<Rgb> out;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return out;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return out;
  for (int y = y0; y < y0 + h && y < int(image.height); ++y) {
    for (int x = x0; x < x0 + w && x < int(image.width); ++x) {
      const unsigned char* p = &rgb[(std::size_t(y) * image.width + std::size_t(x)) * 3];
      out.push_back({p[0], p[1], p[2]});
    }
  }
  return out;
}

bool is_background(const Rgb& p) { return std::abs(p.r - 9) <= 2 && std::abs(p.g - 8) <= 2 && std::abs(p.b - 6) <= 2; }

TEST_F(PageProtocol, SignInOverlayCoversThePageAndTheHeaderFitsAtBothSizes) {
  start();
  const char* boxes =
      "(function () { function box(el) { var b = el.getBoundingClientRect();"
      " return [Math.round(b.left), Math.round(b.top), Math.round(b.right), Math.round(b.bottom)]; }"
      " var last = document.querySelector('#tabs button[data-tab=settings]');"
      " return {w: innerWidth, h: innerHeight, overlay: box($('signinModal')), brand: box($('brandHome')),"
      "  tabs: box($('tabs')), last: box(last), who: box($('who')),"
      "  top: document.elementFromPoint(innerWidth / 2, 10).closest('#signinModal') !== null}; })()";
  for (const auto& [w, h] : {std::pair{720, 900}, std::pair{620, 640}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    if (w != 720) {
      desktop_->run_tool({"xdotool", "search", "--name", "^Kelvo$", "windowsize", std::to_string(w), std::to_string(h)});
      ASSERT_TRUE(DesktopSession::wait_until([&] { return eval("innerWidth") == json(w) && eval("innerHeight") == json(h); },
                                             std::chrono::seconds(10)));
    }
    eval("$('signinModal').hidden = false; $('who').textContent = 'a.rather.long.address@example.com'; 0");
    json b = eval(boxes);
    ASSERT_TRUE(b.is_object()) << b.dump();
    EXPECT_EQ(b["w"], w);
    EXPECT_EQ(b["h"], h);
    EXPECT_EQ(b["overlay"], json::array({0, 0, w, h}));
    EXPECT_EQ(b["top"], true);
    for (const char* part : {"brand", "tabs", "last", "who"}) {
      const auto& box = b[part];
      EXPECT_GE(box[0].get<int>(), 0) << part;
      EXPECT_GE(box[1].get<int>(), 0) << part;
      EXPECT_LE(box[2].get<int>(), w) << part;
      EXPECT_LE(box[3].get<int>(), h) << part;
      EXPECT_GT(box[2].get<int>() - box[0].get<int>(), 0) << part;
      EXPECT_GT(box[3].get<int>() - box[1].get<int>(), 0) << part;
    }
    const auto& brand = b["brand"];
    const int bx = brand[0], by = brand[1], bw = brand[2].get<int>() - bx, bh = brand[3].get<int>() - by;

    // Covered: the brand's box shows only the overlay's background.
    const std::string covered = (desktop_->root() / ("covered-" + std::to_string(w) + ".png")).string();
    ASSERT_TRUE(drive({{"op", "snapshot"}, {"path", covered}}).value("ok", false));
    const auto under = png_region(covered, bx, by, bw, bh);
    ASSERT_FALSE(under.empty());
    EXPECT_TRUE(std::all_of(under.begin(), under.end(), is_background));

    // Uncovered: the brand is drawn there.
    eval("$('signinModal').hidden = true; 0");
    const std::string open = (desktop_->root() / ("open-" + std::to_string(w) + ".png")).string();
    ASSERT_TRUE(drive({{"op", "snapshot"}, {"path", open}}).value("ok", false));
    const auto drawn = png_region(open, bx, by, bw, bh);
    const auto lit = std::count_if(drawn.begin(), drawn.end(), [](const Rgb& p) { return !is_background(p); });
    EXPECT_GT(lit, static_cast<long>(drawn.size() / 20));
  }
}

}  // namespace
}  // namespace kelvo::test
