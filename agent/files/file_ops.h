#pragma once
// The blocking work behind "ls", "stat", "mkdir", "rename", "delete" and
// "compress": each takes the request's strings and returns what the
// dispatcher sends. None of them sends or logs.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::agent {

struct FolderStats {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;
  bool capped = false;
};

// folder_stats stops once files + dirs reach this many.
inline constexpr uint64_t kFolderStatsCap = 200'000;

// The whole "ls-result" object; an empty path lists the home folder.
nlohmann::json list_directory(std::string_view path);

// Counts below `path` (itself not counted), links neither counted nor
// entered; zeros for a folder that cannot be read.
FolderStats folder_stats(std::string_view path, uint64_t cap = kFolderStatsCap);

// "mkdir", "rename", "delete" or "compress": the success message, or an
// error whose message is the text for the viewer.
Result<std::string> file_operation(std::string_view path, std::string_view op, std::string_view name);

}  // namespace kelvo::agent
