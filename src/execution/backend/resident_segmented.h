#pragma once
// Segmented aggregation requests and results. Two forms: the host-built one,
// where the query side built the input relation and the backend groups its
// rows and computes the aggregates of every group; and the sealed-program
// one, where the request carries a segmented aggregation program that the
// backend runs from its own source, with an empty input relation and a
// descriptor of the program's last aggregate stage. Requests are validated
// by every backend and again by every consumer of a result; nothing of a
// result is used before `validate_for_publication` accepted it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_segmented_program.h"
#include "execution/backend/resident_segmented_relation.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

class ResidentSegmentedRequestDigest;

// Host-built form (no program): the output has the grouping columns first,
// then one column per aggregate, one row per group in the order the groups
// first appear. Sealed form: the output columns are the program's outputs;
// `grouping_columns`, `aggregates` and the obligations mirror its last
// aggregate stage.
struct ResidentSegmentedAggregationRequest {
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentExecutionId execution;
  ResidentExecutionObligation segmentation_obligation;
  std::vector<ResidentExecutionObligation> aggregate_obligations;
  ResidentSegmentedRelation input;  // empty in the sealed form
  std::optional<ResidentSegmentedAggregationProgram> program;
  std::vector<std::uint16_t> grouping_columns;
  std::vector<ResidentSegmentedAggregate> aggregates;
  std::uint32_t maximum_output_groups = 0;
  std::uint32_t maximum_output_cells = 0;
  std::uint32_t maximum_output_arena_bytes = 0;

  static types::Result<void> validate(const ResidentSegmentedAggregationRequest& request);
  // (whether the flat-list MIN/MAX form applies, its longest list).
  static types::Result<std::pair<bool, std::uint64_t>> flat_list_min_max_items(
      const ResidentSegmentedAggregationRequest& request);
  static types::Result<std::array<std::uint8_t, 32>> fingerprint(const ResidentSegmentedAggregationRequest& request);
  // The same for a host-built request `validate` accepted, not checked again.
  static std::array<std::uint8_t, 32> validated_fingerprint(const ResidentSegmentedAggregationRequest& request);
  // Host-built: the segmentation obligation, then the aggregate obligations;
  // sealed: the program's obligations.
  static std::vector<ResidentExecutionObligation> obligations(const ResidentSegmentedAggregationRequest& request);
  static types::Result<std::uint64_t> scratch_bytes(const ResidentSegmentedAggregationRequest& request);
  // The same where `digest`, if not null, may stand for the validation: a
  // digest of this very request object was taken of it validated.
  static types::Result<std::uint64_t> scratch_bytes(const ResidentSegmentedAggregationRequest& request,
                                                    const ResidentSegmentedRequestDigest* digest);
  friend bool operator==(const ResidentSegmentedAggregationRequest&,
                         const ResidentSegmentedAggregationRequest&) = default;
};
std::string debug_string(const ResidentSegmentedAggregationRequest& request);

// A request's fingerprint taken once for a statement: the backend puts it in
// its result in place of hashing the request again, and the publication
// check compares the result's with it. It names the very request object it
// hashed and stands for no other: the caller keeps that object unchanged
// and alive from the hash to the check, so the bytes hashed are the bytes
// run and checked.
class ResidentSegmentedRequestDigest {
 public:
  // Validates `request` as `fingerprint` does, then hashes it.
  static types::Result<ResidentSegmentedRequestDigest> of(const ResidentSegmentedAggregationRequest& request);
  // The fingerprint where it was taken of `request` itself, else none.
  const std::array<std::uint8_t, 32>* of_request(const ResidentSegmentedAggregationRequest& request) const {
    return &request == request_ ? &bytes_ : nullptr;
  }
  // Whether the request's input is the flat list form, found by the
  // validation: the publication check reads it rather than scanning every
  // cell again.
  bool flat_list() const { return flat_; }
  // The flat list form's longest list (0 for any other form).
  std::uint64_t longest_list() const { return longest_; }

