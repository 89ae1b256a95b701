// app.json, the session text rules and the start-up account load.

#include <gtest/gtest.h>

#include "app/account/account.h"
#include "app/account/app_state.h"
#include "common/file_io.h"
#include "tests/app/account/account_fixture.h"

namespace kelvo::app {
namespace {

TEST(AppJson, ReadsStrictlyAndAnythingWrongCountsAsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    AppJson want;
  };
  const Case cases[] = {
      {"both members", R"({"email":"a@b.c","machine_name":"Desk"})", {"a@b.c", "Desk", ""}},
      {"legacy token", R"({"email":"a@b.c","machine_name":"Desk","token":"t-1"})", {"a@b.c", "Desk", "t-1"}},
      {"other members ignored", R"({"email":"a","machine_name":"b","x":[1]})", {"a", "b", ""}},
      {"white space around", " \n{\"email\":\"a\",\"machine_name\":\"b\"}\n", {"a", "b", ""}},
      {"missing machine_name", R"({"email":"a@b.c"})", {}},
      {"email not a text", R"({"email":1,"machine_name":"b"})", {}},
      {"token not a text", R"({"email":"a","machine_name":"b","token":5})", {}},
      {"repeated member", R"({"email":"a","machine_name":"b","email":"c"})", {}},
      {"repeated token", R"({"email":"a","machine_name":"b","token":"x","token":"y"})", {}},
      {"not an object", R"(["a","b"])", {}},
      {"not JSON", "email=a", {}},
      {"trailing text", R"({"email":"a","machine_name":"b"} x)", {}},
      {"not UTF-8", "{\"email\":\"a\xff\",\"machine_name\":\"b\"}", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_json(c.text), c.want) << c.name;
  EXPECT_EQ(read_app_json("/nonexistent/app.json"), AppJson{});
}

TEST(AppJson, WritesExactlyEmailThenMachineNameAndNeverTheSession) {
  test_support::ScratchDir dir;
  const auto path = dir.path() / "Kelvo" / "app.json";
  ASSERT_TRUE(save_app_state(path, {"a@b.c", "Desk \"1\"", "secret-session"}));
  EXPECT_EQ(slurp(path), "{\n  \"email\": \"a@b.c\",\n  \"machine_name\": \"Desk \\\"1\\\"\"\n}");
}

TEST(AccountSession, ValidTextIsOneTo2560SafeCharacters) {
  EXPECT_TRUE(valid_account_session("aZ09-_."));
  EXPECT_TRUE(valid_account_session(std::string(2560, 'a')));
  for (const std::string& bad : {std::string(), std::string(2561, 'a'), std::string("a+b"), std::string("a/b"),
                                std::string("a b"), std::string("a=b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(valid_account_session(bad)) << bad.size();
  }
}

class AccountLoad : public ::testing::Test {
 protected:
  std::filesystem::path app_json() const { return dir.path() / "app.json"; }
  void write(const std::string& text) { ASSERT_TRUE(write_file_atomic(app_json(), text)); }
  test_support::ScratchDir dir;
  MemoryCredentials keyring;
};

TEST_F(AccountLoad, StartUpTable) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> saved;  // in the keyring before start
    bool locked = false, absent = false, refuse = false;
    AppState want;
    std::optional<std::string> keyring_after;
  };
  const Case cases[] = {
      {"saved session", R"({"email":"a@b.c","machine_name":"Desk"})", "s-1", false, false, false,
       {"a@b.c", "Desk", "s-1"}, "s-1"},
      {"legacy token moved into the keyring", R"({"email":"a@b.c","machine_name":"Desk","token":"legacy-1"})",
       std::nullopt, false, false, false, {"a@b.c", "Desk", "legacy-1"}, "legacy-1"},
      {"keyring wins over a legacy token", R"({"email":"a","machine_name":"D","token":"legacy"})", "s-2", false,
       false, false, {"a", "D", "s-2"}, "s-2"},
      {"email without a session cleared", R"({"email":"a@b.c","machine_name":"Desk"})", std::nullopt, false, false,
       false, {"", "Desk", ""}, std::nullopt},
      {"locked keyring without the entry: signed out", R"({"email":"a@b.c","machine_name":"Desk"})", std::nullopt,
       true, false, false, {"", "Desk", ""}, std::nullopt},
      {"no keyring on the bus: signed out", R"({"email":"a@b.c","machine_name":"Desk"})", "s-1", false, true,
       false, {"", "Desk", ""}, "s-1"},
      {"legacy token the keyring refuses", R"({"email":"a","machine_name":"D","token":"legacy"})", std::nullopt,
       false, false, true, {"", "D", ""}, std::nullopt},
      {"oversize saved session unusable", R"({"email":"a","machine_name":"D"})", std::string(2561, 'x'), false,
       false, false, {"", "D", ""}, std::string(2561, 'x')},
      {"invalid file", "garbage", "s-1", false, false, false, {"", "", "s-1"}, "s-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    keyring.value = c.saved;
    keyring.locked = c.locked;
    keyring.absent = c.absent;
    keyring.refuse = c.refuse ? std::optional<std::string>("locked collection") : std::nullopt;
    Account account(app_json(), keyring);
    EXPECT_EQ(account.load(), !c.want.email.empty());
    EXPECT_EQ(account.snapshot(), c.want);
    EXPECT_EQ(keyring.value, c.keyring_after);
    // Rewritten in every case, never with "token".
    EXPECT_EQ(slurp(app_json()), app_json_text(c.want));
  }
}

// With automatic login the keyring is often still locked when the app
// starts: the saved sign-in is kept, not erased, and taken up once unlocked.
TEST_F(AccountLoad, ALockedKeyringKeepsTheSavedSignInUntilItIsUnlocked) {
  const std::string file = R"({"email":"a@b.c","machine_name":"Desk"})";
  write(file);
  keyring.value = "s-1";
  keyring.locked = true;
  Account account(app_json(), keyring);
  EXPECT_FALSE(account.load()) << "no session to use yet";
  EXPECT_TRUE(account.keyring_locked());
  EXPECT_EQ(account.snapshot(), (AppState{"a@b.c", "Desk", ""}));
  EXPECT_EQ(slurp(app_json()), file) << "app.json is left as it is";
  EXPECT_FALSE(account.reload_if_keyring_locked());
  EXPECT_EQ(account.snapshot(), (AppState{"a@b.c", "Desk", ""}));

  keyring.locked = false;
  EXPECT_TRUE(account.reload_if_keyring_locked());
  EXPECT_FALSE(account.keyring_locked());
  EXPECT_EQ(account.snapshot(), (AppState{"a@b.c", "Desk", "s-1"}));
  EXPECT_FALSE(account.reload_if_keyring_locked()) << "nothing left to wait for";
}

TEST_F(AccountLoad, AfterALockedStartTheUserOrTheKeyringDecides) {
  write(R"({"email":"a@b.c","machine_name":"Desk"})");
  keyring.value = "s-1";
  keyring.locked = true;
  {
    // Unlocked without the entry: signed out as at a start without one.
    Account account(app_json(), keyring);
    account.load();
    keyring.value.reset();
    keyring.locked = false;
    EXPECT_TRUE(account.reload_if_keyring_locked());
    EXPECT_EQ(account.snapshot(), (AppState{"", "Desk", ""}));
    EXPECT_EQ(slurp(app_json()), app_json_text({"", "Desk", ""}));
  }
  {
    // A sign-in while locked is what counts; the wait for the unlock ends.
    write(R"({"email":"a@b.c","machine_name":"Desk"})");
    keyring.value = "s-1";
    keyring.locked = true;
    Account account(app_json(), keyring);
    account.load();
    keyring.locked = false;
    ASSERT_TRUE(account.sign_in("n@b.c", "Den", "s-2"));
    EXPECT_FALSE(account.keyring_locked());
    EXPECT_FALSE(account.reload_if_keyring_locked());
    EXPECT_EQ(account.snapshot(), (AppState{"n@b.c", "Den", "s-2"}));
  }
}

TEST_F(AccountLoad, RetireOnlyTheSessionStillHeld) {
  write(R"({"email":"a@b.c","machine_name":"Desk"})");
  keyring.value = "s-1";
  Account account(app_json(), keyring);
  ASSERT_TRUE(account.load());
  EXPECT_FALSE(account.retire_if_current(""));
  EXPECT_FALSE(account.retire_if_current("s-old"));
  EXPECT_EQ(account.token(), "s-1");
  EXPECT_EQ(keyring.value, "s-1");
  EXPECT_TRUE(account.retire_if_current("s-1"));
  EXPECT_EQ(account.snapshot(), (AppState{"", "Desk", ""}));
  EXPECT_EQ(keyring.value, std::nullopt);
  EXPECT_EQ(slurp(app_json()), app_json_text({"", "Desk", ""}));
}

TEST_F(AccountLoad, SignInStoresAndARefusedStoreSignsOut) {
  Account account(app_json(), keyring);
  account.load();
  EXPECT_EQ(store_account_credential(keyring, "").error().message(), "the account credential has an unsafe size");
  EXPECT_EQ(store_account_credential(keyring, std::string(2561, 'a')).error().message(),
            "the account credential has an unsafe size");

  ASSERT_TRUE(account.sign_in("a@b.c", "Desk", "s-9"));
  EXPECT_EQ(account.snapshot(), (AppState{"a@b.c", "Desk", "s-9"}));
  EXPECT_EQ(keyring.value, "s-9");

  keyring.refuse = "Cannot create an item in a locked collection";
  auto refused = account.sign_in("b@b.c", "Other", "s-10");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the keyring refused the session: Cannot create an item in a locked collection");
  EXPECT_EQ(account.snapshot(), (AppState{"", "Desk", ""})) << "signed out, machine name kept";
  EXPECT_EQ(keyring.value, std::nullopt) << "the old entry was deleted first";

  keyring.refuse.reset();
  ASSERT_TRUE(account.sign_in("a@b.c", "Desk", "s-11"));
  account.sign_out();
  EXPECT_EQ(account.snapshot(), AppState{});
  EXPECT_EQ(keyring.value, std::nullopt);
  EXPECT_EQ(slurp(app_json()), app_json_text({}));
}

}  // namespace
}  // namespace kelvo::app
