#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>

#include "agent/input/clipboard_hub.h"
#include "agent/input/clipboard_senders.h"
#include "agent/input/input_lock.h"
#include "common/spawn.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/agent/control/fake_channel.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test_support::LogCapture;

// A clipboard in memory. Writes can be refused or held up.
class FakeClipboard final : public platform::Clipboard {
 public:
  Result<std::string> read_text() override {
    std::lock_guard lock(mu_);
    ++text_reads;
    if (!text) return make_error("no text");
    return *text;
  }
  Result<platform::ClipboardImage> read_image() override {
    std::lock_guard lock(mu_);
    ++image_reads;
    if (!image) return make_error("no image");
    return *image;
  }
  Result<void> write_text(std::string_view t) override {
    std::unique_lock lock(mu_);
    ++write_calls;
    cv_.wait(lock, [&] { return !hold_writes; });
    written.emplace_back(t);
    if (refuse_writes) return make_error("held by another program");
    text = mangle_writes ? std::string(t) + "?" : std::string(t);
    return success();
  }
  std::optional<uint64_t> change_mark() override {
    std::lock_guard lock(mu_);
    return mark;
  }

  void set_text(std::optional<std::string> t) {
    std::lock_guard lock(mu_);
    text = std::move(t);
  }
  void set_image(std::optional<platform::ClipboardImage> i) {
    std::lock_guard lock(mu_);
    image = std::move(i);
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_writes = on;
    }
    cv_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return written;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return write_calls;
  }

  bool refuse_writes = false;
  bool mangle_writes = false;
  int text_reads = 0;
  int image_reads = 0;
  std::optional<uint64_t> mark;  // none: the clipboard cannot tell

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text;
  std::optional<platform::ClipboardImage> image;
  bool hold_writes = false;
  std::vector<std::string> written;
  int write_calls = 0;
};

ClipboardTimings fast() {
  ClipboardTimings t;
  t.poll_interval = 10ms;
  return t;
}

platform::ClipboardImage picture(uint32_t w, uint32_t h, uint8_t seed) {
  platform::ClipboardImage image;
  image.width = w;
  image.height = h;
  image.rgba.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = uint8_t(i * 7 + seed);
  return image;
}

// Everything the receiver holds right now.
template <class T>
std::vector<T> drain(BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  for (;;) {
    auto got = rx.try_recv();
    if (got.status == BroadcastRecv<T>::Status::Value) {
      out.push_back(std::move(*got.value));
    } else if (got.status != BroadcastRecv<T>::Status::Lagged) {
      return out;
    }
  }
}

TEST(ClipboardHub, NoMonitorWithoutListenersAndItRetiresAfterTheLast) {
  // Made first: the monitor retires 10 ms after its last listener goes,
  // sooner than a slow build sets up the capture.
  LogCapture log;
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  hub.ensure_clipboard_monitor();
  EXPECT_FALSE(hub.monitor_running());
  {
    auto rx = hub.subscribe_text();
    hub.ensure_clipboard_monitor();
    EXPECT_TRUE(hub.monitor_running());
    hub.ensure_clipboard_monitor();  // one at a time
  }
  EXPECT_TRUE(eventually([&] { return !hub.monitor_running(); }, 2s));
  EXPECT_TRUE(eventually([&] { return log.contains("clipboard monitor retired: no clipboard-capable sessions"); }));
  // A later session starts a new one.
  auto rx = hub.subscribe_image();
  hub.ensure_clipboard_monitor();
  EXPECT_TRUE(hub.monitor_running());
}

TEST(ClipboardHub, HostTextIsPublishedOnceAndNeverWhenEmpty) {
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  auto rx = hub.subscribe_text();
  hub.ensure_clipboard_monitor();
  clip.set_text("");
  std::this_thread::sleep_for(50ms);
  clip.set_text("copied on the host");
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& t : drain(rx)) got.push_back(t);
    return !got.empty();
  }));
  std::this_thread::sleep_for(60ms);
  for (auto& t : drain(rx)) got.push_back(t);
  EXPECT_EQ(got, std::vector<std::string>{"copied on the host"});
  EXPECT_EQ(hub.last_text(), "copied on the host");

  // A session that subscribes later is not sent the old text.
  auto later = hub.subscribe_text();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(drain(later).empty());
}

TEST(ClipboardHub, TheAgentsOwnWriteIsNotEchoed) {
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  auto rx = hub.subscribe_text();
  hub.ensure_clipboard_monitor();
  hub.queue_clipboard_write("from the viewer");
  ASSERT_TRUE(eventually([&] { return clip.writes().size() == 1 && !hub.writer_running(); }));
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(hub.last_text(), "from the viewer");
}

