// The update install's streaming path: a 512 MiB installer downloaded from
// the service double on 127.0.0.1, hashed and written to the private folder
// (MB/s and the process's CPU time), beside sha256sum over the same bytes
// on disk; and the envelope's verification time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <vector>

#include "app/update/update_envelope.h"
#include "app/update/update_install.h"
#include "platform/process.h"
#include "tests/app/update/update_fixture.h"
#include "tests/support/update_key/signer.h"

namespace kelvo::app::test_update {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = kInstallerLimit;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const std::string& artifact_digest() {
  static const std::string d = artifact_sha256(kSize);
  return d;
}

void BM_DownloadHashWrite512MiB(benchmark::State& state) {
  UpdateFixture f;
  f.publish(202700000000, "/downloads/Kelvo-Setup.exe", artifact_digest());
  f.serve_artifact(streamed_artifact(kSize));
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    auto s = std::make_shared<UpdateInstallState>();
    install_windows_update(std::nullopt, InstallAttemptGuard(s, *s->open_attempt()), f.config);
    cpu += cpu_seconds() - before;
    // The bytes are no program: a start failure means they were verified.
    if (!s->status().message.starts_with("couldn't start the installer")) {
      state.SkipWithError(s->status().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["process_cpu_s_per_run"] = benchmark::Counter(cpu / std::max<double>(1, state.iterations()));
}
BENCHMARK(BM_DownloadHashWrite512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256sum512MiB(benchmark::State& state) {
  kelvo::test_support::ScratchDir dir;
  const fs::path file = dir / "artifact.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (std::uint64_t off = 0; off < kSize; off += buf.size()) {
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = artifact_byte(off + i);
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  for (auto _ : state) {
    auto r = platform::run_process({"sha256sum", file.string()});
    if (!r || r->out.substr(0, 64) != artifact_digest()) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_VerifyEnvelope(benchmark::State& state) {
  std::string body = kelvo::test::envelope_json(kelvo::test::sign_manifest(kelvo::test::manifest_json(
      202700000000, "/downloads/Kelvo-Setup.exe", std::string(64, 'a'), "0.15.0", std::string(state.range(0), 'n'))));
  for (auto _ : state) {
    auto r = verify_update_envelope(body);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VerifyEnvelope)->Arg(200)->Arg(700000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::app::test_update
