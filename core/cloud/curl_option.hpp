#pragma once
// Setting an option on a libcurl handle, for the clients built on libcurl
// (the cloud's HTTP client and the picture fetcher).

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

#include "base/log.hpp"

namespace vellix::cloud {

// Sets `option` on `h`. Every option the clients set is known to this
// libcurl, so a refusal is a programming error, not something a caller can
// act on: it is logged under the client's name ("http", "picture") and the
// process aborts.
template <class V>
void set_curl_option(std::string_view client, CURL* h, CURLoption option, V value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) {
    log::error("vellix_core::cloud", "{} client option {}: {}", client, static_cast<int>(option),
               curl_easy_strerror(rc));
    std::abort();
  }
}

// Only http and https, for the transfer and for any redirect it follows, so
// that an address such as file:///etc/passwd reads nothing.
inline void allow_only_http(std::string_view client, CURL* h) {
#if LIBCURL_VERSION_NUM >= 0x075500
  set_curl_option(client, h, CURLOPT_PROTOCOLS_STR, "http,https");
  set_curl_option(client, h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  set_curl_option(client, h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  set_curl_option(client, h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

}  // namespace vellix::cloud
