// The status object against real agent.json files, and start at login: on,
// off, already off, an unwritable folder, an entry the desktop's validator
// accepts, and Exec lines for awkward paths.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/services/request_handlers.h"
#include "app/services/start_at_login.h"
#include "app/services/status.h"
#include "common/file_io.h"
#include "platform/autostart.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

using nlohmann::json;
using test_support::ScratchDir;

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(Status, FieldsFromAgentJson) {
  ScratchDir dir;
  const auto file = dir.path() / "agent.json";
  struct Case {
    const char* name;
    std::optional<std::string> agent_json;  // nullopt: no file
    bool removed;
    bool enrolled;
    const char* machine_name;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, false, "Saved"},
      {"enrolled", R"({"device_id":"d1","name":"Desk"})", false, true, "Desk"},
      {"no name", R"({"device_id":"d1"})", false, true, "This PC"},
      {"empty id", R"({"device_id":"","name":"Desk"})", false, false, "Saved"},
      {"id not text", R"({"device_id":5,"name":"Desk"})", false, false, "Saved"},
      {"invalid", "{not json", false, false, "Saved"},
      {"removed", R"({"device_id":"d1","name":"Desk"})", true, false, "Desk"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.agent_json) write(file, *c.agent_json);
    StatusInputs in{.email = "a@b", .token = "t", .machine_name = "Saved", .removed_from_account = c.removed,
                    .agent_run_alive = true, .autostart = true};
    const json s = build_status(in, file);
    EXPECT_EQ(s["enrolled"], c.enrolled) << c.name;
    EXPECT_EQ(s["machineName"], c.machine_name) << c.name;
    EXPECT_EQ(s["agentRunning"], !c.removed) << c.name;
    EXPECT_EQ(s["signedIn"], true);
    EXPECT_EQ(s["version"], "0.14.28");
    EXPECT_EQ(s["error"].get<std::string>().empty(), !c.removed) << c.name;
  }
  EXPECT_EQ(this_device_id(file), "d1");
  write(file, R"({"device_id":""})");
  EXPECT_EQ(this_device_id(file), "");
  EXPECT_EQ(build_status({.email = "a@b"}, file)["signedIn"], false);
}

TEST(Status, AgentJsonLivesInTheSharedDataFolder) {
  ScratchDir dir;
  test_support::ScopedEnv appdata("APPDATA", dir.path().string());
  EXPECT_EQ(agent_json_path(), dir.path() / "Kelvo" / "agent.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Kelvo"));
}

TEST(StartAtLogin, OnOffAlreadyOff) {
  ScratchDir dir;
  const auto entry = dir.path() / "autostart" / "Kelvo.desktop";
  EXPECT_EQ(set_autostart(false, entry, std::string("/opt/kelvo")), json({{"ok", true}, {"autostart", false}}));
  EXPECT_EQ(set_autostart(true, entry, std::string("/opt/kelvo")), json({{"ok", true}, {"autostart", true}}));
  EXPECT_TRUE(autostart_enabled(entry));
  EXPECT_EQ(set_autostart(true, entry, std::string("/opt/kelvo")), json({{"ok", true}, {"autostart", true}}));
  EXPECT_EQ(set_autostart(false, entry, std::string("/opt/kelvo")), json({{"ok", true}, {"autostart", false}}));
  EXPECT_FALSE(std::filesystem::exists(entry));
  write(entry, "[Desktop Entry]\nType=Application\nName=Kelvo\nExec=x\nHidden=true\n");
  EXPECT_FALSE(autostart_enabled(entry));
  EXPECT_EQ(set_autostart(false, entry, std::string("/opt/kelvo"))["ok"], true);
  EXPECT_EQ(set_autostart(true, entry, Error("gone"))["error"], "couldn't locate the Kelvo app: gone");
}

