#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Typed-row programs: every input row runs the same short list of register
// instructions. The evaluated file is one array of 64-bit words: word 0 the
// program's status, then the value words of every register (R a register),
// then their validity words, then one status word a row. One thread owns one
// row and writes only that row's words, so no kernel needs a barrier or an
// atomic. The host reads the status before it sorts, and a sequential
// reduction names the failure of the first row (in the order the host reads
// the rows) at its lowest failing instruction, as the host reference fails.
// ---------------------------------------------------------------------------

constant uint QV_ROWPROG_ABI_VERSION = 9u;
constant ulong QV_ROWPROG_OK = 0xfffffffful;
constant ulong QV_ROWPROG_OVERFLOW = 1ul;
constant ulong QV_ROWPROG_MODULO_ZERO = 2ul;
constant ulong QV_ROWPROG_DESCRIPTOR = 3ul;
constant ulong QV_ROWPROG_NEGATE_OVERFLOW = 4ul;
constant ulong QV_ROWPROG_REFUSED = 5ul;
// A float text's slot: a sign, "0." and 21 fraction digits at most.
constant uint QV_ROWPROG_FLOAT_TEXT_BYTES = 24u;
constant long QV_ROWPROG_PACKET_MAGIC = 0x5156524F57505247l;
// Rows an evaluation thread runs (the host dispatches one thread a run).
constant ulong QV_ROWPROG_EVALUATE_RUN = 32ul;
// Rows a status reduction thread scans (the host sizes its tile words).
constant ulong QV_ROWPROG_REDUCE_TILE = 4096ul;

struct QvRowProgramEvaluateArgs {
  ulong row_count;
  ulong dispatch_base;
  ulong dispatch_count;
  ulong output_word_count;
  ulong metadata_word_count;
  ulong property_storage_words;
  ulong selection_count;
  uint instruction_count;
  uint property_load_count;
  uint program_abi_version;
  uint use_selection;
  uint node_string_entry_count;
  uint node_string_byte_count;
  uint edge_string_entry_count;
  uint edge_string_byte_count;
};

struct QvRowProgramGatherArgs {
  ulong row_count;
  ulong value_base;
  ulong validity_base;
  ulong column_rows;
  ulong image_words;
  uint width;
  uint reserved;
};

struct QvRowProgramKeyArgs {
  ulong row_count;
  ulong value_base;
  ulong validity_base;
  ulong output_word_count;
  long bias;
  ulong input_rows;
  uint float_key;
  uint use_selection;
  uint validity_only;  // a string key: its passes read the bytes, not the words
  uint reserved;
};

// A float's order key, compared as a signed integer: -inf < negatives <
// -0 = +0 < positives < +inf < NaN, every NaN alike, as the host orders.
inline long qv_rowprog_float_key(long word) {
  ulong b = ulong(word);
  ulong magnitude = b & 0x7ffffffffffffffful;
  if (magnitude > 0x7ff0000000000000ul) {
    return long(0x7ffffffffffffffful);
  }
  if (magnitude == 0) {
    return 0;
  }
  ulong u = (b >> 63) == 0 ? (b ^ 0x8000000000000000ul) : ~b;
  return long(u ^ 0x8000000000000000ul);
}

struct QvRowProgramFinalizeArgs {
  ulong execution_high;
  ulong execution_low;
  ulong project_high;
  ulong project_low;
  ulong bookmark_term;
  ulong bookmark_index;
  ulong graph_revision;
  ulong layout_version;
  ulong fingerprint_0;
  ulong fingerprint_1;
  ulong fingerprint_2;
  ulong fingerprint_3;
  ulong input_rows;
  ulong output_rows;
  ulong scratch_bytes;
  ulong output_word_count;
  ulong metadata_word_count;
  ulong evaluated_word_count;
  ulong position_count;
  ulong final_receipt;
  uint instruction_count;
  uint projection_count;
  uint receipt_count;
  uint projection_metadata_offset;
  uint receipt_metadata_offset;
  uint tile_rows;
};

// The row's failure keeps its lowest instruction (and the lowest code there).
inline void qv_rowprog_record(thread ulong& status, uint instruction, ulong code) {
  ulong encoded = (ulong(instruction) << 3) | code;
  if (encoded < status) {
    status = encoded;
  }
}

inline ulong qv_rowprog_value_word(ulong r, ulong rows, ulong x) { return 1ul + r * rows + x; }

// Register r's validity lane: its room is a word a row, of which the first
// byte a row is used (0 or 1), so a pass writes and reads an eighth of it.
inline ulong qv_rowprog_validity_lane(ulong count, ulong r, ulong rows) { return 1ul + count * rows + r * rows; }

inline long qv_rowprog_file_valid(device const long* file, ulong lane, ulong x) {
  return long(((device const uchar*)(file + lane))[x]);
}

// Where operand r lies: a Boolean, integer or float constant's value from
// its descriptor (the host runs a constant only where a projection or a key
// reads its lanes), any other register's value and validity lanes in the
// file. Resolved once an instruction, not once a row; r must name an earlier
// instruction, whose descriptor the pass has read (any other r resolves to
// nothing read, and the instruction fails before reading it).
struct QvRowOperand {
  bool fixed;
  long value;
  ulong values;
  ulong valids;
};

inline QvRowOperand qv_rowprog_resolve(device const long* metadata, ulong count, ulong rows, ulong r, uint i) {
  QvRowOperand o;
  long opcode = r < ulong(i) ? metadata[8ul * r] : 0;
  o.fixed = opcode == 4 || opcode == 5 || opcode == 6;
  long word = o.fixed ? metadata[8ul * r + 2ul] : 0;
  o.value = opcode == 4 ? (word != 0 ? 1 : 0) : word;
  o.values = 1ul + r * rows;
  o.valids = qv_rowprog_validity_lane(count, r, rows);
  return o;
}

// The resolved operand's value and validity of row x.
inline void qv_rowprog_operand(device const long* file, thread const QvRowOperand& o, ulong x, thread long& value,
                               thread long& valid) {
  if (o.fixed) {
    value = o.value;
    valid = 1;
    return;
  }
  value = file[o.values + x];
  valid = qv_rowprog_file_valid(file, o.valids, x);
}

// Row x's result of instruction i: a descriptor failure stores a null.
inline void qv_rowprog_store(device long* file, ulong count, ulong rows, uint i, ulong x, bool bad, long value,
                             long valid, thread ulong& status) {
  if (bad) {
    qv_rowprog_record(status, i, QV_ROWPROG_DESCRIPTOR);
    value = 0;
    valid = 0;
  }
  if (valid == 0) {
    value = 0;
  }
  file[qv_rowprog_value_word(ulong(i), rows, x)] = value;
  ((device uchar*)(file + qv_rowprog_validity_lane(count, ulong(i), rows)))[x] = uchar(valid);
}

// An input image lane's validity of row x: the lane after a load's value
// words holds a byte a row (0 or 1), read as written. `kword`, the row's
// word in the lane's room, is checked against the image before.
inline long qv_rowprog_image_valid(device const long* image, ulong kword, ulong x) {
  return long(((device const uchar*)(image + (kword - x)))[x]);
}

// A byte reference: 0x80000000 | offset in the high half, the length in the
// low half; valid when it lies inside the file's bytes.
inline long qv_rowprog_reference(ulong offset, ulong length) {
  return long(((0x80000000ul | offset) << 32) | length);
}

inline bool qv_rowprog_unpack(long word, ulong file_bytes, thread ulong& offset, thread ulong& length) {
  ulong w = ulong(word);
  if ((w >> 63) == 0) {
    return false;
  }
  offset = (w >> 32) & 0x7ffffffful;
  length = w & 0xfffffffful;
  return offset <= file_bytes && length <= file_bytes - offset;
}

// Row x's slot of a string register: base + x * capacity, inside the file.
inline bool qv_rowprog_slot(ulong base, ulong capacity, ulong x, ulong file_bytes, thread ulong& at) {
  if (base > 0x7ffffffful || capacity > 0xfffffffful) {
    return false;
  }
  ulong start = base + x * capacity;
  if (start > 0x7ffffffful || start > file_bytes || capacity > file_bytes - start) {
    return false;
  }
  at = start;
  return true;
}

// ---------------------------------------------------------------------------
// Dates and clocks of the typed-row temporal instructions, in integers only,
// as the host computes them: the proleptic Gregorian calendar over the
// zone-aware year range (-262,143 to 262,142), where no step of these
// helpers can overflow. A value outside that range is not computed here.
// ---------------------------------------------------------------------------

constant ulong QV_ROWPROG_TEMPORAL_RANGE = 6ul;
constant long QV_ROWPROG_NANOS_PER_SECOND = 1000000000l;
constant long QV_ROWPROG_SECONDS_PER_DAY = 86400l;
constant long QV_ROWPROG_NANOS_PER_DAY = 86400000000000l;
constant long QV_ROWPROG_MIN_DAY = -96465292l;  // -262143-01-01
constant long QV_ROWPROG_MAX_DAY = 95026236l;   // 262142-12-31
constant long QV_ROWPROG_MIN_YEAR = -262143l;
constant long QV_ROWPROG_MAX_YEAR = 262142l;

inline long qv_rowprog_floor_div(long a, long b) {
  long q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) {
    q -= 1;
  }
  return q;
}

inline long qv_rowprog_floor_mod(long a, long b) {
  long r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) {
    r += b;
  }
  return r;
}

inline bool qv_rowprog_checked_add(long a, long b, thread long& out) {
  ulong s = ulong(a) + ulong(b);
  if (((ulong(a) ^ s) & (ulong(b) ^ s)) >> 63 != 0) {
    return false;
  }
  out = long(s);
  return true;
}

inline bool qv_rowprog_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline long qv_rowprog_month_length(long y, long m) {
  if (m == 2) {
    return qv_rowprog_leap(y) ? 29 : 28;
  }
  return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}

// Years and days are moved by 700 whole 400-year eras (280,000 years,
// 102,267,900 days) before they are divided, so that every quotient below
// is of a non-negative 32-bit value: a week either side of the zone-aware
// range still lands between 0 and 2^32, and 32-bit unsigned divisions by
// constants are a few instructions where signed 64-bit ones are several
// more. The eras are taken off again after, so the results are the floor
// quotients' exactly.
constant long QV_ROWPROG_ERA_SHIFT = 700l;

// Days since 1970-01-01 of a valid date (its year in the zone-aware range),
// by 400-year eras from 0000-03-01.
inline long qv_rowprog_days_from_civil(long y, long m, long d) {
  uint yy = uint((m <= 2 ? y - 1 : y) + QV_ROWPROG_ERA_SHIFT * 400l);
  uint era = yy / 400u;
  uint yoe = yy - era * 400u;
  uint mp = m > 2 ? uint(m) - 3u : uint(m) + 9u;
  uint doy = (153u * mp + 2u) / 5u + uint(d) - 1u;
  uint doe = yoe * 365u + yoe / 4u - yoe / 100u + doy;
  return (long(era) - QV_ROWPROG_ERA_SHIFT) * 146097l + long(doe) - 719468l;
}

// The civil date of a day within a week of the zone-aware range, by
// Neri and Schneider's Euclidean affine functions: the century and the day
// of the century, then the year of the century and the day of the (March)
// year from one 64-bit product, then month and day from one 16-bit split:
// fewer dependent divisions than the era-by-era form, whose dates it gives
// on every day of the range and a week either side (4n + 3 stays below
// 2^32 there).
inline void qv_rowprog_civil_from_days(long z, thread long& y, thread long& m, thread long& d) {
  uint n = uint(z + 719468l + QV_ROWPROG_ERA_SHIFT * 146097l);
  uint n1 = 4u * n + 3u;
  uint century = n1 / 146097u;
  uint of_century = n1 % 146097u / 4u;
  ulong p = 2939745ul * ulong(4u * of_century + 3u);
  uint of_year = uint(p & 0xfffffffful) / 2939745u / 4u;
  uint n3 = 2141u * of_year + 197913u;
  bool january = of_year >= 306u;
  y = long(100u * century + uint(p >> 32)) - QV_ROWPROG_ERA_SHIFT * 400l + (january ? 1 : 0);
  m = long(n3 >> 16) - (january ? 12 : 0);
  d = long((n3 & 0xffffu) / 2141u) + 1;
}

inline bool qv_rowprog_day_in_range(long day) { return day >= QV_ROWPROG_MIN_DAY && day <= QV_ROWPROG_MAX_DAY; }

// ISO weekday, Monday 1 to Sunday 7; 1970-01-01 was a Thursday.
inline long qv_rowprog_iso_weekday(long days) {
  long w = qv_rowprog_floor_mod(days, 7);
  return w < 4 ? w + 4 : w - 3;
}

// The Monday that starts ISO week 1 of a week-based year.
inline long qv_rowprog_week1_monday(long year) {
  long j = qv_rowprog_days_from_civil(year, 1, 1);
  long m = qv_rowprog_floor_mod(j + 3, 7);  // 0 = Monday
  return m <= 3 ? j - m : j + 7 - m;
}

// A date component (accessors 1 to 9) of a day in range.
inline bool qv_rowprog_date_component(long days, ulong accessor, thread long& out) {
  if (!qv_rowprog_day_in_range(days)) {
    return false;
  }
  long y = 0;
  long m = 0;
  long d = 0;
  qv_rowprog_civil_from_days(days, y, m, d);
  switch (accessor) {
    case 1: out = y; return true;
    case 2: out = (m - 1) / 3 + 1; return true;
    case 3: out = m; return true;
    case 4:
    case 5: {
      // The week's Thursday names the week-based year.
      long w = qv_rowprog_floor_mod(days, 7);  // 0 = Thursday
      long thursday = w < 4 ? days - w : days + 7 - w;
      long ty = 0;
      long tm = 0;
      long td = 0;
      qv_rowprog_civil_from_days(thursday, ty, tm, td);
      if (accessor == 5) {
        out = ty;
      } else {
        out = qv_rowprog_floor_div(days - qv_rowprog_week1_monday(ty), 7) + 1;
      }
      return true;
    }
    case 6: out = d; return true;
    case 7: {
      long before = 0;
      for (long k = 1; k < m; ++k) {
        before += qv_rowprog_month_length(y, k);
      }
      out = before + d;
      return true;
    }
    case 8: out = qv_rowprog_iso_weekday(days); return true;
    case 9: {
      long first = qv_rowprog_days_from_civil(y, (m - 1) / 3 * 3 + 1, 1);
      if (!qv_rowprog_day_in_range(first)) {
        return false;
      }
      out = days - first + 1;
      return true;
    }
    default: return false;
  }
}

// A clock component (accessors 10 to 15) of nanoseconds within one day.
inline bool qv_rowprog_clock_component(long n, ulong accessor, thread long& out) {
  if (n < 0 || n > QV_ROWPROG_NANOS_PER_DAY - 1) {
    return false;
  }
  long f = n % QV_ROWPROG_NANOS_PER_SECOND;
  switch (accessor) {
    case 10: out = n / 3600000000000l; return true;
    case 11: out = n / 60000000000l % 60; return true;
    case 12: out = n / QV_ROWPROG_NANOS_PER_SECOND % 60; return true;
    case 13: out = f / 1000000; return true;
    case 14: out = f / 1000; return true;
    case 15: out = f; return true;
    default: return false;
  }
}

// A component of a duration (accessors 22 to 41) of months m, days dd,
// seconds s and nanoseconds n; divisions and remainders truncate, and the
// totals of 30 to 32 must fit 64 bits.
inline bool qv_rowprog_duration_component(long m, long dd, long s, long n, ulong accessor, thread long& out) {
  if (n < 0 || n >= QV_ROWPROG_NANOS_PER_SECOND) {
    return false;
  }
  long scale = accessor == 30 ? 1000l : (accessor == 31 ? 1000000l : QV_ROWPROG_NANOS_PER_SECOND);
  switch (accessor) {
    case 22: out = m / 12; return true;
    case 23: out = m / 3; return true;
    case 24: out = m; return true;
    case 25: out = dd / 7; return true;
    case 26: out = dd; return true;
    case 27: out = s / 3600; return true;
    case 28: out = s / 60; return true;
    case 29: out = s; return true;
    case 30:
    case 31:
    case 32: {
      long max_long = 0x7fffffffffffffffl;
      long min_long = -max_long - 1;
      if (s > max_long / scale || s < min_long / scale) {
        return false;
      }
      return qv_rowprog_checked_add(s * scale, n / (QV_ROWPROG_NANOS_PER_SECOND / scale), out);
    }
    case 33: out = m / 3 % 4; return true;
    case 34: out = m % 3; return true;
    case 35: out = m % 12; return true;
    case 36: out = dd % 7; return true;
    case 37: out = s / 60 % 60; return true;
    case 38: out = s % 60; return true;
    case 39: out = n / 1000000; return true;
    case 40: out = n / 1000; return true;
    case 41: out = n; return true;
    default: return false;
  }
}

// A date moved by calendar months (the day clamped to the month's end),
// then by days and the duration's whole days of seconds.
inline bool qv_rowprog_add_date(long day, long months, long days, long seconds, thread long& out) {
  if (!qv_rowprog_day_in_range(day)) {
    return false;
  }
  long y = 0;
  long m = 0;
  long d = 0;
  qv_rowprog_civil_from_days(day, y, m, d);
  long count = 0;
  if (!qv_rowprog_checked_add(y * 12 + (m - 1), months, count)) {
    return false;
  }
  long ny = qv_rowprog_floor_div(count, 12);
  if (ny < QV_ROWPROG_MIN_YEAR || ny > QV_ROWPROG_MAX_YEAR) {
    return false;
  }
  long nm = qv_rowprog_floor_mod(count, 12) + 1;
  long nd = min(d, qv_rowprog_month_length(ny, nm));
  long moved = qv_rowprog_days_from_civil(ny, nm, nd);
  if (!qv_rowprog_checked_add(moved, days, moved) ||
      !qv_rowprog_checked_add(moved, seconds / QV_ROWPROG_SECONDS_PER_DAY, moved) ||
      !qv_rowprog_day_in_range(moved)) {
    return false;
  }
  out = moved;
  return true;
}

