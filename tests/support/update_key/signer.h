#pragma once
// Update envelopes signed with the test key (or any seed), and the broken
// variants the verification tests need.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::test {

// The 64-byte Ed25519 signature of `message` by the key of `seed_hex`.
std::string ed25519_sign(std::string_view message, std::string_view seed_hex);

// The parts of an envelope before they are put together.
struct EnvelopeParts {
  int schema = 2;
  std::string manifest;   // the signed bytes
  std::string signature;  // 64 bytes
  std::string payload_b64() const;
  std::string signature_b64() const;
};

// `manifest` signed with the test key.
EnvelopeParts sign_manifest(std::string manifest, std::string_view seed_hex = {});

// {"payload":...,"schema":...,"signature":...} from text members as given.
std::string envelope_json(const nlohmann::json& schema, std::string_view payload_b64, std::string_view signature_b64);
std::string envelope_json(const EnvelopeParts& parts);

// A manifest whose Windows record is `build`, `url`, `sha256` (no member when
// empty) and `version`/`notes` (no member when empty).
std::string manifest_json(unsigned long long build, std::string_view url, std::string_view sha256,
                          std::string_view version = {}, std::string_view notes = {});

}  // namespace kelvo::test
