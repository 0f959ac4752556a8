#include "gpu/metal/delete_programs.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <variant>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/node_pipeline.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/metal/prefaulted.h"
#include "gpu/shaders/delete_pipelines.h"
#include "types/parallel_first_fault.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentDeleteIntent;
using execution::ResidentDeleteIntentOrigin;
using execution::ResidentDeleteRequest;
using execution::ResidentDeleteResult;
using execution::ResidentDeleteSelectionFilter;
using execution::ResidentEntityBinding;
using execution::ResidentExecutionReceipt;
using execution::ResidentMutationReadDependency;
using execution::ResidentNodeBinding;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace delete_programs {

constexpr std::uint64_t kGrain = 16384;
// Relationships a block of the claim check covers.
constexpr std::uint64_t kClaimBlock = 2048;
constexpr auto kMetal = execution::ResidentDeviceCompletion::Metal;

std::unexpected<types::Error> refused(const char* what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal DELETE does not carry {}", what);
}
// The program contract's refusals, each one line of text.
// clang-format off
constexpr const char* kScanContract = "Metal DELETE exact contract requires one complete scan, one fixed expansion, or the sealed three-hop path delete";
constexpr const char* kHopContract = "Metal DELETE exact contract admits only the bounded optional-relationship delete or a predicate-free mandatory expansion";
// clang-format on
std::unexpected<types::Error> dimensions() {
  return fail(ErrorCode::ResultBudgetExceeded, "Metal DELETE dimensions exceed the exact device ABI");
}
std::unexpected<types::Error> capacity() {
  return fail(ErrorCode::ResultBudgetExceeded, "Metal DELETE exceeded an admitted device capacity");
}
std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, "{}", message); }

// An image column the kernels read `rows` entries of: present and a vector
// of at least that many (the image may keep spare room past its rows).
Result<void> lane(const std::optional<tensor::Tensor>& t, std::uint64_t rows, const char* name) {
  if (rows == 0) return {};
  if (!t) return fail(ErrorCode::CorruptStorage, "nullable-relation {} lane is absent", name);
  if (t->layout().shape.size() != 1 || t->elem_count() < rows)
    return fail(ErrorCode::CorruptStorage, "nullable-relation {} lane has an invalid tensor shape", name);
  return {};
}

bool binds_start(const ResidentEntityBinding& b) {
  return b.kind == ResidentEntityBinding::Kind::Node && b.node.kind == ResidentNodeBinding::Kind::Start;
}

// `MATCH (a)-[r0]->(b)-[r1]->(c)-[r2]->(d) DETACH DELETE a, r0, b, r1, c, r2,
// d` and nothing more: the one path of three hops a DELETE program runs.
bool sealed_three_hop_path(const ResidentDeleteRequest& q) {
  const execution::ResidentNodePipelineRequest& s = q.selection;
  if (s.hop_count() != 3 || s.initial_optional || s.correlated_optional || s.relationship_null_filter ||
      !s.predicates.empty() || !s.property_filters.empty() || s.value_matrix || s.mutation || !s.orders.empty() ||
      s.offset != 0 || s.limit != execution::kResidentNoLimit || !s.integer_projections.empty() ||
      !s.property_null_projections.empty() || q.selection_is_statically_empty || !q.selection_filters.empty() ||
      q.continuation || q.commands.size() != 7)
    return false;
  for (const execution::ResidentExpansion* hop : s.hops())
    if (hop->direction != execution::ResidentDirection::Outgoing || !hop->relationship_types.empty() ||
        !hop->end_labels.empty() || hop->end_equals_start || hop->optional || !hop->end_predicates.empty())
      return false;
  using N = ResidentNodeBinding;
  const ResidentEntityBinding order[] = {ResidentEntityBinding::of_node(N::start()),
                                         ResidentEntityBinding::relationship(0),
                                         ResidentEntityBinding::of_node(N::intermediate(0)),
                                         ResidentEntityBinding::relationship(1),
                                         ResidentEntityBinding::of_node(N::intermediate(1)),
                                         ResidentEntityBinding::relationship(2),
                                         ResidentEntityBinding::of_node(N::end())};
  for (std::size_t c = 0; c < 7; ++c)
    if (!(q.commands[c].target == order[c]) || !q.commands[c].detach ||
        q.commands[c].selector.kind != execution::ResidentDeleteTargetSelector::Kind::EachSelectedRow)
      return false;
  return true;
}

