#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Temporal texts: dates, local times, times, local datetimes and datetimes at
// a fixed offset read from ISO text, exactly as the host's constructors read
// them (one grammar on every road). One thread per row and no barriers. A row
// is an input tag (bits 0-1 the kind: 0 null, 1 text; bits 2-7 the
// constructor), a byte range of the payload, and eight output words in the
// temporal map kernels' record layout:
//   0 tag: 0 null, 1 date, 2 local time, 3 time, 4 local datetime,
//     5 datetime at a fixed offset, 7 invalid argument, 15 the host answers
//   1-2 epoch day / nanoseconds of day / UTC seconds (i64, low word first)
//   3 nanoseconds of second, or a time's offset; 4 a datetime's offset.
// A text the host's grammar rejects is an invalid argument, as it is there.
// Durations and datetimes in named zones ("...[Europe/Paris]") are the
// host's (tag 15).
// ---------------------------------------------------------------------------

struct QvTemporalTextArgs {
  ulong row_count;
};

constant uint QV_TT_DATE = 1;
constant uint QV_TT_LOCAL_TIME = 2;
constant uint QV_TT_TIME = 3;
constant uint QV_TT_LOCAL_DATETIME = 4;
constant uint QV_TT_DATETIME = 5;
constant uint QV_TT_INVALID = 7;
constant uint QV_TT_REFUSED = 15;

constant long QV_TT_NANOS_PER_SECOND = 1000000000;
constant long QV_TT_NANOS_PER_DAY = 86400000000000;
constant long QV_TT_MAX_OFFSET = 86399;
// The calendar's year bound for dates read from text.
constant long QV_TT_MAX_YEAR = 999999999;

inline bool qv_tt_digit(uchar c) { return c >= uchar('0') && c <= uchar('9'); }
inline long qv_tt_value(uchar c) { return long(c) - long('0'); }
inline bool qv_tt_sep(uchar c) {
  return c == uchar(':') || c == uchar(' ') || c == uchar('\t') || c == uchar('\n') || c == uchar('\r') ||
         c == uchar('\f') || c == uchar('\v');
}
inline bool qv_tt_all_digits(device const uchar* p, ulong b, ulong e) {
  for (ulong i = b; i < e; ++i)
    if (!qv_tt_digit(p[i])) return false;
  return true;
}
inline uchar qv_tt_lower(uchar c) { return (c >= uchar('A') && c <= uchar('Z')) ? uchar(c + 32) : c; }

