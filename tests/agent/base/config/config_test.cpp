#include "agent/base/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "tests/common/scratch.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

AgentConfig record(std::string url, std::string device, std::string key, std::string name = "", bool hypr = false) {
  return AgentConfig{std::move(url), std::move(device), std::move(key), std::move(name), hypr};
}

struct DecodeCase {
  const char* what;
  std::string text;
  std::optional<AgentConfig> expected;  // set: decodes to this
  std::string error;                    // else: exactly this message
};

TEST(DecodeAgentConfig, Cases) {
  const std::string minimal = R"({"signaling_url":"wss://s/ws","device_id":"d1","key":"k1"})";
  const std::string required = R"({"signaling_url":"u","device_id":"d","key":"k",)";  // 47 bytes, open
  const DecodeCase cases[] = {
      {"required members only", minimal, record("wss://s/ws", "d1", "k1"), ""},
      {"all members, file layout",
       "{\n  \"signaling_url\": \"wss://x/ws\",\n  \"device_id\": \"dev\",\n  \"key\": \"plain\",\n"
       "  \"name\": \"Desk \\\"1\\\" \\u00e9\",\n  \"experimental_hyprland_host\": true\n}",
       record("wss://x/ws", "dev", "plain", "Desk \"1\" \xC3\xA9", true), ""},
      {"unknown members skipped whatever their value",
       R"({"signaling_url":"u","extra":5,"device_id":"d","nested":{"key":1,"a":[null,{"key":true}]},)"
       R"("key":"k","list":[1,"x"],"nil":null,"Name":7})",
       record("u", "d", "k"), ""},
      {"duplicate member", "{\n  \"signaling_url\": \"u\",\n  \"key\": \"a\",\n  \"key\": \"b\"\n}", std::nullopt,
       "duplicate field `key` at line 4 column 7"},
      {"missing signaling_url first", R"({"key":"k"})", std::nullopt,
       "missing field `signaling_url` at line 1 column 11"},
      {"missing device_id", R"({"signaling_url":"u"})", std::nullopt, "missing field `device_id` at line 1 column 21"},
      {"missing key", R"({"signaling_url":"u","device_id":"d","name":"n"})", std::nullopt,
       "missing field `key` at line 1 column 48"},
      {"names are case-sensitive", R"({"Signaling_url":"u","device_id":"d","key":"k"})", std::nullopt,
       "missing field `signaling_url` at line 1 column 47"},
      {"blanks, tabs and line ends after the object", minimal + "\n \t\r\n", record("wss://s/ws", "d1", "k1"), ""},
      {"second object", minimal + "\n{}", std::nullopt, "trailing characters at line 2 column 1"},
      {"text after the object", minimal + " x", std::nullopt, "trailing characters at line 1 column 60"},
      {"NUL after the object", minimal + std::string(1, '\0'), std::nullopt,
       "trailing characters at line 1 column 59"},
      {"byte-order mark", "\xEF\xBB\xBF" + minimal, std::nullopt,
       "expected value, found a byte-order mark at line 1 column 1"},
      {"array of three", R"(["u","d","k"])", record("u", "d", "k"), ""},
      {"array of five", R"(["u","d","k","n",true])", record("u", "d", "k", "n", true), ""},
      {"array too short", R"(["u","d"])", std::nullopt,
       "invalid length 2, expected struct AgentConfig with 5 elements at line 1 column 9"},
      {"empty array", "[]", std::nullopt,
       "invalid length 0, expected struct AgentConfig with 5 elements at line 1 column 2"},
      {"array too long", R"(["u","d","k","n",true,0])", std::nullopt,
       "invalid length 6, expected struct AgentConfig with 5 elements at line 1 column 24"},
      {"array element of the wrong type", R"(["u",1,"k"])", std::nullopt,
       "invalid type: integer, expected a string at line 1 column 6"},
      {"number for a text", R"({"signaling_url":5,"device_id":"d","key":"k"})", std::nullopt,
       "invalid type: integer, expected a string at line 1 column 18"},
      {"text for the boolean", required + R"("experimental_hyprland_host":"true"})", std::nullopt,
       "invalid type: string, expected a boolean at line 1 column 82"},
      {"float for the boolean", required + R"("experimental_hyprland_host":1.5})", std::nullopt,
       "invalid type: floating-point number, expected a boolean at line 1 column 79"},
      {"null for an optional member", required + R"("name":null})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 58"},
      {"object for a text", R"({"signaling_url":"u","device_id":{}})", std::nullopt,
       "invalid type: object, expected a string at line 1 column 34"},
      {"top-level text", R"("x")", std::nullopt, "invalid type: string, expected struct AgentConfig at line 1 column 3"},
      {"top-level number", "5", std::nullopt, "invalid type: integer, expected struct AgentConfig at line 1 column 1"},
      {"top-level boolean", "true", std::nullopt,
       "invalid type: boolean, expected struct AgentConfig at line 1 column 4"},
      {"boolean for a text", R"({"signaling_url":true})", std::nullopt,
       "invalid type: boolean, expected a string at line 1 column 21"},
      {"top-level null", "null", std::nullopt, "invalid type: null, expected struct AgentConfig at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_agent_config(c.text);
    if (c.expected) {
      ASSERT_TRUE(decoded.ok()) << c.what << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.what;
      EXPECT_EQ(decoded.error().message(), c.error) << c.what;
    }
  }
}

TEST(DecodeAgentConfig, SyntaxErrorsCarryTheReaderReasonAndPosition) {
  struct Case {
    std::string text;
    std::string position;
  } cases[] = {
      {R"({"signaling_url": "u",})", " at line 1 column 23"},
      {"{\n  \"key\": tru\n}", " at line 2 column 13"},  // the byte that broke the literal
      {"", " at line 1 column 0"},
      {"{\"signaling_url\": \"wss://s\n\"}", " at line 1 column 27"},  // raw line end inside a string
  };
  for (const auto& c : cases) {
    auto decoded = decode_agent_config(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    const std::string& message = decoded.error().message();
    EXPECT_EQ(message.rfind("syntax error", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(c.position)) << message;
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;  // no echo of the file
  }
}

class AgentConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (scratch_ / "appdata").string());
    env_.set("XDG_DATA_HOME", (scratch_ / "data").string());
  }

  fs::path file() const { return scratch_ / "appdata" / "Kelvo" / "agent.json"; }

  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void write_text(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test_support::ScratchDir scratch_;
  test_support::EnvOverride env_;
};

TEST_F(AgentConfigFile, SaveThenLoadRoundTripsWithTheKeyProtected) {
  const AgentConfig config = record("wss://s.example/ws", "dev-1", "device-secret-key", "Desk \"A\"\\B");
  ASSERT_EQ(agent_config_dir(), scratch_ / "appdata" / "Kelvo");
  auto saved = save_agent_config(config);
  ASSERT_TRUE(saved.ok()) << saved.error().chain();

  const std::string text = file_text();
  EXPECT_EQ(text.find("device-secret-key"), std::string::npos);
  auto stored = decode_agent_config(text);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->key.starts_with(kProtectedKeyPrefix)) << stored->key;
  EXPECT_EQ(text,
            "{\n"
            "  \"signaling_url\": \"wss://s.example/ws\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"key\": \"" + stored->key + "\",\n"
            "  \"name\": \"Desk \\\"A\\\"\\\\B\",\n"
            "  \"experimental_hyprland_host\": false\n"
            "}");

  auto loaded = load_agent_config();
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
  EXPECT_EQ(*loaded, config);
}

