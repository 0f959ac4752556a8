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
//     5 datetime at a fixed offset, 7 invalid argument, 9 datetime in a
//     named zone, 15 the host answers
//   1-2 epoch day / nanoseconds of day / UTC seconds (i64, low word first)
//   3 nanoseconds of second, or a time's offset; 4 a datetime's offset, or
//     a named zone's index in the table.
// A text the host's grammar rejects is an invalid argument, as it is there.
// Datetimes in named zones ("...[Europe/Paris]") are placed through the
// table of the batch's zones the host appends to the payload, as the
// named-zone kernel's maps are. Durations come back as tag 6 (months, days,
// seconds, i64 pairs from word 1, then nanoseconds); 15: the host answers.
// ---------------------------------------------------------------------------

struct QvTemporalTextArgs {
  ulong row_count;
  uint table_start;
  uint table_end;
  uint zone_count;
  uint reserved;
};

constant uint QV_TT_DATE = 1;
constant uint QV_TT_LOCAL_TIME = 2;
constant uint QV_TT_TIME = 3;
constant uint QV_TT_LOCAL_DATETIME = 4;
constant uint QV_TT_DATETIME = 5;
constant uint QV_TT_INVALID = 7;
constant uint QV_TT_NAMED_DATETIME = 9;
constant uint QV_TT_REFUSED = 15;

constant long QV_TT_NANOS_PER_SECOND = 1000000000;
constant long QV_TT_NANOS_PER_DAY = 86400000000000;
// The days whose wall clocks the host places in a named zone: 1800-01-01 to 2200-12-31.
constant long QV_TT_NAMED_FIRST_DAY = -62091;
constant long QV_TT_NAMED_LAST_DAY = 84370;

inline bool qv_tt_digit(uchar c) { return c >= uchar('0') && c <= uchar('9'); }
inline long qv_tt_value(uchar c) { return long(c) - long('0'); }
inline bool qv_tt_all_digits(device const uchar* p, ulong b, ulong e) {
  for (ulong i = b; i < e; ++i)
    if (!qv_tt_digit(p[i])) return false;
  return true;
}
// The number of `n` digits at `at` inside [at, e); false when they are not all there.
inline bool qv_tt_number(device const uchar* p, ulong at, ulong n, ulong e, thread long& v) {
  if (at + n > e) return false;
  v = 0;
  for (ulong i = at; i < at + n; ++i) {
    if (!qv_tt_digit(p[i])) return false;
    v = v * 10 + qv_tt_value(p[i]);
  }
  return true;
}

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
inline bool qv_tt_calendar_day(long y, long m, long d, thread long& day) {
  if (m < 1 || m > 12 || d < 1 || d > qv_tt_month_length(y, m)) return false;
  day = qv_tt_civil_days(y, m, d);
  return true;
}
// The Monday of a week-year's first ISO week.
inline long qv_tt_week1_monday(long y) {
  const long j = qv_tt_civil_days(y, 1, 1);
  const long m = ((j + 3) % 7 + 7) % 7;  // 0 = Monday
  return m <= 3 ? j - m : j + 7 - m;
}
inline bool qv_tt_week_day(long y, long w, long d, thread long& day) {
  const long weeks = (qv_tt_week1_monday(y + 1) - qv_tt_week1_monday(y)) / 7;
  if (d < 1 || d > 7 || w < 1 || w > weeks) return false;
  day = qv_tt_week1_monday(y) + (w - 1) * 7 + (d - 1);
  return true;
}
inline bool qv_tt_ordinal_day(long y, long o, thread long& day) {
  if (o < 1 || o > (qv_tt_leap(y) ? 366 : 365)) return false;
  day = qv_tt_civil_days(y, 1, 1) + (o - 1);
  return true;
}