// A local date-time (seconds since the epoch on the local clock, and
// nanoseconds below one second) in the zone-aware range.
inline bool qv_rowprog_datetime_in_range(long seconds, long nanos) {
  return nanos >= 0 && nanos < QV_ROWPROG_NANOS_PER_SECOND &&
         qv_rowprog_day_in_range(qv_rowprog_floor_div(seconds, QV_ROWPROG_SECONDS_PER_DAY));
}

// A local date-time moved as the host moves it: its date by calendar months
// and days (the second of the day kept), then the clock by seconds and
// nanoseconds; the result must stay in range.
inline bool qv_rowprog_add_datetime(long seconds, long nanos, long months, long days, long dseconds, long dnanos,
                                    thread long& out_seconds, thread long& out_nanos) {
  if (!qv_rowprog_datetime_in_range(seconds, nanos)) {
    return false;
  }
  long day = qv_rowprog_floor_div(seconds, QV_ROWPROG_SECONDS_PER_DAY);
  long second_of_day = qv_rowprog_floor_mod(seconds, QV_ROWPROG_SECONDS_PER_DAY);
  long moved = 0;
  if (!qv_rowprog_add_date(day, months, days, 0, moved)) {
    return false;
  }
  long sum = nanos + dnanos;
  long carry = sum / QV_ROWPROG_NANOS_PER_SECOND;
  long total = 0;
  if (!qv_rowprog_checked_add(moved * QV_ROWPROG_SECONDS_PER_DAY + second_of_day, dseconds, total) ||
      !qv_rowprog_checked_add(total, carry, total)) {
    return false;
  }
  out_seconds = total;
  out_nanos = sum % QV_ROWPROG_NANOS_PER_SECOND;
  return qv_rowprog_datetime_in_range(out_seconds, out_nanos);
}

// Whether a sidecar of `lanes` columns at word `base` lies in the variable
// region of the file, after the status words.
inline bool qv_rowprog_sidecar(ulong base, ulong lanes, ulong count, ulong rows, ulong words) {
  ulong first = 1ul + 2ul * count * rows + rows;
  return base >= first && base <= words && lanes * rows <= words - base;
}

constant ulong QV_ROWPROG_UNSUPPORTED_TIMEZONE = 7ul;

// A little-endian integer of `width` bytes held a byte a word in the image
// between `cursor` and `end`; every word must be a byte.
inline bool qv_rowprog_image_le(device const long* image, thread ulong& cursor, ulong end, uint width,
                                thread ulong& out) {
  if (cursor > end || ulong(width) > end - cursor) {
    return false;
  }
  ulong v = 0;
  for (uint k = 0; k < width; ++k) {
    long b = image[cursor + k];
    if (b < 0 || b > 255) {
      return false;
    }
    v |= ulong(b) << (8u * k);
  }
  cursor += width;
  out = v;
  return true;
}

// The offset of a zone at a UTC instant from the named-zone table in
// image[start, end): u32 zone count; per zone u16 name length, the name,
// u32 interval count and 20-byte intervals (i64 start, i64 end exclusive,
// i32 offset). `known` says whether the table names the zone; `found`
// whether an interval of it holds the instant. The whole table is read, and
// a malformed one fails. Not inline: one copy serves every accessor.
bool qv_rowprog_named_offset(device const long* image, ulong start, ulong end, device const uchar* bytes, ulong name,
                             ulong length, long instant, thread bool& known, thread bool& found, thread long& offset) {
  known = false;
  found = false;
  if (start >= end) {
    return true;
  }
  ulong cursor = start;
  ulong zones = 0;
  if (!qv_rowprog_image_le(image, cursor, end, 4u, zones)) {
    return false;
  }
  for (ulong z = 0; z < zones; ++z) {
    ulong size = 0;
    if (!qv_rowprog_image_le(image, cursor, end, 2u, size) || size > end - cursor) {
      return false;
    }
    bool same = size == length;
    for (ulong k = 0; k < size; ++k) {
      long b = image[cursor + k];
      if (b < 0 || b > 255) {
        return false;
      }
      if (same && uchar(b) != bytes[name + k]) {
        same = false;
      }
    }
    cursor += size;
    ulong intervals = 0;
    if (!qv_rowprog_image_le(image, cursor, end, 4u, intervals) || intervals > (end - cursor) / 20ul) {
      return false;
    }
    known = known || same;
    for (ulong k = 0; k < intervals; ++k) {
      ulong from = 0;
      ulong to = 0;
      ulong off = 0;
      if (!qv_rowprog_image_le(image, cursor, end, 8u, from) || !qv_rowprog_image_le(image, cursor, end, 8u, to) ||
          !qv_rowprog_image_le(image, cursor, end, 4u, off)) {
        return false;
      }
      if (same && long(from) <= instant && instant < long(to)) {
        if (found) {
          return false;
        }
        found = true;
        offset = long(int(uint(off)));
      }
    }
  }
  // An offset a day or more away is not one the host keeps.
  if (found && (offset < -86399 || offset > 86399)) {
    found = false;
  }
  return cursor == end;
}

inline bool qv_rowprog_digit(uchar c) { return c >= '0' && c <= '9'; }
inline bool qv_rowprog_separator(uchar c) { return c == ':' || c == ' ' || (c >= 9 && c <= 13); }

// A fixed-offset zone text as the host reads one: a sign ('+', '-' or
// U+2212), two hour digits, separators, two minute digits, and optionally
// separators and exactly two second digits; within +-86,399 seconds.
inline bool qv_rowprog_fixed_offset(device const uchar* bytes, ulong at, ulong length, thread long& offset) {
  ulong k = 0;
  long sign = 1;
  if (length >= 1 && (bytes[at] == '+' || bytes[at] == '-')) {
    sign = bytes[at] == '-' ? -1 : 1;
    k = 1;
  } else if (length >= 3 && bytes[at] == 0xE2 && bytes[at + 1] == 0x88 && bytes[at + 2] == 0x92) {
    sign = -1;
    k = 3;
  } else {
    return false;
  }
  if (length - k < 2 || !qv_rowprog_digit(bytes[at + k]) || !qv_rowprog_digit(bytes[at + k + 1])) {
    return false;
  }
  long hours = long(bytes[at + k] - '0') * 10 + long(bytes[at + k + 1] - '0');
  k += 2;
  while (k < length && qv_rowprog_separator(bytes[at + k])) {
    ++k;
  }
  if (length - k < 2 || bytes[at + k] < '0' || bytes[at + k] > '5' || !qv_rowprog_digit(bytes[at + k + 1])) {
    return false;
  }
  long minutes = long(bytes[at + k] - '0') * 10 + long(bytes[at + k + 1] - '0');
  k += 2;
  long seconds = 0;
  if (k < length) {
    while (k < length && qv_rowprog_separator(bytes[at + k])) {
      ++k;
    }
    if (length - k != 2 || bytes[at + k] < '0' || bytes[at + k] > '5' || !qv_rowprog_digit(bytes[at + k + 1])) {
      return false;
    }
    seconds = long(bytes[at + k] - '0') * 10 + long(bytes[at + k + 1] - '0');
  }
  offset = sign * (hours * 3600 + minutes * 60 + seconds);
  return offset >= -86399 && offset <= 86399;
}

// "+HH:MM", or "+HH:MM:SS" when the seconds are not 0, into bytes[at...];
// its length, 0 when it does not fit `capacity`.
inline ulong qv_rowprog_offset_text(device uchar* bytes, ulong at, ulong capacity, long offset) {
  long a = offset < 0 ? -offset : offset;
  ulong length = a % 60 != 0 ? 9ul : 6ul;
  if (length > capacity) {
    return 0;
  }
  bytes[at] = offset < 0 ? '-' : '+';
  bytes[at + 1] = uchar('0' + a / 36000);
  bytes[at + 2] = uchar('0' + a / 3600 % 10);
  bytes[at + 3] = ':';
  bytes[at + 4] = uchar('0' + a / 600 % 6);
  bytes[at + 5] = uchar('0' + a / 60 % 10);
  if (length == 9ul) {
    bytes[at + 6] = ':';
    bytes[at + 7] = uchar('0' + a % 60 / 10);
    bytes[at + 8] = uchar('0' + a % 10);
  }
  return length;
}

// The eight bytes at `from` stored at `out`, all loaded before any store:
// the stores may alias the source, so interleaved they would each reload
// it; loaded first, the compiler makes them one load and one store.
__attribute__((always_inline)) inline void qv_rowprog_copy_8(device const uchar* from, device uchar* out) {
  uchar b0 = from[0];
  uchar b1 = from[1];
  uchar b2 = from[2];
  uchar b3 = from[3];
  uchar b4 = from[4];
  uchar b5 = from[5];
  uchar b6 = from[6];
  uchar b7 = from[7];
  out[0] = b0;
  out[1] = b1;
  out[2] = b2;
  out[3] = b3;
  out[4] = b4;
  out[5] = b5;
  out[6] = b6;
  out[7] = b7;
}

// The n bytes at `from` stored at `out`: eight at a time, then the last
// eight again (overlapping stores of the same bytes), or, below eight, two
// overlapping halves of four or two. A byte loop for the tail ran a loop
// of reloaded pointers and bound a byte and mispredicted its exit at every
// row (most texts are shorter than eight); this reads and writes nothing
// outside the n bytes. Always inlined: called, a short text paid more for
// the call than its copy.
__attribute__((always_inline)) inline void qv_rowprog_copy_bytes(device const uchar* from, device uchar* out, ulong n) {
  if (n >= 8ul) {
    ulong k = 0;
    for (; k + 8ul <= n; k += 8ul) {
      qv_rowprog_copy_8(from + k, out + k);
    }
    if (k < n) {
      qv_rowprog_copy_8(from + n - 8ul, out + n - 8ul);
    }
  } else if (n >= 4ul) {
    uchar a0 = from[0];
    uchar a1 = from[1];
    uchar a2 = from[2];
    uchar a3 = from[3];
    uchar z0 = from[n - 4ul];
    uchar z1 = from[n - 3ul];
    uchar z2 = from[n - 2ul];
    uchar z3 = from[n - 1ul];
    out[0] = a0;
    out[1] = a1;
    out[2] = a2;
    out[3] = a3;
    out[n - 4ul] = z0;
    out[n - 3ul] = z1;
    out[n - 2ul] = z2;
    out[n - 1ul] = z3;
  } else if (n >= 2ul) {
    uchar a0 = from[0];
    uchar a1 = from[1];
    uchar z0 = from[n - 2ul];
    uchar z1 = from[n - 1ul];
    out[0] = a0;
    out[1] = a1;
    out[n - 2ul] = z0;
    out[n - 1ul] = z1;
  } else if (n == 1ul) {
    out[0] = from[0];
  }
}

// A time's instant: local nanoseconds less the offset, saturated.
inline long qv_rowprog_zoned_instant(long local, long offset) {
  long delta = offset * QV_ROWPROG_NANOS_PER_SECOND;
  long max_long = 0x7fffffffffffffffl;
  long min_long = -max_long - 1;
  if (delta > 0 && local < min_long + delta) {
    return min_long;
  }
  if (delta < 0 && local > max_long + delta) {
    return max_long;
  }
  return local - delta;
}

// A clock moved by seconds and nanoseconds, wrapped into one day (whatever
// day the clock was on).
inline long qv_rowprog_add_clock(long clock, long seconds, long nanos) {
  long moved = qv_rowprog_floor_mod(clock, QV_ROWPROG_NANOS_PER_DAY) +
               qv_rowprog_floor_mod(seconds, QV_ROWPROG_SECONDS_PER_DAY) * QV_ROWPROG_NANOS_PER_SECOND + nanos;
  return qv_rowprog_floor_mod(moved, QV_ROWPROG_NANOS_PER_DAY);
}

// Boolean and arithmetic instructions (7 to 13) over a thread's run of
// rows, one instantiation an opcode: the instruction's opcode decides its
// loop once, where the general loop dispatched on it at every row.
template <long Op>
inline void qv_rowprog_scalar_run(device long* file, device const long* metadata, long type, ulong first,
                                  ulong second, uint i, ulong count, ulong rows, thread const ulong* xs,
                                  thread ulong* statuses, uint held, thread const QvRowOperand& oa,
                                  thread const QvRowOperand& ob) {
  constexpr bool binary = Op != 7 && Op != 11;
  bool described = first < ulong(i) && (!binary || second < ulong(i));
  // A float instruction's integer sides, rounded to binary64 first.
  bool a_integer = described && type == 3 && metadata[8ul * first + 1ul] == 2;
  bool b_integer = described && binary && type == 3 && metadata[8ul * second + 1ul] == 2;
  for (uint r = 0; r < held; ++r) {
    ulong x = xs[r];
    ulong status = statuses[r];
    long value = 0;
    long valid = 1;
    bool bad = !described;
    while (!bad) {
      long a = 0;
      long av = 0;
      qv_rowprog_operand(file, oa, x, a, av);
      long b = 0;
      long bv = 1;
      if (binary) {
        qv_rowprog_operand(file, ob, x, b, bv);
      }
      if ((av != 0 && av != 1) || (bv != 0 && bv != 1)) {
        bad = true;
        break;
      }
      if (Op == 7) {
        valid = av;
        value = av == 1 ? 1 - a : 0;
        break;
      }
      if (Op == 8) {
        // Kleene's AND: a known false side decides.
        bool lf = av == 1 && a == 0;
        bool rf = bv == 1 && b == 0;
        if (lf || rf) {
          valid = 1;
          value = 0;
        } else if (av == 1 && bv == 1) {
          valid = 1;
          value = 1;
        } else {
          valid = 0;
          value = 0;
        }
        break;
      }
      if (type == 3) {
        if (Op == 13) {
          bad = true;
          break;
        }
        if (Op == 11) {
          // The sign flipped, NaNs included, as the host negates.
          valid = av;
          value = av == 1 ? long(ulong(a) ^ QV_G64_SIGN) : 0;
          break;
        }
        valid = av & bv;
        if (valid == 0) {
          break;
        }
        // Every NaN the software binary64 gives is the canonical one, as
        // the host stores.
        ulong fa = a_integer ? qv_g64_from_i64(a) : ulong(a);
        ulong fb = b_integer ? qv_g64_from_i64(b) : ulong(b);
        ulong f = Op == 9 ? qv_g64_add(fa, fb) : (Op == 12 ? qv_g64_sub(fa, fb) : qv_g64_mul(fa, fb));
        value = long(f);
        break;
      }
      if (type != 2) {
        bad = true;
        break;
      }
      if (Op == 11) {
        valid = av;
        if (av == 1) {
          if (ulong(a) == 0x8000000000000000ul) {
            qv_rowprog_record(status, i, QV_ROWPROG_NEGATE_OVERFLOW);
          } else {
            value = -a;
          }
        }
        break;
      }
      valid = av & bv;
      if (valid == 0) {
        break;
      }
      ulong ua = ulong(a);
      ulong ub = ulong(b);
      if (Op == 9) {
        ulong sum = ua + ub;
        if (((ua ^ sum) & (ub ^ sum)) >> 63 != 0) {
          qv_rowprog_record(status, i, QV_ROWPROG_OVERFLOW);
        } else {
          value = long(sum);
        }
      } else if (Op == 12) {
        ulong difference = ua - ub;
        if (((ua ^ ub) & (ua ^ difference)) >> 63 != 0) {
          qv_rowprog_record(status, i, QV_ROWPROG_OVERFLOW);
        } else {
          value = long(difference);
        }
      } else if (Op == 10) {
        // The magnitudes' 128-bit product. Magnitudes and sign by the
        // signs' masks: the signs are the rows' data, so no branch on them.
        ulong sa = ulong(a >> 63);
        ulong sb = ulong(b >> 63);
        ulong sign = sa ^ sb;
        ulong ma = (ua ^ sa) - sa;
        ulong mb = (ub ^ sb) - sb;
        ulong low = ma * mb;
        ulong high = mulhi(ma, mb);
        ulong limit = 0x7ffffffffffffffful + (sign & 1ul);
        if (high != 0 || low > limit) {
          qv_rowprog_record(status, i, QV_ROWPROG_OVERFLOW);
        } else {
          value = long((low ^ sign) - sign);
        }
      } else {
        if (b == 0) {
          qv_rowprog_record(status, i, QV_ROWPROG_MODULO_ZERO);
        } else if (b == -1) {
          value = 0;
        } else {
          value = a % b;
        }
      }
      break;
    }
    qv_rowprog_store(file, count, rows, i, x, bad, value, valid, status);
    statuses[r] = status;
  }
}

kernel void qv_row_program_initialize(device long* file [[buffer(0)]],
                                      constant QvRowProgramEvaluateArgs& args [[buffer(1)]],
                                      uint gid [[thread_position_in_grid]]) {
  if (gid != 0 || args.output_word_count == 0) {
    return;
  }
  file[0] = long(QV_ROWPROG_OK);
}

