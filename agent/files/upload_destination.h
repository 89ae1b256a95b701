#pragma once
// Where an upload may land: inside the allowed roots (the home folder and the
// print spool folder), never inside the agent's own folders. Folders are
// created and opened one component at a time through directory descriptors
// that refuse links, so a folder swapped for a link while the check runs can
// never redirect the write.

#include <filesystem>
#include <vector>

#include "agent/files/unique_fd.h"
#include "common/result.h"

namespace kelvo::agent {

struct UploadRoots {
  std::vector<std::filesystem::path> roots;     // uploads land below one of these
  std::vector<std::filesystem::path> excluded;  // and never below one of these
};

// The canonical destination (canonical folder joined with the requested file
// name); missing folders are created on the way.
Result<std::filesystem::path> check_upload_destination(const UploadRoots& roots,
                                                       const std::filesystem::path& requested);

// Re-checks a stored destination: its folder must still be a real folder in
// the same canonical place under a root. Gives a descriptor of that folder,
// opened without following any link, for the file work that follows.
Result<UniqueFd> check_checkpoint_destination(const UploadRoots& roots, const std::filesystem::path& stored);

// Opens an absolute folder path component by component from "/", refusing a
// link at every step.
Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& dir);

}  // namespace kelvo::agent
