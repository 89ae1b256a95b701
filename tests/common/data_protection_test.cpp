#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/file_io.h"
#include "tests/common/scratch.h"

namespace kelvo::platform {
namespace {

namespace fs = std::filesystem;

class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override { use_data_home("data"); }

  void use_data_home(const std::string& name) { env_.set("XDG_DATA_HOME", (scratch_ / name).string()); }

  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test_support::ScratchDir scratch_;
  test_support::EnvOverride env_;
};

TEST_F(DataProtection, RoundTripsAnyBytesWithAFreshNonceEachTime) {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
  for (const std::string& plain : {std::string(), std::string("device-key"), binary}) {
    auto blob = protect_for_user(plain);
    ASSERT_TRUE(blob.ok()) << blob.error().chain();
    EXPECT_EQ(blob->size(), plain.size() + 28);  // nonce + ciphertext + tag
    if (plain.size() > 4) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = unprotect_for_user(*blob);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(*back, plain);
  }
  EXPECT_NE(protect_for_user("same").value_or(""), protect_for_user("same").value_or(""));
}

TEST_F(DataProtection, KeyFileIsPrivateAndKeptAcrossCalls) {
  ASSERT_TRUE(protect_for_user("x").ok());
  const fs::path key = user_key_path();
  EXPECT_EQ(key, scratch_ / "data" / "kelvo" / "user.key");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  const std::string first = read_file(key, 64).value_or("");
  EXPECT_EQ(first.size(), 32u);
  ASSERT_TRUE(protect_for_user("y").ok());
  EXPECT_EQ(read_file(key, 64).value_or(""), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtection, DamagedOrTruncatedDataIsAnErrorNotACrash) {
  auto made = protect_for_user("the device key");
  ASSERT_TRUE(made.ok());
  const std::string blob = *made;
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"shorter than nonce and tag", blob.substr(0, 27)},
      {"last byte cut", blob.substr(0, blob.size() - 1)},
      {"nonce changed", std::string(1, static_cast<char>(blob[0] ^ 1)) + blob.substr(1)},
      {"ciphertext changed", blob.substr(0, 12) + static_cast<char>(blob[12] ^ 0x80) + blob.substr(13)},
      {"tag changed", blob.substr(0, blob.size() - 1) + static_cast<char>(blob.back() ^ 1)},
      {"byte appended", blob + "x"},
  };
  for (const auto& c : cases) {
    auto back = unprotect_for_user(c.data);
    EXPECT_FALSE(back.ok()) << c.what;
  }
  EXPECT_TRUE(unprotect_for_user(blob).ok());
}

TEST_F(DataProtection, AnotherUsersKeyOrNoKeyCannotDecrypt) {
  auto blob = protect_for_user("secret");
  ASSERT_TRUE(blob.ok());

  use_data_home("other");
  ASSERT_TRUE(protect_for_user("makes a second key").ok());
  auto foreign = unprotect_for_user(*blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().chain().find("cannot be decrypted"), std::string::npos) << foreign.error().chain();

  use_data_home("none");
  auto keyless = unprotect_for_user(*blob);
  ASSERT_FALSE(keyless.ok());
  EXPECT_NE(keyless.error().chain().find("no user key"), std::string::npos) << keyless.error().chain();
  EXPECT_FALSE(fs::exists(user_key_path()));  // unprotecting never makes a key
}

TEST_F(DataProtection, DamagedKeyFileIsAnError) {
  ASSERT_TRUE(create_private_dir(user_key_path().parent_path()).ok());
  ASSERT_TRUE(write_file_atomic(user_key_path(), std::string(31, 'k')).ok());
  EXPECT_FALSE(protect_for_user("x").ok());
  EXPECT_FALSE(unprotect_for_user(std::string(40, 'b')).ok());
}

TEST_F(DataProtection, RacingFirstUsesEndWithOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { blobs[i] = protect_for_user("v" + std::to_string(i)).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    auto back = unprotect_for_user(blobs[i]);
    ASSERT_TRUE(back.ok()) << i << ": " << back.error().chain();
    EXPECT_EQ(*back, "v" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(user_key_path().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvo::platform
