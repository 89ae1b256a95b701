#include "rtc/srtp_transport.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>

namespace kelvo::rtc {
namespace {

// libsrtp may be initialised only once per process and never shut down
// while a session exists, so it stays up for the process lifetime.
Result<void> ensure_srtp_init() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return make_error("libsrtp initialisation failed ({})", static_cast<int>(status));
  return success();
}

Result<srtp_t> make_session(SrtpProfile p, srtp_ssrc_type_t direction, const std::vector<uint8_t>& key) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (p == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = direction;
  // libsrtp only reads the key; its field is not const.
  policy.key = const_cast<unsigned char*>(key.data());
  // Covers a NACK retransmit arriving well behind the newest packet.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  srtp_t session = nullptr;
  if (auto st = srtp_create(&session, &policy); st != srtp_err_status_ok)
    return make_error("creating an SRTP session failed ({})", static_cast<int>(st));
  return session;
}

using Apply = srtp_err_status_t (*)(srtp_t, void*, int*);

Result<void> apply(std::mutex& m, srtp_t s, Apply fn, std::vector<uint8_t>& packet, bool grows, const char* what) {
  const size_t len = packet.size();
  if (grows) packet.resize(len + SrtpTransport::kMaxTrailer);
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(m);
    st = fn(s, packet.data(), &n);
  }
  if (st != srtp_err_status_ok) {
    packet.resize(len);
    return make_error("{} failed ({})", what, static_cast<int>(st));
  }
  packet.resize(static_cast<size_t>(n));
  return success();
}

}  // namespace

Result<SrtpProfile> srtp_profile_from_name(std::string_view name) {
  if (name == "SRTP_AEAD_AES_128_GCM") return SrtpProfile::AeadAes128Gcm;
  if (name == "SRTP_AES128_CM_SHA1_80") return SrtpProfile::Aes128CmSha1_80;
  return make_error("unsupported SRTP profile \"{}\"", name);
}

size_t srtp_key_length(SrtpProfile) { return 16; }
size_t srtp_salt_length(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }
size_t srtp_exporter_length(SrtpProfile p) { return 2 * (srtp_key_length(p) + srtp_salt_length(p)); }

Result<SrtpKeys> split_srtp_keys(SrtpProfile p, std::span<const uint8_t> ex, bool dtls_client) {
  const size_t k = srtp_key_length(p);
  const size_t s = srtp_salt_length(p);
  if (ex.size() != srtp_exporter_length(p))
    return make_error("DTLS-SRTP keying material has {} bytes, expected {}", ex.size(), srtp_exporter_length(p));
  auto take = [&](size_t key_at, size_t salt_at) {
    std::vector<uint8_t> out(ex.begin() + key_at, ex.begin() + key_at + k);
    out.insert(out.end(), ex.begin() + salt_at, ex.begin() + salt_at + s);
    return out;
  };
  std::vector<uint8_t> client = take(0, 2 * k);
  std::vector<uint8_t> server = take(k, 2 * k + s);
  if (dtls_client) return SrtpKeys{std::move(client), std::move(server)};
  return SrtpKeys{std::move(server), std::move(client)};
}

DatagramKind classify_datagram(std::span<const uint8_t> d) {
  if (d.empty()) return DatagramKind::Other;
  const uint8_t first = d[0];
  if (first >= 20 && first <= 63) return DatagramKind::Dtls;
  if (first >= 128 && first <= 191) {
    if (d.size() < 2) return DatagramKind::Other;
    // RFC 5761 §4: RTCP packet types 192..223 occupy the RTP marker+PT byte.
    return d[1] >= 192 && d[1] <= 223 ? DatagramKind::Rtcp : DatagramKind::Rtp;
  }
  return DatagramKind::Other;
}

Result<std::unique_ptr<SrtpTransport>> SrtpTransport::create(SrtpProfile profile, const SrtpKeys& keys) {
  if (auto r = ensure_srtp_init(); !r) return r.error();
  const size_t want = srtp_key_length(profile) + srtp_salt_length(profile);
  if (keys.tx.size() != want || keys.rx.size() != want)
    return make_error("SRTP keys must be {} bytes of key and salt", want);
  std::unique_ptr<SrtpTransport> t(new SrtpTransport(profile));
  auto tx = make_session(profile, ssrc_any_outbound, keys.tx);
  if (!tx) return tx.error();
  t->tx_ = *tx;
  auto rx = make_session(profile, ssrc_any_inbound, keys.rx);
  if (!rx) return rx.error();
  t->rx_ = *rx;
  return t;
}

SrtpTransport::~SrtpTransport() {
  if (tx_) srtp_dealloc(tx_);
  if (rx_) srtp_dealloc(rx_);
}

Result<void> SrtpTransport::protect_rtp(std::vector<uint8_t>& p) {
  return apply(tx_mutex_, tx_, &srtp_protect, p, true, "SRTP protect");
}
Result<size_t> SrtpTransport::protect_rtp(std::span<uint8_t> buffer, size_t length) {
  if (buffer.size() < length + kMaxTrailer) return make_error("no room for the SRTP trailer");
  int n = static_cast<int>(length);
  std::lock_guard lock(tx_mutex_);
  if (auto st = srtp_protect(tx_, buffer.data(), &n); st != srtp_err_status_ok)
    return make_error("SRTP protect failed ({})", static_cast<int>(st));
  return static_cast<size_t>(n);
}

Result<void> SrtpTransport::protect_rtcp(std::vector<uint8_t>& p) {
  return apply(tx_mutex_, tx_, &srtp_protect_rtcp, p, true, "SRTCP protect");
}
Result<void> SrtpTransport::unprotect_rtp(std::vector<uint8_t>& p) {
  return apply(rx_mutex_, rx_, &srtp_unprotect, p, false, "SRTP unprotect");
}
Result<void> SrtpTransport::unprotect_rtcp(std::vector<uint8_t>& p) {
  // The sender SSRC of the first RTCP packet is in the clear; libsrtp keys
  // its stream on it.
  if (p.size() < 8) return make_error("SRTCP packet of {} bytes is too short", p.size());
  const uint32_t ssrc = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  const size_t len = p.size();
  std::lock_guard lock(rx_mutex_);
  const bool known = std::find(rx_rtcp_ssrcs_.begin(), rx_rtcp_ssrcs_.end(), ssrc) != rx_rtcp_ssrcs_.end();
  if (!known && rx_rtcp_ssrcs_.size() >= kMaxRemoteRtcpSsrcs)
    return make_error("SRTCP from a new SSRC {:#010x} after {} others", ssrc, rx_rtcp_ssrcs_.size());
  int n = static_cast<int>(len);
  if (auto st = srtp_unprotect_rtcp(rx_, p.data(), &n); st != srtp_err_status_ok)
    return make_error("SRTCP unprotect failed ({})", static_cast<int>(st));
  p.resize(static_cast<size_t>(n));
  // Only an authenticated packet takes a place: forgeries create no state.
  if (!known) rx_rtcp_ssrcs_.push_back(ssrc);
  return success();
}

bool SrtpTransport::has_rx_stream(uint32_t ssrc) {
  std::lock_guard lock(rx_mutex_);
  uint32_t roc = 0;
  return srtp_get_stream_roc(rx_, ssrc, &roc) == srtp_err_status_ok;
}

}  // namespace kelvo::rtc
