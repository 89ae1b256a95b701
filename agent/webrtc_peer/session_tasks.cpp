#include "agent/webrtc_peer/session_tasks.h"

#include <algorithm>

#include "common/spawn.h"

namespace kelvo::agent {
namespace {

awaitable<void> send_text_once(std::shared_ptr<rtc::DataChannel> channel, std::string text) {
  if (channel) (void)channel->send_text(text);
  co_return;
}

awaitable<void> close_quietly(std::shared_ptr<rtc::PeerConnection> peer) {
  if (peer) (void)co_await peer->close();
}

}  // namespace

void send_text_task(const asio::any_io_executor& executor, std::shared_ptr<rtc::DataChannel> channel,
                    std::string text) {
  spawn_detached(executor, send_text_once(std::move(channel), std::move(text)), "send text");
}

void close_peer_on_failure(const asio::any_io_executor& executor, std::shared_ptr<rtc::PeerConnection> peer) {
  spawn_detached(executor, close_quietly(std::move(peer)), "close failed peer");
}

awaitable<void> wait_display_restoration(std::vector<RestoreTicket> tickets, std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
    const bool all = std::all_of(tickets.begin(), tickets.end(),
                                 [](const RestoreTicket& t) { return !t.state || t.fulfilled(); });
    if (all) co_return;
  }
}

}  // namespace kelvo::agent
