#include "records/json_form.hpp"

#include <algorithm>
#include <bit>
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
//
// A NUL byte is handed over as U+0001: the parser takes NUL for the end of
// the input, which would let text after the value pass unseen. Neither byte
// is anything but a fault in JSON, and both are refused inside a string with
// the same words, so nothing else changes.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  const char* p = nullptr;
  std::size_t* taken = nullptr;

  char operator*() const { return *p == '\0' ? '\x01' : *p; }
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
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offset just past the number that starts at `at`, by the JSON number
// grammar -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?. The parser
// has already accepted the number; this only finds where it ends, which the
// parser does not say (it reads one byte beyond).
std::size_t number_end(std::string_view t, std::size_t at) {
  const std::size_t n = t.size();
  std::size_t i = at;
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i + 1 < n && t[i] == '.' && is_digit(t[i + 1])) {
    i += 2;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < n && is_digit(t[j])) {
      i = j;
      while (i < n && is_digit(t[i])) ++i;
    }
  }
  return i;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

enum class Open : std::uint8_t { none, array, object };

// Our words for the parser's complaints. When the parser stopped on a token
// that it could not read, its message quotes that token (the text's own
// bytes) after "; last read: '"; only the fixed text before the quote is
// looked at then. Otherwise the message names token kinds only.
std::string syntax_message(const nlohmann::detail::exception& ex, Open open) {
  if (ex.id == 406) return "number out of range";
  std::string_view what = ex.what();
  const std::size_t quoted = what.find("; last read: '");
  if (quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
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

SyntaxError too_long(std::size_t size) {
  return SyntaxError{fmt::format("text too long: {} bytes, expected at most {}", size, kMaxTextSize),
                     SyntaxError::kNoOffset};
}

// What the two builders share: where the parser is in the text, the depth
// limit, the end of the root value and the wording of syntax errors.
class SaxBase {
 public:
  explicit SaxBase(std::string_view text) : text_(text) {}

  std::optional<SyntaxError> error;
  // Bytes the parser has taken so far (counted by CountingIterator).
  std::size_t taken = 0;

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (root_done_) {
      // Whatever the parser found after a complete value is in excess.
      trailing();
    } else {
      error = SyntaxError{syntax_message(ex, open_.empty() ? Open::none : open_.back()),
                          std::min(position, text_.size())};
    }
    return false;
  }

  // After the parser has accepted the text: nothing but blanks may follow
  // the root value.
  void check_rest() {
    if (!error && first_after_root() < text_.size()) trailing();
  }

 protected:
  // Offset of the first byte of the token that the parser has just read,
  // found by skipping blanks and separators from the previous token's end.
  std::size_t token_begin() const {
    std::size_t at = last_end_;
    while (at < text_.size() && (is_blank(text_[at]) || text_[at] == ',' || text_[at] == ':')) ++at;
    return at;
  }
  // Offset of the bracket that the parser has just read: it reads nothing
  // beyond one.
  std::size_t bracket_begin() const { return taken - 1; }
  // Offset just past the scalar that begins at `begin`. Numbers are the one
  // token the parser reads a byte beyond.
  std::size_t scalar_end(std::size_t begin, bool number) const {
    return number ? number_end(text_, begin) : taken;
  }
  // Called for each scalar and each closing bracket.
  void token_done(std::size_t end) {
    last_end_ = end;
    if (open_.empty()) {
      root_end_ = end;
      root_done_ = true;
    }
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
  std::vector<Open> open_;
  std::size_t last_end_ = 0;

 private:
  std::size_t first_after_root() const {
    std::size_t at = root_end_;
    while (at < text_.size() && is_blank(text_[at])) ++at;
    return at;
  }
  // Points at the first byte after the root value that is not blank.
  void trailing() {
    error = SyntaxError{"trailing characters", std::min(first_after_root() + 1, text_.size())};
  }

  std::size_t root_end_ = 0;
  bool root_done_ = false;
};

constexpr std::uint32_t kNone = UINT32_MAX;
// Decoded strings at least this long are kept as they come from the parser.
constexpr std::size_t kOwnFrom = 4096;

std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// The shape of element `index` of an array read as `s` (null: not kept).
const Shape* element_shape(const Shape* s, std::uint32_t index) {
  if (!s) return nullptr;
  switch (s->mode) {
    case Shape::Mode::all:
      return s;
    case Shape::Mode::list:
      return &s->element();
    case Shape::Mode::record:
      // The element after the last member is kept for its position only.
      if (index < s->count) return &s->members[index]();
      return index == s->count ? &scalar_shape() : nullptr;
    case Shape::Mode::scalar:
    case Shape::Mode::map:
    case Shape::Mode::variant:
      break;
  }
  return nullptr;
}

// The shape of member `key` (the `index`th) of an object read as `s`.
const Shape* member_shape(const Shape* s, std::string_view key, std::uint32_t index) {
  if (!s) return nullptr;
  switch (s->mode) {
    case Shape::Mode::all:
      return s;
    case Shape::Mode::map:
      return &s->element();
    case Shape::Mode::record:
      for (std::size_t i = 0; i < s->count; ++i)
        if (s->names[i] == key) return &s->members[i]();
      return nullptr;
    case Shape::Mode::variant:
      return index == 0 ? &scalar_shape() : nullptr;
    case Shape::Mode::scalar:
    case Shape::Mode::list:
      break;
  }
  return nullptr;
}

// Builds the flat Tree of the values that the shape keeps.
class TreeSax : public SaxBase {
 public:
  TreeSax(std::string_view text, const Shape& root, Tree& tree) : SaxBase(text), root_(&root), tree_(tree) {}

  bool null() { return scalar(Kind::null, 0, 0, 0, false); }
  bool boolean(bool v) { return scalar(Kind::boolean, v ? Node::kTrue : 0, 0, 0, false); }
  bool number_integer(std::int64_t v) { return number(Kind::integer, std::bit_cast<std::uint64_t>(v)); }
  bool number_unsigned(std::uint64_t v) { return number(Kind::unsigned_integer, v); }
  bool number_float(double v, const std::string&) {
    return number(Kind::floating, std::bit_cast<std::uint64_t>(v));
  }
  bool string(std::string& v) {
    const Shape* s = next_shape();
    const std::size_t begin = token_begin();
    const std::size_t end = taken;
    if (s) {
      // A string without escapes is read from the text itself; escapes
      // always make the decoded string shorter than the quoted one. A long
      // decoded string is taken from the parser (which starts its next
      // string afresh) instead of being copied.
      if (v.size() == end - begin - 2) {
        add(Node{u32(begin), u32(end), 0, 0, 0, Kind::string});
      } else if (v.size() >= kOwnFrom) {
        add(Node{u32(begin), u32(end), 0, 0, 0, Kind::string, Node::kEscaped | Node::kOwned, 0,
                 u32(tree_.owned.size()), u32(v.size())});
        tree_.owned.push_back(std::move(v));
      } else {
        add(Node{u32(begin), u32(end), 0, 0, 0, Kind::string, Node::kEscaped, 0, u32(tree_.pool.size()),
                 u32(v.size())});
        tree_.pool += v;
      }
    }
    token_done(end);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return start(Kind::object, Open::object); }
  bool start_array(std::size_t) { return start(Kind::array, Open::array); }
  bool key(std::string& k) {
    const Frame& f = frames_.back();
    member_shape_ = member_shape(f.shape, k, f.count);
    const std::size_t end = taken;
    if (member_shape_) {
      const std::size_t begin = token_begin();
      key_end_ = u32(end);
      key_len_ = u32(k.size());
      key_escaped_ = k.size() != end - begin - 2;
      if (key_escaped_) {
        key_pool_ = u32(tree_.pool.size());
        tree_.pool += k;
      }
    }
    last_end_ = end;
    return true;
  }
  bool end_object() { return finish(); }
  bool end_array() { return finish(); }

 private:
  struct Frame {
    const Shape* shape;  // null: nothing inside is kept
    std::uint32_t node;  // kNone when the container itself is not kept
    std::uint32_t count;
    bool object;
  };

  // The shape of the value that begins now (null: not kept), counted in its
  // container.
  const Shape* next_shape() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    const std::uint32_t index = f.count++;
    return f.object ? member_shape_ : element_shape(f.shape, index);
  }

  // Adds a kept node; its container is kept too, and named it when it is an
  // object.
  std::uint32_t add(Node n) {
    const auto at = u32(tree_.nodes.size());
    n.next = at + 1;
    if (!frames_.empty() && frames_.back().object) {
      n.key_end = key_end_;
      n.key_len = key_len_;
      if (key_escaped_) {
        n.flags |= Node::kKeyEscaped;
        tree_.key_pool.emplace_back(at, key_pool_);
      }
    }
    tree_.nodes.push_back(n);
    return at;
  }

  bool scalar(Kind kind, std::uint8_t flags, std::uint32_t a, std::uint32_t b, bool is_number) {
    const Shape* s = next_shape();
    if (!s) {
      // Not kept, so never the root: only where the next token begins
      // matters. Inside a container the byte that the parser read past a
      // number belongs to what follows (in text that parses).
      last_end_ = is_number ? taken - 1 : taken;
      return true;
    }
    const std::size_t begin = token_begin();
    const std::size_t end = scalar_end(begin, is_number);
    add(Node{u32(begin), u32(end), 0, 0, 0, kind, flags, 0, a, b});
    token_done(end);
    return true;
  }
  bool number(Kind kind, std::uint64_t bits) {
    return scalar(kind, 0, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32), true);
  }

  bool start(Kind kind, Open what) {
    const Shape* s = next_shape();
    const std::size_t begin = bracket_begin();
    if (!open(what, begin)) return false;
    std::uint32_t node = kNone;
    if (s) node = add(Node{u32(begin), 0, 0, 0, 0, kind});
    frames_.push_back(Frame{s, node, 0, kind == Kind::object});
    return true;
  }

  bool finish() {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.node != kNone) {
      Node& n = tree_.nodes[f.node];
      n.end = u32(taken);
      n.next = u32(tree_.nodes.size());
      n.a = f.count;
    }
    close(taken);
    return true;
  }

  const Shape* root_;
  Tree& tree_;
  std::vector<Frame> frames_;
  // The member about to be read: its shape (null: not kept) and name.
  const Shape* member_shape_ = nullptr;
  std::uint32_t key_end_ = 0;
  std::uint32_t key_len_ = 0;
  std::uint32_t key_pool_ = 0;
  bool key_escaped_ = false;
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
    last_end_ = taken;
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
    token_done(scalar_end(token_begin(), number));
    return true;
  }
  bool start(Value&& v, Open what) {
    if (!open(what, bracket_begin())) return false;
    stack_.push_back(&add(std::move(v)));
    return true;
  }
  bool finish() {
    stack_.pop_back();
    close(taken);
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <class Sax>
void run(std::string_view text, Sax& sax) {
  if (text.size() > kMaxTextSize) {
    sax.error = too_long(text.size());
    return;
  }
  // The parser skips a byte-order mark; strict JSON has none.
  if (text.substr(0, kBom.size()) == kBom) {
    sax.error = SyntaxError{"expected value", 1};
    return;
  }
  CountingIterator first{text.data(), &sax.taken};
  CountingIterator last{text.data() + text.size(), &sax.taken};
  // The parser keeps its own explicit stack: it does not recurse per level.
  nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
  sax.check_rest();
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

}  // namespace

const Shape& scalar_shape() {
  static constexpr Shape s{Shape::Mode::scalar};
  return s;
}

const Shape& all_shape() {
  static constexpr Shape s{Shape::Mode::all};
  return s;
}

std::string_view Tree::string(const Node& n) const {
  if (n.flags & Node::kOwned) return owned[n.a];
  if (n.flags & Node::kEscaped) return std::string_view(pool).substr(n.a, n.b);
  return text.substr(n.begin + 1, n.end - n.begin - 2);
}

std::string_view Tree::key(std::uint32_t node) const {
  const Node& n = nodes[node];
  if (n.flags & Node::kKeyEscaped) {
    auto it =
        std::lower_bound(key_pool.begin(), key_pool.end(), std::pair<std::uint32_t, std::uint32_t>{node, 0});
    return std::string_view(pool).substr(it->second, n.key_len);
  }
  return text.substr(n.key_end - 1 - n.key_len, n.key_len);
}

Tree parse_tree(std::string_view text, const Shape& shape) {
  Tree tree;
  tree.text = text;
  TreeSax sax(text, shape, tree);
  run(text, sax);
  if (sax.error) {
    tree.error = std::move(sax.error);
    tree.nodes = {};
    tree.pool = {};
    tree.key_pool = {};
    tree.owned = {};
  }
  return tree;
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

Value tree_value(const Tree& tree, std::uint32_t at) {
  // Pre-order nodes: each is put into the innermost container still open.
  struct Open {
    Value* value;
    std::uint32_t stop;  // first node after its subtree
  };
  std::vector<Open> open;
  Value root;
  const std::uint32_t stop = tree.nodes[at].next;
  for (std::uint32_t i = at; i < stop; ++i) {
    while (!open.empty() && i >= open.back().stop) open.pop_back();
    const Node& n = tree.nodes[i];
    Value v;
    switch (n.kind) {
      case Kind::null:
      case Kind::other:
        break;
      case Kind::boolean:
        v = (n.flags & Node::kTrue) != 0;
        break;
      case Kind::integer:
        v = std::bit_cast<std::int64_t>((std::uint64_t{n.b} << 32) | n.a);
        break;
      case Kind::unsigned_integer:
        v = (std::uint64_t{n.b} << 32) | n.a;
        break;
      case Kind::floating:
        v = std::bit_cast<double>((std::uint64_t{n.b} << 32) | n.a);
        break;
      case Kind::string:
        v = std::string(tree.string(n));
        break;
      case Kind::array:
        v = Value::array();
        break;
      case Kind::object:
        v = Value::object();
        break;
    }
    Value* slot = &root;
    if (open.empty()) {
      root = std::move(v);
    } else if (Value& parent = *open.back().value; parent.is_object()) {
      slot = &(parent[std::string(tree.key(i))] = std::move(v));  // a repeated name: the later value wins
    } else {
      parent.push_back(std::move(v));
      slot = &parent.back();
    }
    // A container's own slot does not move while its elements are added:
    // only the innermost open container grows.
    if (n.kind == Kind::array || n.kind == Kind::object) open.push_back(Open{slot, n.next});
  }
  return root;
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
  detail::ValueSax sax(text);
  detail::run(text, sax);
  if (sax.error) {
    detail::Ctx ctx(text, Paths::hidden);
    if (sax.error->offset == detail::SyntaxError::kNoOffset) ctx.fail(sax.error->message);
    ctx.fail(sax.error->message, sax.error->offset);
  }
  return std::move(sax.root);
}

}  // namespace vellix::json_form
