// Node and group pipelines on the CPU backend: the reference every device
// pipeline must equal row for row. Scratch is admitted once from the
// request's worst case; the loops reuse their buffers.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_group_fused.h"
#include "execution/cpu/cpu_keyed_nodes.h"
#include "execution/backend/resident_start_key.h"
#include "execution/cpu/cpu_mutation.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/cpu/cpu_pipeline_readers.h"
#include "execution/backend/resident_walk_bound.h"
#include "execution/cpu/cpu_top_k.h"
#include "execution/result/order.h"
#include "execution/result/value.h"
#include "graph/columns/typed_column.h"
#include "types/saturating.h"
#include "execution/result/number_compare.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

namespace {

constexpr std::uint64_t kRowStride = 4096;

types::Error error_of(ErrorCode code, std::string_view message) { return types::Error(code, std::string(message)); }

types::Error absent_binding() {
  return error_of(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
}

// The path row stream: node columns then relationship columns, all of one
// length.
struct Stream {
  std::vector<std::vector<std::uint32_t>> nodes;
  std::vector<std::vector<std::uint32_t>> rels;
  std::uint64_t rows() const noexcept { return nodes.empty() ? 0 : nodes[0].size(); }
};

const std::vector<std::uint32_t>* bound_column(const Stream& s, const ResidentNodeBinding& b) {
  switch (b.kind) {
    case ResidentNodeBinding::Kind::Start: return s.nodes.empty() ? nullptr : &s.nodes[0];
    case ResidentNodeBinding::Kind::Intermediate:
      return std::uint64_t{b.index} + 1 < s.nodes.size() ? &s.nodes[b.index + 1] : nullptr;
    case ResidentNodeBinding::Kind::End: return s.nodes.size() >= 2 ? &s.nodes.back() : nullptr;
  }
  return nullptr;
}

// Replaces every column by its values at `positions`, in order.
Result<void> select_pipeline_rows(Stream& s, std::span<const std::uint32_t> positions,
                                  std::vector<std::uint32_t>& buffer) {
  const auto inconsistent = [] {
    return types::fail(ErrorCode::CorruptStorage, "resident pipeline binding columns have inconsistent lengths");
  };
  if (s.nodes.empty()) return inconsistent();
  const std::uint64_t n = s.nodes[0].size();
  for (const auto& c : s.nodes)
    if (c.size() != n) return inconsistent();
  for (const auto& c : s.rels)
    if (c.size() != n) return inconsistent();
  for (std::uint32_t p : positions)
    if (p >= n) return inconsistent();
  const auto gather = [&](std::vector<std::uint32_t>& column) {
    buffer.resize(positions.size());
    const std::uint32_t* from = column.data();
    std::uint32_t* to = buffer.data();
    for (std::size_t i = 0; i < positions.size(); ++i) to[i] = from[positions[i]];
    column.swap(buffer);
  };
  for (auto& c : s.nodes) gather(c);
  for (auto& c : s.rels) gather(c);
  return {};
}

Result<void> select_value_matrix_indices(std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& right,
                                         std::span<const std::uint32_t> positions, std::vector<std::uint32_t>& buffer) {
  if (left.size() != right.size())
    return types::fail(ErrorCode::CorruptStorage, "resident value matrix columns have inconsistent lengths");
  for (std::uint32_t p : positions)
    if (p >= left.size())
      return types::fail(ErrorCode::CorruptStorage, "resident value matrix columns have inconsistent lengths");
  for (auto* column : {&left, &right}) {
    buffer.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) buffer[i] = (*column)[positions[i]];
    column->swap(buffer);
  }
  return {};
}

Result<void> bump(std::uint64_t& counter, std::string_view overflow) {
  if (counter == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, std::string(overflow));
  ++counter;
  return {};
}

std::vector<std::uint64_t> type_words(const std::vector<types::RelationshipTypeId>& types) {
  std::vector<std::uint64_t> out;
  out.reserve(types.size());
  for (const auto& t : types) out.push_back(t.value);
  return out;
}

// Everything one call shares: the resident, its bound, the buffers.
struct Run {
  Run(const ResidentReference& resident, const ResidentNodePipelineRequest& q, const types::CancellationToken& token)
      : r(resident), request(q), cancel(token) {}
  const ResidentReference& r;
  const ResidentNodePipelineRequest& request;
  const types::CancellationToken& cancel;
  std::uint64_t bound = 0;
  Stream stream;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counters;  // filter stages: (in, passed)
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> buffer;
  std::vector<std::uint32_t> matrix_left, matrix_right;
  bool has_matrix = false;
  std::vector<std::uint8_t> joined_filters;  // by property filter: 1 where the start pass applied it
  // The start candidates found otherwise than by a scan (by id), ascending.
  const std::vector<std::uint32_t>* given_starts = nullptr;
  // Where the start rows and projected columns come from, when kept
  // between runs.
  CpuScratchPool* scratch = nullptr;
  // The node rows the start scan reads: [range_begin, range_end).
  std::uint64_t range_begin = 0;
  std::uint64_t range_end = UINT64_MAX;
  bool ranged() const noexcept { return range_end != UINT64_MAX; }

  Result<void> poll() const {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    return {};
  }
};

// ---------------------------------------------------------------------------
// Start selection

// A text test of the start node read through the dictionary ids of a typed
// column: each id's verdict is worked out once, when a row first has it.
struct StartTextTest {
  const ResidentPropertyFilterInstruction::CompareString* test = nullptr;
  StringReader reader;
  std::vector<std::uint8_t> verdicts;  // by id: 0 not yet known, else the register byte
  std::string hold;

