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
constant uint QV_TEMPORAL_INTEGER = 8;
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

// a - floor(a / b) * b, without the product: that overflows for an a near
// the ends of the range.
inline long qv_floor_mod(long a, long b) {
  long r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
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
inline void qv_temporal_map_clear(thread QvTemporalMap& map) {
  map.present = 0;
  for (uint k = 0; k < 31; ++k) {
    map.tags[k] = 0;
    map.values[k] = 0;
  }
}

inline bool qv_temporal_map_decode(device const uchar* p, ulong size, thread QvTemporalMap& map) {
  qv_temporal_map_clear(map);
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

// The date fields applied to day t (a day the calendar holds), as the host
// applies them: false when it refuses them.
inline bool qv_apply_date_fields(long t, thread const QvTemporalMap& m, thread long& out) {
  bool week_form = qv_has(m, QV_KEY_WEEK) || qv_has(m, QV_KEY_DAY_OF_WEEK);
  bool ordinal_form = qv_has(m, QV_KEY_ORDINAL_DAY);
  bool quarter_form = qv_has(m, QV_KEY_QUARTER) || qv_has(m, QV_KEY_DAY_OF_QUARTER);
  if (int(week_form) + int(ordinal_form) + int(quarter_form) > 1) return false;
  if ((week_form || ordinal_form) && (qv_has(m, QV_KEY_MONTH) || qv_has(m, QV_KEY_DAY))) return false;
  if (quarter_form && qv_has(m, QV_KEY_MONTH)) return false;
  bool has_year = qv_has(m, QV_KEY_YEAR);
  long year = m.values[QV_KEY_YEAR];
  if (has_year && (year < -2147483648L || year > 2147483647L)) return false;
  long fields[9];
  for (uint k = QV_KEY_MONTH; k <= QV_KEY_DAY_OF_QUARTER; ++k) {
    fields[k] = -1;
    if (qv_has(m, k) && !qv_u32_field(m, k, fields[k])) return false;
  }
  QvCivil base = qv_civil_from_days(t);
  long y = has_year ? year : base.year;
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
    long wy = has_year ? year : iso_year;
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

// The day the date fields of a constructor denote (no source date): the
// year's first day, or the Monday of its first ISO week, with the fields
// applied; false when the host refuses them.
inline bool qv_map_date(thread const QvTemporalMap& m, thread long& out) {
  if (!qv_has(m, QV_KEY_YEAR)) return false;
  long year = m.values[QV_KEY_YEAR];
  if (!qv_lib_year(year)) return false;
  bool week_form = qv_has(m, QV_KEY_WEEK) || qv_has(m, QV_KEY_DAY_OF_WEEK);
  long t = week_form ? qv_iso_week1_monday(year) : qv_civil_days(year, 1, 1);
  if (!qv_lib_day(t)) return false;
  return qv_apply_date_fields(t, m, out);
}

// Truncation units, in the host's order: millennium, century, decade, year,
// weekyear, quarter, month, week, day, hour, minute, second, millisecond,
// microsecond.
constant uint QV_UNIT_DAY = 8;
constant uint QV_UNIT_HOUR = 9;
constant uint QV_UNIT_MILLISECOND = 12;
constant uint QV_UNIT_MICROSECOND = 13;

// The clock fields applied to nanoseconds of day n under a truncation unit
// (day for a constructor), as the host applies them; false when it refuses
// them. Negative values read as huge unsigned ones.
inline bool qv_apply_clock_fields(long n, uint unit, thread const QvTemporalMap& m, thread long& out) {
  ulong f[6];
  bool has[6];
  for (uint i = 0; i < 6; ++i) {
    has[i] = qv_has(m, QV_KEY_HOUR + i);
    f[i] = ulong(m.values[QV_KEY_HOUR + i]);
  }
  ulong h = has[0] ? f[0] : ulong(n / 3600000000000L);
  ulong mi = has[1] ? f[1] : ulong(n / 60000000000L % 60);
  ulong sec = has[2] ? f[2] : ulong(n / QV_NANOS_PER_SECOND % 60);
  if (h > 23 || mi > 59 || sec > 59) return false;
  ulong frac = ulong(n % QV_NANOS_PER_SECOND);
  ulong us = has[4] ? f[4] : 0;
  ulong ns = has[5] ? f[5] : 0;
  ulong x;
  if (has[3]) {
    if (f[3] > 999 || us > 999 || ns > 999) return false;
    x = f[3] * 1000000 + us * 1000 + ns;
  } else if (has[4]) {
    if (unit == QV_UNIT_MILLISECOND) {
      if (us > 999 || ns > 999) return false;
      x = frac - frac % 1000000 + us * 1000 + ns;
    } else {
      if (us > 999999 || ns > 999) return false;
      x = us * 1000 + ns;
    }
  } else if (has[5]) {
    if (unit == QV_UNIT_MILLISECOND || unit == QV_UNIT_MICROSECOND) {
      if (ns > 999) return false;
      x = frac - frac % 1000 + ns;
    } else {
      if (ns > 999999999) return false;
      x = ns;
    }
  } else {
    x = frac;
  }
  out = long((h * 3600 + mi * 60 + sec) * ulong(QV_NANOS_PER_SECOND) + x);
  return true;
}

inline bool qv_map_clock(thread const QvTemporalMap& m, thread long& out) {
  return qv_apply_clock_fields(0, QV_UNIT_DAY, m, out);
}

inline void qv_put_i64(device uint* out, long v) {
  out[1] = uint(ulong(v) & 0xffffffffu);
  out[2] = uint(ulong(v) >> 32);
}

// A value before it is written: the day, nanoseconds of day or seconds; the
// nanoseconds of second; the offset.
struct QvTemporalRecord {
  long first;
  long nanos;
  int offset;
};

inline void qv_put_record(device uint* out, uint tag, thread const QvTemporalRecord& r) {
  out[0] = tag;
  if (tag == QV_TEMPORAL_NULL || tag == QV_TEMPORAL_INVALID || tag == QV_TEMPORAL_REFUSED) return;
  qv_put_i64(out, r.first);
  if (tag == QV_TEMPORAL_TIME) out[3] = uint(r.offset);
  if (tag == QV_TEMPORAL_LOCAL_DATETIME || tag == QV_TEMPORAL_DATETIME) out[3] = uint(r.nanos);
  if (tag == QV_TEMPORAL_DATETIME) out[4] = uint(r.offset);
}

// One map of constructor fn: the value's tag, the record filled in.
inline uint qv_temporal_map_fields_value(uint fn, thread const QvTemporalMap& m, thread QvTemporalRecord& r);

inline uint qv_temporal_map_value(uint fn, device const uchar* p, ulong size, thread QvTemporalRecord& r) {
  r.first = 0;
  r.nanos = 0;
  r.offset = 0;
  QvTemporalMap m;
  if (!qv_temporal_map_decode(p, size, m)) return QV_TEMPORAL_INVALID;
  return qv_temporal_map_fields_value(fn, m, r);
}

// The value of constructor fn from a map's entries.
inline uint qv_temporal_map_fields_value(uint fn, thread const QvTemporalMap& m, thread QvTemporalRecord& r) {
  r.first = 0;
  r.nanos = 0;
  r.offset = 0;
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
    case 0: r.first = day; return QV_TEMPORAL_DATE;
    case 1: r.first = clock; return QV_TEMPORAL_LOCAL_TIME;
    case 2: r.first = clock; return QV_TEMPORAL_TIME;
    case 3:
    case 4:
      r.first = day * 86400 + clock / QV_NANOS_PER_SECOND;
      r.nanos = clock % QV_NANOS_PER_SECOND;
      return fn == 3 ? QV_TEMPORAL_LOCAL_DATETIME : QV_TEMPORAL_DATETIME;
    default: return QV_TEMPORAL_INVALID;
  }
}

inline uint qv_temporal_map_row(uint fn, device const uchar* p, ulong size, device uint* out) {
  QvTemporalRecord r;
  uint tag = qv_temporal_map_value(fn, p, size, r);
  qv_put_record(out, tag, r);
  return tag;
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
inline uint qv_temporal_duration_fields(thread const QvTemporalMap& m, device uint* out);

inline uint qv_temporal_duration_row(device const uchar* p, ulong size, device uint* out) {
  QvTemporalMap m;
  if (!qv_temporal_map_decode(p, size, m)) return QV_TEMPORAL_INVALID;
  return qv_temporal_duration_fields(m, out);
}

// A duration from a map's entries.
inline uint qv_temporal_duration_fields(thread const QvTemporalMap& m, device uint* out) {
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
  long n = qv_floor_mod(nanos, QV_NANOS_PER_SECOND);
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

// ---------------------------------------------------------------------------
// Truncation of a value built from a map: the packet (version 1) holds the
// unit's text, the source's constructor, its map (a source text is the
// host's) and an optional map of fields set after truncating.
// ---------------------------------------------------------------------------

constant uint QV_TRUNCATE_TEXT = 1;
constant uint QV_TRUNCATE_MAP = 3;

inline uchar qv_ascii_lower(uchar c) { return (c >= 'A' && c <= 'Z') ? uchar(c + 32) : c; }

// The units' names back to back, and where each ends.
constant uchar QV_UNIT_TEXT[92] = {
    'm', 'i', 'l', 'l', 'e', 'n', 'n', 'i', 'u', 'm', 'c', 'e', 'n', 't', 'u', 'r', 'y', 'd', 'e', 'c', 'a', 'd', 'e', 'y',
    'e', 'a', 'r', 'w', 'e', 'e', 'k', 'y', 'e', 'a', 'r', 'q', 'u', 'a', 'r', 't', 'e', 'r', 'm', 'o', 'n', 't', 'h', 'w',
    'e', 'e', 'k', 'd', 'a', 'y', 'h', 'o', 'u', 'r', 'm', 'i', 'n', 'u', 't', 'e', 's', 'e', 'c', 'o', 'n', 'd', 'm', 'i',
    'l', 'l', 'i', 's', 'e', 'c', 'o', 'n', 'd', 'm', 'i', 'c', 'r', 'o', 's', 'e', 'c', 'o', 'n', 'd'};
constant uint QV_UNIT_ENDS[14] = {10, 17, 23, 27, 35, 42, 47, 51, 54, 58, 64, 70, 81, 92};

// The unit a text names in any letter case, 14 for none.
inline uint qv_truncate_unit(device const uchar* p, ulong size) {
  uint begin = 0;
  for (uint u = 0; u < 14; ++u) {
    uint end = QV_UNIT_ENDS[u];
    if (ulong(end - begin) == size) {
      bool same = true;
      for (uint i = 0; i < end - begin && same; ++i) same = qv_ascii_lower(p[i]) == QV_UNIT_TEXT[begin + i];
      if (same) return u;
    }
    begin = end;
  }
  return 14;
}

constant int QV_UNIT_RANKS[14] = {0, 1, 2, 3, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11};
// Ranks of the override fields by key (year to nanosecond).
constant int QV_FIELD_RANKS[15] = {-1, 3, 5, 6, 5, 6, 6, 4, 6, 7, 8, 9, 10, 11, 12};

// A day truncated to a date unit, as the host truncates it.
inline bool qv_truncate_date(long day, uint unit, thread long& out) {
  if (!qv_lib_day(day)) return false;
  QvCivil d = qv_civil_from_days(day);
  switch (unit) {
    case 0: return qv_lib_date(qv_floor_div(d.year, 1000) * 1000, 1, 1, out);
    case 1: return qv_lib_date(qv_floor_div(d.year, 100) * 100, 1, 1, out);
    case 2: return qv_lib_date(qv_floor_div(d.year, 10) * 10, 1, 1, out);
    case 3: return qv_lib_date(d.year, 1, 1, out);
    case 4: {
      long w = ((day % 7) + 7) % 7;
      long thursday = w < 4 ? day - w : day + 7 - w;
      long monday = qv_iso_week1_monday(qv_civil_from_days(thursday).year);
      if (!qv_lib_day(monday)) return false;
      out = monday;
      return true;
    }
    case 5: return qv_lib_date(d.year, (d.month - 1) / 3 * 3 + 1, 1, out);
    case 6: return qv_lib_date(d.year, d.month, 1, out);
    case 7: {
      long monday = day - (qv_iso_weekday(day) - 1);
      if (!qv_lib_day(monday)) return false;
      out = monday;
      return true;
    }
    case 8: out = day; return true;
    default: return false;
  }
}

inline bool qv_truncate_clock(long n, uint unit, thread long& out) {
  if (n < 0 || n > 86400L * QV_NANOS_PER_SECOND - 1) return false;
  long step;
  switch (unit) {
    case 8: out = 0; return true;
    case 9: step = 3600000000000L; break;
    case 10: step = 60000000000L; break;
    case 11: step = 1000000000L; break;
    case 12: step = 1000000L; break;
    case 13: step = 1000L; break;
    default: return false;
  }
  out = n - n % step;
  return true;
}

// Reads a run: a u32 length and its bytes.
inline bool qv_read_run(device const uchar* p, ulong size, thread ulong& at, thread ulong& begin, thread ulong& n) {
  if (size - at < 4) return false;
  n = qv_read_u32(p, at);
  at += 4;
  if (size - at < n) return false;
  begin = at;
  at += n;
  return true;
}

// One truncation to target fn (date to datetime): the value's tag.
// `given`, when set, is the record the text kernel built from a source text
// (the text grammar is that kernel's library): tag, i64 from word 1, word 3
// a time's offset or a datetime's nanoseconds, word 4 a datetime's offset.
inline bool qv_temporal_register_named_offset_at(device const uchar* p, ulong begin, ulong end, uint zone_count,
                                                 uint zone, long s, thread long& offset);
inline uint qv_temporal_register_resolve_named_local(device const uchar* p, ulong begin, ulong end, uint zone_count,
                                                     uint zone, long local, thread long& utc);

// A datetime in a named zone (tag 9, the zone's index in `zone`) is read
// and placed through the table at [table_start, table_end) of `table`.
inline uint qv_temporal_truncate_value(uint fn, device const uchar* p, ulong size, thread QvTemporalRecord& r,
                                       device const uint* given, bool has_given, device const uchar* table,
                                       ulong table_start, ulong table_end, uint zone_count, thread uint& zone) {
  r.first = 0;
  r.nanos = 0;
  r.offset = 0;
  ulong at = 0, unit_at = 0, unit_n = 0, source_at = 0, source_n = 0, over_at = 0, over_n = 0;
  if (size < 2 || p[0] != 1 || p[1] != QV_TRUNCATE_TEXT) return QV_TEMPORAL_INVALID;
  at = 2;
  if (!qv_read_run(p, size, at, unit_at, unit_n)) return QV_TEMPORAL_INVALID;
  if (size - at < 1) return QV_TEMPORAL_INVALID;
  uint family = p[at++];
  if (family > 4) return QV_TEMPORAL_INVALID;
  if (size - at < 1) return QV_TEMPORAL_INVALID;
  uint source_kind = p[at++];
  if (source_kind != QV_TRUNCATE_TEXT && source_kind != QV_TRUNCATE_MAP) return QV_TEMPORAL_INVALID;
  if (!qv_read_run(p, size, at, source_at, source_n)) return QV_TEMPORAL_INVALID;
  if (size - at < 1) return QV_TEMPORAL_INVALID;
  uint override_kind = p[at++];
  if (!qv_read_run(p, size, at, over_at, over_n)) return QV_TEMPORAL_INVALID;
  if (override_kind == 0) {
    if (over_n != 0) return QV_TEMPORAL_INVALID;
  } else if (override_kind != QV_TRUNCATE_MAP) {
    return QV_TEMPORAL_INVALID;
  }
  if (at != size) return QV_TEMPORAL_INVALID;
  // The source, as its own constructor builds it.
  QvTemporalRecord source;
  source.first = 0;
  source.nanos = 0;
  source.offset = 0;
  uint source_tag;
  bool named = false;
  if (source_kind == QV_TRUNCATE_TEXT) {
    if (!has_given) return QV_TEMPORAL_REFUSED;
    source_tag = given[0];
    // A text reads as its constructor's value (a datetime's in a named zone
    // too), an invalid argument or the host's.
    named = family == 4 && source_tag == 9;
    bool family_value = (source_tag == family + 1 && source_tag != QV_TEMPORAL_NULL) || named;
    if (source_tag == QV_TEMPORAL_INVALID) return QV_TEMPORAL_INVALID;
    if (!family_value) return QV_TEMPORAL_REFUSED;
    source.first = long(ulong(given[1]) | (ulong(given[2]) << 32));
    if (source_tag == QV_TEMPORAL_TIME) source.offset = int(given[3]);
    if (source_tag == QV_TEMPORAL_LOCAL_DATETIME || source_tag == QV_TEMPORAL_DATETIME) source.nanos = long(given[3]);
    if (source_tag == QV_TEMPORAL_DATETIME) source.offset = int(given[4]);
    if (named) {
      source.nanos = long(given[3]);
      zone = given[4];
      long at = 0;
      if (!qv_lib_day(qv_floor_div(source.first, 86400))) return QV_TEMPORAL_INVALID;
      if (!qv_temporal_register_named_offset_at(table, table_start, table_end, zone_count, zone, source.first, at))
        return QV_TEMPORAL_REFUSED;
      source.offset = int(at);
      source_tag = QV_TEMPORAL_DATETIME;
    }
    if (source.nanos >= QV_NANOS_PER_SECOND || source.offset < -86399 || source.offset > 86399)
      return QV_TEMPORAL_REFUSED;
  } else {
    source_tag = qv_temporal_map_value(family, p + source_at, source_n, source);
  }
  if (source_tag == QV_TEMPORAL_REFUSED) return QV_TEMPORAL_REFUSED;
  if (source_tag == QV_TEMPORAL_INVALID) return QV_TEMPORAL_INVALID;
  QvTemporalMap m;
  qv_temporal_map_clear(m);
  bool has_overrides = override_kind == QV_TRUNCATE_MAP;
  if (has_overrides && !qv_temporal_map_decode(p + over_at, over_n, m)) return QV_TEMPORAL_INVALID;
  uint unit = qv_truncate_unit(p + unit_at, unit_n);
  if (unit == 14) return QV_TEMPORAL_INVALID;
  bool unit_ok = fn == 0 ? unit <= QV_UNIT_DAY : (fn == 1 || fn == 2) ? unit >= QV_UNIT_DAY : true;
  if (!unit_ok) return QV_TEMPORAL_INVALID;
  bool registers = false;
  for (uint key = 1; key <= 30; ++key) {
    if (!qv_has(m, key)) continue;
    registers |= m.tags[key] == QV_MAP_REGISTER;
    if (key > QV_KEY_TIMEZONE) return QV_TEMPORAL_INVALID;  // not a truncation field
    if (key == QV_KEY_TIMEZONE) {
      if (fn != 2 && fn != 4) return QV_TEMPORAL_INVALID;
      continue;
    }
    bool wrong_kind = (qv_is_date_key(key) && (fn == 1 || fn == 2)) || (qv_is_clock_key(key) && fn == 0);
    if (wrong_kind || QV_FIELD_RANKS[key] <= QV_UNIT_RANKS[unit]) return QV_TEMPORAL_INVALID;
  }
  if (registers) return QV_TEMPORAL_REFUSED;
  for (uint key = QV_KEY_YEAR; key <= QV_KEY_NANOSECOND; ++key)
    if (qv_has(m, key) && m.tags[key] != QV_MAP_INTEGER) return QV_TEMPORAL_INVALID;
  if (qv_has(m, QV_KEY_TIMEZONE)) return m.tags[QV_KEY_TIMEZONE] == QV_MAP_STRING ? QV_TEMPORAL_REFUSED
                                                                                : QV_TEMPORAL_INVALID;
  // Sources built from maps are local values or values at UTC; those read
  // from texts keep their offsets, and a datetime truncates its wall clock.
  bool has_date = source_tag == QV_TEMPORAL_DATE || source_tag == QV_TEMPORAL_LOCAL_DATETIME ||
                  source_tag == QV_TEMPORAL_DATETIME;
  bool has_clock = source_tag != QV_TEMPORAL_DATE;
  long offset = source.offset;
  long wall = source.first;
  if (source_tag == QV_TEMPORAL_DATETIME) {
    // The instant itself must lie in the calendar the host's datetimes use.
    if (!qv_lib_day(qv_floor_div(wall, 86400))) return QV_TEMPORAL_INVALID;
    wall += offset;
  }
  long day = source_tag == QV_TEMPORAL_DATE ? wall : qv_floor_div(wall, 86400);
  long clock = (source_tag == QV_TEMPORAL_LOCAL_TIME || source_tag == QV_TEMPORAL_TIME)
                   ? wall
                   : (wall - qv_floor_div(wall, 86400) * 86400) * QV_NANOS_PER_SECOND + source.nanos;
  if (has_date && !qv_lib_day(day)) return QV_TEMPORAL_INVALID;
  if (fn == 0) {
    if (!has_date) return QV_TEMPORAL_INVALID;
    long t = 0, out = 0;
    if (!qv_truncate_date(day, unit, t) || !qv_apply_date_fields(t, m, out)) return QV_TEMPORAL_INVALID;
    r.first = out;
    return QV_TEMPORAL_DATE;
  }
  if (fn == 1 || fn == 2) {
    if (!has_clock) return QV_TEMPORAL_INVALID;
    long t = 0, out = 0;
    if (!qv_truncate_clock(clock, unit, t) || !qv_apply_clock_fields(t, unit, m, out)) return QV_TEMPORAL_INVALID;
    r.first = out;
    // A time keeps its source's offset (a datetime's at its instant).
    if (fn == 2 && (source_tag == QV_TEMPORAL_TIME || source_tag == QV_TEMPORAL_DATETIME)) r.offset = int(offset);
    return fn == 1 ? QV_TEMPORAL_LOCAL_TIME : QV_TEMPORAL_TIME;
  }
  // A local datetime: a date source only under a date unit.
  if (!has_date) return QV_TEMPORAL_INVALID;
  if (source_tag == QV_TEMPORAL_DATE) {
    if (unit > QV_UNIT_DAY) return QV_TEMPORAL_INVALID;
    clock = 0;
  }
  long t_day = day, t_clock = clock;
  if (unit >= QV_UNIT_HOUR) {
    if (!qv_truncate_clock(clock, unit, t_clock)) return QV_TEMPORAL_INVALID;
  } else {
    if (!qv_truncate_date(day, unit, t_day)) return QV_TEMPORAL_INVALID;
    t_clock = 0;
  }
  long out_day = 0, out_clock = 0;
  if (!qv_apply_date_fields(t_day, m, out_day) || !qv_apply_clock_fields(t_clock, unit, m, out_clock))
    return QV_TEMPORAL_INVALID;
  if (!qv_lib_day(out_day)) return QV_TEMPORAL_INVALID;
  r.first = out_day * 86400 + out_clock / QV_NANOS_PER_SECOND;
  r.nanos = out_clock % QV_NANOS_PER_SECOND;
  if (fn == 3) return QV_TEMPORAL_LOCAL_DATETIME;
  // A datetime keeps its source's zone: the wall clock placed in a named
  // zone (no instant or two: the host's error; near the table's ends: the
  // host's), or read at a fixed offset.
  if (named) {
    long utc = 0;
    uint placed = qv_temporal_register_resolve_named_local(table, table_start, table_end, zone_count, zone, r.first,
                                                           utc);
    if (placed == 1) return QV_TEMPORAL_INVALID;
    if (placed != 0) return QV_TEMPORAL_REFUSED;
    r.first = utc;
    return 9;
  }
  if (source_tag == QV_TEMPORAL_DATETIME) {
    r.first -= offset;
    r.offset = int(offset);
    // An instant outside the calendar: the host's invalid argument.
    if (!qv_lib_day(qv_floor_div(r.first, 86400))) return QV_TEMPORAL_INVALID;
  }
  return QV_TEMPORAL_DATETIME;
}

// Rows of input kind 2 whose constructor is the target and whose bytes are
// a truncation packet; null rows stay null, every other row is invalid.
kernel void qv_temporal_truncate_program(device const uchar* tags [[buffer(0)]],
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
  uint fn = tag >> 2;
  if (kind == 0) return;
  out[0] = QV_TEMPORAL_INVALID;
  if (kind != 2 || fn > 4) return;
  ulong begin = offsets[row];
  ulong end = offsets[row + 1];
  if (end < begin) return;
  QvTemporalRecord r;
  uint zone = 0;
  uint result = qv_temporal_truncate_value(fn, payload + begin, end - begin, r, output, false, payload, 0, 0, 0, zone);
  qv_put_record(out, result, r);
}

// Truncations of values read from texts: as above, with each row's source
// record (eight words, as the text kernel wrote it) in `sources`, and the
// table of the zones of the named datetimes among them after the rows'
// packets in the payload.
struct QvTruncateTextArgs {
  ulong row_count;
  uint table_start;
  uint table_end;
  uint zone_count;
  uint reserved;
};

kernel void qv_temporal_truncate_text_program(device const uchar* tags [[buffer(0)]],
                                              device const uint* offsets [[buffer(1)]],
                                              device const uchar* payload [[buffer(2)]],
                                              device const uint* sources [[buffer(3)]],
                                              device uint* output [[buffer(4)]],
                                              constant QvTruncateTextArgs& args [[buffer(5)]],
                                              uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  uint tag = tags[row];
  uint kind = tag & 3;
  uint fn = tag >> 2;
  if (kind == 0) return;
  out[0] = QV_TEMPORAL_INVALID;
  if (kind != 2 || fn > 4) return;
  ulong begin = offsets[row];
  ulong end = offsets[row + 1];
  if (end < begin) return;
  if (end > args.table_start) return;
  QvTemporalRecord r;
  uint zone = 0;
  uint result = qv_temporal_truncate_value(fn, payload + begin, end - begin, r, sources + row * 8, true, payload,
                                           args.table_start, args.table_end, args.zone_count, zone);
  if (result == 9) {
    // A datetime in a named zone: UTC seconds, nanoseconds, the zone's index.
    out[0] = result;
    qv_put_i64(out, r.first);
    out[3] = uint(r.nanos);
    out[4] = zone;
    return;
  }
  qv_put_record(out, result, r);
}

// Field reads of durations held in earlier registers. A row is a property
// byte (0 months, 1 days, 2 seconds, 3 nanoseconds of second) and the
// record of its source register; the answer is an integer record (tag 8, the value
// in words 1-2), null for a null source, invalid for any other source.
kernel void qv_temporal_duration_property_program(device const uchar* properties [[buffer(0)]],
                                                  device const uint* sources [[buffer(1)]],
                                                  device uint* output [[buffer(2)]],
                                                  constant QvTemporalValueArgs& args [[buffer(3)]],
                                                  uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  device const uint* source = sources + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  uint property = properties[row];
  if (property > 3) {
    out[0] = QV_TEMPORAL_INVALID;
    return;
  }
  if (source[0] == QV_TEMPORAL_NULL) return;
  if (source[0] != QV_TEMPORAL_DURATION) {
    out[0] = QV_TEMPORAL_INVALID;
    return;
  }
  // The fields' words in the duration record: months 1-2, days 3-4,
  // seconds 5-6, nanoseconds 7 (never negative, so its high word is 0).
  out[0] = QV_TEMPORAL_INTEGER;
  uint p = property;
  if (p == 3) {
    out[1] = source[7];
    out[2] = 0;
  } else {
    out[1] = source[1 + 2 * p];
    out[2] = source[2 + 2 * p];
  }
}

// ---------------------------------------------------------------------------
// Datetimes in a named zone. The host appends a table of the zones the rows
// name to the payload: u32 zone count, then per zone a u16 name length, the
// name, a u32 interval count and 20-byte intervals (i64 start, i64 end, i32
// offset: UTC seconds [start, end) and the total offset in force). The table
// covers 1799-12-31T00:00Z to 2201-01-01T00:00Z; a local time within a day of
// either end is the host's (tag 15). A successful row is tag 9
// with UTC seconds (words 1-2), nanoseconds (3) and the zone's index (4).
// ---------------------------------------------------------------------------

constant uint QV_TEMPORAL_NAMED_DATETIME = 9;
constant long QV_NAMED_FIRST_DAY = -62091;  // 1800-01-01
constant long QV_NAMED_LAST_DAY = 84370;    // 2200-12-31

struct QvNamedZoneArgs {
  ulong row_count;
  uint table_start;
  uint table_end;
  uint zone_count;
  uint reserved;
};

inline uint qv_read_u16(device const uchar* p, ulong at) { return uint(p[at]) | (uint(p[at + 1]) << 8); }

// The start of zone i's interval count and its number of intervals; false
// when the table does not hold zone i within its bytes.
inline bool qv_temporal_zone_intervals(device const uchar* p, ulong begin, ulong end, uint zone_count, uint zone,
                                       thread ulong& at, thread uint& count) {
  if (end - begin < 4 || qv_read_u32(p, begin) != zone_count || zone >= zone_count) return false;
  ulong cursor = begin + 4;
  for (uint z = 0; z <= zone; ++z) {
    if (end - cursor < 2) return false;
    ulong name = qv_read_u16(p, cursor);
    cursor += 2;
    if (end - cursor < name + 4) return false;
    cursor += name;
    uint n = qv_read_u32(p, cursor);
    cursor += 4;
    if ((end - cursor) / 20 < ulong(n)) return false;
    if (z == zone) {
      at = cursor;
      count = n;
      return true;
    }
    cursor += ulong(n) * 20;
  }
  return false;
}

// The index of the zone whose name equals bytes [name, name + size) of the
// same buffer, byte for byte; -1 for none or a malformed table.
inline int qv_temporal_named_zone_index(device const uchar* p, ulong name, ulong size, ulong begin, ulong end,
                                        uint zone_count) {
  if (end - begin < 4 || qv_read_u32(p, begin) != zone_count) return -1;
  ulong cursor = begin + 4;
  for (uint z = 0; z < zone_count; ++z) {
    if (end - cursor < 2) return -1;
    ulong length = qv_read_u16(p, cursor);
    cursor += 2;
    if (end - cursor < length + 4) return -1;
    bool same = length == size;
    for (ulong i = 0; same && i < length; ++i) same = p[cursor + i] == p[name + i];
    if (same) return int(z);
    cursor += length;
    ulong n = qv_read_u32(p, cursor);
    cursor += 4;
    if ((end - cursor) / 20 < n) return -1;
    cursor += n * 20;
  }
  return -1;
}

// Local wall-clock seconds in zone i to the instant they name: 0 with the
// instant, 1 when no instant or more than one has that wall clock (a gap or
// an overlap), 2 when the local time lies within a day of either end of the
// table, where an instant might lie outside it. Offsets stay within a day,
// so only the intervals that meet (local - 1 day, local + 1 day) can hold
// the instant: a binary search finds the first, and the walk stops past it.
inline uint qv_temporal_register_resolve_named_local(device const uchar* p, ulong begin, ulong end, uint zone_count,
                                                     uint zone, long local, thread long& utc) {
  ulong at = 0;
  uint count = 0;
  if (!qv_temporal_zone_intervals(p, begin, end, zone_count, zone, at, count) || count == 0) return 1;
  long first = qv_read_i64(p, at);
  long last = qv_read_i64(p, at + ulong(count - 1) * 20 + 8);
  if (local - 86400 < first || local + 86400 >= last) return 2;
  // The first interval whose end is past local - 1 day.
  uint lo = 0;
  uint hi = count - 1;
  while (lo < hi) {
    uint mid = lo + (hi - lo) / 2;
    if (qv_read_i64(p, at + ulong(mid) * 20 + 8) > local - 86400) hi = mid;
    else lo = mid + 1;
  }
  uint found = 0;
  for (uint k = lo; k < count; ++k) {
    ulong iv = at + ulong(k) * 20;
    long start = qv_read_i64(p, iv);
    if (start >= local + 86400) break;
    long stop = qv_read_i64(p, iv + 8);
    long candidate = local - long(int(qv_read_u32(p, iv + 16)));
    if (candidate >= start && candidate < stop) {
      ++found;
      utc = candidate;
    }
  }
  return found == 1 ? 0 : 1;
}

// Where the text of key `key` lies in a well-formed packet: false when the
// key is absent or not a text.
inline bool qv_temporal_map_text(device const uchar* p, ulong size, uint key, thread ulong& at, thread ulong& n) {
  if (size < 2) return false;
  uint count = p[1];
  ulong cursor = 2;
  for (uint i = 0; i < count; ++i) {
    uint k = p[cursor];
    uint tag = p[cursor + 1];
    cursor += 2;
    if (tag == QV_MAP_INTEGER || tag == QV_MAP_FLOAT) {
      cursor += 8;
    } else if (tag == QV_MAP_STRING) {
      ulong length = qv_read_u32(p, cursor);
      cursor += 4;
      if (k == key) {
        at = cursor;
        n = length;
        return true;
      }
      cursor += length;
    } else if (tag == QV_MAP_REGISTER) {
      cursor += 2;
    } else if (tag == QV_MAP_NESTED) {
      cursor += 6 + ulong(qv_read_u32(p, cursor + 2));
    }
  }
  return false;
}

// A datetime map whose timezone names a zone (the host sends only those
// here): the fields as the fixed-offset kernel reads them, the wall clock
// placed in the zone through the table.
inline uint qv_temporal_named_map_value(device const uchar* payload, ulong begin, ulong size,
                                        constant QvNamedZoneArgs& args, thread QvTemporalRecord& r,
                                        thread uint& zone) {
  device const uchar* p = payload + begin;
  QvTemporalMap m;
  if (!qv_temporal_map_decode(p, size, m)) return QV_TEMPORAL_INVALID;
  bool registers = false;
  for (uint key = 1; key <= 30; ++key) {
    if (!qv_has(m, key)) continue;
    if (!qv_accepts(4, key)) return QV_TEMPORAL_INVALID;
    registers |= m.tags[key] == QV_MAP_REGISTER;
  }
  if (qv_has(m, QV_KEY_DATETIME) && (qv_has(m, QV_KEY_DATE) || qv_has(m, QV_KEY_TIME))) return QV_TEMPORAL_INVALID;
  if (qv_has(m, QV_KEY_EPOCH_SECONDS) && qv_has(m, QV_KEY_EPOCH_MILLIS)) return QV_TEMPORAL_INVALID;
  if (qv_has(m, QV_KEY_EPOCH_SECONDS) || qv_has(m, QV_KEY_EPOCH_MILLIS)) return QV_TEMPORAL_REFUSED;
  if (qv_has(m, QV_KEY_DATE) || qv_has(m, QV_KEY_TIME) || qv_has(m, QV_KEY_DATETIME)) return QV_TEMPORAL_REFUSED;
  if (registers) return QV_TEMPORAL_REFUSED;
  for (uint key = QV_KEY_YEAR; key <= QV_KEY_NANOSECOND; ++key)
    if (qv_has(m, key) && m.tags[key] != QV_MAP_INTEGER) return QV_TEMPORAL_INVALID;
  if (!qv_has(m, QV_KEY_TIMEZONE)) return QV_TEMPORAL_REFUSED;
  if (m.tags[QV_KEY_TIMEZONE] != QV_MAP_STRING) return QV_TEMPORAL_INVALID;
  long day = 0;
  long clock = 0;
  if (!qv_map_date(m, day) || !qv_map_clock(m, clock)) return QV_TEMPORAL_INVALID;
  ulong name = 0;
  ulong length = 0;
  if (!qv_temporal_map_text(p, size, QV_KEY_TIMEZONE, name, length)) return QV_TEMPORAL_INVALID;
  int index = qv_temporal_named_zone_index(payload, begin + name, length, args.table_start, args.table_end,
                                           args.zone_count);
  if (index < 0) return QV_TEMPORAL_INVALID;  // a zone the database does not know
  // The table places wall clocks of these days only.
  if (day < QV_NAMED_FIRST_DAY || day > QV_NAMED_LAST_DAY) return QV_TEMPORAL_REFUSED;
  long utc = 0;
  uint resolved = qv_temporal_register_resolve_named_local(payload, args.table_start, args.table_end,
                                                           args.zone_count, uint(index),
                                                           day * 86400 + clock / QV_NANOS_PER_SECOND, utc);
  if (resolved == 2) return QV_TEMPORAL_REFUSED;
  if (resolved != 0) return QV_TEMPORAL_INVALID;
  r.first = utc;
  r.nanos = clock % QV_NANOS_PER_SECOND;
  zone = uint(index);
  return QV_TEMPORAL_NAMED_DATETIME;
}

kernel void qv_temporal_named_datetime_program(device const uchar* tags [[buffer(0)]],
                                               device const uint* offsets [[buffer(1)]],
                                               device const uchar* payload [[buffer(2)]],
                                               device uint* output [[buffer(3)]],
                                               constant QvNamedZoneArgs& args [[buffer(4)]],
                                               uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  uint tag = tags[row];
  uint kind = tag & 3;
  if (kind == 0) return;
  out[0] = QV_TEMPORAL_INVALID;
  if (kind != 3 || (tag >> 2) != 4) return;
  ulong begin = offsets[row];
  ulong end = offsets[row + 1];
  if (end < begin || end > args.table_start) return;
  QvTemporalRecord r;
  uint zone = 0;
  uint result = qv_temporal_named_map_value(payload, begin, end - begin, args, r, zone);
  out[0] = result;
  if (result != QV_TEMPORAL_NAMED_DATETIME) return;
  qv_put_i64(out, r.first);
  out[3] = uint(r.nanos);
  out[4] = zone;
}

// ---------------------------------------------------------------------------
// duration.between (mode 0), inMonths (1), inDays (2) and inSeconds (3) of
// two earlier registers' records. Dates, local datetimes and
// datetimes are read as wall clocks (a datetime in the left datetime's zone,
// or else in the right one's; a named zone through the table the host
// appends, as for the named datetime kernel); local times and times as
// clocks. A clock against a value with a date is the host's (tag 15), as is
// a wall clock the table does not hold.
// ---------------------------------------------------------------------------

struct QvWall {
  long day;
  long nanos;  // of the day
};

inline long qv_record_i64(device const uint* r) { return long(ulong(r[1]) | (ulong(r[2]) << 32)); }

// The complete months from wall a to wall b, with b's day moved back (or
// forward) a day where its clock has not reached a's.
inline long qv_until_months(QvWall a, QvWall b) {
  long right = b.day;
  if (b.day > a.day && b.nanos < a.nanos) right = b.day - 1;
  if (b.day < a.day && b.nanos > a.nanos) right = b.day + 1;
  QvCivil x = qv_civil_from_days(a.day);
  QvCivil y = qv_civil_from_days(right);
  long m = 12 * (y.year - x.year) + (y.month - x.month);
  long k = 32 * m + (y.day - x.day);
  return k / 32;
}

inline long qv_until_days(QvWall a, QvWall b) {
  long right = b.day;
  if (b.day > a.day && b.nanos < a.nanos) right = b.day - 1;
  if (b.day < a.day && b.nanos > a.nanos) right = b.day + 1;
  return right - a.day;
}

inline long qv_add_months_day(long day, long months) {
  QvCivil c = qv_civil_from_days(day);
  long total = 12 * c.year + (c.month - 1) + months;
  long year = qv_floor_div(total, 12);
  long month = total - 12 * year + 1;
  long d = min(c.day, qv_month_length(year, month));
  return qv_civil_days(year, month, d);
}

inline void qv_put_duration(device uint* out, long months, long days, long seconds, long nanos) {
  long q = qv_floor_div(nanos, QV_NANOS_PER_SECOND);
  long n = qv_floor_mod(nanos, QV_NANOS_PER_SECOND);
  long s = seconds + q;
  qv_put_i64(out, months);
  out[3] = uint(ulong(days) & 0xffffffffu);
  out[4] = uint(ulong(days) >> 32);
  out[5] = uint(ulong(s) & 0xffffffffu);
  out[6] = uint(ulong(s) >> 32);
  out[7] = uint(n);
}

// The offset of zone i at UTC second s: false when s lies outside the
// zone's intervals or the table is malformed.
inline bool qv_temporal_register_named_offset_at(device const uchar* p, ulong begin, ulong end, uint zone_count,
                                                 uint zone, long s, thread long& offset) {
  ulong at = 0;
  uint count = 0;
  if (!qv_temporal_zone_intervals(p, begin, end, zone_count, zone, at, count) || count == 0) return false;
  if (s < qv_read_i64(p, at) || s >= qv_read_i64(p, at + ulong(count - 1) * 20 + 8)) return false;
  uint lo = 0;
  uint hi = count - 1;
  while (lo < hi) {
    uint mid = lo + (hi - lo) / 2;
    if (qv_read_i64(p, at + ulong(mid) * 20 + 8) > s) hi = mid;
    else lo = mid + 1;
  }
  offset = long(int(qv_read_u32(p, at + ulong(lo) * 20 + 16)));
  return true;
}

inline bool qv_is_datetime(uint tag) { return tag == QV_TEMPORAL_DATETIME || tag == QV_TEMPORAL_NAMED_DATETIME; }

// The zone two operands are read in: the left datetime's, else the right
// one's; a named zone by its table index.
struct QvBetweenZone {
  bool named;
  long offset;  // a fixed zone's offset
  uint index;   // a named zone's index
};

// The wall clock of a record with a date in zone z; 2 when a named zone's
// table does not hold the instant (the host's), 0 otherwise.
inline uint qv_record_wall(device const uint* r, QvBetweenZone z, device const uchar* table,
                           constant QvNamedZoneArgs& args, thread QvWall& w) {
  if (r[0] == QV_TEMPORAL_DATE) {
    w.day = qv_record_i64(r);
    w.nanos = 0;
    return 0;
  }
  long local = qv_record_i64(r);
  if (qv_is_datetime(r[0])) {
    long offset = z.offset;
    if (z.named && !qv_temporal_register_named_offset_at(table, args.table_start, args.table_end, args.zone_count,
                                                         z.index, local, offset))
      return 2;
    local += offset;
  }
  w.day = qv_floor_div(local, 86400);
  w.nanos = (local - w.day * 86400) * QV_NANOS_PER_SECOND + long(r[3]);
  return 0;
}

// A wall clock placed in named zone z: 0 with its UTC second, 1 when it has
// no single instant (the host's error: an invalid argument), 2 when the
// table cannot place it.
inline uint qv_place_wall(QvWall w, QvBetweenZone z, device const uchar* table, constant QvNamedZoneArgs& args,
                          thread long& utc) {
  return qv_temporal_register_resolve_named_local(table, args.table_start, args.table_end, args.zone_count, z.index,
                                                  w.day * 86400 + w.nanos / QV_NANOS_PER_SECOND, utc);
}

inline uint qv_temporal_between_row(uint mode, device const uint* l, device const uint* r, device uint* out,
                                    device const uchar* table, constant QvNamedZoneArgs& args) {
  if (l[0] == QV_TEMPORAL_NULL || r[0] == QV_TEMPORAL_NULL) return QV_TEMPORAL_NULL;
  if (mode > 3) return QV_TEMPORAL_INVALID;
  uint lt = l[0];
  uint rt = r[0];
  if (lt == QV_TEMPORAL_REFUSED || rt == QV_TEMPORAL_REFUSED) return QV_TEMPORAL_REFUSED;
  bool ltemporal = lt >= QV_TEMPORAL_DATE && (lt <= QV_TEMPORAL_DATETIME || lt == QV_TEMPORAL_NAMED_DATETIME);
  bool rtemporal = rt >= QV_TEMPORAL_DATE && (rt <= QV_TEMPORAL_DATETIME || rt == QV_TEMPORAL_NAMED_DATETIME);
  if (!ltemporal || !rtemporal) return QV_TEMPORAL_INVALID;  // not a temporal instant or clock
  bool lclock = lt == QV_TEMPORAL_LOCAL_TIME || lt == QV_TEMPORAL_TIME;
  bool rclock = rt == QV_TEMPORAL_LOCAL_TIME || rt == QV_TEMPORAL_TIME;
  if (lclock != rclock) return QV_TEMPORAL_REFUSED;
  if (lclock) {
    if (mode == 1 || mode == 2) return QV_TEMPORAL_INVALID;  // no date to count days or months in
    long a = qv_record_i64(l);
    long b = qv_record_i64(r);
    // A local time takes the other's offset; two times compare as instants.
    if (lt == QV_TEMPORAL_TIME && rt == QV_TEMPORAL_TIME) {
      a -= long(int(l[3])) * QV_NANOS_PER_SECOND;
      b -= long(int(r[3])) * QV_NANOS_PER_SECOND;
    }
    qv_put_duration(out, 0, 0, 0, b - a);
    return QV_TEMPORAL_DURATION;
  }
  QvBetweenZone z;
  z.named = false;
  z.offset = 0;
  z.index = 0;
  device const uint* zoned = qv_is_datetime(lt) ? l : (qv_is_datetime(rt) ? r : l);
  if (zoned[0] == QV_TEMPORAL_DATETIME) z.offset = long(int(zoned[4]));
  if (zoned[0] == QV_TEMPORAL_NAMED_DATETIME) {
    z.named = true;
    z.index = zoned[4];
  }
  QvWall a;
  QvWall b;
  if (qv_record_wall(l, z, table, args, a) != 0 || qv_record_wall(r, z, table, args, b) != 0)
    return QV_TEMPORAL_REFUSED;
  // In a named zone a value without a zone takes it: its wall clock must have
  // one instant there, and instants are what the nanoseconds count.
  long lutc = 0;
  long rutc = 0;
  if (z.named) {
    uint placed = 0;
    if (qv_is_datetime(lt)) lutc = qv_record_i64(l);
    else placed = qv_place_wall(a, z, table, args, lutc);
    if (placed == 0) {
      if (qv_is_datetime(rt)) rutc = qv_record_i64(r);
      else placed = qv_place_wall(b, z, table, args, rutc);
    }
    if (placed != 0) return placed == 2 ? QV_TEMPORAL_REFUSED : QV_TEMPORAL_INVALID;
  }
  long months = 0;
  long days = 0;
  QvWall mid = a;
  long midutc = lutc;
  if (mode == 0 || mode == 1) {
    months = qv_until_months(a, b);
    if (mode == 1) {
      qv_put_duration(out, months, 0, 0, 0);
      return QV_TEMPORAL_DURATION;
    }
    mid.day = qv_add_months_day(a.day, months);
  }
  if (mode == 0 && z.named && months != 0) {
    // The moved wall clock is placed in the zone again; a move by no months
    // keeps the instant (one in an overlap hour has no single wall clock).
    uint placed = qv_place_wall(mid, z, table, args, midutc);
    if (placed != 0) return placed == 2 ? QV_TEMPORAL_REFUSED : QV_TEMPORAL_INVALID;
  }
  if (mode == 0 || mode == 2) {
    days = qv_until_days(mid, b);
    if (mode == 2) {
      qv_put_duration(out, 0, days, 0, 0);
      return QV_TEMPORAL_DURATION;
    }
    mid.day += days;
  }
  if (z.named) {
    if (mode == 0 && days != 0) {
      uint placed = qv_place_wall(mid, z, table, args, midutc);
      if (placed != 0) return placed == 2 ? QV_TEMPORAL_REFUSED : QV_TEMPORAL_INVALID;
    }
    long nanos = (b.nanos % QV_NANOS_PER_SECOND) - (mid.nanos % QV_NANOS_PER_SECOND);
    qv_put_duration(out, months, days, rutc - midutc, nanos);
    return QV_TEMPORAL_DURATION;
  }
  // The rest as seconds and nanoseconds apart, kept apart so that no sum
  // passes 64 bits.
  long seconds = (b.day - mid.day) * 86400 + (b.nanos / QV_NANOS_PER_SECOND - mid.nanos / QV_NANOS_PER_SECOND);
  long nanos = b.nanos % QV_NANOS_PER_SECOND - mid.nanos % QV_NANOS_PER_SECOND;
  qv_put_duration(out, months, days, seconds, nanos);
  return QV_TEMPORAL_DURATION;
}

kernel void qv_temporal_duration_between_program(device const uchar* modes [[buffer(0)]],
                                                 device const uint* lefts [[buffer(1)]],
                                                 device const uint* rights [[buffer(2)]],
                                                 device uint* output [[buffer(3)]],
                                                 device const uchar* table [[buffer(4)]],
                                                 constant QvNamedZoneArgs& args [[buffer(5)]],
                                                 uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  out[0] = qv_temporal_between_row(modes[row], lefts + row * 8, rights + row * 8, out, table, args);
}

// Comparisons of two earlier registers' records (operators in the host's
// order: =, <>, <, <=, >, >=) as Booleans (tag 10, the truth in word 1).
// Values of one kind order by the host's key; values of two kinds, or
// durations, have no order (null) and are never equal. Where the key's last
// part is a zone's text (two datetimes at one instant in different zones)
// the order is the host's (tag 15), as is a register of another type.
// ---------------------------------------------------------------------------

constant uint QV_TEMPORAL_BOOLEAN = 10;

// -1, 0 or 1 as a is below, at or above b.
inline int qv_order(long a, long b) { return a < b ? -1 : (a > b ? 1 : 0); }

inline uint qv_temporal_compare_row(uint op, device const uint* l, device const uint* r, device uint* out) {
  uint lt = l[0];
  uint rt = r[0];
  if (op > 5) return QV_TEMPORAL_INVALID;
  if (lt == QV_TEMPORAL_REFUSED || rt == QV_TEMPORAL_REFUSED) return QV_TEMPORAL_REFUSED;
  if (lt == QV_TEMPORAL_INVALID || rt == QV_TEMPORAL_INVALID) return QV_TEMPORAL_INVALID;
  bool lvalue = (lt >= QV_TEMPORAL_DATE && lt <= QV_TEMPORAL_DURATION) || lt == QV_TEMPORAL_NAMED_DATETIME;
  bool rvalue = (rt >= QV_TEMPORAL_DATE && rt <= QV_TEMPORAL_DURATION) || rt == QV_TEMPORAL_NAMED_DATETIME;
  if ((lt != QV_TEMPORAL_NULL && !lvalue) || (rt != QV_TEMPORAL_NULL && !rvalue)) return QV_TEMPORAL_REFUSED;
  if (lt == QV_TEMPORAL_NULL || rt == QV_TEMPORAL_NULL) return QV_TEMPORAL_NULL;
  bool ldt = qv_is_datetime(lt);
  bool rdt = qv_is_datetime(rt);
  // The host's kinds: datetimes at a fixed offset and in a named zone are one.
  bool same_kind = lt == rt || (ldt && rdt);
  int order = 0;      // the key's order but for a zone's text
  bool zones_differ = false;
  if (same_kind) {
    if (lt == QV_TEMPORAL_DURATION) {
      bool eq = l[1] == r[1] && l[2] == r[2] && l[3] == r[3] && l[4] == r[4] && l[5] == r[5] && l[6] == r[6] &&
                l[7] == r[7];
      if (op > 1) return QV_TEMPORAL_NULL;
      out[1] = (op == 0) == eq ? 1u : 0u;
      return QV_TEMPORAL_BOOLEAN;
    }
    long a = qv_record_i64(l);
    long b = qv_record_i64(r);
    if (lt == QV_TEMPORAL_TIME) {
      // An instant of the day, then the offset.
      order = qv_order(a - long(int(l[3])) * QV_NANOS_PER_SECOND, b - long(int(r[3])) * QV_NANOS_PER_SECOND);
      if (order == 0) order = qv_order(long(int(l[3])), long(int(r[3])));
    } else {
      order = qv_order(a, b);
      if (order == 0 && (lt == QV_TEMPORAL_LOCAL_DATETIME || ldt)) order = qv_order(long(l[3]), long(r[3]));
      if (order == 0 && ldt) zones_differ = lt != rt || l[4] != r[4];
    }
  }
  if (op <= 1) {
    // Equal values are one kind with one key; a named zone's index names
    // one zone, a fixed zone's offset one text. A named zone spelt as an
    // offset may share a fixed zone's text: the host's.
    if (same_kind && order == 0 && zones_differ && lt != rt) return QV_TEMPORAL_REFUSED;
    bool eq = same_kind && order == 0 && !zones_differ;
    out[1] = (op == 0) == eq ? 1u : 0u;
    return QV_TEMPORAL_BOOLEAN;
  }
  if (!same_kind) return QV_TEMPORAL_NULL;
  if (zones_differ) {
    // Two named zones order by their names, which the table holds in byte
    // order; two fixed offsets or a fixed zone and a named one by texts the
    // device does not spell.
    if (lt != QV_TEMPORAL_NAMED_DATETIME || rt != QV_TEMPORAL_NAMED_DATETIME) return QV_TEMPORAL_REFUSED;
    order = qv_order(long(l[4]), long(r[4]));
  }
  bool truth = op == 2 ? order < 0 : (op == 3 ? order <= 0 : (op == 4 ? order > 0 : order >= 0));
  out[1] = truth ? 1u : 0u;
  return QV_TEMPORAL_BOOLEAN;
}

kernel void qv_temporal_compare_program(device const uchar* operations [[buffer(0)]],
                                        device const uint* lefts [[buffer(1)]],
                                        device const uint* rights [[buffer(2)]],
                                        device uint* output [[buffer(3)]],
                                        constant QvTemporalValueArgs& args [[buffer(4)]],
                                        uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  out[0] = qv_temporal_compare_row(operations[row], lefts + row * 8, rights + row * 8, out);
}

// ---------------------------------------------------------------------------
// Temporal arithmetic: one register of a program for every row, one thread a
// row and no barriers. A register is eight words a row in the layout above
// (tags 0-4, 6 and 8), or tag 16 where the row's value is a type error, 17
// where it is a range error, 18 for a list item of another type (the host
// writes it; reading it is a type error) and 15 where the answer needs what these kernels
// do not compute (a step past 64 bits whose 128-bit answer could still fit):
// the host then answers the whole program. An operand is a register's rows
// or one record every row reads (stride 0).
// ---------------------------------------------------------------------------

constant uint QV_ARITH_TYPE_ERROR = 16;
constant uint QV_ARITH_RANGE_ERROR = 17;
constant uint QV_ARITH_ABSENT = 18;  // a list item of another type, written by the host
constant long QV_CIVIL_MIN_DAY = -365243219162;
constant long QV_CIVIL_MAX_DAY = 365241780471;
constant long QV_CIVIL_MIN_YEAR = -999999999;
constant long QV_CIVIL_MAX_YEAR = 999999999;
constant long QV_NANOS_PER_DAY = 86400000000000;

struct QvArithmeticArgs {
  ulong row_count;
  uint operation;  // 1 add, 2 subtract, 3 multiply, 4 divide; 5 convert; 6 truncate; 7-10 between; 11 a field; 12, 13 maps
  uint left_stride;
  uint right_stride;
  uint code;              // a conversion's family, a truncation's family * 16 + unit, or a field's accessor
  QvNamedZoneArgs zones;  // the table of the run's zones in buffer 3, from its first byte
  uint utc_zone;          // the zone index of "UTC", which a datetime truncated from a local value takes
  uint reserved;
};

struct QvRangeArgs {
  ulong row_count;
  long start;
  long step;
};

inline bool qv_sub_i64(long a, long b, thread long& out) {
  if ((b < 0 && a > QV_I64_MAX + b) || (b > 0 && a < QV_I64_MIN + b)) return false;
  out = a - b;
  return true;
}

inline bool qv_mul_i64(long a, long b, thread long& out) {
  if (a == 0 || b == 0) {
    out = 0;
    return true;
  }
  if ((a == -1 && b == QV_I64_MIN) || (b == -1 && a == QV_I64_MIN)) return false;
  long p = long(ulong(a) * ulong(b));
  if (p / a != b) return false;
  out = p;
  return true;
}

struct QvDuration {
  long months;
  long days;
  long seconds;
  long nanos;
};

inline QvDuration qv_read_duration(device const uint* r) {
  QvDuration d;
  d.months = qv_record_i64(r);
  d.days = long(ulong(r[3]) | (ulong(r[4]) << 32));
  d.seconds = long(ulong(r[5]) | (ulong(r[6]) << 32));
  d.nanos = long(r[7]);
  return d;
}

inline void qv_write_duration(device uint* out, QvDuration d) {
  out[0] = QV_TEMPORAL_DURATION;
  qv_put_i64(out, d.months);
  out[3] = uint(ulong(d.days) & 0xffffffffu);
  out[4] = uint(ulong(d.days) >> 32);
  out[5] = uint(ulong(d.seconds) & 0xffffffffu);
  out[6] = uint(ulong(d.seconds) >> 32);
  out[7] = uint(d.nanos);
}

inline void qv_write_tag(device uint* out, uint tag) {
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  out[0] = tag;
}

// The host's zone-aware validity of a datetime's seconds and nanoseconds.
inline bool qv_lib_datetime(long seconds, long nanos) {
  if (!qv_lib_day(qv_floor_div(seconds, 86400))) return false;
  if (nanos < 0 || nanos >= 2 * QV_NANOS_PER_SECOND) return false;
  if (nanos >= QV_NANOS_PER_SECOND && qv_floor_mod(seconds, 86400) % 60 != 59) return false;
  return true;
}

// A date moved by a duration: the months with the day clamped to the
// month's end, then the days and whole days of seconds.
inline uint qv_date_plus(long day, QvDuration d, long sign, thread long& out) {
  if (sign < 0 && d.months == QV_I64_MIN) return QV_ARITH_RANGE_ERROR;
  if (day < QV_CIVIL_MIN_DAY || day > QV_CIVIL_MAX_DAY) return QV_ARITH_RANGE_ERROR;
  QvCivil c = qv_civil_from_days(day);
  long total;
  // Past 64 bits the year is far outside the calendar.
  if (!qv_add_i64(12 * c.year + (c.month - 1), sign * d.months, total)) return QV_ARITH_RANGE_ERROR;
  long year = qv_floor_div(total, 12);
  if (year < QV_CIVIL_MIN_YEAR || year > QV_CIVIL_MAX_YEAR) return QV_ARITH_RANGE_ERROR;
  long month = total - 12 * year + 1;
  long moved = qv_civil_days(year, month, min(c.day, qv_month_length(year, month)));
  long shift;
  if (!qv_add_i64(d.days, d.seconds / 86400, shift)) return QV_ARITH_RANGE_ERROR;
  if (sign < 0 && shift == QV_I64_MIN) return QV_ARITH_RANGE_ERROR;
  long shifted;
  if (!qv_add_i64(moved, sign * shift, shifted)) return QV_ARITH_RANGE_ERROR;
  if (shifted < QV_CIVIL_MIN_DAY || shifted > QV_CIVIL_MAX_DAY) return QV_ARITH_RANGE_ERROR;
  out = shifted;
  return QV_TEMPORAL_DATE;
}

// A clock moved by the duration's seconds and nanoseconds, around the day.
inline long qv_clock_plus(long nanos, QvDuration d, long sign) {
  long v = qv_floor_mod(d.seconds, 86400) * QV_NANOS_PER_SECOND + d.nanos;
  return qv_floor_mod(nanos + sign * v, QV_NANOS_PER_DAY);
}

// A local datetime moved by a duration: months and days on the calendar of
// the zone-aware range, then the seconds and nanoseconds exactly.
inline uint qv_local_datetime_plus(long seconds, long nanos, QvDuration d, long sign, thread long& out_seconds,
                                   thread long& out_nanos) {
  if (!qv_lib_datetime(seconds, nanos)) return QV_ARITH_RANGE_ERROR;
  long day = qv_floor_div(seconds, 86400);
  long second_of_day = qv_floor_mod(seconds, 86400);
  if (sign < 0 && d.months == QV_I64_MIN) return QV_ARITH_RANGE_ERROR;
  QvCivil c = qv_civil_from_days(day);
  long total;
  if (!qv_add_i64(12 * c.year + (c.month - 1), sign * d.months, total)) return QV_ARITH_RANGE_ERROR;
  long year = qv_floor_div(total, 12);
  if (!qv_lib_year(year)) return QV_ARITH_RANGE_ERROR;
  long month = total - 12 * year + 1;
  long base = qv_civil_days(year, month, min(c.day, qv_month_length(year, month)));
  if (sign < 0 && d.days == QV_I64_MIN) return QV_ARITH_RANGE_ERROR;
  long moved;
  if (!qv_add_i64(base, sign * d.days, moved) || !qv_lib_day(moved)) return QV_ARITH_RANGE_ERROR;
  long sum_nanos = nanos + sign * d.nanos;
  long carry = qv_floor_div(sum_nanos, QV_NANOS_PER_SECOND);
  if (sign < 0 && d.seconds == QV_I64_MIN) return QV_ARITH_RANGE_ERROR;
  long s;
  // Any sum past 64 bits lies far outside the zone-aware days.
  if (!qv_add_i64(moved * 86400 + second_of_day, sign * d.seconds, s) || !qv_add_i64(s, carry, s))
    return QV_ARITH_RANGE_ERROR;
  long n = sum_nanos - carry * QV_NANOS_PER_SECOND;
  if (!qv_lib_datetime(s, n)) return QV_ARITH_RANGE_ERROR;
  out_seconds = s;
  out_nanos = n;
  return QV_TEMPORAL_LOCAL_DATETIME;
}

// A datetime at a fixed offset (UTC seconds) moved by a duration: months
// and days on its wall clock, which must then name an instant in range (a
// type error otherwise, as the host places a wall clock), then the seconds
// and nanoseconds on the instant exactly.
inline uint qv_datetime_plus(long seconds, long nanos, long offset, QvDuration d, long sign, thread long& out_seconds,
                             thread long& out_nanos) {
  long base = seconds;
  if (d.months != 0 || d.days != 0) {
    if (!qv_lib_datetime(seconds, nanos)) return QV_ARITH_RANGE_ERROR;
    QvDuration calendar = d;
    calendar.seconds = 0;
    calendar.nanos = 0;
    long local = 0, local_nanos = 0;
    const uint moved = qv_local_datetime_plus(seconds + offset, nanos, calendar, sign, local, local_nanos);
    if (moved != QV_TEMPORAL_LOCAL_DATETIME) return moved;
    base = local - offset;
    if (!qv_lib_datetime(base, nanos)) return QV_ARITH_TYPE_ERROR;
  }
  long sum_nanos = nanos + sign * d.nanos;
  long carry = qv_floor_div(sum_nanos, QV_NANOS_PER_SECOND);
  if (sign < 0 && d.seconds == QV_I64_MIN) return QV_ARITH_RANGE_ERROR;
  long s;
  // Any sum past 64 bits lies far outside the zone-aware days.
  if (!qv_add_i64(base, sign * d.seconds, s) || !qv_add_i64(s, carry, s)) return QV_ARITH_RANGE_ERROR;
  long n = sum_nanos - carry * QV_NANOS_PER_SECOND;
  if (!qv_lib_datetime(s, n)) return QV_ARITH_RANGE_ERROR;
  out_seconds = s;
  out_nanos = n;
  return QV_TEMPORAL_DATETIME;
}

// A duration's seconds and nanoseconds alone.
inline QvDuration qv_clock_part(QvDuration d) {
  d.months = 0;
  d.days = 0;
  return d;
}

inline uint qv_duration_combine(QvDuration a, QvDuration b, long sign, thread QvDuration& out) {
  bool ok = sign > 0 ? qv_add_i64(a.months, b.months, out.months) : qv_sub_i64(a.months, b.months, out.months);
  if (!ok) return QV_ARITH_RANGE_ERROR;
  ok = sign > 0 ? qv_add_i64(a.days, b.days, out.days) : qv_sub_i64(a.days, b.days, out.days);
  if (!ok) return QV_ARITH_RANGE_ERROR;
  long n = a.nanos + sign * b.nanos;
  long carry = qv_floor_div(n, QV_NANOS_PER_SECOND);
  long s;
  ok = sign > 0 ? qv_add_i64(a.seconds, b.seconds, s) : qv_sub_i64(a.seconds, b.seconds, s);
  // A carry may bring a sum just past 64 bits back: the host answers that.
  if (!ok) return carry == 0 ? QV_ARITH_RANGE_ERROR : QV_TEMPORAL_REFUSED;
  if (!qv_add_i64(s, carry, out.seconds)) return QV_ARITH_RANGE_ERROR;
  out.nanos = n - carry * QV_NANOS_PER_SECOND;
  return QV_TEMPORAL_DURATION;
}

// A duration times an integer: the nanoseconds' carry split at the
// multiplier's billions, so no product leaves 64 bits.
inline uint qv_duration_scale(QvDuration d, long k, thread QvDuration& out) {
  if (!qv_mul_i64(d.months, k, out.months)) return QV_ARITH_RANGE_ERROR;
  if (!qv_mul_i64(d.days, k, out.days)) return QV_ARITH_RANGE_ERROR;
  long kq = qv_floor_div(k, QV_NANOS_PER_SECOND);
  long kr = k - kq * QV_NANOS_PER_SECOND;
  long low = d.nanos * kr;
  long carry = d.nanos * kq + qv_floor_div(low, QV_NANOS_PER_SECOND);
  long s;
  if (!qv_mul_i64(d.seconds, k, s)) return carry == 0 ? QV_ARITH_RANGE_ERROR : QV_TEMPORAL_REFUSED;
  if (!qv_add_i64(s, carry, out.seconds)) return QV_ARITH_RANGE_ERROR;
  out.nanos = low - qv_floor_div(low, QV_NANOS_PER_SECOND) * QV_NANOS_PER_SECOND;
  return QV_TEMPORAL_DURATION;
}

constant uint QV_ARITH_FLOAT = 10;  // a constant operand only: bits in words 1-2

// A duration from four binary64 components as the host approximates one:
// each component's fraction carried into the next smaller one, then
// truncated toward zero; a component outside 64 bits is a range error.
inline uint qv_duration_approximate(ulong months, ulong days, ulong seconds, ulong nanos, thread QvDuration& out) {
  long m = 0, d = 0, s = 0, n = 0;
  if (!qv_g64_to_i64(months, m)) return QV_ARITH_RANGE_ERROR;
  ulong fraction = qv_g64_sub(months, qv_g64_from_i64(m));
  days = qv_g64_add(days, qv_g64_div(qv_g64_mul(fraction, qv_g64_from_i64(2629746)), qv_g64_from_i64(86400)));
  if (!qv_g64_to_i64(days, d)) return QV_ARITH_RANGE_ERROR;
  fraction = qv_g64_sub(days, qv_g64_from_i64(d));
  seconds = qv_g64_add(seconds, qv_g64_mul(fraction, qv_g64_from_i64(86400)));
  if (!qv_g64_to_i64(seconds, s)) return QV_ARITH_RANGE_ERROR;
  fraction = qv_g64_sub(seconds, qv_g64_from_i64(s));
  nanos = qv_g64_add(nanos, qv_g64_mul(fraction, qv_g64_from_i64(QV_NANOS_PER_SECOND)));
  if (!qv_g64_to_i64(nanos, n)) return QV_ARITH_RANGE_ERROR;
  long carry = qv_floor_div(n, QV_NANOS_PER_SECOND);
  if (!qv_add_i64(s, carry, out.seconds)) return QV_ARITH_RANGE_ERROR;
  out.months = m;
  out.days = d;
  out.nanos = n - carry * QV_NANOS_PER_SECOND;
  return QV_TEMPORAL_DURATION;
}

// A duration times (divide false) or divided by a binary64 number.
inline uint qv_duration_by_float(QvDuration d, ulong x, bool divide, thread QvDuration& out) {
  ulong c[4] = {qv_g64_from_i64(d.months), qv_g64_from_i64(d.days), qv_g64_from_i64(d.seconds),
                qv_g64_from_i64(d.nanos)};
  for (uint i = 0; i < 4; ++i) c[i] = divide ? qv_g64_div(c[i], x) : qv_g64_mul(x, c[i]);
  return qv_duration_approximate(c[0], c[1], c[2], c[3], out);
}

inline bool qv_is_number(uint tag) { return tag == QV_TEMPORAL_INTEGER || tag == QV_ARITH_FLOAT; }

// A number record as binary64.
inline ulong qv_number_bits(device const uint* r) {
  return r[0] == QV_ARITH_FLOAT ? ulong(qv_record_i64(r)) : qv_g64_from_i64(qv_record_i64(r));
}

inline bool qv_is_clock_or_date(uint tag) {
  return tag == QV_TEMPORAL_DATE || tag == QV_TEMPORAL_LOCAL_TIME || tag == QV_TEMPORAL_TIME ||
         tag == QV_TEMPORAL_LOCAL_DATETIME || tag == QV_TEMPORAL_DATETIME || tag == QV_TEMPORAL_NAMED_DATETIME;
}

// A datetime in named zone `zone` (UTC seconds) moved by a duration: months
// and days on its wall clock in the zone, the moved wall clock placed in the
// zone again (a gap or an overlap has no single instant: a type error, as
// the host places it), then the seconds and nanoseconds on the instant
// exactly. A wall clock the table does not cover is the host's.
inline uint qv_named_datetime_plus(long seconds, long nanos, uint zone, QvDuration d, long sign,
                                   device const uchar* table, constant QvNamedZoneArgs& zones,
                                   thread long& out_seconds, thread long& out_nanos) {
  long base = seconds;
  if (d.months != 0 || d.days != 0) {
    if (!qv_lib_datetime(seconds, nanos)) return QV_ARITH_RANGE_ERROR;
    long offset = 0;
    if (!qv_temporal_register_named_offset_at(table, zones.table_start, zones.table_end, zones.zone_count, zone,
                                              seconds, offset))
      return QV_TEMPORAL_REFUSED;
    QvDuration calendar = d;
    calendar.seconds = 0;
    calendar.nanos = 0;
    long local = 0, local_nanos = 0;
    const uint moved = qv_local_datetime_plus(seconds + offset, nanos, calendar, sign, local, local_nanos);
    if (moved != QV_TEMPORAL_LOCAL_DATETIME) return moved;
    long utc = 0;
    const uint placed = qv_temporal_register_resolve_named_local(table, zones.table_start, zones.table_end,
                                                                 zones.zone_count, zone, local, utc);
    if (placed == 2) return QV_TEMPORAL_REFUSED;
    if (placed != 0 || !qv_lib_datetime(utc, nanos)) return QV_ARITH_TYPE_ERROR;
    base = utc;
  }
  const uint made = qv_datetime_plus(base, nanos, 0, qv_clock_part(d), sign, out_seconds, out_nanos);
  return made == QV_TEMPORAL_DATETIME ? QV_TEMPORAL_NAMED_DATETIME : made;
}

// The temporal value `t` moved by duration `d` (sign 1 or -1) into out; a
// named datetime's zone in `table`.
inline void qv_temporal_plus(device const uint* t, QvDuration d, long sign, device uint* out,
                             device const uchar* table, constant QvNamedZoneArgs& zones) {
  uint tag = t[0];
  if (tag == QV_TEMPORAL_DATE) {
    long day = 0;
    uint made = qv_date_plus(qv_record_i64(t), d, sign, day);
    qv_write_tag(out, made);
    if (made == QV_TEMPORAL_DATE) qv_put_i64(out, day);
  } else if (tag == QV_TEMPORAL_LOCAL_TIME || tag == QV_TEMPORAL_TIME) {
    uint offset = t[3];
    qv_write_tag(out, tag);
    qv_put_i64(out, qv_clock_plus(qv_record_i64(t), d, sign));
    if (tag == QV_TEMPORAL_TIME) out[3] = offset;
  } else if (tag == QV_TEMPORAL_NAMED_DATETIME) {
    long s = 0, n = 0;
    const uint zone = t[4];
    uint made = qv_named_datetime_plus(qv_record_i64(t), long(t[3]), zone, d, sign, table, zones, s, n);
    qv_write_tag(out, made);
    if (made == QV_TEMPORAL_NAMED_DATETIME) {
      qv_put_i64(out, s);
      out[3] = uint(n);
      out[4] = zone;
    }
  } else if (tag == QV_TEMPORAL_DATETIME) {
    long s = 0, n = 0;
    const uint offset = t[4];
    uint made = qv_datetime_plus(qv_record_i64(t), long(t[3]), long(int(offset)), d, sign, s, n);
    qv_write_tag(out, made);
    if (made == QV_TEMPORAL_DATETIME) {
      qv_put_i64(out, s);
      out[3] = uint(n);
      out[4] = offset;
    }
  } else {
    long s = 0, n = 0;
    uint made = qv_local_datetime_plus(qv_record_i64(t), long(t[3]), d, sign, s, n);
    qv_write_tag(out, made);
    if (made == QV_TEMPORAL_LOCAL_DATETIME) {
      qv_put_i64(out, s);
      out[3] = uint(n);
    }
  }
}

// The wall clock of a record with a date (a local datetime, or a datetime
// read in its zone) and the offset in force: 0 with them, 1 where the host
// refuses the value, 2 where the zone table does not hold its instant.
inline uint qv_record_local(device const uint* r, device const uchar* table, constant QvNamedZoneArgs& zones,
                            thread long& local, thread long& nanos, thread long& offset) {
  nanos = long(r[3]);
  offset = 0;
  local = qv_record_i64(r);
  if (!qv_lib_datetime(local, nanos)) return 1;
  if (r[0] == QV_TEMPORAL_LOCAL_DATETIME) return 0;
  if (r[0] == QV_TEMPORAL_DATETIME) {
    offset = long(int(r[4]));
  } else if (!qv_temporal_register_named_offset_at(table, zones.table_start, zones.table_end, zones.zone_count, r[4],
                                                   local, offset)) {
    return 2;
  }
  local += offset;
  return qv_lib_day(qv_floor_div(local, 86400)) ? 0 : 1;
}

// `left` taken as a value of family `family` (date, local time, time, local
// datetime, datetime), the one-argument constructor of a temporal value: a
// datetime read as its wall clock in its zone, a time's offset kept (a
// datetime's in force at its instant, 0 for a local value), a datetime of a
// local datetime in UTC. A value without the fields the family needs is
// the row's type error; a clock past the day (a leap second's) the host's.
inline uint qv_register_convert(device const uint* l, uint family, device uint* out, device const uchar* table,
                                constant QvArithmeticArgs& args) {
  uint tag = l[0];
  bool dated = tag == QV_TEMPORAL_LOCAL_DATETIME || qv_is_datetime(tag);
  bool clocked = tag == QV_TEMPORAL_LOCAL_TIME || tag == QV_TEMPORAL_TIME;
  long local = 0, nanos = 0, offset = 0;
  if (dated) {
    uint read = qv_record_local(l, table, args.zones, local, nanos, offset);
    if (read != 0) return read == 2 ? QV_TEMPORAL_REFUSED : QV_ARITH_TYPE_ERROR;
  }
  long day = qv_floor_div(local, 86400);
  long clock = (local - day * 86400) * QV_NANOS_PER_SECOND + nanos;
  if (tag == QV_TEMPORAL_DATE) {
    day = qv_record_i64(l);
    if (!qv_lib_day(day)) return QV_ARITH_TYPE_ERROR;
  } else if (clocked) {
    clock = qv_record_i64(l);
    offset = tag == QV_TEMPORAL_TIME ? long(int(l[3])) : 0;
  } else if (!dated) {
    return QV_ARITH_TYPE_ERROR;
  }
  bool has_date = tag == QV_TEMPORAL_DATE || dated;
  bool has_clock = clocked || dated;
  if (family == 0) {
    if (!has_date) return QV_ARITH_TYPE_ERROR;
    qv_put_i64(out, day);
    return QV_TEMPORAL_DATE;
  }
  if (!has_clock || (family >= 3 && !has_date) || family > 4) return QV_ARITH_TYPE_ERROR;
  if (clock > QV_NANOS_PER_DAY - 1) return family <= 2 ? QV_TEMPORAL_REFUSED : QV_ARITH_TYPE_ERROR;
  if (family == 1 || family == 2) {
    qv_put_i64(out, clock);
    if (family == 1) return QV_TEMPORAL_LOCAL_TIME;
    out[3] = uint(int(offset));
    return QV_TEMPORAL_TIME;
  }
  if (family == 3) {
    qv_put_i64(out, day * 86400 + clock / QV_NANOS_PER_SECOND);
    out[3] = uint(clock % QV_NANOS_PER_SECOND);
    return QV_TEMPORAL_LOCAL_DATETIME;
  }
  if (qv_is_datetime(tag)) {
    for (uint i = 1; i < 8; ++i) out[i] = l[i];
    return tag;
  }
  long utc = day * 86400 + clock / QV_NANOS_PER_SECOND;
  if (!qv_lib_datetime(utc, clock % QV_NANOS_PER_SECOND)) return QV_ARITH_TYPE_ERROR;
  qv_put_i64(out, utc);
  out[3] = uint(clock % QV_NANOS_PER_SECOND);
  out[4] = args.utc_zone;
  return QV_TEMPORAL_NAMED_DATETIME;
}

// `left` truncated to unit `unit` as the family `family` (date, local time,
// time, local datetime, datetime) holds it, without fields set after; a
// value or unit the host refuses is the row's type error, a datetime in a
// zone the table cannot place the host's.
inline uint qv_register_truncate(device const uint* l, uint family, uint unit, device uint* out,
                                 device const uchar* table, constant QvArithmeticArgs& args) {
  uint tag = l[0];
  bool unit_ok = family == 0 ? unit <= QV_UNIT_DAY : (family == 1 || family == 2) ? unit >= QV_UNIT_DAY : unit < 14;
  if (family > 4 || !unit_ok) return QV_ARITH_TYPE_ERROR;
  bool dated = tag == QV_TEMPORAL_LOCAL_DATETIME || qv_is_datetime(tag);
  long local = 0, nanos = 0, offset = 0;
  if (dated) {
    uint read = qv_record_local(l, table, args.zones, local, nanos, offset);
    if (read != 0) return read == 2 ? QV_TEMPORAL_REFUSED : QV_ARITH_TYPE_ERROR;
  }
  long day = qv_floor_div(local, 86400);
  long clock = (local - day * 86400) * QV_NANOS_PER_SECOND + nanos;
  if (family == 0) {
    if (tag == QV_TEMPORAL_DATE) day = qv_record_i64(l);
    else if (!dated) return QV_ARITH_TYPE_ERROR;
    long t = 0;
    if (!qv_truncate_date(day, unit, t)) return QV_ARITH_TYPE_ERROR;
    qv_put_i64(out, t);
    return QV_TEMPORAL_DATE;
  }
  if (family == 1 || family == 2) {
    if (tag == QV_TEMPORAL_LOCAL_TIME || tag == QV_TEMPORAL_TIME) {
      clock = qv_record_i64(l);
      offset = tag == QV_TEMPORAL_TIME ? long(int(l[3])) : 0;
    } else if (!dated) {
      return QV_ARITH_TYPE_ERROR;
    }
    long t = 0;
    if (!qv_truncate_clock(clock, unit, t)) return QV_ARITH_TYPE_ERROR;
    qv_put_i64(out, t);
    if (family == 1) return QV_TEMPORAL_LOCAL_TIME;
    out[3] = uint(int(offset));
    return QV_TEMPORAL_TIME;
  }
  // A date is its midnight, under a date unit only.
  if (tag == QV_TEMPORAL_DATE) {
    if (unit > QV_UNIT_DAY || !qv_lib_day(qv_record_i64(l))) return QV_ARITH_TYPE_ERROR;
    day = qv_record_i64(l);
    clock = 0;
  } else if (!dated) {
    return QV_ARITH_TYPE_ERROR;
  }
  if (unit >= QV_UNIT_HOUR) {
    if (!qv_truncate_clock(clock, unit, clock)) return QV_ARITH_TYPE_ERROR;
  } else {
    if (!qv_truncate_date(day, unit, day)) return QV_ARITH_TYPE_ERROR;
    clock = 0;
  }
  if (!qv_lib_day(day)) return QV_ARITH_TYPE_ERROR;
  long wall = day * 86400 + clock / QV_NANOS_PER_SECOND;
  long wall_nanos = clock % QV_NANOS_PER_SECOND;
  if (family == 3) {
    qv_put_i64(out, wall);
    out[3] = uint(wall_nanos);
    return QV_TEMPORAL_LOCAL_DATETIME;
  }
  // The source's zone, "UTC" for a value without one; a named zone places
  // the wall clock again.
  long utc = wall - offset;
  uint made = tag == QV_TEMPORAL_DATETIME ? QV_TEMPORAL_DATETIME : QV_TEMPORAL_NAMED_DATETIME;
  uint zone = tag == QV_TEMPORAL_NAMED_DATETIME ? l[4] : args.utc_zone;
  if (tag == QV_TEMPORAL_NAMED_DATETIME) {
    uint placed = qv_temporal_register_resolve_named_local(table, args.zones.table_start, args.zones.table_end,
                                                           args.zones.zone_count, zone, wall, utc);
    if (placed == 2) return QV_TEMPORAL_REFUSED;
    if (placed != 0) return QV_ARITH_TYPE_ERROR;
  }
  if (!qv_lib_datetime(utc, wall_nanos)) return QV_ARITH_TYPE_ERROR;
  qv_put_i64(out, utc);
  out[3] = uint(wall_nanos);
  out[4] = made == QV_TEMPORAL_DATETIME ? l[4] : zone;
  return made;
}

// A date's component (accessor codes 1 year ... 9 day of quarter), as the
// host's calendar reads it: false for another accessor or a day its
// calendar refuses.
inline bool qv_date_component(long day, uint accessor, thread long& out) {
  if (accessor < 1 || accessor > 9 || day < QV_CIVIL_MIN_DAY || day > QV_CIVIL_MAX_DAY) return false;
  QvCivil d = qv_civil_from_days(day);
  if (accessor == 4 || accessor == 5) {
    // The ISO week's Thursday names the week's year.
    long w = ((day % 7) + 7) % 7;
    long thursday = w < 4 ? day - w : day + 7 - w;
    if (thursday < QV_CIVIL_MIN_DAY || thursday > QV_CIVIL_MAX_DAY) return false;
    long week_year = qv_civil_from_days(thursday).year;
    out = accessor == 5 ? week_year : qv_floor_div(day - qv_iso_week1_monday(week_year), 7) + 1;
    return true;
  }
  switch (accessor) {
    case 1: out = d.year; return true;
    case 2: out = (d.month - 1) / 3 + 1; return true;
    case 3: out = d.month; return true;
    case 6: out = d.day; return true;
    case 7: out = day - qv_civil_days(d.year, 1, 1) + 1; return true;
    case 8: out = qv_iso_weekday(day); return true;
    default: {
      long v = d.day;
      for (long m = (d.month - 1) / 3 * 3 + 1; m < d.month; ++m) v += qv_month_length(d.year, m);
      out = v;
      return true;
    }
  }
}

// A clock's component (10 hour ... 15 nanosecond of its second).
inline bool qv_clock_component(long t, uint accessor, thread long& out) {
  if (accessor < 10 || accessor > 15 || t < 0 || t > QV_NANOS_PER_DAY - 1) return false;
  long f = t % QV_NANOS_PER_SECOND;
  switch (accessor) {
    case 10: out = t / 3600000000000L; return true;
    case 11: out = t / 60000000000L % 60; return true;
    case 12: out = t / QV_NANOS_PER_SECOND % 60; return true;
    case 13: out = f / 1000000; return true;
    case 14: out = f / 1000; return true;
    default: out = f; return true;
  }
}

// The integer component `accessor` of a temporal register's value: the
// integer tag, a type error where the host has no such field (or refuses the
// value), the host's where the zone table does not hold a named instant.
inline uint qv_register_component(device const uint* l, uint accessor, device uint* out, device const uchar* table,
                                  constant QvNamedZoneArgs& zones) {
  uint tag = l[0];
  long v = 0;
  bool found = false;
  if (tag == QV_TEMPORAL_DATE) {
    found = qv_date_component(qv_record_i64(l), accessor, v);
  } else if (tag == QV_TEMPORAL_LOCAL_TIME || tag == QV_TEMPORAL_TIME) {
    found = qv_clock_component(qv_record_i64(l), accessor, v);
    if (!found && tag == QV_TEMPORAL_TIME && (accessor == 18 || accessor == 19)) {
      long offset = long(int(l[3]));
      v = accessor == 18 ? offset / 60 : offset;
      found = true;
    }
  } else if (tag == QV_TEMPORAL_LOCAL_DATETIME || qv_is_datetime(tag)) {
    long seconds = qv_record_i64(l);
    long nanos = long(l[3]);
    if (qv_is_datetime(tag) && (accessor == 20 || accessor == 21)) {
      v = accessor == 20 ? seconds : seconds * 1000 + nanos / 1000000;
      found = true;
    } else {
      long offset = 0;
      if (tag == QV_TEMPORAL_DATETIME) {
        offset = long(int(l[4]));
      } else if (tag == QV_TEMPORAL_NAMED_DATETIME &&
                 !qv_temporal_register_named_offset_at(table, zones.table_start, zones.table_end, zones.zone_count,
                                                       l[4], seconds, offset)) {
        return QV_TEMPORAL_REFUSED;
      }
      if (qv_is_datetime(tag) && (accessor == 18 || accessor == 19)) {
        v = accessor == 18 ? offset / 60 : offset;
        found = true;
      } else if (nanos < QV_NANOS_PER_SECOND) {
        long local = seconds + offset;
        long day = qv_floor_div(local, 86400);
        found = qv_date_component(day, accessor, v) ||
                qv_clock_component((local - day * 86400) * QV_NANOS_PER_SECOND + nanos, accessor, v);
      }
    }
  }
  if (!found) return QV_ARITH_TYPE_ERROR;
  qv_put_i64(out, v);
  return QV_TEMPORAL_INTEGER;
}

// A map constructor's row: `count` entry records back to back, their keys'
// codes in `keys`, built by the map kernels' own reading of integer fields
// (family 0 date ... 3 local datetime, 5 duration). An entry that failed
// fails the row; any entry but an integer is the host's.
inline uint qv_register_construct(device const uint* entries, device const uint* keys, uint family, uint count,
                                  device uint* out) {
  QvTemporalMap m;
  qv_temporal_map_clear(m);
  bool refused = false;
  for (uint e = 0; e < count; ++e) {
    device const uint* r = entries + e * 8;
    uint tag = r[0];
    if (tag == QV_ARITH_TYPE_ERROR || tag == QV_ARITH_RANGE_ERROR || tag == QV_ARITH_ABSENT) return QV_ARITH_TYPE_ERROR;
    uint key = keys[e];
    if (tag != QV_TEMPORAL_INTEGER || key < 1 || key > 30) {
      refused = true;
      continue;
    }
    m.present |= 1u << key;
    m.tags[key] = uchar(QV_MAP_INTEGER);
    m.values[key] = qv_record_i64(r);
  }
  if (refused || family == 4 || family > 5) return QV_TEMPORAL_REFUSED;
  uint made = 0;
  if (family == 5) {
    made = qv_temporal_duration_fields(m, out);
  } else {
    QvTemporalRecord value;
    made = qv_temporal_map_fields_value(family, m, value);
    if (made != QV_TEMPORAL_INVALID && made != QV_TEMPORAL_REFUSED) qv_put_record(out, made, value);
  }
  return made == QV_TEMPORAL_INVALID ? QV_ARITH_TYPE_ERROR : made;
}

struct QvPackArgs {
  ulong row_count;
  uint slot;   // the entry's place in each row
  uint count;  // entries a row
};

// Copies an entry register into its slot of the rows' packed entries.
kernel void qv_temporal_arithmetic_pack(device const uint* entry [[buffer(0)]], device uint* packed [[buffer(1)]],
                                        constant QvPackArgs& args [[buffer(2)]],
                                        uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  device const uint* from = entry + ulong(gid) * 8;
  device uint* to = packed + (ulong(gid) * args.count + args.slot) * 8;
  for (uint i = 0; i < 8; ++i) to[i] = from[i];
}

kernel void qv_temporal_arithmetic_program(device const uint* left [[buffer(0)]],
                                           device const uint* right [[buffer(1)]], device uint* output [[buffer(2)]],
                                           device const uchar* table [[buffer(3)]],
                                           constant QvArithmeticArgs& args [[buffer(4)]],
                                           uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  device const uint* l = left + ulong(gid) * args.left_stride * 8;
  device const uint* r = right + ulong(gid) * args.right_stride * 8;
  device uint* out = output + ulong(gid) * 8;
  if (args.operation == 13) {
    // `left` the rows' packed entries (stride: the entry count), `right` their keys.
    qv_write_tag(out, QV_TEMPORAL_NULL);
    const uint made = qv_register_construct(l, right, args.code / 32, args.code % 32, out);
    if (made == QV_ARITH_TYPE_ERROR || made == QV_TEMPORAL_REFUSED) {
      qv_write_tag(out, made);
    } else {
      out[0] = made;
    }
    return;
  }
  uint lt = l[0], rt = r[0];
  // A row that failed before stays failed, and an item of another type
  // fails where it is read: reading either is a type error.
  if (lt == QV_ARITH_TYPE_ERROR || lt == QV_ARITH_RANGE_ERROR || lt == QV_ARITH_ABSENT ||
      rt == QV_ARITH_TYPE_ERROR || rt == QV_ARITH_RANGE_ERROR || rt == QV_ARITH_ABSENT) {
    qv_write_tag(out, QV_ARITH_TYPE_ERROR);
    return;
  }
  if (lt == QV_TEMPORAL_REFUSED || rt == QV_TEMPORAL_REFUSED) {
    qv_write_tag(out, QV_TEMPORAL_REFUSED);
    return;
  }
  if (lt == QV_TEMPORAL_NULL || rt == QV_TEMPORAL_NULL) {
    qv_write_tag(out, QV_TEMPORAL_NULL);
    return;
  }
  uint op = args.operation;
  bool ld = lt == QV_TEMPORAL_DURATION, rd = rt == QV_TEMPORAL_DURATION;
  if (op == 5) {
    qv_write_tag(out, QV_TEMPORAL_NULL);
    const uint made = qv_register_convert(l, args.code, out, table, args);
    if (made == QV_ARITH_TYPE_ERROR || made == QV_TEMPORAL_REFUSED) {
      qv_write_tag(out, made);
    } else {
      out[0] = made;
    }
  } else if (op == 12) {
    // A map entry's value, which its constructor reads.
    for (uint i = 0; i < 8; ++i) out[i] = l[i];
  } else if (op == 11) {
    qv_write_tag(out, QV_TEMPORAL_NULL);
    const uint made = qv_register_component(l, args.code, out, table, args.zones);
    if (made == QV_TEMPORAL_INTEGER) {
      out[0] = made;
    } else {
      qv_write_tag(out, made);
    }
  } else if (op == 6) {
    qv_write_tag(out, QV_TEMPORAL_NULL);
    const uint made = qv_register_truncate(l, args.code / 16, args.code % 16, out, table, args);
    if (made == QV_ARITH_TYPE_ERROR || made == QV_TEMPORAL_REFUSED) {
      qv_write_tag(out, made);
    } else {
      out[0] = made;
    }
  } else if (op >= 7 && op <= 10) {
    // A value the host's function refuses is the row's type error.
    qv_write_tag(out, QV_TEMPORAL_NULL);
    const uint made = qv_temporal_between_row(op - 7, l, r, out, table, args.zones);
    if (made == QV_TEMPORAL_DURATION) {
      out[0] = made;
    } else {
      qv_write_tag(out, made == QV_TEMPORAL_REFUSED ? made : QV_ARITH_TYPE_ERROR);
    }
  } else if ((op == 1 || op == 2) && ld && rd) {
    QvDuration d;
    uint made = qv_duration_combine(qv_read_duration(l), qv_read_duration(r), op == 1 ? 1 : -1, d);
    if (made == QV_TEMPORAL_DURATION) {
      qv_write_duration(out, d);
    } else {
      qv_write_tag(out, made);
    }
  } else if ((op == 1 || op == 2) && rd && qv_is_clock_or_date(lt)) {
    qv_temporal_plus(l, qv_read_duration(r), op == 1 ? 1 : -1, out, table, args.zones);
  } else if (op == 1 && ld && qv_is_clock_or_date(rt)) {
    qv_temporal_plus(r, qv_read_duration(l), 1, out, table, args.zones);
  } else if ((op == 3 && ((ld && rt == QV_ARITH_FLOAT) || (rd && lt == QV_ARITH_FLOAT))) ||
             (op == 4 && ld && qv_is_number(rt))) {
    QvDuration d;
    uint made = 0;
    if (op == 4 && (qv_number_bits(r) & ~QV_G64_SIGN) == 0) {
      made = QV_ARITH_TYPE_ERROR;  // a division by zero
    } else {
      made = ld ? qv_duration_by_float(qv_read_duration(l), qv_number_bits(r), op == 4, d)
                : qv_duration_by_float(qv_read_duration(r), qv_number_bits(l), false, d);
    }
    if (made == QV_TEMPORAL_DURATION) {
      qv_write_duration(out, d);
    } else {
      qv_write_tag(out, made);
    }
  } else if (op == 3 && ((ld && rt == QV_TEMPORAL_INTEGER) || (rd && lt == QV_TEMPORAL_INTEGER))) {
    QvDuration d;
    uint made = ld ? qv_duration_scale(qv_read_duration(l), qv_record_i64(r), d)
                   : qv_duration_scale(qv_read_duration(r), qv_record_i64(l), d);
    if (made == QV_TEMPORAL_DURATION) {
      qv_write_duration(out, d);
    } else {
      qv_write_tag(out, made);
    }
  } else {
    qv_write_tag(out, QV_ARITH_TYPE_ERROR);
  }
}

// The integers of range(start, end, step), formed unsigned so the sum never
// overflows.
kernel void qv_temporal_arithmetic_range(device uint* output [[buffer(0)]], constant QvRangeArgs& args [[buffer(1)]],
                                         uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  device uint* out = output + ulong(gid) * 8;
  qv_write_tag(out, QV_TEMPORAL_INTEGER);
  qv_put_i64(out, long(ulong(args.start) + ulong(gid) * ulong(args.step)));
}

// A node property at each selected row as a register record. `kind`: 1 a
// duration (months, days, seconds, nanoseconds), 2 a date, 3 a local time,
// 4 a time (nanoseconds, offset seconds), 5 a local datetime (seconds,
// nanoseconds as u32), 6 an integer, 7 a float's bits, 8 a column of
// another type (a valid row is absent: the first instruction reading it
// fails), 9 a datetime (seconds, nanoseconds as u32, zone ids as u32, the
// zone map). Relation rows are left-major over at most two scans, so a row's
// node is its scan's row (gid / divisor) % modulus. Columns hold 64-bit values as word pairs; a row past the column
// or not valid is null. A stored value no record holds gets a tag the host
// refuses as corrupt, as the host reference refuses the row.
struct QvPropertyArgs {
  ulong row_count;
  ulong column_rows;
  uint kind;
  uint divisor;  // the relation row's position in the scan: row / divisor % modulus
  uint modulus;
  uint reserved;  // kind 9: the zone map's ids
};

constant uint QV_ARITH_PROPERTY_CORRUPT = 0xffffffffu;

inline long qv_column_i64(device const uint* c, uint row) {
  return long(ulong(c[2 * ulong(row)]) | (ulong(c[2 * ulong(row) + 1]) << 32));
}

kernel void qv_temporal_arithmetic_property(device const uint* rows [[buffer(0)]],
                                            device const uchar* validity [[buffer(1)]],
                                            device const uint* a [[buffer(2)]], device const uint* b [[buffer(3)]],
                                            device const uint* c [[buffer(4)]], device const uint* d [[buffer(5)]],
                                            device uint* output [[buffer(6)]],
                                            constant QvPropertyArgs& args [[buffer(7)]],
                                            uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  device uint* out = output + ulong(gid) * 8;
  uint row = rows[(gid / args.divisor) % args.modulus];
  if (ulong(row) >= args.column_rows || validity[row] == 0) {
    qv_write_tag(out, QV_TEMPORAL_NULL);
    return;
  }
  if (validity[row] != 1) {
    qv_write_tag(out, QV_ARITH_PROPERTY_CORRUPT);
    return;
  }
  switch (args.kind) {
    case 1: {
      QvDuration v;
      v.months = qv_column_i64(a, row);
      v.days = qv_column_i64(b, row);
      v.seconds = qv_column_i64(c, row);
      v.nanos = qv_column_i64(d, row);
      if (v.nanos < 0 || v.nanos >= QV_NANOS_PER_SECOND) {
        qv_write_tag(out, QV_ARITH_PROPERTY_CORRUPT);
      } else {
        qv_write_duration(out, v);
      }
      return;
    }
    case 2:
    case 3:
    case 6:
    case 7:
      qv_write_tag(out, args.kind == 2   ? QV_TEMPORAL_DATE
                        : args.kind == 3 ? QV_TEMPORAL_LOCAL_TIME
                        : args.kind == 6 ? QV_TEMPORAL_INTEGER
                                         : QV_ARITH_FLOAT);
      qv_put_i64(out, qv_column_i64(a, row));
      return;
    case 4: {
      long offset = qv_column_i64(b, row);
      if (offset < -86399 || offset > 86399) {
        qv_write_tag(out, QV_ARITH_PROPERTY_CORRUPT);
        return;
      }
      qv_write_tag(out, QV_TEMPORAL_TIME);
      qv_put_i64(out, qv_column_i64(a, row));
      out[3] = uint(int(offset));
      return;
    }
    case 5:
      qv_write_tag(out, QV_TEMPORAL_LOCAL_DATETIME);
      qv_put_i64(out, qv_column_i64(a, row));
      out[3] = b[row];
      return;
    case 8: qv_write_tag(out, QV_ARITH_ABSENT); return;
    case 9: {
      // A datetime: its zone's dictionary id through the run's zone map
      // (`reserved` ids, each a tag and word 4: an offset, or a zone's index).
      uint id = c[row];
      uint nanos = b[row];
      if (id >= args.reserved || d[2 * ulong(id)] == 0 || nanos >= uint(QV_NANOS_PER_SECOND)) {
        qv_write_tag(out, QV_ARITH_PROPERTY_CORRUPT);
        return;
      }
      qv_write_tag(out, d[2 * ulong(id)]);
      qv_put_i64(out, qv_column_i64(a, row));
      out[3] = nanos;
      out[4] = d[2 * ulong(id) + 1];
      return;
    }
    default: qv_write_tag(out, QV_ARITH_PROPERTY_CORRUPT); return;
  }
}

// ---------------------------------------------------------------------------
// toString of the values in earlier registers, as the host writes them: a
// row is its source's record, the answer a text of at most `capacity` bytes
// at row * capacity of `text` and a record whose tag is 11 (a string, its
// length in word 1), 0 for a null source, 7 for a value the host cannot
// write (outside its calendar, an offset past a day, not a temporal value),
// 15 for an instant the zone table does not place.
// ---------------------------------------------------------------------------

constant uint QV_TEMPORAL_STRING = 11;

struct QvToStringArgs {
  ulong row_count;
  uint table_start;
  uint table_end;
  uint zone_count;
  uint capacity;
};

struct QvTextCursor {
  device uchar* at;
  uint size;
  uint capacity;
  bool full;
};

inline void qv_text_byte(thread QvTextCursor& c, uchar b) {
  if (c.size >= c.capacity) {
    c.full = true;
    return;
  }
  c.at[c.size++] = b;
}

// `width` digits of v (v < 10^width), zero-padded.
inline void qv_text_padded(thread QvTextCursor& c, ulong v, uint width) {
  uchar digits[20];
  for (uint i = 0; i < width; ++i) {
    digits[width - 1 - i] = uchar('0' + v % 10);
    v /= 10;
  }
  for (uint i = 0; i < width; ++i) qv_text_byte(c, digits[i]);
}

// The decimal digits of v, at least `width` of them.
inline void qv_text_unsigned(thread QvTextCursor& c, ulong v, uint width) {
  uchar digits[20];
  uint n = 0;
  do {
    digits[n++] = uchar('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (uint i = n; i < width; ++i) qv_text_byte(c, uchar('0'));
  while (n > 0) qv_text_byte(c, digits[--n]);
}

inline ulong qv_magnitude(long v) { return v < 0 ? ulong(0) - ulong(v) : ulong(v); }

inline void qv_text_signed(thread QvTextCursor& c, long v) {
  if (v < 0) qv_text_byte(c, uchar('-'));
  qv_text_unsigned(c, qv_magnitude(v), 1);
}

// A date's year (four digits from 0 to 9999, else signed), month and day.
inline void qv_text_date(thread QvTextCursor& c, long day) {
  QvCivil d = qv_civil_from_days(day);
  if (d.year < 0 || d.year > 9999) qv_text_byte(c, uchar(d.year < 0 ? '-' : '+'));
  qv_text_unsigned(c, qv_magnitude(d.year), 4);
  qv_text_byte(c, uchar('-'));
  qv_text_padded(c, ulong(d.month), 2);
  qv_text_byte(c, uchar('-'));
  qv_text_padded(c, ulong(d.day), 2);
}

// HH:MM:SS and the fraction in groups of three digits, none when it is 0.
inline void qv_text_clock(thread QvTextCursor& c, long nanos_of_day) {
  long second = nanos_of_day / QV_NANOS_PER_SECOND;
  long fraction = nanos_of_day % QV_NANOS_PER_SECOND;
  qv_text_padded(c, ulong(second / 3600), 2);
  qv_text_byte(c, uchar(':'));
  qv_text_padded(c, ulong(second / 60 % 60), 2);
  qv_text_byte(c, uchar(':'));
  qv_text_padded(c, ulong(second % 60), 2);
  if (fraction == 0) return;
  qv_text_byte(c, uchar('.'));
  if (fraction % 1000000 == 0) qv_text_padded(c, ulong(fraction / 1000000), 3);
  else if (fraction % 1000 == 0) qv_text_padded(c, ulong(fraction / 1000), 6);
  else qv_text_padded(c, ulong(fraction), 9);
}

// +HH:MM, with :SS when the offset is not whole minutes.
inline void qv_text_offset(thread QvTextCursor& c, long offset) {
  qv_text_byte(c, uchar(offset < 0 ? '-' : '+'));
  ulong a = qv_magnitude(offset);
  qv_text_padded(c, a / 3600, 2);
  qv_text_byte(c, uchar(':'));
  qv_text_padded(c, a / 60 % 60, 2);
  if (a % 60 == 0) return;
  qv_text_byte(c, uchar(':'));
  qv_text_padded(c, a % 60, 2);
}

inline void qv_text_wall(thread QvTextCursor& c, long seconds, long nanos) {
  long day = qv_floor_div(seconds, 86400);
  qv_text_date(c, day);
  qv_text_byte(c, uchar('T'));
  qv_text_clock(c, (seconds - day * 86400) * QV_NANOS_PER_SECOND + nanos);
}

// A duration: years, months and days where not 0, then the time part of
// seconds and nanoseconds (0 <= nanoseconds < 10^9) as one signed count.
inline void qv_text_duration(thread QvTextCursor& c, long months, long days, long seconds, long nanos) {
  qv_text_byte(c, uchar('P'));
  bool any = false;
  if (months / 12 != 0) {
    qv_text_signed(c, months / 12);
    qv_text_byte(c, uchar('Y'));
    any = true;
  }
  if (months % 12 != 0) {
    qv_text_signed(c, months % 12);
    qv_text_byte(c, uchar('M'));
    any = true;
  }
  if (days != 0) {
    qv_text_signed(c, days);
    qv_text_byte(c, uchar('D'));
    any = true;
  }
  if (seconds != 0 || nanos != 0) {
    // The magnitude of seconds * 10^9 + nanoseconds as whole seconds and a fraction.
    bool negative = seconds < 0;
    ulong whole = negative ? qv_magnitude(seconds) : ulong(seconds);
    ulong fraction = ulong(nanos);
    if (negative && fraction != 0) {
      whole -= 1;
      fraction = ulong(QV_NANOS_PER_SECOND) - fraction;
    }
    qv_text_byte(c, uchar('T'));
    ulong hours = whole / 3600;
    ulong minutes = whole % 3600 / 60;
    ulong rest = whole % 60;
    if (hours != 0) {
      if (negative) qv_text_byte(c, uchar('-'));
      qv_text_unsigned(c, hours, 1);
      qv_text_byte(c, uchar('H'));
    }
    if (minutes != 0) {
      if (negative) qv_text_byte(c, uchar('-'));
      qv_text_unsigned(c, minutes, 1);
      qv_text_byte(c, uchar('M'));
    }
    if (rest != 0 || fraction != 0) {
      if (negative) qv_text_byte(c, uchar('-'));
      qv_text_unsigned(c, rest, 1);
      if (fraction != 0) {
        uint width = 9;
        while (fraction % 10 == 0) {
          fraction /= 10;
          --width;
        }
        qv_text_byte(c, uchar('.'));
        qv_text_padded(c, fraction, width);
      }
      qv_text_byte(c, uchar('S'));
    }
    any = true;
  }
  if (!any) {
    qv_text_byte(c, uchar('T'));
    qv_text_byte(c, uchar('0'));
    qv_text_byte(c, uchar('S'));
  }
}

// The name of zone i in the table: its bytes' start and length.
inline bool qv_temporal_zone_name(device const uchar* p, ulong begin, ulong end, uint zone_count, uint zone,
                                  thread ulong& at, thread ulong& length) {
  if (end - begin < 4 || qv_read_u32(p, begin) != zone_count || zone >= zone_count) return false;
  ulong cursor = begin + 4;
  for (uint z = 0; z <= zone; ++z) {
    if (end - cursor < 2) return false;
    ulong name = qv_read_u16(p, cursor);
    cursor += 2;
    if (end - cursor < name + 4) return false;
    if (z == zone) {
      at = cursor;
      length = name;
      return true;
    }
    cursor += name;
    ulong n = qv_read_u32(p, cursor);
    cursor += 4;
    if ((end - cursor) / 20 < n) return false;
    cursor += n * 20;
  }
  return false;
}

inline uint qv_temporal_to_string_row(device const uint* r, thread QvTextCursor& c, device const uchar* table,
                                      constant QvToStringArgs& args) {
  uint tag = r[0];
  long first = long(ulong(r[1]) | (ulong(r[2]) << 32));
  switch (tag) {
    case QV_TEMPORAL_NULL: return QV_TEMPORAL_NULL;
    case QV_TEMPORAL_DATE:
      if (!qv_lib_day(first)) return QV_TEMPORAL_INVALID;
      qv_text_date(c, first);
      break;
    case QV_TEMPORAL_LOCAL_TIME:
      if (first < 0 || first >= 86400 * QV_NANOS_PER_SECOND) return QV_TEMPORAL_INVALID;
      qv_text_clock(c, first);
      break;
    case QV_TEMPORAL_TIME: {
      long offset = long(int(r[3]));
      if (first < 0 || first >= 86400 * QV_NANOS_PER_SECOND || offset < -86399 || offset > 86399)
        return QV_TEMPORAL_INVALID;
      qv_text_clock(c, first);
      qv_text_offset(c, offset);
      break;
    }
    case QV_TEMPORAL_LOCAL_DATETIME:
      if (r[3] >= uint(QV_NANOS_PER_SECOND) || !qv_lib_day(qv_floor_div(first, 86400))) return QV_TEMPORAL_INVALID;
      qv_text_wall(c, first, long(r[3]));
      break;
    case QV_TEMPORAL_DATETIME:
    case QV_TEMPORAL_NAMED_DATETIME: {
      if (r[3] >= uint(QV_NANOS_PER_SECOND) || !qv_lib_day(qv_floor_div(first, 86400))) return QV_TEMPORAL_INVALID;
      long offset = long(int(r[4]));
      ulong name_at = 0, name_length = 0;
      if (tag == QV_TEMPORAL_NAMED_DATETIME) {
        if (!qv_temporal_zone_name(table, args.table_start, args.table_end, args.zone_count, r[4], name_at,
                                   name_length) ||
            !qv_temporal_register_named_offset_at(table, args.table_start, args.table_end, args.zone_count, r[4],
                                                  first, offset))
          return QV_TEMPORAL_REFUSED;
      } else if (offset < -86399 || offset > 86399) {
        return QV_TEMPORAL_INVALID;
      }
      long wall = first + offset;
      if (!qv_lib_day(qv_floor_div(wall, 86400))) return QV_TEMPORAL_INVALID;
      qv_text_wall(c, wall, long(r[3]));
      qv_text_offset(c, offset);
      if (tag == QV_TEMPORAL_NAMED_DATETIME) {
        qv_text_byte(c, uchar('['));
        for (ulong i = 0; i < name_length; ++i) qv_text_byte(c, table[name_at + i]);
        qv_text_byte(c, uchar(']'));
      }
      break;
    }
    case QV_TEMPORAL_DURATION: {
      if (r[7] >= uint(QV_NANOS_PER_SECOND)) return QV_TEMPORAL_INVALID;
      long days = long(ulong(r[3]) | (ulong(r[4]) << 32));
      long seconds = long(ulong(r[5]) | (ulong(r[6]) << 32));
      qv_text_duration(c, first, days, seconds, long(r[7]));
      break;
    }
    case QV_TEMPORAL_REFUSED: return QV_TEMPORAL_REFUSED;
    default: return QV_TEMPORAL_INVALID;  // an integer, a truth or an invalid argument
  }
  return c.full ? QV_TEMPORAL_REFUSED : QV_TEMPORAL_STRING;
}

kernel void qv_temporal_to_string_program(device const uint* sources [[buffer(0)]],
                                          device const uchar* table [[buffer(1)]],
                                          device uint* output [[buffer(2)]],
                                          device uchar* text [[buffer(3)]],
                                          constant QvToStringArgs& args [[buffer(4)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= args.row_count) return;
  ulong row = gid;
  device uint* out = output + row * 8;
  for (uint i = 0; i < 8; ++i) out[i] = 0;
  QvTextCursor c;
  c.at = text + row * ulong(args.capacity);
  c.size = 0;
  c.capacity = args.capacity;
  c.full = false;
  for (uint i = 0; i < args.capacity; ++i) c.at[i] = 0;
  uint tag = qv_temporal_to_string_row(sources + row * 8, c, table, args);
  out[0] = tag;
  if (tag == QV_TEMPORAL_STRING) {
    out[1] = c.size;
  } else {
    for (uint i = 0; i < c.size; ++i) c.at[i] = 0;
  }
}
