#include "agent/program/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "agent/capture/video_path.h"
#include "common/json.h"
#include "test_support.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;
using testing::display;
using testing::FakeDisplays;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DisplaysJson, TakesTheLiveRectangleAndFallsBackToTheRecord) {
  FakeDisplays source;
  constexpr double kHuge = 1e12;
  source.set({display("win-monitor:a", 1920, 1080, {{1920, 1080}, {1280, 720}}), display("win-monitor:b", 800, 600),
              display("win-monitor:c", 640, 480)},
             {{0, RectF{0, 0, 2560, 1440}}, {2, RectF{-10, 0, kHuge, 720.0}}});

  json list = displays_json(source.cached_displays(), source);

  EXPECT_EQ(to_wire(list),
            R"([{"h":1440,"id":"win-monitor:a","modes":[[1920,1080],[1280,720]],"name":"Display win-monitor:a","w":2560},)"
            R"({"h":600,"id":"win-monitor:b","modes":[],"name":"Display win-monitor:b","w":800},)"
            R"({"h":720,"id":"win-monitor:c","modes":[],"name":"Display win-monitor:c","w":4294967295}])");
}

TEST(DisplaysJson, EmptyInventoryIsAnEmptyArray) {
  FakeDisplays source;
  EXPECT_EQ(to_wire(take_display_list(source)), "[]");
  EXPECT_EQ(source.rescans.load(), 1);
}

TEST(CapabilitiesJson, ListsEveryFeatureWithTheRtpSwitch) {
  EXPECT_EQ(to_wire(capabilities_json(false)),
            R"({"activeMonitorFollow":true,"atomicClipboardPaste":true,"checksummedFileChunks":"sha256",)"
            R"("connectionHealth":true,"iceRestart":true,"keyframeRequests":true,"protocol":4,)"
            R"("qualityProfiles":["balanced","crisp-text","smooth-motion","data-saver"],"resumableFiles":true,)"
            R"("rtpH264":false})");
  EXPECT_EQ(capabilities_json(true)["rtpH264"], true);
}

TEST(RegisterMessage, VersionAndBuildFollowTheEnvironment) {
  AgentConfig config{"ws://127.0.0.1:1/ws", "dev-1", "secret-key", "Office PC", false};
  struct Case {
    std::optional<std::string> version, build;
    std::string want_version, want_build;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, "", "202609070144"},
                        Case{"", "", "", "202609070144"},
                        Case{"0.14.28", "777", "0.14.28", "777"}}) {
    ScopedEnv version("TQ_APP_VERSION", c.version);
    ScopedEnv build("TQ_APP_BUILD", c.build);
    json message = register_message(config, json::array(), true, json{{"lan", "192.168.1"}, {"mac", "aa"}});
    EXPECT_EQ(message["version"], c.want_version);
    EXPECT_EQ(message["build"], c.want_build);
  }
}

TEST(MonitorsMessage, CarriesTheWholeList) {
  json list = json::array({json{{"id", "x"}}});
  EXPECT_EQ(to_wire(monitors_message(list)), R"({"monitors":[{"id":"x"}],"t":"monitors"})");
}

TEST(RtpH264Enabled, VariableWordsAfterTrimming) {
  TempDir dir;
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true},   {"1", false},         {" TRUE ", false},     {"On", false},
      {"yes\t\n", false},     {"\u00a0true\u3000", false}, {"2", true},    {"no", true},
      {"", true},             {"t rue", true},      {"\xff", true},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(rtp_h264_enabled_for(dir.path(), value), c.enabled) << (c.value ? *c.value : "<unset>");
  }
}

TEST(RtpH264Enabled, MarkerFileOrFolderWinsOverTheVariable) {
  for (bool folder : {false, true}) {
    TempDir dir;
    std::filesystem::path marker = dir.path() / "sctp-video";
    if (folder) {
      std::filesystem::create_directory(marker);
    } else {
      std::ofstream(marker) << "";
    }
    EXPECT_FALSE(rtp_h264_enabled_for(dir.path(), std::nullopt));
    EXPECT_FALSE(rtp_h264_enabled_for(dir.path(), "no"));
  }
}

TEST(RtpH264Enabled, ReadsTheAgentDataFolderAndVariableOnEveryCall) {
  TempDir root;
  ScopedEnv appdata("APPDATA", root.path().string());
  ScopedEnv sctp("TQ_SCTP_VIDEO", std::nullopt);
  std::filesystem::create_directories(root.path() / "Kelvo");
  EXPECT_TRUE(rtp_h264_enabled());
  {
    ScopedEnv on("TQ_SCTP_VIDEO", " yes ");
    EXPECT_FALSE(rtp_h264_enabled());
  }
  std::ofstream(root.path() / "Kelvo" / "sctp-video") << "";
  EXPECT_FALSE(rtp_h264_enabled());
}

}  // namespace
}  // namespace kelvo::agent
