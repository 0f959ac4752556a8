#include "execution/cpu/cpu_create_node.h"

#include <utility>
#include <vector>

#include "execution/backend/borrowed_scratch.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_temporal_value.h"
#include "types/document.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using Family = ResidentCreateTemporalFamily;

std::unexpected<types::Error> cancelled() { return types::fail(ErrorCode::Cancelled, "GPU operation cancelled"); }

const char* invalid_argument_message(Family family) {
  switch (family) {
    case Family::Date: return "InvalidArgumentValue: date requires an ISO calendar date string";
    case Family::LocalTime: return "InvalidArgumentValue: localtime requires an ISO local time string";
    case Family::ZonedTime: return "InvalidArgumentValue: time requires an ISO time with offset";
    case Family::LocalDateTime: return "InvalidArgumentValue: localdatetime requires an ISO local date-time";
    case Family::ZonedDateTime: return "InvalidArgumentValue: datetime requires an ISO-8601 value with an offset";
    case Family::Duration: return "InvalidArgumentValue: duration requires ISO-8601 P notation";
  }
  return "";
}

// The stored property of a program's output register, or the host's error
// for an invalid argument; both evaluation paths end here.
Result<types::ScalarValue> property_value(Family family, const ResidentTemporalValue& out, std::uint32_t capacity) {
  if (std::holds_alternative<temporal_value::InvalidArgument>(out))
    return types::fail(ErrorCode::QueryType, invalid_argument_message(family));
  auto value = resident_temporal_value_scalar(out);
  if (!value)
    return types::fail(ErrorCode::CorruptStorage, "CPU create-node temporal evaluator returned a non-property value");
  if (!resident_create_node_temporal_scalar_matches(family, *value, capacity))
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "CPU create-node temporal result exceeded its typed output capacity");
  return std::move(*value);
}

}  // namespace

Result<types::ScalarValue> execute_cpu_create_temporal(const ResidentCreateNodeTemporalSyntax& syntax,
                                                       const types::CancellationToken& cancel) {
  const auto program = syntax.normalized_program();
  const auto kinds = infer_register_kinds(program.invocations);
  const auto* kind =
      kinds && syntax.output < kinds->size() ? std::get_if<temporal_kind::Temporal>(&(*kinds)[syntax.output]) : nullptr;
  if (!kind) return types::fail(ErrorCode::Internal, "validated CPU create-node temporal output type disappeared");
  const auto family = static_cast<Family>(kind->family);
  auto values = QV_TRY(execute_cpu_temporal_value_program(program, cancel));
  if (values.size() != 1)
    return types::fail(ErrorCode::Internal, "CPU create-node temporal property returned the wrong output count");
  return property_value(family, values[0], syntax.capacity);
}

