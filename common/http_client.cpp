#include "common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace kelvo {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_loopback(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return iequals(host, "localhost");
}

Result<std::string> url_part(CURLU* u, CURLUPart part, const char* what) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, 0);
  CurlText text(raw);
  if (rc != CURLUE_OK || !text) return make_error("the URL has no {}", what);
  return std::string(text.get());
}

struct Parsed {
  UrlHandle handle;
  HttpUrlInfo info;
};

Result<Parsed> parse_url(std::string_view url) {
  init_curl_once();
  UrlHandle u(curl_url());
  if (!u) return make_error("out of memory");
  const std::string text(url);
  // No default scheme: a URL must say http or https itself.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return make_error("invalid URL: {}", curl_url_strerror(rc));
  }
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, "scheme");
  if (!scheme) return scheme.error();
  HttpUrlInfo info;
  if (iequals(*scheme, "https")) {
    info.tls = true;
  } else if (!iequals(*scheme, "http")) {
    return make_error("unsupported URL scheme '{}' (expected http or https)", *scheme);
  }
  auto host = url_part(u.get(), CURLUPART_HOST, "host");
  if (!host) return host.error();
  info.host = std::move(*host);
  if (info.host.size() >= 2 && info.host.front() == '[' && info.host.back() == ']') {
    info.host = info.host.substr(1, info.host.size() - 2);
  }
  if (info.host.empty()) return make_error("the URL has no host");
  info.loopback = is_loopback(info.host);
  if (!info.tls && !info.loopback) {
    return make_error("refusing plain http:// to {}: only https is allowed off this machine", info.host);
  }
  return Parsed{std::move(u), std::move(info)};
}

struct BodySink {
  std::string* body;
  std::size_t max;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->max != 0 && sink->body->size() + n > sink->max) {
    sink->body->append(data, sink->max - sink->body->size());
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Runs after curl has loaded the system store into the TLS context.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

Result<HttpUrlInfo> check_http_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error();
  return std::move(parsed->info);
}

Result<HttpResponse> http_post_json(std::string_view url, std::string_view body, const HttpPostOptions& options) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error();

  EasyHandle easy(curl_easy_init());
  if (!easy) return make_error("could not start an HTTP request");
  CURL* c = easy.get();

  HttpResponse response;
  BodySink sink{&response.body, options.max_response_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // No "Expect: 100-continue" round trip before the body.
  if (headers) curl_slist_append(headers.get(), "Expect:");

  curl_easy_setopt(c, CURLOPT_CURLU, parsed->handle.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.max_response_bytes != 0) {
    // An announced length past the limit ends the transfer before the body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
  }
  if (!options.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }
  // A proxy cannot reach this machine's loopback on our behalf.
  if (parsed->info.loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    response.body_too_large = true;
    return response;
  }
  if (rc != CURLE_OK) {
    return Error(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  }
  return response;
}

}  // namespace kelvo

// ---------------------------------------------------------------------------
// General requests.

namespace kelvo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Scheme, host and port of a parsed URL, the port made explicit.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Result<Origin> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME, "scheme");
  if (!scheme) return scheme.error();
  auto host = url_part(u, CURLUPART_HOST, "host");
  if (!host) return host.error();
  char* raw = nullptr;
  curl_url_get(u, CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT);
  CurlText port(raw);
  return Origin{lower(*scheme), lower(*host), port ? std::string(port.get()) : std::string()};
}

struct Transfer {
  const HttpSink* sink = nullptr;
  const std::function<bool(long, const HttpHeaders&)>* on_head = nullptr;
  bool head_seen = false;
  long status = 0;
  std::string* body = nullptr;
  std::size_t max = 0;
  bool too_large = false;
  bool sink_refused = false;
  bool follow = false;   // redirects are followed, so their bodies are not kept
  bool is_final = true;  // false while a redirect answer's body arrives
  HttpHeaders headers;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_general_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->is_final) return n;  // a redirect's own body is not kept
  if (!t->head_seen) {
    t->head_seen = true;
    if (t->on_head && *t->on_head && !(*t->on_head)(t->status, t->headers)) {
      t->sink_refused = true;
      return 0;
    }
  }
  if (t->sink && *t->sink) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  if (t->max != 0 && t->body->size() + n > t->max) {
    t->too_large = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (after 100 Continue, say)
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char ch : line.substr(space + 1, 3)) status = status * 10 + (ch - '0');
    }
    t->is_final = !(t->follow && is_redirect(status));
    t->status = status;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return n;
}

