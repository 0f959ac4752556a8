// Variable-length path publication frames as the device writes them, read
// back by the host's decoder against a fixed request (two explicit rows,
// one undirected segment of one or two hops, OPTIONAL, capacity four). The
// request's fingerprint is written over words 8 to 11 so that inputs reach
// the rows. Any words give a result or an error, never a crash; a decoded
// result holds at most the capacity's rows and one receipt per obligation,
// and passes or fails the publication check without a crash. The count of
// the same words over a graph that shows every row is accepted exactly
// when the decoded rows pass that check, with their count; over a graph
// hiding some (node 3 and relationship 1 deleted, node 1 outside the
// request's layers), it is refused where the rows name a hidden entity, in
// the words the publication check would use. Tallies of paths a run left
// out of its rows are held to the header's number and to their parents.

#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/variable_path.h"

namespace {

using namespace qv::execution;

const ResidentVariablePathRequest& request() {
  static const auto* r = [] {
    auto* q = new ResidentVariablePathRequest();
    q->expected_bookmark = {2, 3};
    q->expected_graph_revision = 5;
    q->expected_layout_version = 6;
    q->expected_node_slots = 4;
    q->expected_edge_slots = 3;
    q->layers = 3;
    q->input = ResidentVariablePathRows{{0, 1}};
    q->execution = {7, 9};
    ResidentVariablePathSegment s;
    s.direction = ResidentDirection::Undirected;
    s.minimum_hops = 1;
    s.maximum_hops = 2;
    s.obligation = {100, ResidentObligationKind::PatternTraversal,
                    ResidentObligationScope::of(ResidentObligationScope::Kind::PatternLeaf, 0)};
    q->segments = {s};
    q->optional = true;
    q->final_obligation = {99, ResidentObligationKind::PatternFilter,
                           ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)};
    q->maximum_frontier_paths = 4;
    q->maximum_output_rows = 4;
    return q;
  }();
  return *r;
}

const ResidentVariablePathRequest& counted() {
  static const auto* r = [] {
    auto* q = new ResidentVariablePathRequest(request());
    q->final_projection =
        vp::CountPublications{{101, ResidentObligationKind::Aggregate,
                               ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)}};
    return q;
  }();
  return *r;
}

const qv::gpu::MetalVariablePathPlan& plan() {
  static const auto* p = new qv::gpu::MetalVariablePathPlan(*qv::gpu::MetalVariablePathPlan::build(request()));
  return *p;
}

// Flags per node and relationship row, and the nodes' layers: every row
// shown, then some hidden.
constexpr std::uint8_t kAllNodes[] = {1, 1, 1, 1}, kLayerZero[] = {0, 0, 0, 0}, kAllEdges[] = {1, 1, 1};
constexpr std::uint8_t kNodeActive[] = {1, 1, 1, 0}, kNodeLayers[] = {0, 2, 1, 0}, kEdgeActive[] = {1, 0, 1};

// The publication check's first refusal of the rows, as it reads the graph.
const char* hidden(const std::vector<ResidentVariablePathPublicationRow>& rows) {
  for (const auto& row : rows) {
    if (kNodeActive[row.start] != 1) return kPathDeletedNode;
    if (!row.path) continue;
    for (const std::uint32_t n : row.path->nodes) {
      if (kNodeActive[n] != 1) return kPathDeletedNode;
      if (((request().layers >> kNodeLayers[n]) & 1) == 0) return kPathNodeOutsideGraph;
    }
    for (const std::uint32_t e : row.path->relationships)
      if (kEdgeActive[e] != 1) return kPathDeletedRelationship;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  if (words.size() >= 12) std::memcpy(words.data() + 8, plan().fingerprint.data(), 32);
  const auto decoded = qv::gpu::decode_metal_variable_path(words, request(), plan());
  const qv::types::CancellationToken cancel;
  const qv::gpu::MetalPathVisibility everything{kAllNodes, kLayerZero, kAllEdges};
  const qv::gpu::MetalPathVisibility some{kNodeActive, kNodeLayers, kEdgeActive};
  const auto count = qv::gpu::count_metal_variable_path(words, request(), plan(), counted(), everything, cancel);
  const auto hiding = qv::gpu::count_metal_variable_path(words, request(), plan(), counted(), some, cancel);
  std::optional<vpr::PublicationCount> counted_rows;
  if (count) {
    const auto v = ResidentVariablePathResult::validate_for_publication(*count, counted(), BackendKind::Metal);
    if (v) counted_rows = std::get<vpr::PublicationCount>(v->final_relation);
  }
  if (!decoded) {
    QV_FUZZ_CHECK(!counted_rows);
    if (hiding) QV_FUZZ_CHECK(count);
    return 0;
  }
  QV_FUZZ_CHECK(decoded->rows.size() <= request().maximum_output_rows);
  QV_FUZZ_CHECK(decoded->receipts.size() == request().obligations().size());
  const auto rows = ResidentVariablePathResult::validate_for_publication(*decoded, request(), BackendKind::Metal);
  QV_FUZZ_CHECK(rows.has_value() == counted_rows.has_value());
  const char* refused = rows ? hidden(rows->rows) : nullptr;
  if (refused) QV_FUZZ_CHECK(!hiding && hiding.error().message() == refused);
  if (rows && !refused) QV_FUZZ_CHECK(hiding && hiding->final_relation == count->final_relation);
  if (rows) {
    vpr::PublicationCount expected;
    std::vector<bool> matched(rows->input_cardinality, false);
    for (const auto& row : rows->rows) {
      if (!row.path) {
        ++expected.null_rows;
        continue;
      }
      ++expected.paths;
      if (!matched[row.parent_row]) ++expected.matched_parents;
      matched[row.parent_row] = true;
    }
    QV_FUZZ_CHECK(*counted_rows == expected);
    // Two more paths tallied for one parent, as a run that counts its last
    // hop without publishing it leaves them: accepted exactly when that
    // parent has a path row (OPTIONAL refuses a tally beside a null row)
    // and the bound holds them, with two more paths; refused whenever the
    // header's number is not the tallies' sum.
    const std::uint64_t parents = rows->input_cardinality;
    const bool fits = rows->rows.size() + 2 <= request().maximum_output_rows;
    for (std::uint64_t parent = 0; parent < parents; ++parent) {
      std::vector<std::uint32_t> tallies(parents, 0);
      tallies[parent] = 2;
      bool has_path = false;
      for (const auto& row : rows->rows) has_path = has_path || (row.parent_row == parent && row.path);
      auto tallied_words = words;
      tallied_words[20] = 2;
      const auto tallied =
          qv::gpu::count_metal_variable_path(tallied_words, request(), plan(), counted(), everything, cancel, tallies);
      QV_FUZZ_CHECK(tallied.has_value() == (has_path && fits));
      if (tallied) {
        auto more = expected;
        more.paths += 2;
        QV_FUZZ_CHECK(tallied->final_relation == ResidentVariablePathFinalRelation(more));
      }
      tallied_words[20] = 3;
      QV_FUZZ_CHECK(!qv::gpu::count_metal_variable_path(tallied_words, request(), plan(), counted(), everything, cancel,
                                                        tallies));
    }
  }
  return 0;
}
