#pragma once
// Setting options on a libcurl handle, for the clients built on libcurl
// (the cloud's HTTP client and the picture fetcher).

#include <curl/curl.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vellix::cloud {

// Sets options on one easy handle and keeps the first refusal. libcurl
// refuses an option for reasons the data decides (a string over its length
// limit, such as an eight-megabyte address), so a refusal is an error for
// the caller to return, never a reason to end the process. Once one option
// was refused the later ones are not set: the handle is not to be used.
//
//   CurlOptions set("http", h);
//   set(CURLOPT_URL, url.c_str());
//   ...
//   if (!set.ok()) return failure(set.code(), set.error());
class CurlOptions {
 public:
  CurlOptions(std::string_view client, CURL* h) : client_(client), h_(h) {}

  template <class V>
  void operator()(CURLoption option, V value) {
    if (code_ != CURLE_OK) return;
    CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc != CURLE_OK) {
      code_ = rc;
      option_ = option;
    }
  }

  bool ok() const { return code_ == CURLE_OK; }
  CURLcode code() const { return code_; }
  // "{client} client option {number}: {libcurl's text}"; empty when all
  // were set.
  std::string error() const {
    if (ok()) return {};
    return fmt::format("{} client option {}: {}", client_, static_cast<int>(option_), curl_easy_strerror(code_));
  }

 private:
  std::string_view client_;
  CURL* h_;
  CURLcode code_ = CURLE_OK;
  CURLoption option_{};
};

// Only http and https, for the transfer and for any redirect it follows, so
// that an address such as file:///etc/passwd reads nothing.
inline void allow_only_http(CurlOptions& set) {
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

}  // namespace vellix::cloud
