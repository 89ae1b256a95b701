#pragma once
// A stand-in for the Kelvo service in tests: one HTTP + WebSocket server on
// 127.0.0.1 (an ephemeral port) running on its own thread.
//
// It records every WebSocket frame in both directions with its time, every
// upgrade request and every plain HTTP request, and checks that each text
// frame the agent sends is compact JSON with its keys in bytewise order.
// Tests script it in two ways:
//   - before a connection arrives: a ConnectionPlan per upcoming connection
//     (refuse, stall or drop the upgrade, actions right after the upgrade,
//     close after N agent messages) and a Responder that answers each agent
//     message with actions;
//   - while a connection is open: run() actions on it from the test thread.
// HTTP routes answer plain requests (enrollment, claims) with scripted replies.
//
// With Options::tls the server speaks TLS with a certificate from a CA made at
// run time; ca_file() is the PEM file to trust (hand it to the agent through
// the environment, never to the system store).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Direction { FromAgent, ToAgent };

struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  std::size_t connection = 0;  // index of the WebSocket connection, from 0
  Direction direction = Direction::FromAgent;
  Kind kind = Kind::Text;
  std::string payload;
  Clock::time_point at;
};

struct HttpRequest {
  std::size_t connection = 0;  // index of the TCP connection, from 0
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  Clock::time_point at;
  std::optional<std::string> tls_server_name;  // SNI the client sent (TLS only)

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  milliseconds delay{0};  // wait before answering
  bool drop = false;      // close the connection without an answer
  // Extra header lines of the answer (a redirect's "Location", say).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent as the "Content-Length" value in place of the body's size: a lying
  // or non-numeric length. The connection closes after the body.
  std::optional<std::string> content_length = std::nullopt;
  // Send the status and headers, then wait this long before the body.
  milliseconds stall_after_headers{0};
  // A body made while it is sent, in place of `body` (nothing held in memory
  // or on disk): called with the offset reached and a buffer, it fills the
  // buffer and returns the byte count; 0 ends the body.
  std::function<std::size_t(std::uint64_t offset, char* buffer, std::size_t size)> body_stream = nullptr;
  // The "Content-Length" of a streamed body unless content_length is set;
  // none: no length, the body ends when the connection closes.
  std::optional<std::uint64_t> stream_length = std::nullopt;
};

// One step the double takes on an open WebSocket connection.
struct Action {
  enum class Kind { Text, Binary, Ping, Delay, Close, Abort };
  Kind kind = Kind::Text;
  std::string payload;
  milliseconds delay{0};

  static Action text(std::string text) { return {Kind::Text, std::move(text), {}}; }
  // Compact, keys sorted: the way the service writes.
  static Action json(const nlohmann::json& message) { return {Kind::Text, message.dump(), {}}; }
  static Action binary(std::string bytes) { return {Kind::Binary, std::move(bytes), {}}; }
  static Action ping(std::string payload = {}) { return {Kind::Ping, std::move(payload), {}}; }
  static Action wait(milliseconds d) { return {Kind::Delay, {}, d}; }
  // A close frame (normal closure), then the closing handshake.
  static Action close() { return {Kind::Close, {}, {}}; }
  // The TCP connection is closed without a close frame.
  static Action abort() { return {Kind::Abort, {}, {}}; }
};

enum class Upgrade {
  Accept,  // switch to WebSocket
  Refuse,  // answer with refuse_status and close
  Stall,   // read the request and never answer
  Drop,    // close the TCP connection without an answer
};

struct ConnectionPlan {
  Upgrade upgrade = Upgrade::Accept;
  unsigned refuse_status = 403;
  std::vector<Action> on_open;             // run right after the upgrade
  std::optional<std::size_t> close_after;  // after this many agent text frames...
  bool close_abruptly = false;             // ...abort instead of a close frame
};

struct Options {
  bool tls = false;
  // Names in the server certificate (TLS only). The URLs use "localhost".
  std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
  // The port to listen on; 0 takes a free one. A port in use throws
  // boost::system::system_error from the constructor.
  std::uint16_t port = 0;
};

// Everything recorded so far; handed to wait predicates under the lock.
struct Records {
  std::vector<Frame> frames;
  std::vector<HttpRequest> upgrades;  // WebSocket upgrade requests
  std::vector<HttpRequest> requests;  // every other HTTP request
  std::vector<std::string> wire_violations;
  std::size_t tcp_accepted = 0;
  std::size_t tls_failures = 0;  // TLS handshakes that failed (TLS only)
  std::size_t ws_opened = 0;  // connections that switched to WebSocket
  std::size_t ws_ended = 0;   // of those, connections whose socket is gone

  // Text frames of one connection from the agent.
  std::vector<Frame> agent_texts(std::size_t connection) const;
  std::vector<Frame> agent_frames(std::size_t connection, Frame::Kind kind) const;
};

class ServiceDouble {
 public:
  // Called on the double's thread for each text frame from the agent that
  // parses as JSON; the actions run on that connection after the ones queued.
  using Responder = std::function<std::vector<Action>(std::size_t connection, const nlohmann::json& message)>;
  using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
  // Called on the double's thread when a WebSocket connection has ended.
  using EndHandler = std::function<void(std::size_t connection)>;

  explicit ServiceDouble(Options options = {});
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:<port><path>, or wss://localhost:<port><path> with TLS.
  std::string ws_url(std::string_view path = "/ws") const;
  // http://127.0.0.1:<port>, or https://localhost:<port> with TLS.
  std::string http_url() const;
  // The CA to trust (TLS only; empty otherwise).
  std::filesystem::path ca_file() const;

  // Plans for the next WebSocket upgrades, taken in order; when none is left
  // the default plan (initially: accept, nothing else) applies.
  void plan_connection(ConnectionPlan plan);
  void set_default_plan(ConnectionPlan plan);
  void set_responder(Responder responder);
  void set_end_handler(EndHandler handler);
  // Exact method and target (path with query); a target ending in "?*"
  // matches its path with any query or none. Unrouted requests get 404.
  void route(std::string method, std::string target, HttpReply reply);
  void route(std::string method, std::string target, HttpHandler handler);

  // Queues actions on an open connection (behind what is already queued).
  // Does nothing when the connection has ended.
  void run(std::size_t connection, std::vector<Action> actions);
  void send(std::size_t connection, const nlohmann::json& message) { run(connection, {Action::json(message)}); }
  void close(std::size_t connection) { run(connection, {Action::close()}); }
  void abort(std::size_t connection) { run(connection, {Action::abort()}); }

  Records records() const;
  // Each wait's time-out is a ceiling that only ends a hung test: a loaded
  // machine (or a sanitizer) may take many seconds for what takes
  // milliseconds alone.
  static constexpr milliseconds kCeiling{60000};
  // Waits until the predicate holds (checked on every new record); false on time-out.
  bool wait(const std::function<bool(const Records&)>& predicate, milliseconds timeout = kCeiling) const;
  // Waits for the n-th (from 0) WebSocket connection to open.
  bool wait_connection(std::size_t n, milliseconds timeout = kCeiling) const;
  // Waits for the agent's n-th text frame on a connection and returns it parsed.
  std::optional<nlohmann::json> wait_message(std::size_t connection, std::size_t n,
                                             milliseconds timeout = kCeiling) const;
  // Waits until `count` WebSocket connections have ended on the double's side.
  bool wait_ended(std::size_t count, milliseconds timeout = kCeiling) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The check applied to each agent text frame: empty when the text is one
// compact JSON document with every object's keys in bytewise order, else the
// reason.
std::string wire_format_problem(std::string_view text);

}  // namespace kelvo::test