template <typename Check>
const char* first_fault(std::uint64_t count, const Check& check) {
  return types::first_fault_of(count, kGrain, check);
}

// How many of the filters, in order, the node at `row` passes before the
// first it fails: the CPU reference's judgement over the image's columns.
std::uint32_t leading_passes(const ResidentDeleteRequest& q, const MetalDeleteGraph& g, std::uint32_t row) {
  std::uint32_t k = 0;
  for (; k < q.selection_filters.size(); ++k) {
    const ResidentDeleteSelectionFilter& f = q.selection_filters[k];
    const MetalDeleteFilterColumn& c = g.filters[k];
    if (!f.property || row >= c.values.size() || row >= c.validity.size() || c.validity[row] == 0) break;
    const std::int64_t v = c.values[row];
    const std::int64_t value = f.modulus ? execution::resident_delete_remainder(v, *f.modulus) : v;
    if (!execution::compare_i64(value, f.operation, f.operand)) break;
  }
  return k;
}

// The kernels' argument records, word for word as they read them.
struct FilterArgs {
  std::uint64_t row_count, index, value_count, validity_count, has_modulus;
  std::int64_t modulus;
  std::uint64_t op;
  std::int64_t operand;
};
struct MarkArgs {
  std::uint64_t row_count, node_count, filter_count;
};
struct EdgeArgs {
  std::uint64_t edge_count, node_count, active_count, endpoint_count;
};

template <typename T>
std::span<const T> view_of(const BoundColumn& c) {
  return {c.data<T>(), static_cast<std::size_t>(c.count)};
}

}  // namespace delete_programs

namespace dp = delete_programs;

Result<void> admit_metal_delete(const ResidentDeleteRequest& q) {
  using Selector = execution::ResidentDeleteTargetSelector::Kind;
  if (q.variable_path_selection) {
    // Only the raw rows of a path program can select what is deleted.
    if (!std::holds_alternative<execution::vp::Publications>(q.variable_path_selection->final_projection))
      return fail(ErrorCode::GpuAdmissionFailure, "device-resident variable-path handoff requires raw Publications");
    return dp::refused("a path selection");
  }
  const std::uint64_t hops = q.selection.hop_count();
  const bool each_row =
      std::ranges::all_of(q.commands, [](const auto& c) { return c.selector.kind == Selector::EachSelectedRow; });
  // Shapes no DELETE program runs, under the texts of the full program's
  // contract; the shapes it runs that these kernels do not carry yet are
  // refused under this program's own texts below. A scan's tests and
  // property filters are the device node pipeline's to run.
  if ((hops > 1 && !dp::sealed_three_hop_path(q)) || q.selection.correlated_optional ||
      q.selection.relationship_null_filter || q.selection.value_matrix)
    return fail(ErrorCode::GpuAdmissionFailure, "{}", dp::kScanContract);
  if (q.selection.initial_optional && (hops > 1 || !q.selection_filters.empty() || !each_row))
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal DELETE initial OPTIONAL contract requires one null-extendable fixed pattern");
  if (hops == 1) {
    const execution::ResidentExpansion& hop = *q.selection.hops().front();
    const bool bounded_optional =
        hop.direction == execution::ResidentDirection::Undirected && hop.relationship_types.empty() &&
        hop.end_labels.empty() && !hop.end_equals_start && hop.end_predicates.empty() && q.selection.labels.empty() &&
        !q.selection.initial_optional && q.selection_filters.empty() && !q.continuation && q.commands.size() == 2 &&
        dp::binds_start(q.commands[0].target) && q.commands[1].target == ResidentEntityBinding::relationship(0) &&
        each_row && !q.commands[0].detach && !q.commands[1].detach;
    if (hop.optional ? !bounded_optional : !hop.end_predicates.empty())
      return fail(ErrorCode::GpuAdmissionFailure, "{}", dp::kHopContract);
  }
  // Rows, node rows and relationship rows are u32 words on the device.
  if (q.selection.max_output_rows == 0 || q.selection.max_output_rows > std::numeric_limits<std::uint32_t>::max())
    return dp::dimensions();
  if (q.selection_is_statically_empty || q.selection.initial_optional) return dp::refused("an OPTIONAL selection");
  if (hops != 0) return dp::refused("a selection with hops");
  if (q.start_node_ids) return dp::refused("a selection by node ids");
  for (const auto& s : q.read_selections)
    if (s.hop_count() != 0) return dp::refused("reads of walks beyond the selection's rows");
  if (q.continuation) {
    const auto node_type = [](const execution::ResidentDeleteOutputSource& s) {
      return s.kind == execution::ResidentDeleteOutputSource::Kind::RelationshipType &&
             s.binding.kind == ResidentEntityBinding::Kind::Node;
    };
    bool named = node_type(q.continuation->output.source);
    for (const execution::ResidentDeletePostStage& st : q.continuation->stages)
      named |= st.kind == execution::ResidentDeletePostStage::Kind::Project && node_type(st.output);
    if (named)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal DELETE relationship-type source is not a relationship binding");
  }
  if (q.continuation || !q.counted_entities.empty()) return dp::refused("a continuation after the DELETE");
  for (const ResidentDeleteSelectionFilter& f : q.selection_filters)
    if (!dp::binds_start(f.binding) || f.other || f.node_ids)
      return dp::refused("a filter other than an integer test of the selected node");
  if (q.commands.empty()) return dp::refused("a DELETE without commands");
  for (const auto& c : q.commands)
    if (!dp::binds_start(c.target) ||
        c.selector.kind != execution::ResidentDeleteTargetSelector::Kind::EachSelectedRow ||
        c.detach != q.commands.front().detach)
      return dp::refused("a command of another binding or of one row");
  return {};
}