  // The register byte for the row; none where the row loop would report an
  // error.
  std::optional<std::uint8_t> value(std::uint32_t row) {
    auto id = reader.id(row);
    if (!id) return std::nullopt;
    if (!*id) return kFilterNull;
    const std::uint32_t k = **id;
    if (k < verdicts.size() && verdicts[k] != 0) return verdicts[k];
    auto text = reader.read(row, hold);
    if (!text || !*text) return std::nullopt;
    if (k >= verdicts.size()) verdicts.resize(std::max<std::size_t>(std::size_t{k} + 1, verdicts.size() * 2), 0);
    verdicts[k] = cpu_string_predicate(**text, test->operation, *test->operand);
    return verdicts[k];
  }
};

// The tests of a program that is nothing but a conjunction of text,
// number and Boolean tests on the start node, each over a column read
// directly; none for any other program.
struct StartTests {
  std::vector<StartTextTest> texts;
  std::vector<ScalarTestReader> scalars;  // tested a block at a time
};

std::optional<StartTests> start_tests(const ResidentReference& r, const ResidentPropertyFilterProgram& program) {
  using I = ResidentPropertyFilterInstruction;
  const std::size_t n = program.instructions.size();
  if (n == 0 || program.output + std::size_t{1} != n) return std::nullopt;
  StartTests tests;
  const auto scalar = [&](const auto& c) {
    if (c.binding.kind != ResidentNodeBinding::Kind::Start) return false;
    ScalarTestReader reader;
    reader.build(r, c);
    if (!reader.direct()) return false;
    tests.scalars.push_back(std::move(reader));
    return true;
  };
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::uint16_t> stack{program.output};
  while (!stack.empty()) {
    const std::uint16_t k = stack.back();
    stack.pop_back();
    if (k >= n || reached[k] != 0) return std::nullopt;
    reached[k] = 1;
    const auto& ins = program.instructions[k].instruction;
    if (const auto* a = std::get_if<I::And>(&ins)) {
      stack.push_back(a->left);
      stack.push_back(a->right);
    } else if (const auto* c = std::get_if<I::CompareString>(&ins)) {
      if (c->binding.kind != ResidentNodeBinding::Kind::Start || !c->operand) return std::nullopt;
      StartTextTest t;
      t.test = c;
      t.reader.build(r, c->property);
      if (!t.reader.direct()) return std::nullopt;
      tests.texts.push_back(std::move(t));
    } else if (const auto* f = std::get_if<I::CompareNumber>(&ins)) {
      if (!scalar(*f)) return std::nullopt;
    } else if (const auto* b = std::get_if<I::CompareBoolean>(&ins)) {
      if (!scalar(*b)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Every instruction counts toward the answer.
  if (std::find(reached.begin(), reached.end(), 0) != reached.end()) return std::nullopt;
  return tests;
}

// The start predicates over base columns in one pass of 64-row blocks: each
// block's rows are tested by the predicate that passed fewest rows of a
// sample first, and by the next only while some row still passes. The
// image's visibility bitmap decides first, a word a block; without one the
// survivors' visibility is asked last. None where some block holds a row the column
// passes cannot answer (the row loop then reports it).
Result<std::optional<std::vector<std::uint32_t>>> fused_start(Run& run,
                                                              std::span<const ResidentI64Predicate* const> predicates,
                                                              std::span<StartTextTest> texts,
                                                              std::span<const ScalarTestReader> scalars,
                                                              const NodeVisibility& seen) {
  using Out = std::optional<std::vector<std::uint32_t>>;
  const std::uint64_t rows = run.r.node_count;
  if (rows > UINT32_MAX) return Out();
  std::vector<IntegerReader> readers(predicates.size());
  for (std::size_t j = 0; j < predicates.size(); ++j) {
    readers[j].build(run.r, predicates[j]->property);
    if (!readers[j].direct()) return Out();
  }
  const std::uint64_t blocks = (rows + 63) / 64;
  // Tests 0 .. k-1 are the integer predicates, the number and Boolean
  // tests follow.
  const auto test = [&](std::size_t j, std::uint64_t w) {
    if (j >= readers.size()) return scalars[j - readers.size()].block(w, rows);
    return readers[j].block(w, rows, predicates[j]->operation, predicates[j]->operand);
  };
  const std::size_t tests = readers.size() + scalars.size();
  // A few blocks spread over the rows estimate what each predicate keeps.
  constexpr std::uint64_t kSample = 16;
  std::vector<std::pair<std::uint64_t, std::size_t>> passed;  // (sampled rows kept, predicate)
  for (std::size_t j = 0; j < tests; ++j) {
    std::uint64_t kept = 0;
    for (std::uint64_t s = 0; s < std::min(kSample, blocks); ++s) {
      const std::optional<std::uint64_t> bits = test(j, s * blocks / std::min(kSample, blocks));
      if (!bits) return Out();
      kept += static_cast<std::uint64_t>(std::popcount(*bits));
    }
    passed.emplace_back(kept, j);
  }
  std::stable_sort(passed.begin(), passed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  for (const auto& [kept, j] : passed) order.push_back(j);
  std::vector<std::uint32_t> out;
  const std::uint64_t sampled = std::min(kSample, blocks) * 64;
  // The blocks of the scanned range, its rows alone.
  const std::uint64_t begin = std::min(run.range_begin, rows), end = std::min(run.range_end, rows);
  const std::uint64_t first_block = begin / 64, end_block = (end + 63) / 64;
  const auto in_range = [&](std::uint64_t w) {
    std::uint64_t bits = ~std::uint64_t{0};
    if (w == begin / 64 && begin % 64 != 0) bits &= ~std::uint64_t{0} << (begin % 64);
    if (w == end / 64 && end % 64 != 0) bits &= (std::uint64_t{1} << (end % 64)) - 1;
    return bits;
  };
  if (!passed.empty() && blocks > 0)
    out.reserve(std::min<std::uint64_t>(end - begin, passed.front().first * (end - begin) / sampled + 64));
  const NodeVisibilityBits* visible = seen.bits();
  for (std::uint64_t w = first_block; w < end_block; ++w) {
    if (w % (kRowStride / 64) == 0) QV_CHECK(run.poll());
    std::uint64_t bits = (visible != nullptr ? visible->word(w) : ~std::uint64_t{0}) & in_range(w);
    if (bits == 0) continue;
    for (std::size_t j : order) {
      const std::optional<std::uint64_t> b = test(j, w);
      if (!b) return Out();
      bits &= *b;
      if (bits == 0) break;
    }
    if (order.empty() && w * 64 + 64 > rows) bits &= (std::uint64_t{1} << (rows - w * 64)) - 1;
    if (bits == 0) continue;
    // Written always, counted only when kept: no branch on the verdict.
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(std::popcount(bits)));
    std::size_t kept = base;
    for (; bits != 0; bits &= bits - 1) {
      const auto row = static_cast<std::uint32_t>(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
      bool keep = visible != nullptr || seen.visible(row);
      // Every text test of a visible row is read, as the row loop reads them.
      if (keep) {
        for (StartTextTest& t : texts) {
          const std::optional<std::uint8_t> v = t.value(row);
          if (!v) return Out();
          keep = keep && *v == kFilterTrue;
        }
      }
      out[kept] = row;
      kept += keep ? 1 : 0;
    }
    out.resize(kept);
  }
  return Out(std::move(out));
}

Result<void> select_start(Run& run) {
  const ResidentReference& r = run.r;
  const ResidentNodePipelineRequest& q = run.request;
  const std::uint8_t layers = q.layers.bits;
  std::vector<const ResidentI64Predicate*> start_predicates;
  for (const auto& p : q.predicates)
    if (p.binding.kind == ResidentNodeBinding::Kind::Start) start_predicates.push_back(&p);
  const bool given = run.given_starts != nullptr;
  const bool fast = !given && !q.mutation && !q.initial_optional && !start_predicates.empty();
  std::vector<std::uint32_t> candidates;
  std::size_t first_remaining = 0;
  // Programs of text tests on the start node join the start pass; the row
  // loop then skips them.
  std::vector<StartTextTest> texts;
  std::vector<ScalarTestReader> scalars;
  std::vector<std::uint8_t> joined(q.property_filters.size(), 0);
  if (!given && !q.mutation && !q.initial_optional) {
    for (std::size_t f = 0; f < q.property_filters.size(); ++f) {
      if (!q.property_filters[f].validate()) continue;
      if (auto tests = start_tests(r, q.property_filters[f])) {
        for (StartTextTest& t : tests->texts) texts.push_back(std::move(t));
        for (ScalarTestReader& t : tests->scalars) scalars.push_back(std::move(t));
        joined[f] = 1;
      }
    }
  }
  std::optional<std::vector<std::uint32_t>> indexed;
  if (fast && !run.ranged() && start_predicates[0]->operation == CompareOp::Eq)
    indexed = QV_TRY(cpu_indexed_node_i64_eq(r, std::span<const types::LabelId>(q.labels),
                                             start_predicates[0]->property, start_predicates[0]->operand));
  if (!indexed && (fast || !texts.empty() || !scalars.empty())) {
    NodeVisibility seen;
    QV_CHECK(seen.build_all(r, q.labels, layers, run.cancel));
    if (auto fused = QV_TRY(fused_start(run, start_predicates, texts, scalars, seen))) {
      run.stream.nodes.clear();
      run.stream.rels.clear();
      run.stream.nodes.push_back(std::move(*fused));
      run.joined_filters = std::move(joined);
      QV_CHECK(q.mutation_filter_stages());
      return {};
    }
  }
  if (run.ranged()) {
    // The visible rows of the range; every start predicate then tests them.
    NodeVisibility visible;
    visible.build(r, q.labels, layers);
    const std::uint64_t end = std::min<std::uint64_t>(run.range_end, r.node_count);
    for (std::uint64_t row = run.range_begin; row < end; ++row) {
      if (row % kRowStride == 0) QV_CHECK(run.poll());
      if (visible.visible(static_cast<std::uint32_t>(row))) candidates.push_back(static_cast<std::uint32_t>(row));
    }
  } else if (fast) {
    if (indexed) candidates = std::move(*indexed);
    else {
      const ResidentI64Predicate& first = *start_predicates[0];
      candidates = QV_TRY(cpu_filter_node_i64(r, first.property, first.operation, first.operand, run.cancel));
    }
    first_remaining = 1;
  } else if (given) {
    for (std::uint32_t row : *run.given_starts)
      if (row < r.node_count && r.node_is_visible(row, q.labels, layers)) candidates.push_back(row);
  } else {
    if (run.scratch != nullptr) candidates = run.scratch->take_empty<std::uint32_t>(r.node_count);
    QV_CHECK(cpu_scan_nodes_into(r, std::span<const types::LabelId>(q.labels), q.layers, run.cancel, candidates));
  }
  // The remaining start predicates, then (after the column filter, which
  // reads no labels or layers) visibility; a read error counts only for a
  // node the pattern can see.
  NodeVisibility seen;
  seen.build(r, q.labels, layers);
  const bool tested_visible = fast && !run.ranged();
  std::vector<IntegerReader> readers(start_predicates.size() - std::min(first_remaining, start_predicates.size()));
  for (std::size_t j = 0; j < readers.size(); ++j) readers[j].build(r, start_predicates[first_remaining + j]->property);
  // Over base columns the predicates run one at a time over the candidates
  // (the survivors of one are the input of the next); a predicate whose
  // column cannot be read so, and those after it, run in the row loop below.
  std::size_t selected = 0;
  for (; selected < readers.size() && readers[selected].direct(); ++selected) {
    const ResidentI64Predicate& p = *start_predicates[first_remaining + selected];
    run.buffer.clear();
    bool whole = true;
    for (std::size_t at = 0; at < candidates.size() && whole; at += kRowStride) {
      QV_CHECK(run.poll());
      const std::span<const std::uint32_t> chunk(candidates.data() + at,
                                                 std::min<std::size_t>(kRowStride, candidates.size() - at));
      whole = readers[selected].select(chunk, p.operation, p.operand, run.buffer);
    }
    if (!whole) break;
    candidates.swap(run.buffer);
  }
  if (selected < readers.size() || tested_visible) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i % kRowStride == 0) QV_CHECK(run.poll());
      const std::uint32_t row = candidates[i];
      bool keep = true;
      for (std::size_t j = selected; j < readers.size() && keep; ++j) {
        const ResidentI64Predicate& p = *start_predicates[first_remaining + j];
        std::int64_t v = 0;
        const IntegerReader::Status st = readers[j].read(row, v);
        if (st == IntegerReader::Present) {
          keep = compare_i64(v, p.operation, p.operand);
        } else if (st == IntegerReader::Absent) {
          keep = false;
        } else {
          if (seen.visible(row)) return types::fail(IntegerReader::error(st));
          keep = false;
        }
      }
      if (keep && tested_visible) keep = seen.visible(row);
      if (keep) candidates[kept++] = row;
    }
    candidates.resize(kept);
  }
  if (q.initial_optional && q.hop_count() == 0 && candidates.empty()) candidates.push_back(kNullRow);
  run.stream.nodes.clear();
  run.stream.rels.clear();
  run.stream.nodes.push_back(std::move(candidates));
  QV_CHECK(q.mutation_filter_stages());
  return {};
}

// ---------------------------------------------------------------------------
// Expansions

// End predicates of one hop, counted per predicate.
struct EndPredicates {
  const std::vector<ResidentI64Predicate>* predicates = nullptr;
  std::vector<IntegerReader> readers;
  std::size_t counter_base = 0;
  const char* non_end_message = "";

  void build(const ResidentReference& r, const std::vector<ResidentI64Predicate>& list, std::size_t base,
             const char* message) {
    predicates = &list;
    readers.resize(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) readers[j].build(r, list[j].property);
    counter_base = base;
    non_end_message = message;
  }
  // True when n passes every predicate.
  Result<bool> test(std::uint32_t n, std::vector<std::pair<std::uint64_t, std::uint64_t>>& counters) const {
    for (std::size_t j = 0; j < readers.size(); ++j) {
      const ResidentI64Predicate& p = (*predicates)[j];
      if (p.binding.kind != ResidentNodeBinding::Kind::End)
        return types::fail(ErrorCode::Internal, std::string(non_end_message));
      std::int64_t v = 0;
      const IntegerReader::Status st = readers[j].read(n, v);
      if (st != IntegerReader::Present && st != IntegerReader::Absent) return types::fail(IntegerReader::error(st));
      if (counter_base + j >= counters.size())
        return types::fail(ErrorCode::Internal, "CPU mutation filter stage disappeared while expanding candidates");
      auto& pair = counters[counter_base + j];
      QV_CHECK(bump(pair.first, "resident mutation filter input cardinality overflow"));
      if (st == IntegerReader::Absent || !compare_i64(v, p.operation, p.operand)) return false;
      QV_CHECK(bump(pair.second, "resident mutation filter output cardinality overflow"));
    }
    return true;
  }
  // Whether every predicate reads base columns alone, so that `filter` can
  // decide them.
  bool direct() const {
    for (std::size_t j = 0; j < readers.size(); ++j)
      if (!readers[j].direct() || (*predicates)[j].binding.kind != ResidentNodeBinding::Kind::End) return false;
    return true;
  }
  // Direct predicates only: keeps the entries from `from` on of the three
  // columns whose node passes every predicate, one column pass a predicate,
  // counted as `test` counts them.
  Result<void> filter(std::size_t from, std::vector<std::uint32_t>& parents, std::vector<std::uint32_t>& rels,
                      std::vector<std::uint32_t>& nodes, std::vector<std::uint32_t>& positions,
                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& counters) const {
    for (std::size_t j = 0; j < readers.size() && nodes.size() > from; ++j) {
      const ResidentI64Predicate& p = (*predicates)[j];
      const std::span<const std::uint32_t> tail(nodes.data() + from, nodes.size() - from);
      if (counter_base + j >= counters.size())
        return types::fail(ErrorCode::Internal, "CPU mutation filter stage disappeared while expanding candidates");
      auto& pair = counters[counter_base + j];
      if (__builtin_add_overflow(pair.first, tail.size(), &pair.first))
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident mutation filter input cardinality overflow");
      positions.clear();
      if (!readers[j].select_positions(tail, 0, p.operation, p.operand, positions)) {
        // The pass stopped at a row `read` reports.
        for (std::uint32_t n : tail) {
          std::int64_t v = 0;
          const IntegerReader::Status st = readers[j].read(n, v);
          if (st != IntegerReader::Present && st != IntegerReader::Absent) return types::fail(IntegerReader::error(st));
        }
        return types::fail(ErrorCode::Internal, "resident end predicate pass stopped without a failing row");
      }
      for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::size_t at = from + positions[i];
        parents[from + i] = parents[at];
        rels[from + i] = rels[at];
        nodes[from + i] = nodes[at];
      }
      parents.resize(from + positions.size());
      rels.resize(from + positions.size());
      nodes.resize(from + positions.size());
      if (__builtin_add_overflow(pair.second, positions.size(), &pair.second))
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident mutation filter output cardinality overflow");
    }
    return {};
  }
};

// Whether a relationship passes every predicate of its hop's map, as the
// host's `=` decides.
Result<bool> relationship_passes(const ResidentReference& r, std::uint32_t e,
                                 const std::vector<ResidentRelationshipPredicate>& predicates) {
  using K = ResidentRelationshipPredicate::Kind;
  for (const auto& p : predicates) {
    const std::optional<types::ScalarValue> v = QV_TRY(r.edge_property_value(e, p.property));
    if (!v) return false;
    bool holds = false;
    const double x = std::bit_cast<double>(p.float_bits);
    switch (p.kind) {
      case K::Integer:
        if (v->kind() == types::ValueKind::Integer) holds = v->as_integer() == p.integer;
        else if (v->kind() == types::ValueKind::Float)
          holds = number_compare::integer_equals_float(p.integer, v->as_float());
        break;
      case K::Float:
        if (v->kind() == types::ValueKind::Float) holds = v->as_float() == x;
        else if (v->kind() == types::ValueKind::Integer)
          holds = number_compare::integer_equals_float(v->as_integer(), x);
        break;
      case K::Boolean: holds = v->kind() == types::ValueKind::Boolean && v->as_boolean() == p.boolean; break;
      case K::String: holds = v->kind() == types::ValueKind::String && v->as_string().view() == p.text; break;
    }
    if (!holds) return false;
  }
  return true;
}

// Visits the (neighbour, relationship) candidates of s in the host's order:
// by (neighbour, relationship), as each adjacency row is sorted, so an
// undirected hop merges its two rows in one pass; a self-loop, in both rows,
// is visited once. Stops at the first error.
template <typename Visit>
Result<void> for_each_candidate(const ResidentReference& r, std::uint32_t s, ResidentDirection direction,
                                Visit&& visit) {
  if (s >= r.node_count) return types::fail(ErrorCode::QueryType, "expansion source is out of bounds");
  const auto each = [&](bool outgoing) -> Result<void> {
    const auto [neighbors, edges] = r.adjacency(outgoing, s);
    const std::size_t n = std::min(neighbors.size(), edges.size());
    for (std::size_t k = 0; k < n; ++k) QV_CHECK(visit(neighbors[k], edges[k]));
    return {};
  };
  if (direction != ResidentDirection::Undirected) return each(direction == ResidentDirection::Outgoing);
  const auto [out_n, out_e] = r.adjacency(true, s);
  const auto [in_n, in_e] = r.adjacency(false, s);
  const std::size_t on = std::min(out_n.size(), out_e.size());
  const std::size_t in = std::min(in_n.size(), in_e.size());
  const auto key = [](std::uint32_t n, std::uint32_t e) { return std::uint64_t{n} << 32 | e; };
  std::size_t i = 0, j = 0;
  while (i < on && j < in) {
    if (in_n[j] == s) {  // a self-loop: its outgoing entry stands for it
      ++j;
      continue;
    }
    // Which row goes next is data, not a pattern: selected, not branched on.
    const bool out = key(out_n[i], out_e[i]) < key(in_n[j], in_e[j]);
    const std::uint32_t n = out ? out_n[i] : in_n[j];
    const std::uint32_t e = out ? out_e[i] : in_e[j];
    i += out;
    j += !out;
    QV_CHECK(visit(n, e));
  }
  for (; i < on; ++i) QV_CHECK(visit(out_n[i], out_e[i]));
  for (; j < in; ++j)
    if (in_n[j] != s) QV_CHECK(visit(in_n[j], in_e[j]));
  return {};
}

std::uint64_t candidate_count(const ResidentReference& r, std::span<const std::uint32_t> sources, ResidentDirection d) {
  std::uint64_t total = 0;
  for (std::uint32_t s : sources) {
    if (s >= r.node_count) continue;
    if (d != ResidentDirection::Incoming) total += r.adjacency(true, s).second.size();
    if (d != ResidentDirection::Outgoing) total += r.adjacency(false, s).second.size();
  }
  return total;
}

// ResidentReference::edge_is_visible for one set of types and layers. Decided up
// front, a bit a row, when a stage will ask more questions than there are
// rows (a bit keeps the scattered rows of an incoming side in cache; when
// every row is visible no question reads anything). Otherwise each question
// is answered when asked: without relationship changes straight from the
// base columns.
class EdgeVisibility {
 public:
  static EdgeVisibility edges(const ResidentReference& r, std::span<const std::uint64_t> types, std::uint8_t layers,
                              std::uint64_t questions, const types::CancellationToken& cancel) {
    EdgeVisibility t;
    t.r_ = &r;
    t.types_ = types;
    t.layers_ = layers;
    if (r.edge_overlay.empty()) t.g_ = &r.base();
    if (questions < r.edge_count || r.edge_count > UINT32_MAX) return t;
    t.words_.assign((r.edge_count + 63) / 64, 0);
    bool all = true;
    for (std::uint64_t row = 0; row < r.edge_count; ++row) {
      if (row % kRowStride == 0 && cancel.is_cancelled()) return t;
      const bool seen = t.ask(static_cast<std::uint32_t>(row));
      t.words_[row / 64] |= std::uint64_t{seen} << (row % 64);
      all = all && seen;
    }
    t.rows_ = r.edge_count;
    t.all_ = all;
    return t;
  }
  bool visible(std::uint32_t row) const {
    if (row < rows_) return all_ || ((words_[row / 64] >> (row % 64)) & 1) != 0;
    return ask(row);
  }

