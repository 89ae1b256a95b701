#include "tests/support/service_double/service_double.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/service_double/test_ca.h"

namespace kelvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A live WebSocket connection as the test thread sees it: something that
// accepts actions. The stream type (plain or TLS) stays inside.
struct WsConnection {
  virtual ~WsConnection() = default;
  virtual void enqueue(std::vector<Action> actions) = 0;
};

struct Route {
  std::string method;
  std::string target;
  ServiceDouble::HttpHandler handler;
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<Frame> Records::agent_texts(std::size_t connection) const {
  return agent_frames(connection, Frame::Kind::Text);
}

std::vector<Frame> Records::agent_frames(std::size_t connection, Frame::Kind kind) const {
  std::vector<Frame> out;
  for (const auto& f : frames) {
    if (f.connection == connection && f.direction == Direction::FromAgent && f.kind == kind) out.push_back(f);
  }
  return out;
}

std::string wire_format_problem(std::string_view text) {
  auto sorted = nlohmann::json::parse(text, nullptr, false);
  if (sorted.is_discarded()) return "not one JSON document";
  if (!sorted.is_object()) return "not a JSON object";
  if (sorted.dump() == text) return {};
  auto as_sent = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!as_sent.is_discarded() && as_sent.dump() == text) return "object keys not in bytewise order";
  return "not compact JSON (white space, escapes or a repeated key)";
}

struct ServiceDouble::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
    open.clear();
  }

  // --- shared with the test thread, under `mu` ---
  Options options;
  std::unique_ptr<TestCa> ca;
  std::optional<ssl::context> tls;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Records rec;
  std::deque<ConnectionPlan> plans;
  ConnectionPlan default_plan;
  Responder responder;
  EndHandler end_handler;
  std::vector<Route> routes;
  std::uint16_t port = 0;

  // --- io thread only ---
  std::map<std::size_t, std::weak_ptr<WsConnection>> open;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // Last, so it is destroyed first: the coroutine frames it destroys own
  // sockets and timers and only point at the members above.
  asio::io_context ioc;

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    changed.notify_all();
  }

  void record_frame(std::size_t conn, Direction dir, Frame::Kind kind, std::string payload) {
    update([&](Records& r) { r.frames.push_back({conn, dir, kind, std::move(payload), Clock::now()}); });
  }

  ConnectionPlan take_plan() {
    std::lock_guard lock(mu);
    if (plans.empty()) return default_plan;
    ConnectionPlan p = std::move(plans.front());
    plans.pop_front();
    return p;
  }

  Responder current_responder() {
    std::lock_guard lock(mu);
    return responder;
  }

  EndHandler current_end_handler() {
    std::lock_guard lock(mu);
    return end_handler;
  }

  // Exact, or a route ending in "?*" for its path with or without a query.
  static bool target_matches(const std::string& route, const std::string& target) {
    if (route == target) return true;
    if (!route.ends_with("?*")) return false;
    const std::string_view path(route.data(), route.size() - 2);
    return target == path || (target.starts_with(path) && target.size() > path.size() && target[path.size()] == '?');
  }

  HttpReply answer(const HttpRequest& req) {
    HttpHandler handler;
    {
      std::lock_guard lock(mu);
      for (const auto& r : routes) {
        if (r.method == req.method && target_matches(r.target, req.target)) handler = r.handler;
      }
    }
    if (!handler) return HttpReply{404, R"({"error":"not found"})"};
    return handler(req);
  }

  template <class Aw>
  void spawn(Aw aw) {
    asio::co_spawn(ioc, std::move(aw), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "service double: task failed: %s\n", ex.what());
      }
    });
  }
};

namespace {

using Impl = ServiceDouble::Impl;

template <class Stream>
void close_socket(Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// One accepted WebSocket connection: a read loop that records and answers,
// and an actor that runs queued actions one after another.
template <class Stream>
class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Impl* d, websocket::stream<Stream> ws, ConnectionPlan plan)
      : d_(d), ws_(std::move(ws)), plan_(std::move(plan)), wake_(ws_.get_executor()), delay_(ws_.get_executor()) {}

