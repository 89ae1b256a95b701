#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/input/clipboard_hub.h"
#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"
#include "tests/support/runtime/test_runtime.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// One server for the suite: the system clipboard's owner thread keeps its
// connection for the life of the process.
class ClipboardX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    xvfb_ = test::XvfbServer::start(640, 480, &why).release();
    ASSERT_TRUE(xvfb_) << why;
    dir_ = new std::string(test::make_temp_dir("kelvo-clip-"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete xvfb_;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_);
    ClipboardTimings t;
    t.poll_interval = 50ms;
    hub_ = std::make_unique<ClipboardHub>(platform::system_clipboard(), t);
  }

  static Window owner() {
    Display* d = xvfb_->connection();
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  }

  // xclip serves the bytes until another program takes the clipboard.
  std::unique_ptr<test::LineChild> offer(const std::string& bytes, const std::string& target) {
    const std::string path = *dir_ + "/offer-" + std::to_string(++offers_);
    std::ofstream(path, std::ios::binary) << bytes;
    const Window before = owner();
    auto child = std::make_unique<test::LineChild>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path});
    EXPECT_TRUE(eventually([&] { return owner() != before && owner() != None; }, 5s));
    return child;
  }

  static std::string xclip_out() { return test::run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out; }

  template <class T>
  static std::vector<T> drain(BroadcastReceiver<T>& rx) {
    std::vector<T> out;
    for (;;) {
      auto got = rx.try_recv();
      if (got.ok()) out.push_back(std::move(*got.value));
      else if (got.lagged == 0) return out;
    }
  }

  static test::XvfbServer* xvfb_;
  static std::string* dir_;
  std::unique_ptr<ClipboardHub> hub_;
  int offers_ = 0;
};
test::XvfbServer* ClipboardX11::xvfb_ = nullptr;
std::string* ClipboardX11::dir_ = nullptr;

TEST_F(ClipboardX11, HostTextAndImageReachTheSessionOnce) {
  auto texts = hub_->subscribe_text();
  auto images = hub_->subscribe_image();
  hub_->ensure_clipboard_monitor();

  auto text_owner = offer("copied on the host ✓", "UTF8_STRING");
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : drain(texts)) got.push_back(t);
    return !got.empty();
  }));
  std::this_thread::sleep_for(200ms);
  for (auto& t : drain(texts)) got.push_back(t);
  EXPECT_EQ(got, std::vector<std::string>{"copied on the host ✓"});

  std::vector<uint8_t> rgba(17 * 9 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 13);
  auto png = platform::encode_png_rgba(rgba.data(), 17, 9);
  ASSERT_TRUE(png);
  auto image_owner = offer(std::string(png->begin(), png->end()), "image/png");
  std::vector<PngBytes> pictures;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : drain(images)) pictures.push_back(p);
    return !pictures.empty();
  }));
  std::this_thread::sleep_for(200ms);
  for (auto& p : drain(images)) pictures.push_back(p);
  ASSERT_EQ(pictures.size(), 1u);
  auto decoded = platform::decode_png_rgba(*pictures[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, rgba);
}

TEST_F(ClipboardX11, ViewerTextLandsOnTheClipboardWithoutEcho) {
  auto texts = hub_->subscribe_text();
  hub_->ensure_clipboard_monitor();
  hub_->queue_clipboard_write("from the viewer ✓");
  ASSERT_TRUE(eventually([&] { return !hub_->writer_running(); }));
  EXPECT_EQ(xclip_out(), "from the viewer ✓");
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(drain(texts).empty());

  // Several at once: the last one stays.
  hub_->queue_clipboard_write("a");
  hub_->queue_clipboard_write("b");
  hub_->queue_clipboard_write("c");
  ASSERT_TRUE(eventually([&] { return !hub_->writer_running(); }));
  EXPECT_EQ(xclip_out(), "c");
}

}  // namespace
}  // namespace kelvo::agent
