// Procedure-table selections on a strict device against the CPU reference:
// a table of selections over every column type (non-ASCII, empty and null
// strings, exact integer/float equality, NaN and the zeros), the packet the
// host lays out, the publication's checks, and the Metal backend's answer
// as the resident dispatcher validates it.

#include "gpu/metal/procedure_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "cypher/procedure/table_selection.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/device_frame.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::procedure_table_test {
namespace {

using cypher::ProcedureDefinition;
using cypher::ProcedureValueType;
using cypher::ResidentProcedureTable;
using cypher::ResidentProcedureTableRequest;
using execution::ResultValue;
using types::ErrorCode;

ResultValue N() { return ResultValue(types::ScalarValue::null()); }
ResultValue B(bool v) { return ResultValue(types::ScalarValue::boolean(v)); }
ResultValue I(std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); }
ResultValue F(double v) { return ResultValue(types::ScalarValue::float_(v)); }
ResultValue S(std::string_view v) { return ResultValue(types::ScalarValue::string(v)); }

const execution::ResidentExecutionObligation kObligation{
    cypher::kProcedureObligationId, execution::ResidentObligationKind::Procedure,
    execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 0xFFFF)};

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

// One nullable input `k` of the type over the cells, and the row's index as
// the output.
std::shared_ptr<const ResidentProcedureTable> table_of(ProcedureValueType type, const std::vector<ResultValue>& cells) {
  ProcedureDefinition d{"lib.pick", {{"k", true, type}}, {{"row", false, ProcedureValueType::INTEGER}}, {}, 0};
  for (std::size_t r = 0; r < cells.size(); ++r) d.rows.push_back({cells[r], I(static_cast<std::int64_t>(r))});
  d.row_count = cells.size();
  auto t = cypher::resident_table(d);
  EXPECT_TRUE(t) << t.error().message();
  return std::make_shared<const ResidentProcedureTable>(std::move(*t));
}

