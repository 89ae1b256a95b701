#include "platform/browser.h"

#include "platform/process.h"

namespace kelvo::platform {

Result<void> open_in_browser(const std::string& url) {
  auto child = ChildProcess::spawn({"xdg-open", url});
  if (!child) return child.error().context("cannot start xdg-open");
  std::move(*child).detach();
  return success();
}

}  // namespace kelvo::platform