// The extended calendar form "[+|-]YYYY...-MM-DD" with 4 to 9 year digits:
// 1 a date, 0 not that shape, -1 that shape but no date (no other shape is
// then tried).
inline int qv_tt_extended_date(device const uchar* p, ulong b, ulong e, thread long& day) {
  ulong last = e;
  for (ulong i = e; i > b; --i)
    if (p[i - 1] == uchar('-')) {
      last = i - 1;
      break;
    }
  if (last == e || last == b) return 0;
  ulong before = e;
  for (ulong i = last; i > b; --i)
    if (p[i - 1] == uchar('-')) {
      before = i - 1;
      break;
    }
  if (before == e) return 0;
  long m = 0, d = 0;
  if (last - before - 1 != 2 || e - last - 1 != 2 || !qv_tt_number(p, before + 1, 2, e, m) ||
      !qv_tt_number(p, last + 1, 2, e, d))
    return 0;
  ulong y0 = b;
  bool negative = false;
  if (y0 < before && (p[y0] == uchar('+') || p[y0] == uchar('-'))) {
    negative = p[y0] == uchar('-');
    ++y0;
  }
  long y = 0;
  if (before - y0 < 4 || before - y0 > 9 || !qv_tt_number(p, y0, before - y0, e, y)) return 0;
  return qv_tt_calendar_day(negative ? -y : y, m, d, day) ? 1 : -1;
}

inline bool qv_tt_is(device const uchar* p, ulong b, ulong e, ulong i, uchar c) { return e - b > i && p[b + i] == c; }

// The shapes with a four-digit year: YYYY, YYYYMM, YYYYWww, YYYY-MM, YYYYDDD,
// YYYY-Www, YYYY-DDD, YYYYWwwD, YYYYMMDD, YYYY-MM-DD, YYYY-Www-D.
inline bool qv_tt_short_date(device const uchar* p, ulong b, ulong e, thread long& day) {
  long y = 0, a = 0, c = 0;
  if (!qv_tt_number(p, b, 4, e, y)) return false;
  const ulong n = e - b;
  switch (n) {
    case 4: return qv_tt_calendar_day(y, 1, 1, day);
    case 6: return qv_tt_number(p, b + 4, 2, e, a) && qv_tt_calendar_day(y, a, 1, day);
    case 7:
      if (qv_tt_is(p, b, e, 4, uchar('W')) && qv_tt_number(p, b + 5, 2, e, a)) return qv_tt_week_day(y, a, 1, day);
      if (qv_tt_is(p, b, e, 4, uchar('-')) && qv_tt_number(p, b + 5, 2, e, a)) return qv_tt_calendar_day(y, a, 1, day);
      return qv_tt_number(p, b + 4, 3, e, a) && qv_tt_ordinal_day(y, a, day);
    case 8:
      if (qv_tt_is(p, b, e, 4, uchar('-')) && qv_tt_is(p, b, e, 5, uchar('W')) && qv_tt_number(p, b + 6, 2, e, a))
        return qv_tt_week_day(y, a, 1, day);
      if (qv_tt_is(p, b, e, 4, uchar('-')) && qv_tt_number(p, b + 5, 3, e, a)) return qv_tt_ordinal_day(y, a, day);
      if (qv_tt_is(p, b, e, 4, uchar('W')) && qv_tt_number(p, b + 5, 2, e, a) && qv_tt_number(p, b + 7, 1, e, c))
        return qv_tt_week_day(y, a, c, day);
      return qv_tt_number(p, b + 4, 2, e, a) && qv_tt_number(p, b + 6, 2, e, c) && qv_tt_calendar_day(y, a, c, day);
    case 10:
      if (qv_tt_is(p, b, e, 4, uchar('-')) && qv_tt_is(p, b, e, 7, uchar('-')) && qv_tt_number(p, b + 5, 2, e, a) &&
          qv_tt_number(p, b + 8, 2, e, c))
        return qv_tt_calendar_day(y, a, c, day);
      if (qv_tt_is(p, b, e, 4, uchar('-')) && qv_tt_is(p, b, e, 5, uchar('W')) && qv_tt_is(p, b, e, 8, uchar('-')) &&
          qv_tt_number(p, b + 6, 2, e, a) && qv_tt_number(p, b + 9, 1, e, c))
        return qv_tt_week_day(y, a, c, day);
      return false;
    default: return false;
  }
}

