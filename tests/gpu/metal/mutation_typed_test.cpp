// Typed SET property intents on the device: the intents and receipts equal
// the CPU reference's (Metal-stamped) and pass the publication check; what
// the device does not compute is refused so that the host answers; a
// forged output packet is an error, never published.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/cpu/cpu_fixture.h"
#include "execution/cpu/cpu_mutation.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu::mutation_typed_test {
namespace {

using execution::ResidentReference;
using execution::ResidentDeviceCompletion;
using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;
using execution::ResidentProjectImage;
using execution::node_mutation::ResidentMutationCommand;
using execution::node_mutation::ResidentMutationOperation;
using execution::node_mutation::ResidentMutationProgram;
using execution::node_mutation::ResidentMutationProgramResult;
using execution::node_mutation::ResidentMutationValueInstruction;
using execution::testing::make_snapshot;
using types::ErrorCode;
using types::PropertyId;
using types::ScalarValue;
using VKind = ResidentMutationValueInstruction::Kind;

const ResidentEntityBinding kStart = ResidentEntityBinding::of_node(ResidentNodeBinding::start());

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

ScalarValue float_bits(std::uint64_t bits) { return ScalarValue::float_(std::bit_cast<double>(bits)); }

// Names i: 1, f: 2, s: 3, b: 4, missing (no token).
ResidentMutationProgram base() {
  ResidentMutationProgram p;
  p.execution = {0x1234, 77};
  p.property_names = {"i", "f", "s", "b", "missing"};
  p.property_tokens = {PropertyId(1), PropertyId(2), PropertyId(3), PropertyId(4), std::nullopt};
  return p;
}

ResidentMutationValueInstruction constant(ScalarValue v) {
  return ResidentMutationValueInstruction::of_constant(std::move(v));
}
ResidentMutationValueInstruction read(std::uint16_t name) {
  ResidentMutationValueInstruction v;
  v.kind = VKind::Property;
  v.binding = kStart;
  v.property_name = name;
  return v;
}
ResidentMutationValueInstruction op(VKind kind, std::uint16_t left, std::uint16_t right) {
  ResidentMutationValueInstruction v;
  v.kind = kind;
  v.left = left;
  v.right = right;
  return v;
}

// A SET of `name` to the command's last register, its registers numbered
// from where the program's end.
void set(ResidentMutationProgram& p, std::uint16_t name, std::vector<ResidentMutationValueInstruction> values) {
  ResidentMutationCommand c;
  c.value_start = static_cast<std::uint16_t>(p.values.size());
  c.value_count = static_cast<std::uint16_t>(values.size());
  for (auto& v : values) {
    if (v.kind == VKind::Add || v.kind == VKind::Subtract) {
      v.left = static_cast<std::uint16_t>(v.left + c.value_start);
      v.right = static_cast<std::uint16_t>(v.right + c.value_start);
    }
    if (v.kind == VKind::Property) v.property = p.property_tokens[v.property_name];
    p.values.push_back(std::move(v));
  }
  c.operation.kind = ResidentMutationOperation::Kind::SetProperty;
  c.operation.target = kStart;
  c.operation.property_name = name;
  c.operation.value = static_cast<std::uint16_t>(p.values.size() - 1);
  p.commands.push_back(std::move(c));
}

// A REMOVE of `name`: a command without registers.
void remove(ResidentMutationProgram& p, std::uint16_t name) {
  ResidentMutationCommand c;
  c.value_start = static_cast<std::uint16_t>(p.values.size());
  c.value_count = 0;
  c.operation.kind = ResidentMutationOperation::Kind::RemoveProperty;
  c.operation.target = kStart;
  c.operation.property_name = name;
  p.commands.push_back(std::move(c));
}

ResidentMutationProgram sealed(ResidentMutationProgram p, std::uint64_t rows) {
  execution::node_mutation::number_mutation_obligations(p);
  p.max_intents = rows * p.commands.size();
  return p;
}

// Five nodes with every kind a property holds, edge floats, a multi-byte
// text, and one with nothing at all.
ResidentReference image() {
  const auto props = [](ScalarValue i, ScalarValue f, ScalarValue s, ScalarValue b) {
    std::vector<graph::PropertyPair> out;
    if (!i.is_null()) out.push_back({PropertyId(1), std::move(i)});
    if (!f.is_null()) out.push_back({PropertyId(2), std::move(f)});
    if (!s.is_null()) out.push_back({PropertyId(3), std::move(s)});
    if (!b.is_null()) out.push_back({PropertyId(4), std::move(b)});
    return out;
  };
  const ScalarValue null;
  return ResidentReference::from_image(ResidentProjectImage::graph_only(make_snapshot(
      {{10,
        {1},
        props(ScalarValue::integer(5), ScalarValue::float_(0.0), ScalarValue::string("x"), ScalarValue::boolean(true))},
       {11,
        {1},
        props(ScalarValue::integer(-7), ScalarValue::float_(-0.0), ScalarValue::string("Zürich"),
              ScalarValue::boolean(false))},
       {12,
        {1},
        props(ScalarValue::integer(INT64_MAX - 1), float_bits(0x7ff8000000000001ULL), ScalarValue::string(""), null)},
       {13, {1}, props(null, null, null, null)},
       {14,
        {1},
        props(ScalarValue::integer(0), ScalarValue::float_(1.5e300), ScalarValue::string("ΩΩ"),
              ScalarValue::boolean(true))}},
      {})));
}

const std::vector<std::uint32_t> kRows = {0, 1, 2, 3, 4};

// The CPU reference's result, stamped as the device's.
ResidentMutationProgramResult stamped(ResidentMutationProgramResult r) {
  for (auto& receipt : r.receipts) receipt.completion = ResidentDeviceCompletion::Metal;
  return r;
}

struct Program {
  const char* name;
  std::function<void(ResidentMutationProgram&)> items;
};

// Constants of every kind over every kind, reads and copies, additions
// with nulls, and later SETs of a row reading its earlier ones.
const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"integer constant", [](auto& p) { set(p, 0, {constant(ScalarValue::integer(5))}); }},
      {"constants over every kind",
       [](auto& p) {
         set(p, 1, {constant(ScalarValue::float_(0.0))});
         set(p, 2, {constant(ScalarValue::string("Zürich"))});
         set(p, 3, {constant(ScalarValue::boolean(true))});
         set(p, 0, {constant(ScalarValue::null())});
         set(p, 4, {constant(ScalarValue::string(""))});
       }},
      {"-0.0 and NaN payloads",
       [](auto& p) {
         set(p, 1, {constant(ScalarValue::float_(-0.0))});
         set(p, 1, {constant(float_bits(0x7ff8000000000001ULL))});
         set(p, 1, {constant(float_bits(0xfff0000000000002ULL))});
       }},
      {"a kind over another", [](auto& p) { set(p, 2, {constant(ScalarValue::integer(1))}); }},
      {"copies",
       [](auto& p) {
         set(p, 4, {read(2)});
         set(p, 0, {read(1)});
         set(p, 3, {read(3)});
       }},
      {"additions",
       [](auto& p) {
         set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
         set(p, 4, {read(4), read(0), op(VKind::Add, 0, 1)});
         set(p, 4, {read(4), constant(ScalarValue::string("t")), op(VKind::Add, 0, 1)});
       }},
      {"removals",
       [](auto& p) {
         remove(p, 0);
         remove(p, 4);
         remove(p, 3);
       }},
      {"removals beside SETs",
       [](auto& p) {
         set(p, 1, {read(0)});
         remove(p, 0);
         set(p, 4, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
         remove(p, 2);
         remove(p, 2);
         set(p, 2, {read(1)});
       }},
      {"later SETs read earlier ones",
       [](auto& p) {
         set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
         set(p, 0, {read(0), constant(ScalarValue::integer(-3)), op(VKind::Add, 0, 1)});
         set(p, 4, {read(0)});
         set(p, 2, {constant(ScalarValue::string("new"))});
         set(p, 1, {read(2)});
         set(p, 2, {constant(ScalarValue::null())});
         set(p, 3, {read(2)});
       }},
  };
  return all;
}

