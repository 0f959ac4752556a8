#include "gpu/metal/mutation_programs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_create_node.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/mutation_pipelines.h"
#include "types/document.h"
#include "types/execution_context.h"

namespace qv::gpu {

using execution::ResidentCreateNodeRequest;
using execution::ResidentCreateNodeResult;
using execution::ResidentExecutionObligation;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::uint64_t kHeaderBytes = 64;
constexpr std::uint64_t kPropertyWords = 8;
constexpr std::uint64_t kOutputPropertyWords = 6;
constexpr std::uint64_t kReceiptWords = 9;
constexpr std::uint32_t kStatusSuccess = 1;

std::unexpected<types::Error> corrupt(std::string_view message) {
  return std::unexpected(types::Error(ErrorCode::CorruptStorage, std::string(message)));
}

Result<std::uint32_t> checked_u32(std::uint64_t v, std::string_view name) {
  if (v > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorCode::ResultBudgetExceeded, "{} size exceeds u32", name);
  return static_cast<std::uint32_t>(v);
}

// Metadata word of an obligation: kind, scope tag and index.
Result<std::uint64_t> obligation_metadata(const ResidentExecutionObligation& o) {
  using Kind = execution::ResidentObligationScope::Kind;
  const Kind scope = o.scope.kind;
  if (scope != Kind::Selection && scope != Kind::MutationCommand && scope != Kind::Expression && scope != Kind::Filter)
    return fail(ErrorCode::GpuAdmissionFailure, "resident CREATE obligation uses an unsupported Metal scope");
  const std::uint64_t index = execution::ResidentObligationScope::has_index(scope) ? o.scope.index : 0;
  return (static_cast<std::uint64_t>(o.kind) + 1) | (static_cast<std::uint64_t>(scope) << 8) | (index << 16);
}

std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The output record's value, checked against its tag.
Result<types::ScalarValue> decoded_value(std::uint64_t tag, const std::uint64_t* w,
                                         std::span<const std::uint8_t> payload, std::uint64_t used) {
  const auto only = [&](std::initializer_list<int> nonzero) {
    for (int i = 1; i <= 5; ++i) {
      bool allowed = false;
      for (int n : nonzero) allowed = allowed || n == i;
      if (!allowed && w[i] != 0) return false;
    }
    return true;
  };
  constexpr std::string_view invalid = "native Metal CREATE returned an invalid scalar property record";
  switch (static_cast<types::ValueKind>(tag)) {
    case types::ValueKind::Null:
      if (!only({})) return corrupt(invalid);
      return types::ScalarValue::null();
    case types::ValueKind::Boolean:
      if (!only({1}) || w[1] > 1) return corrupt(invalid);
      return types::ScalarValue::boolean(w[1] == 1);
    case types::ValueKind::Integer:
      if (!only({1})) return corrupt(invalid);
      return types::ScalarValue::integer(static_cast<std::int64_t>(w[1]));
    case types::ValueKind::Float: {
      if (!only({1})) return corrupt(invalid);
      double d = 0;
      std::memcpy(&d, &w[1], sizeof d);
      return types::ScalarValue::float_(d);
    }
    case types::ValueKind::String:
    case types::ValueKind::Bytes: {
      if (!only({5})) return corrupt(invalid);
      const std::uint64_t start = w[5] & 0xFFFFFFFFULL;
      const std::uint64_t length = w[5] >> 32;
      if (start > used || length > used - start)
        return corrupt("native Metal CREATE property payload is out of bounds");
      if (start > payload.size() || length > payload.size() - start)
        return corrupt("native Metal CREATE property payload is truncated");
      const auto bytes = payload.subspan(start, length);
      if (tag == static_cast<std::uint64_t>(types::ValueKind::Bytes)) return types::ScalarValue::bytes(bytes);
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!types::document::is_valid_utf8(text)) return corrupt("native Metal CREATE returned invalid UTF-8");
      return types::ScalarValue::string(text);
    }
    default: break;
  }
  // Temporal values and lists are never packed by this encoder.
  return corrupt(invalid);
}

}  // namespace

