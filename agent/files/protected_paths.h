#pragma once
// The agent's own folders (its data folder with the device key, the folder
// of the per-user key that protects its secrets, and the upload store) are
// out of reach of every files-channel operation and remote file operation.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kelvo::agent {

// The agent's own folders, by the paths the agent uses for them.
std::vector<std::filesystem::path> agent_folders();

// Error "that path belongs to the agent" when `path` lies inside one of the
// agent's folders or is the key file: resolved through its links, and by
// device and inode for an alias no path shows (a bind mount, a hard link).
// With `containing`, also when the entry `path` names holds one of them:
// canonically, or on the way by which the agent reaches it (a folder above a
// link on that way, or the link itself), since moving it would move the
// agent's data from under it.
Result<void> refuse_agent_path(const std::filesystem::path& path, bool containing = false);

// Device and inode of the agent's folders and of the key file as they are
// now, taken once for a walk that checks every folder it enters.
class AgentItems {
 public:
  AgentItems();
  bool holds(const struct stat& st) const;

 private:
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

}  // namespace kelvo::agent