Result<ResidentDeleteResult> decode_metal_delete(const ResidentDeleteRequest& q, const MetalDeleteGraph& g,
                                                 std::span<const std::uint32_t> selected, const MetalDeleteWords& words,
                                                 std::vector<ResidentMutationReadDependency> reads) {
  QV_CHECK(admit_metal_delete(q));
  const std::uint64_t n = selected.size();
  const std::uint64_t filters = q.selection_filters.size();
  if (g.filters.size() != filters || g.node_ids.size() < g.node_count || g.edge_ids.size() < g.edge_count ||
      g.edge_active.size() < g.edge_count || g.edge_sources.size() < g.edge_count ||
      g.edge_targets.size() < g.edge_count || n >= std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorCode::Internal, "Metal DELETE graph views do not match the request");
  // The selection holds at most the rows admitted for it.
  if (n > q.selection.max_output_rows)
    return dp::corrupt("Metal DELETE output cardinalities exceed their admitted bounds");
  if (words.lead.size() != n || words.marks.size() != g.node_count || words.claims.size() != g.edge_count)
    return dp::corrupt("Metal DELETE output packet has a wrong length");
  if (const char* fault = dp::first_fault(n, [&](std::uint64_t i) -> const char* {
        if (selected[i] >= g.node_count) return "Metal DELETE selected a node row outside the image";
        return words.lead[i] == dp::leading_passes(q, g, selected[i]) ? nullptr
                                                                      : "Metal DELETE judged a row unlike its filters";
      }))
    return dp::corrupt(fault);

  // The rows every filter keeps, their places among the kept rows, and the
  // rows each filter met and kept: counted a block of rows at a time side by
  // side (every judgement is at most `filters`, checked above), then placed
  // from the blocks' sums.
  const std::uint64_t width = filters + 1;
  const std::uint64_t row_blocks = (n + dp::kGrain - 1) / dp::kGrain;
  std::vector<std::uint64_t> block_reached(row_blocks * width, 0);
  const auto each_row_block = [&](const auto& body) {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, row_blocks, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& range) {
                          for (std::uint64_t b = range.begin(); b != range.end(); ++b)
                            body(b, b * dp::kGrain, std::min(n, (b + 1) * dp::kGrain));
                        });
  };
  each_row_block([&](std::uint64_t b, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t* counts = block_reached.data() + b * width;
    for (std::uint64_t i = begin; i < end; ++i) ++counts[words.lead[i]];
  });
  std::vector<std::uint64_t> reached(width, 0);
  std::vector<std::uint32_t> block_first(row_blocks, 0);
  std::uint32_t kept = 0;
  for (std::uint64_t b = 0; b < row_blocks; ++b) {
    block_first[b] = kept;
    for (std::uint64_t k = 0; k < width; ++k) reached[k] += block_reached[b * width + k];
    kept += static_cast<std::uint32_t>(block_reached[b * width + filters]);
  }
  std::vector<std::uint32_t> place;
  resize_prefaulted(place, n);
  each_row_block([&](std::uint64_t b, std::uint64_t begin, std::uint64_t end) {
    std::uint32_t at = block_first[b];
    for (std::uint64_t i = begin; i < end; ++i) {
      place[i] = at;
      if (words.lead[i] == filters) ++at;
    }
  });
  // reached[k]: rows that passed exactly k filters; a filter met those that
  // passed every one before it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> filtered(filters);
  std::uint64_t rest = kept;
  for (std::uint64_t k = filters; k-- > 0;) {
    filtered[k] = {rest + reached[k], rest};
    rest += reached[k];
  }

  // Each kept row marks its node once; no other node is marked.
  if (const char* fault = dp::first_fault(n, [&](std::uint64_t i) -> const char* {
        if (words.lead[i] != filters) return nullptr;
        return words.marks[selected[i]] == i + 1 ? nullptr : "Metal DELETE lost the mark of a kept node";
      }))
    return dp::corrupt(fault);
  std::atomic<std::uint64_t> marked{0};
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, g.node_count, dp::kGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        std::uint64_t m = 0;
                        for (std::uint64_t r = range.begin(); r != range.end(); ++r) m += words.marks[r] != 0;
                        marked.fetch_add(m, std::memory_order_relaxed);
                      });
  if (marked.load() != kept) return dp::corrupt("Metal DELETE marked a node no kept row deletes");

  // Each live relationship with a deleted endpoint is claimed by the row of
  // the endpoint with the smaller id; no other is claimed. Checked a block of
  // relationships at a time, each block counting its own claims: a shared
  // count per claim was most of the check.
  const auto claim_fault = [&](std::uint64_t e) -> const char* {
    if (g.edge_active[e] > 1) return "Metal DELETE rejected a corrupt device packet";
    std::uint32_t expected = 0;
    if (g.edge_active[e] == 1) {
      const std::uint32_t s = g.edge_sources[e], t = g.edge_targets[e];
      const std::uint32_t ms = s < g.node_count ? words.marks[s] : 0;
      const std::uint32_t mt = t < g.node_count ? words.marks[t] : 0;
      if (ms != 0 && mt != 0) {
        expected = static_cast<std::uint64_t>(g.node_ids[t]) < static_cast<std::uint64_t>(g.node_ids[s]) ? mt : ms;
      } else {
        expected = ms != 0 ? ms : mt;
      }
    }
    return words.claims[e] == expected ? nullptr : "Metal DELETE claimed a relationship unlike its endpoints";
  };
  // A block's claims: where its relationships' intents start, once summed.
  const std::uint64_t claim_blocks = (g.edge_count + dp::kClaimBlock - 1) / dp::kClaimBlock;
  std::vector<std::uint64_t> block_claims(claim_blocks + 1, 0);
  if (const char* fault =
          types::first_fault_of(claim_blocks, dp::kGrain / dp::kClaimBlock, [&](std::uint64_t b) -> const char* {
            const std::uint64_t end = std::min(g.edge_count, (b + 1) * dp::kClaimBlock);
            std::uint64_t count = 0;
            for (std::uint64_t e = b * dp::kClaimBlock; e < end; ++e) {
              if (const char* f = claim_fault(e)) return f;
              count += words.claims[e] != 0 ? 1 : 0;
            }
            block_claims[b + 1] = count;
            return nullptr;
          }))
    return dp::corrupt(fault);
  for (std::uint64_t b = 0; b < claim_blocks; ++b) block_claims[b + 1] += block_claims[b];
  const std::uint64_t claimed = block_claims[claim_blocks];
  const bool detach = q.commands.front().detach;
  if (!detach && claimed != 0) return fail(ErrorCode::QueryType, "DeleteConnectedNode: node still has relationships");

  // Relationships, then nodes, each by ascending id; every command but the
  // first finds its node claimed already. Each block of relationships, and
  // each kept row, knows its place: they are written side by side.
  std::vector<ResidentDeleteIntent> intents;
  resize_prefaulted(intents, claimed + kept);
  if (claimed != 0)
    types::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, claim_blocks, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
          for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
            std::uint64_t at = block_claims[b];
            const std::uint64_t end = std::min(g.edge_count, (b + 1) * dp::kClaimBlock);
            for (std::uint64_t e = b * dp::kClaimBlock; e < end; ++e)
              if (const std::uint32_t c = words.claims[e]; c != 0)
                intents[at++] = {place[c - 1], 0, types::EntityKind::Relationship,
                                 static_cast<std::uint64_t>(g.edge_ids[e]), ResidentDeleteIntentOrigin::DetachIncident};
          }
        });
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, dp::kGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t i = range.begin(); i != range.end(); ++i)
                          if (words.lead[i] == filters)
                            intents[claimed + place[i]] = {place[i], 0, types::EntityKind::Node,
                                                           static_cast<std::uint64_t>(g.node_ids[selected[i]]),
                                                           ResidentDeleteIntentOrigin::Explicit};
                      });
  const auto by_id = [](const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
    return a.target_id < b.target_id;
  };
  const auto same_id = [](const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
    return a.target_id == b.target_id;
  };
  // Both lists come in row order, which is id order on an image laid out by
  // ascending ids: one pass proves that, and only another order is sorted.
  const auto split = intents.begin() + static_cast<std::ptrdiff_t>(claimed);
  for (const auto& [first, last] : {std::pair{intents.begin(), split}, std::pair{split, intents.end()}}) {
    if (std::adjacent_find(first, last, [](const ResidentDeleteIntent& a, const ResidentDeleteIntent& b) {
          return a.target_id >= b.target_id;
        }) == last)
      continue;
    std::sort(first, last, by_id);
    if (std::adjacent_find(first, last, same_id) != last)
      return dp::corrupt("Metal DELETE image holds one id on two rows");
  }
  if (intents.size() > q.maximum_delete_intents) return dp::capacity();

  std::vector<ResidentExecutionReceipt> receipts;
  receipts.reserve(3 + filters + 2 * q.commands.size());
  receipts.push_back({q.execution, q.selection_obligation, n, n, dp::kMetal});
  for (std::uint64_t k = 0; k < filters; ++k)
    receipts.push_back(
        {q.execution, q.selection_filters[k].obligation, filtered[k].first, filtered[k].second, dp::kMetal});
  receipts.push_back({q.execution, q.read_dependency_obligation, reads.size(), reads.size(), dp::kMetal});
  std::vector<std::uint64_t> attempts(q.commands.size(), kept);
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    receipts.push_back({q.execution, q.commands[c].rhs_obligation, kept, kept, dp::kMetal});
    const std::uint64_t effects = c == 0 ? intents.size() : 0;
    receipts.push_back({q.execution, q.commands[c].effect_obligation, kept, effects, dp::kMetal});
  }
  return ResidentDeleteResult::completed(q, dp::kMetal, kept, std::move(attempts), std::move(intents), std::move(reads),
                                         std::move(receipts));
}

