#include "agent/files/protected_paths.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "agent/files/files_helpers.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

std::array<fs::path, 2> agent_folders() { return {platform::agent_data_dir(), home_dir() / ".kelvo" / "uploads"}; }

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Result<void> refuse_agent_path(const fs::path& path, bool containing) {
  const fs::path target = resolved(path);
  for (const auto& folder : agent_folders()) {
    const fs::path guarded = resolved(folder);
    if (lies_within(target, guarded) || (containing && lies_within(guarded, target))) {
      return make_error("that path belongs to the agent");
    }
  }
  return success();
}

bool is_protected_folder(dev_t dev, ino_t ino) {
  for (const auto& folder : agent_folders()) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

}  // namespace kelvo::agent
