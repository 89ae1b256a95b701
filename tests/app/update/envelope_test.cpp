// The signed envelope: the lenient Base64 rules, every verification step's
// refusal in order, keys that would let a signature be forged, and which
// artifact URLs count as trusted.

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "app/update/ed25519_key.h"
#include "app/update/signing_key.h"
#include "app/update/update_envelope.h"
#include "common/crypto.h"
#include "tests/support/update_key/signer.h"
#include "tests/support/update_key/test_key.h"

namespace kelvo::app {
namespace {

using test::envelope_json;
using test::sign_manifest;

const std::string kManifest = test::manifest_json(202700000000, "/downloads/Kelvo-Setup.exe", std::string(64, 'a'));

Ed25519PublicKey key_of(std::string_view hex) { return *parse_key_hex(hex); }

TEST(UpdateBase64, LenientRules) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"QUJD", std::string("ABC")},
      {"QUI=", std::string("AB")},
      {"QUI", std::string("AB")},               // padding optional
      {"QQ", std::string("A")},
      {"QUJDR", std::string("ABC")},            // a lone final character yields nothing
      {"QUI=!!not base64", std::string("AB")},  // all after the first "=" is ignored
      {"QQ==QUJD", std::string("A")},
      {"QU JD", std::nullopt},                  // white space inside
      {"QUJD\n", std::nullopt},
      {"QU-_", std::nullopt},                   // the URL-safe alphabet
      {"QUJ\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.want) << c.text;
}

TEST(UpdateEnvelope, VerificationSteps) {
  const auto good = sign_manifest(kManifest);
  const std::string payload = good.payload_b64();
  const std::string sig = good.signature_b64();  // 88 characters, two "="
  ASSERT_EQ(sig.size(), 88u);

  // S + L of a valid signature: the same point relation, a non-canonical scalar.
  std::string s_plus_l = good.signature;
  {
    static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned v = static_cast<unsigned char>(s_plus_l[32 + i]) + kL[i] + carry;
      s_plus_l[32 + i] = static_cast<char>(v & 0xff);
      carry = v >> 8;
    }
  }
  std::string flipped = kManifest;
  flipped[5] ^= 0x01;
  const std::string respaced = " " + kManifest;
  std::string wrapped = payload;
  wrapped.insert(10, "\n");

  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the error text, or its start when it ends in ": "; empty: verifies
  };
  const Case cases[] = {
      {"valid", envelope_json(good), ""},
      {"valid, surrounding white space and unknown members",
       "\n {\"x\":[1],\"signature\":\"" + sig + "\",\"payload\":\"" + payload + "\",\"schema\":2} \t", ""},
      {"signature without padding", envelope_json(2, payload, sig.substr(0, 86)), ""},
      {"signature with spaces and a line break around it", envelope_json(2, payload, "  " + sig + "\r\n"), ""},
      {"signature with a no-break space around it", envelope_json(2, payload, "\xc2\xa0" + sig), ""},
      {"anything after the first =", envelope_json(2, payload + "=~~ not base64", sig + "@@"), ""},
      {"not JSON", "nope", "the update envelope was unreadable: "},
      {"trailing text", envelope_json(good) + "x", "the update envelope was unreadable: "},
      {"missing signature", R"({"schema":2,"payload":"e30="})", "the update envelope was unreadable: missing field `signature`"},
      {"duplicated schema", R"({"schema":2,"schema":2,"payload":"","signature":""})",
       "the update envelope was unreadable: duplicate field `schema` at line 1 column 20"},
      {"schema 256", envelope_json(256, payload, sig), "the update envelope was unreadable: "},
      {"schema -1", envelope_json(-1, payload, sig), "the update envelope was unreadable: "},
      {"schema 2.0", R"({"schema":2.0,"payload":"","signature":""})", "the update envelope was unreadable: "},
      {"schema as a string", envelope_json("2", payload, sig), "the update envelope was unreadable: "},
      {"schema 3 with a valid signature", envelope_json(3, payload, sig), "unsupported update-envelope format"},
      {"payload wrapped at a line", envelope_json(2, wrapped, sig), "the signed update payload is malformed; refusing it"},
      {"signature URL-safe", envelope_json(2, payload, "-_" + sig.substr(2)), "the update signature is malformed; refusing it"},
      {"line break inside the signature", envelope_json(2, payload, sig.substr(0, 40) + "\n" + sig.substr(40)),
       "the update signature is malformed; refusing it"},
      {"87 characters: 65 bytes", envelope_json(2, payload, base64_encode(good.signature + "x").substr(0, 87)),
       "the update signature is the wrong length; refusing it"},
      {"63 bytes", envelope_json(2, payload, base64_encode(good.signature.substr(0, 63))),
       "the update signature is the wrong length; refusing it"},
      {"one flipped manifest byte", envelope_json(2, base64_encode(flipped), sig), "this update was not signed by Kelvo; refusing it"},
      {"same manifest, other white space", envelope_json(2, base64_encode(respaced), sig),
       "this update was not signed by Kelvo; refusing it"},
      {"S + L", envelope_json(2, payload, base64_encode(s_plus_l)), "this update was not signed by Kelvo; refusing it"},
      {"signed by another key",
       envelope_json(sign_manifest(kManifest, "0101010101010101010101010101010101010101010101010101010101010101")),
       "this update was not signed by Kelvo; refusing it"},
      {"manifest not JSON", envelope_json(sign_manifest("{")), "the signed update manifest was unreadable: "},
      {"manifest without win", envelope_json(sign_manifest(R"({"linux":null})")),
       "the signed update manifest was unreadable: missing field `win`"},
      {"win null", envelope_json(sign_manifest(R"({"win":null})")), "the signed update manifest was unreadable: "},
      {"win without url", envelope_json(sign_manifest(R"({"win":{"build":1}})")),
       "the signed update manifest was unreadable: missing field `url`"},
      {"negative build", envelope_json(sign_manifest(R"({"win":{"build":-1,"url":"u"}})")),
       "the signed update manifest was unreadable: "},
      {"fractional build", envelope_json(sign_manifest(R"({"win":{"build":1.5,"url":"u"}})")),
       "the signed update manifest was unreadable: "},
      {"build above 64 bits", envelope_json(sign_manifest(R"({"win":{"build":18446744073709551616,"url":"u"}})")),
       "the signed update manifest was unreadable: "},
      {"sha256 a number", envelope_json(sign_manifest(R"({"win":{"build":1,"url":"u","sha256":5}})")),
       "the signed update manifest was unreadable: "},
  };
  for (const auto& c : cases) {
    auto r = verify_update_envelope(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
      EXPECT_GT(r.error().message().size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(UpdateEnvelope, ManifestRecords) {
  const std::string manifest =
      R"({"win":{"build":18446744073709551615,"url":"/downloads/a.exe","sha256":null,"version":" 1.2 ","extra":1},)"
      R"("linux":{"build":7,"url":"/downloads/k.deb","notes":"n"}})";
  auto r = verify_update_envelope(envelope_json(sign_manifest(manifest)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->win.build, 18446744073709551615ull);
  EXPECT_EQ(r->win.url, "/downloads/a.exe");
  EXPECT_FALSE(r->win.sha256);
  EXPECT_EQ(r->win.version, " 1.2 ");
  ASSERT_TRUE(r->linux);
  EXPECT_EQ(r->linux->build, 7u);
  EXPECT_EQ(r->linux->notes, "n");

  for (const char* without : {R"({"win":{"build":1,"url":"u"}})", R"({"win":{"build":1,"url":"u"},"linux":null})"}) {
    auto m = verify_update_envelope(envelope_json(sign_manifest(without)));
    ASSERT_TRUE(m.ok()) << without;
    EXPECT_FALSE(m->linux);
  }
}

// 2^255 - 19 - k as a little-endian key encoding (with the sign bit `x0`).
std::string p_minus(unsigned k, bool x0 = false) {
  std::array<std::uint8_t, 32> b{};
  b.fill(0xff);
  b[0] = static_cast<std::uint8_t>(0xed - k);
  b[31] = 0x7f | (x0 ? 0x80 : 0);
  return to_hex(b);
}

TEST(UpdateEnvelope, KeysThatAllowForgery) {
  struct Case {
    const char* name;
    std::string key;
  };
  const std::string zero(64, '0');
  std::string identity = "01" + std::string(62, '0');
  std::string identity_negative = identity;
  identity_negative[62] = '8';  // x = 0 with the sign bit set
  const Case cases[] = {
      {"all zero (order 4)", zero},
      {"identity", identity},
      {"identity with the sign bit", identity_negative},
      {"order 2: y = -1", p_minus(1)},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, other", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"y = p (non-canonical zero)", p_minus(0)},
      {"y = p + 1 (non-canonical identity)", p_minus(0).replace(0, 2, "ee")},
      {"not on the curve", "02" + std::string(62, '0')},
  };
  // With the identity as key, R = identity and S = 0 satisfy [S]B = R + [k]A
  // for every message: a forgery needing no private key.
  std::string forged(64, '\0');
  forged[0] = 1;
  const std::string body = envelope_json(2, base64_encode(kManifest), base64_encode(forged));
  for (const auto& c : cases) {
    auto key = parse_key_hex(c.key);
    ASSERT_TRUE(key) << c.name;
    EXPECT_FALSE(is_usable_ed25519_key(*key)) << c.name;
    auto r = verify_update_envelope_with_key(body, *key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "bad built-in signing key") << c.name;
  }
  // The built-in key of a test program is the test key, and it is usable.
  EXPECT_EQ(to_hex(update_signing_key()), test::kUpdateTestPublicHex);
  EXPECT_TRUE(is_usable_ed25519_key(update_signing_key()));
  EXPECT_TRUE(is_usable_ed25519_key(key_of("0f0d3e46882f63c94964637517946b434038c0d995186d6c5d60f90402636745")));
  // The forged signature fails against a real key.
  auto real = verify_update_envelope(body);
  ASSERT_FALSE(real.ok());
  EXPECT_EQ(real.error().message(), "this update was not signed by Kelvo; refusing it");
}

TEST(UpdateEnvelope, TrustedArtifactUrl) {
  const std::string base = "https://kelvo.example";
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/downloads/Kelvo-Setup.exe", "https://kelvo.example/downloads/Kelvo-Setup.exe"},
      {"downloads/Kelvo-Setup.exe", "https://kelvo.example/downloads/Kelvo-Setup.exe"},
      {"https://kelvo.example/downloads/a.exe?x=1#f", "https://kelvo.example/downloads/a.exe?x=1#f"},
      {"https://KELVO.example:443/downloads/a.exe", "https://kelvo.example:443/downloads/a.exe"},
      {"https://kelvo.example/other/../downloads/a.exe", "https://kelvo.example/downloads/a.exe"},
      {"/x/./../downloads/./a.exe", "https://kelvo.example/downloads/a.exe"},
      {"/downloads/../secret/a.exe", std::nullopt},
      {"https://evil.example/downloads/a.exe", std::nullopt},
      {"//evil.example/downloads/a.exe", std::nullopt},
      {"http://kelvo.example/downloads/a.exe", std::nullopt},
      {"https://kelvo.example:8443/downloads/a.exe", std::nullopt},
      {"https://user@kelvo.example/downloads/a.exe", std::nullopt},
      {"https://user:pw@kelvo.example/downloads/a.exe", std::nullopt},
      {"/downloads", std::nullopt},
      {"/downloadsX/a.exe", std::nullopt},
      {"/Downloads/a.exe", std::nullopt},
      {"/other/a.exe", std::nullopt},
      {"?/downloads/a.exe", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_trusted_update_url(c.url, base), c.want) << c.url;
  // A base with an explicit port keeps it.
  EXPECT_EQ(resolve_trusted_update_url("/downloads/a", "http://127.0.0.1:8080"), "http://127.0.0.1:8080/downloads/a");
  EXPECT_EQ(resolve_trusted_update_url("http://127.0.0.1/downloads/a", "http://127.0.0.1:8080"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::app
