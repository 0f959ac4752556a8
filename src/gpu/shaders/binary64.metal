#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Binary64 in software, held as its 64-bit pattern; round to nearest, ties to
// even, subnormals kept, the results bit for bit those of IEEE arithmetic.
// ---------------------------------------------------------------------------

constant ulong QV_G64_FRACTION = 0x000FFFFFFFFFFFFFul;
constant ulong QV_G64_HIDDEN = 0x0010000000000000ul;
constant ulong QV_G64_SIGN = 0x8000000000000000ul;
constant ulong QV_G64_INFINITY = 0x7FF0000000000000ul;
constant ulong QV_G64_NAN = 0x7FF8000000000000ul;
constant ulong QV_G64_ONE = 0x3FF0000000000000ul;

inline uint qv_g64_clz(ulong v) { return uint(clz(v)); }

// Shifted right, any bit shifted out kept in the lowest bit.
inline ulong qv_g64_shift_jam(ulong v, long distance) {
  if (distance <= 0) {
    return v;
  }
  if (distance >= 63) {
    return v != 0 ? 1ul : 0ul;
  }
  ulong lost = v & ((1ul << ulong(distance)) - 1ul);
  return (v >> ulong(distance)) | (lost != 0 ? 1ul : 0ul);
}

// `sig` has its leading bit at 62 (or is smaller for a subnormal result);
// the value is sig * 2^(exp - 1023 - 61).
inline ulong qv_g64_round_pack(ulong sign, long exp, ulong sig) {
  ulong round_bits = sig & 0x3FFul;
  if (exp < 0) {
    sig = qv_g64_shift_jam(sig, -exp);
    exp = 0;
    round_bits = sig & 0x3FFul;
  } else if (exp > 0x7FD || (exp == 0x7FD && sig + 0x200ul >= 0x8000000000000000ul)) {
    return (sign << 63) | QV_G64_INFINITY;
  }
  sig = (sig + 0x200ul) >> 10;
  if (round_bits == 0x200ul) {
    sig &= ~1ul;
  }
  if (sig == 0) {
    exp = 0;
  }
  return (sign << 63) + (ulong(exp) << 52) + sig;
}

// qv_g64_round_pack where the value lands inside the normal range, not near
// its top: no subnormal shift, no overflow, and round to nearest even as one
// addition (half an ulp less one, plus the kept lowest bit) instead of a
// branch on the tie. The rest goes to qv_g64_round_pack.
inline ulong qv_g64_pack(ulong sign, long exp, ulong sig) {
  if (ulong(exp) <= 0x7FCul) {
    return (sign << 63) + (ulong(exp) << 52) + ((sig + 0x1FFul + ((sig >> 10) & 1ul)) >> 10);
  }
  return qv_g64_round_pack(sign, exp, sig);
}

inline bool qv_g64_is_nan(ulong a) { return (a & ~QV_G64_SIGN) > QV_G64_INFINITY; }

// The significand with its hidden bit and the exponent of a finite non-zero
// value, normalised so that the hidden bit is at 52.
inline void qv_g64_unpack(ulong a, thread long& exp, thread ulong& sig) {
  exp = long((a >> 52) & 0x7FFul);
  sig = a & QV_G64_FRACTION;
  if (exp == 0) {
    uint shift = qv_g64_clz(sig) - 11;
    sig <<= ulong(shift);
    exp = 1 - long(shift);
  } else {
    sig |= QV_G64_HIDDEN;
  }
}

// Every case but two normal values of one sign.
inline ulong qv_g64_add_general(ulong a, ulong b) {
  if (qv_g64_is_nan(a) || qv_g64_is_nan(b)) {
    return QV_G64_NAN;
  }
  ulong mag_a = a & ~QV_G64_SIGN;
  ulong mag_b = b & ~QV_G64_SIGN;
  if (mag_a == QV_G64_INFINITY || mag_b == QV_G64_INFINITY) {
    if (mag_a == QV_G64_INFINITY && mag_b == QV_G64_INFINITY && (a >> 63) != (b >> 63)) {
      return QV_G64_NAN;
    }
    return mag_a == QV_G64_INFINITY ? a : b;
  }
  if (mag_a == 0 && mag_b == 0) {
    return a & b;  // -0 only when both are -0
  }
  if (mag_a == 0) {
    return b;
  }
  if (mag_b == 0) {
    return a;
  }
  if (mag_a < mag_b) {
    ulong t = a;
    a = b;
    b = t;
  }
  ulong sign = a >> 63;
  bool subtract = (a >> 63) != (b >> 63);
  long exp_a = long((a >> 52) & 0x7FFul);
  long exp_b = long((b >> 52) & 0x7FFul);
  ulong sig_a = a & QV_G64_FRACTION;
  ulong sig_b = b & QV_G64_FRACTION;
  if (exp_a == 0) { exp_a = 1; } else { sig_a |= QV_G64_HIDDEN; }
  if (exp_b == 0) { exp_b = 1; } else { sig_b |= QV_G64_HIDDEN; }
  sig_a <<= 9;
  sig_b = qv_g64_shift_jam(sig_b << 9, exp_a - exp_b);
  ulong sig = subtract ? sig_a - sig_b : sig_a + sig_b;
  if (sig == 0) {
    return 0;  // an exact cancellation is +0
  }
  long shift = long(qv_g64_clz(sig)) - 1;
  return qv_g64_round_pack(sign, exp_a - shift, sig << ulong(shift));
}

