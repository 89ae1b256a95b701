#pragma once
// Folder archives: a folder (or one file) packed into a zip within the
// transfer quota, for folder downloads and the "compress" operation. Blocking
// file work, called on the blocking pool.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace kelvo::agent {

struct DownloadArchive {
  std::filesystem::path path;  // the temporary archive
  std::string name;            // "{folder}.zip"
};

// Packs `source` into a new archive at `destination`, created exclusively
// (never following a link) with `mode`. Entries: the folder's files and
// subfolders by relative "/" names, dot-names, links and anything that is
// not a regular file or folder skipped, each file's listed size counted
// against upload_size_limit(). On failure the archive it created is removed.
Result<void> zip_folder_for_download(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     mode_t mode = 0666);

// Packs `source` into the open, empty file `fd` by the rules above; the
// caller keeps the descriptor and removes the file on failure.
Result<void> zip_into(const std::filesystem::path& source, int fd);

// The archive of a folder download: "kelvo-{uuid}.zip" in the private
// temporary folder, 0600.
Result<DownloadArchive> make_download_archive(const std::filesystem::path& folder);

// Removes download archives ("kelvo-*.zip" in the private temporary folder)
// last written more than `age` ago: what a killed agent left behind. Younger
// ones may still be on their way to a viewer of another agent process.
void sweep_download_archives(std::chrono::seconds age = std::chrono::hours(24));

// Removes the regular files in `folder` named `prefix`…`suffix` and last
// written more than `age` ago; links, folders and younger files stay.
void remove_stale_files(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                        std::chrono::seconds age);

}  // namespace kelvo::agent
