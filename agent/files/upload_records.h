#pragma once
// The upload store's record files: a checkpoint per generation of an
// interrupted upload and a receipt per finished one. Records are compact JSON
// read strictly (no extra, duplicate or missing keys; at most 65,536 bytes)
// and written as new files that are flushed, with their folder, before any
// older generation is deleted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::agent {

inline constexpr std::size_t kMaxUploadRecordBytes = 65536;

struct UploadCheckpoint {
  std::uint32_t version = 1;
  std::uint64_t generation = 0;
  std::string id;
  std::string temp_name;
  std::filesystem::path dest;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  std::uint64_t touched_ms = 0;
  std::optional<std::string> source_sha256;
  std::string lease_owner;
  std::optional<std::string> finishing_sha256;
};

struct UploadReceipt {
  std::uint32_t version = 1;
  std::string id;
  std::filesystem::path dest;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t touched_ms = 0;
};

// Named points inside multi-step writes; tests stop a process at one of them.
using UploadStepHook = std::function<void(std::string_view step)>;

Result<std::string> serialize_checkpoint(const UploadCheckpoint& checkpoint);
Result<std::string> serialize_receipt(const UploadReceipt& receipt);
Result<UploadCheckpoint> parse_checkpoint(std::string_view text);
Result<UploadReceipt> parse_receipt(std::string_view text);

Result<UploadCheckpoint> load_checkpoint(const std::filesystem::path& path);
Result<UploadReceipt> load_receipt(const std::filesystem::path& path);

// Creates `dir`/`name` as a new 0600 file holding `text`, flushed to disk, and
// flushes the folder. A failure removes the half-written file.
Result<void> write_record_file(const std::filesystem::path& dir, const std::string& name, std::string_view text,
                               const UploadStepHook& hook = {});

// Writes the checkpoint as generation + 1, then deletes its other generations.
Result<UploadCheckpoint> write_upload_checkpoint(const std::filesystem::path& dir, const UploadCheckpoint& checkpoint,
                                                 const UploadStepHook& hook = {});

// Deletes the id's checkpoint files, except generation `keep` when given.
// Errors are ignored.
void remove_checkpoint_files(const std::filesystem::path& dir, std::string_view id,
                             std::optional<std::uint64_t> keep);

std::filesystem::path receipt_path(const std::filesystem::path& dir, std::string_view id);

// The full scan's rules for a record found under a file name.
bool checkpoint_is_valid(const UploadCheckpoint& cp, std::string_view name_id, std::uint64_t name_generation,
                         std::uint64_t limit);
bool receipt_is_valid(const UploadReceipt& r, std::string_view name_id, std::uint64_t limit);

}  // namespace kelvo::agent
