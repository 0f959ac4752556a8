#include "execution/backend/resident_row.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "execution/backend/resident_scalar_text.h"
#include "types/cbor.h"
#include "types/parallel.h"

namespace qv::execution {

using types::ErrorCode;
using types::fail;
using types::Result;
using Code = ResidentRowOperation::Code;
using T = ResidentRowValueType;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

Result<std::uint64_t> add_checked(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return fail(ErrorCode::ResultBudgetExceeded, "resident row program scratch shape overflow");
  return r;
}

Result<std::uint64_t> mul_checked(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return fail(ErrorCode::ResultBudgetExceeded, "resident row program scratch shape overflow");
  return r;
}

// Literal columns of a million rows are checked on every validation, so the
// checks below run in blocks over the pool; each is a conjunction or a
// maximum, whose answer does not depend on the blocks' order.
constexpr std::size_t kParallelBlock = std::size_t{1} << 16;

// Whether `ok(begin, end)` holds for every block of [0, n).
template <typename Ok>
bool every_block(std::size_t n, const Ok& ok) {
  if (n <= kParallelBlock) return ok(std::size_t{0}, n);
  std::atomic<bool> failed{false};
  types::parallel_for(tbb::blocked_range<std::size_t>(0, n, kParallelBlock),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        if (failed.load(std::memory_order_relaxed)) return;
                        if (!ok(r.begin(), r.end())) failed.store(true, std::memory_order_relaxed);
                      });
  return !failed.load();
}

bool bytes_01(const std::vector<std::uint8_t>& v) {
  return every_block(v.size(), [&](std::size_t b, std::size_t e) {
    // A byte above 1 sets a bit above its lowest; eight bytes a step.
    std::uint64_t high = 0;
    std::size_t i = b;
    for (; i + 8 <= e; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, v.data() + i, 8);
      high |= w;
    }
    for (; i < e; ++i) high |= v[i];
    return (high & 0xFEFEFEFEFEFEFEFEULL) == 0;
  });
}

std::uint64_t widest_range(const std::vector<std::uint32_t>& offsets) {
  auto widest_in = [&](std::size_t b, std::size_t e) {
    std::uint64_t widest = 0;
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t d = offsets[i + 1] >= offsets[i] ? offsets[i + 1] - offsets[i] : 0;
      widest = std::max<std::uint64_t>(widest, d);
    }
    return widest;
  };
  const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  if (n <= kParallelBlock) return widest_in(0, n);
  std::atomic<std::uint64_t> widest{0};
  types::parallel_for(tbb::blocked_range<std::size_t>(0, n, kParallelBlock),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        const std::uint64_t w = widest_in(r.begin(), r.end());
                        std::uint64_t seen = widest.load(std::memory_order_relaxed);
                        while (w > seen && !widest.compare_exchange_weak(seen, w, std::memory_order_relaxed)) {}
                      });
  return widest.load();
}

template <typename V>
bool same_array(const std::vector<V>& a, const std::vector<V>& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  const std::size_t block = kParallelBlock * 4;  // elements of at least a byte
  return every_block((a.size() + block - 1) / block, [&](std::size_t lo, std::size_t hi) {
    const std::size_t from = lo * block, to = std::min(a.size(), hi * block);
    return std::memcmp(a.data() + from, b.data() + from, (to - from) * sizeof(V)) == 0;
  });
}

// One pass over a literal column's blocks of rows for everything a request's
// validation reads of it: its validity bytes, a Boolean's bytes, a string's
// or zone name's ranges and their UTF-8, the widest range, and whether it is
// the memo's kept copy. Each is read once a block instead of once a check;
// the verdicts are reported in the checks' own order (validate_column), so
// the first error is the same. Only columns whose sizes already hold are
// scanned (see scan_column); list columns keep their own checks.
struct ColumnScan {
  bool validity_01 = true;
  bool payload = true;       // a Boolean's bytes 0 or 1; a string's or zone's canonical UTF-8 ranges
  std::uint64_t widest = 0;  // the widest range, where the ranges hold
  // The memo's copy and whether the column equals it in full.
  std::shared_ptr<const ResidentRowFingerprintMemo::Seen> seen;
  bool same = false;
};

// The checks ResidentRowColumn::validate makes before it reads any array's
// contents, all of whose failures are its shape error.
bool column_sizes(const ResidentRowColumn& c, T type, std::uint64_t rows) {
  if (c.type != type) return false;
  // Arrays a kind does not use must be empty, so equal columns have equal records.
  const bool ints_used = type != T::Boolean && type != T::Float && type != T::String;
  const bool nanos_used = type == T::LocalDateTime || type == T::ZonedDateTime;
  const bool offsets_used = type == T::String || type == T::List || type == T::ZonedDateTime;
  const bool bytes_used = type == T::Boolean || type == T::String || type == T::ZonedDateTime;
  if ((!ints_used && !c.ints.empty()) || (type != T::Float && !c.floats.empty()) || (!nanos_used && !c.nanos.empty()) ||
      (type != T::ZonedTime && !c.offset_seconds.empty()) || (!offsets_used && !c.offsets.empty()) ||
      (!bytes_used && !c.bytes.empty()) || (type != T::List && !c.item_validity.empty()))
    return false;
  if (type != T::String && type != T::List && c.len() != rows) return false;
  if (nanos_used && c.nanos.size() != rows) return false;
  if (type == T::ZonedTime && c.offset_seconds.size() != rows) return false;
  return c.validity.size() == rows;
}

// Elements [from, to) of two arrays of one size; an array a kind leaves
// empty has none.
template <typename V>
bool same_rows(const std::vector<V>& a, const std::vector<V>& b, std::size_t from, std::size_t to) {
  to = std::min(to, a.size());
  return from >= to || std::memcmp(a.data() + from, b.data() + from, (to - from) * sizeof(V)) == 0;
}

std::uint64_t high_bits(const std::uint8_t* v, std::size_t b, std::size_t e) {
  // A byte above 1 sets a bit above its lowest; eight bytes a step.
  std::uint64_t high = 0;
  std::size_t i = b;
  for (; i + 8 <= e; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, v + i, 8);
    high |= w;
  }
  for (; i < e; ++i) high |= v[i];
  return high & 0xFEFEFEFEFEFEFEFEULL;
}

// One column's scan while its blocks run: the blocks' verdicts gathered.
struct ScanState {
  const ResidentRowColumn* c = nullptr;
  T type{};
  std::uint64_t rows = 0;
  bool ranged = false;
  const ResidentRowColumn* kept = nullptr;
  std::shared_ptr<const ResidentRowFingerprintMemo::Seen> seen;
  std::atomic<bool> bad_validity{false}, bad_payload{false}, differs{false};
  std::atomic<std::uint64_t> widest{0};
};

// False where the sizes fail (or for a list): the checks then run apart.
bool begin_scan(ScanState& s, const ResidentRowColumn& c, T type, std::uint64_t rows,
                std::shared_ptr<const ResidentRowFingerprintMemo::Seen> seen) {
  if (type == T::List || !column_sizes(c, type, rows)) return false;
  const bool ranged = type == T::String || type == T::ZonedDateTime;
  if (ranged && (c.offsets.size() != rows + 1 || c.offsets.front() != 0 || c.offsets.back() != c.bytes.size()))
    return false;
  const ResidentRowColumn* kept = seen ? &seen->column : nullptr;
  // The copy is compared a block at a time only where every array has its size.
  if (kept &&
      !(kept->type == c.type && kept->validity.size() == c.validity.size() && kept->ints.size() == c.ints.size() &&
        kept->floats.size() == c.floats.size() && kept->nanos.size() == c.nanos.size() &&
        kept->offset_seconds.size() == c.offset_seconds.size() && kept->offsets.size() == c.offsets.size() &&
        kept->bytes.size() == c.bytes.size() && kept->item_validity.size() == c.item_validity.size()))
    kept = nullptr;
  s.c = &c;
  s.type = type;
  s.rows = rows;
  s.ranged = ranged;
  s.kept = kept;
  s.seen = std::move(seen);
  s.differs.store(kept == nullptr, std::memory_order_relaxed);
  return true;
}

