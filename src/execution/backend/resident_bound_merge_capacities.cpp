// The bounds of a scheduled bound-relationship MERGE: a symbolic replay of
// the schedule over distinct value-slot contents with their multiplicities,
// then checked sums of entries and bytes. Nothing saturates.

#include <algorithm>

#include "execution/backend/resident_bound_merge_body.h"

namespace qv::execution::bound_merge {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;
using ValueInputKind = ResidentRowCreateValueInput::Kind;
using Rows = std::vector<ResidentRowBoundCapacityValueRow>;

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::move(message));
}
std::unexpected<types::Error> budget(std::string message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, std::move(message));
}

Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b, const char* message) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return budget(message);
  return out;
}
Result<void> add(std::uint64_t& acc, std::uint64_t x, const char* message) {
  if (__builtin_add_overflow(acc, x, &acc)) return budget(message);
  return {};
}

struct CommandRows {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  Rows values;
  bool seen = false;
};

struct Replay {
  std::uint64_t total = 0;
  Rows values;
  std::vector<CommandRows> commands;
};

Result<void> value_totals(const Rows& rows, ResidentRowBoundRelationshipCapacities& c) {
  std::uint64_t cells = 0, items = 0, bytes = 0;
  for (const auto& row : rows) {
    std::uint64_t rc = 0, ri = 0, rb = 0;
    for (const auto& value : row.values) {
      if (!value) continue;
      std::uint64_t counter = 0;
      const auto m = QV_TRY(resident_row_bound_value_metrics(*value, 0, counter));
      QV_CHECK(add(rc, m.cells, "resident bound-relationship value-cell capacity overflows u64"));
      QV_CHECK(add(ri, m.items, "resident bound-relationship value-item capacity overflows u64"));
      QV_CHECK(add(rb, m.bytes, "resident bound-relationship value-byte capacity overflows u64"));
    }
    QV_CHECK(add(cells,
                 QV_TRY(mul(rc, row.multiplicity, "resident bound-relationship repeated value cells overflow u64")),
                 "resident bound-relationship value-cell capacity overflows u64"));
    QV_CHECK(add(items,
                 QV_TRY(mul(ri, row.multiplicity, "resident bound-relationship repeated value items overflow u64")),
                 "resident bound-relationship value-item capacity overflows u64"));
    QV_CHECK(add(bytes,
                 QV_TRY(mul(rb, row.multiplicity, "resident bound-relationship repeated value bytes overflow u64")),
                 "resident bound-relationship value-byte capacity overflows u64"));
  }
  c.value_cells = std::max(c.value_cells, cells);
  c.value_items = std::max(c.value_items, items);
  c.value_bytes = std::max(c.value_bytes, bytes);
  return {};
}

