// The CREATE node intent program on the device: the intent and receipts it
// answers are the CPU reference's (Metal-stamped) and pass the publication
// check; a corrupt output packet is refused with the decoder's error, and
// values the device does not build are refused before any device work.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "execution/backend/resident_create_node.h"
#include "execution/cpu/cpu_create_node.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu::mutation_programs_test {
namespace {

using execution::ResidentCreateNodeRequest;
using execution::ResidentCreateNodeResult;
using execution::ResidentMutationBackend;
using types::ScalarValue;
using Kind = execution::ResidentObligationKind;
using ScopeKind = execution::ResidentObligationScope::Kind;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

ResidentCreateNodeRequest request(std::vector<std::uint16_t> labels, std::vector<ScalarValue> values) {
  ResidentCreateNodeRequest q;
  q.execution = {0x1234'5678'9abc'def0ULL, 9};
  q.selection_obligation = {11, Kind::MutationSelect, execution::ResidentObligationScope::of(ScopeKind::Selection)};
  q.rhs_obligation = {12, Kind::MutationRhs, execution::ResidentObligationScope::of(ScopeKind::MutationCommand, 0)};
  q.label_names = {"A", "B", "C"};
  q.labels = std::move(labels);
  for (std::size_t i = 0; i < values.size(); ++i) {
    q.property_names.push_back("p" + std::to_string(i));
    q.properties.push_back({static_cast<std::uint16_t>(i), std::move(values[i])});
  }
  q.node_id = 77;
  q.layer = 1;
  return q;
}

ScalarValue float_bits(std::uint64_t bits) {
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return ScalarValue::float_(d);
}

// The fixtures: none at all, every plain kind, edge values (NaN and -0.0
// bit patterns, the empty string, a multi-byte text, bytes with zeros).
std::vector<ResidentCreateNodeRequest> fixtures() {
  const std::uint8_t raw[] = {0, 255, 0, 7};
  return {
      request({}, {}),
      request({0, 2}, {ScalarValue::null(), ScalarValue::boolean(true), ScalarValue::boolean(false),
                       ScalarValue::integer(INT64_MIN), ScalarValue::float_(0.5)}),
      request({1}, {ScalarValue::string(""), ScalarValue::string("Z\xc3\xbcrich"), ScalarValue::bytes(raw),
                    float_bits(0x7ff8'0000'0000'0001ULL), float_bits(0x8000'0000'0000'0000ULL)}),
  };
}

TEST(MetalCreateNode, DeviceIntentIsTheReferenceIntentAndPassesPublication) {
  const auto device = strict_device();
  const execution::ResidentReference image;
  types::CancellationToken cancel;
  for (const auto& q : fixtures()) {
    ASSERT_TRUE(q.validate());
    const auto fingerprint = q.fingerprint_unchecked();
    ResidentCreateNodeResult got;
    auto ran = execute_metal_create_node(device, image, q, fingerprint, cancel, got);
    ASSERT_TRUE(ran) << ran.error().message();
    auto reference = execution::execute_cpu_create_node(q, cancel);
    ASSERT_TRUE(reference);
    // Bit for bit: the values compare through their stored forms.
    ASSERT_EQ(got.intent.properties.size(), reference->intent.properties.size());
    for (std::size_t i = 0; i < got.intent.properties.size(); ++i) {
      const auto& a = got.intent.properties[i].value;
      const auto& b = reference->intent.properties[i].value;
      EXPECT_EQ(a.kind(), b.kind());
      if (a.kind() == types::ValueKind::Float) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.as_float()), std::bit_cast<std::uint64_t>(b.as_float()));
      } else {
        EXPECT_EQ(a, b);
      }
    }
    EXPECT_EQ(got.intent.labels, reference->intent.labels);
    EXPECT_EQ(got.intent.node_id, q.node_id);
    EXPECT_EQ(got.intent.layer, q.layer);
    ASSERT_EQ(got.receipts.size(), reference->receipts.size());
    for (std::size_t i = 0; i < got.receipts.size(); ++i) {
      EXPECT_EQ(got.receipts[i].obligation, reference->receipts[i].obligation);
      EXPECT_EQ(got.receipts[i].completion, execution::ResidentDeviceCompletion::Metal);
    }
    EXPECT_TRUE(ResidentCreateNodeResult::check_for_publication(got, q, fingerprint, ResidentMutationBackend::Metal));
    // A Metal answer is not a CPU reference answer.
    EXPECT_FALSE(ResidentCreateNodeResult::check_for_publication(got, q, fingerprint, ResidentMutationBackend::Cpu));
  }
}

