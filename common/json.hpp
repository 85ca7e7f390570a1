#pragma once
// Strict JSON reading and ordered writing.
//
// parse() turns one JSON text into a read-only Document that keeps members in document order, keeps repeated
// members (each record decides what a repeat means), tells integers from numbers with a fraction or an
// exponent, limits nesting, refuses a byte-order mark and remembers where every value ended, so that errors
// can name a line and column. It sits on nlohmann-json's SAX parser. The typed helpers at the end read
// records the way every record of this system is read: object or array form, strict integer widths,
// enumerations by exact name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace teskal::json {

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

struct Error {
  std::string message;
  std::uint32_t line = 0;    // 1-based; 0 when the error has no position
  std::uint32_t column = 0;  // 1-based
  // "message at line L column C" (or just the message).
  std::string to_string() const;
};

class Document;

// A handle to one value inside a Document; valid while the Document lives.
class Value {
 public:
  Value() = default;
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  // An integer written without fraction or exponent that fits 64 bits (Int: written with a minus sign, "-0"
  // included; Uint: without).
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }

  bool as_bool() const;
  std::uint64_t as_uint() const;  // Kind::Uint
  std::int64_t as_int() const;    // Kind::Int or Kind::Uint within range
  double as_double() const;       // any number
  std::string_view as_string() const;

  // Arrays: element count; objects: member count (repeats included).
  std::size_t size() const;
  // The i-th element of an array or the value of the i-th member of an object.
  Value at(std::size_t i) const;
  // The name of the i-th member of an object.
  std::string_view key_at(std::size_t i) const;
  // First / last member of that name, or nothing.
  std::optional<Value> find(std::string_view key) const;
  std::optional<Value> find_last(std::string_view key) const;
  // Error positioned at this value.
  Error error(std::string message) const;

  // Iteration over elements or members, in document order.
  class Iterator {
   public:
    Iterator(const Document* d, std::uint32_t i) : d_(d), i_(i) {}
    std::pair<std::string_view, Value> operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Document* d_;
    std::uint32_t i_;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class Document;
  Value(const Document* d, std::uint32_t i) : doc_(d), idx_(i) {}
  const Document* doc_ = nullptr;
  std::uint32_t idx_ = 0;
};

struct ParseOptions {
  // Arrays and objects nested at most this deep (the outermost counts as level 1).
  std::size_t max_depth = 128;
};

// A parsed text's values. What it read may be secret (an account number, a credential): its copy of the
// text's strings is overwritten when the document is released.
class Document {
 public:
  Document() = default;
  Document(const Document&) = default;
  Document(Document&&) noexcept = default;
  Document& operator=(const Document&) = default;
  Document& operator=(Document&& o) noexcept;
  ~Document();

  Value root() const { return Value(this, 0); }
  // Line and column (1-based) of a byte offset in the parsed text.
  std::pair<std::uint32_t, std::uint32_t> line_col(std::uint32_t offset) const;

 private:
  friend class Value;
  friend class Builder;
  friend Result<Document, Error> parse(std::string_view, ParseOptions);
  struct Node {
    Kind kind;
    bool flag;               // Bool value
    std::uint32_t end;       // index one past this node's subtree
    std::uint32_t count;     // elements or members
    std::uint32_t offset;    // byte offset just after the value in the text
    std::uint32_t key_off;   // member name in `strings_` (objects' children only)
    std::uint32_t key_len;
    std::uint32_t str_off;   // string value or raw number text in `strings_`
    std::uint32_t str_len;
    union {
      std::uint64_t u;
      std::int64_t i;
      double d;
    } num;
  };
  std::vector<Node> nodes_;
  std::string strings_;
  std::vector<std::uint32_t> line_starts_;  // byte offsets where each line begins
};

// Parses exactly one JSON text (RFC 8259, UTF-8), with only space, tab, CR and LF around it.
Result<Document, Error> parse(std::string_view text, ParseOptions options = {});

// ---- Ordered writer ----

// Builds JSON text in the order of the calls. Strings are escaped as JSON requires; nothing else is changed.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(std::uint64_t v);
  Writer& value(std::int64_t v);
  Writer& value(std::uint32_t v) { return value(std::uint64_t{v}); }
  Writer& value(int v) { return value(std::int64_t{v}); }
  Writer& value(bool v);
  Writer& null();
  // Inserts already-valid JSON text as a value.
  Writer& raw(std::string_view json);
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // Room for `n` bytes of text, so a text that holds a secret is never copied on the way.
  Writer& reserve(std::size_t n) {
    out_.reserve(n);
    return *this;
  }
  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }
  void clear() {
    out_.clear();
    first_.clear();
  }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view s);

// ---- Typed reading helpers ----

// A serde-like description of a value for type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(Value v);
// "invalid type: <describe(v)>, expected <expected>" positioned at v.
Error invalid_type(Value v, std::string_view expected);

// An unsigned integer without fraction or exponent, at most `max`. `expected` names the width ("u16",
// "u32", "u64").
Result<std::uint64_t, Error> read_uint(Value v, std::uint64_t max, std::string_view expected);
Result<std::string_view, Error> read_string(Value v);
Result<bool, Error> read_bool(Value v);
// One of `names`, exactly; gives its index.
Result<std::size_t, Error> read_enum(Value v, std::span<const std::string_view> names);

// A member that may be absent, read into `out` when it is there with the form; false otherwise (`out` may then
// hold part of the value).
bool read_text(std::optional<Value> v, std::string& out);
bool read_texts(std::optional<Value> v, std::vector<std::string>& out);

enum class Unknown { Skip, Refuse };
enum class Repeat { Refuse, LastWins };

struct FieldSpec {
  std::string_view name;
  bool required;
};

// The members of one record, read from its object form (by name) or array form (by position).
class Record {
 public:
  // `record_name` is the record's expectation text, e.g. "struct Relay".
  static Result<Record, Error> open(Value v, std::string_view record_name, std::span<const FieldSpec> fields,
                                    Unknown unknown = Unknown::Skip, Repeat repeat = Repeat::Refuse);
  // The value of field i, or nothing when absent (a required field is never absent after open()).
  std::optional<Value> get(std::size_t i) const { return values_[i]; }
  Value at_record() const { return record_; }

 private:
  Value record_;
  std::vector<std::optional<Value>> values_;
};

}  // namespace teskal::json
