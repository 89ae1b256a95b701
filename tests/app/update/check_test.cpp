// The update check against the service double: the envelope's size limits
// (announced and read), the request's failures, and the checks on the
// signed Windows record with the reply the page gets.

#include <gtest/gtest.h>

#include "app/update/update_check.h"
#include "tests/app/update/update_fixture.h"
#include "tests/support/update_key/signer.h"

namespace kelvo::app::test_update {
namespace {

using nlohmann::json;
const std::string kSha(64, 'a');

std::string signed_envelope(std::uint64_t build = 202700000000) {
  return kelvo::test::envelope_json(
      kelvo::test::sign_manifest(kelvo::test::manifest_json(build, "/downloads/a.exe", kSha, "1.0")));
}

std::string padded(std::string body, std::size_t size) {
  body.resize(size, ' ');
  return body;
}

TEST(UpdateCheck, EnvelopeSizes) {
  UpdateFixture f;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string unsafe = "the update envelope has an unsafe size; refusing it";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // empty: the check succeeds
  };
  std::vector<Case> cases;
  cases.push_back({"exactly 1 MiB", {.body = padded(signed_envelope(), 1048576)}, ""});
  cases.push_back({"1 MiB + 1", {.body = padded(signed_envelope(), 1048577)}, unsafe});
  cases.push_back({"empty", {.body = ""}, unsafe});
  cases.push_back({"announced 0", {.body = signed_envelope(), .content_length = "0"}, unsafe});
  cases.push_back({"announced +0", {.body = signed_envelope(), .content_length = "+0"}, unsafe});
  cases.push_back({"announced 1 MiB + 1", {.body = signed_envelope(), .content_length = "1048577"}, unsafe});
  HttpReply endless = streamed_artifact(64u << 20, sent);
  endless.stream_length.reset();  // no length: the body ends with the connection
  cases.push_back({"64 MiB without a length", endless, unsafe});
  const std::string body = signed_envelope();
  cases.push_back({"+ before the true length", {.body = body, .content_length = "+" + std::to_string(body.size())}, ""});
  cases.push_back({"404", {.status = 404, .body = "{}"},
                   "couldn't read the update envelope: the server answered with status 404"});
  for (auto& c : cases) {
    f.service.route("GET", "/downloads/latest-envelope.json", c.reply);
    auto r = fetch_update_envelope(f.config);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // The endless body was not read to its end.
  EXPECT_LT(sent->load(), 32u << 20);
}

TEST(UpdateCheck, LengthThatIsNotANumber) {
  UpdateFixture f;
  // HTTP forbids such a length and the client refuses the answer as a
  // transport fault: the check fails as a read, never with a size.
  f.service.route("GET", "/downloads/latest-envelope.json",
                  HttpReply{.body = signed_envelope(), .content_length = "abc"});
  auto r = fetch_update_envelope(f.config);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("couldn't read the update envelope: ")) << r.error().message();
}

TEST(UpdateCheck, TransportFailures) {
  UpdateFixture f;
  f.config.base_url = "http://127.0.0.1:1";
  auto r = fetch_update_envelope(f.config);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("couldn't read the update envelope: ")) << r.error().message();

  UpdateFixture g;
  g.config.profile.stall_timeout = std::chrono::seconds(1);
  g.service.route("GET", "/downloads/latest-envelope.json",
                  HttpReply{.body = signed_envelope(), .content_length = "100000"});  // ends early
  auto cut = fetch_update_envelope(g.config);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().message().starts_with("the update envelope was cut short: ")) << cut.error().message();
}

TEST(UpdateCheck, WindowsRecord) {
  UpdateFixture f;
  struct Case {
    const char* name;
    std::uint64_t build;
    std::string url, sha, version;
    std::string want_error;
    json want_update;
  };
  const std::string base = f.service.http_url();
  const std::string upper(64, 'A');
  auto update = [](bool available, std::string version, std::uint64_t build) {
    return json{{"available", available}, {"systemManaged", false}, {"manualUpdate", false},
                {"installedVersion", "0.14.28"}, {"installedBuild", 202609070144ull},
                {"latestVersion", version}, {"latestBuild", build}, {"notes", ""}};
  };
  const Case cases[] = {
      {"newer", 202609070145, "/downloads/a.exe", kSha, "1.0", "", update(true, "1.0", 202609070145)},
      {"equal", 202609070144, "/downloads/a.exe", kSha, "1.0", "", update(false, "1.0", 202609070144)},
      {"older", 5, "/downloads/a.exe", kSha, "0.1", "", update(false, "0.1", 5)},
      {"no version", 7, "downloads/a.exe", kSha, "", "", update(false, "build 7", 7)},
      {"blank version", 7, "/downloads/a.exe", kSha, "  ", "", update(false, "build 7", 7)},
      {"spaced version", 7, "/downloads/a.exe", kSha, " 2.0 ", "", update(false, " 2.0 ", 7)},
      {"build 0", 0, "/downloads/a.exe", kSha, "", "the signed Windows update has no valid build number; refusing it", nullptr},
      {"no sha", 7, "/downloads/a.exe", "", "", "the manifest has no checksum for the Windows build; refusing to run it", nullptr},
      {"63 digits", 7, "/downloads/a.exe", kSha.substr(1), "", "the manifest has no checksum for the Windows build; refusing to run it", nullptr},
      {"65 digits", 7, "/downloads/a.exe", kSha + "a", "", "the manifest has no checksum for the Windows build; refusing to run it", nullptr},
      {"a g", 7, "/downloads/a.exe", "g" + kSha.substr(1), "", "the manifest has no checksum for the Windows build; refusing to run it", nullptr},
      {"other host", 7, "https://evil.example/downloads/a.exe", kSha, "", "the Windows artifact is outside the trusted update origin; refusing it", nullptr},
      {"other folder", 7, "/files/a.exe", kSha, "", "the Windows artifact is outside the trusted update origin; refusing it", nullptr},
  };
  for (const auto& c : cases) {
    f.publish(c.build, c.url, c.sha, c.version);
    auto r = fetch_update_envelope(f.config);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(update_reply_object(*r, f.config), c.want_update) << c.name;
    EXPECT_EQ(r->url, base + "/downloads/a.exe") << c.name;
  }
  f.publish(7, "/downloads/a.exe", upper);
  auto r = fetch_update_envelope(f.config);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sha256, std::string(64, 'a'));
}

}  // namespace
}  // namespace kelvo::app::test_update
