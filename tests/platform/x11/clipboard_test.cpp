#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clipboard.h"
#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"

// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::platform {
namespace {

using namespace std::chrono_literals;

// One server for the suite: the clipboard's owner thread keeps its
// connection for the life of the process.
class ClipboardTest : public ::testing::Test {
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
  void SetUp() override { ASSERT_TRUE(xvfb_); }

  static Window owner() {
    Display* d = xvfb_->connection();
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  }

  // xclip serves `bytes` as `target` until another program takes the
  // clipboard (or the returned child goes).
  static std::unique_ptr<test::LineChild> offer(const std::string& bytes, const std::string& target) {
    const std::string path = *dir_ + "/offer";
    std::ofstream(path, std::ios::binary) << bytes;
    const Window before = owner();
    auto child = std::make_unique<test::LineChild>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path});
    for (int i = 0; i < 200 && (owner() == before || owner() == None); ++i) std::this_thread::sleep_for(10ms);
    return child;
  }

  static std::string xclip_out(const std::string& target = "UTF8_STRING") {
    auto got = test::run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", target});
    if (got.exit_code != 0) ADD_FAILURE() << "xclip -o: " << got.exit_code << " signal " << got.signal << " timed out " << got.timed_out << " " << got.err;
    return got.out;
  }

  static test::XvfbServer* xvfb_;
  static std::string* dir_;
};
test::XvfbServer* ClipboardTest::xvfb_ = nullptr;
std::string* ClipboardTest::dir_ = nullptr;

TEST_F(ClipboardTest, TextFromAnotherProgram) {
  const std::string text = "hello — clipboard ✓";
  auto xclip = offer(text, "UTF8_STRING");
  auto read = system_clipboard().read_text();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, text);
  // No image on offer.
  EXPECT_FALSE(system_clipboard().read_image());
}

TEST_F(ClipboardTest, LatinOneStringIsReadAsUtf8) {
  auto xclip = offer(std::string("caf\xE9"), "STRING");
  auto read = system_clipboard().read_text();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "café");
}

TEST_F(ClipboardTest, WrittenTextIsServedToOtherPrograms) {
  ASSERT_TRUE(system_clipboard().write_text("from the agent ✓"));
  EXPECT_EQ(xclip_out(), "from the agent ✓");
  EXPECT_EQ(xclip_out("STRING"), "from the agent ?");
  EXPECT_NE(xclip_out("TARGETS").find("UTF8_STRING"), std::string::npos);
  auto back = system_clipboard().read_text();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "from the agent ✓");
}

TEST_F(ClipboardTest, LargeTextTravelsInIncrSteps) {
  std::string big;
  for (int i = 0; big.size() < 1'500'000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(system_clipboard().write_text(big));
  EXPECT_EQ(xclip_out(), big);
  auto back = system_clipboard().read_text();  // to ourselves, INCR both sides on one thread
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), big.size());

  auto xclip = offer(big + "x", "UTF8_STRING");
  auto read = system_clipboard().read_text();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, big + "x");
}

TEST_F(ClipboardTest, PngImageIsDecodedToRgba) {
  std::vector<uint8_t> rgba(3 * 2 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 9);
  auto png = encode_png_rgba(rgba.data(), 3, 2);
  ASSERT_TRUE(png);
  auto xclip = offer(std::string(png->begin(), png->end()), "image/png");
  auto image = system_clipboard().read_image();
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_FALSE(image->oversized);
  EXPECT_EQ(image->rgba, rgba);
}

TEST(PngCodec, OversizedPictureIsNotDecoded) {
  std::vector<uint8_t> rgba(64 * 64 * 4, 200);
  auto png = encode_png_rgba(rgba.data(), 64, 64);
  ASSERT_TRUE(png);
  auto small = decode_png_rgba(*png, 64 * 64 * 4 - 1);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->oversized);
  EXPECT_EQ(small->width, 64u);
  EXPECT_TRUE(small->rgba.empty());
  EXPECT_FALSE(decode_png_rgba({1, 2, 3}));
}

}  // namespace
}  // namespace kelvo::platform
