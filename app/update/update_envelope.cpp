#include "app/update/update_envelope.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <memory>

#include "app/update/ed25519_key.h"
#include "app/update/json_tree.h"
#include "app/update/signing_key.h"
#include "common/crypto.h"
#include "common/unicode_space.h"

namespace kelvo::app {
namespace {

using nlohmann::json;

// The error texts, in the order of the checks.
constexpr const char* kUnreadable = "the update envelope was unreadable: ";
constexpr const char* kBadSchema = "unsupported update-envelope format";
constexpr const char* kBadPayload = "the signed update payload is malformed; refusing it";
constexpr const char* kBadSignature = "the update signature is malformed; refusing it";
constexpr const char* kSignatureLength = "the update signature is the wrong length; refusing it";
constexpr const char* kBadKey = "bad built-in signing key";
constexpr const char* kNotSigned = "this update was not signed by Kelvo; refusing it";
constexpr const char* kManifestUnreadable = "the signed update manifest was unreadable: ";

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

Result<std::string> string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return make_error("missing field `{}`", name);
  if (!it->is_string()) return Error(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Error(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<RawReleaseRecord> read_record(const json& v, std::string_view type) {
  if (!v.is_object()) return Error(invalid_type(v, fmt::format("struct {}", type)));
  RawReleaseRecord r;
  auto build = v.find("build");
  if (build == v.end()) return make_error("missing field `build`");
  if (build->is_number_unsigned()) {
    r.build = build->get<std::uint64_t>();
  } else if (build->is_number_integer()) {
    return make_error("invalid value: {}, expected u64", describe_json_value(*build));
  } else {
    return Error(invalid_type(*build, "u64"));
  }
  auto url = string_member(v, "url");
  if (!url) return url.error();
  r.url = std::move(*url);
  for (auto [name, slot] : {std::pair{"sha256", &r.sha256}, {"version", &r.version}, {"notes", &r.notes}}) {
    auto value = optional_string(v, name);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  return r;
}

Result<RawUpdateManifest> read_manifest(std::string_view text) {
  auto tree = read_json_tree(text);
  if (!tree) return tree.error();
  const json& v = *tree;
  if (!v.is_object()) return Error(invalid_type(v, "struct RawUpdateManifest"));
  RawUpdateManifest m;
  auto win = v.find("win");
  if (win == v.end()) return make_error("missing field `win`");
  auto w = read_record(*win, "RawWindowsUpdate");
  if (!w) return w.error();
  static_cast<RawReleaseRecord&>(m.win) = std::move(*w);
  if (auto lx = v.find("linux"); lx != v.end() && !lx->is_null()) {
    auto l = read_record(*lx, "RawLinuxUpdate");
    if (!l) return l.error();
    RawLinuxUpdate rec;
    static_cast<RawReleaseRecord&>(rec) = std::move(*l);
    m.linux = std::move(rec);
  }
  return m;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::uint16_t effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  switch (u.scheme_id()) {
    case boost::urls::scheme::https: return 443;
    case boost::urls::scheme::http: return 80;
    default: return 0;
  }
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int pending = 0;
  for (unsigned char c : text) {
    if (c == '=') break;
    const int v = base64_digit(static_cast<char>(c));
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    if (pending < 2) {
      pending += 6;
    } else {
      out.push_back(static_cast<char>((acc >> (pending - 2)) & 0xff));
      pending -= 2;
    }
  }
  return out;
}

Result<UpdateEnvelope> read_update_envelope(std::string_view body) {
  auto tree = read_json_tree(body);
  if (!tree) return tree.error();
  const json& v = *tree;
  if (!v.is_object()) return Error(invalid_type(v, "struct UpdateEnvelope"));
  UpdateEnvelope e;
  auto schema = v.find("schema");
  if (schema == v.end()) return make_error("missing field `schema`");
  if (schema->is_number_unsigned() || schema->is_number_integer()) {
    if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > 255) {
      return make_error("invalid value: {}, expected u8", describe_json_value(*schema));
    }
    e.schema = static_cast<std::uint8_t>(schema->get<std::uint64_t>());
  } else {
    return Error(invalid_type(*schema, "u8"));
  }
  auto payload = string_member(v, "payload");
  if (!payload) return payload.error();
  e.payload = std::move(*payload);
  auto signature = string_member(v, "signature");
  if (!signature) return signature.error();
  e.signature = std::move(*signature);
  return e;
}

Result<RawUpdateManifest> verify_update_envelope_with_key(std::string_view body, const Ed25519PublicKey& key) {
  auto envelope = read_update_envelope(body);
  if (!envelope) return Error(kUnreadable + envelope.error().message());
  if (envelope->schema != 2) return Error(kBadSchema);
  auto message = decode_base64(envelope->payload);
  if (!message) return Error(kBadPayload);
  auto signature = decode_base64(trim_unicode_white_space(envelope->signature));
  if (!signature) return Error(kBadSignature);
  if (signature->size() != 64) return Error(kSignatureLength);
  if (!is_usable_ed25519_key(key)) return Error(kBadKey);
  if (!ed25519_verify(key, *message, *signature)) return Error(kNotSigned);
  auto manifest = read_manifest(*message);
  if (!manifest) return Error(kManifestUnreadable + manifest.error().message());
  return manifest;
}

Result<RawUpdateManifest> verify_update_envelope(std::string_view body) {
  return verify_update_envelope_with_key(body, update_signing_key());
}

std::optional<std::string> resolve_trusted_update_url(std::string_view url, std::string_view base_url) {
  auto base = boost::urls::parse_uri(base_url);
  auto ref = boost::urls::parse_uri_reference(url);
  if (!base || !ref) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *ref, resolved)) return std::nullopt;
  resolved.normalize_scheme();
  resolved.normalize_authority();
  boost::urls::url base_norm(*base);
  base_norm.normalize_scheme();
  base_norm.normalize_authority();
  if (resolved.has_userinfo()) return std::nullopt;
  if (resolved.scheme_id() != base_norm.scheme_id() || resolved.scheme() != base_norm.scheme()) return std::nullopt;
  if (resolved.encoded_host() != base_norm.encoded_host() || resolved.encoded_host().empty()) return std::nullopt;
  if (effective_port(resolved) != effective_port(base_norm)) return std::nullopt;
  if (!resolved.encoded_path().starts_with("/downloads/")) return std::nullopt;
  return std::string(resolved.buffer());
}

}  // namespace kelvo::app
