#include "rtc/dtls_transport.h"

#include <glib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/log.h"
#include "rtc/ice_transport.h"

namespace kelvo::rtc {
namespace {

constexpr long kLinkMtu = 1200;
constexpr size_t kMaxRecord = 1 << 16;
constexpr size_t kMaxHeldBytes = 1 << 16;  // a few handshake flights

}  // namespace

// Outgoing datagram sink: every write is one datagram on the ICE transport.
// A memory BIO would glue a flight's datagrams together beyond the MTU.
int DtlsTransport::sink_write(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (!self || len <= 0) return len;
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  if (!self->ice_.send(d) && !self->ice_connected_ && self->held_bytes_ + d.size() <= kMaxHeldBytes) {
    if (self->held_.empty()) LOG_DEBUG("rtc::dtls", "ICE cannot send yet; holding the handshake flight");
    self->held_.emplace_back(d.begin(), d.end());
    self->held_bytes_ += d.size();
  }
  return len;  // datagrams may be lost anyway; DTLS retransmits
}

namespace {

long sink_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* sink_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo-ice");
    BIO_meth_set_write(method, &DtlsTransport::sink_write);
    BIO_meth_set_ctrl(method, sink_ctrl);
    BIO_meth_set_create(method, sink_create);
    return method;
  }();
  return m;
}

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

DtlsTransport::DtlsTransport(GMainContext* ctx, const Certificate& cert, IceTransport& ice, Listener& listener)
    : ctx_(ctx), cert_(cert), ice_(ice), listener_(listener) {}

DtlsTransport::~DtlsTransport() {
  cancel_timer();
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

Result<void> DtlsTransport::start(Role role, std::vector<sdp::Fingerprint> expected) {
  if (ssl_) return make_error("DTLS already started");
  role_ = role;
  expected_ = std::move(expected);
  ssl_ctx_ = SSL_CTX_new(DTLS_method());
  if (!ssl_ctx_) return make_error("cannot create the DTLS context: {}", openssl_errors());
  SSL_CTX_set_min_proto_version(ssl_ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ssl_ctx_, cert_.x509()) != 1 || SSL_CTX_use_PrivateKey(ssl_ctx_, cert_.key()) != 1)
    return make_error("cannot load the DTLS certificate: {}", openssl_errors());
  SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verify);
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ssl_ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return make_error("cannot offer DTLS-SRTP: {}", openssl_errors());
  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) return make_error("cannot create the DTLS session: {}", openssl_errors());
  SSL_set_app_data(ssl_, this);
  SSL_set_info_callback(ssl_, &DtlsTransport::on_info);
  rbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  BIO* wbio = BIO_new(sink_method());
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio_, wbio);
  // No renegotiation either way: nothing in WebRTC needs it, and a peer
  // could otherwise make us redo the handshake's work at will.
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  DTLS_set_link_mtu(ssl_, kLinkMtu);
  if (role == Role::Server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (ice_connected_) handshake();
  }
  return success();
}

int DtlsTransport::verify(int, X509_STORE_CTX* store) {
  // Called more than once for the same certificate: decide the same way.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!self || !cert) return 0;
  const sdp::Fingerprint fp = fingerprint_of(cert);
  for (const auto& e : self->expected_)
    if (e == fp) return 1;
  self->fingerprint_mismatch_ = true;
  return 0;
}

void DtlsTransport::on_info(const SSL* ssl, int where, int) {
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  if (!self) return;
  // OpenSSL's DTLS server takes a renegotiating ClientHello despite
  // SSL_OP_NO_RENEGOTIATION; a new handshake on a connected session is
  // refused here, ending the session once the current read returns.
  if ((where & SSL_CB_HANDSHAKE_START) && self->connected_) self->renegotiation_seen_ = true;
}

void DtlsTransport::renegotiate_for_test() {
  if (!ssl_ || !connected_ || done_) return;
  SSL_clear_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  ERR_clear_error();
  if (SSL_renegotiate(ssl_) != 1) {
    LOG_WARN("rtc::dtls", "renegotiation could not start: {}", openssl_errors());
    return;
  }
  (void)SSL_do_handshake(ssl_);
  arm_timer();
}

void DtlsTransport::on_ice_connected() {
  if (ice_connected_) return;
  ice_connected_ = true;
  std::vector<std::vector<uint8_t>> held;
  held.swap(held_);
  held_bytes_ = 0;
  if (!held.empty()) LOG_DEBUG("rtc::dtls", "ICE connected; sending {} held handshake datagrams", held.size());
  for (const auto& d : held) ice_.send(d);
  if (ssl_ && role_ == Role::Client && !connected_) handshake();
}

