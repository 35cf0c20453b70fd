// The text forms of numbers, durations, strings and output values: the only places the core
// turns them into text. Each `write_` form appends to `out`.
#pragma once

#include <string>
#include <string_view>

#include "korvo/duration.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

// Plain number: shortest round-trip digits, positional, no exponent, integral values without a
// point (5.0 -> "5", 1e-7 -> "0.0000001").
void write_plain_number(std::string& out, double value);
// Debug number: the same digits with at least one fraction digit, exponent form below 1e-4 or
// from 1e16 on (5.0 -> "5.0", 1e16 -> "1e16", 0.00009 -> "9e-5").
void write_debug_number(std::string& out, double value);
// Debug duration: largest fitting unit, no trailing zeros ("1.5s", "250ms", "3µs", "0ns").
void write_debug_duration(std::string& out, Duration d);
// Debug string: double-quoted, with backslash escapes for quotes, backslashes, control and
// non-printable characters ("\u{hex}" for the latter).
void write_debug_string(std::string& out, std::string_view text);
// Debug character: single-quoted with the same escapes, a single quote escaped instead of a
// double quote ('x', '\'', '\n').
void write_debug_char(std::string& out, char32_t c);

// Debug form of an output value: true/false, a debug number, or "RobustnessInterval(lo, hi)".
void write_debug_value(std::string& out, bool value);
void write_debug_value(std::string& out, double value);
void write_debug_value(std::string& out, RobustnessInterval value);

// Convenience forms returning a new string (not for the per-sample path).
std::string plain_number(double value);
std::string debug_number(double value);
std::string debug_duration(Duration d);

}  // namespace korvo