Result<MetalCreateNodePacket> encode_metal_create_node(const ResidentCreateNodeRequest& request,
                                                       const std::array<std::uint8_t, 32>& fingerprint) {
  MetalCreateNodePacket p;
  const std::uint64_t label_count = request.labels.size();
  const std::uint64_t property_count = request.properties.size();
  // Expression obligations belong to temporal constructors and list
  // builders, which are refused below; none may be left over.
  std::uint64_t payload_capacity = 0;
  p.properties.reserve(property_count * kPropertyWords);
  for (const auto& property : request.properties) {
    const auto* value = std::get_if<types::ScalarValue>(&property.value);
    if (!value)
      return fail(ErrorCode::GpuAdmissionFailure, "native Metal CREATE does not yet admit temporal constructors");
    std::array<std::uint64_t, kPropertyWords> words{};
    words[0] = property.name;
    words[1] = static_cast<std::uint64_t>(value->kind());
    switch (value->kind()) {
      case types::ValueKind::Null: break;
      case types::ValueKind::Boolean: words[2] = value->as_boolean() ? 1 : 0; break;
      case types::ValueKind::Integer: words[2] = static_cast<std::uint64_t>(value->as_integer()); break;
      case types::ValueKind::Float: {
        const double d = value->as_float();
        std::memcpy(&words[2], &d, sizeof d);
        break;
      }
      case types::ValueKind::String:
      case types::ValueKind::Bytes: {
        const auto bytes =
            value->kind() == types::ValueKind::String ? value->as_string().span() : value->as_bytes().span();
        words[2] = p.payload.size();
        words[3] = bytes.size();
        p.payload.insert(p.payload.end(), bytes.begin(), bytes.end());
        if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - payload_capacity)
          return fail(ErrorCode::ResultBudgetExceeded, value->kind() == types::ValueKind::String
                                                           ? "Metal CREATE string output capacity overflow"
                                                           : "Metal CREATE byte output capacity overflow");
        payload_capacity += bytes.size();
        break;
      }
      case types::ValueKind::List:
      case types::ValueKind::Map:
        return fail(ErrorCode::GpuAdmissionFailure,
                    "native Metal CREATE does not admit MAP or unsupported document properties");
      default: return corrupt("validated Metal CREATE temporal scalar bypassed its raw program");
    }
    p.properties.insert(p.properties.end(), words.begin(), words.end());
  }
  if (!request.expression_obligations.empty())
    return corrupt("Metal CREATE did not bind every expression receipt to a constructor or LIST builder");
  const std::uint64_t receipt_count = request.expression_obligations.size() + 2;
  auto& a = p.args;
  a.label_count = QV_TRY(checked_u32(label_count, "Metal CREATE label count"));
  a.property_count = QV_TRY(checked_u32(property_count, "Metal CREATE property count"));
  a.receipt_count = QV_TRY(checked_u32(receipt_count, "Metal CREATE receipt count"));
  a.label_name_count = QV_TRY(checked_u32(request.label_names.size(), "Metal CREATE label table"));
  a.property_name_count = QV_TRY(checked_u32(request.property_names.size(), "Metal CREATE property table"));
  a.input_payload_bytes = QV_TRY(checked_u32(p.payload.size(), "Metal CREATE input payload"));
  a.output_payload_capacity = QV_TRY(checked_u32(payload_capacity, "Metal CREATE output payload"));
  a.output_label_capacity = a.label_count;
  a.output_property_capacity = a.property_count;
  a.receipt_record_capacity = a.receipt_count;
  a.execution_high_low = static_cast<std::uint32_t>(request.execution.high);
  a.execution_high_high = static_cast<std::uint32_t>(request.execution.high >> 32);
  a.execution_low_low = static_cast<std::uint32_t>(request.execution.low);
  a.execution_low_high = static_cast<std::uint32_t>(request.execution.low >> 32);
  // The shape word holds each count in 16 bits.
  if (label_count > 0xFFFF || property_count > 0xFFFF)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal CREATE compact receipt/temporal counts exceed u16");

  p.header[0] = kCreateNodeAbiWord;
  p.header[2] = request.node_id;
  p.header[3] = std::uint64_t{request.layer} | (label_count << 8) | (property_count << 24) | (receipt_count << 40);
  for (std::size_t lane = 0; lane < 4; ++lane) std::memcpy(&p.header[4 + lane], fingerprint.data() + lane * 8, 8);
  p.labels.assign(request.labels.begin(), request.labels.end());
  if (p.labels.empty()) p.labels.push_back(0);
  if (p.properties.empty()) p.properties.push_back(0);
  if (p.payload.empty()) p.payload.push_back(0);
  p.receipts.assign(receipt_count * kReceiptWords, 0);
  const auto record = [&](std::size_t r, const ResidentExecutionObligation& o) -> Result<void> {
    p.receipts[r * kReceiptWords] = o.id;
    p.receipts[r * kReceiptWords + 1] = QV_TRY(obligation_metadata(o));
    return {};
  };
  QV_CHECK(record(0, request.selection_obligation));
  QV_CHECK(record(receipt_count - 1, request.rhs_obligation));
  return p;
}

