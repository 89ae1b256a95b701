// Remote setup over SSH against Debian's sshd on loopback (run as root, as
// the tests do): the package copy over SCP (256 MiB) next to the scp command
// on the same file, and the time of a probe (connect, handshake) and of a
// claim session (connect, handshake, password authentication).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/remote_setup/linux_install.h"
#include "app/remote_setup/ssh_connection.h"
#include "common/crypto.h"
#include "platform/process.h"
#include "tests/support/sshd/sshd_server.h"

namespace {

using namespace kelvo;
using namespace std::chrono_literals;

constexpr std::size_t kPackageBytes = std::size_t{256} << 20;

struct Bench {
  std::filesystem::path key_dir;
  std::unique_ptr<test::SshdServer> sshd;
  std::string package;
  std::filesystem::path package_file;
  app::TailscalePeer peer;

  Bench() {
    key_dir = std::filesystem::temp_directory_path() / ("kelvo-bench-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(key_dir);
    platform::RunOptions o;
    (void)platform::run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (key_dir / "id").string()}, o);
    std::ifstream pub(key_dir / "id.pub");
    std::string key((std::istreambuf_iterator<char>(pub)), std::istreambuf_iterator<char>());
    test::SshdServer::Options options;
    options.authorized_key = key;
    sshd = std::make_unique<test::SshdServer>(options);
    package = random_bytes(kPackageBytes);
    package_file = key_dir / "package.deb";
    std::ofstream(package_file, std::ios::binary) << package;
    peer.address = "127.0.0.1";
  }
  ~Bench() {
    std::error_code ec;
    std::filesystem::remove_all(key_dir, ec);
  }

  Result<app::SshConnection> authenticated() {
    auto c = app::SshConnection::connect(peer, sshd->port(), {});
    if (c && !c->authenticate_password(sshd->user(), sshd->password())) return Error("auth failed");
    return c;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_ScpUploadLibssh2(benchmark::State& state) {
  auto& b = bench();
  if (!b.sshd->ok()) return state.SkipWithError(b.sshd->problem().c_str());
  auto c = b.authenticated();
  if (!c) return state.SkipWithError("no session");
  const std::string path = (b.sshd->home() / "upload.deb").string();
  for (auto _ : state) {
    if (!app::scp_upload(*c, path, b.package)) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_ScpUploadLibssh2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void scp_command(benchmark::State& state, bool legacy) {
  auto& b = bench();
  if (!b.sshd->ok()) return state.SkipWithError(b.sshd->problem().c_str());
  std::vector<std::string> argv = {"scp", "-q", "-i", (b.key_dir / "id").string(), "-P",
                                   std::to_string(b.sshd->port()), "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
  if (legacy) argv.push_back("-O");
  argv.push_back(b.package_file.string());
  argv.push_back(b.sshd->user() + "@127.0.0.1:scp-command.deb");
  platform::RunOptions o;
  o.spawn.stderr_to = platform::ChildOutput::Capture;
  o.timeout = 120s;
  for (auto _ : state) {
    auto r = platform::run_process(argv, o);
    if (!r || !r->status.success()) return state.SkipWithError(r ? r->err.c_str() : "scp did not start");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}
void BM_ScpCommand(benchmark::State& state) { scp_command(state, false); }
void BM_ScpCommandLegacyProtocol(benchmark::State& state) { scp_command(state, true); }
BENCHMARK(BM_ScpCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScpCommandLegacyProtocol)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ProbeConnectHandshake(benchmark::State& state) {
  auto& b = bench();
  if (!b.sshd->ok()) return state.SkipWithError(b.sshd->problem().c_str());
  for (auto _ : state) {
    auto c = app::SshConnection::connect(b.peer, b.sshd->port(), {});
    if (!c) return state.SkipWithError(c.error().message().c_str());
  }
}
BENCHMARK(BM_ProbeConnectHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaimSessionWithPassword(benchmark::State& state) {
  auto& b = bench();
  if (!b.sshd->ok()) return state.SkipWithError(b.sshd->problem().c_str());
  for (auto _ : state) {
    if (!b.authenticated()) return state.SkipWithError("auth failed");
  }
}
BENCHMARK(BM_ClaimSessionWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
