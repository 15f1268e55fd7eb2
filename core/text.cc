/*
 * Validates, decodes and repairs UTF-8, trims Unicode white space, quotes text for messages, maps
 * case and parses unsigned numbers strictly. utf8_sequence_length holds the one rule for
 * well-formed sequences. is_valid_utf8, utf8_lossy and next_char build on it, and the trimming,
 * quoting, truncating and case functions decode through next_char. Case mapping and the escape
 * choice in quoting use utf8proc's character data, with a few exceptions handled before it is
 * consulted.
 */
#include "core/text.h"

#include <utf8proc.h>

namespace tesvo {

// The listed code points, plus the range U+2000 to U+200A tested in the default branch, form the
// whole set. The range check saves writing a case for each of its members.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The second byte's allowed range depends on the lead byte, which rules out overlong forms (leads
// E0 and F0), surrogates (lead ED) and values past U+10FFFF (lead F4). Lead bytes C0, C1, F5 to FF
// and bare continuation bytes always give 0. For example, lead E0 followed by 9F gives 0 because
// it would be an overlong form.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of `s` counts as invalid, not as short.
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  // Bytes after the second only need to be continuation bytes, 80 to BF.
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the call so that plain text is scanned cheaply.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the maximal subpart of an invalid sequence starting at s[0] (at least 1): the
// longest prefix that could still begin a valid sequence.
std::size_t invalid_subpart_length(std::string_view s) {
  // Uses the same lead-byte table as utf8_sequence_length and counts bytes up to the first one
  // that breaks it. For example, E0 80 stops at i = 1 and gives 1, and E1 80 41 gives 2. It is
  // called only on sequences already found invalid with `s` non-empty, so the result is at least 1
  // and below len.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return i;
}

}  // namespace

// Valid sequences are copied byte for byte, and each maximal invalid subpart becomes one U+FFFD.
// For example, a three-byte sequence cut short at the end of `s` yields one replacement character,
// not two.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t len = utf8_sequence_length(s.substr(i));
    if (len > 0) {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    append_utf8(out, kReplacementChar);
    i += invalid_subpart_length(s.substr(i));
  }
  return out;
}

// Picks 1 to 4 bytes by value and does not check for surrogates or values above U+10FFFF, so
// callers must pass valid scalar values.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Requires pos < s.size(). The lead byte contributes 5, 4 or 3 bits depending on the length, and
// each continuation byte adds 6. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t len = utf8_sequence_length(s.substr(pos));
  // Advances by only one byte, unlike utf8_lossy, so each invalid byte yields its own U+FFFD.
  if (len == 0) {
    ++pos;
    return kReplacementChar;
  }
  char32_t c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  }
  pos += len;
  return c;
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // The decode works on a copy, so pos only moves past characters that turn out to be white
    // space.
    if (!is_white_space(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes (end - start < 4), the most that can follow
    // a lead byte.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    std::size_t p = start;
    const char32_t c = next_char(s, p);
    // If decoding from start does not stop exactly at end, those bytes were not one whole
    // character, and trimming stops rather than cutting inside them.
    if (p != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

// An empty string counts as all white space.
bool is_all_white_space(std::string_view s) { return trim_white_space_start(s).empty(); }

namespace {

bool needs_unicode_escape(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  // Control, format, surrogate, private-use and unassigned characters are escaped, as are line and
  // paragraph separators. Every space separator except the ASCII space is escaped too.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return c != 0x20;
    default:
      break;
  }
  // Combining marks: characters that extend the grapheme before them.
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

std::string quoted_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_char(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      char32_t v = c;
      do {
        hex.insert(hex.begin(), kHex[v & 0xF]);
        v >>= 4;
      } while (v != 0);
      out += "\\u{" + hex + "}";
      continue;
    }
    append_utf8(out, c);
  }
  out.push_back('"');
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Counts characters, not bytes. n = 0 gives an empty view, and on valid text the cut never falls
  // inside a multi-byte sequence.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
  return s.substr(0, pos);
}

// Only A to Z change; bytes at 0x80 and above are copied unchanged, so UTF-8 text stays valid.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Unequal lengths fail at once. Only ASCII letters fold, so non-ASCII bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Characters whose full upper-case mapping is more than one character and that utf8proc's
// simple mapping leaves unchanged; the common ones are enough for header names and methods.
const char* special_upper(char32_t c) {
  // Any other character returns nullptr, and unicode_upper then falls back to utf8proc's
  // one-to-one mapping.
  switch (c) {
    case 0xDF:
      return "SS";  // sharp s
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    case 0x149:
      return "\xCA\xBCN";  // n preceded by apostrophe
    default:
      return nullptr;
  }
}

}  // namespace

// ASCII is mapped inline, then the multi-character table is checked, then utf8proc_toupper is
// used. The output can therefore be longer than the input.
std::string unicode_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_char(s, pos);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      continue;
    }
    if (const char* special = special_upper(c)) {
      out += special;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

// U+0130 is the only character lowered to more than one character; every other character maps one
// to one through utf8proc.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_char(s, pos);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      continue;
    }
    if (c == 0x130) {  // capital I with dot above lowers to i + combining dot
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

namespace {

// Overflow is checked before each step, since v * base + d fits only if v <= (UINT64_MAX - d) /
// base. For example, in base 10 "18446744073709551615" is accepted and "18446744073709551616" is
// rejected. Leading zeros are allowed, a "0x" prefix is not, and `out` is left untouched on
// failure.
bool parse_unsigned(std::string_view s, unsigned base, std::uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

}  // namespace

bool parse_u64(std::string_view s, std::uint64_t& out) { return parse_unsigned(s, 10, out); }
bool parse_hex_u64(std::string_view s, std::uint64_t& out) { return parse_unsigned(s, 16, out); }

}  // namespace tesvo