inline long qv_tt_floor_div(long a, long b) {
  long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline bool qv_tt_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
inline long qv_tt_month_length(long y, long m) {
  if (m == 2) return qv_tt_leap(y) ? 29 : 28;
  return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}
inline long qv_tt_civil_days(long y, long m, long d) {
  y -= m <= 2 ? 1 : 0;
  long era = qv_tt_floor_div(y, 400);
  long yoe = y - era * 400;
  long mp = m > 2 ? m - 3 : m + 9;
  long doy = (153 * mp + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A calendar date "[+|-]Y...-MM-DD": the year is everything before the
// second-to-last hyphen; a month or day may also be "+D".
inline bool qv_tt_date(device const uchar* p, ulong b, ulong e, thread long& day) {
  ulong second = e;
  for (ulong i = e; i > b; --i)
    if (p[i - 1] == uchar('-')) {
      second = i - 1;
      break;
    }
  if (second == e || second == b) return false;
  ulong first = e;
  for (ulong i = second; i > b; --i)
    if (p[i - 1] == uchar('-')) {
      first = i - 1;
      break;
    }
  if (first == e) return false;
  if (first == b || second - first - 1 != 2 || e - second - 1 != 2) return false;
  ulong y0 = b;
  bool negative = false;
  if (p[y0] == uchar('+') || p[y0] == uchar('-')) {
    negative = p[y0] == uchar('-');
    ++y0;
  }
  if (y0 == first) return false;
  long year = 0;
  for (ulong i = y0; i < first; ++i) {
    if (!qv_tt_digit(p[i])) return false;
    year = year * 10 + qv_tt_value(p[i]);
    // Past the calendar's bound the date is rejected, however long the text.
    if (year > QV_TT_MAX_YEAR) return false;
  }
  if (negative) year = -year;
  long parts[2];
  for (uint k = 0; k < 2; ++k) {
    ulong at = k == 0 ? first + 1 : second + 1;
    if (p[at] == uchar('+') && qv_tt_digit(p[at + 1])) {
      parts[k] = qv_tt_value(p[at + 1]);
    } else if (qv_tt_digit(p[at]) && qv_tt_digit(p[at + 1])) {
      parts[k] = qv_tt_value(p[at]) * 10 + qv_tt_value(p[at + 1]);
    } else {
      return false;
    }
  }
  if (parts[0] < 1 || parts[0] > 12) return false;
  if (parts[1] < 1 || parts[1] > qv_tt_month_length(year, parts[0])) return false;
  day = qv_tt_civil_days(year, parts[0], parts[1]);
  return true;
}

// One or two digits at `at`, consumed.
inline bool qv_tt_take_1or2(device const uchar* p, thread ulong& at, ulong e, thread long& v) {
  if (at == e || !qv_tt_digit(p[at])) return false;
  v = qv_tt_value(p[at]);
  ++at;
  if (at < e && qv_tt_digit(p[at])) {
    v = v * 10 + qv_tt_value(p[at]);
    ++at;
  }
  return true;
}

// The first nine fraction digits as nanoseconds; further digits are dropped.
inline long qv_tt_fraction(device const uchar* p, ulong b, ulong e) {
  long v = 0;
  uint i = 0;
  for (; i < 9 && b + i < e; ++i) v = v * 10 + qv_tt_value(p[b + i]);
  for (; i < 9; ++i) v *= 10;
  return v;
}

// Seconds of the day and nanoseconds; the leap-second form keeps 59 seconds
// and adds a whole second to the nanoseconds.
inline bool qv_tt_make_clock(long h, long m, long s, long ns, bool leap, thread long& seconds, thread long& nanos) {
  if (h > 23 || m > 59 || s > (leap ? 60 : 59)) return false;
  if (s == 60) {
    seconds = h * 3600 + m * 60 + 59;
    nanos = ns + QV_TT_NANOS_PER_SECOND;
  } else {
    seconds = h * 3600 + m * 60 + s;
    nanos = ns;
  }
  return true;
}

inline bool qv_tt_colon_time(device const uchar* p, ulong b, ulong e, thread long& seconds, thread long& nanos) {
  ulong at = b;
  long h = 0, m = 0, s = 0;
  if (!qv_tt_take_1or2(p, at, e, h) || at == e || p[at] != uchar(':')) return false;
  ++at;
  if (!qv_tt_take_1or2(p, at, e, m)) return false;
  if (at == e) return qv_tt_make_clock(h, m, 0, 0, false, seconds, nanos);
  if (p[at] != uchar(':')) return false;
  ++at;
  if (!qv_tt_take_1or2(p, at, e, s)) return false;
  long ns = 0;
  if (at < e) {
    if (p[at] != uchar('.')) return false;
    ++at;
    if (at == e || !qv_tt_all_digits(p, at, e)) return false;
    ns = qv_tt_fraction(p, at, e);
  }
  return qv_tt_make_clock(h, m, s, ns, true, seconds, nanos);
}

inline bool qv_tt_basic_time(device const uchar* p, ulong b, ulong e, thread long& seconds, thread long& nanos) {
  ulong dot = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('.')) {
      dot = i;
      break;
    }
  const ulong n = dot - b;
  if (!qv_tt_all_digits(p, b, dot) || (n != 6 && n != 4 && n != 2)) return false;
  long ns = 0;
  if (dot != e) {
    const ulong f = e - dot - 1;
    if (n != 6 || f == 0 || f > 9 || !qv_tt_all_digits(p, dot + 1, e)) return false;
    ns = qv_tt_fraction(p, dot + 1, e);
  }
  long h = qv_tt_value(p[b]) * 10 + qv_tt_value(p[b + 1]);
  long m = n >= 4 ? qv_tt_value(p[b + 2]) * 10 + qv_tt_value(p[b + 3]) : 0;
  long s = n == 6 ? qv_tt_value(p[b + 4]) * 10 + qv_tt_value(p[b + 5]) : 0;
  return qv_tt_make_clock(h, m, s, ns, false, seconds, nanos);
}

inline bool qv_tt_local_time(device const uchar* p, ulong b, ulong e, thread long& seconds, thread long& nanos) {
  return qv_tt_colon_time(p, b, e, seconds, nanos) || qv_tt_basic_time(p, b, e, seconds, nanos);
}

// Nanoseconds of the day; the leap second at 23:59:60 is no time of day.
inline bool qv_tt_clock(long seconds, long nanos, thread long& clock) {
  clock = seconds * QV_TT_NANOS_PER_SECOND + nanos;
  return clock <= QV_TT_NANOS_PER_DAY - 1;
}

// A whole text as an offset: a sign (+, - or U+2212), two hour digits,
// separators, two minute digits, optionally separators and two second digits.
inline bool qv_tt_scan_offset(device const uchar* p, ulong b, ulong e, thread long& offset) {
  ulong at = b;
  long sign = 1;
  if (at < e && (p[at] == uchar('+') || p[at] == uchar('-'))) {
    sign = p[at] == uchar('-') ? -1 : 1;
    ++at;
  } else if (e - at >= 3 && p[at] == uchar(0xE2) && p[at + 1] == uchar(0x88) && p[at + 2] == uchar(0x92)) {
    sign = -1;
    at += 3;
  } else {
    return false;
  }
  if (e - at < 2 || !qv_tt_digit(p[at]) || !qv_tt_digit(p[at + 1])) return false;
  long hours = qv_tt_value(p[at]) * 10 + qv_tt_value(p[at + 1]);
  at += 2;
  while (at < e && qv_tt_sep(p[at])) ++at;
  if (e - at < 2 || p[at] < uchar('0') || p[at] > uchar('5') || !qv_tt_digit(p[at + 1])) return false;
  long minutes = qv_tt_value(p[at]) * 10 + qv_tt_value(p[at + 1]);
  at += 2;
  long secs = 0;
  if (at < e) {
    while (at < e && qv_tt_sep(p[at])) ++at;
    if (e - at != 2 || p[at] < uchar('0') || p[at] > uchar('5') || !qv_tt_digit(p[at + 1])) return false;
    secs = qv_tt_value(p[at]) * 10 + qv_tt_value(p[at + 1]);
  }
  offset = sign * (hours * 3600 + minutes * 60 + secs);
  return true;
}

// "+HHMM" or any fixed zone text ("UTC", "Z", an offset) within a day.
inline bool qv_tt_offset(device const uchar* p, ulong b, ulong e, thread long& offset) {
  const ulong n = e - b;
  if (n == 5 && (p[b] == uchar('+') || p[b] == uchar('-')) && qv_tt_all_digits(p, b + 1, e)) {
    if (p[b + 3] > uchar('5')) return false;
    long v = (qv_tt_value(p[b + 1]) * 10 + qv_tt_value(p[b + 2])) * 3600 +
             (qv_tt_value(p[b + 3]) * 10 + qv_tt_value(p[b + 4])) * 60;
    offset = p[b] == uchar('-') ? -v : v;
    return offset >= -QV_TT_MAX_OFFSET && offset <= QV_TT_MAX_OFFSET;
  }
  if ((n == 1 && qv_tt_lower(p[b]) == uchar('z')) ||
      (n == 3 && qv_tt_lower(p[b]) == uchar('u') && qv_tt_lower(p[b + 1]) == uchar('t') &&
       qv_tt_lower(p[b + 2]) == uchar('c'))) {
    offset = 0;
    return true;
  }
  return qv_tt_scan_offset(p, b, e, offset) && offset >= -QV_TT_MAX_OFFSET && offset <= QV_TT_MAX_OFFSET;
}

// The last '+' or '-' in [b, e); e when there is none.
inline ulong qv_tt_last_sign(device const uchar* p, ulong b, ulong e) {
  for (ulong i = e; i > b; --i)
    if (p[i - 1] == uchar('+') || p[i - 1] == uchar('-')) return i - 1;
  return e;
}

inline bool qv_tt_time(device const uchar* p, ulong b, ulong e, thread long& clock, thread long& offset) {
  long seconds = 0, nanos = 0;
  offset = 0;
  if (qv_tt_local_time(p, b, e, seconds, nanos)) return qv_tt_clock(seconds, nanos, clock);
  if (e > b && (p[e - 1] == uchar('Z') || p[e - 1] == uchar('z')))
    return qv_tt_local_time(p, b, e - 1, seconds, nanos) && qv_tt_clock(seconds, nanos, clock);
  const ulong sign = qv_tt_last_sign(p, b, e);
  if (sign == e) return false;
  return qv_tt_local_time(p, b, sign, seconds, nanos) && qv_tt_offset(p, sign, e, offset) &&
         qv_tt_clock(seconds, nanos, clock);
}

// A date, optionally 'T' and a local time; seconds since the epoch and the
// nanoseconds of the second.
inline bool qv_tt_local_datetime(device const uchar* p, ulong b, ulong e, thread long& seconds,
                                 thread long& nanos) {
  ulong t = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('T')) {
      t = i;
      break;
    }
  long day = 0;
  if (!qv_tt_date(p, b, t, day)) return false;
  long s = 0, ns = 0;
  if (t != e && !qv_tt_local_time(p, t + 1, e, s, ns)) return false;
  const long n = s * QV_TT_NANOS_PER_SECOND + ns;
  if (n > QV_TT_NANOS_PER_DAY - 1) return false;
  seconds = day * 86400 + n / QV_TT_NANOS_PER_SECOND;
  nanos = n % QV_TT_NANOS_PER_SECOND;
  return true;
}

inline void qv_tt_put_i64(device uint* out, long v) {
  out[1] = uint(ulong(v) & 0xffffffffu);
  out[2] = uint(ulong(v) >> 32);
}

// One datetime text; the record's tag.
inline uint qv_tt_datetime(device const uchar* p, ulong b, ulong e, device uint* out) {
  if (e > b && p[e - 1] == uchar(']')) return QV_TT_REFUSED;  // a named zone: the host's zone rules
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('[') || p[i] == uchar(']')) return QV_TT_INVALID;
  ulong t = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('T')) {
      t = i;
      break;
    }
  if (t == e) return QV_TT_INVALID;
  ulong local_end = e;
  long offset = 0;
  const bool zulu = p[e - 1] == uchar('Z') || p[e - 1] == uchar('z');
  if (zulu) {
    local_end = e - 1;
  } else {
    const ulong sign = qv_tt_last_sign(p, b, e);
    if (sign == e || sign < t || !qv_tt_offset(p, sign, e, offset)) return QV_TT_INVALID;
    local_end = sign;
  }
  long seconds = 0, nanos = 0;
  if (!qv_tt_local_datetime(p, b, local_end, seconds, nanos)) return QV_TT_INVALID;
  // A zero offset written as digits names a zone whose text differs from
  // "UTC", which no fixed-offset record carries: the host answers it.
  if (!zulu && offset == 0) return QV_TT_INVALID;
  qv_tt_put_i64(out, seconds - offset);
  out[3] = uint(nanos);
  out[4] = uint(int(offset));
  return QV_TT_DATETIME;
}

