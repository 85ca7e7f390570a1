#include "common/json.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/secret.hpp"

namespace teskal::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- Document building ----

namespace {

// Iterator over the input that records how far the parser has read, so SAX events know where they are.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  std::uint32_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::uint32_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

}  // namespace

class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Builder(Document& d, std::string_view text, const std::uint32_t* consumed, std::size_t max_depth)
      : d_(d), text_(text), consumed_(consumed), max_depth_(max_depth) {}

  bool null() { return leaf(Kind::Null); }
  bool boolean(bool v) {
    auto& n = leaf_node(Kind::Bool);
    n.flag = v;
    return true;
  }
  // nlohmann reports only numbers written with a minus sign here; "-0" stays apart from 0 so that no
  // unsigned field or id takes a negative text.
  bool number_integer(number_integer_t v) {
    auto& n = number_node(Kind::Int);
    n.num.i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    auto& n = number_node(Kind::Uint);
    n.num.u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& raw) {
    auto& n = number_node(Kind::Float);
    n.num.d = v;
    set_str(n, raw);
    return true;
  }
  // The reader's own buffer of a string (or a key) is overwritten once copied: it may be secret.
  bool string(string_t& v) {
    auto& n = leaf_node(Kind::String);
    set_str(n, v);
    secure_zero(v.data(), v.size());
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    pending_key_off_ = static_cast<std::uint32_t>(d_.strings_.size());
    pending_key_len_ = static_cast<std::uint32_t>(k.size());
    d_.strings_.append(k);
    secure_zero(k.data(), k.size());
    has_key_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) {
      // Keep the reader's explanation, without its own prefix and position (ours is added to every error).
      std::string_view what = ex.what();
      if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
      error_ = std::string(what);
    }
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // A number is only known to end once the character after it was read: point at its last digit instead.
  Document::Node& number_node(Kind k) {
    auto& n = leaf_node(k);
    auto is_num = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; };
    while (n.offset > 0 && !is_num(text_[n.offset - 1])) --n.offset;
    return n;
  }
  Document::Node& leaf_node(Kind k) {
    auto& n = push(k);
    n.end = static_cast<std::uint32_t>(d_.nodes_.size());
    return n;
  }
  bool leaf(Kind k) {
    leaf_node(k);
    return true;
  }
  Document::Node& push(Kind k) {
    if (!stack_.empty()) d_.nodes_[stack_.back()].count++;
    Document::Node n{};
    n.kind = k;
    n.offset = *consumed_;
    if (has_key_) {
      n.key_off = pending_key_off_;
      n.key_len = pending_key_len_;
      has_key_ = false;
    }
    d_.nodes_.push_back(n);
    return d_.nodes_.back();
  }
  bool open(Kind k) {
    if (stack_.size() + 1 > max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    push(k);
    stack_.push_back(static_cast<std::uint32_t>(d_.nodes_.size() - 1));
    return true;
  }
  bool close() {
    auto idx = stack_.back();
    stack_.pop_back();
    auto& n = d_.nodes_[idx];
    n.end = static_cast<std::uint32_t>(d_.nodes_.size());
    n.offset = *consumed_;
    return true;
  }
  void set_str(Document::Node& n, const std::string& s) {
    n.str_off = static_cast<std::uint32_t>(d_.strings_.size());
    n.str_len = static_cast<std::uint32_t>(s.size());
    d_.strings_.append(s);
  }

  Document& d_;
  std::string_view text_;
  const std::uint32_t* consumed_;
  std::size_t max_depth_;
  std::vector<std::uint32_t> stack_;
  std::uint32_t pending_key_off_ = 0, pending_key_len_ = 0;
  bool has_key_ = false;
  std::optional<std::string> error_;
};