// Rows [b, e) of a column begun above; blocks may run in any order and at once.
void scan_block(ScanState& s, std::size_t b, std::size_t e) {
  const ResidentRowColumn& c = *s.c;
  const T type = s.type;
  const bool ranged = s.ranged;
  if (s.bad_validity.load(std::memory_order_relaxed)) return;
  if (high_bits(c.validity.data(), b, e) != 0) {
    s.bad_validity.store(true, std::memory_order_relaxed);
    return;
  }
  bool ok = true;
  std::uint64_t wide = 0;
  if (type == T::Boolean) ok = high_bits(c.bytes.data(), b, e) == 0;
  if (ranged) {
    // As canonical_utf8_ranges: the block's ranges rise within it and
    // each is valid UTF-8 exactly when their concatenation is and every
    // range holding a byte starts at a character's first byte.
    // Without branches a row: a range's first byte is read at most at
    // the last byte (none is read past the bytes), and what a failed row
    // makes of the widest is never used.
    const std::uint32_t to = c.offsets[e];
    ok = to <= c.bytes.size();
    const std::uint8_t none = 0;
    const std::uint8_t* text = c.bytes.empty() ? &none : c.bytes.data();
    const std::uint32_t last = c.bytes.empty() ? 0 : static_cast<std::uint32_t>(c.bytes.size() - 1);
    const std::uint32_t* off = c.offsets.data();
    const std::uint8_t* valid = c.validity.data();
    std::uint32_t bad = 0, widest_row = 0;
    for (std::size_t i = b; ok && i < e; ++i) {
      const std::uint32_t start = off[i], end = off[i + 1];
      const std::uint32_t length = end - start;
      const std::uint32_t held = length != 0 ? 1U : 0U;
      const std::uint32_t lead = text[std::min(start, last)];
      bad |= static_cast<std::uint32_t>(end < start) | static_cast<std::uint32_t>(end > to) |
             ((valid[i] == 0 ? 1U : 0U) & held) | (static_cast<std::uint32_t>((lead & 0xC0) == 0x80) & held);
      widest_row = std::max(widest_row, length);
    }
    ok = ok && bad == 0;
    wide = widest_row;
    if (ok && b < e) {
      const std::uint32_t from = c.offsets[b];
      ok = types::cbor::valid_utf8(
          std::string_view(reinterpret_cast<const char*>(c.bytes.data()) + from, static_cast<std::size_t>(to - from)));
    }
  }
  if (!ok) s.bad_payload.store(true, std::memory_order_relaxed);
  std::uint64_t seen_wide = s.widest.load(std::memory_order_relaxed);
  while (wide > seen_wide && !s.widest.compare_exchange_weak(seen_wide, wide, std::memory_order_relaxed)) {}
  if (s.differs.load(std::memory_order_relaxed)) return;
  // Arrays by row; a string's or zone's bytes by the block's ranges, which
  // tile the bytes when the ranges rise (a column whose ranges fall fails
  // its checks before the copy is consulted).
  const ResidentRowColumn& kept = *s.kept;
  bool same = same_rows(c.validity, kept.validity, b, e) && same_rows(c.ints, kept.ints, b, e) &&
              same_rows(c.floats, kept.floats, b, e) && same_rows(c.nanos, kept.nanos, b, e) &&
              same_rows(c.offset_seconds, kept.offset_seconds, b, e);
  if (type == T::Boolean) same = same && same_rows(c.bytes, kept.bytes, b, e);
  if (ranged) {
    same = same && ok && same_rows(c.offsets, kept.offsets, b, e + 1) &&
           same_rows(c.bytes, kept.bytes, c.offsets[b], c.offsets[e]);
  }
  if (!same) s.differs.store(true, std::memory_order_relaxed);
}

ColumnScan finish_scan(ScanState& s) {
  ColumnScan out;
  out.validity_01 = !s.bad_validity.load();
  out.payload = !s.bad_payload.load();
  out.widest = s.widest.load();
  out.same = out.validity_01 && out.payload && !s.differs.load();
  if (out.same) out.seen = std::move(s.seen);
  return out;
}

// Columns' scans in one pass over the pool: every block of every column is
// one task, so a program of several literal columns pays one fork and join,
// not one a column, and a column's blocks share the threads with the
// others'. Each verdict is a conjunction or a maximum, whatever the order.
void scan_columns(std::span<ScanState> states) {
  std::uint64_t total = 0;
  std::vector<std::uint64_t> first;  // each column's first block among all
  first.reserve(states.size() + 1);
  for (const ScanState& s : states) {
    first.push_back(total);
    total += (s.rows + kParallelBlock - 1) / kParallelBlock;
  }
  first.push_back(total);
  auto run = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t g = from; g < to; ++g) {
      // The column whose blocks hold g (an empty column has none).
      const auto k = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), g) - first.begin()) - 1;
      ScanState& s = states[k];
      const std::uint64_t b = (g - first[k]) * kParallelBlock;
      scan_block(s, b, std::min<std::uint64_t>(s.rows, b + kParallelBlock));
    }
  };
  if (total <= 1) {
    run(0, total);
    return;
  }
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, total, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& r) { run(r.begin(), r.end()); });
}

std::optional<ColumnScan> scan_column(const ResidentRowColumn& c, T type, std::uint64_t rows,
                                      std::shared_ptr<const ResidentRowFingerprintMemo::Seen> seen) {
  ScanState s;
  if (!begin_scan(s, c, type, rows, std::move(seen))) return std::nullopt;
  scan_columns(std::span<ScanState>(&s, 1));
  return finish_scan(s);
}

// A program's literal columns scanned, by instruction; with `memo`, each
// beside the copy the memo keeps of it.
using ColumnScans = std::vector<std::optional<ColumnScan>>;
ColumnScans scan_literals(const ResidentRowProgram& program, const ResidentRowFingerprintMemo* memo) {
  const std::size_t n = program.instructions.size();
  ColumnScans scans(n);
  std::size_t literals = 0;
  for (const ResidentRowInstruction& ins : program.instructions) literals += ins.operation.code == Code::Input;
  if (literals == 0) return scans;
  const std::unique_ptr<ScanState[]> states(new ScanState[literals]);
  std::vector<std::size_t> scanned;  // instruction of each begun scan, in order
  scanned.reserve(literals);
  std::size_t literal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ResidentRowInstruction& ins = program.instructions[i];
    if (ins.operation.code != Code::Input) continue;
    const auto& c = ins.operation.column;
    ScanState& s = states[scanned.size()];
    if (begin_scan(s, c, ins.output_type, c.len(), memo ? memo->kept(literal) : nullptr)) scanned.push_back(i);
    ++literal;
  }
  scan_columns(std::span<ScanState>(states.get(), scanned.size()));
  for (std::size_t k = 0; k < scanned.size(); ++k) scans[scanned[k]] = finish_scan(states[k]);
  return scans;
}

const char* output_type_message(T t) {
  switch (t) {
    case T::Boolean: return "resident Boolean instruction has a non-Boolean output register";
    case T::Integer: return "resident integer instruction has a non-integer output register";
    case T::Float: return "resident float instruction has a non-float output register";
    case T::String: return "resident string instruction has a non-string output register";
    case T::Date: return "resident date instruction has a non-date output register";
    case T::LocalTime: return "resident local-time instruction has a non-local-time output register";
    case T::ZonedTime: return "resident zoned-time instruction has a non-zoned-time output register";
    case T::LocalDateTime: return "resident local-datetime instruction has a non-local-datetime output register";
    case T::ZonedDateTime: return "resident zoned-datetime instruction has a non-zoned-datetime output register";
    case T::List: return "resident list instruction has a non-list output register";
  }
  return "resident list instruction has a non-list output register";
}

bool numeric(T t) { return t == T::Integer || t == T::Float; }
bool temporal(T t) { return t >= T::Date && t <= T::ZonedDateTime; }

// Per register: string, time-zone and list capacities, computed in register
// order; the first bound or invariant failure is kept.
using Capacities = ResidentRowRegisterCapacities;

Result<void> bound(std::optional<std::uint64_t> cap, const char* message) {
  if (cap && *cap > kU32Max) return fail(ErrorCode::ResultBudgetExceeded, message);
  return {};
}