inline bool qv_tt_date(device const uchar* p, ulong b, ulong e, thread long& day) {
  const int extended = qv_tt_extended_date(p, b, e, day);
  if (extended != 0) return extended > 0;
  return qv_tt_short_date(p, b, e, day);
}

// hh, hhmm, hh:mm, hhmmss or hh:mm:ss.
inline bool qv_tt_clock_fields(device const uchar* p, ulong b, ulong e, thread long& h, thread long& m, thread long& s,
                               thread bool& with_seconds) {
  m = 0;
  s = 0;
  with_seconds = false;
  if (!qv_tt_number(p, b, 2, e, h)) return false;
  switch (e - b) {
    case 2: return true;
    case 4: return qv_tt_number(p, b + 2, 2, e, m);
    case 5: return p[b + 2] == uchar(':') && qv_tt_number(p, b + 3, 2, e, m);
    case 6: with_seconds = true; return qv_tt_number(p, b + 2, 2, e, m) && qv_tt_number(p, b + 4, 2, e, s);
    case 8:
      with_seconds = true;
      return p[b + 2] == uchar(':') && p[b + 5] == uchar(':') && qv_tt_number(p, b + 3, 2, e, m) &&
             qv_tt_number(p, b + 6, 2, e, s);
    default: return false;
  }
}

// Nanoseconds since midnight; a fraction of one to nine digits follows seconds only.
inline bool qv_tt_local_time(device const uchar* p, ulong b, ulong e, thread long& clock) {
  ulong dot = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('.')) {
      dot = i;
      break;
    }
  long h = 0, m = 0, s = 0;
  bool with_seconds = false;
  if (!qv_tt_clock_fields(p, b, dot, h, m, s, with_seconds) || h > 23 || m > 59 || s > 59) return false;
  long fraction = 0;
  if (dot != e) {
    const ulong f = e - dot - 1;
    if (!with_seconds || f == 0 || f > 9 || !qv_tt_number(p, dot + 1, f, e, fraction)) return false;
    for (ulong i = f; i < 9; ++i) fraction *= 10;
  }
  clock = (h * 3600 + m * 60 + s) * QV_TT_NANOS_PER_SECOND + fraction;
  return true;
}

// A time of day and its offset: the offset starts at the first '+', '-',
// 'Z' or 'z', and is a Z alone or a sign and hh, hhmm, hh:mm, hhmmss or
// hh:mm:ss up to 18 hours.
inline bool qv_tt_offset_time(device const uchar* p, ulong b, ulong e, thread long& clock, thread long& offset,
                              thread bool& zulu) {
  ulong at = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('+') || p[i] == uchar('-') || p[i] == uchar('Z') || p[i] == uchar('z')) {
      at = i;
      break;
    }
  if (at == e || at == b || !qv_tt_local_time(p, b, at, clock)) return false;
  offset = 0;
  zulu = p[at] == uchar('Z') || p[at] == uchar('z');
  if (zulu) return at + 1 == e;
  long h = 0, m = 0, s = 0;
  bool with_seconds = false;
  if (!qv_tt_clock_fields(p, at + 1, e, h, m, s, with_seconds) || h > 18 || m > 59 || s > 59 ||
      (h == 18 && (m != 0 || s != 0)))
    return false;
  const long magnitude = h * 3600 + m * 60 + s;
  offset = p[at] == uchar('-') ? -magnitude : magnitude;
  return true;
}

inline bool qv_tt_time(device const uchar* p, ulong b, ulong e, thread long& clock, thread long& offset) {
  bool zulu = false;
  if (qv_tt_offset_time(p, b, e, clock, offset, zulu)) return true;
  offset = 0;
  return qv_tt_local_time(p, b, e, clock);
}

