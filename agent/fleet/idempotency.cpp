#include "agent/fleet/idempotency.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "agent/base/config.h"
#include "agent/fleet/canonical_json.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/json.h"
#include "platform/process.h"

namespace kelvo::agent::fleet {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kKeyRequired = "idempotencyKey is required for remote side effects";
constexpr std::string_view kUncertain = "this request already ran; its final result is unavailable";
constexpr std::string_view kConflict = "that idempotency key was already used for a different operation or payload";
constexpr std::string_view kLegacyNamespace = "legacy-server";
constexpr std::string_view kUnenrolledDevice = "unenrolled-device";
// A result larger than this is not one the store wrote (command output is capped).
constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

std::string os_text(int errnum) { return os_error_text(errnum) + " (os error " + std::to_string(errnum) + ")"; }

nlohmann::json error_value(std::string_view text) { return nlohmann::json{{"error", text}}; }

// A text member of 1..max bytes without NUL (a NUL would let two different
// key and namespace pairs hash alike).
enum class Bound { Ok, Absent, Refused };
Bound bounded_text(const nlohmann::json& args, const char* name, std::size_t max, std::string& out) {
  if (!args.is_object()) return Bound::Absent;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return Bound::Absent;
  const auto& text = it->get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return Bound::Refused;
  if (text.empty() || text.size() > max) return Bound::Absent;
  out = text;
  return Bound::Ok;
}

std::string default_device_part() {
  auto config = load_agent_config();
  if (!config) return std::string(kUnenrolledDevice);
  return config->device_id;
}

uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

fs::path temp_path_for(const fs::path& path) {
  return path.parent_path() /
         ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + uuid_v4());
}

void step(const std::function<void(StoreStep)>& after_step, StoreStep s) {
  if (after_step) after_step(s);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// The receipts folder, and the data folder above it when that is missing
// too, are private: results can hold command output.
Result<void> make_folder(const fs::path& folder) {
  if (folder == ".") return success();
  std::error_code ec;
  if (folder.has_parent_path() && !fs::exists(folder.parent_path(), ec)) {
    if (auto made = create_private_dir(folder.parent_path()); !made) return made;
  }
  return create_private_dir(folder);
}

}  // namespace

fs::path side_effect_receipts_dir() { return agent_config_dir() / "side-effect-receipts"; }

nlohmann::json idempotency_conflict_value() {
  return nlohmann::json{{"error", kConflict}, {"idempotencyConflict", true}};
}

nlohmann::json idempotency_binding(std::string_view op, const nlohmann::json& args) {
  nlohmann::json copy = args;
  if (copy.is_object()) {
    copy.erase("idempotencyKey");
    copy.erase("_idempotencyNamespace");
  }
  return nlohmann::json{{"schema", 2}, {"op", op}, {"requestSha256", sha256_hex(canonical_json(copy))}};
}

std::string idempotency_request_id(std::string_view device, std::string_view name_space, std::string_view key) {
  std::string text = "v2";
  text += '\0';
  text += device;
  text += '\0';
  text += name_space;
  text += '\0';
  text += key;
  return sha256_hex(text);
}

