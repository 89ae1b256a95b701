// The Linux package install against sshd's fakes and the service double:
// architecture, the signed record's checks, sizes, the home folder, the
// copied file, the swap between copy and install, and what sudo and apt-get
// were given.

#include <sys/stat.h>

#include <fstream>

#include "app/remote_setup/linux_install.h"
#include "app/remote_setup/request_handlers.h"
#include "common/crypto.h"
#include "tests/app/remote_setup/remote_fixture.h"

namespace kelvo::app::test_remote {
namespace {

using nlohmann::json;
using kelvo::test::HttpReply;

constexpr const char* kPackagePath = "/downloads/Kelvo-Linux-ARM64-2.3.deb";
constexpr const char* kEnvelopePath = "/downloads/latest-envelope.json";

class LinuxInstall : public RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    package = "!<arch>\n" + random_bytes(100000);
    serve(record());
    service.route("GET", kPackagePath, HttpReply{.status = 200, .body = package, .content_type = "application/octet-stream"});
  }

  json record() const {
    return {{"linux", {{"build", 7}, {"url", kPackagePath}, {"sha256", sha256_hex(package)}}}};
  }
  void serve(const json& envelope) {
    service.route("GET", kEnvelopePath, HttpReply{.status = 200, .body = envelope.dump()});
  }
  std::string install() {
    auto s = session();
    if (!s) return "session: " + s.error().message();
    auto r = install_linux_package_remote(*s, sshd.password(), deps);
    return r ? "ok" : r.error().message();
  }

  std::string package;
};