Result<void> compute_capacity(const ResidentRowProgram& program, std::size_t i, Capacities& c,
                              const ColumnScans* scans = nullptr) {
  const ResidentRowInstruction& ins = program.instructions[i];
  const ResidentRowOperation& op = ins.operation;
  std::optional<std::uint64_t> s, z, l;
  auto operand = [&](const std::vector<std::optional<std::uint64_t>>& caps, std::uint16_t r) {
    return r < caps.size() ? caps[r] : std::nullopt;
  };
  switch (op.code) {
    case Code::Input: {
      // A scanned column's ranges hold once its checks passed, which come first.
      const ColumnScan* scan = scans && (*scans)[i] && (*scans)[i]->payload ? &*(*scans)[i] : nullptr;
      const auto widest = [&] { return scan ? scan->widest : widest_range(op.column.offsets); };
      if (op.column.type == T::String) s = widest();
      if (op.column.type == T::ZonedDateTime) z = widest();
      if (op.column.type == T::List) l = widest_range(op.column.offsets);
      break;
    }
    case Code::LoadString: s = op.capacity; break;
    case Code::LoadZonedDateTime: z = op.capacity; break;
    case Code::LoadList: l = op.capacity; break;
    case Code::ConstString: s = op.text.size(); break;
    case Code::StringConcat:
    case Code::StringCoalesce: {
      auto a = operand(c.string, op.left), b = operand(c.string, op.right);
      if (!a) return fail(ErrorCode::Internal, "validated string left capacity disappeared");
      if (!b) return fail(ErrorCode::Internal, "validated string right capacity disappeared");
      if (op.code == Code::StringConcat) {
        s = QV_TRY(add_checked(*a, *b));
      } else {
        s = std::max(*a, *b);
      }
      break;
    }
    case Code::BooleanToString: s = 5; break;
    case Code::FloatToString: s = kResidentRowFloatTextBytes; break;
    case Code::TemporalAccessor:
      if (ins.output_type == T::String) s = op.capacity;
      break;
    case Code::TemporalAddDuration:
      if (ins.output_type == T::ZonedDateTime) {
        z = operand(c.timezone, op.left);
        if (!z) return fail(ErrorCode::Internal, "validated zoned-datetime duration operand capacity disappeared");
      }
      break;
    case Code::ListBuild: l = op.elements.size(); break;
    case Code::ListConcat: {
      auto a = operand(c.list, op.left), b = operand(c.list, op.right);
      if (!a) return fail(ErrorCode::Internal, "validated list left capacity disappeared");
      if (!b) return fail(ErrorCode::Internal, "validated list right capacity disappeared");
      l = QV_TRY(add_checked(*a, *b));
      break;
    }
    default: break;
  }
  QV_TRY(bound(s, "resident string register capacity exceeds u32"));
  QV_TRY(bound(z, "resident zoned-datetime timezone capacity exceeds u32"));
  QV_TRY(bound(l, "resident list register capacity exceeds u32"));
  c.string.push_back(s);
  c.timezone.push_back(z);
  c.list.push_back(l);
  return {};
}

Result<Capacities> capacities_of(const ResidentRowProgram& program) {
  Capacities c;
  for (std::size_t i = 0; i < program.instructions.size(); ++i) QV_TRY(compute_capacity(program, i, c));
  return c;
}

Result<void> expect_output(const ResidentRowInstruction& ins, T expected) {
  if (ins.output_type != expected) return fail(ErrorCode::QueryType, output_type_message(expected));
  return {};
}

Result<void> check_accessor(const ResidentRowInstruction& ins, T input, const std::optional<std::uint64_t>& input_tz) {
  const auto& op = ins.operation;
  const std::uint8_t id = op.accessor;
  bool applies = false;
  if (id >= 1 && id <= 9) applies = input == T::Date || input == T::LocalDateTime || input == T::ZonedDateTime;
  else if (id >= 10 && id <= 15)
    applies = input == T::LocalTime || input == T::ZonedTime || input == T::LocalDateTime || input == T::ZonedDateTime;
  else if (id >= 16 && id <= 19) applies = input == T::ZonedTime || input == T::ZonedDateTime;
  else if (id == 20 || id == 21) applies = input == T::ZonedDateTime;
  if (!applies) return fail(ErrorCode::QueryType, "resident temporal accessor does not apply to its input register");
  const T output = (id == 16 || id == 17) ? T::String : T::Integer;
  if (ins.output_type != output)
    return fail(ErrorCode::QueryType, "resident temporal accessor has the wrong output register type");
  std::uint64_t canonical = 0;
  if (id == 16 && input == T::ZonedDateTime) {
    if (!input_tz) return fail(ErrorCode::Internal, "validated temporal accessor timezone capacity disappeared");
    canonical = *input_tz;
  } else if (id == 16 || id == 17) {
    canonical = 9;
  }
  if (op.capacity != canonical)
    return fail(ErrorCode::GpuAdmissionFailure, "resident temporal accessor string capacity is not canonical");
  if (!op.zone_rules.empty() && input != T::ZonedDateTime)
    return fail(ErrorCode::GpuAdmissionFailure, "resident non-zoned-datetime accessor carries named-zone rules");
  if (op.zone_rules.size() > kU32Max)
    return fail(ErrorCode::GpuAdmissionFailure, "resident named-zone rules exceed u32 addressing");
  return {};
}

// The type rule of instruction i; operands are already known to be defined.
Result<void> validate_column(const ResidentRowColumn& c, T type, std::uint64_t rows, const ColumnScan* scan);

Result<void> check_types(const ResidentRowProgram& program, std::size_t i, const Capacities& caps,
                         const ColumnScans& scans) {
  const ResidentRowInstruction& ins = program.instructions[i];
  const ResidentRowOperation& op = ins.operation;
  auto type_of = [&](std::uint16_t r) { return program.instructions[r].output_type; };
  auto fail_q = [](const char* m) -> Result<void> { return fail(ErrorCode::QueryType, m); };
  switch (op.code) {
    case Code::Input:
      return validate_column(op.column, ins.output_type, op.column.len(), scans[i] ? &*scans[i] : nullptr);
    case Code::LoadBoolean:
    case Code::LoadInteger:
    case Code::LoadFloat:
    case Code::LoadString:
    case Code::LoadDate:
    case Code::LoadLocalTime:
    case Code::LoadZonedTime:
    case Code::LoadLocalDateTime:
    case Code::LoadZonedDateTime:
    case Code::LoadList: return expect_output(ins, static_cast<T>(static_cast<std::uint8_t>(op.code)));
    case Code::ConstBoolean: return expect_output(ins, T::Boolean);
    case Code::ConstInteger: return expect_output(ins, T::Integer);
    case Code::ConstFloat: return expect_output(ins, T::Float);
    case Code::ConstString: return expect_output(ins, T::String);
    case Code::BooleanNot:
      if (type_of(op.left) != T::Boolean) return fail_q("resident Boolean NOT requires a Boolean input register");
      if (ins.output_type != T::Boolean) return fail_q("resident Boolean NOT has a non-Boolean output register");
      return {};
    case Code::BooleanAnd:
      if (type_of(op.left) != T::Boolean || type_of(op.right) != T::Boolean)
        return fail_q("resident Boolean AND requires Boolean input registers");
      if (ins.output_type != T::Boolean) return fail_q("resident Boolean AND has a non-Boolean output register");
      return {};
    case Code::NumericAdd:
    case Code::NumericSubtract:
    case Code::NumericMultiply: {
      const T a = type_of(op.left), b = type_of(op.right);
      if (!numeric(a) || !numeric(b)) return fail_q("resident numeric instruction requires numeric input registers");
      const T promoted = (a == T::Float || b == T::Float) ? T::Float : T::Integer;
      if (ins.output_type != promoted)
        return fail_q("resident numeric instruction output does not match INTEGER/FLOAT promotion");
      return {};
    }
    case Code::IntegerModulo:
      if (type_of(op.left) != T::Integer || type_of(op.right) != T::Integer)
        return fail_q("resident integer modulo requires INTEGER input registers");
      if (ins.output_type != T::Integer) return fail_q("resident integer modulo has a non-INTEGER output register");
      return {};
    case Code::NumericNegate:
      if (!numeric(type_of(op.left))) return fail_q("resident numeric negation requires a numeric input register");
      if (ins.output_type != type_of(op.left))
        return fail_q("resident numeric negation must preserve its input register type");
      return {};
    case Code::StringConcat:
      if (type_of(op.left) != T::String || type_of(op.right) != T::String)
        return fail_q("resident string concatenation requires string input registers");
      if (ins.output_type != T::String) return fail_q("resident string concatenation has a non-string output register");
      return {};
    case Code::StringCoalesce:
      if (type_of(op.left) != T::String || type_of(op.right) != T::String)
        return fail_q("resident string coalesce requires string input registers");
      if (ins.output_type != T::String) return fail_q("resident string coalesce has a non-string output register");
      return {};
    case Code::BooleanToString:
      if (type_of(op.left) != T::Boolean)
        return fail_q("resident Boolean-to-string conversion requires a Boolean input register");
      if (ins.output_type != T::String)
        return fail_q("resident Boolean-to-string conversion has a non-string output register");
      return {};
    case Code::FloatToString:
      if (type_of(op.left) != T::Float)
        return fail_q("resident float-to-string conversion requires a float input register");
      if (ins.output_type != T::String)
        return fail_q("resident float-to-string conversion has a non-string output register");
      return {};
    case Code::ListBuild:
      for (std::uint16_t e : op.elements)
        if (type_of(e) != T::Integer) return fail_q("resident list construction requires INTEGER element registers");
      if (ins.output_type != T::List) return fail_q("resident list construction has a non-list output register");
      return {};
    case Code::ListIndex:
      if (type_of(op.left) != T::List) return fail_q("resident list indexing requires a LIST input register");
      if (type_of(op.right) != T::Integer) return fail_q("resident list indexing requires an INTEGER index register");
      if (ins.output_type != T::Integer) return fail_q("resident list indexing has a non-INTEGER output register");
      return {};
    case Code::ListConcat:
      if (type_of(op.left) != T::List || type_of(op.right) != T::List)
        return fail_q("resident list concatenation requires LIST input registers");
      if (ins.output_type != T::List) return fail_q("resident list concatenation has a non-list output register");
      return {};
    case Code::TemporalAddDuration:
      if (!temporal(type_of(op.left)))
        return fail_q("resident temporal duration addition requires a temporal input register");
      if (ins.output_type != type_of(op.left))
        return fail_q("resident temporal duration addition must preserve its input register type");
      if (op.duration_nanos >= 1'000'000'000u)
        return fail_q("resident temporal duration addition requires normalized nanoseconds");
      return {};
    case Code::TemporalAccessor:
      return check_accessor(ins, type_of(op.left),
                            op.left < caps.timezone.size() ? caps.timezone[op.left] : std::nullopt);
    case Code::DurationAccessor:
      if (op.accessor < 22 || op.accessor > 41)
        return fail_q("resident duration property accessor is not a DURATION field");
      if (ins.output_type != T::Integer) return fail_q("resident duration accessor has a non-INTEGER output register");
      return {};
  }
  return {};
}

}  // namespace

