/*
 * Implements the plain request and response types: header storage and lookup, splitting a target
 * into path and query, path parameters and the writing of a response head. response_head writes
 * each header the handler set, with line breaks and NULs turned into spaces. It follows them with
 * the fixed cross-origin and nosniff lines, Content-Length, and a Connection line when one is
 * needed.
 */
#include "server/http_message.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/text.hpp"

namespace vellix::server {

BodyFile::~BodyFile() {
  // A descriptor below zero is taken as none, so only a real one is closed.
  if (fd_ >= 0) ::close(fd_);
}

bool is_plain_header_text(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the one control byte allowed; DEL (0x7F) and every byte from 0x80 up fail, so a value
    // holding a UTF-8 letter is not plain.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void Headers::add(std::string_view name, std::string_view value) {
  Entry e{};
  // Entries store offsets into data_, not views, so later appends that reallocate data_ leave
  // earlier headers readable.
  e.name_at = static_cast<std::uint32_t>(data_.size());
  e.name_len = static_cast<std::uint32_t>(name.size());
  data_.append(name);
  e.value_at = static_cast<std::uint32_t>(data_.size());
  e.value_len = static_cast<std::uint32_t>(value.size());
  data_.append(value);
  entries_.push_back(e);
}

void Headers::reserve(std::size_t count, std::size_t bytes) {
  entries_.reserve(count);
  data_.reserve(bytes);
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const Entry& e : entries_)
    if (iequals(view(e.name_at, e.name_len), name)) return view(e.value_at, e.value_len);
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // find gives npos when there is no '?', and substr(0, npos) keeps the whole target: "/a?b=1"
  // gives "/a", and "/a" gives "/a".
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // "/a?b=1" gives "b=1"; "/a?" gives an empty query, the same as no '?'.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
  // The pointer refers into `params`, so it is valid only while this request lives and its params
  // are unchanged.
  for (const PathParam& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string_view cors_header_lines(bool preflight) {
  static constexpr std::string_view kCommon =
      "Access-Control-Allow-Origin: *\r\n"
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n";
  static constexpr std::string_view kPreflight =
      "Access-Control-Allow-Origin: *\r\n"
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
      "Access-Control-Allow-Methods: *\r\n"
      "Access-Control-Allow-Headers: *\r\n";
  static constexpr std::string_view kNormal =
      "Access-Control-Allow-Origin: *\r\n"
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
      "Access-Control-Expose-Headers: *\r\n";
  // Checked at compile time: both full blocks must begin with the common lines, so the two cannot
  // drift apart.
  static_assert(kPreflight.starts_with(kCommon) && kNormal.starts_with(kCommon));
  return preflight ? kPreflight : kNormal;
}

namespace {
// Every answer is read as the type it names and nothing else: a picture
// holding markup is never taken for a page.
constexpr std::string_view kNoSniffLine = "X-Content-Type-Options: nosniff\r\n";

// Header text as written: a line break or NUL in a handler's header becomes
// a space, so nothing a header carries can add a header line of its own.
void append_header_text(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}
}  // namespace

std::string response_head(const Response& res, bool keep_alive, bool http10) {
  std::string out;
  out.reserve(256);
  // The status line always says HTTP/1.1, also to an HTTP/1.0 client.
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
  for (const auto& [name, value] : res.headers) {
    append_header_text(out, name);
    out += ": ";
    append_header_text(out, value);
    out += "\r\n";
  }
  out += cors_header_lines(res.preflight);
  out += kNoSniffLine;
  // For a file body this is the file's size, not the size of the empty body_view().
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body_size());
  // An HTTP/1.1 connection that stays open needs no Connection line; only an HTTP/1.0 client must
  // be told keep-alive.
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace vellix::server
