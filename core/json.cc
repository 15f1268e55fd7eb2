/*
 * Turns JSON text into Json with its own recursive-descent Parser, and Json back into compact text
 * with CompactWriter. The Parser walks one cursor, pos_, over a borrowed view of the input; each
 * parse method returns false after error_at has written error_, and parse_document turns that text
 * into the failure. Nesting depth grows by one per array or object and is checked on entry to
 * each. CompactWriter appends straight into the caller's string, and the nlohmann serializer it
 * holds for numbers, literals and invalid UTF-8 strings writes into that same string, so both
 * paths build one output.
 */
#include "core/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace tesvo {
namespace {

// A recursive-descent parser: the depth limit bounds the recursion, and owning the grammar lets
// every error carry a fixed text and an exact position.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The value may be followed only by white space: "1 2" fails with trailing characters at column
  // 3, the column of the 2.
  Expected<Json> parse_document() {
    Json value;
    if (!parse_value(value, 0)) return fail(std::move(error_));
    skip_ws();
    if (pos_ < s_.size()) {
      error_at("trailing characters", pos_);
      return fail(std::move(error_));
    }
    return value;
  }

 private:
  // Returns whether a byte remains, so callers skip white space and test for end of input in one
  // call.
  bool skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
    return pos_ < s_.size();
  }

  // Line is 1-based; column counts the bytes of the line up to and including `at`. At the end of
  // the input the column is the length of the last line (so an empty text gives column 0).
  void error_at(const char* what, std::size_t at) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = at < s_.size() ? at : s_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column = at < s_.size() ? at - line_start + 1 : s_.size() - line_start;
    error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
             std::to_string(column);
  }

  bool eof_error(const char* what) {
    error_at(what, s_.size());
    return false;
  }

  // depth is that of the enclosing container; parse_array and parse_object receive depth + 1 and
  // check it themselves, so scalars never hit the limit.
  bool parse_value(Json& out, int depth) {
    if (!skip_ws()) return eof_error("EOF while parsing a value");
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        return parse_literal("true", Json(true), out);
      case 'f':
        return parse_literal("false", Json(false), out);
      case 'n':
        return parse_literal("null", Json(nullptr), out);
      default:
        // Only '-' or a digit starts a number, so "+1" and ".5" fail with expected value.
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        error_at("expected value", pos_);
        return false;
    }
  }

  // Compared byte by byte, so the error names the first mismatch: "trux" gives expected ident at
  // the x, and "tru" at end of input gives an EOF error.
  bool parse_literal(std::string_view word, Json value, Json& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return eof_error("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) {
        error_at("expected ident", pos_ + i);
        return false;
      }
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
    // A leading zero may not be followed by a digit: "01" fails at the 1, while "0", "0.5" and
    // "0e1" parse.
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && is_digit(s_[pos_])) {
        error_at("invalid number", pos_);
        return false;
      }
    } else if (is_digit(s_[pos_])) {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    } else {
      error_at("invalid number", pos_);
      return false;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
      if (!is_digit(s_[pos_])) {
        error_at("invalid number", pos_);
        return false;
      }
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a value");
      if (!is_digit(s_[pos_])) {
        error_at("invalid number", pos_);
        return false;
      }
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Integers without a fraction or exponent go to int64 when negative and to uint64 otherwise,
    // so 18446744073709551615 stays exact; a value that does not fit fails from_chars and falls
    // through to double.
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out = v;
          return true;
        }
      }
      // Integers beyond 64 bits fall back to a float, as other JSON readers do.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars reports out of range for overflow and underflow alike, and strtod tells them
    // apart: "1e-400" becomes a signed zero, while "1e400" gives inf and an error.
    if (ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero; only overflow is an error.
      if (!std::isinf(std::strtod(std::string(first, last).c_str(), nullptr))) {
        out = negative ? -0.0 : 0.0;
        return true;
      }
      error_at("number out of range", start);
      return false;
    }
    // Any other failure, leftover bytes, or a non-finite result is reported at the number's first
    // byte.
    if (ec != std::errc() || p != last || !std::isfinite(d)) {
      error_at("number out of range", start);
      return false;
    }
    out = d;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u"; pos_ points at the first digit.
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a string");
      const int h = hex_value(s_[pos_]);
      if (h < 0) {
        error_at("invalid escape", pos_);
        return false;
      }
      // Each digit shifts in four bits, so "00e9" builds 0xE9.
      out = (out << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain bytes in one go.
      const std::size_t run_start = pos_;
      while (pos_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[pos_]);
        // The run stops at a quote, a backslash, a control byte or any byte of 0x80 or more, so
        // only plain ASCII is copied in bulk.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run_start, pos_ - run_start);
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) {
        error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        return false;
      }
      if (b >= 0x80) {
        // A multi-byte sequence is copied whole after utf8_sequence_length accepts it; a result of
        // 0 rejects the byte, which keeps the parsed string valid UTF-8.
        const std::size_t len = utf8_sequence_length(s_.substr(pos_));
        if (len == 0) {
          error_at("invalid unicode code point", pos_);
          return false;
        }
        out.append(s_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) return eof_error("EOF while parsing a string");
      // pos_ moves past the escape letter here, so the error positions below use pos_ - 1 to point
      // at that letter or at the last hex digit read.
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A value from 0xDC00 to 0xDFFF cannot start a character and is rejected at its last hex
          // digit.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            error_at("lone leading surrogate in hex escape", pos_ - 1);
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Two bytes must remain, for the backslash and the u.
            if (pos_ + 1 >= s_.size()) return eof_error("EOF while parsing a string");
            if (s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              error_at("unexpected end of hex escape", pos_);
              return false;
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              error_at("lone leading surrogate in hex escape", pos_ - 1);
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          error_at("invalid escape", pos_ - 1);
          return false;
      }
    }
  }

  bool parse_array(Json& out, int depth) {
    // Checked before the bracket is consumed, so the error points at it; a top-level array has
    // depth 1, so 127 nested brackets parse and the 128th fails.
    if (depth > kMaxJsonDepth) {
      error_at("recursion limit exceeded", pos_);
      return false;
    }
    ++pos_;  // '['
    out = Json::array();
    // A reference into out, so elements are appended in place without copying the array.
    auto& arr = out.get_ref<Json::array_t&>();
    if (!skip_ws()) return eof_error("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json element;
      if (!parse_value(element, depth)) return false;
      arr.push_back(std::move(element));
      if (!skip_ws()) return eof_error("EOF while parsing a list");
      const char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') {
        error_at("expected `,` or `]`", pos_);
        return false;
      }
      ++pos_;
      // After a comma a value must follow; "[1,]" fails with trailing comma at the bracket.
      if (!skip_ws()) return eof_error("EOF while parsing a value");
      if (s_[pos_] == ']') {
        error_at("trailing comma", pos_);
        return false;
      }
    }
  }

  bool parse_object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) {
      error_at("recursion limit exceeded", pos_);
      return false;
    }
    ++pos_;  // '{'
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    if (!skip_ws()) return eof_error("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      // Reached only after skip_ws found a byte, so s_[pos_] is in range.
      if (s_[pos_] != '"') {
        error_at("key must be a string", pos_);
        return false;
      }
      std::string key;
      if (!parse_string(key)) return false;
      if (!skip_ws()) return eof_error("EOF while parsing an object");
      if (s_[pos_] != ':') {
        error_at("expected `:`", pos_);
        return false;
      }
      ++pos_;
      Json value;
      if (!parse_value(value, depth)) return false;
      obj.insert_or_assign(std::move(key), std::move(value));  // the last duplicate wins
      if (!skip_ws()) return eof_error("EOF while parsing an object");
      const char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') {
        error_at("expected `,` or `}`", pos_);
        return false;
      }
      ++pos_;
      if (!skip_ws()) return eof_error("EOF while parsing a value");
      if (s_[pos_] == '}') {
        error_at("trailing comma", pos_);
        return false;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Each call builds its own Parser, so no state survives between calls.
Expected<Json> parse_json(std::string_view text) { return Parser(text).parse_document(); }

namespace {

// Compact writer with the library's exact output. Strings, the bulk of every reply (a tool's
// result travels as one long string inside the reply), are copied in runs instead of byte by
// byte; numbers, literals and strings holding invalid UTF-8 are left to the library's serializer,
// which writes into the same string.
class CompactWriter {
 public:
  // The library serializer appends to the same out string; the replace handler makes invalid UTF-8
  // come out as U+FFFD instead of throwing.
  explicit CompactWriter(std::string& out)
      : out_(out),
        library_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace) {
  }

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        out_.push_back('{');
        bool first = true;
        // object_t keeps its members sorted by key, so iterating it writes them in the ascending
        // order dump_json promises.
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          write_string(key, nullptr);
          out_.push_back(':');
          write(member);
        }
        out_.push_back('}');
        return;
      }
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const Json& element : value.get_ref<const Json::array_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          write(element);
        }
        out_.push_back(']');
        return;
      }
      case Json::value_t::string:
        write_string(value.get_ref<const std::string&>(), &value);
        return;
      default:
        // Numbers, booleans and null go to the library with pretty printing and ASCII escaping off
        // and an indent of 0.
        library_.dump(value, false, false, 0);
        return;
    }
  }

 private:
  // `node` is the string's own value when it has one (object keys have none).
  void write_string(const std::string& s, const Json* node) {
    // The output length is remembered so that a failed fast path can be undone.
    const std::size_t start = out_.size();
    if (append_escaped(s)) return;
    // Invalid UTF-8: the library's replacement rules decide the output.
    out_.resize(start);
    if (node != nullptr) {
      library_.dump(*node, false, false, 0);
    } else {
      // Object keys have no Json node, so a temporary one is built, and only on this invalid-UTF-8
      // path.
      library_.dump(Json(s), false, false, 0);
    }
  }

  // Byte classes: 0 copied as is, 1 escaped, 2 starts a multi-byte sequence.
  static constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t b = 0; b < 0x20; ++b) table[b] = 1;
    table[static_cast<unsigned char>('"')] = 1;
    table[static_cast<unsigned char>('\\')] = 1;
    for (std::size_t b = 0x80; b < 0x100; ++b) table[b] = 2;
    return table;
  }();

  // False (with partial output) when `s` is not valid UTF-8.
  bool append_escaped(std::string_view s) {
    // Reserves for the usual case, the text plus two quotes; escapes may still grow the string.
    out_.reserve(out_.size() + s.size() + 2);
    out_.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      // Plain bytes and validated multi-byte sequences are not copied one by one; they extend the
      // pending run starting at run, which is flushed only before an escape and at the end.
      const std::uint8_t kind = kByteClass[bytes[i]];
      if (kind == 0) {
        ++i;
        continue;
      }
      if (kind == 2) {
        const std::size_t len = utf8_sequence_length(s.substr(i));
        if (len == 0) return false;
        i += len;
        continue;
      }
      out_.append(s.data() + run, i - run);
      append_escape(bytes[i]);
      run = ++i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_.push_back('"');
    return true;
  }

  void append_escape(unsigned char b) {
    static const char kHex[] = "0123456789abcdef";
    switch (b) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\t':
        out_ += "\\t";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\r':
        out_ += "\\r";
        return;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out_.append(escape, sizeof escape);
        return;
      }
    }
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> library_;
};

}  // namespace

std::string dump_json(const Json& value) {
  std::string out;
  dump_json_to(value, out);
  return out;
}

// The writer appends, so any text already in out stays in front.
void dump_json_to(const Json& value, std::string& out) { CompactWriter(out).write(value); }

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& obj = object.get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  // The pointer refers into object and stays valid only while that object is unchanged.
  return it == obj.end() ? nullptr : &it->second;
}

const std::string* find_string(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  // A member of another type gives nullptr, just as absence does, so callers cannot tell the two
  // apart.
  if (member == nullptr || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

}  // namespace tesvo