// The only 'T' or 't' of [b, e), neither first nor last: 1 found, 0 none
// at all, -1 misplaced or repeated.
inline int qv_tt_only_t(device const uchar* p, ulong b, ulong e, thread ulong& t) {
  t = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('T') || p[i] == uchar('t')) {
      if (t != e) return -1;
      t = i;
    }
  if (t == e) return 0;
  return (t == b || t + 1 == e) ? -1 : 1;
}

// A date, optionally 'T' and a local time; seconds since the epoch and the
// nanoseconds of the second.
inline bool qv_tt_local_datetime(device const uchar* p, ulong b, ulong e, thread long& seconds, thread long& nanos) {
  ulong t = e;
  const int found = qv_tt_only_t(p, b, e, t);
  if (found < 0) return false;
  long day = 0, clock = 0;
  if (!qv_tt_date(p, b, t, day)) return false;
  if (found > 0 && !qv_tt_local_time(p, t + 1, e, clock)) return false;
  seconds = day * 86400 + clock / QV_TT_NANOS_PER_SECOND;
  nanos = clock % QV_TT_NANOS_PER_SECOND;
  return true;
}

inline void qv_tt_put_i64(device uint* out, long v) {
  out[1] = uint(ulong(v) & 0xffffffffu);
  out[2] = uint(ulong(v) >> 32);
}

// ---------------------------------------------------------------------------
// The named-zone table: u32 zone count, then per zone a u16 name length, the
// name, a u32 interval count and 20-byte intervals (i64 start, i64 end, i32
// offset: UTC seconds [start, end) and the total offset in force), covering
// 1799-12-31T00:00Z to 2201-01-01T00:00Z.
// ---------------------------------------------------------------------------

inline uint qv_tt_u16(device const uchar* p, ulong at) { return uint(p[at]) | (uint(p[at + 1]) << 8); }
inline uint qv_tt_u32(device const uchar* p, ulong at) {
  return uint(p[at]) | (uint(p[at + 1]) << 8) | (uint(p[at + 2]) << 16) | (uint(p[at + 3]) << 24);
}
inline long qv_tt_i64(device const uchar* p, ulong at) {
  return long(ulong(qv_tt_u32(p, at)) | (ulong(qv_tt_u32(p, at + 4)) << 32));
}

// The zone whose name is bytes [name, name + size), byte for byte: its index,
// where its intervals start and how many there are; false for a name the
// table does not hold or a malformed table.
inline bool qv_tt_zone(device const uchar* p, ulong name, ulong size, constant QvTemporalTextArgs& args,
                       thread uint& index, thread ulong& at, thread uint& count) {
  const ulong begin = args.table_start;
  const ulong end = args.table_end;
  if (end < begin || end - begin < 4 || qv_tt_u32(p, begin) != args.zone_count) return false;
  ulong cursor = begin + 4;
  for (uint z = 0; z < args.zone_count; ++z) {
    if (end - cursor < 2) return false;
    const ulong length = qv_tt_u16(p, cursor);
    cursor += 2;
    if (end - cursor < length + 4) return false;
    bool same = length == size;
    for (ulong i = 0; same && i < length; ++i) same = p[cursor + i] == p[name + i];
    cursor += length;
    const uint n = qv_tt_u32(p, cursor);
    cursor += 4;
    if ((end - cursor) / 20 < ulong(n)) return false;
    if (same) {
      index = z;
      at = cursor;
      count = n;
      return true;
    }
    cursor += ulong(n) * 20;
  }
  return false;
}