TEST(ClipboardHub, LatestWinsWhileTheWriterIsBusy) {
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  clip.hold(true);
  hub.queue_clipboard_write("one");
  ASSERT_TRUE(eventually([&] { return clip.calls() == 1; }));
  hub.queue_clipboard_write("two");
  hub.queue_clipboard_write("three");
  clip.hold(false);
  ASSERT_TRUE(eventually([&] { return !hub.writer_running(); }));
  EXPECT_EQ(clip.writes(), (std::vector<std::string>{"one", "three"}));
}

TEST(ClipboardHub, RefusedWritesAreTriedThreeTimesThenReported) {
  struct Case {
    bool refuse, mangle;
    std::string error;
  } cases[] = {
      {true, false, "clipboard write failed: held by another program"},
      {false, true, "clipboard verification mismatch"},
  };
  for (const auto& c : cases) {
    FakeClipboard clip;
    clip.refuse_writes = c.refuse;
    clip.mangle_writes = c.mangle;
    ClipboardTimings t = fast();
    t.verify_retry = 8ms;
    ClipboardHub hub(clip, t);
    const auto start = std::chrono::steady_clock::now();
    auto result = [&] {
      std::lock_guard lock(input_lock());
      return hub.write_clipboard_verified("x");
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(clip.calls(), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 16ms);
    EXPECT_EQ(hub.last_text(), "");

    LogCapture log;
    hub.queue_clipboard_write("y");
    ASSERT_TRUE(eventually([&] { return !hub.writer_running(); }));
    EXPECT_TRUE(eventually(
        [&] { return log.contains("clipboard write suppressed after verification failure: " + c.error); }));
  }
}

TEST(ClipboardHub, ImagesArePublishedOncePerChange) {
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  auto rx = hub.subscribe_image();
  hub.ensure_clipboard_monitor();
  LogCapture log;
  clip.set_image(picture(40, 30, 1));
  std::vector<PngBytes> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : drain(rx)) got.push_back(p);
    return !got.empty();
  }));
  std::this_thread::sleep_for(60ms);
  for (auto& p : drain(rx)) got.push_back(p);
  ASSERT_EQ(got.size(), 1u);
  auto decoded = platform::decode_png_rgba(*got[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, picture(40, 30, 1).rgba);
  EXPECT_TRUE(eventually([&] { return log.contains("clipboard image 40x30 → "); }));

  // One pixel changed, far from every 1/256th sample point: a new image.
  auto changed = picture(40, 30, 1);
  changed.rgba[4 * 17 + 2] ^= 0xFF;
  clip.set_image(changed);
  ASSERT_TRUE(eventually([&] {
    for (auto& p : drain(rx)) got.push_back(p);
    return got.size() == 2;
  }));
}

// Rounds driven by hand: how many reads each round costs, and what reaches
// the listeners.
TEST(ClipboardHub, UnchangedMarkSparesTheReadsAndAMovedOneReadsAgain) {
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  auto texts = hub.subscribe_text();
  auto images = hub.subscribe_image();
  clip.set_text("host text");
  clip.set_image(picture(8, 6, 1));
  clip.mark = 7;
  for (int i = 0; i < 4; ++i) hub.monitor_round();
  EXPECT_EQ(clip.text_reads, 1);
  EXPECT_EQ(clip.image_reads, 1);
  EXPECT_EQ(drain(texts).size(), 1u);
  EXPECT_EQ(drain(images).size(), 1u);

  // A new owner: both read once more, and the new content goes out.
  clip.set_text("newer text");
  clip.set_image(picture(8, 6, 2));
  clip.mark = 8;
  for (int i = 0; i < 3; ++i) hub.monitor_round();
  EXPECT_EQ(clip.text_reads, 2);
  EXPECT_EQ(clip.image_reads, 2);
  EXPECT_EQ(drain(texts), std::vector<std::string>{"newer text"});
  EXPECT_EQ(drain(images).size(), 1u);

  // A read that fails is tried again every round, mark or not.
  clip.set_image(std::nullopt);
  clip.mark = 9;
  for (int i = 0; i < 3; ++i) hub.monitor_round();
  EXPECT_EQ(clip.image_reads, 5);
  EXPECT_EQ(clip.text_reads, 3);

  // Without marks every round reads, and a change is still seen.
  clip.mark.reset();
  clip.set_image(picture(8, 6, 3));
  for (int i = 0; i < 3; ++i) hub.monitor_round();
  EXPECT_EQ(clip.image_reads, 8);
  EXPECT_EQ(clip.text_reads, 6);
  EXPECT_EQ(drain(images).size(), 1u);
  EXPECT_TRUE(drain(texts).empty());
}

