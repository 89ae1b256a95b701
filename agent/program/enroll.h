#pragma once
// `enroll`: signs in to the service with an account and writes agent.json.
//
// Plain mode prints one confirmation line. Account mode
// (--account-session-stdout, run by the desktop app before logging is set
// up) prints exactly one compact JSON line, success or not, and nothing else.

#include <string>
#include <vector>

#include "agent/program/service_url.h"
#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

// Runs the command with the given command line (standard input is read for
// --password-stdin and --two-factor-stdin). In account mode a failure ends
// with "native account sign-in failed"; the detail is in the printed line.
awaitable<Result<void>> enroll_with_account(std::vector<std::string> args, AccountServiceLimits limits = {});

}  // namespace kelvo::agent
