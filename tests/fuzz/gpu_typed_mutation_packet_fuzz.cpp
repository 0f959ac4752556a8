// Typed SET intent output packets as the device writes them, read back by
// the host's decoder against a fixed program (a text constant, and an
// integer read plus one) over two rows. The first input byte's low bit
// stamps the packet's header so that the fuzzer reaches the intents behind
// it; the rest is the output packet. Any input gives decoded intents or an
// error, never a crash; decoded intents answer their rows and commands and
// pass the publication check or are refused by it with an error. The same
// intents under a read after the writes (`RETURN n.i, n`) give the
// continuation's columns from the decoded values, which pass the check
// or are refused by it, never a crash. The first byte's second bit reads
// the packet as the program's under two filter stages that chose the two
// rows: the decoded receipts carry the stages' counts.

#include <cstring>
#include <optional>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_reference.h"
#include "fuzz_check.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"

namespace {

using namespace qv;
namespace nm = execution::node_mutation;

struct Fixed {
  nm::ResidentMutationProgram program;
  nm::ResidentMutationProgram continued;  // the program under `RETURN n.i, n`
  nm::ResidentMutationProgram filtered;   // the program after two filter stages
  gpu::MetalTypedMutationPacket packet;
  gpu::MetalTypedMutationPacket filtered_packet;
  std::optional<execution::ResidentReference> image;  // the two nodes, 9 and 10
};

// Two nodes, ids 9 and 10, with no properties.
types::Rc<graph::GraphSnapshot> two_nodes() {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < 2; ++r) {
    g->node_ids.push_back(graph::NodeId{9 + r});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
    (void)g->node_properties.push_row({});
  }
  g->outgoing = *graph::Csr::build_from(2, {}, false);
  g->incoming = *graph::Csr::build_from(2, {}, true);
  g->revision = 1;
  return g;
}

