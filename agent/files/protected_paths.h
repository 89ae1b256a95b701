#pragma once
// The agent's own folders (its data folder with the device key, and the
// upload store) are out of reach of every files-channel operation.

#include <sys/types.h>

#include <filesystem>

#include "common/result.h"

namespace kelvo::agent {

// Error "that path belongs to the agent" when `path` (resolved through its
// links) lies inside one of the agent's folders, or, with `containing`, when
// it holds one of them (moving it would move the folder too).
Result<void> refuse_agent_path(const std::filesystem::path& path, bool containing = false);

// Whether the folder with this device and inode is one of the agent's.
bool is_protected_folder(dev_t dev, ino_t ino);

}  // namespace kelvo::agent
