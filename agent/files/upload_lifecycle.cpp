#include "agent/files/upload_lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/upload_names.h"
#include "common/saturating.h"

namespace kelvo::agent {
namespace fs = std::filesystem;
namespace {

struct Op {
  explicit Op(UploadStore& s) : store(s), guard(s.mutex), now(s.now_ms()), limit(upload_size_limit()) {}
  UploadStore& store;
  std::lock_guard<std::mutex> guard;
  std::uint64_t now;
  std::uint64_t limit;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Moves the finished partial file onto its destination in one rename, so the
// destination is at every moment the old file or the whole new one. Across
// file systems the data is copied to a temporary name beside the
// destination, flushed, and renamed there; the partial file goes last.
Result<void> move_into_place(UploadStore& store, int part_fd, const std::string& temp_name, int dest_dir_fd,
                             const fs::path& dest) {
  auto store_dir = open_dir_nofollow(store.dir);
  if (!store_dir.ok()) return store_dir.error();
  const std::string name = dest.filename().native();
  if (::renameat(store_dir->get(), temp_name.c_str(), dest_dir_fd, name.c_str()) == 0) {
    store.step("renamed");
    if (auto s = sync_dir_fd(dest_dir_fd); !s.ok()) return s.error();
    return sync_dir_fd(store_dir->get());
  }
  if (errno != EXDEV) return last_os_error();

  UniqueFd copy(::openat(dest_dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return last_os_error();
  auto fail = [&](int err) {
    copy.reset();
    ::unlinkat(dest_dir_fd, temp_name.c_str(), 0);
    return os_error(err);
  };
  if (::lseek(part_fd, 0, SEEK_SET) != 0) return fail(errno);
  std::vector<char> buffer(65536);
  while (true) {
    ssize_t n = ::read(part_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (!write_all(copy.get(), buffer.data(), static_cast<std::size_t>(n))) return fail(errno);
  }
  store.step("copied");
  if (::fsync(copy.get()) != 0) return fail(errno);
  if (copy.close() != 0) return fail(errno);
  store.step("copy-synced");
  if (::renameat(dest_dir_fd, temp_name.c_str(), dest_dir_fd, name.c_str()) != 0) return fail(errno);
  store.step("renamed");
  if (auto s = sync_dir_fd(dest_dir_fd); !s.ok()) return s.error();
  if (::unlinkat(store_dir->get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) return last_os_error();
  return sync_dir_fd(store_dir->get());
}

}  // namespace

Result<UploadLease> begin_upload(UploadStore& store, std::optional<std::string_view> id_arg, const fs::path& dest_arg,
                                 std::uint64_t size, bool resumable, std::optional<std::uint64_t> offset,
                                 std::optional<std::string_view> sha256_arg, std::string_view owner_arg) {
  Op op(store);
  if (size > op.limit) return Error("upload exceeds per-file quota");
  if (id_arg && !is_valid_upload_id(*id_arg)) return Error("invalid upload resume id");
  if (!is_valid_lease_owner(owner_arg)) return Error("invalid upload lease owner");
  if (!id_arg && resumable) return Error("resumable upload requires a stable id");
  auto sha256 = normalize_whole_file_sha256(sha256_arg, resumable);
  if (!sha256.ok()) return sha256.error();
  const std::string owner(owner_arg);
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  auto dest = check_upload_destination(store.roots, dest_arg);
  if (!dest.ok()) return dest.error();
  if (resumable) {
    auto claimed = claim_upload(store, std::string(*id_arg), *dest, size, offset, *sha256, owner, op.now);
    if (!claimed.ok()) return claimed.error();
    if (*claimed) return std::move(**claimed);
  }
  if (offset && *offset != 0) return Error("upload resume id is unknown or expired");
  if (store.checkpoints.size() >= store.limits.max_checkpoints)
    return Error("too many interrupted uploads are awaiting resume");
  std::uint64_t total = 0;
  for (const auto& [_, cp] : store.checkpoints) total = saturating_add(total, cp.size);
  if (saturating_add(total, size) > op.limit) return Error("resumable upload quota is full");
  const std::string id = id_arg ? std::string(*id_arg) : new_upload_id();
  if (store.checkpoints.count(id) || store.receipts.count(id))
    return Error("upload id already belongs to another transfer");

  const std::string temp_name = ".kelvo-upload-" + uuid_v4() + ".part";
  const fs::path part = store.dir / temp_name;
  UniqueFd fd(::open(part.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return last_os_error();
  if (auto locked = try_lock_exclusive(fd.get()); !locked.ok())
    return make_error("upload is already leased: {}", locked.error().message());
  UploadCheckpoint cp;
  cp.id = id;
  cp.temp_name = temp_name;
  cp.dest = *dest;
  cp.size = size;
  cp.touched_ms = op.now;
  cp.source_sha256 = *sha256;
  cp.lease_owner = owner;
  auto written = write_upload_checkpoint(store.dir, cp, store.step_hook);
  if (!written.ok()) {
    fd.reset();
    ::unlink(part.c_str());
    return written.error();
  }
  store.checkpoints[id] = *written;
  return UploadLease{id, part, *dest, std::move(fd), size, 0};
}

Result<std::optional<UploadLease>> resume_upload(UploadStore& store, std::string_view id, const fs::path& dest_arg,
                                                 std::uint64_t size, std::optional<std::uint64_t> offset,
                                                 std::optional<std::string_view> sha256_arg,
                                                 std::string_view owner) {
  Op op(store);
  if (size > op.limit) return Error("upload exceeds per-file quota");
  if (!is_valid_upload_id(id)) return Error("invalid upload resume id");
  if (!is_valid_lease_owner(owner)) return Error("invalid upload lease owner");
  auto sha256 = normalize_whole_file_sha256(sha256_arg, true);
  if (!sha256.ok()) return sha256.error();
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  auto dest = check_upload_destination(store.roots, dest_arg);
  if (!dest.ok()) return dest.error();
  auto claimed = claim_upload(store, std::string(id), *dest, size, offset, *sha256, std::string(owner), op.now);
  if (!claimed.ok()) return claimed.error();
  if (*claimed) return std::move(*claimed);
  if (offset && *offset != 0) return Error("upload resume id is unknown or expired");
  return std::optional<UploadLease>();
}

Result<void> commit_upload(UploadStore& store, std::string_view id_arg, std::string_view owner, std::uint64_t from,
                           std::uint64_t to) {
  Op op(store);
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  const std::string id(id_arg);
  if (auto r = store.receipts.find(id); r != store.receipts.end()) {
    auto lease = store.receipt_leases.find(id);
    if (lease != store.receipt_leases.end() && lease->second == owner && from == r->second.size &&
        to == r->second.size)
      return success();
    return Error("completed upload lease mismatch");
  }
  auto c = store.checkpoints.find(id);
  if (c == store.checkpoints.end()) return Error("upload resume id expired");
  UploadCheckpoint cp = c->second;
  if (cp.lease_owner != owner) return Error("upload lease belongs to another session");
  if (from != cp.written || to > cp.size) return Error("upload checkpoint is out of sequence");
  auto fd = open_upload_file(store.dir / cp.temp_name, false);
  if (!fd.ok()) return fd.error();
  if (::fsync(fd->get()) != 0) return last_os_error();
  store.step("partial-synced");
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return last_os_error();
  if (static_cast<std::uint64_t>(st.st_size) != to)
    return Error("partial upload length does not match the committed offset");
  cp.written = to;
  cp.touched_ms = op.now;
  cp.finishing_sha256.reset();
  auto written = write_upload_checkpoint(store.dir, cp, store.step_hook);
  if (!written.ok()) return written.error();
  store.checkpoints[id] = *written;
  return success();
}

Result<FinishedUpload> finish_upload(UploadStore& store, std::string_view id_arg, std::string_view owner,
                                     std::optional<std::string_view> sha256_arg) {
  Op op(store);
  auto sha256 = normalize_whole_file_sha256(sha256_arg, false);
  if (!sha256.ok()) return sha256.error();
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  const std::string id(id_arg);
  if (auto r = store.receipts.find(id); r != store.receipts.end()) {
    const UploadReceipt receipt = r->second;
    auto lease = store.receipt_leases.find(id);
    if (lease == store.receipt_leases.end() || lease->second != owner) return Error("completed upload lease mismatch");
    if (*sha256 && **sha256 != receipt.sha256) return Error("upload checksum binding changed");
    auto digest = sha256_path(receipt.dest);
    if (!digest.ok()) return digest.error();
    if (sha256_hex(*digest) != receipt.sha256) return Error("completed upload no longer matches its receipt");
    store.receipt_leases.erase(id);
    return FinishedUpload{receipt.dest, *digest};
  }
  auto c = store.checkpoints.find(id);
  if (c == store.checkpoints.end()) return Error("upload resume id expired");
  UploadCheckpoint cp = c->second;
  if (cp.lease_owner != owner) return Error("upload lease belongs to another session");
  if (cp.source_sha256 != *sha256) return Error("upload checksum binding changed");
  if (cp.written != cp.size) return make_error("upload ended at {} of {} bytes", cp.written, cp.size);
  const fs::path part = store.dir / cp.temp_name;
  auto fd = open_upload_file(part, false);
  if (!fd.ok()) return fd.error();
  if (auto locked = try_lock_exclusive(fd->get()); !locked.ok())
    return make_error("upload is still leased: {}", locked.error().message());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return last_os_error();
  if (static_cast<std::uint64_t>(st.st_size) != cp.written)
    return Error("partial upload length no longer matches its checkpoint");
  if (::fsync(fd->get()) != 0) return last_os_error();
  if (::lseek(fd->get(), 0, SEEK_SET) != 0) return last_os_error();
  auto digest = sha256_file(fd->get());
  if (!digest.ok()) return digest.error();
  const std::string hex = sha256_hex(*digest);
  store.step("hashed");
  if (*sha256 && hex != **sha256) {
    if (::ftruncate(fd->get(), 0) != 0 || ::fsync(fd->get()) != 0) return last_os_error();
    cp.written = 0;
    cp.touched_ms = op.now;
    cp.finishing_sha256.reset();
    auto reset = write_upload_checkpoint(store.dir, cp, store.step_hook);
    if (!reset.ok()) return reset.error();
    store.checkpoints[id] = *reset;
    return Error("whole-file SHA-256 mismatch; upload reset");
  }
  cp.finishing_sha256 = hex;
  cp.touched_ms = op.now;
  auto marked = write_upload_checkpoint(store.dir, cp, store.step_hook);
  if (!marked.ok()) return marked.error();
  store.checkpoints[id] = *marked;
  cp = *marked;
  auto dest_dir = check_checkpoint_destination(store.roots, cp.dest);
  if (!dest_dir.ok()) return dest_dir.error();
  if (auto moved = move_into_place(store, fd->get(), cp.temp_name, dest_dir->get(), cp.dest); !moved.ok())
    return moved.error();
  fd->reset();
  UploadReceipt receipt{1, id, cp.dest, cp.size, hex, op.now};
  if (auto w = write_upload_receipt(store, receipt); !w.ok()) return w.error();
  store.checkpoints.erase(id);
  remove_checkpoint_files(store.dir, id, std::nullopt);
  store.step("checkpoints-removed");
  return FinishedUpload{cp.dest, *digest};
}

Result<void> discard_upload(UploadStore& store, std::string_view id_arg, std::string_view owner) {
  Op op(store);
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  const std::string id(id_arg);
  if (store.receipts.count(id)) {
    store.receipt_leases.erase(id);
    return success();
  }
  auto c = store.checkpoints.find(id);
  if (c == store.checkpoints.end()) return success();
  if (c->second.lease_owner != owner) return Error("upload lease belongs to another session");
  if (::unlink((store.dir / c->second.temp_name).c_str()) != 0 && errno != ENOENT) return last_os_error();
  store.checkpoints.erase(c);
  remove_checkpoint_files(store.dir, id, std::nullopt);
  return success();
}

Result<bool> abort_stored_upload(UploadStore& store, std::string_view id_arg) {
  Op op(store);
  if (!is_valid_upload_id(id_arg)) return Error("invalid upload resume id");
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  const std::string id(id_arg);
  if (store.receipts.count(id)) return false;
  auto c = store.checkpoints.find(id);
  if (c == store.checkpoints.end()) return false;
  auto gone = remove_part_unless_leased(store.dir / c->second.temp_name);
  if (!gone.ok()) return gone.error();
  if (!*gone) return Error("upload checkpoint is still leased");
  store.checkpoints.erase(c);
  remove_checkpoint_files(store.dir, id, std::nullopt);
  return true;
}

Result<std::uint64_t> upload_offset(UploadStore& store, std::string_view id_arg) {
  Op op(store);
  if (!is_valid_upload_id(id_arg)) return Error("invalid upload resume id");
  if (auto opened = open_upload_store(store, op.limit, op.now); !opened.ok()) return opened.error();
  const std::string id(id_arg);
  if (auto r = store.receipts.find(id); r != store.receipts.end()) return r->second.size;
  if (auto c = store.checkpoints.find(id); c != store.checkpoints.end()) return c->second.written;
  return std::uint64_t{0};
}

}  // namespace kelvo::agent
