// Options, join-link base, identifiers, the register message and the checks
// of the service's "registered" reply.

#include <gtest/gtest.h>

#include "tests/agent/mayday/fake_io.h"

namespace kelvo::agent::test {
namespace {

using Args = std::vector<std::string>;

TEST(MaydayOptions, AccessAndUrl) {
  struct Case {
    Args args;
    std::optional<MaydayAccess> access;
    std::string_view error;
  } cases[] = {
      {{"tq-agent", "mayday", "--access", "view"}, MaydayAccess::View, ""},
      {{"--access", "control", "--access", "view"}, MaydayAccess::Control, ""},
      {{"--access", "VIEW"}, {}, kMaydayAccessInvalid},
      {{"--access", " view"}, {}, kMaydayAccessInvalid},
      {{"--access"}, {}, kMaydayAccessMissing},
      {{"--url", "ws://x/ws"}, {}, kMaydayAccessMissing},
  };
  for (const auto& c : cases) {
    auto access = parse_mayday_access(c.args);
    if (c.access) {
      ASSERT_TRUE(access) << c.args[1];
      EXPECT_EQ(*access, *c.access);
    } else {
      ASSERT_FALSE(access);
      EXPECT_EQ(access.error().message(), c.error);
    }
  }
  EXPECT_EQ(mayday_url_from({"--access", "control", "--url"}), "ws://localhost:8080/ws");
  EXPECT_EQ(mayday_url_from({"--url", "wss://a/ws", "--url", "ws://b/ws"}), "wss://a/ws");
}

TEST(MaydayOptions, LinkBase) {
  struct Case {
    std::string url;
    std::optional<std::string> base;
  } cases[] = {
      {"ws://localhost:8080/ws", "http://localhost:8080/connect/qr#v=1&t="},
      {"ws://127.0.0.1:4321/some/path?x=1", "http://127.0.0.1:4321/connect/qr#v=1&t="},
      {"wss://Support.Example.com:8443/ws", "https://Support.Example.com:8443/connect/qr#v=1&t="},
      {"WS://localhost/ws", {}},
      {"https://localhost/ws", {}},
      {"wss://user:pw@example.com/ws", {}},
      {"localhost:8080/ws", {}},
      {"ws:///ws", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mayday_link_base(c.url), c.base) << c.url;
}

TEST(MaydayIdentifiers, Forms) {
  EXPECT_TRUE(is_invite_code("012345"));
  EXPECT_FALSE(is_invite_code("12345"));
  EXPECT_FALSE(is_invite_code("12345a"));
  EXPECT_TRUE(is_invite_token(std::string(42, 'a') + "8"));
  EXPECT_FALSE(is_invite_token(std::string(42, 'a') + "B"));
  EXPECT_FALSE(is_invite_token(std::string(41, 'a') + "+A"));
  EXPECT_FALSE(is_invite_token(std::string(43, 'A') + "A"));
  EXPECT_TRUE(is_uuid_v4("3F2B8C1E-9A4D-4B7E-8C2F-1A2B3C4D5E6F"));
  EXPECT_FALSE(is_uuid_v4("3f2b8c1e-9a4d-5b7e-8c2f-1a2b3c4d5e6f"));
  EXPECT_FALSE(is_uuid_v4("3f2b8c1e9a4d4b7e8c2f1a2b3c4d5e6f"));
  EXPECT_TRUE(is_mayday_device_id("mayday-3f2b8c1e-9a4d-1b7e-8c2f-1a2b3c4d5e6f"));
  EXPECT_FALSE(is_mayday_device_id("mayday-3F2B8C1E-9A4D-4B7E-8C2F-1A2B3C4D5E6F"));
  EXPECT_FALSE(is_mayday_device_id("mayday-"));
}

TEST(MaydayScopes, ListsAndMatching) {
  using J = nlohmann::json;
  EXPECT_TRUE(parse_scopes(J{"view"}));
  EXPECT_TRUE(parse_scopes(J{"view", "control"}));
  for (const J& bad : {J::array(), J{"control"}, J{"control", "view"}, J{"view", "view"}, J{"view", 1}, J("view"),
                       J{"View"}}) {
    EXPECT_FALSE(parse_scopes(bad)) << bad.dump();
  }
  const J view{"view"}, both{"view", "control"};
  EXPECT_TRUE(scopes_match_access(view, view, MaydayAccess::View));
  EXPECT_FALSE(scopes_match_access(both, both, MaydayAccess::View));
  EXPECT_TRUE(scopes_match_access(view, view, MaydayAccess::Control));
  EXPECT_TRUE(scopes_match_access(both, both, MaydayAccess::Control));
  EXPECT_FALSE(scopes_match_access(view, both, MaydayAccess::Control));
  EXPECT_FALSE(scopes_match_access(std::nullopt, both, MaydayAccess::Control));
}

TEST(MaydayRegister, MessageKeys) {
  auto fresh = mayday_register_message({}, MaydayAccess::View, true);
  std::vector<std::string> keys;
  for (auto& [key, value] : fresh.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"features", "name", "protocol", "role", "scopes", "t"}));
  EXPECT_EQ(fresh["role"], "agent-mayday");
  EXPECT_EQ(fresh["name"], "MAYDAY Windows PC");
  EXPECT_EQ(fresh["protocol"], 4);
  EXPECT_EQ(fresh["scopes"], nlohmann::json{"view"});
  EXPECT_EQ(fresh["features"]["rtpH264"], true);