TEST(StartAtLogin, UnwritableFolder) {
  ScratchDir dir;
  const auto folder = dir.path() / "autostart";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0500);
  const auto entry = folder / "Kelvo.desktop";
  const std::string verdict = test_support::run_without_permission_override([&]() -> std::string {
    const json r = set_autostart(true, entry, std::string("/opt/kelvo"));
    const std::string want_prefix = "the system could not change the start-at-login setting: ";
    const std::string want_suffix = ". the system rejected the start-at-login change";
    const std::string got = r.value("error", "");
    if (!got.starts_with(want_prefix) || !got.ends_with(want_suffix)) return "got " + r.dump();
    if (got.find("ermission denied") == std::string::npos) return "no cause in " + got;
    return {};
  });
  EXPECT_EQ(verdict, "");
  // An entry that cannot be read is neither on nor off.
  ::chmod(folder.c_str(), 0700);
  write(entry, "[Desktop Entry]\n");
  ::chmod(entry.c_str(), 0);
  const std::string unreadable = test_support::run_without_permission_override([&]() -> std::string {
    auto r = autostart_setting(entry);
    if (r) return "read succeeded";
    if (!r.error().message().starts_with("couldn't read the start-at-login setting: ")) return r.error().message();
    const json reply = set_autostart(true, entry, std::string("/opt/kelvo"));
    return reply["ok"] == true ? std::string() : reply.dump();
  });
  EXPECT_EQ(unreadable, "");
}

std::string exec_line(const std::string& text) {
  const auto at = text.find("\nExec=");
  return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

TEST(StartAtLogin, EntryTextAndValidation) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/kelvo/kelvo-app", R"("/opt/kelvo/kelvo-app")"},
      {"/home/a b/kelvo-app", R"("/home/a b/kelvo-app")"},
      {R"(/tmp/q"uote/app)", R"("/tmp/q\\"uote/app")"},
      {"/tmp/100%/app", R"("/tmp/100%%/app")"},
      {R"(/tmp/$x`\y/app)", R"("/tmp/\\$x\\`\\\\y/app")"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string text = platform::autostart_entry_text(c.program);
    EXPECT_EQ(exec_line(text), c.exec) << c.program;
    const auto entry = dir.path() / "Kelvo.desktop";
    ASSERT_TRUE(platform::write_autostart(entry, c.program));
    const std::string cmd = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << c.program << ": " << out;
    EXPECT_EQ(out, "") << c.program;
  }
  EXPECT_TRUE(platform::autostart_entry_text("/x").starts_with("[Desktop Entry]\nType=Application\nName=Kelvo\n"));
}

TEST(StartAtLogin, EntryPathFollowsXdgConfigHome) {
  test_support::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(platform::autostart_entry_path(), std::filesystem::path("/cfg/autostart/Kelvo.desktop"));
}

TEST(StartAtLogin, StatusAndSetThroughTheHandler) {
  ScratchDir dir;
  ServiceHandlerDeps deps;
  deps.agent_json = dir.path() / "agent.json";
  deps.autostart_entry = dir.path() / "autostart" / "Kelvo.desktop";
  deps.status_inputs = [] { return StatusInputs{.email = "a@b", .token = "t"}; };
  EXPECT_EQ((*handle_service_request(req::Status{}, deps))["status"]["autostart"], false);
  EXPECT_EQ(*handle_service_request(req::SetAutostart{true}, deps), json({{"ok", true}, {"autostart", true}}));
  EXPECT_EQ((*handle_service_request(req::Status{}, deps))["status"]["autostart"], true);
  const std::string text = *read_file(deps.autostart_entry, 4096);
  EXPECT_EQ(exec_line(text).front(), '"');
}

}  // namespace
}  // namespace kelvo::app

namespace kelvo::app {
namespace {

TEST(ServicePageHandlers, AccountCommandsWaitForSignInOthersAnswered) {
  ScratchDir dir;
  ServiceHandlerDeps deps;
  deps.agent_json = dir.path() / "agent.json";
  deps.autostart_entry = dir.path() / "Kelvo.desktop";
  const PageHandlers h = service_page_handlers(deps, unbuilt_page_handlers());
  EXPECT_EQ(h.request(req::Hosts{})["error"], "hosts is not part of this build yet");
  EXPECT_EQ(h.request(req::SignOut{})["error"], "signOut is not part of this build yet");
  const json status = h.request(req::Status{});
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["status"]["signedIn"], false);
  EXPECT_EQ(status["status"]["enrolled"], false);
}

}  // namespace
}  // namespace kelvo::app