TEST(MetalCreateNode, RefusesBeforeDeviceWork) {
  const auto device = strict_device();
  types::CancellationToken cancel;
  const auto q = fixtures()[1];
  const auto fingerprint = q.fingerprint_unchecked();
  struct Case {
    const char* what;
    std::function<void(execution::ResidentReference&, ResidentCreateNodeRequest&)> change;
    types::ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stale generation", [](auto& image, auto&) { image.graph_revision = 5; }, types::ErrorCode::GpuAdmissionFailure,
       "Metal create-node request targets a stale resident generation"},
      {"temporal constructor",
       [](auto&, auto& r) {
         execution::ResidentCreateNodeTemporalSyntax s;
         r.properties[0].value = s;
       },
       types::ErrorCode::GpuAdmissionFailure, "native Metal CREATE does not yet admit temporal constructors"},
  };
  for (const auto& c : cases) {
    execution::ResidentReference image;
    auto r = q;
    c.change(image, r);
    ResidentCreateNodeResult out;
    auto ran = execute_metal_create_node(device, image, r, fingerprint, cancel, out);
    ASSERT_FALSE(ran) << c.what;
    EXPECT_EQ(ran.error().code(), c.code) << c.what;
    EXPECT_EQ(ran.error().message(), c.message) << c.what;
  }
}

// An honest output packet of the kernel, to forge.
struct Honest {
  ResidentCreateNodeRequest request;
  std::array<std::uint8_t, 32> fingerprint{};
  MetalCreateNodePacket packet;
  std::vector<std::uint8_t> output;
  std::vector<std::uint64_t> receipts;
};

Honest honest() {
  Honest h;
  h.request = fixtures()[2];
  h.request.labels = {0, 1};
  h.fingerprint = h.request.fingerprint_unchecked();
  h.packet = *encode_metal_create_node(h.request, h.fingerprint);
  const auto& a = h.packet.args;
  h.output.assign(*metal_create_node_output_bytes(a.label_count, a.property_count, a.output_payload_capacity), 0);
  const auto put = [&](std::uint64_t offset, std::uint64_t w) { std::memcpy(h.output.data() + offset, &w, 8); };
  std::uint64_t used = 0;
  const std::uint64_t property_base = 64 + 8 * a.label_count;
  const std::uint64_t payload_base = property_base + 48 * a.property_count;
  for (std::uint32_t p = 0; p < a.property_count; ++p) {
    const std::uint64_t* in = h.packet.properties.data() + 8 * p;
    put(property_base + 48 * p, in[0] | (in[1] << 16) | (std::uint64_t{1} << 24));
    if (in[1] == 4 || in[1] == 5) {
      std::memcpy(h.output.data() + payload_base + used, h.packet.payload.data() + in[2], in[3]);
      put(property_base + 48 * p + 40, used | (in[3] << 32));
      used += in[3];
    } else {
      put(property_base + 48 * p + 8, in[2]);
    }
  }
  for (std::size_t w = 0; w < 8; ++w) put(8 * w, h.packet.header[w]);
  put(8, 1 | (used << 32));
  for (std::uint32_t l = 0; l < a.label_count; ++l) put(64 + 8 * l, h.packet.labels[l]);
  h.receipts = h.packet.receipts;
  for (std::size_t r = 0; r * 9 < h.receipts.size(); ++r) {
    auto* rec = h.receipts.data() + 9 * r;
    rec[2] = 1, rec[3] = h.request.execution.high, rec[4] = h.request.execution.low, rec[5] = rec[0];
    rec[6] = rec[1], rec[7] = 0x100000001ULL, rec[8] = 2;
  }
  return h;
}

