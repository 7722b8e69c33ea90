#pragma once
// JSON forms of the program's records: one set of reading and writing rules
// for cloud payloads, learner bodies, JSON columns, JSON settings and command
// results, over nlohmann-json.
//
// Reading:
//   from_text<T>(text)        strict JSON text; errors end in " at line L column C".
//   read_body<T>(text)        the same, errors prefixed by the member path
//                             ("subjects[1]: invalid type: ...") for request bodies.
//   from_value<T>(value)      an already parsed generic value; errors have no position.
//   try_from_text<T>(text)    the record, or none when the text does not read.
//   parse(text)               a generic value, by the same text rules (a repeated
//                             member name keeps the later value).
// Writing (never fails):
//   to_text(x)                compact text, record members in member order, generic
//                             objects in ascending byte order of their names.
//   to_value(x)               the generic value of x (objects then sort their members).
//
// T may be a record (json_record), an enumeration (json_enum), bool,
// std::string, Secret, double, any integer type, std::optional<T>,
// std::vector<T>, std::map<std::string, T> or the generic Value. A type with a
// form of its own specialises Codec<T> (see the codecs below for the shape).
//
// Reading errors are ReadError. The messages:
//   missing field `{}`                 duplicate field `{}` (from text only)
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}
//   invalid length {n}, expected {what}
//   unknown variant `{}`, expected one of `a`, `b`, `c`
//   trailing characters                recursion limit exceeded (deeper than 128)
// and for text that is not JSON: expected value, EOF while parsing a value /
// an object / a list / a string, expected `:`, expected `,` or `}`, expected
// `,` or `]`, key must be a string, trailing comma, invalid escape, invalid
// number, number out of range, invalid unicode code point, lone surrogate in
// hex escape, control character (\u0000-\u001F) found while parsing a string.
//
// Found values read: null, boolean `true`, integer `5`, floating point `2.5`,
// string "text", sequence, map. Expected types read: a string, a boolean, i64
// (u16, i32, ... for other widths), f64, a sequence, a map, struct Name,
// string or map / unit variant (enumerations).
//
// Text that is not JSON (or nests deeper than 128) fails with its syntax
// error, and no path, before any member is read; otherwise the first error in
// text order is reported. A secret member of the wrong type is described
// without its value ("invalid type: integer, expected a string").
//
// Positions count lines from 1 and bytes within the line; the column is that
// of the last byte read when reading stopped.
//
// Thread-safety: everything here is reentrant; nothing is shared.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "records/json_decl.hpp"

namespace vellix::json_form {

using Value = nlohmann::json;

// Nesting deeper than this many arrays and objects is refused.
inline constexpr std::size_t kMaxDepth = 128;

class ReadError : public Error {
 public:
  ReadError(std::string message, std::string path, std::size_t line, std::size_t column, bool show_path);

  // The bare message ("missing field `exam`").
  const std::string& message() const noexcept { return message_; }
  // Where it happened ("subjects[1]"); empty for the value as a whole.
  const std::string& path() const noexcept { return path_; }
  // 1-based; 0 when read from a parsed value.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::string path_;
  std::size_t line_;
  std::size_t column_;
};

enum class Paths : bool { hidden, shown };

template <class T, class Enable = void>
struct Codec;

namespace detail {

enum class Kind : std::uint8_t {
  null,
  boolean,
  integer,
  unsigned_integer,
  floating,
  string,
  array,
  object,
  other
};

// A parsed JSON text that keeps what a generic value loses: member order,
// repeated names and where each value begins and ends.
struct TextNode {
  Kind kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<TextNode> items;        // elements, or member values
  std::vector<std::string> keys;      // member names, beside items
  std::vector<std::size_t> key_ends;  // offset just past each member name
  std::size_t begin = 0;              // offset of the first byte
  std::size_t end = 0;                // offset just past the last byte
};

struct SyntaxError {
  std::string message;
  std::size_t offset;  // bytes read when it was found
};

struct ParsedText {
  std::optional<TextNode> root;      // set when there is no error
  std::optional<SyntaxError> error;  // the text is not JSON, or nests too deep
};

ParsedText parse_tree(std::string_view text);

struct Segment {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

std::string path_text(const std::vector<Segment>& path);

// Reading state: the member path and, from text, the text itself.
class Ctx {
 public:
  Ctx(std::string_view text, Paths paths) : text_(text), paths_(paths) {}

  std::vector<Segment> path;

