#include "records/json_form.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include "base/text.hpp"

namespace vellix::json_form {
namespace {

std::string compose(const std::string& message, const std::string& path, std::size_t line, std::size_t column,
                    bool show_path) {
  std::string out;
  if (show_path && !path.empty()) out = path + ": ";
  out += message;
  if (line) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

}  // namespace

ReadError::ReadError(std::string message, std::string path, std::size_t line, std::size_t column,
                     bool show_path)
    : Error(compose(message, path, line, column, show_path)),
      message_(std::move(message)),
      path_(std::move(path)),
      line_(line),
      column_(column) {}

namespace detail {
namespace {

// ---- text parsing --------------------------------------------------------

// Feeds the text to the JSON parser one byte at a time and counts the bytes
// it has taken, so that events can be placed in the text.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  std::size_t* taken = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

enum class Open { none, array, object };

// Our words for the parser's complaints.
std::string syntax_message(const nlohmann::detail::exception& ex, Open open) {
  if (ex.id == 406) return "number out of range";
  const std::string what = ex.what();
  if (contains(what, "; last read: '")) {
    if (contains(what, "while parsing object key") && contains(what, "invalid literal"))
      return "key must be a string";
    if (contains(what, "invalid string: control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (contains(what, "invalid string: missing closing quote")) return "EOF while parsing a string";
    if (contains(what, "invalid string: ill-formed UTF-8 byte")) return "invalid unicode code point";
    if (contains(what, "invalid string: surrogate")) return "lone surrogate in hex escape";
    if (contains(what, "invalid string:")) return "invalid escape";
    if (contains(what, "invalid number")) return "invalid number";
    return "expected value";
  }
  if (contains(what, "unexpected end of input")) {
    switch (open) {
      case Open::array:
        return "EOF while parsing a list";
      case Open::object:
        return "EOF while parsing an object";
      case Open::none:
        return "EOF while parsing a value";
    }
  }
  if (contains(what, "while parsing object key"))
    return contains(what, "unexpected '}'") ? "trailing comma" : "key must be a string";
  if (contains(what, "while parsing object separator")) return "expected `:`";
  if (contains(what, "while parsing object -")) return "expected `,` or `}`";
  if (contains(what, "while parsing array")) return "expected `,` or `]`";
  if (open == Open::array && contains(what, "unexpected ']'")) return "trailing comma";
  return "expected value";
}

// What the two builders share: where the parser is in the text, the depth
// limit and the wording of syntax errors.
class SaxBase {
 public:
  SaxBase(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

  std::optional<SyntaxError> error;

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (ends_with(ex.what(), "; expected end of input")) {
      // Something follows a complete value: point at its first byte.
      std::size_t at = root_end_;
      while (at < text_.size() && is_blank(text_[at])) ++at;
      error = SyntaxError{"trailing characters", std::min(at + 1, text_.size())};
    } else {
      error = SyntaxError{syntax_message(ex, open_.empty() ? Open::none : open_.back()),
                          std::min(position, text_.size())};
    }
    return false;
  }

 protected:
  // Offset just past the token the parser has just read. Numbers are the one
  // token the parser reads a byte beyond.
  std::size_t token_end(bool number) const {
    if (number && taken_ > 0 && !is_number_char(text_[taken_ - 1])) return taken_ - 1;
    return taken_;
  }
  // Offset of the first byte of the token that ends at `end`, found by
  // skipping blanks and separators from the previous token's end.
  std::size_t token_begin() const {
    std::size_t at = last_end_;
    while (at < text_.size() && (is_blank(text_[at]) || text_[at] == ',' || text_[at] == ':')) ++at;
    return at;
  }
  // Called for each value and each closing bracket.
  void token_done(std::size_t end) {
    last_end_ = end;
    if (open_.empty()) root_end_ = end;
  }
  bool open(Open kind, std::size_t begin) {
    if (open_.size() >= kMaxDepth) {
      error = SyntaxError{"recursion limit exceeded", begin + 1};
      return false;
    }
    open_.push_back(kind);
    last_end_ = begin + 1;
    return true;
  }
  void close(std::size_t end) {
    open_.pop_back();
    token_done(end);
  }

  std::string_view text_;
  const std::size_t& taken_;
  std::vector<Open> open_;
  std::size_t last_end_ = 0;
  std::size_t root_end_ = 0;
};

// Builds the TextNode tree.
class TreeSax : public SaxBase {
 public:
  using SaxBase::SaxBase;
  std::optional<TextNode> root;

  bool null() { return scalar(TextNode{}, false); }
  bool boolean(bool v) {
    TextNode n;
    n.kind = Kind::boolean;
    n.b = v;
    return scalar(std::move(n), false);
  }
  bool number_integer(std::int64_t v) {
    TextNode n;
    n.kind = Kind::integer;
    n.i = v;
    return scalar(std::move(n), true);
  }
  bool number_unsigned(std::uint64_t v) {
    TextNode n;
    n.kind = Kind::unsigned_integer;
    n.u = v;
    return scalar(std::move(n), true);
  }
  bool number_float(double v, const std::string&) {
    TextNode n;
    n.kind = Kind::floating;
    n.f = v;
    return scalar(std::move(n), true);
  }
  bool string(std::string& v) {
    TextNode n;
    n.kind = Kind::string;
    n.s = std::move(v);
    return scalar(std::move(n), false);
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return start(Kind::object, Open::object); }
  bool start_array(std::size_t) { return start(Kind::array, Open::array); }
  bool key(std::string& k) {
    key_ = std::move(k);
    key_end_ = taken_;
    last_end_ = taken_;
    return true;
  }
  bool end_object() { return finish(); }
  bool end_array() { return finish(); }

 private:
  TextNode& add(TextNode&& n) {
    if (stack_.empty()) return root.emplace(std::move(n));
    TextNode* top = stack_.back();
    if (top->kind == Kind::object) {
      top->keys.push_back(std::move(key_));
      top->key_ends.push_back(key_end_);
    }
    top->items.push_back(std::move(n));
    return top->items.back();
  }
  bool scalar(TextNode&& n, bool number) {
    n.begin = token_begin();
    n.end = token_end(number);
    add(std::move(n));
    token_done(token_end(number));
    return true;
  }
  bool start(Kind kind, Open what) {
    std::size_t begin = token_begin();
    if (!open(what, begin)) return false;
    TextNode n;
    n.kind = kind;
    n.begin = begin;
    // The parent's item list does not grow while this container is open, so
    // the pointer stays valid until it closes.
    stack_.push_back(&add(std::move(n)));
    return true;
  }
  bool finish() {
    TextNode* top = stack_.back();
    stack_.pop_back();
    top->end = taken_;
    close(taken_);
    return true;
  }

  std::vector<TextNode*> stack_;
  std::string key_;
  std::size_t key_end_ = 0;
};

// Builds a generic value directly.
class ValueSax : public SaxBase {
 public:
  using SaxBase::SaxBase;
  Value root;

  bool null() { return scalar(Value(nullptr), false); }
  bool boolean(bool v) { return scalar(Value(v), false); }
  bool number_integer(std::int64_t v) { return scalar(Value(v), true); }
  bool number_unsigned(std::uint64_t v) { return scalar(Value(v), true); }
  bool number_float(double v, const std::string&) { return scalar(Value(v), true); }
  bool string(std::string& v) { return scalar(Value(std::move(v)), false); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return start(Value::object(), Open::object); }
  bool start_array(std::size_t) { return start(Value::array(), Open::array); }
  bool key(std::string& k) {
    key_ = std::move(k);
    last_end_ = taken_;
    return true;
  }
  bool end_object() { return finish(); }
  bool end_array() { return finish(); }

 private:
  Value& add(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return root;
    }
    Value* top = stack_.back();
    if (top->is_object()) {
      Value& slot = (*top)[key_];  // a repeated name: the later value wins
      slot = std::move(v);
      return slot;
    }
    top->push_back(std::move(v));
    return top->back();
  }
  bool scalar(Value&& v, bool number) {
    add(std::move(v));
    token_done(token_end(number));
    return true;
  }
  bool start(Value&& v, Open what) {
    if (!open(what, token_begin())) return false;
    stack_.push_back(&add(std::move(v)));
    return true;
  }
  bool finish() {
    stack_.pop_back();
    close(taken_);
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <class Sax>
void run(std::string_view text, Sax& sax, std::size_t& taken) {
  // The parser skips a byte-order mark; strict JSON has none.
  if (text.substr(0, kBom.size()) == kBom) {
    sax.error = SyntaxError{"expected value", 1};
    return;
  }
  CountingIterator first{text.data(), &taken};
  CountingIterator last{text.data() + text.size(), &taken};
  nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// ---- writing ---------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at `i`, 0 when it is not one.

}  // namespace

ParsedText parse_tree(std::string_view text) {
  std::size_t taken = 0;
  TreeSax sax(text, taken);
  run(text, sax, taken);
  if (sax.error) return ParsedText{std::nullopt, std::move(sax.error)};
  return ParsedText{std::move(sax.root), std::nullopt};
}

std::string path_text(const std::vector<Segment>& path) {
  std::string out;
  for (const auto& s : path) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

void Ctx::fail(std::string message, std::size_t offset) const {
  auto [line, column] = line_column(text_, offset);
  throw ReadError(std::move(message), path_text(path), line, column, paths_ == Paths::shown);
}

void Ctx::fail(std::string message) const {
  throw ReadError(std::move(message), path_text(path), 0, 0, paths_ == Paths::shown);
}

void Ctx::fail_outer(std::string message, std::size_t offset) const {
  auto [line, column] = line_column(text_, offset);
  std::vector<Segment> outer(path.begin(), path.end() - (path.empty() ? 0 : 1));
  throw ReadError(std::move(message), path_text(outer), line, column, paths_ == Paths::shown);
}

void Ctx::fail_outer(std::string message) const {
  std::vector<Segment> outer(path.begin(), path.end() - (path.empty() ? 0 : 1));
  throw ReadError(std::move(message), path_text(outer), 0, 0, paths_ == Paths::shown);
}

std::string describe_float(double d) {
  std::string out = "floating point `";
  append_number(out, d);
  out += '`';
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_string(out, s);
  return out;
}

std::string_view kind_word(Kind k) {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::integer:
    case Kind::unsigned_integer:
      return "integer";
    case Kind::floating:
      return "floating point";
    case Kind::string:
      return "string";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::other:
      return "byte array";
  }
  return "value";
}

Value node_to_value(const TextNode& n) {
  switch (n.kind) {
    case Kind::null:
      return Value(nullptr);
    case Kind::boolean:
      return Value(n.b);
    case Kind::integer:
      return Value(n.i);
    case Kind::unsigned_integer:
      return Value(n.u);
    case Kind::floating:
      return Value(n.f);
    case Kind::string:
      return Value(n.s);
    case Kind::array: {
      Value out = Value::array();
      for (const auto& item : n.items) out.push_back(node_to_value(item));
      return out;
    }
    case Kind::object: {
      Value out = Value::object();
      for (std::size_t i = 0; i < n.items.size(); ++i) out[n.keys[i]] = node_to_value(n.items[i]);
      return out;
    }
    case Kind::other:
      break;
  }
  return Value(nullptr);
}

Kind kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return Kind::null;
    case Value::value_t::boolean:
      return Kind::boolean;
    case Value::value_t::number_integer:
      return Kind::integer;
    case Value::value_t::number_unsigned:
      return Kind::unsigned_integer;
    case Value::value_t::number_float:
      return Kind::floating;
    case Value::value_t::string:
      return Kind::string;
    case Value::value_t::array:
      return Kind::array;
    case Value::value_t::object:
      return Kind::object;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return Kind::other;
  }
  return Kind::other;
}

std::string describe_value(const Value& v) {
  switch (kind_of(v)) {
    case Kind::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Kind::integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Kind::floating:
      return describe_float(v.get<double>());
    case Kind::string:
      return describe_string(v.get_ref<const std::string&>());
    default:
      return std::string(kind_word(kind_of(v)));
  }
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no well-formed sequence
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The shortest digits that read back to the same value, written in plain
// decimal for magnitudes from 1e-5 up to 1e16 and with an exponent outside.
void append_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+06"
  std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  bool negative = !mant.empty() && mant.front() == '-';
  if (negative) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;

  if (negative) out += '-';
  auto n = static_cast<int>(digits.size());
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exp);
}

// Writes a generic value without recursion, so any depth is safe.
void append_value(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    Value::const_iterator it;
  };
  std::vector<Frame> stack;
  auto emit = [&](const Value& v) {
    switch (v.type()) {
      case Value::value_t::object:
      case Value::value_t::array:
        if (v.empty()) {
          out += v.is_object() ? "{}" : "[]";
        } else {
          out += v.is_object() ? '{' : '[';
          stack.push_back({&v, v.cbegin()});
        }
        break;
      case Value::value_t::string:
        append_string(out, v.get_ref<const std::string&>());
        break;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
      case Value::value_t::number_float:
        append_number(out, v.get<double>());
        break;
      case Value::value_t::binary: {
        out += '[';
        bool first = true;
        for (auto byte : v.get_binary()) {
          if (!first) out += ',';
          first = false;
          out += std::to_string(byte);
        }
        out += ']';
        break;
      }
      case Value::value_t::null:
      case Value::value_t::discarded:
        out += "null";
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      out += f.v->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.it != f.v->cbegin()) out += ',';
    if (f.v->is_object()) {
      append_string(out, f.it.key());
      out += ':';
    }
    const Value& child = *f.it;
    ++f.it;  // before emit: emit may grow the stack and move f
    emit(child);
  }
}

// ---- sinks -----------------------------------------------------------------

void TextSink::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void TextSink::null() {
  separate();
  out_ += "null";
}
void TextSink::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void TextSink::integer(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
}
void TextSink::uinteger(std::uint64_t u) {
  separate();
  out_ += std::to_string(u);
}
void TextSink::number(double d) {
  separate();
  append_number(out_, d);
}
void TextSink::string(std::string_view s) {
  separate();
  append_string(out_, s);
}
void TextSink::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}
void TextSink::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
}
void TextSink::end_object() {
  first_.pop_back();
  out_ += '}';
}
void TextSink::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}
void TextSink::end_array() {
  first_.pop_back();
  out_ += ']';
}
void TextSink::value(const Value& v) {
  separate();
  append_value(out_, v);
}

void ValueSink::number(double d) {
  if (std::isfinite(d))
    put(Value(d));
  else
    put(Value(nullptr));
}

Value* ValueSink::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (top->is_object()) {
    Value& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  top->push_back(std::move(v));
  return &top->back();
}

}  // namespace detail

Value parse(std::string_view text) {
  std::size_t taken = 0;
  detail::ValueSax sax(text, taken);
  detail::run(text, sax, taken);
  if (sax.error) detail::Ctx(text, Paths::hidden).fail(sax.error->message, sax.error->offset);
  return std::move(sax.root);
}

}  // namespace vellix::json_form
