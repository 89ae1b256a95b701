#pragma once
// A files port that records what is sent, and an in-memory upload store
// lifecycle over a scratch folder, for the files-channel tests.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/files/files_port.h"
#include "agent/files/upload_services.h"

namespace kelvo::test {

struct SentMessage {
  bool is_text = false;
  std::string bytes;
  nlohmann::json json() const { return nlohmann::json::parse(bytes); }
};

class FakePort : public agent::FilesPort {
 public:
  Result<void> send_text(std::string_view text) override;
  Result<void> send_binary(std::span<const uint8_t> bytes) override;
  uint64_t buffered_amount() const override { return buffered.load(); }
  rtc::ChannelState state() const override { return channel_state.load(); }

  std::vector<SentMessage> take();
  std::vector<nlohmann::json> take_texts();

  std::atomic<uint64_t> buffered{0};
  std::atomic<rtc::ChannelState> channel_state{rtc::ChannelState::Open};
  // Sends of more bytes than this fail, as a peer's message limit does.
  std::atomic<size_t> max_message{0};

 private:
  std::mutex mutex_;
  std::vector<SentMessage> sent_;
};

// Keeps uploads as part files in `dir`; a finish moves the part to its
// destination. Enough of the store for the reception's own rules.
class FakeLifecycle : public agent::UploadLifecycle {
 public:
  explicit FakeLifecycle(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<agent::UploadLeaseHandle> begin_upload(std::optional<std::string> id, const std::filesystem::path& dest,
                                                uint64_t size, bool resumable, std::optional<uint64_t> offset,
                                                std::optional<std::string> sha256, const std::string& owner) override;
  Result<std::optional<agent::UploadLeaseHandle>> resume_upload(const std::string& id,
                                                                const std::filesystem::path& dest, uint64_t size,
                                                                std::optional<uint64_t> offset,
                                                                std::optional<std::string> sha256,
                                                                const std::string& owner) override;
  Result<void> commit_upload(const std::string& id, const std::string& owner, uint64_t from, uint64_t to) override;
  Result<agent::FinishedUploadInfo> finish_upload(const std::string& id, const std::string& owner,
                                                  std::optional<std::string> sha256) override;
  Result<void> discard_upload(const std::string& id, const std::string& owner) override;
  Result<bool> abort_stored_upload(const std::string& id) override;
  Result<uint64_t> upload_offset(const std::string& id) override;

  struct Stored {
    std::filesystem::path part;
    std::filesystem::path dest;
    uint64_t size = 0;
    uint64_t committed = 0;
    std::optional<std::string> sha256;
  };
  std::map<std::string, Stored> uploads;
  std::vector<std::pair<uint64_t, uint64_t>> commits;
  bool fail_commits = false;
  // Runs at the start of every commit (on the thread that commits).
  std::function<void()> commit_gate;

 private:
  std::filesystem::path dir_;
};

}  // namespace kelvo::test