// Step 4: the stages in order.
Result<Replay> replay_stages(const ResidentRowBoundRelationshipMergeBody& b, std::uint64_t n0,
                             ResidentRowBoundRelationshipCapacities& c) {
  Replay r;
  r.total = n0;
  r.values.push_back({std::vector<std::optional<ResidentQuantifierValue>>(b.schedule.value_slots), n0});
  r.commands.resize(b.program.commands.size());
  c.max_rows = n0;
  for (const auto& stage : b.schedule.stages) {
    if (const auto* cmd = std::get_if<ResidentRowBoundCommandStage>(&stage)) {
      const auto limit = b.candidate_limits[cmd->command];
      auto& at = r.commands[cmd->command];
      at.in = r.total;
      at.values = r.values;
      at.seen = true;
      at.out = QV_TRY(mul(r.total, limit, "resident bound-relationship scheduled command cardinality overflows u64"));
      for (auto& row : r.values)
        row.multiplicity = QV_TRY(
            mul(row.multiplicity, limit, "resident bound-relationship scheduled value multiplicity overflows u64"));
      r.total = at.out;
    } else if (const auto* unwind = std::get_if<ResidentRowBoundUnwindStage>(&stage)) {
      Rows expanded;
      for (const auto& row : r.values) {
        const auto list = QV_TRY(resident_row_bound_evaluate_expression(unwind->expression, row.values));
        if (list.kind == ResidentQuantifierValue::Kind::Null) continue;
        if (list.kind != ResidentQuantifierValue::Kind::List)
          return types::fail(ErrorCode::QueryType, "UNWIND requires a list or NULL value");
        for (const auto& item : list.items) {
          auto copy = row;
          copy.values[unwind->slot] = item;
          expanded.push_back(std::move(copy));
        }
      }
      r.values = QV_TRY(resident_row_bound_coalesce_capacity_rows(std::move(expanded)));
      r.total = 0;
      for (const auto& row : r.values)
        QV_CHECK(add(r.total, row.multiplicity, "resident bound-relationship UNWIND cardinality overflows u64"));
      QV_CHECK(add(c.unwind_lineage, r.total, "resident bound-relationship UNWIND lineage overflows u64"));
    } else if (const auto* project = std::get_if<ResidentRowBoundProjectStage>(&stage)) {
      for (auto& row : r.values) {
        std::vector<ResidentQuantifierValue> computed;
        for (const auto& output : project->outputs)
          computed.push_back(QV_TRY(resident_row_bound_evaluate_expression(output.expression, row.values)));
        if (!project->retain_values) std::fill(row.values.begin(), row.values.end(), std::nullopt);
        for (std::size_t i = 0; i < computed.size(); ++i) row.values[project->outputs[i].slot] = std::move(computed[i]);
      }
      r.values = QV_TRY(resident_row_bound_coalesce_capacity_rows(std::move(r.values)));
    } else {
      const auto& del = std::get<ResidentRowBoundDeleteStage>(stage);
      const auto attempts =
          QV_TRY(mul(r.total, del.targets.size(), "resident bound-relationship DELETE attempts overflow u64"));
      QV_CHECK(add(c.intents, attempts, "resident bound-relationship mutation intents overflow u64"));
    }
    c.max_rows = std::max(c.max_rows, r.total);
    QV_CHECK(value_totals(r.values, c));
  }
  return r;
}

struct CommandMessages {
  const char* intents;
  const char* entries;
  const char* expansion;
  const char* lineage;
  const char* local;
};

// The payload one property of command `k` may write or look up, over `x`
// expanded rows.
Result<void> property_payload(const ResidentRowBoundRelationshipMergeBody& b, const ResidentRowMutationInputs& inputs,
                              std::uint64_t n0, std::size_t k, const CommandRows& rows, std::uint64_t x,
                              const ResidentRowCreateProperty& p, std::uint64_t& payload) {
  const auto& bindings = b.schedule.property_bindings;
  const auto binding = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const auto& e) { return e.command == k && e.property == p.property; });
  if (binding != bindings.end()) {
    if (const auto* e = std::get_if<ResidentRowBoundEntitySource>(&binding->source)) {
      return add(payload,
                 QV_TRY(mul(e->value_bytes, x, "resident bound-relationship entity key payload overflows u64")),
                 "resident bound-relationship payload bytes overflow u64");
    }
    const auto slot = std::get<ResidentRowBoundValueSource>(binding->source).slot;
    std::uint64_t sum = 0;
    for (const auto& row : rows.values) {
      if (slot >= row.values.size() || !row.values[slot])
        return admission("resident bound-relationship dynamic key lost its live value");
      const auto scalar = QV_TRY(resident_row_bound_value_to_scalar(*row.values[slot]));
      if (scalar.is_null()) return types::fail(ErrorCode::QueryType, "MERGE key properties cannot be NULL");
      const auto bytes = QV_TRY(resident_row_bound_scalar_payload_bytes(scalar));
      QV_CHECK(add(
          sum, QV_TRY(mul(bytes, row.multiplicity, "resident bound-relationship dynamic key payload overflows u64")),
          "resident bound-relationship dynamic key payload overflows u64"));
    }
    return add(payload, sum, "resident bound-relationship payload bytes overflow u64");
  }
  if (p.value.kind == ValueInputKind::Literal) {
    const auto bytes = QV_TRY(resident_row_bound_scalar_payload_bytes(p.value.literal));
    return add(payload, QV_TRY(mul(bytes, x, "resident bound-relationship constant payload overflows u64")),
               "resident bound-relationship payload bytes overflow u64");
  }
  if (p.value.kind == ValueInputKind::Input) {
    std::uint64_t sum = 0;
    for (std::uint64_t row = 0; row < n0; ++row) {
      const auto v = QV_TRY(resident_row_create_input_value(inputs, row, p.value.input, b.program.input_keys));
      QV_CHECK(add(sum, QV_TRY(resident_row_bound_scalar_payload_bytes(v)),
                   "resident bound-relationship input payload overflows u64"));
    }
    return add(payload, QV_TRY(mul(sum, x / n0, "resident bound-relationship expanded input payload overflows u64")),
               "resident bound-relationship payload bytes overflow u64");
  }
  return admission("resident bound-relationship temporal syntax bypassed validation");
}