  void enqueue(std::vector<Action> actions) override {
    for (auto& a : actions) queue_.push_back(std::move(a));
    wake_.cancel();
  }

  asio::awaitable<void> run(http::request<http::string_body> req) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const auto k = kind == websocket::frame_type::ping   ? Frame::Kind::Ping
                     : kind == websocket::frame_type::pong ? Frame::Kind::Pong
                                                           : Frame::Kind::Close;
      d_->record_frame(index_, Direction::FromAgent, k, std::string(payload));
    });
    // Like the service, take the agent's largest replies (a whole "read" in
    // base64 is about 27 MB).
    ws_.read_message_max(64 * 1024 * 1024);
    auto [ec] = co_await ws_.async_accept(req, kAsTuple);
    if (ec) co_return;
    d_->update([&](Records& r) { index_ = r.ws_opened; });
    d_->open[index_] = this->weak_from_this();
    d_->update([&](Records& r) { ++r.ws_opened; });
    enqueue(std::move(plan_.on_open));
    d_->spawn(act(this->shared_from_this()));
    co_await read_loop();
  }

 private:
  asio::awaitable<void> read_loop() {
    std::size_t texts = 0;
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, kAsTuple);
      if (ec) break;
      std::string payload = beast::buffers_to_string(buf.data());
      if (!ws_.got_text()) {
        d_->record_frame(index_, Direction::FromAgent, Frame::Kind::Binary, std::move(payload));
        continue;
      }
      d_->record_frame(index_, Direction::FromAgent, Frame::Kind::Text, payload);
      if (auto problem = wire_format_problem(payload); !problem.empty()) {
        d_->update([&](Records& r) {
          r.wire_violations.push_back("connection " + std::to_string(index_) + ": " + problem + ": " + payload);
        });
      }
      ++texts;
      auto parsed = nlohmann::json::parse(payload, nullptr, false);
      if (!parsed.is_discarded()) {
        if (auto responder = d_->current_responder()) enqueue(responder(index_, parsed));
      }
      if (plan_.close_after && texts == *plan_.close_after) {
        enqueue({plan_.close_abruptly ? Action::abort() : Action::close()});
      }
    }
    ended_ = true;
    wake_.cancel();
    delay_.cancel();
    close_socket(ws_);
    d_->update([](Records& r) { ++r.ws_ended; });
    if (auto on_end = d_->current_end_handler()) on_end(index_);
  }

  static asio::awaitable<void> act(std::shared_ptr<WsSession> self) { co_await self->act_loop(); }

  asio::awaitable<void> act_loop() {
    for (;;) {
      if (ended_) co_return;
      if (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kAsTuple);
        continue;
      }
      Action a = std::move(queue_.front());
      queue_.pop_front();
      switch (a.kind) {
        case Action::Kind::Text:
        case Action::Kind::Binary: {
          ws_.text(a.kind == Action::Kind::Text);
          auto [ec, n] = co_await ws_.async_write(asio::buffer(a.payload), kAsTuple);
          if (!ec) {
            d_->record_frame(index_, Direction::ToAgent,
                             a.kind == Action::Kind::Text ? Frame::Kind::Text : Frame::Kind::Binary,
                             std::move(a.payload));
          }
          break;
        }
        case Action::Kind::Ping: {
          websocket::ping_data data(a.payload.substr(0, 125));
          auto [ec] = co_await ws_.async_ping(data, kAsTuple);
          if (!ec) d_->record_frame(index_, Direction::ToAgent, Frame::Kind::Ping, std::move(a.payload));
          break;
        }
        case Action::Kind::Delay:
          delay_.expires_after(a.delay);
          co_await delay_.async_wait(kAsTuple);
          break;
        case Action::Kind::Close: {
          d_->record_frame(index_, Direction::ToAgent, Frame::Kind::Close, {});
          co_await ws_.async_close(websocket::close_code::normal, kAsTuple);
          break;
        }
        case Action::Kind::Abort:
          close_socket(ws_);
          break;
      }
    }
  }

  Impl* d_;
  websocket::stream<Stream> ws_;
  ConnectionPlan plan_;
  std::size_t index_ = 0;
  std::deque<Action> queue_;
  bool ended_ = false;
  asio::steady_timer wake_;
  asio::steady_timer delay_;
};

