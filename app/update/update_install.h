#pragma once
// The install thread's work: the release fetched and checked again, the
// installer streamed into a private file while it is hashed, and run only
// when its digest matches the signed manifest; then the app ends.

#include <cstdint>
#include <optional>

#include "app/update/update_config.h"
#include "app/update/update_state.h"

namespace kelvo::app {

inline constexpr std::uint64_t kInstallerLimit = 536870912;  // 512 MiB
inline constexpr std::size_t kInstallerReadSize = 65536;

// Either ends the process through config.exit_process (installer started)
// or reports the attempt's end through the guard, with the failure also
// written as "Kelvo: update failed: " + text on standard error.
void install_windows_update(std::optional<std::uint64_t> expected_build, InstallAttemptGuard attempt,
                            const UpdateConfig& config);

}  // namespace kelvo::app
