#include "tests/support/update_key/signer.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "common/crypto.h"
#include "tests/support/update_key/test_key.h"

namespace kelvo::test {

std::string ed25519_sign(std::string_view message, std::string_view seed_hex) {
  std::array<unsigned char, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(std::string(seed_hex.substr(2 * i, 2)), nullptr, 16));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw std::runtime_error("cannot make the test signing key");
  }
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    throw std::runtime_error("cannot sign");
  }
  return sig;
}

std::string EnvelopeParts::payload_b64() const { return base64_encode(manifest); }
std::string EnvelopeParts::signature_b64() const { return base64_encode(signature); }

EnvelopeParts sign_manifest(std::string manifest, std::string_view seed_hex) {
  EnvelopeParts p;
  p.signature = ed25519_sign(manifest, seed_hex.empty() ? kUpdateTestSeedHex : seed_hex);
  p.manifest = std::move(manifest);
  return p;
}

std::string envelope_json(const nlohmann::json& schema, std::string_view payload_b64, std::string_view signature_b64) {
  nlohmann::json e = {{"schema", schema}, {"payload", payload_b64}, {"signature", signature_b64}};
  return e.dump();
}

std::string envelope_json(const EnvelopeParts& parts) {
  return envelope_json(parts.schema, parts.payload_b64(), parts.signature_b64());
}

std::string manifest_json(unsigned long long build, std::string_view url, std::string_view sha256,
                          std::string_view version, std::string_view notes) {
  nlohmann::json win = {{"build", build}, {"url", url}};
  if (!sha256.empty()) win["sha256"] = sha256;
  if (!version.empty()) win["version"] = version;
  if (!notes.empty()) win["notes"] = notes;
  return nlohmann::json{{"win", win}}.dump();
}

}  // namespace kelvo::test
