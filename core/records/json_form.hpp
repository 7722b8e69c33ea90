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
// A text longer than 4294967280 bytes fails as a whole, unread, with
// "text too long: {n} bytes, expected at most 4294967280".
//
// After the value only blanks (space, tab, line feed, carriage return) may
// follow; anything else, a NUL byte included, is "trailing characters" at the
// first such byte. The wording of syntax errors never depends on the text's
// own words.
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
// of the last byte read when reading stopped (for a value: the last byte of a
// scalar, the opening bracket of a container).
//
// Cost: reading from text keeps only what T looks at (see Shape), in 32-byte
// nodes, with strings read in place from the text unless they hold escapes;
// the parser itself holds the longest string or run of brackets and blanks
// being read. No reader recurses per level of nesting in the text.
//
// Thread-safety: everything here is reentrant; nothing is shared.

#include <fmt/format.h>

#include <array>
#include <bit>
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

// ---- what a read keeps --------------------------------------------------
//
// Reading from text parses the whole text first (so that text that is not
// JSON fails before any member is read), into a flat list of the values that
// the target type will look at. What that is comes from the target's shape,
// which its Codec declares (see shape_of below): a record keeps its own
// members and nothing of the members it skips, a scalar keeps only the node
// of a container given in its place, a generic value keeps everything.

struct Shape;
using ShapeFn = const Shape& (*)();

struct Shape {
  enum class Mode : std::uint8_t {
    scalar,   // a single value: a container in its place keeps only its own node
    all,      // everything below is kept (generic values)
    list,     // an array of `element`
    map,      // an object whose every member is an `element`
    record,   // an object of named members, or an array of them in member order
    variant,  // an enumeration: its text, or an object of one member named by it
  };
  Mode mode = Mode::all;
  ShapeFn element = nullptr;                // list, map
  const std::string_view* names = nullptr;  // record: member names in member order
  const ShapeFn* members = nullptr;         // record: their shapes, beside `names`
  std::size_t count = 0;                    // record: number of members
};

const Shape& scalar_shape();
const Shape& all_shape();

// The shape of T: Codec<T>::shape() when the codec declares one, else `all`
// (a codec without a shape sees everything, as a generic value would).
template <class T>
const Shape& shape_of() {
  if constexpr (requires { Codec<T>::shape(); })
    return Codec<T>::shape();
  else
    return all_shape();
}

// Offsets into the text are 32-bit; longer texts are refused before parsing.
inline constexpr std::size_t kMaxTextSize = 0xFFFF'FFF0u;

// One kept value, in pre-order. 32 bytes.
struct Node {
  std::uint32_t begin = 0;    // first byte (the opening bracket of a container)
  std::uint32_t end = 0;      // just past the last byte
  std::uint32_t next = 0;     // index of the first node after this one's subtree
  std::uint32_t key_end = 0;  // member of an object: just past its name's closing quote
  std::uint32_t key_len = 0;  // member: length of its name, decoded
  Kind kind = Kind::null;
  std::uint8_t flags = 0;  // kTrue, kEscaped, kKeyEscaped, kOwned
  std::uint16_t spare = 0;
  // A number's bits; a string with escapes: its pool offset (or index in
  // `owned`) and length; a container: the number of its elements or members
  // in the text.
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  static constexpr std::uint8_t kTrue = 1;
  static constexpr std::uint8_t kEscaped = 2;     // the string's value is in the pool
  static constexpr std::uint8_t kKeyEscaped = 4;  // the member's name is in the pool
  static constexpr std::uint8_t kOwned = 8;       // with kEscaped: the value is in `owned`
};
static_assert(sizeof(Node) == 32);

struct SyntaxError {
  static constexpr std::size_t kNoOffset = SIZE_MAX;
  std::string message;
  std::size_t offset;  // bytes read when it was found; kNoOffset: the text as a whole
};

// A parsed text: the kept values and the text they point into.
struct Tree {
  std::string_view text;
  std::vector<Node> nodes;  // empty when there is an error
  std::string pool;         // strings and names that had escapes
  // Long strings with escapes, each taken over whole from the parser rather
  // than copied into the pool.
  std::vector<std::string> owned;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> key_pool;  // node, pool offset of its name
  std::optional<SyntaxError> error;  // the text is not JSON, nests too deep or is too long