std::uint64_t resident_row_type_width(ResidentRowValueType type) noexcept {
  static constexpr std::uint64_t widths[] = {0, 1, 8, 8, 8, 8, 8, 12, 12, 20, 8};
  const auto code = static_cast<std::uint8_t>(type);
  return code <= 10 ? widths[code] : 0;
}

bool resident_row_type_valid(std::uint8_t code) noexcept { return code >= 1 && code <= 10; }

ResidentRowColumn ResidentRowColumn::empty(ResidentRowValueType type) {
  ResidentRowColumn c;
  c.type = type;
  if (type == T::String || type == T::List || type == T::ZonedDateTime) c.offsets.push_back(0);
  return c;
}

std::uint64_t ResidentRowColumn::len() const noexcept {
  switch (type) {
    case T::Boolean: return bytes.size();
    case T::Float: return floats.size();
    case T::String:
    case T::List: return validity.size();
    default: return ints.size();
  }
}

bool operator==(const ResidentRowColumn& a, const ResidentRowColumn& b) {
  // Floats compare by bit pattern (their bytes), so a record equals its copy
  // even with NaN.
  return a.type == b.type && same_array(a.floats, b.floats) && same_array(a.validity, b.validity) &&
         same_array(a.ints, b.ints) && same_array(a.nanos, b.nanos) && same_array(a.offset_seconds, b.offset_seconds) &&
         same_array(a.offsets, b.offsets) && same_array(a.bytes, b.bytes) &&
         same_array(a.item_validity, b.item_validity);
}

bool canonical_utf8_ranges(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint8_t>& bytes,
                           const std::vector<std::uint8_t>& validity, std::uint64_t rows) {
  if (offsets.size() != rows + 1 || offsets.front() != 0 || offsets.back() != bytes.size()) return false;
  const std::uint64_t checked = std::min<std::uint64_t>(validity.size(), rows);
  // A block's ranges are each valid UTF-8 exactly when their concatenation is
  // and every range that holds a byte starts at a character's first byte:
  // UTF-8 is checked character by character, and a character's first byte is
  // never a continuation byte. One pass over the block's bytes replaces a
  // call per row. The ranges' rise is checked in the same pass: a block
  // whose ranges rise ends at or below its last offset, and any range that
  // falls fails the whole column, so no byte past a fallen range is read.
  return every_block(rows, [&](std::size_t b, std::size_t e) {
    const std::uint32_t to = offsets[e];
    if (to > bytes.size()) return false;
    const std::size_t last = std::min<std::size_t>(e, std::max<std::size_t>(b, checked));
    for (std::size_t i = b; i < last; ++i) {
      const std::uint32_t start = offsets[i], end = offsets[i + 1];
      if (end < start || end > to) return false;
      if (validity[i] == 0 && end != start) return false;
      if (start != end && (bytes[start] & 0xC0) == 0x80) return false;
    }
    for (std::size_t i = last; i < e; ++i)
      if (offsets[i + 1] < offsets[i]) return false;
    if (last == b) return true;
    const std::uint32_t from = offsets[b], through = offsets[last];
    return types::cbor::valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, static_cast<std::size_t>(through - from)));
  });
}

bool canonical_list_ranges(const std::vector<std::uint32_t>& offsets, const std::vector<std::int64_t>& items,
                           const std::vector<std::uint8_t>& item_validity, const std::vector<std::uint8_t>& validity,
                           std::uint64_t rows) {
  if (offsets.size() != rows + 1 || offsets.front() != 0) return false;
  if (items.size() != item_validity.size() || items.size() != offsets.back()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (item_validity[i] > 1) return false;
    if (item_validity[i] == 0 && items[i] != 0) return false;
  }
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i + 1] < offsets[i]) return false;
    if (i < validity.size() && validity[i] == 0 && offsets[i + 1] != offsets[i]) return false;
  }
  return true;
}

namespace {

// With `scan` (the column scanned, its sizes holding), its verdicts stand for
// the checks that read the arrays.
Result<void> validate_column(const ResidentRowColumn& c, T type, std::uint64_t rows, const ColumnScan* scan) {
  auto shape = [] {
    return fail(ErrorCode::CorruptStorage, "resident row typed column has an invalid type, payload, or validity shape");
  };
  if (!column_sizes(c, type, rows)) return shape();
  if (!(scan ? scan->validity_01 : bytes_01(c.validity))) return shape();
  if (type == T::Boolean && !(scan ? scan->payload : bytes_01(c.bytes))) return shape();
  if (type == T::String && !(scan ? scan->payload : canonical_utf8_ranges(c.offsets, c.bytes, c.validity, rows)))
    return fail(ErrorCode::CorruptStorage, "resident row string column has an invalid canonical UTF-8 shape");
  if (type == T::List && !canonical_list_ranges(c.offsets, c.ints, c.item_validity, c.validity, rows))
    return fail(ErrorCode::CorruptStorage, "resident row list column has an invalid canonical shape");
  if (type == T::ZonedDateTime && !(scan ? scan->payload : canonical_utf8_ranges(c.offsets, c.bytes, c.validity, rows)))
    return fail(ErrorCode::CorruptStorage,
                "resident row zoned-datetime column has an invalid canonical timezone shape");
  return {};
}

}  // namespace

Result<void> ResidentRowColumn::validate(const ResidentRowColumn& c, ResidentRowValueType type, std::uint64_t rows) {
  const auto scan = scan_column(c, type, rows, nullptr);
  return validate_column(c, type, rows, scan ? &*scan : nullptr);
}

std::vector<std::uint16_t> ResidentRowOperation::operands() const {
  switch (code) {
    case Code::BooleanNot:
    case Code::NumericNegate:
    case Code::BooleanToString:
    case Code::FloatToString:
    case Code::TemporalAddDuration:
    case Code::TemporalAccessor: return {left};
    case Code::BooleanAnd:
    case Code::NumericAdd:
    case Code::NumericSubtract:
    case Code::NumericMultiply:
    case Code::IntegerModulo:
    case Code::StringConcat:
    case Code::StringCoalesce:
    case Code::ListIndex:
    case Code::ListConcat: return {left, right};
    case Code::ListBuild: return elements;
    default: return {};
  }
}

bool ResidentRowProgram::has_literal_input() const noexcept {
  return std::any_of(instructions.begin(), instructions.end(),
                     [](const ResidentRowInstruction& i) { return i.operation.code == Code::Input; });
}

namespace {

Result<void> validate_program(const ResidentRowProgram& program, ResidentRowRegisterCapacities* capacities,
                              const ColumnScans& scans) {
  const auto& instructions = program.instructions;
  if (instructions.empty() || instructions.size() > kResidentRowMaxInstructions)
    return fail(ErrorCode::GpuAdmissionFailure, "resident row program register count is outside its bounded contract");
  // Capacities are computed alongside so the accessor rule can read its
  // operand's zone width; their own failures are reported after every type rule.
  Capacities caps;
  std::optional<types::Error> capacity_error;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    for (std::uint16_t r : instructions[i].operation.operands())
      if (r >= i) return fail(ErrorCode::QueryType, "resident row instruction reads a register before it is defined");
    if (capacity_error) {
      QV_TRY(check_types(program, i, Capacities{}, scans));
    } else {
      QV_TRY(check_types(program, i, caps, scans));
      if (auto r = compute_capacity(program, i, caps, &scans); !r) capacity_error = std::move(r).error();
    }
  }
  if (capacity_error) return fail(std::move(*capacity_error));
  if (capacities) *capacities = std::move(caps);
  return {};
}

}  // namespace

