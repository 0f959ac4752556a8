// Row CREATE output words as the device writes them, read back by the
// host's decoder against one of two fixed requests: two created nodes a row
// and a relationship between them, input and literal values, a row lacking
// a key, two returned properties; or (bit 2 of the first byte) a MATCH by
// a row key that binds two nodes on one row and one on another, a created
// node and a relationship from the MATCHed node to it (bit 3: the keys are
// texts; bit 4: a SET of the MATCHed node follows). The first input
// byte's low bits stamp the intents' identity and endpoint words (and the
// MATCHed nodes and their rows) and the completed receipts, so that the
// fuzzer reaches the property records behind them; the rest is the output,
// then receipt words. Any input gives a result or an error, never a crash;
// a result has the request's shape and passes the publication check.

#include <cstring>
#include <variant>

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_row_create_kept.h"
#include "fuzz_check.h"
#include "gpu/metal/row_create_programs.h"

namespace {

using namespace qv;
using Kind = execution::ResidentObligationKind;
using ScopeKind = execution::ResidentObligationScope::Kind;
using types::ScalarValue;

struct Fixed {
  std::optional<execution::CheckedRowMutationRequest> request;
  std::optional<gpu::MetalRowCreateMatched> matched;
  gpu::MetalRowCreatePacket packet;
  std::vector<std::uint64_t> receipts;  // completed
};

// The receipts a correct device completes: the given counts of role 3, else
// the counts of the role.
std::vector<std::uint64_t> completed(const gpu::MetalRowCreatePacket& packet) {
  std::vector<std::uint64_t> receipts = packet.receipts;
  const auto& a = packet.args;
  for (std::size_t r = 0; r * 9 < receipts.size(); ++r) {
    auto* rec = receipts.data() + 9 * r;
    const std::uint64_t role = rec[2];
    const std::uint64_t in = role == 3 ? rec[3] : role == 0 ? 1 : role == 1 ? a.row_count : 0;
    const std::uint64_t out = role == 3 ? rec[4] : role == 2 ? 0 : a.row_count;
    rec[2] = in, rec[3] = out;
    rec[4] = 3, rec[5] = 4, rec[6] = rec[0], rec[7] = rec[1], rec[8] = 2;
  }
  return receipts;
}

execution::ResidentExecutionObligation obligation(std::uint64_t id, Kind kind, ScopeKind scope,
                                                  std::uint16_t index = 0) {
  return {id, kind, execution::ResidentObligationScope::of(scope, index)};
}

const Fixed& fixed() {
  static const Fixed* f = [] {
    auto* f = new Fixed;
    execution::ResidentRowCreateProgram p;
    p.input_keys = {"k", "m"};
    p.property_names = {"k", "c", "m"};
    p.property_ids = {std::nullopt, std::nullopt, std::nullopt};
    p.label_names = {"A"};
    p.label_ids = {std::nullopt};
    p.relationship_type_names = {"T"};
    p.relationship_type_ids = {std::nullopt};
    execution::ResidentRowCreateNode a;
    a.labels = {0};
    a.slot = 0;
    a.properties = {{execution::ResidentRowCreateValueInput::of_input(0), 0},
                    {execution::ResidentRowCreateValueInput::of_literal(ScalarValue::string("é")), 1},
                    {execution::ResidentRowCreateValueInput::of_input(1), 2}};
    execution::ResidentRowCreateNode b;
    b.slot = 1;
    b.properties = {{execution::ResidentRowCreateValueInput::of_literal(ScalarValue::float_(0.5)), 1}};
    execution::ResidentRowCreateRelationship r;
    r.slot = 2;
    r.start = 1;
    r.end = 0;
    r.properties = {{execution::ResidentRowCreateValueInput::of_input(0), 2}};
    std::uint64_t id = 1;
    p.selection_obligation = obligation(id++, Kind::MutationSelect, ScopeKind::Selection);
    p.commands = {a, b, r};
    p.outputs = {{"w", 2, 2}, {"none", 1, 0}};
    for (std::uint16_t k = 0; k < 3; ++k) {
      std::visit(
          [&](auto& c) {
            if constexpr (requires { c.rhs_obligation; }) {
              c.rhs_obligation = obligation(id++, Kind::Expression, ScopeKind::MutationCommand, k);
              c.effect_obligation = obligation(id++, Kind::MutationEffect, ScopeKind::MutationCommand, k);
            }
          },
          p.commands[k]);
    }
    p.entity_slots = 3;
    p.read_set_obligation = obligation(id++, Kind::MutationReadSet, ScopeKind::Selection);
    p.output_obligation = obligation(id++, Kind::Expression, ScopeKind::PatternFinal);
    execution::ResidentRowMutationInputs inputs;
    inputs.add(0, ScalarValue::integer(-4));
    inputs.add(1, ScalarValue::string("ab"));
    inputs.end_row();
    inputs.add(1, ScalarValue::boolean(true));
    inputs.end_row();
    inputs.end_row();
    execution::ResidentRowMutationTarget target;
    target.expected_bookmark = {1, 5};
    target.expected_graph_revision = 1;
    f->request.emplace(*execution::CheckedRowMutationRequest::build_create(
        target, {3, 4}, std::move(inputs), std::move(p), 100, 500, 7, types::Layer::OBSERVED, 0));
    f->packet = *gpu::encode_metal_row_create(**f->request);
    f->receipts = completed(f->packet);
    return f;
  }();
  return *f;
}

// UNWIND $rows AS r MATCH (a:A {id: r.a}) CREATE (a)-[:R {w: r.w}]->(c:C)
// over rows {a: 1, w: 5} and {a: 2}; id 1 is held by nodes 10 and 12 (rows
// 0 and 2), id 2 by node 11 (row 1). With `texts` the ids are the texts
// "ann" and "anna" instead; with `set`, SET a.w = r.w follows.
const Fixed* make_matched(bool texts, bool set) {
  auto* f = new Fixed;
  execution::ResidentRowCreateProgram p;
  p.input_keys = {"a", "w"};
  p.property_names = {"id", "w"};
  p.property_ids = {types::PropertyId{1}, std::nullopt};
  p.label_names = {"A", "C"};
  p.label_ids = {types::LabelId{1}, std::nullopt};
  p.relationship_type_names = {"R"};
  p.relationship_type_ids = {std::nullopt};
  execution::ResidentRowCreateMatch m;
  m.labels = {0};
  m.slot = 0;
  m.keys = {{execution::ResidentRowCreateValueInput::of_input(0), 0}};
  execution::ResidentRowCreateNode c;
  c.labels = {1};
  c.slot = 1;
  execution::ResidentRowCreateRelationship r;
  r.slot = 2;
  r.start = 0;
  r.end = 1;
  r.properties = {{execution::ResidentRowCreateValueInput::of_input(1), 1}};
  std::uint64_t id = 1;
  p.selection_obligation = obligation(id++, Kind::MutationSelect, ScopeKind::Selection);
  m.obligation = obligation(id++, Kind::PatternScan, ScopeKind::MutationCommand, 0);
  c.rhs_obligation = obligation(id++, Kind::Expression, ScopeKind::MutationCommand, 1);
  c.effect_obligation = obligation(id++, Kind::MutationEffect, ScopeKind::MutationCommand, 1);
  r.rhs_obligation = obligation(id++, Kind::Expression, ScopeKind::MutationCommand, 2);
  r.effect_obligation = obligation(id++, Kind::MutationEffect, ScopeKind::MutationCommand, 2);
  p.commands = {m, c, r};
  if (set) {
    execution::ResidentRowCreateSetMatched s;
    s.items = {{execution::ResidentRowCreateValueInput::of_input(1), 0, 1}};
    s.rhs_obligation = obligation(id++, Kind::Expression, ScopeKind::MutationCommand, 3);
    s.effect_obligation = obligation(id++, Kind::MutationEffect, ScopeKind::MutationCommand, 3);
    p.commands.push_back(s);
  }
  p.entity_slots = 3;
  p.read_set_obligation = obligation(id++, Kind::MutationReadSet, ScopeKind::Selection);
  p.output_obligation = obligation(id++, Kind::Expression, ScopeKind::PatternFinal);
  execution::ResidentRowMutationInputs inputs;
  inputs.add(0, texts ? ScalarValue::string("ann") : ScalarValue::integer(1));
  inputs.add(1, ScalarValue::integer(5));
  inputs.end_row();
  inputs.add(0, texts ? ScalarValue::string("anna") : ScalarValue::integer(2));
  inputs.end_row();
  execution::ResidentRowMutationTarget target;
  target.expected_bookmark = {1, 5};
  target.expected_graph_revision = 1;
  const std::vector<std::uint64_t> fanout = {2};
  f->request.emplace(*execution::CheckedRowMutationRequest::build_create(
      target, {3, 4}, std::move(inputs), std::move(p), 100, 500, 7, types::Layer::OBSERVED, 3, fanout));
  gpu::MetalRowCreateMatched& bound = f->matched.emplace();
  bound.matches = 1;
  bound.sources = {0, 0, 1};
  bound.identities = {10, 12, 11};
  bound.rows = {0, 2, 1};
  bound.counts = {{2, 3}};
  bound.lineage = {{{{0, 0, 0}, {0, 0, 2}, {1, 1, 1}}, 0}};
  for (const std::uint32_t row : {0u, 1u, 2u}) bound.dependencies.push_back({types::EntityKind::Node, row});
  bound.dependency_input = 3;
  f->packet = *gpu::encode_metal_row_create(**f->request, &bound);
  f->receipts = completed(f->packet);
  return f;
}

const Fixed& fixed_matched(bool texts, bool set) {
  static const Fixed* by_integer = make_matched(false, false);
  static const Fixed* by_text = make_matched(true, false);
  static const Fixed* by_integer_set = make_matched(false, true);
  static const Fixed* by_text_set = make_matched(true, true);
  if (set) return texts ? *by_text_set : *by_integer_set;
  return texts ? *by_text : *by_integer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const Fixed& f = (flags & 4) ? fixed_matched((flags & 8) != 0, (flags & 16) != 0) : fixed();
  const gpu::MetalRowCreateMatched* matched = f.matched ? &*f.matched : nullptr;
  ++data, --size;
  const auto& a = f.packet.args;
  const std::size_t words = a.row_count * a.row_words;
  std::vector<std::uint64_t> output(std::min<std::size_t>(size / 8, words));
  if (!output.empty()) std::memcpy(output.data(), data, output.size() * 8);
  // A short output keeps its length; stamped identities need the whole one.
  if ((flags & 1) && output.size() == words) {
    const auto& program = f.packet.program;
    const auto identity = [&](std::uint64_t c, std::uint64_t w) {
      const std::uint64_t* command = program.data() + gpu::kMetalRowCreateCommandWords * c;
      if (command[2] == gpu::kMetalRowCreateMatchCommand) return matched->identities[w * a.match_count + command[3]];
      const bool relationship = command[2] == gpu::kMetalRowCreateRelationshipCommand;
      return (relationship ? a.relationship_origin : a.node_origin) + command[3] * a.row_count + w;
    };
    for (std::uint64_t w = 0; w < a.row_count; ++w) {
      std::uint64_t at = w * a.row_words;
      for (std::uint64_t c = 0; c < a.command_count; ++c) {
        const std::uint64_t* command = program.data() + gpu::kMetalRowCreateCommandWords * c;
        if (command[2] == gpu::kMetalRowCreateSetCommand) continue;
        output[at] = identity(c, w);
        output[at + 1] = command[2] == gpu::kMetalRowCreateMatchCommand ? matched->sources[w] : w;
        at += 2;
        if (command[2] == gpu::kMetalRowCreateRelationshipCommand) {
          output[at] = identity(command[4], w);
          output[at + 1] = identity(command[5], w);
          at += 2;
        }
        at += 3 * command[1];
      }
    }
  }
  const std::size_t rest = size - output.size() * 8;
  std::vector<std::uint64_t> receipts(rest / 8);
  if (!receipts.empty()) std::memcpy(receipts.data(), data + output.size() * 8, receipts.size() * 8);
  if (flags & 2) receipts = f.receipts;
  auto decoded = gpu::decode_metal_row_create(**f.request, f.packet, output, receipts, matched);
  if (!decoded) return 0;
  QV_FUZZ_CHECK(decoded->create.has_value());
  // Both requests hold three commands besides a SET.
  const std::uint64_t sets = (*f.request)->create.program->commands.size() - 3;
  QV_FUZZ_CHECK(decoded->create->work_intents.size() == a.row_count * (a.command_count - a.match_count - sets));
  QV_FUZZ_CHECK(decoded->create->property_entries.size() == a.row_count * a.property_count);
  QV_FUZZ_CHECK(decoded->create->scalar_columns.size() == (matched ? 0u : 2u));
  QV_FUZZ_CHECK(decoded->create->candidates.size() == a.row_count * a.match_count);
  QV_FUZZ_CHECK(
      execution::check_row_create_result_in_place(*decoded, *f.request, execution::ResidentMutationBackend::Metal)
          .has_value());
  return 0;
}
