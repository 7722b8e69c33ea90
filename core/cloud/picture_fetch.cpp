#include "cloud/picture_fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "base/private_files.hpp"
#include "base/random.hpp"
#include "cloud/curl_option.hpp"
#include "crypto/hash.hpp"

namespace vellix::cloud {
namespace {

namespace fs = std::filesystem;

// Threads that flush finished pictures to disk and give them their names,
// so that no transfer waits for another picture's flush.
constexpr std::size_t kFlushThreads = 4;

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Free bytes for an unprivileged writer on the file system of `fd` or
// `path`; none when it cannot be told (the write itself then says whether
// there is room).
std::uint64_t free_bytes(const struct statvfs& st) {
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}
std::optional<std::uint64_t> free_bytes_of(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  return free_bytes(st);
}
std::optional<std::uint64_t> free_bytes_at(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return free_bytes(st);
}

std::string budget_text(std::uint64_t budget) {
  return fmt::format("the pictures of one download may take at most {}", size_text(budget));
}
std::string floor_text(std::uint64_t floor) {
  return fmt::format("the disk would keep less than {} free", size_text(floor));
}

// A name in the folder that no other fetch picks and that the learner server
// never serves ("~" is not a character of a served picture name).
std::string temporary_name(const std::string& name) {
  std::array<std::uint8_t, 8> bytes{};
  os_random().fill(bytes);
  return "." + name + "." + hex_lower(bytes) + "~";
}

// The batch's shared accounting; only the thread that runs the multi handle
// touches it.
struct Limits {
  PictureLimits limits;
  AddressKinds allowed;
  std::uint64_t budget_left = 0;
  std::optional<std::string> met;  // the limit met, as PictureBatch::limit says it
  // Bytes the transfers under way were let in with (their announced
  // lengths) and have not written yet: room that no other transfer takes.
  std::uint64_t promised = 0;
};

// One slot of the batch: an easy handle and what its current fetch writes.
struct Transfer {
  Limits* batch = nullptr;
  CURL* easy = nullptr;
  bool busy = false;
  std::size_t job = 0;
  int fd = -1;
  fs::path temp;
  bool write_failed = false;
  bool limited = false;  // dropped because the batch met a limit
  std::size_t written = 0;
  bool admitted = false;            // its body was let in against the limits
  std::uint64_t promised_left = 0;  // of its announced length, not yet written
  std::string refused;              // the last connection refused, as the reason says it
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  // Gives up the current fetch's file.
  void drop_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }
};

// Writes the body of a 2xx reply to the file; the bodies of other replies
// (an error page, a redirect) are read and dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!is_2xx(status)) return len;
  Limits& b = *t->batch;
  // A body let in before a limit was met goes on in the room it was let in
  // with; one that comes after is dropped.
  if (b.met && !t->admitted) {
    t->limited = true;
    return 0;  // curl ends the fetch with CURLE_WRITE_ERROR
  }
  if (len > kPictureMaxBytes - t->written) {
    t->write_failed = true;
    return 0;
  }
  // Its first bytes let a body in with its announced length promised to it,
  // so that the transfers under way together never pass a limit and each
  // end with nothing: they would cut one another off.
  std::uint64_t wanted = len;
  if (!t->admitted) {
    curl_off_t announced = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) <= kPictureMaxBytes) {
      wanted = std::max<std::uint64_t>(wanted, static_cast<std::uint64_t>(announced));
    }
  }
  // What this write needs beyond its own promise, with what the others are
  // promised still.
  const std::uint64_t own = t->admitted ? t->promised_left : 0;
  const std::uint64_t others = b.promised - own;
  const std::uint64_t needed = others + (wanted > own ? wanted : own);
  if (needed > b.budget_left) {
    b.met = budget_text(b.limits.budget);
    t->limited = true;
    return 0;
  }
  if (std::optional<std::uint64_t> room = free_bytes_of(t->fd);
      room && (*room < b.limits.free_floor || *room - b.limits.free_floor < needed)) {
    b.met = floor_text(b.limits.free_floor);
    t->limited = true;
    return 0;
  }
  if (!t->admitted) {
    t->admitted = true;
    t->promised_left = wanted;
    b.promised += wanted;
  }
  const std::uint64_t kept = std::min<std::uint64_t>(len, t->promised_left);
  t->promised_left -= kept;
  b.promised -= kept;
  b.budget_left -= len;
  t->written += len;
  std::size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(t->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return len;
}

