#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Temporal value kernels: constructors of dates, times and datetimes from a
// map of components. One thread per row and no barriers. Each row is an
// input tag (bits 0-1 the kind: 0 null, 1 text, 2 a value with no map form,
// 3 a map packet; bits 2-7 the constructor), a byte range of the payload,
// and eight output words:
//   0 tag: 0 null, 1 date, 2 local time, 3 time, 4 local datetime,
//     5 datetime at a fixed offset, 7 invalid argument, 15 the host answers
//   1-2 epoch day / nanoseconds of day / UTC seconds (i64, low word first)
//   3 nanoseconds of second, or a time's offset; 4 a datetime's offset;
//   a duration (tag 6): months 1-2, days 3-4, seconds 5-6, nanoseconds 7.
// The calendar is the host's proleptic Gregorian one over the years
// -262,143 to 262,142; all arithmetic is 64-bit integer arithmetic.
// Tag 15 marks a map whose answer needs what these kernels do not compute
// (a text, a source value, an earlier register, a zone, an epoch, a
// fractional duration field, a duration past 64-bit sums): the host answers
// that program, so no answer differs.
// ---------------------------------------------------------------------------

struct QvTemporalValueArgs {
  ulong row_count;
};

constant uint QV_TEMPORAL_NULL = 0;
constant uint QV_TEMPORAL_DATE = 1;
constant uint QV_TEMPORAL_LOCAL_TIME = 2;
constant uint QV_TEMPORAL_TIME = 3;
constant uint QV_TEMPORAL_LOCAL_DATETIME = 4;
constant uint QV_TEMPORAL_DATETIME = 5;
constant uint QV_TEMPORAL_DURATION = 6;
constant uint QV_TEMPORAL_INVALID = 7;
constant uint QV_TEMPORAL_REFUSED = 15;

constant long QV_LIB_MIN_YEAR = -262143;
constant long QV_LIB_MAX_YEAR = 262142;
constant long QV_LIB_MIN_DAY = -96465292;
constant long QV_LIB_MAX_DAY = 95026236;
constant long QV_NANOS_PER_SECOND = 1000000000;
constant long QV_I64_MAX = 0x7fffffffffffffff;
constant long QV_I64_MIN = -QV_I64_MAX - 1;

// Map packet key codes.
constant uint QV_KEY_YEAR = 1;
constant uint QV_KEY_MONTH = 2;
constant uint QV_KEY_DAY = 3;
constant uint QV_KEY_WEEK = 4;
constant uint QV_KEY_DAY_OF_WEEK = 5;
constant uint QV_KEY_ORDINAL_DAY = 6;
constant uint QV_KEY_QUARTER = 7;
constant uint QV_KEY_DAY_OF_QUARTER = 8;
constant uint QV_KEY_HOUR = 9;
constant uint QV_KEY_NANOSECOND = 14;
constant uint QV_KEY_TIMEZONE = 15;
constant uint QV_KEY_DATE = 16;
constant uint QV_KEY_TIME = 17;
constant uint QV_KEY_DATETIME = 18;
constant uint QV_KEY_EPOCH_SECONDS = 19;
constant uint QV_KEY_EPOCH_MILLIS = 20;
constant uint QV_KEY_YEARS = 21;
constant uint QV_KEY_NANOSECONDS = 30;

// Map packet value tags.
constant uint QV_MAP_NULL = 0;
constant uint QV_MAP_INTEGER = 1;
constant uint QV_MAP_FLOAT = 2;
constant uint QV_MAP_STRING = 3;
constant uint QV_MAP_NESTED = 4;
constant uint QV_MAP_UNREPRESENTABLE = 5;
constant uint QV_MAP_REGISTER = 6;