Result<void> ResidentRowProgram::validate(ResidentRowRegisterCapacities* capacities) const {
  return validate_program(*this, capacities, scan_literals(*this, nullptr));
}

Result<std::optional<std::uint64_t>> ResidentRowProgram::list_register_capacity(std::uint64_t reg) const {
  return QV_TRY(capacities_of(*this)).list_at(reg);
}

Result<std::optional<std::uint64_t>> ResidentRowProgram::string_register_capacity(std::uint64_t reg) const {
  return QV_TRY(capacities_of(*this)).string_at(reg);
}

Result<std::optional<std::uint64_t>> ResidentRowProgram::timezone_register_capacity(std::uint64_t reg) const {
  return QV_TRY(capacities_of(*this)).timezone_at(reg);
}

Result<ResidentRowRegisterCapacities> ResidentRowProgram::register_capacities() const { return capacities_of(*this); }

// ---- manifest hash ----

namespace {
constexpr std::uint64_t kLaneMultipliers[4] = {0x100000001b3ULL, 0x9e3779b185ebca87ULL, 0xc2b2ae3d27d4eb4fULL,
                                               0x165667b19e3779f9ULL};
constexpr std::uint64_t kLaneSeeds[4] = {0xd27c2dc79667d204ULL, 0xd1e484a3c234e745ULL, 0x7e2c30de63e6a9c3ULL,
                                         0xad4612135e7ae443ULL};
}  // namespace

StableManifestHash::StableManifestHash() : lanes_{kLaneSeeds[0], kLaneSeeds[1], kLaneSeeds[2], kLaneSeeds[3]} {}

// The four lanes written out one by one: as a loop they stay in memory and
// each byte waits on four stores.
void StableManifestHash::byte(std::uint8_t b) noexcept {
  lanes_[0] = std::rotl((lanes_[0] ^ b) * kLaneMultipliers[0], 11);
  lanes_[1] = std::rotl((lanes_[1] ^ b) * kLaneMultipliers[1], 11);
  lanes_[2] = std::rotl((lanes_[2] ^ b) * kLaneMultipliers[2], 11);
  lanes_[3] = std::rotl((lanes_[3] ^ b) * kLaneMultipliers[3], 11);
}

void StableManifestHash::u16(std::uint16_t v) noexcept {
  byte(static_cast<std::uint8_t>(v));
  byte(static_cast<std::uint8_t>(v >> 8));
}

void StableManifestHash::u64(std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

void StableManifestHash::binding(const ResidentEntityBinding& b) noexcept {
  if (b.kind == ResidentEntityBinding::Kind::Relationship) {
    byte(4);
    u16(b.hop);
    return;
  }
  switch (b.node.kind) {
    case ResidentNodeBinding::Kind::Start: byte(1); break;
    case ResidentNodeBinding::Kind::Intermediate:
      byte(2);
      u16(b.node.index);
      break;
    case ResidentNodeBinding::Kind::End: byte(3); break;
  }
}

std::array<std::uint8_t, 32> StableManifestHash::bytes() const noexcept {
  std::array<std::uint8_t, 32> out{};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 8; ++i) out[8 * k + i] = static_cast<std::uint8_t>(lanes_[k] >> (8 * i));
  return out;
}

namespace {

std::uint8_t operation_tag(Code code) {
  switch (code) {
    case Code::Input: return 12;
    case Code::LoadBoolean: return 1;
    case Code::LoadInteger: return 2;
    case Code::LoadFloat: return 3;
    case Code::LoadString: return 15;
    case Code::LoadDate: return 18;
    case Code::LoadLocalTime: return 19;
    case Code::LoadZonedTime: return 20;
    case Code::LoadLocalDateTime: return 21;
    case Code::LoadZonedDateTime: return 22;
    case Code::LoadList: return 24;
    case Code::ConstBoolean: return 4;
    case Code::ConstInteger: return 5;
    case Code::ConstFloat: return 6;
    case Code::ConstString: return 16;
    case Code::BooleanNot: return 7;
    case Code::BooleanAnd: return 8;
    case Code::NumericAdd: return 9;
    case Code::NumericSubtract: return 13;
    case Code::NumericMultiply: return 10;
    case Code::IntegerModulo: return 14;
    case Code::NumericNegate: return 11;
    case Code::StringConcat: return 17;
    case Code::StringCoalesce: return 31;
    case Code::BooleanToString: return 30;
    case Code::ListBuild: return 25;
    case Code::ListIndex: return 26;
    case Code::ListConcat: return 27;
    case Code::TemporalAddDuration: return 23;
    case Code::TemporalAccessor: return 28;
    case Code::DurationAccessor: return 29;
    case Code::FloatToString: return 32;
  }
  return 0;
}

[[gnu::always_inline]] inline void absorb_column_bytes(StableManifestHash& h, const ResidentRowColumn& c) {
  h.byte(static_cast<std::uint8_t>(c.type));
  h.u64(c.len());
  for (std::uint8_t v : c.validity) h.byte(v);
  auto each_u64 = [&](const auto& values) {
    for (auto v : values) h.u64(static_cast<std::uint64_t>(v));
  };
  auto counted_offsets = [&] {
    h.u64(c.offsets.size());
    each_u64(c.offsets);
  };
  switch (c.type) {
    case T::Boolean:
      for (std::uint8_t v : c.bytes) h.byte(v);
      break;
    case T::Integer:
    case T::Date:
    case T::LocalTime: each_u64(c.ints); break;
    case T::Float:
      for (double f : c.floats) h.u64(std::bit_cast<std::uint64_t>(f));
      break;
    case T::String:
      counted_offsets();
      h.u64(c.bytes.size());
      for (std::uint8_t v : c.bytes) h.byte(v);
      break;
    case T::List:
      counted_offsets();
      h.u64(c.ints.size());
      each_u64(c.ints);
      for (std::uint8_t v : c.item_validity) h.byte(v);
      break;
    case T::ZonedTime:
      each_u64(c.ints);
      for (std::int32_t v : c.offset_seconds) h.u64(static_cast<std::uint32_t>(v));
      break;
    case T::LocalDateTime:
      each_u64(c.ints);
      each_u64(c.nanos);
      break;
    case T::ZonedDateTime:
      each_u64(c.ints);
      each_u64(c.nanos);
      counted_offsets();
      h.u64(c.bytes.size());
      for (std::uint8_t v : c.bytes) h.byte(v);
      break;
  }
}

void absorb_column(StableManifestHash& out, const ResidentRowColumn& c) {
  // A literal column is most of a program's bytes. They go through a local
  // copy of the state: a column byte may alias the lanes of `out`, which
  // would store and reload all four lanes between bytes.
  StableManifestHash h = out;
  absorb_column_bytes(h, c);
  out = h;
}

void absorb_operation(StableManifestHash& h, const ResidentRowOperation& op) {
  h.byte(operation_tag(op.code));
  switch (op.code) {
    case Code::Input: absorb_column(h, op.column); break;
    case Code::LoadBoolean:
    case Code::LoadInteger:
    case Code::LoadFloat:
    case Code::LoadDate:
    case Code::LoadLocalTime:
    case Code::LoadZonedTime:
    case Code::LoadLocalDateTime:
      h.binding(op.binding);
      h.u64(op.property.value);
      break;
    case Code::LoadString:
    case Code::LoadZonedDateTime:
    case Code::LoadList:
      h.binding(op.binding);
      h.u64(op.property.value);
      h.u64(op.capacity);
      break;
    case Code::ConstBoolean: h.byte(op.boolean ? 1 : 0); break;
    case Code::ConstInteger: h.u64(static_cast<std::uint64_t>(op.integer)); break;
    case Code::ConstFloat: h.u64(op.float_bits); break;
    case Code::ConstString:
      h.u64(op.text.size());
      for (char ch : op.text) h.byte(static_cast<std::uint8_t>(ch));
      break;
    case Code::BooleanNot:
    case Code::NumericNegate:
    case Code::BooleanToString:
    case Code::FloatToString: h.u16(op.left); break;
    case Code::ListBuild:
      h.u64(op.elements.size());
      for (std::uint16_t e : op.elements) h.u16(e);
      break;
    case Code::TemporalAddDuration:
      h.u16(op.left);
      h.u64(static_cast<std::uint64_t>(op.months));
      h.u64(static_cast<std::uint64_t>(op.days));
      h.u64(static_cast<std::uint64_t>(op.seconds));
      h.u64(op.duration_nanos);
      break;
    case Code::TemporalAccessor:
      h.u16(op.left);
      h.byte(op.accessor);
      h.u64(op.capacity);
      h.u64(op.zone_rules.size());
      for (std::uint8_t b : op.zone_rules) h.byte(b);
      break;
    case Code::DurationAccessor:
      h.binding(op.binding);
      h.u64(op.property.value);
      h.byte(op.accessor);
      break;
    default:
      h.u16(op.left);
      h.u16(op.right);
      break;
  }
}

}  // namespace

