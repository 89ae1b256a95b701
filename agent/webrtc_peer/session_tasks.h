#pragma once
// Small detached tasks of a running session and the wait for the displays
// to be restored when sessions are torn down.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/capture/encode_thread.h"
#include "common/asio.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace kelvo::agent {

// Sends one text message on the channel from a task of its own, so it
// leaves after the handler that started it has returned. A closed or failed
// channel loses the message without a word.
void send_text_task(const asio::any_io_executor& executor, std::shared_ptr<rtc::DataChannel> channel,
                    std::string text);

// Closes a connection that failed or closed on its own, from a task of its
// own; a close error is dropped.
void close_peer_on_failure(const asio::any_io_executor& executor, std::shared_ptr<rtc::PeerConnection> peer);

// Returns once every ticket's pipeline has acknowledged its restore epoch.
// Polls (nothing notifies it), first after one interval, also for an empty
// list; it has no time limit of its own: its caller bounds it.
awaitable<void> wait_display_restoration(std::vector<RestoreTicket> tickets,
                                         std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace kelvo::agent
