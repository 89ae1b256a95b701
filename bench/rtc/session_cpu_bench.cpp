// CPU cost of RTP video sessions: N engine-to-engine pairs on 127.0.0.1,
// real DTLS-SRTP, each sender fed the same pre-encoded 1080p stream at
// 8 Mbit/s and 30 fps in real time; the receiving engines decrypt every
// packet. Reports CPU seconds per second of video (getrusage around the
// run) for the whole process, and for the feeding threads alone (packetize,
// stamp, SRTP protect, send: the agent's side of the work).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "rtc/h264_packetizer.h"
#include "rtc/net_thread.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/engine_runtime.h"

namespace kelvo::rtc {
namespace {

using namespace std::chrono_literals;

constexpr int kFps = 30;
constexpr size_t kBytesPerSecond = 1'000'000;  // 8 Mbit/s
constexpr int kGop = 60;                       // a key frame every 2 s
constexpr size_t kKeyFrame = 150'000;
constexpr int kSeconds = 6;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One access unit: a 4-byte start code, a NAL header, random payload with
// no start-code emulation (the packetizer only looks for start codes).
std::vector<uint8_t> access_unit(size_t size, bool key, std::mt19937& rng) {
  std::vector<uint8_t> au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  au.reserve(size);
  while (au.size() < size) au.push_back(static_cast<uint8_t>(1 + rng() % 255));
  return au;
}

// Two seconds of stream (one GOP), the same for every session.
std::vector<std::vector<uint8_t>> pre_encoded_stream() {
  std::mt19937 rng(11);
  const size_t gop_bytes = kBytesPerSecond * kGop / kFps;
  const size_t delta = (gop_bytes - kKeyFrame) / (kGop - 1);
  std::vector<std::vector<uint8_t>> aus;
  for (int i = 0; i < kGop; ++i) aus.push_back(access_unit(i == 0 ? kKeyFrame : delta, i == 0, rng));
  return aus;
}

// Torn down so that the engine's connections are freed before the io_context.
using Runtime = kelvo::test::EngineRuntime;

awaitable<void> forward_candidate(std::weak_ptr<PeerConnection> to, std::optional<CandidateInit> c) {
  auto peer = to.lock();
  if (!peer) co_return;
  CandidateInit init = c ? *c : CandidateInit{};
  (void)co_await peer->add_remote_candidate(std::move(init));
}

struct Session {
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::shared_ptr<RtpSender> sender;
  std::atomic<uint64_t> received{0};

  // The answering engine takes the video and decrypts it (test-only side).
  bool connect(Runtime& rt, uint16_t sctp_port) {
    Config a, b;
    a.local_addresses = b.local_addresses = {"127.0.0.1"};
    a.sctp_port = sctp_port;
    b.sctp_port = static_cast<uint16_t>(sctp_port + 1);
    b.accept_video_for_test = true;
    auto pa = PeerConnection::create(a, rt.executor());
    auto pb = PeerConnection::create(b, rt.executor());
    if (!pa || !pb) return false;
    offerer = *pa;
    answerer = *pb;
    auto track = offerer->add_track(TrackInfo{});
    if (!track) return false;
    sender = *track;
    answerer->on_rtp_for_test([this](std::vector<uint8_t>) { received.fetch_add(1, std::memory_order_relaxed); });
    std::weak_ptr<PeerConnection> to_b = answerer, to_a = offerer;
    offerer->on_local_candidate([to_b](std::optional<CandidateInit> c) { return forward_candidate(to_b, std::move(c)); });
    answerer->on_local_candidate([to_a](std::optional<CandidateInit> c) { return forward_candidate(to_a, std::move(c)); });
    auto offer = rt.run(offerer->create_offer());
    if (!offer || !rt.run(answerer->set_remote_description(*offer))) return false;
    auto answer = rt.run(answerer->create_answer());
    if (!answer || !rt.run(offerer->set_remote_description(*answer))) return false;
    if (!rt.run(offerer->set_local_description(*offer)) || !rt.run(answerer->set_local_description(*answer)))
      return false;
    for (int i = 0; i < 500 && !sender->bound(); ++i) std::this_thread::sleep_for(20ms);
    return sender->bound();
  }

  void close(Runtime& rt) {
    (void)rt.run(offerer->close());
    (void)rt.run(answerer->close());
  }
};

// Real-time feed of `seconds` of the stream; returns this thread's CPU time
// and the packets written.
std::pair<double, uint64_t> feed(RtpSender& sender, const std::vector<std::vector<uint8_t>>& stream) {
  const double start_cpu = cpu_seconds(RUSAGE_THREAD);
  h264::Packetizer packetizer;
  h264::PacketList packets;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint64_t written = 0;
  auto next = std::chrono::steady_clock::now();
  for (int f = 0; f < kSeconds * kFps; ++f) {
    const auto& au = stream[static_cast<size_t>(f) % stream.size()];
    if (packetizer.packetize_rtp(au, h264::RtpStamp{seq, ts, 1, 96}, packets)) {
      for (size_t i = 0; i < packets.size(); ++i)
        if (auto n = sender.write(packets[i]); n && *n > 0) ++written;
      seq = static_cast<uint16_t>(seq + packets.size());
    }
    ts += 90000 / kFps;
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  return {cpu_seconds(RUSAGE_THREAD) - start_cpu, written};
}

void BM_SessionCpuPerVideoSecond(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const auto stream = pre_encoded_stream();
  Runtime rt;
  std::vector<std::unique_ptr<Session>> all;
  for (int i = 0; i < sessions; ++i) {
    all.push_back(std::make_unique<Session>());
    if (!all.back()->connect(rt, static_cast<uint16_t>(5000 + 2 * i))) {
      state.SkipWithError("a session did not connect and bind");
      for (auto& s : all) s->close(rt);
      return;
    }
  }
  std::this_thread::sleep_for(500ms);  // handshakes and first reports settle
  double process_cpu = 0, feeder_cpu = 0;
  uint64_t written = 0, received = 0;
  for (auto _ : state) {
    for (auto& s : all) s->received = 0;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<double, uint64_t>>> feeders;
    for (auto& s : all)
      feeders.push_back(std::async(std::launch::async, [&stream, sender = s->sender] { return feed(*sender, stream); }));
    for (auto& f : feeders) {
      auto [cpu, n] = f.get();
      feeder_cpu += cpu;
      written += n;
    }
    // Let the receivers finish what is in flight (until all is in, or
    // nothing more arrives: a packet lost on loopback never will).
    for (uint64_t got = 0, before = ~uint64_t{0}; got < written && got != before;) {
      before = got;
      std::this_thread::sleep_for(50ms);
      got = 0;
      for (auto& s : all) got += s->received.load();
    }
    const auto t1 = std::chrono::steady_clock::now();
    process_cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    for (auto& s : all) received += s->received.load();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double video_seconds = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  state.counters["sessions"] = sessions;
  state.counters["cpu_s_per_video_s"] = process_cpu / video_seconds;
  state.counters["feed_cpu_s_per_video_s"] = feeder_cpu / video_seconds;
  state.counters["cpu_s_per_video_s_per_session"] = process_cpu / video_seconds / sessions;
  state.counters["packets_received_share"] = written ? static_cast<double>(received) / static_cast<double>(written) : 0;
  for (auto& s : all) s->close(rt);
}
BENCHMARK(BM_SessionCpuPerVideoSecond)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvo::rtc