std::optional<ResidentManifestFingerprint> ResidentRowFingerprintMemo::after(std::size_t column,
                                                                             const ResidentManifestFingerprint& before,
                                                                             const ResidentRowColumn& bytes) const {
  std::shared_ptr<const Seen> seen;
  {
    const types::LockGuard lock(mutex_);
    if (column < seen_.size()) seen = seen_[column];
  }
  if (!seen || seen->before != before || !(seen->column == bytes)) return std::nullopt;
  return seen->after;
}

std::shared_ptr<const ResidentRowFingerprintMemo::Seen> ResidentRowFingerprintMemo::kept(std::size_t column) const {
  const types::LockGuard lock(mutex_);
  return column < seen_.size() ? seen_[column] : nullptr;
}

void ResidentRowFingerprintMemo::keep(std::size_t column, const ResidentManifestFingerprint& before,
                                      const ResidentRowColumn& bytes, const ResidentManifestFingerprint& after) {
  auto seen = std::make_shared<const Seen>(Seen{before, after, bytes});
  const types::LockGuard lock(mutex_);
  if (seen_.size() <= column) seen_.resize(column + 1);
  seen_[column] = std::move(seen);
}

namespace {

// With `scans`, a literal column's lanes after are the memo's where its scan
// found the column equal to the memo's copy (the same test as `seen->after`).
Result<ResidentManifestFingerprint> fingerprint_of(
    const ResidentRowProgram& program, const std::vector<ResidentRowSortKey>& sort_keys, std::uint64_t offset,
    std::uint64_t limit, std::uint64_t max_output_rows, const std::vector<std::uint16_t>& projections,
    const std::vector<ResidentExecutionObligation>& instruction_obligations,
    const std::optional<ResidentExecutionObligation>& sort_obligation, const ResidentRowFingerprintMemo* seen,
    const ColumnScans* scans, ResidentRowFingerprintMemo* keep) {
  StableManifestHash h;
  h.u64(program.instructions.size());
  std::size_t literal = 0;
  for (std::size_t i = 0; i < program.instructions.size(); ++i) {
    const ResidentRowInstruction& ins = program.instructions[i];
    h.byte(static_cast<std::uint8_t>(ins.output_type));
    if (ins.operation.code != Code::Input || (!seen && !scans && !keep)) {
      absorb_operation(h, ins.operation);
      continue;
    }
    h.byte(operation_tag(Code::Input));
    const ResidentManifestFingerprint before = h.lanes();
    std::optional<ResidentManifestFingerprint> known;
    if (scans) {
      const auto& scan = (*scans)[i];
      if (scan && scan->same && scan->seen->before == before) known = scan->seen->after;
    } else if (seen) {
      known = seen->after(literal, before, ins.operation.column);
    }
    if (known) {
      h = StableManifestHash(*known);
    } else {
      absorb_column(h, ins.operation.column);
      if (keep) keep->keep(literal, before, ins.operation.column, h.lanes());
    }
    ++literal;
  }
  h.u64(sort_keys.size());
  for (const auto& k : sort_keys) {
    h.u16(k.reg);
    h.byte(k.descending ? 1 : 0);
    h.byte(k.nulls_first ? 1 : 0);
  }
  h.u64(offset);
  h.u64(limit);
  h.u64(max_output_rows);
  h.u64(projections.size());
  for (std::uint16_t p : projections) h.u16(p);
  h.u64(instruction_obligations.size());
  auto absorb_obligation = [&](const ResidentExecutionObligation& o) -> Result<void> {
    h.u64(o.id);
    if (o.scope.kind != ResidentObligationScope::Kind::Expression)
      return fail(ErrorCode::GpuAdmissionFailure, "resident row manifest uses a non-expression generic scope");
    // Kinds are numbered from 1 in the fingerprint (Expression 3, Sort 9).
    h.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(o.kind) + 1));
    h.u16(o.scope.index);
    return {};
  };
  for (const auto& o : instruction_obligations) QV_TRY(absorb_obligation(o));
  if (sort_obligation) QV_TRY(absorb_obligation(*sort_obligation));
  return h.lanes();
}

}  // namespace

Result<ResidentManifestFingerprint> resident_row_manifest_fingerprint(
    const ResidentRowProgram& program, const std::vector<ResidentRowSortKey>& sort_keys, std::uint64_t offset,
    std::uint64_t limit, std::uint64_t max_output_rows, const std::vector<std::uint16_t>& projections,
    const std::vector<ResidentExecutionObligation>& instruction_obligations,
    const std::optional<ResidentExecutionObligation>& sort_obligation, const ResidentRowFingerprintMemo* seen,
    ResidentRowFingerprintMemo* keep) {
  return fingerprint_of(program, sort_keys, offset, limit, max_output_rows, projections, instruction_obligations,
                        sort_obligation, seen, nullptr, keep);
}

Result<ResidentRowProgramManifest> ResidentRowProgramManifest::build(
    const ResidentRowProgram& program, const std::vector<ResidentRowSortKey>& sort_keys, std::uint64_t offset,
    std::uint64_t limit, std::uint64_t max_output_rows, const std::vector<std::uint16_t>& projections,
    std::uint64_t first_obligation_id, ResidentRowFingerprintMemo* keep) {
  QV_TRY(program.validate());
  if (first_obligation_id == 0)
    return fail(ErrorCode::GpuAdmissionFailure, "resident row manifest requires non-zero obligation IDs");
  ResidentRowProgramManifest m;
  const std::uint64_t n = program.instructions.size();
  m.instruction_obligations.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t id = 0;
    if (__builtin_add_overflow(first_obligation_id, i, &id))
      return fail(ErrorCode::GpuAdmissionFailure, "resident row manifest obligation ID overflow");
    m.instruction_obligations.push_back(
        {id, ResidentObligationKind::Expression,
         ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, static_cast<std::uint16_t>(i))});
  }
  std::uint64_t sort_id = 0;
  if (__builtin_add_overflow(first_obligation_id, n, &sort_id))
    return fail(ErrorCode::GpuAdmissionFailure, "resident row sort obligation ID overflow");
  m.sort_obligation = ResidentExecutionObligation{
      sort_id, ResidentObligationKind::Sort,
      ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, static_cast<std::uint16_t>(n))};
  m.fingerprint =
      QV_TRY(resident_row_manifest_fingerprint(program, sort_keys, offset, limit, max_output_rows, projections,
                                               m.instruction_obligations, m.sort_obligation, nullptr, keep));
  return m;
}

Result<void> ResidentRowProgramManifest::validate_shape(std::uint64_t n) const {
  if (instruction_obligations.size() != n)
    return fail(ErrorCode::GpuAdmissionFailure, "resident row manifest does not cover every instruction");
  const auto expression = ResidentObligationScope::Kind::Expression;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& o = instruction_obligations[i];
    bool bad = o.id == 0 || o.kind != ResidentObligationKind::Expression || o.scope.kind != expression ||
               o.scope.index != i || i > 0xFFFF;
    for (std::uint64_t j = 0; j < i && !bad; ++j)
      bad = instruction_obligations[j].id == o.id || instruction_obligations[j].scope == o.scope;
    if (bad)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident row manifest has an invalid or duplicate instruction obligation");
  }
  if (n > 0xFFFF) return fail(ErrorCode::GpuAdmissionFailure, "resident row sort scope exceeds u16");
  bool bad = !sort_obligation || sort_obligation->id == 0 || sort_obligation->kind != ResidentObligationKind::Sort ||
             sort_obligation->scope.kind != expression || sort_obligation->scope.index != n;
  for (const auto& o : instruction_obligations) {
    if (bad) break;
    bad = o.id == sort_obligation->id || o.scope == sort_obligation->scope;
  }
  if (bad)
    return fail(ErrorCode::GpuAdmissionFailure, "resident row manifest has an invalid or duplicate sort obligation");
  return {};
}

std::vector<ResidentExecutionObligation> ResidentRowProgramManifest::obligations() const {
  std::vector<ResidentExecutionObligation> all = instruction_obligations;
  if (sort_obligation) all.push_back(*sort_obligation);
  return all;
}

// ---- requests ----

