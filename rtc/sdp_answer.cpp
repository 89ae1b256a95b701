#include "rtc/sdp_answer.h"

#include <charconv>
#include <strings.h>

#include <fmt/format.h>

namespace kelvo::rtc::sdp {
namespace {

struct Attr {
  std::string_view name;
  std::string_view value;
};

struct Section {
  std::string_view kind;
  uint64_t port = 0;
  std::vector<std::string_view> formats;
  std::vector<Attr> attrs;

  std::optional<std::string_view> find(std::string_view name) const {
    for (const Attr& a : attrs)
      if (a.name == name) return a.value;
    return std::nullopt;
  }
  bool has(std::string_view name) const { return find(name).has_value(); }
};

struct Parsed {
  Section session;
  std::vector<Section> media;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t p = s.find(sep);
    std::string_view part = s.substr(0, p);
    if (!part.empty()) out.push_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

template <class T>
std::optional<T> parse_uint(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<Parsed> parse_lines(std::string_view text) {
  Parsed out;
  Section* current = &out.session;
  bool saw_version = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if (l.size() < 2 || l[1] != '=') return make_error("malformed SDP line \"{}\"", l);
    const char type = l[0];
    std::string_view value = l.substr(2);
    if (type == 'v') {
      saw_version = true;
    } else if (type == 'm') {
      auto fields = split(value, ' ');
      if (fields.size() < 3) return make_error("malformed m-line \"{}\"", l);
      Section s;
      s.kind = fields[0];
      auto port = parse_uint<uint64_t>(fields[1].substr(0, fields[1].find('/')));
      if (!port || *port > 65535) return make_error("malformed m-line port \"{}\"", l);
      s.port = *port;
      s.formats.assign(fields.begin() + 3, fields.end());
      out.media.push_back(std::move(s));
      current = &out.media.back();
    } else if (type == 'a') {
      size_t colon = value.find(':');
      Attr a{value.substr(0, colon),
             colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1)};
      current->attrs.push_back(a);
    }
  }
  if (!saw_version) return make_error("SDP has no v= line");
  if (out.media.empty()) return make_error("SDP has no media section");
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_rejected(const Section& s) { return s.port == 0 || s.has("inactive"); }

// Transport attributes are read from the transport section, else the session.
std::optional<std::string_view> transport_attr(const Parsed& p, const Section& t, std::string_view name) {
  if (auto v = t.find(name)) return v;
  return p.session.find(name);
}

std::vector<Fingerprint> fingerprints_of(const Section& s) {
  std::vector<Fingerprint> out;
  for (const Attr& a : s.attrs) {
    if (a.name != "fingerprint") continue;
    size_t sp = a.value.find(' ');
    if (sp == std::string_view::npos) continue;
    if (strncasecmp(a.value.data(), "sha-256", 7) != 0 || sp != 7) continue;
    if (auto fp = parse_fingerprint_hex(a.value.substr(sp + 1))) out.push_back(*fp);
  }
  return out;
}

// Finds the section whose transport carries the session (BUNDLE) and checks
// that every accepted section rides on it.
Result<size_t> transport_section(const Parsed& p) {
  std::vector<std::string_view> mids;
  for (const Section& s : p.media) mids.push_back(s.find("mid").value_or(""));
  std::optional<std::vector<std::string_view>> group;
  for (const Attr& a : p.session.attrs) {
    if (a.name != "group") continue;
    auto tags = split(a.value, ' ');
    if (!tags.empty() && tags[0] == "BUNDLE") {
      group.emplace(tags.begin() + 1, tags.end());
      break;
    }
  }
  if (!group) {
    std::optional<size_t> only;
    for (size_t i = 0; i < p.media.size(); ++i) {
      if (is_rejected(p.media[i])) continue;
      if (only) return make_error("several accepted sections without a BUNDLE group are not supported");
      only = i;
    }
    if (!only) return make_error("every media section was rejected");
    return *only;
  }
  if (group->empty()) return make_error("empty BUNDLE group");
  std::optional<size_t> first;
  for (size_t i = 0; i < mids.size(); ++i)
    if (mids[i] == group->front()) first = i;
  if (!first) return make_error("BUNDLE group names unknown mid \"{}\"", group->front());
  if (is_rejected(p.media[*first])) return make_error("the BUNDLE transport section was rejected");
  for (size_t i = 0; i < p.media.size(); ++i) {
    if (is_rejected(p.media[i])) continue;
    bool in_group = false;
    for (auto tag : *group) in_group |= tag == mids[i];
    if (!in_group) return make_error("section \"{}\" is outside the BUNDLE group", mids[i]);
  }
  return *first;
}

Result<RemoteDescription> read_common(const Parsed& p, bool is_offer) {
  auto t = transport_section(p);
  if (!t) return t.error();
  const Section& ts = p.media[*t];
  RemoteDescription d;
  d.media_count = p.media.size();
  auto ufrag = transport_attr(p, ts, "ice-ufrag");
  auto pwd = transport_attr(p, ts, "ice-pwd");
  if (!ufrag || ufrag->empty() || !pwd || pwd->empty()) return make_error("SDP lacks ICE credentials");
  d.ice_ufrag = std::string(*ufrag);
  d.ice_pwd = std::string(*pwd);

  d.fingerprints = fingerprints_of(ts);
  if (d.fingerprints.empty()) d.fingerprints = fingerprints_of(p.session);
  if (d.fingerprints.empty()) return make_error("SDP has no usable sha-256 fingerprint");

  auto setup = transport_attr(p, ts, "setup");
  if (setup == "active") {
    d.setup = Setup::Active;
  } else if (setup == "passive") {
    d.setup = Setup::Passive;
  } else if (setup == "actpass" && is_offer) {
    d.setup = Setup::ActPass;
  } else {
    return make_error("answer must choose a DTLS role (setup is \"{}\")", setup.value_or(""));
  }

  for (const Attr& a : ts.attrs) {
    if (a.name == "candidate") d.candidates.push_back("candidate:" + std::string(a.value));
    if (a.name == "end-of-candidates") d.end_of_candidates = true;
  }
  return d;
}

Result<void> read_application(const Section& s, RemoteDescription& d) {
  if (auto port = s.find("sctp-port")) {
    auto v = parse_uint<uint16_t>(*port);
    if (!v || *v == 0) return make_error("bad sctp-port \"{}\"", *port);
    d.sctp_port = *v;
  }
  if (auto mms = s.find("max-message-size")) {
    auto v = parse_uint<uint64_t>(*mms);
    if (!v) return make_error("bad max-message-size \"{}\"", *mms);
    d.max_message_size = *v;
  }
  return success();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Direction { SendRecv, RecvOnly, SendOnly, Inactive };

// The first direction attribute of a section (case aside, nothing after it).
std::optional<Direction> direction_of(const Section& s) {
  for (const Attr& a : s.attrs) {
    if (!a.value.empty()) continue;
    if (iequals(a.name, "sendrecv")) return Direction::SendRecv;
    if (iequals(a.name, "recvonly")) return Direction::RecvOnly;
    if (iequals(a.name, "sendonly")) return Direction::SendOnly;
    if (iequals(a.name, "inactive")) return Direction::Inactive;
  }
  return std::nullopt;
}

// "a=fmtp:<pt> ..." with packetization-mode=1 and a High profile-level-id.
bool high_profile_mode1(const Section& s, std::string_view pt) {
  for (const Attr& a : s.attrs) {
    if (a.name != "fmtp") continue;
    auto space = a.value.find(' ');
    if (space == std::string_view::npos || a.value.substr(0, space) != pt) continue;
    bool mode1 = false, high = false;
    for (auto piece : split(a.value.substr(space + 1), ';')) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = trim_blanks(piece.substr(0, eq));
      auto value = trim_blanks(piece.substr(eq + 1));
      if (iequals(name, "packetization-mode") && value == "1") mode1 = true;
      if (iequals(name, "profile-level-id") && value.size() >= 4 && iequals(value.substr(0, 4), "6400")) high = true;
    }
    if (mode1 && high) return true;
  }
  return false;
}

RemoteVideo read_video(const Section& s, const Section& session, uint8_t pt) {
  RemoteVideo v;
  const std::string pt_text = std::to_string(pt);
  bool has_pt = false;
  for (auto f : s.formats) has_pt |= f == pt_text;
  bool h264 = true;  // an unmapped payload type keeps what our offer gave it
  for (const Attr& a : s.attrs) {
    if (a.name != "rtpmap") continue;
    auto space = a.value.find(' ');
    if (space == std::string_view::npos || a.value.substr(0, space) != pt_text) continue;
    auto encoding = a.value.substr(space + 1);
    h264 = iequals(encoding.substr(0, encoding.find('/')), "H264");
  }
  const Direction direction = direction_of(s).value_or(direction_of(session).value_or(Direction::SendRecv));
  v.accepted = s.port != 0 && has_pt && h264 && direction != Direction::Inactive;
  v.binds = v.accepted && (direction == Direction::SendRecv || direction == Direction::RecvOnly);
  v.high_profile_mode1 = v.accepted && high_profile_mode1(s, pt_text);
  for (const Attr& a : s.attrs) {
    if (a.name != "rtcp-fb") continue;
    auto fields = split(a.value, ' ');
    if (fields.size() < 2 || fields[0] != pt_text) continue;
    if (fields.size() == 2 && fields[1] == "nack") v.nack = true;
    if (fields[1] == "goog-remb") v.remb = true;
  }
  return v;
}

}  // namespace

Result<RemoteDescription> parse_answer(std::string_view text, const OfferShape& offer) {
  auto parsed = parse_lines(text);
  if (!parsed) return parsed.error();
  const Parsed& p = *parsed;
  if (p.media.size() != offer.kinds.size())
    return make_error("answer has {} media sections, the offer {}", p.media.size(), offer.kinds.size());
  for (size_t i = 0; i < p.media.size(); ++i) {
    if (p.media[i].kind != offer.kinds[i])
      return make_error("answer section {} is \"{}\", the offer's \"{}\"", i, p.media[i].kind, offer.kinds[i]);
    auto mid = p.media[i].find("mid");
    if (mid && *mid != std::to_string(i)) return make_error("answer has unknown mid \"{}\"", *mid);
  }
  auto d = read_common(p, false);
  if (!d) return d.error();
  for (size_t i = 0; i < p.media.size(); ++i) {
    const Section& s = p.media[i];
    if (s.kind == "application") {
      if (is_rejected(s)) return make_error("the peer rejected the data channels");
      if (auto r = read_application(s, *d); !r) return r.error();
    } else if (s.kind == "video") {
      d->video = read_video(s, p.session, offer.h264_payload_type);
    }
  }
  return d;
}

Result<RemoteDescription> parse_offer(std::string_view text) {
  auto parsed = parse_lines(text);
  if (!parsed) return parsed.error();
  auto d = read_common(*parsed, true);
  if (!d) return d.error();
  const Section& first = parsed->media.front();
  if (first.kind != "application" || is_rejected(first))
    return make_error("offer does not start with a data section");
  if (auto r = read_application(first, *d); !r) return r.error();
  return d;
}

std::optional<Fingerprint> parse_fingerprint_hex(std::string_view hex) {
  Fingerprint fp{};
  size_t n = 0;
  size_t i = 0;
  while (i < hex.size()) {
    if (n == fp.size() || i + 2 > hex.size()) return std::nullopt;
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    fp[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
    if (i < hex.size()) {
      if (hex[i] != ':' || i + 1 == hex.size()) return std::nullopt;
      ++i;
    }
  }
  if (n != fp.size()) return std::nullopt;
  return fp;
}

std::string format_fingerprint(const Fingerprint& fp) {
  std::string out;
  out.reserve(95);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02X}", fp[i]);
  }
  return out;
}

std::optional<RemoteVideo> read_answer_video(std::string_view sdp, uint8_t payload_type) {
  auto parsed = parse_lines(sdp);
  if (!parsed) return std::nullopt;
  for (const Section& s : parsed->media) {
    if (s.kind == "video") return read_video(s, parsed->session, payload_type);
  }
  return std::nullopt;
}

}  // namespace kelvo::rtc::sdp
