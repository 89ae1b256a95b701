// Files-channel requests and upload data, handled over a fake channel with an
// in-memory upload store (the files-channel tests' fakes), inside a sandbox
// where only a scratch folder can be written (fuzz/support/sandbox.h): the
// fuzzer names any path it likes and the handler carries out listings, file
// operations, downloads and uploads for real. Each record
// (fuzz/support/records.h) is one message: 'T' a text request, 'B' binary
// upload data as it comes, 'C' a protocol-2 chunk whose digest the target
// fills in, so chunk data reaches the write path past the hash check. After
// the last message the channel closes, as when the viewer leaves.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "agent/files/files_channel.h"
#include "common/crypto.h"
#include "fuzz/support/records.h"
#include "fuzz/support/sandbox.h"
#include "tests/agent/files_channel/fakes.h"

using namespace kelvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path g_scratch;

rtc::Message to_message(const fuzz::Record& record) {
  rtc::Message message;
  message.bytes.assign(record.bytes.begin(), record.bytes.end());
  message.is_text = record.kind == 'T';
  if (record.kind == 'C' && message.bytes.size() >= agent::kChunkHeaderBytes) {
    const auto payload = std::span<const uint8_t>(message.bytes).subspan(agent::kChunkHeaderBytes);
    const Sha256Digest digest = sha256(payload);
    std::copy(digest.begin(), digest.end(), message.bytes.begin() + 9);
  }
  return message;
}

awaitable<void> deliver(std::shared_ptr<agent::FilesChannelContext> context,
                        std::shared_ptr<test::FakePort> port, std::vector<rtc::Message> messages) {
  for (auto& message : messages) co_await agent::files_channel_handler(context, std::move(message));
  port->channel_state = rtc::ChannelState::Closed;
  agent::files_channel_closed(context);
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

// OpenSSL, built without frame pointers, cuts the fast unwinder's stacks
// short of the frames the leak suppressions name (its per-thread random
// state, scripts/sanitizers/lsan.supp): allocations take the slow one.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_scratch = fuzz::enter_file_sandbox(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<rtc::Message> messages;
  for (const auto& record : fuzz::split_records(data, size, 16)) messages.push_back(to_message(record));
  if (messages.empty()) return 0;
  {
    auto port = std::make_shared<test::FakePort>();
    auto lifecycle = std::make_shared<test::FakeLifecycle>(g_scratch / "store");
    agent::FilesTimings timings;
    timings.drain_poll = 1ms;
    timings.drain_limit = 20ms;
    auto context = agent::make_files_channel_context("fuzz0001", port, agent::UploadServices{lifecycle, nullptr},
                                                     timings);
    asio::io_context io;
    asio::co_spawn(io, deliver(context, port, std::move(messages)), asio::detached);
    io.run();
    // The close's pause runs on the blocking pool and holds the context.
    while (context.use_count() > 1) std::this_thread::sleep_for(100us);
  }
  for (const char* sub : {"home", "tmp", "store"}) empty_folder(g_scratch / sub);
  return 0;
}
