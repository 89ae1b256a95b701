// The page's request decoder: every command's fields, defaults and the exact
// refusal texts.
#include <gtest/gtest.h>

#include "app/shell/req.h"

namespace kelvo::app {
namespace {

const std::string kList =
    "`status`, `signIn`, `signOut`, `startAgent`, `stopAgent`, `startMayday`, `maydayStatus`, `respondMayday`, "
    "`rotateMayday`, `stopMayday`, `openMaydayScanner`, `openHome`, `checkUpdate`, `installUpdate`, "
    "`updateInstallStatus`, `hosts`, `removeHost`, `powerHost`, `openViewer`, `remoteInstallProbe`, "
    "`remoteInstallClaim`, `setAutostart`, `fleet`";

std::string nested(int levels) {
  // The top-level object counts as the first level.
  std::string open = R"({"cmd":"fleet","op":"x","body":)";
  std::string close = "}";
  for (int i = 1; i < levels; ++i) {
    open += "[";
    close = "]" + close;
  }
  return open + close;
}

TEST(DecodeReq, RefusalsCarryTheExactMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Syntax and shape, with the reader's position.
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"cmd":"hosts")", "EOF while parsing an object at line 1 column 14"},
      {R"({"cmd":"hosts",})", "key must be a string at line 1 column 16"},
      {R"({"cmd":"hosts" "x":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({"cmd":"hosts"}{"cmd":"status"})", "trailing characters at line 1 column 16"},
      {"{\"cmd\":\"hosts\"}\n x", "trailing characters at line 2 column 2"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {"{\n\"id\":1\n}", "missing field `cmd` at line 3 column 1"},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum Req at line 1 column 8"},
      {"null", "invalid type: null, expected internally tagged enum Req at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Req at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected internally tagged enum Req at line 1 column 1"},
      {R"({"cmd":"status","cmd":"hosts"})", "duplicate field `cmd` at line 1 column 21"},
      // A number is known once the byte after it has been read.
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"cmd":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"cmd":"uiReady","id":9})", "unknown variant `uiReady`, expected one of " + kList + " at line 1 column 16"},
      {R"({"cmd":"SignIn"})", "unknown variant `SignIn`, expected one of " + kList + " at line 1 column 15"},
      {R"({"cmd":" status"})", "unknown variant ` status`, expected one of " + kList + " at line 1 column 16"},
      {nested(128), "recursion limit exceeded at line 1 column 158"},
      {nested(129), "recursion limit exceeded at line 1 column 158"},
      // Fields, without position.
      {R"({"cmd":"signIn","email":"e","password":"p"})", "missing field `name`"},
      {R"({"cmd":"signIn","name":"n"})", "missing field `email`"},
      {R"({"cmd":"signIn","email":"e","password":"p","name":"n","code":null})",
       "invalid type: null, expected a string"},
      {R"({"cmd":"removeHost","deviceId":"a","deviceId":"b"})", "duplicate field `deviceId`"},
      {R"({"cmd":"removeHost","deviceId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"cmd":"removeHost","deviceId":-7})", "invalid type: integer `-7`, expected a string"},
      {R"({"cmd":"removeHost","deviceId":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"cmd":"removeHost","deviceId":[]})", "invalid type: sequence, expected a string"},
      {R"({"cmd":"removeHost","deviceId":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"cmd":"removeHost","deviceId":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"cmd":"remoteInstallProbe","host":"h","port":null})", "invalid type: null, expected u16"},
      {R"({"cmd":"remoteInstallProbe","host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"cmd":"remoteInstallProbe","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"cmd":"remoteInstallProbe","host":"h","port":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"cmd":"remoteInstallProbe","host":"h","port":2e1})", "invalid type: floating point `20.0`, expected u16"},
      {R"({"cmd":"installUpdate","expectedBuild":"202609070144"})",
       "invalid type: string \"202609070144\", expected u64"},
      {R"({"cmd":"installUpdate","expectedBuild":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"cmd":"installUpdate","expectedBuild":1e-7})", "invalid type: floating point `0.0000001`, expected u64"},
      {R"({"cmd":"installUpdate","expectedBuild":-2.5e3})", "invalid type: floating point `-2500.0`, expected u64"},
      {R"({"cmd":"installUpdate","expectedBuild":0.1})", "invalid type: floating point `0.1`, expected u64"},
      {R"({"cmd":"respondMayday","requestId":"r","approvalNonce":"n","stage":"s","allow":true,"generation":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"cmd":"setAutostart","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"cmd":"setAutostart","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"setAutostart","on":"a\"b\\c\nd"})", "invalid type: string \"a\\\"b\\\\c\\nd\", expected a boolean"},
      {R"({"cmd":"fleet","op":"stats"})", "missing field `body`"},
      {R"({"cmd":"startMayday"})", "missing field `access`"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_req(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
  }
}