  // An error at `offset` bytes into the text.
  [[noreturn]] void fail(std::string message, std::size_t offset) const;
  // An error without position (reading a parsed value).
  [[noreturn]] void fail(std::string message) const;
  // The same, for a fault of the object or list that holds the current
  // member or element: the path leaves out that member's name or position.
  [[noreturn]] void fail_outer(std::string message, std::size_t offset) const;
  [[noreturn]] void fail_outer(std::string message) const;

 private:
  std::string_view text_;
  Paths paths_;
};

struct PathScope {
  PathScope(Ctx& c, Segment s) : ctx(c) { ctx.path.push_back(s); }
  ~PathScope() { ctx.path.pop_back(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
  Ctx& ctx;
};

std::string describe_float(double d);
std::string describe_string(std::string_view s);
std::string_view kind_word(Kind k);
Value node_to_value(const TextNode& n);
Kind kind_of(const Value& v);
std::string describe_value(const Value& v);

// A place in a parsed text being read.
class TextIn {
 public:
  static constexpr bool kFromText = true;
  TextIn(const TextNode& n, Ctx& ctx) : n_(&n), ctx_(&ctx) {}

  Kind kind() const { return n_->kind; }
  bool get_bool() const { return n_->b; }
  std::int64_t get_int() const { return n_->i; }
  std::uint64_t get_uint() const { return n_->u; }
  double get_float() const { return n_->f; }
  const std::string& get_string() const { return n_->s; }
  std::size_t size() const { return n_->items.size(); }

  // "integer `5`", "string \"x\"", "sequence", ...
  std::string found() const {
    switch (n_->kind) {
      case Kind::boolean:
        return n_->b ? "boolean `true`" : "boolean `false`";
      case Kind::integer:
        return fmt::format("integer `{}`", n_->i);
      case Kind::unsigned_integer:
        return fmt::format("integer `{}`", n_->u);
      case Kind::floating:
        return describe_float(n_->f);
      case Kind::string:
        return describe_string(n_->s);
      default:
        return std::string(kind_word(n_->kind));
    }
  }

  // Fails at this value: scalars after their last byte, containers at their
  // opening bracket.
  [[noreturn]] void fail(std::string message) const {
    bool container = n_->kind == Kind::array || n_->kind == Kind::object;
    ctx_->fail(std::move(message), container ? n_->begin + 1 : n_->end);
  }
  // Fails after the closing bracket.
  [[noreturn]] void fail_end(std::string message) const { ctx_->fail(std::move(message), n_->end); }
  // Fails at the first byte of this element, as a fault of the list that
  // holds it (called from for_each_element).
  [[noreturn]] void fail_begin(std::string message) const {
    ctx_->fail_outer(std::move(message), n_->begin + 1);
  }
  // Fails just after the name of member `at`, as a fault of this object
  // (called from for_each_member).
  [[noreturn]] void fail_key(std::size_t at, std::string message) const {
    ctx_->fail_outer(std::move(message), n_->key_ends[at]);
  }

  // f(index, element) for each element in order, under the path "[index]".
  template <class F>
  void for_each_element(F&& f) const {
    for (std::size_t i = 0; i < n_->items.size(); ++i) {
      PathScope scope(*ctx_, Segment{{}, i, true});
      f(i, TextIn(n_->items[i], *ctx_));
    }
  }

  // f(name, position, value) for each member in text order (repeats
  // included), under the path of its name.
  template <class F>
  void for_each_member(F&& f) const {
    for (std::size_t i = 0; i < n_->items.size(); ++i) {
      PathScope scope(*ctx_, Segment{n_->keys[i], 0, false});
      f(std::string_view(n_->keys[i]), i, TextIn(n_->items[i], *ctx_));
    }
  }

  Value to_value() const { return node_to_value(*n_); }

 private:
  const TextNode* n_;
  Ctx* ctx_;
};

// A place in a parsed generic value being read.
class ValueIn {
 public:
  static constexpr bool kFromText = false;
  ValueIn(const Value& v, Ctx& ctx) : v_(&v), ctx_(&ctx), kind_(kind_of(v)) {}

  Kind kind() const { return kind_; }
  bool get_bool() const { return v_->get<bool>(); }
  std::int64_t get_int() const { return v_->get<std::int64_t>(); }
  std::uint64_t get_uint() const { return v_->get<std::uint64_t>(); }
  double get_float() const { return v_->get<double>(); }
  const std::string& get_string() const { return v_->get_ref<const std::string&>(); }
  std::size_t size() const { return v_->size(); }
  std::string found() const { return describe_value(*v_); }

  [[noreturn]] void fail(std::string message) const { ctx_->fail(std::move(message)); }
  [[noreturn]] void fail_end(std::string message) const { ctx_->fail(std::move(message)); }
  [[noreturn]] void fail_begin(std::string message) const { ctx_->fail_outer(std::move(message)); }
  [[noreturn]] void fail_key(std::size_t, std::string message) const { ctx_->fail_outer(std::move(message)); }

  template <class F>
  void for_each_element(F&& f) const {
    std::size_t i = 0;
    for (const auto& item : *v_) {
      PathScope scope(*ctx_, Segment{{}, i, true});
      f(i, ValueIn(item, *ctx_));
      ++i;
    }
  }

  // Members come in the generic value's own (sorted) order.
  template <class F>
  void for_each_member(F&& f) const {
    std::size_t i = 0;
    for (auto it = v_->cbegin(); it != v_->cend(); ++it, ++i) {
      const std::string& key = it.key();
      PathScope scope(*ctx_, Segment{key, 0, false});
      f(std::string_view(key), i, ValueIn(it.value(), *ctx_));
    }
  }

  Value to_value() const { return *v_; }

 private:
  const Value* v_;
  Ctx* ctx_;
  Kind kind_;
};

// Writes compact JSON text.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);
  void number(double d);  // non-finite as null
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Builds a generic value.
class ValueSink {
 public:
  void null() { put(Value(nullptr)); }
  void boolean(bool b) { put(Value(b)); }
  void integer(std::int64_t i) { put(Value(i)); }
  void uinteger(std::uint64_t u) { put(Value(u)); }
  void number(double d);
  void string(std::string_view s) { put(Value(std::string(s))); }
  void begin_object() { stack_.push_back(put(Value::object())); }
  void key(std::string_view k) { key_ = std::string(k); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { stack_.push_back(put(Value::array())); }
  void end_array() { stack_.pop_back(); }
  void value(const Value& v) { put(Value(v)); }
  Value take() { return std::move(root_); }

 private:
  Value* put(Value v);
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

void append_string(std::string& out, std::string_view s);
void append_number(std::string& out, double d);
void append_value(std::string& out, const Value& v);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
concept HasRecord = requires {
  T::json_record();
};

template <class T>
concept HasEnum = std::is_enum_v<T> && requires(T e) {
  json_enum(e);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace detail

// ---- codecs -------------------------------------------------------------
//
// A codec reads a T from a place (detail::TextIn or detail::ValueIn, same
// interface) and writes one to a sink (detail::TextSink or
// detail::ValueSink, same interface):
//
//   template <> struct Codec<MyType> {
//     template <class In> static MyType read(In in);
//     template <class Sink> static void write(Sink& out, const MyType& v);
//   };

template <>
struct Codec<bool> {
  template <class In>
  static bool read(In in) {
    if (in.kind() != detail::Kind::boolean)
      in.fail(fmt::format("invalid type: {}, expected a boolean", in.found()));
    return in.get_bool();
  }
  template <class Sink>
  static void write(Sink& out, bool v) {
    out.boolean(v);
  }
};

template <>
struct Codec<std::string> {
  template <class In>
  static std::string read(In in) {
    if (in.kind() != detail::Kind::string)
      in.fail(fmt::format("invalid type: {}, expected a string", in.found()));
    return in.get_string();
  }
  template <class Sink>
  static void write(Sink& out, const std::string& v) {
    out.string(v);
  }
};

// A secret is read like text, but a value of the wrong type is not echoed in
// the error ("invalid type: integer, expected a string").
template <>
struct Codec<Secret> {
  template <class In>
  static Secret read(In in) {
    if (in.kind() != detail::Kind::string)
      in.fail(fmt::format("invalid type: {}, expected a string", detail::kind_word(in.kind())));
    return Secret(in.get_string());
  }
  template <class Sink>
  static void write(Sink& out, const Secret& v) {
    out.string(v.expose());
  }
};

template <>
struct Codec<double> {
  template <class In>
  static double read(In in) {
    switch (in.kind()) {
      case detail::Kind::integer:
        return static_cast<double>(in.get_int());
      case detail::Kind::unsigned_integer:
        return static_cast<double>(in.get_uint());
      case detail::Kind::floating:
        return in.get_float();
      default:
        in.fail(fmt::format("invalid type: {}, expected f64", in.found()));
    }
  }
  template <class Sink>
  static void write(Sink& out, double v) {
    out.number(v);
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Codec<T> {
  template <class In>
  static T read(In in) {
    constexpr auto name = detail::integer_name<T>();
    switch (in.kind()) {
      case detail::Kind::integer: {
        std::int64_t i = in.get_int();
        if (!std::in_range<T>(i)) in.fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        return static_cast<T>(i);
      }
      case detail::Kind::unsigned_integer: {
        std::uint64_t u = in.get_uint();
        if (!std::in_range<T>(u)) in.fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return static_cast<T>(u);
      }
      default:
        in.fail(fmt::format("invalid type: {}, expected {}", in.found(), name));
    }
  }
  template <class Sink>
  static void write(Sink& out, T v) {
    if constexpr (std::is_signed_v<T>)
      out.integer(v);
    else
      out.uinteger(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class In>
  static std::optional<T> read(In in) {
    if (in.kind() == detail::Kind::null) return std::nullopt;
    return Codec<T>::read(in);
  }
  template <class Sink>
  static void write(Sink& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out.null();
  }
};

template <class V>
requires detail::IsVector<V>::value struct Codec<V> {
  using T = typename V::value_type;
  template <class In>
  static V read(In in) {
    if (in.kind() != detail::Kind::array)
      in.fail(fmt::format("invalid type: {}, expected a sequence", in.found()));
    V out;
    out.reserve(in.size());
    in.for_each_element([&](std::size_t, In item) { out.push_back(Codec<T>::read(item)); });
    return out;
  }
  template <class Sink>
  static void write(Sink& out, const V& v) {
    out.begin_array();
    for (const auto& item : v) Codec<T>::write(out, item);
    out.end_array();
  }
};

// Maps from text: a repeated name keeps the later value.
template <class M>
requires detail::IsStringMap<M>::value struct Codec<M> {
  using T = typename M::mapped_type;
  template <class In>
  static M read(In in) {
    if (in.kind() != detail::Kind::object)
      in.fail(fmt::format("invalid type: {}, expected a map", in.found()));
    M out;
    in.for_each_member([&](std::string_view key, std::size_t, In item) {
      out.insert_or_assign(std::string(key), Codec<T>::read(item));
    });
    return out;
  }
  template <class Sink>
  static void write(Sink& out, const M& v) {
    out.begin_object();
    for (const auto& [k, item] : v) {
      out.key(k);
      Codec<T>::write(out, item);
    }
    out.end_object();
  }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  template <class In>
  static Value read(In in) {
    return in.to_value();
  }
  template <class Sink>
  static void write(Sink& out, const Value& v) {
    out.value(v);
  }
};

// An enumeration written as one of its texts; the object form with one
// member named by the text and holding null ({"waec": null}) is also read.
template <class E>
requires detail::HasEnum<E>
struct Codec<E> {
  static constexpr auto form = json_enum(E{});

  static std::string expected() {
    std::string s = "one of ";
    for (std::size_t i = 0; i < form.variants.size(); ++i) {
      if (i) s += ", ";
      s += fmt::format("`{}`", form.variants[i].second);
    }
    return s;
  }

  template <class In>
  static E read(In in) {
    if (in.kind() == detail::Kind::string) {
      const std::string& text = in.get_string();
      if (auto v = form.find(text)) return *v;
      in.fail(fmt::format("unknown variant `{}`, expected {}", text, expected()));
    }
    if (in.kind() == detail::Kind::object) {
      std::optional<E> out;
      std::size_t count = 0;
      in.for_each_member([&](std::string_view key, std::size_t at, In item) {
        if (count++ > 0) return;
        out = form.find(key);
        if (!out) in.fail_key(at, fmt::format("unknown variant `{}`, expected {}", key, expected()));
        if (item.kind() != detail::Kind::null)
          item.fail(fmt::format("invalid type: {}, expected unit variant", item.found()));
      });
      if (count != 1) in.fail_end("invalid value: map, expected map with a single key");
      return *out;
    }
    in.fail(fmt::format("invalid type: {}, expected string or map", in.found()));
  }
  template <class Sink>
  static void write(Sink& out, E v) {
    out.string(form.text(v));
  }
};

// A record: the object form, or the array form of its member values in order.
template <class R>
requires detail::HasRecord<R>
struct Codec<R> {
  static constexpr auto form = R::json_record();
  static constexpr std::size_t N = decltype(form)::size;

  template <std::size_t I>
  using MemberType = typename std::tuple_element_t<I, decltype(form.members)>::value_type;

  static constexpr std::array<std::string_view, N> names =
      std::apply([](const auto&... m) { return std::array<std::string_view, N>{m.name...}; }, form.members);
  static constexpr std::array<Mark, N> marks =
      std::apply([](const auto&... m) { return std::array<Mark, N>{m.mark...}; }, form.members);
  static constexpr std::array<bool, N> defaults =
      std::apply([](const auto&... m) { return std::array<bool, N>{m.has_default()...}; }, form.members);

  static std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return N;
  }

  template <class In, std::size_t... I>
  static void read_member(std::size_t m, R& out, In in, std::index_sequence<I...>) {
    ((m == I ? void(out.*(std::get<I>(form.members).ptr) = Codec<MemberType<I>>::read(in)) : void()), ...);
  }

  template <class In>
  static R read(In in) {
    R out{};
    if (in.kind() == detail::Kind::object) {
      std::array<bool, N> seen{};
      in.for_each_member([&](std::string_view key, std::size_t at, In item) {
        std::size_t m = index_of(key);
        if (m == N) return;  // not a member: skipped
        if (seen[m]) in.fail_key(at, fmt::format("duplicate field `{}`", key));
        seen[m] = true;
        read_member(m, out, item, std::make_index_sequence<N>{});
      });
      for (std::size_t m = 0; m < N; ++m)
        if (!seen[m] && marks[m] == Mark::required) in.fail_end(fmt::format("missing field `{}`", names[m]));
      return out;
    }
    if (in.kind() == detail::Kind::array) {
      std::size_t count = 0;
      in.for_each_element([&](std::size_t i, In item) {
        if (i >= N) {
          if constexpr (In::kFromText) item.fail_begin("trailing characters");
          return;
        }
        read_member(i, out, item, std::make_index_sequence<N>{});
        ++count;
      });
      if (in.size() > N)
        in.fail_end(fmt::format("invalid length {}, expected fewer elements in array", in.size()));
      for (std::size_t m = count; m < N; ++m)
        if (!defaults[m])
          in.fail_end(fmt::format("invalid length {}, expected struct {} with {} elements", m, form.name, N));
      return out;
    }
    in.fail(fmt::format("invalid type: {}, expected struct {}", in.found(), form.name));
  }

  template <class Sink>
  static void write(Sink& out, const R& v) {
    out.begin_object();
    std::apply([&](const auto&... m) { (write_member(out, v, m), ...); }, form.members);
    out.end_object();
  }

 private:
  template <class Sink, class M>
  static void write_member(Sink& out, const R& v, const M& m) {
    using T = typename M::value_type;
    const T& value = v.*(m.ptr);
    if constexpr (is_optional_v<T>) {
      if (m.omit_when_absent && !value) return;
    }
    out.key(m.name);
    Codec<T>::write(out, value);
  }
};

// ---- entry points -------------------------------------------------------

namespace detail {
// Text that is not JSON fails with its syntax error, for the text as a
// whole; otherwise the first error in reading order is the one reported.
template <class T>
T read_text(std::string_view text, Paths paths) {
  ParsedText parsed = parse_tree(text);
  Ctx ctx(text, paths);
  if (parsed.error) ctx.fail(parsed.error->message, parsed.error->offset);
  return Codec<T>::read(TextIn(*parsed.root, ctx));
}
}  // namespace detail

template <class T>
T from_text(std::string_view text, Paths paths = Paths::hidden) {
  return detail::read_text<T>(text, paths);
}

// A learner request body: errors name the member path.
template <class T>
T read_body(std::string_view text) {
  return detail::read_text<T>(text, Paths::shown);
}

template <class T>
T from_value(const Value& value, Paths paths = Paths::hidden) {
  detail::Ctx ctx({}, paths);
  return Codec<T>::read(detail::ValueIn(value, ctx));
}

template <class T>
std::optional<T> try_from_text(std::string_view text) {
  try {
    return from_text<T>(text);
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

// Parses text into a generic value by the same rules as from_text.
Value parse(std::string_view text);

template <class T>
std::string to_text(const T& v) {
  std::string out;
  out.reserve(128);
  detail::TextSink sink(out);
  Codec<T>::write(sink, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  detail::ValueSink sink;
  Codec<T>::write(sink, v);
  return sink.take();
}

}  // namespace vellix::json_form
