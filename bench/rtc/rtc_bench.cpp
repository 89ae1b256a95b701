// Two engines on 127.0.0.1: connection set-up time (offer to both sides
// connected) and reliable ordered channel throughput with the files
// channel's message sizes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/net_thread.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/engine_runtime.h"

namespace kelvo::rtc {
namespace {

using namespace std::chrono_literals;

// Torn down so that the engine's connections are freed before the io_context.
using Runtime = kelvo::test::EngineRuntime;

struct Pair {
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::shared_ptr<DataChannel> sender, receiver;
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  uint64_t received_bytes = 0;

  bool setup(Runtime& rt) {
    Config a, b;
    a.local_addresses = b.local_addresses = {"127.0.0.1"};
    b.sctp_port = 5001;
    b.accept_remote_channels = true;
    offerer = *PeerConnection::create(a, rt.executor());
    answerer = *PeerConnection::create(b, rt.executor());
    for (auto& pc : {offerer, answerer})
      pc->on_state([this](PeerState s) {
        if (s == PeerState::Connected) {
          std::lock_guard lock(mu);
          ++connected;
          cv.notify_all();
        }
      });
    answerer->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
      ch->on_message([this](Message m) -> awaitable<void> {
        std::lock_guard lock(mu);
        received_bytes += m.bytes.size();
        cv.notify_all();
        co_return;
      });
      std::lock_guard lock(mu);
      receiver = ch;
      cv.notify_all();
    });
    sender = *offerer->create_data_channel("files");
    auto forward = [](std::weak_ptr<PeerConnection> to) {
      return [to](std::optional<CandidateInit> c) -> awaitable<void> {
        auto p = to.lock();
        CandidateInit init = c ? *c : CandidateInit{};
        if (p) (void)co_await p->add_remote_candidate(std::move(init));
      };
    };
    offerer->on_local_candidate(forward(answerer));
    answerer->on_local_candidate(forward(offerer));
    auto offer = rt.run(offerer->create_offer());
    if (!rt.run(answerer->set_remote_description(*offer)).ok()) return false;
    auto answer = rt.run(answerer->create_answer());
    if (!rt.run(offerer->set_remote_description(*answer)).ok()) return false;
    if (!rt.run(offerer->set_local_description(*offer)).ok()) return false;
    if (!rt.run(answerer->set_local_description(*answer)).ok()) return false;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [this] { return connected == 2; });
  }

  void teardown(Runtime& rt) {
    (void)rt.run(offerer->close());
    (void)rt.run(answerer->close());
  }
};

void BM_ConnectionSetup(benchmark::State& state) {
  Runtime rt;
  for (auto _ : state) {
    Pair p;
    if (!p.setup(rt)) {
      state.SkipWithError("did not connect");
      break;
    }
    state.PauseTiming();
    p.teardown(rt);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ReliableOrderedThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  constexpr uint64_t kBatch = 32 << 20;     // bytes per iteration
  constexpr uint64_t kWindow = 4 << 20;     // bytes allowed in flight
  Runtime rt;
  Pair p;
  if (!p.setup(rt)) {
    state.SkipWithError("did not connect");
    return;
  }
  {
    std::unique_lock lock(p.mu);
    p.cv.wait_for(lock, 10s, [&] { return p.receiver != nullptr; });
  }
  const std::vector<uint8_t> msg(size, 0x5a);
  uint64_t total = 0;
  for (auto _ : state) {
    uint64_t sent = 0;
    while (sent < kBatch) {
      while (p.sender->buffered_amount() > kWindow) std::this_thread::sleep_for(100us);
      if (!p.sender->send_binary(msg).ok()) {
        state.SkipWithError("send failed");
        return;
      }
      sent += size;
    }
    total += sent;
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.received_bytes >= total; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  p.teardown(rt);
}
BENCHMARK(BM_ReliableOrderedThroughput)->Arg(15999)->Arg(1048617)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::rtc