TEST(DecodeReq, AcceptedTextsGiveTheirFields) {
  auto sign_in = decode_req(R"({"id":4,"cmd":"signIn","email":"e","password":"p","name":"n"})");
  ASSERT_TRUE(sign_in) << sign_in.error().message();
  const auto& s = std::get<req::SignIn>(*sign_in);
  EXPECT_EQ(s.email, "e");
  EXPECT_EQ(s.password, "p");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.code, "");

  auto probe = decode_req(R"({"cmd":"remoteInstallProbe","host":"h"})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(std::get<req::RemoteInstallProbe>(*probe).port, 22);
  auto zero = decode_req(R"({"port":0,"cmd":"remoteInstallProbe","host":"h"})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::get<req::RemoteInstallProbe>(*zero).port, 0);
  auto top = decode_req(R"({"cmd":"remoteInstallProbe","host":"h","port":65535})");
  ASSERT_TRUE(top);
  EXPECT_EQ(std::get<req::RemoteInstallProbe>(*top).port, 65535);

  auto claim = decode_req(
      R"({"cmd":"remoteInstallClaim","host":"h","username":"u","password":"p","expectedFingerprint":"f","platform":"linux","reauthPassword":"r"})");
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(std::get<req::RemoteInstallClaim>(*claim).port, 22);
  EXPECT_EQ(std::get<req::RemoteInstallClaim>(*claim).code, "");
  EXPECT_EQ(std::get<req::RemoteInstallClaim>(*claim).platform, "linux");

  auto install = decode_req(R"({"cmd":"installUpdate","expectedBuild":202609070144})");
  ASSERT_TRUE(install);
  EXPECT_EQ(std::get<req::InstallUpdate>(*install).expectedBuild, 202609070144u);
  auto max = decode_req(R"({"cmd":"installUpdate","expectedBuild":18446744073709551615})");
  ASSERT_TRUE(max);
  EXPECT_EQ(std::get<req::InstallUpdate>(*max).expectedBuild, 18446744073709551615u);

  auto respond = decode_req(
      R"({"cmd":"respondMayday","requestId":"r","approvalNonce":"n","stage":"s","allow":true,"generation":3})");
  ASSERT_TRUE(respond);
  EXPECT_TRUE(std::get<req::RespondMayday>(*respond).allow);
  EXPECT_EQ(std::get<req::RespondMayday>(*respond).generation, 3u);

  auto fleet = decode_req(R"({"cmd":"fleet","op":"stats","body":null})");
  ASSERT_TRUE(fleet);
  EXPECT_TRUE(std::get<req::Fleet>(*fleet).body.is_null());
  auto fleet_body = decode_req(R"({"cmd":"fleet","body":{"a":[1,{"b":"c"}],"d":-2},"op":"run"})");
  ASSERT_TRUE(fleet_body);
  EXPECT_EQ(std::get<req::Fleet>(*fleet_body).body, nlohmann::json::parse(R"({"a":[1,{"b":"c"}],"d":-2})"));

  // Commands without fields never look at other members; unknown members are skipped.
  for (const char* text : {R"({"id":4,"cmd":"status","extra":[1,2]})", R"({"cmd":"hosts","deviceId":5})",
                           R"({"cmd":"hosts","cmd2":{"x":[[]]},"deviceId":5,"deviceId":6})",
                           "{\"cmd\":\"hosts\"}  \n", R"({"cmd":"openViewer","deviceId":"x","name":"n","host":7})",
                           R"({"cmd":"setAutostart","on":false})", R"({"cmd":"startMayday","access":""})"}) {
    auto decoded = decode_req(text);
    EXPECT_TRUE(decoded) << text << ": " << (decoded ? "" : decoded.error().message());
  }
  EXPECT_EQ(req_tag(*decode_req(R"({"cmd":"openViewer","deviceId":"x","name":"n","host":7})")), "openViewer");
  EXPECT_TRUE(decode_req(nested(127)));
}

TEST(DecodeReq, EveryTagNamesItsAlternative) {
  const char* texts[] = {
      R"({"cmd":"status"})", R"({"cmd":"signOut"})", R"({"cmd":"startAgent"})", R"({"cmd":"stopAgent"})",
      R"({"cmd":"maydayStatus"})", R"({"cmd":"rotateMayday"})", R"({"cmd":"stopMayday"})",
      R"({"cmd":"openMaydayScanner"})", R"({"cmd":"openHome"})", R"({"cmd":"checkUpdate"})",
      R"({"cmd":"updateInstallStatus"})", R"({"cmd":"hosts"})", R"({"cmd":"removeHost","deviceId":"d"})",
      R"({"cmd":"powerHost","deviceId":"d","action":"wake"})"};
  for (const char* text : texts) {
    auto decoded = decode_req(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_NE(std::string(text).find(std::string(req_tag(*decoded))), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelvo::app
