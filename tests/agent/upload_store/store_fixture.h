#pragma once
// A home folder, a print spool folder and a store on them with a settable clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "agent/files/files_helpers.h"
#include "agent/files/upload_lifecycle.h"
#include "agent/files/upload_store.h"
#include "tests/common/scratch.h"

namespace kelvo::agent::test {

namespace fs = std::filesystem;

inline std::string digest_hex(std::string_view data) { return sha256_hex(sha256(data)); }

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_bytes(const UploadLease& lease, std::string_view data) {
  ASSERT_EQ(::write(lease.file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

inline std::string message(const Error& e) { return e.message(); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("TQ_MAX_UPLOAD_BYTES");
    home_ = fs::canonical(scratch_.path()) / "home";
    spool_ = fs::canonical(scratch_.path()) / "spool";
    fs::create_directories(home_);
    fs::create_directories(spool_);
    reopen();
  }

  // A new store object, as after a restart of the agent.
  UploadStore& reopen() {
    store_.reset();
    store_ = std::make_unique<UploadStore>(home_, spool_, std::vector<fs::path>{scratch_ / "appdata"});
    store_->now_ms = [this] { return now_; };
    return *store_;
  }

  fs::path dir() const { return home_ / ".kelvo" / "uploads"; }

  int count_files(std::string_view needle) const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec))
      if (e.path().filename().string().find(needle) != std::string::npos) ++n;
    return n;
  }

  // A resumable upload of `data`, committed to `committed` bytes and left interrupted.
  void interrupted(const std::string& id, std::string_view data, std::size_t committed,
                   const std::string& owner = "sessionA") {
    auto lease = begin_upload(*store_, id, home_ / "in" / (id + ".bin"), data.size(), true, std::nullopt,
                              digest_hex(data), owner);
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    write_bytes(*lease, data.substr(0, committed));
    if (committed > 0) {
      ASSERT_TRUE(commit_upload(*store_, id, owner, 0, committed).ok());
    }
  }

  test_support::ScratchDir scratch_;
  test_support::EnvOverride env_;
  fs::path home_, spool_;
  std::uint64_t now_ = 1'700'000'000'000ULL;
  std::unique_ptr<UploadStore> store_;
};

}  // namespace kelvo::agent::test
