#include "cloud/picture_fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"
#include "base/private_files.hpp"
#include "base/random.hpp"
#include "cloud/curl_option.hpp"
#include "crypto/hash.hpp"

namespace vellix::cloud {
namespace {

bool is_2xx(long status) { return status >= 200 && status < 300; }

// One fetch's write target.
struct Sink {
  CURL* easy = nullptr;
  int fd = -1;
  bool write_failed = false;
  std::size_t written = 0;
};

// Writes the body of a 2xx reply to the file; the bodies of other replies
// (an error page) are read and dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!is_2xx(status)) return len;
  if (len > kPictureMaxBytes - sink->written) {
    sink->write_failed = true;
    return 0;  // too large: curl ends the fetch with CURLE_WRITE_ERROR
  }
  sink->written += len;
  std::size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(sink->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->write_failed = true;
      return 0;  // curl ends the fetch with CURLE_WRITE_ERROR
    }
    done += static_cast<std::size_t>(w);
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stopping = static_cast<const std::atomic<bool>*>(user);
  return stopping && stopping->load() ? 1 : 0;
}

template <class V>
void set(CURL* h, CURLoption option, V value) {
  set_curl_option("picture", h, option, value);
}

// A name in the folder that no other fetch picks and that the learner server
// never serves ("~" is not a character of a served picture name).
std::string temporary_name(const std::string& name) {
  std::array<std::uint8_t, 8> bytes{};
  os_random().fill(bytes);
  return "." + name + "." + hex_lower(bytes) + "~";
}

}  // namespace

struct PictureFetcher::Impl {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
};

PictureFetcher::PictureFetcher(std::chrono::milliseconds timeout, const std::atomic<bool>* stopping)
    : impl_(std::make_unique<Impl>()) {
  impl_->easy = curl_easy_init();
  if (!impl_->easy) throw Error("http client");
  CURL* h = impl_->easy;
  allow_only_http("picture", h);
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, kPictureMaxRedirects);
  set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kPictureMaxBytes));
  set(h, CURLOPT_HTTPGET, 1L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_ERRORBUFFER, impl_->errbuf);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stopping));
}

PictureFetcher::~PictureFetcher() = default;

PictureFetch PictureFetcher::fetch(const std::string& url, const std::filesystem::path& dir,
                                   const std::string& name) {
  PictureFetch result;
  const std::filesystem::path final_path = dir / name;
  const std::filesystem::path temp_path = dir / temporary_name(name);

  Sink sink{impl_->easy, -1, false, 0};
  sink.fd = open_private_file(temp_path, O_WRONLY | O_EXCL);
  if (sink.fd < 0) {
    result.outcome = PictureFetch::Outcome::body_failed;
    return result;
  }

  CURL* h = impl_->easy;
  impl_->errbuf[0] = '\0';
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.status = static_cast<int>(status);
  if (rc != CURLE_OK) result.error = impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(rc);

  const bool whole = rc == CURLE_OK && !sink.write_failed && is_2xx(status);
  const bool flushed = whole && ::fsync(sink.fd) == 0;
  const bool closed = ::close(sink.fd) == 0;
  bool renamed = false;
  if (is_2xx(status)) {
    if (whole && flushed && closed) {
      renamed = std::rename(temp_path.c_str(), final_path.c_str()) == 0;
    }
    result.outcome = renamed ? PictureFetch::Outcome::saved : PictureFetch::Outcome::body_failed;
  } else if (rc == CURLE_OK || status >= 400) {
    result.outcome = PictureFetch::Outcome::http_status;
  } else {
    // No final reply: nothing answered, it took too long, or a redirect led
    // where a picture may not come from.
    result.outcome = PictureFetch::Outcome::unreachable;
  }
  if (!renamed) ::unlink(temp_path.c_str());
  return result;
}

}  // namespace vellix::cloud
