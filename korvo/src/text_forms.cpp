/*
 * Turns numbers, durations, strings and characters into text in two styles, a plain number form
 * and a debug form. Both number writers first let write_special_and_sign handle NaN, infinities
 * and the sign, then get the shortest round-trip digits from shortest_digits and lay them out with
 * write_positional. The debug form switches to exponent notation outside [1e-4, 1e16) and keeps a
 * fractional part in positional form. Durations are written in the largest of s, ms, µs and ns
 * that the value reaches. Strings and characters are quoted and escaped through one shared
 * per-character routine, and the string-returning functions wrap the append-to-buffer writers.
 */
#include "korvo/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "unicode.hpp"

namespace korvo {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude: value = 0.d1d2... * 10^point,
// i.e. the decimal point sits after `point` digits.
struct ShortestDigits {
  // Digits only, with no sign or decimal point; a shortest round-trip double has at most 17
  // significant digits, so 24 bytes leave room to spare.
  char digits[24];
  int count = 0;
  int point = 0;
};

// With no precision given, std::to_chars in scientific format gives the shortest digits that read
// back to the same double. For example, 0.015 gives "1.5e-02", which yields digits "15" and
// exponent -2.
ShortestDigits shortest_digits(double magnitude) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;  // a 64-byte buffer always suffices
  ShortestDigits d;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  // This skips the 'e' and an optional '+'; from_chars accepts the leading minus and leading
  // zeros, so "-02" parses as -2.
  if (p != end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  // Scientific form has one digit before its point, so 1.5e-02 (0.15 × 10^-1) gets point -1.
  d.point = exponent + 1;
  return d;
}

// Writes the digits in positional notation; `min_fraction` is 0 or 1.
void write_positional(std::string& out, const ShortestDigits& d, int min_fraction) {
  // If the value is below 1, "0." is followed by -point zeros and then the digits; for example,
  // digits "15" with point -1 give "0.015".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  // For a whole number the digits are padded with point - count zeros; digits "1" with point 22
  // give 1 followed by 21 zeros. The debug form then adds ".0", so 100 reads "100.0".
  if (d.count <= d.point) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
    if (min_fraction > 0) out += ".0";
    return;
  }
  // Here the point falls inside the digits: digits "125" with point 2 give "12.5".
  out.append(d.digits, static_cast<std::size_t>(d.point));
  out += '.';
  out.append(d.digits + d.point, static_cast<std::size_t>(d.count - d.point));
}

// Writes NaN, infinities and the sign; returns true when nothing more is to be written.
bool write_special_and_sign(std::string& out, double value) {
  // NaN is written without a sign, even when its sign bit is set.
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  // signbit is checked rather than value < 0 so that -0.0 also gets '-'. The callers then write
  // "-0" or "-0.0".
  if (std::signbit(value)) out += '-';
  if (std::isinf(value)) {
    out += "inf";
    return true;
  }
  return false;
}

void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  // Twenty-four bytes hold the 20 digits of the largest uint64.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// "." and the zero-padded `width`-digit remainder with trailing zeros removed, if non-zero.
void append_fraction(std::string& out, std::uint64_t remainder, int width) {
  // The caller must pass a remainder below 10^width. Since the remainder is non-zero, at least one
  // digit is non-zero, so the trimming loop below stops before the start of buf.
  if (remainder == 0) return;
  char buf[16];
  // The remainder is written right to left as exactly `width` digits, keeping leading zeros. For
  // example, 1 with width 6 gives "000001", which becomes ".000001".
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + remainder % 10);
    remainder /= 10;
  }
  int len = width;
  while (buf[len - 1] == '0') --len;
  out += '.';
  out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

void write_plain_number(std::string& out, double value) {
  if (write_special_and_sign(out, value)) return;
  if (value == 0.0) {
    out += '0';
    return;
  }
  write_positional(out, shortest_digits(std::fabs(value)), 0);
}

