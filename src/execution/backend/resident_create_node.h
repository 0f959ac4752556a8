#pragma once
// A standalone CREATE of one node as a resident request: the node's proposed
// identity, labels and property values (plain constants, temporal value
// programs, or lists of temporal values), its obligations, fingerprint and
// scratch figure, and the result a backend answers with: the node it would
// insert and one receipt per obligation. A backend never inserts anything;
// the executor publishes the node only after `validate_for_publication`
// accepted the result.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_temporal_value.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

using ResidentCreateNodeFingerprint = std::array<std::uint8_t, 32>;

// One temporal value: a program whose register `output` is the value.
// `capacity` bounds the zone text of a named-zone datetime (0 for the other
// families).
struct ResidentCreateNodeTemporalSyntax {
  std::vector<ResidentTemporalValueInvocation> invocations;
  std::uint32_t capacity = 0;
  std::uint16_t output = 0;

  ResidentTemporalValueProgramRequest normalized_program() const;
  friend bool operator==(const ResidentCreateNodeTemporalSyntax&, const ResidentCreateNodeTemporalSyntax&) = default;
};

// Absent: a literal NULL element.
using ResidentCreateNodeTemporalListElement = std::optional<ResidentCreateNodeTemporalSyntax>;

struct ResidentCreateNodeTemporalList {
  std::vector<ResidentCreateNodeTemporalListElement> elements;
  std::uint32_t capacity = 0;  // the list document's exact widest length
  friend bool operator==(const ResidentCreateNodeTemporalList&, const ResidentCreateNodeTemporalList&) = default;
};

// The position is the tag the fingerprint hashes.
using ResidentCreateNodeValueInput =
    std::variant<types::ScalarValue, ResidentCreateNodeTemporalSyntax, ResidentCreateNodeTemporalList>;

struct ResidentCreateNodeProperty {
  std::uint16_t name = 0;  // into property_names
  ResidentCreateNodeValueInput value;
  friend bool operator==(const ResidentCreateNodeProperty&, const ResidentCreateNodeProperty&) = default;
};

// Temporal families of a create-node value, numbered as the fingerprint and
// the scalar tags (6 + family) number them.
enum class ResidentCreateTemporalFamily : std::uint8_t {
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration
};

struct ResidentCreateNodeRequest {
  types::ProjectId project;
  types::Bookmark expected_bookmark;
  std::uint64_t expected_graph_revision = 0;
  std::uint64_t expected_layout_version = 0;
  ResidentExecutionId execution;
  ResidentExecutionObligation selection_obligation;                 // MutationSelect, Selection
  std::vector<ResidentExecutionObligation> expression_obligations;  // Expression, Expression(scope)
  ResidentExecutionObligation rhs_obligation;                       // MutationRhs, MutationCommand(0)
  std::vector<std::string> property_names;
  std::vector<std::string> label_names;
  std::uint64_t node_id = 0;
  std::uint8_t layer = 0;
  std::vector<std::uint16_t> labels;                   // into label_names, strictly ascending
  std::vector<ResidentCreateNodeProperty> properties;  // strictly ascending by name

  types::Result<void> validate() const;
  types::Result<ResidentCreateNodeFingerprint> fingerprint() const;
  types::Result<std::uint64_t> scratch_bytes() const;
  // The same for a request that has just passed `validate`.
  ResidentCreateNodeFingerprint fingerprint_unchecked() const;
  // The fingerprint's stream of the obligations and the label and property
  // names, which a kept request's restamps never change: written once, it
  // is handed to the next overload run after run.
  std::vector<std::uint8_t> fingerprint_names() const;
  // `fingerprint_unchecked`, the obligations and names fed as `names`, the
  // stream `fingerprint_names` gave for this request or one equal to it in
  // those fields. The digest is the same.
  ResidentCreateNodeFingerprint fingerprint_unchecked(std::span<const std::uint8_t> names) const;
  types::Result<std::uint64_t> scratch_bytes_unchecked() const;
  // Selection, the expression obligations in order, then the RHS.
  std::vector<ResidentExecutionObligation> obligations() const;
  friend bool operator==(const ResidentCreateNodeRequest&, const ResidentCreateNodeRequest&) = default;
};

// The scopes the request's temporal values own: a temporal property its own
// position, a temporal list one per present element and one for the list,
// filling the numbers no temporal property holds, in ascending order.
types::Result<std::vector<std::uint16_t>> resident_create_node_expression_scopes(
    const std::vector<ResidentCreateNodeProperty>& properties);