// A wall clock in a zone to its instant, by the host's rule: a skipped wall
// clock has none; a repeated one needs a declared offset to pick one of its
// two; a declared offset must be one the zone has at that wall clock. 0 with
// the instant, 1 none, 2 within a day of either end of the table, where an
// instant might lie outside it (the host's). Offsets stay within a day, so
// only the intervals meeting (local - 1 day, local + 1 day) can hold it.
inline uint qv_tt_resolve(device const uchar* p, ulong at, uint count, long local, bool declared, long offset,
                          thread long& utc) {
  if (count == 0) return 1;
  const long first = qv_tt_i64(p, at);
  const long last = qv_tt_i64(p, at + ulong(count - 1) * 20 + 8);
  if (local - 86400 < first || local + 86400 >= last) return 2;
  uint lo = 0;
  uint hi = count - 1;
  while (lo < hi) {
    const uint mid = lo + (hi - lo) / 2;
    if (qv_tt_i64(p, at + ulong(mid) * 20 + 8) > local - 86400) hi = mid;
    else lo = mid + 1;
  }
  uint found = 0;
  bool matched = false;
  for (uint k = lo; k < count; ++k) {
    const ulong iv = at + ulong(k) * 20;
    const long start = qv_tt_i64(p, iv);
    if (start >= local + 86400) break;
    const long in_force = long(int(qv_tt_u32(p, iv + 16)));
    const long candidate = local - in_force;
    if (candidate < start || candidate >= qv_tt_i64(p, iv + 8)) continue;
    ++found;
    if (!declared) {
      utc = candidate;
    } else if (in_force == offset) {
      matched = true;
      utc = candidate;
    }
  }
  if (declared) return matched ? 0 : 1;
  return found == 1 ? 0 : 1;
}

// A datetime in a named zone: the date and clock before the last '[', the
// zone's name between it and the final ']', an optional offset (a 'Z' too)
// choosing between the instants of a repeated wall clock.
inline uint qv_tt_named_datetime(device const uchar* p, ulong b, ulong open, ulong e,
                                 constant QvTemporalTextArgs& args, device uint* out) {
  const ulong name = open + 1;
  const ulong size = e - 1 - name;
  if (size == 0 || open == b) return QV_TT_INVALID;
  for (ulong i = b; i < open; ++i)
    if (p[i] == uchar('[')) return QV_TT_INVALID;
  ulong t = open;
  if (qv_tt_only_t(p, b, open, t) <= 0) return QV_TT_INVALID;
  long day = 0;
  if (!qv_tt_date(p, b, t, day) || day < QV_TT_NAMED_FIRST_DAY || day > QV_TT_NAMED_LAST_DAY) return QV_TT_INVALID;
  bool declared = false;
  for (ulong i = t + 1; i < open; ++i)
    declared |= p[i] == uchar('+') || p[i] == uchar('-') || p[i] == uchar('Z') || p[i] == uchar('z');
  long clock = 0, offset = 0;
  bool zulu = false;
  if (declared ? !qv_tt_offset_time(p, t + 1, open, clock, offset, zulu) : !qv_tt_local_time(p, t + 1, open, clock))
    return QV_TT_INVALID;
  uint index = 0, count = 0;
  ulong at = 0;
  if (!qv_tt_zone(p, name, size, args, index, at, count)) return QV_TT_INVALID;  // a zone the database does not know
  long utc = 0;
  const uint resolved = qv_tt_resolve(p, at, count, day * 86400 + clock / QV_TT_NANOS_PER_SECOND, declared, offset, utc);
  if (resolved == 2) return QV_TT_REFUSED;
  if (resolved != 0) return QV_TT_INVALID;
  qv_tt_put_i64(out, utc);
  out[3] = uint(clock % QV_TT_NANOS_PER_SECOND);
  out[4] = index;
  return QV_TT_NAMED_DATETIME;
}

