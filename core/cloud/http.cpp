#include "cloud/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud/curl_option.hpp"
#include "crypto/seal.hpp"

namespace vellix::cloud {
namespace {

constexpr std::string_view kTarget = "vellix_core::cloud";

struct Transfer {
  const HttpRequest* request = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  HttpResult* result = nullptr;
  bool body_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->result->body.size() + len > t->request->max_body) {
    t->body_too_large = true;
    return 0;  // curl ends the exchange with CURLE_WRITE_ERROR
  }
  t->result->body.append(data, len);
  return len;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Called once per header line, the status line included. Only the headers of
// the last reply are kept (an interim 1xx reply has its own status line).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->result->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->result->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel.raised()) {
    t->result->cancelled = true;
    t->result->cancelled_under_way = true;
    return 1;
  }
  return t->stopping && t->stopping->load() ? 1 : 0;
}

bool is_connect_failure(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // Every way TLS set-up can fail, an untrusted certificate included.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
void wipe_text(std::string& s) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

// The header list may hold the bearer token: wiped before it is freed.
struct ListDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* p = l; p; p = p->next) {
      if (p->data) crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(p->data), std::strlen(p->data)));
    }
    curl_slist_free_all(l);
  }
};

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      log::error(kTarget, "http client");
      std::abort();
    }
  });
}

std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

bool HttpResult::timed_out() const { return curl_code == CURLE_OPERATION_TIMEDOUT; }

HttpResult http_exchange(HttpRequest request, const std::atomic<bool>* stopping) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    // Only an exhausted memory makes this fail; the task cannot go on.
    log::error(kTarget, "http client");
    std::abort();
  }
  CURL* h = easy.get();

  HttpResult result;
  if (request.cancel.raised()) {
    // Ended before it began: nothing is sent.
    result.cancelled = true;
    result.curl_code = CURLE_ABORTED_BY_CALLBACK;
    result.curl_text = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
    wipe_text(request.body);
    return result;
  }
  Transfer transfer{&request, stopping, &result};
  char errbuf[CURL_ERROR_SIZE] = {0};

  CurlOptions set("http", h);
  set(CURLOPT_URL, request.url.c_str());
  // Only http and https, so an endpoint such as file:///etc/passwd reads
  // nothing; redirects are never followed, and could not leave the two
  // protocols if they were.
  allow_only_http(set);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &transfer);

  std::string auth_line;
  curl_slist* raw_list = nullptr;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (!next) {
      log::error(kTarget, "http client");
      std::abort();
    }
    raw_list = next;
  };
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
    add_header("Expect:");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (request.bearer) {
    auth_line = "Authorization: Bearer " + request.bearer->expose();
    add_header(auth_line);
    wipe_text(auth_line);
  }
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  if (list) set(CURLOPT_HTTPHEADER, list.get());

  if (!set.ok()) {
    // An option the request's own data made libcurl refuse (an address
    // past its length limit): nothing was sent.
    result.curl_code = static_cast<int>(set.code());
    result.curl_text = set.error();
    wipe_text(request.body);
    return result;
  }

  CURLcode rc = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {
    // Only an interim reply (100 Continue and the like) came: that is not
    // the answer, so nothing has answered yet.
    status = 0;
    result.headers.clear();
  }
  result.status = static_cast<int>(status);
  result.curl_code = static_cast<int>(rc);
  if (rc != CURLE_OK) {
    if (transfer.body_too_large) {
      result.curl_text = "the reply is larger than " + std::to_string(request.max_body) + " bytes";
    } else if (errbuf[0] != '\0') {
      result.curl_text = errbuf;
    } else {
      result.curl_text = curl_easy_strerror(rc);
    }
  }
  // The request body may hold a password: leave no copy of it behind.
  wipe_text(request.body);
  return result;
}

std::string unreachable_reason(int curl_code, std::string_view curl_text) {
  if (curl_code == CURLE_OPERATION_TIMEDOUT) return "it took too long";
  if (is_connect_failure(curl_code)) return "no internet connection";
  return std::string(curl_text);
}

}  // namespace vellix::cloud
