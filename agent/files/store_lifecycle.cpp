// Upload reception on the process's upload store.
#include "agent/files/upload_lifecycle.h"
#include "agent/files/upload_services.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

UploadLeaseHandle handle_of(UploadLease lease) {
  return UploadLeaseHandle{std::move(lease.id), std::move(lease.path), std::move(lease.dest),
                           std::move(lease.file), lease.size, lease.offset};
}

class StoreLifecycle final : public UploadLifecycle {
 public:
  explicit StoreLifecycle(UploadStore& store) : store_(store) {}

  Result<UploadLeaseHandle> begin_upload(std::optional<std::string> id, const fs::path& dest, uint64_t size,
                                         bool resumable, std::optional<uint64_t> offset,
                                         std::optional<std::string> sha256, const std::string& owner) override {
    auto lease = agent::begin_upload(store_, view_of(id), dest, size, resumable, offset, view_of(sha256), owner);
    if (!lease) return lease.error();
    return handle_of(std::move(*lease));
  }
  Result<std::optional<UploadLeaseHandle>> resume_upload(const std::string& id, const fs::path& dest, uint64_t size,
                                                         std::optional<uint64_t> offset,
                                                         std::optional<std::string> sha256,
                                                         const std::string& owner) override {
    auto lease = agent::resume_upload(store_, id, dest, size, offset, view_of(sha256), owner);
    if (!lease) return lease.error();
    if (!*lease) return std::optional<UploadLeaseHandle>();
    return std::optional<UploadLeaseHandle>(handle_of(std::move(**lease)));
  }
  Result<void> commit_upload(const std::string& id, const std::string& owner, uint64_t from, uint64_t to) override {
    return agent::commit_upload(store_, id, owner, from, to);
  }
  Result<FinishedUploadInfo> finish_upload(const std::string& id, const std::string& owner,
                                           std::optional<std::string> sha256) override {
    auto finished = agent::finish_upload(store_, id, owner, view_of(sha256));
    if (!finished) return finished.error();
    return FinishedUploadInfo{std::move(finished->dest), finished->sha256};
  }
  Result<void> discard_upload(const std::string& id, const std::string& owner) override {
    return agent::discard_upload(store_, id, owner);
  }
  Result<bool> abort_stored_upload(const std::string& id) override { return agent::abort_stored_upload(store_, id); }
  Result<uint64_t> upload_offset(const std::string& id) override { return agent::upload_offset(store_, id); }

 private:
  UploadStore& store_;
};

}  // namespace

std::shared_ptr<UploadLifecycle> store_upload_lifecycle(UploadStore& store) {
  return std::make_shared<StoreLifecycle>(store);
}

UploadServices default_upload_services() {
  static const std::shared_ptr<UploadLifecycle> lifecycle = store_upload_lifecycle(upload_store());
  return UploadServices{lifecycle, nullptr};
}

}  // namespace kelvo::agent
