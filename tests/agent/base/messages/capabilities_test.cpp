#include "agent/base/capabilities.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string_view>

namespace kelvo::agent {

void PrintTo(const CapabilitySet& s, std::ostream* os) {
  *os << "{view=" << s.view << " control=" << s.control << " clipboard=" << s.clipboard << " files=" << s.files
      << " terminal=" << s.terminal << " power=" << s.power << " audio=" << s.audio << " printing=" << s.printing
      << "}";
}

namespace {

using nlohmann::json;

constexpr std::pair<std::string_view, bool CapabilitySet::*> kFlags[] = {
    {"view", &CapabilitySet::view},         {"control", &CapabilitySet::control},
    {"clipboard", &CapabilitySet::clipboard}, {"files", &CapabilitySet::files},
    {"terminal", &CapabilitySet::terminal}, {"power", &CapabilitySet::power},
    {"audio", &CapabilitySet::audio},       {"printing", &CapabilitySet::printing},
};

// The set with exactly the named flags.
CapabilitySet caps(std::initializer_list<std::string_view> names) {
  CapabilitySet s;
  for (auto name : names) {
    for (const auto& [flag, member] : kFlags) {
      if (flag == name) s.*member = true;
    }
  }
  return s;
}

const CapabilitySet kAllButAudio = caps({"view", "control", "clipboard", "files", "terminal", "power", "printing"});
const CapabilitySet kAll = caps({"view", "control", "clipboard", "files", "terminal", "power", "audio", "printing"});

// A JSON text, or nullptr for a missing member.
std::optional<json> member(const char* text) {
  if (!text) return std::nullopt;
  return json::parse(text);
}

TEST(Capabilities, FromJson) {
  const struct {
    const char* value;
    CapabilitySet expected;
  } cases[] = {
      {nullptr, kAllButAudio},
      {"null", kAllButAudio},
      // Array form: names and their aliases; printing follows files.
      {"[]", {}},
      {R"(["files"])", caps({"files", "printing"})},
      {R"(["printing"])", {}},
      {R"(["print"])", {}},
      {R"(["screen","input","exec","file-transfer","clipboard","power","audio"])", kAll},
      {R"(["View",5,null,["view"],"view"])", caps({"view"})},
      // Object form.
      {R"({"files":true,"printing":false})", caps({"files"})},
      {R"({"files":true})", caps({"files", "printing"})},
      {R"({"printing":true})", caps({"printing"})},
      {R"({"files":false,"print":true})", {}},
      {R"({"all":true,"audio":false})", kAllButAudio},
      {R"({"all":true})", kAll},
      {R"({"all":1,"allowed":["view"]})", caps({"view"})},
      {R"({"all":false,"unattended":true})", {}},
      {R"({"allowed":["screen","input"],"input":false})", caps({"view"})},
      {R"({"allowed":"view"})", {}},
      {R"({"allowed":["file-transfer"],"view":"true"})", caps({"files", "printing"})},
      // Keys are visited in sorted order: "view" comes after "screen" and wins.
      {R"({"view":false,"screen":true})", {}},
      {R"({"screen":false,"view":true})", caps({"view"})},
      {R"({"exec":true,"terminal":false})", {}},
      // Scalars grant nothing.
      {R"("view")", {}},
      {"true", {}},
      {"7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(capabilities_from_json(member(c.value)), c.expected);
  }
}

TEST(Capabilities, FromScopes) {
  const struct {
    const char* value;
    CapabilitySet expected;
  } cases[] = {
      {nullptr, {}},
      {"null", {}},
      {"[]", {}},
      {R"(["view"])", caps({"view"})},
      {R"(["view","view"])", caps({"view"})},
      {R"(["control","view"])", caps({"view", "control"})},
      {R"(["view","control"])", caps({"view", "control"})},
      {R"(["control"])", {}},
      {R"(["control","control"])", {}},
      {R"(["view","files"])", {}},
      {R"(["view",1])", {}},
      {R"(["view","control","view"])", {}},
      {R"("view")", {}},
      {R"({"view":true})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(capabilities_from_scopes(member(c.value)), c.expected);
  }
}

TEST(Capabilities, SetJsonNamesEachFlag) {
  EXPECT_EQ(capability_set_json(capabilities_from_json(std::nullopt)).dump(),
            R"({"audio":false,"clipboard":true,"control":true,"files":true,"power":true,"printing":true,)"
            R"("terminal":true,"view":true})");
  for (const auto& [name, member] : kFlags) {
    SCOPED_TRACE(std::string(name));
    CapabilitySet one;
    one.*member = true;
    const json out = capability_set_json(one);
    ASSERT_EQ(out.size(), 8u);
    for (const auto& [key, value] : out.items()) EXPECT_EQ(value, json(key == name)) << key;
  }
}

TEST(Capabilities, UnattendedAllowed) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {nullptr, true},
      {"null", true},
      {R"({"allowed":["unattended"]})", true},
      {R"({"unattended":true})", true},
      {R"({"all":true})", true},
      {R"(["view","unattended"])", true},
      {"[]", false},
      {"{}", false},
      {R"({"unattended":1})", false},
      {R"({"all":"true"})", false},
      {R"({"allowed":"unattended"})", false},
      {R"({"unattended":false,"allowed":["view"]})", false},
      {R"(["Unattended"])", false},
      {R"("unattended")", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(unattended_allowed(member(c.value)), c.expected);
  }
}

TEST(Capabilities, ContainsControl) {
  EXPECT_TRUE(contains_control({"view", "control"}));
  EXPECT_FALSE(contains_control({}));
  EXPECT_FALSE(contains_control({"view", "Control", " control", "control "}));
}

}  // namespace
}  // namespace kelvo::agent
