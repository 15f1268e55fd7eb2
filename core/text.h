// Text helpers: Unicode white space, UTF-8 checks and decoding, and the quoted form of a text
// used in messages that quote a user's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesvo {

constexpr char32_t kReplacementChar = 0xFFFD;

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// JSON white space: space, tab, line feed, carriage return.
bool is_json_white_space(char c);

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one (or `s` is
// empty).
std::size_t utf8_sequence_length(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence (each maximal invalid subpart) with U+FFFD.
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// Decodes the character at `pos` of valid UTF-8 text and advances `pos` past it. On an invalid
// byte it yields U+FFFD and advances by one.
char32_t next_char(std::string_view s, std::size_t& pos);

// Trimming of Unicode white space; the input must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
bool is_all_white_space(std::string_view s);

// The text between double quotes with `"` and `\` escaped, \t \r \n \0 for those characters,
// and \u{hex} for every other non-printable character and every combining mark.
std::string quoted_form(std::string_view s);

// The first `n` characters of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Full Unicode case mapping of valid UTF-8 text.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

// Strict unsigned decimal: an optional single leading '+', then one or more ASCII digits, the
// value fitting 64 bits. Returns false otherwise.
bool parse_u64(std::string_view s, std::uint64_t& out);
// The same with hexadecimal digits.
bool parse_hex_u64(std::string_view s, std::uint64_t& out);

}  // namespace tesvo
