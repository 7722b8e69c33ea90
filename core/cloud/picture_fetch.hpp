#pragma once
// Question pictures fetched into the pictures folder. Unlike the cloud calls
// (cloud/http.hpp), a picture host may answer with a redirect, a fetch keeps
// its connection for the next picture of the same host, and the body goes
// straight to disk rather than into memory.
//
// A PictureFetcher owns one libcurl easy handle for a whole run of fetches.
// Every fetch:
//   - is a GET with no token and no header of its own;
//   - follows at most kPictureMaxRedirects redirects, each to http or https
//     only (a redirect to file:, ftp: and the like is refused);
//   - verifies TLS peers and host names against the system's roots;
//   - has one time-out for the whole fetch, redirects included;
//   - keeps no body larger than kPictureMaxBytes (a host could otherwise
//     fill the disk within the time-out);
//   - streams the body of a 2xx reply to a temporary file of its own in the
//     folder (a name the learner server never serves), renamed to the
//     picture's name only once the whole body has arrived and been written,
//     and removed otherwise; so a picture cut off mid-way never takes the
//     picture's name and is fetched again next time. The file is flushed to
//     disk before it is renamed, so a power cut cannot leave an empty file
//     under the picture's name.
//
// Thread-safety: one fetcher is used by one thread at a time. fetch() blocks
// for up to the time-out: run it on the long-call pool
// (runtime/long_calls.hpp), never on an async worker. http_global_init must
// have run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace vellix::cloud {

inline constexpr std::chrono::milliseconds kPictureTimeout = std::chrono::seconds(20);
inline constexpr long kPictureMaxRedirects = 5;
inline constexpr std::size_t kPictureMaxBytes = 32u << 20;

struct PictureFetch {
  enum class Outcome {
    saved,        // the file is in place under its name
    body_failed,  // a 2xx reply whose body did not arrive whole or could not be written
    http_status,  // a final reply that is not 2xx (`status`)
    unreachable,  // no final reply: no connection, a time-out, a redirect refused (`error`)
  };
  Outcome outcome = Outcome::unreachable;
  int status = 0;     // the last status received; 0 when none
  std::string error;  // curl's text when the transfer failed
};

class PictureFetcher {
 public:
  // `stopping`, when given, ends a running fetch within about a second once
  // it is set. Throws Error("http client") when no handle can be made.
  explicit PictureFetcher(std::chrono::milliseconds timeout = kPictureTimeout,
                          const std::atomic<bool>* stopping = nullptr);
  ~PictureFetcher();
  PictureFetcher(const PictureFetcher&) = delete;
  PictureFetcher& operator=(const PictureFetcher&) = delete;

  // Fetches `url` into `dir`/`name` (replacing a file of that name). `name`
  // must be one plain file name. Never throws for network or file trouble.
  PictureFetch fetch(const std::string& url, const std::filesystem::path& dir, const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellix::cloud