namespace {
struct HopCounts {
  std::uint64_t n = 0;  // node hops
  std::uint64_t m = 0;  // relationship columns
};
HopCounts hop_counts(const ResidentNodePipelineRequest& p) {
  HopCounts h;
  h.n = p.hop_count();
  h.m = h.n + (p.correlated_optional ? 1 : 0);
  return h;
}
}  // namespace

Result<void> validate_row_binding(const ResidentNodePipelineRequest& pipeline, const ResidentEntityBinding& binding) {
  const HopCounts h = hop_counts(pipeline);
  if (binding.kind == ResidentEntityBinding::Kind::Relationship) {
    if (binding.hop >= h.m)
      return fail(ErrorCode::QueryType, "resident row program names an absent relationship binding");
    return {};
  }
  switch (binding.node.kind) {
    case ResidentNodeBinding::Kind::Start: return {};
    case ResidentNodeBinding::Kind::Intermediate:
      if (h.n == 0 || binding.node.index >= h.n - 1)
        return fail(ErrorCode::QueryType, "resident row program names an absent intermediate-node binding");
      return {};
    case ResidentNodeBinding::Kind::End:
      if (h.n == 0) return fail(ErrorCode::QueryType, "resident row program names an absent end-node binding");
      return {};
  }
  return {};
}

Result<const std::vector<std::uint32_t>*> row_binding_rows(const ResidentNodePipelineResult& base,
                                                           const ResidentEntityBinding& binding) {
  auto absent = [] {
    return fail(ErrorCode::CorruptStorage, "resident row input omitted a referenced graph binding column");
  };
  if (binding.kind == ResidentEntityBinding::Kind::Relationship) {
    if (binding.hop < base.relationship_rows.size()) return &base.relationship_rows[binding.hop];
    if (binding.hop == base.relationship_rows.size()) return &base.final_relationship_rows;
    return absent();
  }
  switch (binding.node.kind) {
    case ResidentNodeBinding::Kind::Start: return &base.start_rows;
    case ResidentNodeBinding::Kind::Intermediate:
      if (binding.node.index < base.intermediate_rows.size()) return &base.intermediate_rows[binding.node.index];
      return absent();
    case ResidentNodeBinding::Kind::End: return &base.end_rows;
  }
  return absent();
}

Result<void> validate_base_rows(const ResidentRowProgramRequest& request, const ResidentNodePipelineResult& base,
                                std::uint64_t rows) {
  auto misaligned = [] { return fail(ErrorCode::CorruptStorage, "resident row graph column is absent or misaligned"); };
  if (request.program.has_literal_input()) {
    if (!base.start_rows.empty() || !base.intermediate_rows.empty() || !base.relationship_rows.empty() ||
        !base.final_relationship_rows.empty() || !base.end_rows.empty() || !base.integer_projections.empty() ||
        !base.property_null_projections.empty() || !base.value_matrix_left.empty() ||
        !base.value_matrix_right.empty() || base.mutation)
      return fail(ErrorCode::CorruptStorage, "resident scalar row source published an unexpected graph column");
    return {};
  }
  const HopCounts h = hop_counts(request.pipeline);
  if (base.start_rows.size() != rows) return misaligned();
  const std::uint64_t inner = h.n > 0 ? h.n - 1 : 0, rels = h.m > 0 ? h.m - 1 : 0;
  auto aligned = [rows](const std::vector<std::vector<std::uint32_t>>& cols, std::uint64_t count) {
    return cols.size() == count &&
           std::all_of(cols.begin(), cols.end(), [rows](const auto& c) { return c.size() == rows; });
  };
  if (!aligned(base.intermediate_rows, inner) || !aligned(base.relationship_rows, rels))
    return fail(ErrorCode::CorruptStorage, "resident row intermediate graph columns are misaligned");
  if (base.end_rows.size() != (h.n == 0 ? 0 : rows)) return misaligned();
  if (base.final_relationship_rows.size() != (h.m == 0 ? 0 : rows)) return misaligned();
  if (!base.integer_projections.empty() || !base.property_null_projections.empty())
    return fail(ErrorCode::CorruptStorage, "wrapped resident row input crossed an obsolete projection boundary");
  const std::uint64_t matrix = request.pipeline.value_matrix ? rows : 0;
  if (base.value_matrix_left.size() != matrix || base.value_matrix_right.size() != matrix) return misaligned();
  if (base.mutation.has_value() != request.pipeline.mutation.has_value())
    return fail(ErrorCode::CorruptStorage, "wrapped resident row input changed mutation-result presence");
  return {};
}

Result<std::pair<bool, std::uint64_t>> ResidentRowProgramRequest::scalar_input_rows() const {
  std::optional<std::uint64_t> rows;
  for (const auto& ins : program.instructions) {
    if (ins.operation.code != Code::Input) continue;
    const std::uint64_t n = ins.operation.column.len();
    if (rows && *rows != n)
      return fail(ErrorCode::GpuAdmissionFailure, "resident typed input columns have different cardinalities");
    rows = n;
  }
  return std::pair<bool, std::uint64_t>{rows.has_value(), rows.value_or(0)};
}

Result<void> ResidentRowProgramRequest::validate(ResidentRowRegisterCapacities* capacities) const {
  auto admission = [](const char* m) -> Result<void> { return fail(ErrorCode::GpuAdmissionFailure, m); };
  if (execution == ResidentExecutionId{}) return admission("resident row program requires a non-zero execution ID");
  if (project != pipeline.project)
    return admission("resident row program and wrapped pipeline name different projects");
  // Written only once the whole request is known valid.
  ResidentRowRegisterCapacities caps;
  // Each literal column read once for its checks, its widest range and its
  // comparison with the memo's copy.
  const ColumnScans scans = scan_literals(program, fingerprint_memo.memo.get());
  QV_TRY(validate_program(program, capacities ? &caps : nullptr, scans));
  const auto [literal, literal_rows] = QV_TRY(scalar_input_rows());
  QV_TRY(pipeline.validate_mutation());
  if (pipeline.mutation) return admission("resident mutation programs are not native on this backend");
  if (!pipeline.orders.empty() || pipeline.offset != 0 || pipeline.limit != kResidentNoLimit)
    return admission("wrapped resident pipeline must leave ordering, offset, and limit to the row program");
  if (!pipeline.integer_projections.empty() || !pipeline.property_null_projections.empty())
    return admission("wrapped resident pipeline must leave typed projection to the row program");
  if (literal) {
    const auto& p = pipeline;
    if (!p.labels.empty() || p.initial_optional || p.expansion || !p.continuations.empty() || p.correlated_optional ||
        p.relationship_null_filter || !p.predicates.empty() || !p.property_filters.empty() || p.value_matrix ||
        p.mutation || p.max_output_rows != literal_rows)
      return admission("resident typed literal input has a non-empty graph source descriptor");
    for (const auto& ins : program.instructions)
      if (ins.operation.reads_graph())
        return admission("resident typed literal input cannot be mixed with graph-property loads");
  }
  if (sort_keys.size() > kResidentRowMaxSortKeys)
    return admission("resident row sort-key count exceeds its bounded contract");
  if (projections.size() > kResidentRowMaxProjections)
    return admission("resident row projection count exceeds its bounded contract");
  const std::size_t n = program.instructions.size();
  for (const auto& k : sort_keys)
    if (k.reg >= n) return fail(ErrorCode::QueryType, "resident row sort key names an absent register");
  for (std::uint16_t p : projections)
    if (p >= n) return fail(ErrorCode::QueryType, "resident row projection names an absent register");
  for (const auto& ins : program.instructions)
    if (ins.operation.reads_graph()) QV_TRY(validate_row_binding(pipeline, ins.operation.binding));
  QV_TRY(manifest.validate_shape(n));
  const auto fingerprint = QV_TRY(fingerprint_of(program, sort_keys, offset, limit, max_output_rows, projections,
                                                 manifest.instruction_obligations, manifest.sort_obligation,
                                                 fingerprint_memo.memo.get(), &scans, fingerprint_memo.memo.get()));
  if (fingerprint != manifest.fingerprint)
    return admission("resident row manifest fingerprint does not match its immutable program");
  if (capacities) *capacities = std::move(caps);
  return {};
}

std::uint64_t ResidentRowProgramRequest::take(std::uint64_t input_rows) const noexcept {
  const std::uint64_t remaining = offset >= input_rows ? 0 : input_rows - offset;
  return std::min(limit, remaining);
}

Result<std::uint64_t> ResidentRowProgramRequest::scratch_bytes(std::uint64_t a) const {
  Capacities caps;
  QV_TRY(validate(&caps));
  return scratch_bytes_of_validated(a, caps);
}

Result<std::uint64_t> ResidentRowProgramRequest::scratch_bytes_of_validated(std::uint64_t a) const {
  return scratch_bytes_of_validated(a, QV_TRY(capacities_of(program)));
}