Result<Document, Error> parse(std::string_view text, ParseOptions options) {
  Document doc;
  if (text.size() > 0xFFFF'FFF0u) return err(Error{"input too large"});
  doc.line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') doc.line_starts_.push_back(static_cast<std::uint32_t>(i + 1));

  auto positioned = [&](std::string msg, std::uint32_t off) {
    auto [l, c] = doc.line_col(off);
    return err(Error{std::move(msg), l, c});
  };
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return positioned("byte-order mark not allowed", 0);
  // nlohmann's lexer takes a NUL byte for the end of input and would pass over whatever follows it; a NUL
  // is never valid in JSON text, inside strings included.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return positioned("syntax error", static_cast<std::uint32_t>(nul + 1));

  std::uint32_t consumed = 0;
  doc.nodes_.reserve(std::min<std::size_t>(text.size() / 4 + 4, 1 << 20));
  // Decoded strings are never longer than their text: the copy is made once and never moved.
  doc.strings_.reserve(text.size());
  Builder b(doc, text, &consumed, options.max_depth);
  CountingIterator first{text.data(), text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || doc.nodes_.empty()) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return positioned("EOF while parsing a value", static_cast<std::uint32_t>(text.size()));
    return positioned(b.error().value_or("syntax error"), consumed);
  }
  return doc;
}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    wipe_string(strings_);
    nodes_ = std::move(o.nodes_);
    strings_ = std::move(o.strings_);
    line_starts_ = std::move(o.line_starts_);
  }
  return *this;
}

Document::~Document() { wipe_string(strings_); }

// `offset` is just past the last character read; the position names that character.
std::pair<std::uint32_t, std::uint32_t> Document::line_col(std::uint32_t offset) const {
  std::uint32_t p = offset == 0 ? 0 : offset - 1;
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), p);
  auto line = static_cast<std::uint32_t>(it - line_starts_.begin());
  std::uint32_t start = line_starts_[line - 1];
  return {line, p - start + 1};
}

// ---- Value ----

Kind Value::kind() const { return doc_->nodes_[idx_].kind; }
bool Value::as_bool() const { return doc_->nodes_[idx_].flag; }
std::uint64_t Value::as_uint() const { return doc_->nodes_[idx_].num.u; }
std::int64_t Value::as_int() const { return doc_->nodes_[idx_].num.i; }
double Value::as_double() const {
  const auto& n = doc_->nodes_[idx_];
  switch (n.kind) {
    case Kind::Uint: return static_cast<double>(n.num.u);
    case Kind::Int: return static_cast<double>(n.num.i);
    default: return n.num.d;
  }
}
std::string_view Value::as_string() const {
  const auto& n = doc_->nodes_[idx_];
  return std::string_view(doc_->strings_).substr(n.str_off, n.str_len);
}
std::size_t Value::size() const {
  const auto& n = doc_->nodes_[idx_];
  return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.count : 0;
}
Value Value::at(std::size_t i) const {
  std::uint32_t c = idx_ + 1;
  while (i--) c = doc_->nodes_[c].end;
  return Value(doc_, c);
}
std::string_view Value::key_at(std::size_t i) const {
  auto v = at(i);
  const auto& n = doc_->nodes_[v.idx_];
  return std::string_view(doc_->strings_).substr(n.key_off, n.key_len);
}
std::optional<Value> Value::find(std::string_view key) const {
  for (auto [k, v] : *this)
    if (k == key) return v;
  return std::nullopt;
}
std::optional<Value> Value::find_last(std::string_view key) const {
  std::optional<Value> out;
  for (auto [k, v] : *this)
    if (k == key) out = v;
  return out;
}
Error Value::error(std::string message) const {
  auto [l, c] = doc_->line_col(doc_->nodes_[idx_].offset);
  return Error{std::move(message), l, c};
}
Value::Iterator Value::begin() const { return Iterator(doc_, idx_ + 1); }
Value::Iterator Value::end() const { return Iterator(doc_, doc_->nodes_[idx_].end); }
std::pair<std::string_view, Value> Value::Iterator::operator*() const {
  const auto& n = d_->nodes_[i_];
  return {std::string_view(d_->strings_).substr(n.key_off, n.key_len), Value(d_, i_)};
}
Value::Iterator& Value::Iterator::operator++() {
  i_ = d_->nodes_[i_].end;
  return *this;
}