 private:
  bool ask(std::uint32_t row) const {
    if (g_ == nullptr) return r_->edge_is_visible(row, types_, layers_);
    const graph::GraphSnapshot& g = *g_;
    if (row >= g.edge_live.size() || (g.edge_live[row] & 1) == 0 || row >= g.edge_layers.size() ||
        row >= g.edge_types.size())
      return false;
    const auto layer = static_cast<std::uint8_t>(g.edge_layers[row]);
    if (layer >= 8 || ((layers_ >> layer) & 1) == 0) return false;
    return types_.empty() || std::find(types_.begin(), types_.end(), g.edge_types[row].value) != types_.end();
  }

  const ResidentReference* r_ = nullptr;
  const graph::GraphSnapshot* g_ = nullptr;
  std::span<const std::uint64_t> types_;
  std::uint8_t layers_ = 0;
  std::vector<std::uint64_t> words_;
  std::uint64_t rows_ = 0;
  bool all_ = false;
};

Result<void> expand_hop(Run& run, const ResidentExpansion& hop, bool last) {
  const ResidentReference& r = run.r;
  if (hop.optional && !last)
    return types::fail(ErrorCode::GpuAdmissionFailure, "only the final resident path expansion may be OPTIONAL");
  if (run.stream.nodes.empty()) return types::fail(ErrorCode::Internal, "resident path has no source node column");
  const std::uint8_t layers = run.request.layers.bits;
  const std::vector<std::uint64_t> rel_types = type_words(hop.relationship_types);
  EndPredicates ends;
  ends.build(r, hop.end_predicates, run.counters.size(), "optional expansion contains a non-end predicate");
  run.counters.resize(run.counters.size() + hop.end_predicates.size());

  const std::vector<std::uint32_t>& sources = run.stream.nodes.back();
  const std::uint64_t expected =
      std::min(candidate_count(r, sources, hop.direction) + (hop.optional ? sources.size() : 0), run.bound);
  std::vector<std::uint32_t> parents, rel_out, node_out;
  parents.reserve(expected);
  rel_out.reserve(expected);
  node_out.reserve(expected);
  const std::vector<std::vector<std::uint32_t>>& used = run.stream.rels;
  // A hop that meets most of the graph asks each visibility question once
  // per node and relationship instead of once per candidate.
  NodeVisibility end_seen;
  if (expected >= r.node_count) QV_CHECK(end_seen.build_all(r, hop.end_labels, layers, run.cancel));
  else end_seen.build(r, hop.end_labels, layers);
  const EdgeVisibility edges_seen = EdgeVisibility::edges(r, rel_types, layers, expected, run.cancel);
  if (run.cancel.is_cancelled()) return types::fail(backend_cancelled());
  // Over base columns the end predicates of a hop that need not know which
  // sources kept a row (an optional one does) run as column passes over
  // each stretch of new rows, not candidate by candidate.
  const bool passes = !hop.optional && !ends.readers.empty() && ends.direct();
  std::size_t unfiltered = 0;
  const auto filter_new = [&]() -> Result<void> {
    QV_CHECK(ends.filter(unfiltered, parents, rel_out, node_out, run.positions, run.counters));
    unfiltered = node_out.size();
    return {};
  };
  const auto consider = [&](std::size_t p, std::uint32_t n, std::uint32_t e) -> Result<void> {
    for (const auto& column : used)
      if (column[p] == e) return {};
    // Pure tests, cheapest first.
    if (hop.end_equals_start && n != sources[p]) return {};
    if (!end_seen.visible(n)) return {};
    if (!edges_seen.visible(e)) return {};
    if (!hop.relationship_predicates.empty() && !QV_TRY(relationship_passes(r, e, hop.relationship_predicates)))
      return {};
    if (!passes && !ends.readers.empty() && !QV_TRY(ends.test(n, run.counters))) return {};
    parents.push_back(static_cast<std::uint32_t>(p));
    rel_out.push_back(e);
    node_out.push_back(n);
    return {};
  };
  // The host lists a start's paths by their nodes, then by their
  // relationships. Rows in that order whose nodes are all equal (they differ
  // in a relationship: parallel ones, or both ways between two nodes) form a
  // run ending at one node; their rows of this hop go by neighbour first,
  // then by row, then by relationship. An optional hop is a clause of its
  // own, whose rows the host orders per input row.
  const std::vector<std::vector<std::uint32_t>>& columns = run.stream.nodes;
  const bool runs = !hop.optional && columns.size() >= 2;
  const auto same_nodes = [&](std::size_t a, std::size_t b) {
    for (std::size_t c = columns.size(); c-- > 0;)
      if (columns[c][a] != columns[c][b]) return false;
    return true;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shared;  // a run's candidates, reused
  std::size_t next_poll = 0;
  for (std::size_t p = 0, end = 0; p < sources.size(); p = end) {
    if (p >= next_poll) {
      QV_CHECK(run.poll());
      next_poll = p + kRowStride;
    }
    const std::uint32_t s = sources[p];
    end = p + 1;
    if (runs)
      while (end < sources.size() && same_nodes(p, end)) ++end;
    const std::size_t before = parents.size();
    if (end == p + 1) {
      QV_CHECK(
          for_each_candidate(r, s, hop.direction, [&](std::uint32_t n, std::uint32_t e) { return consider(p, n, e); }));
    } else {
      shared.clear();
      QV_CHECK(for_each_candidate(r, s, hop.direction, [&](std::uint32_t n, std::uint32_t e) -> Result<void> {
        shared.emplace_back(n, e);
        return {};
      }));
      for (std::size_t g = 0, g_end = 0; g < shared.size(); g = g_end) {
        g_end = g + 1;
        while (g_end < shared.size() && shared[g_end].first == shared[g].first) ++g_end;
        for (std::size_t q = p; q < end; ++q)
          for (std::size_t k = g; k < g_end; ++k) QV_CHECK(consider(q, shared[k].first, shared[k].second));
      }
    }
    if (hop.optional && parents.size() == before) {
      parents.push_back(static_cast<std::uint32_t>(p));
      rel_out.push_back(kNullRow);
      node_out.push_back(kNullRow);
    }
    if (passes && (parents.size() - unfiltered >= kRowStride || end == sources.size() || parents.size() > run.bound))
      QV_CHECK(filter_new());
    if (parents.size() > run.bound || parents.size() > UINT32_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident path expansion exceeded admitted scratch capacity");
  }
  QV_CHECK(select_pipeline_rows(run.stream, parents, run.buffer));
  run.stream.rels.push_back(std::move(rel_out));
  run.stream.nodes.push_back(std::move(node_out));
  return {};
}

Result<void> correlated_join(Run& run, const ResidentCorrelatedOptionalExpansion& join) {
  const ResidentReference& r = run.r;
  if (join.expansion.optional)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "correlated resident expansion must defer optional null extension to its join stage");
  const std::vector<std::uint32_t>* source = bound_column(run.stream, join.source);
  const std::vector<std::uint32_t>* target = bound_column(run.stream, join.target);
  if (source == nullptr || target == nullptr) return types::fail(absent_binding());
  if (source->size() != target->size())
    return types::fail(ErrorCode::Internal, "correlated resident path bindings have different row counts");
  const ResidentExpansion& hop = join.expansion;
  const std::uint8_t layers = run.request.layers.bits;
  const std::vector<std::uint64_t> rel_types = type_words(hop.relationship_types);
  EndPredicates ends;
  ends.build(r, hop.end_predicates, run.counters.size(), "correlated expansion contains a non-end predicate");
  run.counters.resize(run.counters.size() + hop.end_predicates.size());
  std::vector<std::uint32_t> parents, rel_out;
  parents.reserve(std::min<std::uint64_t>(source->size(), run.bound));
  rel_out.reserve(parents.capacity());
  for (std::size_t p = 0; p < source->size(); ++p) {
    if (p % kRowStride == 0) QV_CHECK(run.poll());
    const std::uint32_t s = (*source)[p];
    const std::uint32_t t = (*target)[p];
    const std::size_t before = parents.size();
    if (s != kNullRow && t != kNullRow) {
      QV_CHECK(for_each_candidate(r, s, hop.direction, [&](std::uint32_t n, std::uint32_t e) -> Result<void> {
        if (n != t) return {};
        if (!r.edge_is_visible(e, rel_types, layers)) return {};
        if (!r.node_is_visible(t, hop.end_labels, layers)) return {};
        if (hop.end_equals_start && s != t) return {};
        if (!hop.relationship_predicates.empty() && !QV_TRY(relationship_passes(r, e, hop.relationship_predicates)))
          return {};
        if (!ends.readers.empty() && !QV_TRY(ends.test(t, run.counters))) return {};
        parents.push_back(static_cast<std::uint32_t>(p));
        rel_out.push_back(e);
        return {};
      }));
    }
    if (parents.size() == before) {
      parents.push_back(static_cast<std::uint32_t>(p));
      rel_out.push_back(kNullRow);
    }
    if (parents.size() > run.bound || parents.size() > UINT32_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "correlated resident optional expansion exceeded admitted scratch capacity");
  }
  QV_CHECK(select_pipeline_rows(run.stream, parents, run.buffer));
  run.stream.rels.push_back(std::move(rel_out));
  return {};
}

// ---------------------------------------------------------------------------
// Row filters

// Keeps the positions in `run.positions` (ascending), records the stage's
// counts.
Result<void> keep_positions(Run& run) {
  const std::uint64_t before = run.stream.rows();
  QV_CHECK(select_pipeline_rows(run.stream, run.positions, run.buffer));
  run.counters.emplace_back(before, run.stream.rows());
  return {};
}

Result<void> relationship_null_filter(Run& run, bool keep_null) {
  if (run.stream.rels.empty())
    return types::fail(ErrorCode::QueryType, "resident relationship null filter has no relationship binding");
  const std::vector<std::uint32_t>& last = run.stream.rels.back();
  run.positions.clear();
  for (std::size_t i = 0; i < last.size(); ++i)
    if ((last[i] == kNullRow) == keep_null) run.positions.push_back(static_cast<std::uint32_t>(i));
  return keep_positions(run);
}

Result<void> predicate_filter(Run& run, const ResidentI64Predicate& p) {
  const std::vector<std::uint32_t>* column = bound_column(run.stream, p.binding);
  if (column == nullptr) return types::fail(absent_binding());
  IntegerReader reader;
  reader.build(run.r, p.property);
  run.positions.clear();
  // Over base columns one branch-light pass a chunk; a chunk it cannot
  // decide sends the whole column through the row loop, which reports the
  // read the pass stopped at.
  if (reader.direct() && column->size() <= UINT32_MAX) {
    bool whole = true;
    for (std::size_t at = 0; at < column->size() && whole; at += kRowStride) {
      QV_CHECK(run.poll());
      const std::span<const std::uint32_t> chunk(column->data() + at,
                                                 std::min<std::size_t>(kRowStride, column->size() - at));
      whole = reader.select_positions(chunk, static_cast<std::uint32_t>(at), p.operation, p.operand, run.positions);
    }
    if (whole) return keep_positions(run);
    run.positions.clear();
  }
  for (std::size_t i = 0; i < column->size(); ++i) {
    if (i % kRowStride == 0) QV_CHECK(run.poll());
    std::int64_t v = 0;
    const IntegerReader::Status st = reader.read((*column)[i], v);
    if (st == IntegerReader::Present) {
      if (compare_i64(v, p.operation, p.operand)) run.positions.push_back(static_cast<std::uint32_t>(i));
    } else if (st != IntegerReader::Absent) {
      return types::fail(IntegerReader::error(st));
    }
  }
  return keep_positions(run);
}

// Byte-wise order of two texts: the first differing byte, else the length.
int compare_bytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool order_satisfies(int order, CompareOp op) noexcept {
  switch (op) {
    case CompareOp::Eq: return order == 0;
    case CompareOp::NotEq: return order != 0;
    case CompareOp::Less: return order < 0;
    case CompareOp::LessOrEqual: return order <= 0;
    case CompareOp::Greater: return order > 0;
    case CompareOp::GreaterOrEqual: return order >= 0;
  }
  return false;
}

std::uint8_t cpu_string_predicate(std::string_view value, const ResidentStringPredicateOperation& operation,
                                  std::string_view operand) noexcept {
  using K = ResidentStringPredicateOperation::Kind;
  bool holds = false;
  switch (operation.kind) {
    case K::Compare: holds = order_satisfies(compare_bytes(value, operand), operation.op); break;
    case K::StartsWith: holds = value.size() >= operand.size() && value.substr(0, operand.size()) == operand; break;
    case K::EndsWith:
      holds = value.size() >= operand.size() && value.substr(value.size() - operand.size()) == operand;
      break;
    case K::Contains: holds = operand.empty() || value.find(operand) != std::string_view::npos; break;
  }
  return holds ? kFilterTrue : kFilterFalse;
}

std::uint8_t filter_and(std::uint8_t a, std::uint8_t b) noexcept {
  if (a == kFilterInvalid || b == kFilterInvalid) return kFilterInvalid;
  if (a == kFilterFalse || b == kFilterFalse) return kFilterFalse;
  if (a == kFilterTrue && b == kFilterTrue) return kFilterTrue;
  return kFilterNull;
}

std::uint8_t filter_or(std::uint8_t a, std::uint8_t b) noexcept {
  if (a == kFilterInvalid || b == kFilterInvalid) return kFilterInvalid;
  if (a == kFilterTrue || b == kFilterTrue) return kFilterTrue;
  if (a == kFilterFalse && b == kFilterFalse) return kFilterFalse;
  return kFilterNull;
}

std::uint8_t filter_not(std::uint8_t a) noexcept {
  if (a == kFilterFalse) return kFilterTrue;
  if (a == kFilterTrue) return kFilterFalse;
  return a;
}

Result<void> CpuPropertyFilter::build(const ResidentReference& r, const ResidentPropertyFilterProgram& program) {
  r_ = &r;
  program_ = &program;
  types_.assign(program.instructions.size(), {});
  strings_.clear();
  presence_.clear();
  scalars_.clear();
  strings_.resize(program.instructions.size());
  presence_.resize(program.instructions.size());
  scalars_.resize(program.instructions.size());
  computed_.clear();
  computed_.resize(program.instructions.size());
  registers_.assign(program.instructions.size(), kFilterNull);
  using I = ResidentPropertyFilterInstruction;
  for (std::size_t k = 0; k < program.instructions.size(); ++k) {
    const auto& ins = program.instructions[k].instruction;
    if (const auto* n = std::get_if<I::IsNull>(&ins); n && n->property) presence_[k].build(r, *n->property);
    if (const auto* c = std::get_if<I::CompareString>(&ins); c && c->operand) strings_[k].build(r, c->property);
    if (const auto* c = std::get_if<I::CompareNumber>(&ins)) scalars_[k].build(r, *c);
    if (const auto* c = std::get_if<I::CompareBoolean>(&ins)) scalars_[k].build(r, *c);
    if (const auto* c = std::get_if<I::Compute>(&ins)) computed_[k].build(r, c->steps);
    if (const auto* t = std::get_if<I::RelationshipType>(&ins)) types_[k] = type_words(t->types);
  }
  return {};
}

Result<std::uint8_t> CpuPropertyFilter::value(const std::vector<std::vector<std::uint32_t>>& nodes,
                                              const std::vector<std::vector<std::uint32_t>>& rels,
                                              std::uint64_t position) {
  const auto rel_row = [&](std::uint16_t column) -> Result<std::uint32_t> {
    if (column >= rels.size())
      return types::fail(ErrorCode::QueryType, "resident relationship filter names an absent relationship column");
    if (position >= rels[column].size()) return types::fail(ErrorCode::Internal, "property filter row disappeared");
    return rels[column][position];
  };
  using I = ResidentPropertyFilterInstruction;
  const auto node_row = [&](const ResidentNodeBinding& b) -> Result<std::uint32_t> {
    const std::vector<std::uint32_t>* column = nullptr;
    switch (b.kind) {
      case ResidentNodeBinding::Kind::Start: column = nodes.empty() ? nullptr : &nodes[0]; break;
      case ResidentNodeBinding::Kind::Intermediate:
        column = std::uint64_t{b.index} + 1 < nodes.size() ? &nodes[b.index + 1] : nullptr;
        break;
      case ResidentNodeBinding::Kind::End: column = nodes.size() >= 2 ? &nodes.back() : nullptr; break;
    }
    if (column == nullptr) return types::fail(absent_binding());
    if (position >= column->size()) return types::fail(ErrorCode::Internal, "property filter row disappeared");
    return (*column)[position];
  };
  const auto reg = [&](std::uint16_t index, std::size_t written, std::string_view message) -> Result<std::uint8_t> {
    if (index >= written) return types::fail(ErrorCode::Internal, std::string(message));
    return registers_[index];
  };
  const std::size_t count = program_->instructions.size();
  for (std::size_t k = 0; k < count; ++k) {
    const auto& ins = program_->instructions[k].instruction;
    std::uint8_t out = kFilterNull;
    if (const auto* n = std::get_if<I::IsNull>(&ins)) {
      bool absent = true;
      if (n->property) {
        const std::uint32_t row = QV_TRY(node_row(n->binding));
        absent = !QV_TRY(presence_[k].present(row));
      }
      out = (absent != n->negated) ? kFilterTrue : kFilterFalse;
    } else if (const auto* c = std::get_if<I::CompareString>(&ins)) {
      if (c->operand) {
        const std::uint32_t row = QV_TRY(node_row(c->binding));
        const std::optional<std::string_view> text = QV_TRY(strings_[k].read(row, hold_));
        out = text ? cpu_string_predicate(*text, c->operation, *c->operand) : kFilterNull;
      }
    } else if (const auto* c = std::get_if<I::CompareNumber>(&ins)) {
      out = QV_TRY(scalars_[k].value(QV_TRY(node_row(c->binding))));
    } else if (const auto* c = std::get_if<I::CompareBoolean>(&ins)) {
      out = QV_TRY(scalars_[k].value(QV_TRY(node_row(c->binding))));
    } else if (std::holds_alternative<I::Compute>(ins)) {
      CpuComputedFilter& computed = computed_[k];
      computed_rows_.clear();
      for (const CpuComputedFilter::Read& read : computed.reads())
        computed_rows_.push_back(read.relationship ? QV_TRY(rel_row(*read.relationship))
                                                   : QV_TRY(node_row(read.binding)));
      out = QV_TRY(computed.value(computed_rows_));
    } else if (const auto* a = std::get_if<I::And>(&ins)) {
      const std::uint8_t l = QV_TRY(reg(a->left, k, "property filter left register disappeared"));
      const std::uint8_t rr = QV_TRY(reg(a->right, k, "property filter right register disappeared"));
      out = filter_and(l, rr);
    } else if (const auto* o = std::get_if<I::Or>(&ins)) {
      const std::uint8_t l = QV_TRY(reg(o->left, k, "property filter left register disappeared"));
      const std::uint8_t rr = QV_TRY(reg(o->right, k, "property filter right register disappeared"));
      out = filter_or(l, rr);
    } else if (const auto* t = std::get_if<I::Not>(&ins)) {
      out = filter_not(QV_TRY(reg(t->operand, k, "property filter operand register disappeared")));
    } else if (const auto* rn = std::get_if<I::RelationshipIsNull>(&ins)) {
      const bool absent = QV_TRY(rel_row(rn->column)) == kNullRow;
      out = (absent != rn->negated) ? kFilterTrue : kFilterFalse;
    } else if (const auto* rt = std::get_if<I::RelationshipType>(&ins)) {
      const std::uint32_t row = QV_TRY(rel_row(rt->column));
      // The rows of the stream are visible: the test asks only the type.
      if (row != kNullRow)
        out = !types_[k].empty() && r_->edge_is_visible(row, types_[k], 0xFF) ? kFilterTrue : kFilterFalse;
    } else if (const auto* nl = std::get_if<I::NodeLabels>(&ins)) {
      // Likewise the nodes: the test asks only the labels.
      const std::uint32_t row = QV_TRY(node_row(nl->binding));
      if (row != kNullRow) out = r_->node_is_visible(row, nl->labels, 0xFF) ? kFilterTrue : kFilterFalse;
    }
    registers_[k] = out;
  }
  if (program_->output >= count) return types::fail(ErrorCode::Internal, "property filter output register disappeared");
  return registers_[program_->output];
}

namespace {

Result<void> property_filter(Run& run, const ResidentPropertyFilterProgram& program) {
  QV_CHECK(program.validate());
  CpuPropertyFilter filter;
  QV_CHECK(filter.build(run.r, program));
  const std::uint64_t n = run.stream.rows();
  run.positions.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kRowStride == 0) QV_CHECK(run.poll());
    if (QV_TRY(filter.value(run.stream.nodes, run.stream.rels, i)) == kFilterTrue)
      run.positions.push_back(static_cast<std::uint32_t>(i));
  }
  return keep_positions(run);
}

}  // namespace