Result<std::uint64_t> ResidentRowProgramRequest::scratch_bytes_of_validated(std::uint64_t a,
                                                                            const Capacities& caps) const {
  if (a > pipeline.max_output_rows)
    return fail(ErrorCode::CorruptStorage, "wrapped resident pipeline returned more rows than admitted");
  const std::uint64_t d = take(a);
  if (d > max_output_rows)
    return fail(ErrorCode::ResultBudgetExceeded, "resident row program result exceeds its output budget");
  std::uint64_t width = 0;
  if (!program.has_literal_input()) {
    std::uint64_t words = 1;
    words = QV_TRY(add_checked(words, QV_TRY(mul_checked(2, pipeline.hop_count()))));
    words += pipeline.correlated_optional ? 1 : 0;
    words += pipeline.value_matrix ? 2 : 0;
    width = QV_TRY(mul_checked(4, words));
  }
  auto variable = [&](std::size_t r, bool projected) -> Result<std::uint64_t> {
    const T t = program.instructions[r].output_type;
    if (t == T::List) {
      if (!caps.list[r])
        return fail(ErrorCode::Internal,
                    projected ? "resident projected list capacity disappeared" : "resident list capacity disappeared");
      return mul_checked(9, *caps.list[r]);
    }
    if (t == T::ZonedDateTime) {
      if (!caps.timezone[r])
        return fail(ErrorCode::Internal, projected ? "resident projected timezone capacity disappeared"
                                                   : "resident timezone capacity disappeared");
      return *caps.timezone[r];
    }
    if (t == T::String) {
      if (!caps.string[r])
        return fail(ErrorCode::Internal, projected ? "resident projected string capacity disappeared"
                                                   : "resident string capacity disappeared");
      return *caps.string[r];
    }
    return std::uint64_t{0};
  };
  std::uint64_t reg_file = 0, var = 0;
  for (std::size_t r = 0; r < program.instructions.size(); ++r) {
    reg_file = QV_TRY(add_checked(reg_file, resident_row_type_width(program.instructions[r].output_type) + 1));
    var = QV_TRY(add_checked(var, QV_TRY(variable(r, false))));
  }
  std::uint64_t proj = 0, proj_var = 0;
  for (std::uint16_t r : projections) {
    proj = QV_TRY(add_checked(proj, resident_row_type_width(program.instructions[r].output_type) + 1));
    proj_var = QV_TRY(add_checked(proj_var, QV_TRY(variable(r, true))));
  }
  const std::uint64_t receipts = manifest.instruction_obligations.size() + (manifest.sort_obligation ? 1 : 0);
  std::uint64_t per_input = QV_TRY(add_checked(QV_TRY(add_checked(reg_file, width)), QV_TRY(add_checked(var, 8))));
  std::uint64_t per_output = QV_TRY(add_checked(QV_TRY(add_checked(width, proj)), proj_var));
  std::uint64_t total = QV_TRY(mul_checked(a, per_input));
  total = QV_TRY(add_checked(total, QV_TRY(mul_checked(d, per_output))));
  return add_checked(total, QV_TRY(mul_checked(56, receipts)));
}

// ---- results ----

Result<ResidentRowProgramResult> ResidentRowProgramResult::validate(ResidentRowProgramResultParts parts,
                                                                    const ResidentRowProgramRequest& request,
                                                                    BackendKind backend) {
  auto corrupt = [](const char* m) { return fail(ErrorCode::CorruptStorage, m); };
  Capacities caps;
  QV_TRY(request.validate(&caps));
  if (parts.project != request.project || parts.execution != request.execution ||
      parts.expected_bookmark != request.expected_bookmark ||
      parts.expected_graph_revision != request.expected_graph_revision ||
      parts.expected_layout_version != request.expected_layout_version ||
      parts.manifest_fingerprint != request.manifest.fingerprint)
    return corrupt("resident row result belongs to a different execution, manifest, or graph image");
  if (parts.input_rows > request.pipeline.max_output_rows)
    return corrupt("wrapped resident pipeline returned more rows than admitted");
  const std::uint64_t take = request.take(parts.input_rows);
  if (take > request.max_output_rows)
    return fail(ErrorCode::ResultBudgetExceeded, "resident row program result exceeds its output budget");
  if (parts.source_positions.size() != take)
    return corrupt("resident row result has an invalid source-position cardinality");
  {
    std::vector<std::uint64_t> sorted = parts.source_positions;
    std::sort(sorted.begin(), sorted.end());
    if ((!sorted.empty() && sorted.back() >= parts.input_rows) ||
        std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      return corrupt("resident row result has an invalid or duplicate source position");
  }
  if (request.sort_keys.empty()) {
    for (std::uint64_t i = 0; i < take; ++i)
      if (parts.source_positions[i] != request.offset + i)
        return corrupt("unsorted resident row result does not preserve stable input order");
  }
  QV_TRY(validate_base_rows(request, parts.base, take));
  if (parts.projections.size() != request.projections.size())
    return corrupt("resident row result omitted a selected projection register");
  for (std::size_t i = 0; i < request.projections.size(); ++i) {
    const std::uint16_t r = request.projections[i];
    if (r >= request.program.instructions.size())
      return fail(ErrorCode::Internal, "validated row projection register disappeared");
    const auto& projected = parts.projections[i];
    if (projected.reg != r) return corrupt("resident row projections are not in the selected register order");
    const T type = request.program.instructions[r].output_type;
    QV_TRY(ResidentRowColumn::validate(projected.column, type, take));
    if (type == T::List) {
      const auto cap = caps.list_at(r);
      if (!cap) return fail(ErrorCode::Internal, "validated projected list capacity disappeared");
      if (projected.column.type != T::List)
        return fail(ErrorCode::Internal, "validated list projection changed physical type");
      for (std::uint64_t row = 0; row < take; ++row)
        if (projected.column.range_length(row) > *cap)
          return corrupt("resident row list projection exceeds its admitted element capacity");
    }
    if (type == T::ZonedDateTime) {
      const auto cap = caps.timezone_at(r);
      if (!cap) return fail(ErrorCode::Internal, "validated projected timezone capacity disappeared");
      if (projected.column.type != T::ZonedDateTime)
        return fail(ErrorCode::Internal, "validated zoned-datetime projection changed physical type");
      for (std::uint64_t row = 0; row < take; ++row)
        if (projected.column.range_length(row) > *cap)
          return corrupt("resident row zoned-datetime projection exceeds its admitted timezone width");
    }
  }
  if (parts.scratch_bytes != QV_TRY(request.scratch_bytes_of_validated(parts.input_rows, caps)))
    return corrupt("resident row result reports an invalid scratch shape");
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  if (backend == BackendKind::Cpu) {
    completion = ResidentDeviceCompletion::CpuReference;
  } else if (backend == BackendKind::Metal) {
    completion = ResidentDeviceCompletion::Metal;
  } else {
    return fail(ErrorCode::GpuAdmissionFailure,
                "selected backend has no validated resident row-program completion kind");
  }
  const auto expected = request.manifest.obligations();
  if (parts.receipts.size() != expected.size())
    return corrupt("resident row result omitted an execution obligation receipt");
  std::vector<std::optional<ResidentExecutionReceipt>> slots(expected.size());
  for (auto& receipt : parts.receipts) {
    if (receipt.execution != request.execution || receipt.completion != completion)
      return corrupt("resident row receipt has invalid execution or completion provenance");
    const auto at = std::find(expected.begin(), expected.end(), receipt.obligation);
    if (at == expected.end()) return corrupt("resident row receipt set contains an unexpected obligation");
    auto& slot = slots[static_cast<std::size_t>(at - expected.begin())];
    if (slot) return corrupt("resident row receipt set contains a duplicate obligation");
    slot = receipt;
  }
  std::vector<ResidentExecutionReceipt> ordered;
  ordered.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) return corrupt("resident row receipt set is incomplete");
    const bool sort = request.manifest.sort_obligation && i + 1 == slots.size();
    if (slots[i]->input_cardinality != parts.input_rows ||
        slots[i]->output_cardinality != (sort ? take : parts.input_rows))
      return corrupt("resident row receipt has an impossible instruction or sort cardinality");
    ordered.push_back(*slots[i]);
  }
  parts.receipts = std::move(ordered);
  return ResidentRowProgramResult{std::move(parts)};
}

std::string debug_string(ResidentRowValueType v) {
  static constexpr const char* names[] = {"?",         "Boolean",   "Integer",       "Float",         "String", "Date",
                                          "LocalTime", "ZonedTime", "LocalDateTime", "ZonedDateTime", "List"};
  const auto code = static_cast<std::uint8_t>(v);
  return code <= 10 ? names[code] : "?";
}

}  // namespace qv::execution