types::Result<ResidentCreateTemporalFamily> resident_create_node_validate_temporal_syntax(
    const ResidentCreateNodeTemporalSyntax& syntax);
types::Result<ResidentCreateTemporalFamily> resident_create_node_validate_temporal_list(
    const std::vector<ResidentCreateNodeTemporalListElement>& elements, std::uint32_t capacity);
// A null matches every family; a named-zone datetime's zone text must fit.
bool resident_create_node_temporal_scalar_matches(ResidentCreateTemporalFamily family, const types::ScalarValue& value,
                                                  std::uint32_t capacity);
// Adds one property value's share of its request's scratch figure to
// `total`, as `scratch_bytes` counts it (the figure is the request's base,
// from its counts of obligations, labels and properties, plus each
// property's share).
types::Result<void> resident_create_node_add_property_scratch(const ResidentCreateNodeValueInput& value,
                                                              std::uint64_t& total);
// The widest list document element's bytes: tag and payload.
std::uint64_t resident_create_temporal_element_width(ResidentCreateTemporalFamily family, std::uint32_t capacity);

struct ResidentCreateNodeIntentProperty {
  types::ScalarValue value;
  std::uint16_t name = 0;
  friend bool operator==(const ResidentCreateNodeIntentProperty&, const ResidentCreateNodeIntentProperty&) = default;
};

struct ResidentCreateNodeIntent {
  std::vector<std::uint16_t> labels;
  std::vector<ResidentCreateNodeIntentProperty> properties;  // one per request property, in its order
  std::uint64_t node_id = 0;
  std::uint8_t layer = 0;
  friend bool operator==(const ResidentCreateNodeIntent&, const ResidentCreateNodeIntent&) = default;
};

struct ValidatedResidentCreateNode;

struct ResidentCreateNodeResult {
  ResidentCreateNodeIntent intent;
  std::vector<ResidentExecutionReceipt> receipts;
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  ResidentExecutionId execution;
  ResidentCreateNodeFingerprint request_fingerprint{};

  static types::Result<ResidentCreateNodeResult> completed(const ResidentCreateNodeRequest& request,
                                                           ResidentCreateNodeIntent intent,
                                                           std::vector<ResidentExecutionReceipt> receipts);
  static ResidentCreateNodeResult completed_unchecked(const ResidentCreateNodeRequest& request,
                                                      ResidentCreateNodeIntent intent,
                                                      std::vector<ResidentExecutionReceipt> receipts);
  // The same, stamped with `fingerprint`, the request's own as its caller
  // computed it once for the run.
  static ResidentCreateNodeResult completed_unchecked(const ResidentCreateNodeRequest& request,
                                                      const ResidentCreateNodeFingerprint& fingerprint,
                                                      ResidentCreateNodeIntent intent,
                                                      std::vector<ResidentExecutionReceipt> receipts);
  // The first broken rule is the error; a result that does not come from
  // the request is CorruptStorage.
  static types::Result<ValidatedResidentCreateNode> validate_for_publication(ResidentCreateNodeResult result,
                                                                             const ResidentCreateNodeRequest& request,
                                                                             ResidentMutationBackend backend);
  // The same check for a request that passed `validate` and has not changed
  // since, against `request_fingerprint`, the request's fingerprint as its
  // caller computed it once before the backend ran: the request is neither
  // validated nor hashed again.
  static types::Result<ValidatedResidentCreateNode> validate_for_publication(
      ResidentCreateNodeResult result, const ResidentCreateNodeRequest& request,
      const ResidentCreateNodeFingerprint& request_fingerprint, ResidentMutationBackend backend);
  // The same check of a result where it lies (no copy or move of it), for a
  // caller that stored the backend's answer where it publishes it from and
  // uses it only once this accepted it.
  static types::Result<void> check_for_publication(const ResidentCreateNodeResult& result,
                                                   const ResidentCreateNodeRequest& request,
                                                   const ResidentCreateNodeFingerprint& request_fingerprint,
                                                   ResidentMutationBackend backend);
  friend bool operator==(const ResidentCreateNodeResult&, const ResidentCreateNodeResult&) = default;
};

// A result the publication check accepted, unchanged.
struct ValidatedResidentCreateNode {
  ResidentCreateNodeResult result;
};

}  // namespace qv::execution
