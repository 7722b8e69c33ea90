#pragma once
// Question pictures fetched into the pictures folder. Unlike the cloud calls
// (cloud/http.hpp), a picture host may answer with a redirect, several
// pictures are fetched at once over connections kept for the next picture
// of the same host, and each body goes straight to disk rather than into
// memory.
//
// fetch_pictures runs one batch through one libcurl multi handle, with up to
// `parallel` transfers at a time. Every fetch:
//   - is a GET with no token and no header of its own, through no proxy
//     (the environment's proxy settings are ignored, so none hides where a
//     connection goes);
//   - connects only to addresses on the internet: every connection, a
//     redirect's included, is checked on the address it is about to use, and
//     one in a local range (address_kind.hpp) is refused unless its kind is
//     in `local_kinds_allowed` (the kinds of the cloud endpoint's own host,
//     for a test service or a lab);
//   - follows at most kPictureMaxRedirects redirects, each to http or https
//     only (a redirect to file:, ftp: and the like is refused);
//   - verifies TLS peers and host names against the system's roots;
//   - has one time-out for the whole fetch, redirects included;
//   - keeps no body larger than kPictureMaxBytes;
//   - streams the body of a 2xx reply to a temporary file of its own in the
//     folder (".{name}.{16 hex}~", mode 0600, a name the learner server never
//     serves), which is flushed to disk and then renamed to the picture's
//     name once the whole body has arrived, and removed otherwise; so a
//     picture cut off mid-way never takes the picture's name, and a power cut
//     cannot leave an empty file under it. Finished pictures are flushed and
//     renamed on a thread of the batch's own while the other transfers go
//     on; the folder itself is flushed once at the end.
// An address longer than kPictureMaxUrlBytes is not fetched.
//
// And the batch as a whole keeps the disk usable: all its pictures together
// write at most `budget` bytes, and none is written while the folder's file
// system would keep less than `free_floor` bytes free (checked before each
// picture starts and as its body grows). A body is let in at its first
// bytes with its announced length (Content-Length, when the reply gives
// one) promised to it: the bytes promised to the transfers under way count
// against both limits, so transfers running together never pass a limit
// between them and end with nothing each. Past either, the transfer that
// met the limit is dropped, every picture after it is skipped, and the
// bodies let in before it go on in the room promised to them.
//
// Thread-safety: fetch_pictures blocks for as long as its transfers take
// (each up to its time-out): run it on the long-call pool
// (runtime/long_calls.hpp), never on an async worker. Any number of batches
// may run at once; http_global_init must have run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/address_kind.hpp"
#include "cloud/cloud_client.hpp"

namespace vellix::cloud {

inline constexpr std::chrono::milliseconds kPictureTimeout = std::chrono::seconds(20);
inline constexpr long kPictureMaxRedirects = 5;
inline constexpr std::size_t kPictureMaxBytes = 32u << 20;
inline constexpr std::size_t kPictureMaxUrlBytes = 8u << 10;

// How much one batch may take of the network and the disk.
struct PictureLimits {
  std::chrono::milliseconds timeout = kPictureTimeout;  // for each fetch
  std::size_t parallel = 8;                             // transfers at a time (at least 1)
  std::uint64_t budget = std::uint64_t{512} << 20;      // bytes the whole batch may write
  std::uint64_t free_floor = std::uint64_t{512} << 20;  // bytes the file system keeps free
};

struct PictureJob {
  std::string url;
  std::string name;  // one plain file name in the folder
};

struct PictureFetch {
  enum class Outcome {
    saved,        // the file is in place under its name, flushed to disk
    body_failed,  // a 2xx reply whose body did not arrive whole or could not be written
    http_status,  // a final reply that is not 2xx (`status`)
    unreachable,  // no final reply: no connection, a time-out, a redirect refused (`error`)
    refused,      // not fetched from there: the address is too long, or leads to a local address (`error`)
    skipped,      // not fetched (or dropped part-way) once the batch met a limit, or was stopped
  };
  Outcome outcome = Outcome::skipped;
  int status = 0;     // the last status received; 0 when none
  std::string error;  // why, for unreachable and refused
};

struct PictureBatch {
  std::vector<PictureFetch> fetches;  // one for each job, in the jobs' order
  std::size_t saved = 0;              // the fetches saved
  // Why the pictures from some point on were skipped: "the pictures of one
  // download may take at most {size}" or "the disk would keep less than
  // {size} free". None when no limit was met.
  std::optional<std::string> limit;
};

struct PictureOptions {
  PictureLimits limits;
  AddressKinds local_kinds_allowed;  // none: the internet only
  // When given, ends the batch within about a second once it is set: the
  // transfers under way are dropped and the rest skipped.
  const std::atomic<bool>* stopping = nullptr;
  // The same once raised (a sign-out: see CallCancel).
  CallCancel cancel;
};

// Fetches every job's URL into `dir`/name (replacing a file of that name),
// as above. Never throws for network or file trouble; throws
// Error("http client") when libcurl cannot make its handles.
PictureBatch fetch_pictures(const std::vector<PictureJob>& jobs, const std::filesystem::path& dir,
                            const PictureOptions& options = {});

// A size as people read it: "512 MiB", "64 KiB", else "{n} bytes".
std::string size_text(std::uint64_t bytes);

}  // namespace vellix::cloud
