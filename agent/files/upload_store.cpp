#include "agent/files/upload_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/protected_paths.h"
#include "agent/files/upload_names.h"
#include "common/env.h"
#include "common/saturating.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

Result<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return last_os_error();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

Result<void> make_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  return success();
}

Error not_private() { return Error("upload checkpoint directory is not a private directory"); }

// The folder must be a real folder owned by this user that nobody else can
// enter: the records it holds name files and carry digests.
Result<void> check_private_dir(const fs::path& p) {
  struct stat st{};
  if (!lstat_ok(p, st)) return last_os_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return not_private();
  return success();
}

Result<Sha256Digest> hash_file_at(const fs::path& path) { return sha256_path(path); }

Result<void> full_scan(UploadStore& store, std::uint64_t limit, std::uint64_t now) {
  auto names = list_names(store.dir);
  if (!names.ok()) return names.error();
  struct FoundCheckpoint {
    UploadCheckpoint cp;
    fs::path path;
  };
  struct FoundReceipt {
    UploadReceipt r;
    fs::path path;
  };
  std::unordered_map<std::string, FoundCheckpoint> found_checkpoints;
  std::vector<FoundReceipt> found_receipts;
  for (const auto& name : *names) {
    const fs::path path = store.dir / name;
    if (auto parsed = parse_checkpoint_name(name)) {
      auto cp = load_checkpoint(path);
      if (!cp.ok() || !checkpoint_is_valid(*cp, parsed->first, parsed->second, limit)) {
        ::unlink(path.c_str());
        continue;
      }
      const std::string id = cp->id;
      auto it = found_checkpoints.find(id);
      if (it == found_checkpoints.end() || it->second.cp.generation < cp->generation)
        found_checkpoints[id] = FoundCheckpoint{std::move(*cp), path};
    } else if (auto id = parse_receipt_name(name)) {
      auto r = load_receipt(path);
      if (!r.ok() || !receipt_is_valid(*r, *id, limit)) {
        ::unlink(path.c_str());
        continue;
      }
      found_receipts.push_back(FoundReceipt{std::move(*r), path});
    }
  }

  store.receipts.clear();
  store.receipt_leases.clear();
  std::stable_sort(found_receipts.begin(), found_receipts.end(),
                   [](const auto& a, const auto& b) { return a.r.touched_ms > b.r.touched_ms; });
  for (auto& f : found_receipts) {
    struct stat st{};
    bool keep = is_fresh(store.limits, f.r.touched_ms, now) &&
                check_checkpoint_destination(store.roots, f.r.dest).ok() && lstat_ok(f.r.dest, st) &&
                !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == f.r.size &&
                store.receipts.size() < store.limits.max_receipts;
    if (keep) {
      store.receipts[f.r.id] = std::move(f.r);
    } else {
      ::unlink(f.path.c_str());
    }
  }

  store.checkpoints.clear();
  std::vector<UploadCheckpoint> sorted;
  for (auto& [id, f] : found_checkpoints) sorted.push_back(std::move(f.cp));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.touched_ms > b.touched_ms; });
  std::uint64_t total = 0;
  for (auto& cp : sorted) {
    const fs::path part = store.dir / cp.temp_name;
    if (store.receipts.count(cp.id)) {
      ::unlink(part.c_str());
      remove_checkpoint_files(store.dir, cp.id, std::nullopt);
      continue;
    }
    struct stat st{};
    if (cp.finishing_sha256 && ::stat(part.c_str(), &st) != 0) {
      (void)complete_finishing_checkpoint(store, cp, now);
      remove_checkpoint_files(store.dir, cp.id, std::nullopt);
      continue;
    }
    auto keep = [&]() -> bool {
      if (!is_fresh(store.limits, cp.touched_ms, now)) return false;
      if (!check_checkpoint_destination(store.roots, cp.dest).ok()) return false;
      if (!lstat_ok(part, st) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
      auto length = static_cast<std::uint64_t>(st.st_size);
      if (!(cp.written <= length && length <= cp.size)) return false;
      if (length > cp.written) {
        // Bytes past the last commit were never vouched for: cut them back.
        auto fd = open_upload_file(part, false);
        if (!fd.ok() || ::ftruncate(fd->get(), static_cast<off_t>(cp.written)) != 0 || ::fsync(fd->get()) != 0)
          return false;
      }
      if (store.checkpoints.size() >= store.limits.max_checkpoints) return false;
      return saturating_add(total, cp.size) <= limit;
    }();
    if (keep) {
      remove_checkpoint_files(store.dir, cp.id, cp.generation);
      total = saturating_add(total, cp.size);
      store.checkpoints[cp.id] = std::move(cp);
    } else {
      (void)remove_part_unless_leased(part);
      remove_checkpoint_files(store.dir, cp.id, std::nullopt);
    }
  }
  if (auto swept = sweep_orphan_parts(store); !swept.ok()) return swept.error();
  store.scanned = true;
  return success();
}

