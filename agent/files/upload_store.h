#pragma once
// The process-wide upload store: interrupted uploads (a partial file and its
// newest checkpoint) and finished ones (a receipt for 24 hours) in
// ~/.kelvo/uploads, guarded by one mutex inside the process and by an
// exclusive lock file against other agent processes. Leases (exclusive locks
// on a partial or receipt file) keep sessions apart.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/files/unique_fd.h"
#include "agent/files/upload_destination.h"
#include "agent/files/upload_records.h"
#include "common/crypto.h"
#include "common/result.h"

namespace kelvo::agent {

// Freshness windows and limits of the store.
struct UploadStoreLimits {
  std::uint64_t future_ms = 300'000;     // an entry may lie this far in the future
  std::uint64_t max_age_ms = 86'399'999;  // and this old
  std::size_t max_checkpoints = 32;
  std::size_t max_receipts = 128;
  std::uint64_t commit_bytes = 1'048'576;  // the files channel commits at least this often
};

struct UploadLease {
  std::string id;
  std::filesystem::path path;  // the partial file, or the receipt file of a finished upload
  std::filesystem::path dest;
  // Holds the exclusive lock; closing it ends the lease. A partial file is
  // open for reading and appending: chunks are written at its end.
  UniqueFd file;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

struct FinishedUpload {
  std::filesystem::path dest;
  Sha256Digest sha256{};
};

class UploadStore {
 public:
  // The store of `home`: its folder is home/.kelvo/uploads; uploads may land
  // under home and under `print_spool`; never under the `excluded` folders.
  UploadStore(std::filesystem::path home, std::optional<std::filesystem::path> print_spool,
              std::vector<std::filesystem::path> excluded);
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Held by every lifecycle operation for its whole run.
  std::mutex mutex;

  UniqueFd lock_file;
  std::filesystem::path dir;
  UploadRoots roots;
  std::unordered_map<std::string, UploadCheckpoint> checkpoints;
  std::unordered_map<std::string, UploadReceipt> receipts;
  std::unordered_map<std::string, std::string> receipt_leases;
  bool scanned = false;

  UploadStoreLimits limits;
  // Milliseconds since the Unix epoch; 0 before it.
  std::function<std::uint64_t()> now_ms;
  // Called at each step of a multi-step write (tests stop the process there).
  UploadStepHook step_hook;

  void step(std::string_view name) const {
    if (step_hook) step_hook(name);
  }
};

// The one store of the process, built on first use from the home folder and
// the private temporary folder's "Kelvo-print".
UploadStore& upload_store();

std::uint64_t system_now_ms();

// Takes the lock file once, then scans the folder fully (first time) or
// drops stale entries (later). Caller holds store.mutex.
Result<void> open_upload_store(UploadStore& store, std::uint64_t limit, std::uint64_t now);

bool is_fresh(const UploadStoreLimits& limits, std::uint64_t touched_ms, std::uint64_t now);

// Resumes an upload for `owner`: a lease, nothing when the id is unknown, or an error.
Result<std::optional<UploadLease>> claim_upload(UploadStore& store, const std::string& id,
                                                const std::filesystem::path& dest, std::uint64_t size,
                                                std::optional<std::uint64_t> offset,
                                                const std::optional<std::string>& sha256, const std::string& owner,
                                                std::uint64_t now);

Result<void> write_upload_receipt(UploadStore& store, const UploadReceipt& receipt);
Result<void> complete_finishing_checkpoint(UploadStore& store, const UploadCheckpoint& checkpoint, std::uint64_t now);
Result<void> sweep_orphan_parts(UploadStore& store);

// A random version-4 UUID, lower case, 8-4-4-4-12.
std::string new_upload_id();

}  // namespace kelvo::agent