void DtlsTransport::receive(std::span<const uint8_t> d) {
  if (!ssl_ || done_) return;
  BIO_write(rbio_, d.data(), static_cast<int>(d.size()));
  if (!connected_) {
    handshake();
    if (!connected_ || done_) return;
  }
  read_records();
}

std::string DtlsTransport::srtp_profile_name() const {
  if (!ssl_ || !connected_) return {};
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  return profile ? profile->name : "";
}

Result<std::vector<uint8_t>> DtlsTransport::export_srtp_material(size_t length) const {
  if (!ssl_ || !connected_) return make_error("DTLS is not connected");
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  std::vector<uint8_t> out(length);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return make_error("exporting the DTLS-SRTP keys failed: {}", openssl_errors());
  return out;
}

void DtlsTransport::handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    cancel_timer();
    connected_ = true;
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
    LOG_DEBUG("rtc::dtls", "handshake done, cipher {}, srtp {}", SSL_get_cipher_name(ssl_),
              profile ? profile->name : "none");
    listener_.on_dtls_connected();
    return;
  }
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    arm_timer();
    return;
  }
  fail(fingerprint_mismatch_ ? "the peer's certificate does not match the fingerprint of its description"
                             : "DTLS handshake failed: " + openssl_errors());
}

void DtlsTransport::read_records() {
  // Decrypt everything first, then deliver: a listener may call back into
  // us (SCTP writes) and must never do so while we are inside SSL_read.
  std::vector<std::vector<uint8_t>> records;
  bool closed = false;
  bool failed = false;
  std::vector<uint8_t> buf(kMaxRecord);
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      records.emplace_back(buf.begin(), buf.begin() + n);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) closed = true;
    else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
    break;
  }
  if (renegotiation_seen_) {
    fail("the peer tried to renegotiate DTLS");
    return;
  }
  for (const auto& r : records) {
    if (done_) return;
    listener_.on_dtls_data(r);
  }
  if (done_) return;
  if (closed) {
    done_ = true;
    cancel_timer();
    listener_.on_dtls_closed();
  } else if (failed) {
    fail("DTLS read failed: " + openssl_errors());
  }
}

Result<void> DtlsTransport::send(std::span<const uint8_t> data) {
  if (!connected_ || done_) return make_error("DTLS is not connected");
  ERR_clear_error();
  const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) return make_error("DTLS write failed: {}", openssl_errors());
  return success();
}

void DtlsTransport::shutdown() {
  if (done_) return;
  done_ = true;
  cancel_timer();
  if (ssl_ && connected_) SSL_shutdown(ssl_);
}

size_t DtlsTransport::data_mtu() const { return ssl_ ? DTLS_get_data_mtu(ssl_) : 0; }

void DtlsTransport::fail(const std::string& why) {
  if (done_) return;
  done_ = true;
  cancel_timer();
  LOG_WARN("rtc::dtls", "{}", why);
  listener_.on_dtls_failed(why);
}

void DtlsTransport::arm_timer() {
  cancel_timer();
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  const guint ms = static_cast<guint>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  GSource* src = g_timeout_source_new(ms == 0 ? 1 : ms);
  g_source_set_callback(src, reinterpret_cast<GSourceFunc>(&DtlsTransport::on_timer), this, nullptr);
  timer_ = g_source_attach(src, ctx_);
  g_source_unref(src);
}

void DtlsTransport::cancel_timer() {
  if (!timer_) return;
  if (GSource* src = g_main_context_find_source_by_id(ctx_, timer_)) g_source_destroy(src);
  timer_ = 0;
}

int DtlsTransport::on_timer(void* p) {
  auto* self = static_cast<DtlsTransport*>(p);
  self->timer_ = 0;
  if (self->done_ || self->connected_) return G_SOURCE_REMOVE;
  const int r = DTLSv1_handle_timeout(self->ssl_);
  if (r < 0) {
    self->fail("DTLS retransmission failed: " + openssl_errors());
    return G_SOURCE_REMOVE;
  }
  if (r > 0) LOG_DEBUG("rtc::dtls", "handshake flight retransmitted");
  self->arm_timer();
  return G_SOURCE_REMOVE;
}

}  // namespace kelvo::rtc