// Step 5: every command's intents, entries, lineage and payload.
Result<std::uint64_t> replay_commands(const ResidentRowBoundRelationshipMergeBody& b,
                                      const ResidentRowMutationInputs& inputs, std::uint64_t n0, const Replay& r,
                                      ResidentRowBoundRelationshipCapacities& c) {
  std::uint64_t entries_max = 0, entries = 0;
  for (std::size_t k = 0; k < b.program.commands.size(); ++k) {
    const auto& command = b.program.commands[k];
    const auto semantic = b.semantics[k].kind;
    const auto& rows = r.commands[k];
    const std::uint64_t in = rows.in, limit = b.candidate_limits[k];
    const std::vector<ResidentRowCreateProperty>* list = nullptr;
    std::uint64_t intents = 0, x = in;
    std::uint64_t* lineage = nullptr;
    bool local = false;
    CommandMessages m{};
    const bool relationship = std::holds_alternative<ResidentRowCreateRelationship>(command);
    const bool node = std::holds_alternative<ResidentRowCreateNode>(command);
    if (relationship && semantic == Semantic::CreateRelationship) {
      intents = in, local = true;
      m = {"resident bound relationship CREATE intent cardinality overflows u64",
           "resident bound relationship CREATE property-entry cardinality overflows u64", nullptr, nullptr,
           "resident bound relationship CREATE local domain overflows u64"};
    } else if (relationship && semantic == Semantic::MatchRelationship) {
      lineage = &c.relationship_lineage;
      m = {nullptr, nullptr, "resident bound-relationship MATCH cardinality overflows u64",
           "resident bound-relationship lineage overflows u64", nullptr};
    } else if (relationship && semantic == Semantic::MergeRelationship) {
      intents = in, local = true, lineage = &c.relationship_lineage;
      m = {"resident bound-relationship intent cardinality overflows u64",
           "resident bound-relationship property-entry cardinality overflows u64",
           "resident bound-relationship MERGE expansion overflows u64",
           "resident bound-relationship lineage overflows u64",
           "resident bound-relationship statement-local relationship count overflows u64"};
    } else if (node && semantic == Semantic::CreateNode) {
      intents = in;
      m = {"resident bound-relationship node CREATE intent cardinality overflows u64",
           "resident bound-relationship node property-entry cardinality overflows u64", nullptr, nullptr, nullptr};
    } else if (node && semantic == Semantic::MergeNode) {
      const bool dynamic = std::any_of(b.schedule.property_bindings.begin(), b.schedule.property_bindings.end(),
                                       [&](const auto& e) { return e.command == k; });
      intents = dynamic ? in : (in > 0 ? 1 : 0), lineage = &c.node_lineage;
      m = {"resident bound node MERGE intent cardinality overflows u64",
           "resident bound node MERGE property-entry cardinality overflows u64",
           "resident bound node MERGE expansion overflows u64", "resident bound node MERGE lineage overflows u64",
           nullptr};
    } else if (std::holds_alternative<ResidentRowCreateMatch>(command) &&
               (semantic == Semantic::NodeMatch || semantic == Semantic::OrderedNodeScan)) {
      lineage = &c.node_lineage;
      list = &b.semantics[k].keys;
      m = {nullptr, nullptr, "resident bound-relationship node MATCH cardinality overflows u64",
           "resident bound-relationship node lineage overflows u64", nullptr};
    } else {
      return admission("resident bound-relationship capacity command alignment changed");
    }
    if (list == nullptr) {
      list = node ? &std::get<ResidentRowCreateNode>(command).properties
                  : &std::get<ResidentRowCreateRelationship>(command).properties;
    }
    if (m.intents != nullptr) {
      QV_CHECK(add(c.intents, intents, m.intents));
      QV_CHECK(add(entries, QV_TRY(mul(intents, list->size(), m.entries)), m.entries));
    }
    if (lineage != nullptr) {
      x = QV_TRY(mul(in, limit, m.expansion));
      QV_CHECK(add(*lineage, x, m.lineage));
    }
    if (local) {
      QV_CHECK(add(c.local_relationships, in, m.local));
    }
    if (x != rows.out) return admission("resident bound-relationship scheduled command cardinality is inconsistent");
    c.max_rows = std::max(c.max_rows, x);
    entries_max =
        std::max(entries_max,
                 QV_TRY(mul(x, list->size(), "resident bound-relationship evaluated property count overflows u64")));
    for (const auto& p : *list) QV_CHECK(property_payload(b, inputs, n0, k, rows, x, p, c.payload_bytes));
  }
  return entries_max;
}

}  // namespace