TEST(ClipboardHub, ShortAndOversizedImagesAreSkipped) {
  FakeClipboard clip;
  ClipboardHub hub(clip, fast());
  auto rx = hub.subscribe_image();
  hub.ensure_clipboard_monitor();
  auto shorter = picture(10, 10, 3);
  shorter.rgba.resize(399);
  clip.set_image(shorter);
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(drain(rx).empty());

  LogCapture log;
  platform::ClipboardImage huge;
  huge.width = 20000;
  huge.height = 20000;
  huge.oversized = true;
  clip.set_image(huge);
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(log.count("clipboard image 20000x20000 skipped"), 1u);
}

TEST(ClipboardFingerprint, CoversEveryByte) {
  auto a = picture(64, 64, 0);
  const uint64_t base = clipboard_image_fingerprint(64, 64, a.rgba);
  EXPECT_EQ(base, clipboard_image_fingerprint(64, 64, a.rgba));
  EXPECT_NE(base, clipboard_image_fingerprint(32, 128, a.rgba));
  for (size_t at : {size_t(1), size_t(4095), a.rgba.size() - 1}) {
    auto b = a;
    b.rgba[at] ^= 1;
    EXPECT_NE(base, clipboard_image_fingerprint(64, 64, b.rgba)) << at;
  }
}

TEST(ClipboardImageMessages, SlicesOf16000BytesWithAFlag) {
  struct Case {
    size_t size;
    std::vector<size_t> lengths;  // payload bytes of each message
  } cases[] = {{0, {0}}, {1, {1}}, {16000, {16000}}, {16001, {16000, 1}}, {40000, {16000, 16000, 8000}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> png(c.size);
    for (size_t i = 0; i < png.size(); ++i) png[i] = uint8_t(i);
    auto messages = clipboard_image_messages(png);
    ASSERT_EQ(messages.size(), c.lengths.size()) << c.size;
    std::vector<uint8_t> joined;
    for (size_t k = 0; k < messages.size(); ++k) {
      EXPECT_EQ(messages[k].size(), c.lengths[k] + 1);
      EXPECT_EQ(messages[k][0], k + 1 == messages.size() ? 1 : 0);
      joined.insert(joined.end(), messages[k].begin() + 1, messages[k].end());
    }
    EXPECT_EQ(joined, png);
  }
}

TEST(ClipboardSenders, TextAndImagesReachTheChannel) {
  auto texts = make_broadcast<std::string>(8);
  auto images = make_broadcast<PngBytes>(2);
  test::FakeChannel channel;
  channel.host().limit = 1000;
  auto ex = test::process_runtime().get_executor();
  // The session's receipt hears of each text or image that went out whole.
  auto sent_whole = std::make_shared<std::atomic<int>>(0);
  ReceiptNoteSink note = [sent_whole](ReceiptNote what) {
    if (what == ReceiptNote::ClipboardSent) ++*sent_whole;
  };
  spawn_detached(ex, run_clipboard_text_sender(texts.subscribe(), channel.get(), note), "test text sender");
  spawn_detached(ex, run_clipboard_image_sender(images.subscribe(), channel.get(), note), "test image sender");
  ASSERT_TRUE(eventually([&] { return texts.receiver_count() == 1 && images.receiver_count() == 1; }));

  LogCapture log;
  texts.send(std::string(2000, 'x'));  // above the peer's limit: skipped
  texts.send("a \"b\"");
  std::vector<test::SentMessage> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : channel.take()) sent.push_back(m);
    return !sent.empty();
  }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is_text);
  EXPECT_EQ(sent[0].bytes, R"({"t":"clipboard","text":"a \"b\""})");
  EXPECT_TRUE(log.contains("clipboard text of 2000 bytes not sent"));
  EXPECT_TRUE(eventually([&] { return *sent_whole == 1; }));

  channel.host().limit = 0;
  images.send(std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(16001, 7)));
  sent.clear();
  ASSERT_TRUE(eventually([&] {
    for (auto& m : channel.take()) sent.push_back(m);
    return sent.size() >= 2;
  }));
  EXPECT_FALSE(sent[0].is_text);
  EXPECT_EQ(sent[0].bytes.size(), 16001u);
  EXPECT_EQ(sent[0].bytes[0], 0);
  EXPECT_EQ(sent[1].bytes, std::string("\x01\x07", 2));
  EXPECT_TRUE(eventually([&] { return *sent_whole == 2; }));

  // Both end once the channel has closed.
  channel.set_state(rtc::ChannelState::Closed);
  EXPECT_TRUE(eventually([&] { return texts.receiver_count() == 0 && images.receiver_count() == 0; }, 5s));
}

}  // namespace
}  // namespace kelvo::agent