TEST(MetalTypedMutation, IntentsAreTheCpuReferences) {
  const tensor::MetalDevice device = strict_device();
  const ResidentReference r = image();
  std::vector<std::uint64_t> targets;
  for (std::uint32_t row : kRows) targets.push_back((*r.mutation_target_id(0, row))->second);
  for (const Program& c : programs()) {
    ResidentMutationProgram p = base();
    c.items(p);
    p = sealed(std::move(p), kRows.size());
    auto cpu = execution::execute_cpu_mutation_program(p, r, kRows, types::CancellationToken());
    ASSERT_TRUE(cpu) << c.name << ": " << cpu.error().message();
    auto metal = execute_metal_typed_mutation(device, r, p, kRows, types::CancellationToken());
    ASSERT_TRUE(metal) << c.name << ": " << metal.error().message();
    ASSERT_EQ(metal->intents.size(), cpu->intents.size()) << c.name;
    for (std::size_t i = 0; i < cpu->intents.size(); ++i) {
      const auto& a = metal->intents[i].action.value;
      const auto& b = cpu->intents[i].action.value;
      // Floats bit for bit: NaN payloads included.
      if (a.kind() == types::ValueKind::Float && b.kind() == types::ValueKind::Float)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.as_float()), std::bit_cast<std::uint64_t>(b.as_float()))
            << c.name << " intent " << i;
      else EXPECT_EQ(a, b) << c.name << " intent " << i;
      auto m = metal->intents[i];
      auto k = cpu->intents[i];
      m.action.value = k.action.value = ScalarValue::null();
      EXPECT_EQ(m, k) << c.name << " intent " << i;
    }
    EXPECT_EQ(metal->receipts, stamped(*cpu).receipts) << c.name;
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(*metal), p, 0, targets,
                                                                           ResidentDeviceCompletion::Metal);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
  }
}

// Rows past one block of the gathering and of the decoding, texts of every
// length up to the longest in many blocks, a row that fails late: the
// reference's intents, and the earliest row's answer.
TEST(MetalTypedMutation, ManyRowsAreTheCpuReferences) {
  constexpr std::uint32_t kMany = 40000;
  std::vector<execution::testing::NodeSpec> nodes;
  for (std::uint32_t i = 0; i < kMany; ++i) {
    std::vector<graph::PropertyPair> props;
    props.push_back({PropertyId(1), ScalarValue::integer(i == kMany - 3 ? INT64_MAX : i)});
    if (i % 3 != 0) props.push_back({PropertyId(3), ScalarValue::string(std::string(i % 29, 'a' + i % 26))});
    nodes.push_back({100 + i, {1}, std::move(props)});
  }
  const ResidentReference r = ResidentReference::from_image(ResidentProjectImage::graph_only(make_snapshot(nodes, {})));
  std::vector<std::uint32_t> rows(kMany);
  for (std::uint32_t i = 0; i < kMany; ++i) rows[i] = i;
  const tensor::MetalDevice device = strict_device();
  ResidentMutationProgram p = base();
  set(p, 4, {read(2)});
  set(p, 2, {constant(ScalarValue::string("new"))});
  set(p, 1, {read(2)});
  p = sealed(std::move(p), kMany);
  auto cpu = execution::execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
  ASSERT_TRUE(cpu) << cpu.error().message();
  auto metal = execute_metal_typed_mutation(device, r, p, rows, types::CancellationToken());
  ASSERT_TRUE(metal) << metal.error().message();
  EXPECT_EQ(metal->intents, cpu->intents);
  EXPECT_EQ(metal->receipts, stamped(*cpu).receipts);

  // An addition that overflows on a late row only: the host answers, as on
  // the reference; a corrupt intent early and late: the early one is named.
  ResidentMutationProgram add = base();
  set(add, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
  add = sealed(std::move(add), kMany);
  auto late = execute_metal_typed_mutation(device, r, add, rows, types::CancellationToken());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::GpuAdmissionFailure) << late.error().message();
  const MetalTypedMutationPacket packet = *encode_metal_typed_mutation(p, r, rows);
  std::vector<std::uint64_t> output = *run_metal_typed_mutation(device, packet);
  ASSERT_TRUE(decode_metal_typed_mutation(p, packet, output));
  const std::uint64_t first = 9 + 2 * p.commands.size();
  output[first + 11 * (3 * 30000 + 1) + 9] = 2;   // an effect of 2, late
  output[first + 11 * (3 * 20000 + 2) + 3] += 1;  // another node, earlier
  auto forged = decode_metal_typed_mutation(p, packet, output);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "Metal mutation intent does not answer its row and command");
}

// `n` nodes over many blocks: i the row (INT64_MAX on `overflow_row`), a
// text of a varying length on two rows of three.
ResidentReference many_nodes(std::uint32_t n, std::uint32_t overflow_row = UINT32_MAX) {
  std::vector<execution::testing::NodeSpec> nodes;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<graph::PropertyPair> props;
    props.push_back({PropertyId(1), ScalarValue::integer(i == overflow_row ? INT64_MAX : i)});
    if (i % 3 != 0) props.push_back({PropertyId(3), ScalarValue::string(std::string(i % 29, 'a' + i % 26))});
    nodes.push_back({100 + i, {1}, std::move(props)});
  }
  return ResidentReference::from_image(ResidentProjectImage::graph_only(make_snapshot(nodes, {})));
}

std::vector<std::uint32_t> first_rows(std::uint32_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint32_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

// The intents of many rows are decoded in ranges side by side into room
// sized ahead: the clean output is the reference's, and of faults planted in
// several ranges, duplicates among them, the one the earliest intent holds
// is reported, as one pass in order reports it.
// The device's packet and output for `p` over `rows`, its decoded intents
// and receipts held to the CPU reference's: the clean run that a test's
// forged cells then damage.
std::pair<MetalTypedMutationPacket, std::vector<std::uint64_t>> clean_run(const tensor::MetalDevice& device,
                                                                          const ResidentMutationProgram& p,
                                                                          const ResidentReference& r,
                                                                          const std::vector<std::uint32_t>& rows) {
  MetalTypedMutationPacket packet = *encode_metal_typed_mutation(p, r, rows);
  std::vector<std::uint64_t> output = *run_metal_typed_mutation(device, packet);
  auto decoded = decode_metal_typed_mutation(p, packet, output);
  auto cpu = execution::execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
  EXPECT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(cpu) << cpu.error().message();
  if (decoded && cpu) {
    EXPECT_EQ(decoded->intents, cpu->intents);
    EXPECT_EQ(decoded->receipts, stamped(*cpu).receipts);
  }
  return {std::move(packet), std::move(output)};
}

TEST(MetalTypedMutation, FaultsInManyRangesAreReportedInIntentOrder) {
  constexpr std::uint32_t kMany = 60000;
  const ResidentReference r = many_nodes(kMany);
  const std::vector<std::uint32_t> rows = first_rows(kMany);
  const tensor::MetalDevice device = strict_device();
  ResidentMutationProgram p = base();
  set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
  set(p, 2, {constant(ScalarValue::string("new"))});
  set(p, 4, {read(2)});
  p = sealed(std::move(p), kMany);
  const std::uint64_t commands = p.commands.size();
  const auto [packet, clean] = clean_run(device, p, r, rows);
  if (HasFailure()) return;

  const std::uint64_t first = 9 + 2 * commands;
  const auto word = [&](std::uint64_t intent, std::uint64_t w) { return first + 11 * intent + w; };
  const std::uint64_t last = kMany * commands - 1;
  const char* const kEffect = "Metal mutation intent has an invalid typed effect status";
  const char* const kAnswer = "Metal mutation intent does not answer its row and command";
  const char* const kCell = "Metal mutation intent has an invalid scalar cell";
  const char* const kIncomplete = "Metal mutation intent has an incomplete typed action status";
  // An intent made a copy of another's words: a duplicate.
  const auto copy = [&](std::vector<std::uint64_t>& o, std::uint64_t to, std::uint64_t from) {
    std::copy_n(o.begin() + static_cast<std::ptrdiff_t>(word(from, 0)), 11,
                o.begin() + static_cast<std::ptrdiff_t>(word(to, 0)));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint64_t>&)> forge;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"the last intent only", [&](auto& o) { o[word(last, 9)] = 2; }, kEffect},
      {"a late range and an early one", [&](auto& o) { o[word(last - 5, 9)] = 2, o[word(7000, 6)] = 9; }, kCell},
      {"two in one range, the later written first", [&](auto& o) { o[word(100001, 10)] = 0, o[word(100000, 3)] += 1; },
       kAnswer},
      {"a row duplicated in a late range", [&](auto& o) { copy(o, 150000, 150000 - commands); }, kAnswer},
      {"a duplicate late, a fault early", [&](auto& o) { copy(o, 170001, 170000), o[word(40000, 10)] = 0; },
       kIncomplete},
      {"one in every range, the first range's first",
       [&](auto& o) {
         for (std::uint64_t i = last; i > 16384; i -= 16384) o[word(i, 9)] = 2;
         o[word(3, 6)] = 9;
       },
       kCell},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> forged = clean;
    c.forge(forged);
    auto out = decode_metal_typed_mutation(p, packet, forged);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
}

