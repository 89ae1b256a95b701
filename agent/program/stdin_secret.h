#pragma once
// Reading the account password (and a two-factor code) for `enroll`: from
// standard input, the command line or the environment.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kelvo::agent {

inline constexpr std::size_t kMaxStdinSecretBytes = 4096;

// Reads one line from `fd` (at most kMaxStdinSecretBytes plus CR LF, never
// past the first line feed, so a second line stays for the next call) and
// returns it without its line end. Empty, over-long or non-UTF-8 lines are
// errors; the text of an error never holds the line.
Result<std::string> read_stdin_secret(int fd);

struct AccountSecrets {
  std::string password;
  std::optional<std::string> two_factor_code;
};

// The password rules of `enroll`: --password-stdin (then the code with
// --two-factor-stdin, from the same input), else the value of --password,
// else `env_password` (KELVO_PASSWORD as resolved by the caller).
Result<AccountSecrets> password_from_options(const std::vector<std::string>& args,
                                             const std::optional<std::string>& env_password, int fd);

}  // namespace kelvo::agent