  std::string_view string(const Node& n) const;
  std::string_view key(std::uint32_t node) const;
};

// Parses `text`, keeping what `shape` looks at. Does not recurse per level.
Tree parse_tree(std::string_view text, const Shape& shape);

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
Kind kind_of(const Value& v);
std::string describe_value(const Value& v);
// The generic value of node `at` and everything kept below it, built
// without recursion.
Value tree_value(const Tree& tree, std::uint32_t at);

// A place in a parsed text being read. Only what the target's shape kept is
// there: members that a record skips are not seen at all, and a container
// given where a scalar is wanted has no elements (but its size).
class TextIn {
 public:
  static constexpr bool kFromText = true;
  TextIn(const Tree& tree, std::uint32_t at, Ctx& ctx) : t_(&tree), at_(at), ctx_(&ctx) {}

  Kind kind() const { return node().kind; }
  bool get_bool() const { return (node().flags & Node::kTrue) != 0; }
  std::int64_t get_int() const { return bits<std::int64_t>(); }
  std::uint64_t get_uint() const { return bits<std::uint64_t>(); }
  double get_float() const { return bits<double>(); }
  // Valid while the text being read is.
  std::string_view get_string() const { return t_->string(node()); }
  // Elements or members in the text, kept or not.
  std::size_t size() const { return node().a; }

  // "integer `5`", "string \"x\"", "sequence", ...
  std::string found() const {
    switch (kind()) {
      case Kind::boolean:
        return get_bool() ? "boolean `true`" : "boolean `false`";
      case Kind::integer:
        return fmt::format("integer `{}`", get_int());
      case Kind::unsigned_integer:
        return fmt::format("integer `{}`", get_uint());
      case Kind::floating:
        return describe_float(get_float());
      case Kind::string:
        return describe_string(get_string());
      default:
        return std::string(kind_word(kind()));
    }
  }

  // Fails at this value: scalars after their last byte, containers at their
  // opening bracket.
  [[noreturn]] void fail(std::string message) const {
    bool container = kind() == Kind::array || kind() == Kind::object;
    ctx_->fail(std::move(message), container ? node().begin + 1 : node().end);
  }
  // Fails after the closing bracket.
  [[noreturn]] void fail_end(std::string message) const { ctx_->fail(std::move(message), node().end); }
  // Fails at the first byte of this element, as a fault of the list that
  // holds it (called from for_each_element).
  [[noreturn]] void fail_begin(std::string message) const {
    ctx_->fail_outer(std::move(message), std::size_t{node().begin} + 1);
  }
  // Fails just after the name of the member that for_each_member handed over
  // with `at`, as a fault of this object.
  [[noreturn]] void fail_key(std::size_t at, std::string message) const {
    ctx_->fail_outer(std::move(message), t_->nodes[at].key_end);
  }

  // f(index, element) for each kept element in order, under the path "[index]".
  template <class F>
  void for_each_element(F&& f) const {
    const std::uint32_t stop = node().next;
    std::size_t i = 0;
    for (std::uint32_t c = at_ + 1; c < stop; c = t_->nodes[c].next, ++i) {
      PathScope scope(*ctx_, Segment{{}, i, true});
      f(i, TextIn(*t_, c, *ctx_));
    }
  }

  // f(name, at, value) for each kept member in text order (repeats
  // included), under the path of its name; `at` is for fail_key.
  template <class F>
  void for_each_member(F&& f) const {
    const std::uint32_t stop = node().next;
    for (std::uint32_t c = at_ + 1; c < stop; c = t_->nodes[c].next) {
      std::string_view key = t_->key(c);
      PathScope scope(*ctx_, Segment{key, 0, false});
      f(key, std::size_t{c}, TextIn(*t_, c, *ctx_));
    }
  }

  Value to_value() const { return tree_value(*t_, at_); }