  auto resumed = mayday_register_message({"123456", kToken1, kToken2}, MaydayAccess::Control, false);
  EXPECT_EQ(resumed["code"], "123456");
  EXPECT_EQ(resumed["scanToken"], kToken1);
  EXPECT_EQ(resumed["resumeToken"], kToken2);
  EXPECT_EQ(resumed["scopes"], (nlohmann::json{"view", "control"}));
  auto short_code = mayday_register_message({"12345", kToken1, kToken2}, MaydayAccess::Control, false);
  EXPECT_FALSE(short_code.contains("code"));
  EXPECT_FALSE(short_code.contains("scanToken"));
}

TEST(MaydayRegister, Validation) {
  const uint64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::function<void(Registered&)> change;
    bool valid;
  } cases[] = {
      {"as sent", [](Registered&) {}, true},
      {"upper-case device id", [](Registered& r) { r.device_id = "mayday-0E0F6C63-7D4B-4B1A-9A57-2B1F0C3D4E5F"; }, false},
      {"missing device id", [](Registered& r) { r.device_id.reset(); }, false},
      {"five-digit code", [](Registered& r) { r.code = "12345"; }, false},
      {"bad scan token", [](Registered& r) { r.scan_token = std::string(42, 'a') + "B"; }, false},
      {"bad resume token", [](Registered& r) { r.resume_token = "x"; }, false},
      {"expires now", [&](Registered& r) { r.expires_at = now; }, false},
      {"expires next ms", [&](Registered& r) { r.expires_at = now + 1; }, true},
      {"protocol 3", [](Registered& r) { r.protocol = 3; }, false},
      {"protocol not an integer", [](Registered& r) { r.protocol.reset(); }, false},
      {"view scopes on control", [](Registered& r) { r.scopes = nlohmann::json{"view"}; }, false},
      {"scopes missing", [](Registered& r) { r.scopes.reset(); }, false},
      {"join url host case", [](Registered& r) { r.join_url = "http://LOCALHOST:9/connect/qr#v=1&t=" + kToken1; }, false},
      {"join url other token", [](Registered& r) { r.join_url = kBase + kToken2; }, false},
  };
  for (const auto& c : cases) {
    Registered reply = registered();
    c.change(reply);
    EXPECT_EQ(validate_mayday_registration(reply, now, kBase, MaydayAccess::Control).has_value(), c.valid) << c.name;
  }
}

TEST(MaydayRegister, NoLongerActive) {
  EXPECT_TRUE(is_no_longer_active("Invite No LONGER active", false, std::nullopt, MaydayControl::Revoke));
  EXPECT_TRUE(is_no_longer_active("no longer active", true, std::nullopt, std::nullopt));
  EXPECT_TRUE(is_no_longer_active("no longer active", false, MaydayControl::Revoke, std::nullopt));
  EXPECT_FALSE(is_no_longer_active("no longer active", false, std::nullopt, MaydayControl::Rotate));
  EXPECT_FALSE(is_no_longer_active("", true, std::nullopt, std::nullopt));
  EXPECT_FALSE(is_no_longer_active("no longer  active", true, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace kelvo::agent::test
