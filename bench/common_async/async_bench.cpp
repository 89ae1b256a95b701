// Costs of the async primitives on the video path: one broadcast message
// fanned out to several receivers, and a queue hop from a plain thread to
// a coroutine.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/async_queue.h"
#include "common/broadcast.h"

namespace kelvo {
namespace {

// send + one try_recv per receiver; the message is a shared frame, as the
// encoded frames are.
void BM_BroadcastFanOut(benchmark::State& state) {
  auto tx = make_broadcast<std::shared_ptr<const std::vector<uint8_t>>>(64);
  std::vector<BroadcastReceiver<std::shared_ptr<const std::vector<uint8_t>>>> receivers;
  for (int i = 0; i < state.range(0); ++i) receivers.push_back(tx.subscribe());
  auto frame = std::make_shared<const std::vector<uint8_t>>(1000);
  for (auto _ : state) {
    tx.send(frame);
    for (auto& rx : receivers) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(4)->Arg(16);

// A plain thread sends, a coroutine on an io_context receives: the full
// wake-and-resume path of one value.
void BM_QueueThreadToCoroutine(benchmark::State& state) {
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    asio::io_context io;
    auto [tx, rx] = make_async_queue<int>();
    int received = 0;
    asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> awaitable<void> {
      while (co_await rx.recv()) ++received;
    }, asio::detached);
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kBatch; ++i) tx.send(i);
    });
    io.run();
    producer.join();
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueThreadToCoroutine);

}  // namespace
}  // namespace kelvo
