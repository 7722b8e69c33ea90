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

}  // namespace vellix::cloud