long ceil_seconds(std::chrono::milliseconds ms) {
  return static_cast<long>(std::max<std::int64_t>(1, (ms.count() + 999) / 1000));
}

}  // namespace

HttpProfile default_service_profile() { return HttpProfile{}; }

HttpProfile fleet_profile() {
  HttpProfile p;
  p.stall_timeout = std::chrono::milliseconds(0);
  p.overall_timeout = std::chrono::milliseconds(45000);
  return p;
}

HttpProfile update_download_profile() {
  HttpProfile p;
  p.connect_timeout = std::chrono::milliseconds(10000);
  p.stall_timeout = std::chrono::milliseconds(30000);
  p.overall_timeout = std::chrono::milliseconds(0);
  p.max_redirects = 0;
  return p;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v;
}

std::optional<std::string> HttpResult::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResult::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  return parse_content_length(*v);
}

Result<HttpResult> http_request(const HttpCall& call, const HttpProfile& profile, const HttpSink& sink) {
  auto parsed = parse_url(call.url);
  if (!parsed) return parsed.error();
  auto start_origin = origin_of(parsed->handle.get());
  if (!start_origin) return start_origin.error();

  const auto started = std::chrono::steady_clock::now();
  std::string method = call.method;
  std::optional<std::string> body = call.body;
  HttpHeaders headers = call.headers;
  std::string url = call.url;
  HttpResult result;

  for (int hop = 0;; ++hop) {
    auto current = parse_url(url);
    if (!current) return current.error();

    EasyHandle easy(curl_easy_init());
    if (!easy) return make_error("could not start an HTTP request");
    CURL* c = easy.get();

    result = HttpResult{};
    Transfer t;
    t.sink = &sink;
    t.on_head = &call.on_head;
    t.body = &result.body;
    t.max = profile.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    HeaderList list;
    auto add = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(list.get(), line.c_str());
      if (l && !list) list.reset(l);
    };
    for (const auto& [k, v] : headers) add(k + ": " + v);
    if (body) add("Content-Type: " + call.content_type);
    add("Expect:");

    curl_easy_setopt(c, CURLOPT_CURLU, current->handle.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_general_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    if (profile.connect_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(profile.connect_timeout.count()));
    }
    if (profile.stall_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, ceil_seconds(profile.stall_timeout));
    }
    if (profile.overall_timeout.count() > 0) {
      const auto left = profile.overall_timeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) return make_error("the request took longer than {} ms", profile.overall_timeout.count());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (!sink && profile.max_body_bytes != 0) {
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(profile.max_body_bytes));
    }
    if (!profile.extra_ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &profile.extra_ca_file);
    }
    if (current->info.loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");

    const bool may_follow = profile.max_redirects > 0;
    t.follow = may_follow;

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return make_error("the answer is larger than {} bytes", profile.max_body_bytes);
    }
    if (t.sink_refused) return make_error("aborted by the receiver");
    if (rc != CURLE_OK) {
      return Error(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
    }
    result.headers = std::move(t.headers);
    result.final_url = url;

    if (!may_follow || !is_redirect(result.status)) {
      if (!t.head_seen && call.on_head && !call.on_head(result.status, result.headers)) {
        return make_error("aborted by the receiver");
      }
      return result;
    }

    if (hop >= profile.max_redirects) {
      return make_error("too many redirects (more than {})", profile.max_redirects);
    }
    char* next_raw = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next_raw);
    if (!next_raw) return make_error("redirect ({}) without a location", result.status);
    const std::string next(next_raw);
    auto target = parse_url(next);
    if (!target) return make_error("redirect to an unusable location: {}", target.error().message());
    auto target_origin = origin_of(target->handle.get());
    if (!target_origin || target_origin->scheme != "https" || !(*target_origin == *start_origin)) {
      return make_error("refused a redirect away from {}://{}:{}", start_origin->scheme, start_origin->host,
                        start_origin->port);
    }
    url = next;
    // Credentials stay with the URL they were given for.
    std::erase_if(headers, [](const auto& h) { return lower(h.first) == "authorization"; });
    if (result.status == 303 || ((result.status == 301 || result.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
  }
}

}  // namespace kelvo