HttpRequest to_record(const http::request<http::string_body>& req, std::size_t tcp_index) {
  HttpRequest r;
  r.connection = tcp_index;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = req.body();
  r.at = Clock::now();
  return r;
}

template <class Stream>
asio::awaitable<void> write_status(Stream& stream, unsigned status, std::string body, std::string content_type,
                                   bool keep_alive) {
  http::response<http::string_body> res;
  res.result(status);
  res.version(11);
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  co_await http::async_write(stream, res, kAsTuple);
}

// An answer written byte by byte, for the shapes Beast would correct: a
// Content-Length that differs from the body, a pause after the headers.
template <class Stream>
asio::awaitable<void> write_raw(Stream& stream, const HttpReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  if (reply.content_length) {
    head += "Content-Length: " + *reply.content_length + "\r\n";
  } else if (!reply.body_stream) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else if (reply.stream_length) {
    head += "Content-Length: " + std::to_string(*reply.stream_length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kAsTuple);
  if (ec) co_return;
  if (reply.stall_after_headers.count() > 0) {
    asio::steady_timer t(stream.get_executor(), reply.stall_after_headers);
    co_await t.async_wait(kAsTuple);
  }
  if (!reply.body_stream) {
    co_await asio::async_write(stream, asio::buffer(reply.body), kAsTuple);
    co_return;
  }
  std::vector<char> buffer(64 * 1024);
  for (std::uint64_t offset = 0;;) {
    const std::size_t n = reply.body_stream(offset, buffer.data(), buffer.size());
    if (n == 0) break;
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), kAsTuple);
    if (wec) co_return;
    offset += n;
  }
}

template <class Stream>
asio::awaitable<void> serve_upgrade(Impl* d, Stream& stream, http::request<http::string_body> req) {
  ConnectionPlan plan = d->take_plan();
  switch (plan.upgrade) {
    case Upgrade::Drop:
      close_socket(stream);
      co_return;
    case Upgrade::Stall: {
      // Keep reading so that the agent giving up shows as the end of the socket.
      char sink[512];
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
        if (ec) break;
      }
      close_socket(stream);
      co_return;
    }
    case Upgrade::Refuse:
      co_await write_status(stream, plan.refuse_status, "refused", "text/plain", false);
      close_socket(stream);
      co_return;
    case Upgrade::Accept:
      break;
  }
  auto session = std::make_shared<WsSession<Stream>>(d, websocket::stream<Stream>(std::move(stream)), std::move(plan));
  co_await session->run(std::move(req));
}

template <class Stream>
std::optional<std::string> server_name(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    return std::nullopt;
  } else {
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    if (!name) return std::nullopt;
    return std::string(name);
  }
}

template <class Stream>
asio::awaitable<void> serve_http(Impl* d, Stream& stream, std::size_t tcp_index) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kAsTuple);
    if (ec) break;
    HttpRequest r = to_record(req, tcp_index);
    r.tls_server_name = server_name(stream);
    if (websocket::is_upgrade(req)) {
      d->update([&](Records& rec) { rec.upgrades.push_back(r); });
      co_await serve_upgrade(d, stream, std::move(req));
      co_return;
    }
    d->update([&](Records& rec) { rec.requests.push_back(r); });
    HttpReply reply = d->answer(r);
    if (reply.delay.count() > 0) {
      asio::steady_timer t(stream.get_executor(), reply.delay);
      co_await t.async_wait(kAsTuple);
    }
    if (reply.drop) break;
    if (!reply.headers.empty() || reply.content_length || reply.stall_after_headers.count() > 0 || reply.body_stream) {
      co_await write_raw(stream, reply);
      break;
    }
    const bool keep = req.keep_alive();
    co_await write_status(stream, reply.status, std::move(reply.body), reply.content_type, keep);
    if (!keep) break;
  }
  close_socket(stream);
}

