// The value words of a device MERGE's property outputs (per row: said, the
// value's kind, two payload words; texts in a byte run of their own) and
// the columns the host's decoder makes of them over a final row packet.
// Outputs: a count, slot 0's entities, slot 1's property, slot 0's
// property. The first byte chooses the rows (bits 0..1); bit 2 drops the
// last word, bit 3 adds a text byte, bit 4 points the entity output past
// the slots, bit 5 the first property output. The rest is XORed over the
// words of sound values, four bytes a word (an input of one byte gives them
// back). Any input gives columns or an error, never a crash; sound values
// give their columns; whatever is accepted is written back word for word
// and byte for byte.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/merge_final_rows.h"
#include "types/value.h"

namespace qv_fuzz_merge_output_values {

using namespace qv;
namespace bm = execution::bound_merge;
using Kind = gpu::MergeOutputShape::Kind;
using V = types::ScalarValue;

// Row r: slot 0 a stored node (row r), slot 1 a relationship command 1
// created (sequence r).
gpu::MergeFinalRows rows_of(std::uint64_t n) {
  gpu::MergeFinalRows rows;
  for (std::uint64_t r = 0; r < n; ++r) {
    rows.work_rows.push_back({r, r});
    execution::ResidentRowCreateEntity node, rel;
    node.identity = r + 1;
    node.resident_row = static_cast<std::uint32_t>(r);
    rel.identity = 100 + r;
    rel.kind = types::EntityKind::Relationship;
    rel.origin = execution::ResidentRowCreateEntityOrigin{r, 1};
    rows.entities.push_back(node);
    rows.entities.push_back(rel);
  }
  return rows;
}

// Slot 1's property: a text of r letters (said), or an integer; slot 0's:
// not said, a float, a Boolean, a said null by turns.
std::vector<bm::ResidentRowBoundRelationshipColumn> columns_of(const gpu::MergeFinalRows& rows) {
  const std::uint64_t n = rows.work_rows.size();
  std::vector<std::uint64_t> at(n);
  bm::ResidentRowBoundScalarsColumn a{2, {}, {}, {}}, b{3, {}, {}, {}};
  bm::ResidentRowBoundEntitiesColumn e{1, {}, {}};
  for (std::uint64_t r = 0; r < n; ++r) {
    at[r] = r;
    e.bindings.push_back(rows.entities[2 * r]);
    a.values.push_back(r % 2 == 0 ? V::string(std::string(r, 'x')) : V::integer(-static_cast<std::int64_t>(r)));
    a.said.push_back(1);
    const V values[] = {V::null(), V::float_(0.5 * r), V::boolean(r % 2 == 0), V::null()};
    b.values.push_back(values[r % 4]);
    b.said.push_back(r % 4 == 0 ? 0 : 1);
  }
  a.rows = b.rows = e.rows = at;
  return {bm::ResidentRowBoundAggregateColumn{0, n}, e, a, b};
}

}  // namespace qv_fuzz_merge_output_values

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv_fuzz_merge_output_values;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::uint64_t n = choice & 3u;
  const gpu::MergeFinalRowsShape shape{n, 0, 2, 2, 4, 4};
  std::vector<gpu::MergeOutputShape> outputs = {
      {Kind::Count, 0}, {Kind::Entities, 0}, {Kind::Values, 1}, {Kind::Values, 0}};
  const gpu::MergeFinalRows rows = rows_of(n);
  const auto columns = columns_of(rows);
  const auto written = gpu::write_merge_values(outputs, n, columns);
  QV_FUZZ_CHECK(written.has_value());
  gpu::MergeValueWords v = *written;
  bool changed = qv::fuzz::flip_words(v.words, data, size);
  if ((choice & 0x04) != 0 && !v.words.empty()) v.words.pop_back(), changed = true;
  if ((choice & 0x08) != 0) v.texts.push_back('y'), changed = true;
  if ((choice & 0x10) != 0) outputs[1].slot = 2, changed = true;
  if ((choice & 0x20) != 0) outputs[2].slot = 2, changed = true;
  const auto decoded = gpu::decode_merge_columns(outputs, shape, rows, v.words, v.texts);
  if (!changed) QV_FUZZ_CHECK(decoded.has_value() && *decoded == columns);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->size() == outputs.size());
  const auto back = gpu::write_merge_values(outputs, n, *decoded);
  QV_FUZZ_CHECK(back.has_value() && back->words == v.words && back->texts == v.texts);
  return 0;
}