// ---------------------------------------------------------------------------
// Value matrices

ValueMatrixOrdering cpu_value_matrix_ordering(const ResidentValueMatrixValue& a, const ResidentValueMatrixValue& b,
                                              std::uint32_t depth) noexcept {
  using K = ResidentValueMatrixValue::Kind;
  using O = ValueMatrixOrdering;
  // Lists compare element by element; the walk keeps its own stack of
  // (left list, right list, next index) instead of recursing.
  struct Frame {
    const ResidentValueMatrixValue* a;
    const ResidentValueMatrixValue* b;
    std::size_t next;
    std::uint32_t depth;
  };
  const auto scalar = [](const ResidentValueMatrixValue& x, const ResidentValueMatrixValue& y) -> O {
    if (x.kind == K::Null || y.kind == K::Null) return O::Incomparable;
    const auto three = [](auto l, auto r) { return l < r ? O::Less : (r < l ? O::Greater : O::Equal); };
    if (x.kind == K::Boolean && y.kind == K::Boolean) return three(x.boolean, y.boolean);
    if (x.kind == K::Integer && y.kind == K::Integer) return three(x.integer, y.integer);
    if (x.kind == K::Float && y.kind == K::Float) {
      const double l = std::bit_cast<double>(x.float_bits);
      const double r = std::bit_cast<double>(y.float_bits);
      if (std::isnan(l) || std::isnan(r)) return O::NanInvolved;
      return l < r ? O::Less : (l > r ? O::Greater : O::Equal);
    }
    if (x.kind == K::Integer && y.kind == K::Float) {
      const double f = std::bit_cast<double>(y.float_bits);
      if (std::isnan(f)) return O::NanInvolved;
      const int c = number_compare::integer_vs_float(x.integer, f);
      return c < 0 ? O::Less : (c > 0 ? O::Greater : O::Equal);
    }
    if (x.kind == K::Float && y.kind == K::Integer) {
      const double f = std::bit_cast<double>(x.float_bits);
      if (std::isnan(f)) return O::NanInvolved;
      const int c = number_compare::integer_vs_float(y.integer, f);
      return c < 0 ? O::Greater : (c > 0 ? O::Less : O::Equal);
    }
    if (x.kind == K::String && y.kind == K::String) {
      const int c = compare_bytes(x.text, y.text);
      return c < 0 ? O::Less : (c > 0 ? O::Greater : O::Equal);
    }
    return O::Incomparable;
  };
  if (depth >= 128) return O::TooDeep;
  if (a.kind != K::List || b.kind != K::List) return scalar(a, b);
  std::vector<Frame> stack{{&a, &b, 0, depth}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t common = std::min(f.a->list.size(), f.b->list.size());
    if (f.next == common) {
      if (f.a->list.size() != f.b->list.size()) return f.a->list.size() < f.b->list.size() ? O::Less : O::Greater;
      stack.pop_back();  // equal; the parent continues
      continue;
    }
    const ResidentValueMatrixValue& x = f.a->list[f.next];
    const ResidentValueMatrixValue& y = f.b->list[f.next];
    ++f.next;
    const std::uint32_t d = f.depth + 1;
    if (d >= 128) return O::TooDeep;
    if (x.kind == K::List && y.kind == K::List) {
      stack.push_back({&x, &y, 0, d});
      continue;
    }
    const O o = scalar(x, y);
    if (o != O::Equal) return o;
  }
  return O::Equal;
}

std::uint8_t cpu_value_matrix_compare(const ResidentValueMatrixValue& a, const ResidentValueMatrixValue& b,
                                      CompareOp op) noexcept {
  const ValueMatrixOrdering o = cpu_value_matrix_ordering(a, b, 0);
  switch (o) {
    case ValueMatrixOrdering::TooDeep: return kFilterInvalid;
    case ValueMatrixOrdering::NanInvolved: return kFilterFalse;
    case ValueMatrixOrdering::Incomparable: return kFilterNull;
    case ValueMatrixOrdering::Less: return order_satisfies(-1, op) ? kFilterTrue : kFilterFalse;
    case ValueMatrixOrdering::Equal: return order_satisfies(0, op) ? kFilterTrue : kFilterFalse;
    case ValueMatrixOrdering::Greater: return order_satisfies(1, op) ? kFilterTrue : kFilterFalse;
  }
  return kFilterNull;
}

namespace {

Result<void> value_matrix_stage(Run& run, const ResidentValueMatrixProgram& program) {
  const std::uint64_t rows = run.stream.rows();
  const std::uint64_t n = program.values.size();
  std::uint64_t pairs = 0, total = 0;
  if (__builtin_mul_overflow(n, n, &pairs))
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident value matrix pair count overflow");
  if (__builtin_mul_overflow(rows, pairs, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident value matrix row count overflow");
  // The pairs do not depend on the row: decide them once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> qualifying;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      if (program.exclude_same_index && i == j) continue;
      if (cpu_value_matrix_compare(program.values[i], program.values[j], program.comparison) != kFilterTrue) continue;
      if (i > UINT32_MAX)
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident value matrix left index exceeds u32");
      if (j > UINT32_MAX)
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident value matrix right index exceeds u32");
      qualifying.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    }
  }
  const std::uint64_t out = rows * qualifying.size();
  if (out > UINT32_MAX || out > run.bound)
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident value matrix row count overflow");
  run.positions.clear();
  run.positions.reserve(out);
  run.matrix_left.clear();
  run.matrix_right.clear();
  run.matrix_left.reserve(out);
  run.matrix_right.reserve(out);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % kRowStride == 0) QV_CHECK(run.poll());
    for (const auto& [i, j] : qualifying) {
      run.positions.push_back(static_cast<std::uint32_t>(r));
      run.matrix_left.push_back(i);
      run.matrix_right.push_back(j);
    }
  }
  run.has_matrix = true;
  const std::uint64_t before = rows;
  QV_CHECK(select_pipeline_rows(run.stream, run.positions, run.buffer));
  run.counters.emplace_back(before, run.stream.rows());
  return {};
}

// ---------------------------------------------------------------------------
// Ordering