Result<void> refresh(UploadStore& store, std::uint64_t limit, std::uint64_t now) {
  std::vector<std::string> stale;
  for (const auto& [id, cp] : store.checkpoints)
    if (!is_fresh(store.limits, cp.touched_ms, now)) stale.push_back(id);
  for (const auto& id : stale) {
    auto gone = remove_part_unless_leased(store.dir / store.checkpoints[id].temp_name);
    if (!gone.ok()) return gone.error();
    if (*gone) {
      store.checkpoints.erase(id);
      remove_checkpoint_files(store.dir, id, std::nullopt);
    }
  }
  stale.clear();
  for (const auto& [id, r] : store.receipts)
    if (!is_fresh(store.limits, r.touched_ms, now)) stale.push_back(id);
  for (const auto& id : stale) {
    store.receipts.erase(id);
    store.receipt_leases.erase(id);
    ::unlink(receipt_path(store.dir, id).c_str());
  }
  if (auto swept = sweep_orphan_parts(store); !swept.ok()) return swept.error();
  std::uint64_t total = 0;
  for (const auto& [id, cp] : store.checkpoints) total = saturating_add(total, cp.size);
  if (total > limit) return Error("resumable upload quota is full");
  return success();
}

}  // namespace

UploadStore::UploadStore(fs::path home, std::optional<fs::path> print_spool, std::vector<fs::path> excluded)
    : dir(home / ".kelvo" / "uploads"), now_ms(system_now_ms) {
  roots.roots.push_back(home);
  if (print_spool) roots.roots.push_back(*print_spool);
  roots.excluded = std::move(excluded);
  roots.excluded.push_back(dir);
}

UploadStore& upload_store() {
  static UploadStore* store = [] {
    std::optional<fs::path> spool;
    if (auto temp = platform::private_temp_dir(); temp.ok()) spool = *temp / "Kelvo-print";
    return new UploadStore(home_dir(), spool, agent_folders());
  }();
  return *store;
}

std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_fresh(const UploadStoreLimits& limits, std::uint64_t t, std::uint64_t now) {
  if (t > saturating_add(now, limits.future_ms)) return false;
  std::uint64_t age = t > now ? 0 : now - t;
  return age <= limits.max_age_ms;
}