inline ulong qv_g64_add(ulong a, ulong b) {
  // The common case first: two normal values below the top two binades, of
  // any signs and exponents, so that the sum cannot overflow; a difference
  // that cancels to zero or leaves the normal range goes on.
  ulong field_a = (a >> 52) & 0x7FFul;
  ulong field_b = (b >> 52) & 0x7FFul;
  if (max(field_a - 1ul, field_b - 1ul) < 0x7FCul) {
    // The magnitudes doubled (the sign shifted out): their order is the
    // values' order by magnitude, their top eleven bits the fields.
    ulong mag_a = a << 1;
    ulong mag_b = b << 1;
    ulong big = max(mag_a, mag_b);
    ulong small = min(mag_a, mag_b);
    ulong field_big = big >> 53;
    ulong opposite = 0ul - ((a ^ b) >> 63);  // all ones for opposite signs
    // Masks and minima, not selects: in a long sum which operand is larger,
    // whether the signs differ and whether the sum carries change from one
    // addition to the next, and a compiler turns selects into branches on
    // them, mostly mispredicted.
    ulong b_larger = 0ul - ulong(mag_a < mag_b);
    ulong sign = (a ^ ((a ^ b) & b_larger)) & QV_G64_SIGN;
    ulong distance = min(field_big - (small >> 53), 63ul);
    // The significands with the hidden bit at 61.
    ulong sig_big = ((big << 8) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul;
    ulong sig_small = ((small << 8) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul;
    // A bit shifted out is kept sticky: shifted back, the kept bits differ.
    // Shifted by at most one place nothing is lost, so a difference that
    // cancels is exact.
    ulong kept = sig_small >> distance;
    kept |= (kept << distance) != sig_small ? 1ul : 0ul;
    // Subtracted for opposite signs: the two's complement of `kept`.
    ulong sum = sig_big + ((kept ^ opposite) - opposite);
    // The leading bit back at 62: a carry leaves it there, a difference
    // moves it down two places at most unless the exponents are within
    // one. Those two read off the top bits; only a deeper cancellation
    // counts leading zeros (slow on processors without an instruction for
    // it).
    ulong shift = 2ul - min(sum >> 61, 2ul);
    if (sum < 0x1000000000000000ul) {
      if (sum == 0) {
        return 0;  // an exact cancellation is +0
      }
      shift = ulong(qv_g64_clz(sum)) - 1ul;
    }
    if (shift <= field_big) {
      sum <<= shift;
      return sign + ((field_big - shift) << 52) + ((sum + 0x1FFul + ((sum >> 10) & 1ul)) >> 10);
    }
  }
  return qv_g64_add_general(a, b);
}

// qv_g64_add where neither operand has its sign set, as in a sum of shares
// that are +0 or positive: compared as patterns, the larger is then the
// larger value, and one test on its field leaves the rest (a sign set, a
// NaN or infinity, the top two binades, both operands below the normal
// range) to qv_g64_add. The smaller may be zero or subnormal. Without signs
// the sum only carries: no masks for a difference, no sign to choose.
inline ulong qv_g64_add_nonnegative_apart(ulong a, ulong b) {
  ulong big = max(a, b);
  ulong small = min(a, b);
  ulong field_big = big >> 52;
  if (field_big - 1ul >= 0x7FCul) {
    return qv_g64_add(a, b);
  }
  ulong field_small = small >> 52;
  ulong normal_small = ulong(field_small != 0);
  ulong distance = min(field_big - max(field_small, 1ul), 63ul);
  // The significands with the hidden bit at 61 (none for a subnormal or
  // zero, whose exponent is that of the smallest normal binade).
  ulong sig_big = ((big << 9) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul;
  ulong sig_small = ((small << 9) & 0x1FFFFFFFFFFFFE00ul) | (normal_small << 61);
  ulong kept = sig_small >> distance;
  kept |= (kept << distance) != sig_small ? 1ul : 0ul;
  ulong sum = sig_big + kept;
  // The leading bit to 62: a carry put it there, otherwise it is at 61.
  ulong shift = 1ul - (sum >> 62);
  sum <<= shift;
  return ((field_big - shift) << 52) + ((sum + 0x1FFul + ((sum >> 10) & 1ul)) >> 10);
}

// The same sum, two normal operands at most nine binades apart first, as
// most of a running sum's terms are: the smaller's shift then drops none of
// its bits (the nine below them are clear), so no sticky bit is needed. The
// rest goes to qv_g64_add_nonnegative_apart; this part is small enough to
// be inlined into a loop of sums.
__attribute__((always_inline)) inline ulong qv_g64_add_nonnegative(ulong a, ulong b) {
  ulong big = max(a, b);
  ulong small = min(a, b);
  ulong field_big = big >> 52;
  ulong field_small = small >> 52;
  ulong near = field_big - field_small;
  if ((near <= 9ul) & (field_small != 0ul) & (field_big - 1ul < 0x7FCul)) {
    ulong sum = (((big << 9) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul) +
                ((((small << 9) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul) >> near);
    ulong shift = 1ul - (sum >> 62);
    sum <<= shift;
    return ((field_big - shift) << 52) + ((sum + 0x1FFul + ((sum >> 10) & 1ul)) >> 10);
  }
  return qv_g64_add_nonnegative_apart(a, b);
}

// A running sum taken one term at a time in a given order, each step's
// bits those of qv_g64_add_nonnegative(term, sum), for a long sum on one
// lane whose steps otherwise wait on each other's packing and rounding. A
// positive normal sum is kept as its field and its significand with the
// hidden bit (`field` 0: `sig` holds the sum's pattern). A term without a
// sign no higher than the sum's binade (a subnormal one or +0 counted in the
// lowest, without the hidden bit) is added as the significand's whole units it
// covers, plus one where the bits below them are above half a unit; that is
// the step's rounding to nearest whenever the new significand stays below
// 2^53 (the exact sum then lies inside the sum's binade, whose unit is that
// significand's) and the bits below are not exactly half (the tie, which
// depends on the result's last bit). A term further below than 63 binades
// is below half a unit: the clamped shift leaves nothing, correctly. The
// rest (a carry into the next binade, a tie, a term above the sum's binade,
// a sign, a NaN or infinity, a sum that is not a positive normal) takes the
// packed addition, and the sum is unpacked again.
inline void qv_g64_sum_unpack(ulong p, thread ulong& field, thread ulong& sig) {
  ulong f = p >> 52;  // above 0x7FF when the sign is set
  if (f - 1ul < 0x7FEul) {
    field = f;
    sig = (p & QV_G64_FRACTION) | QV_G64_HIDDEN;
  } else {
    field = 0;
    sig = p;
  }
}

inline ulong qv_g64_sum_value(ulong field, ulong sig) { return field == 0 ? sig : ((field - 1ul) << 52) + sig; }

__attribute__((always_inline)) inline void qv_g64_sum_add(thread ulong& field, thread ulong& sig, ulong term) {
  ulong f = term >> 52;
  ulong normal = ulong(f != 0ul);
  f = max(f, 1ul);
  ulong distance = min(field - f, 63ul);
  ulong m = (term & QV_G64_FRACTION) | (normal << 52);
  ulong below = (m << (63ul - distance)) << 1;  // the bits shifted out, at the top
  ulong next = sig + (m >> distance) + ulong(below > QV_G64_SIGN);
  if ((f - 1ul < field) & (below != QV_G64_SIGN) & (next < (QV_G64_HIDDEN << 1))) {
    sig = next;
    return;
  }
  qv_g64_sum_unpack(qv_g64_add_nonnegative(term, qv_g64_sum_value(field, sig)), field, sig);
}

inline ulong qv_g64_sub(ulong a, ulong b) { return qv_g64_add(a, b ^ QV_G64_SIGN); }

// a + b, and in `term` the compensation term of a compensated sum that
// adds b to a: (p - t) + q with p the operand larger in magnitude (a where
// neither is a NaN and |b| <= |a|), q the other, t the rounded sum. Where
// nothing overflows that term is exactly the sum's rounding error,
// (a + b) - t, +0 where there is none; for two normal operands at most 63
// binades apart, with a normal sum and error, it is read off the exact sum
// instead of taken by two more additions, both of which cancel (the
// general routine's road). Every other input takes the additions.
inline ulong qv_g64_two_sum(ulong a, ulong b, thread ulong& term) {
  ulong field_a = (a >> 52) & 0x7FFul;
  ulong field_b = (b >> 52) & 0x7FFul;
  if (max(field_a - 1ul, field_b - 1ul) < 0x7FCul) {
    ulong mag_a = a << 1;
    ulong mag_b = b << 1;
    ulong big = max(mag_a, mag_b);
    ulong small = min(mag_a, mag_b);
    ulong field_big = big >> 53;
    ulong gap = field_big - (small >> 53);
    ulong opposite = 0ul - ((a ^ b) >> 63);
    ulong b_larger = 0ul - ulong(mag_a < mag_b);
    ulong sign = (a ^ ((a ^ b) & b_larger)) & QV_G64_SIGN;
    ulong distance = min(gap, 63ul);
    // The significands with the hidden bit at 61 and nine clear bits
    // below, so that what the alignment shifts out of the smaller leaves at
    // least ten clear bits at the bottom of `lo`.
    ulong sig_big = ((big << 8) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul;
    ulong sig_small = ((small << 8) & 0x1FFFFFFFFFFFFE00ul) | 0x2000000000000000ul;
    // The exact sum as two words, hi above lo; a difference borrows from hi
    // where lo is not zero.
    ulong lo = (sig_small << (63ul - distance)) << 1ul;
    ulong borrow = opposite & ulong(lo != 0);
    ulong hi = sig_big + (((sig_small >> distance) ^ opposite) - opposite) - borrow;
    lo = (lo ^ opposite) - opposite;
    // The leading bit to 62 of `high`: lo is not zero only where the
    // exponents are ten or more apart and the shift is at most two.
    ulong shift = ulong(qv_g64_clz(hi)) - 1ul;
    ulong high = (hi << shift) | ((lo >> 1) >> (63ul - shift));
    ulong low = lo << shift;
    // Rounded up above half an ulp, and at half to even.
    ulong rest = high & 0x3FFul;
    ulong up = ulong(rest > 0x200ul) | (ulong(rest == 0x200ul) & (ulong(low != 0) | ((high >> 10) & 1ul)));
    ulong sum = sign + ((field_big - shift) << 52) + (high >> 10) + up;
    // The error: the bits below the kept ones (lo's lowest ten are clear,
    // so one word holds them), less an ulp where the sum rounded up, which
    // gives it the other sign. Its leading bit sets its exponent; it has
    // at most 53 significant bits, so the shift to normalise it drops none.
    ulong below = (rest << 54) | (low >> 10);
    ulong flip = 0ul - up;
    ulong magnitude = (below ^ flip) - flip;
    ulong lead = ulong(qv_g64_clz(magnitude));
    long error_field = long(field_big) - long(shift) - long(lead) - 52;
    if (gap <= 63ul && hi != 0 && shift <= field_big && (magnitude == 0 || error_field >= 1)) {
      term = magnitude == 0 ? 0ul
                            : (sign ^ (flip & QV_G64_SIGN)) + (ulong(error_field - 1) << 52) +
                                  ((magnitude << lead) >> 11);
      return sum;
    }
  }
  ulong t = qv_g64_add(a, b);
  ulong abs_a = a & ~QV_G64_SIGN;
  ulong abs_b = b & ~QV_G64_SIGN;
  ulong larger = 0ul - (ulong(abs_b <= abs_a) & ulong(abs_a <= QV_G64_INFINITY));
  ulong swap = (a ^ b) & ~larger;
  term = qv_g64_add(qv_g64_sub(a ^ swap, t), b ^ swap);
  return t;
}

inline ulong qv_g64_abs(ulong a) { return a & ~QV_G64_SIGN; }

// |a - b|. Between two positive normal values, the general subtraction's
// steps without its branches on which is larger.
inline ulong qv_g64_abs_difference(ulong a, ulong b) {
  ulong field_a = a >> 52;  // above 0x7FE also when the sign is set
  ulong field_b = b >> 52;
  if (field_a - 1ul >= 0x7FEul || field_b - 1ul >= 0x7FEul) {
    return qv_g64_abs(qv_g64_sub(a, b));
  }
  ulong big = max(a, b);
  ulong small = min(a, b);
  ulong field_big = max(field_a, field_b);
  ulong distance = min(field_big - min(field_a, field_b), 63ul);
  ulong sig_big = ((big & QV_G64_FRACTION) | QV_G64_HIDDEN) << 9;
  ulong sig_small = ((small & QV_G64_FRACTION) | QV_G64_HIDDEN) << 9;
  ulong lost = sig_small & ((1ul << distance) - 1ul);
  ulong sig = sig_big - ((sig_small >> distance) | (lost != 0 ? 1ul : 0ul));
  if (sig == 0) {
    return 0;
  }
  long shift = long(qv_g64_clz(sig)) - 1;
  return qv_g64_pack(0, long(field_big) - shift, sig << ulong(shift));
}

// The high and low words of a * b: one wide multiplication on the
// processors that have it, where four half-word products and their carries
// took a dozen instructions.
inline void qv_g64_mul_wide(ulong a, ulong b, thread ulong& high, thread ulong& low) {
  high = mulhi(a, b);
  low = a * b;
}

inline ulong qv_g64_mul(ulong a, ulong b) {
  ulong sign = (a ^ b) >> 63;
  ulong field_a = (a >> 52) & 0x7FFul;
  ulong field_b = (b >> 52) & 0x7FFul;
  if (field_a - 1ul < 0x7FEul && field_b - 1ul < 0x7FEul) {
    // Two normal values, the common case: no unpacking of subnormals and
    // no tests for zeros, infinities and NaNs.
    ulong high, low;
    qv_g64_mul_wide(((a & QV_G64_FRACTION) | QV_G64_HIDDEN) << 10, ((b & QV_G64_FRACTION) | QV_G64_HIDDEN) << 11,
                    high, low);
    ulong sig = high | (low != 0 ? 1ul : 0ul);
    ulong below = (sig >> 62) ^ 1ul;
    return qv_g64_pack(sign, long(field_a + field_b) - 0x3FF - long(below), sig << below);
  }
  if (qv_g64_is_nan(a) || qv_g64_is_nan(b)) {
    return QV_G64_NAN;
  }
  ulong mag_a = a & ~QV_G64_SIGN;
  ulong mag_b = b & ~QV_G64_SIGN;
  if (mag_a == QV_G64_INFINITY || mag_b == QV_G64_INFINITY) {
    if (mag_a == 0 || mag_b == 0) {
      return QV_G64_NAN;
    }
    return (sign << 63) | QV_G64_INFINITY;
  }
  if (mag_a == 0 || mag_b == 0) {
    return sign << 63;
  }
  long exp_a, exp_b;
  ulong sig_a, sig_b;
  qv_g64_unpack(a, exp_a, sig_a);
  qv_g64_unpack(b, exp_b, sig_b);
  long exp = exp_a + exp_b - 0x3FF;
  ulong high, low;
  qv_g64_mul_wide(sig_a << 10, sig_b << 11, high, low);
  ulong sig = high | (low != 0 ? 1ul : 0ul);
  // Normalised without a branch: whether the product carries is a coin toss.
  ulong below = (sig >> 62) ^ 1ul;
  exp -= long(below);
  sig <<= below;
  return qv_g64_round_pack(sign, exp, sig);
}

inline ulong qv_g64_div(ulong a, ulong b) {
  ulong sign = (a ^ b) >> 63;
  if (qv_g64_is_nan(a) || qv_g64_is_nan(b)) {
    return QV_G64_NAN;
  }
  ulong mag_a = a & ~QV_G64_SIGN;
  ulong mag_b = b & ~QV_G64_SIGN;
  if (mag_a == QV_G64_INFINITY) {
    return mag_b == QV_G64_INFINITY ? QV_G64_NAN : ((sign << 63) | QV_G64_INFINITY);
  }
  if (mag_b == QV_G64_INFINITY) {
    return sign << 63;
  }
  if (mag_b == 0) {
    return mag_a == 0 ? QV_G64_NAN : ((sign << 63) | QV_G64_INFINITY);
  }
  if (mag_a == 0) {
    return sign << 63;
  }
  long exp_a, exp_b;
  ulong sig_a, sig_b;
  qv_g64_unpack(a, exp_a, sig_a);
  qv_g64_unpack(b, exp_b, sig_b);
  long exp = exp_a - exp_b + 0x3FE;
  if (sig_a < sig_b) {
    exp -= 1;
    sig_a <<= 1;
  }
  // 63 quotient bits of sig_a / sig_b, the leading one at 62: the first by
  // one word division, then eleven at a time (the remainder is below the
  // divisor, under 2^53, so eleven more bits stay inside the word).
  ulong quotient = sig_a / sig_b;
  ulong remainder = sig_a % sig_b;
  for (uint done = 0; done < 62;) {
    uint step = min(62u - done, 11u);
    ulong shifted = remainder << ulong(step);
    quotient = (quotient << ulong(step)) | (shifted / sig_b);
    remainder = shifted % sig_b;
    done += step;
  }
  if (remainder != 0) {
    quotient |= 1ul;
  }
  return qv_g64_round_pack(sign, exp, quotient);
}

// A count as binary64, rounded to nearest (exact below 2^53).
inline ulong qv_g64_from_count(ulong v) {
  if (v == 0) {
    return 0;
  }
  uint leading = qv_g64_clz(v);
  // The leading one at 62; a bit shifted out at the top is kept sticky.
  ulong sig = leading == 0 ? ((v >> 1) | (v & 1ul)) : v << ulong(leading - 1);
  return qv_g64_round_pack(0, 1085 - long(leading), sig);
}

// The largest count qv_g64_div_small_count takes.
constant uint QV_G64_SMALL_COUNT = 1024;

// a / k for a normal a and a count k from 2 to QV_G64_SMALL_COUNT, given
// reciprocal = (2^64 - 1) / k. The significand shifted to fill the word
// still leaves its quotient by k the 54 bits the rounding needs; the high
// word of its product with the reciprocal is that quotient or one below.
inline ulong qv_g64_div_small_count(ulong a, uint k, ulong reciprocal) {
  ulong field = (a >> 52) & 0x7FFul;
  ulong x = ((a & QV_G64_FRACTION) | QV_G64_HIDDEN) << 11;
  ulong q, low;
  qv_g64_mul_wide(x, reciprocal, q, low);
  ulong r = x - q * ulong(k);
  // A mask, not a select: whether the product fell one short is a coin
  // toss from one row to the next, and a compiler made the select a branch.
  ulong under = 0ul - ulong(r >= ulong(k));
  q -= under;
  r -= under & ulong(k);
  // With 2^p <= k < 2^(p+1), x in [2^63, 2^64) puts q's leading one at
  // 62 - p or 63 - p: one bit of q tells which. p comes from k's float
  // (exact up to 2^24) beside the product, not after it as a count of q's
  // leading zeros would.
  uint p = (as_type<uint>(float(k)) >> 23) - 127u;
  uint lead = p + 1u - uint(q >> ulong(63u - p));
  ulong kept = (q << ulong(lead - 1)) | (r != 0 ? 1ul : 0ul);
  return qv_g64_pack(a >> 63, long(field) - 1 - long(lead), kept);
}

// a / k for a count k of at least 1: the quotient's bits by three word
// divisions instead of one step per bit, rounded as a / double(k) is.
inline ulong qv_g64_div_count(ulong a, uint k) {
  ulong field = (a >> 52) & 0x7FFul;
  if (k == 1 || field == 0x7FFul || (a & ~QV_G64_SIGN) == 0) {
    return k == 1 && !qv_g64_is_nan(a) ? a : qv_g64_div(a, qv_g64_from_count(k));
  }
  if (field != 0 && k <= QV_G64_SMALL_COUNT) {
    return qv_g64_div_small_count(a, k, 0xFFFFFFFFFFFFFFFFul / ulong(k));
  }
  long exp;
  ulong sig;
  qv_g64_unpack(a, exp, sig);
  ulong divisor = ulong(k);
  // sig * 2^64 / k as three quotient words of 64, 32 and 32 bits.
  ulong q1 = sig / divisor;
  ulong r = sig % divisor;
  ulong q2 = (r << 32) / divisor;
  r = (r << 32) % divisor;
  ulong q3 = (r << 32) / divisor;
  r = (r << 32) % divisor;
  // q = q1 * 2^64 + q2 * 2^32 + q3, below 2^117; keep its top 63 bits.
  ulong high = q1;
  ulong low = (q2 << 32) | q3;
  uint lead = high != 0 ? qv_g64_clz(high) : 64 + qv_g64_clz(low);
  // Bit position of the leading one, counted from the bottom of low.
  long top = 127 - long(lead);
  long drop = top - 62;  // bits below the kept 63
  ulong kept;
  bool lost = r != 0;
  if (drop >= 64) {
    kept = high >> ulong(drop - 64);
    lost = lost || low != 0 || (high & ((1ul << ulong(drop - 64)) - 1ul)) != 0;
  } else if (drop > 0) {
    kept = (high << ulong(64 - drop)) | (low >> ulong(drop));
    lost = lost || (low & ((1ul << ulong(drop)) - 1ul)) != 0;
  } else {
    kept = low << ulong(-drop);
  }
  if (lost) {
    kept |= 1ul;
  }
  // value = q * 2^(exp - 1075 - 64); kept = q * 2^-drop, the one at 62.
  return qv_g64_round_pack(a >> 63, exp - 1075 - 64 + drop + 1084, kept);
}

// a <= b for values that are not NaN.
inline bool qv_g64_less_equal(ulong a, ulong b) {
  if ((a & ~QV_G64_SIGN) == 0 && (b & ~QV_G64_SIGN) == 0) {
    return true;
  }
  bool neg_a = (a >> 63) != 0, neg_b = (b >> 63) != 0;
  if (neg_a != neg_b) {
    return neg_a;
  }
  return neg_a ? a >= b : a <= b;
}

// A signed integer as binary64, rounded to nearest, ties to even.
inline ulong qv_g64_from_i64(long v) {
  ulong magnitude = v < 0 ? 0ul - ulong(v) : ulong(v);
  ulong bits = qv_g64_from_count(magnitude);
  return v < 0 ? (bits | QV_G64_SIGN) : bits;
}

// Truncated toward zero; false for infinities, NaNs and magnitudes outside
// the signed 64-bit range (-2^63 itself is inside).
inline bool qv_g64_to_i64(ulong a, thread long& out) {
  ulong field = (a >> 52) & 0x7FFul;
  ulong fraction = a & QV_G64_FRACTION;
  bool negative = (a >> 63) != 0;
  if (field == 0x7FFul) {
    return false;
  }
  long e = long(field) - 1023;
  if (field == 0 || e < 0) {
    out = 0;
    return true;
  }
  if (e > 63) {
    return false;
  }
  if (e == 63) {
    if (!negative || fraction != 0) {
      return false;
    }
    out = long(0x8000000000000000ul);
    return true;
  }
  ulong significand = fraction | QV_G64_HIDDEN;
  ulong magnitude = e >= 52 ? significand << ulong(e - 52) : significand >> ulong(52 - e);
  out = negative ? long(0ul - magnitude) : long(magnitude);
  return true;
}

// An exact integral value as a signed integer; false for anything else.
inline bool qv_g64_exact_i64(ulong a, thread long& out) {
  if (!qv_g64_to_i64(a, out)) {
    return false;
  }
  if ((a & ~QV_G64_SIGN) == 0) {
    return true;
  }
  long e = long((a >> 52) & 0x7FFul) - 1023;
  if (e < 0) {
    return false;
  }
  return e >= 52 || (a & ((1ul << ulong(52 - e)) - 1ul)) == 0;
}

// The C library's fmod, which is always exact: the remainder of a / b
// truncated, with the sign of a.
inline ulong qv_g64_fmod(ulong a, ulong b) {
  ulong mag_a = a & ~QV_G64_SIGN;
  ulong mag_b = b & ~QV_G64_SIGN;
  if (qv_g64_is_nan(a) || qv_g64_is_nan(b) || mag_a == QV_G64_INFINITY || mag_b == 0) {
    return QV_G64_NAN;
  }
  if (mag_b == QV_G64_INFINITY || mag_a == 0) {
    return a;
  }
  long exp_a, exp_b;
  ulong sig_a, sig_b;
  qv_g64_unpack(a, exp_a, sig_a);
  qv_g64_unpack(b, exp_b, sig_b);
  if (exp_a < exp_b) {
    return a;
  }
  // Doubling modulo the divisor, eleven bits a step: below 2^64 since the
  // divisor is below 2^53.
  long spread = exp_a - exp_b;
  ulong r = sig_a % sig_b;
  while (spread >= 11) {
    r = (r << 11) % sig_b;
    spread -= 11;
  }
  if (spread > 0) {
    r = (r << ulong(spread)) % sig_b;
  }
  ulong sign = a & QV_G64_SIGN;
  if (r == 0) {
    return sign;
  }
  long exp = exp_b;
  while (r < QV_G64_HIDDEN) {
    r <<= 1;
    exp -= 1;
  }
  if (exp >= 1) {
    return sign | (ulong(exp) << 52) | (r & QV_G64_FRACTION);
  }
  long shift = 1 - exp;
  return shift > 53 ? sign : (sign | (r >> ulong(shift)));
}

// base ^ exponent where the answer is an integer of at most 2^53 in
// magnitude, which every correctly rounded power gives exactly; false for
// every other power (a fractional or negative exponent, a base that is not
// an integer, a result past 2^53).
inline bool qv_g64_pow_exact(ulong base, ulong exponent, thread ulong& out) {
  long n = 0;
  // A NaN base is refused even for the exponent 0: the library gives 1
  // for a quiet NaN but a NaN for a signalling one.
  if (qv_g64_is_nan(base) || !qv_g64_exact_i64(exponent, n)) {
    return false;
  }
  if (n == 0) {
    out = QV_G64_ONE;
    return true;
  }
  if (n < 0) {
    return false;
  }
  bool odd = (n & 1) != 0;
  if ((base & ~QV_G64_SIGN) == 0) {
    out = odd ? base : 0ul;
    return true;
  }
  long b = 0;
  if (!qv_g64_exact_i64(base, b)) {
    return false;
  }
  bool negative = b < 0;
  ulong m = negative ? 0ul - ulong(b) : ulong(b);
  ulong sign = negative && odd ? QV_G64_SIGN : 0ul;
  if (m == 1) {
    out = QV_G64_ONE | sign;
    return true;
  }
  if (n > 53) {
    return false;
  }
  const ulong limit = 1ul << 53;
  ulong acc = 1;
  for (long k = 0; k < n; ++k) {
    if (acc > limit / m) {
      return false;
    }
    acc *= m;
    if (acc > limit) {
      return false;
    }
  }
  out = qv_g64_from_count(acc) | sign;
  return true;
}

// ---- toString of a float: the host's text of a binary64, the shortest
// digits that read back as the same value, in fixed notation (a whole value
// by its exact digits), NaN and the infinities by name.

// The longest such text: a sign, "0.", 307 zeros and 17 digits.
#define QV_G64_TEXT_BYTES 328u

// (hi, lo) over 2^s for 1 <= s < 128: the quotient (false where it passes
// 64 bits), whether the remainder is zero, and its order against 2^(s-1).
inline bool qv_g64_split(ulong hi, ulong lo, uint s, thread ulong& quotient, thread bool& zero, thread int& half) {
  ulong qh = 0, ql = 0, rh = 0, rl = 0;
  if (s >= 64u) {
    ql = hi >> (s - 64u);
    rh = s == 64u ? 0ul : hi & ((1ul << (s - 64u)) - 1ul);
    rl = lo;
  } else {
    ql = (lo >> s) | (hi << (64u - s));
    qh = hi >> s;
    rl = lo & ((1ul << s) - 1ul);
  }
  if (qh != 0) {
    return false;
  }
  quotient = ql;
  zero = rh == 0 && rl == 0;
  ulong hh = s - 1u >= 64u ? 1ul << (s - 65u) : 0ul;
  ulong hl = s - 1u >= 64u ? 0ul : 1ul << (s - 1u);
  half = rh != hh ? (rh < hh ? -1 : 1) : (rl == hl ? 0 : (rl < hl ? -1 : 1));
  return true;
}

// 10^j for j below 20, and the low words of 10^20 and 10^21 (their high
// words are 5 and 54).
constant ulong QV_G64_TEXT_TENS[22] = {
    1ul, 10ul, 100ul, 1000ul, 10000ul, 100000ul, 1000000ul, 10000000ul, 100000000ul, 1000000000ul,
    10000000000ul, 100000000000ul, 1000000000000ul, 10000000000000ul, 100000000000000ul,
    1000000000000000ul, 10000000000000000ul, 100000000000000000ul, 1000000000000000000ul,
    10000000000000000000ul, 0x6BC75E2D63100000ul, 0x35C9ADC5DEA00000ul};

// a * 10^j as (hi, lo) for a below 2^56 and j at most 21: below 2^126.
inline void qv_g64_times_tens(ulong a, uint j, thread ulong& hi, thread ulong& lo) {
  ulong p = QV_G64_TEXT_TENS[j];
  ulong top = j == 20u ? 5ul : (j == 21u ? 54ul : 0ul);
  lo = a * p;
  hi = mulhi(a, p) + a * top;
}

// Whether some whole N lies between lower and upper (over 2^s) times 10^j,
// the ends counted when inclusive: 1 where one does, with the least and
// greatest such N; 0 where none does; -1 where upper times 10^j over 2^s
// passes 64 bits. Neither 1 nor -1 turns off as j grows (N becomes 10N; the
// quotients only grow), so the least j that is not 0 is found by halving.
inline int qv_g64_fraction_fits(ulong lower, ulong upper, bool inclusive, uint s, uint j, thread ulong& low,
                                thread ulong& high) {
  ulong lh = 0, ll = 0, hh = 0, hl = 0, fl = 0, fh = 0;
  bool zl = false, zh = false;
  int half = 0;
  qv_g64_times_tens(upper, j, hh, hl);
  if (!qv_g64_split(hh, hl, s, fh, zh, half)) {
    return -1;
  }
  qv_g64_times_tens(lower, j, lh, ll);
  qv_g64_split(lh, ll, s, fl, zl, half);
  low = (inclusive && zl) ? fl : fl + 1ul;
  if (!inclusive && zh) {
    if (fh == 0) {
      return 0;
    }
    fh -= 1ul;
  }
  high = fh;
  return low <= fh ? 1 : 0;
}

// The decimal digits of x, most significant first. The count comes first,
// so each digit is written in place; eight digits at a time in two
// independent 32-bit runs of four, rather than one long chain of 64-bit
// divisions. The count from the bit length: bits * 1233 / 4096 is the
// count less one or the count itself, and one test against that power of
// ten settles which, rather than a chain of nineteen tests.
inline uint qv_g64_u64_digits(ulong x, thread uchar* out) {
  uint below = ((64u - qv_g64_clz(x)) * 1233u) >> 12;
  uint n = below + (x >= QV_G64_TEXT_TENS[below] ? 1u : 0u);
  n = n == 0u ? 1u : n;
  uint end = n;
  while (x >= 100000000ul) {
    uint chunk = uint(x % 100000000ul);
    x /= 100000000ul;
    uint a = chunk / 10000u, b = chunk % 10000u;
    for (uint k = 0; k < 4u; ++k) {
      out[end - 1u - k] = uchar('0' + b % 10u);
      b /= 10u;
      out[end - 5u - k] = uchar('0' + a % 10u);
      a /= 10u;
    }
    end -= 8u;
  }
  uint rest = uint(x);
  do {
    end -= 1u;
    out[end] = uchar('0' + rest % 10u);
    rest /= 10u;
  } while (end != 0);
  return n;
}

// The exact digits of m * 2^e (e >= 0), most significant first, in base
// 10^9 limbs: at most 309 digits.
inline uint qv_g64_whole_digits(ulong m, long e, thread uchar* out) {
  if (e <= 11) {
    return qv_g64_u64_digits(m << ulong(e), out);
  }
  ulong limbs[36];
  uint n = 0;
  while (m != 0) {
    limbs[n] = m % 1000000000ul;
    n += 1;
    m /= 1000000000ul;
  }
  while (e > 0) {
    long k = e < 29 ? e : 29;
    ulong carry = 0;
    for (uint i = 0; i < n; ++i) {
      ulong v = (limbs[i] << ulong(k)) + carry;
      limbs[i] = v % 1000000000ul;
      carry = v / 1000000000ul;
    }
    while (carry != 0 && n < 36u) {
      limbs[n] = carry % 1000000000ul;
      n += 1;
      carry /= 1000000000ul;
    }
    e -= k;
  }
  uint length = qv_g64_u64_digits(limbs[n - 1], out);
  for (uint i = n - 1; i > 0; --i) {
    ulong v = limbs[i - 1];
    for (uint k = 9; k > 0; --k) {
      out[length + k - 1] = uchar('0' + v % 10ul);
      v /= 10ul;
    }
    length += 9;
  }
  return length;
}

// The text into `out` (QV_G64_TEXT_BYTES bytes); false for a value whose
// shortest digits this does not find (below 2^-16 and not whole, where the
// scaled bounds pass 128 bits): the host's.
inline bool qv_g64_text(ulong bits, thread uchar* out, thread uint& length) {
  ulong magnitude = bits & 0x7FFFFFFFFFFFFFFFul;
  length = 0;
  if (magnitude > 0x7FF0000000000000ul) {
    out[0] = 'N'; out[1] = 'a'; out[2] = 'N';
    length = 3;
    return true;
  }
  if ((bits >> 63) != 0) {
    out[0] = '-';
    length = 1;
  }
  if (magnitude == 0x7FF0000000000000ul) {
    out[length] = 'i'; out[length + 1] = 'n'; out[length + 2] = 'f';
    length += 3;
    return true;
  }
  ulong fraction = magnitude & 0x000FFFFFFFFFFFFFul;
  long biased = long(magnitude >> 52);
  ulong m = biased == 0 ? fraction : (fraction | (1ul << 52));
  long e = biased == 0 ? -1074 : biased - 1075;
  if (m == 0) {
    out[length] = '0';
    length += 1;
    return true;
  }
  if (e >= 0) {
    length += qv_g64_whole_digits(m, e, out + length);
    return true;
  }
  long q = -e;
  if (q < 64 && (m & ((1ul << ulong(q)) - 1ul)) == 0) {
    length += qv_g64_u64_digits(m >> ulong(q), out + length);
    return true;
  }
  if (q > 68) {
    return false;
  }
  // The values that read back as this one lie between (4m - 2) and
  // (4m + 2) over 2^(q + 2), the lower gap half as wide above a power of
  // two, the ends included for an even m. The fewest fraction digits j with
  // a whole N in that interval times 10^j, and of those the N nearest the
  // value (ties to even).
  bool inclusive = (m & 1ul) == 0;
  ulong lower = 4ul * m - ((fraction == 0 && biased > 1) ? 1ul : 2ul);
  ulong upper = 4ul * m + 2ul;
  uint s = uint(q + 2);
  // The bounds are at least 3 apart over 2^s, so any j with 3 * 10^j above
  // 2^s fits (s * 1233 / 4096 is at most one below s * log10(2)): the top
  // of the search, at most 21 digits.
  uint top = (s * 1233u >> 12) + 2u;
  top = top < 21u ? top : 21u;
  uint first = 1u, last = top;
  ulong low = 0, high = 0;
  uint known = 0;
  int fits = 0;
  while (first < last) {
    uint mid = (first + last) / 2u;
    ulong l = 0, h = 0;
    int f = qv_g64_fraction_fits(lower, upper, inclusive, s, mid, l, h);
    if (f != 0) {
      last = mid;
      known = mid;
      fits = f;
      low = l;
      high = h;
    } else {
      first = mid + 1u;
    }
  }
  uint j = first;
  if (known != j) {
    fits = qv_g64_fraction_fits(lower, upper, inclusive, s, j, low, high);
  }
  if (fits != 1) {
    return false;
  }
  // Of the N that fit, the one nearest the value (ties to even).
  ulong xh = 0, xl = 0, fx = 0;
  bool zx = false;
  int half_x = 0;
  qv_g64_times_tens(4ul * m, j, xh, xl);
  qv_g64_split(xh, xl, s, fx, zx, half_x);
  ulong n = fx + ((half_x > 0 || (half_x == 0 && (fx & 1ul) != 0)) ? 1ul : 0ul);
  n = n < low ? low : (n > high ? high : n);
  uchar digits[24];
  uint count = qv_g64_u64_digits(n, digits);
  if (count <= j) {
    out[length] = '0';
    out[length + 1] = '.';
    length += 2;
    for (uint k = count; k < j; ++k) {
      out[length] = '0';
      length += 1;
    }
    for (uint k = 0; k < count; ++k) {
      out[length + k] = digits[k];
    }
    length += count;
  } else {
    for (uint k = 0; k < count - j; ++k) {
      out[length + k] = digits[k];
    }
    length += count - j;
    out[length] = '.';
    length += 1;
    for (uint k = count - j; k < count; ++k) {
      out[length] = digits[k];
      length += 1;
    }
  }
  return true;
}