asio::awaitable<void> serve_tcp(Impl* d, tcp::socket socket, std::size_t tcp_index) {
  beast::tcp_stream stream(std::move(socket));
  if (!d->tls) {
    co_await serve_http(d, stream, tcp_index);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *d->tls);
  auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, kAsTuple);
  if (ec) {
    d->update([](Records& r) { ++r.tls_failures; });
    close_socket(secure);
    co_return;
  }
  co_await serve_http(d, secure, tcp_index);
}

asio::awaitable<void> accept_loop(Impl* d) {
  for (;;) {
    auto [ec, socket] = co_await d->acceptor->async_accept(kAsTuple);
    if (ec) {
      if (!d->acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    std::size_t index = 0;
    d->update([&](Records& r) { index = r.tcp_accepted++; });
    d->spawn(serve_tcp(d, std::move(socket), index));
  }
}

}  // namespace

ServiceDouble::ServiceDouble(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& d = *impl_;
  if (d.options.tls) {
    d.ca = std::make_unique<TestCa>();
    ServerCertificate cert = d.ca->issue(d.options.certificate_names);
    d.tls.emplace(ssl::context::tls_server);
    d.tls->use_certificate_chain(asio::buffer(cert.certificate_pem));
    d.tls->use_private_key(asio::buffer(cert.private_key_pem), ssl::context::pem);
  }
  d.acceptor.emplace(d.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), d.options.port));
  d.port = d.acceptor->local_endpoint().port();
  d.spawn(accept_loop(&d));
  d.thread = std::thread([&d] { d.ioc.run(); });
}

ServiceDouble::~ServiceDouble() = default;

std::uint16_t ServiceDouble::port() const { return impl_->port; }

std::string ServiceDouble::ws_url(std::string_view path) const {
  const bool tls = impl_->options.tls;
  return std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port) + std::string(path);
}

std::string ServiceDouble::http_url() const {
  const bool tls = impl_->options.tls;
  return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::filesystem::path ServiceDouble::ca_file() const { return impl_->ca ? impl_->ca->ca_file() : std::filesystem::path(); }

void ServiceDouble::plan_connection(ConnectionPlan plan) {
  std::lock_guard lock(impl_->mu);
  impl_->plans.push_back(std::move(plan));
}

void ServiceDouble::set_default_plan(ConnectionPlan plan) {
  std::lock_guard lock(impl_->mu);
  impl_->default_plan = std::move(plan);
}

void ServiceDouble::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void ServiceDouble::set_end_handler(EndHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->end_handler = std::move(handler);
}

void ServiceDouble::route(std::string method, std::string target, HttpReply reply) {
  route(std::move(method), std::move(target), [reply](const HttpRequest&) { return reply; });
}

void ServiceDouble::route(std::string method, std::string target, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(target), std::move(handler)});
}

void ServiceDouble::run(std::size_t connection, std::vector<Action> actions) {
  Impl* d = impl_.get();
  asio::post(d->ioc, [d, connection, actions = std::move(actions)]() mutable {
    auto it = d->open.find(connection);
    if (it == d->open.end()) return;
    if (auto conn = it->second.lock()) conn->enqueue(std::move(actions));
  });
}

Records ServiceDouble::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

bool ServiceDouble::wait(const std::function<bool(const Records&)>& predicate, milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->rec); });
}

bool ServiceDouble::wait_connection(std::size_t n, milliseconds timeout) const {
  return wait([n](const Records& r) { return r.ws_opened > n; }, timeout);
}

std::optional<nlohmann::json> ServiceDouble::wait_message(std::size_t connection, std::size_t n,
                                                          milliseconds timeout) const {
  std::optional<nlohmann::json> out;
  wait(
      [&](const Records& r) {
        auto texts = r.agent_texts(connection);
        if (texts.size() <= n) return false;
        out = nlohmann::json::parse(texts[n].payload, nullptr, false);
        return true;
      },
      timeout);
  return out;
}

bool ServiceDouble::wait_ended(std::size_t count, milliseconds timeout) const {
  return wait([count](const Records& r) { return r.ws_ended >= count; }, timeout);
}

}  // namespace kelvo::test