Result<std::uint64_t> metal_create_node_output_bytes(std::uint64_t labels, std::uint64_t properties,
                                                     std::uint64_t payload_capacity) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (labels > max / 8) return fail(ErrorCode::ResultBudgetExceeded, "Metal CREATE label output shape overflow");
  if (8 * labels > max - kHeaderBytes)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal CREATE property output offset overflow");
  const std::uint64_t property_base = kHeaderBytes + 8 * labels;
  if (properties > max / 48 || 48 * properties > max - property_base)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal CREATE payload output offset overflow");
  const std::uint64_t payload_base = property_base + 48 * properties;
  const std::uint64_t payload = std::max<std::uint64_t>(payload_capacity, 1);
  if (payload > max - payload_base)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal CREATE output packet shape overflow");
  return payload_base + payload;
}

types::Error metal_create_node_error(std::uint64_t status) {
  switch (status) {
    case 5:
      return types::Error(ErrorCode::GpuAdmissionFailure,
                          "native Metal CREATE does not admit MAP or unsupported document properties");
    case 7:
    case 12:
      return types::Error(ErrorCode::ResultBudgetExceeded, "native Metal CREATE exceeded its admitted output payload");
    case 10:
      return types::Error(ErrorCode::QueryType, "InvalidArgumentValue: native temporal CREATE constructor is invalid");
    case 13:
      return types::Error(ErrorCode::GpuAdmissionFailure,
                          "native Metal CREATE does not yet admit named timezone output");
    case 2:
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
    case 11:
      return types::Error(ErrorCode::CorruptStorage,
                          fmt::format("native Metal CREATE rejected its validated packet with status {}", status));
    default:
      return types::Error(ErrorCode::CorruptStorage,
                          fmt::format("native Metal CREATE returned unknown status {}", status));
  }
}

Result<void> decode_metal_create_node_output(const ResidentCreateNodeRequest& request,
                                             const std::array<std::uint8_t, 32>& fingerprint,
                                             const MetalCreateNodePacket& packet, std::span<const std::uint8_t> output,
                                             std::span<const std::uint64_t> receipts, ResidentCreateNodeResult& out) {
  const MetalCreateNodeArgs& a = packet.args;
  const std::uint64_t labels = a.label_count;
  const std::uint64_t properties = a.property_count;
  const std::uint64_t capacity = a.output_payload_capacity;
  const std::uint64_t total = QV_TRY(metal_create_node_output_bytes(labels, properties, capacity));
  if (output.size() != total) return corrupt("native Metal CREATE returned the wrong packet length");
  std::array<std::uint64_t, 8> header{};
  for (std::size_t w = 0; w < 8; ++w) header[w] = read_u64(output, w * 8);
  if (header[0] != kCreateNodeAbiWord || !std::equal(header.begin() + 2, header.end(), packet.header.begin() + 2))
    return corrupt("native Metal CREATE changed its immutable header or fingerprint");
  const std::uint64_t status = header[1] & 0xFFFFFFFFULL;
  if (status != kStatusSuccess) return std::unexpected(metal_create_node_error(status));
  const std::uint64_t used = header[1] >> 32;
  if (used > capacity) return corrupt("native Metal CREATE exceeded its output payload capacity");

  execution::ResidentCreateNodeIntent intent;
  intent.labels.reserve(labels);
  for (std::uint64_t i = 0; i < labels; ++i) {
    const std::uint64_t label = read_u64(output, kHeaderBytes + 8 * i);
    if (label > 0xFFFF) return corrupt("native Metal CREATE returned an invalid label-name index");
    intent.labels.push_back(static_cast<std::uint16_t>(label));
  }
  const std::uint64_t property_base = kHeaderBytes + 8 * labels;
  const std::uint64_t payload_base = property_base + 48 * properties;
  const auto payload = output.subspan(payload_base);
  intent.properties.reserve(properties);
  for (std::uint64_t i = 0; i < properties; ++i) {
    std::array<std::uint64_t, kOutputPropertyWords> w{};
    for (std::size_t k = 0; k < kOutputPropertyWords; ++k) w[k] = read_u64(output, property_base + 48 * i + 8 * k);
    if ((w[0] >> 24) != kStatusSuccess) return corrupt("native Metal CREATE returned an incomplete property record");
    const std::uint64_t tag = (w[0] >> 16) & 0xFF;
    if (tag > 12) return corrupt("native Metal CREATE returned an invalid scalar property record");
    types::ScalarValue value = QV_TRY(decoded_value(tag, w.data(), payload, used));
    intent.properties.push_back({std::move(value), static_cast<std::uint16_t>(w[0] & 0xFFFF)});
  }

  const std::uint64_t receipt_count = a.receipt_count;
  if (receipts.size() != kReceiptWords * receipt_count)
    return corrupt("native Metal CREATE returned the wrong receipt packet length");
  const std::vector<ResidentExecutionObligation> obligations = request.obligations();
  if (obligations.size() != receipt_count)
    return corrupt("native Metal CREATE returned the wrong receipt packet length");
  std::vector<execution::ResidentExecutionReceipt> decoded;
  decoded.reserve(receipt_count);
  for (std::uint64_t r = 0; r < receipt_count; ++r) {
    const ResidentExecutionObligation& o = obligations[r];
    const std::uint64_t metadata = QV_TRY(obligation_metadata(o));
    const std::array<std::uint64_t, kReceiptWords> expected = {
        o.id, metadata, 1, request.execution.high, request.execution.low, o.id, metadata, 0x100000001ULL, 2};
    if (!std::equal(expected.begin(), expected.end(), receipts.begin() + r * kReceiptWords))
      return corrupt("native Metal CREATE returned an invalid completion receipt");
    decoded.push_back({request.execution, o, 1, 1, execution::ResidentDeviceCompletion::Metal});
  }
  const std::uint64_t layer = header[3] & 0xFF;
  if (layer > 2) return fail(ErrorCode::InvalidData, "invalid layer byte");
  intent.node_id = header[2];
  intent.layer = static_cast<std::uint8_t>(layer);
  out = ResidentCreateNodeResult::completed_unchecked(request, fingerprint, std::move(intent), std::move(decoded));
  return {};
}