// One datetime text; the record's tag.
inline uint qv_tt_datetime(device const uchar* p, ulong b, ulong e, constant QvTemporalTextArgs& args,
                           device uint* out) {
  if (e > b && p[e - 1] == uchar(']')) {
    for (ulong i = e - 1; i > b; --i)
      if (p[i - 1] == uchar('[')) return qv_tt_named_datetime(p, b, i - 1, e, args, out);
  }
  ulong t = e;
  if (qv_tt_only_t(p, b, e, t) <= 0) return QV_TT_INVALID;
  long day = 0, clock = 0, offset = 0;
  bool zulu = false;
  if (!qv_tt_date(p, b, t, day) || !qv_tt_offset_time(p, t + 1, e, clock, offset, zulu)) return QV_TT_INVALID;
  // A zero offset written as digits names a zone whose text differs from
  // "UTC", which no fixed-offset record carries.
  if (!zulu && offset == 0) return QV_TT_INVALID;
  qv_tt_put_i64(out, day * 86400 + clock / QV_TT_NANOS_PER_SECOND - offset);
  out[3] = uint(clock % QV_TT_NANOS_PER_SECOND);
  out[4] = uint(int(offset));
  return QV_TT_DATETIME;
}

// ---------------------------------------------------------------------------
// Duration texts ("P1Y2M3W4DT5H6M7.5S", a sign before the P or before any
// number, or "P0001-02-03T04:05:06.5"): whole numbers are summed exactly,
// and each component's fraction is spread over days, seconds and
// nanoseconds by the length of its unit. The host sums in 128 bits, here
// every sum is in 64, which give the host's value whenever no step leaves
// them. A step that does is the host's to answer (its value or its error).
// ---------------------------------------------------------------------------

constant uint QV_TT_DURATION = 6;
constant long QV_TT_I64_MAX = 0x7fffffffffffffff;
constant long QV_TT_I64_MIN = -QV_TT_I64_MAX - 1;

inline bool qv_tt_add(long a, long b, thread long& out) {
  if ((b > 0 && a > QV_TT_I64_MAX - b) || (b < 0 && a < QV_TT_I64_MIN - b)) return false;
  out = a + b;
  return true;
}
// a × c for a constant c > 0.
inline bool qv_tt_scale(long a, long c, thread long& out) {
  if (a > QV_TT_I64_MAX / c || a < QV_TT_I64_MIN / c) return false;
  out = a * c;
  return true;
}

// The number in [b, e): a sign, whole digits and, unless `whole_only`, a
// fraction of one to nine digits (the sign applies to both parts). 0 a
// number, 1 not a number, 2 past 64 bits.
inline uint qv_tt_duration_number(device const uchar* p, ulong b, ulong e, bool whole_only, thread long& whole,
                                  thread long& fraction, thread uint& digits) {
  bool negative = false;
  if (b < e && (p[b] == uchar('+') || p[b] == uchar('-'))) negative = p[b++] == uchar('-');
  ulong dot = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('.')) {
      dot = i;
      break;
    }
  if (dot == b || !qv_tt_all_digits(p, b, dot)) return 1;
  if (dot != e && (whole_only || e - dot - 1 == 0 || e - dot - 1 > 9 || !qv_tt_all_digits(p, dot + 1, e))) return 1;
  whole = 0;
  for (ulong i = b; i < dot; ++i)
    if (!qv_tt_scale(whole, 10, whole) || !qv_tt_add(whole, qv_tt_value(p[i]), whole)) return 2;
  fraction = 0;
  digits = 0;
  for (ulong i = dot + 1; i < e; ++i) fraction = fraction * 10 + qv_tt_value(p[i]), digits += 1;
  if (negative) whole = -whole, fraction = -fraction;
  return 0;
}

// The sums of a duration text: 0 months, 1 days, 2 seconds, 3 nanoseconds
// (the last, at most seven components of less than a second each, is
// normalised at the end).
struct QvTtDurationSums {
  long field[4];
};

