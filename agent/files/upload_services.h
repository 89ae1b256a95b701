#pragma once
// What upload reception needs of the upload store's lifecycle and of the
// print spool, as interfaces: the files channel holds them, tests give fakes.
// Every call blocks (disk work, whole-file hashing) and is made on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/files/unique_fd.h"
#include "common/crypto.h"
#include "common/result.h"

namespace kelvo::agent {

// A claimed upload: `file` holds the lease; closing it lets go.
struct UploadLeaseHandle {
  std::string id;
  std::filesystem::path path;
  std::filesystem::path dest;
  UniqueFd file;
  uint64_t size = 0;
  uint64_t offset = 0;
};

struct FinishedUploadInfo {
  std::filesystem::path dest;
  Sha256Digest sha256{};
};

class UploadLifecycle {
 public:
  virtual ~UploadLifecycle() = default;
  virtual Result<UploadLeaseHandle> begin_upload(std::optional<std::string> id, const std::filesystem::path& dest,
                                                 uint64_t size, bool resumable, std::optional<uint64_t> offset,
                                                 std::optional<std::string> sha256, const std::string& owner) = 0;
  // Nothing when the store knows no such upload.
  virtual Result<std::optional<UploadLeaseHandle>> resume_upload(const std::string& id,
                                                                 const std::filesystem::path& dest, uint64_t size,
                                                                 std::optional<uint64_t> offset,
                                                                 std::optional<std::string> sha256,
                                                                 const std::string& owner) = 0;
  virtual Result<void> commit_upload(const std::string& id, const std::string& owner, uint64_t from,
                                     uint64_t to) = 0;
  virtual Result<FinishedUploadInfo> finish_upload(const std::string& id, const std::string& owner,
                                                   std::optional<std::string> sha256) = 0;
  virtual Result<void> discard_upload(const std::string& id, const std::string& owner) = 0;
  virtual Result<bool> abort_stored_upload(const std::string& id) = 0;
  virtual Result<uint64_t> upload_offset(const std::string& id) = 0;
};

// The print spool folder and its sweep.
class PrintSpool {
 public:
  virtual ~PrintSpool() = default;
  virtual std::filesystem::path print_spool_dir() = 0;
  virtual void sweep_print_spool() = 0;
};

struct UploadServices {
  std::shared_ptr<UploadLifecycle> lifecycle;
  // Absent until printing exists: print uploads are refused.
  std::shared_ptr<PrintSpool> print_spool;
};

class UploadStore;

// The lifecycle on `store`.
std::shared_ptr<UploadLifecycle> store_upload_lifecycle(UploadStore& store);

// The process's upload store; no print spool yet.
UploadServices default_upload_services();

}  // namespace kelvo::agent
