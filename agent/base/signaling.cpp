// The signaling WebSocket on Boost.Beast. Beast stays in this file: it is
// heavy to compile and nobody else needs to see it.
//
// Every operation on one connection's stream runs on that connection's
// strand (Beast streams are not thread-safe): the reader and the ping task
// are spawned on it, and each send hops onto it for its write.

#include "agent/base/signaling.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>
#include <optional>

#include "agent/base/task_executor.h"
#include "common/async_mutex.h"
#include "common/env.h"
#include "common/json.h"
#include "common/spawn.h"

namespace kelvo::agent {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxJsonDepth = 128;

struct ReadOutcome {
  beast::error_code ec;
  bool text = false;
};

// Runs `aw` on `strand`, awaits it, and never forwards the caller's
// cancellation into it: a half-written frame would break the stream.
template <class T>
awaitable<T> on_strand(Strand strand, awaitable<T> aw) {
  co_return co_await asio::co_spawn(strand, std::move(aw),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

// One open (or opening) WebSocket. Members are touched on `strand` only,
// except the write lock, which is itself safe from anywhere.
class SignalingConnection {
 public:
  explicit SignalingConnection(Strand s) : strand(std::move(s)), ping_timer(strand) {}
  virtual ~SignalingConnection() = default;

  Strand strand;
  AsyncMutex write_lock;
  asio::steady_timer ping_timer;
  // The reader has ended, or the opening attempt was abandoned: every
  // operation still to come fails at once.
  bool ended = false;

  virtual awaitable<Result<void>> open(const SignalingTarget& target, tcp::resolver& resolver) = 0;
  virtual awaitable<beast::error_code> write_text(std::string_view text) = 0;
  virtual awaitable<beast::error_code> write_ping() = 0;
  virtual awaitable<ReadOutcome> read(beast::flat_buffer& buffer) = 0;
  // Closes the socket: pending and later operations fail.
  virtual void shut() = 0;
};

namespace {

std::string ssl_detail(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return {};
  return std::string(" (") + X509_verify_cert_error_string(verify) + ")";
}

template <class Next>
class WsConnection final : public SignalingConnection {
 public:
  // Plain: the stream lives on the strand.
  explicit WsConnection(Strand s) requires std::is_same_v<Next, beast::tcp_stream>
      : SignalingConnection(s), ws_(s) {}
  // TLS: the context is kept alive as long as the stream.
  WsConnection(Strand s, std::shared_ptr<ssl::context> context)
    requires(!std::is_same_v<Next, beast::tcp_stream>)
      : SignalingConnection(s), context_(std::move(context)), ws_(s, *context_) {}

  awaitable<Result<void>> open(const SignalingTarget& t, tcp::resolver& resolver) override {
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kAsTuple);
    if (ended) co_return make_error("abandoned");
    if (rec) co_return make_error("could not resolve {}: {}", t.host, rec.message());
    // A loopback name that resolves elsewhere must not carry plain ws off the machine.
    std::vector<tcp::endpoint> allowed;
    for (const auto& e : endpoints) {
      if (t.tls || e.endpoint().address().is_loopback()) allowed.push_back(e.endpoint());
    }
    if (allowed.empty()) co_return make_error("{} does not resolve to a loopback address; refusing plain ws", t.host);

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    auto [cec, ep] = co_await tcp_layer.async_connect(allowed, kAsTuple);
    if (ended) co_return make_error("abandoned");
    if (cec) co_return make_error("could not connect to {}:{}: {}", t.host, t.port, cec.message());
    tcp_layer.socket().set_option(tcp::no_delay(true));

    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& stream = ws_.next_layer();
      // SNI carries names only, never address literals.
      if (!t.host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        co_return make_error("TLS: could not set the server name {}", t.host);
      }
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kAsTuple);
      if (hec) co_return make_error("TLS handshake with {} failed: {}{}", t.host, hec.message(),
                                    ssl_detail(stream.native_handle()));
    }

    // Only the opening-handshake headers of RFC 6455: the computer says who it
    // is in its register message, not here.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(http::field::user_agent);
    }));
    ws_.read_message_max(kMaxServiceMessageBytes);
    websocket::response_type response;
    auto [wec] = co_await ws_.async_handshake(response, t.host_header, t.target, kAsTuple);
    if (wec) {
      if (wec == websocket::error::upgrade_declined) {
        co_return make_error("WebSocket upgrade refused by {} (HTTP {}): {}", t.host, response.result_int(),
                             wec.message());
      }
      co_return make_error("WebSocket upgrade with {} failed: {}", t.host, wec.message());
    }
    co_return success();
  }

  awaitable<beast::error_code> write_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAsTuple);
    co_return ec;
  }

  awaitable<beast::error_code> write_ping() override {
    auto [ec] = co_await ws_.async_ping({}, kAsTuple);
    co_return ec;
  }

  awaitable<ReadOutcome> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
    co_return ReadOutcome{ec, ws_.got_text()};
  }

  void shut() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> context_;
  websocket::stream<Next> ws_;
};

