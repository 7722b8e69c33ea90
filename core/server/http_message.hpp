#pragma once
// The learner server's own request and response types. They carry no HTTP
// library types, so route handlers and their tests build without one; the
// connection code (local_server.cpp) converts from and to the wire.
//
// Thread-safety: plain values; one request or response belongs to one task.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellix::server {

enum class Method : std::uint8_t { get, head, post, put, delete_, options, patch, other };

// Request headers in arrival order. Names compare without regard to ASCII
// letter case. Everything lives in one buffer, so a request's headers cost
// two allocations however many there are.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // The value of the first header called `name`, or none.
  std::optional<std::string_view> first(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::string_view name(std::size_t i) const { return view(entries_[i].name_at, entries_[i].name_len); }
  std::string_view value(std::size_t i) const { return view(entries_[i].value_at, entries_[i].value_len); }
  // Room for `count` headers of `bytes` name and value bytes in all.
  void reserve(std::size_t count, std::size_t bytes);

 private:
  struct Entry {
    std::uint32_t name_at, name_len, value_at, value_len;
  };
  std::string_view view(std::uint32_t at, std::uint32_t len) const { return {data_.data() + at, len}; }
  std::string data_;
  std::vector<Entry> entries_;
};

// One path parameter of a route (":id", ":qid"), percent-decoded.
struct PathParam {
  std::string_view name;  // static: the route table's own text
  std::string value;
};

// One request as a handler sees it.
struct Request {
  Method method = Method::get;
  std::string target;  // path and query exactly as sent
  Headers headers;
  // The body as received. Routes that take a JSON body have already read
  // it into their record and emptied this.
  std::string body;
  // The connection's peer (sign-in derives the machine label from its address).
  boost::asio::ip::tcp::endpoint peer;
  std::vector<PathParam> params;

  // The target up to the first "?" (the whole target when there is none).
  std::string_view path() const;
  // What follows the first "?", or empty.
  std::string_view query() const;
  // The decoded path parameter, or null when the route has none of that name.
  const std::string* param(std::string_view name) const;
};

// An open file sent as a response body. The connection reads it in chunks
// as it writes them, so a large file is never held in memory. Owns the
// descriptor (closed with the last holder).
class BodyFile {
 public:
  // `fd`: open for reading; `size`: the bytes to send from its start.
  BodyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// One response. Header names are written as given; the connection adds
// Content-Length, Connection and the cross-origin headers itself.
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;

  // The body: owned text, bytes with static storage (the embedded learner
  // application) sent without a copy, or an open file (a question picture)
  // streamed from disk. body_view() is empty for a file.
  std::string body;
  std::string_view static_body;
  bool has_static_body = false;
  std::shared_ptr<const BodyFile> file;

  // Set by the cross-origin layer for a preflight answer.
  bool preflight = false;

  std::string_view body_view() const { return has_static_body ? static_body : std::string_view(body); }
  void set_static_body(std::string_view bytes) {
    static_body = bytes;
    has_static_body = true;
    body.clear();
    file.reset();
  }
  void set_file_body(std::shared_ptr<const BodyFile> f) {
    file = std::move(f);
    has_static_body = false;
    body.clear();
  }
  // The body's length in bytes, whichever form it has.
  std::uint64_t body_size() const { return file ? file->size() : body_view().size(); }
  void set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // The first header called `name` (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Whether a header value holds only tabs and visible ASCII (0x20 to 0x7E),
// so that it can be read as text.
bool is_plain_header_text(std::string_view value);

// The reason phrase of a status ("Not Found"); "Unknown" for one we never send.
std::string_view reason_phrase(unsigned status);

// The cross-origin headers every response carries, each line ending in CRLF.
// A preflight answer gets the allow headers, every other response the expose
// header.
std::string_view cors_header_lines(bool preflight);

// The status line and headers of `res` as HTTP/1.1 text, ending with the
// empty line: its own headers, the cross-origin headers,
// "X-Content-Type-Options: nosniff" (on every answer), Content-Length (the
// body's size, also for an answer to HEAD) and, when the connection closes
// after it, "Connection: close" (or "Connection: keep-alive" to an HTTP/1.0
// client that asked to keep it).
std::string response_head(const Response& res, bool keep_alive, bool http10);

}  // namespace vellix::server