void write_debug_number(std::string& out, double value) {
  if (write_special_and_sign(out, value)) return;
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const double magnitude = std::fabs(value);
  const ShortestDigits d = shortest_digits(magnitude);
  // The choice of notation depends on the magnitude, so a value and its negation print alike apart
  // from the sign.
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    // Because the digits read d1.d2... here, the exponent is point - 1. For example, 1e-5 has
    // digits "1" and point -4, which prints "1e-5"; the exponent gets no '+' and no padding.
    const int exponent = d.point - 1;
    if (exponent < 0) out += '-';
    append_unsigned(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
    return;
  }
  write_positional(out, d, 1);
}

void write_debug_duration(std::string& out, Duration d) {
  // Whole seconds take the nanoseconds as a 9-digit fraction, so 1 s and 500000000 ns print
  // "1.5s". A zero duration falls through to "0ns".
  if (d.seconds != 0) {
    append_unsigned(out, d.seconds);
    append_fraction(out, d.nanoseconds, 9);
    out += 's';
  } else if (d.nanoseconds >= 1'000'000) {
    // With 500000001 ns, the quotient 500 and the remainder 1, written to 6 digits, give
    // "500.000001ms".
    append_unsigned(out, d.nanoseconds / 1'000'000);
    append_fraction(out, d.nanoseconds % 1'000'000, 6);
    out += "ms";
  } else if (d.nanoseconds >= 1'000) {
    append_unsigned(out, d.nanoseconds / 1'000);
    append_fraction(out, d.nanoseconds % 1'000, 3);
    out += "\u00b5s";
  } else {
    append_unsigned(out, d.nanoseconds);
    out += "ns";
  }
}

namespace {

// Appends one character as the debug forms show it inside `quote` delimiters.
void append_debug_char(std::string& out, char32_t c, char quote) {
  // Backslash and control characters get their short escapes before the quote check.
  switch (c) {
    case U'\\':
      out += "\\\\";
      return;
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    default:
      break;
  }
  // Only the quote that delimits the text is escaped, so '"' is escaped in strings and '\'' in
  // characters, but neither inside the other.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
    unicode::append_hex_escape(out, c);
  } else {
    unicode::append_utf8(out, c);
  }
}

}  // namespace

void write_debug_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // The quote and the backslash are left to append_debug_char so that they get escaped.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);  // printable ASCII: the common case
      ++pos;
    } else if (const std::optional<char32_t> c = unicode::decode_utf8(text, pos)) {
      append_debug_char(out, *c, '"');
    } else {
      // Not valid UTF-8 (names from C++ callers may be any bytes): show the raw byte.
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x{";
      // The hex digits have no leading zero: byte 0x0f prints "\x{f}" and 0xff prints "\x{ff}".
      // Decoding then resumes at the next byte.
      if (byte >= 0x10) out += hex[byte >> 4];
      out += hex[byte & 0xf];
      out += '}';
      ++pos;
    }
  }
  out += '"';
}

void write_debug_char(std::string& out, char32_t c) {
  out += '\'';
  append_debug_char(out, c, '\'');
  out += '\'';
}

void write_debug_value(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_debug_value(std::string& out, double value) { write_debug_number(out, value); }
// This writes "RobustnessInterval(lower, upper)", with both bounds in the debug number form.
void write_debug_value(std::string& out, RobustnessInterval value) {
  out += "RobustnessInterval(";
  write_debug_number(out, value.lower);
  out += ", ";
  write_debug_number(out, value.upper);
  out += ')';
}

// These wrappers build a fresh string and pass it to the matching writer.
std::string plain_number(double value) {
  std::string s;
  write_plain_number(s, value);
  return s;
}
std::string debug_number(double value) {
  std::string s;
  write_debug_number(s, value);
  return s;
}
std::string debug_duration(Duration d) {
  std::string s;
  write_debug_duration(s, d);
  return s;
}

}  // namespace korvo
