#include "agent/files/upload_reception.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/log_text.h"
#include "agent/files/protected_paths.h"
#include "agent/files/request_fields.h"
#include "agent/log_targets.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/saturating.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kWriteFailed = "write/checkpoint failed";

uint64_t stored_offset_or(const UploadReception& reception, const std::string& id, uint64_t fallback) {
  auto offset = reception.services.lifecycle->upload_offset(id);
  return offset ? *offset : fallback;
}

json failure(const UploadReception& reception, const std::string& id, const std::string& rel, const std::string& name,
             const std::string& error, std::optional<uint64_t> offset = std::nullopt) {
  return json{{"t", "upload-done"},
              {"ok", false},
              {"id", id},
              {"rel", rel},
              {"name", name},
              {"error", error},
              {"offset", offset ? *offset : stored_offset_or(reception, id, 0)}};
}

json nack(const std::string& id, const std::string& error, uint64_t offset) {
  return json{{"t", "upload-nack"}, {"id", id}, {"error", error}, {"offset", offset}};
}

bool write_all_at(int fd, std::span<const uint8_t> data, uint64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

uint64_t big_endian_u64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The finish after the last chunk, with the slot already released.
json finish(const UploadReception& reception, ActiveUpload upload) {
  upload.file.reset();
  auto& lifecycle = *reception.services.lifecycle;
  auto finished = lifecycle.finish_upload(upload.id, reception.session_label, upload.expected_sha256);
  if (!finished) {
    LOG_WARN(kPeerLog, "session {}: upload validation failed for {}: {}", reception.session_label,
             log_text(path_text(upload.dest)), log_text(finished.error().message()));
    return failure(reception, upload.id, upload.rel, upload.name, finished.error().message(),
                   stored_offset_or(reception, upload.id, upload.written));
  }
  LOG_INFO(kPeerLog, "session {}: upload complete {} ({})", reception.session_label,
           log_text(path_text(finished->dest)), format_byte_size(upload.written));
  if (reception.note) reception.note(ReceiptNote::FileReceived);
  return json{{"t", "upload-done"},
              {"ok", true},
              {"id", upload.id},
              {"name", upload.name},
              {"rel", upload.rel},
              {"bytes", upload.written},
              {"path", path_text(finished->dest)},
              {"protocol", upload.checksummed ? 2 : 1},
              {"sha256", sha256_hex(finished->sha256)}};
}

// A failed chunk: the upload leaves the slot and is discarded after.
json fail_upload(const UploadReception& reception, ActiveUpload upload, const std::string& error) {
  upload.file.reset();
  const uint64_t before = upload.written;
  (void)reception.services.lifecycle->discard_upload(upload.id, reception.session_label);
  return failure(reception, upload.id, upload.rel, upload.name, error,
                 stored_offset_or(reception, upload.id, before));
}

// The checkpoint commits running in the process, so an exit can wait for them.
struct RunningCommits {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

RunningCommits& running_commits() {
  static RunningCommits* running = new RunningCommits();  // lives for the whole process
  return *running;
}

// Counts one commit from its start to its end, wherever it runs.
struct CommitCount {
  CommitCount() {
    std::lock_guard lock(running_commits().mutex);
    ++running_commits().count;
  }
  ~CommitCount() {
    auto& running = running_commits();
    std::lock_guard lock(running.mutex);
    if (--running.count == 0) running.idle.notify_all();
  }
  CommitCount(const CommitCount&) = delete;
  CommitCount& operator=(const CommitCount&) = delete;
};

// Commits `checkpoint`..`to` on a thread of its own; when no thread can be
// started, here and now.
PendingCommit start_commit(const UploadReception& reception, const ActiveUpload& upload, uint64_t to) {
  auto counted = std::make_shared<CommitCount>();  // counted before the thread starts
  auto commit = [lifecycle = reception.services.lifecycle, id = upload.id, owner = reception.session_label,
                 from = upload.checkpoint, to, counted]() mutable -> Result<void> {
    auto done = std::move(counted);
    try {
      return lifecycle->commit_upload(id, owner, from, to);
    } catch (const std::exception& e) {
      return make_error("checkpoint failed to run: {}", e.what());
    }
  };
  PendingCommit pending{to, upload.written, {}};
  try {
    pending.outcome = std::async(std::launch::async, commit);
  } catch (const std::system_error&) {
    std::promise<Result<void>> done;
    done.set_value(commit());
    pending.outcome = done.get_future();
  }
  return pending;
}

// Waits for the active upload's commit in flight, if any. Done, the
// checkpoint moves on. Failed, the upload leaves the slot as its chunk's
// failure would have taken it, and comes back with `written` as it was
// before that chunk. The caller holds the slot's mutex.
std::optional<ActiveUpload> settle_commit(UploadSlot& slot) {
  if (!slot.active || !slot.active->pending) return std::nullopt;
  PendingCommit pending = std::move(*slot.active->pending);
  slot.active->pending.reset();
  Result<void> outcome = success();
  try {
    outcome = pending.outcome.get();
  } catch (const std::exception& e) {
    outcome = make_error("checkpoint failed to run: {}", e.what());
  }
  if (outcome) {
    slot.active->checkpoint = pending.to;
    return std::nullopt;
  }
  ActiveUpload taken = std::move(*slot.active);
  slot.active.reset();
  taken.written = pending.written_before;
  return taken;
}

// Every step of the slot other than a chunk begins here: the commit in
// flight ends first, and a failed one answers before the step does, as it
// would have done right after its own chunk.
Replies settle_before_step(const UploadReception& reception, UploadSlot& slot) {
  std::unique_lock lock(slot.mutex);
  auto failed = settle_commit(slot);
  lock.unlock();
  if (!failed) return {};
  return {fail_upload(reception, std::move(*failed), kWriteFailed)};
}

// A chunk's checks, in their order: the nack, or nothing with `payload` set.
std::optional<json> check_chunk(const ActiveUpload& upload, std::span<const uint8_t> message,
                                std::span<const uint8_t>& payload) {
  if (!upload.checksummed) {
    payload = message.subspan(1);
    return std::nullopt;
  }
  if (message.size() < kChunkHeaderBytes || (message[0] & 0x80) == 0) {
    return nack(upload.id, "invalid protocol-2 chunk header", upload.written);
  }
  const uint64_t chunk_offset = big_endian_u64(message.data() + 1);
  if (chunk_offset != upload.written) return nack(upload.id, "unexpected chunk offset", upload.written);
  payload = message.subspan(kChunkHeaderBytes);
  if (payload.size() > kMaxChunkPayload) return nack(upload.id, "chunk exceeds 1 MiB", chunk_offset);
  const Sha256Digest digest = sha256(payload);
  if (std::memcmp(digest.data(), message.data() + 9, digest.size()) != 0) {
    return nack(upload.id, "chunk SHA-256 mismatch", upload.written);
  }
  return std::nullopt;
}

Replies begin_step(const UploadReception& reception, UploadSlot& slot, const json& request) {
  const std::string id = string_field(request, "id").value_or(uuid_v4());
  const std::string name = string_or(request, "name", "upload.bin");
  const std::string rel = string_or(request, "rel", name);
  if (!reception.services.lifecycle) {
    return {json{{"t", "upload-done"}, {"ok", false}, {"id", id}, {"rel", rel}, {"name", name},
                 {"error", "uploads are not available in this build"}, {"offset", 0}}};
  }
  auto& lifecycle = *reception.services.lifecycle;
  const std::string dir = string_or(request, "dir");
  std::string mode = string_or(request, "mode", "ask");
  const uint64_t size = u64_field(request, "size").value_or(0);
  const bool resume = bool_field(request, "resume").value_or(false);
  const bool checksummed = integer_is(request, "protocol", 2) || resume || string_is(request, "checksum", "sha256") ||
                           string_is(request, "chunkChecksum", "sha256");
  const std::optional<std::string> sha256 = string_field(request, "sha256");
  const std::optional<uint64_t> offset = u64_field(request, "offset");
  const bool print = string_is(request, "purpose", "print");

  fs::path folder;
  if (print) {
    if (!reception.services.print_spool) {
      return {failure(reception, id, rel, name, "printing is not available in this build")};
    }
    folder = reception.services.print_spool->print_spool_dir();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    reception.services.print_spool->sweep_print_spool();
    mode = "rename";
  } else if (!dir.empty()) {
    folder = path_within_home(fs::path(dir)).value_or(home_dir());
  } else {
    folder = home_dir();
  }

  // The slot is checked and the upload stored under one hold, so a close
  // in between finds it and pauses it.
  std::unique_lock lock(slot.mutex);
  if (slot.closed) return {};
  if (slot.active) return {failure(reception, id, rel, name, "another upload is already in progress")};
  const uint64_t limit = upload_size_limit();
  if (size > limit) {
    return {failure(reception, id, rel, name, fmt::format("file is larger than the {} limit", format_byte_size(limit)))};
  }
  std::optional<fs::path> dest = safe_join(folder, rel);
  if (!dest) return {failure(reception, id, rel, name, "invalid destination path")};
  if (auto refused = refuse_agent_path(*dest); !refused) {
    return {failure(reception, id, rel, name, refused.error().message())};
  }

  std::optional<UploadLeaseHandle> lease;
  if (resume) {
    auto resumed = lifecycle.resume_upload(id, *dest, size, offset, sha256, reception.session_label);
    if (!resumed) return {failure(reception, id, rel, name, resumed.error().message())};
    if (*resumed) lease = std::move(**resumed);
  }
  if (!lease) {
    struct stat st;
    if (::stat(dest->c_str(), &st) == 0) {
      if (mode == "rename") {
        auto free = free_sibling_path(*dest);
        if (!free) return {failure(reception, id, rel, name, free.error().message())};
        dest = std::move(*free);
      } else if (mode != "overwrite") {
        return {json{{"t", "upload-exists"},
                     {"id", id},
                     {"rel", rel},
                     {"name", name},
                     {"size", static_cast<uint64_t>(st.st_size)}}};
      }
    }
    auto begun = lifecycle.begin_upload(id, *dest, size, resume, offset, sha256, reception.session_label);
    if (!begun) return {failure(reception, id, rel, name, begun.error().message())};
    lease = std::move(*begun);
  }
  LOG_INFO(kPeerLog, "session {}: upload → {} ({})", reception.session_label, log_text(path_text(*dest)),
           format_byte_size(size));
  ActiveUpload upload;
  upload.id = lease->id;
  upload.name = name;
  upload.rel = rel;
  upload.dest = *dest;
  upload.part_path = lease->path;
  upload.expected_sha256 = sha256;
  upload.file = std::move(lease->file);
  upload.written = lease->offset;
  upload.checkpoint = lease->offset;
  upload.size = lease->size;
  upload.limit = limit;
  upload.checksummed = checksummed;
  json ready{{"t", "upload-ready"}, {"id", upload.id}, {"rel", rel}};
  if (checksummed) {
    ready["offset"] = upload.written;
    ready["protocol"] = 2;
  }
  slot.active = std::move(upload);
  return {ready};
}

}  // namespace

Replies upload_begin(const UploadReception& reception, UploadSlot& slot, const json& request) {
  Replies replies = settle_before_step(reception, slot);
  for (auto& reply : begin_step(reception, slot, request)) replies.push_back(std::move(reply));
  return replies;
}

Replies upload_chunk(const UploadReception& reception, UploadSlot& slot, std::span<const uint8_t> message) {
  std::unique_lock lock(slot.mutex);
  if (!slot.active || message.empty()) return {};
  // The checks, digest included, read only the chunk and `written`, which a
  // commit in flight leaves as it is, so they run while it syncs. Its
  // outcome still answers first.
  const uint8_t flags = message[0];
  std::span<const uint8_t> payload;
  std::optional<json> nacked = check_chunk(*slot.active, message, payload);
  if (auto failed = settle_commit(slot)) {
    lock.unlock();
    return {fail_upload(reception, std::move(*failed), kWriteFailed)};
  }
  if (nacked) return {*nacked};
  ActiveUpload& upload = *slot.active;

  const uint64_t new_end = saturating_add(upload.written, payload.size());
  const bool last = (flags & 0x01) != 0;
  const bool commit = last || new_end - upload.checkpoint >= kCheckpointEvery;
  std::optional<std::string> failed;
  if (new_end > upload.size || new_end > upload.limit) {
    failed = "upload exceeded its declared size or host quota";
  } else if (!payload.empty() && !write_all_at(upload.file.get(), payload, upload.written)) {
    failed = kWriteFailed;
  } else if (commit && !last) {
    // Waited for by the next step of this upload, before it writes or answers.
    upload.pending = start_commit(reception, upload, new_end);
  } else if (commit) {
    auto committed =
        reception.services.lifecycle->commit_upload(upload.id, reception.session_label, upload.checkpoint, new_end);
    if (!committed) {
      failed = kWriteFailed;
    } else {
      upload.checkpoint = new_end;
    }
  }
  if (failed) {
    ActiveUpload taken = std::move(*slot.active);
    slot.active.reset();
    lock.unlock();
    return {fail_upload(reception, std::move(taken), *failed)};
  }
  upload.written = new_end;
  if (!last) return {};
  ActiveUpload taken = std::move(*slot.active);
  slot.active.reset();
  lock.unlock();
  return {finish(reception, std::move(taken))};
}

Replies upload_abort(const UploadReception& reception, UploadSlot& slot, const std::string& id) {
  Replies replies = settle_before_step(reception, slot);
  if (!reception.services.lifecycle) return replies;
  auto& lifecycle = *reception.services.lifecycle;
  std::unique_lock lock(slot.mutex);
  std::optional<ActiveUpload> taken;
  if (slot.active) {
    if (slot.active->id != id) return replies;
    taken = std::move(slot.active);
    slot.active.reset();
  }
  lock.unlock();
  Result<void> outcome = success();
  if (taken) {
    taken->file.reset();
    outcome = lifecycle.discard_upload(id, reception.session_label);
    if (outcome) {
      LOG_INFO(kPeerLog, "session {}: upload aborted, removed partial {}", reception.session_label,
               log_text(path_text(taken->part_path)));
    }
  } else {
    auto aborted = lifecycle.abort_stored_upload(id);
    if (!aborted) outcome = aborted.error();
  }
  replies.push_back(outcome ? json{{"t", "upload-aborted"}, {"id", id}}
                            : failure(reception, id, "", "", outcome.error().message()));
  return replies;
}

bool wait_checkpoint_commits(std::chrono::milliseconds limit) {
  auto& running = running_commits();
  std::unique_lock lock(running.mutex);
  return running.idle.wait_for(lock, limit, [&] { return running.count == 0; });
}

void pause_upload_for_resume(const UploadReception& reception, UploadSlot& slot) {
  std::unique_lock lock(slot.mutex);
  slot.closed = true;
  if (auto failed = settle_commit(slot)) {
    // Failed as its chunk would have: discarded, with no channel left to answer on.
    lock.unlock();
    failed->file.reset();
    (void)reception.services.lifecycle->discard_upload(failed->id, reception.session_label);
    return;
  }
  if (!slot.active) return;
  ActiveUpload upload = std::move(*slot.active);
  slot.active.reset();
  if (upload.checksummed) {
    uint64_t paused_at = upload.checkpoint;
    if (upload.written > upload.checkpoint) {
      auto committed = reception.services.lifecycle->commit_upload(upload.id, reception.session_label,
                                                                   upload.checkpoint, upload.written);
      if (committed) paused_at = upload.written;
    }
    upload.file.reset();
    LOG_INFO(kPeerLog, "session {}: upload {} paused at {} bytes for resume", reception.session_label, upload.id,
             paused_at);
    return;
  }
  upload.file.reset();
  (void)reception.services.lifecycle->discard_upload(upload.id, reception.session_label);
}

}  // namespace kelvo::agent