TEST_F(AgentConfigFile, FileIsPrivateAndReplacedWhole) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::chmod(file().parent_path().c_str(), 0755), 0);
  write_text("{}");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);

  ASSERT_TRUE(save_agent_config(record("u", "d", "k")).ok());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  ASSERT_TRUE(save_agent_config(record("u2", "d2", "k2", "n2", true)).ok());
  EXPECT_EQ(load_agent_config().value_or(AgentConfig{}), record("u2", "d2", "k2", "n2", true));
  // Nothing but the record is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AgentConfigFile, PlainKeyFromAnOlderFileIsReadAndProtectedOnTheNextSave) {
  write_text("{\n  \"signaling_url\": \"wss://s/ws\",\n  \"device_id\": \"d\",\n  \"key\": \"plain-key\"\n}\n");
  auto loaded = load_agent_config();
  ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
  EXPECT_EQ(*loaded, record("wss://s/ws", "d", "plain-key"));

  ASSERT_TRUE(save_agent_config(*loaded).ok());
  EXPECT_EQ(file_text().find("plain-key"), std::string::npos);
  EXPECT_EQ(load_agent_config().value_or(AgentConfig{}).key, "plain-key");
}

TEST_F(AgentConfigFile, ProtectedKeyThatCannotBeDecryptedIsAnError) {
  ASSERT_TRUE(save_agent_config(record("u", "d", "k")).ok());
  const std::string saved = file_text();

  // Another user's key: the blob does not open.
  env_.set("XDG_DATA_HOME", (scratch_ / "other-user").string());
  auto foreign = load_agent_config();
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().message().find("cannot be decrypted for this user"), std::string::npos)
      << foreign.error().chain();

  env_.set("XDG_DATA_HOME", (scratch_ / "data").string());
  ASSERT_TRUE(load_agent_config().ok());
  write_text(R"({"signaling_url":"u","device_id":"d","key":"protected:v1:not base64!"})");
  auto garbled = load_agent_config();
  ASSERT_FALSE(garbled.ok());
  EXPECT_NE(garbled.error().message().find("cannot be decrypted for this user"), std::string::npos);
}

TEST_F(AgentConfigFile, UnreadableFileNamesPathAndReason) {
  auto missing = load_agent_config();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "no agent config at " + file().string() + ": No such file or directory (`tq-agent enroll` creates it)");

  write_text("{\"signaling_url\":\"\xFF\",\"device_id\":\"d\",\"key\":\"k\"}");
  auto not_utf8 = load_agent_config();
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(), "no agent config at " + file().string() + ": the file is not valid UTF-8");

  write_text(R"({"signaling_url":"u","key":"k"})");
  auto decode_error = load_agent_config();
  ASSERT_FALSE(decode_error.ok());
  EXPECT_EQ(decode_error.error().message(),
            "missing field `device_id` at line 1 column 31 (in " + file().string() + ")");
}

TEST_F(AgentConfigFile, FailedSaveLeavesTheEarlierFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  ASSERT_TRUE(save_agent_config(record("u", "d", "k")).ok());
  const std::string before = file_text();
  // A data folder that is not ours is refused before anything is written.
  ASSERT_EQ(::chown(file().parent_path().c_str(), 65534, 65534), 0);
  auto saved = save_agent_config(record("u2", "d2", "k2"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(file_text(), before);
  ASSERT_EQ(::chown(file().parent_path().c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace kelvo::agent
