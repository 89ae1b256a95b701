#include "platform/browser.h"

#include "platform/process.h"

namespace kelvo::platform {

Result<void> open_in_browser(const std::string& url) {
  auto child = ChildProcess::spawn({"xdg-open", url});
  // One line with its cause: callers show it to the user as it stands.
  if (!child) return Error("cannot start xdg-open: " + child.error().message());
  std::move(*child).detach();
  return success();
}

}  // namespace kelvo::platform
