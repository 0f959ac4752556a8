#include "cypher/resident/mutation_builder.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cypher/plan/expression_analysis.h"
#include "cypher/syntax/builtin.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/mutation_continuation_compile.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/row_create_compile.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_mutation_program.h"
#include "graph/columns/mixed.h"
#include "types/ascii.h"

namespace qv::cypher::resident::mutation_detail {

bool Builder::set(const SetItem& item) {
  if (skipped(item)) return true;
  if (const auto* p = std::get_if<set_item::Property>(&item)) {
    const auto* target = binding_of(p->target.variable);
    if (!target || p->event_time) return false;
    target_ = *target;
    const std::size_t start = program_.values.size();
    if (auto document = document_constant(p->value)) {
      // A list or map, stored as the host stores it; the statement stays
      // resident only as the one SET a value program returns.
      auto stored = execution::ResultValue::into_property(std::move(*document));
      if (!stored) return false;
      // A list the store refuses (null items, mixed kinds, nesting) fails
      // on the host on its first row, with the host's words.
      if (stored->kind() == types::ValueKind::List && !graph::validate_property_value_shape(*stored)) return false;
      if (stored->kind() != types::ValueKind::List) maps_ = true;
      auto value = emit(ResidentMutationValueInstruction::of_constant(std::move(*stored)));
      if (!value) return false;
      documents_ = true;
      ResidentMutationOperation op;
      op.kind = Op::SetProperty;
      op.property_name = property(p->target.property);
      document_properties_.insert(op.property_name);
      op.value = *value;
      return push(std::move(op), start);
    }
    auto value = lower(p->value, start);
    if (!value) return false;
    ResidentMutationOperation op;
    op.kind = Op::SetProperty;
    op.property_name = property(p->target.property);
    op.value = *value;
    return push(std::move(op), start);
  }
  if (const auto* m = std::get_if<set_item::MergeMap>(&item)) return map(m->variable, m->value, Op::MergeProperties);
  if (const auto* m = std::get_if<set_item::ReplaceMap>(&item))
    return map(m->variable, m->value, Op::ReplaceProperties);
  const auto& l = std::get<set_item::Labels>(item);
  return labels(l.variable, l.labels, Op::AddLabels);
}

bool Builder::remove(const RemoveItem& item) {
  if (const auto* p = std::get_if<remove_item::Property>(&item)) {
    if (is_null(p->target.variable)) return skip();
    const auto* target = binding_of(p->target.variable);
    if (!target) return false;
    target_ = *target;
    ResidentMutationOperation op;
    op.kind = Op::RemoveProperty;
    op.property_name = property(p->target.property);
    return push(std::move(op), program_.values.size());
  }
  const auto& l = std::get<remove_item::Labels>(item);
  if (is_null(l.variable)) return skip();
  return labels(l.variable, l.labels, Op::RemoveLabels);
}

bool Builder::clause(const PhysicalOperator& o) {
  if (const auto* set = o.get<op::Set>()) {
    for (const auto& item : set->items)
      if (!this->set(item)) return false;
    return true;
  }
  for (const auto& item : o.get<op::Remove>()->items)
    if (!remove(item)) return false;
  return true;
}

bool Builder::continuation(std::span<const PhysicalOperator> tail) {
  using Source = execution::node_mutation::ResidentMutationProjectionSource;
  using Stage = execution::node_mutation::ResidentMutationPostStage;
  execution::node_mutation::ResidentMutationContinuation c;
  // The names the tail sees: at first the matched node, after each
  // projection its one column.
  std::vector<std::pair<std::string, Source>> visible;
  for (const auto& [name, binding] : bindings_) {
    Source bound;
    bound.binding = binding;
    visible.emplace_back(name, bound);
  }
  const auto visible_source = [&](const std::string& name) -> const Source* {
    for (const auto& [n, source] : visible)
      if (n == name) return &source;
    return nullptr;
  };
  if (documents_) {
    if (document_continuation(tail)) return true;
    computed_.reset();
    returned_.reset();
    // Lists written under a tail that never reads them back: the tail
    // is any other, its reads of the lists' properties declined below.
    if (maps_) return false;
  }
  bool aggregated = false, projected = false;
  for (const auto& o : tail) {
    if (o.get<op::CardinalityCheckpoint>()) continue;
    Stage stage;
    if (const auto* skip = o.get<op::Skip>()) {
      auto rows = non_negative_count(skip->count, parameters_);
      if (aggregated || !rows) return false;
      stage.kind = Stage::Kind::Skip;
      stage.rows = *rows;
    } else if (const auto* limit = o.get<op::Limit>()) {
      auto rows = non_negative_count(limit->count, parameters_);
      if (aggregated || !rows) return false;
      stage.kind = Stage::Kind::Limit;
      stage.rows = *rows;
    } else if (const auto* filter = o.get<op::Filter>()) {
      // Only `w.q % d = c`, d and c integers.
      const auto* eq = std::get_if<expr::Binary>(&filter->predicate.node);
      if (aggregated || !eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return false;
      const auto* mod = std::get_if<expr::Binary>(&eq->left->node);
      if (!mod || mod->operation != BinaryOperator::Modulo || !mod->left || !mod->right) return false;
      auto source = property_source(*mod->left, visible_source);
      auto divisor = signed_integer(*mod->right);
      auto operand = signed_integer(*eq->right);
      if (!source || !divisor || !operand || *divisor == 0) return false;
      stage.kind = Stage::Kind::FilterIntegerModuloEquals;
      stage.source = *source;
      stage.divisor = *divisor;
      stage.operand = *operand;
    } else if (const auto* project = o.get<op::Project>()) {
      const auto& projection = project->projection;
      // The planner's projection in front of a WITH's WHERE keeps the
      // scope and adds the WITH's names: here, names for what it holds.
      if (project->extends_scope && !projection.distinct &&
          std::all_of(projection.items.begin(), projection.items.end(), [&](const ProjectionItem& item) {
            const auto* v = std::get_if<expr::Variable>(&item.expression.node);
            return v && visible_source(v->name);
          })) {
        std::vector<std::pair<std::string, Source>> added;
        for (const auto& item : projection.items)
          added.emplace_back(item.column_name(), *visible_source(std::get<expr::Variable>(item.expression.node).name));
        for (auto& [name, source] : added) {
          std::erase_if(visible, [&](const auto& entry) { return entry.first == name; });
          visible.emplace_back(std::move(name), std::move(source));
        }
        continue;
      }
      if (project->extends_scope || projection.distinct || projection.items.empty()) return false;
      std::vector<std::pair<std::string, ResidentEntityBinding>> entities;
      for (const auto& [name, source] : visible)
        if (source.kind == Source::Kind::Entity) entities.emplace_back(name, source.binding);
      // A sum or a count stands alone: beside other items it would group
      // by them.
      if (projection.items.size() == 1) {
        const auto* f = std::get_if<expr::Function>(&projection.items[0].expression.node);
        const bool sum = f && is_aggregate(*f, "sum");
        if (sum || (f && is_aggregate(*f, "count"))) {
          if (aggregated || f->distinct || f->arguments.size() != 1) return false;
          Stage total;
          const Expression& argument = f->arguments[0];
          if (!sum) {
            // count(*), or of a value no row lacks (a bound entity of a
            // path without optional parts, a property count), counts
            // rows; of an entity an optional part binds the rows that
            // bind it; of anything else the rows whose value is not null.
            const auto* v = std::get_if<expr::Variable>(&argument.node);
            const Source* bound = v ? visible_source(v->name) : nullptr;
            if (bound && bound->kind == Source::Kind::Entity && is_nullable(bound->binding)) {
              total.kind = Stage::Kind::CountBound;
              total.binding = bound->binding;
            } else if (std::holds_alternative<expr::Star>(argument.node) ||
                       (bound && (bound->kind == Source::Kind::Entity || bound->kind == Source::Kind::PropertyCount ||
                                  bound->kind == Source::Kind::PropertyIsNotNull))) {
              total.kind = Stage::Kind::CountRows;
            } else if (bound && bound->kind == Source::Kind::RowValue) {
              total.kind = Stage::Kind::CountRowValues;
              total.computed = bound->computed;
            } else if (auto counted = counted_entity(argument, visible_source)) {
              total.kind = Stage::Kind::CountRows;
            } else {
              if (v) return false;
              auto row = row_value(argument, entities);
              if (!row) return false;
              total.kind = Stage::Kind::CountRowValues;
              total.computed = *row;
            }
          } else if (auto counted = counted_entity(argument, visible_source)) {
            total.kind = Stage::Kind::SumPropertyCount;
            total.binding = *counted;
          } else {
            auto property = property_source(argument, visible_source);
            if (!property) return false;
            total.kind = Stage::Kind::SumInteger;
            total.source = *property;
          }
          c.stages.push_back(std::move(total));
          aggregated = projected = true;
          Source source;
          source.kind = Source::Kind::AggregateInteger;
          const std::string name = projection.items[0].column_name();
          visible = {{name, source}};
          c.outputs = {{name, source}};
          continue;
        }
      }
      std::vector<std::pair<std::string, Source>> columns;
      for (const auto& item : projection.items) {
        auto source = item_source(item.expression, visible_source, entities);
        std::string name = item.column_name();
        if (!source || std::any_of(columns.begin(), columns.end(), [&](const auto& e) { return e.first == name; }))
          return false;
        columns.emplace_back(std::move(name), std::move(*source));
      }
      std::vector<Source> sources;
      for (const auto& [name, source] : columns) sources.push_back(source);
      projected = true;
      c.outputs.clear();
      for (const auto& [name, source] : columns) c.outputs.push_back({name, source});
      visible = std::move(columns);
      if (!c.stages.empty() && c.stages.back().kind == Stage::Kind::Project) {
        c.stages.back().columns = std::move(sources);
        continue;
      }
      stage.kind = Stage::Kind::Project;
      stage.columns = std::move(sources);
    } else {
      return false;
    }
    c.stages.push_back(std::move(stage));
  }
  if (!projected || c.stages.empty() || c.outputs.empty() || overflow_) return false;
  if (reads_a_document(c)) return false;
  c.row_values = std::move(row_values_);
  program_.continuation = std::move(c);
  return true;
}

bool Builder::document_continuation(std::span<const PhysicalOperator> tail) {
  using Source = execution::node_mutation::ResidentMutationProjectionSource;
  using Stage = execution::node_mutation::ResidentMutationPostStage;
  if (program_.commands.size() != 1 || program_.values.size() != 1) return false;
  const auto& set = program_.commands[0].operation;
  if (set.kind != Op::SetProperty) return false;
  const op::Project* project = nullptr;
  for (const auto& o : tail) {
    if (o.get<op::CardinalityCheckpoint>()) continue;
    const auto* p = o.get<op::Project>();
    if (!p || project) return false;
    project = p;
  }
  if (!project || project->extends_scope || project->projection.distinct || project->projection.items.size() != 1)
    return false;
  const auto& item = project->projection.items[0];
  const std::string& key = program_.property_names[set.property_name];
  const auto* read = std::get_if<expr::Property>(&item.expression.node);
  const auto* base = read && read->base ? std::get_if<expr::Variable>(&read->base->node) : nullptr;
  auto decoded = execution::ResultValue::from_property(program_.values[0].constant);
  if (!decoded) return false;
  if (!base || base->name != variable_ || read->key != key) {
    // A value computed from the document: the program computes it once.
    computed_ = compile_document_projection(item.expression, item.column_name(), variable_, key, *decoded, parameters_);
    if (!computed_) return false;
  }
  returned_ = execution::quantifier_value_of_item(*decoded);
  if (!returned_) return false;
  execution::node_mutation::ResidentMutationContinuation c;
  Source computed;
  computed.kind = Source::Kind::ComputedValue;
  computed.computed = 0;
  Stage stage;
  stage.kind = Stage::Kind::Project;
  stage.columns = {computed};
  c.stages = {stage};
  c.outputs = {{item.column_name(), computed}};
  program_.continuation = std::move(c);
  return true;
}

bool Builder::collected_continuation(const std::string& written_column, const std::string& read_column,
                                     bool read_first) {
  using Source = execution::node_mutation::ResidentMutationProjectionSource;
  using Stage = execution::node_mutation::ResidentMutationPostStage;
  if (program_.commands.size() != 1 || program_.values.size() != 1) return false;
  const auto& value = program_.values[0];
  if (program_.commands[0].operation.kind != Op::SetProperty ||
      value.kind != ResidentMutationValueInstruction::Kind::Constant ||
      value.constant.kind() != types::ValueKind::String)
    return false;
  returned_ = execution::quantifier_value_of_item(execution::ResultValue(value.constant));
  if (!returned_) return false;
  Source written, read;
  written.kind = read.kind = Source::Kind::ComputedValue;
  written.computed = 0;
  read.computed = 1;
  Stage stage;
  stage.kind = Stage::Kind::Project;
  execution::node_mutation::ResidentMutationContinuation c;
  c.outputs = {{written_column, written}, {read_column, read}};
  if (read_first) std::swap(c.outputs[0], c.outputs[1]);
  stage.columns = {c.outputs[0].source, c.outputs[1].source};
  c.stages = {stage};
  program_.continuation = std::move(c);
  return true;
}

bool Builder::removes_a_name_it_declares() const {
  for (const auto& c : program_.commands) {
    const auto& op = c.operation;
    if (op.kind == Op::RemoveProperty && !program_.property_tokens[op.property_name] &&
        writes_property(op.property_name))
      return true;
    if (op.kind == Op::RemoveLabels)
      for (std::uint16_t l : op.labels)
        if (!program_.label_tokens[l] && adds_label(l)) return true;
  }
  return false;
}

ResidentMutationProgram Builder::take() {
  program_.null_target_items = static_cast<std::uint16_t>(skipped_);
  return std::move(program_);
}

template <typename Visible>
std::optional<execution::node_mutation::ResidentMutationProjectionSource> Builder::item_source(
    const Expression& e, const Visible& visible,
    const std::vector<std::pair<std::string, ResidentEntityBinding>>& entities) {
  using Source = execution::node_mutation::ResidentMutationProjectionSource;
  if (const auto* v = std::get_if<expr::Variable>(&e.node)) {
    const Source* bound = visible(v->name);
    if (!bound || bound->kind == Source::Kind::PropertyIsNotNull) return std::nullopt;
    return *bound;
  }
  Source source;
  if (const auto* test = std::get_if<expr::IsNull>(&e.node)) {
    auto property = test->negated && test->expression ? property_source(*test->expression, visible) : std::nullopt;
    if (property && only_removes_properties()) {
      source.kind = Source::Kind::PropertyIsNotNull;
      source.property = *property;
      return source;
    }
  }
  if (auto counted = counted_entity(e, visible)) {
    source.kind = Source::Kind::PropertyCount;
    source.binding = *counted;
    return source;
  }
  auto row = row_value(e, entities);
  if (!row) return std::nullopt;
  source.kind = Source::Kind::RowValue;
  source.computed = *row;
  return source;
}

std::optional<std::uint16_t> Builder::row_value(
    const Expression& e, const std::vector<std::pair<std::string, ResidentEntityBinding>>& entities) {
  std::vector<std::string> names;
  for (const auto& [name, binding] : entities) names.push_back(name);
  auto reads = substitute_row_reads(e, names);
  if (!reads || row_values_.size() >= 65535) return std::nullopt;
  std::vector<std::string> slots;
  for (std::size_t i = 0; i < reads->reads.size(); ++i) slots.push_back(row_read_variable(i));
  auto lowered = lower_slot_expression(reads->expression, slots, parameters_);
  if (!lowered) return std::nullopt;
  execution::node_mutation::ResidentMutationRowValue v;
  std::set<execution::ResidentQuantifierSlot> relation;
  for (const auto& [name, key] : reads->reads) {
    const auto it = std::find_if(entities.begin(), entities.end(), [&](const auto& x) { return x.first == name; });
    if (it == entities.end()) return std::nullopt;
    execution::node_mutation::ResidentMutationPropertySource read;
    read.binding = it->second;
    read.property_name = property(key);
    read.property = program_.property_tokens[read.property_name];
    relation.insert(static_cast<execution::ResidentQuantifierSlot>(v.reads.size()));
    v.reads.push_back(read);
  }
  v.expression = std::move(lowered->expression);
  v.slot_count = lowered->slot_count;
  v.list_capacity = execution::kQuantifierMaxListItems;
  // Past the programs' depth or size it is the host's.
  std::uint64_t nodes = 0;
  if (!v.expression.validate(relation, {}, v.slot_count, 0, nodes)) return std::nullopt;
  row_values_.push_back(std::move(v));
  return static_cast<std::uint16_t>(row_values_.size() - 1);
}

template <typename Visible>
std::optional<ResidentEntityBinding> Builder::counted_entity(const Expression& e, const Visible& visible) const {
  auto name = property_count_variable(e);
  if (!name) return std::nullopt;
  const auto* bound = visible(*name);
  // The host counts no keys of a null.
  if (!bound || bound->kind != execution::node_mutation::ResidentMutationProjectionSource::Kind::Entity ||
      is_nullable(bound->binding))
    return std::nullopt;
  return bound->binding;
}

template <typename Visible>
std::optional<execution::node_mutation::ResidentMutationPropertySource> Builder::property_source(
    const Expression& e, const Visible& visible) {
  const auto* p = std::get_if<expr::Property>(&e.node);
  const auto* base = p && p->base ? std::get_if<expr::Variable>(&p->base->node) : nullptr;
  if (!base) return std::nullopt;
  const auto* bound = visible(base->name);
  if (!bound || bound->kind != execution::node_mutation::ResidentMutationProjectionSource::Kind::Entity)
    return std::nullopt;
  execution::node_mutation::ResidentMutationPropertySource out;
  out.binding = bound->binding;
  out.property_name = property(p->key);
  out.property = program_.property_tokens[out.property_name];
  return out;
}

std::optional<std::int64_t> Builder::signed_integer(const Expression& e) const {
  if (const auto* u = std::get_if<expr::Unary>(&e.node); u && u->operation == UnaryOperator::Negative && u->operand) {
    const auto* l = std::get_if<expr::Literal>(&u->operand->node);
    if (!l || l->value.kind() != LiteralValue::Kind::Integer || l->value.as_int() == INT64_MIN) return std::nullopt;
    return -l->value.as_int();
  }
  return integer_literal_or_parameter(e, parameters_);
}

bool Builder::reads_a_document(const execution::node_mutation::ResidentMutationContinuation& c) const {
  using Source = execution::node_mutation::ResidentMutationProjectionSource;
  using Stage = execution::node_mutation::ResidentMutationPostStage;
  if (document_properties_.empty()) return false;
  const auto read = [&](std::uint16_t name) { return document_properties_.contains(name); };
  const auto column = [&](const Source& s) {
    return (s.kind == Source::Kind::IntegerProperty || s.kind == Source::Kind::PropertyIsNotNull) &&
           read(s.property.property_name);
  };
  for (const auto& s : c.stages) {
    if ((s.kind == Stage::Kind::FilterIntegerModuloEquals || s.kind == Stage::Kind::SumInteger) &&
        read(s.source.property_name))
      return true;
    for (const auto& col : s.columns)
      if (column(col)) return true;
  }
  for (const auto& o : c.outputs)
    if (column(o.source)) return true;
  for (const auto& v : row_values_)
    for (const auto& r : v.reads)
      if (read(r.property_name)) return true;
  return false;
}

bool Builder::only_removes_properties() const {
  return std::all_of(program_.commands.begin(), program_.commands.end(),
                     [](const ResidentMutationCommand& c) { return c.operation.kind == Op::RemoveProperty; });
}

std::uint16_t Builder::property(const std::string& name) {
  const auto [it, added] =
      property_index_.try_emplace(name, static_cast<std::uint16_t>(program_.property_names.size()));
  if (!added) return it->second;
  if (program_.property_names.size() >= 65535) overflow_ = true;
  program_.property_names.push_back(name);
  program_.property_tokens.push_back(names_.property_id(name));
  return it->second;
}

std::uint16_t Builder::label(const std::string& name) {
  const auto [it, added] = label_index_.try_emplace(name, static_cast<std::uint16_t>(program_.label_names.size()));
  if (!added) return it->second;
  if (program_.label_names.size() >= 65535) overflow_ = true;
  program_.label_names.push_back(name);
  program_.label_tokens.push_back(names_.label_id(name));
  return it->second;
}

std::optional<execution::ResultValue> Builder::document_constant(const Expression& e, std::size_t depth) const {
  if (depth > 32) return std::nullopt;
  if (depth == 0 && std::holds_alternative<expr::Parameter>(e.node)) {
    const auto* parameter = e.get<expr::Parameter>();
    const auto it = parameters_.find(parameter->name);
    if (it == parameters_.end() || (!it->second.as_list() && !it->second.as_map()) || !finite_document(it->second))
      return std::nullopt;
    return it->second;
  }
  if (const auto* list = std::get_if<expr::List>(&e.node)) {
    execution::ResultValue::List items;
    for (const auto& item : list->items) {
      auto v = document_constant(item, depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return execution::ResultValue(std::move(items));
  }
  if (const auto* map = std::get_if<expr::Map>(&e.node)) {
    std::vector<execution::ResultValue::Map::Entry> entries;
    for (const auto& entry : map->entries) {
      for (const auto& seen : entries)
        if (seen.first == entry.key) return std::nullopt;
      auto v = document_constant(entry.value, depth + 1);
      if (!v) return std::nullopt;
      entries.emplace_back(entry.key, std::move(*v));
    }
    return execution::ResultValue(execution::ResultValue::Map::from_entries(std::move(entries)));
  }
  if (depth == 0) return std::nullopt;
  if (const auto* parameter = e.get<expr::Parameter>()) {
    // An item given as a parameter: a value the document and the value
    // programs both carry (no bytes, temporal values or non-finite floats).
    const auto it = parameters_.find(parameter->name);
    if (it == parameters_.end() || !execution::quantifier_value_of_item(it->second) || !finite_document(it->second))
      return std::nullopt;
    return it->second;
  }
  if (const auto* l = std::get_if<expr::Literal>(&e.node)) {
    auto v = plain_literal_scalar(l->value);
    if (!v) return std::nullopt;
    return execution::ResultValue(std::move(*v));
  }
  if (const auto* u = std::get_if<expr::Unary>(&e.node); u && u->operation == UnaryOperator::Negative && u->operand) {
    const auto* l = std::get_if<expr::Literal>(&u->operand->node);
    if (!l) return std::nullopt;
    if (l->value.kind() == LiteralValue::Kind::Float)
      return execution::ResultValue(types::ScalarValue::float_(-l->value.as_float()));
    if (l->value.kind() == LiteralValue::Kind::Integer && l->value.as_int() != INT64_MIN)
      return execution::ResultValue(types::ScalarValue::integer(-l->value.as_int()));
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Builder::emit(ResidentMutationValueInstruction v) {
  if (program_.values.size() >= 65535) {
    overflow_ = true;
    return std::nullopt;
  }
  program_.values.push_back(std::move(v));
  return static_cast<std::uint16_t>(program_.values.size() - 1);
}

std::optional<std::uint16_t> Builder::lower(const Expression& e, std::size_t start) {
  if (const auto* l = std::get_if<expr::Literal>(&e.node)) {
    auto v = plain_literal_scalar(l->value);
    if (!v) return std::nullopt;
    return emit(ResidentMutationValueInstruction::of_constant(std::move(*v)));
  }
  if (const auto* u = std::get_if<expr::Unary>(&e.node);
      u && (u->operation == UnaryOperator::Negative || u->operation == UnaryOperator::Positive) && u->operand) {
    const bool negative = u->operation == UnaryOperator::Negative;
    // A negated number literal, as the parser leaves -1 and -0.0.
    if (const auto* l = std::get_if<expr::Literal>(&u->operand->node); l && negative) {
      if (l->value.kind() == LiteralValue::Kind::Float)
        return emit(ResidentMutationValueInstruction::of_constant(types::ScalarValue::float_(-l->value.as_float())));
      if (l->value.kind() == LiteralValue::Kind::Integer && l->value.as_int() != INT64_MIN)
        return emit(ResidentMutationValueInstruction::of_constant(types::ScalarValue::integer(-l->value.as_int())));
      return std::nullopt;
    }
    // -x as x * -1 and +x as x * 1: the same value for every integer (the
    // overflow of -INT64_MIN is the host's error), float (-0.0 and the
    // infinities included), null and value of another kind (the host's
    // type error); a NaN, whose sign the host flips and a product
    // does not, leaves every product to the host at run time.
    auto operand = lower(*u->operand, start);
    if (!operand) return std::nullopt;
    auto one = emit(ResidentMutationValueInstruction::of_constant(types::ScalarValue::integer(negative ? -1 : 1)));
    if (!one) return std::nullopt;
    ResidentMutationValueInstruction v;
    v.kind = ResidentMutationValueInstruction::Kind::Multiply;
    v.left = *operand;
    v.right = *one;
    return emit(std::move(v));
  }
  if (std::holds_alternative<expr::Parameter>(e.node)) {
    const types::ScalarValue* v = bound_parameter_scalar(e, parameters_);
    if (!v || static_cast<std::uint8_t>(v->kind()) > static_cast<std::uint8_t>(types::ValueKind::String))
      return std::nullopt;
    return emit(ResidentMutationValueInstruction::of_constant(*v));
  }
  if (const auto* p = std::get_if<expr::Property>(&e.node)) {
    const auto* base = p->base ? std::get_if<expr::Variable>(&p->base->node) : nullptr;
    if (base && is_null(base->name))
      return emit(ResidentMutationValueInstruction::of_constant(types::ScalarValue::null()));
    const auto* bound = base ? binding_of(base->name) : nullptr;
    if (!bound) return std::nullopt;
    ResidentMutationValueInstruction v;
    v.kind = ResidentMutationValueInstruction::Kind::Property;
    v.binding = *bound;
    v.property_name = property(p->key);
    v.property = program_.property_tokens[v.property_name];
    return emit(std::move(v));
  }
  if (const auto* b = std::get_if<expr::Binary>(&e.node)) {
    using VK = ResidentMutationValueInstruction::Kind;
    std::optional<VK> kind;
    switch (b->operation) {
      case BinaryOperator::Add: kind = VK::Add; break;
      case BinaryOperator::Subtract: kind = VK::Subtract; break;
      case BinaryOperator::Multiply: kind = VK::Multiply; break;
      case BinaryOperator::Divide: kind = VK::Divide; break;
      case BinaryOperator::Modulo: kind = VK::Modulo; break;
      default: break;
    }
    if (!kind || !b->left || !b->right) return std::nullopt;
    auto left = lower(*b->left, start);
    if (!left) return std::nullopt;
    auto right = lower(*b->right, start);
    if (!right) return std::nullopt;
    ResidentMutationValueInstruction v;
    v.kind = *kind;
    v.left = *left;
    v.right = *right;
    return emit(std::move(v));
  }
  if (const auto* f = std::get_if<expr::Function>(&e.node)) return coalesce(*f, start);
  return std::nullopt;
}

std::optional<std::uint16_t> Builder::coalesce(const expr::Function& f, std::size_t start) {
  BuiltinFunction fn = f.builtin;
  if (fn == BuiltinFunction::Unresolved) fn = builtin_of(lower_function_name(f.name));
  if (fn != BuiltinFunction::Coalesce || f.distinct || f.arguments.empty()) return std::nullopt;
  std::vector<std::uint16_t> arguments;
  for (const auto& a : f.arguments) {
    auto r = lower(a, start);
    if (!r) return std::nullopt;
    arguments.push_back(*r);
  }
  std::uint16_t out = arguments.front();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    ResidentMutationValueInstruction v;
    v.kind = ResidentMutationValueInstruction::Kind::Coalesce;
    v.left = out;
    v.right = arguments[i];
    auto r = emit(std::move(v));
    if (!r) return std::nullopt;
    out = *r;
  }
  return out;
}

bool Builder::map(const std::string& variable, const Expression& e, Op kind) {
  const auto* target = binding_of(variable);
  if (!target) return false;
  target_ = *target;
  const auto* m = std::get_if<expr::Map>(&e.node);
  if (!m) return parameter_map(e, kind);
  const std::size_t start = program_.values.size();
  ResidentMutationOperation op;
  op.kind = kind;
  // The host writes a map's entries in key order.
  std::vector<const MapEntry*> entries;
  for (const auto& entry : m->entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const MapEntry* a, const MapEntry* b) { return a->key < b->key; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->key.empty() || (i > 0 && entries[i]->key == entries[i - 1]->key)) return false;
    auto value = lower(entries[i]->value, start);
    if (!value) return false;
    op.entries.push_back({property(entries[i]->key), *value});
  }
  return push(std::move(op), start);
}

bool Builder::parameter_map(const Expression& e, Op kind) {
  const auto* parameter = std::get_if<expr::Parameter>(&e.node);
  const auto it = parameter ? parameters_.find(parameter->name) : parameters_.end();
  const auto* map = it == parameters_.end() ? nullptr : it->second.as_map();
  if (!map) return false;
  const std::size_t start = program_.values.size();
  ResidentMutationOperation op;
  op.kind = kind;
  for (const auto& [key, entry] : *map) {
    const types::ScalarValue* v = entry.as_scalar();
    if (key.empty() || !v || static_cast<std::uint8_t>(v->kind()) > static_cast<std::uint8_t>(types::ValueKind::String))
      return false;
    auto value = emit(ResidentMutationValueInstruction::of_constant(*v));
    if (!value) return false;
    op.entries.push_back({property(key), *value});
  }
  return push(std::move(op), start);
}

bool Builder::labels(const std::string& variable, const std::vector<LabelName>& list, Op kind) {
  // A relationship has no labels: the host's error.
  const auto* target = binding_of(variable);
  if (!target || target->kind != ResidentEntityBinding::Kind::Node || list.empty()) return false;
  target_ = *target;
  const auto names = item_label_names(list);
  if (!names) return false;
  ResidentMutationOperation op;
  op.kind = kind;
  for (const auto& name : *names) op.labels.push_back(label(name));
  return push(std::move(op), program_.values.size());
}

bool Builder::skipped(const SetItem& item) {
  const std::string* target = nullptr;
  if (const auto* p = std::get_if<set_item::Property>(&item)) target = &p->target.variable;
  if (const auto* m = std::get_if<set_item::MergeMap>(&item)) target = &m->variable;
  if (const auto* m = std::get_if<set_item::ReplaceMap>(&item)) target = &m->variable;
  if (const auto* l = std::get_if<set_item::Labels>(&item)) target = &l->variable;
  return target && is_null(*target) && skip();
}

bool Builder::skip() {
  ++skipped_;
  return true;
}

bool Builder::push(ResidentMutationOperation op, std::size_t start) {
  if (overflow_ || program_.commands.size() >= 65535) {
    overflow_ = true;
    return false;
  }
  op.target = target_;
  ResidentMutationCommand command;
  command.value_start = static_cast<std::uint16_t>(start);
  command.value_count = static_cast<std::uint16_t>(program_.values.size() - start);
  command.operation = std::move(op);
  program_.commands.push_back(std::move(command));
  return true;
}

bool Builder::writes_property(std::uint16_t name) const {
  for (const auto& c : program_.commands) {
    const auto& op = c.operation;
    if (op.kind == Op::SetProperty && op.property_name == name) return true;
    for (const auto& e : op.entries)
      if (e.property_name == name) return true;
  }
  return false;
}

bool Builder::adds_label(std::uint16_t label) const {
  for (const auto& c : program_.commands)
    if (c.operation.kind == Op::AddLabels &&
        std::find(c.operation.labels.begin(), c.operation.labels.end(), label) != c.operation.labels.end())
      return true;
  return false;
}

const ResidentEntityBinding* Builder::binding_of(const std::string& name) const {
  for (const auto& [n, binding] : bindings_)
    if (n == name) return &binding;
  return nullptr;
}

}  // namespace qv::cypher::resident::mutation_detail