TEST(MetalCreateNode, DecoderRefusesCorruptOutput) {
  const Honest base = honest();
  {
    ResidentCreateNodeResult out;
    auto decoded =
        decode_metal_create_node_output(base.request, base.fingerprint, base.packet, base.output, base.receipts, out);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(ResidentCreateNodeResult::check_for_publication(out, base.request, base.fingerprint,
                                                                ResidentMutationBackend::Metal));
  }
  const auto word = [](Honest& h, std::uint64_t offset) -> std::uint64_t& {
    return *reinterpret_cast<std::uint64_t*>(h.output.data() + offset);
  };
  constexpr std::uint64_t kProps = 64 + 16;  // two labels
  struct Case {
    std::function<void(Honest&)> forge;
    types::ErrorCode code;
    std::string message;
  };
  using E = types::ErrorCode;
  const std::vector<Case> cases = {
      {[](Honest& h) { h.output.pop_back(); }, E::CorruptStorage,
       "native Metal CREATE returned the wrong packet length"},
      {[&](Honest& h) { word(h, 16)++; }, E::CorruptStorage,
       "native Metal CREATE changed its immutable header or fingerprint"},
      {[&](Honest& h) { word(h, 40) ^= 1; }, E::CorruptStorage,
       "native Metal CREATE changed its immutable header or fingerprint"},
      {[&](Honest& h) { word(h, 8) = 0; }, E::CorruptStorage, "native Metal CREATE returned unknown status 0"},
      {[&](Honest& h) { word(h, 8) = 8; }, E::CorruptStorage,
       "native Metal CREATE rejected its validated packet with status 8"},
      {[&](Honest& h) { word(h, 8) = 7; }, E::ResultBudgetExceeded,
       "native Metal CREATE exceeded its admitted output payload"},
      {[&](Honest& h) { word(h, 8) = 5; }, E::GpuAdmissionFailure,
       "native Metal CREATE does not admit MAP or unsupported document properties"},
      {[&](Honest& h) { word(h, 8) = 1 | (std::uint64_t{999} << 32); }, E::CorruptStorage,
       "native Metal CREATE exceeded its output payload capacity"},
      {[&](Honest& h) { word(h, 64) = 0x10000; }, E::CorruptStorage,
       "native Metal CREATE returned an invalid label-name index"},
      {[&](Honest& h) { word(h, kProps) &= 0xFFFFFF; }, E::CorruptStorage,
       "native Metal CREATE returned an incomplete property record"},
      {[&](Honest& h) { word(h, kProps + 8) = 1; }, E::CorruptStorage,
       "native Metal CREATE returned an invalid scalar property record"},
      {[&](Honest& h) { word(h, kProps + 48 + 40) = std::uint64_t{100} << 32; }, E::CorruptStorage,
       "native Metal CREATE property payload is out of bounds"},
      {[&](Honest& h) { h.output[h.output.size() - 5] = 0xFF; }, E::CorruptStorage,
       "native Metal CREATE returned invalid UTF-8"},
      {[](Honest& h) { h.receipts.pop_back(); }, E::CorruptStorage,
       "native Metal CREATE returned the wrong receipt packet length"},
      {[](Honest& h) { h.receipts[8] = 1; }, E::CorruptStorage,
       "native Metal CREATE returned an invalid completion receipt"},
      {[](Honest& h) { std::swap(h.receipts[0], h.receipts[9]); }, E::CorruptStorage,
       "native Metal CREATE returned an invalid completion receipt"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Honest h = base;
    cases[i].forge(h);
    ResidentCreateNodeResult out;
    auto decoded = decode_metal_create_node_output(h.request, h.fingerprint, h.packet, h.output, h.receipts, out);
    ASSERT_FALSE(decoded) << "case " << i;
    EXPECT_EQ(decoded.error().code(), cases[i].code) << "case " << i;
    EXPECT_EQ(decoded.error().message(), cases[i].message) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::gpu::mutation_programs_test
