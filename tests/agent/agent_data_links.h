#pragma once
// Homes whose agent data folder is reached through a symbolic link (a synced
// folder, a dotfiles setup), each with the entry whose rename or move to the
// Trash would take the data folder away from the agent, and a neighbour of
// that entry that is the user's own.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/scratch.h"

namespace kelvo::test_support {

struct AgentDataLinks {
  std::string layout;
  std::filesystem::path home;     // HOME
  std::filesystem::path appdata;  // APPDATA: the data folder is "Kelvo" in it
  std::filesystem::path taken;    // moving this entry loses the data folder
  std::filesystem::path neighbour;

  std::filesystem::path agent_json() const { return appdata / "Kelvo" / "agent.json"; }
};

// Builds each layout in a folder of its own under `root`, its agent.json
// written where the agent finds it.
inline std::vector<AgentDataLinks> agent_data_link_layouts(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<AgentDataLinks> layouts;
  {
    // ~/.config/Kelvo -> ~/sync/Kelvo
    const fs::path home = root / "data-link" / "home";
    fs::create_directories(home / "sync" / "Kelvo");
    fs::create_directories(home / ".config");
    fs::create_directory_symlink(home / "sync" / "Kelvo", home / ".config" / "Kelvo");
    layouts.push_back({"data folder a link", home, home / ".config", home / ".config", home / ".cache"});
  }
  {
    // ~/apps/config -> ~/dotfiles/config, the data folder in it
    const fs::path home = root / "parent-link" / "home";
    fs::create_directories(home / "dotfiles" / "config" / "Kelvo");
    fs::create_directories(home / "apps");
    fs::create_directory_symlink(home / "dotfiles" / "config", home / "apps" / "config");
    layouts.push_back({"a parent a link", home, home / "apps" / "config", home / "apps", home / "music"});
  }
  {
    // HOME=/…/users/me, a link to the real home folder
    const fs::path real = root / "home-link" / "home";
    fs::create_directories(real / ".config" / "Kelvo");
    fs::create_directories(root / "home-link" / "users");
    const fs::path home = root / "home-link" / "users" / "me";
    fs::create_directory_symlink(real, home);
    layouts.push_back({"a link to the home folder", home, home / ".config", root / "home-link" / "users", home / "music"});
  }
  for (const auto& layout : layouts) {
    write_file(layout.agent_json(), "{}");
    fs::create_directories(layout.neighbour);
  }
  return layouts;
}

}  // namespace kelvo::test_support
