#include "agent/fleet/print_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/files/files_helpers.h"
#include "agent/files/protected_paths.h"
#include "agent/fleet/effect_errors.h"
#include "agent/fleet/fleet_args.h"
#include "agent/fleet/open_write.h"
#include "common/debug_text.h"
#include "common/json.h"
#include "common/log.h"
#include "common/unicode_space.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kMaxCopies = 99;

bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

class FleetPrintSpool final : public PrintSpool {
 public:
  fs::path print_spool_dir() override { return agent::print_spool_dir(); }
  void sweep_print_spool() override { agent::sweep_print_spool(); }
};

// Where a viewer's file may be printed from: the spool, or home without the
// agent's own folders.
bool printable_location(const fs::path& resolved) {
  std::error_code ec;
  const fs::path spool = fs::weakly_canonical(print_spool_dir(), ec);
  if (!ec && within(resolved, spool)) return true;
  auto in_home = path_within_home(resolved);
  return in_home && refuse_agent_path(*in_home);
}

// Spool file: created O_EXCL|O_NOFOLLOW 0600 at the first free counted name.
Result<fs::path> store_in_spool(const fs::path& folder, const std::string& name, std::string_view bytes) {
  std::string stem = name, ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (uint32_t n = 0; n <= 9999; ++n) {
    const fs::path target = n == 0 ? folder / name : folder / fmt::format("{} ({}){}", stem, n, ext);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error(fleet::system_error_text(errno));
    }
    std::string_view rest = bytes;
    int error = 0;
    while (!rest.empty()) {
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
    ::close(fd);
    if (error) {
      ::unlink(target.c_str());
      return Error(fleet::system_error_text(error));
    }
    return target;
  }
  return Error(fleet::system_error_text(EEXIST));
}

}  // namespace

fs::path print_spool_dir() {
  auto temp = platform::private_temp_dir();
  return (temp ? *temp : fs::temp_directory_path()) / "Kelvo-print";
}

void sweep_print_spool(std::chrono::seconds age) {
  std::error_code ec;
  fs::directory_iterator it(print_spool_dir(), ec);
  if (ec) return;
  const auto limit = fs::file_time_type::clock::now() - age;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    const auto written = entry.last_write_time(e);
    if (e || written >= limit) continue;
    fs::remove(entry.path(), e);
  }
}

std::shared_ptr<PrintSpool> fleet_print_spool() { return std::make_shared<FleetPrintSpool>(); }

Result<std::string> print_file(const fs::path& path, const std::string& printer, uint32_t copies,
                               const fleet::EffectLimits& limits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is not a file", path_text(path)));
  }
  std::vector<std::string> argv = {"lp"};
  if (!printer.empty()) argv.insert(argv.end(), {"-d", printer});
  argv.insert(argv.end(), {"-n", std::to_string(std::clamp<uint32_t>(copies, 1, kMaxCopies)), "--", path.string()});
  platform::RunOptions options;
  options.spawn.stdout_to = platform::ChildOutput::Discard;
  options.spawn.stderr_to = platform::ChildOutput::Capture;
  options.timeout = limits.print_wait;
  options.capture_limit = 65536;
  auto run = platform::run_process(argv, options);
  if (!run) return Error(run.error().message());
  if (!run->status.success()) return Error(std::string(trim_unicode_white_space(utf8_lossy(run->err))));
  return std::string("sent to the printer");
}

void print_received_file(const ReceivedPrint& job, const std::function<void(std::string)>& send,
                         const fleet::EffectLimits& limits) {
  fs::path path = job.path;
  if (auto joined = safe_join(home_dir(), job.path); joined && fs::path(job.path).is_relative()) path = *joined;

  Result<std::string> printed = Error("");
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    printed = Error(fmt::format("{} is not a file", path_text(path)));
  } else if (!printable_location(resolved)) {
    printed = Error(fmt::format("{} is not a file this computer received or keeps in your home folder",
                                path_text(path)));
  } else {
    printed = print_file(resolved, job.printer, job.copies, limits);
  }

  if (job.cleanup) {
    const fs::path spool = fs::weakly_canonical(print_spool_dir(), ec);
    if (!ec && within(fs::weakly_canonical(path, ec), spool)) {
      LOG_INFO("tq_agent::printing", "print spool {} left for the next sweep", clip_wire_text(path_text(path)));
    }
  }
  nlohmann::json answer;
  if (printed) {
    LOG_INFO("tq_agent::printing", "session {}: printed {} -> {} ({})", job.session_label,
             clip_wire_text(path_text(path)), job.printer.empty() ? std::string("default") : clip_wire_text(job.printer),
             clip_wire_text(*printed));
    answer = {{"t", "print-result"}, {"ok", true}, {"state", "unknown"}, {"info", "Sent to the printer."}};
  } else {
    LOG_WARN("tq_agent::printing", "session {}: print failed: {}", job.session_label,
             clip_wire_text(printed.error().message()));
    answer = {{"t", "print-result"}, {"ok", false}, {"error", printed.error().message()}};
  }
  send(to_wire(answer));
}

namespace fleet {

nlohmann::json fleet_op_print(const nlohmann::json& args, const EffectLimits& limits) {
  auto sent = read_sent_file(args, "document", limits);
  if (auto* error = std::get_if<nlohmann::json>(&sent)) return std::move(*error);
  const SentFile& file = std::get<SentFile>(sent);
  auto temp = platform::private_temp_dir();
  if (!temp) return {{"error", temp.error().message()}};
  const fs::path spool = *temp / "Kelvo-print";
  if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) return {{"error", system_error_text(errno)}};
  sweep_print_spool(limits.spool_age);
  auto stored = store_in_spool(spool, file.name, file.bytes);
  if (!stored) return {{"error", stored.error().message()}};
  const uint64_t copies = arg_count(args, "copies").value_or(1);
  auto printed = print_file(*stored, arg_text(args, "printer").value_or(""),
                            static_cast<uint32_t>(std::min<uint64_t>(copies, UINT32_MAX)), limits);
  if (!printed) return {{"error", printed.error().message()}};
  return {{"ok", true}, {"state", "unknown"}, {"detail", "Sent to the printer."}, {"name", file.name}};
}

}  // namespace fleet
}  // namespace kelvo::agent
