#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>

#include "common/crypto.h"
#include "common/env.h"
#include "common/file_io.h"

namespace kelvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds the ciphertext to this use, so a blob made for something else under
// the same key does not pass as ours.
constexpr std::string_view kAad = "kelvo user data v1";

struct UserKey {
  std::array<unsigned char, kKeySize> bytes{};
  UserKey() = default;
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  UserKey(UserKey&& other) noexcept : bytes(other.bytes) { OPENSSL_cleanse(other.bytes.data(), kKeySize); }
  ~UserKey() { OPENSSL_cleanse(bytes.data(), kKeySize); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

fs::path home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

enum class KeyRead { Ok, Missing, Failed };

// Reads an existing key file; only a regular 32-byte file of this user counts.
KeyRead read_key(const fs::path& path, UserKey& key, Error& error) {
  FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return KeyRead::Missing;
    error = make_error("cannot read user key {}: {}", path.string(), os_error_text(errno));
    return KeyRead::Failed;
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) {
    error = make_error("cannot read user key {}: {}", path.string(), os_error_text(errno));
    return KeyRead::Failed;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(kKeySize)) {
    error = make_error("user key {} is damaged or not this user's", path.string());
    return KeyRead::Failed;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = make_error("cannot read user key {}: {}", path.string(), n < 0 ? os_error_text(errno) : "file is short");
      return KeyRead::Failed;
    }
    got += static_cast<std::size_t>(n);
  }
  return KeyRead::Ok;
}

// Makes a key and publishes it with link(), which fails when the name exists:
// of two processes racing, one key wins and both then read that one. The file
// is complete before it gets its name, so no reader sees a short key.
Result<void> create_key(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (auto made = create_private_dir(dir); !made) return made.error();
  std::string raw = random_bytes(8);
  const fs::path tmp =
      dir / (".user.key.tmp-" + to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())));
  std::string secret = random_bytes(kKeySize);
  auto wipe = [&] { OPENSSL_cleanse(secret.data(), secret.size()); };
  if (auto wrote = write_file_atomic(tmp, secret, 0600); !wrote) {
    wipe();
    return wrote.error();
  }
  wipe();
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && link_errno != EEXIST) {
    return make_error("cannot create user key {}: {}", path.string(), os_error_text(link_errno));
  }
  // The new name must survive a crash, or data protected under it is lost.
  FdCloser dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd < 0 || ::fsync(dir_fd.fd) != 0) {
    return make_error("cannot sync folder {}: {}", dir.string(), os_error_text(errno));
  }
  return success();
}

Result<UserKey> load_key(bool create) {
  const fs::path path = user_key_path();
  UserKey key;
  Error error;
  switch (read_key(path, key, error)) {
    case KeyRead::Ok:
      return key;
    case KeyRead::Failed:
      return error;
    case KeyRead::Missing:
      break;
  }
  if (!create) return make_error("no user key at {}", path.string());
  if (auto made = create_key(path); !made) return made.error();
  if (read_key(path, key, error) != KeyRead::Ok) return error;
  return key;
}

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

fs::path user_key_path() {
  fs::path base;
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  return base / "kelvo" / "user.key";
}

Result<std::string> protect_for_user(std::string_view plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64) return make_error("data too large to protect");
  auto key = load_key(/*create=*/true);
  if (!key) return key.error().context("cannot protect data for this user");

  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  std::string nonce = random_bytes(kNonceSize);
  out.replace(0, kNonceSize, nonce);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), bytes_of(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(kAad), static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonceSize, &len, bytes_of(plain),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonceSize + total, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes_of(out) + kNonceSize + plain.size()) == 1;
  if (!ok) return make_error("cannot protect data for this user: encryption failed");
  return out;
}

Result<std::string> unprotect_for_user(std::string_view blob) {
  if (blob.size() < kNonceSize + kTagSize) return make_error("protected data is truncated");
  const std::size_t size = blob.size() - kNonceSize - kTagSize;
  if (size > static_cast<std::size_t>(INT_MAX)) return make_error("protected data is too large");
  auto key = load_key(/*create=*/false);
  if (!key) return key.error().context("cannot unprotect data for this user");

  std::string plain(size, '\0');
  // GCM wants the expected tag in a writable buffer.
  std::string tag(blob.substr(kNonceSize + size));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), bytes_of(blob)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(kAad), static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, bytes_of(blob) + kNonceSize,
                              static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes_of(tag)) == 1;
  const int done = len;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + done, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return make_error("protected data cannot be decrypted for this user (damaged, or made under another key)");
  }
  return plain;
}

}  // namespace kelvo::platform
