#pragma once
// An archive written next to the item it packs ("compress"), so that a crash
// at any moment leaves either no archive or a whole one: it is written
// without a visible name, flushed, and only then given its free name.

#include <filesystem>
#include <functional>

#include "common/result.h"

namespace kelvo::agent {

// The moments between which the process may die.
enum class ArchiveStep {
  Created,  // the unnamed file exists
  Packed,   // the zip is complete, not yet flushed
  Flushed,  // on disk, still without a name
  Named,    // under its final name, the folder not yet flushed
};

struct ArchiveBesideOptions {
  // Called at each step (tests stop the process there).
  std::function<void(ArchiveStep)> on_step;
  // False writes under a hidden temporary name instead, as on file systems
  // without unnamed files.
  bool unnamed_temp = true;
};

// Packs `source` (zip_folder_for_download's rules) into the folder of
// `wanted` and names it `wanted`, or the first free "stem (n).zip" beside it
// when that is taken, also when it was taken while the archive was written.
// Never replaces an existing entry. Gives the archive's path; on failure
// nothing is left behind.
Result<std::filesystem::path> zip_beside(const std::filesystem::path& source, const std::filesystem::path& wanted,
                                         const ArchiveBesideOptions& options = {});

}  // namespace kelvo::agent
