// Commands whose subsystems are not part of this build yet. Each ends with a
// clear error rather than pretending to work.

#include "agent/core/commands.h"

namespace kelvo::agent {

Error not_in_this_build(std::string_view what) {
  return make_error("{} is not available in this build yet", what);
}

awaitable<Result<void>> command_fleet(const std::string&, nlohmann::json) {
  co_return not_in_this_build("fleet operations (fleet)");
}

}  // namespace kelvo::agent
