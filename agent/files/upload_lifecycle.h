#pragma once
// The operations one upload travels through, from its first byte to its
// final place: begin or resume (a lease), commits, finish, discard, abort of
// an interrupted upload, and the recorded offset. Each is one blocking call
// that holds the store's mutex for its whole run, file work and whole-file
// hashing included. The lease owner is the session's session_label.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/files/upload_store.h"
#include "common/result.h"

namespace kelvo::agent {

Result<UploadLease> begin_upload(UploadStore& store, std::optional<std::string_view> id,
                                 const std::filesystem::path& dest, std::uint64_t size, bool resumable,
                                 std::optional<std::uint64_t> offset, std::optional<std::string_view> sha256,
                                 std::string_view owner);

// Nothing when the store holds no upload under the id.
Result<std::optional<UploadLease>> resume_upload(UploadStore& store, std::string_view id,
                                                 const std::filesystem::path& dest, std::uint64_t size,
                                                 std::optional<std::uint64_t> offset,
                                                 std::optional<std::string_view> sha256, std::string_view owner);

// Records that the partial file holds `to` bytes (the previous commit was `from`).
Result<void> commit_upload(UploadStore& store, std::string_view id, std::string_view owner, std::uint64_t from,
                           std::uint64_t to);

// Called after the lease's file is closed: checks the digest and moves the
// file onto its destination.
Result<FinishedUpload> finish_upload(UploadStore& store, std::string_view id, std::string_view owner,
                                     std::optional<std::string_view> sha256);

Result<void> discard_upload(UploadStore& store, std::string_view id, std::string_view owner);

// Removes an interrupted upload nobody holds; false for a finished or unknown one.
Result<bool> abort_stored_upload(UploadStore& store, std::string_view id);

Result<std::uint64_t> upload_offset(UploadStore& store, std::string_view id);

}  // namespace kelvo::agent