Result<void> execute_metal_create_node(const tensor::MetalDevice& device, const execution::ResidentReference& image,
                                       const ResidentCreateNodeRequest& request,
                                       const std::array<std::uint8_t, 32>& fingerprint,
                                       const types::CancellationToken& cancel, ResidentCreateNodeResult& out) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (image.image && !(image.image->project_id == request.project))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal create-node request targets a different resident project");
  if (!(image.bookmark == request.expected_bookmark) || image.graph_revision != request.expected_graph_revision ||
      image.layout_version != request.expected_layout_version)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal create-node request targets a stale resident generation");
  if (image.node_rows.row(request.node_id))
    return fail(ErrorCode::TransactionConflict, "resident create-node identity already exists");
  const MetalCreateNodePacket packet = QV_TRY(encode_metal_create_node(request, fingerprint));
  const MetalCreateNodeArgs& a = packet.args;
  const std::uint64_t total =
      QV_TRY(metal_create_node_output_bytes(a.label_count, a.property_count, a.output_payload_capacity));
  auto pipelines = shaders::metal_mutation_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  // The temporal rows' sentinel: a row of 7s nothing reads as a value.
  const std::array<std::uint32_t, 8> temporal = {7, 7, 7, 7, 7, 7, 7, 7};
  DeviceWork work(device);
  const auto upload = [&](const auto& v) { return work.upload(std::as_bytes(std::span(v))); };
  const mtl::Rc<mtl::Buffer> header = QV_TRY(upload(packet.header));
  const mtl::Rc<mtl::Buffer> labels = QV_TRY(upload(packet.labels));
  const mtl::Rc<mtl::Buffer> properties = QV_TRY(upload(packet.properties));
  const mtl::Rc<mtl::Buffer> payload = QV_TRY(upload(packet.payload));
  const mtl::Rc<mtl::Buffer> receipts = QV_TRY(upload(packet.receipts));
  const mtl::Rc<mtl::Buffer> rows = QV_TRY(upload(temporal));
  const mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(total));
  const std::uint64_t property_base = kHeaderBytes + 8 * std::uint64_t{a.label_count};
  const std::uint64_t payload_base = property_base + 48 * std::uint64_t{a.property_count};
  const BoundColumn out_header{output, 0, 8};
  const BoundColumn out_labels{output, kHeaderBytes, a.label_count};
  const BoundColumn out_properties{output, property_base, 6 * std::uint64_t{a.property_count}};
  const BoundColumn out_payload{output, payload_base, total - payload_base};
  work.dispatch(
      (*pipelines)[shaders::MutationKernel::CreateNodeIntent],
      {header, labels, properties, payload, receipts, out_header, out_labels, out_properties, out_payload, rows}, a, 1,
      1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(output->contents()), total);
  const std::span<const std::uint64_t> records(static_cast<const std::uint64_t*>(receipts->contents()),
                                               packet.receipts.size());
  return decode_metal_create_node_output(request, fingerprint, packet, bytes, records, out);
}

}  // namespace qv::gpu