inline long qv_floor_div(long a, long b) {
  long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline bool qv_leap_year(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline long qv_month_length(long y, long m) {
  if (m == 2) return qv_leap_year(y) ? 29 : 28;
  return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}

// Days since 1970-01-01 of a valid date whose year fits the wide calendar.
inline long qv_civil_days(long y, long m, long d) {
  y -= m <= 2 ? 1 : 0;
  long era = qv_floor_div(y, 400);
  long yoe = y - era * 400;
  long mp = m > 2 ? m - 3 : m + 9;
  long doy = (153 * mp + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct QvCivil {
  long year;
  long month;
  long day;
};

inline QvCivil qv_civil_from_days(long z) {
  z += 719468;
  long era = qv_floor_div(z, 146097);
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  QvCivil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

inline bool qv_lib_day(long d) { return d >= QV_LIB_MIN_DAY && d <= QV_LIB_MAX_DAY; }
inline bool qv_lib_year(long y) { return y >= QV_LIB_MIN_YEAR && y <= QV_LIB_MAX_YEAR; }

// The day of a date the zone-aware calendar holds; false for any other.
inline bool qv_lib_date(long y, long m, long d, thread long& out) {
  if (!qv_lib_year(y) || m < 1 || m > 12 || d < 1 || d > qv_month_length(y, m)) return false;
  out = qv_civil_days(y, m, d);
  return true;
}

// 1 = Monday .. 7 = Sunday.
inline long qv_iso_weekday(long days) {
  long w = ((days % 7) + 7) % 7;  // 0 = Thursday
  return w < 4 ? w + 4 : w - 3;
}

inline long qv_iso_week1_monday(long week_year) {
  long j = qv_civil_days(week_year, 1, 1);
  long m = ((j + 3) % 7 + 7) % 7;  // 0 = Monday
  return m <= 3 ? j - m : j + 7 - m;
}

inline long qv_iso_weeks_in_year(long week_year) {
  return (qv_iso_week1_monday(week_year + 1) - qv_iso_week1_monday(week_year)) / 7;
}

inline long qv_read_i64(device const uchar* p, ulong at) {
  ulong v = 0;
  for (uint i = 0; i < 8; ++i) v |= ulong(p[at + i]) << (8 * i);
  return long(v);
}

inline uint qv_read_u32(device const uchar* p, ulong at) {
  uint v = 0;
  for (uint i = 0; i < 4; ++i) v |= uint(p[at + i]) << (8 * i);
  return v;
}

// The entries of one map packet: which keys are present, each one's tag,
// and the integer of an integer entry.
struct QvTemporalMap {
  uint present;  // bit k: key k is present
  uchar tags[31];
  long values[31];
};

// Reads a version-1 packet exactly as the host does: false when it is
// short, of another version, repeats a key, names a key outside 1..30, an
// unknown tag or family, or leaves bytes over.
inline bool qv_temporal_map_decode(device const uchar* p, ulong size, thread QvTemporalMap& map) {
  map.present = 0;
  if (size < 2 || p[0] != 1) return false;
  uint count = p[1];
  ulong at = 2;
  for (uint i = 0; i < count; ++i) {
    if (size - at < 2) return false;
    uint key = p[at];
    uint tag = p[at + 1];
    at += 2;
    if (key < 1 || key > 30 || (map.present & (1u << key)) != 0) return false;
    if (tag > QV_MAP_REGISTER) return false;
    map.present |= 1u << key;
    map.tags[key] = uchar(tag);
    map.values[key] = 0;
    if (tag == QV_MAP_INTEGER || tag == QV_MAP_FLOAT) {
      if (size - at < 8) return false;
      map.values[key] = qv_read_i64(p, at);
      at += 8;
    } else if (tag == QV_MAP_STRING) {
      if (size - at < 4) return false;
      ulong n = qv_read_u32(p, at);
      at += 4;
      if (size - at < n) return false;
      at += n;
    } else if (tag == QV_MAP_REGISTER) {
      if (size - at < 2) return false;
      at += 2;
    } else if (tag == QV_MAP_NESTED) {
      if (size - at < 6) return false;
      uint family = p[at];
      uint argument = p[at + 1];
      ulong n = qv_read_u32(p, at + 2);
      at += 6;
      if (family > 5 || argument > 3 || size - at < n) return false;
      if (argument == 2 && n != 2) return false;
      at += n;
    }
  }
  return at == size;
}

inline bool qv_has(thread const QvTemporalMap& m, uint key) { return (m.present & (1u << key)) != 0; }

// Date fields (keys 1-8), clock fields (9-14).
inline bool qv_is_date_key(uint key) { return key >= QV_KEY_YEAR && key <= QV_KEY_DAY_OF_QUARTER; }
inline bool qv_is_clock_key(uint key) { return key >= QV_KEY_HOUR && key <= QV_KEY_NANOSECOND; }

// Whether a constructor (0 date .. 4 datetime) takes a key.
inline bool qv_accepts(uint fn, uint key) {
  if (qv_is_date_key(key) || key == QV_KEY_DATE) return fn == 0 || fn == 3 || fn == 4;
  if (qv_is_clock_key(key) || key == QV_KEY_TIME) return fn != 0;
  if (key == QV_KEY_DATETIME) return fn == 3 || fn == 4;
  if (key == QV_KEY_TIMEZONE) return fn == 2 || fn == 4;
  if (key == QV_KEY_EPOCH_SECONDS || key == QV_KEY_EPOCH_MILLIS) return fn == 4;
  return false;  // the duration keys
}

// A field read as an unsigned 32-bit number, as the host reads it.
inline bool qv_u32_field(thread const QvTemporalMap& m, uint key, thread long& out) {
  long v = m.values[key];
  if (v < 0 || v > long(0xffffffffu)) return false;
  out = v;
  return true;
}

// The day the date fields denote (no source date): false when the host
// refuses them.
inline bool qv_map_date(thread const QvTemporalMap& m, thread long& out) {
  if (!qv_has(m, QV_KEY_YEAR)) return false;
  long year = m.values[QV_KEY_YEAR];
  if (!qv_lib_year(year)) return false;
  bool week_form = qv_has(m, QV_KEY_WEEK) || qv_has(m, QV_KEY_DAY_OF_WEEK);
  bool ordinal_form = qv_has(m, QV_KEY_ORDINAL_DAY);
  bool quarter_form = qv_has(m, QV_KEY_QUARTER) || qv_has(m, QV_KEY_DAY_OF_QUARTER);
  long t = week_form ? qv_iso_week1_monday(year) : qv_civil_days(year, 1, 1);
  if (!qv_lib_day(t)) return false;
  if (int(week_form) + int(ordinal_form) + int(quarter_form) > 1) return false;
  if ((week_form || ordinal_form) && (qv_has(m, QV_KEY_MONTH) || qv_has(m, QV_KEY_DAY))) return false;
  if (quarter_form && qv_has(m, QV_KEY_MONTH)) return false;
  long fields[9];
  for (uint k = QV_KEY_MONTH; k <= QV_KEY_DAY_OF_QUARTER; ++k) {
    fields[k] = -1;
    if (qv_has(m, k) && !qv_u32_field(m, k, fields[k])) return false;
  }
  QvCivil base = qv_civil_from_days(t);
  long y = year;
  if (ordinal_form) {
    long od = fields[QV_KEY_ORDINAL_DAY];
    long jan1 = 0;
    if (!qv_lib_date(y, 1, 1, jan1) || od < 1 || od > (qv_leap_year(y) ? 366 : 365) || !qv_lib_day(jan1 + od - 1))
      return false;
    out = jan1 + od - 1;
    return true;
  }
  if (quarter_form) {
    long q = qv_has(m, QV_KEY_QUARTER) ? fields[QV_KEY_QUARTER] : (base.month - 1) / 3 + 1;
    if (q < 1 || q > 4) return false;
    long first = 0;
    if (!qv_lib_date(y, (q - 1) * 3 + 1, 1, first)) return false;
    long dq;
    if (qv_has(m, QV_KEY_DAY_OF_QUARTER)) {
      dq = fields[QV_KEY_DAY_OF_QUARTER];
    } else {
      long base_first = 0;
      if (!qv_lib_date(base.year, (base.month - 1) / 3 * 3 + 1, 1, base_first)) return false;
      dq = t - base_first + 1;
      if (dq < 1) return false;
    }
    if (dq == 0) return false;
    long result = first + dq - 1;
    if (!qv_lib_day(result)) return false;
    QvCivil r = qv_civil_from_days(result);
    if (r.year != y || (r.month - 1) / 3 + 1 != q) return false;
    out = result;
    return true;
  }
  if (week_form) {
    // The ISO week of the base day: its Thursday's year and the weeks from
    // that year's first Monday.
    long w = ((t % 7) + 7) % 7;
    long thursday = w < 4 ? t - w : t + 7 - w;
    long iso_year = qv_civil_from_days(thursday).year;
    long iso_week = qv_floor_div(t - qv_iso_week1_monday(iso_year), 7) + 1;
    long dow = qv_has(m, QV_KEY_DAY_OF_WEEK) ? fields[QV_KEY_DAY_OF_WEEK] : qv_iso_weekday(t);
    if (dow < 1 || dow > 7) return false;
    long wy = year;
    long wk = qv_has(m, QV_KEY_WEEK) ? fields[QV_KEY_WEEK] : iso_week;
    if (!qv_lib_year(wy) || wk < 1 || wk > qv_iso_weeks_in_year(wy)) return false;
    long result = qv_iso_week1_monday(wy) + (wk - 1) * 7 + (dow - 1);
    if (!qv_lib_day(result)) return false;
    out = result;
    return true;
  }
  long month = qv_has(m, QV_KEY_MONTH) ? fields[QV_KEY_MONTH] : base.month;
  long day = qv_has(m, QV_KEY_DAY) ? fields[QV_KEY_DAY] : base.day;
  return qv_lib_date(y, month, day, out);
}

// The nanoseconds of day the clock fields denote from midnight; false when
// the host refuses them. Negative values read as huge unsigned ones.
inline bool qv_map_clock(thread const QvTemporalMap& m, thread long& out) {
  ulong f[6];
  bool has[6];
  for (uint i = 0; i < 6; ++i) {
    has[i] = qv_has(m, QV_KEY_HOUR + i);
    f[i] = has[i] ? ulong(m.values[QV_KEY_HOUR + i]) : 0;
  }
  if (f[0] > 23 || f[1] > 59 || f[2] > 59) return false;
  ulong frac;
  if (has[3]) {
    if (f[3] > 999 || f[4] > 999 || f[5] > 999) return false;
    frac = f[3] * 1000000 + f[4] * 1000 + f[5];
  } else if (has[4]) {
    if (f[4] > 999999 || f[5] > 999) return false;
    frac = f[4] * 1000 + f[5];
  } else if (has[5]) {
    if (f[5] > 999999999) return false;
    frac = f[5];
  } else {
    frac = 0;
  }
  out = long((f[0] * 3600 + f[1] * 60 + f[2]) * ulong(QV_NANOS_PER_SECOND) + frac);
  return true;
}

inline void qv_put_i64(device uint* out, long v) {
  out[1] = uint(ulong(v) & 0xffffffffu);
  out[2] = uint(ulong(v) >> 32);
}

// One map row of constructor fn: the record's tag, its payload written.
inline uint qv_temporal_map_row(uint fn, device const uchar* p, ulong size, device uint* out) {
  QvTemporalMap m;
  if (!qv_temporal_map_decode(p, size, m)) return QV_TEMPORAL_INVALID;
  bool registers = false;
  for (uint key = 1; key <= 30; ++key) {
    if (!qv_has(m, key)) continue;
    if (!qv_accepts(fn, key)) return QV_TEMPORAL_INVALID;
    registers |= m.tags[key] == QV_MAP_REGISTER;
  }
  if (qv_has(m, QV_KEY_DATETIME) && (qv_has(m, QV_KEY_DATE) || qv_has(m, QV_KEY_TIME))) return QV_TEMPORAL_INVALID;
  if (qv_has(m, QV_KEY_EPOCH_SECONDS) && qv_has(m, QV_KEY_EPOCH_MILLIS)) return QV_TEMPORAL_INVALID;
  if (qv_has(m, QV_KEY_EPOCH_SECONDS) || qv_has(m, QV_KEY_EPOCH_MILLIS)) return QV_TEMPORAL_REFUSED;
  if (qv_has(m, QV_KEY_DATE) || qv_has(m, QV_KEY_TIME) || qv_has(m, QV_KEY_DATETIME)) return QV_TEMPORAL_REFUSED;
  // An earlier register may hold any value the fields accept.
  if (registers) return QV_TEMPORAL_REFUSED;
  for (uint key = QV_KEY_YEAR; key <= QV_KEY_NANOSECOND; ++key)
    if (qv_has(m, key) && m.tags[key] != QV_MAP_INTEGER) return QV_TEMPORAL_INVALID;
  if (qv_has(m, QV_KEY_TIMEZONE)) return m.tags[QV_KEY_TIMEZONE] == QV_MAP_STRING ? QV_TEMPORAL_REFUSED
                                                                                : QV_TEMPORAL_INVALID;
  long day = 0;
  long clock = 0;
  if (fn == 0 || fn == 3 || fn == 4) {
    if (!qv_map_date(m, day)) return QV_TEMPORAL_INVALID;
  }
  if (fn != 0) {
    if (!qv_map_clock(m, clock)) return QV_TEMPORAL_INVALID;
  }
  switch (fn) {
    case 0: qv_put_i64(out, day); return QV_TEMPORAL_DATE;
    case 1: qv_put_i64(out, clock); return QV_TEMPORAL_LOCAL_TIME;
    case 2: qv_put_i64(out, clock); out[3] = 0; return QV_TEMPORAL_TIME;
    case 3:
      qv_put_i64(out, day * 86400 + clock / QV_NANOS_PER_SECOND);
      out[3] = uint(clock % QV_NANOS_PER_SECOND);
      return QV_TEMPORAL_LOCAL_DATETIME;
    case 4:
      qv_put_i64(out, day * 86400 + clock / QV_NANOS_PER_SECOND);
      out[3] = uint(clock % QV_NANOS_PER_SECOND);
      out[4] = 0;
      return QV_TEMPORAL_DATETIME;
    default: return QV_TEMPORAL_INVALID;
  }
}

// The common row steps: zero the record; null stays null; every other row is
// invalid unless it is a map of the kernel's constructor that denotes a value.
inline void qv_temporal_map_program(uint fn, device const uchar* tags, device const uint* offsets,
                                    device const uchar* payload, device uint* output, ulong row) {
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  uint tag = tags[row];
  uint kind = tag & 3;
  if (kind == 0) return;
  out[0] = QV_TEMPORAL_INVALID;
  if (kind != 3 || (tag >> 2) != fn) return;
  ulong begin = offsets[row];
  ulong end = offsets[row + 1];
  if (end < begin) return;
  uint result = qv_temporal_map_row(fn, payload + begin, end - begin, out);
  out[0] = result;
}

kernel void qv_temporal_map_date_program(device const uchar* tags [[buffer(0)]],
                                         device const uint* offsets [[buffer(1)]],
                                         device const uchar* payload [[buffer(2)]],
                                         device uint* output [[buffer(3)]],
                                         constant QvTemporalValueArgs& args [[buffer(4)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  qv_temporal_map_program(0, tags, offsets, payload, output, gid);
}

kernel void qv_temporal_map_local_time_program(device const uchar* tags [[buffer(0)]],
                                               device const uint* offsets [[buffer(1)]],
                                               device const uchar* payload [[buffer(2)]],
                                               device uint* output [[buffer(3)]],
                                               constant QvTemporalValueArgs& args [[buffer(4)]],
                                               uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  qv_temporal_map_program(1, tags, offsets, payload, output, gid);
}

kernel void qv_temporal_map_time_program(device const uchar* tags [[buffer(0)]],
                                         device const uint* offsets [[buffer(1)]],
                                         device const uchar* payload [[buffer(2)]],
                                         device uint* output [[buffer(3)]],
                                         constant QvTemporalValueArgs& args [[buffer(4)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  qv_temporal_map_program(2, tags, offsets, payload, output, gid);
}

kernel void qv_temporal_map_local_datetime_program(device const uchar* tags [[buffer(0)]],
                                                   device const uint* offsets [[buffer(1)]],
                                                   device const uchar* payload [[buffer(2)]],
                                                   device uint* output [[buffer(3)]],
                                                   constant QvTemporalValueArgs& args [[buffer(4)]],
                                                   uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  qv_temporal_map_program(3, tags, offsets, payload, output, gid);
}

kernel void qv_temporal_map_datetime_program(device const uchar* tags [[buffer(0)]],
                                             device const uint* offsets [[buffer(1)]],
                                             device const uchar* payload [[buffer(2)]],
                                             device uint* output [[buffer(3)]],
                                             constant QvTemporalValueArgs& args [[buffer(4)]],
                                             uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  qv_temporal_map_program(4, tags, offsets, payload, output, gid);
}

// a + b, false when the sum leaves 64 bits.
inline bool qv_add_i64(long a, long b, thread long& out) {
  if ((b > 0 && a > QV_I64_MAX - b) || (b < 0 && a < QV_I64_MIN - b)) return false;
  out = a + b;
  return true;
}

// a × c for a constant c > 0, false when the product leaves 64 bits.
inline bool qv_scale_i64(long a, long c, thread long& out) {
  if (a > QV_I64_MAX / c || a < QV_I64_MIN / c) return false;
  out = a * c;
  return true;
}

// A duration from integer fields: months, days, seconds and nanoseconds
// summed as the host sums them (in 128 bits there), here in 64 bits, which
// give the host's value whenever no step leaves them; a step that does is
// refused.
inline uint qv_temporal_duration_row(device const uchar* p, ulong size, device uint* out) {
  QvTemporalMap m;
  if (!qv_temporal_map_decode(p, size, m)) return QV_TEMPORAL_INVALID;
  for (uint key = 1; key <= 30; ++key)
    if (qv_has(m, key) && (key < QV_KEY_YEARS || key > QV_KEY_NANOSECONDS)) return QV_TEMPORAL_INVALID;
  bool refused = false;
  for (uint key = QV_KEY_YEARS; key <= QV_KEY_NANOSECONDS; ++key) {
    if (!qv_has(m, key)) continue;
    uint tag = m.tags[key];
    if (tag == QV_MAP_FLOAT && ((ulong(m.values[key]) >> 52) & 0x7ff) == 0x7ff) {
      return QV_TEMPORAL_INVALID;  // a field must be finite
    } else if (tag == QV_MAP_FLOAT || tag == QV_MAP_REGISTER) {
      refused = true;
    } else if (tag != QV_MAP_INTEGER) {
      return QV_TEMPORAL_INVALID;
    }
  }
  if (refused) return QV_TEMPORAL_REFUSED;
  long f[10];
  for (uint i = 0; i < 10; ++i) f[i] = qv_has(m, QV_KEY_YEARS + i) ? m.values[QV_KEY_YEARS + i] : 0;
  long months, days, seconds, nanos, t0, t1, t2;
  bool ok = qv_scale_i64(f[0], 12, t0) && qv_add_i64(t0, f[1], months);
  ok = ok && qv_scale_i64(f[2], 7, t0) && qv_add_i64(t0, f[3], days);
  ok = ok && qv_scale_i64(f[4], 3600, t0) && qv_scale_i64(f[5], 60, t1) && qv_add_i64(t0, t1, t2) &&
       qv_add_i64(t2, f[6], seconds);
  ok = ok && qv_scale_i64(f[7], 1000000, t0) && qv_scale_i64(f[8], 1000, t1) && qv_add_i64(t0, t1, t2) &&
       qv_add_i64(t2, f[9], nanos);
  if (!ok) return QV_TEMPORAL_REFUSED;
  long q = qv_floor_div(nanos, QV_NANOS_PER_SECOND);
  long n = nanos - q * QV_NANOS_PER_SECOND;
  long s = 0;
  if (!qv_add_i64(seconds, q, s)) return QV_TEMPORAL_REFUSED;
  qv_put_i64(out, months);
  out[3] = uint(ulong(days) & 0xffffffffu);
  out[4] = uint(ulong(days) >> 32);
  out[5] = uint(ulong(s) & 0xffffffffu);
  out[6] = uint(ulong(s) >> 32);
  out[7] = uint(n);
  return QV_TEMPORAL_DURATION;
}

kernel void qv_temporal_map_duration_program(device const uchar* tags [[buffer(0)]],
                                             device const uint* offsets [[buffer(1)]],
                                             device const uchar* payload [[buffer(2)]],
                                             device uint* output [[buffer(3)]],
                                             constant QvTemporalValueArgs& args [[buffer(4)]],
                                             uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  uint tag = tags[row];
  uint kind = tag & 3;
  if (kind == 0) return;
  out[0] = QV_TEMPORAL_INVALID;
  if (kind != 3 || (tag >> 2) != 5) return;
  ulong begin = offsets[row];
  ulong end = offsets[row + 1];
  if (end < begin) return;
  out[0] = qv_temporal_duration_row(payload + begin, end - begin, out);
}
