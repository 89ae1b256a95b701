#include "agent/files/upload_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "agent/files/file_errors.h"
#include "agent/files/unique_fd.h"
#include "agent/files/upload_names.h"
#include "common/env.h"
#include "common/json.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

using nlohmann::ordered_json;

struct Null {};
struct Other {};  // an object, an array, a boolean or a float: never a valid member here
using Value = std::variant<Null, std::uint64_t, std::int64_t, std::string, Other>;

// Reads one flat JSON object, refusing a key given twice. Nested values are
// skipped and recorded as Other.
class FlatObjectReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Null{}); }
  bool boolean(bool) override { return put(Other{}); }
  bool number_integer(number_integer_t v) override { return put(static_cast<std::int64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(static_cast<std::uint64_t>(v)); }
  bool number_float(number_float_t, const string_t&) override { return put(Other{}); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return put(Other{}); }
  bool start_object(std::size_t) override {
    if (depth_++ == 0) {
      is_object_ = true;
      return true;
    }
    return depth_ == 2 ? put(Other{}) : true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_++ == 0) return fail("the record is not an object");
    return depth_ == 2 ? put(Other{}) : true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (members_.count(k)) return fail(fmt::format("duplicate key \"{}\"", k));
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(json_reader_reason(ex.what()));
  }

  std::map<std::string, Value>& members() { return members_; }
  bool is_object() const { return is_object_; }
  const std::string& error() const { return error_; }

 private:
  bool put(Value v) {
    if (depth_ == 0) return fail("the record is not an object");
    if (depth_ == 1 || (depth_ == 2 && std::holds_alternative<Other>(v))) members_[key_] = std::move(v);
    return true;
  }
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  int depth_ = 0;
  bool is_object_ = false;
  std::string key_;
  std::map<std::string, Value> members_;
  std::string error_;
};

Error invalid(std::string_view why) { return make_error("invalid upload checkpoint: {}", why); }

// Takes the members of a record one by one; whatever is left over is an
// unknown key.
class Members {
 public:
  explicit Members(std::map<std::string, Value> m) : m_(std::move(m)) {}

  template <class T>
  Result<T> unsigned_int(const char* key, T max) {
    auto it = m_.find(key);
    if (it == m_.end()) return invalid(fmt::format("missing field `{}`", key));
    const auto* v = std::get_if<std::uint64_t>(&it->second);
    if (!v || *v > max) return invalid(fmt::format("invalid value for `{}`", key));
    T out = static_cast<T>(*v);
    m_.erase(it);
    return out;
  }
  Result<std::string> text(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end()) return invalid(fmt::format("missing field `{}`", key));
    auto* v = std::get_if<std::string>(&it->second);
    if (!v) return invalid(fmt::format("invalid value for `{}`", key));
    std::string out = std::move(*v);
    m_.erase(it);
    return out;
  }
  Result<std::optional<std::string>> optional_text(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end()) return std::optional<std::string>();
    if (std::holds_alternative<Null>(it->second)) {
      m_.erase(it);
      return std::optional<std::string>();
    }
    auto* v = std::get_if<std::string>(&it->second);
    if (!v) return invalid(fmt::format("invalid value for `{}`", key));
    std::optional<std::string> out = std::move(*v);
    m_.erase(it);
    return out;
  }
  Result<void> nothing_left() const {
    if (!m_.empty()) return invalid(fmt::format("unknown field `{}`", m_.begin()->first));
    return success();
  }

 private:
  std::map<std::string, Value> m_;
};

Result<Members> read_members(std::string_view text) {
  FlatObjectReader reader;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.is_object()) return invalid(reader.error().empty() ? "the record is not an object" : reader.error());
  return Members(std::move(reader.members()));
}

#define KELVO_TRY_ASSIGN(var, expr)   \
  {                                   \
    auto r_ = (expr);                 \
    if (!r_.ok()) return r_.error();  \
    var = std::move(r_).value();      \
  }

Result<std::string> dump_record(const ordered_json& j) {
  std::string text = j.dump();
  if (text.size() > kMaxUploadRecordBytes) return Error("upload checkpoint is too large");
  return text;
}