// Runs before every connection (the first and each redirect's, each address
// a name resolves to): a local address is refused before anything is sent
// to it, unless the batch allows its kind.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(user);
  const AddressKind kind = address_kind(&a->addr, a->addrlen);
  if (kind != AddressKind::internet && !t->batch->allowed.has(kind)) {
    t->refused = fmt::format("{} is {}, not one on the internet", address_text(&a->addr, a->addrlen),
                             address_kind_text(kind));
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Flushes finished pictures and gives them their names, on threads of its
// own, writing each outcome into the batch's result.
class Flusher {
 public:
  explicit Flusher(PictureBatch& out) : out_(out) {}
  ~Flusher() { finish(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  struct Work {
    int fd;
    fs::path temp;
    fs::path final_path;
    std::size_t job;
  };

  void push(Work w) {
    {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(w));
      if (threads_.size() < kFlushThreads && threads_.size() < queue_.size() + busy_) {
        threads_.emplace_back([this] { run(); });
      }
    }
    cv_.notify_one();
  }

  // Waits for every queued picture. Gives whether any was renamed.
  bool finish() {
    {
      std::lock_guard g(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return renamed_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Work w = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      const bool flushed = ::fsync(w.fd) == 0;
      const bool closed = ::close(w.fd) == 0;
      const bool renamed = flushed && closed && std::rename(w.temp.c_str(), w.final_path.c_str()) == 0;
      if (!renamed) ::unlink(w.temp.c_str());
      lock.lock();
      --busy_;
      out_.fetches[w.job].outcome =
          renamed ? PictureFetch::Outcome::saved : PictureFetch::Outcome::body_failed;
      renamed_ = renamed_ || renamed;
    }
  }

  PictureBatch& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  bool renamed_ = false;
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// An easy handle with every setting its fetches share.
void make_easy(Transfer& t, const PictureLimits& limits) {
  t.easy = curl_easy_init();
  if (!t.easy) throw Error("http client");
  CurlOptions set("picture", t.easy);
  allow_only_http(set);
  // No proxy, whatever the environment says: the address checked on the
  // socket must be the picture host's own.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kPictureMaxRedirects);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kPictureMaxBytes));
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PRIVATE, &t);
  if (!set.ok()) throw Error(set.error());
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

PictureBatch fetch_pictures(const std::vector<PictureJob>& jobs, const fs::path& dir,
                            const PictureOptions& options) {
  using Outcome = PictureFetch::Outcome;
  PictureBatch out;
  out.fetches.resize(jobs.size());
  if (jobs.empty()) return out;
  auto stopping = [&] { return (options.stopping && options.stopping->load()) || options.cancel.raised(); };

  Limits batch{options.limits, options.local_kinds_allowed, options.limits.budget, std::nullopt};
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw Error("http client");
  const std::size_t parallel = std::clamp<std::size_t>(options.limits.parallel, 1, jobs.size());
  std::vector<std::unique_ptr<Transfer>> slots;
  for (std::size_t i = 0; i < parallel; ++i) {
    slots.push_back(std::make_unique<Transfer>());
    slots.back()->batch = &batch;
    make_easy(*slots.back(), options.limits);
  }
  std::vector<Transfer*> idle;
  for (auto& s : slots) idle.push_back(s.get());

  Flusher flusher(out);

  // What a fetch that has ended was promised and did not write goes back.
  auto release = [&batch](Transfer& t) {
    batch.promised -= t.promised_left;
    t.promised_left = 0;
  };

  // Starts `job` on `t`; false when it ended at once (its outcome is set).
  auto start = [&](Transfer& t, std::size_t job) {
    const PictureJob& j = jobs[job];
    PictureFetch& f = out.fetches[job];
    if (j.url.size() > kPictureMaxUrlBytes) {
      f.outcome = Outcome::refused;
      f.error = fmt::format("the address is longer than {}", size_text(kPictureMaxUrlBytes));
      return false;
    }
    t.job = job;
    t.write_failed = false;
    t.limited = false;
    t.written = 0;
    t.admitted = false;
    t.promised_left = 0;
    t.refused.clear();
    t.errbuf[0] = '\0';
    t.temp = dir / temporary_name(j.name);
    t.fd = ::open(t.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.fd < 0) {
      t.temp.clear();
      f.outcome = Outcome::body_failed;
      return false;
    }
    CurlOptions set("picture", t.easy);
    set(CURLOPT_URL, j.url.c_str());
    if (!set.ok() || curl_multi_add_handle(multi.get(), t.easy) != CURLM_OK) {
      t.drop_file();
      f.outcome = Outcome::refused;
      f.error = set.ok() ? "the transfer could not start" : set.error();
      return false;
    }
    t.busy = true;
    return true;
  };

  // Settles the fetch that `t` ran, which curl has ended with `rc`.
  auto settle = [&](Transfer& t, CURLcode rc) {
    PictureFetch& f = out.fetches[t.job];
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    f.status = static_cast<int>(status);
    if (rc != CURLE_OK) f.error = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
    t.busy = false;
    release(t);
    if (t.limited) {
      t.drop_file();
      f.outcome = Outcome::skipped;
      return;
    }
    if (rc == CURLE_OK && !t.write_failed && is_2xx(status)) {
      flusher.push({t.fd, t.temp, dir / jobs[t.job].name, t.job});
      t.fd = -1;
      t.temp.clear();
      return;
    }
    t.drop_file();
    if (is_2xx(status)) {
      f.outcome = Outcome::body_failed;
    } else if (rc != CURLE_OK && !t.refused.empty()) {
      f.outcome = Outcome::refused;
      f.error = t.refused;
    } else if (rc == CURLE_OK || status >= 400) {
      f.outcome = Outcome::http_status;
    } else {
      // No final reply: nothing answered, it took too long, or a redirect led
      // where a picture may not come from.
      f.outcome = Outcome::unreachable;
    }
  };

  std::size_t next = 0;
  std::size_t active = 0;
  while (!stopping()) {
    while (!idle.empty() && next < jobs.size() && !batch.met) {
      std::optional<std::uint64_t> room = free_bytes_at(dir);
      if (room && *room < batch.limits.free_floor) {
        batch.met = floor_text(batch.limits.free_floor);
      } else if (batch.budget_left == 0) {
        batch.met = budget_text(batch.limits.budget);
      } else if (start(*idle.back(), next++)) {
        idle.pop_back();
        ++active;
      }
    }
    if (active == 0) break;

    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    bool ended = false;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode rc = m->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi.get(), easy);
      settle(*t, rc);
      idle.push_back(t);
      --active;
      ended = true;
    }
    // A slot freed: fill it before waiting. Else wait for the sockets, at
    // most a second, so the stop flag is seen.
    if (!ended) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }

  // Stopped: the transfers under way are dropped with their files.
  for (auto& s : slots) {
    if (!s->busy) continue;
    curl_multi_remove_handle(multi.get(), s->easy);
    s->drop_file();
    s->busy = false;
    release(*s);
    out.fetches[s->job].outcome = Outcome::skipped;
  }
  out.limit = batch.met;

  // Every renamed picture is on disk; now their names are too.
  if (flusher.finish()) {
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  out.saved = static_cast<std::size_t>(
      std::count_if(out.fetches.begin(), out.fetches.end(),
                    [](const PictureFetch& f) { return f.outcome == Outcome::saved; }));
  return out;
}

}  // namespace vellix::cloud
