#include "tests/agent/files_channel/fakes.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/files/files_helpers.h"
#include "common/crypto.h"

namespace kelvo::test {

namespace fs = std::filesystem;

Result<void> FakePort::send_text(std::string_view text) {
  if (channel_state.load() != rtc::ChannelState::Open) return make_error("channel is not open");
  if (max_message.load() != 0 && text.size() > max_message.load()) return make_error("message too large");
  std::lock_guard lock(mutex_);
  sent_.push_back({true, std::string(text)});
  return success();
}

Result<void> FakePort::send_binary(std::span<const uint8_t> bytes) {
  if (channel_state.load() != rtc::ChannelState::Open) return make_error("channel is not open");
  std::lock_guard lock(mutex_);
  sent_.push_back({false, std::string(bytes.begin(), bytes.end())});
  return success();
}

std::vector<SentMessage> FakePort::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(sent_, {});
}

std::vector<nlohmann::json> FakePort::take_texts() {
  std::vector<nlohmann::json> out;
  for (auto& message : take()) {
    if (message.is_text) out.push_back(message.json());
  }
  return out;
}

Result<agent::UploadLeaseHandle> FakeLifecycle::begin_upload(std::optional<std::string> id, const fs::path& dest,
                                                             uint64_t size, bool, std::optional<uint64_t>,
                                                             std::optional<std::string> sha256, const std::string&) {
  if (!id) return make_error("resumable upload requires a stable id");
  if (uploads.count(*id)) return make_error("upload id already belongs to another transfer");
  const fs::path part = dir_ / (".part-" + *id);
  agent::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return make_error("cannot create the part file");
  uploads[*id] = Stored{part, dest, size, 0, sha256};
  return agent::UploadLeaseHandle{*id, part, dest, std::move(fd), size, 0};
}

Result<std::optional<agent::UploadLeaseHandle>> FakeLifecycle::resume_upload(const std::string& id, const fs::path&,
                                                                             uint64_t size, std::optional<uint64_t>,
                                                                             std::optional<std::string>,
                                                                             const std::string&) {
  auto it = uploads.find(id);
  if (it == uploads.end()) return std::optional<agent::UploadLeaseHandle>();
  if (it->second.size != size) return make_error("upload resume binding does not match");
  agent::UniqueFd fd(::open(it->second.part.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return make_error("cannot open the part file");
  (void)::ftruncate(fd.get(), static_cast<off_t>(it->second.committed));
  return std::optional<agent::UploadLeaseHandle>(agent::UploadLeaseHandle{
      id, it->second.part, it->second.dest, std::move(fd), it->second.size, it->second.committed});
}

Result<void> FakeLifecycle::commit_upload(const std::string& id, const std::string&, uint64_t from, uint64_t to) {
  if (commit_gate) commit_gate();
  if (fail_commits) return make_error("disk full");
  auto it = uploads.find(id);
  if (it == uploads.end() || it->second.committed != from) return make_error("checkpoint out of order");
  // As the store does: the partial file holds exactly what is committed.
  std::error_code ec;
  if (fs::file_size(it->second.part, ec) != to || ec) return make_error("partial length does not match");
  it->second.committed = to;
  commits.emplace_back(from, to);
  return success();
}

Result<agent::FinishedUploadInfo> FakeLifecycle::finish_upload(const std::string& id, const std::string&,
                                                               std::optional<std::string> sha256) {
  auto it = uploads.find(id);
  if (it == uploads.end()) return make_error("upload is not leased");
  auto digest = agent::sha256_path(it->second.part);
  if (!digest) return digest.error();
  if (sha256 && *sha256 != agent::sha256_hex(*digest)) return make_error("whole-file SHA-256 mismatch");
  std::error_code ec;
  fs::rename(it->second.part, it->second.dest, ec);
  if (ec) return make_error("cannot move the upload: {}", ec.message());
  agent::FinishedUploadInfo done{it->second.dest, *digest};
  uploads.erase(it);
  return done;
}

Result<void> FakeLifecycle::discard_upload(const std::string& id, const std::string&) {
  auto it = uploads.find(id);
  if (it == uploads.end()) return make_error("upload is not leased");
  std::error_code ec;
  fs::remove(it->second.part, ec);
  uploads.erase(it);
  return success();
}

Result<bool> FakeLifecycle::abort_stored_upload(const std::string& id) {
  auto it = uploads.find(id);
  if (it == uploads.end()) return false;
  std::error_code ec;
  fs::remove(it->second.part, ec);
  uploads.erase(it);
  return true;
}

Result<uint64_t> FakeLifecycle::upload_offset(const std::string& id) {
  auto it = uploads.find(id);
  if (it == uploads.end()) return make_error("unknown upload");
  return it->second.committed;
}

}  // namespace kelvo::test