// One ORDER BY key's values over the stream's rows.
struct SortColumn {
  // Values: the host's total order over values of several kinds.
  enum class Kind : std::uint8_t { Boolean, Integer, Float, String, Values };
  Kind kind = Kind::Integer;
  bool descending = false;
  bool nulls_first = false;
  std::vector<std::uint8_t> present;
  std::vector<std::int64_t> integers;  // booleans as 0/1
  std::vector<double> floats;
  std::vector<std::string_view> texts;
  std::vector<std::string> owned;  // texts read through property_value
  std::vector<ResultValue> values;

  // Values ascending: -1, 0, 1; nulls are the caller's.
  int compare(std::uint32_t a, std::uint32_t b) const noexcept {
    switch (kind) {
      case Kind::Boolean:
      case Kind::Integer: return integers[a] < integers[b] ? -1 : (integers[b] < integers[a] ? 1 : 0);
      case Kind::Float: {
        const double x = floats[a], y = floats[b];
        const bool nx = std::isnan(x), ny = std::isnan(y);
        if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);  // NaN greatest
        return x < y ? -1 : (y < x ? 1 : 0);                // -0.0 equals 0.0
      }
      case Kind::String: return compare_bytes(texts[a], texts[b]);
      case Kind::Values: {
        const std::weak_ordering c = total_compare(values[a], values[b]);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
    }
    return 0;
  }
  // The key's order of two rows, nulls placed as asked.
  int order(std::uint32_t a, std::uint32_t b) const noexcept {
    const bool pa = present[a] != 0, pb = present[b] != 0;
    if (!pa || !pb) {
      if (pa == pb) return 0;
      return (!pa) == nulls_first ? -1 : 1;
    }
    const int c = compare(a, b);
    return descending ? -c : c;
  }
};

Result<SortColumn> read_sort_column(Run& run, const ResidentNodeOrder& key) {
  const std::vector<std::uint32_t>* column = bound_column(run.stream, key.binding);
  if (column == nullptr) return types::fail(absent_binding());
  const ResidentReference& r = run.r;
  const std::uint64_t n = column->size();
  SortColumn out;
  out.descending = key.descending;
  out.nulls_first = key.nulls_first;
  out.present.assign(n, 0);
  const graph::PropertyColumns& columns = r.node_properties();
  const graph::TypedColumn* typed = columns.is_mixed(key.property) ? nullptr : columns.column(key.property);
  const bool direct = !r.node_properties_overlaid() && typed != nullptr &&
                      (typed->kind() == graph::ColumnKind::Boolean || typed->kind() == graph::ColumnKind::Integer ||
                       typed->kind() == graph::ColumnKind::Float || typed->kind() == graph::ColumnKind::String);
  const auto bounds = [&](std::uint32_t row) -> Result<void> {
    if (row != kNullRow && row >= r.node_count)
      return types::fail(ErrorCode::QueryType, "resident property row is out of bounds");
    return {};
  };
  if (direct) {
    // One pass over the bound rows of a typed column: present rows copy
    // their value into `dest`, null rows keep its fill.
    const auto read_typed = [&](const auto& c, auto& dest, auto fill, SortColumn::Kind kind,
                                std::string_view missing) -> Result<SortColumn> {
      using Stored = std::decay_t<decltype(*c.values.get(0))>;
      graph::PagedLookup<Stored> values;
      values.build(c.values);
      ValidityTable validity;
      validity.build(c.validity);
      out.kind = kind;
      dest.assign(n, fill);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i % kRowStride == 0) QV_CHECK(run.poll());
        const std::uint32_t row = (*column)[i];
        QV_CHECK(bounds(row));
        if (row == kNullRow || !validity.is_set(row)) continue;
        const Stored* v = values.get(row);
        if (v == nullptr) return types::fail(ErrorCode::CorruptStorage, "{}", missing);
        dest[i] = static_cast<std::decay_t<decltype(fill)>>(*v);
        out.present[i] = 1;
      }
      return std::move(out);
    };
    switch (typed->kind()) {
      case graph::ColumnKind::Integer:
        return read_typed(std::get<graph::IntegerColumn>(typed->storage()), out.integers, std::int64_t{0},
                          SortColumn::Kind::Integer, "resident integer property row has no backing value");
      case graph::ColumnKind::Float:
        return read_typed(std::get<graph::FloatColumn>(typed->storage()), out.floats, 0.0, SortColumn::Kind::Float,
                          "resident float property row has no backing value");
      case graph::ColumnKind::Boolean:
        return read_typed(std::get<graph::BooleanColumn>(typed->storage()), out.integers, std::int64_t{0},
                          SortColumn::Kind::Boolean, "resident boolean property row has no backing value");
      default: {
        StringReader reader;
        reader.build(r, key.property);
        out.kind = SortColumn::Kind::String;
        out.texts.assign(n, std::string_view());
        std::string hold;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i % kRowStride == 0) QV_CHECK(run.poll());
          const std::optional<std::string_view> text = QV_TRY(reader.read((*column)[i], hold));
          if (!text) continue;
          out.texts[i] = *text;  // dictionary bytes live as long as the image
          out.present[i] = 1;
        }
        return out;
      }
    }
  }
  // Generic: every value read. Values of one plain kind sort as a typed
  // column would; several kinds, or any other kind, sort in the host's
  // total order of their result values.
  std::optional<types::ValueKind> seen;
  bool several = false;
  std::vector<types::ScalarValue> values(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kRowStride == 0) QV_CHECK(run.poll());
    std::optional<types::ScalarValue> v = QV_TRY(r.property_value((*column)[i], key.property));
    if (!v || v->is_null()) continue;
    const types::ValueKind k = v->kind();
    if (k != types::ValueKind::Boolean && k != types::ValueKind::Integer && k != types::ValueKind::Float &&
        k != types::ValueKind::String)
      several = true;
    if (seen && *seen != k) several = true;
    seen = k;
    out.present[i] = 1;
    values[i] = std::move(*v);
  }
  if (several) {
    out.kind = SortColumn::Kind::Values;
    out.values.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % kRowStride == 0) QV_CHECK(run.poll());
      if (out.present[i]) out.values[i] = QV_TRY(ResultValue::from_property(std::move(values[i])));
    }
    return out;
  }
  const types::ValueKind k = seen.value_or(types::ValueKind::Integer);
  if (k == types::ValueKind::Float) {
    out.kind = SortColumn::Kind::Float;
    out.floats.assign(n, 0.0);
    for (std::uint64_t i = 0; i < n; ++i)
      if (out.present[i]) out.floats[i] = values[i].as_float();
  } else if (k == types::ValueKind::String) {
    out.kind = SortColumn::Kind::String;
    out.owned.resize(n);
    out.texts.assign(n, std::string_view());
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!out.present[i]) continue;
      out.owned[i].assign(values[i].as_string().view());
      out.texts[i] = out.owned[i];
    }
  } else {
    out.kind = k == types::ValueKind::Boolean ? SortColumn::Kind::Boolean : SortColumn::Kind::Integer;
    out.integers.assign(n, 0);
    for (std::uint64_t i = 0; i < n; ++i)
      if (out.present[i])
        out.integers[i] = k == types::ValueKind::Boolean ? (values[i].as_boolean() ? 1 : 0) : values[i].as_integer();
  }
  return out;
}

std::vector<std::uint64_t> lead_codes(const SortColumn& k) {
  const std::size_t n = k.present.size();
  std::vector<std::uint64_t> codes(n);
  const std::uint64_t invert = k.descending ? UINT64_MAX : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (k.present[i] == 0) {
      codes[i] = sort_null_code(k.nulls_first);
      continue;
    }
    switch (k.kind) {
      case SortColumn::Kind::Float: codes[i] = sort_float_code(k.floats[i]) ^ invert; break;
      case SortColumn::Kind::String: codes[i] = sort_text_code(k.texts[i]) ^ invert; break;
      case SortColumn::Kind::Values: codes[i] = 0; break;  // every pair left to the exact order
      default: codes[i] = sort_integer_code(k.integers[i]) ^ invert; break;
    }
  }
  return codes;
}

// A whole-label top-k chosen in one pass (cpu_top_k); none leaves the
// request to the staged path.
Result<std::optional<std::uint64_t>> fused_top_k(Run& run) {
  std::optional<CpuTopK> page = QV_TRY(cpu_label_top_k(run.r, run.request, run.cancel));
  if (!page) return std::optional<std::uint64_t>();
  run.stream.nodes.clear();
  run.stream.rels.clear();
  run.stream.nodes.push_back(std::move(page->rows));
  QV_CHECK(run.request.mutation_filter_stages());
  return std::optional<std::uint64_t>(page->kept);
}

// The stream's order: lexicographic over the keys, ties by stream position,
// as applying the keys from last to first with stable sorts would give.
// Only the first `keep` positions are needed: a partial sort by the same
// total order yields the same ones.
Result<std::vector<std::uint32_t>> order_positions(Run& run, std::uint64_t keep) {
  std::vector<SortColumn> keys;
  keys.reserve(run.request.orders.size());
  for (const ResidentNodeOrder& key : run.request.orders) keys.push_back(QV_TRY(read_sort_column(run, key)));
  const std::uint64_t n = run.stream.rows();
  std::vector<std::uint32_t> order(n);
  for (std::uint64_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  // Most pairs differ in the first key: one array read decides them.
  const std::vector<std::uint64_t> lead = keys.empty() ? std::vector<std::uint64_t>() : lead_codes(keys[0]);
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (!lead.empty() && lead[a] != lead[b]) return lead[a] < lead[b];
    for (const SortColumn& k : keys) {
      const int c = k.order(a, b);
      if (c != 0) return c < 0;
    }
    return a < b;
  };
  QV_CHECK(run.poll());
  if (keep < n) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), less);
    order.resize(keep);
  } else {
    std::sort(order.begin(), order.end(), less);
  }
  QV_CHECK(run.poll());
  return order;
}

// ---------------------------------------------------------------------------
// The scratch the request admits: (N + M) × 96 + M × per-row bytes.

Result<std::uint64_t> pipeline_scratch_bytes(const ResidentNodePipelineRequest& q, std::uint64_t node_rows,
                                             std::uint64_t bound) {
  const std::uint64_t r = q.hop_count() + (q.correlated_optional ? 1 : 0);
  const auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t o;
    return __builtin_mul_overflow(a, b, &o) ? UINT64_MAX : o;
  };
  const auto sat_add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t o;
    return __builtin_add_overflow(a, b, &o) ? UINT64_MAX : o;
  };
  std::uint64_t per_row = sat_add(sat_add(sat_mul(8, r), sat_mul(9, q.integer_projections.size())),
                                  sat_add(q.property_null_projections.size(), 4));
  std::uint64_t rows = 0, total = 0, tail = 0;
  if (__builtin_add_overflow(node_rows, bound, &rows))
    return types::fail(ErrorCode::ResultBudgetExceeded, "CPU resident-pipeline scratch row count overflow");
  if (__builtin_mul_overflow(rows, 96, &total) || __builtin_mul_overflow(bound, per_row, &tail) ||
      __builtin_add_overflow(total, tail, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "device operator scratch shape overflow");
  const std::uint64_t continuation = QV_TRY(q.mutation_continuation_scratch_bytes());
  if (__builtin_add_overflow(total, continuation, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "CPU mutation continuation scratch reservation overflow");
  return total;
}

// The most path rows any hop can yield from these start rows: walks counted
// through the adjacency, ignoring types, labels, layers and relationship
// uniqueness (which only remove rows), plus the optional hop's null rows.
// Every hop's rows count, not only the last's: a hop into nodes without
// onward relationships yields fewer rows than the one before it. Never above
// `record_bound`, the request's own worst case.
Result<std::uint64_t> walk_bound(const Run& run, std::span<const std::uint32_t> starts, std::uint64_t record_bound) {
  const ResidentReference& r = run.r;
  const ResidentNodePipelineRequest& q = run.request;
  const std::vector<const ResidentExpansion*> path = q.hops();
  if (path.empty() || q.correlated_optional || q.value_matrix) {
    // No walk bounds these: a worst case past u64 is scratch no run holds.
    if (record_bound == UINT64_MAX)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident path rows pass u64 and no walk bounds them");
    return record_bound;
  }
  const auto degree = [&](std::uint32_t v, ResidentDirection d) -> std::uint64_t {
    std::uint64_t n = 0;
    if (d != ResidentDirection::Incoming) n += r.adjacency(true, v).second.size();
    if (d != ResidentDirection::Outgoing) n += r.adjacency(false, v).second.size();
    return n;
  };
  const auto last_hop = [&](std::uint32_t v, std::uint64_t weight, const ResidentExpansion& hop) {
    const std::uint64_t rows = types::sat_mul(weight, degree(v, hop.direction));
    return hop.optional ? types::sat_add(rows, weight) : rows;
  };
  const auto for_each_neighbor = [&](std::uint32_t v, ResidentDirection d, auto&& visit) {
    if (d != ResidentDirection::Incoming)
      for (std::uint32_t u : r.adjacency(true, v).first) visit(u);
    if (d != ResidentDirection::Outgoing)
      for (std::uint32_t u : r.adjacency(false, v).first) visit(u);
  };
  std::uint64_t total = 0;
  if (path.size() == 1) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (i % kRowStride == 0) QV_CHECK(run.poll());
      if (starts[i] < r.node_count) total = types::sat_add(total, last_hop(starts[i], 1, *path[0]));
    }
  } else if (path.size() == 2) {
    // Each start's neighbours' degrees, no table.
    std::uint64_t first = 0, second = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (i % kRowStride == 0) QV_CHECK(run.poll());
      if (starts[i] >= r.node_count) continue;
      for_each_neighbor(starts[i], path[0]->direction, [&](std::uint32_t u) {
        first = types::sat_add(first, 1);
        if (u < r.node_count) second = types::sat_add(second, last_hop(u, 1, *path[1]));
      });
    }
    total = std::max(first, second);
  } else {
    total = QV_TRY(resident_walk_row_bound(
        starts, r.node_count, path, for_each_neighbor, degree, [&] { return run.poll(); }, kRowStride));
  }
  if (q.initial_optional) total = std::max<std::uint64_t>(total, 1);
  return std::min(total, record_bound);
}