Result<ResidentRowBoundRelationshipCapacities> resident_row_bound_derive_scheduled_with_merge_sets(
    const ResidentRowBoundRelationshipMergeBody& parts, const ResidentRowMutationInputs& inputs,
    std::uint64_t node_domain, std::uint64_t relationship_domain) {
  ResidentRowBoundRelationshipMergeBody b = parts;
  // The recognisers of the route rule read the two given bounds.
  b.capacities = {};
  b.capacities.node_domain = node_domain;
  b.capacities.relationship_domain = relationship_domain;
  const auto& program = b.program;
  const auto& schedule = b.schedule;
  const auto& property_sets = b.property_sets;
  const auto& label_sets = b.label_sets;
  const auto& outputs = b.outputs;
  QV_CHECK(b.validate_program());
  bool names = std::all_of(program.input_keys.begin(), program.input_keys.end(),
                           [](const std::string& k) { return !k.empty(); });
  for (std::size_t i = 1; names && i < program.input_keys.size(); ++i)
    names = program.input_keys[i - 1] < program.input_keys[i];
  if (!names || !inputs.well_formed(program.input_keys.size()))
    return admission("resident bound-relationship input map keys must be non-empty, sorted, and unique");
  for (const auto& v : inputs.values) QV_CHECK(resident_row_bound_scalar_payload_bytes(v));
  const std::uint64_t n0 = std::max<std::uint64_t>(inputs.size(), 1);

  ResidentRowBoundRelationshipCapacities c;
  c.node_domain = node_domain;
  c.relationship_domain = relationship_domain;
  const Replay r = QV_TRY(replay_stages(b, n0, c));
  const std::uint64_t entries = QV_TRY(replay_commands(b, inputs, n0, r, c));
  // The entries of commands are a running maximum; conditional SETs add.
  c.property_entries = entries;
  const auto rows_of = [&](std::uint16_t trigger, ResidentRowBoundMergeBranch branch) -> std::uint64_t {
    return branch == ResidentRowBoundMergeBranch::OnCreate ? r.commands[trigger].in : r.commands[trigger].out;
  };
  for (const auto& set : property_sets) {
    if (set.trigger >= r.commands.size())
      return admission("resident conditional MERGE SET trigger lost its capacity row");
    const auto rows = rows_of(set.trigger, set.branch);
    QV_CHECK(add(c.property_entries, rows, "resident conditional MERGE SET property entries overflow u64"));
    std::uint64_t bytes = 0;
    if (const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&set.source)) {
      bytes = e->value_bytes;
    } else {
      bytes = QV_TRY(resident_row_bound_scalar_payload_bytes(std::get<ScalarValue>(set.source)));
    }
    QV_CHECK(add(c.payload_bytes, QV_TRY(mul(rows, bytes, "resident conditional MERGE SET payload overflows u64")),
                 "resident conditional MERGE SET payload overflows u64"));
  }
  for (const auto& set : label_sets) {
    if (set.trigger >= r.commands.size())
      return admission("resident conditional MERGE label SET trigger lost its capacity row");
    QV_CHECK(add(c.label_entries,
                 QV_TRY(mul(rows_of(set.trigger, set.branch), set.labels.size(),
                            "resident conditional MERGE label entries overflow u64")),
                 "resident conditional MERGE label entries overflow u64"));
  }
  const bool row_outputs = outputs.empty() || !is_aggregate(outputs.front());
  c.output_values = row_outputs
                        ? QV_TRY(mul(outputs.size(), r.total, "resident bound-relationship output values overflow u64"))
                        : outputs.size();
  c.dependencies = node_domain;
  QV_CHECK(
      add(c.dependencies, relationship_domain, "resident bound-relationship dependency cardinality overflows u64"));
  c.value_slot_entries =
      QV_TRY(mul(c.max_rows, schedule.value_slots, "resident bound-relationship value-slot entries overflow u64"));
  const std::uint64_t obligations = b.schedule_obligations().size();

  const std::uint64_t row_bytes =
      QV_TRY(mul(program.entity_slots, 80, "resident bound-relationship row-bank bytes overflow u64")) + 48;
  const std::pair<std::uint64_t, std::pair<std::uint64_t, const char*>> terms[] = {
      {160, {schedule.stages.size(), "resident bound-relationship command bytes overflow u64"}},
      {64, {obligations, "resident bound-relationship receipt bytes overflow u64"}},
      {row_bytes, {c.max_rows, "resident bound-relationship row-bank bytes overflow u64"}},
      {64, {c.node_lineage, "resident bound-relationship node-lineage bytes overflow u64"}},
      {64, {c.relationship_lineage, "resident bound-relationship relationship-lineage bytes overflow u64"}},
      {32, {c.unwind_lineage, "resident bound-relationship UNWIND-lineage bytes overflow u64"}},
      {64, {c.local_relationships, "resident bound-relationship statement-local relationship bytes overflow u64"}},
      {16, {c.value_slot_entries, "resident bound-relationship double value-slot banks overflow u64"}},
      {64, {c.value_cells, "resident bound-relationship double value-cell banks overflow u64"}},
      {16, {c.value_items, "resident bound-relationship double value-item banks overflow u64"}},
      {2, {c.value_bytes, "resident bound-relationship double value-byte arenas overflow u64"}},
      {64, {c.intents, "resident bound-relationship intent bytes overflow u64"}},
      {32, {c.property_entries, "resident bound-relationship property-entry bytes overflow u64"}},
      {64, {c.label_entries, "resident bound-relationship label-action bytes overflow u64"}},
      {8, {c.dependencies, "resident bound-relationship dependency bytes overflow u64"}},
      {48, {c.output_values, "resident bound-relationship output bytes overflow u64"}},
  };
  std::uint64_t scratch = 512;
  for (const auto& [width, term] : terms) {
    const auto bytes = QV_TRY(mul(width, term.first, term.second));
    QV_CHECK(add(scratch, bytes, "resident bound-relationship scratch bytes overflow u64"));
  }
  QV_CHECK(add(scratch, c.payload_bytes, "resident bound-relationship scratch bytes overflow u64"));
  c.scratch_bytes = scratch;
  return c;
}

}  // namespace qv::execution::bound_merge