// Adds whole × factor to a field and the fraction of one unit `unit`
// seconds long: its whole days into days when the unit is a day or longer,
// the rest into seconds and nanoseconds. The fraction's nanoseconds are
// exact: fraction × 10^(9 − digits) per second of the unit.
inline bool qv_tt_duration_add(thread QvTtDurationSums& s, uint field, long whole, long factor, long unit,
                               long fraction, uint digits) {
  long v = 0;
  if (!qv_tt_scale(whole, factor, v) || !qv_tt_add(s.field[field], v, s.field[field])) return false;
  if (fraction == 0) return true;
  long t = unit * fraction;  // below 31,556,952 × 10^9 in magnitude
  for (uint k = digits; k < 9; ++k) t *= 10;
  if (unit >= 86400) {
    const long days = t / QV_TT_NANOS_PER_DAY;
    if (!qv_tt_add(s.field[1], days, s.field[1])) return false;
    t -= days * QV_TT_NANOS_PER_DAY;
  }
  if (!qv_tt_add(s.field[2], t / QV_TT_NANOS_PER_SECOND, s.field[2])) return false;
  s.field[3] += t % QV_TT_NANOS_PER_SECOND;
  return true;
}

// The designator form in [b, e): components of a sign, a number and a unit,
// "T" once before the time units, each unit at most once in its part.
inline uint qv_tt_designated_duration(device const uchar* p, ulong b, ulong e, thread QvTtDurationSums& s) {
  // Y, M, W, D before "T"; H, M, S after it.
  const uint fields[7] = {0, 0, 1, 1, 2, 2, 2};
  const long factors[7] = {12, 1, 7, 1, 3600, 60, 1};
  const long units[7] = {31556952, 2629746, 604800, 86400, 3600, 60, 1};
  bool time = false, time_component = false;
  uint seen = 0;
  ulong i = b;
  while (i < e) {
    if (p[i] == uchar('T')) {
      if (time) return QV_TT_INVALID;
      time = true;
      i += 1;
      continue;
    }
    ulong end = i;
    if (p[end] == uchar('+') || p[end] == uchar('-')) end += 1;
    while (end < e && (qv_tt_digit(p[end]) || p[end] == uchar('.'))) end += 1;
    if (end == e) return QV_TT_INVALID;  // a number without its unit
    long whole = 0, fraction = 0;
    uint digits = 0;
    const uint read = qv_tt_duration_number(p, i, end, false, whole, fraction, digits);
    if (read == 2) return QV_TT_REFUSED;
    if (read != 0) return QV_TT_INVALID;
    int unit = -1;
    const uchar c = p[end];
    if (!time) unit = c == uchar('Y') ? 0 : c == uchar('M') ? 1 : c == uchar('W') ? 2 : c == uchar('D') ? 3 : -1;
    else unit = c == uchar('H') ? 4 : c == uchar('M') ? 5 : c == uchar('S') ? 6 : -1;
    if (unit < 0 || (seen & (1u << uint(unit))) != 0) return QV_TT_INVALID;
    seen |= 1u << uint(unit);
    if (!qv_tt_duration_add(s, fields[unit], whole, factors[unit], units[unit], fraction, digits))
      return QV_TT_REFUSED;
    time_component = time_component || time;
    i = end + 1;
  }
  return time && !time_component ? QV_TT_INVALID : 0;
}

// The alternative form in [b, e): years-months-days, its only "T", then
// hours:minutes:seconds, whole numbers but for the seconds.
inline uint qv_tt_alternative_duration(device const uchar* p, ulong b, ulong e, thread QvTtDurationSums& s) {
  ulong t = e;
  for (ulong i = b; i < e; ++i)
    if (p[i] == uchar('T')) {
      if (t != e) return QV_TT_INVALID;
      t = i;
    }
  if (t == e) return QV_TT_INVALID;
  // The bounds of the six numbers: three separated by "-" before the "T",
  // three separated by ":" after it.
  ulong bounds[7];
  uint n = 0;
  bounds[n++] = b;
  for (ulong i = b; i < t; ++i)
    if (p[i] == uchar('-')) {
      if (n == 3) return QV_TT_INVALID;
      bounds[n++] = i + 1;
    }
  if (n != 3) return QV_TT_INVALID;
  bounds[n++] = t + 1;
  for (ulong i = t + 1; i < e; ++i)
    if (p[i] == uchar(':')) {
      if (n == 6) return QV_TT_INVALID;
      bounds[n++] = i + 1;
    }
  if (n != 6) return QV_TT_INVALID;
  bounds[6] = e + 1;
  const uint fields[6] = {0, 0, 1, 2, 2, 2};
  const long factors[6] = {12, 1, 1, 3600, 60, 1};
  for (uint k = 0; k < 6; ++k) {
    long whole = 0, fraction = 0;
    uint digits = 0;
    const uint read = qv_tt_duration_number(p, bounds[k], bounds[k + 1] - 1, k != 5, whole, fraction, digits);
    if (read == 2) return QV_TT_REFUSED;
    if (read != 0) return QV_TT_INVALID;
    if (!qv_tt_duration_add(s, fields[k], whole, factors[k], 1, fraction, digits)) return QV_TT_REFUSED;
  }
  return 0;
}