// The path rows before the page: the start rows, the hops and the row
// filters, with the scratch they admit in `reservation`. `fused` is set
// where one pass chose the page already. `keep_starts`, when given, sees the
// start rows before the hops and keeps those to walk on from.
Result<void> path_rows(Run& run, const DeviceMemoryGovernor& governor, CpuPipelineFilterCounts* counts,
                       const CpuStartRowFilter* keep_starts, std::optional<ScratchReservation>& reservation,
                       std::optional<std::uint64_t>& fused) {
  const ResidentReference& r = run.r;
  const ResidentNodePipelineRequest& q = run.request;
  const std::uint64_t k = q.hop_count();
  const std::uint64_t record_bound = QV_TRY(k == 0 ? q.maximum_pipeline_rows(r.node_count, r.edge_count)
                                                   : q.pipeline_rows_cap(r.node_count, r.edge_count));
  const std::vector<std::uint32_t>* given_starts = run.given_starts;
  const std::size_t start_filters = std::min<std::size_t>(q.start_property_filters, q.property_filters.size());
  // The start rows (at most N, inside the admitted node term) come first so
  // that the hops' worst case is counted from them rather than as E^k; the
  // scratch is then admitted once, before any expansion.
  if (k == 0) {
    reservation.emplace(
        QV_TRY(governor.reserve_scratch(QV_TRY(pipeline_scratch_bytes(q, r.node_count, record_bound)))));
    run.bound = record_bound;
    if (!given_starts && !run.ranged()) fused = QV_TRY(fused_top_k(run));
    if (!fused) QV_CHECK(select_start(run));
  } else {
    QV_CHECK(select_start(run));
    // Filters between a MATCH and a later one that walks on test the start
    // rows before the walk, as the host does.
    for (std::size_t f = 0; f < start_filters; ++f)
      if (f >= run.joined_filters.size() || run.joined_filters[f] == 0)
        QV_CHECK(property_filter(run, q.property_filters[f]));
    if (keep_starts) QV_CHECK((*keep_starts)(run.stream.nodes[0]));
    run.bound = QV_TRY(walk_bound(run, run.stream.nodes[0], record_bound));
    reservation.emplace(QV_TRY(governor.reserve_scratch(QV_TRY(pipeline_scratch_bytes(q, r.node_count, run.bound)))));
  }
  const std::vector<const ResidentExpansion*> path = q.hops();
  for (std::size_t h = 0; h < path.size(); ++h) QV_CHECK(expand_hop(run, *path[h], h + 1 == path.size()));
  if (k > 0 && q.initial_optional && run.stream.nodes.back().empty()) {
    run.stream.nodes.assign(k + 1, std::vector<std::uint32_t>{kNullRow});
    run.stream.rels.assign(k, std::vector<std::uint32_t>{kNullRow});
  }
  if (q.correlated_optional) QV_CHECK(correlated_join(run, *q.correlated_optional));

  // Row filters.
  if (counts) counts->selection_input = run.stream.rows();
  if (q.relationship_null_filter) QV_CHECK(relationship_null_filter(run, *q.relationship_null_filter));
  const bool start_again = q.initial_optional || q.mutation.has_value();
  for (const ResidentI64Predicate& p : q.predicates) {
    if (p.binding.kind == ResidentNodeBinding::Kind::Start && !start_again) continue;
    QV_CHECK(predicate_filter(run, p));
  }
  for (std::size_t f = k > 0 ? start_filters : 0; f < q.property_filters.size(); ++f)
    if (f >= run.joined_filters.size() || run.joined_filters[f] == 0)
      QV_CHECK(property_filter(run, q.property_filters[f]));
  if (q.value_matrix) QV_CHECK(value_matrix_stage(run, *q.value_matrix));
  return {};
}

// The first node rows a bounded read scans; later ranges grow (see
// next_range), so that a read its first rows satisfy scans about the rows
// it needs, and one that must scan everything a few ranges.
constexpr std::uint64_t kFirstRange = 4096;

// Whether the page can be cut from the path rows of the first start nodes:
// without an order the rows come in start node order, each start's rows
// together, so the page of the whole stream is the page of its first rows.
bool bounded_by_page(const ResidentReference& r, const ResidentNodePipelineRequest& q) {
  return q.orders.empty() && !q.mutation && !q.initial_optional && !q.correlated_optional && !q.value_matrix &&
         r.node_count > kFirstRange && r.node_count <= UINT32_MAX && types::sat_add(q.offset, q.limit) < r.node_count;
}

// The next range after `scanned` node rows gave `passed` of the `wanted`
// rows: twice the last one, or more where the rows passed so far say that
// many more nodes are needed (a quarter over that estimate, and as though
// one row had passed where none did), so that a read few rows pass runs a
// few ranges rather than a dozen.
std::uint64_t next_range(std::uint64_t last, std::uint64_t scanned, std::uint64_t passed, std::uint64_t wanted) {
  const std::uint64_t missing = wanted > passed ? wanted - passed : 0;
  const double estimate = static_cast<double>(missing) * static_cast<double>(scanned) /
                          static_cast<double>(std::max<std::uint64_t>(passed, 1)) * 1.25;
  const std::uint64_t doubled = types::sat_add(last, last);
  if (!(estimate < 1.8e19)) return UINT64_MAX;
  return std::max(doubled, static_cast<std::uint64_t>(estimate));
}

// An equality an index answers finds its start rows at once: a range scan
// would read the column instead.
Result<bool> indexed_start(const ResidentReference& r, const ResidentNodePipelineRequest& q) {
  for (const auto& p : q.predicates) {
    if (p.binding.kind != ResidentNodeBinding::Kind::Start) continue;
    if (p.operation != CompareOp::Eq) return false;
    const auto rows =
        QV_TRY(cpu_indexed_node_i64_eq(r, std::span<const types::LabelId>(q.labels), p.property, p.operand));
    return rows.has_value();
  }
  return false;
}

// The candidates of a read's start rows where no integer index answers it:
// the rows a captured index on one of its labels holds for `text`, the text
// its first row filter asks of the start node, with the rows the image's
// pending changes hold by their current text, ascending. Each candidate is
// tested as a scanned row is, so the answer is the scan's. None where no
// index answers.
Result<std::optional<std::vector<std::uint32_t>>> text_indexed_starts(const ResidentReference& r,
                                                                      const ResidentNodePipelineRequest& q,
                                                                      std::pair<types::PropertyId, std::string> text,
                                                                      const types::CancellationToken& cancel) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  if (q.labels.empty() || q.initial_optional || q.value_matrix || q.mutation) return Rows();
  // Stored floats are keyed as the statement's keys are, so none fails: a
  // text equals no number.
  static constexpr KeyedNodeTexts kTexts{"resident pipeline start stores a float",
                                         "resident pipeline start row exceeds u32", false, true};
  const NodeKey key{std::move(text.second)};
  KeyedNodeIndex index;
  QV_CHECK(index.resolve(r, std::span<const types::LabelId>(q.labels), text.first, std::span(&key, 1), q.layers.bits,
                         kTexts, cancel));
  if (!index.answered(0)) return Rows();
  std::vector<std::uint32_t> rows;
  QV_CHECK(index.rows(r, 0, rows));
  return Rows(std::move(rows));
}

// The path rows of the start nodes in ranges from the first row on, until
// the rows before the page's end have passed, as a pass that stops at its
// count reads them.
Result<void> bounded_path_rows(Run& run, const DeviceMemoryGovernor& governor, CpuPipelineFilterCounts* counts,
                               std::optional<ScratchReservation>& reservation) {
  const ResidentReference& r = run.r;
  const std::uint64_t wanted = types::sat_add(run.request.offset, run.request.limit);
  CpuPipelineFilterCounts part_counts;
  std::uint64_t begin = 0;
  for (std::uint64_t size = kFirstRange; begin < r.node_count;
       size = next_range(size, begin, run.stream.rows(), wanted)) {
    Run part(r, run.request, run.cancel);
    part.range_begin = begin;
    part.range_end = std::min(r.node_count, types::sat_add(begin, size));
    std::optional<std::uint64_t> fused;
    // One range's scratch at a time.
    reservation.reset();
    QV_CHECK(path_rows(part, governor, counts ? &part_counts : nullptr, nullptr, reservation, fused));
    if (fused) return types::fail(ErrorCode::Internal, "a bounded range chose its page in one pass");
    if (counts) counts->selection_input += part_counts.selection_input;
    if (run.stream.nodes.empty()) {
      run.stream = std::move(part.stream);
      run.counters = std::move(part.counters);
    } else {
      if (part.stream.nodes.size() != run.stream.nodes.size() || part.stream.rels.size() != run.stream.rels.size() ||
          part.counters.size() != run.counters.size())
        return types::fail(ErrorCode::Internal, "resident pipeline ranges returned paths of different shapes");
      for (std::size_t c = 0; c < part.stream.nodes.size(); ++c)
        run.stream.nodes[c].insert(run.stream.nodes[c].end(), part.stream.nodes[c].begin(), part.stream.nodes[c].end());
      for (std::size_t c = 0; c < part.stream.rels.size(); ++c)
        run.stream.rels[c].insert(run.stream.rels[c].end(), part.stream.rels[c].begin(), part.stream.rels[c].end());
      for (std::size_t c = 0; c < part.counters.size(); ++c) {
        run.counters[c].first += part.counters[c].first;
        run.counters[c].second += part.counters[c].second;
      }
    }
    begin = part.range_end;
    if (run.stream.rows() >= wanted) break;
  }
  return {};
}

Result<ResidentNodePipelineResult> node_pipeline(const ResidentReference& r, const DeviceMemoryGovernor& governor,
                                                 const ResidentNodePipelineRequest& q,
                                                 const types::CancellationToken& cancel,
                                                 CpuPipelineFilterCounts* counts, const CpuStartRowFilter* keep_starts,
                                                 const std::vector<std::uint32_t>* given_starts = nullptr,
                                                 CpuScratchPool* scratch = nullptr) {
  const std::uint64_t k = q.hop_count();
  Run run(r, q, cancel);
  run.given_starts = given_starts;
  run.scratch = scratch;
  std::optional<ScratchReservation> reservation;
  std::optional<std::uint64_t> fused;  // the rows before the page, when one pass chose the page
  const bool own_start = !given_starts && !keep_starts;
  const bool bounded = own_start && bounded_by_page(r, q);
  // The integer index is asked here only where its answer decides the
  // start: the start pass asks it again for its rows.
  auto text_key = own_start && !q.mutation ? resident_start_text_key(q) : std::nullopt;
  const bool indexed = (bounded || text_key) && QV_TRY(indexed_start(r, q));
  std::optional<std::vector<std::uint32_t>> seek;
  if (text_key && !indexed) seek = QV_TRY(text_indexed_starts(r, q, std::move(*text_key), cancel));
  if (seek) run.given_starts = &*seek;
  if (bounded && !indexed && !seek) {
    if (counts) counts->selection_input = 0;
    QV_CHECK(bounded_path_rows(run, governor, counts, reservation));
  } else {
    QV_CHECK(path_rows(run, governor, counts, keep_starts, reservation, fused));
  }

  // Ordering, offset and limit.
  const std::uint64_t rows = fused ? *fused : run.stream.rows();
  const std::uint64_t skip = std::min(q.offset, rows);
  const std::uint64_t take = std::min(q.limit, rows - skip);
  if (take > q.max_output_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  // Every row in its order stays as it is.
  const bool whole = q.orders.empty() && skip == 0 && take == rows;
  if (fused || whole) {
    // The pass kept the page already, or nothing is cut.
  } else if (!q.orders.empty()) {
    run.positions = QV_TRY(order_positions(run, skip + take));
    run.positions.erase(run.positions.begin(), run.positions.begin() + static_cast<std::ptrdiff_t>(skip));
  } else {
    run.positions.resize(take);
    for (std::uint64_t i = 0; i < take; ++i) run.positions[i] = static_cast<std::uint32_t>(skip + i);
  }
  if (!fused && !whole) {
    QV_CHECK(select_pipeline_rows(run.stream, run.positions, run.buffer));
    if (run.has_matrix)
      QV_CHECK(select_value_matrix_indices(run.matrix_left, run.matrix_right, run.positions, run.buffer));
  }
  QV_CHECK(run.poll());

  // Projections.
  ResidentNodePipelineResult out;
  const std::uint64_t n = run.stream.rows();
  out.integer_projections.reserve(q.integer_projections.size());
  for (const ResidentI64Projection& p : q.integer_projections) {
    const std::vector<std::uint32_t>* column = bound_column(run.stream, p.binding);
    if (column == nullptr) return types::fail(absent_binding());
    IntegerReader reader;
    reader.build(r, p.property);
    // A kept buffer's old contents are all overwritten: the gather writes
    // every row, as the row-by-row reads below do.
    ResidentI64Column c{p.binding, p.property,
                        scratch != nullptr ? scratch->take<std::int64_t>(n) : std::vector<std::int64_t>(n, 0),
                        scratch != nullptr ? scratch->take<std::uint8_t>(n) : std::vector<std::uint8_t>(n, 0)};
    bool gathered = true;
    for (std::uint64_t at = 0; at < n && gathered; at += kRowStride) {
      QV_CHECK(run.poll());
      const std::uint64_t m = std::min<std::uint64_t>(kRowStride, n - at);
      gathered = reader.gather(std::span<const std::uint32_t>(column->data() + at, m), c.values.data() + at,
                               c.valid.data() + at);
    }
    // Row by row where the batch stopped: `read` names the fault.
    for (std::uint64_t i = 0; i < n && !gathered; ++i) {
      if (i % kRowStride == 0) QV_CHECK(run.poll());
      std::int64_t v = 0;
      const IntegerReader::Status st = reader.read((*column)[i], v);
      if (st != IntegerReader::Present && st != IntegerReader::Absent) return types::fail(IntegerReader::error(st));
      c.values[i] = st == IntegerReader::Present ? v : 0;
      c.valid[i] = st == IntegerReader::Present ? 1 : 0;
    }
    out.integer_projections.push_back(std::move(c));
  }
  out.property_null_projections.reserve(q.property_null_projections.size());
  for (const ResidentPropertyNullProjection& p : q.property_null_projections) {
    const std::vector<std::uint32_t>* column = bound_column(run.stream, p.binding);
    if (column == nullptr) return types::fail(absent_binding());
    ResidentBooleanColumn c{p.binding, p.property, p.negated, std::vector<std::uint8_t>(n, p.negated ? 0 : 1)};
    if (p.property) {
      IntegerReader reader;
      reader.build(r, *p.property);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i % kRowStride == 0) QV_CHECK(run.poll());
        std::int64_t v = 0;
        const IntegerReader::Status st = reader.read((*column)[i], v);
        if (st != IntegerReader::Present && st != IntegerReader::Absent) return types::fail(IntegerReader::error(st));
        const bool absent = st == IntegerReader::Absent;
        c.values[i] = (absent != p.negated) ? 1 : 0;
      }
    }
    out.property_null_projections.push_back(std::move(c));
  }
  if (run.stream.nodes.empty()) return types::fail(ErrorCode::Internal, "resident path omitted its start node column");
  out.start_rows = std::move(run.stream.nodes[0]);
  if (k > 0) {
    if (run.stream.nodes.size() < 2)
      return types::fail(ErrorCode::Internal, "resident path omitted its final node column");
    out.end_rows = std::move(run.stream.nodes.back());
    run.stream.nodes.pop_back();
  }
  for (std::size_t c = 1; c < run.stream.nodes.size(); ++c)
    out.intermediate_rows.push_back(std::move(run.stream.nodes[c]));
  if (!run.stream.rels.empty()) {
    out.final_relationship_rows = std::move(run.stream.rels.back());
    run.stream.rels.pop_back();
    out.relationship_rows = std::move(run.stream.rels);
  }
  if (run.has_matrix) {
    out.value_matrix_left = std::move(run.matrix_left);
    out.value_matrix_right = std::move(run.matrix_right);
  }
  if (counts) counts->stages = std::move(run.counters);
  return out;
}

}  // namespace