// Text constants over many decoding blocks: a short, a long multi-byte and
// an empty text, and a later SET of the same name, beside an addition. The
// clean output is the reference's; a cell that differs from its constant in
// one byte, its length, a non-byte or a non-UTF-8 byte, early or late, is
// the error a pass in intent order meets first.
TEST(MetalTypedMutation, TextConstantsOverManyBlocksAreCheckedCellByCell) {
  constexpr std::uint32_t kMany = 20000;
  const ResidentReference r = many_nodes(kMany);
  const std::vector<std::uint32_t> rows = first_rows(kMany);
  const tensor::MetalDevice device = strict_device();
  std::string long_text;
  for (int k = 0; k < 40; ++k) long_text += "Zü";
  ResidentMutationProgram p = base();
  set(p, 2, {constant(ScalarValue::string("seen"))});
  set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
  set(p, 4, {constant(ScalarValue::string(long_text))});
  set(p, 3, {constant(ScalarValue::string(""))});
  set(p, 2, {constant(ScalarValue::string("again"))});
  p = sealed(std::move(p), kMany);
  const std::uint64_t commands = p.commands.size();
  const auto [packet, clean] = clean_run(device, p, r, rows);
  if (HasFailure()) return;

  const std::uint64_t first = 9 + 2 * commands;
  const std::uint64_t arena = first + 11 * kMany * commands;
  const auto word = [&](std::uint64_t intent, std::uint64_t w) { return first + 11 * intent + w; };
  const auto byte = [&](std::uint64_t intent, std::uint64_t b) { return arena + intent * packet.args.slot_words + b; };
  const auto intent = [&](std::uint64_t row, std::uint64_t command) { return row * commands + command; };
  const std::uint64_t late = kMany - 2, early = 700;
  const char* const kConstant = "Metal mutation intent does not carry its constant";
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint64_t>&)> forge;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a byte of the short text, late", [&](auto& o) { o[byte(intent(late, 0), 3)] = 'm'; }, kConstant},
      {"the short text cut by one, late", [&](auto& o) { o[word(intent(late, 0), 8)] -= 1; }, kConstant},
      {"the later text given the earlier's bytes",
       [&](auto& o) {
         const std::string seen = "seen";
         for (std::size_t b = 0; b < seen.size(); ++b) o[byte(intent(late, 4), b)] = std::uint8_t(seen[b]);
         o[word(intent(late, 4), 8)] = seen.size();
       },
       kConstant},
      {"the long text's last byte, late", [&](auto& o) { o[byte(intent(late, 2), long_text.size() - 1)] = 'A'; },
       "Metal mutation string payload is not UTF-8"},
      {"a byte past 255 in the long text", [&](auto& o) { o[byte(intent(late, 2), 0)] = 'Z' + 256; },
       "Metal mutation string payload contains a non-byte value"},
      {"the empty text given a byte", [&](auto& o) { o[word(intent(late, 3), 8)] = 1; }, kConstant},
      {"a late text and an early integer",
       [&](auto& o) { o[byte(intent(late, 0), 0)] = 'S', o[word(intent(early, 1), 6)] = 9; },
       "Metal mutation intent has an invalid scalar cell"},
      {"an early text and a late one",
       [&](auto& o) { o[byte(intent(late, 0), 0)] = 256, o[byte(intent(early, 4), 1)] = 'A'; }, kConstant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> forged = clean;
    c.forge(forged);
    auto out = decode_metal_typed_mutation(p, packet, forged);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// The publication check walks many intents in blocks side by side: a clean
// result passes with every command's counts, and of faults planted in
// several blocks the earliest intent's is reported, as a walk in order
// reports it; an effect dropped in a late block fails its command's count.
// The decode counts each command's effects in ranges side by side, and a
// range need not start at a row's first command: row counts whose ranges
// split mid-row, commands that change every row, two rows of three, and
// none. Through the run (the intents' room sized while the kernels run) and
// through the decode alone, the intents and receipts are the reference's
// and pass the publication check.
TEST(MetalTypedMutation, EffectsOfRangesSplitMidRowAreCountedPerCommand) {
  struct Case {
    std::uint32_t rows;
    std::function<void(ResidentMutationProgram&)> commands;
  };
  const auto three = [](ResidentMutationProgram& p) {
    set(p, 0, {constant(ScalarValue::integer(7))});  // every row but row 7
    remove(p, 2);                                    // the rows with a text
    set(p, 3, {constant(ScalarValue::null())});      // none
  };
  const auto five = [&](ResidentMutationProgram& p) {
    three(p);
    set(p, 0, {read(0)});                                                           // none
    set(p, 1, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});  // every row
  };
  const std::vector<Case> cases = {{40001, three}, {16385, three}, {20011, five}, {3, five}};
  const tensor::MetalDevice device = strict_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const ResidentReference r = many_nodes(c.rows);
    const std::vector<std::uint32_t> rows = first_rows(c.rows);
    ResidentMutationProgram p = base();
    c.commands(p);
    p = sealed(std::move(p), c.rows);
    (void)clean_run(device, p, r, rows);
    auto cpu = execution::execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
    auto metal = execute_metal_typed_mutation(device, r, p, rows, types::CancellationToken());
    ASSERT_TRUE(cpu) << cpu.error().message();
    ASSERT_TRUE(metal) << metal.error().message();
    EXPECT_EQ(metal->intents, cpu->intents);
    EXPECT_EQ(metal->receipts, stamped(*cpu).receipts);
    std::vector<std::uint64_t> targets;
    for (std::uint32_t row : rows) targets.push_back((*r.mutation_target_id(0, row))->second);
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(*metal), p, 0, targets,
                                                                           ResidentDeviceCompletion::Metal);
    EXPECT_TRUE(checked) << checked.error().message();
  }
}

