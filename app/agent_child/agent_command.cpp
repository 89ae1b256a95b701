#include "app/agent_child/agent_command.h"

#include <unistd.h>

#include <string_view>

#include "app/services/status.h"
#include "platform/autostart.h"

extern char** environ;

namespace kelvo::app {
namespace {

constexpr const char* kAgentName = "tq-agent";

bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

}  // namespace

std::filesystem::path agent_executable_path(const std::filesystem::path& own_exe) {
  if (!own_exe.empty()) {
    const auto beside = own_exe.parent_path() / kAgentName;
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return kAgentName;
}

std::filesystem::path agent_executable_path() {
  auto own = platform::own_executable_path();
  return agent_executable_path(own ? std::filesystem::path(*own) : std::filesystem::path());
}

std::vector<std::string> agent_child_env() {
  const std::string added[] = {
      std::string("TQ_APP_VERSION=") + kAppVersion,
      std::string("TQ_APP_BUILD=") + kAppBuild,
      "TQ_PARENT_PID=" + std::to_string(::getpid()),
  };
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry(*p);
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || named(entry, std::string_view(a).substr(0, a.find('=')));
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), std::begin(added), std::end(added));
  return env;
}

AgentCommand agent_command() { return {agent_executable_path(), agent_child_env()}; }

platform::SpawnOptions agent_spawn_options(const AgentCommand& command) {
  platform::SpawnOptions options;
  // Set entries replace our own of the same name; names only we have go.
  options.env_set = command.env;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry(*p);
    const std::string name(entry.substr(0, entry.find('=')));
    bool kept = false;
    for (const auto& e : command.env) kept = kept || named(e, name);
    if (!kept) options.env_unset.push_back(name);
  }
  return options;
}

}  // namespace kelvo::app