// One thread a row of the selection (or of the first selection_count rows);
// `active` names the instructions this pass runs, the others keep what an
// earlier pass stored.
kernel void qv_row_program_evaluate(device const long* image [[buffer(0)]],
                                    device const long* metadata [[buffer(1)]],
                                    device long* file [[buffer(2)]],
                                    device const long* selection [[buffer(3)]],
                                    device const long* active [[buffer(4)]],
                                    device uchar* bytes [[buffer(5)]],
                                    device const uint* node_offsets [[buffer(6)]],
                                    device const uchar* node_bytes [[buffer(7)]],
                                    device const uint* edge_offsets [[buffer(8)]],
                                    device const uchar* edge_bytes [[buffer(9)]],
                                    constant QvRowProgramEvaluateArgs& args [[buffer(10)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong rows = args.row_count;
  ulong count = ulong(args.instruction_count);
  // A run of rows a thread, an instruction at a time over the run: each
  // descriptor is read once a run, and each register's words are written a
  // run at a time rather than one word of every register a row.
  ulong xs[QV_ROWPROG_EVALUATE_RUN];
  ulong statuses[QV_ROWPROG_EVALUATE_RUN];
  uint held = 0u;
  // The run's rows in selection order: a row outside the file fails as a
  // descriptor where it stands.
  uint covered = 0u;
  uint first_outside = QV_ROWPROG_EVALUATE_RUN;
  for (ulong u = 0; u < QV_ROWPROG_EVALUATE_RUN; ++u) {
    ulong t = ulong(gid) * QV_ROWPROG_EVALUATE_RUN + u;
    if (t >= args.dispatch_count || args.dispatch_base > args.selection_count ||
        t >= args.selection_count - args.dispatch_base) {
      break;
    }
    ++covered;
    ulong j = args.dispatch_base + t;
    ulong x = args.use_selection != 0 ? ulong(selection[j]) : j;
    if (x >= rows || 1ul + 2ul * count * rows + x >= args.output_word_count) {
      first_outside = min(first_outside, uint(u));
      continue;
    }
    xs[held] = x;
    statuses[held] = QV_ROWPROG_OK;
    ++held;
  }
  // The run's status word (its first failure), which the reduction reads;
  // runs start at multiples of the run in the selection.
  ulong run_word = 1ul + 2ul * count * rows + args.dispatch_base / QV_ROWPROG_EVALUATE_RUN + ulong(gid);
  bool run_aligned = args.dispatch_base % QV_ROWPROG_EVALUATE_RUN == 0;
  if (args.program_abi_version != QV_ROWPROG_ABI_VERSION || !run_aligned) {
    if (covered > 0u && run_word < args.output_word_count) {
      file[run_word] = long(QV_ROWPROG_DESCRIPTOR);
    }
    return;
  }
  for (uint i = 0; i < args.instruction_count; ++i) {
    if (active[i] == 0) {
      continue;
    }
    ulong d = 8ul * ulong(i);
    if (d + 8ul > args.metadata_word_count) {
      for (uint r = 0; r < held; ++r) {
        qv_rowprog_record(statuses[r], i, QV_ROWPROG_DESCRIPTOR);
      }
      break;
    }
    long opcode = metadata[d];
    long type = metadata[d + 1];
    ulong first = ulong(metadata[d + 2]);
    ulong second = ulong(metadata[d + 3]);
    ulong third = ulong(metadata[d + 4]);
    ulong fourth = ulong(metadata[d + 5]);
    ulong fifth = ulong(metadata[d + 6]);
    ulong sixth = ulong(metadata[d + 7]);
    QvRowOperand oa = qv_rowprog_resolve(metadata, count, rows, first, i);
    QvRowOperand ob = qv_rowprog_resolve(metadata, count, rows, second, i);
    switch (opcode) {
      case 7:
        qv_rowprog_scalar_run<7>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      case 8:
        qv_rowprog_scalar_run<8>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      case 9:
        qv_rowprog_scalar_run<9>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      case 10:
        qv_rowprog_scalar_run<10>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      case 11:
        qv_rowprog_scalar_run<11>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      case 12:
        qv_rowprog_scalar_run<12>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      case 13:
        qv_rowprog_scalar_run<13>(file, metadata, type, first, second, i, count, rows, xs, statuses, held, oa, ob);
        continue;
      default:
        break;
    }
    ulong file_bytes = 8ul * args.output_word_count;
    ulong image_words = args.property_storage_words;
    for (uint r = 0; r < held; ++r) {
      ulong x = xs[r];
      ulong status = statuses[r];
      long value = 0;
      long valid = 1;
      bool bad = false;
      switch (opcode) {
        case 1:
        case 2:
        case 3: {
          // A load of a literal column: its value and validity words (a
          // float's are its binary64 bits).
          bool typed = opcode == type;
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          if (!typed || first >= ulong(args.property_load_count) || kword >= args.property_storage_words) {
            bad = true;
            break;
          }
          value = image[vword];
          valid = qv_rowprog_image_valid(image, kword, x);
          if (valid != 0 && valid != 1) {
            bad = true;
          } else if (opcode == 1 && valid == 1 && value != 0 && value != 1) {
            bad = true;
          }
          break;
        }
        case 20:
        case 21: {
          // A date (days since the epoch) or local time (nanoseconds since
          // midnight): its value and validity words.
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          if (type != opcode - 15 || first >= ulong(args.property_load_count) ||
              kword >= args.property_storage_words) {
            bad = true;
            break;
          }
          value = image[vword];
          valid = qv_rowprog_image_valid(image, kword, x);
          if (valid != 0 && valid != 1) {
            bad = true;
          }
          break;
        }
        case 24:
        case 25: {
          // A zoned date-time of graph rows: its instant in the load's
          // lanes, its nanoseconds and zone ids in two columns of the
          // image; the zone's name is copied from the side's dictionary into
          // the row's slot, which the second lane references.
          bool edge = opcode == 25;
          device const uint* offsets = edge ? edge_offsets : node_offsets;
          device const uchar* text = edge ? edge_bytes : node_bytes;
          ulong entries = ulong(edge ? args.edge_string_entry_count : args.node_string_entry_count);
          ulong byte_count = ulong(edge ? args.edge_string_byte_count : args.node_string_byte_count);
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          ulong at = 0;
          if (type != 9 || first >= ulong(args.property_load_count) || kword >= image_words ||
              second > image_words || rows > image_words - second || third > image_words ||
              rows > image_words - third || !qv_rowprog_sidecar(fourth, 2ul, count, rows, args.output_word_count) ||
              !qv_rowprog_slot(fifth, sixth, x, file_bytes, at)) {
            bad = true;
            break;
          }
          valid = qv_rowprog_image_valid(image, kword, x);
          long nanos = 0;
          long zone = 0;
          if (valid != 0 && valid != 1) {
            bad = true;
          } else if (valid == 1) {
            value = image[vword];
            nanos = image[second + x];
            ulong id = ulong(image[third + x]);
            ulong start = id < entries ? ulong(offsets[id]) : 0;
            ulong end = id < entries ? ulong(offsets[id + 1ul]) : 0;
            if (id >= entries || start > end || end > byte_count || end - start > sixth) {
              bad = true;
            } else if (nanos < 0 || nanos >= QV_ROWPROG_NANOS_PER_SECOND) {
              // A leap-second form is not computed here.
              qv_rowprog_record(status, i, QV_ROWPROG_TEMPORAL_RANGE);
              valid = 0;
              nanos = 0;
            } else {
              qv_rowprog_copy_bytes(text + start, bytes + at, end - start);
              zone = qv_rowprog_reference(at, end - start);
            }
          }
          if (!bad) {
            file[fourth + x] = valid == 1 ? nanos : 0;
            file[fourth + rows + x] = valid == 1 ? zone : 0;
          }
          break;
        }
        case 22: {
          // A time with an offset: its local nanoseconds of the day in the
          // load's lanes, its offset seconds in a column of the image; both
          // go to the register's two-lane sidecar, the value is the instant
          // (saturated to 64 bits).
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          if (type != 7 || first >= ulong(args.property_load_count) || kword >= image_words ||
              second > image_words || rows > image_words - second || third != 0 || fifth != 0 || sixth != 0 ||
              !qv_rowprog_sidecar(fourth, 2ul, count, rows, args.output_word_count)) {
            bad = true;
            break;
          }
          valid = qv_rowprog_image_valid(image, kword, x);
          long local = 0;
          long offset = 0;
          if (valid != 0 && valid != 1) {
            bad = true;
            break;
          }
          if (valid == 1) {
            local = image[vword];
            offset = image[second + x];
            if (offset < -2147483648l || offset > 2147483647l) {
              bad = true;
              break;
            }
            value = qv_rowprog_zoned_instant(local, offset);
          }
          file[fourth + x] = local;
          file[fourth + rows + x] = offset;
          break;
        }
        case 23: {
          // A local date-time: its seconds in the load's lanes, its
          // nanoseconds in a column of the image, copied into the
          // register's one-lane sidecar.
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          if (type != 8 || first >= ulong(args.property_load_count) || kword >= image_words ||
              second > image_words || rows > image_words - second || third != 0 || fifth != 0 || sixth != 0 ||
              !qv_rowprog_sidecar(fourth, 1ul, count, rows, args.output_word_count)) {
            bad = true;
            break;
          }
          valid = qv_rowprog_image_valid(image, kword, x);
          long nanos = 0;
          if (valid != 0 && valid != 1) {
            bad = true;
          } else if (valid == 1) {
            value = image[vword];
            nanos = image[second + x];
            // A leap-second form or a corrupt lane is not computed here.
            if (nanos < 0 || nanos >= QV_ROWPROG_NANOS_PER_SECOND) {
              qv_rowprog_record(status, i, QV_ROWPROG_TEMPORAL_RANGE);
              valid = 0;
              nanos = 0;
            }
          }
          file[fourth + x] = nanos;
          break;
        }
        case 27: {
          // A constant duration added to a temporal register: months, days
          // and seconds in the second, third and fifth words, its
          // nanoseconds in the high half of the fourth, the result's
          // sidecar (none for dates and local times) in its low half; a
          // zoned date-time's zone capacity in the sixth.
          long source = first < ulong(i) ? metadata[8ul * first + 1ul] : 0;
          long nanos = long(fourth >> 32);
          ulong side = fourth & 0xfffffffful;
          // A local date-time's nanoseconds: the source's lane, and this
          // register's own sidecar in the low half of the fourth word.
          ulong from = first < ulong(i) ? ulong(metadata[8ul * first + 5ul]) : 0;
          if (first < ulong(i) && metadata[8ul * first] == 27) {
            from &= 0xfffffffful;
          }
          bool dated = type == 8 && qv_rowprog_sidecar(side, 1ul, count, rows, args.output_word_count) &&
                       qv_rowprog_sidecar(from, 1ul, count, rows, args.output_word_count);
          bool timed = (type == 7 || type == 9) && qv_rowprog_sidecar(side, 2ul, count, rows, args.output_word_count) &&
                       qv_rowprog_sidecar(from, 2ul, count, rows, args.output_word_count);
          bool same_zone = type != 9 || (first < ulong(i) && ulong(metadata[8ul * first + 7ul]) == sixth);
          if (first >= ulong(i) || (type != 5 && type != 6 && !dated && !timed) || source != type ||
              (type != 8 && type != 7 && type != 9 && side != 0) || (type != 9 && sixth != 0) || !same_zone ||
              nanos < 0 || nanos >= QV_ROWPROG_NANOS_PER_SECOND) {
            bad = true;
            break;
          }
          long a = 0;
          long av = 0;
          qv_rowprog_operand(file, oa, x, a, av);
          if (av != 0 && av != 1) {
            bad = true;
            break;
          }
          valid = av;
          if (type == 9) {
            // A zoned date-time in a fixed-offset zone: a calendar move on
            // its wall clock, then the clock's; the result keeps the
            // source's zone name. A named zone is the host's (its rules
            // are not this instruction's).
            long moved_nanos = 0;
            long zone = 0;
            if (av == 1) {
              long n = file[from + x];
              zone = file[from + rows + x];
              ulong zone_at = 0;
              ulong zone_length = 0;
              if (!qv_rowprog_unpack(zone, file_bytes, zone_at, zone_length)) {
                bad = true;
                break;
              }
              long offset = 0;
              ulong code = QV_ROWPROG_TEMPORAL_RANGE;
              bool ok = false;
              if (!qv_rowprog_fixed_offset(bytes, zone_at, zone_length, offset)) {
                code = QV_ROWPROG_UNSUPPORTED_TIMEZONE;
              } else if (qv_rowprog_datetime_in_range(a, n) &&
                         qv_rowprog_day_in_range(qv_rowprog_floor_div(a + offset, QV_ROWPROG_SECONDS_PER_DAY))) {
                long base = a;
                ok = true;
                if (second != 0 || third != 0) {
                  long wall = a + offset;
                  long day = 0;
                  ok = qv_rowprog_add_date(qv_rowprog_floor_div(wall, QV_ROWPROG_SECONDS_PER_DAY), long(second),
                                           long(third), 0, day);
                  base = day * QV_ROWPROG_SECONDS_PER_DAY + qv_rowprog_floor_mod(wall, QV_ROWPROG_SECONDS_PER_DAY) -
                         offset;
                  ok = ok && qv_rowprog_datetime_in_range(base, n);
                }
                long sum = n + nanos;
                long total = 0;
                ok = ok && qv_rowprog_checked_add(base, long(fifth), total) &&
                     qv_rowprog_checked_add(total, sum / QV_ROWPROG_NANOS_PER_SECOND, total);
                moved_nanos = sum % QV_ROWPROG_NANOS_PER_SECOND;
                ok = ok && qv_rowprog_datetime_in_range(total, moved_nanos) &&
                     qv_rowprog_day_in_range(qv_rowprog_floor_div(total + offset, QV_ROWPROG_SECONDS_PER_DAY));
                value = total;
              }
              if (!ok) {
                qv_rowprog_record(status, i, code);
                valid = 0;
                moved_nanos = 0;
                zone = 0;
              }
            }
            file[side + x] = moved_nanos;
            file[side + rows + x] = zone;
            break;
          }
          if (type == 7) {
            // The clock wraps within its day; the offset stays.
            long local = av == 1 ? qv_rowprog_add_clock(file[from + x], long(fifth), nanos) : 0;
            long offset = av == 1 ? file[from + rows + x] : 0;
            value = av == 1 ? qv_rowprog_zoned_instant(local, offset) : 0;
            file[side + x] = local;
            file[side + rows + x] = offset;
            break;
          }
          if (type == 8) {
            long moved = 0;
            if (av == 1 && !qv_rowprog_add_datetime(a, file[from + x], long(second), long(third), long(fifth), nanos,
                                                    value, moved)) {
              qv_rowprog_record(status, i, QV_ROWPROG_TEMPORAL_RANGE);
              valid = 0;
              moved = 0;
            }
            file[side + x] = valid == 1 ? moved : 0;
            break;
          }
          if (av == 0) {
            break;
          }
          if (type == 6) {
            value = qv_rowprog_add_clock(a, long(fifth), nanos);
          } else if (!qv_rowprog_add_date(a, long(second), long(third), long(fifth), value)) {
            qv_rowprog_record(status, i, QV_ROWPROG_TEMPORAL_RANGE);
            valid = 0;
          }
          break;
        }
        case 33: {
          // A component of a date (accessors 1 to 9) or of a local time
          // (10 to 15), from a register a temporal load or addition made.
          long source = first < ulong(i) ? metadata[8ul * first + 1ul] : 0;
          long maker = first < ulong(i) ? metadata[8ul * first] : 0;
          bool local = source == 8;
          bool zoned = source == 9;
          bool timed = source == 7;
          bool dated = (source == 5 || local || zoned) && second >= 1 && second <= 9;
          bool clocked = (source == 6 || timed || local || zoned) && second >= 10 && second <= 15;
          bool texts = (zoned || timed) && (second == 16 || second == 17);
          bool offsets = (zoned && second >= 16 && second <= 21) || (timed && second >= 16 && second <= 19);
          ulong from = first < ulong(i) ? ulong(metadata[8ul * first + 5ul]) : 0;
          if (maker == 27) {
            from &= 0xfffffffful;
          }
          ulong at = 0;
          if (first >= ulong(i) || type != (texts ? 4 : 2) || (!dated && !clocked && !offsets) ||
              (maker < 20 || maker > 27) ||
              third > fourth || fourth > image_words || (!texts && (fifth != 0 || sixth != 0)) ||
              (texts && !qv_rowprog_slot(fifth, sixth, x, file_bytes, at)) ||
              (local && !qv_rowprog_sidecar(from, 1ul, count, rows, args.output_word_count)) ||
              ((zoned || timed) && !qv_rowprog_sidecar(from, 2ul, count, rows, args.output_word_count))) {
            bad = true;
            break;
          }
          long a = 0;
          long av = 0;
          qv_rowprog_operand(file, oa, x, a, av);
          if (av != 0 && av != 1) {
            bad = true;
            break;
          }
          valid = av;
          if (av == 0) {
            break;
          }
          bool ok = false;
          ulong zone_at = 0;
          ulong zone_length = 0;
          if (zoned && !qv_rowprog_unpack(file[from + rows + x], file_bytes, zone_at, zone_length)) {
            bad = true;
            break;
          }
          if (zoned) {
            // A zoned date-time: its zone text and instant as they are, the
            // rest from the wall clock of its zone's offset then.
            long nanos = file[from + x];
            long offset = 0;
            ulong code = QV_ROWPROG_TEMPORAL_RANGE;
            if (second == 16) {
              ok = zone_length <= sixth;
              for (ulong k = 0; ok && k < zone_length; ++k) {
                bytes[at + k] = bytes[zone_at + k];
              }
              value = qv_rowprog_reference(at, zone_length);
            } else if (second == 20) {
              value = a;
              ok = true;
            } else if (second == 21) {
              long max_long = 0x7fffffffffffffffl;
              long min_long = -max_long - 1;
              ok = nanos >= 0 && a <= max_long / 1000 && a >= min_long / 1000 &&
                   qv_rowprog_checked_add(a * 1000, nanos / 1000000, value);
            } else if (qv_rowprog_datetime_in_range(a, nanos)) {
              bool known = false;
              bool found = false;
              bool read = qv_rowprog_named_offset(image, third, fourth, bytes, zone_at, zone_length, a, known, found,
                                                  offset);
              bool resolved = read && (known ? found : qv_rowprog_fixed_offset(bytes, zone_at, zone_length, offset));
              if (!read) {
                bad = true;
                break;
              }
              if (!resolved) {
                code = QV_ROWPROG_UNSUPPORTED_TIMEZONE;
              } else if (qv_rowprog_day_in_range(qv_rowprog_floor_div(a + offset, QV_ROWPROG_SECONDS_PER_DAY))) {
                long wall = a + offset;
                long day = qv_rowprog_floor_div(wall, QV_ROWPROG_SECONDS_PER_DAY);
                long clock =
                    qv_rowprog_floor_mod(wall, QV_ROWPROG_SECONDS_PER_DAY) * QV_ROWPROG_NANOS_PER_SECOND + nanos;
                if (second == 17) {
                  ulong length = qv_rowprog_offset_text(bytes, at, sixth, offset);
                  ok = length != 0;
                  value = qv_rowprog_reference(at, length);
                } else if (second == 18) {
                  value = offset / 60;
                  ok = true;
                } else if (second == 19) {
                  value = offset;
                  ok = true;
                } else {
                  ok = dated ? qv_rowprog_date_component(day, second, value)
                             : qv_rowprog_clock_component(clock, second, value);
                }
              }
            }
            if (!ok) {
              qv_rowprog_record(status, i, code);
              valid = 0;
            }
            break;
          }
          if (timed) {
            // A time's clock is its local lane, its offset the other; both
            // texts are the offset's.
            long clock = file[from + x];
            long offset = file[from + rows + x];
            if (clocked) {
              ok = qv_rowprog_clock_component(clock, second, value);
            } else if (second == 18) {
              value = offset / 60;
              ok = true;
            } else if (second == 19) {
              value = offset;
              ok = true;
            } else if (offset >= -86399 && offset <= 86399) {
              ulong length = qv_rowprog_offset_text(bytes, at, sixth, offset);
              ok = length != 0;
              value = qv_rowprog_reference(at, length);
            }
          } else if (local) {
            // The date and the clock of a local date-time in range.
            long nanos = file[from + x];
            if (qv_rowprog_datetime_in_range(a, nanos)) {
              long day = qv_rowprog_floor_div(a, QV_ROWPROG_SECONDS_PER_DAY);
              long clock = qv_rowprog_floor_mod(a, QV_ROWPROG_SECONDS_PER_DAY) * QV_ROWPROG_NANOS_PER_SECOND + nanos;
              ok = dated ? qv_rowprog_date_component(day, second, value)
                         : qv_rowprog_clock_component(clock, second, value);
            }
          } else {
            ok = dated ? qv_rowprog_date_component(a, second, value) : qv_rowprog_clock_component(a, second, value);
          }
          if (!ok) {
            qv_rowprog_record(status, i, QV_ROWPROG_TEMPORAL_RANGE);
            valid = 0;
          }
          break;
        }
        case 34: {
          // A component of a duration property: its months in the load's
          // lanes, its days, seconds and nanoseconds in three columns of
          // the image.
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          if (type != 2 || first >= ulong(args.property_load_count) || kword >= image_words ||
              second > image_words || rows > image_words - second || third > image_words ||
              rows > image_words - third || fourth > image_words || rows > image_words - fourth || fifth < 22 ||
              fifth > 41 || sixth != 0) {
            bad = true;
            break;
          }
          valid = qv_rowprog_image_valid(image, kword, x);
          if (valid != 0 && valid != 1) {
            bad = true;
            break;
          }
          if (valid == 0) {
            break;
          }
          if (!qv_rowprog_duration_component(image[vword], image[second + x], image[third + x], image[fourth + x],
                                             fifth, value)) {
            qv_rowprog_record(status, i, QV_ROWPROG_TEMPORAL_RANGE);
            valid = 0;
          }
          break;
        }
        case 4:
          value = long(first) != 0 ? 1 : 0;
          break;
        case 5:
        case 6:
          value = long(first);
          break;
        case 15: {
          // A literal string column: its row's range in the column's own
          // offsets and bytes (eight a word) in the image, copied into the
          // row's slot.
          ulong entries = sixth >> 32;
          ulong byte_count = sixth & 0xfffffffful;
          ulong kword = first * 2ul * rows + rows + x;
          ulong at = 0;
          if (type != 4 || first >= ulong(args.property_load_count) || kword >= image_words ||
              second > image_words || entries + 1ul > image_words - second || third > image_words ||
              (byte_count + 7ul) / 8ul > image_words - third || !qv_rowprog_slot(fourth, fifth, x, file_bytes, at)) {
            bad = true;
            break;
          }
          valid = qv_rowprog_image_valid(image, kword, x);
          if (valid != 0 && valid != 1) {
            bad = true;
            break;
          }
          if (valid == 0) {
            break;
          }
          // A literal string row's text is its own row's.
          ulong id = x;
          if (id >= entries) {
            bad = true;
            break;
          }
          long start = image[second + id];
          long end = image[second + id + 1ul];
          if (start < 0 || start > end || ulong(end) > byte_count || ulong(end - start) > fifth) {
            bad = true;
            break;
          }
          ulong length = ulong(end - start);
          qv_rowprog_copy_bytes((device const uchar*)(image + third) + start, bytes + at, length);
          value = qv_rowprog_reference(at, length);
          break;
        }
        case 18:
        case 19: {
          // A graph string: its row's dictionary id, whose bytes are copied
          // from the side's dictionary into the row's slot.
          bool edge = opcode == 19;
          device const uint* offsets = edge ? edge_offsets : node_offsets;
          device const uchar* text = edge ? edge_bytes : node_bytes;
          ulong entries = ulong(edge ? args.edge_string_entry_count : args.node_string_entry_count);
          ulong byte_count = ulong(edge ? args.edge_string_byte_count : args.node_string_byte_count);
          ulong vword = first * 2ul * rows + x;
          ulong kword = first * 2ul * rows + rows + x;
          ulong at = 0;
          if (type != 4 || first >= ulong(args.property_load_count) || kword >= image_words ||
              !qv_rowprog_slot(fourth, fifth, x, file_bytes, at)) {
            bad = true;
            break;
          }
          valid = qv_rowprog_image_valid(image, kword, x);
          if (valid != 0 && valid != 1) {
            bad = true;
            break;
          }
          if (valid == 0) {
            break;
          }
          ulong id = ulong(image[vword]);
          if (id >= entries) {
            bad = true;
            break;
          }
          ulong start = ulong(offsets[id]);
          ulong end = ulong(offsets[id + 1ul]);
          if (start > end || end > byte_count || end - start > fifth) {
            bad = true;
            break;
          }
          ulong length = end - start;
          qv_rowprog_copy_bytes(text + start, bytes + at, length);
          value = qv_rowprog_reference(at, length);
          break;
        }
        case 16: {
          ulong at = 0;
          // A string constant: its bytes, eight a word in the image.
          if (type != 4 || second > fifth || first > image_words || (second + 7ul) / 8ul > image_words - first ||
              !qv_rowprog_slot(fourth, fifth, x, file_bytes, at)) {
            bad = true;
            break;
          }
          qv_rowprog_copy_bytes((device const uchar*)(image + first), bytes + at, second);
          value = qv_rowprog_reference(at, second);
          break;
        }
        case 37: {
          ulong at = 0;
          if (type != 4 || first >= ulong(i) || metadata[8ul * first + 1ul] != 3 || fifth != QV_ROWPROG_FLOAT_TEXT_BYTES ||
              !qv_rowprog_slot(fourth, fifth, x, file_bytes, at)) {
            bad = true;
            break;
          }
          long a = 0;
          long av = 0;
          qv_rowprog_operand(file, oa, x, a, av);
          if (av != 0 && av != 1) {
            bad = true;
            break;
          }
          valid = av;
          if (av == 1) {
            // Words, so zeroing the head the slot copies is a few stores.
            ulong words[(QV_G64_TEXT_BYTES + 7u) / 8u];
            for (uint w = 0; w < (QV_ROWPROG_FLOAT_TEXT_BYTES + 7u) / 8u; ++w) words[w] = 0;
            thread uchar* text = (thread uchar*)words;
            uint length = 0;
            // A whole value at 2^64 or beyond passes the slot, a small
            // fraction's digits the device does not find: the host answers.
            ulong magnitude = ulong(a) & 0x7FFFFFFFFFFFFFFFul;
            if ((magnitude >= 0x43F0000000000000ul && magnitude < 0x7FF0000000000000ul) ||
                !qv_g64_text(ulong(a), text, length) || length > QV_ROWPROG_FLOAT_TEXT_BYTES) {
              qv_rowprog_record(status, i, QV_ROWPROG_REFUSED);
              valid = 0;
              break;
            }
            // The slot is exactly QV_ROWPROG_FLOAT_TEXT_BYTES wide: copied
            // whole, a fixed length is a few plain stores, where a copy of
            // `length` bytes was a string move a row. No reader reads past
            // the reference's length; the buffer's head is zeroed so what
            // lands there is the same every run.
            for (uint k = 0; k < QV_ROWPROG_FLOAT_TEXT_BYTES; ++k) {
              bytes[at + k] = text[k];
            }
            value = qv_rowprog_reference(at, length);
          }
          break;
        }
        case 17:
        case 36:
        case 35: {
          bool unary = opcode == 35;
          ulong at = 0;
          if (type != 4 || first >= ulong(i) || (!unary && second >= ulong(i)) ||
              !qv_rowprog_slot(fourth, fifth, x, file_bytes, at)) {
            bad = true;
            break;
          }
          long a = 0;
          long av = 0;
          qv_rowprog_operand(file, oa, x, a, av);
          long b = 0;
          long bv = 0;
          if (!unary) {
            qv_rowprog_operand(file, ob, x, b, bv);
          }
          if ((av != 0 && av != 1) || (bv != 0 && bv != 1)) {
            bad = true;
            break;
          }
          if (opcode == 35) {
            if (metadata[8ul * first + 1ul] != 1 || fifth != 5 || (av == 1 && a != 0 && a != 1) || (av == 0 && a != 0)) {
              bad = true;
              break;
            }
            valid = av;
            if (av == 1) {
              // "true" and "false", little-endian.
              ulong length = a == 1 ? 4ul : 5ul;
              ulong text = a == 1 ? 0x65757274ul : 0x65736c6166ul;
              for (ulong k = 0; k < length; ++k) {
                bytes[at + k] = uchar((text >> (8ul * k)) & 0xfful);
              }
              value = qv_rowprog_reference(at, length);
            }
            break;
          }
          // Concatenation needs both sides; coalesce takes the first present one.
          bool take_a = opcode == 17 ? (av == 1 && bv == 1) : av == 1;
          bool take_b = opcode == 17 ? take_a : (av == 0 && bv == 1);
          if (!take_a && !take_b) {
            valid = 0;
            break;
          }
          ulong ao = 0;
          ulong al = 0;
          ulong bo = 0;
          ulong bl = 0;
          if ((take_a && !qv_rowprog_unpack(a, file_bytes, ao, al)) ||
              (take_b && !qv_rowprog_unpack(b, file_bytes, bo, bl))) {
            bad = true;
            break;
          }
          ulong total = (take_a ? al : 0ul) + (take_b ? bl : 0ul);
          if (total > fifth) {
            bad = true;
            break;
          }
          ulong cursor = 0;
          if (take_a) {
            for (ulong k = 0; k < al; ++k) {
              bytes[at + cursor + k] = bytes[ao + k];
            }
            cursor += al;
          }
          if (take_b) {
            for (ulong k = 0; k < bl; ++k) {
              bytes[at + cursor + k] = bytes[bo + k];
            }
          }
          value = qv_rowprog_reference(at, total);
          break;
        }
        default:
          bad = true;
          break;
      }
      qv_rowprog_store(file, count, rows, i, x, bad, value, valid, status);
      statuses[r] = status;
    }
  }
  if (covered > 0u && run_word < args.output_word_count) {
    // Held rows keep their selection order, so the first failing one is
    // the earliest, unless a row outside the file came before it.
    ulong kept = first_outside < QV_ROWPROG_EVALUATE_RUN ? QV_ROWPROG_DESCRIPTOR : QV_ROWPROG_OK;
    uint before = min(held, first_outside);
    for (uint r = 0; r < before; ++r) {
      ulong status = statuses[r] & 0xfffffffful;
      if (status != QV_ROWPROG_OK) {
        kept = status;
        break;
      }
    }
    file[run_word] = long(kept);
  }
}

// The first row of the selection, in selection order, that failed.
// One graph property load: per row its bound entity's value and validity
// in the image's lanes, read from the resident column (`width` bytes a
// value: 1, 4 or 8). A row without an entity (0xffffffff), or past the
// column's rows, or whose entry is not valid, is null with value 0.
kernel void qv_row_program_gather(device const uint* sources [[buffer(0)]],
                                  device const uchar* values [[buffer(1)]],
                                  device const uchar* validity [[buffer(2)]],
                                  device long* image [[buffer(3)]],
                                  constant QvRowProgramGatherArgs& args [[buffer(4)]],
                                  uint gid [[thread_position_in_grid]]) {
  ulong x = gid;
  if (x >= args.row_count || args.value_base + x >= args.image_words ||
      args.validity_base + x >= args.image_words) {
    return;
  }
  uint s = sources[x];
  long value = 0;
  long valid = 0;
  if (s != 0xffffffffu && ulong(s) < args.column_rows && validity[s] != 0) {
    valid = 1;
    if (args.width == 8u) {
      value = ((device const long*)values)[s];
    } else if (args.width == 4u) {
      value = long(((device const uint*)values)[s]);
    } else {
      value = long(values[s]);
    }
  }
  image[args.value_base + x] = value;
  ((device uchar*)(image + args.validity_base))[x] = uchar(valid);
}

// The first failing row of a tile of the selection (or of the first
// selection_count rows), as the serial scan meets it: a thread a tile,
// reading the tile's run words.
kernel void qv_row_program_reduce_tiles(device const long* file [[buffer(0)]],
                                        device const long* selection [[buffer(1)]],
                                        device long* tiles [[buffer(2)]],
                                        constant QvRowProgramEvaluateArgs& args [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong tile_count = (args.selection_count + QV_ROWPROG_REDUCE_TILE - 1ul) / QV_ROWPROG_REDUCE_TILE;
  if (ulong(gid) >= tile_count || args.output_word_count == 0) {
    return;
  }
  // A word a run of the evaluation (its first failure), in selection order.
  ulong rows = args.row_count;
  ulong base = 1ul + 2ul * ulong(args.instruction_count) * rows;
  ulong runs = (args.selection_count + QV_ROWPROG_EVALUATE_RUN - 1ul) / QV_ROWPROG_EVALUATE_RUN;
  ulong first = ulong(gid) * (QV_ROWPROG_REDUCE_TILE / QV_ROWPROG_EVALUATE_RUN);
  ulong last = min(runs, first + QV_ROWPROG_REDUCE_TILE / QV_ROWPROG_EVALUATE_RUN);
  ulong kept = QV_ROWPROG_OK;
  for (ulong k = first; k < last; ++k) {
    if (base + k >= args.output_word_count) {
      kept = QV_ROWPROG_DESCRIPTOR;
      break;
    }
    ulong s = ulong(file[base + k]) & 0xfffffffful;
    if (s != QV_ROWPROG_OK) {
      kept = s;
      break;
    }
  }
  tiles[gid] = long(kept);
}

// The program's status: the first tile's failure, which is its first
// failing row's.
kernel void qv_row_program_reduce(device long* file [[buffer(0)]],
                                  device const long* tiles [[buffer(1)]],
                                  constant QvRowProgramEvaluateArgs& args [[buffer(2)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (gid != 0 || args.output_word_count == 0) {
    return;
  }
  ulong tile_count = (args.selection_count + QV_ROWPROG_REDUCE_TILE - 1ul) / QV_ROWPROG_REDUCE_TILE;
  ulong kept = QV_ROWPROG_OK;
  for (ulong t = 0; t < tile_count; ++t) {
    ulong s = ulong(tiles[t]);
    if (s != QV_ROWPROG_OK) {
      kept = s;
      break;
    }
  }
  file[0] = long(kept);
}

// One register's value words and validity bytes as a sort's key columns,
// of every row or (use_selection) of the selected rows in their order.
kernel void qv_row_program_key_column(device const long* file [[buffer(0)]],
                                      device long* keys [[buffer(1)]],
                                      device uchar* validity [[buffer(2)]],
                                      device const uint* selection [[buffer(3)]],
                                      constant QvRowProgramKeyArgs& args [[buffer(4)]],
                                      uint gid [[thread_position_in_grid]]) {
  ulong j = gid;
  if (j >= args.row_count) {
    return;
  }
  ulong x = args.use_selection != 0 ? ulong(selection[j]) : j;
  bool inside = x < args.input_rows && args.value_base + x < args.output_word_count &&
                args.validity_base + x < args.output_word_count;
  long valid = inside ? qv_rowprog_file_valid(file, args.validity_base, x) : 0;
  validity[j] = valid == 1 ? 1 : 0;
  if (args.validity_only != 0) {
    return;
  }
  // Less the least present value (the host checks the range fits): the
  // order is kept and the keys' high bytes, which the radix skips, agree.
  long word = inside && valid == 1 ? file[args.value_base + x] : 0;
  if (args.float_key != 0) {
    word = qv_rowprog_float_key(word);
  }
  keys[j] = inside && valid == 1 ? long(ulong(word) - ulong(args.bias)) : 0;
}

// A present key as an unsigned word in the key's own direction: smaller
// words order first.
inline ulong qv_rowprog_ordered(long key, uint descending) {
  ulong u = ulong(key) ^ 0x8000000000000000ul;
  return descending != 0 ? ~u : u;
}

struct QvRowProgramHistogramArgs {
  ulong row_count;
  ulong tile_rows;
  ulong prefix;
  uint byte_position;
  uint descending;
};

// One thread a tile of rows: the tile's counts of one byte of the ordered
// key among the present rows whose higher bytes equal the prefix's (257
// words: the 256 byte values, then the tile's nulls). No barrier: each
// thread owns its tile's counts.
kernel void qv_row_program_key_histogram(device const long* keys [[buffer(0)]],
                                         device const uchar* validity [[buffer(1)]],
                                         device uint* counts [[buffer(2)]],
                                         constant QvRowProgramHistogramArgs& args [[buffer(3)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong start = ulong(gid) * args.tile_rows;
  if (start >= args.row_count || args.byte_position > 7u) {
    return;
  }
  ulong end = min(args.row_count, start + args.tile_rows);
  device uint* h = counts + ulong(gid) * 257ul;
  for (uint b = 0; b < 257u; ++b) {
    h[b] = 0u;
  }
  ulong shift = 8ul * ulong(args.byte_position);
  for (ulong x = start; x < end; ++x) {
    if (validity[x] == 0) {
      h[256] += 1u;
      continue;
    }
    ulong u = qv_rowprog_ordered(keys[x], args.descending);
    if (args.byte_position < 7u && (u >> (shift + 8ul)) != (args.prefix >> (shift + 8ul))) {
      continue;
    }
    h[(u >> shift) & 0xfful] += 1u;
  }
}

struct QvRowProgramCandidateArgs {
  ulong row_count;
  ulong threshold;
  uint threshold_valid;
  uint descending;
  uint nulls_first;
  uint split;
  uint flags;
  uint reserved;
};

// Where a row's first key stands against the threshold row's: before it
// (`before`) or tied with it (`tied`); without split, `before` marks both.
// The rows of a page cut by LIMIT are among these, whatever the later keys.
kernel void qv_row_program_key_candidates(device const long* keys [[buffer(0)]],
                                          device const uchar* validity [[buffer(1)]],
                                          device uchar* before [[buffer(2)]],
                                          device uchar* tied [[buffer(3)]],
                                          device const uchar* flag_less [[buffer(4)]],
                                          device const uchar* flag_tied [[buffer(5)]],
                                          constant QvRowProgramCandidateArgs& args [[buffer(6)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong x = gid;
  if (x >= args.row_count) {
    return;
  }
  // Nulls form their own block, before or after the present keys.
  uint valid = validity[x] != 0 ? 1u : 0u;
  uint category = (valid == 1u) == (args.nulls_first != 0) ? 1u : 0u;
  uint limit = (args.threshold_valid == 1u) == (args.nulls_first != 0) ? 1u : 0u;
  bool less = category < limit;
  bool equal = false;
  if (category == limit) {
    if (valid == 0u) {
      equal = true;
    } else if (args.flags != 0) {
      // A string key: the select's own marks.
      less = flag_less[x] != 0;
      equal = flag_tied[x] != 0;
    } else {
      ulong u = qv_rowprog_ordered(keys[x], args.descending);
      less = u < args.threshold;
      equal = u == args.threshold;
    }
  }
  if (args.split != 0) {
    before[x] = less ? uchar(1) : uchar(0);
    tied[x] = equal ? uchar(1) : uchar(0);
  } else {
    before[x] = less || equal ? uchar(1) : uchar(0);
  }
}

struct QvRowProgramTextArgs {
  ulong row_count;
  ulong tile_rows;
  ulong payload_base;
  ulong output_word_count;
  uint byte_position;
  uint descending;
  uint chosen;
  uint first;
  uint positions;  // a `first` 1 pass counts positions byte_position onwards, at most 4
  uint reserved;
};

// A string's bucket at byte position `at`, in the key's direction: 0
// where it ends before the position, else 1 + its byte there (reversed
// when descending). A word that is no reference counts as ended.
inline uint qv_rowprog_text_bucket_at(device const long* file, device const uchar* bytes,
                                      constant QvRowProgramTextArgs& args, ulong x, ulong at) {
  uint bucket = 0u;
  ulong offset = 0;
  ulong length = 0;
  if (args.payload_base + x < args.output_word_count &&
      qv_rowprog_unpack(file[args.payload_base + x], 8ul * args.output_word_count, offset, length) && at < length) {
    bucket = 1u + uint(bytes[offset + at]);
  }
  return args.descending != 0 ? 256u - bucket : bucket;
}

inline uint qv_rowprog_text_bucket(device const long* file, device const uchar* bytes,
                                   constant QvRowProgramTextArgs& args, ulong x) {
  return qv_rowprog_text_bucket_at(file, bytes, args, x, ulong(args.byte_position));
}

// One thread a tile: the tile's counts of the buckets at one byte position
// among the present rows still tied with the threshold (with `first` 1,
// every present row: on the first pass, and while each chosen bucket held
// every present row); 258 words, the last the tile's nulls. With `first` 2
// the thread first takes the step of the position before (its chosen
// bucket in `chosen`) for its rows, as text_step would: one pass over the
// rows a position instead of two. `first` 3 is that step over every
// present row, the first step taken. After a first step a null row is
// never alive, so a `first` 2 pass reads only the rows still alive and
// leaves the nulls' word 0: the host reads the nulls from the first pass.
// A `first` 1 pass counts `positions` positions from byte_position at once,
// 258 words each (the nulls in the first's last): while each chosen bucket
// holds every present row, the next position's counts are the ones the
// pass for it would make, so a prefix every key shares costs one pass for
// up to four of its bytes. Other passes count one position. The counts
// gather in the thread's own array, which no store to a buffer can alias.
kernel void qv_row_program_text_histogram(device const long* file [[buffer(0)]],
                                          device const uchar* bytes [[buffer(1)]],
                                          device const uchar* validity [[buffer(2)]],
                                          device uchar* alive [[buffer(3)]],
                                          device uint* counts [[buffer(4)]],
                                          device uchar* less [[buffer(5)]],
                                          constant QvRowProgramTextArgs& args [[buffer(6)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong start = ulong(gid) * args.tile_rows;
  if (start >= args.row_count) {
    return;
  }
  ulong end = min(args.row_count, start + args.tile_rows);
  uint h[4u * 258u];
  uint width = args.first == 1u ? min(max(args.positions, 1u), 4u) : 1u;
  for (uint b = 0; b < width * 258u; ++b) {
    h[b] = 0u;
  }
  ulong position = ulong(args.byte_position);
  uint chosen = args.chosen;
  bool step = args.first >= 2u && position > 0u;
  if (args.first == 1u) {
    ulong file_bytes = 8ul * args.output_word_count;
    for (ulong x = start; x < end; ++x) {
      if (validity[x] == 0) {
        h[257] += 1u;
        continue;
      }
      ulong offset = 0;
      ulong length = 0;
      bool reference = args.payload_base + x < args.output_word_count &&
                       qv_rowprog_unpack(file[args.payload_base + x], file_bytes, offset, length);
      for (uint k = 0; k < width; ++k) {
        ulong at = position + ulong(k);
        uint bucket = reference && at < length ? 1u + uint(bytes[offset + at]) : 0u;
        h[k * 258u + (args.descending != 0 ? 256u - bucket : bucket)] += 1u;
      }
    }
  } else if (step && args.first == 2u) {
    for (ulong x = start; x < end; ++x) {
      if (alive[x] == 0) {
        continue;
      }
      uint before = qv_rowprog_text_bucket_at(file, bytes, args, x, position - 1ul);
      if (before != chosen) {
        if (before < chosen) {
          less[x] = uchar(1);
        }
        alive[x] = uchar(0);
        continue;
      }
      h[qv_rowprog_text_bucket_at(file, bytes, args, x, position)] += 1u;
    }
  } else {
    bool first_step = step && args.first == 3u;
    for (ulong x = start; x < end; ++x) {
      if (step) {
        if (first_step) {
          less[x] = uchar(0);
        }
        uchar a = validity[x] == 0 ? uchar(0) : (first_step ? uchar(1) : alive[x]);
        if (a != 0) {
          uint bucket = qv_rowprog_text_bucket_at(file, bytes, args, x, position - 1ul);
          if (bucket < chosen) {
            less[x] = uchar(1);
            a = uchar(0);
          } else if (bucket > chosen) {
            a = uchar(0);
          }
        }
        alive[x] = a;
      }
      if (validity[x] == 0) {
        h[257] += 1u;
      } else if (alive[x] != 0) {
        h[qv_rowprog_text_bucket_at(file, bytes, args, x, position)] += 1u;
      }
    }
  }
  device uint* out = counts + ulong(gid) * 258ul * ulong(min(max(args.positions, 1u), 4u));
  for (uint b = 0; b < width * 258u; ++b) {
    out[b] = h[b];
  }
}

// After the host chose the threshold's bucket: a tied row whose bucket is
// smaller orders before the threshold, one whose bucket is larger after.
kernel void qv_row_program_text_step(device const long* file [[buffer(0)]],
                                     device const uchar* bytes [[buffer(1)]],
                                     device const uchar* validity [[buffer(2)]],
                                     device uchar* alive [[buffer(3)]],
                                     device uchar* less [[buffer(4)]],
                                     constant QvRowProgramTextArgs& args [[buffer(5)]],
                                     uint gid [[thread_position_in_grid]]) {
  ulong x = gid;
  if (x >= args.row_count) {
    return;
  }
  // After a first step only the rows still alive can change.
  if (args.first == 0 && alive[x] == 0) {
    return;
  }
  if (args.first != 0) {
    less[x] = uchar(0);
  }
  uchar a = validity[x] == 0 ? uchar(0) : (args.first != 0 ? uchar(1) : alive[x]);
  if (a != 0) {
    uint bucket = qv_rowprog_text_bucket(file, bytes, args, x);
    if (bucket < args.chosen) {
      less[x] = uchar(1);
      a = uchar(0);
    } else if (bucket > args.chosen) {
      a = uchar(0);
    }
  }
  alive[x] = a;
}

struct QvRowProgramDigitArgs {
  ulong row_count;
  ulong payload_base;
  ulong output_word_count;
  ulong input_rows;
  uint byte_position;
  uint width;
  uint use_selection;
  uint reserved;
};

// A string key's digit over `width` byte positions (at most 7) from
// byte_position: each position's bucket (0 past the string's end, else 1 +
// its byte) as one base-257 numeral, the first position most significant,
// so one stable pass orders as a pass a position would. A row without a
// reference (a null) has every bucket 0.
kernel void qv_row_program_string_digit(device const long* file [[buffer(0)]],
                                        device const uchar* bytes [[buffer(1)]],
                                        device long* digits [[buffer(2)]],
                                        device const uint* selection [[buffer(3)]],
                                        constant QvRowProgramDigitArgs& args [[buffer(4)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong j = gid;
  if (j >= args.row_count) {
    return;
  }
  ulong x = args.use_selection != 0 ? ulong(selection[j]) : j;
  ulong offset = 0;
  ulong length = 0;
  bool reference = x < args.input_rows && args.payload_base + x < args.output_word_count &&
                   qv_rowprog_unpack(file[args.payload_base + x], 8ul * args.output_word_count, offset, length);
  ulong digit = 0;
  for (uint k = 0; k < args.width && k < 7u; ++k) {
    ulong at = ulong(args.byte_position) + ulong(k);
    ulong bucket = reference && at < length ? 1ul + ulong(bytes[offset + at]) : 0ul;
    digit = digit * 257ul + bucket;
  }
  digits[j] = long(digit);
}

// One thread a tile of packet rows and one part of the packet: part 0 the
// source rows (its first tile also the header, the section headers and the
// receipts), part 1 + 2p projection p's values (a string's lengths and
// bytes), part 2 + 2p its validity words (a temporal's lane, a zoned
// date-time's name lengths and names as well). A full order reads the file at
// random; a tight loop over one column keeps many of those reads in flight,
// where a thread a row with every projection keeps few. Projections are
// Boolean, integer, float (its bits) or string registers; others never
// reach this kernel.
// The width of a projection's section: 2 header words and two columns of
// m words; a string adds its packed bytes, m x capacity (descriptor word 6).
inline ulong qv_rowprog_section_words(device const long* metadata, ulong reg, ulong count, ulong m,
                                      thread ulong& capacity) {
  capacity = 0;
  if (reg >= count) {
    return 2ul + 2ul * m;
  }
  long type = metadata[8ul * reg + 1ul];
  // A time's offsets or a local date-time's nanoseconds come between its
  // values and its validity; a zoned date-time's nanoseconds and its zone
  // names' lengths too, and after its validity the names packed at its
  // zone capacity (the load's sixth operand).
  if (type == 7 || type == 8) {
    return 2ul + 3ul * m;
  }
  if (type == 9) {
    capacity = ulong(metadata[8ul * reg + 7ul]);
    ulong zones = m * capacity;
    return 2ul + 4ul * m + zones / 8ul + (zones % 8ul != 0 ? 1ul : 0ul);
  }
  if (type != 4) {
    return 2ul + 2ul * m;
  }
  // A temporal accessor's text capacity is its sixth operand (its third
  // and fourth hold the zone rules), every other string's its fifth.
  capacity = ulong(metadata[8ul * reg + (metadata[8ul * reg] == 33 ? 7ul : 6ul)]);
  ulong packed = m * capacity;
  return 2ul + 2ul * m + packed / 8ul + (packed % 8ul != 0 ? 1ul : 0ul);
}

kernel void qv_row_program_finalize(device const long* file [[buffer(0)]],
                                    device const long* metadata [[buffer(1)]],
                                    device const long* positions [[buffer(2)]],
                                    device long* packet [[buffer(3)]],
                                    device const uchar* file_bytes [[buffer(4)]],
                                    device uchar* packet_bytes [[buffer(5)]],
                                    constant QvRowProgramFinalizeArgs& args [[buffer(6)]],
                                    uint gid [[thread_position_in_grid]]) {
  ulong m = args.output_rows;
  ulong n = args.input_rows;
  ulong count = ulong(args.instruction_count);
  ulong capacity = 0;
  ulong tile_rows = args.tile_rows == 0u ? 1ul : ulong(args.tile_rows);
  ulong tiles = (max(m, 1ul) + tile_rows - 1ul) / tile_rows;
  ulong part = ulong(gid) / tiles;
  ulong tile = ulong(gid) % tiles;
  if (part > 2ul * ulong(args.projection_count)) {
    return;
  }
  if (part == 0 && tile == 0) {
    packet[0] = QV_ROWPROG_PACKET_MAGIC;
    packet[1] = 0;
    packet[2] = long(args.execution_high);
    packet[3] = long(args.execution_low);
    packet[4] = long(args.project_high);
    packet[5] = long(args.project_low);
    packet[6] = long(args.bookmark_term);
    packet[7] = long(args.bookmark_index);
    packet[8] = long(args.graph_revision);
    packet[9] = long(args.layout_version);
    packet[10] = long(args.fingerprint_0);
    packet[11] = long(args.fingerprint_1);
    packet[12] = long(args.fingerprint_2);
    packet[13] = long(args.fingerprint_3);
    packet[14] = long(n);
    packet[15] = long(m);
    packet[16] = long(m);
    packet[17] = long(args.projection_count);
    packet[18] = long(args.receipt_count);
    packet[19] = long(args.scratch_bytes);
    ulong base = 20ul + m;
    for (uint p = 0; p < args.projection_count; ++p) {
      long reg = metadata[ulong(args.projection_metadata_offset) + ulong(p)];
      packet[base] = reg;
      packet[base + 1] = ulong(reg) < count ? metadata[8ul * ulong(reg) + 1ul] : 0;
      base += qv_rowprog_section_words(metadata, ulong(reg), count, m, capacity);
    }
    for (uint q = 0; q < args.receipt_count; ++q) {
      ulong r = base + 9ul * ulong(q);
      ulong d = ulong(args.receipt_metadata_offset) + 4ul * ulong(q);
      packet[r] = long(args.execution_high);
      packet[r + 1] = long(args.execution_low);
      packet[r + 2] = metadata[d];
      packet[r + 3] = metadata[d + 1];
      packet[r + 4] = metadata[d + 2];
      packet[r + 5] = metadata[d + 3];
      packet[r + 6] = long(n);
      packet[r + 7] = ulong(q) == args.final_receipt ? long(m) : long(n);
      packet[r + 8] = 2;
    }
  }
  ulong first = tile * tile_rows;
  ulong last = min(min(m, args.position_count), first + tile_rows);
  if (part == 0) {
    for (ulong k = first; k < last; ++k) {
      packet[20ul + k] = positions[k];
    }
    return;
  }
  ulong chosen = (part - 1ul) / 2ul;
  bool validity_part = (part - 1ul) % 2ul == 1ul;
  ulong base = 20ul + m;
  ulong width = 0;
  ulong reg = 0;
  for (ulong p = 0; p <= chosen; ++p) {
    base += width;
    reg = ulong(metadata[ulong(args.projection_metadata_offset) + p]);
    width = qv_rowprog_section_words(metadata, reg, count, m, capacity);
  }
  bool text = reg < count && metadata[8ul * reg + 1ul] == 4;
  long kind = reg < count ? metadata[8ul * reg + 1ul] : 0;
  // A row is read when its source is an input row and its validity word
  // lies inside the file (the value word lies before it).
  ulong value_start = 1ul + reg * n;
  ulong validity_start = 1ul + count * n + reg * n;
  bool known = reg < count;
  ulong file_size = 8ul * args.evaluated_word_count;
  if (kind >= 7 && kind <= 9) {
    // Lane l of the register's sidecar (its base in the low half of its
    // fourth operand) for the row, 0 when it lies outside the file.
    ulong side = ulong(metadata[8ul * reg + 5ul]) & 0xfffffffful;
    for (ulong k = first; k < last; ++k) {
      ulong source = ulong(positions[k]);
      bool readable = known && source < n && validity_start + source < args.evaluated_word_count;
      bool lane0 = readable && side + source < args.evaluated_word_count;
      bool lane1 = readable && side + n + source < args.evaluated_word_count;
      long valid = readable ? qv_rowprog_file_valid(file, validity_start, source) : 0;
      if (!validity_part) {
        // A time's value is its local clock (lane 0); the others' their
        // seconds.
        packet[base + 2ul + k] = kind == 7 ? (lane0 ? file[side + source] : 0)
                                           : (readable ? file[value_start + source] : 0);
        continue;
      }
      // Values, the lane, a zoned date-time's name lengths, then the
      // validity: the validity is the section's last column.
      packet[base + 2ul + m + k] = kind == 7 ? (lane1 ? file[side + n + source] : 0)
                                             : (lane0 ? file[side + source] : 0);
      if (kind != 9) {
        packet[base + 2ul + 2ul * m + k] = valid;
        continue;
      }
      packet[base + 2ul + 3ul * m + k] = valid;
      ulong offset = 0;
      ulong length = 0;
      if (valid == 0 || !lane1 || !qv_rowprog_unpack(file[side + n + source], file_size, offset, length) ||
          length > capacity) {
        length = 0;
      }
      packet[base + 2ul + 2ul * m + k] = long(length);
    }
    if (kind != 9 || !validity_part) {
      return;
    }
    // The zone names after every row's words: the loop above keeps many
    // rows' random reads in flight, and this one copies from the slots
    // those reads have already located (their references now cached).
    for (ulong k = first; k < last; ++k) {
      ulong source = ulong(positions[k]);
      ulong length = ulong(packet[base + 2ul + 2ul * m + k]);
      ulong offset = 0;
      ulong reference = 0;
      if (length != 0 && !qv_rowprog_unpack(file[side + n + source], file_size, offset, reference)) {
        length = 0;
      }
      length = min(length, reference);  // the reference's own, kept inside the file
      ulong packed = 8ul * (base + 2ul + 4ul * m) + k * capacity;
      // The name (inside the file: its reference says so), then zeros to
      // the slot's end, as a block copy and a fill.
      ulong j = 0;
      for (; j < length; ++j) {
        packet_bytes[packed + j] = file_bytes[offset + j];
      }
      for (; j < capacity; ++j) {
        packet_bytes[packed + j] = uchar(0);
      }
      if (k + 1ul == m) {
        ulong end = 8ul * (base + width);
        for (ulong j = packed + capacity; j < end; ++j) {
          packet_bytes[j] = uchar(0);
        }
      }
    }
    return;
  }
  if (!text) {
    ulong out = base + 2ul + (validity_part ? m : 0ul);
    for (ulong k = first; k < last; ++k) {
      ulong source = ulong(positions[k]);
      bool readable = known && source < n && validity_start + source < args.evaluated_word_count;
      long word = 0;
      if (readable) {
        word = validity_part ? qv_rowprog_file_valid(file, validity_start, source) : file[value_start + source];
      }
      packet[out + k] = word;
    }
    return;
  }
  if (validity_part) {
    return;
  }
  for (ulong k = first; k < last; ++k) {
    ulong source = ulong(positions[k]);
    bool readable = known && source < n && validity_start + source < args.evaluated_word_count;
    long value = readable ? file[value_start + source] : 0;
    long valid = readable ? qv_rowprog_file_valid(file, validity_start, source) : 0;
    // A string: its length, then its bytes and zeros up to the capacity.
    ulong offset = 0;
    ulong length = 0;
    if (valid == 0 || !qv_rowprog_unpack(value, file_size, offset, length) || length > capacity) {
      length = 0;
    }
    ulong packed = 8ul * (base + 2ul + 2ul * m) + k * capacity;
    // The string, then zeros to the slot's end: two plain loops, each a
    // block copy or fill, where one with a choice a byte runs a byte a step.
    ulong j = 0;
    for (; j < length; ++j) {
      packet_bytes[packed + j] = file_bytes[offset + j];
    }
    for (; j < capacity; ++j) {
      packet_bytes[packed + j] = uchar(0);
    }
    // The last row also clears the bytes of the last packed word past it.
    if (k + 1ul == m) {
      ulong end = 8ul * (base + width);
      for (ulong j = packed + capacity; j < end; ++j) {
        packet_bytes[j] = uchar(0);
      }
    }
    packet[base + 2ul + k] = long(length);
    packet[base + 2ul + m + k] = valid;
  }
}

// ---------------------------------------------------------------------------
// The proof, before anything is published: every published position names
// an input row and none twice, the positions follow the request's total
// order, a page cut from the order holds the smallest rows, and without
// ORDER BY the positions are the page's rows in input order. Each check
// raises its own word by atomic maximum; the host publishes only when all
// stay 0.
//
// No row is marked: positions strictly rising in a total order that never
// ties two rows (or, without keys, each its own input row) name no row
// twice, so a complete order is one of as many positions as rows, and a cut
// one holds the smallest rows exactly when the rows ordering before its last
// are as many as the positions before it. The verifier counts those rows in
// the proof's seventh word, which the host compares.
// ---------------------------------------------------------------------------

constant uint QV_ROWPROG_PROOF_BOUNDS = 0u;
constant uint QV_ROWPROG_PROOF_MEMBERSHIP = 1u;
constant uint QV_ROWPROG_PROOF_ORDER = 2u;
constant uint QV_ROWPROG_PROOF_OPTIMALITY = 3u;
constant uint QV_ROWPROG_PROOF_IDENTITY = 4u;
constant uint QV_ROWPROG_PROOF_DESCRIPTOR = 5u;
constant uint QV_ROWPROG_PROOF_BEFORE_LAST = 6u;
constant uint QV_ROWPROG_PROOF_WORDS = 7u;

struct QvRowProgramProofArgs {
  ulong input_rows;
  ulong position_count;
  ulong first_row;
  ulong evaluated_word_count;
  uint instruction_count;
  uint sort_key_count;
  uint complete;
  uint tile_rows;
};

inline void qv_rowprog_prove(device atomic_uint* proof, uint check) {
  atomic_fetch_max_explicit(&proof[check], 1u, memory_order_relaxed);
}

// A word's bytes in the reverse order (the compilers make it one swap).
inline ulong qv_rowprog_byte_swap(ulong v) {
  v = ((v & 0x00ff00ff00ff00fful) << 8) | ((v >> 8) & 0x00ff00ff00ff00fful);
  v = ((v & 0x0000ffff0000fffful) << 16) | ((v >> 16) & 0x0000ffff0000fffful);
  return (v << 32) | (v >> 32);
}

// Eight bytes from `at`, the first the most significant; every caller has
// them inside the file. `bytes` is the file's first byte, so the aligned
// words that hold the eight are file words: two loads (one when aligned)
// and a swap of the little-endian word, where eight byte loads would each
// wait on memory. The second word is the one holding byte at + 7, which is
// the first again when `at` is aligned, so no load passes the file's end;
// its shifted part is then zero.
inline ulong qv_rowprog_be_word(device const uchar* bytes, ulong at) {
  device const ulong* words = (device const ulong*)bytes;
  ulong shift = 8ul * (at & 7ul);
  ulong low = words[at >> 3];
  ulong high = words[(at + 7ul) >> 3];
  return qv_rowprog_byte_swap((low >> shift) | ((high << 1) << (63ul - shift)));
}

// Bytes of two references compared unsigned, a proper prefix first; false
// when either word is no reference inside the file.
inline bool qv_rowprog_compare_text(device const uchar* bytes, long xp, long xq, ulong size, thread int& r) {
  ulong op = 0;
  ulong lp = 0;
  ulong oq = 0;
  ulong lq = 0;
  if (!qv_rowprog_unpack(xp, size, op, lp) || !qv_rowprog_unpack(xq, size, oq, lq)) {
    return false;
  }
  r = 0;
  ulong shorter = min(lp, lq);
  // Eight bytes at a time as big-endian words, whose order is the bytes'
  // order; the last fewer than eight as one word cut to them where the file
  // holds eight bytes from both, else a byte at a time.
  ulong j = 0;
  for (; j + 8ul <= shorter; j += 8ul) {
    ulong wp = qv_rowprog_be_word(bytes, op + j);
    ulong wq = qv_rowprog_be_word(bytes, oq + j);
    if (wp != wq) {
      r = wp < wq ? -1 : 1;
      return true;
    }
  }
  ulong rest = shorter - j;
  if (rest > 0ul && op + j + 8ul <= size && oq + j + 8ul <= size) {
    ulong cut = ~0ul << (8ul * (8ul - rest));
    ulong wp = qv_rowprog_be_word(bytes, op + j) & cut;
    ulong wq = qv_rowprog_be_word(bytes, oq + j) & cut;
    r = wp < wq ? -1 : (wp > wq ? 1 : 0);
  } else {
    for (; j < shorter && r == 0; ++j) {
      uchar bp = bytes[op + j];
      uchar bq = bytes[oq + j];
      r = bp < bq ? -1 : (bp > bq ? 1 : 0);
    }
  }
  if (r == 0 && lp != lq) {
    r = lp < lq ? -1 : 1;
  }
  return true;
}

// The lanes of two present temporal values once their primary words tie,
// as the host orders them: a time by its offset (each lane within 32 bits
// and each instant its clock less its offset), a date-time by its
// nanoseconds (below a second), a zoned one then by its zone's name.
inline int qv_rowprog_compare_lanes(device const long* file, device const uchar* bytes, long type, ulong side,
                                    ulong rows, ulong size, long xp, long xq, ulong p, ulong q, thread bool& bad) {
  if (type == 7) {
    long op = file[side + rows + p];
    long oq = file[side + rows + q];
    if (op < -2147483648l || op > 2147483647l || oq < -2147483648l || oq > 2147483647l ||
        qv_rowprog_zoned_instant(file[side + p], op) != xp || qv_rowprog_zoned_instant(file[side + q], oq) != xq) {
      bad = true;
      return 0;
    }
    return op < oq ? -1 : (op > oq ? 1 : 0);
  }
  long np = file[side + p];
  long nq = file[side + q];
  if (np < 0 || np >= QV_ROWPROG_NANOS_PER_SECOND || nq < 0 || nq >= QV_ROWPROG_NANOS_PER_SECOND) {
    bad = true;
    return 0;
  }
  if (np != nq || type == 8) {
    return np < nq ? -1 : (np > nq ? 1 : 0);
  }
  int r = 0;
  if (!qv_rowprog_compare_text(bytes, file[side + rows + p], file[side + rows + q], size, r)) {
    bad = true;
  }
  return r;
}

// Keys are (register, descending, nulls first, type, sidecar base,
// sidecar lanes): sound when each names a register, its flags are 0 or 1
// and a temporal key's lanes lie inside the file.
inline bool qv_rowprog_keys_sound(device const long* keys, constant QvRowProgramProofArgs& a) {
  ulong rows = a.input_rows;
  ulong count = ulong(a.instruction_count);
  for (uint k = 0; k < a.sort_key_count; ++k) {
    ulong reg = ulong(keys[6 * k]);
    long descending = keys[6 * k + 1];
    long nulls_first = keys[6 * k + 2];
    long type = keys[6 * k + 3];
    ulong side = ulong(keys[6 * k + 4]);
    ulong lanes = ulong(keys[6 * k + 5]);
    bool temporal = type == 7 || type == 8 || type == 9;
    ulong want = type == 8 ? 1ul : (temporal ? 2ul : 0ul);
    if (reg >= count || descending < 0 || descending > 1 || nulls_first < 0 || nulls_first > 1 || lanes != want ||
        (temporal ? !qv_rowprog_sidecar(side, lanes, count, rows, a.evaluated_word_count) : side != 0)) {
      return false;
    }
  }
  return true;
}

// Negative when row a orders before row b, positive after; never 0 for two
// rows (the row decides last). The keys are sound (qv_rowprog_keys_sound):
// the proof checks them once, not at every comparison.
inline int qv_rowprog_compare(device const long* file, device const uchar* bytes, device const long* keys,
                              constant QvRowProgramProofArgs& a, ulong p, ulong q, thread bool& bad) {
  ulong rows = a.input_rows;
  ulong count = ulong(a.instruction_count);
  for (uint k = 0; k < a.sort_key_count; ++k) {
    ulong reg = ulong(keys[6 * k]);
    long descending = keys[6 * k + 1];
    long nulls_first = keys[6 * k + 2];
    long type = keys[6 * k + 3];
    ulong side = ulong(keys[6 * k + 4]);
    bool temporal = type == 7 || type == 8 || type == 9;
    ulong lane = qv_rowprog_validity_lane(count, reg, rows);
    long vp = qv_rowprog_file_valid(file, lane, p);
    long vq = qv_rowprog_file_valid(file, lane, q);
    if ((vp != 0 && vp != 1) || (vq != 0 && vq != 1)) {
      bad = true;
      continue;
    }
    if (vp != vq) {
      bool p_first = (vp == 0) == (nulls_first == 1);
      return p_first ? -1 : 1;
    }
    if (vp == 0) {
      continue;
    }
    long xp = file[1ul + reg * rows + p];
    long xq = file[1ul + reg * rows + q];
    if (type == 3) {
      xp = qv_rowprog_float_key(xp);
      xq = qv_rowprog_float_key(xq);
    }
    if (type == 4) {
      // Strings by their bytes, unsigned; a proper prefix first.
      int r = 0;
      if (!qv_rowprog_compare_text(bytes, xp, xq, 8ul * a.evaluated_word_count, r)) {
        bad = true;
        continue;
      }
      if (r != 0) {
        return descending == 1 ? -r : r;
      }
      continue;
    }
    int r = xp < xq ? -1 : (xp > xq ? 1 : 0);
    if (r == 0 && temporal) {
      r = qv_rowprog_compare_lanes(file, bytes, type, side, rows, 8ul * a.evaluated_word_count, xp, xq, p, q, bad);
    }
    if (r != 0) {
      return descending == 1 ? -r : r;
    }
  }
  return p < q ? -1 : (p > q ? 1 : 0);
}

// A page's last row's first key, read once a verifier thread: a cut order
// compares every row outside the page with that row, and most are decided
// by the first key's validity, its word, or a string's first eight bytes.
struct QvRowProgramLastKey {
  bool held;       // the last row's first key is present or null, as 0 or 1
  long valid;
  long word;       // the ordered value word (a float's key), or a string's
  ulong head;      // a string's first eight bytes, big-endian, zero-padded
  long type;
  long descending;
  long nulls_first;
  ulong reg;
  // The first key's validity bytes and value words of every row, and the
  // file's bytes, found once rather than at each row compared.
  device const uchar* valid_bytes;
  device const long* value_words;
  ulong file_bytes;
  // A date-time's nanoseconds lane, and the row's nanoseconds where they
  // lie within a second (else -1: the full comparison then reads them).
  device const long* lanes;
  long nanos;
};

// A string's first up-to-eight bytes as a big-endian word, the bytes past
// its end 0; false when the word is no reference inside the file. Two such
// words that differ order as their strings do (a 0 past the end of one
// string faces a byte of the other that is not 0, so the shorter is the
// proper prefix); equal words leave the order to the full comparison.
inline bool qv_rowprog_text_head(device const uchar* bytes, long word, ulong size, thread ulong& head) {
  ulong at = 0;
  ulong length = 0;
  if (!qv_rowprog_unpack(word, size, at, length)) {
    return false;
  }
  ulong take = min(length, 8ul);
  if (take == 0ul) {
    head = 0ul;
  } else if (at + 8ul <= size) {
    head = qv_rowprog_be_word(bytes, at) & (~0ul << (8ul * (8ul - take)));
  } else {
    head = 0ul;
    for (ulong j = 0; j < take; ++j) {
      head |= ulong(bytes[at + j]) << (56ul - 8ul * j);
    }
  }
  return true;
}

inline QvRowProgramLastKey qv_rowprog_last_key(device const long* file, device const uchar* bytes,
                                               device const long* keys, constant QvRowProgramProofArgs& a,
                                               ulong last) {
  QvRowProgramLastKey k;
  k.held = false;
  k.valid = 0;
  k.word = 0;
  k.head = 0ul;
  k.nanos = -1;
  k.lanes = file;
  k.reg = ulong(keys[0]);
  k.descending = keys[1];
  k.nulls_first = keys[2];
  k.type = keys[3];
  ulong rows = a.input_rows;
  ulong count = ulong(a.instruction_count);
  k.valid_bytes = (device const uchar*)(file + qv_rowprog_validity_lane(count, k.reg, rows));
  k.value_words = file + (1ul + k.reg * rows);
  k.file_bytes = 8ul * a.evaluated_word_count;
  k.valid = long(k.valid_bytes[last]);
  if (k.valid != 0 && k.valid != 1) {
    return k;
  }
  if (k.valid == 1) {
    k.word = k.value_words[last];
    if (k.type == 3) {
      k.word = qv_rowprog_float_key(k.word);
    }
    if (k.type == 4 && !qv_rowprog_text_head(bytes, k.word, k.file_bytes, k.head)) {
      return k;
    }
  }
  k.held = true;
  return k;
}

// qv_rowprog_last_key with a date-time's nanoseconds, for a row many rows
// are compared with (a row gathered into a page needs only its first key).
inline QvRowProgramLastKey qv_rowprog_worst_key(device const long* file, device const uchar* bytes,
                                                device const long* keys, constant QvRowProgramProofArgs& a,
                                                ulong last) {
  QvRowProgramLastKey k = qv_rowprog_last_key(file, bytes, keys, a, last);
  if (k.held && k.valid == 1 && (k.type == 8 || k.type == 9)) {
    k.lanes = file + ulong(keys[4]);
    long n = k.lanes[last];
    k.nanos = n >= 0 && n < QV_ROWPROG_NANOS_PER_SECOND ? n : -1;
  }
  return k;
}

// Row p against the last row on the first key alone, as qv_rowprog_compare
// would decide it there; 0 where that key does not decide (or a word is
// not sound, which the full comparison then reports).
inline int qv_rowprog_against_last(device const uchar* bytes, thread const QvRowProgramLastKey& k, ulong p) {
  long vp = long(k.valid_bytes[p]);
  if ((vp != 0 && vp != 1) || (vp == 0 && k.valid == 0)) {
    return 0;
  }
  if (vp != k.valid) {
    return (vp == 0) == (k.nulls_first == 1) ? -1 : 1;
  }
  long xp = k.value_words[p];
  int r = 0;
  if (k.type == 4) {
    ulong head = 0ul;
    if (!qv_rowprog_text_head(bytes, xp, k.file_bytes, head)) {
      return 0;
    }
    r = head < k.head ? -1 : (head > k.head ? 1 : 0);
  } else {
    if (k.type == 3) {
      xp = qv_rowprog_float_key(xp);
    }
    r = xp < k.word ? -1 : (xp > k.word ? 1 : 0);
    if (r == 0 && k.nanos >= 0) {
      // Equal seconds: a date-time's nanoseconds, where they are sound.
      long np = k.lanes[p];
      if (np >= 0 && np < QV_ROWPROG_NANOS_PER_SECOND && np != k.nanos) {
        r = np < k.nanos ? -1 : 1;
      }
    }
  }
  return k.descending == 1 ? -r : r;
}

// Bit i set where byte i of v is 0.
inline ulong qv_rowprog_zero_byte_bits(ulong v) {
  // A byte's high bit set where the byte is not 0 (no carry passes a
  // byte); the zero bytes' high bits, moved to each byte's lowest, are
  // then gathered by the product, byte i's into bit 56 + i (no other
  // partial product or carry reaches the top byte).
  ulong nonzero = ((v & 0x7f7f7f7f7f7f7f7ful) + 0x7f7f7f7f7f7f7f7ful) | v;
  ulong zero = (~nonzero & 0x8080808080808080ul) >> 7;
  return (zero * 0x0102040810204080ul) >> 56;
}

// The rows of [from, from + n) (n at most 64), a bit each, whose validity
// byte is 1 (`ones`) and 0 (`zeros`): eight bytes a load where the run
// starts at a word (as every sift's run does), without a branch a row.
inline void qv_rowprog_validity_bits(device const uchar* valid_bytes, ulong from, ulong n, thread ulong& ones,
                                     thread ulong& zeros) {
  ones = 0ul;
  zeros = 0ul;
  ulong j = 0ul;
  if ((from & 7ul) == 0ul) {
    device const ulong* words = (device const ulong*)(valid_bytes + from);
    for (; j + 8ul <= n; j += 8ul) {
      ulong v = words[j >> 3];
      ones |= qv_rowprog_zero_byte_bits(v ^ 0x0101010101010101ul) << j;
      zeros |= qv_rowprog_zero_byte_bits(v) << j;
    }
  }
  for (; j < n; ++j) {
    ulong v = ulong(valid_bytes[from + j]);
    ones |= ulong(v == 1ul) << j;
    zeros |= ulong(v == 0ul) << j;
  }
}

// The rows of [from, from + n) (n at most 64), a bit each, that the worst's
// first key does not place after it (qv_rowprog_against_last not above 0),
// read without a branch a row; not for a string key, whose first bytes
// need their references. A row it clears orders after the worst, and so
// after every later worst, which only moves earlier. A row whose validity
// byte is neither 0 nor 1 is left in: the full comparison reports it.
inline ulong qv_rowprog_not_after(thread const QvRowProgramLastKey& k, ulong from, ulong n) {
  bool present = k.valid == 1;
  // As masks of every row: the verdicts by validity, the words' only for
  // present rows against a present worst.
  ulong all_present = !present && k.nulls_first == 1 ? ~0ul : 0ul;
  ulong null_after = present && k.nulls_first != 1 ? ~0ul : 0ul;
  ulong ones = 0ul;
  ulong zeros = 0ul;
  qv_rowprog_validity_bits(k.valid_bytes, from, n, ones, zeros);
  ulong past = 0ul;
  if (present) {
    long flip = k.descending == 1 ? -1l : 0l;
    long w = k.word ^ flip;
    device const long* words = k.value_words + from;
    // Each kind's loop apart, so that no row tests it; a row is a load, a
    // comparison and its bit.
    if (k.type == 3) {
      for (ulong j = 0; j < n; ++j) {
        past |= ulong((qv_rowprog_float_key(words[j]) ^ flip) > w) << j;
      }
    } else {
      // Eight rows a step at fixed shifts, where the run has them.
      ulong j = 0ul;
      for (; j + 8ul <= n; j += 8ul) {
        ulong eight = 0ul;
        for (ulong i = 0; i < 8ul; ++i) {
          eight |= ulong((words[j + i] ^ flip) > w) << i;
        }
        past |= eight << j;
      }
      for (; j < n; ++j) {
        past |= ulong((words[j] ^ flip) > w) << j;
      }
    }
  }
  ulong after = (ones & (all_present | past)) | (zeros & null_after);
  ulong rows = n == 64ul ? ~0ul : ((1ul << n) - 1ul);
  return ~after & rows;
}

// qv_rowprog_not_after for a string first key: each row's first eight
// bytes (qv_rowprog_text_head) against the worst's, read without a branch a
// row. A row whose word is no reference inside the file, or whose eight
// bytes would run past the file's end, is left in: the row-by-row checks
// decide it (and report what cannot be read).
inline ulong qv_rowprog_text_not_after(device const uchar* bytes, thread const QvRowProgramLastKey& k, ulong from,
                                       ulong n) {
  bool present = k.valid == 1;
  if (!present) {
    // A null worst: validity alone decides, as for any key, and no row's
    // bytes need reading (reading them cost more than the rows' own test).
    return qv_rowprog_not_after(k, from, n);
  }
  ulong all_present = !present && k.nulls_first == 1 ? 1ul : 0ul;
  ulong null_after = present && k.nulls_first != 1 ? 1ul : 0ul;
  ulong compared = present ? 1ul : 0ul;
  ulong descending = k.descending == 1 ? ~0ul : 0ul;
  ulong size = k.file_bytes;
  device const ulong* words = (device const ulong*)bytes;
  ulong after = 0ul;
  for (ulong j = 0; j < n; ++j) {
    ulong v = ulong(k.valid_bytes[from + j]);
    ulong w = ulong(k.value_words[from + j]);
    ulong at = (w >> 32) & 0x7ffffffful;
    ulong length = w & 0xfffffffful;
    // Bitwise, not short-circuit: no branch a row.
    ulong sound = (w >> 63) & ulong(size >= 8ul) & ulong(at <= size - 8ul) & ulong(length <= size - at);
    ulong safe = at & (0ul - sound);
    ulong shift = 8ul * (safe & 7ul);
    ulong low = words[safe >> 3];
    ulong high = words[(safe + 7ul) >> 3];
    ulong head = qv_rowprog_byte_swap((low >> shift) | ((high << 1) << (63ul - shift)));
    ulong take = min(length, 8ul);
    // The bytes past the string's end as 0 (no bytes: the word 0), by two
    // shifts of at most 32 so that no shift is by 64.
    ulong half = 32ul - 4ul * take;
    head &= (~0ul << half) << half;
    // As flags, as in qv_rowprog_not_after: a choice on the validity byte
    // is compiled to a branch, missed at every null row drawn at random.
    ulong past = ((ulong(head < k.head) & descending) | (ulong(head > k.head) & ~descending)) & sound;
    ulong row = (ulong(v == 1ul) & (all_present | (compared & past))) | (ulong(v == 0ul) & null_after);
    after |= row << j;
  }
  ulong rows = n == 64ul ? ~0ul : ((1ul << n) - 1ul);
  return ~after & rows;
}

// Whether row p ties with the worst on its first key as qv_rowprog_compare
// decides it: both null, or one word of a key with nothing more to
// compare (not a string, nor a temporal value whose lanes follow, but for
// a local date-time's sound nanoseconds).
inline bool qv_rowprog_ties_first(thread const QvRowProgramLastKey& k, ulong p) {
  long vp = long(k.valid_bytes[p]);
  if (k.valid == 0) {
    return vp == 0;
  }
  if (vp != 1 || k.type == 4 || k.type == 7 || k.type == 9 || (k.type == 8 && k.nanos < 0)) {
    return false;
  }
  long xp = k.value_words[p];
  if (k.type == 3) {
    xp = qv_rowprog_float_key(xp);
  }
  return xp == k.word && (k.type != 8 || k.lanes[p] == k.nanos);
}

// Row p against the worst row `last` as qv_rowprog_against_last decides
// it, and where the first key ties, by the next key (`next`, not held
// where there is none or it could not be read) or, with one key, by the
// row; 0 where neither decides. So a null worst's null rows, or a tied
// worst's ties, do not each take the full comparison.
inline int qv_rowprog_against_worst(device const uchar* bytes, thread const QvRowProgramLastKey& first,
                                    thread const QvRowProgramLastKey& next, uint key_count, ulong last, ulong p) {
  int r = qv_rowprog_against_last(bytes, first, p);
  if (r != 0 || !qv_rowprog_ties_first(first, p)) {
    return r;
  }
  if (key_count == 1u) {
    return p < last ? -1 : (p > last ? 1 : 0);
  }
  return next.held ? qv_rowprog_against_last(bytes, next, p) : 0;
}

// Two rows in the order of their first keys as qv_rowprog_against_last
// decides it, each key as its state (0 not read soundly, 1 null, 2
// present) and its ordered word (a string's first eight bytes); 0 where
// that key does not decide. `k` is the first row's key, for the key's
// type and direction.
inline int qv_rowprog_first_key_order(thread const QvRowProgramLastKey& k, uchar state, ulong first, uchar other,
                                      ulong other_first) {
  if (state == 0 || other == 0 || (state == 1 && other == 1)) {
    return 0;
  }
  if (state != other) {
    return (state == 1) == (k.nulls_first == 1) ? -1 : 1;
  }
  int r = 0;
  if (k.type == 4) {
    r = first < other_first ? -1 : (first > other_first ? 1 : 0);
  } else {
    r = long(first) < long(other_first) ? -1 : (long(first) > long(other_first) ? 1 : 0);
  }
  return k.descending == 1 ? -r : r;
}

// The widest page and tile a page select thread holds: its kept rows and
// a bit a row of its tile. A thread gathers up to twice its page's rows
// (QV_ROWPROG_PAGE_HOLD at most) before it cuts them back to the page.
#define QV_ROWPROG_PAGE_KEEP 1024u
#define QV_ROWPROG_PAGE_HOLD 2048u
#define QV_ROWPROG_PAGE_TILE 16384u

// Held rows i and j (indices into the page select's buffer) in the keys'
// total order, ties by row; the first keys first, the rows' words only
// where those tie. `k` is any row's key, for its type and direction.
inline int qv_rowprog_held_order(device const long* file, device const uchar* bytes, device const long* keys,
                                 constant QvRowProgramProofArgs& a, thread const QvRowProgramLastKey& k,
                                 thread const uint* best, thread const ulong* firsts, thread const uchar* states,
                                 uint i, uint j, thread bool& bad) {
  int r = qv_rowprog_first_key_order(k, states[i], firsts[i], states[j], firsts[j]);
  return r != 0 ? r : qv_rowprog_compare(file, bytes, keys, a, ulong(best[i]), ulong(best[j]), bad);
}

// The second key's words move only where there is one (Two).
template <bool Two>
inline void qv_rowprog_held_swap(thread uint* best, thread ulong* firsts, thread uchar* states, thread ulong* nexts,
                                 thread uchar* next_states, uint i, uint j) {
  if (Two) {
    ulong nf = nexts[i];
    nexts[i] = nexts[j];
    nexts[j] = nf;
    uchar ns = next_states[i];
    next_states[i] = next_states[j];
    next_states[j] = ns;
  }
  uint b = best[i];
  best[i] = best[j];
  best[j] = b;
  ulong f = firsts[i];
  firsts[i] = firsts[j];
  firsts[j] = f;
  uchar s = states[i];
  states[i] = states[j];
  states[j] = s;
}

// The `keep` first of the `held` rows into [0, keep), the last of them
// at keep - 1: a selection (median of three, then a partition), linear
// on the average whatever the rows' order. Rows never tie (ties by row).
template <bool Two>
inline void qv_rowprog_held_select(device const long* file, device const uchar* bytes, device const long* keys,
                                   constant QvRowProgramProofArgs& a, thread const QvRowProgramLastKey& k,
                                   thread uint* best, thread ulong* firsts, thread uchar* states, thread ulong* nexts,
                                   thread uchar* next_states, uint held, uint keep, thread bool& bad) {
  uint lo = 0u;
  uint hi = held - 1u;
  uint nth = keep - 1u;
  while (hi > lo) {
    uint mid = lo + (hi - lo) / 2u;
    // The median of lo, mid and hi to hi, as the pivot.
    if (qv_rowprog_held_order(file, bytes, keys, a, k, best, firsts, states, mid, lo, bad) < 0) {
      qv_rowprog_held_swap<Two>(best, firsts, states, nexts, next_states, mid, lo);
    }
    if (qv_rowprog_held_order(file, bytes, keys, a, k, best, firsts, states, hi, lo, bad) < 0) {
      qv_rowprog_held_swap<Two>(best, firsts, states, nexts, next_states, hi, lo);
    }
    if (qv_rowprog_held_order(file, bytes, keys, a, k, best, firsts, states, mid, hi, bad) < 0) {
      qv_rowprog_held_swap<Two>(best, firsts, states, nexts, next_states, mid, hi);
    }
    // The pivot's keys, read once for the pass at its first tie: rows whose
    // first keys tie with it are mostly decided there or by the next key.
    QvRowProgramLastKey first;
    first.held = false;
    QvRowProgramLastKey next;
    next.held = false;
    bool pivot_read = false;
    // Each row's first key as a rank (nulls before or after the present
    // rows) and an unsigned word in the key's direction, so that a row the
    // first keys decide is placed without a branch on its data (a random
    // partition's branch is missed half the time); qv_rowprog_first_key_order
    // decides the same rows the same way.
    ulong sign = k.type == 4 ? 0ul : 0x8000000000000000ul;
    ulong flip = k.descending == 1 ? ~0ul : 0ul;
    uint null_rank = k.nulls_first == 1 ? 0u : 2u;
    uchar pivot_state = states[hi];
    uint pivot_rank = pivot_state == 2 ? 1u : null_rank;
    ulong pivot_word = pivot_state == 2 ? (firsts[hi] ^ sign) ^ flip : 0ul;
    // The same for the second key, which decides rows whose first keys tie
    // with nothing more to compare (both null, or equal words of a key the
    // word holds whole); its state is 0 where there is none.
    bool whole = k.type != 4 && k.type != 7 && k.type != 8 && k.type != 9;
    long next_type = a.sort_key_count > 1u ? keys[9] : 0;
    ulong next_sign = next_type == 4 ? 0ul : 0x8000000000000000ul;
    ulong next_flip = a.sort_key_count > 1u && keys[7] == 1 ? ~0ul : 0ul;
    uint next_null_rank = a.sort_key_count > 1u && keys[8] == 1 ? 0u : 2u;
    uchar pivot_next_state = Two ? next_states[hi] : 0;
    uint pivot_next_rank = pivot_next_state == 2 ? 1u : next_null_rank;
    ulong pivot_next_word = pivot_next_state == 2 ? (nexts[hi] ^ next_sign) ^ next_flip : 0ul;
    uint store = lo;
    for (uint i = lo; i < hi; ++i) {
      uchar state = states[i];
      uint rank = state == 2 ? 1u : null_rank;
      ulong word = state == 2 ? (firsts[i] ^ sign) ^ flip : 0ul;
      bool sound = state != 0 && pivot_state != 0;
      bool decided = sound && (rank != pivot_rank || word != pivot_word);
      bool before = rank < pivot_rank || (rank == pivot_rank && word < pivot_word);
      if (Two) {
        uchar next_state = next_states[i];
        uint next_rank = next_state == 2 ? 1u : next_null_rank;
        ulong next_word = next_state == 2 ? (nexts[i] ^ next_sign) ^ next_flip : 0ul;
        bool tied = sound && !decided && (state == 1 || whole);
        bool next_decided = tied && next_state != 0 && pivot_next_state != 0 &&
                            (next_rank != pivot_next_rank || next_word != pivot_next_word);
        bool next_before =
            next_rank < pivot_next_rank || (next_rank == pivot_next_rank && next_word < pivot_next_word);
        before = decided ? before : next_before;
        decided = decided || next_decided;
      }
      if (!decided) {
        if (!pivot_read) {
          pivot_read = true;
          first = qv_rowprog_worst_key(file, bytes, keys, a, ulong(best[hi]));
          if (a.sort_key_count > 1u) {
            next = qv_rowprog_worst_key(file, bytes, keys + 6, a, ulong(best[hi]));
          }
        }
        int r = 0;
        if (first.held && (k.type != 4 || state == 1)) {
          r = qv_rowprog_against_worst(bytes, first, next, a.sort_key_count, ulong(best[hi]), ulong(best[i]));
        }
        if (r == 0) {
          r = qv_rowprog_compare(file, bytes, keys, a, ulong(best[i]), ulong(best[hi]), bad);
        }
        before = r < 0;
      }
      // Swapped whatever the verdict: a row after the pivot trades places
      // with another after it (or with itself), and only `store` moves.
      qv_rowprog_held_swap<Two>(best, firsts, states, nexts, next_states, i, store);
      store += before ? 1u : 0u;
    }
    qv_rowprog_held_swap<Two>(best, firsts, states, nexts, next_states, store, hi);
    if (store == nth) {
      return;
    }
    if (store < nth) {
      lo = store + 1u;
    } else {
      hi = store - 1u;
    }
  }
}

// One thread a tile (`tile_rows` rows, at most QV_ROWPROG_PAGE_TILE): the
// tile's first `position_count` rows (at most QV_ROWPROG_PAGE_KEEP) in the
// keys' total order, ties by row, as the proof orders them. Rows are
// gathered unsorted; when the buffer fills it is cut back to the page by
// a selection, whose last row is then the cut: a row that orders after
// it is rejected by that one comparison, and a row before it costs an
// append, not a path of a heap (a falling key would have every row enter).
// The page's rows are among the tiles' kept rows whatever the later keys.
// Written in row order, `position_count` words a tile, and the tile's
// count; 0xffffffff where a key could not be read (a validity neither 0
// nor 1, a word that is no reference): the host then takes the full
// select, whose proof reports it.
kernel void qv_row_program_page_select(device const long* file [[buffer(0)]],
                                       device const uchar* bytes [[buffer(1)]],
                                       device const long* keys [[buffer(2)]],
                                       device uint* kept [[buffer(3)]],
                                       device uint* kept_count [[buffer(4)]],
                                       constant QvRowProgramProofArgs& a [[buffer(5)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong start = ulong(gid) * ulong(a.tile_rows);
  if (start >= a.input_rows || a.tile_rows > QV_ROWPROG_PAGE_TILE || a.position_count == 0ul) {
    return;
  }
  ulong end = min(a.input_rows, start + ulong(a.tile_rows));
  uint keep = uint(min(a.position_count, ulong(QV_ROWPROG_PAGE_KEEP)));
  // Twice the page (at least 64 rows over it): each cut's cost is paid by
  // the rows gathered since the last, and a short page's cut tightens early.
  uint hold = keep + max(keep, 64u);
  uint best[QV_ROWPROG_PAGE_HOLD];
  // Each held row's first key (see qv_rowprog_first_key_order), so that the
  // selection's comparisons read the rows' words only where those tie.
  ulong firsts[QV_ROWPROG_PAGE_HOLD];
  uchar states[QV_ROWPROG_PAGE_HOLD];
  // The second key's likewise (state 0 where there is none).
  ulong nexts[QV_ROWPROG_PAGE_HOLD];
  uchar next_states[QV_ROWPROG_PAGE_HOLD];
  uint held = 0u;
  bool bad = false;
  bool cut = false;
  uint cut_row = 0u;
  QvRowProgramLastKey worst;
  worst.held = false;
  QvRowProgramLastKey worst_next;
  worst_next.held = false;
  QvRowProgramLastKey proto;
  proto.held = false;
  for (ulong block = start; block < end && !bad; block += 64ul) {
    ulong n = min(64ul, end - block);
    // Past a cut, a run of rows is first sifted by the cut's first key at
    // once; the rows left take the comparisons below.
    ulong left = n == 64ul ? ~0ul : ((1ul << n) - 1ul);
    if (cut && worst.held) {
      left = worst.type == 4 ? qv_rowprog_text_not_after(bytes, worst, block, n) : qv_rowprog_not_after(worst, block, n);
    }
    for (; left != 0ul && !bad; left &= left - 1ul) {
      ulong x = block + (63ul - clz(left & (0ul - left)));
      if (cut) {
        // Most rows are decided on the cut's first key alone. A later row
        // equal on every key orders after the kept one.
        int r = worst.held ? qv_rowprog_against_worst(bytes, worst, worst_next, a.sort_key_count, ulong(cut_row), x)
                           : 0;
        if (r == 0) {
          r = qv_rowprog_compare(file, bytes, keys, a, x, ulong(cut_row), bad);
        }
        if (r > 0) {
          continue;
        }
      }
      QvRowProgramLastKey own = qv_rowprog_last_key(file, bytes, keys, a, x);
      if (held == 0u && !cut) {
        proto = own;
      }
      best[held] = uint(x);
      firsts[held] = own.type == 4 ? own.head : ulong(own.word);
      states[held] = !own.held ? 0 : (own.valid == 0 ? 1 : 2);
      if (a.sort_key_count > 1u) {
        QvRowProgramLastKey second = qv_rowprog_last_key(file, bytes, keys + 6, a, x);
        nexts[held] = second.type == 4 ? second.head : ulong(second.word);
        next_states[held] = !second.held ? 0 : (second.valid == 0 ? 1 : 2);
      }
      ++held;
      if (held == hold) {
        if (a.sort_key_count > 1u) {
          qv_rowprog_held_select<true>(file, bytes, keys, a, proto, best, firsts, states, nexts, next_states, held, keep,
                                       bad);
        } else {
          qv_rowprog_held_select<false>(file, bytes, keys, a, proto, best, firsts, states, nexts, next_states, held,
                                        keep, bad);
        }
        held = keep;
        cut = true;
        cut_row = best[keep - 1u];
        worst = qv_rowprog_worst_key(file, bytes, keys, a, ulong(cut_row));
        if (a.sort_key_count > 1u) {
          worst_next = qv_rowprog_worst_key(file, bytes, keys + 6, a, ulong(cut_row));
        }
      }
    }
  }
  if (!bad && held > keep) {
    if (a.sort_key_count > 1u) {
      qv_rowprog_held_select<true>(file, bytes, keys, a, proto, best, firsts, states, nexts, next_states, held, keep,
                                   bad);
    } else {
      qv_rowprog_held_select<false>(file, bytes, keys, a, proto, best, firsts, states, nexts, next_states, held, keep,
                                    bad);
    }
    held = keep;
  }
  if (bad) {
    kept_count[gid] = 0xffffffffu;
    return;
  }
  uint marks[QV_ROWPROG_PAGE_TILE / 32u];
  uint words = (a.tile_rows + 31u) / 32u;
  for (uint w = 0; w < words; ++w) {
    marks[w] = 0u;
  }
  for (uint i = 0; i < held; ++i) {
    uint r = best[i] - uint(start);
    marks[r >> 5] |= 1u << (r & 31u);
  }
  device uint* out = kept + ulong(gid) * ulong(keep);
  uint n = 0u;
  // Only the marked bits: a tile's few kept rows among its many.
  for (uint w = 0; w < words; ++w) {
    for (uint bits = marks[w]; bits != 0u; bits &= bits - 1u) {
      // The lowest set bit's index, by the count of zeros above it.
      uint b = 63u - uint(clz(ulong(bits & (0u - bits))));
      out[n] = uint(start) + 32u * w + b;
      ++n;
    }
  }
  kept_count[gid] = held;
}

// ---------------------------------------------------------------------------
// A complete order compares every published row with the one before it at
// random places in the file, each row twice. The gather copies each
// position's key words once, in published order, into one run (a row's
// keys side by side), so the neighbours' comparison reads consecutive
// words. Per key: validity and value (a string's reference), and type 7
// its local and offset lanes, 8 its nanoseconds, 9 its nanoseconds and
// zone name's reference. Text bytes are read only where the words tie.
// ---------------------------------------------------------------------------

inline ulong qv_rowprog_gathered_width(long type) {
  return type == 7 || type == 9 ? 4ul : (type == 8 ? 3ul : 2ul);
}

kernel void qv_row_program_proof_gather(device const long* file [[buffer(0)]],
                                        device const long* positions [[buffer(1)]],
                                        device const long* keys [[buffer(2)]],
                                        device long* gathered [[buffer(3)]],
                                        constant QvRowProgramProofArgs& args [[buffer(4)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong n = args.input_rows;
  ulong m = args.position_count;
  ulong count = ulong(args.instruction_count);
  // The verifier refuses such keys or files before it reads the run.
  if (1ul + 2ul * count * n > args.evaluated_word_count || !qv_rowprog_keys_sound(keys, args)) {
    return;
  }
  ulong stride = 0;
  for (uint k = 0; k < args.sort_key_count; ++k) {
    stride += qv_rowprog_gathered_width(keys[6 * k + 3]);
  }
  ulong tile_rows = args.tile_rows == 0u ? 1ul : ulong(args.tile_rows);
  ulong first = ulong(gid) * tile_rows;
  ulong last = min(m, first + tile_rows);
  for (ulong lane = first; lane < last; ++lane) {
    ulong p = ulong(positions[lane]);
    ulong at = lane * stride;
    bool row = p < n;
    for (uint k = 0; k < args.sort_key_count; ++k) {
      ulong reg = ulong(keys[6 * k]);
      long type = keys[6 * k + 3];
      ulong side = ulong(keys[6 * k + 4]);
      gathered[at] = row ? qv_rowprog_file_valid(file, qv_rowprog_validity_lane(count, reg, n), p) : 0;
      gathered[at + 1ul] = row ? file[1ul + reg * n + p] : 0;
      if (type == 7 || type == 8 || type == 9) {
        gathered[at + 2ul] = row ? file[side + p] : 0;
      }
      if (type == 7 || type == 9) {
        gathered[at + 3ul] = row ? file[side + n + p] : 0;
      }
      at += qv_rowprog_gathered_width(type);
    }
  }
}

// qv_rowprog_compare over two gathered rows (a before b, rows p and q):
// the same checks on the same words, read from the run.
inline int qv_rowprog_compare_gathered(device const long* a, device const long* b, device const uchar* bytes,
                                       device const long* keys, constant QvRowProgramProofArgs& args, ulong p,
                                       ulong q, thread bool& bad) {
  ulong size = 8ul * args.evaluated_word_count;
  ulong at = 0;
  for (uint k = 0; k < args.sort_key_count; ++k) {
    long descending = keys[6 * k + 1];
    long nulls_first = keys[6 * k + 2];
    long type = keys[6 * k + 3];
    device const long* x = a + at;
    device const long* y = b + at;
    at += qv_rowprog_gathered_width(type);
    long vp = x[0];
    long vq = y[0];
    if ((vp != 0 && vp != 1) || (vq != 0 && vq != 1)) {
      bad = true;
      continue;
    }
    if (vp != vq) {
      bool p_first = (vp == 0) == (nulls_first == 1);
      return p_first ? -1 : 1;
    }
    if (vp == 0) {
      continue;
    }
    int r = 0;
    if (type == 4) {
      if (!qv_rowprog_compare_text(bytes, x[1], y[1], size, r)) {
        bad = true;
        continue;
      }
      if (r != 0) {
        return descending == 1 ? -r : r;
      }
      continue;
    }
    long xp = x[1];
    long xq = y[1];
    if (type == 3) {
      xp = qv_rowprog_float_key(xp);
      xq = qv_rowprog_float_key(xq);
    }
    r = xp < xq ? -1 : (xp > xq ? 1 : 0);
    if (r == 0 && type == 7) {
      long op = x[3];
      long oq = y[3];
      if (op < -2147483648l || op > 2147483647l || oq < -2147483648l || oq > 2147483647l ||
          qv_rowprog_zoned_instant(x[2], op) != xp || qv_rowprog_zoned_instant(y[2], oq) != xq) {
        bad = true;
      } else {
        r = op < oq ? -1 : (op > oq ? 1 : 0);
      }
    } else if (r == 0 && (type == 8 || type == 9)) {
      long np = x[2];
      long nq = y[2];
      if (np < 0 || np >= QV_ROWPROG_NANOS_PER_SECOND || nq < 0 || nq >= QV_ROWPROG_NANOS_PER_SECOND) {
        bad = true;
      } else if (np != nq || type == 8) {
        r = np < nq ? -1 : (np > nq ? 1 : 0);
      } else if (!qv_rowprog_compare_text(bytes, x[3], y[3], size, r)) {
        bad = true;
        r = 0;
      }
    }
    if (r != 0) {
      return descending == 1 ? -r : r;
    }
  }
  return p < q ? -1 : (p > q ? 1 : 0);
}

kernel void qv_row_program_proof_clear(device atomic_uint* proof [[buffer(0)]],
                                       constant QvRowProgramProofArgs& args [[buffer(1)]],
                                       uint gid [[thread_position_in_grid]]) {
  if (gid == 0u) {
    for (uint c = 0; c < QV_ROWPROG_PROOF_WORDS; ++c) {
      atomic_store_explicit(&proof[c], 0u, memory_order_relaxed);
    }
  }
}

// Lane k < position count: the order of positions k - 1 and k (or, without
// keys, position k is row first_row + k). Lane x < input rows, for a cut
// order: whether row x orders before its last, counted.
kernel void qv_row_program_proof_verify(device const long* file [[buffer(0)]],
                                        device const long* positions [[buffer(1)]],
                                        device const long* keys [[buffer(2)]],
                                        device atomic_uint* proof [[buffer(3)]],
                                        device const uchar* bytes [[buffer(4)]],
                                        device const long* gathered [[buffer(5)]],
                                        constant QvRowProgramProofArgs& args [[buffer(6)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong n = args.input_rows;
  ulong m = args.position_count;
  ulong tail = 1ul + 2ul * ulong(args.instruction_count) * n;
  if (tail > args.evaluated_word_count) {
    qv_rowprog_prove(proof, QV_ROWPROG_PROOF_DESCRIPTOR);
    return;
  }
  // Any proof word raised refuses the result, so keys that are not sound
  // need no further check.
  if (args.sort_key_count != 0 && !qv_rowprog_keys_sound(keys, args)) {
    qv_rowprog_prove(proof, QV_ROWPROG_PROOF_DESCRIPTOR);
    return;
  }
  bool cut = args.sort_key_count != 0 && args.complete == 0;
  // Distinct rows in range, as many as the rows, are every row.
  if (gid == 0u && args.sort_key_count != 0 && args.complete != 0 && m != n) {
    qv_rowprog_prove(proof, QV_ROWPROG_PROOF_MEMBERSHIP);
  }
  // A tile of lanes a thread: a complete order compares rows at random, and
  // a loop keeps several of those reads in flight.
  ulong tile_rows = args.tile_rows == 0u ? 1ul : ulong(args.tile_rows);
  ulong lanes = max(cut ? max(n, m) : m, 1ul);
  ulong first_lane = ulong(gid) * tile_rows;
  ulong last_lane = min(lanes, first_lane + tile_rows);
  // The published rows' keys, gathered side by side (qv_row_program_proof_gather).
  ulong stride = 0;
  for (uint k = 0; k < args.sort_key_count; ++k) {
    stride += qv_rowprog_gathered_width(keys[6 * k + 3]);
  }
  bool bad = false;
  // A cut order's last row, and its first key, once for the tile.
  ulong last = m != 0 ? ulong(positions[m - 1]) : n;
  QvRowProgramLastKey last_key;
  last_key.held = false;
  QvRowProgramLastKey next_key;
  next_key.held = false;
  if (cut && last < n && first_lane < n) {
    last_key = qv_rowprog_worst_key(file, bytes, keys, args, last);
    if (args.sort_key_count > 1u) {
      next_key = qv_rowprog_worst_key(file, bytes, keys + 6, args, last);
    }
  }
  uint before = 0u;
  for (ulong lane = first_lane; lane < min(last_lane, m); ++lane) {
    ulong p = ulong(positions[lane]);
    if (p >= n) {
      qv_rowprog_prove(proof, QV_ROWPROG_PROOF_BOUNDS);
    } else if (args.sort_key_count == 0) {
      if (p != args.first_row + lane) {
        qv_rowprog_prove(proof, QV_ROWPROG_PROOF_IDENTITY);
      }
    } else if (lane > 0) {
      ulong prev = ulong(positions[lane - 1]);
      if (prev < n && qv_rowprog_compare_gathered(gathered + (lane - 1ul) * stride, gathered + lane * stride, bytes,
                                                  keys, args, prev, p, bad) >= 0) {
        qv_rowprog_prove(proof, QV_ROWPROG_PROOF_ORDER);
      }
    }
  }
  ulong cut_end = cut && last < n ? min(last_lane, n) : first_lane;
  for (ulong block = first_lane; block < cut_end; block += 64ul) {
    // Most rows order after the last on its first key alone: a run of 64
    // is sifted at once (as the page select sifts), the rest compared.
    ulong count = min(64ul, cut_end - block);
    ulong left = count == 64ul ? ~0ul : ((1ul << count) - 1ul);
    if (last_key.held) {
      left = last_key.type == 4 ? qv_rowprog_text_not_after(bytes, last_key, block, count)
                                : qv_rowprog_not_after(last_key, block, count);
    }
    for (; left != 0ul; left &= left - 1ul) {
      ulong lane = block + (63ul - clz(left & (0ul - left)));
      int r = last_key.held ? qv_rowprog_against_worst(bytes, last_key, next_key, args.sort_key_count, last, lane)
                            : 0;
      if (r == 0) {
        r = qv_rowprog_compare(file, bytes, keys, args, lane, last, bad);
      }
      if (r < 0) {
        ++before;
      }
    }
  }
  if (before != 0u) {
    atomic_fetch_add_explicit(&proof[QV_ROWPROG_PROOF_BEFORE_LAST], before, memory_order_relaxed);
  }
  if (bad) {
    qv_rowprog_prove(proof, QV_ROWPROG_PROOF_DESCRIPTOR);
  }
}