// ---- Writer ----

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}
Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  append_escaped(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::value(std::string_view s) {
  separate();
  append_escaped(out_, s);
  return *this;
}
Writer& Writer::value(std::uint64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}
Writer& Writer::value(std::int64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}
Writer& Writer::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

// ---- Typed helpers ----

std::string describe(Value v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Kind::Uint: return fmt::format("integer `{}`", v.as_uint());
    case Kind::Float: return fmt::format("floating point `{}`", v.as_double());
    case Kind::String: {
      std::string s = "string ";
      append_escaped(s, v.as_string().substr(0, 64));
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(Value v, std::string_view expected) {
  return v.error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Result<std::uint64_t, Error> read_uint(Value v, std::uint64_t max, std::string_view expected) {
  if (v.kind() == Kind::Uint) {
    if (v.as_uint() <= max) return v.as_uint();
    return err(v.error(fmt::format("invalid value: integer `{}`, expected {}", v.as_uint(), expected)));
  }
  if (v.kind() == Kind::Int)
    return err(v.error(fmt::format("invalid value: integer `{}`, expected {}", v.as_int(), expected)));
  return err(invalid_type(v, expected));
}

Result<std::string_view, Error> read_string(Value v) {
  if (v.kind() != Kind::String) return err(invalid_type(v, "a string"));
  return v.as_string();
}

bool read_text(std::optional<Value> v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out.assign(v->as_string());
  return true;
}

bool read_texts(std::optional<Value> v, std::vector<std::string>& out) {
  if (!v || !v->is_array()) return false;
  out.reserve(v->size());
  for (auto [k, e] : *v) {
    if (!e.is_string()) return false;
    out.emplace_back(e.as_string());
  }
  return true;
}

Result<bool, Error> read_bool(Value v) {
  if (v.kind() != Kind::Bool) return err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::size_t, Error> read_enum(Value v, std::span<const std::string_view> names) {
  // The expectation reads "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
  std::string expected;
  if (names.size() > 2) expected = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) expected += names.size() == 2 ? " or " : ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  if (v.kind() != Kind::String) return err(invalid_type(v, "variant identifier"));
  auto s = v.as_string();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return err(v.error(fmt::format("unknown variant `{}`, expected {}", s.substr(0, 64),
                                 expected.empty() ? std::string("nothing") : expected)));
}

Result<Record, Error> Record::open(Value v, std::string_view record_name, std::span<const FieldSpec> fields,
                                   Unknown unknown, Repeat repeat) {
  Record r;
  r.record_ = v;
  r.values_.assign(fields.size(), std::nullopt);
  if (v.kind() == Kind::Array) {
    std::size_t n = v.size();
    if (n > fields.size())
      return err(v.error(fmt::format("invalid length {}, expected {} with {} elements", n, record_name, fields.size())));
    std::size_t i = 0;
    for (auto [k, elem] : v) r.values_[i++] = elem;
    for (std::size_t j = n; j < fields.size(); ++j)
      if (fields[j].required)
        return err(v.error(fmt::format("invalid length {}, expected {} with {} elements", n, record_name, fields.size())));
    return r;
  }
  if (v.kind() != Kind::Object) return err(invalid_type(v, record_name));
  for (auto [k, val] : v) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != k) ++i;
    if (i == fields.size()) {
      if (unknown == Unknown::Skip) continue;
      std::string expected;
      for (std::size_t j = 0; j < fields.size(); ++j) expected += fmt::format("{}`{}`", j ? ", " : "", fields[j].name);
      return err(val.error(fmt::format("unknown field `{}`, expected {}", k.substr(0, 64),
                                       fields.empty() ? std::string("nothing") : "one of " + expected)));
    }
    if (r.values_[i] && repeat == Repeat::Refuse) return err(val.error(fmt::format("duplicate field `{}`", k)));
    r.values_[i] = val;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !r.values_[i])
      return err(v.error(fmt::format("missing field `{}`", fields[i].name)));
  return r;
}

}  // namespace teskal::json
