#include "agent/fleet/open_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "agent/files/files_helpers.h"
#include "agent/files/protected_paths.h"
#include "agent/fleet/effect_errors.h"
#include "agent/fleet/fleet_args.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/unicode_space.h"
#include "platform/clipboard.h"
#include "platform/process.h"

namespace kelvo::agent::fleet {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> g_clip_outlives_process{false};

bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// Hands a target to the desktop's opener. An opener still running at the
// limit (some run the program in the foreground) is left to run.
bool shell_open(const std::string& target, std::chrono::milliseconds limit) {
  auto child = platform::ChildProcess::spawn({"xdg-open", target});
  if (!child) return false;
  auto status = child->wait_for(limit);
  if (!status) {
    std::move(*child).detach();
    return true;
  }
  return status->success();
}

void write_fd_all(int fd, std::string_view data, bool& ok) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The clip for a process that ends right away: a forked owner keeps the
// clipboard until another program takes it. The answer comes back on a pipe.
nlohmann::json clip_in_owner_process(const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{"error", system_error_text(errno)}};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return {{"error", system_error_text(e)}};
  }
  if (pid == 0) {
    // The owner: its own session, no standard streams of the command, and
    // none of its other descriptors.
    ::setsid();
    if (::fork() > 0) _exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(fds[1], 3);
    ::close_range(4, ~0U, 0);
    auto& clipboard = platform::system_clipboard();
    auto written = clipboard.write_text(text);
    const std::string answer = written ? std::string("ok") : written.error().message();
    bool ok = true;
    write_fd_all(3, answer, ok);
    ::close(3);
    if (!written) _exit(1);
    while (clipboard.owns_text()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(0);
  }
  ::close(fds[1]);
  ::waitpid(pid, nullptr, 0);  // the first child ends at once; the owner lives on
  std::string answer;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (answer == "ok") return {};
  return {{"error", answer.empty() ? std::string("the clipboard owner did not start") : answer}};
}

}  // namespace

void set_clip_outlives_process(bool on) { g_clip_outlives_process = on; }

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r' || c == '=') continue;
    const int v = base64_digit(static_cast<char>(c));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

fs::path received_files_dir() {
  fs::path user = "/";
  if (auto profile = env_var("USERPROFILE")) {
    user = *profile;
  } else if (auto home = env_var("HOME")) {
    user = *home;
  }
  return user / "Downloads";
}

std::string sent_file_name(std::string_view name, std::string_view fallback) {
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.remove_prefix(2);
  const auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) {
    return std::string(fallback);
  }
  return std::string(last);
}

std::optional<std::string> refused_open_reason(const fs::path& resolved) {
  static constexpr std::string_view kRefused[] = {
      "sh",  "app", "zsh", "pkg", "dmg", "exe",  "bat",  "cmd",  "ps1",     "msi",      "vbs",
      "scr", "jar", "bash", "scpt", "term", "command", "workflow", "applescript",
      // what this desktop's opener would run
      "desktop", "run", "appimage"};
  const std::string name = resolved.filename().native();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    const std::string ext = unicode_lower(std::string_view(name).substr(dot + 1));
    for (auto refused : kRefused) {
      if (ext == refused) return fmt::format("{} files are not opened remotely", ext);
    }
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    const std::string ext = dot != std::string::npos && dot != 0 ? unicode_lower(std::string_view(name).substr(dot + 1))
                                                                  : std::string("executable");
    return fmt::format("{} files are not opened remotely", ext);
  }
  return std::nullopt;
}

nlohmann::json fleet_op_open(const nlohmann::json& args, const EffectLimits& limits) {
  if (auto url = arg_text(args, "url")) {
    const std::string link(trim_unicode_white_space(*url));
    if (!link.starts_with("https://") && !link.starts_with("http://")) {
      return {{"error", "only http and https links can be opened"}};
    }
    if (link.size() > limits.link_max_bytes) return {{"error", "link too long"}};
    if (!shell_open(link, limits.open_wait)) return {{"error", "couldn't open that link"}};
    return {{"opened", link}};
  }
  if (auto path = arg_text(args, "path")) {
    std::error_code ec1, ec2;
    const fs::path resolved = fs::canonical(fs::path(*path), ec1);
    const fs::path folder = fs::canonical(received_files_dir(), ec2);
    if (ec1 || ec2 || path->empty()) return {{"error", "not a file this machine received"}};
    if (!within(resolved, folder)) return {{"error", "only files Kelvo delivered can be opened"}};
    if (!refuse_agent_path(resolved)) return {{"error", "the agent's own data can't be opened"}};
    if (auto reason = refused_open_reason(resolved)) return {{"error", *reason}};
    if (!shell_open(resolved.string(), limits.open_wait)) return {{"error", "couldn't open it"}};
    return {{"opened", path_text(resolved)}};
  }
  return {{"error", "nothing to open"}};
}