inline uint qv_tt_row(uint fn, device const uchar* p, ulong b, ulong e, device uint* out) {
  long first = 0, second = 0;
  switch (fn) {
    case 0:
      if (!qv_tt_date(p, b, e, first)) return QV_TT_INVALID;
      qv_tt_put_i64(out, first);
      return QV_TT_DATE;
    case 1: {
      long seconds = 0, nanos = 0;
      if (!qv_tt_local_time(p, b, e, seconds, nanos) || !qv_tt_clock(seconds, nanos, first)) return QV_TT_INVALID;
      qv_tt_put_i64(out, first);
      return QV_TT_LOCAL_TIME;
    }
    case 2:
      if (!qv_tt_time(p, b, e, first, second)) return QV_TT_INVALID;
      qv_tt_put_i64(out, first);
      out[3] = uint(int(second));
      return QV_TT_TIME;
    case 3:
      if (!qv_tt_local_datetime(p, b, e, first, second)) return QV_TT_INVALID;
      qv_tt_put_i64(out, first);
      out[3] = uint(second);
      return QV_TT_LOCAL_DATETIME;
    case 4: return qv_tt_datetime(p, b, e, out);
    default: return QV_TT_REFUSED;  // duration texts
  }
}

kernel void qv_temporal_text_program(device const uchar* tags [[buffer(0)]], device const uint* offsets [[buffer(1)]],
                                     device const uchar* payload [[buffer(2)]], device uint* output [[buffer(3)]],
                                     constant QvTemporalTextArgs& args [[buffer(4)]],
                                     uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  device uint* out = output + ulong(gid) * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  const uint tag = tags[gid];
  if ((tag & 3) == 0) return;
  out[0] = QV_TT_INVALID;
  if ((tag & 3) != 1) return;
  const ulong b = offsets[gid];
  const ulong e = offsets[gid + 1];
  if (e < b) return;
  const uint result = qv_tt_row(tag >> 2, payload, b, e, out);
  // A row that is not a value leaves no payload words behind.
  if (result == QV_TT_INVALID || result == QV_TT_REFUSED)
    for (uint i = 1; i < 8; ++i) out[i] = 0;
  out[0] = result;
}