// One duration text into the record's months, days, seconds and
// nanoseconds; the record's tag.
inline uint qv_tt_duration(device const uchar* p, ulong b, ulong e, device uint* out) {
  bool negative = false;
  if (b < e && p[b] == uchar('P')) {
    b += 1;
  } else if (e - b >= 2 && (p[b] == uchar('-') || p[b] == uchar('+')) && p[b + 1] == uchar('P')) {
    negative = p[b] == uchar('-');
    b += 2;
  } else {
    return QV_TT_INVALID;
  }
  if (b == e) return QV_TT_INVALID;
  bool colon = false;
  for (ulong i = b; i < e; ++i) colon = colon || p[i] == uchar(':');
  QvTtDurationSums s = {{0, 0, 0, 0}};
  const uint read = colon ? qv_tt_alternative_duration(p, b, e, s) : qv_tt_designated_duration(p, b, e, s);
  if (read != 0) return read;
  if (negative) {
    for (uint k = 0; k < 3; ++k) {
      if (s.field[k] == QV_TT_I64_MIN) return QV_TT_REFUSED;
      s.field[k] = -s.field[k];
    }
    s.field[3] = -s.field[3];
  }
  const long carry = qv_tt_floor_div(s.field[3], QV_TT_NANOS_PER_SECOND);
  long seconds = 0;
  if (!qv_tt_add(s.field[2], carry, seconds)) return QV_TT_REFUSED;
  const long nano = s.field[3] - carry * QV_TT_NANOS_PER_SECOND;
  qv_tt_put_i64(out, s.field[0]);
  out[3] = uint(ulong(s.field[1]) & 0xffffffffu);
  out[4] = uint(ulong(s.field[1]) >> 32);
  out[5] = uint(ulong(seconds) & 0xffffffffu);
  out[6] = uint(ulong(seconds) >> 32);
  out[7] = uint(nano);
  return QV_TT_DURATION;
}

inline uint qv_tt_row(uint fn, device const uchar* p, ulong b, ulong e, constant QvTemporalTextArgs& args,
                      device uint* out) {
  long first = 0, second = 0;
  switch (fn) {
    case 0:
      if (!qv_tt_date(p, b, e, first)) return QV_TT_INVALID;
      qv_tt_put_i64(out, first);
      return QV_TT_DATE;
    case 1:
      if (!qv_tt_local_time(p, b, e, first)) return QV_TT_INVALID;
      qv_tt_put_i64(out, first);
      return QV_TT_LOCAL_TIME;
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
    case 4: return qv_tt_datetime(p, b, e, args, out);
    case 5: return qv_tt_duration(p, b, e, out);
    default: return QV_TT_REFUSED;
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
  // A row's bytes lie before the zone table.
  if (e < b || e > ulong(args.table_start)) return;
  const uint result = qv_tt_row(tag >> 2, payload, b, e, args, out);
  // A row that is not a value leaves no payload words behind.
  if (result == QV_TT_INVALID || result == QV_TT_REFUSED)
    for (uint i = 1; i < 8; ++i) out[i] = 0;
  out[0] = result;
}