Result<std::string> read_record(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Error("upload state path is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUploadRecordBytes) return Error("upload checkpoint is too large");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return last_os_error();
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file grew after the size check.
    if (out.size() > kMaxUploadRecordBytes) return Error("upload checkpoint is too large");
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Deletes the id's checkpoint files except generation `keep`; true when one
// went. `dfd` is the store folder.
bool unlink_checkpoint_files(int dfd, std::string_view id, std::optional<std::uint64_t> keep) {
  DIR* d = ::fdopendir(::dup(dfd));
  if (!d) return false;
  bool removed = false;
  while (dirent* e = ::readdir(d)) {
    auto parsed = parse_checkpoint_name(e->d_name);
    if (!parsed || parsed->first != id || (keep && parsed->second == *keep)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) removed = true;
  }
  ::closedir(d);
  return removed;
}

bool absolute_with_file_name(const fs::path& p) {
  if (!p.is_absolute() || !p.has_filename()) return false;
  auto name = p.filename();
  return name != "." && name != "..";
}

}  // namespace

Result<std::string> serialize_checkpoint(const UploadCheckpoint& cp) {
  if (!is_valid_utf8(cp.dest.native())) return Error("path contains invalid UTF-8 characters");
  ordered_json j;
  j["version"] = cp.version;
  j["generation"] = cp.generation;
  j["id"] = cp.id;
  j["temp_name"] = cp.temp_name;
  j["dest"] = cp.dest.native();
  j["size"] = cp.size;
  j["written"] = cp.written;
  j["touched_ms"] = cp.touched_ms;
  j["source_sha256"] = cp.source_sha256 ? ordered_json(*cp.source_sha256) : ordered_json(nullptr);
  j["lease_owner"] = cp.lease_owner;
  j["finishing_sha256"] = cp.finishing_sha256 ? ordered_json(*cp.finishing_sha256) : ordered_json(nullptr);
  if (!is_valid_utf8(cp.id) || !is_valid_utf8(cp.temp_name) || !is_valid_utf8(cp.lease_owner))
    return Error("record text is not valid UTF-8");
  return dump_record(j);
}

Result<std::string> serialize_receipt(const UploadReceipt& r) {
  if (!is_valid_utf8(r.dest.native())) return Error("path contains invalid UTF-8 characters");
  if (!is_valid_utf8(r.id) || !is_valid_utf8(r.sha256)) return Error("record text is not valid UTF-8");
  ordered_json j;
  j["version"] = r.version;
  j["id"] = r.id;
  j["dest"] = r.dest.native();
  j["size"] = r.size;
  j["sha256"] = r.sha256;
  j["touched_ms"] = r.touched_ms;
  return dump_record(j);
}

Result<UploadCheckpoint> parse_checkpoint(std::string_view text) {
  auto members = read_members(text);
  if (!members.ok()) return members.error();
  Members& m = *members;
  UploadCheckpoint cp;
  std::string dest;
  KELVO_TRY_ASSIGN(cp.version, m.unsigned_int<std::uint32_t>("version", UINT32_MAX));
  KELVO_TRY_ASSIGN(cp.generation, m.unsigned_int<std::uint64_t>("generation", UINT64_MAX));
  KELVO_TRY_ASSIGN(cp.id, m.text("id"));
  KELVO_TRY_ASSIGN(cp.temp_name, m.text("temp_name"));
  KELVO_TRY_ASSIGN(dest, m.text("dest"));
  KELVO_TRY_ASSIGN(cp.size, m.unsigned_int<std::uint64_t>("size", UINT64_MAX));
  KELVO_TRY_ASSIGN(cp.written, m.unsigned_int<std::uint64_t>("written", UINT64_MAX));
  KELVO_TRY_ASSIGN(cp.touched_ms, m.unsigned_int<std::uint64_t>("touched_ms", UINT64_MAX));
  KELVO_TRY_ASSIGN(cp.source_sha256, m.optional_text("source_sha256"));
  KELVO_TRY_ASSIGN(cp.lease_owner, m.text("lease_owner"));
  KELVO_TRY_ASSIGN(cp.finishing_sha256, m.optional_text("finishing_sha256"));
  if (auto left = m.nothing_left(); !left.ok()) return left.error();
  cp.dest = dest;
  return cp;
}

Result<UploadReceipt> parse_receipt(std::string_view text) {
  auto members = read_members(text);
  if (!members.ok()) return members.error();
  Members& m = *members;
  UploadReceipt r;
  std::string dest;
  KELVO_TRY_ASSIGN(r.version, m.unsigned_int<std::uint32_t>("version", UINT32_MAX));
  KELVO_TRY_ASSIGN(r.id, m.text("id"));
  KELVO_TRY_ASSIGN(dest, m.text("dest"));
  KELVO_TRY_ASSIGN(r.size, m.unsigned_int<std::uint64_t>("size", UINT64_MAX));
  KELVO_TRY_ASSIGN(r.sha256, m.text("sha256"));
  KELVO_TRY_ASSIGN(r.touched_ms, m.unsigned_int<std::uint64_t>("touched_ms", UINT64_MAX));
  if (auto left = m.nothing_left(); !left.ok()) return left.error();
  r.dest = dest;
  return r;
}

Result<UploadCheckpoint> load_checkpoint(const fs::path& path) {
  auto text = read_record(path);
  if (!text.ok()) return text.error();
  return parse_checkpoint(*text);
}

Result<UploadReceipt> load_receipt(const fs::path& path) {
  auto text = read_record(path);
  if (!text.ok()) return text.error();
  return parse_receipt(*text);
}

Result<void> write_record_file(const fs::path& dir, const std::string& name, std::string_view text,
                               const UploadStepHook& hook) {
  const fs::path path = dir / name;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return last_os_error();
  if (hook) hook("record-created");
  bool ok = write_all(fd.get(), text);
  if (ok && hook) hook("record-written");
  ok = ok && ::fsync(fd.get()) == 0;
  int err = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return os_error(err);
  }
  if (hook) hook("record-synced");
  if (auto synced = sync_dir(dir); !synced.ok()) return synced.error();
  if (hook) hook("record-folder-synced");
  return success();
}