Result<ResidentNodePipelineResult> run_cpu_node_pipeline(const ResidentReference& r,
                                                         const DeviceMemoryGovernor& governor,
                                                         const ResidentNodePipelineRequest& q,
                                                         const types::CancellationToken& cancel,
                                                         CpuPipelineFilterCounts* counts, CpuScratchPool* scratch) {
  return node_pipeline(r, governor, q, cancel, counts, nullptr, nullptr, scratch);
}

Result<ResidentNodePipelineResult> run_cpu_node_pipeline_keeping_starts(const ResidentReference& r,
                                                                        const DeviceMemoryGovernor& governor,
                                                                        const ResidentNodePipelineRequest& q,
                                                                        const CpuStartRowFilter& keep_starts,
                                                                        const types::CancellationToken& cancel) {
  return node_pipeline(r, governor, q, cancel, nullptr, &keep_starts);
}

Result<ResidentNodePipelineResult> run_cpu_node_pipeline_from_starts(const ResidentReference& r,
                                                                     const DeviceMemoryGovernor& governor,
                                                                     const ResidentNodePipelineRequest& q,
                                                                     const std::vector<std::uint32_t>& starts,
                                                                     const CpuStartRowFilter* keep_starts,
                                                                     const types::CancellationToken& cancel) {
  if (q.initial_optional || q.correlated_optional || q.mutation || !q.orders.empty())
    return types::fail(ErrorCode::GpuAdmissionFailure, "node pipeline from given starts must be a plain selection");
  return node_pipeline(r, governor, q, cancel, nullptr, keep_starts, &starts);
}

namespace {

// The selected rows' bindings as the mutation program reads them.
CpuMutationRows mutation_rows(const ResidentNodePipelineResult& out, std::uint64_t hops) {
  CpuMutationRows rows;
  rows.nodes.push_back(out.start_rows);
  for (const auto& c : out.intermediate_rows) rows.nodes.push_back(c);
  if (hops > 0) rows.nodes.push_back(out.end_rows);
  for (const auto& c : out.relationship_rows) rows.relationships.push_back(c);
  if (hops > 0) rows.relationships.push_back(out.final_relationship_rows);
  return rows;
}

}  // namespace