nlohmann::json write_new_file(const fs::path& folder, const std::string& name, std::string_view bytes,
                              fs::path* written) {
  // A temporary name in the same folder, then a hard link to the free name
  // (which fails rather than replace) and the temporary name removed.
  const fs::path temp = folder / (".kelvo-write-" + uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return {{"error", system_error_text(errno)}};
  bool ok = true;
  write_fd_all(fd, bytes, ok);
  int error = ok ? 0 : (errno ? errno : EIO);
  if (ok && ::fsync(fd) != 0) error = errno, ok = false;
  if (::close(fd) != 0 && ok) error = errno, ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return {{"error", system_error_text(error)}};
  }
  std::string stem = name, ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (uint64_t n = 0;; ++n) {
    const fs::path candidate = n == 0 ? folder / name : folder / fmt::format("{} ({}){}", stem, n, ext);
    if (::link(temp.c_str(), candidate.c_str()) == 0) {
      ::unlink(temp.c_str());
      if (written) *written = candidate;
      return {{"path", path_text(candidate)}, {"bytes", bytes.size()}};
    }
    if (errno != EEXIST) {
      const int e = errno;
      ::unlink(temp.c_str());
      return {{"error", system_error_text(e)}};
    }
  }
}

std::variant<SentFile, nlohmann::json> read_sent_file(const nlohmann::json& args, std::string_view fallback,
                                                      const EffectLimits& limits) {
  std::string name = sent_file_name(arg_text(args, "name").value_or(std::string(fallback)), fallback);
  auto b64 = arg_text(args, "b64");
  if (!b64) return nlohmann::json{{"error", "no data"}};
  auto bytes = base64_decode(*b64);
  if (!bytes) return nlohmann::json{{"error", "bad data"}};
  if (bytes->size() > limits.direct_transfer_bytes) {
    return nlohmann::json{{"error", fmt::format("over the {} direct-transfer limit; use resumable transfer instead",
                                                format_byte_size(limits.direct_transfer_bytes))}};
  }
  return SentFile{std::move(name), std::move(*bytes)};
}

nlohmann::json fleet_op_write(const nlohmann::json& args, const EffectLimits& limits) {
  auto sent = read_sent_file(args, "file", limits);
  if (auto* error = std::get_if<nlohmann::json>(&sent)) return std::move(*error);
  const SentFile& file = std::get<SentFile>(sent);
  const fs::path folder = received_files_dir();
  if (!refuse_agent_path(folder)) return {{"error", "the agent's own data can't be written"}};
  std::error_code ec;
  fs::create_directories(folder, ec);
  return write_new_file(folder, file.name, file.bytes);
}

nlohmann::json fleet_op_rename(const nlohmann::json& args) {
  const std::string path = arg_text(args, "path").value_or("");
  const std::string name = arg_text(args, "name").value_or("");
  if (path.empty()) return {{"error", "no path"}};
  auto resolved = path_within_home(path);
  if (!resolved) return {{"error", "that item is outside your home folder"}};
  std::error_code ec;
  if (auto home = path_within_home(home_dir()); home && *home == *resolved) {
    return {{"error", "the home folder itself can't be renamed"}};
  }
  // Renaming the agent's records would un-enroll it or forget which side
  // effects already ran; a folder that holds them would take them along.
  if (!refuse_agent_path(*resolved, true)) return {{"error", "the agent's own data can't be renamed"}};
  if (!fs::exists(*resolved, ec)) return {{"error", "not a file"}};
  auto renamed = check_new_name(*resolved, name);
  if (!renamed) return {{"error", renamed.error().message()}};
  return {{"ok", true}, {"path", path_text(*renamed)}, {"name", path_text(renamed->filename())}};
}

nlohmann::json fleet_op_clip(const nlohmann::json& args, const EffectLimits& limits) {
  auto text = arg_text(args, "text");
  if (!text) return {{"error", "no text"}};
  if (text->size() > limits.clip_max_bytes) return {{"error", "that's too much text for a clipboard"}};
  if (g_clip_outlives_process) {
    auto failed = clip_in_owner_process(*text);
    if (!failed.is_null()) return failed;
  } else if (auto written = platform::system_clipboard().write_text(*text); !written) {
    return {{"error", written.error().message()}};
  }
  size_t chars = 0;
  for (unsigned char c : utf8_lossy(*text)) chars += (c & 0xC0) != 0x80;
  return {{"ok", true}, {"chars", chars}};
}

}  // namespace kelvo::agent::fleet