const Fixed& fixed() {
  static const Fixed* f = [] {
    auto* f = new Fixed;
    auto& p = f->program;
    p.execution = {3, 4};
    p.property_names = {"s", "i"};
    p.property_tokens = {types::PropertyId(1), types::PropertyId(2)};
    const auto start = execution::ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start());
    p.values.push_back(nm::ResidentMutationValueInstruction::of_constant(types::ScalarValue::string("hé")));
    nm::ResidentMutationValueInstruction read;
    read.kind = nm::ResidentMutationValueInstruction::Kind::Property;
    read.binding = start;
    read.property_name = 1;
    read.property = p.property_tokens[1];
    p.values.push_back(read);
    p.values.push_back(nm::ResidentMutationValueInstruction::of_constant(types::ScalarValue::integer(1)));
    nm::ResidentMutationValueInstruction add;
    add.kind = nm::ResidentMutationValueInstruction::Kind::Add;
    add.left = 1;
    add.right = 2;
    p.values.push_back(add);
    for (std::uint16_t c = 0; c < 2; ++c) {
      nm::ResidentMutationCommand command;
      command.value_start = c == 0 ? 0 : 1;
      command.value_count = c == 0 ? 1 : 3;
      command.operation.kind = nm::ResidentMutationOperation::Kind::SetProperty;
      command.operation.target = start;
      command.operation.property_name = c;
      command.operation.value = c == 0 ? 0 : 3;
      p.commands.push_back(command);
    }
    nm::number_mutation_obligations(p);
    p.max_intents = 4;
    auto& a = f->packet.args;
    a.execution_high = 3;
    a.execution_low = 4;
    a.row_count = 2;
    a.command_count = 2;
    a.value_count = 4;
    a.slot_words = 3;
    a.output_words = 9 + 4 + 4 * (11 + 3);
    f->packet.targets = {9, 10};
    f->packet.selection = {2, {}};
    f->filtered = p;
    f->filtered.filter_obligations.resize(2);
    nm::number_mutation_obligations(f->filtered);
    f->filtered_packet = f->packet;
    f->filtered_packet.selection = {5, {{5, 3}, {3, 2}}};
    f->image.emplace(
        execution::ResidentReference::from_image(execution::ResidentProjectImage::graph_only(two_nodes())));
    f->continued = p;
    nm::ResidentMutationContinuation c;
    c.expected_bookmark = f->image->bookmark;
    c.expected_graph_revision = f->image->graph_revision;
    c.expected_layout_version = f->image->layout_version;
    c.maximum_read_dependencies = 2;
    nm::ResidentMutationProjectionSource value;
    value.kind = nm::ResidentMutationProjectionSource::Kind::IntegerProperty;
    value.property = {start, 1, p.property_tokens[1]};
    nm::ResidentMutationProjectionSource node;
    node.binding = start;
    nm::ResidentMutationPostStage project;
    project.columns = {value, node};
    c.stages = {project};
    c.outputs = {{"i", value}, {"n", node}};
    c.maximum_output_rows = 2;
    c.maximum_output_cells = 4;
    f->continued.continuation = std::move(c);
    nm::number_mutation_obligations(f->continued);
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  ++data, --size;
  std::vector<std::uint64_t> output(std::min<std::size_t>(size / 8, f.packet.args.output_words));
  if (!output.empty()) std::memcpy(output.data(), data, output.size() * 8);
  if ((flags & 1) && output.size() >= 9) {
    const std::uint64_t header[9] = {gpu::kMutationTypedMagic, 1, 4, 2, 2, 3, 4, 2, 4};
    std::memcpy(output.data(), header, sizeof header);
  }
  if (flags & 2) {
    auto filtered = gpu::decode_metal_typed_mutation(f.filtered, f.filtered_packet, output);
    if (!filtered) return 0;
    QV_FUZZ_CHECK(filtered->intents.size() == 4 && filtered->receipts.size() >= 3);
    QV_FUZZ_CHECK(filtered->receipts[0].input_cardinality == 5 && filtered->receipts[0].output_cardinality == 2);
    QV_FUZZ_CHECK(filtered->receipts[1].input_cardinality == 5 && filtered->receipts[1].output_cardinality == 3);
    QV_FUZZ_CHECK(filtered->receipts[2].input_cardinality == 3 && filtered->receipts[2].output_cardinality == 2);
    (void)nm::ResidentMutationProgramResult::validate_for_publication(
        std::move(*filtered), f.filtered, 2, f.packet.targets, execution::ResidentDeviceCompletion::Metal);
    return 0;
  }
  auto out = gpu::decode_metal_typed_mutation(f.program, f.packet, output);
  if (!out) return 0;
  {
    static const gpu::tensor::MetalDevice device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create({}));
    static const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 30, 0);
    auto continued = gpu::decode_metal_typed_mutation(f.continued, f.packet, output);
    QV_FUZZ_CHECK(continued.has_value());
    const std::uint32_t rows[] = {0, 1};
    if (gpu::run_metal_mutation_continuation(device, governor, *f.image, f.continued, rows, types::CancellationToken(),
                                             *continued)) {
      QV_FUZZ_CHECK(continued->completion && continued->completion->row_count == 2);
      (void)nm::ResidentMutationProgramResult::validate_for_publication(
          std::move(*continued), f.continued, 0, f.packet.targets, execution::ResidentDeviceCompletion::Metal);
    }
  }
  QV_FUZZ_CHECK(out->intents.size() == 4);
  for (std::size_t i = 0; i < out->intents.size(); ++i) {
    QV_FUZZ_CHECK(out->intents[i].row == i / 2 && out->intents[i].command == i % 2);
    QV_FUZZ_CHECK(out->intents[i].target == f.packet.targets[i / 2]);
  }
  (void)nm::ResidentMutationProgramResult::validate_for_publication(std::move(*out), f.program, 0, f.packet.targets,
                                                                    execution::ResidentDeviceCompletion::Metal);
  return 0;
}
