/*
 * Matches each request to an answer. OPTIONS gets the preflight reply, and /assets paths serve a
 * picture file opened on the blocking pool. Paths under /api/ are compared against a fixed table
 * of method, pattern and route id, and anything unmatched falls to the learner web application.
 * For a matched API route, dispatch checks the method, takes a pass through App's door (except for
 * health), percent-decodes path parameters, reads a JSON body when the route has one, and calls
 * the matching member of Handlers. route_request wraps dispatch so that any escaping exception
 * becomes a 500 reply.
 */
#include "server/router.hpp"

#include <array>

#include "base/text.hpp"
#include "server/auth.hpp"
#include "server/pictures.hpp"
#include "state/app.hpp"

namespace vellix::server {

namespace {

enum class RouteId : std::uint8_t {
  health,
  sign_in,
  sign_out,
  me,
  catalogue,
  current_session,
  start_session,
  get_session,
  get_question,
  answer,
  goto_question,
  submit,
  results,
  result_detail,
  heartbeat,
};

struct RouteSpec {
  Method method;  // GET routes also take HEAD
  std::string_view pattern;
  RouteId id;
};

// Every pattern appears once, so the method a path allows is its route's.
constexpr std::array<RouteSpec, 15> kRoutes{{
    {Method::get, "/api/health", RouteId::health},
    {Method::post, "/api/sign-in", RouteId::sign_in},
    {Method::post, "/api/sign-out", RouteId::sign_out},
    {Method::get, "/api/me", RouteId::me},
    {Method::get, "/api/catalogue", RouteId::catalogue},
    {Method::get, "/api/session", RouteId::current_session},
    {Method::post, "/api/sessions", RouteId::start_session},
    {Method::get, "/api/sessions/:id", RouteId::get_session},
    {Method::get, "/api/sessions/:id/q/:qid", RouteId::get_question},
    {Method::post, "/api/sessions/:id/answer", RouteId::answer},
    {Method::post, "/api/sessions/:id/goto", RouteId::goto_question},
    {Method::post, "/api/sessions/:id/submit", RouteId::submit},
    {Method::get, "/api/results", RouteId::results},
    {Method::get, "/api/results/:id", RouteId::result_detail},
    {Method::post, "/api/heartbeat", RouteId::heartbeat},
}};

// Splits off the next "/"-separated segment of `rest` (which starts with "/").
bool next_segment(std::string_view& rest, std::string_view& segment) {
  // Rest must begin with a slash: for "/a/b" the segment is "a" and rest becomes "/b"; for "/a"
  // rest becomes empty; for "/" the segment is empty.
  if (rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  auto slash = rest.find('/');
  segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return true;
}

struct RawParam {
  std::string_view name;
  std::string_view raw;
};

// Whether `path` fits `pattern` segment by segment; a ":name" segment takes
// one non-empty segment, collected raw into `params`.
bool matches(std::string_view pattern, std::string_view path, std::array<RawParam, 2>& params, int& count) {
  // Count is reset for each pattern, so entries left by an earlier failed pattern lie past count
  // and are never read.
  count = 0;
  std::string_view p, s;
  while (true) {
    bool more_p = next_segment(pattern, p);
    bool more_s = next_segment(path, s);
    // Both sides must run out together: "/api/me/" against "/api/me" leaves the path one empty
    // segment longer, so it fails.
    if (!more_p || !more_s) return more_p == more_s && pattern.empty() && path.empty();
    if (p.starts_with(':')) {
      // An empty segment never fills a parameter, so "/api/sessions/" does not match
      // "/api/sessions/:id", and at most two parameters are collected. For "/api/sessions/7/q/3"
      // this yields id="7" and qid="3".
      if (s.empty() || count == static_cast<int>(params.size())) return false;
      params[count++] = RawParam{p.substr(1), s};
    } else if (p != s) {
      return false;
    }
  }
}

bool allows(const RouteSpec& r, Method m) {
  if (r.method == Method::get) return m == Method::get || m == Method::head;
  return m == r.method;
}

Response method_not_allowed(std::string_view allow) {
  Response res = empty_reply(405);
  res.set_header("Allow", std::string(allow));
  return res;
}

awaitable<Response> serve_picture(std::shared_ptr<const RouteEnv> env, std::string name) {
  if (!is_plain_picture_name(name)) co_return empty_reply(404);
  // Only the open and its checks happen here; the connection streams the
  // file (and leaves it unread for HEAD).
  auto open = [dir = env->app->pictures_dir, name] { return open_picture(dir, name); };
  // Opening the file may block, so it runs on the thread pool; a null result gives 404.
  std::shared_ptr<const BodyFile> file = co_await run_blocking(env->blocking, std::move(open));
  if (!file) co_return empty_reply(404);
  Response res;
  set_picture_type(res, name);
  res.set_file_body(std::move(file));
  co_return res;
}

// Every answer under /assets, a refusal too, carries the pictures' policy.
awaitable<Response> serve_assets(std::shared_ptr<const RouteEnv> env, Request req) {
  Response res;
  std::string_view path = req.path();
  if (req.method != Method::get && req.method != Method::head) {
    res = method_not_allowed("GET, HEAD");
  } else {
    // Eight characters drop the "/assets/" prefix, so "/assets/a.png" gives "a.png"; for the bare
    // "/assets" the name is empty.
    std::string name(path.substr(std::min<std::size_t>(8, path.size())));
    res = co_await serve_picture(std::move(env), std::move(name));
  }
  res.set_header("Content-Security-Policy", std::string(kPicturePolicy));
  co_return res;
}

awaitable<Response> dispatch(std::shared_ptr<const RouteEnv> env, Request req) {
  std::string_view path = req.path();

  // This is checked before the API table, and "/assets/" includes the slash, so a path such as
  // "/assetsx" goes on to the fallback.
  if (path == "/assets" || path.starts_with("/assets/")) co_return co_await serve_assets(env, std::move(req));

  const RouteSpec* route = nullptr;
  std::array<RawParam, 2> raw{};
  int count = 0;
  if (path.starts_with("/api/")) {
    for (const RouteSpec& r : kRoutes) {
      if (matches(r.pattern, path, raw, count)) {
        route = &r;
        break;
      }
    }
  }
  // An /api/ path that matches no pattern also lands here and is answered by the web application
  // with whatever method it came with.
  if (!route) co_return serve_learner_app(env->assets, req.target, accepts_gzip(req.headers));
  if (!allows(*route, req.method))
    co_return method_not_allowed(route->method == Method::get ? "GET, HEAD" : "POST");

  // Held to the answer: a reset waits for this request to end, and while
  // one runs nothing new gets in. The health check writes nothing and
  // always answers.
  Door::Pass pass;
  // The pass is taken before parameters are decoded or a body is read, so a refused request does
  // no further work.
  if (route->id != RouteId::health) {
    pass = env->app->door.try_enter();
    if (!pass.owns()) co_return not_a_centre_reply();
  }

  for (int i = 0; i < count; ++i) {
    // Decoding comes after the method and door checks, so a bad escape in a request with the wrong
    // method gets the 405 or the door's refusal first.
    auto value = percent_decode_segment(raw[i].raw);
    if (!value)
      co_return text_reply(
          400, fmt::format("Invalid URL: the path parameter `{}` is not percent-encoded UTF-8", raw[i].name));
    req.params.push_back(PathParam{raw[i].name, std::move(*value)});
  }

  const Handlers& h = env->handlers;
  // A JSON body is read before its handler runs; the raw text is let go then.
  auto body_of = [&req]<class Body>(std::variant<Body, Response>& body) -> std::optional<Response> {
    if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
    std::string().swap(req.body);
    return std::nullopt;
  };

  // Every branch of this switch returns, so only routes without a body reach the second switch.
  switch (route->id) {
    case RouteId::sign_in: {
      auto body = read_json_body<records::SignInReq>(req);
      if (auto refusal = body_of(body)) co_return std::move(*refusal);
      Call call{env->app, std::move(req)};
      co_return co_await h.api_sign_in(std::move(call), std::get<0>(std::move(body)));
    }
    case RouteId::start_session: {
      auto body = read_json_body<records::StartReq>(req);
      if (auto refusal = body_of(body)) co_return std::move(*refusal);
      Call call{env->app, std::move(req)};
      co_return co_await h.api_start_session(std::move(call), std::get<0>(std::move(body)));
    }
    case RouteId::answer: {
      auto body = read_json_body<records::AnswerReq>(req);
      if (auto refusal = body_of(body)) co_return std::move(*refusal);
      Call call{env->app, std::move(req)};
      co_return co_await h.api_answer(std::move(call), std::get<0>(std::move(body)));
    }
    case RouteId::goto_question: {
      auto body = read_json_body<records::GotoReq>(req);
      if (auto refusal = body_of(body)) co_return std::move(*refusal);
      Call call{env->app, std::move(req)};
      co_return co_await h.api_goto(std::move(call), std::get<0>(std::move(body)));
    }
    default:
      break;
  }

  const Handler* plain = nullptr;
  switch (route->id) {
    case RouteId::health:
      plain = &h.api_health;
      break;
    case RouteId::sign_out:
      plain = &h.api_sign_out;
      break;
    case RouteId::me:
      plain = &h.api_me;
      break;
    case RouteId::catalogue:
      plain = &h.api_catalogue;
      break;
    case RouteId::current_session:
      plain = &h.api_current_session;
      break;
    case RouteId::get_session:
      plain = &h.api_get_session;
      break;
    case RouteId::get_question:
      plain = &h.api_get_question;
      break;
    case RouteId::submit:
      plain = &h.api_submit;
      break;
    case RouteId::results:
      plain = &h.api_results;
      break;
    case RouteId::result_detail:
      plain = &h.api_result_detail;
      break;
    case RouteId::heartbeat:
      plain = &h.api_heartbeat;
      break;
    default:
      break;
  }
  // plain points at a member that may be an empty std::function; calling one throws
  // std::bad_function_call, which route_request answers as a 500.
  if (plain) {
    Call call{env->app, std::move(req)};
    co_return co_await (*plain)(std::move(call));
  }
  // Reached only when a route id appears in neither switch.
  co_return internal_error_reply(Error("no handler for this route"));
}

int hex_value(char c) {
  // Any other character gives -1, which percent_decode_segment treats as a bad escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only spaces and tabs are trimmed, the whitespace HTTP allows around header values.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Response preflight_reply() {
  Response res;
  res.preflight = true;
  return res;
}

Response unsupported_body_type_reply() {
  return text_reply(415, "Expected request with `Content-Type: application/json`");
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" at the end of a segment fails, while
    // "a%2Fb" decodes to "a/b".
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex_value(segment[i + 1]);
    int lo = hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Bytes are decoded one at a time, so a multi-byte character such as "%C3%A9" is built across
    // two escapes and checked as a whole by the UTF-8 test below.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool is_json_content_type(std::string_view value) {
  // Parameters after the first semicolon are cut off, so "Application/Problem+JSON; charset=utf-8"
  // reduces to type "Application" and subtype "Problem+JSON", which is accepted.
  std::string_view mime = trim_ascii(value.substr(0, value.find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The size test rejects a bare "+json" subtype, which has no name before the suffix.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

unsigned body_refusal_status(std::string_view reader_message) {
  static constexpr std::string_view kShape[] = {"missing field", "duplicate field", "invalid type",
                                                "invalid value", "invalid length",  "unknown variant",
                                                "unknown field"};
  // Matched as prefixes of the reader's message: "missing field ..." gives 422, and any other text
  // gives 400.
  for (std::string_view p : kShape)
    if (reader_message.starts_with(p)) return 422;
  return 400;
}

awaitable<Response> route_request(std::shared_ptr<const RouteEnv> env, Request req) {
  // OPTIONS is answered before dispatch, so a preflight needs no route, no door pass and no
  // handler.
  if (req.method == Method::options) co_return preflight_reply();
  Response res;
  try {
    res = co_await dispatch(std::move(env), std::move(req));
  } catch (...) {
    // The reply carries only the what() text of the caught exception, with status 500 and code
    // ERROR.
    res = internal_error_reply(std::current_exception());
  }
  co_return res;
}

}  // namespace vellix::server