Result<ResidentNodePipelineResult> CpuBackend::execute_node_pipeline(const ResidentNodePipelineRequest& request,
                                                                     const types::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(request.validate_mutation());
  const std::shared_ptr<const ResidentReference> resident = QV_TRY(require(request.project));
  CpuPipelineFilterCounts counts;
  ResidentNodePipelineResult out = QV_TRY(run_cpu_node_pipeline(*resident, governor_, request, cancel, &counts));
  if (request.mutation) {
    // Only a plain path: a join's or optional part's columns are not bindings here.
    if (request.correlated_optional || request.initial_optional ||
        out.relationship_rows.size() + 1 < request.hop_count())
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident mutation programs run over plain paths only");
    out.mutation =
        QV_TRY(execute_cpu_mutation_program(*request.mutation, *resident, mutation_rows(out, request.hop_count()),
                                            counts.selection_input, counts.stages, cancel));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Group pipelines

namespace {

const std::vector<std::uint32_t>* result_node_column(const ResidentNodePipelineResult& rows, ResidentNodeBinding b) {
  switch (b.kind) {
    case ResidentNodeBinding::Kind::Start: return &rows.start_rows;
    case ResidentNodeBinding::Kind::End:
      return rows.end_rows.size() == rows.start_rows.size() ? &rows.end_rows : nullptr;
    case ResidentNodeBinding::Kind::Intermediate:
      return b.index < rows.intermediate_rows.size() ? &rows.intermediate_rows[b.index] : nullptr;
  }
  return nullptr;
}

}  // namespace

namespace {

// Integer values into their groups' states (group 0 when `slots` is empty)
// for count, sum, avg, min and max, one array a group and no branch a row.
// False, nothing changed, for another aggregate, or a sum that could pass
// INTEGER or an average whose running sums could pass 2^53: the per-value
// fold then reports the overflow or rounds as the host does. Below 2^53 every
// running sum of integers is exact as a double, so the host's compensated
// sum is the integer sum.
Result<bool> fold_integer_values(std::span<const std::uint32_t> slots, const ResidentI64Column& value,
                                 ResidentGroupAggregate aggregate, CpuGroupTable& table,
                                 const types::CancellationToken& cancel) {
  using Agg = ResidentGroupAggregate;
  if (aggregate != Agg::Sum && aggregate != Agg::Average && aggregate != Agg::Minimum && aggregate != Agg::Maximum &&
      aggregate != Agg::CountValues)
    return false;
  const std::uint64_t n = value.values.size();
  const std::uint64_t groups = table.size();
  if (groups == 0 || (!slots.empty() && slots.size() != n)) return false;
  if (aggregate == Agg::Sum || aggregate == Agg::Average) {
    std::uint64_t total = 0;
    const std::uint64_t bound = aggregate == Agg::Sum ? std::uint64_t{INT64_MAX} : std::uint64_t{1} << 53;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::int64_t v = value.values[i];
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      // Each term is at most 2^63, so the sum stays below 2^64 until it
      // passes the bound.
      total += value.valid[i] != 0 ? magnitude : 0;
      if (total > bound) return false;
    }
  }
  std::vector<std::uint64_t> counts(groups, 0);
  std::int64_t start = 0;
  if (aggregate == Agg::Minimum) start = INT64_MAX;
  if (aggregate == Agg::Maximum) start = INT64_MIN;
  std::vector<std::int64_t> acc(groups, start);
  const auto run = [&](auto step) -> Result<void> {
    for (std::uint64_t at = 0; at < n; at += kRowStride) {
      if (cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint64_t end = std::min<std::uint64_t>(n, at + kRowStride);
      if (slots.empty()) {
        for (std::uint64_t i = at; i < end; ++i) step(0, i);
      } else {
        for (std::uint64_t i = at; i < end; ++i) {
          if (slots[i] >= groups) return types::fail(ErrorCode::Internal, "resident grouping row has no group");
          step(slots[i], i);
        }
      }
    }
    return {};
  };
  const std::int64_t* values = value.values.data();
  const std::uint8_t* valid = value.valid.data();
  switch (aggregate) {
    case Agg::Minimum:
      QV_CHECK(run([&](std::uint64_t g, std::uint64_t i) {
        counts[g] += valid[i];
        acc[g] = valid[i] != 0 && values[i] < acc[g] ? values[i] : acc[g];
      }));
      break;
    case Agg::Maximum:
      QV_CHECK(run([&](std::uint64_t g, std::uint64_t i) {
        counts[g] += valid[i];
        acc[g] = valid[i] != 0 && values[i] > acc[g] ? values[i] : acc[g];
      }));
      break;
    case Agg::CountValues:
      // Counted only: nothing bounds these values' sum.
      QV_CHECK(run([&](std::uint64_t g, std::uint64_t i) { counts[g] += valid[i]; }));
      break;
    default:
      QV_CHECK(run([&](std::uint64_t g, std::uint64_t i) {
        counts[g] += valid[i];
        acc[g] += valid[i] != 0 ? values[i] : 0;
      }));
      break;
  }
  for (std::uint32_t g = 0; g < groups; ++g) {
    if (counts[g] == 0) continue;
    CpuAggregateState& s = table.at(g);
    if (__builtin_add_overflow(s.values, counts[g], &s.values))
      return types::fail(ErrorCode::ResultBudgetExceeded, "value count overflow");
    switch (aggregate) {
      case Agg::Minimum: s.minimum = s.minimum ? std::min(*s.minimum, acc[g]) : acc[g]; break;
      case Agg::Maximum: s.maximum = s.maximum ? std::max(*s.maximum, acc[g]) : acc[g]; break;
      case Agg::Sum:
        if (__builtin_add_overflow(s.sum, acc[g], &s.sum))
          return types::fail(ErrorCode::QueryType, "integer aggregate sum overflow");
        break;
      case Agg::Average: s.average.add(static_cast<double>(acc[g])); break;
      default: break;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<ResidentGroup>> fold_groups(const ResidentReference& r,
                                               const ResidentNodeGroupPipelineRequest& request,
                                               const ResidentNodePipelineResult& rows,
                                               const types::CancellationToken& cancel, CpuStringKeys* shared_keys,
                                               CpuGroupSlots* shared_slots) {
  using Agg = ResidentGroupAggregate;
  const std::uint64_t n = rows.start_rows.size();
  if (request.distinct_relationships) {
    if (request.key || request.value || request.aggregate != Agg::CountRows)
      return types::fail(ErrorCode::Internal, "resident distinct-relationship aggregate has an invalid shape");
    if (request.max_output_rows == 0)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
    // One bit per relationship row seen.
    std::vector<std::uint64_t> seen;
    std::uint64_t distinct = 0;
    for (std::uint64_t i = 0; i < rows.final_relationship_rows.size(); ++i) {
      if (i % kRowStride == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint32_t e = rows.final_relationship_rows[i];
      if (e == kNullRow) continue;
      if (e / 64 >= seen.size()) seen.resize(std::max<std::size_t>(e / 64 + 1, seen.size() * 2), 0);
      const std::uint64_t bit = std::uint64_t{1} << (e % 64);
      if ((seen[e / 64] & bit) != 0) continue;
      seen[e / 64] |= bit;
      ++distinct;
    }
    if (distinct > static_cast<std::uint64_t>(INT64_MAX))
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident distinct relationship count exceeds i64");
    return std::vector<ResidentGroup>{
        ResidentGroup{std::nullopt, types::ScalarValue::integer(static_cast<std::int64_t>(distinct)), n, std::nullopt}};
  }
  const auto find_column = [&](const ResidentI64Projection& p) -> const ResidentI64Column* {
    for (const ResidentI64Column& c : rows.integer_projections)
      if (c.binding == p.binding && c.property == p.property) return &c;
    return nullptr;
  };
  const ResidentI64Column* key = nullptr;
  const ResidentI64Column* value = nullptr;
  CpuStringKeys own_keys;
  CpuStringKeys& strings = shared_keys != nullptr ? *shared_keys : own_keys;
  if (request.string_key) {
    if (!request.key) return types::fail(ErrorCode::Internal, "resident string grouping has no key");
    const std::vector<std::uint32_t>* column = result_node_column(rows, request.key->binding);
    if (column == nullptr || column->size() != n)
      return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
    key = QV_TRY(strings.read(r, *request.key, *column, cancel));
  } else if (request.key && (key = find_column(*request.key)) == nullptr) {
    return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
  }
  // Further keys: each row's tuple becomes one integer key, its group's
  // number, and the groups are named by their tuples at the end.
  CpuGroupSlots own_slots;
  CpuGroupSlots& fold = shared_slots != nullptr ? *shared_slots : own_slots;
  const auto identity =
      request.key ? std::optional(std::make_tuple(request.key->binding, request.key->property, request.string_key))
                  : std::nullopt;
  const bool tupled = !request.further_keys.empty();
  if (tupled) {
    if (!key || request.distinct_relationships || request.further_keys.size() + 1 > CpuTupleGroups::kMaxWidth)
      return types::fail(ErrorCode::Internal, "resident grouping has an invalid key tuple");
    if (!(fold.key == identity && fold.further == request.further_keys && fold.slots.size() == n &&
          fold.composite.values.size() == n)) {
      fold.key.reset();
      fold.further.clear();
      const std::size_t width = request.further_keys.size() + 1;
      std::vector<const ResidentI64Column*> columns{key};
      fold.further_strings.assign(request.further_keys.size(), CpuStringKeys());
      for (std::size_t k = 0; k < request.further_keys.size(); ++k) {
        const ResidentGroupKeyColumn& c = request.further_keys[k];
        const ResidentI64Column* column = nullptr;
        if (c.string_key) {
          const std::vector<std::uint32_t>* nodes = result_node_column(rows, c.key.binding);
          if (nodes == nullptr || nodes->size() != n)
            return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
          column = QV_TRY(fold.further_strings[k].read(r, c.key, *nodes, cancel));
        } else {
          column = find_column(c.key);
        }
        if (column == nullptr || column->values.size() != n || column->valid.size() != n)
          return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
        columns.push_back(column);
      }
      if (key->values.size() != n || key->valid.size() != n)
        return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
      fold.tuples.reset(width);
      fold.composite = ResidentI64Column{request.key->binding, request.key->property, {}, {}};
      fold.composite.values.resize(n);
      fold.composite.valid.assign(n, 1);
      std::int64_t codes[CpuTupleGroups::kMaxWidth];
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i % kRowStride == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
        std::uint32_t nulls = 0;
        for (std::size_t k = 0; k < width; ++k) {
          const bool present = columns[k]->valid[i] != 0;
          codes[k] = present ? columns[k]->values[i] : 0;
          nulls |= present ? 0 : std::uint32_t{1} << k;
        }
        fold.composite.values[i] = fold.tuples.index(codes, nulls);
      }
    }
    key = &fold.composite;
  }
  if (request.distinct_values && (request.aggregate != Agg::CountValues || !request.value))
    return types::fail(ErrorCode::Internal, "resident distinct value count has an invalid shape");
  // Float values are read from the value's node column, in row order;
  // string values become dictionary ids, one per text.
  std::vector<std::optional<double>> floats;
  CpuStringKeys value_strings;
  if (request.value && (request.float_value || request.string_value)) {
    const std::vector<std::uint32_t>* column = result_node_column(rows, request.value->binding);
    if (column == nullptr || column->size() != n)
      return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
    if (request.string_value) {
      if (!request.distinct_values)
        return types::fail(ErrorCode::Internal, "resident string value outside a distinct count");
      value = QV_TRY(value_strings.read(r, *request.value, *column, cancel));
    } else {
      floats = QV_TRY(r.float_values(*column, request.value->property, cancel));
    }
  } else if (request.value && (value = find_column(*request.value)) == nullptr) {
    return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");
  }
  const bool valued = value != nullptr || (request.value && request.float_value);
  if (!valued && request.aggregate != Agg::CountRows)
    return types::fail(ErrorCode::QueryType, "resident value aggregate requires an integer input property");
  if ((key && (key->values.size() != n || key->valid.size() != n)) ||
      (value && (value->values.size() != n || value->valid.size() != n)) || (request.float_value && floats.size() != n))
    return types::fail(ErrorCode::CorruptStorage, "resident grouping pipeline omitted an input column");

  // Aggregates that group by the same keys share one table and the rows'
  // groups: each fold then only adds to the group it is given.
  CpuGroupTable keyless;
  CpuGroupTable& table = key ? fold.table : keyless;
  if (!key) table.state(std::nullopt);  // a keyless count over nothing is one group
  if (key) {
    if (fold.key == identity && fold.further == request.further_keys && fold.slots.size() == n) {
      fold.table.clear_states();
    } else {
      fold.key.reset();
      fold.table = CpuGroupTable();
      // Keys in a range not much wider than the rows find their group by a
      // direct index.
      bool any = false;
      std::int64_t low = 0, high = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (key->valid[i] == 0) continue;
        const std::int64_t v = key->values[i];
        low = any ? std::min(low, v) : v;
        high = any ? std::max(high, v) : v;
        any = true;
      }
      const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
      if (any && width < std::min<std::uint64_t>(n + 65536, std::uint64_t{1} << 26))
        fold.table.index_densely(low, width + 1);
      fold.slots.resize(n);
      for (std::uint64_t at = 0; at < n; at += kRowStride) {
        if (cancel.is_cancelled()) return types::fail(backend_cancelled());
        const std::uint64_t m = std::min<std::uint64_t>(kRowStride, n - at);
        fold.table.index_all(key->values.data() + at, key->valid.data() + at, m, fold.slots.data() + at);
      }
      fold.key = identity;
      fold.further = request.further_keys;
    }
  }
  // Every group's row count in one pass over the rows' groups (a row adds
  // one to its group whatever the aggregate); the states start at zero, so
  // no count can pass the row count.
  if (key) {
    std::vector<std::uint64_t> counts(fold.table.size(), 0);
    for (std::uint64_t at = 0; at < n; at += kRowStride) {
      if (cancel.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint64_t end = std::min<std::uint64_t>(n, at + kRowStride);
      for (std::uint64_t i = at; i < end; ++i) ++counts[fold.slots[i]];
    }
    for (std::uint32_t g = 0; g < counts.size(); ++g) fold.table.at(g).rows = counts[g];
  } else {
    table.state(std::nullopt).rows = n;
  }
  // The values in row order, so that every float fold sees them as the host
  // does. Without a key every row adds to the one group, looked up once.
  CpuAggregateState* single = key ? nullptr : &table.state(std::nullopt);
  if (request.distinct_values) {
    // Each value by a code: integers and dictionary ids as they are, floats
    // by their bits with every NaN one code and -0.0 that of 0.0 (integral
    // floats are equal only as equal doubles).
    std::vector<std::uint64_t> codes(n, 0);
    std::vector<std::uint8_t> present(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (value && value->valid[i] != 0) {
        codes[i] = static_cast<std::uint64_t>(value->values[i]);
        present[i] = 1;
      } else if (!floats.empty() && floats[i]) {
        const double x = *floats[i];
        codes[i] = std::isnan(x) ? 0x7ff8000000000000ULL : x == 0.0 ? 0 : std::bit_cast<std::uint64_t>(x);
        present[i] = 1;
      }
    }
    const std::span<const std::uint32_t> slots =
        key ? std::span<const std::uint32_t>(fold.slots) : std::span<const std::uint32_t>();
    const std::vector<std::uint64_t> distinct =
        QV_TRY(count_distinct_per_group(slots, codes, present, table.size(), cancel));
    for (std::uint32_t g = 0; g < distinct.size(); ++g) table.at(g).values = distinct[g];
  }
  const bool folded =
      valued && !request.distinct_values && value != nullptr && floats.empty() &&
      QV_TRY(fold_integer_values(key ? std::span<const std::uint32_t>(fold.slots) : std::span<const std::uint32_t>(),
                                 *value, request.aggregate, table, cancel));
  for (std::uint64_t i = 0; i < n && valued && !request.distinct_values && !folded; ++i) {
    if (i % kRowStride == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    CpuAggregateState& g = single != nullptr ? *single : fold.table.at(fold.slots[i]);
    if (value && value->valid[i] != 0) QV_CHECK(g.add_value(value->values[i], request.aggregate));
    if (!floats.empty() && floats[i]) QV_CHECK(g.add_float(*floats[i], request.aggregate));
  }
  if (table.size() > request.max_output_rows)
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
  if (request.string_key && !tupled) {
    // The null key first, then the texts in byte order.
    std::vector<std::string_view> texts(table.size());
    for (std::uint32_t g = 0; g < texts.size(); ++g)
      if (const std::optional<std::int64_t>& id = table.key(g)) texts[g] = QV_TRY(strings.view(*id));
    return table.text_groups(request.aggregate, request.square_root, texts);
  }
  std::vector<ResidentGroup> groups = table.groups(request.aggregate, request.square_root);
  if (tupled) {
    // Each group named by its tuple, then listed in the tuples' order.
    for (ResidentGroup& g : groups) {
      if (!g.key || static_cast<std::uint64_t>(*g.key) >= fold.tuples.size())
        return types::fail(ErrorCode::Internal, "resident tuple group has no tuple");
      const auto t = static_cast<std::uint32_t>(*g.key);
      const std::int64_t* codes = fold.tuples.codes(t);
      const std::uint32_t nulls = fold.tuples.nulls(t);
      g.key.reset();
      if ((nulls & 1) == 0) {
        if (request.string_key) g.text = QV_TRY(strings.text(codes[0]));
        else g.key = codes[0];
      }
      g.further_keys.resize(request.further_keys.size());
      for (std::size_t k = 0; k < request.further_keys.size(); ++k) {
        if (((nulls >> (k + 1)) & 1) != 0) continue;
        ResidentGroupKey& out = g.further_keys[k];
        if (request.further_keys[k].string_key) out.text = QV_TRY(fold.further_strings[k].text(codes[k + 1]));
        else out.key = codes[k + 1];
      }
    }
    // Positions are sorted, and each group moved once into its place.
    std::vector<std::uint32_t> order(groups.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return compare_group_keys(groups[a], groups[b]) < 0; });
    std::vector<ResidentGroup> listed;
    listed.reserve(groups.size());
    for (const std::uint32_t i : order) listed.push_back(std::move(groups[i]));
    return listed;
  }
  return groups;
}

namespace {

// The inner pipeline of group requests: their rows with the key and value
// columns of every request projected, each column once, in (binding,
// property) order.
ResidentNodePipelineRequest group_rows_request(std::span<const ResidentNodeGroupPipelineRequest* const> requests) {
  ResidentNodePipelineRequest inner = requests.front()->pipeline;
  inner.integer_projections.clear();
  inner.property_null_projections.clear();
  for (const ResidentNodeGroupPipelineRequest* r : requests) {
    if (r->key && !r->string_key) inner.integer_projections.push_back(*r->key);
    for (const ResidentGroupKeyColumn& k : r->further_keys)
      if (!k.string_key) inner.integer_projections.push_back(k.key);
    if (r->value && !r->float_value && !r->string_value) inner.integer_projections.push_back(*r->value);
  }
  auto& p = inner.integer_projections;
  std::sort(p.begin(), p.end(), [](const ResidentI64Projection& x, const ResidentI64Projection& y) {
    if (!(x.binding == y.binding)) return x.binding < y.binding;
    return x.property < y.property;
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return inner;
}

}  // namespace

Result<std::vector<ResidentGroup>> CpuBackend::execute_node_group_pipeline(
    const ResidentNodeGroupPipelineRequest& request, const types::CancellationToken& cancel) const {
  const ResidentNodeGroupPipelineRequest* one[] = {&request};
  std::vector<std::vector<ResidentGroup>> out = QV_TRY(fold_group_requests(one, cancel));
  return std::move(out.front());
}

Result<std::vector<std::vector<ResidentGroup>>> CpuBackend::fold_group_requests(
    std::span<const ResidentNodeGroupPipelineRequest* const> requests, const types::CancellationToken& cancel) const {
  const ResidentNodePipelineRequest inner = group_rows_request(requests);
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(inner.validate_mutation());
  if (inner.mutation)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident mutation programs are not native on this backend");
  const std::shared_ptr<const ResidentReference> resident = QV_TRY(require(inner.project));
  // A label's rows fold straight from the columns where they can.
  if (auto fused = QV_TRY(cpu_fused_group_folds(*resident, governor_, inner, requests, cancel)))
    return std::move(*fused);
  ResidentNodePipelineResult rows =
      QV_TRY(run_cpu_node_pipeline(*resident, governor_, inner, cancel, nullptr, &scratch_));
  std::vector<std::vector<ResidentGroup>> out;
  out.reserve(requests.size());
  CpuStringKeys keys;
  CpuGroupSlots slots;
  // The rows' groups are written whole before they are read.
  slots.slots = scratch_.take<std::uint32_t>(rows.start_rows.size());
  // The buffers go back to the pool however the folds end.
  struct GiveBack {
    CpuScratchPool& pool;
    const DeviceMemoryGovernor& governor;
    ResidentNodePipelineResult& rows;
    CpuGroupSlots& slots;
    ~GiveBack() {
      const std::uint64_t free = governor.available_scratch_bytes();
      pool.give(std::move(rows.start_rows), free);
      for (ResidentI64Column& c : rows.integer_projections) {
        pool.give(std::move(c.values), free);
        pool.give(std::move(c.valid), free);
      }
      pool.give(std::move(slots.slots), free);
    }
  } give_back{scratch_, governor_, rows, slots};
  for (const ResidentNodeGroupPipelineRequest* r : requests)
    out.push_back(QV_TRY(fold_groups(*resident, *r, rows, cancel, &keys, &slots)));
  return out;
}

Result<std::vector<std::vector<ResidentGroup>>> CpuBackend::execute_node_group_pipelines(
    const ResidentNodeGroupPipelineRequest& first, std::span<const ResidentNodeGroupPipelineRequest> rest,
    const types::CancellationToken& cancel) const {
  // Requests over the same rows (they differ only in what they project)
  // share one run of the pipeline.
  const auto rows_of = [](const ResidentNodePipelineRequest& p) {
    ResidentNodePipelineRequest q = p;
    q.integer_projections.clear();
    q.property_null_projections.clear();
    return q;
  };
  const ResidentNodePipelineRequest shared = rows_of(first.pipeline);
  std::vector<const ResidentNodeGroupPipelineRequest*> all{&first};
  for (const ResidentNodeGroupPipelineRequest& r : rest) {
    if (!(rows_of(r.pipeline) == shared)) return ExecutionBackend::execute_node_group_pipelines(first, rest, cancel);
    all.push_back(&r);
  }
  return fold_group_requests(all, cancel);
}

}  // namespace qv::execution
