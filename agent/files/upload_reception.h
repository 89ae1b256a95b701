#pragma once
// Upload reception on a files channel: "upload-begin", chunks in the plain
// and protocol-2 framings, "upload-abort", and the pause when the channel
// closes. One upload at a time per channel, in its slot. Every function
// here blocks (lifecycle calls, digests, writes) and runs on the blocking
// pool; each returns the replies to send, in order, once it is done. A chunk
// that commits a checkpoint (other than the last) returns while the commit
// runs; the upload's next step waits for it before it writes or answers.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/base/receipt_note.h"
#include "agent/files/upload_services.h"
#include "agent/files/unique_fd.h"

namespace kelvo::agent {

// A checkpoint commit that one chunk started and a later step of the same
// upload waits for: the chunk's reply does not depend on it, so the channel
// goes on receiving (and digesting) the next chunk while the store syncs.
// Nothing is written to the partial file while it runs.
struct PendingCommit {
  uint64_t to = 0;
  uint64_t written_before = 0;  // `written` before the chunk that started it
  std::future<Result<void>> outcome;
};

struct ActiveUpload {
  std::string id;
  std::string name;
  std::string rel;
  std::filesystem::path dest;
  std::filesystem::path part_path;
  std::optional<std::string> expected_sha256;
  UniqueFd file;
  uint64_t written = 0;
  uint64_t checkpoint = 0;
  uint64_t size = 0;
  uint64_t limit = 0;
  bool checksummed = false;
  // Last, so that an upload dropped while its commit runs waits for it
  // before its file closes.
  std::optional<PendingCommit> pending;
};

// The channel's one upload. `closed` is set by the pause: an upload begun
// after it would have no channel left to finish on.
struct UploadSlot {
  std::mutex mutex;
  std::optional<ActiveUpload> active;
  bool closed = false;
};

// What the reception of one channel works with.
struct UploadReception {
  std::string session_label;
  UploadServices services;
  // Hears of every upload finished; empty: nobody listens.
  ReceiptNoteSink note = {};
};

inline constexpr uint64_t kMaxChunkPayload = 1'048'576;
inline constexpr uint64_t kCheckpointEvery = 1'048'576;
inline constexpr size_t kChunkHeaderBytes = 41;

using Replies = std::vector<nlohmann::json>;

Replies upload_begin(const UploadReception& reception, UploadSlot& slot, const nlohmann::json& request);
Replies upload_chunk(const UploadReception& reception, UploadSlot& slot, std::span<const uint8_t> message);
// `id` is the request's "id" string.
Replies upload_abort(const UploadReception& reception, UploadSlot& slot, const std::string& id);
// The channel closed: a checksummed upload is committed and kept for a
// resume, a plain one discarded. Sends nothing.
void pause_upload_for_resume(const UploadReception& reception, UploadSlot& slot);

// Waits at most `limit` until no checkpoint commit runs anywhere in the
// process (the agent is about to exit: a commit cut short would lose the
// progress it records). True when none is left.
bool wait_checkpoint_commits(std::chrono::milliseconds limit);

}  // namespace kelvo::agent