Result<std::uint64_t> metal_delete_scratch_bytes(std::uint64_t request_bytes, std::uint64_t rows, std::uint64_t nodes,
                                                 std::uint64_t edges) {
  std::uint64_t row_bytes = 0, words = 0, word_bytes = 0, with_rows = 0, total = 0;
  if (__builtin_mul_overflow(std::max<std::uint64_t>(1, rows), 8, &row_bytes) ||
      __builtin_add_overflow(nodes, edges, &words) || __builtin_add_overflow(words, 2, &words) ||
      __builtin_mul_overflow(words, 4, &word_bytes) || __builtin_add_overflow(request_bytes, row_bytes, &with_rows) ||
      __builtin_add_overflow(with_rows, word_bytes, &total))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal DELETE scratch accounting overflow");
  return total;
}

Result<ResidentDeleteResult> execute_metal_delete(const tensor::MetalDevice& device,
                                                  const execution::DeviceMemoryGovernor& governor,
                                                  const GpuResident& image,
                                                  const execution::ResidentReference& reference,
                                                  const ResidentDeleteRequest& q,
                                                  const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(q.validate());
  QV_CHECK(admit_metal_delete(q));
  if (!(image.project == q.project) || !(image.bookmark == q.expected_bookmark) ||
      image.graph_revision != q.expected_graph_revision || image.layout_version != q.expected_layout_version ||
      !(reference.bookmark == image.bookmark) || reference.graph_revision != image.graph_revision ||
      reference.node_count != image.node_count || reference.edge_count != image.edge_count)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal DELETE targets a different immutable resident generation");
  if (image.node_count > std::numeric_limits<std::uint32_t>::max() ||
      image.edge_count > std::numeric_limits<std::uint32_t>::max())
    return dp::dimensions();
  // The filters read integer columns only: another kind of value is the
  // host's to compare or divide.
  MetalDeleteGraph g;
  g.node_count = image.node_count;
  g.edge_count = image.edge_count;
  const UploadedPropertyColumns& columns = image.node_properties;
  std::vector<const IntegerColumn*> filter_columns;
  for (const ResidentDeleteSelectionFilter& f : q.selection_filters) {
    const IntegerColumn* column = nullptr;
    if (f.property) {
      const types::PropertyId p = *f.property;
      if (columns.mixed.contains(p) || columns.booleans.contains(p) || columns.floats.contains(p) ||
          columns.strings.contains(p) || columns.dates.contains(p) || columns.local_times.contains(p) ||
          columns.zoned_times.contains(p) || columns.local_date_times.contains(p) ||
          columns.zoned_date_times.contains(p) || columns.durations.contains(p) || columns.lists.contains(p) ||
          columns.maps.contains(p) || columns.bytes.contains(p) || columns.composite_properties.contains(p))
        return dp::refused("a filter over a property held in a column other than an integer column");
      if (const auto it = columns.integers.find(p); it != columns.integers.end()) {
        column = &it->second;
        // A lane of every node row, values and validity both: a shorter or
        // missing one would read as nulls the host does not see.
        if (column->rows != image.node_count)
          return dp::corrupt("Metal DELETE integer property lane has a wrong resident row count");
        if (image.node_count != 0 && !column->values) return dp::corrupt("Metal DELETE node property lane disappeared");
        if (image.node_count != 0 && !column->validity)
          return dp::corrupt("Metal DELETE node property validity lane disappeared");
        QV_CHECK(dp::lane(column->values, image.node_count, "DELETE integer property values"));
        QV_CHECK(dp::lane(column->validity, image.node_count, "DELETE integer property validity"));
      }
    }
    filter_columns.push_back(column);
  }

  QV_CHECK(dp::lane(image.node_ids, image.node_count, "DELETE node-ID"));
  QV_CHECK(dp::lane(image.edge_active, image.edge_count, "DELETE edge-active"));
  QV_CHECK(dp::lane(image.edge_ids, image.edge_count, "DELETE edge-ID"));

  // The claims read the relationships' flags and ends, which the selection
  // (a node scan, proving the nodes' part alone) leaves unproved.
  QV_CHECK(prove_metal_image_generation(device, image));
  // The selection: the device node pipeline's rows, as the reference's.
  QV_CHECK(admit_device_node_pipeline(image, q.selection));
  const execution::ResidentNodePipelineResult selection =
      QV_TRY(device_node_pipeline(device, image, q.selection, cancel, &governor));
  const std::span<const std::uint32_t> rows = selection.start_rows;
  const std::uint64_t n = rows.size();
  if (n > q.selection.max_output_rows)
    return dp::corrupt("Metal DELETE output cardinalities exceed their admitted bounds");
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());

  // Selected rows, their judgements, the node marks and the claims.
  // The result's intents and reads, as the reference admits them, beside.
  const std::uint64_t bytes =
      QV_TRY(metal_delete_scratch_bytes(QV_TRY(q.scratch_bytes()), n, g.node_count, g.edge_count));
  const execution::ScratchReservation reservation = QV_TRY(governor.reserve_scratch(bytes));
  auto pipelines = shaders::metal_delete_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  const std::array<std::uint32_t, 1> none{0};
  const mtl::Rc<mtl::Buffer> selected =
      QV_TRY(n == 0 ? work.upload(std::as_bytes(std::span(none))) : work.upload(std::as_bytes(rows)));
  const mtl::Rc<mtl::Buffer> lead = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(1, n)));
  const mtl::Rc<mtl::Buffer> marks = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(1, g.node_count)));
  const mtl::Rc<mtl::Buffer> claims = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(1, g.edge_count)));
  const BoundColumn node_ids = QV_TRY(work.column(image.node_ids, tensor::DType::I64));
  const BoundColumn edge_ids = QV_TRY(work.column(image.edge_ids, tensor::DType::I64));
  const BoundColumn edge_active = QV_TRY(work.column(image.edge_active, tensor::DType::U8));
  const BoundColumn sources = QV_TRY(work.column(image.edge_sources, tensor::DType::U32));
  const BoundColumn targets = QV_TRY(work.column(image.edge_targets, tensor::DType::U32));
  g.node_ids = dp::view_of<std::int64_t>(node_ids);
  g.edge_ids = dp::view_of<std::int64_t>(edge_ids);
  g.edge_active = dp::view_of<std::uint8_t>(edge_active);
  g.edge_sources = dp::view_of<std::uint32_t>(sources);
  g.edge_targets = dp::view_of<std::uint32_t>(targets);
  const std::uint64_t filters = q.selection_filters.size();
  // A grid of one thread at least; the kernels check their bounds.
  const auto threads = [](std::uint64_t count) { return std::max<std::uint64_t>(count, 1); };
  // With no filter every row is kept: one pass of no filter clears them.
  for (std::uint64_t k = 0; k < std::max<std::uint64_t>(filters, 1); ++k) {
    const IntegerColumn* column = k < filters ? filter_columns[k] : nullptr;
    const BoundColumn values = QV_TRY(work.column(column ? column->values : std::nullopt, tensor::DType::I64));
    const BoundColumn validity = QV_TRY(work.column(column ? column->validity : std::nullopt, tensor::DType::U8));
    dp::FilterArgs a{n, k, 0, 0, 0, 0, 0, 0};
    if (k < filters) {
      const ResidentDeleteSelectionFilter& f = q.selection_filters[k];
      a.value_count = f.property ? values.count : 0;
      a.validity_count = f.property ? validity.count : 0;
      a.has_modulus = f.modulus ? 1 : 0;
      a.modulus = f.modulus.value_or(1);
      a.op = static_cast<std::uint64_t>(f.operation);
      a.operand = f.operand;
      g.filters.push_back({a.value_count != 0 ? dp::view_of<std::int64_t>(values) : std::span<const std::int64_t>(),
                           dp::view_of<std::uint8_t>(validity)});
    }
    work.dispatch((*pipelines)[shaders::DeleteKernel::Filter], {selected, values, validity, lead}, a, threads(n));
  }
  const dp::MarkArgs m{n, g.node_count, filters};
  work.dispatch((*pipelines)[shaders::DeleteKernel::ClearMarks], {marks}, m, threads(g.node_count));
  work.dispatch((*pipelines)[shaders::DeleteKernel::MarkKept], {selected, lead, marks}, m, threads(n));
  const dp::EdgeArgs e{g.edge_count, g.node_count, edge_active.count, std::min(sources.count, targets.count)};
  work.dispatch((*pipelines)[shaders::DeleteKernel::ClaimEdges],
                {edge_active, sources, targets, node_ids, marks, claims}, e, threads(g.edge_count));
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());

  // The selection read every row it selected, and the read selections the
  // rows they find (the starts a test of the WHERE dropped), as the
  // reference records them.
  std::vector<ResidentMutationReadDependency> reads;
  resize_prefaulted(reads, n);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, dp::kGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t i = range.begin(); i != range.end(); ++i) reads[i].row = rows[i];
                      });
  for (const execution::ResidentNodePipelineRequest& s : q.read_selections) {
    QV_CHECK(admit_device_node_pipeline(image, s));
    const execution::ResidentNodePipelineResult found =
        QV_TRY(device_node_pipeline(device, image, s, cancel, &governor));
    for (std::uint32_t row : found.start_rows) reads.push_back({types::EntityKind::Node, row});
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  // In row order already unless a read selection added rows: checked side
  // by side, sorted only when not.
  if (reads.size() > 1 && dp::first_fault(reads.size() - 1, [&](std::uint64_t i) -> const char* {
                            return reads[i].row >= reads[i + 1].row ? "unordered" : nullptr;
                          }) != nullptr) {
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.row < b.row; });
    reads.erase(std::unique(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.row == b.row; }),
                reads.end());
  }
  if (reads.size() > q.maximum_read_dependencies) return dp::capacity();
  QV_CHECK(execution::stamp_read_dependencies(reference, reads));
  const MetalDeleteWords words{
      std::span(static_cast<const std::uint32_t*>(lead->contents()), static_cast<std::size_t>(n)),
      std::span(static_cast<const std::uint32_t*>(marks->contents()), static_cast<std::size_t>(g.node_count)),
      std::span(static_cast<const std::uint32_t*>(claims->contents()), static_cast<std::size_t>(g.edge_count))};
  return decode_metal_delete(q, g, rows, words, std::move(reads));
}

}  // namespace qv::gpu
