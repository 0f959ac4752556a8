#include "cypher/resident/mutation_compile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cypher/plan/expression_analysis.h"
#include "cypher/resident/compile.h"
#include "cypher/syntax/builtin.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/mutation_continuation_compile.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/resident/segmented_graph_compile.h"
#include "execution/backend/resident_mutation_receipts.h"
#include "execution/backend/resident_mutation_targets.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/cpu/cpu_resident.h"
#include "graph/columns/mixed.h"
#include "graph/temporal/store.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentEntityBinding;
using execution::node_mutation::ResidentMutationCommand;
using execution::node_mutation::ResidentMutationOperation;
using execution::node_mutation::ResidentMutationProgram;
using execution::node_mutation::ResidentMutationValueInstruction;
using Op = ResidentMutationOperation::Kind;

// Builds the program item by item; an item it cannot carry as the host
// evaluates it makes the whole statement the host's.
class Builder {
 public:
  Builder(const std::string& variable, const graph::NameCatalog& names, const Parameters& parameters)
      : variable_(variable), names_(names), parameters_(parameters) {
    bindings_.emplace_back(variable, ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start()));
  }
  // Another variable of the matched path the items may write and read.
  void bind(const std::string& name, ResidentEntityBinding binding) { bindings_.emplace_back(name, binding); }
  // A variable null on every row: the host skips an item on it without
  // evaluating the item, and reads its properties as null.
  void bind_null(const std::string& name) { nulls_.push_back(name); }
  // A binding null on the rows an optional part misses: the run skips an
  // item on it there and reads its properties as null, but it is no value
  // every row holds.
  void nullable(ResidentEntityBinding binding) { nullable_.push_back(binding); }

  bool set(const SetItem& item) {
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

  bool remove(const RemoveItem& item) {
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

  // Every item of one SET or REMOVE clause.
  bool clause(const PhysicalOperator& o) {
    if (const auto* set = o.get<op::Set>()) {
      for (const auto& item : set->items)
        if (!this->set(item)) return false;
      return true;
    }
    for (const auto& item : o.get<op::Remove>()->items)
      if (!remove(item)) return false;
    return true;
  }

  bool full() const { return overflow_ || skipped_ > 65535; }
  std::size_t commands() const { return program_.commands.size(); }
  // The items seen so far, commands and skipped ones.
  std::size_t items() const { return program_.commands.size() + skipped_; }
  // Whether a list or map is written: the host's unless one value program
  // returns it (`value_program_value`).
  bool writes_documents() const { return documents_; }
  // Whether a map is written: only the one RETURN of it keeps it resident.
  bool writes_maps() const { return maps_; }
  // The written document as the value program computes it, once the tail
  // returned it.
  const std::optional<execution::ResidentQuantifierValue>& value_program_value() const { return returned_; }
  // The program of a value the tail computes from that document.
  const std::optional<execution::ResidentQuantifierProgram>& computed_projection() const { return computed_; }

  // The statement's tail after its writes as the program's continuation:
  // projections of n, of its integer properties or of one integer sum, a
  // modulo filter, SKIP and LIMIT. False for anything else, whose answer the
  // continuation could not give as the host's RETURN does.
  bool continuation(std::span<const PhysicalOperator> tail) {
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
            added.emplace_back(item.column_name(),
                               *visible_source(std::get<expr::Variable>(item.expression.node).name));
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

  // `RETURN w.p` alone after `SET w.p = <list or map>` alone: the one value,
  // computed once by a value program over the unit source, answers every
  // row.
  bool document_continuation(std::span<const PhysicalOperator> tail) {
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
      computed_ =
          compile_document_projection(item.expression, item.column_name(), variable_, key, *decoded, parameters_);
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

  // The one text SET, returned beside one value read before the writes: the
  // continuation projects the text (the value program's) and the segmented
  // program's value.
  bool collected_continuation(const std::string& written_column, const std::string& read_column, bool read_first) {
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

  // Whether a REMOVE names what the catalog does not know yet but an earlier
  // item of the statement declares: the host removes it from the statement's
  // graph, which the program's tokens cannot show.
  bool removes_a_name_it_declares() const {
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
  ResidentMutationProgram take() {
    program_.null_target_items = static_cast<std::uint16_t>(skipped_);
    return std::move(program_);
  }

 private:
  // Whether f calls the aggregate `name` (lower case), in any case.
  static bool is_aggregate(const expr::Function& f, const char* name) {
    return f.name.size() == 1 && types::ascii_iequals(f.name[0], name);
  }
  // One item of a projection after the writes: a name the tail sees (the
  // node, a value or a sum a WITH named), `w.q IS NOT NULL` and
  // `size(keys(w))` when every item is a REMOVE of a property, or a value
  // computed on each row from its properties as the writes left them.
  template <typename Visible>
  std::optional<execution::node_mutation::ResidentMutationProjectionSource> item_source(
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
  // A value each row computes from the properties of the entities the tail
  // sees, read after the row's writes: `w.q`, `w.f * 2`, `toString(w.k)`.
  // None for a read of the entity itself or a form the value programs do
  // not take.
  std::optional<std::uint16_t> row_value(const Expression& e,
                                         const std::vector<std::pair<std::string, ResidentEntityBinding>>& entities) {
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
  // `size(keys(w))` with w an entity the tail sees: its properties as the
  // writes left them.
  template <typename Visible>
  std::optional<ResidentEntityBinding> counted_entity(const Expression& e, const Visible& visible) const {
    auto name = property_count_variable(e);
    if (!name) return std::nullopt;
    const auto* bound = visible(*name);
    // The host counts no keys of a null.
    if (!bound || bound->kind != execution::node_mutation::ResidentMutationProjectionSource::Kind::Entity ||
        is_nullable(bound->binding))
      return std::nullopt;
    return bound->binding;
  }
  // `w.q` with w the matched node as the tail sees it.
  template <typename Visible>
  std::optional<execution::node_mutation::ResidentMutationPropertySource> property_source(const Expression& e,
                                                                                          const Visible& visible) {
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
  // An integer literal (a negated one included) or a parameter bound to one.
  std::optional<std::int64_t> signed_integer(const Expression& e) const {
    if (const auto* u = std::get_if<expr::Unary>(&e.node); u && u->operation == UnaryOperator::Negative && u->operand) {
      const auto* l = std::get_if<expr::Literal>(&u->operand->node);
      if (!l || l->value.kind() != LiteralValue::Kind::Integer || l->value.as_int() == INT64_MIN) return std::nullopt;
      return -l->value.as_int();
    }
    return integer_literal_or_parameter(e, parameters_);
  }
  // Whether the continuation reads back a property a list was written to:
  // its reads take scalars only.
  bool reads_a_document(const execution::node_mutation::ResidentMutationContinuation& c) const {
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
  bool only_removes_properties() const {
    return std::all_of(program_.commands.begin(), program_.commands.end(),
                       [](const ResidentMutationCommand& c) { return c.operation.kind == Op::RemoveProperty; });
  }
  // Names are found through an index: a statement may name tens of
  // thousands (past 65,535 the program is the host's).
  std::uint16_t property(const std::string& name) {
    const auto [it, added] =
        property_index_.try_emplace(name, static_cast<std::uint16_t>(program_.property_names.size()));
    if (!added) return it->second;
    if (program_.property_names.size() >= 65535) overflow_ = true;
    program_.property_names.push_back(name);
    program_.property_tokens.push_back(names_.property_id(name));
    return it->second;
  }
  std::uint16_t label(const std::string& name) {
    const auto [it, added] = label_index_.try_emplace(name, static_cast<std::uint16_t>(program_.label_names.size()));
    if (!added) return it->second;
    if (program_.label_names.size() >= 65535) overflow_ = true;
    program_.label_names.push_back(name);
    program_.label_tokens.push_back(names_.label_id(name));
    return it->second;
  }
  // A list or map literal of plain literals (nested ones included), or a
  // parameter bound to a list or map, as the host evaluates it; none for
  // anything else.
  std::optional<execution::ResultValue> document_constant(const Expression& e, std::size_t depth = 0) const {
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
  std::optional<std::uint16_t> emit(ResidentMutationValueInstruction v) {
    if (program_.values.size() >= 65535) {
      overflow_ = true;
      return std::nullopt;
    }
    program_.values.push_back(std::move(v));
    return static_cast<std::uint16_t>(program_.values.size() - 1);
  }
  // The register holding e's value: a scalar literal or parameter, a
  // property of the variable, or an arithmetic (+ - * / %) of two of these.
  std::optional<std::uint16_t> lower(const Expression& e, std::size_t start) {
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
  // coalesce(e1, ..., en) of values lower() takes: the host evaluates every
  // argument before it picks the first that is not null, so every argument
  // is lowered first (a run that leaves one to the host leaves the call),
  // then the picks, folded from the left.
  std::optional<std::uint16_t> coalesce(const expr::Function& f, std::size_t start) {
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
  bool map(const std::string& variable, const Expression& e, Op kind) {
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
  // `w += $p` or `w = $p` with p bound to a map of plain values: its
  // entries as constants, in the key order the map keeps and the host
  // writes them in. A list, map, bytes or temporal entry, or a value that is
  // no map, is the host's.
  bool parameter_map(const Expression& e, Op kind) {
    const auto* parameter = std::get_if<expr::Parameter>(&e.node);
    const auto it = parameter ? parameters_.find(parameter->name) : parameters_.end();
    const auto* map = it == parameters_.end() ? nullptr : it->second.as_map();
    if (!map) return false;
    const std::size_t start = program_.values.size();
    ResidentMutationOperation op;
    op.kind = kind;
    for (const auto& [key, entry] : *map) {
      const types::ScalarValue* v = entry.as_scalar();
      if (key.empty() || !v ||
          static_cast<std::uint8_t>(v->kind()) > static_cast<std::uint8_t>(types::ValueKind::String))
        return false;
      auto value = emit(ResidentMutationValueInstruction::of_constant(*v));
      if (!value) return false;
      op.entries.push_back({property(key), *value});
    }
    return push(std::move(op), start);
  }
  bool labels(const std::string& variable, const std::vector<LabelName>& list, Op kind) {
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
  bool is_null(const std::string& name) const { return std::find(nulls_.begin(), nulls_.end(), name) != nulls_.end(); }
  bool is_nullable(const ResidentEntityBinding& b) const {
    return std::find(nullable_.begin(), nullable_.end(), b) != nullable_.end();
  }
  bool skipped(const SetItem& item) {
    const std::string* target = nullptr;
    if (const auto* p = std::get_if<set_item::Property>(&item)) target = &p->target.variable;
    if (const auto* m = std::get_if<set_item::MergeMap>(&item)) target = &m->variable;
    if (const auto* m = std::get_if<set_item::ReplaceMap>(&item)) target = &m->variable;
    if (const auto* l = std::get_if<set_item::Labels>(&item)) target = &l->variable;
    return target && is_null(*target) && skip();
  }
  bool skip() {
    ++skipped_;
    return true;
  }
  bool push(ResidentMutationOperation op, std::size_t start) {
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

  bool writes_property(std::uint16_t name) const {
    for (const auto& c : program_.commands) {
      const auto& op = c.operation;
      if (op.kind == Op::SetProperty && op.property_name == name) return true;
      for (const auto& e : op.entries)
        if (e.property_name == name) return true;
    }
    return false;
  }
  bool adds_label(std::uint16_t label) const {
    for (const auto& c : program_.commands)
      if (c.operation.kind == Op::AddLabels &&
          std::find(c.operation.labels.begin(), c.operation.labels.end(), label) != c.operation.labels.end())
        return true;
    return false;
  }

  const ResidentEntityBinding* binding_of(const std::string& name) const {
    for (const auto& [n, binding] : bindings_)
      if (n == name) return &binding;
    return nullptr;
  }

  const std::string& variable_;
  // The path's variables and the bindings they name; the item being built
  // writes `target_`.
  std::vector<std::pair<std::string, ResidentEntityBinding>> bindings_;
  std::vector<std::string> nulls_;
  std::vector<ResidentEntityBinding> nullable_;
  std::size_t skipped_ = 0;
  ResidentEntityBinding target_;
  const graph::NameCatalog& names_;
  const Parameters& parameters_;
  ResidentMutationProgram program_;
  std::unordered_map<std::string, std::uint16_t> property_index_;
  std::unordered_map<std::string, std::uint16_t> label_index_;
  bool overflow_ = false;
  bool documents_ = false;
  bool maps_ = false;
  // The properties a list or map is written to.
  std::set<std::uint16_t> document_properties_;
  std::optional<execution::ResidentQuantifierValue> returned_;
  std::optional<execution::ResidentQuantifierProgram> computed_;
  std::vector<execution::node_mutation::ResidentMutationRowValue> row_values_;
};

bool is_variable(const Expression& e, const std::string& name) {
  const auto* v = e.get<expr::Variable>();
  return v && v->name == name;
}

// A text literal or a parameter bound to text.
bool text_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) return l->value.kind() == LiteralValue::Kind::String;
  if (!std::holds_alternative<expr::Parameter>(e.node)) return false;
  const types::ScalarValue* v = bound_parameter_scalar(e, parameters);
  return v && v->kind() == types::ValueKind::String;
}

Expression property_of(const std::string& variable, const std::string& key) {
  return Expression(expr::Property{std::make_unique<Expression>(Expression::variable(variable)), key});
}

// A statement that collects the matched nodes, reads one value of them,
// unwinds them again and sets one text on each:
//   MATCH (a ...) [WHERE ...] WITH collect(a) AS c WITH c, [x IN c | x.p] AS d
//   UNWIND c AS u SET u.q = <text> RETURN u.q, d
// or the same with [x IN c WHERE x.p = <text>] AS d returned as size(d).
// Every matched node is one row, in the MATCH's order, so it is the SET of
// the matched nodes, and d is what collect(a.p) or count(*) of the nodes
// whose p is that text reads before any write. Only when no node lacks p is
// collect(a.p) the list the host builds (it keeps the nulls): the run checks
// the list's length.
struct CollectedSet {
  PhysicalPlan writes;  // MATCH, its filters and the SET on the matched node
  PhysicalPlan read;    // MATCH, its filters and the one aggregate
  std::string written_column, read_column;
  bool read_first = false;  // the read is the first column returned
  bool listed = false;
};

std::optional<CollectedSet> collected_entity_set(const PhysicalPlan& plan, const Parameters& parameters) {
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>() && !o.get<op::Finish>()) ops.push_back(&o);
  if (ops.empty() || !plan.union_branches.empty() || plan.at_time) return std::nullopt;
  const auto* match = ops[0]->get<op::Match>();
  if (!match || match->optional || !match->pattern.steps.empty() || match->pattern.variable ||
      !match->pattern.start.variable)
    return std::nullopt;
  const std::string& a = *match->pattern.start.variable;
  std::size_t k = 1;
  while (k < ops.size() && ops[k]->get<op::Filter>()) ++k;
  if (ops.size() != k + 5) return std::nullopt;

  // WITH collect(a) AS c
  const auto* collect = ops[k]->get<op::Project>();
  if (!collect || collect->extends_scope || collect->projection.distinct || collect->projection.items.size() != 1)
    return std::nullopt;
  const auto& collected = collect->projection.items[0];
  const auto call = segmented_aggregate(collected.expression);
  if (!call || call->kind != execution::ResidentSegmentedAggregateKind::Collect || call->distinct || !call->input ||
      !is_variable(*call->input, a))
    return std::nullopt;
  const std::string c = collected.column_name();

  // WITH c, [x IN c | x.p] AS d, or [x IN c WHERE x.p = <text>] AS d
  const auto* derive = ops[k + 1]->get<op::Project>();
  if (!derive || derive->extends_scope || derive->projection.distinct || derive->projection.items.size() != 2)
    return std::nullopt;
  // The two items in either order.
  const bool kept_first = is_variable(derive->projection.items[0].expression, c);
  const auto& kept = derive->projection.items[kept_first ? 0 : 1];
  const auto& derived = derive->projection.items[kept_first ? 1 : 0];
  if (!is_variable(kept.expression, c) || kept.column_name() != c) return std::nullopt;
  const auto* comprehension = derived.expression.get<expr::ListComprehension>();
  if (!comprehension || !comprehension->list || !is_variable(*comprehension->list, c)) return std::nullopt;
  const std::string d = derived.column_name();
  if (d == c) return std::nullopt;
  const auto key_of = [&](const Expression& e) -> const std::string* {
    const auto* p = e.get<expr::Property>();
    return p && p->base && is_variable(*p->base, comprehension->variable) ? &p->key : nullptr;
  };
  CollectedSet out;
  std::optional<Expression> filter;
  if (comprehension->projection && !comprehension->predicate) {
    const std::string* key = key_of(*comprehension->projection);
    if (!key) return std::nullopt;
    out.listed = true;
    ProjectionItem item;
    item.expression = Expression::function({"collect"}, {}, false);
    item.expression.get<expr::Function>()->arguments.push_back(property_of(a, *key));
    item.alias = d;
    Projection projection;
    projection.items.push_back(std::move(item));
    out.read.operators.push_back(op::Project{std::move(projection), false});
  } else if (comprehension->predicate && !comprehension->projection) {
    const auto* eq = comprehension->predicate->get<expr::Binary>();
    if (!eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return std::nullopt;
    const std::string* key = key_of(*eq->left);
    const Expression* text = eq->right.get();
    if (!key) {
      key = key_of(*eq->right);
      text = eq->left.get();
    }
    if (!key || !text_constant(*text, parameters)) return std::nullopt;
    filter = Expression::binary(property_of(a, *key), BinaryOperator::Equal, Expression(*text));
    ProjectionItem item;
    item.expression = Expression::function({"count"}, {}, false);
    item.expression.get<expr::Function>()->arguments.push_back(Expression(expr::Star{}));
    item.alias = d;
    Projection projection;
    projection.items.push_back(std::move(item));
    out.read.operators.push_back(op::Project{std::move(projection), false});
  } else {
    return std::nullopt;
  }

  // UNWIND c AS u
  const auto* unwind = ops[k + 2]->get<op::Unwind>();
  if (!unwind || !is_variable(unwind->expression, c)) return std::nullopt;
  const std::string& u = unwind->variable;
  if (u == c || u == d) return std::nullopt;

  // SET u.q = <text>
  const auto* set = ops[k + 3]->get<op::Set>();
  if (!set || set->items.size() != 1) return std::nullopt;
  const auto* assign = std::get_if<set_item::Property>(&set->items[0]);
  if (!assign || assign->target.variable != u || assign->event_time || !text_constant(assign->value, parameters))
    return std::nullopt;

  // RETURN u.q, d or size(d)
  const auto* ret = ops[k + 4]->get<op::Project>();
  if (!ret || ret->extends_scope || ret->projection.distinct || ret->projection.items.size() != 2) return std::nullopt;
  // The two items in either order.
  const auto reads_written = [&](const ProjectionItem& item) {
    const auto* p = item.expression.get<expr::Property>();
    return p && p->base && is_variable(*p->base, u);
  };
  out.read_first = !reads_written(ret->projection.items[0]);
  const auto& first = ret->projection.items[out.read_first ? 1 : 0];
  const auto& second = ret->projection.items[out.read_first ? 0 : 1];
  const auto* returned = first.expression.get<expr::Property>();
  if (!returned || !returned->base || !is_variable(*returned->base, u) || returned->key != assign->target.property)
    return std::nullopt;
  if (out.listed) {
    if (!is_variable(second.expression, d)) return std::nullopt;
  } else {
    const auto* size = second.expression.get<expr::Function>();
    if (!size || size->name.size() != 1 || !types::ascii_iequals(size->name[0], "size") || size->distinct ||
        size->arguments.size() != 1 || !is_variable(size->arguments[0], d))
      return std::nullopt;
  }
  out.written_column = first.column_name();
  out.read_column = second.column_name();
  if (out.written_column == out.read_column) return std::nullopt;

  // The MATCH part once for the writes, once for the read.
  out.writes = plan;
  out.writes.route_memo = std::make_shared<PlanRouteMemo>();
  out.writes.operators.clear();
  for (std::size_t i = 0; i < k; ++i) out.writes.operators.push_back(*ops[i]);
  PhysicalOperator write = *ops[k + 3];
  auto& item = std::get<set_item::Property>(write.get<op::Set>()->items[0]);
  item.target.variable = a;
  out.writes.operators.push_back(std::move(write));

  std::vector<PhysicalOperator> tail = std::move(out.read.operators);
  out.read = plan;
  out.read.route_memo = std::make_shared<PlanRouteMemo>();
  out.read.read_only = true;
  out.read.operators.clear();
  for (std::size_t i = 0; i < k; ++i) out.read.operators.push_back(*ops[i]);
  if (filter) out.read.operators.push_back(op::Filter{std::move(*filter)});
  for (auto& o : tail) out.read.operators.push_back(std::move(o));
  return out;
}

// `MATCH (n ...) [WHERE ...] OPTIONAL MATCH (n)-[r ...]-(m ...) [WHERE ...]`
// before the writes. Where the optional part matches nothing on any row, r
// and m are null on every row, so the statement is the writes on n alone,
// with what the host's walk from each n reads.
// One OPTIONAL MATCH part: its pattern with its WHERE folded in.
struct OptionalPart {
  op::Match hop;
  // The step as the host walks it before its WHERE: the relationships it
  // reads are those of the pattern without the tests the WHERE adds.
  PatternStep walked;
  // A name the catalog does not know already makes the part match nothing.
  bool empty_by_names = false;
  std::vector<std::string> names;  // the names it binds
};

// The OPTIONAL MATCH parts before the writes: the one the pipeline may walk
// (one whose names the catalog knows), and the others, which must
// match nothing on any row (their names are null on every row; a row that
// misses a part keeps its one row, so only the walked part adds rows).
struct NullHop : OptionalPart {
  PhysicalPlan plan;               // the statement with the walked part alone, its WHERE in the pattern
  PhysicalPlan writes;             // the plan without the OPTIONAL MATCH parts
  std::vector<std::string> nulls;  // the names every part binds
  std::size_t at = 0;              // the first OPTIONAL MATCH's index in the plan
  std::vector<OptionalPart> others;
  std::vector<std::string> other_nulls;  // the names the others bind
  std::size_t known_parts = 0;           // the parts whose names the catalog knows
};

// A value the host gives the same on every row: a literal, a negated number
// literal or a parameter.
bool row_constant(const Expression& e) {
  if (e.get<expr::Literal>() || e.get<expr::Parameter>()) return true;
  const auto* u = e.get<expr::Unary>();
  return u && u->operation == UnaryOperator::Negative && u->operand && u->operand->get<expr::Literal>();
}

// The WHERE of an OPTIONAL MATCH as the pattern's own tests: the host nulls a
// row's optional names where no match passes it, as where no match passes
// the pattern. `w.k = c` (either way round, c constant) on the reached node
// or the walked relationship is the test `{k: c}` (both keep a match only
// where the equality is true), `true` is no test. False for any other
// conjunct, or a key tested twice. `m:L` is the pattern's label.
bool fold_optional_where(PatternStep& step, std::span<const PhysicalOperator> filters) {
  for (const auto& o : filters) {
    for (auto& conjunct : split_conjunction(o.get<op::Filter>()->predicate)) {
      if (const auto* l = conjunct.get<expr::Literal>();
          l && l->value.kind() == LiteralValue::Kind::Boolean && l->value.as_bool())
        continue;
      // `m:L`: the label in the pattern (the host reads the reached node
      // before either test).
      if (const auto* f = conjunct.get<expr::Function>();
          f && !f->distinct && f->name.size() == 1 && f->name[0] == kEntityLabelPredicateName) {
        const auto* subject = f->arguments.empty() ? nullptr : f->arguments[0].get<expr::Variable>();
        if (!subject || step.node.variable != subject->name || f->arguments.size() < 2) return false;
        for (std::size_t i = 1; i < f->arguments.size(); ++i) {
          const auto* label = f->arguments[i].get<expr::Literal>();
          if (!label || label->value.kind() != LiteralValue::Kind::String) return false;
          const std::string name(label->value.as_string());
          if (std::find(step.node.labels.begin(), step.node.labels.end(), name) == step.node.labels.end())
            step.node.labels.push_back(name);
        }
        continue;
      }
      const auto* eq = conjunct.get<expr::Binary>();
      if (!eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return false;
      const Expression* read = eq->left.get();
      const Expression* value = eq->right.get();
      if (!read->get<expr::Property>()) std::swap(read, value);
      const auto* p = read->get<expr::Property>();
      const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
      if (!base || !row_constant(*value)) return false;
      std::vector<MapEntry>* tests = nullptr;
      if (step.node.variable == base->name) {
        tests = &step.node.properties;
        step.node.property_predicate_present = true;
      } else if (step.relationship.variable == base->name) {
        tests = &step.relationship.properties;
      }
      if (!tests || std::any_of(tests->begin(), tests->end(), [&](const MapEntry& e) { return e.key == p->key; }))
        return false;
      tests->push_back(MapEntry{p->key, Expression(*value)});
    }
  }
  return true;
}

// `known` picks the walked part among those whose names the catalog knows.
std::optional<NullHop> null_hop(const PhysicalPlan& plan, const graph::NameCatalog& names, std::size_t known = 0) {
  const auto& ops = plan.operators;
  if (ops.empty()) return std::nullopt;
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || !match->pattern.steps.empty() || match->pattern.variable ||
      !match->pattern.start.variable)
    return std::nullopt;
  const std::string& n = *match->pattern.start.variable;
  std::size_t at = 1;
  while (at < ops.size() && (ops[at].get<op::Filter>() || ops[at].get<op::CardinalityCheckpoint>())) ++at;
  // One or more OPTIONAL MATCH parts, each one step from n with its WHERE
  // right after it, then the writes.
  std::vector<OptionalPart> parts;
  std::vector<std::string> nulls;
  std::size_t next = at, end = at;
  for (;;) {
    const auto* hop = next < ops.size() ? ops[next].get<op::Match>() : nullptr;
    if (!hop || !hop->optional) break;
    std::size_t where = next + 1;
    while (where < ops.size() && ops[where].get<op::Filter>()) ++where;
    const Pattern& pattern = hop->pattern;
    if (pattern.variable || !(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships ||
        pattern.start.variable != n || !bare_node_pattern(pattern.start) || pattern.steps.size() != 1)
      return std::nullopt;
    OptionalPart part;
    part.walked = pattern.steps[0];
    part.hop = *hop;
    PatternStep& step = part.hop.pattern.steps[0];
    const RelationshipPattern& r = step.relationship;
    if (r.variable_length || r.min_hops || r.max_hops) return std::nullopt;
    if (!fold_optional_where(step, std::span(ops).subspan(next + 1, where - next - 1))) return std::nullopt;
    for (const auto* name : {&r.variable, &std::as_const(step).node.variable}) {
      if (!*name) continue;
      if (**name == n || std::find(nulls.begin(), nulls.end(), **name) != nulls.end()) return std::nullopt;
      nulls.push_back(**name);
      part.names.push_back(**name);
    }
    for (const auto& l : step.node.labels)
      if (!names.label_id(l)) part.empty_by_names = true;
    if (!r.types.empty() && std::none_of(r.types.begin(), r.types.end(),
                                         [&](const std::string& t) { return names.relationship_type_id(t); }))
      part.empty_by_names = true;
    parts.push_back(std::move(part));
    end = where;
    next = where;
    while (next < ops.size() && ops[next].get<op::CardinalityCheckpoint>()) ++next;
  }
  if (parts.empty() || next == ops.size() || !(ops[next].get<op::Set>() || ops[next].get<op::Remove>()))
    return std::nullopt;
  std::size_t walked = parts.size();
  std::size_t known_parts = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty_by_names) continue;
    if (known_parts++ == known) walked = i;
  }
  if (walked == parts.size()) {
    if (known > 0) return std::nullopt;
    walked = 0;
  }
  NullHop out;
  out.known_parts = known_parts;
  static_cast<OptionalPart&>(out) = parts[walked];
  out.nulls = std::move(nulls);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == walked) continue;
    out.other_nulls.insert(out.other_nulls.end(), parts[i].names.begin(), parts[i].names.end());
    out.others.push_back(std::move(parts[i]));
  }
  out.plan = plan;
  out.plan.route_memo = std::make_shared<PlanRouteMemo>();
  out.plan.operators[at] = out.hop;
  out.plan.operators.erase(out.plan.operators.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           out.plan.operators.begin() + static_cast<std::ptrdiff_t>(end));
  out.writes = out.plan;
  out.writes.route_memo = std::make_shared<PlanRouteMemo>();
  out.writes.operators.erase(out.writes.operators.begin() + static_cast<std::ptrdiff_t>(at));
  out.at = at;
  return out;
}

// Whether an expression of the operators names one of `names`.
bool names_any(std::vector<const Expression*> stack, const std::vector<std::string>& names) {
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (const auto* v = e->get<expr::Variable>(); v && std::find(names.begin(), names.end(), v->name) != names.end())
      return true;
    append_children(*e, stack);
  }
  return false;
}
bool names_any(std::span<const PhysicalOperator> ops, const std::vector<std::string>& names) {
  std::vector<const Expression*> stack;
  for (const auto& o : ops) push_row_expressions(o, stack);
  return names_any(std::move(stack), names);
}

// The tail after the writes with the names null on every row read as null:
// an item naming one keeps its column name. False where another operator
// names one, or the value programs take no such form.
bool read_nulls_as_null(std::vector<PhysicalOperator>& tail, const std::vector<std::string>& nulls) {
  for (auto& o : tail) {
    if (auto* project = o.get<op::Project>()) {
      for (auto& item : project->projection.items) {
        if (!names_any({&item.expression}, nulls)) continue;
        auto substituted = substitute_null_names(item.expression, nulls);
        if (!substituted) return false;
        if (!item.alias) item.alias = item.column_name();
        item.expression = std::move(*substituted);
      }
    } else if (auto* filter = o.get<op::Filter>()) {
      if (!names_any({&filter->predicate}, nulls)) continue;
      auto substituted = substitute_null_names(filter->predicate, nulls);
      if (!substituted) return false;
      filter->predicate = std::move(*substituted);
    } else if (names_any(std::span(&o, 1), nulls)) {
      return false;
    }
  }
  return true;
}

types::Result<std::optional<ResidentWriteOutput>> run_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                               const CollectedSet* collected,
                                                               const NullHop* null_hop = nullptr);
types::Result<std::optional<ResidentWriteOutput>> run_path_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                    const NullHop* optional = nullptr);
types::Result<std::optional<execution::ResidentNodePipelineResult>> run_path_selection(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ExecutionBackend& backend,
    const std::function<types::Result<bool>(execution::ResidentNodePipelineRequest&)>& prepare,
    bool optional_hop = false);
PhysicalPlan read_plan_of(const PhysicalPlan& plan, std::vector<PhysicalOperator> operators,
                          const std::vector<std::string>& returned);

}  // namespace

namespace {

// The names a MATCH binds, each once, in the pattern's order.
std::vector<std::string> names_bound(const op::Match& match) {
  std::vector<std::string> bound;
  const auto bind = [&](const std::optional<std::string>& name) {
    if (name && std::find(bound.begin(), bound.end(), *name) == bound.end()) bound.push_back(*name);
  };
  bind(match.pattern.variable);
  bind(match.pattern.start.variable);
  for (const auto& step : match.pattern.steps) {
    bind(step.relationship.variable);
    bind(step.node.variable);
  }
  return bound;
}

// `MATCH ... [WHERE ...] WITH a, b [WHERE ...]` before the writes, where the
// WITH passes on every name the MATCH binds, each as itself: it changes no
// row, no order and no scope, so the statement is the one without it.
// None where there is no such WITH.
std::optional<PhysicalPlan> without_passing_with(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  const auto* match = ops.empty() ? nullptr : ops[0].get<op::Match>();
  if (!match || match->optional) return std::nullopt;
  const std::vector<std::string> bound = names_bound(*match);
  std::vector<std::size_t> passing;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    if (ops[i].get<op::Filter>() || ops[i].get<op::CardinalityCheckpoint>()) continue;
    const auto* project = ops[i].get<op::Project>();
    if (!project) break;
    const auto& items = project->projection.items;
    if (project->projection.distinct || items.size() != bound.size()) return std::nullopt;
    for (const auto& item : items) {
      const auto* v = item.expression.get<expr::Variable>();
      if (!v || (item.alias && *item.alias != v->name) || std::find(bound.begin(), bound.end(), v->name) == bound.end())
        return std::nullopt;
    }
    for (std::size_t a = 0; a < items.size(); ++a)
      for (std::size_t b = a + 1; b < items.size(); ++b)
        if (items[a].column_name() == items[b].column_name()) return std::nullopt;
    passing.push_back(i);
  }
  if (passing.empty()) return std::nullopt;
  PhysicalPlan out = plan;
  out.route_memo = std::make_shared<PlanRouteMemo>();
  for (auto it = passing.rbegin(); it != passing.rend(); ++it)
    out.operators.erase(out.operators.begin() + static_cast<std::ptrdiff_t>(*it));
  const std::size_t next = [&] {
    std::size_t k = 1;
    while (k < out.operators.size() &&
           (out.operators[k].get<op::Filter>() || out.operators[k].get<op::CardinalityCheckpoint>()))
      ++k;
    return k;
  }();
  // Only before the writes or the OPTIONAL MATCH parts before them: after
  // them a WITH is the tail's.
  const auto* optional = next < out.operators.size() ? out.operators[next].get<op::Match>() : nullptr;
  if (next == out.operators.size() || !(out.operators[next].get<op::Set>() || out.operators[next].get<op::Remove>() ||
                                        (optional && optional->optional)))
    return std::nullopt;
  return out;
}

// `MATCH ... [WHERE ...] WITH n AS m, ...` before the writes, where the WITH
// passes on every name the MATCH binds once, some under a new name: the
// rows are the same, so the MATCH part binds the new names instead and the
// WITH passes each on as itself. None where there is no such WITH, or a
// name the MATCH part reads cannot be renamed.
std::optional<PhysicalPlan> with_renamed_match(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  const auto* match = ops.empty() ? nullptr : ops[0].get<op::Match>();
  if (!match || match->optional) return std::nullopt;
  const std::vector<std::string> bound = names_bound(*match);
  std::size_t with = 1;
  while (with < ops.size() && (ops[with].get<op::Filter>() || ops[with].get<op::CardinalityCheckpoint>())) ++with;
  const auto* project = with < ops.size() ? ops[with].get<op::Project>() : nullptr;
  if (!project || project->projection.distinct || project->projection.items.size() != bound.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> seen, names;
  for (const auto& item : project->projection.items) {
    const auto* v = item.expression.get<expr::Variable>();
    if (!v || std::find(bound.begin(), bound.end(), v->name) == bound.end() ||
        std::find(seen.begin(), seen.end(), v->name) != seen.end())
      return std::nullopt;
    seen.push_back(v->name);
    // The name the rows carry on: the alias, else the variable itself (its
    // source text may be spelled otherwise, `n` in backticks).
    const std::string name = item.alias ? *item.alias : v->name;
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    names.push_back(name);
    if (name != v->name) renames.emplace_back(v->name, name);
  }
  if (renames.empty()) return std::nullopt;
  // A WITH with its own WHERE: the planner's projection keeps the old
  // names beside the new ones for the WHERE, which may read either, up to
  // the WITH's own projection. A new name that is an old one would be two
  // things there.
  std::size_t scope_end = with + 1;
  if (project->extends_scope) {
    for (const auto& [from, to] : renames)
      if (std::find(bound.begin(), bound.end(), to) != bound.end()) return std::nullopt;
    while (scope_end < ops.size() &&
           (ops[scope_end].get<op::Filter>() || ops[scope_end].get<op::CardinalityCheckpoint>()))
      ++scope_end;
    const auto* closing = scope_end < ops.size() ? ops[scope_end].get<op::Project>() : nullptr;
    if (!closing || closing->extends_scope) return std::nullopt;
  }
  const auto renamed = [&](std::optional<std::string>& name) {
    if (!name) return;
    for (const auto& [from, to] : renames)
      if (*name == from) {
        *name = to;
        return;
      }
  };
  const auto rename = [&](Expression& e) {
    auto out = rename_variables(e, renames);
    if (!out) return false;
    e = std::move(*out);
    return true;
  };
  const auto rename_map = [&](std::vector<MapEntry>& entries) {
    for (auto& entry : entries)
      if (!rename(entry.value)) return false;
    return true;
  };
  PhysicalPlan out = plan;
  out.route_memo = std::make_shared<PlanRouteMemo>();
  auto& m = *out.operators[0].get<op::Match>();
  renamed(m.pattern.variable);
  renamed(m.pattern.start.variable);
  if (!rename_map(m.pattern.start.properties)) return std::nullopt;
  for (auto& step : m.pattern.steps) {
    renamed(step.relationship.variable);
    renamed(step.node.variable);
    if (!rename_map(step.relationship.properties) || !rename_map(step.node.properties)) return std::nullopt;
  }
  // How the MATCH finds its start nodes may name them too.
  if (auto* seek = m.access_path.get<access::StableIdSeek>()) {
    std::optional<std::string> name = seek->variable;
    renamed(name);
    seek->variable = *name;
    if (!rename(seek->id)) return std::nullopt;
  } else if (auto* scan = m.access_path.get<access::PropertyComparisonScan>()) {
    std::optional<std::string> name = scan->variable;
    renamed(name);
    scan->variable = *name;
    if (!rename(scan->value)) return std::nullopt;
  } else if (auto* index = m.access_path.get<access::IndexSeek>()) {
    for (auto& key : index->keys)
      if (!rename(key.second)) return std::nullopt;
  }
  for (std::size_t i = 1; i < scope_end; ++i)
    if (auto* filter = out.operators[i].get<op::Filter>(); filter && !rename(filter->predicate)) return std::nullopt;
  for (auto& item : out.operators[with].get<op::Project>()->projection.items) {
    const std::string name = item.alias ? *item.alias : item.expression.get<expr::Variable>()->name;
    item.expression = Expression::variable(name);
    item.alias.reset();
    item.source_text.reset();
  }
  return out;
}

}  // namespace

types::Result<std::optional<ResidentWriteOutput>> run_node_mutation_plan(const PhysicalPlan& plan,
                                                                         const ResidentInputs& in) {
  // The host matches nodes, and paths, in id order; the pipelines select in
  // row order. Where the store's rows do not hold their ids ascending the
  // two orders part (the writes' order, and the value left where rows write
  // one entity), so the host writes.
  if (!in.graph->node_ids_ascend()) return std::nullopt;
  const bool edges_ascend = in.graph->edge_ids_ascend();
  if (auto renamed = with_renamed_match(plan)) return run_node_mutation_plan(*renamed, in);
  if (auto passed = without_passing_with(plan)) return run_node_mutation_plan(*passed, in);
  if (auto collected = collected_entity_set(plan, *in.parameters))
    return run_mutation(collected->writes, in, &*collected);
  if (!plan.operators.empty()) {
    const auto* match = plan.operators[0].get<op::Match>();
    if (match && !match->pattern.steps.empty()) {
      if (!edges_ascend) return std::nullopt;
      return run_path_mutation(plan, in);
    }
  }
  if (!plan.union_branches.empty() || plan.at_time) return std::nullopt;
  if (auto hop = null_hop(plan, *in.names)) {
    if (!edges_ascend) return std::nullopt;
    // The optional part as the pipeline's optional hop: its names are null
    // on the rows it misses. Where the catalog lacks one of its names the
    // pipeline cannot walk it, and it matches nothing on any row.
    // With several parts, each part the catalog knows is tried as the
    // walked one: the others must match nothing.
    for (std::size_t i = 0; i < hop->known_parts; ++i) {
      auto part = i == 0 ? hop : null_hop(plan, *in.names, i);
      if (!part) break;
      auto optional = QV_TRY(run_path_mutation(part->plan, in, &*part));
      if (optional) return optional;
    }
    return run_mutation(hop->writes, in, nullptr, &*hop);
  }
  return run_mutation(plan, in, nullptr);
}

namespace {

// The mutation program attached to the selection's pipeline request: one
// filter obligation per native filter stage (their stages into `stages`),
// sealed under its continuation and checked before it runs. False leaves the
// statement to the host.
types::Result<bool> attach_mutation(execution::ResidentNodePipelineRequest& request, std::uint64_t bound,
                                    ResidentMutationProgram& program,
                                    std::vector<execution::ResidentMutationFilterStage>& stages) {
  // The selection has no paging of its own: the compiler's limit past the
  // row budget only detects an overlong answer, which `bound` now caps.
  request.max_output_rows = bound;
  request.limit = execution::kResidentNoLimit;
  stages = QV_TRY(request.mutation_filter_stages());
  program.filter_obligations.resize(stages.size());
  execution::node_mutation::number_mutation_obligations(program);
  request.mutation = program;
  if (program.continuation) {
    QV_CHECK(request.seal_mutation_pipeline());
    program = *request.mutation;
  }
  auto valid = request.validate_mutation();
  if (!valid) {
    if (leaves_to_host(valid.error())) return false;
    return types::fail(std::move(valid.error()));
  }
  return true;
}

// Takes the labels the catalog does not know out of the MATCH's start node;
// true where there was one.
bool strip_unknown_labels(op::Match& match, const graph::NameCatalog& names) {
  auto& labels = match.pattern.start.labels;
  if (std::erase_if(labels, [&](const std::string& l) { return !l.empty() && !names.label_id(l); }) == 0) return false;
  // A scan of such a label is no scan the pipeline can run.
  match.access_path.node = access::Unplanned{};
  return true;
}

// Where the writes are among the operators: MATCH, its filters, then SET
// and REMOVE clauses (`first_write` to `end`), then nothing (`write_only`)
// or a RETURN tail the continuation carries. None without a write, or where
// a declared temporal property would be written as a sample (the host's).
struct WriteSpan {
  std::size_t first_write = 0;
  std::size_t end = 0;
  bool write_only = false;
};
// `from` is the first operator after the MATCH part.
std::optional<WriteSpan> write_span(const std::vector<PhysicalOperator>& ops, const ResidentInputs& in,
                                    std::size_t from = 1) {
  std::size_t k = from;
  while (k < ops.size() && (ops[k].get<op::Filter>() || ops[k].get<op::CardinalityCheckpoint>())) ++k;
  const std::size_t first_write = k;
  while (k < ops.size() && (ops[k].get<op::Set>() || ops[k].get<op::Remove>())) ++k;
  if (k == first_write || (in.temporal_store && !in.temporal_store->declarations().empty())) return std::nullopt;
  const bool write_only = k == ops.size() || (k + 1 == ops.size() && ops[k].get<op::Finish>());
  return WriteSpan{first_write, k, write_only};
}

// Bounds the program by the rows its selection may yield (each reading
// `reads_per_row` entities at most) and stamps its continuation with the
// image it reads; false where a bound passes the records' widths.
bool bound_program(ResidentMutationProgram& program, const execution::CpuResident& resident, std::uint64_t rows,
                   std::uint64_t reads_per_row) {
  std::uint64_t intents = 0, reads = 0;
  if (rows > 0xFFFFFFFFu || __builtin_mul_overflow(rows, program.commands.size(), &intents) || intents > 0xFFFFFFFFu ||
      __builtin_mul_overflow(rows, reads_per_row, &reads))
    return false;
  program.max_intents = intents;
  if (program.continuation) {
    // Every row, or the one row of a sum or count.
    auto& c = *program.continuation;
    c.expected_bookmark = resident.bookmark;
    c.expected_graph_revision = resident.graph_revision;
    c.expected_layout_version = resident.layout_version;
    c.maximum_read_dependencies = reads;
    c.maximum_output_rows = std::max<std::uint64_t>(rows, 1);
    c.maximum_output_cells = c.maximum_output_rows * c.outputs.size();
  }
  return true;
}

// A selection run that carried the program: none where it left the
// statement to the host, corrupt where it answered without the program.
types::Result<std::optional<execution::ResidentNodePipelineResult>> carried_program(
    types::Result<std::optional<execution::ResidentNodePipelineResult>> ran) {
  using Out = std::optional<execution::ResidentNodePipelineResult>;
  if (!ran) {
    if (leaves_to_host(ran.error())) return Out();
    return types::fail(std::move(ran.error()));
  }
  if (*ran && !(*ran)->mutation)
    return types::fail(types::ErrorCode::CorruptStorage, "resident node pipeline result omitted its mutation result");
  return std::move(*ran);
}

// The relationships and nodes the host's walk of the optional part reads
// from every n its MATCH and filters keep (the reached nodes before their
// own tests); none where the part may match on some row after all, or
// where the walk is not this backend's to run.
types::Result<std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>> null_part_reads(
    const OptionalPart& hop, const PhysicalPlan& plan, std::size_t first_write, const ResidentInputs& in,
    const execution::ExecutionBackend& cpu) {
  using Out = std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>;
  const std::string relationship = " walked relationship";
  const std::string node = " reached node";
  // The MATCH and its filters, extended by the hop.
  const auto walk =
      [&](const PatternStep& step) -> types::Result<std::optional<execution::ResidentNodePipelineResult>> {
    std::vector<PhysicalOperator> operators(plan.operators.begin(),
                                            plan.operators.begin() + static_cast<std::ptrdiff_t>(first_write));
    auto& match = std::get<op::Match>(operators[0].node);
    match.pattern.steps = {step};
    auto ran = run_path_selection(read_plan_of(plan, std::move(operators), {relationship, node}), in, cpu, {});
    if (!ran) {
      if (leaves_to_host(ran.error())) return std::optional<execution::ResidentNodePipelineResult>();
      return types::fail(std::move(ran.error()));
    }
    return std::move(*ran);
  };
  PatternStep step = hop.hop.pattern.steps[0];
  step.relationship.variable = relationship;
  step.node.variable = node;
  if (!hop.empty_by_names) {
    auto full = QV_TRY(walk(step));
    if (!full || !full->end_rows.empty()) return Out();
  }
  // A walk of types the catalog does not know reads nothing.
  step.relationship = hop.walked.relationship;
  step.relationship.variable = relationship;
  auto& types = step.relationship.types;
  const bool typed = !types.empty();
  std::erase_if(types, [&](const std::string& t) { return !in.names->relationship_type_id(t); });
  if (typed && types.empty()) return Out(std::in_place);
  step.node = NodePattern{};
  step.node.variable = node;
  auto walked = QV_TRY(walk(step));
  if (!walked || walked->final_relationship_rows.size() != walked->end_rows.size()) return Out();
  return Out(std::in_place, std::move(walked->final_relationship_rows), std::move(walked->end_rows));
}

// Those reads for every OPTIONAL MATCH part, each of which matches nothing.
types::Result<std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>>> null_hop_reads(
    const NullHop& hop, const PhysicalPlan& plan, std::size_t first_write, const ResidentInputs& in,
    const execution::ExecutionBackend& cpu) {
  auto out = QV_TRY(null_part_reads(hop, plan, first_write, in, cpu));
  for (const auto& part : hop.others) {
    if (!out) break;
    auto more = QV_TRY(null_part_reads(part, plan, first_write, in, cpu));
    if (!more) return more;
    out->first.insert(out->first.end(), more->first.begin(), more->first.end());
    out->second.insert(out->second.end(), more->second.begin(), more->second.end());
  }
  return out;
}

types::Result<std::optional<ResidentWriteOutput>> run_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                               const CollectedSet* collected, const NullHop* null_hop) {
  using None = std::optional<ResidentWriteOutput>;
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time || ops.empty()) return None();
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || !match->pattern.steps.empty() || match->pattern.variable ||
      !match->pattern.start.variable)
    return None();
  const std::string& variable = *match->pattern.start.variable;
  const auto span = write_span(ops, in);
  if (!span) return None();
  const auto [first_write, k, write_only] = *span;

  Builder builder(variable, *in.names, *in.parameters);
  std::vector<PhysicalOperator> tail(ops.begin() + static_cast<std::ptrdiff_t>(k), ops.end());
  if (null_hop) {
    if (!read_nulls_as_null(tail, null_hop->nulls)) return None();
    for (const auto& name : null_hop->nulls) builder.bind_null(name);
  }
  // The clause of each command, which the publisher lays the intents by.
  std::vector<std::size_t> clause_of;
  for (std::size_t i = first_write; i < k; ++i) {
    if (!builder.clause(ops[i])) return None();
    clause_of.resize(builder.commands(), i - first_write);
  }
  // Every item on a null name is left out; a program keeps at least one
  // command, so with nothing left the host answers.
  if (builder.commands() == 0) return None();
  if (collected) {
    if (!write_only ||
        !builder.collected_continuation(collected->written_column, collected->read_column, collected->read_first))
      return None();
  } else if (!write_only && !builder.continuation(tail)) {
    return None();
  }
  if (builder.full() || builder.removes_a_name_it_declares()) return None();
  if (builder.writes_maps() && !builder.value_program_value()) return None();
  const std::optional<execution::ResidentQuantifierValue> returned = builder.value_program_value();
  std::optional<execution::ResidentQuantifierProgram> computed = builder.computed_projection();
  auto program = std::make_shared<ResidentMutationProgram>(builder.take());
  // A row's node is no other row's: the run meets a row's commands together,
  // which gives what the host's clause order gives.
  for (std::size_t c = 0; c < program->commands.size(); ++c) {
    if (clause_of[c] > 65535) return None();
    program->commands[c].clause = static_cast<std::uint16_t>(clause_of[c]);
  }
  execution::node_mutation::number_mutation_obligations(*program);
  program->execution = fresh_execution_id();

  // The selection is the MATCH and its filters returning the variable, as a
  // read of its own.
  PhysicalPlan selection = plan;
  selection.route_memo = std::make_shared<PlanRouteMemo>();
  selection.read_only = true;
  selection.operators.resize(first_write);
  // A label the catalog does not know is on no node: the MATCH selects
  // nothing, which the pipeline shows as a scan of the label the catalog
  // would assign next (no node carries it yet).
  const bool unknown_label = strip_unknown_labels(std::get<op::Match>(selection.operators[0].node), *in.names);
  const auto select_nothing = [&](execution::ResidentNodePipelineRequest& request) {
    if (!unknown_label) return;
    request.labels.push_back(types::LabelId(in.names->next_label()));
    std::sort(request.labels.begin(), request.labels.end(),
              [](types::LabelId a, types::LabelId b) { return a.value < b.value; });
  };
  {
    Projection projection;
    ProjectionItem item;
    item.expression.node = expr::Variable{variable};
    item.alias = variable;
    projection.items.push_back(std::move(item));
    selection.operators.push_back(op::Project{std::move(projection), false});
  }

  // Asked once the shape is this family's: pinning settles the image's held
  // changes.
  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  const execution::ExecutionBackend* cpu = backend;
  if (!cpu || !cpu->supports_native_node_mutation() || !owns_snapshot(*cpu, in)) return None();
  const auto resident = cpu->reference_image(in.project);
  if (!resident) return None();
  // The host files every node its MATCH yields as read, the ones its
  // filters then drop included; their count bounds what the filters select.
  PhysicalPlan scan = selection;
  scan.route_memo = std::make_shared<PlanRouteMemo>();
  scan.operators.erase(scan.operators.begin() + 1, scan.operators.end() - 1);
  auto candidates = QV_TRY(run_selection_pipeline(scan, in, *cpu, [&](execution::ResidentNodePipelineRequest& r) {
    select_nothing(r);
    return types::Result<bool>(true);
  }));
  if (!candidates) return None();
  std::vector<std::uint32_t> read = std::move(candidates->start_rows);
  const std::uint64_t bound = read.size();
  std::vector<std::uint32_t> read_relationships;
  if (null_hop) {
    auto walked = QV_TRY(null_hop_reads(*null_hop, plan, first_write, in, *cpu));
    if (!walked) return None();
    read.insert(read.end(), walked->second.begin(), walked->second.end());
    read_relationships = std::move(walked->first);
  }
  // Each row reads its node.
  if (!bound_program(*program, *resident, bound, 1)) return None();
  if (program->continuation) {
    auto& c = *program->continuation;
    if (returned) {
      execution::ResidentQuantifierProgram value;
      if (computed) {
        value = std::move(*computed);
      } else {
        execution::ResidentQuantifierStage stage;
        stage.kind = execution::ResidentQuantifierStage::Kind::Project;
        stage.bindings.push_back({0, execution::ResidentQuantifierExpression::of_literal(*returned)});
        value.slot_count = 1;
        value.stages = {std::move(stage)};
        value.outputs = {{c.outputs[0].name, 0}};
      }
      execution::ResidentQuantifierGeneration generation;
      generation.project = in.project;
      generation.bookmark = c.expected_bookmark;
      generation.graph_revision = c.expected_graph_revision;
      generation.layout_version = c.expected_layout_version;
      auto built = execution::ResidentQuantifierProgramRequest::build_with_source(
          generation, fresh_execution_id(), execution::ResidentQuantifierUnitSource{}, std::move(value), 1,
          execution::kQuantifierMaxListItems, 0);
      // A document past the program's bounds is the host's to return.
      if (!built) return None();
      c.value_program = std::move(*built);
    }
    if (collected) {
      // The read as a sealed program over the same MATCH part, on the
      // image the writes are compiled against.
      ResidentInputs read_in = in;
      read_in.row_budget = UINT64_MAX;
      auto compiled = QV_TRY(compile_segmented_graph_program(collected->read, read_in, *resident));
      if (!compiled || compiled->columns.size() != 1) return None();
      auto& request = compiled->request;
      if (request.project != in.project || request.expected_bookmark != c.expected_bookmark ||
          request.expected_graph_revision != c.expected_graph_revision ||
          request.expected_layout_version != c.expected_layout_version)
        return None();
      c.segmented_value_program = std::move(request);
    }
  }

  // The selection runs as a node pipeline that carries the program.
  std::vector<execution::ResidentMutationFilterStage> stages;
  const auto attach = [&](execution::ResidentNodePipelineRequest& request) {
    select_nothing(request);
    return attach_mutation(request, bound, *program, stages);
  };
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = QV_TRY(carried_program(run_selection_pipeline(selection, in, *cpu, attach)));
  if (!ran) return None();
  std::vector<std::uint32_t>& selected = ran->start_rows;
  auto raw = std::move(*ran->mutation);
  // The stable id of each selected node, as the statement's graph has it.
  GraphReadView view(*in.graph);
  std::vector<std::uint64_t> targets;
  targets.reserve(selected.size());
  for (std::uint32_t row : selected) {
    auto node = view.node_dense(row);
    if (!node) return types::fail(types::ErrorCode::CorruptStorage, "resident mutation selected a missing node");
    targets.push_back(node->id().value);
  }
  ResidentWriteOutput out;
  out.mutation_result = QV_TRY(execution::node_mutation::ResidentMutationProgramResult::validate_for_publication(
      std::move(raw), *program, stages.size(), targets, execution::ResidentDeviceCompletion::CpuReference));
  QV_CHECK(execution::node_mutation::validate_mutation_filter_receipts(*program, stages, out.mutation_result.receipts,
                                                                       targets.size()));
  if (collected && collected->listed) {
    // collect() skips a node without the property, which the host's list
    // holds as null: such a list is the host's to build.
    if (!out.mutation_result.completion) return None();
    for (const auto& column : out.mutation_result.completion->columns)
      for (const auto& v : column.computed_values)
        if (column.computed == 1 &&
            (v.kind != execution::ResidentQuantifierValue::Kind::List || v.items.size() != selected.size()))
          return None();
  }
  out.mutation = std::move(program);
  out.selected = std::move(selected);
  out.read = std::move(read);
  out.read_relationships = std::move(read_relationships);
  return std::optional<ResidentWriteOutput>(std::move(out));
}

// A node pipeline over a path, run on the pinned CPU backend with `prepare`
// attaching the write first; none where the basic compiler or the backend
// leaves the plan to the host.
types::Result<std::optional<execution::ResidentNodePipelineResult>> run_path_selection(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ExecutionBackend& backend,
    const std::function<types::Result<bool>(execution::ResidentNodePipelineRequest&)>& prepare, bool optional_hop) {
  using Out = std::optional<execution::ResidentNodePipelineResult>;
  // The pipeline's own row budget must not cut the path's rows short.
  if (in.row_budget < 4294967295ull || !backend.supports_native_node_pipeline()) return Out();
  auto compiled = QV_TRY(compile(plan, compile_inputs(in)));
  if (!compiled || compiled->temporal || compiled->group || !compiled->additional_groups.empty()) return Out();
  auto& request = compiled->pipeline;
  if (request.correlated_optional || request.initial_optional) return Out();
  for (const auto* hop : request.hops())
    if (hop->optional && !optional_hop) return Out();
  if (!store_serves(*compiled, *in.graph)) return Out();
  if (prepare && !QV_TRY(prepare(request))) return Out();
  auto ran = backend.execute_node_pipeline(request, in.execution->cancellation);
  if (!ran && ran.error().code() == types::ErrorCode::GpuAdmissionFailure) return Out();
  auto result = QV_TRY(std::move(ran));
  QV_CHECK(execution::validate_node_pipeline_result(request, result));
  QV_CHECK(types::check_execution(*in.execution));
  return Out(std::move(result));
}

PhysicalPlan read_plan_of(const PhysicalPlan& plan, std::vector<PhysicalOperator> operators,
                          const std::vector<std::string>& returned) {
  PhysicalPlan out = plan;
  out.route_memo = std::make_shared<PlanRouteMemo>();
  out.read_only = true;
  out.operators = std::move(operators);
  Projection projection;
  for (const auto& name : returned) {
    ProjectionItem item;
    item.expression.node = expr::Variable{name};
    item.alias = name;
    projection.items.push_back(std::move(item));
  }
  out.operators.push_back(op::Project{std::move(projection), false});
  return out;
}

// SET and REMOVE along a matched path: `MATCH (a ...)-[r ...]->(b ...) ...
// [WHERE ...]` and SET or REMOVE clauses whose items write and read any of
// the path's variables, then nothing or a RETURN tail. With `optional`, the
// path is `MATCH (n ...) [WHERE ...] OPTIONAL MATCH (n)-[r ...]-(m ...)`:
// the pipeline's optional hop, r and m null on the rows it misses.
types::Result<std::optional<ResidentWriteOutput>> run_path_mutation(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                    const NullHop* optional) {
  using None = std::optional<ResidentWriteOutput>;
  const auto& ops = plan.operators;
  if (!plan.union_branches.empty() || plan.at_time || ops.empty()) return None();
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || match->pattern.variable || !match->pattern.start.variable) return None();
  Pattern pattern = match->pattern;
  if (optional) pattern.steps = optional->hop.pattern.steps;
  if (!(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships) return None();
  // Each binding of a row is one bit of the executor's row mask.
  const std::size_t hops = pattern.steps.size();
  if (hops == 0 || 2 * hops + 1 > 64) return None();
  // The path's variables, each once, and their bindings.
  std::vector<std::pair<std::string, ResidentEntityBinding>> bindings;
  const auto add = [&](const std::optional<std::string>& name, ResidentEntityBinding binding) {
    if (!name) return true;
    for (const auto& [n, b] : bindings)
      if (n == *name) {
        // A node named again closes a loop (`(a)-[r]->(a)`): the pipeline
        // keeps the paths whose step ends where it began, and the name
        // keeps its first binding. The selection declines other repeats.
        return binding.kind == ResidentEntityBinding::Kind::Node && b.kind == ResidentEntityBinding::Kind::Node;
      }
    bindings.emplace_back(*name, binding);
    return true;
  };
  add(pattern.start.variable, ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start()));
  for (std::size_t i = 0; i < hops; ++i) {
    const auto& step = pattern.steps[i];
    if (step.relationship.variable_length) return None();
    const auto node = i + 1 < hops ? execution::ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(i))
                                   : execution::ResidentNodeBinding::end();
    if (!add(step.relationship.variable, ResidentEntityBinding::relationship(static_cast<std::uint16_t>(i))) ||
        !add(step.node.variable, ResidentEntityBinding::of_node(node)))
      return None();
  }
  const auto span = write_span(ops, in, optional ? optional->at + 1 : 1);
  if (!span) return None();
  const auto [first_write, k, write_only] = *span;

  Builder builder(*pattern.start.variable, *in.names, *in.parameters);
  for (std::size_t i = 1; i < bindings.size(); ++i) builder.bind(bindings[i].first, bindings[i].second);
  std::vector<PhysicalOperator> tail(ops.begin() + static_cast<std::ptrdiff_t>(k), ops.end());
  if (optional) {
    builder.nullable(ResidentEntityBinding::relationship(0));
    builder.nullable(ResidentEntityBinding::of_node(execution::ResidentNodeBinding::end()));
    // The other OPTIONAL MATCH parts match nothing (checked below): their
    // names are null on every row.
    for (const auto& name : optional->other_nulls) {
      if (std::any_of(bindings.begin(), bindings.end(), [&](const auto& b) { return b.first == name; })) return None();
      builder.bind_null(name);
    }
    if (!read_nulls_as_null(tail, optional->other_nulls)) return None();
  }
  // The clause each command belongs to: the host runs a clause over every
  // row before the next, the program a row's commands together.
  std::vector<std::size_t> clause_of;
  for (std::size_t i = first_write; i < k; ++i) {
    if (!builder.clause(ops[i])) return None();
    clause_of.resize(builder.commands(), i - first_write);
  }
  if (builder.commands() == 0) return None();
  if (!write_only && !builder.continuation(tail)) return None();
  // A map is resident only under the one RETURN that a value program
  // answers, which a path does not carry; a list under a tail that does not
  // read it back.
  if (builder.full() || builder.removes_a_name_it_declares() || builder.writes_maps() || builder.value_program_value())
    return None();
  auto program = std::make_shared<ResidentMutationProgram>(builder.take());
  // One entity may be met on several rows: the run meets the commands
  // clause by clause, each over every row, as the host does.
  for (std::size_t c = 0; c < program->commands.size(); ++c) {
    if (clause_of[c] > 65535) return None();
    program->commands[c].clause = static_cast<std::uint16_t>(clause_of[c]);
  }
  execution::node_mutation::number_mutation_obligations(*program);
  program->execution = fresh_execution_id();

  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  const execution::ExecutionBackend* cpu = backend;
  if (!cpu || !cpu->supports_native_node_mutation() || !owns_snapshot(*cpu, in)) return None();
  const auto resident = cpu->reference_image(in.project);
  if (!resident) return None();

  // The host's reads: the start nodes its MATCH yields, then at each hop,
  // from every path that reached it, the relationships it walks and the
  // nodes they lead to, before those nodes' own tests. Names for the
  // unnamed parts of each such prefix.
  const auto fresh = [&](const std::string& name) {
    for (const auto& [n, b] : bindings)
      if (n == name) return false;
    return true;
  };
  std::vector<std::uint32_t> read_nodes, read_relationships;
  {
    op::Match start = *match;
    start.pattern.steps.clear();
    std::vector<PhysicalOperator> operators;
    operators.push_back(std::move(start));
    auto candidates =
        QV_TRY(select_start_nodes(read_plan_of(plan, std::move(operators), {*pattern.start.variable}), in, *cpu));
    if (!candidates) return None();
    read_nodes = std::move(*candidates);
  }
  // The optional part walks from every n the MATCH and its filters keep,
  // and each n it misses is one row more.
  std::uint64_t bound = optional ? read_nodes.size() : 0;
  for (std::size_t i = 0; i < hops; ++i) {
    op::Match prefix = *match;
    prefix.pattern.steps = pattern.steps;
    if (optional) prefix.pattern.steps = {optional->walked};
    prefix.pattern.steps.resize(i + 1);
    auto& step = prefix.pattern.steps[i];
    const std::string relationship = step.relationship.variable.value_or(" walked relationship");
    const std::string node = " reached node";
    if (!fresh(node) || (!step.relationship.variable && !fresh(relationship))) return None();
    step.relationship.variable = relationship;
    step.node = NodePattern{};
    step.node.variable = node;
    std::vector<PhysicalOperator> operators;
    operators.push_back(std::move(prefix));
    if (optional)
      for (std::size_t j = 1; j < optional->at; ++j) operators.push_back(ops[j]);
    auto walked = run_path_selection(read_plan_of(plan, std::move(operators), {relationship, node}), in, *cpu, {});
    if (!walked) {
      if (leaves_to_host(walked.error())) return None();
      return types::fail(std::move(walked.error()));
    }
    if (!*walked || (*walked)->final_relationship_rows.size() != (*walked)->end_rows.size()) return None();
    read_relationships.insert(read_relationships.end(), (*walked)->final_relationship_rows.begin(),
                              (*walked)->final_relationship_rows.end());
    read_nodes.insert(read_nodes.end(), (*walked)->end_rows.begin(), (*walked)->end_rows.end());
    // Every path the full pattern matches extends a walk of its last hop.
    if (i + 1 == hops && __builtin_add_overflow(bound, (*walked)->end_rows.size(), &bound)) return None();
  }
  // The host walks every other part from every n the filters keep, which
  // must find nothing.
  if (optional)
    for (const auto& part : optional->others) {
      auto walked = QV_TRY(null_part_reads(part, plan, optional->at, in, *cpu));
      if (!walked) return None();
      read_relationships.insert(read_relationships.end(), walked->first.begin(), walked->first.end());
      read_nodes.insert(read_nodes.end(), walked->second.begin(), walked->second.end());
    }
  // Every row may read each of its entities.
  if (!bound_program(*program, *resident, bound, 2 * hops + 1)) return None();

  std::vector<std::string> named;
  for (const auto& [n, b] : bindings) named.push_back(n);
  std::vector<PhysicalOperator> operators(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(first_write));
  const PhysicalPlan selection = read_plan_of(plan, std::move(operators), named);
  std::vector<execution::ResidentMutationFilterStage> stages;
  const auto attach = [&](execution::ResidentNodePipelineRequest& request) {
    return attach_mutation(request, bound, *program, stages);
  };
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = QV_TRY(carried_program(run_path_selection(selection, in, *cpu, attach, optional != nullptr)));
  if (!ran) return None();
  auto& result = *ran;

  // The stable id of every bound entity, live in the statement's graph.
  GraphReadView view(*in.graph);
  execution::node_mutation::ResidentMutationTargets targets;
  const auto node_ids = [&](const std::vector<std::uint32_t>& column) -> types::Result<void> {
    auto& ids = targets.nodes.emplace_back();
    ids.reserve(column.size());
    for (std::uint32_t row : column) {
      if (optional && row == execution::kResidentNullRow) {
        ids.push_back(execution::node_mutation::kResidentMutationNoTarget);
        continue;
      }
      auto n = view.node_dense(row);
      if (!n || !plan.visible_layers.contains(n->layer()))
        return types::fail(types::ErrorCode::CorruptStorage, "resident mutation selected a missing node");
      ids.push_back(n->id().value);
    }
    return {};
  };
  const auto edge_ids = [&](const std::vector<std::uint32_t>& column) -> types::Result<void> {
    auto& ids = targets.relationships.emplace_back();
    ids.reserve(column.size());
    for (std::uint32_t row : column) {
      if (optional && row == execution::kResidentNullRow) {
        ids.push_back(execution::node_mutation::kResidentMutationNoTarget);
        continue;
      }
      auto e = view.edge_dense(row);
      if (!e) return types::fail(types::ErrorCode::CorruptStorage, "resident mutation selected a missing relationship");
      ids.push_back(e->id().value);
    }
    return {};
  };
  QV_CHECK(node_ids(result.start_rows));
  for (const auto& column : result.intermediate_rows) QV_CHECK(node_ids(column));
  QV_CHECK(node_ids(result.end_rows));
  for (const auto& column : result.relationship_rows) QV_CHECK(edge_ids(column));
  QV_CHECK(edge_ids(result.final_relationship_rows));
  if (targets.nodes.size() != hops + 1 || targets.relationships.size() != hops) return None();

  ResidentWriteOutput out;
  out.mutation_result = QV_TRY(
      execution::node_mutation::validate_mutation_result(std::move(*result.mutation), *program, stages.size(), targets,
                                                         execution::ResidentDeviceCompletion::CpuReference));
  QV_CHECK(execution::node_mutation::validate_mutation_filter_receipts(*program, stages, out.mutation_result.receipts,
                                                                       targets.rows()));
  out.mutation = std::move(program);
  out.selected = std::move(result.start_rows);
  out.read = std::move(read_nodes);
  out.read_relationships = std::move(read_relationships);
  return std::optional<ResidentWriteOutput>(std::move(out));
}

}  // namespace

}  // namespace qv::cypher::resident