Result<UploadCheckpoint> write_upload_checkpoint(const fs::path& dir, const UploadCheckpoint& checkpoint,
                                                 const UploadStepHook& hook) {
  UploadCheckpoint cp = checkpoint;
  cp.version = 1;
  cp.generation = cp.generation == UINT64_MAX ? UINT64_MAX : cp.generation + 1;
  auto text = serialize_checkpoint(cp);
  if (!text.ok()) return text.error();
  if (auto w = write_record_file(dir, checkpoint_file_name(cp.id, cp.generation), *text, hook); !w.ok())
    return w.error();
  // No folder sync after these deletions: the new generation is already on
  // disk with its folder entry, and an older one that a crash brings back
  // loses to it at the next scan, which deletes it.
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)); dfd) {
    unlink_checkpoint_files(dfd.get(), cp.id, cp.generation);
  }
  if (hook) hook("old-generations-removed");
  return cp;
}

void remove_checkpoint_files(const fs::path& dir, std::string_view id, std::optional<std::uint64_t> keep) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dfd) return;
  if (unlink_checkpoint_files(dfd.get(), id, keep)) ::fsync(dfd.get());
}

fs::path receipt_path(const fs::path& dir, std::string_view id) { return dir / receipt_file_name(id); }

bool checkpoint_is_valid(const UploadCheckpoint& cp, std::string_view name_id, std::uint64_t name_generation,
                         std::uint64_t limit) {
  if (cp.version != 1) return false;
  if (cp.id != name_id || cp.generation != name_generation || !is_valid_upload_id(cp.id)) return false;
  if (!is_part_name(cp.temp_name)) return false;
  if (!absolute_with_file_name(cp.dest)) return false;
  if (!(cp.written <= cp.size && cp.size <= limit)) return false;
  if (cp.source_sha256 && !is_hex64(*cp.source_sha256)) return false;
  if (cp.finishing_sha256 && !is_hex64(*cp.finishing_sha256)) return false;
  return is_valid_lease_owner(cp.lease_owner);
}

bool receipt_is_valid(const UploadReceipt& r, std::string_view name_id, std::uint64_t limit) {
  if (r.version != 1) return false;
  if (r.id != name_id || !is_valid_upload_id(r.id)) return false;
  if (!absolute_with_file_name(r.dest)) return false;
  if (r.size > limit) return false;
  return is_hex64(r.sha256);
}

}  // namespace kelvo::agent