TEST(MetalTypedMutation, PublicationCheckReportsTheEarliestFaultOfManyBlocks) {
  constexpr std::uint32_t kMany = 60000;
  const ResidentReference r = many_nodes(kMany);
  const std::vector<std::uint32_t> rows = first_rows(kMany);
  ResidentMutationProgram p = base();
  set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
  set(p, 2, {constant(ScalarValue::string("new"))});
  set(p, 4, {read(2)});
  p = sealed(std::move(p), kMany);
  std::vector<std::uint64_t> targets;
  for (std::uint32_t row : rows) targets.push_back((*r.mutation_target_id(0, row))->second);
  auto metal = execute_metal_typed_mutation(strict_device(), r, p, rows, types::CancellationToken());
  ASSERT_TRUE(metal) << metal.error().message();
  const std::size_t last = metal->intents.size() - 1;
  ASSERT_EQ(last + 1, std::size_t{kMany} * p.commands.size());
  const char* const kBounds = "resident mutation result exceeded its admitted intent bounds";
  const char* const kMismatch = "resident mutation intent does not match its compiled command";
  const char* const kOrder = "resident mutation intents are duplicated or not in deterministic row-major order";
  using Intents = std::vector<execution::node_mutation::ResidentMutationIntent>;
  struct Case {
    const char* name;
    std::function<void(Intents&)> forge;
    const char* message;  // none: the result passes
  };
  const std::vector<Case> cases = {
      {"clean", [](Intents&) {}, nullptr},
      {"the last intent only", [&](Intents& i) { i[last].target += 1; }, kMismatch},
      {"a late block and an early one", [&](Intents& i) { i[last - 5].target += 1, i[7000].row = kMany; }, kBounds},
      {"a block's first intent repeats the one before it", [&](Intents& i) { i[16384] = i[16383]; }, kOrder},
      {"one in every block, the first block's first",
       [&](Intents& i) {
         for (std::size_t k = last; k > 16384; k -= 16384) i[k].target += 1;
         i[3].row = kMany;
       },
       kBounds},
      {"an effect dropped in a late block", [&](Intents& i) { i[last - 1].effect = false; },
       "resident mutation effect receipt does not match command 1 attempts/effects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMutationProgramResult forged = *metal;
    c.forge(forged.intents);
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(forged), p, 0, targets,
                                                                           execution::ResidentDeviceCompletion::Metal);
    if (!c.message) {
      ASSERT_TRUE(checked) << checked.error().message();
      Intents effects = metal->intents;
      std::erase_if(effects, [](const auto& i) { return !i.effect; });
      EXPECT_EQ(checked->intents, effects);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(MetalTypedMutation, NoRowsMakeNoIntents) {
  const tensor::MetalDevice device = strict_device();
  ResidentMutationProgram p = base();
  set(p, 0, {constant(ScalarValue::integer(1))});
  p = sealed(std::move(p), 0);
  auto out = execute_metal_typed_mutation(device, image(), p, {}, types::CancellationToken());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->intents.empty());
  EXPECT_EQ(out->receipts.size(), 3U);
}

// Every row is an attempt of every command: one attempt past the budget
// the program was sealed with is refused before any device work.
TEST(MetalTypedMutation, AttemptsPastTheBudgetAreRefused) {
  ResidentMutationProgram p = base();
  set(p, 0, {constant(ScalarValue::integer(1))});
  remove(p, 1);
  p = sealed(std::move(p), kRows.size());
  EXPECT_TRUE(encode_metal_typed_mutation(p, image(), kRows));
  p.max_intents -= 1;
  auto over = encode_metal_typed_mutation(p, image(), kRows);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(over.error().message(), "Metal mutation intent budget exceeded");
}

// What the device does not carry, each refused with its own text before
// any device work: constants by their kind and width, and the values the
// image holds for the properties a command reads or sets.
TEST(MetalTypedMutation, ValuesItDoesNotCarryAreRefusedByName) {
  const tensor::MetalDevice device = strict_device();
  const std::uint8_t byte = 7;
  // i a date, f bytes, s a text one byte past the width.
  const ResidentReference odd = ResidentReference::from_image(ResidentProjectImage::graph_only(
      make_snapshot({{10,
                      {1},
                      {{PropertyId(1), ScalarValue::date(3)},
                       {PropertyId(2), ScalarValue::bytes(std::span<const std::uint8_t>(&byte, 1))},
                       {PropertyId(3), ScalarValue::string(std::string(4097, 'a'))}}}},
                    {})));
  const std::vector<std::uint32_t> one = {0};
  const std::string_view kinds =
      "Metal typed mutation constants currently support only null, Boolean, integer, float, and string values";
  const std::string_view reads =
      "Metal mutation property reads require a homogeneous null/Boolean/integer/float/string resident column";
  const std::string_view temporal = "Metal typed SET effect comparison does not admit temporal destination columns";
  const std::string_view resident_width = "resident string property exceeds the bounded Metal mutation value width";
  const std::string_view removal = "Metal static REMOVE effect comparison does not admit this property shape";
  struct Case {
    const char* name;
    std::function<void(ResidentMutationProgram&)> items;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"a date constant", [](auto& p) { set(p, 4, {constant(ScalarValue::date(1))}); }, kinds},
      {"a text constant past the width",
       [](auto& p) { set(p, 4, {constant(ScalarValue::string(std::string(4097, 'b')))}); },
       "string constant exceeds the bounded Metal mutation value width"},
      {"a date read", [](auto& p) { set(p, 4, {read(0)}); }, temporal},
      {"a date overwritten", [](auto& p) { set(p, 0, {constant(ScalarValue::integer(1))}); }, temporal},
      {"bytes read", [](auto& p) { set(p, 4, {read(1)}); }, reads},
      {"bytes overwritten", [](auto& p) { set(p, 1, {constant(ScalarValue::integer(1))}); }, reads},
      {"a date removed", [](auto& p) { remove(p, 0); }, removal},
      {"bytes removed", [](auto& p) { remove(p, 1); }, removal},
      {"a text past the width read", [](auto& p) { set(p, 4, {read(2)}); }, resident_width},
      {"a text past the width overwritten", [](auto& p) { set(p, 2, {constant(ScalarValue::string("y"))}); },
       resident_width},
  };
  for (const Case& c : cases) {
    ResidentMutationProgram p = base();
    c.items(p);
    p = sealed(std::move(p), one.size());
    auto metal = execute_metal_typed_mutation(device, odd, p, one, types::CancellationToken());
    ASSERT_FALSE(metal) << c.name;
    EXPECT_EQ(metal.error().code(), ErrorCode::GpuAdmissionFailure) << c.name;
    EXPECT_EQ(metal.error().message(), c.message) << c.name;
  }
  // Exactly the width is carried.
  ResidentMutationProgram widest = base();
  set(widest, 4, {constant(ScalarValue::string(std::string(4096, 'b')))});
  widest = sealed(std::move(widest), kRows.size());
  EXPECT_TRUE(encode_metal_typed_mutation(widest, image(), kRows));
}

// The counts of the filter stages that chose the rows become their
// receipts, as the reference writes them from the same counts; counts that
// do not chain into the rows are refused before any device work.
TEST(MetalTypedMutation, FilterCountsChainIntoTheRows) {
  const tensor::MetalDevice device = strict_device();
  const ResidentReference r = image();
  const std::vector<std::uint32_t> rows = {1, 3};
  ResidentMutationProgram p = base();
  set(p, 0, {constant(ScalarValue::integer(2))});
  p.filter_obligations.resize(2);
  p = sealed(std::move(p), rows.size());
  const MetalMutationSelection chained{5, {{5, 4}, {4, 2}}};
  const MetalTypedMutationPacket packet = *encode_metal_typed_mutation(p, r, rows, &chained);
  auto metal = run_and_decode_metal_typed_mutation(device, p, packet, types::CancellationToken());
  ASSERT_TRUE(metal) << metal.error().message();
  auto cpu =
      execution::execute_cpu_mutation_program(p, r, rows, chained.input, chained.stages, types::CancellationToken());
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(metal->intents, cpu->intents);
  EXPECT_EQ(metal->receipts, stamped(*cpu).receipts);

  struct Case {
    const char* name;
    std::optional<MetalMutationSelection> counts;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no counts", std::nullopt, "Metal typed mutation has filter stages without their counts"},
      {"a stage short", MetalMutationSelection{5, {{5, 2}}},
       "Metal typed mutation filter counts do not match its filter stages"},
      {"another input", MetalMutationSelection{5, {{4, 4}, {4, 2}}},
       "Metal typed mutation filter counts do not form one row stream"},
      {"a gap between stages", MetalMutationSelection{5, {{5, 4}, {3, 2}}},
       "Metal typed mutation filter counts do not form one row stream"},
      {"more kept than read", MetalMutationSelection{2, {{2, 3}, {3, 2}}},
       "Metal typed mutation filter counts do not form one row stream"},
      {"another row count", MetalMutationSelection{5, {{5, 4}, {4, 3}}},
       "Metal typed mutation filter counts do not keep its rows"},
  };
  for (const Case& c : cases) {
    auto out = encode_metal_typed_mutation(p, r, rows, c.counts ? &*c.counts : nullptr);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code(), ErrorCode::Internal) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
    // A packet whose counts were changed after packing is refused as well.
    MetalTypedMutationPacket changed = packet;
    changed.selection = c.counts.value_or(MetalMutationSelection{rows.size(), {}});
    const std::vector<std::uint64_t> output = *run_metal_typed_mutation(device, packet);
    auto decoded = decode_metal_typed_mutation(p, changed, output);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().code(), ErrorCode::Internal) << c.name;
  }
}