using PlainConnection = WsConnection<beast::tcp_stream>;
using TlsConnection = WsConnection<beast::ssl_stream<beast::tcp_stream>>;

Result<std::shared_ptr<ssl::context>> make_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return make_error("TLS: could not load the system trust store: {}", ec.message());
  if (auto extra = env_var(kTestCaFileEnv); extra && !extra->empty()) {
    context->load_verify_file(*extra, ec);
    if (ec) return make_error("TLS: could not load the CA file named by {}: {}", kTestCaFileEnv, ec.message());
  }
  context->set_verify_mode(ssl::verify_peer, ec);
  return context;
}

// One bounded opening attempt. The attempt runs as its own task so that the
// deadline can give up on it even while the system resolver is still busy;
// a late result is then closed and dropped.
struct OpenAttempt {
  explicit OpenAttempt(Strand s) : strand(s), resolver(s), deadline(s) {}
  Strand strand;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::shared_ptr<SignalingConnection> connection;
  std::optional<Result<void>> result;
};

awaitable<void> run_open_attempt(std::shared_ptr<OpenAttempt> attempt, SignalingTarget target) {
  Result<void> r = co_await attempt->connection->open(target, attempt->resolver);
  if (attempt->connection->ended) {
    attempt->connection->shut();
    co_return;
  }
  attempt->result = std::move(r);
  attempt->deadline.cancel();
}

awaitable<void> run_pings(std::shared_ptr<SignalingConnection> conn, std::chrono::milliseconds interval) {
  // The first tick is "now" and sends nothing: the first ping goes out one
  // interval after the connection opened.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!conn->ended) {
    conn->ping_timer.expires_at(next);
    auto [ec] = co_await conn->ping_timer.async_wait(kAsTuple);
    if (ec || conn->ended) co_return;
    AsyncMutex::Guard guard = co_await conn->write_lock.lock();
    if (conn->ended) co_return;
    const beast::error_code wec = co_await conn->write_ping();
    guard.unlock();
    if (wec) {
      // The reader ends on the read error this causes.
      conn->shut();
      co_return;
    }
    next += interval;
  }
}

awaitable<void> run_signaling_reader(std::shared_ptr<SignalingConnection> conn, QueueSender<ServerMessage> queue,
                                     SignalingTimes times) {
  spawn_detached(conn->strand, run_pings(conn, times.ping_interval), "signaling ping task");
  for (;;) {
    beast::flat_buffer buffer;
    const ReadOutcome r = co_await conn->read(buffer);
    if (r.ec) break;  // close frame, end of stream or read error
    if (!r.text) continue;  // binary frames carry nothing for the agent
    const std::string text = beast::buffers_to_string(buffer.data());
    Result<nlohmann::json> document = parse_json_strict(text, kMaxJsonDepth);
    if (!document) continue;
    queue.send(decode_server_message(*document));  // a receiver that is gone drops it
  }
  conn->ended = true;
  conn->ping_timer.cancel();
  conn->shut();
  // Returning drops the queue's sending end: the receiver drains, then ends.
}

