#include "fuzz/support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fuzz {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const char* step) {
  std::fprintf(stderr, "fuzz sandbox: %s failed: %s; not running without it\n", step, std::strerror(errno));
  std::abort();
}

// The folders libFuzzer may write to: the first directory argument (new
// inputs go to the first corpus) and the folder of -artifact_prefix /
// -exact_artifact_path.
std::vector<fs::path> writable_folders(int argc, char** argv) {
  std::vector<fs::path> out;
  bool corpus_seen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::error_code ec;
    if (arg.starts_with("-artifact_prefix=") || arg.starts_with("-exact_artifact_path=")) {
      const fs::path value(std::string(arg.substr(arg.find('=') + 1)));
      const fs::path folder = arg.starts_with("-artifact_prefix=") && arg.ends_with("/") ? value : value.parent_path();
      if (!folder.empty() && fs::is_directory(folder, ec)) out.push_back(fs::canonical(folder, ec));
    } else if (!arg.starts_with("-") && !corpus_seen && fs::is_directory(fs::path(std::string(arg)), ec)) {
      corpus_seen = true;
      out.push_back(fs::canonical(fs::path(std::string(arg)), ec));
    }
  }
  return out;
}

void bind_writable(const fs::path& folder) {
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) refuse("bind mount");
  // A bind mount starts with its source's read-only flag: clear it.
  mount_attr attr{};
  attr.attr_clr = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, folder.c_str(), 0, &attr, sizeof attr) != 0) refuse("mount_setattr rw");
}

}  // namespace

fs::path enter_file_sandbox(int argc, char** argv) {
  // The tmpfs covers /mnt inside this namespace only, so nothing is left
  // behind outside it.
  const fs::path scratch = "/mnt";
  std::error_code ec;
  if (!fs::is_directory(scratch, ec)) refuse("finding /mnt");
  const auto folders = writable_folders(argc, argv);

  int flags = CLONE_NEWNS;
  if (::geteuid() != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) refuse("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private mounts");
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) refuse("read-only tree");
  if (::mount("kelvo-fuzz", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700") != 0) refuse("tmpfs");
  for (const auto& folder : folders) bind_writable(folder);

  for (const char* sub : {"home", "tmp", "store"}) fs::create_directories(scratch / sub);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch / "tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "home" / ".local" / "share").c_str(), 1);
  ::setenv("APPDATA", (scratch / "home" / ".config").c_str(), 1);
  // The working folder stays: libFuzzer reads relative corpus paths after
  // this, and under the read-only tree a relative path changes nothing.
  return scratch;
}

}  // namespace kelvo::fuzz
