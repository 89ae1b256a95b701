#pragma once
// The signaling connection: one WebSocket to the service at a time.
//
// connect_signaling opens it and hands back a SignalingWriter (the shared
// write half) and the receiving end of the connection's message queue. A
// reader task, started by connect_signaling and never joined, decodes every
// text frame the service sends into a ServerMessage on that queue and sends a
// WebSocket ping every 15 s. The queue ends once the reader has ended (close
// frame, end of stream, read error or a ping that could not be written) and
// what it had queued has been taken: that is how the owner learns that the
// connection is over.
//
// Every agent message is one text frame of compact JSON with its keys in
// bytewise order at every level (nlohmann::json keeps members sorted).
// Nothing is logged here; callers decide what a failure means.
//
// wss is verified (certificate chain against the system trust store, host
// name, SNI). Plain ws is accepted only for loopback hosts. Opening (resolve,
// TCP, TLS, WebSocket upgrade) is bounded by connect_timeout as a whole; once
// open, the connection has no time-out of its own.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/base/server_message.h"
#include "common/asio.h"
#include "common/async_queue.h"
#include "common/result.h"

namespace kelvo::agent {

struct SignalingTimes {
  std::chrono::milliseconds ping_interval{15'000};
  // Resolve + TCP + TLS + upgrade together.
  std::chrono::milliseconds connect_timeout{30'000};
};

// The largest service message read: a fleet "write" or "print" carries up to
// 12 MiB of content as base64 (16 MiB of text), plus its name and envelope.
inline constexpr std::size_t kMaxServiceMessageBytes = 16 * 1024 * 1024 + 64 * 1024;

// Names a PEM file of extra CA certificates trusted for wss next to the
// system store. Tests point it at the CA of their service double; nothing
// else sets it.
inline constexpr const char* kTestCaFileEnv = "TQ_TEST_CA_FILE";

class SignalingConnection;  // defined in signaling.cpp

// Shared handle to the write half of one connection, behind a FIFO async
// mutex: clones send through the same socket, frames never interleave, and
// the lock is held from serialisation until the frame is flushed. Cheap to
// copy. A default-constructed writer belongs to no connection and every send
// through it fails.
class SignalingWriter {
 public:
  SignalingWriter() = default;
  explicit SignalingWriter(std::shared_ptr<SignalingConnection> connection) : connection_(std::move(connection)) {}

  // True when both handles belong to the same connection.
  bool same_connection(const SignalingWriter& other) const { return connection_ == other.connection_; }

 private:
  friend awaitable<Result<void>> signaling_send(SignalingWriter writer, nlohmann::json message);
  friend void abandon_signaling(const SignalingWriter& writer);
  std::shared_ptr<SignalingConnection> connection_;
};

// Opens the WebSocket to `url` (ws or wss), starts the reader on a strand of
// its own over the calling coroutine's runtime (never nested in a strand the
// caller is on) and returns the writer and the receiving end of the
// connection's message queue (unbounded, one producer: the reader). Sends
// nothing; logs nothing. The error names the step that failed
// (URL, resolution, TCP, TLS, upgrade, time-out) with the lower layer's text.
// May be awaited from any executor, a strand included; the caller resumes on
// its own executor.
//
//   auto opened = co_await connect_signaling(config.signaling_url);
//   if (!opened) { /* log, pause, retry */ }
//   auto& [writer, messages] = *opened;
//   co_await signaling_send(writer, register_message);   // errors ignorable
//   while (auto m = co_await messages.recv()) { ... }     // nullopt: connection over
using SignalingConnected = std::pair<SignalingWriter, QueueReceiver<ServerMessage>>;
awaitable<Result<SignalingConnected>> connect_signaling(std::string url);
awaitable<Result<SignalingConnected>> connect_signaling(std::string url, SignalingTimes times);

// Sends one message as one text frame and flushes. Fails with the write
// error, or at once when the connection's reader has already ended; the
// message is then lost. No retry, no log line. Safe from any thread and any
// number of tasks at once: senders queue for the writer's lock in arrival
// order. Not cancellable: a frame once started is always finished, so a
// cancelled caller cannot break the stream. Arguments are taken by value, so
// the awaitable may outlive the caller's objects.
awaitable<Result<void>> signaling_send(SignalingWriter writer, nlohmann::json message);

// Closes the connection from this side without a close frame (a connection
// its owner has given up on): its reader ends and its queue reports closed.
// Sends under way fail. Nothing for a default-constructed writer.
void abandon_signaling(const SignalingWriter& writer);

// {"data":<payload>,"session":<session>,"t":"signal"}
awaitable<Result<void>> send_signal(SignalingWriter writer, std::string session, nlohmann::json payload);

// {"session":<session>,"t":"bye"}
awaitable<Result<void>> send_bye(SignalingWriter writer, std::string session);

// Where a signaling URL leads. Exposed for tests.
struct SignalingTarget {
  bool tls = false;
  std::string host;         // for resolution, SNI and the name check; no brackets
  std::string port;         // decimal
  std::string host_header;  // as written in the URL (host[:port])
  std::string target;       // path and query, "/" at least
  bool host_is_ip = false;
};

// Refuses a scheme other than ws/wss, a missing host and plain ws to a host
// that is not loopback (127.0.0.0/8, ::1, "localhost").
Result<SignalingTarget> parse_signaling_url(std::string_view url);

}  // namespace kelvo::agent