awaitable<std::optional<Result<SignalingConnected>>> connect_on_strand(Strand strand, std::string url,
                                                                       SignalingTimes times) {
  Result<SignalingTarget> target = parse_signaling_url(url);
  if (!target) co_return target.error();

  auto attempt = std::make_shared<OpenAttempt>(strand);
  if (target->tls) {
    auto context = make_tls_context();
    if (!context) co_return context.error();
    attempt->connection = std::make_shared<TlsConnection>(strand, std::move(*context));
  } else {
    attempt->connection = std::make_shared<PlainConnection>(strand);
  }

  spawn_detached(strand, run_open_attempt(attempt, *target), "signaling connect");
  attempt->deadline.expires_after(times.connect_timeout);
  co_await attempt->deadline.async_wait(kAsTuple);
  if (!attempt->result) {
    attempt->connection->ended = true;
    attempt->resolver.cancel();
    attempt->connection->shut();
    co_return make_error("connecting to {} timed out after {} ms", target->host, times.connect_timeout.count());
  }
  if (!*attempt->result) co_return attempt->result->error();

  auto [sender, receiver] = make_async_queue<ServerMessage>();
  std::shared_ptr<SignalingConnection> conn = attempt->connection;
  spawn_detached(strand, run_signaling_reader(conn, std::move(sender), times), "signaling reader");
  co_return SignalingConnected{SignalingWriter(conn), std::move(receiver)};
}

awaitable<Result<void>> send_on_strand(std::shared_ptr<SignalingConnection> conn, nlohmann::json message) {
  try {
    AsyncMutex::Guard guard = co_await conn->write_lock.lock();
    if (conn->ended) co_return make_error("the signaling connection has ended");
    const std::string text = to_wire(message);
    const beast::error_code ec = co_await conn->write_text(text);
    if (ec) co_return make_error("signaling send failed: {}", ec.message());
    co_return success();
  } catch (const std::exception& e) {
    co_return make_error("signaling send failed: {}", e.what());
  }
}

}  // namespace

awaitable<Result<SignalingConnected>> connect_signaling(std::string url) {
  return connect_signaling(std::move(url), SignalingTimes{});
}

awaitable<Result<SignalingConnected>> connect_signaling(std::string url, SignalingTimes times) {
  try {
    // A strand of its own over the runtime, never one nested in the
    // caller's (the online loop's): the socket is then read and written
    // whatever runs on the loop's strand, and a session's signal or a remote
    // operation's answer never waits for the message pump.
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(task_executor(caller));
    std::optional<Result<SignalingConnected>> r =
        co_await on_strand(strand, connect_on_strand(strand, std::move(url), times));
    if (!r) co_return make_error("signaling connect ended without a result");
    co_return std::move(*r);
  } catch (const std::exception& e) {
    co_return make_error("signaling connect failed: {}", e.what());
  }
}

void abandon_signaling(const SignalingWriter& writer) {
  std::shared_ptr<SignalingConnection> conn = writer.connection_;
  if (!conn) return;
  asio::post(conn->strand, [conn] {
    conn->ended = true;
    conn->ping_timer.cancel();
    conn->shut();
  });
}

awaitable<Result<void>> signaling_send(SignalingWriter writer, nlohmann::json message) {
  std::shared_ptr<SignalingConnection> conn = writer.connection_;
  if (!conn) co_return make_error("no signaling connection");
  try {
    co_return co_await on_strand(conn->strand, send_on_strand(conn, std::move(message)));
  } catch (const std::exception& e) {
    co_return make_error("signaling send failed: {}", e.what());
  }
}

awaitable<Result<void>> send_signal(SignalingWriter writer, std::string session, nlohmann::json payload) {
  nlohmann::json message = {{"data", std::move(payload)}, {"session", std::move(session)}, {"t", "signal"}};
  co_return co_await signaling_send(std::move(writer), std::move(message));
}

awaitable<Result<void>> send_bye(SignalingWriter writer, std::string session) {
  nlohmann::json message = {{"session", std::move(session)}, {"t", "bye"}};
  co_return co_await signaling_send(std::move(writer), std::move(message));
}

}  // namespace kelvo::agent