 private:
  ResidentSegmentedRequestDigest(const ResidentSegmentedAggregationRequest& request,
                                 const std::array<std::uint8_t, 32>& bytes, bool flat, std::uint64_t longest)
      : request_(&request), bytes_(bytes), flat_(flat), longest_(longest) {}
  const ResidentSegmentedAggregationRequest* request_;
  std::array<std::uint8_t, 32> bytes_;
  bool flat_ = false;
  std::uint64_t longest_ = 0;
};

// What a graph source read for one (row, binding): nothing (a null value),
// or one node or relationship.
struct ResidentSegmentedGraphDependency {
  enum class Kind : std::uint8_t { Node = 0, Relationship = 1, Absent = 2 };
  Kind kind = Kind::Absent;
  std::uint64_t id = 0;
  friend bool operator==(const ResidentSegmentedGraphDependency&, const ResidentSegmentedGraphDependency&) = default;
};

struct ResidentSegmentedAggregationResult {
  ResidentSegmentedRelation output;
  std::vector<ResidentExecutionReceipt> receipts;  // one per request obligation, in order
  // A graph source's reads, row-major by (source row, binding); empty for
  // every other source and for the host-built form.
  std::vector<ResidentSegmentedGraphDependency> graph_dependencies;
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentExecutionId execution;
  std::array<std::uint8_t, 32> fingerprint{};

  // The result of `request` with its identity and fingerprint.
  static types::Result<ResidentSegmentedAggregationResult> completed(const ResidentSegmentedAggregationRequest& request,
                                                                     ResidentSegmentedRelation output,
                                                                     std::vector<ResidentExecutionReceipt> receipts);
  // The same with a graph source's dependencies.
  static types::Result<ResidentSegmentedAggregationResult> completed_with_graph_dependencies(
      const ResidentSegmentedAggregationRequest& request, ResidentSegmentedRelation output,
      std::vector<ResidentExecutionReceipt> receipts, std::vector<ResidentSegmentedGraphDependency> dependencies);
  // The same for a host-built request `validate` accepted, not checked again.
  static ResidentSegmentedAggregationResult completed_validated(const ResidentSegmentedAggregationRequest& request,
                                                                ResidentSegmentedRelation output,
                                                                std::vector<ResidentExecutionReceipt> receipts);
  // The same with the request's `validated_fingerprint`, taken by the caller.
  static ResidentSegmentedAggregationResult completed_validated(const ResidentSegmentedAggregationRequest& request,
                                                                const std::array<std::uint8_t, 32>& fingerprint,
                                                                ResidentSegmentedRelation output,
                                                                std::vector<ResidentExecutionReceipt> receipts);
  // The check before anything of the result is used; `backend` selects the
  // completion the receipts must name.
  static types::Result<ResidentSegmentedAggregationResult> validate_for_publication(
      ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& request,
      BackendKind backend);
  // The same with the request's fingerprint taken before the run; a digest
  // of another request object is not used, the request hashed afresh.
  static types::Result<ResidentSegmentedAggregationResult> validate_for_publication(
      ResidentSegmentedAggregationResult result, const ResidentSegmentedAggregationRequest& request,
      const ResidentSegmentedRequestDigest& digest, BackendKind backend);
  // The sealed form's receipts: one per program obligation, carrying a
  // cardinality chain each stage allows, ending at the published rows.
  static types::Result<void> validate_sealed_program_receipts(const ResidentSegmentedAggregationResult& result,
                                                              const ResidentSegmentedAggregationRequest& request,
                                                              const ResidentSegmentedAggregationProgram& program,
                                                              ResidentDeviceCompletion completion);
  static types::Result<void> validate_sealed_graph_dependencies(const ResidentSegmentedAggregationResult& result,
                                                                const ResidentSegmentedAggregationProgram& program);
  friend bool operator==(const ResidentSegmentedAggregationResult&,
                         const ResidentSegmentedAggregationResult&) = default;
};

// Whether an output cell of that tag (and payload) may stand for the kind.
bool resident_segmented_aggregate_output_tag_is_valid(ResidentSegmentedAggregateKind kind, std::uint64_t payload,
                                                      ResidentSegmentedValueTag tag, bool flat_list_form);

}  // namespace qv::execution