TEST_F(LinuxInstall, InstallsTheVerifiedPackage) {
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(sshd.record("apt-digest"), sha256_hex(package));
  EXPECT_EQ(sshd.record("apt-stdin"), "");
  EXPECT_EQ(sshd.record("sudo-password"), sshd.password());
  EXPECT_EQ(sshd.record("sudo-args")->substr(0, 12), "-S\n-p\n\n--\nsh");
  // Removed after a successful install; the cache folder is private.
  EXPECT_FALSE(std::filesystem::exists(sshd.home() / ".cache/Kelvo/remote-install.deb"));
  struct stat st {};
  ASSERT_EQ(::stat((sshd.home() / ".cache/Kelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LinuxInstall, ClaimInstallsBeforeTheClaimRequest) {
  service.route("POST", "/api/remote-claims", HttpReply{.status = 200, .body = "{}"});
  const req::RemoteInstallClaim c = claim_request("linux");
  EXPECT_EQ(handle_remote_install_claim(c, deps)["ok"], true);
  EXPECT_EQ(sshd.record("apt-digest"), sha256_hex(package));
  EXPECT_EQ(sshd.record("kelvo-linux-args"), "remote-claim-request\nremote-claim-complete\n");

  // A failed install ends the claim before the agent runs.
  sshd.set_env_script("export FAKE_UNAME_M=x86_64\n");
  EXPECT_EQ(handle_remote_install_claim(c, deps)["error"], "remote installation currently supports ARM64 Linux only");
  EXPECT_EQ(sshd.record("kelvo-linux-args"), "remote-claim-request\nremote-claim-complete\n");
  EXPECT_EQ(requests_to("/api/remote-claims"), 1u);
}

TEST_F(LinuxInstall, FailedInstallLeavesThePrivateCopy) {
  sshd.set_env_script("export FAKE_APT_EXIT=100\n");
  EXPECT_EQ(install(), "Kelvo's signed Linux package could not be installed on that computer");
  const auto copied = sshd.home() / ".cache/Kelvo/remote-install.deb";
  struct stat st {};
  ASSERT_EQ(::stat(copied.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(copied, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256_hex(bytes), sha256_hex(package));
}

TEST_F(LinuxInstall, PackageSwappedAfterTheCopyIsNotInstalled) {
  sshd.set_swap_package("not the signed package");
  EXPECT_EQ(install(), "Kelvo's signed Linux package could not be installed on that computer");
  EXPECT_EQ(sshd.record("apt-digest"), std::nullopt);
}

TEST_F(LinuxInstall, WrongSudoPassword) {
  // The fake sudo checks the line it was given against the account's password.
  auto s = session();
  ASSERT_TRUE(s);
  auto r = install_linux_package_remote(*s, "not it", deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Kelvo's signed Linux package could not be installed on that computer");
  EXPECT_EQ(sshd.record("sudo-password"), "not it");
}

TEST_F(LinuxInstall, RemoteRefusals) {
  struct Case {
    const char* env;
    const char* want;
  };
  const Case cases[] = {
      {"export FAKE_UNAME_M=x86_64\n", "remote installation currently supports ARM64 Linux only"},
      {"export FAKE_UNAME_M=AARCH64\n", "remote installation currently supports ARM64 Linux only"},
      {"HOME=\"/home/o'brien\"\n", "the remote Linux account has an unsupported home-folder path"},
      {"HOME=relative\n", "the remote Linux account has an unsupported home-folder path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    sshd.set_env_script(c.env);
    EXPECT_EQ(install(), c.want);
  }
  // The architecture is refused before anything is downloaded.
  EXPECT_EQ(requests_to(kEnvelopePath), 2u);
  EXPECT_EQ(sshd.record("sudo-password"), std::nullopt);
}

TEST_F(LinuxInstall, RecordAndDownloadRefusals) {
  const std::string digest = sha256_hex(package);
  const std::string base = service.http_url();
  auto with = [&](json linux) { return json{{"linux", std::move(linux)}}; };
  struct Case {
    const char* name;
    json envelope;
    std::string want;
  };
  const std::string not_arm = "the signed Linux package is not the supported ARM64 Debian update; refusing it";
  const Case cases[] = {
      {"envelope refused", json{{"refuse", "this update was not signed by Kelvo; refusing it"}},
       "this update was not signed by Kelvo; refusing it"},
      {"no record", json{{"linux", nullptr}}, "Kelvo has no signed Linux package available"},
      {"build 0", with({{"build", 0}, {"url", kPackagePath}, {"sha256", digest}}),
       "the signed Linux package has no valid build number"},
      {"no checksum", with({{"build", 1}, {"url", kPackagePath}}), "the signed Linux package has no valid checksum"},
      {"short checksum", with({{"build", 1}, {"url", kPackagePath}, {"sha256", digest.substr(1)}}),
       "the signed Linux package has no valid checksum"},
      {"AMD64", with({{"build", 1}, {"url", "/downloads/Kelvo-Linux-AMD64-2.3.deb"}, {"sha256", digest}}), not_arm},
      {"query", with({{"build", 1}, {"url", std::string(kPackagePath) + "?x=1"}, {"sha256", digest}}), not_arm},
      {"other host", with({{"build", 1}, {"url", "https://evil.example/downloads/Kelvo-Linux-ARM64-2.3.deb"},
                           {"sha256", digest}}),
       not_arm},
      {"checksum differs", with({{"build", 1}, {"url", kPackagePath}, {"sha256", sha256_hex("x")}}),
       "the Linux package checksum did not match its signed record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.envelope);
    auto r = fetch_signed_linux_package(deps);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want);
  }

  // Upper-case hex in the record matches.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serve(with({{"build", 1}, {"url", base + kPackagePath}, {"sha256", upper}}));
  EXPECT_TRUE(fetch_signed_linux_package(deps));

  // Sizes: the envelope's cap, an announced length of 0, an empty body.
  serve(record());
  service.route("GET", kEnvelopePath, HttpReply{.status = 200, .body = std::string(kMaxEnvelopeBytes + 1, ' ')});
  EXPECT_EQ(fetch_signed_linux_package(deps).error().message(), "the signed Linux package record has an unsafe size");
  std::string padded = record().dump();
  padded.resize(kMaxEnvelopeBytes, ' ');
  service.route("GET", kEnvelopePath, HttpReply{.status = 200, .body = padded});
  EXPECT_TRUE(fetch_signed_linux_package(deps));
  service.route("GET", kPackagePath, HttpReply{.status = 200, .body = package, .content_length = "0"});
  EXPECT_EQ(fetch_signed_linux_package(deps).error().message(), "the Linux package has an unsafe size");
  service.route("GET", kPackagePath, HttpReply{.status = 200, .body = ""});
  EXPECT_EQ(fetch_signed_linux_package(deps).error().message(), "the Linux package has an unsafe size");
  service.route("GET", kPackagePath, HttpReply{.status = 404, .body = "gone"});
  EXPECT_TRUE(fetch_signed_linux_package(deps).error().message().starts_with(
      "couldn't download the signed Linux package: "));
  service.route("GET", kEnvelopePath, HttpReply{.status = 500, .body = ""});
  EXPECT_TRUE(fetch_signed_linux_package(deps).error().message().starts_with(
      "couldn't read the signed Linux package record: "));
}

TEST(LinuxInstallForms, HomeFolderAndCommand) {
  EXPECT_EQ(*checked_home_folder("/srv/home/pi_2\n"), "/srv/home/pi_2");
  EXPECT_FALSE(checked_home_folder("/home/o'brien\n"));
  EXPECT_FALSE(checked_home_folder("/home/a b"));
  EXPECT_FALSE(checked_home_folder("\n"));
  const std::string cmd = install_command("/h/.cache/Kelvo/remote-install.deb", std::string(64, 'a'));
  EXPECT_TRUE(cmd.starts_with("sudo -S -p '' -- sh -c '")) << cmd;
  EXPECT_NE(cmd.find("</dev/null' && rm -f \"$HOME/.cache/Kelvo/remote-install.deb\""), std::string::npos) << cmd;
}

}  // namespace
}  // namespace kelvo::app::test_remote
