#include "common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
