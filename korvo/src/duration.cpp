#include "korvo/duration.hpp"

#include <bit>
#include <cmath>

#include "korvo/stop.hpp"

namespace korvo {

void duration_overflow() { stop("overflow when adding durations"); }

Duration Duration::from_secs_f64(double value) {
  if (value < 0.0) stop("cannot convert float seconds to Duration: value is negative");
  // 2^64 exactly; every double at or above it is too big.
  constexpr double two_to_64 = 18446744073709551616.0;
  if (std::isnan(value) || !(value < two_to_64)) {
    stop("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased_exponent == 0 && mantissa == 0) return zero();  // +0 and -0
  int exponent;  // value == mantissa * 2^exponent exactly
  if (biased_exponent == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased_exponent - 1075;
  }
  if (exponent >= 0) return {mantissa << exponent, 0};  // integral; value < 2^64
  // Whole seconds and the fractional bits separately, so that no 128-bit division is needed:
  // value = whole + fraction / 2^shift, and fraction * 1e9 < 2^83 fits in 128 bits. Rounding
  // to the nearest nanosecond, ties to even, may carry into the seconds.
  __extension__ using u128 = unsigned __int128;
  const int shift = -exponent;
  if (shift < 64) {
    // The usual case (values from about 2^-11 s on): the fraction has fewer than 64 bits, so
    // the product's high word shifts in whole and the rounding bits lie in its low word.
    const std::uint64_t whole = mantissa >> shift;
    const std::uint64_t low_bits = (std::uint64_t{1} << shift) - 1;
    const u128 scaled = static_cast<u128>(mantissa & low_bits) * nanos_per_second;
    const auto lo = static_cast<std::uint64_t>(scaled);
    const auto hi = static_cast<std::uint64_t>(scaled >> 64);
    std::uint64_t nanos = (lo >> shift) | (hi << (64 - shift));
    const std::uint64_t remainder = lo & low_bits;
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
    if (nanos == nanos_per_second) return {whole + 1, 0};
    return {whole, static_cast<std::uint32_t>(nanos)};
  }
  // Below a second: the whole mantissa is fraction.
  if (shift >= 100) return zero();  // below half a nanosecond
  const u128 scaled = static_cast<u128>(mantissa) * nanos_per_second;
  const u128 remainder = scaled & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  std::uint64_t nanos = static_cast<std::uint64_t>(scaled >> shift);
  if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
  return {0, static_cast<std::uint32_t>(nanos)};
}

}  // namespace korvo
