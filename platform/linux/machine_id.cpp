#include "platform/machine_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <span>

#include "common/ascii.h"
#include "common/crypto.h"
#include "common/file_io.h"

namespace kelvo::platform {
namespace {

// Fixes the derivation to this application: the same machine id gives an
// unrelated value under any other label.
constexpr std::string_view kAppLabel = "kelvo agent machine fingerprint v1";

// A machine-id file holds 32 hex digits and a line end.
constexpr std::size_t kMaxIdFileBytes = 4096;

}  // namespace

std::filesystem::path machine_id_path() { return "/etc/machine-id"; }

std::optional<std::string> machine_fingerprint_from_text(std::string_view text) {
  const std::string_view id = ascii_trim(text.substr(0, text.find('\n')));
  if (id.empty()) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()),
            reinterpret_cast<const unsigned char*>(kAppLabel.data()), kAppLabel.size(), mac.data(), &length)) {
    return std::nullopt;
  }
  return to_hex(std::span<const std::uint8_t>(mac.data(), length));
}

std::optional<std::string> machine_fingerprint() {
  auto text = read_file(machine_id_path(), kMaxIdFileBytes);
  if (!text) return std::nullopt;
  return machine_fingerprint_from_text(*text);
}

}  // namespace kelvo::platform
