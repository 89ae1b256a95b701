#pragma once
// The agent's command dispatcher: reads the command line, runs the commands
// that come before logging, sets up logging, runs the chosen command.

#include <string>
#include <vector>

#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

// args[0] is the program path. Commands that end the process with a status of
// their own (setres, mfprobe, netcheck, an unknown command) call
// exit_process() and never return.
awaitable<Result<void>> agent_main(std::vector<std::string> args);

// Flushes standard output, standard error and the log file, then ends the
// process at once with `status` (no destructors: detached threads may still
// be blocked in a read).
[[noreturn]] void exit_process(int status);

// "tq-agent {version} (build {build}, commit {commit})".
std::string version_line();

}  // namespace kelvo::agent