// What the device does not compute is refused, so that the host answers:
// float arithmetic, an integer overflow, texts joined, other operations and
// other entities; the CPU reference computes the first and also leaves the
// overflow to the host.
TEST(MetalTypedMutation, WhatTheDeviceDoesNotComputeIsRefused) {
  const tensor::MetalDevice device = strict_device();
  const ResidentReference r = image();
  const std::vector<Program> cases = {
      {"float addition",
       [](auto& p) {
         set(p, 1, {read(1), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
       }},
      {"integer overflow",
       [](auto& p) {
         set(p, 0, {read(0), constant(ScalarValue::integer(2)), op(VKind::Add, 0, 1)});
       }},
      {"texts joined",
       [](auto& p) {
         set(p, 2, {read(2), read(2), op(VKind::Add, 0, 1)});
       }},
      {"a Boolean plus null",
       [](auto& p) {
         set(p, 3, {read(3), read(4), op(VKind::Add, 0, 1)});
       }},
      {"subtraction",
       [](auto& p) {
         set(p, 0, {read(0), read(0), op(VKind::Subtract, 0, 1)});
       }},
      {"a date constant", [](auto& p) { set(p, 0, {constant(ScalarValue::date(1))}); }},
      {"a map SET",
       [](auto& p) {
         set(p, 0, {constant(ScalarValue::integer(1))});
         p.commands[0].operation.kind = ResidentMutationOperation::Kind::MergeProperties;
       }},
  };
  for (const Program& c : cases) {
    ResidentMutationProgram p = base();
    c.items(p);
    p = sealed(std::move(p), kRows.size());
    auto metal = execute_metal_typed_mutation(device, r, p, kRows, types::CancellationToken());
    ASSERT_FALSE(metal) << c.name;
    EXPECT_EQ(metal.error().code(), ErrorCode::GpuAdmissionFailure) << c.name << ": " << metal.error().message();
  }
}

TEST(MetalTypedMutation, ForgedOutputsAreErrors) {
  const tensor::MetalDevice device = strict_device();
  const ResidentReference r = image();
  ResidentMutationProgram p = base();
  set(p, 2, {read(2), constant(ScalarValue::string("é"))});
  set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
  set(p, 3, {constant(ScalarValue::boolean(false))});
  p = sealed(std::move(p), kRows.size());
  const MetalTypedMutationPacket packet = *encode_metal_typed_mutation(p, r, kRows);
  const std::vector<std::uint64_t> clean = *run_metal_typed_mutation(device, packet);
  ASSERT_TRUE(decode_metal_typed_mutation(p, packet, clean));
  const std::uint64_t commands = p.commands.size();
  const std::uint64_t intent = 9 + 2 * commands;  // the first intent
  const std::uint64_t arena = intent + 11 * kRows.size() * commands;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint64_t>&)> forge;
    ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"truncated", [](auto& o) { o.pop_back(); }, ErrorCode::CorruptStorage,
       "Metal typed mutation output is truncated"},
      {"a word past its sections", [](auto& o) { o.push_back(0); }, ErrorCode::CorruptStorage,
       "Metal mutation output has inconsistent typed section lengths"},
      {"magic", [](auto& o) { o[0] ^= 1; }, ErrorCode::CorruptStorage,
       "Metal typed mutation output has an invalid execution header"},
      {"execution", [](auto& o) { o[6] = 78; }, ErrorCode::CorruptStorage,
       "Metal typed mutation output has an invalid execution header"},
      {"completion", [](auto& o) { o[7] = 1; }, ErrorCode::CorruptStorage,
       "Metal typed mutation output has an invalid execution header"},
      {"rejected", [](auto& o) { o[1] = 2; }, ErrorCode::CorruptStorage,
       "Metal mutation kernel rejected its typed packet shape"},
      {"unknown status", [](auto& o) { o[1] = 9; }, ErrorCode::CorruptStorage,
       "Metal mutation kernel rejected its typed packet shape"},
      {"incompatible", [](auto& o) { o[1] = 3; }, ErrorCode::GpuAdmissionFailure,
       "Metal mutation expression encountered incompatible value types"},
      {"overflow", [](auto& o) { o[1] = 4; }, ErrorCode::GpuAdmissionFailure,
       "Metal mutation arithmetic overflowed its bounded scalar domain"},
      {"past the arena", [](auto& o) { o[1] = 5; }, ErrorCode::GpuAdmissionFailure,
       "Metal mutation value exceeded its admitted device arena"},
      {"an intent short", [](auto& o) { o[2] -= 1; }, ErrorCode::CorruptStorage,
       "Metal mutation output exceeded its intent capacity"},
      {"incomplete", [&](auto& o) { o[intent + 10] = 0; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an incomplete typed action status"},
      {"another action", [&](auto& o) { o[intent + 4] = 3; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an incomplete typed action status"},
      {"effect 2", [&](auto& o) { o[intent + 9] = 2; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an invalid typed effect status"},
      {"effect 2 on an incomplete intent", [&](auto& o) { o[intent + 9] = 2, o[intent + 10] = 0; },
       ErrorCode::CorruptStorage, "Metal mutation intent has an invalid typed effect status"},
      {"row past u32", [&](auto& o) { o[intent] = 1ULL << 32; }, ErrorCode::CorruptStorage,
       "Metal mutation source row exceeds u32"},
      {"command past u16", [&](auto& o) { o[intent + 1] = 0x10000; }, ErrorCode::CorruptStorage,
       "Metal mutation command index exceeds u16"},
      {"target kind 2", [&](auto& o) { o[intent + 2] = 2; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an unknown target kind"},
      {"a relationship target", [&](auto& o) { o[intent + 2] = 1; }, ErrorCode::CorruptStorage,
       "Metal mutation intent does not answer its row and command"},
      {"property past u16", [&](auto& o) { o[intent + 5] = 0x10000; }, ErrorCode::CorruptStorage,
       "Metal mutation property name exceeds u16"},
      {"another node", [&](auto& o) { o[intent + 3] += 1; }, ErrorCode::CorruptStorage,
       "Metal mutation intent does not answer its row and command"},
      {"another property", [&](auto& o) { o[intent + 5] = 0; }, ErrorCode::CorruptStorage,
       "Metal mutation intent does not answer its row and command"},
      {"rows swapped", [&](auto& o) { o[intent] = 1; }, ErrorCode::CorruptStorage,
       "Metal mutation intent does not answer its row and command"},
      {"tag", [&](auto& o) { o[intent + 6] = 5; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an invalid scalar cell"},
      {"string outside its slot", [&](auto& o) { o[intent + 7] += 1; }, ErrorCode::CorruptStorage,
       "Metal mutation string payload is out of bounds"},
      {"string longer than its slot", [&](auto& o) { o[intent + 8] = 4097; }, ErrorCode::CorruptStorage,
       "Metal mutation string payload is out of bounds"},
      {"a byte past 255", [&](auto& o) { o[arena] = 256; }, ErrorCode::CorruptStorage,
       "Metal mutation string payload contains a non-byte value"},
      {"not UTF-8", [&](auto& o) { o[arena] = 0xff; }, ErrorCode::CorruptStorage,
       "Metal mutation string payload is not UTF-8"},
      {"Boolean 2", [&](auto& o) { o[intent + 2 * 11 + 7] = 2; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an invalid scalar cell"},
      {"a constant changed", [&](auto& o) { o[intent + 2 * 11 + 7] = 1; }, ErrorCode::CorruptStorage,
       "Metal mutation intent does not carry its constant"},
      {"integer with a length", [&](auto& o) { o[intent + 11 + 8] = 1; }, ErrorCode::CorruptStorage,
       "Metal mutation intent has an invalid scalar cell"},
      {"effects miscounted", [&](auto& o) { o[intent + 9] ^= 1; }, ErrorCode::CorruptStorage,
       "Metal mutation output has an invalid effect/intent cardinality"},
      {"attempts miscounted", [](auto& o) { o[9] += 1; }, ErrorCode::CorruptStorage,
       "Metal mutation output has an invalid effect/intent cardinality"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> forged = clean;
    c.forge(forged);
    auto out = decode_metal_typed_mutation(p, packet, forged);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code(), c.code) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
}

// A packet whose buffers or arguments leave the kernel's layout never
// reaches the kernel, which bounds its reads by the arguments alone.
TEST(MetalTypedMutation, PacketsOffTheirContractAreRefused) {
  const tensor::MetalDevice device = strict_device();
  ResidentMutationProgram p = base();
  set(p, 2, {read(2), constant(ScalarValue::string("!")), op(VKind::Add, 0, 1)});
  remove(p, 0);
  p = sealed(std::move(p), kRows.size());
  const MetalTypedMutationPacket clean = *encode_metal_typed_mutation(p, image(), kRows);
  ASSERT_TRUE(run_metal_typed_mutation(device, clean));
  const std::vector<std::pair<const char*, std::function<void(MetalTypedMutationPacket&)>>> cases = {
      {"an input word short", [](auto& k) { k.inputs.pop_back(); }},
      {"a pool word more", [](auto& k) { k.pool.push_back(65); }},
      {"a program word short", [](auto& k) { k.program.pop_back(); }},
      {"inputs and arguments short alike", [](auto& k) { k.inputs.pop_back(), k.args.input_words -= 1; }},
      {"no commands", [](auto& k) { k.args.command_count = 0; }},
      {"65 commands", [](auto& k) { k.args.command_count = 65; }},
      {"129 values", [](auto& k) { k.args.value_count = 129; }},
      {"an output word more", [](auto& k) { k.args.output_words += 1; }},
      {"slots past the width", [](auto& k) { k.args.slot_words = 4097; }},
  };
  for (const auto& [name, forge] : cases) {
    MetalTypedMutationPacket forged = clean;
    forge(forged);
    auto out = run_metal_typed_mutation(device, forged);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().code(), ErrorCode::Internal) << name;
    EXPECT_EQ(out.error().message(), "Metal typed mutation tensor contract is invalid") << name;
  }
}

// A removal's intent carries no value: a value, another action or
// another property in its place is an error.
TEST(MetalTypedMutation, ForgedRemovalsAreErrors) {
  const tensor::MetalDevice device = strict_device();
  const ResidentReference r = image();
  ResidentMutationProgram p = base();
  remove(p, 0);
  p = sealed(std::move(p), kRows.size());
  const MetalTypedMutationPacket packet = *encode_metal_typed_mutation(p, r, kRows);
  const std::vector<std::uint64_t> clean = *run_metal_typed_mutation(device, packet);
  ASSERT_TRUE(decode_metal_typed_mutation(p, packet, clean));
  const std::uint64_t intent = 9 + 2;
  const std::vector<std::pair<std::function<void(std::vector<std::uint64_t>&)>, const char*>> cases = {
      {[&](auto& o) { o[intent + 6] = 2, o[intent + 7] = 5; }, "Metal mutation intent does not carry its constant"},
      {[&](auto& o) { o[intent + 6] = 1; }, "Metal mutation intent does not carry its constant"},
      {[&](auto& o) { o[intent + 4] = 5; }, "Metal mutation intent has an incomplete typed action status"},
      {[&](auto& o) { o[intent + 5] = 1; }, "Metal mutation intent does not answer its row and command"},
  };
  for (const auto& [forge, message] : cases) {
    std::vector<std::uint64_t> forged = clean;
    forge(forged);
    auto out = decode_metal_typed_mutation(p, packet, forged);
    ASSERT_FALSE(out) << message;
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage) << message;
    EXPECT_EQ(out.error().message(), message);
  }
}

namespace continuation {

using execution::ResidentQuantifierExpression;
using execution::ResidentQuantifierValue;
using execution::node_mutation::ResidentMutationContinuation;
using execution::node_mutation::ResidentMutationPostStage;
using execution::node_mutation::ResidentMutationProjectionSource;
using execution::node_mutation::ResidentMutationPropertySource;
using execution::node_mutation::ResidentMutationRowValue;
using Source = ResidentMutationProjectionSource::Kind;
using Stage = ResidentMutationPostStage::Kind;

ResidentMutationPropertySource property(std::uint16_t name) { return {kStart, name, base().property_tokens[name]}; }
ResidentMutationProjectionSource integer_column(std::uint16_t name) {
  ResidentMutationProjectionSource s;
  s.kind = Source::IntegerProperty;
  s.property = property(name);
  return s;
}
ResidentMutationProjectionSource row_column(std::uint16_t value) {
  ResidentMutationProjectionSource s;
  s.kind = Source::RowValue;
  s.computed = value;
  return s;
}
ResidentMutationProjectionSource of_kind(Source kind) {
  ResidentMutationProjectionSource s;
  s.kind = kind;
  s.binding = kStart;
  return s;
}
ResidentMutationPostStage stage(Stage kind, std::vector<ResidentMutationProjectionSource> columns = {}) {
  ResidentMutationPostStage s;
  s.kind = kind;
  s.columns = std::move(columns);
  return s;
}
ResidentQuantifierExpression slot(std::uint16_t i) {
  ResidentQuantifierExpression e;
  e.kind = ResidentQuantifierExpression::Kind::Slot;
  e.slot = i;
  return e;
}
ResidentQuantifierExpression integer(std::int64_t v) {
  ResidentQuantifierExpression e;
  e.kind = ResidentQuantifierExpression::Kind::Literal;
  e.literal = ResidentQuantifierValue::of_integer(v);
  return e;
}
ResidentQuantifierExpression binary(execution::ResidentQuantifierBinary op, ResidentQuantifierExpression a,
                                    ResidentQuantifierExpression b) {
  ResidentQuantifierExpression e;
  e.kind = ResidentQuantifierExpression::Kind::Binary;
  e.binary = op;
  e.children.push_back(std::move(a));
  e.children.push_back(std::move(b));
  return e;
}
// A row value over the properties `names`, read into its first slots.
ResidentMutationRowValue row_value(std::vector<std::uint16_t> names, ResidentQuantifierExpression e) {
  ResidentMutationRowValue v;
  for (std::uint16_t n : names) v.reads.push_back(property(n));
  v.expression = std::move(e);
  v.slot_count = static_cast<std::uint16_t>(names.size());
  v.list_capacity = 1;
  return v;
}

struct Tail {
  std::vector<ResidentMutationPostStage> stages;
  std::vector<std::pair<std::string, ResidentMutationProjectionSource>> outputs;
  std::vector<ResidentMutationRowValue> row_values;
};

// The program `items` writes, under `tail` read back over `image`.
ResidentMutationProgram with_tail(const Program& items, Tail tail, const ResidentReference& image, std::uint64_t rows) {
  ResidentMutationProgram p = base();
  items.items(p);
  ResidentMutationContinuation c;
  c.expected_bookmark = image.bookmark;
  c.expected_graph_revision = image.graph_revision;
  c.expected_layout_version = image.layout_version;
  c.maximum_read_dependencies = rows;
  c.stages = std::move(tail.stages);
  for (auto& [name, source] : tail.outputs) c.outputs.push_back({name, source});
  c.row_values = std::move(tail.row_values);
  c.maximum_output_rows = rows;
  c.maximum_output_cells = rows * c.outputs.size();
  c.maximum_output_arena_bytes = 1 << 20;
  p.continuation = std::move(c);
  return sealed(std::move(p), rows);
}

using B = execution::ResidentQuantifierBinary;

const Program kIncrement{"i + 1", [](auto& p) {
                           set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
                         }};
const Program kConstants{"constants", [](auto& p) {
                           set(p, 3, {constant(ScalarValue::boolean(false))});
                           set(p, 4, {constant(ScalarValue::integer(-4))});
                         }};

struct Case {
  const char* name;
  const Program& items;
  Tail tail;
  std::vector<std::uint32_t> rows;
};

// Reads of written and unwritten properties, a value computed from each on
// the device, paging, counts and sums; rows without the overflowing node.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"the written value and a product of it",
       kIncrement,
       {{stage(Stage::Project, {integer_column(0), row_column(0)})},
        {{"i", integer_column(0)}, {"i3", row_column(0)}},
        {row_value({0}, binary(B::Multiply, slot(0), integer(3)))}},
       {0, 1, 3, 4}},
      {"a property no command writes, paged",
       kConstants,
       {{stage(Stage::Project, {row_column(0), row_column(1)}), stage(Stage::Skip), stage(Stage::Limit)},
        {{"d", row_column(0)}, {"w", row_column(1)}},
        {row_value({0}, binary(B::Subtract, slot(0), integer(1))), row_value({4}, slot(0))}},
       {0, 1, 3, 4}},
      {"a count of every row",
       kConstants,
       {{stage(Stage::CountRows)}, {{"c", of_kind(Source::AggregateInteger)}}, {}},
       {0, 1, 2, 3, 4}},
      {"a sum of the written values",
       kConstants,
       {{[] {
          auto s = stage(Stage::SumInteger);
          s.source = property(4);
          return s;
        }()},
        {{"s", of_kind(Source::AggregateInteger)}},
        {}},
       {0, 1, 2, 3, 4}},
      {"a count of present texts",
       kIncrement,
       {{[] {
          auto s = stage(Stage::CountRowValues);
          s.computed = 0;
          return s;
        }()},
        {{"c", of_kind(Source::AggregateInteger)}},
        {row_value({2}, slot(0))}},
       {0, 1, 2, 3, 4}},
      {"the node itself",
       kConstants,
       {{stage(Stage::Project, {of_kind(Source::Entity), integer_column(4)})},
        {{"n", of_kind(Source::Entity)}, {"b", integer_column(4)}},
        {}},
       {4, 0, 3}},
      {"no rows",
       kIncrement,
       {{stage(Stage::Project, {row_column(0)})}, {{"x", row_column(0)}}, {row_value({0}, slot(0))}},
       {}},
  };
  return all;
}

TEST(MetalMutationContinuation, AnswersAreTheCpuReferences) {
  const tensor::MetalDevice device = strict_device();
  const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
  const ResidentReference r = image();
  for (const Case& c : cases()) {
    Tail tail = c.tail;
    for (auto& s : tail.stages) s.rows = s.kind == Stage::Skip ? 1 : 2;
    ResidentMutationProgram p = with_tail(c.items, std::move(tail), r, c.rows.size());
    ASSERT_TRUE(p.validate(0)) << c.name << ": " << p.validate(0).error().message();
    auto cpu = execution::execute_cpu_mutation_program(p, r, c.rows, types::CancellationToken());
    ASSERT_TRUE(cpu) << c.name << ": " << cpu.error().message();
    auto metal = execute_metal_typed_mutation(device, r, p, c.rows, types::CancellationToken());
    ASSERT_TRUE(metal) << c.name << ": " << metal.error().message();
    auto ran = run_metal_mutation_continuation(device, governor, r, p, c.rows, types::CancellationToken(), *metal);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
    ResidentMutationProgramResult expected = stamped(*cpu);
    ASSERT_TRUE(expected.completion) << c.name;
    expected.completion->completion = ResidentDeviceCompletion::Metal;
    EXPECT_EQ(metal->receipts, expected.receipts) << c.name;
    EXPECT_EQ(metal->completion, expected.completion) << c.name;
    std::vector<std::uint64_t> targets;
    for (std::uint32_t row : c.rows) targets.push_back((*r.mutation_target_id(0, row))->second);
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(*metal), p, 0, targets,
                                                                           ResidentDeviceCompletion::Metal);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
  }
}

// Over many rows the continuation's columns are built in blocks side by
// side: reads of a written and an unwritten property, a value computed from
// each, every row in its place as on the reference; a late row that
// overflows still leaves the statement to the host.
TEST(MetalMutationContinuation, ManyRowsAreTheCpuReferences) {
  constexpr std::uint32_t kMany = 50000;
  const tensor::MetalDevice device = strict_device();
  const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
  const ResidentReference r = many_nodes(kMany);
  const std::vector<std::uint32_t> rows = first_rows(kMany);
  const Tail tail{{stage(Stage::Project, {integer_column(0), row_column(0), row_column(1)})},
                  {{"i", integer_column(0)}, {"i3", row_column(0)}, {"s", row_column(1)}},
                  {row_value({0}, binary(B::Multiply, slot(0), integer(3))), row_value({2}, slot(0))}};
  ResidentMutationProgram p = with_tail(kIncrement, tail, r, kMany);
  auto cpu = execution::execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
  ASSERT_TRUE(cpu) << cpu.error().message();
  auto metal = execute_metal_typed_mutation(device, r, p, rows, types::CancellationToken());
  ASSERT_TRUE(metal) << metal.error().message();
  ASSERT_TRUE(run_metal_mutation_continuation(device, governor, r, p, rows, types::CancellationToken(), *metal));
  ResidentMutationProgramResult expected = stamped(*cpu);
  ASSERT_TRUE(expected.completion);
  expected.completion->completion = ResidentDeviceCompletion::Metal;
  EXPECT_EQ(metal->receipts, expected.receipts);
  EXPECT_EQ(metal->completion, expected.completion);
  // The publication check takes it, and refuses a row value past its list
  // bound in any block of either computed column.
  std::vector<std::uint64_t> targets;
  for (std::uint32_t row : rows) targets.push_back((*r.mutation_target_id(0, row))->second);
  const auto publish = [&](ResidentMutationProgramResult result) {
    return ResidentMutationProgramResult::validate_for_publication(std::move(result), p, 0, targets,
                                                                   ResidentDeviceCompletion::Metal);
  };
  ASSERT_TRUE(publish(*metal));
  for (const auto& [column, row] :
       std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {1, kMany - 1}, {2, 16384}}) {
    SCOPED_TRACE(::testing::Message() << "column " << column << " row " << row);
    ResidentMutationProgramResult forged = *metal;
    forged.completion->columns[column].computed_values[row] = execution::ResidentQuantifierValue::of_list(
        {execution::ResidentQuantifierValue::of_integer(1), execution::ResidentQuantifierValue::of_integer(2)});
    auto checked = publish(std::move(forged));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "resident mutation final relation has an invalid typed output column");
  }

  const ResidentReference late = many_nodes(kMany, kMany - 2);
  ResidentMutationProgram q = with_tail({"copy", [](auto& p) { set(p, 4, {read(0)}); }},
                                        {{stage(Stage::Project, {row_column(0)})},
                                         {{"x", row_column(0)}},
                                         {row_value({0}, binary(B::Multiply, slot(0), integer(3)))}},
                                        late, kMany);
  auto host = execution::execute_cpu_mutation_program(q, late, rows, types::CancellationToken());
  ASSERT_FALSE(host);
  auto device_run = execute_metal_typed_mutation(device, late, q, rows, types::CancellationToken());
  ASSERT_TRUE(device_run) << device_run.error().message();
  auto ran = run_metal_mutation_continuation(device, governor, late, q, rows, types::CancellationToken(), *device_run);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), ErrorCode::GpuAdmissionFailure) << ran.error().message();
}

// The room of each returned row value is sized ahead, once however often
// it is returned; a row value only counted is sized where it is computed.
// Over many rows, returned twice, bare and computed, beside a count, and
// over a page: the reference's columns, and the publication check takes
// them.
TEST(MetalMutationContinuation, RowValuesReturnedTwiceOrOnlyCountedAreTheReferences) {
  constexpr std::uint32_t kMany = 40000;
  const tensor::MetalDevice device = strict_device();
  const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
  const ResidentReference r = many_nodes(kMany);
  const std::vector<std::uint32_t> rows = first_rows(kMany);
  const auto tripled = row_value({0}, binary(B::Multiply, slot(0), integer(3)));
  const auto text = row_value({2}, slot(0));
  auto counted = stage(Stage::CountRowValues);
  counted.computed = 1;
  auto skip = stage(Stage::Skip), limit = stage(Stage::Limit);
  skip.rows = 16000;
  limit.rows = 20000;
  const std::vector<std::pair<const char*, Tail>> tails = {
      {"a bare read and a product, each twice",
       {{stage(Stage::Project, {row_column(1), row_column(0), row_column(1), row_column(0)})},
        {{"s", row_column(1)}, {"i3", row_column(0)}, {"t", row_column(1)}, {"j3", row_column(0)}},
        {tripled, text}}},
      {"a text only counted, a product unused",
       {{counted}, {{"c", of_kind(Source::AggregateInteger)}}, {tripled, text}}},
      {"a page of both",
       {{stage(Stage::Project, {row_column(0), row_column(1)}), skip, limit},
        {{"i3", row_column(0)}, {"s", row_column(1)}},
        {tripled, text}}},
  };
  std::vector<std::uint64_t> targets;
  for (std::uint32_t row : rows) targets.push_back((*r.mutation_target_id(0, row))->second);
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    ResidentMutationProgram p = with_tail(kIncrement, tail, r, kMany);
    ASSERT_TRUE(p.validate(0)) << p.validate(0).error().message();
    auto cpu = execution::execute_cpu_mutation_program(p, r, rows, types::CancellationToken());
    ASSERT_TRUE(cpu) << cpu.error().message();
    auto metal = execute_metal_typed_mutation(device, r, p, rows, types::CancellationToken());
    ASSERT_TRUE(metal) << metal.error().message();
    auto ran = run_metal_mutation_continuation(device, governor, r, p, rows, types::CancellationToken(), *metal);
    ASSERT_TRUE(ran) << ran.error().message();
    ResidentMutationProgramResult expected = stamped(*cpu);
    ASSERT_TRUE(expected.completion);
    expected.completion->completion = ResidentDeviceCompletion::Metal;
    EXPECT_EQ(metal->receipts, expected.receipts);
    EXPECT_EQ(metal->completion, expected.completion);
    auto checked = ResidentMutationProgramResult::validate_for_publication(std::move(*metal), p, 0, targets,
                                                                           ResidentDeviceCompletion::Metal);
    EXPECT_TRUE(checked) << checked.error().message();
  }
}

// Texts set over many rows and read back bare (a short, a long multi-byte
// and an empty one, beside a read nothing writes): every row, a page of
// them, and every other row are the reference's columns.
TEST(MetalMutationContinuation, TextsSetOverManyRowsAreReadBackAsTheReferences) {
  constexpr std::uint32_t kMany = 40000;
  const tensor::MetalDevice device = strict_device();
  const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
  const ResidentReference r = many_nodes(kMany);
  std::string long_text;
  for (int k = 0; k < 40; ++k) long_text += "Zü";
  const Program texts{"texts", [&](auto& p) {
                        set(p, 2, {constant(ScalarValue::string("seen"))});
                        set(p, 4, {constant(ScalarValue::string(long_text))});
                        set(p, 3, {constant(ScalarValue::string(""))});
                        set(p, 0, {read(0), constant(ScalarValue::integer(1)), op(VKind::Add, 0, 1)});
                      }};
  const std::vector<ResidentMutationRowValue> reads = {row_value({2}, slot(0)), row_value({4}, slot(0)),
                                                       row_value({3}, slot(0)), row_value({1}, slot(0))};
  const std::vector<std::pair<std::string, ResidentMutationProjectionSource>> outputs = {
      {"s", row_column(0)}, {"long", row_column(1)}, {"empty", row_column(2)}, {"f", row_column(3)}};
  auto project = stage(Stage::Project, {row_column(0), row_column(1), row_column(2), row_column(3)});
  auto skip = stage(Stage::Skip), limit = stage(Stage::Limit);
  skip.rows = 17000;
  limit.rows = 20000;
  std::vector<std::uint32_t> every_other;
  for (std::uint32_t i = 0; i < kMany; i += 2) every_other.push_back(i);
  struct Shape {
    const char* name;
    std::vector<ResidentMutationPostStage> stages;
    std::vector<std::uint32_t> rows;
  };
  const std::vector<Shape> shapes = {
      {"every row", {project}, first_rows(kMany)},
      {"a page", {project, skip, limit}, first_rows(kMany)},
      {"every other row", {project}, every_other},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ResidentMutationProgram p = with_tail(texts, {shape.stages, outputs, reads}, r, shape.rows.size());
    ASSERT_TRUE(p.validate(0)) << p.validate(0).error().message();
    auto cpu = execution::execute_cpu_mutation_program(p, r, shape.rows, types::CancellationToken());
    ASSERT_TRUE(cpu) << cpu.error().message();
    auto metal = execute_metal_typed_mutation(device, r, p, shape.rows, types::CancellationToken());
    ASSERT_TRUE(metal) << metal.error().message();
    auto ran = run_metal_mutation_continuation(device, governor, r, p, shape.rows, types::CancellationToken(), *metal);
    ASSERT_TRUE(ran) << ran.error().message();
    ResidentMutationProgramResult expected = stamped(*cpu);
    ASSERT_TRUE(expected.completion);
    expected.completion->completion = ResidentDeviceCompletion::Metal;
    EXPECT_EQ(metal->intents, expected.intents);
    EXPECT_EQ(metal->receipts, expected.receipts);
    EXPECT_EQ(metal->completion, expected.completion);
  }
}

// What the reference leaves to the host (an overflow in a row value or a
// sum, a non-integer sum) the device leaves too; a value of two reads, the
// device alone.
TEST(MetalMutationContinuation, WhatTheHostAnswersIsLeftToIt) {
  const tensor::MetalDevice device = strict_device();
  const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
  const ResidentReference r = image();
  const auto sum_of = [](std::uint16_t name) {
    auto s = stage(Stage::SumInteger);
    s.source = property(name);
    return s;
  };
  struct Refused {
    const char* name;
    Tail tail;
    bool cpu_answers;
    const char* metal_message = nullptr;  // where the device's own text is fixed
  };
  const std::vector<Refused> all = {
      {"a product that overflows",
       {{stage(Stage::Project, {row_column(0)})},
        {{"x", row_column(0)}},
        {row_value({0}, binary(B::Multiply, slot(0), integer(3)))}},
       false},
      {"a sum that overflows", {{sum_of(0)}, {{"s", of_kind(Source::AggregateInteger)}}, {}}, false},
      {"a sum of texts",
       {{sum_of(2)}, {{"s", of_kind(Source::AggregateInteger)}}, {}},
       false,
       "Metal mutation continuation admits only integer property values"},
      {"a value of two reads",
       {{stage(Stage::Project, {row_column(0)})},
        {{"x", row_column(0)}},
        {row_value({1, 2}, binary(B::Equal, slot(0), slot(1)))}},
       true},
  };
  for (const Refused& c : all) {
    ResidentMutationProgram p = with_tail(kIncrement, c.tail, r, kRows.size());
    auto cpu = execution::execute_cpu_mutation_program(p, r, kRows, types::CancellationToken());
    EXPECT_EQ(cpu.has_value(), c.cpu_answers) << c.name;
    if (!cpu) {
      EXPECT_EQ(cpu.error().code(), ErrorCode::GpuAdmissionFailure) << c.name;
    }
    auto metal = execute_metal_typed_mutation(device, r, p, kRows, types::CancellationToken());
    types::Result<void> ran =
        metal ? run_metal_mutation_continuation(device, governor, r, p, kRows, types::CancellationToken(), *metal)
              : types::Result<void>(std::unexpected(metal.error()));
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().code(), ErrorCode::GpuAdmissionFailure) << c.name << ": " << ran.error().message();
    if (c.metal_message) {
      EXPECT_EQ(ran.error().message(), c.metal_message) << c.name;
    }
  }
}

}  // namespace continuation

}  // namespace
}  // namespace qv::gpu::mutation_typed_test