std::optional<nlohmann::json> read_side_effect_result(const fs::path& result_path, const nlohmann::json& binding) {
  auto text = read_file(result_path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto record = parse_json_strict(*text);
  if (!record || !record->is_object()) return std::nullopt;
  auto stored = record->find("binding");
  auto value = record->find("value");
  if (stored == record->end() || *stored != binding || value == record->end()) return std::nullopt;
  return *value;
}

void flush_dir(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::optional<ReserveError> reserve_side_effect(const fs::path& path, const nlohmann::json& record,
                                                const std::function<void(StoreStep)>& after_step) {
  const fs::path folder = folder_of(path);
  if (auto made = make_folder(folder); !made) return ReserveError{false, made.error().message()};
  const std::string text = to_wire(record);
  const fs::path temp = temp_path_for(path);
  platform::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return ReserveError{false, os_text(errno)};
  step(after_step, StoreStep::ReservationTempCreated);
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return ReserveError{false, os_text(saved)};
  }
  fd.reset();
  step(after_step, StoreStep::ReservationTempSynced);
  // The link appears complete and at once; it fails when a reservation is there.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  if (linked == 0) step(after_step, StoreStep::ReservationLinked);
  ::unlink(temp.c_str());
  if (linked != 0) return ReserveError{link_errno == EEXIST, os_text(link_errno)};
  step(after_step, StoreStep::ReservationTempRemoved);
  flush_dir(folder);
  step(after_step, StoreStep::ReservationFolderSynced);
  return std::nullopt;
}

Result<void> write_json_atomic(const fs::path& path, const nlohmann::json& value) {
  if (auto made = make_folder(folder_of(path)); !made) return made.error();
  return write_file_atomic(path, to_wire(value), 0600);
}

void purge_receipts(const fs::path& folder, const ReceiptLimits& limits) {
  struct Candidate {
    fs::path path;
    struct timespec modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const bool receipt = name.ends_with(".pending") || name.ends_with(".result") ||
                         name.find(".tmp-") != std::string::npos;
    if (!receipt || !is_valid_utf8(name)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    candidates.push_back({it->path(), st.st_mtim});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
  using std::chrono::nanoseconds;
  const auto cutoff = std::chrono::duration_cast<nanoseconds>(
      (std::chrono::system_clock::now() - limits.max_age).time_since_epoch());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const auto modified = std::chrono::seconds(c.modified.tv_sec) + nanoseconds(c.modified.tv_nsec);
    const bool too_old = modified < cutoff;
    if (i >= limits.keep_files || too_old) ::unlink(c.path.c_str());
  }
}

nlohmann::json run_idempotent(const IdempotencyStore& store, std::string_view op, const nlohmann::json& args,
                              const SideEffectWork& work) {
  std::string key;
  if (bounded_text(args, "idempotencyKey", store.limits.key_max_bytes, key) != Bound::Ok) {
    return error_value(kKeyRequired);
  }
  std::string name_space;
  switch (bounded_text(args, "_idempotencyNamespace", store.limits.namespace_max_bytes, name_space)) {
    case Bound::Ok: break;
    case Bound::Absent: name_space = kLegacyNamespace; break;
    case Bound::Refused: return error_value(kKeyRequired);
  }
  const std::string device = store.device_part ? store.device_part() : default_device_part();
  const std::string id = idempotency_request_id(device, name_space, key);
  const fs::path pending = store.folder / (id + ".pending");
  const fs::path result = store.folder / (id + ".result");
  const nlohmann::json binding = idempotency_binding(op, args);

  purge_receipts(store.folder, store.limits);

  struct stat st;
  if (::stat(result.c_str(), &st) == 0) {
    if (auto stored = read_side_effect_result(result, binding)) return *stored;
    return idempotency_conflict_value();
  }

  const nlohmann::json reservation{{"at", now_unix_ms()}, {"binding", binding}};
  if (auto failed = reserve_side_effect(pending, reservation, store.after_step)) {
    if (!failed->already_exists) {
      return error_value("could not reserve the idempotent operation: " + failed->message);
    }
    // Someone holds the reservation: a finished run, a run still going, or a
    // run that never finished. The work never runs a second time.
    if (auto stored = read_side_effect_result(result, binding)) return *stored;
    auto text = read_file(pending, kMaxRecordBytes);
    if (text) {
      auto record = parse_json_strict(*text);
      if (record && record->is_object()) {
        auto held = record->find("binding");
        if (held != record->end() && *held == binding) {
          return nlohmann::json{{"error", kUncertain}, {"completionUncertain", true}};
        }
      }
    }
    return idempotency_conflict_value();
  }

  nlohmann::json value = work();
  step(store.after_step, StoreStep::WorkDone);
  // A result that cannot be stored still answers this caller; repeats then
  // get the uncertain answer instead of a second run.
  if (write_json_atomic(result, nlohmann::json{{"binding", binding}, {"value", value}})) {
    step(store.after_step, StoreStep::ResultStored);
    flush_dir(store.folder);
    step(store.after_step, StoreStep::ResultFolderSynced);
  }
  return value;
}

nlohmann::json run_idempotent(std::string_view op, const nlohmann::json& args, const SideEffectWork& work,
                              std::optional<fs::path> folder) {
  IdempotencyStore store;
  store.folder = folder ? std::move(*folder) : side_effect_receipts_dir();
  return run_idempotent(store, op, args, work);
}

}  // namespace kelvo::agent::fleet