Result<void> open_upload_store(UploadStore& store, std::uint64_t limit, std::uint64_t now) {
  const fs::path base = store.dir.parent_path();
  if (base.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(base.parent_path(), ec);
    if (ec) return make_error("{} (os error {})", ec.message(), ec.value());
  }
  if (auto made = make_private_dir(base); !made.ok()) return made.error();
  if (auto made = make_private_dir(store.dir); !made.ok()) return made.error();
  if (auto priv = check_private_dir(store.dir); !priv.ok()) return priv.error();
  std::error_code ec;
  fs::path canonical = fs::canonical(store.dir, ec);
  if (ec) return make_error("{} (os error {})", ec.message(), ec.value());
  store.dir = canonical;
  if (!store.lock_file) {
    UniqueFd fd(::open((store.dir / ".kelvo-upload-store.lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return last_os_error();
    if (auto locked = try_lock_exclusive(fd.get()); !locked.ok())
      return make_error("another Kelvo process is using the upload checkpoint store: {}", locked.error().message());
    store.lock_file = std::move(fd);
  }
  return store.scanned ? refresh(store, limit, now) : full_scan(store, limit, now);
}

Result<std::optional<UploadLease>> claim_upload(UploadStore& store, const std::string& id, const fs::path& dest,
                                                std::uint64_t size, std::optional<std::uint64_t> offset,
                                                const std::optional<std::string>& sha256, const std::string& owner,
                                                std::uint64_t now) {
  for (int round = 0; round < 2; ++round) {
    if (auto r = store.receipts.find(id); r != store.receipts.end()) {
      const UploadReceipt receipt = r->second;
      std::optional<std::string> stored = receipt.sha256;
      if (auto bound = check_upload_binding(receipt.dest, receipt.size, stored, dest, size, sha256); !bound.ok())
        return bound.error();
      if (offset && *offset != receipt.size) return make_error("resume offset is {}, not {}", *offset, receipt.size);
      auto digest = hash_file_at(receipt.dest);
      if (!digest.ok()) return digest.error();
      if (sha256_hex(*digest) != receipt.sha256) return Error("completed upload no longer matches its receipt");
      const fs::path path = receipt_path(store.dir, id);
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return last_os_error();
      if (auto locked = try_lock_exclusive(fd.get()); !locked.ok())
        return make_error("upload is already leased: {}", locked.error().message());
      store.receipt_leases[id] = owner;
      return std::optional<UploadLease>(UploadLease{id, path, dest, std::move(fd), size, size});
    }
    auto c = store.checkpoints.find(id);
    if (c == store.checkpoints.end()) return std::optional<UploadLease>();
    UploadCheckpoint cp = c->second;
    const fs::path part = store.dir / cp.temp_name;
    struct stat st{};
    if (cp.finishing_sha256 && ::stat(part.c_str(), &st) != 0) {
      if (auto done = complete_finishing_checkpoint(store, cp, now); !done.ok()) return done.error();
      store.checkpoints.erase(id);
      remove_checkpoint_files(store.dir, id, std::nullopt);
      continue;  // the new receipt answers
    }
    if (auto bound = check_upload_binding(cp.dest, cp.size, cp.source_sha256, dest, size, sha256); !bound.ok())
      return bound.error();
    if (offset && *offset != cp.written) return make_error("resume offset is {}, not {}", *offset, cp.written);
    auto fd = open_upload_file(part, true);
    if (!fd.ok()) return fd.error();
    if (auto locked = try_lock_exclusive(fd->get()); !locked.ok())
      return make_error("upload is already leased: {}", locked.error().message());
    if (::fstat(fd->get(), &st) != 0) return last_os_error();
    if (static_cast<std::uint64_t>(st.st_size) != cp.written)
      return Error("partial upload length no longer matches its checkpoint");
    cp.lease_owner = owner;
    cp.touched_ms = now;
    auto written = write_upload_checkpoint(store.dir, cp, store.step_hook);
    if (!written.ok()) return written.error();
    store.checkpoints[id] = *written;
    return std::optional<UploadLease>(UploadLease{id, part, dest, std::move(*fd), size, cp.written});
  }
  return std::optional<UploadLease>();
}

Result<void> complete_finishing_checkpoint(UploadStore& store, const UploadCheckpoint& cp, std::uint64_t now) {
  if (auto checked = check_checkpoint_destination(store.roots, cp.dest); !checked.ok()) return checked.error();
  if (!cp.finishing_sha256) return Error("checkpoint is not finishing");
  struct stat st{};
  if (::lstat(cp.dest.c_str(), &st) != 0) return last_os_error();
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Error("upload state path is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) != cp.size) return Error("finished upload size changed");
  auto digest = hash_file_at(cp.dest);
  if (!digest.ok()) return digest.error();
  auto expected = normalize_whole_file_sha256(*cp.finishing_sha256, true);
  if (!expected.ok() || sha256_hex(*digest) != **expected) return Error("finished upload checksum changed");
  UploadReceipt receipt{1, cp.id, cp.dest, cp.size, **expected, now};
  return write_upload_receipt(store, receipt);
}

Result<void> write_upload_receipt(UploadStore& store, const UploadReceipt& receipt) {
  const fs::path path = receipt_path(store.dir, receipt.id);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    auto loaded = load_receipt(path);
    if (loaded.ok() && loaded->version == receipt.version && loaded->id == receipt.id &&
        loaded->dest == receipt.dest && loaded->size == receipt.size && loaded->sha256 == receipt.sha256) {
      store.receipts[receipt.id] = *loaded;
      return success();
    }
    ::unlink(path.c_str());
  }
  auto text = serialize_receipt(receipt);
  if (!text.ok()) return text.error();
  if (auto w = write_record_file(store.dir, receipt_file_name(receipt.id), *text, store.step_hook); !w.ok())
    return w.error();
  store.receipts[receipt.id] = receipt;
  return success();
}

Result<void> sweep_orphan_parts(UploadStore& store) {
  std::unordered_set<std::string> live;
  for (const auto& [id, cp] : store.checkpoints) live.insert(cp.temp_name);
  auto names = list_names(store.dir);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    if (!is_part_name(name) || live.count(name)) continue;
    auto gone = remove_part_unless_leased(store.dir / name);
    if (!gone.ok()) return gone.error();
  }
  return success();
}

std::string new_upload_id() { return uuid_v4(); }

}  // namespace kelvo::agent
