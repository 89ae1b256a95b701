#pragma once
// The signed update envelope: its formats, the lenient Base64 decoder of its
// two members, the signature check against the built-in key, and which
// artifact URLs may be downloaded at all. No state; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::app {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The envelope as served at "/downloads/latest-envelope.json".
struct UpdateEnvelope {
  std::uint8_t schema = 0;
  std::string payload;    // the manifest in Base64, as given
  std::string signature;  // Base64, as given (trimmed only when decoded)
};

// One release record; absent and null members read as not given.
struct RawReleaseRecord {
  std::uint64_t build = 0;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::string> version;
  std::optional<std::string> notes;
};
// Two record types of one shape.
struct RawWindowsUpdate : RawReleaseRecord {};
struct RawLinuxUpdate : RawReleaseRecord {};

struct RawUpdateManifest {
  RawWindowsUpdate win;
  std::optional<RawLinuxUpdate> linux;  // absent or null: no Linux release
};

// Standard alphabet; the first "=" ends the text, any other character outside
// the alphabet (white space included) fails, leftover bits are dropped.
std::optional<std::string> decode_base64(std::string_view text);

// The envelope body checked in order against the built-in key: the manifest,
// or the user-facing refusal text as the error's message.
Result<RawUpdateManifest> verify_update_envelope(std::string_view body);

// The same against `key`: what the built-in check does, for tests that sign
// with their own key and for the built-in key's own checks.
Result<RawUpdateManifest> verify_update_envelope_with_key(std::string_view body, const Ed25519PublicKey& key);

// The part of an envelope read without any check (tests and diagnostics);
// the error is the JSON reader's description.
Result<UpdateEnvelope> read_update_envelope(std::string_view body);

// `url` resolved against `base_url` (dot segments removed), when it lies on
// the service's origin under "/downloads/" with no user or password: the
// absolute URL to download; nullopt otherwise.
std::optional<std::string> resolve_trusted_update_url(std::string_view url, std::string_view base_url);

}  // namespace kelvo::app
