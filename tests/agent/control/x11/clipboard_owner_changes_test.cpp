#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>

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

// The system clipboard with its image fetches counted.
class CountingClipboard final : public platform::Clipboard {
 public:
  explicit CountingClipboard(platform::Clipboard& inner) : inner_(inner) {}
  Result<std::string> read_text() override { return inner_.read_text(); }
  Result<platform::ClipboardImage> read_image() override {
    image_reads.fetch_add(1);
    return inner_.read_image();
  }
  Result<void> write_text(std::string_view text) override { return inner_.write_text(text); }
  bool owns_text() const override { return inner_.owns_text(); }
  std::optional<uint64_t> change_mark() override { return inner_.change_mark(); }

  std::atomic<int> image_reads{0};

 private:
  platform::Clipboard& inner_;
};

// The hub's rounds are driven by hand, so every fetch is accounted for. The
// server runs with or without XFIXES (the parameter).
class ClipboardOwnerChanges : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    std::vector<std::string> args;
    if (!GetParam()) args = {"-extension", "XFIXES"};
    xvfb_ = test::XvfbServer::start(640, 480, &why, args);
    ASSERT_TRUE(xvfb_) << why;
    dir_ = test::make_temp_dir("kelvo-clip-owner-");
    // The clipboard lives for the process: a connection to a server of an
    // earlier test is found lost by the first call and replaced by the next.
    for (int i = 0; i < 2; ++i) (void)platform::system_clipboard().change_mark();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Window owner() const {
    Display* d = xvfb_->connection();
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  }

  // xclip serves a picture until another program takes the clipboard.
  std::unique_ptr<test::LineChild> offer_picture(uint8_t seed) {
    std::vector<uint8_t> rgba(24 * 16 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 11 + seed);
    auto png = platform::encode_png_rgba(rgba.data(), 24, 16);
    EXPECT_TRUE(png);
    const std::string path = dir_ + "/offer-" + std::to_string(seed);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    const Window before = owner();
    auto child = std::make_unique<test::LineChild>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path});
    EXPECT_TRUE(eventually([&] { return owner() != before && owner() != None; }, 5s));
    return child;
  }

  static size_t drain(BroadcastReceiver<PngBytes>& rx) {
    size_t n = 0;
    for (;;) {
      auto got = rx.try_recv();
      if (got.ok()) ++n;
      else if (got.lagged == 0) return n;
    }
  }

  std::unique_ptr<test::XvfbServer> xvfb_;
  std::string dir_;
};

TEST_P(ClipboardOwnerChanges, UnchangedPictureIsFetchedAgainOnlyWithoutOwnerReports) {
  const bool reports = GetParam();
  EXPECT_EQ(platform::system_clipboard().change_mark().has_value(), reports);
  CountingClipboard clip(platform::system_clipboard());
  ClipboardHub hub(clip);
  auto images = hub.subscribe_image();

  auto first = offer_picture(1);
  for (int i = 0; i < 5; ++i) hub.monitor_round();
  EXPECT_EQ(clip.image_reads.load(), reports ? 1 : 5);
  EXPECT_EQ(drain(images), 1u);

  // Xvfb without XFIXES aborts when a client that held a selection
  // disconnects, and xclip leaves once it loses the clipboard: the first
  // owner is held still, and the server goes before the owners do.
  if (!reports) kill(first->pid(), SIGSTOP);
  // A new owner: the very next round fetches and sends its picture.
  auto second = offer_picture(2);
  hub.monitor_round();
  EXPECT_EQ(clip.image_reads.load(), reports ? 2 : 6);
  EXPECT_EQ(drain(images), 1u);
  for (int i = 0; i < 3; ++i) hub.monitor_round();
  EXPECT_EQ(clip.image_reads.load(), reports ? 2 : 9);
  EXPECT_EQ(drain(images), 0u);
  xvfb_->kill_server();
}

INSTANTIATE_TEST_SUITE_P(Xfixes, ClipboardOwnerChanges, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithXfixes" : "WithoutXfixes"; });

}  // namespace
}  // namespace kelvo::agent