 private:
  const Node& node() const { return t_->nodes[at_]; }
  template <class T>
  T bits() const {
    static_assert(sizeof(T) == 8);
    std::uint64_t u = (std::uint64_t{node().b} << 32) | node().a;
    return std::bit_cast<T>(u);
  }

  const Tree* t_;
  std::uint32_t at_;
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
  std::string_view get_string() const { return v_->get_ref<const std::string&>(); }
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
// detail::ValueSink, same interface), and may declare the shape of what its
// read looks at, so that reading from text keeps nothing else:
//
//   template <> struct Codec<MyType> {
//     template <class In> static MyType read(In in);
//     template <class Sink> static void write(Sink& out, const MyType& v);
//     static const detail::Shape& shape();  // optional; without it, everything is kept
//   };
//
// The shape must cover everything read() looks at: a scalar shape for a
// value read as one (its kind, its own value, or `found()`), and so on.
// In::get_string() returns a view that is valid while the input is.

template <>
struct Codec<bool> {
  template <class In>
  static bool read(In in) {
    if (in.kind() != detail::Kind::boolean)
      in.fail(fmt::format("invalid type: {}, expected a boolean", in.found()));
    return in.get_bool();
  }
  static const detail::Shape& shape() { return detail::scalar_shape(); }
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
    return std::string(in.get_string());
  }
  static const detail::Shape& shape() { return detail::scalar_shape(); }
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
    return Secret(std::string(in.get_string()));
  }
  static const detail::Shape& shape() { return detail::scalar_shape(); }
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
  static const detail::Shape& shape() { return detail::scalar_shape(); }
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
  static const detail::Shape& shape() { return detail::scalar_shape(); }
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
  static const detail::Shape& shape() { return detail::shape_of<T>(); }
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
  static const detail::Shape& shape() {
    static constexpr detail::Shape s{detail::Shape::Mode::list, &detail::shape_of<T>};
    return s;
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
  static const detail::Shape& shape() {
    static constexpr detail::Shape s{detail::Shape::Mode::map, &detail::shape_of<T>};
    return s;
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
  static const detail::Shape& shape() { return detail::all_shape(); }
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
      std::string_view text = in.get_string();
      if (auto v = form.find(text)) return *v;
      in.fail(fmt::format("unknown variant `{}`, expected {}", text, expected()));
    }
    if (in.kind() == detail::Kind::object) {
      // Only the first member is looked at (and kept, from text).
      std::optional<E> out;
      bool first = true;
      in.for_each_member([&](std::string_view key, std::size_t at, In item) {
        if (!first) return;
        first = false;
        out = form.find(key);
        if (!out) in.fail_key(at, fmt::format("unknown variant `{}`, expected {}", key, expected()));
        if (item.kind() != detail::Kind::null)
          item.fail(fmt::format("invalid type: {}, expected unit variant", item.found()));
      });
      if (in.size() != 1) in.fail_end("invalid value: map, expected map with a single key");
      return *out;
    }
    in.fail(fmt::format("invalid type: {}, expected string or map", in.found()));
  }
  static const detail::Shape& shape() {
    static constexpr detail::Shape s{detail::Shape::Mode::variant};
    return s;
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

  static constexpr std::array<detail::ShapeFn, N> member_shapes = std::apply(
      [](const auto&... m) {
        return std::array<detail::ShapeFn, N>{
            &detail::shape_of<typename std::decay_t<decltype(m)>::value_type>...};
      },
      form.members);

  // Members by name; in the array form, elements by position and one element
  // past the last member (its position is where "trailing characters" points).
  static const detail::Shape& shape() {
    static constexpr detail::Shape s{detail::Shape::Mode::record, nullptr, names.data(), member_shapes.data(),
                                     N};
    return s;
  }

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
  Tree tree = parse_tree(text, shape_of<T>());
  Ctx ctx(text, paths);
  if (tree.error) {
    if (tree.error->offset == SyntaxError::kNoOffset) ctx.fail(tree.error->message);
    ctx.fail(tree.error->message, tree.error->offset);
  }
  return Codec<T>::read(TextIn(tree, 0, ctx));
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