ResidentProcedureTableRequest request_of(std::shared_ptr<const ResidentProcedureTable> table,
                                         std::vector<ResultValue> arguments) {
  const std::uint32_t rows = table->row_count;
  auto r = ResidentProcedureTableRequest::make(std::move(table), std::move(arguments), {7, 9}, kObligation, rows);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// The device's rows for the request, and the CPU reference's.
types::Result<std::vector<std::uint32_t>> on_device(const tensor::MetalDevice& device,
                                                    const ResidentProcedureTableRequest& request) {
  const auto views = QV_TRY(cypher::procedure_table_selection(request));
  auto selected = QV_TRY(execute_metal_procedure_table(device, views.selection, types::CancellationToken()));
  EXPECT_EQ(selected.receipt.completion, execution::ResidentDeviceCompletion::Metal);
  EXPECT_EQ(selected.receipt.output_cardinality, selected.rows.size());
  return std::move(selected.rows);
}
std::vector<std::uint32_t> on_cpu(const ResidentProcedureTableRequest& request) {
  const execution::CpuBackend cpu(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  auto r = cypher::execute_cpu_procedure_table(cpu, request, types::CancellationToken());
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->rows : std::vector<std::uint32_t>{};
}
// The CPU backend's own answer, reached as every caller reaches a backend:
// through the interface, over the table's views.
std::vector<std::uint32_t> through_cpu_backend(const ResidentProcedureTableRequest& request) {
  const execution::CpuBackend cpu(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  auto r = cypher::execute_procedure_table(cpu, request, types::CancellationToken());
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_TRUE(r->validate_for_publication(request, execution::BackendKind::Cpu)) << "CPU answer fails its checks";
  return r->rows;
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

TEST(MetalProcedureTable, SelectionsEqualTheCpuReference) {
  using T = ProcedureValueType;
  const std::vector<ResultValue> strings = {
      S("é"), S(""), N(), S("e"), S("é"), S("😀x"), S("😀"), S("éé"), S("ß"), S(std::string_view("abc\0d", 5)), S("")};
  const std::vector<ResultValue> numbers = {I(3),
                                            F(3.0),
                                            F(3.5),
                                            N(),
                                            I(kTwo53 + 1),
                                            F(9007199254740992.0),
                                            I(-4),
                                            F(-0.0),
                                            F(kNan),
                                            I(0),
                                            I(std::numeric_limits<std::int64_t>::min()),
                                            F(-9223372036854775808.0)};
  const std::vector<ResultValue> floats = {F(0.0), F(-0.0), F(kNan), N(), F(1.5), F(-1.5), F(1e300)};
  const std::vector<ResultValue> integers = {I(1), N(), I(-1), I(1), I(std::numeric_limits<std::int64_t>::max())};
  const std::vector<ResultValue> booleans = {B(true), B(false), N(), B(true)};
  struct Case {
    ProcedureValueType type;
    const std::vector<ResultValue>* cells;
    ResultValue argument;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {T::STRING, &strings, S("é"), {0, 4}},
      {T::STRING, &strings, S(""), {1, 10}},
      {T::STRING, &strings, N(), {2}},
      {T::STRING, &strings, S("😀"), {6}},
      {T::STRING, &strings, S("ß"), {8}},
      {T::STRING, &strings, S("abc"), {}},
      {T::STRING, &strings, S(std::string_view("abc\0d", 5)), {9}},
      {T::NUMBER, &numbers, I(3), {0, 1}},
      {T::NUMBER, &numbers, F(3.0), {0, 1}},
      {T::NUMBER, &numbers, F(3.5), {2}},
      {T::NUMBER, &numbers, I(kTwo53), {5}},
      {T::NUMBER, &numbers, I(kTwo53 + 1), {4}},
      {T::NUMBER, &numbers, F(0.0), {7, 9}},
      {T::NUMBER, &numbers, F(kNan), {}},
      {T::NUMBER, &numbers, N(), {3}},
      {T::NUMBER, &numbers, I(std::numeric_limits<std::int64_t>::min()), {10, 11}},
      {T::FLOAT, &floats, F(-0.0), {0, 1}},
      {T::FLOAT, &floats, F(kNan), {}},
      {T::FLOAT, &floats, F(-1.5), {5}},
      {T::FLOAT, &floats, N(), {3}},
      {T::INTEGER, &integers, I(1), {0, 3}},
      {T::INTEGER, &integers, N(), {1}},
      {T::INTEGER, &integers, I(std::numeric_limits<std::int64_t>::max()), {4}},
      {T::BOOLEAN, &booleans, B(true), {0, 3}},
      {T::BOOLEAN, &booleans, B(false), {1}},
      {T::BOOLEAN, &booleans, N(), {2}},
  };
  const tensor::MetalDevice device = strict_device();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto request = request_of(table_of(c.type, *c.cells), {c.argument});
    const auto got = on_device(device, request);
    ASSERT_TRUE(got) << k << ": " << got.error().message();
    EXPECT_EQ(*got, on_cpu(request)) << k;
    EXPECT_EQ(through_cpu_backend(request), c.expected) << k;
    EXPECT_EQ(*got, c.expected) << k;
  }
}

TEST(MetalProcedureTable, EveryInputMustMatchOnALargeTable) {
  // Two inputs over more rows than one group, a string and a number column.
  ProcedureDefinition d{"lib.pair",
                        {{"name", true, ProcedureValueType::STRING}, {"n", false, ProcedureValueType::NUMBER}},
                        {{"row", false, ProcedureValueType::INTEGER}},
                        {},
                        0};
  const std::vector<std::string> names = {"", "ü", "a", "ü"};
  for (std::int64_t r = 0; r < 3000; ++r) {
    ResultValue name = r % 7 == 0 ? N() : S(names[r % 4]);
    ResultValue n = r % 3 == 0 ? F(static_cast<double>(r % 5)) : I(r % 5);
    d.rows.push_back({name, n, I(r)});
  }
  d.row_count = d.rows.size();
  auto t = cypher::resident_table(d);
  ASSERT_TRUE(t) << t.error().message();
  const auto table = std::make_shared<const ResidentProcedureTable>(std::move(*t));
  const tensor::MetalDevice device = strict_device();
  for (const auto& arguments : std::vector<std::vector<ResultValue>>{
           {S("ü"), I(2)}, {S(""), F(4.0)}, {N(), I(0)}, {S("a"), F(2.5)}, {S("b"), I(1)}}) {
    const auto request = request_of(table, arguments);
    const auto got = on_device(device, request);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, on_cpu(request));
    EXPECT_EQ(through_cpu_backend(request), *got);
  }
  EXPECT_GT(on_cpu(request_of(table, {S("ü"), I(2)})).size(), 100u);
}

TEST(MetalProcedureTable, AnEmptyTablePublishesNoRows) {
  const auto request = request_of(table_of(ProcedureValueType::STRING, {}), {S("x")});
  const auto got = on_device(strict_device(), request);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(MetalProcedureTable, ThePacketPlacesColumnBytesBeforeTheArgument) {
  const auto request = request_of(table_of(ProcedureValueType::STRING, {S("ab"), S("é")}), {S("xyz")});
  const auto views = cypher::procedure_table_selection(request);
  ASSERT_TRUE(views);
  const auto packet = encode_procedure_table_packet(views->selection);
  ASSERT_TRUE(packet);
  const auto& w = packet->words;
  EXPECT_EQ(w[0], kProcedureTableAbi);
  EXPECT_EQ(w[4], 2u | (std::uint64_t{1} << 32));
  EXPECT_EQ(w[7], 0x00000000FFFF020BULL);
  EXPECT_EQ(w[16], 10u);
  EXPECT_EQ(w[17], 5u);   // a string column
  EXPECT_EQ(w[18], 27u);  // its validity right after the descriptor
  EXPECT_EQ(w[19], 29u);  // then its offsets
  EXPECT_EQ(w[22], 0u);   // its bytes first in the arena
  EXPECT_EQ(w[23], 4u);
  EXPECT_EQ(w[24], 4u);  // the argument after them
  EXPECT_EQ(w[25], 3u);
  EXPECT_EQ(std::string(packet->arena.begin(), packet->arena.end()), "ab\xc3\xa9xyz");
  // Without strings the arena still binds one byte, recorded as empty.
  const auto ints = request_of(table_of(ProcedureValueType::INTEGER, {I(1)}), {I(1)});
  const auto iv = cypher::procedure_table_selection(ints);
  ASSERT_TRUE(iv);
  const auto ip = encode_procedure_table_packet(iv->selection);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->arena.size(), 1u);
  EXPECT_EQ(ip->arena_bytes, 0u);
}

// A publication as the kernel writes it for the request, with `rows`.
std::vector<std::uint8_t> publication(const execution::ResidentProcedureTableSelection& s,
                                      const std::vector<std::uint32_t>& rows) {
  std::vector<std::uint64_t> w(25, 0);
  std::array<std::uint64_t, 4> table{}, digest{};
  std::memcpy(table.data(), s.table_fingerprint.data(), 32);
  std::memcpy(digest.data(), s.request_fingerprint.data(), 32);
  w[0] = kProcedureTableAbi;
  w[1] = 1 | (std::uint64_t{1} << 32);
  w[2] = w[17] = s.execution.high;
  w[3] = w[18] = s.execution.low;
  w[4] = w[21] = s.row_count;
  w[5] = w[22] = rows.size();
  w[6] = s.output_capacity;
  w[7] = w[19] = s.obligation.id;
  w[8] = w[20] = 0x00000000FFFF020BULL;
  for (int k = 0; k < 4; ++k) {
    w[9 + k] = table[k];
    w[13 + k] = digest[k];
  }
  w[23] = 2;
  std::vector<std::uint8_t> out(200 + 4 * std::uint64_t{s.output_capacity}, 0);
  std::memcpy(out.data(), w.data(), 200);
  if (!rows.empty()) std::memcpy(out.data() + 200, rows.data(), 4 * rows.size());
  return out;
}

TEST(MetalProcedureTable, ThePublicationIsCheckedWordByWord) {
  const auto request = request_of(table_of(ProcedureValueType::INTEGER, {I(1), I(2), I(1)}), {I(1)});
  const auto views = cypher::procedure_table_selection(request);
  ASSERT_TRUE(views);
  const auto& s = views->selection;
  const auto good = publication(s, {0, 2});
  const auto decoded = decode_procedure_table_publication(good, s, 2);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, (std::vector<std::uint32_t>{0, 2}));
  struct Case {
    std::uint64_t word;
    std::uint64_t value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, 4 | (std::uint64_t{1} << 32), "native Metal procedure-table publication failed with status 4 at phase 1"},
      {1, 1, "native Metal procedure-table publication failed with status 1 at phase 0"},
      {0, 0, "native Metal procedure-table publication changed its execution metadata"},
      {5, 1, "native Metal procedure-table publication changed its execution metadata"},
      {8, 0xFFFF020A, "native Metal procedure-table publication changed its execution metadata"},
      {11, 0, "native Metal procedure-table publication changed the table fingerprint"},
      {16, 0, "native Metal procedure-table publication changed the request fingerprint"},
      {22, 1, "native Metal procedure-table publication returned a forged completion receipt"},
      {23, 1, "native Metal procedure-table publication returned a forged completion receipt"},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    std::memcpy(bytes.data() + 8 * c.word, &c.value, 8);
    const auto r = decode_procedure_table_publication(bytes, s, 2);
    ASSERT_FALSE(r) << c.word;
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto short_block = good;
  short_block.pop_back();
  const auto r = decode_procedure_table_publication(short_block, s, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native Metal procedure-table publication has the wrong length");
}

TEST(MetalProcedureTable, TheKernelsRefuseWhatTheyCannotTrust) {
  // The match leaves every row of a packet with another descriptor width
  // unmatched; the publication of a repeated or out-of-range row, or of more
  // rows than admitted, fails with its status and no receipt.
  const auto request = request_of(table_of(ProcedureValueType::INTEGER, {I(1), I(1), I(1)}), {I(1)});
  const auto views = cypher::procedure_table_selection(request);
  ASSERT_TRUE(views);
  const auto& s = views->selection;
  auto packet = encode_procedure_table_packet(s);
  ASSERT_TRUE(packet);
  const tensor::MetalDevice device = strict_device();
  const auto set = frame::lift(shaders::metal_sort_pipelines(device));
  ASSERT_TRUE(set);
  const auto upload = [&](const std::vector<std::uint64_t>& w) {
    const std::span<const std::int64_t> bits(reinterpret_cast<const std::int64_t*>(w.data()), w.size());
    return *upload_column<std::int64_t>(device, bits, tensor::DType::I64, "packet");
  };
  const auto arena = *upload_column<std::uint8_t>(device, packet->arena, tensor::DType::U8, "arena");
  const auto match = [&](const tensor::Tensor& words) {
    const auto mask = *device_column(device, 3, tensor::DType::U8, "mask");
    const std::uint32_t a[6] = {3, 1, 17, 10, static_cast<std::uint32_t>(packet->words.size()), 1};
    frame::Encoding e(device);
    e.dispatch((*set)[shaders::SortKernel::ProcedureTableMatch], {words, arena, mask}, a, 1);
    EXPECT_TRUE(e.commit());
    return *read_column<std::uint8_t>(mask);
  };
  EXPECT_EQ(match(upload(packet->words)), (std::vector<std::uint8_t>{1, 1, 1}));
  auto wide = packet->words;
  wide[16] = 9;
  EXPECT_EQ(match(upload(wide)), (std::vector<std::uint8_t>{0, 0, 0}));
  const auto words = upload(packet->words);
  const auto publish = [&](std::vector<std::uint32_t> rows, std::uint32_t count) {
    if (rows.empty()) rows.push_back(0);
    const auto positions = *upload_column<std::uint32_t>(device, rows, tensor::DType::U32, "rows");
    const auto block = *device_column(device, 200 + 4 * 3, tensor::DType::U8, "block");
    const std::uint32_t a[5] = {3, count, 3, 25, static_cast<std::uint32_t>(packet->words.size())};
    frame::Encoding e(device);
    e.dispatch((*set)[shaders::SortKernel::ProcedureTablePublish], {words, positions, block}, a, 1, 1);
    EXPECT_TRUE(e.commit());
    const auto bytes = *read_column<std::uint8_t>(block);
    std::uint64_t status = 0, receipt = 0;
    std::memcpy(&status, bytes.data() + 8, 8);
    std::memcpy(&receipt, bytes.data() + 8 * 23, 8);
    EXPECT_EQ(status >> 32, 1u);
    return std::pair(status & 0xFFFFFFFF, receipt);
  };
  EXPECT_EQ(publish({0, 2}, 2), std::pair(std::uint64_t{1}, std::uint64_t{2}));
  EXPECT_EQ(publish({}, 0), std::pair(std::uint64_t{1}, std::uint64_t{2}));
  EXPECT_EQ(publish({2, 2}, 2), std::pair(std::uint64_t{4}, std::uint64_t{0}));
  EXPECT_EQ(publish({2, 1}, 2), std::pair(std::uint64_t{4}, std::uint64_t{0}));
  EXPECT_EQ(publish({0, 3}, 2), std::pair(std::uint64_t{4}, std::uint64_t{0}));
  EXPECT_EQ(publish({0, 1, 2, 0}, 4), std::pair(std::uint64_t{3}, std::uint64_t{0}));
}

TEST(MetalProcedureTable, TheMetalBackendAnswersWhatTheDispatcherPublishes) {
  auto backend = MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  ASSERT_TRUE(backend) << backend.error().message();
  EXPECT_TRUE((*backend)->supports_native_procedure_table());
  const auto request = request_of(table_of(ProcedureValueType::STRING, {S("ü"), N(), S("u"), S("ü")}), {S("ü")});
  const auto result = cypher::execute_procedure_table(**backend, request, types::CancellationToken());
  ASSERT_TRUE(result) << result.error().message();
  const auto rows = result->validate_for_publication(request, execution::BackendKind::Metal);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(std::vector<std::uint32_t>(rows->begin(), rows->end()), on_cpu(request));
  // A governor without the request's scratch refuses, and the host answers.
  auto small = MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(1 << 20, 0));
  ASSERT_TRUE(small);
  auto tight = cypher::procedure_table_selection(request);
  ASSERT_TRUE(tight);
  tight->selection.scratch_bytes = std::uint64_t{1} << 40;
  const auto refused = (*small)->execute_procedure_table(tight->selection, types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  // Cancelled before the device runs: no rows.
  types::CancellationToken cancel;
  cancel.cancel();
  const auto stopped = (*backend)->execute_procedure_table(tight->selection, cancel);
  ASSERT_FALSE(stopped);
}

}  // namespace
}  // namespace qv::gpu::procedure_table_test