namespace {

// One temporal value of a validated request: the steps of
// `execute_cpu_create_temporal` without their copies. Validation proved the
// output register temporal, and such a register's family is its
// invocation's; the program is run in place, as its validation allows.
Result<types::ScalarValue> validated_temporal(const ResidentCreateNodeTemporalSyntax& syntax,
                                              const types::CancellationToken& cancel) {
  if (syntax.output >= syntax.invocations.size())
    return types::fail(ErrorCode::Internal, "validated CPU create-node temporal output type disappeared");
  const auto family = static_cast<Family>(syntax.invocations[syntax.output].function);
  if (cancel.is_cancelled()) return cancelled();
  // The registers of one program at a time; their storage stays with the
  // thread for the next.
  thread_local std::vector<ResidentTemporalValue> registers;
  registers.clear();
  registers.reserve(syntax.invocations.size());
  for (std::size_t i = 0; i < syntax.invocations.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return cancelled();
    registers.push_back(QV_TRY(evaluate_resident_temporal_invocation(syntax.invocations[i], registers, i)));
  }
  if (cancel.is_cancelled()) return cancelled();
  return property_value(family, registers[syntax.output], syntax.capacity);
}

// The evaluation of a request the caller validated into `out`, stamped with
// the request's fingerprint (computed here when the caller has none). Every
// field of `out` is written; its lists keep whatever storage they had.
Result<void> evaluate(const ResidentCreateNodeRequest& request, const ResidentCreateNodeFingerprint* fingerprint,
                      const types::CancellationToken& cancel, ResidentCreateNodeResult& out) {
  auto& intent = out.intent;
  intent.properties.clear();
  intent.properties.reserve(request.properties.size());
  for (std::size_t i = 0; i < request.properties.size(); ++i) {
    if (i % 256 == 0 && cancel.is_cancelled()) return cancelled();
    const auto& property = request.properties[i];
    // A constant is shared into its place, with no value built apart.
    if (const auto* constant = std::get_if<types::ScalarValue>(&property.value)) {
      intent.properties.push_back({*constant, property.name});
      continue;
    }
    types::ScalarValue value;
    if (const auto* syntax = std::get_if<ResidentCreateNodeTemporalSyntax>(&property.value)) {
      value = QV_TRY(validated_temporal(*syntax, cancel));
    } else {
      const auto& list = std::get<ResidentCreateNodeTemporalList>(property.value);
      std::vector<types::DocumentItem> items;
      items.reserve(list.elements.size());
      for (const auto& element : list.elements)
        items.emplace_back(element ? QV_TRY(validated_temporal(*element, cancel)) : types::ScalarValue::null());
      auto bytes = QV_TRY(types::document::encode(types::DocumentItem(std::move(items)), types::RootKind::List));
      if (bytes.size() > list.capacity)
        return types::fail(ErrorCode::ResultBudgetExceeded,
                           "CPU create-node temporal LIST exceeded its immutable canonical capacity");
      value = types::ScalarValue::list(types::DocumentList::from_trusted(std::move(bytes)));
    }
    intent.properties.push_back({std::move(value), property.name});
  }
  auto& receipts = out.receipts;
  receipts.clear();
  receipts.reserve(request.expression_obligations.size() + 2);
  const auto receipt = [&](const ResidentExecutionObligation& o) {
    receipts.push_back({request.execution, o, 1, 1, ResidentDeviceCompletion::CpuReference});
  };
  receipt(request.selection_obligation);
  for (const auto& o : request.expression_obligations) receipt(o);
  receipt(request.rhs_obligation);
  if (cancel.is_cancelled()) return cancelled();
  intent.labels.assign(request.labels.begin(), request.labels.end());
  intent.node_id = request.node_id;
  intent.layer = request.layer;
  // The stamps `completed` gives.
  out.request_fingerprint = fingerprint ? *fingerprint : request.fingerprint_unchecked();
  out.project = request.project;
  out.bookmark = request.expected_bookmark;
  out.graph_revision = request.expected_graph_revision;
  out.layout_version = request.expected_layout_version;
  out.execution = request.execution;
  return {};
}

Result<ResidentCreateNodeResult> evaluate(const ResidentCreateNodeRequest& request,
                                          const ResidentCreateNodeFingerprint* fingerprint,
                                          const types::CancellationToken& cancel) {
  ResidentCreateNodeResult out;
  QV_CHECK(evaluate(request, fingerprint, cancel, out));
  return out;
}

// The entry's checks after validation and before the scratch figure, on
// the project's image.
Result<void> admit(const ResidentReference& resident, const ResidentCreateNodeRequest& request,
                   const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return cancelled();
  if (!(resident.bookmark == request.expected_bookmark) || resident.graph_revision != request.expected_graph_revision ||
      resident.layout_version != request.expected_layout_version)
    return types::fail(ErrorCode::GpuAdmissionFailure, "CPU create-node request targets a stale resident generation");
  if (resident.node_rows.row(request.node_id))
    return types::fail(ErrorCode::TransactionConflict, "resident create-node identity already exists");
  return {};
}

Result<void> admit(const CpuBackend& backend, const ResidentCreateNodeRequest& request,
                   const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return cancelled();
  const std::shared_ptr<const ResidentReference> resident = backend.resident(request.project);
  if (!resident)
    return types::fail(ErrorCode::GpuAdmissionFailure, "project {} has no complete resident image",
                       request.project.to_string());
  return admit(*resident, request, cancel);
}

Result<ResidentCreateNodeResult> run_request(const CpuBackend& backend, const ResidentCreateNodeRequest& request,
                                             const ResidentCreateNodeFingerprint* fingerprint,
                                             const types::CancellationToken& cancel) {
  // A caller with the fingerprint validated the request before hashing it.
  if (!fingerprint) QV_CHECK(request.validate());
  QV_CHECK(admit(backend, request, cancel));
  const std::uint64_t bytes = QV_TRY(request.scratch_bytes_unchecked());
  // Accounting only: the evaluation allocates ordinary memory, and the
  // reservation goes on every path out.
  const BorrowedScratch reservation = QV_TRY(BorrowedScratch::reserve(backend.governor(), bytes));
  return evaluate(request, fingerprint, cancel);
}

}  // namespace

Result<ResidentCreateNodeResult> execute_cpu_create_node(const ResidentCreateNodeRequest& request,
                                                         const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  return evaluate(request, nullptr, cancel);
}

Result<ResidentCreateNodeResult> execute_cpu_create_node_request(const CpuBackend& backend,
                                                                 const ResidentCreateNodeRequest& request,
                                                                 const types::CancellationToken& cancel) {
  return run_request(backend, request, nullptr, cancel);
}

Result<ResidentCreateNodeResult> execute_cpu_create_node_request(const CpuBackend& backend,
                                                                 const ResidentCreateNodeRequest& request,
                                                                 const ResidentCreateNodeFingerprint& fingerprint,
                                                                 const types::CancellationToken& cancel) {
  return run_request(backend, request, &fingerprint, cancel);
}

Result<void> execute_cpu_create_node_request(const CpuBackend& backend, const ResidentCreateNodeRequest& request,
                                             const ResidentCreateNodeFingerprint& fingerprint,
                                             std::uint64_t scratch_bytes, const types::CancellationToken& cancel,
                                             ResidentCreateNodeResult& out) {
  QV_CHECK(admit(backend, request, cancel));
  const BorrowedScratch reservation = QV_TRY(BorrowedScratch::reserve(backend.governor(), scratch_bytes));
  return evaluate(request, &fingerprint, cancel, out);
}

Result<void> execute_cpu_create_node_request(const CpuBackend& backend, const ResidentReference& resident,
                                             const ResidentCreateNodeRequest& request,
                                             const ResidentCreateNodeFingerprint& fingerprint,
                                             std::uint64_t scratch_bytes, const types::CancellationToken& cancel,
                                             ResidentCreateNodeResult& out) {
  QV_CHECK(admit(resident, request, cancel));
  // Held where it was returned (released on every path out), not moved;
  // the backend, and so its governor, outlives the call.
  auto reservation = BorrowedScratch::reserve(backend.governor(), scratch_bytes);
  if (!reservation) return std::unexpected(std::move(reservation).error());
  return evaluate(request, &fingerprint, cancel, out);
}

}  // namespace qv::execution
