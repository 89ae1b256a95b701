#pragma once
// How the app starts tq-agent: where the executable is and the environment
// its children get. Every agent child of the app (sign-in, the run child,
// Quick Support's mayday child, update checks) starts from an AgentCommand.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kelvo::app {

// The app's build, reported by the agent to the service.
inline constexpr const char* kAppBuild = "202609070144";

struct AgentCommand {
  // "tq-agent" beside the app's own executable, else the bare name, which
  // the program search on PATH resolves at start.
  std::filesystem::path exe;
  // The child's whole environment as NAME=value entries.
  std::vector<std::string> env;
};

// "tq-agent" in the folder of `own_exe` when that file exists, else "tq-agent".
std::filesystem::path agent_executable_path(const std::filesystem::path& own_exe);
// The same for this process (/proc/self/exe).
std::filesystem::path agent_executable_path();

// This process's environment, unchanged (APPDATA, XDG folders, TQ_TEST_CA_FILE
// and the rest, so agent and app share one data folder), with TQ_APP_VERSION,
// TQ_APP_BUILD and TQ_PARENT_PID (our pid) set.
std::vector<std::string> agent_child_env();

// agent_executable_path() with agent_child_env().
AgentCommand agent_command();

// Spawn options that give a child exactly `command.env`.
platform::SpawnOptions agent_spawn_options(const AgentCommand& command);

}  // namespace kelvo::app
