#include "app/update/update_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/update/update_check.h"
#include "common/ascii.h"
#include "common/crypto.h"
#include "common/file_io.h"
#include "platform/process.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using platform::Fd;

constexpr std::string_view kPrefix = "Kelvo-Setup-";
constexpr std::string_view kSuffix = ".exe";

// The private folder, opened without following a link: created with missing
// parents, a real folder owned by this user, mode 0700.
Result<Fd> open_private_folder(const fs::path& folder) {
  auto fail = [&](int err) { return make_error("couldn't create {}: {}", folder.string(), os_error_text(err)); };
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(ELOOP);
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return make_error("couldn't create {}: {}", folder.string(), ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(errno);
  if (::fstat(dir.get(), &st) != 0) return fail(errno);
  if (st.st_uid != ::geteuid()) return make_error("couldn't create {}: the folder belongs to another user", folder.string());
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return fail(errno);
  return dir;
}

// Earlier installers go; a listing or a deletion that fails is passed over.
void remove_earlier_installers(int dir_fd) {
  int listing = ::dup(dir_fd);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : doomed) ::unlinkat(dir_fd, name.c_str(), 0);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

// The installer file while it is staged: deleted on every failure.
struct StagedFile {
  int dir_fd = -1;
  std::string name;
  Fd fd;
  bool keep = false;
  ~StagedFile() {
    fd.reset();
    if (!name.empty() && !keep) ::unlinkat(dir_fd, name.c_str(), 0);
  }
};

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view d) { EVP_DigestUpdate(ctx.get(), d.data(), d.size()); }
  std::string hex() {
    Sha256Digest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return to_hex(out);
  }
};

long long unix_ns_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : ns;
}

// The steps up to the installer's start: nullopt when it runs, else the text.
std::optional<std::string> stage_and_start(std::optional<std::uint64_t> expected_build, const UpdateConfig& config) {
  auto release = fetch_update_envelope(config);
  if (!release) return release.error().message();
  if (release->build <= config.installed_build) {
    return fmt::format("Kelvo {} is already up to date", config.installed_version);
  }
  if (expected_build && *expected_build != release->build) {
    return std::string("the available release changed while you were checking; check again before updating");
  }

  std::optional<std::string> failure;
  fs::path folder_path;
  Fd dir;
  std::unique_ptr<StagedFile> staged;
  Sha256 sha;
  std::uint64_t total = 0;

  HttpCall call{.url = release->url};
  call.on_head = [&](long status, const HttpHeaders& headers) {
    const HeadRefusal head = check_update_head(status, headers, kInstallerLimit);
    if (!head.status_error.empty()) failure = "couldn't download the update: " + head.status_error;
    if (head.unsafe_size) failure = "the published Windows installer has an unsafe size; refusing it";
    if (head.refused()) return false;
    auto folder = config.local_folder ? config.local_folder() : std::nullopt;
    if (!folder) {
      failure = "no local data directory";
      return false;
    }
    auto opened = open_private_folder(*folder);
    if (!opened) {
      failure = opened.error().message();
      return false;
    }
    dir = std::move(*opened);
    folder_path = *folder;
    remove_earlier_installers(dir.get());
    const long long ns = config.unix_ns ? config.unix_ns() : unix_ns_now();
    auto file = std::make_unique<StagedFile>();
    file->dir_fd = dir.get();
    const std::string name = fmt::format("{}{}-{}{}", kPrefix, release->build, ns < 0 ? 0 : ns, kSuffix);
    file->fd.reset(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file->fd) {
      failure = "couldn't create the private installer file: " + os_error_text(errno);
      return false;
    }
    file->name = name;
    staged = std::move(file);
    return true;
  };
  auto answer = http_request(call, config.profile, [&](std::string_view chunk) {
    // Pieces arrive in the client's own sizes; hash and write them in reads
    // of at most one buffer.
    while (!chunk.empty()) {
      const std::string_view piece = chunk.substr(0, kInstallerReadSize);
      chunk.remove_prefix(piece.size());
      total = total > UINT64_MAX - piece.size() ? UINT64_MAX : total + piece.size();
      if (total > kInstallerLimit) {
        failure = "the Windows installer exceeded the safe download limit";
        return false;
      }
      sha.update(piece);
      if (auto w = write_all(staged->fd.get(), piece); !w) {
        failure = "couldn't write the installer: " + w.error().message();
        return false;
      }
    }
    return true;
  });
  if (failure) return failure;
  if (!answer) {
    if (staged) return "the download was cut short: " + answer.error().message();
    return "couldn't download the update: " + answer.error().message();
  }
  if (!staged) return std::string("couldn't download the update: the answer ended before its body");
  if (total == 0) return std::string("the update download was empty");
  if (::fsync(staged->fd.get()) != 0) return "couldn't finish staging the installer: " + os_error_text(errno);
  staged->fd.reset();
  const std::string digest = sha.hex();
  if (!ascii_iequals(digest, release->sha256)) {
    return fmt::format("the download does not match the published checksum (expected {}, got {}) — not running it",
                       release->sha256, digest);
  }
  // From here on the verified file stays; the next attempt removes it.
  staged->keep = true;
  const fs::path path = folder_path / staged->name;
  auto child = platform::ChildProcess::spawn({path.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"});
  if (!child) return "couldn't start the installer: " + child.error().message();
  std::move(*child).detach();
  return std::nullopt;
}

}  // namespace

void install_windows_update(std::optional<std::uint64_t> expected_build, InstallAttemptGuard attempt,
                            const UpdateConfig& config) {
  auto failure = stage_and_start(expected_build, config);
  if (failure) {
    std::fprintf(stderr, "Kelvo: update failed: %s\n", failure->c_str());
    attempt.finish(std::move(*failure));
    return;
  }
  std::this_thread::sleep_for(config.timings.installer_exit_delay);
  if (config.exit_process) config.exit_process(0);
}

}  // namespace kelvo::app
