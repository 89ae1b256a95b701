// The Linux sources of "stats" that a test can lay out: the power-supply
// tree.

#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/common/scratch.h"

namespace kelvo::platform {
namespace {

namespace fs = std::filesystem;

void supply(const fs::path& root, const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
  fs::create_directories(root / name);
  for (const auto& [file, text] : files) std::ofstream(root / name / file) << text << "\n";
}

TEST(BatteryStatus, Table) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    std::optional<BatteryStatus> expect;
  };
  const Case cases[] = {
      {"no supplies", [](const fs::path&) {}, std::nullopt},
      {"mains only", [](const fs::path& r) { supply(r, "AC", {{"type", "Mains"}, {"online", "1"}}); }, std::nullopt},
      {"battery on mains",
       [](const fs::path& r) {
         supply(r, "AC", {{"type", "Mains"}, {"online", "1"}});
         supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "87"}, {"status", "Discharging"}});
       },
       BatteryStatus{87, true}},
      {"battery off mains",
       [](const fs::path& r) {
         supply(r, "AC", {{"type", "Mains"}, {"online", "0"}});
         supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "40"}, {"status", "Charging"}});
       },
       BatteryStatus{40, false}},
      {"no mains supply: the battery's own state",
       [](const fs::path& r) { supply(r, "BAT1", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}); },
       BatteryStatus{100, true}},
      {"battery absent or unreadable",
       [](const fs::path& r) {
         supply(r, "BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "50"}});
         supply(r, "BAT1", {{"type", "Battery"}, {"capacity", "250"}});
         supply(r, "hid-mouse", {{"type", "Battery"}});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir root;
    c.lay_out(root.path());
    auto status = battery_status(root.path());
    ASSERT_EQ(status.has_value(), c.expect.has_value()) << c.name;
    if (status) {
      EXPECT_EQ(status->percent, c.expect->percent) << c.name;
      EXPECT_EQ(status->on_mains, c.expect->on_mains) << c.name;
    }
  }
}

TEST(SystemInfo, ThisMachine) {
  EXPECT_GT(uptime_secs(), 0u);
  auto disk = disk_space("/");
  ASSERT_TRUE(disk.has_value());
  EXPECT_LE(disk->free_bytes, disk->total_bytes);
  EXPECT_FALSE(disk_space("/no/such/folder").has_value());
  EXPECT_EQ(process_image_path(::getpid()), fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(process_image_path(0).has_value());
}

}  // namespace
}  // namespace kelvo::platform
