#include "execution/backend/resident_pipeline_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "types/value_serialization.h"

namespace qv::execution {
namespace {

namespace nm = node_mutation;

class Text {
 public:
  std::string take() { return std::move(out_); }
  void leaf(std::string_view s) { out_ += s; }

  // `Name {` … `}`; `fields` writes the fields with `field`.
  template <typename F>
  void record(std::string_view name, F&& fields) {
    out_ += name;
    out_ += " {\n";
    ++depth_;
    fields();
    --depth_;
    indent();
    out_ += '}';
  }
  template <typename T>
  void field(std::string_view name, const T& value);
  template <typename T>
  void list(const std::vector<T>& items);
  template <typename T>
  void optional(const std::optional<T>& value);

 private:
  void indent() { out_.append(4 * depth_, ' '); }

  std::string out_;
  std::size_t depth_ = 0;
};

// Leaves.
void put(Text& t, bool v) { t.leaf(v ? "true" : "false"); }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void put(Text& t, T v) {
  t.leaf(fmt::format("{}", v));
}
void put(Text& t, const std::string& s) {
  // Quoted and escaped, so that no text can pass for the structure around it.
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      q += fmt::format("\\x{:02x}", c);
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  t.leaf(q);
}
void put(Text& t, const types::ProjectId& v) { t.leaf(fmt::format("ProjectId({})", v.to_string())); }
template <typename Tag>
void put(Text& t, const types::NumericId<Tag>& v) {
  t.leaf(v.debug());
}
void put(Text& t, const types::LayerMask& v) { t.leaf(fmt::format("LayerMask({:#04x})", v.bits)); }
void put(Text& t, const types::Bookmark& v) {
  t.record("Bookmark", [&] {
    t.field("term", v.term);
    t.field("index", v.index);
  });
}
void put(Text& t, const std::array<std::uint8_t, 32>& v) {
  std::string hex;
  for (std::uint8_t b : v) hex += fmt::format("{:02x}", b);
  t.leaf(hex);
}
void put(Text& t, const types::ScalarValue& v) {
  using K = types::ValueKind;
  switch (v.kind()) {
    case K::Null: t.leaf("Null"); return;
    case K::Boolean: t.leaf(v.as_boolean() ? "Boolean(true)" : "Boolean(false)"); return;
    case K::Integer: t.leaf(fmt::format("Integer({})", v.as_integer())); return;
    case K::Float: t.leaf(fmt::format("Float({:#018x})", std::bit_cast<std::uint64_t>(v.as_float()))); return;
    case K::String: {
      t.leaf("String(");
      put(t, std::string(v.as_string().view()));
      t.leaf(")");
      return;
    }
    default: break;
  }
  // Every other kind by its canonical encoding.
  std::vector<std::uint8_t> bytes;
  std::string hex;
  if (types::serialize(bytes, v)) {
    for (std::uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  } else {
    hex = "unencodable";
  }
  t.leaf(fmt::format("{}({})", types::value_kind_name(v.kind()), hex));
}
// A computed value by its structural digest (kind, payload, items, entries).
void put(Text& t, const ResidentQuantifierValue& v) {
  t.leaf("QuantifierValue(");
  put(t, v.structural_hash());
  t.leaf(")");
}
void put(Text& t, CompareOp v) {
  static constexpr std::array<std::string_view, 6> kNames = {"Eq",          "NotEq",   "Less",
                                                             "LessOrEqual", "Greater", "GreaterOrEqual"};
  const auto i = static_cast<std::size_t>(v);
  t.leaf(i < kNames.size() ? kNames[i] : fmt::format("CompareOp({})", i));
}
void put(Text& t, ResidentDirection v) { t.leaf(debug_string(v)); }
void put(Text& t, ResidentObligationKind v) { t.leaf(debug_string(v)); }
void put(Text& t, ResidentDeviceCompletion v) { t.leaf(debug_string(v)); }
void put(Text& t, ResidentGroupAggregate v) { t.leaf(fmt::format("ResidentGroupAggregate({})", static_cast<int>(v))); }
void put(Text& t, types::EntityKind v) { t.leaf(fmt::format("EntityKind({})", static_cast<int>(v))); }
void put(Text& t, types::Layer v) { t.leaf(fmt::format("Layer({})", static_cast<int>(v))); }
template <typename E>
  requires std::is_enum_v<E>
void put_kind(Text& t, std::string_view type, E v) {
  t.leaf(fmt::format("{}({})", type, static_cast<int>(v)));
}

// Records shared by every family.
void put(Text& t, const ResidentNodeBinding& v) {
  switch (v.kind) {
    case ResidentNodeBinding::Kind::Start: t.leaf("Start"); return;
    case ResidentNodeBinding::Kind::End: t.leaf("End"); return;
    case ResidentNodeBinding::Kind::Intermediate: t.leaf(fmt::format("Intermediate({})", v.index)); return;
  }
  t.leaf(fmt::format("ResidentNodeBinding({})", static_cast<int>(v.kind)));
}
void put(Text& t, const ResidentEntityBinding& v) {
  if (v.kind == ResidentEntityBinding::Kind::Relationship) {
    t.leaf(fmt::format("Relationship({})", v.hop));
    return;
  }
  t.leaf("Node(");
  put(t, v.node);
  t.leaf(")");
}
void put(Text& t, const ResidentExecutionId& v) {
  t.record("ResidentExecutionId", [&] {
    t.field("high", v.high);
    t.field("low", v.low);
  });
}
void put(Text& t, const ResidentObligationScope& v) {
  t.record("ResidentObligationScope", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("index", v.index);
  });
}
void put(Text& t, const ResidentExecutionObligation& v) {
  t.record("ResidentExecutionObligation", [&] {
    t.field("id", v.id);
    t.field("kind", v.kind);
    t.field("scope", v.scope);
  });
}
void put(Text& t, const ResidentExecutionReceipt& v) {
  t.record("ResidentExecutionReceipt", [&] {
    t.field("execution", v.execution);
    t.field("obligation", v.obligation);
    t.field("input_cardinality", v.input_cardinality);
    t.field("output_cardinality", v.output_cardinality);
    t.field("completion", v.completion);
  });
}
void put(Text& t, const ResidentI64Predicate& v) {
  t.record("ResidentI64Predicate", [&] {
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("operation", v.operation);
    t.field("operand", v.operand);
  });
}
void put(Text& t, const ResidentRelationshipPredicate& v) {
  t.record("ResidentRelationshipPredicate", [&] {
    t.field("property", v.property);
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("integer", v.integer);
    t.field("float_bits", v.float_bits);
    t.field("boolean", v.boolean);
    t.field("text", v.text);
  });
}
void put(Text& t, const ResidentExpansion& v) {
  t.record("ResidentExpansion", [&] {
    t.field("direction", v.direction);
    t.field("relationship_types", v.relationship_types);
    t.field("end_labels", v.end_labels);
    t.field("end_equals_start", v.end_equals_start);
    t.field("optional", v.optional);
    t.field("end_predicates", v.end_predicates);
    t.field("relationship_predicates", v.relationship_predicates);
  });
}
void put(Text& t, const ResidentCorrelatedOptionalExpansion& v) {
  t.record("ResidentCorrelatedOptionalExpansion", [&] {
    t.field("source", v.source);
    t.field("target", v.target);
    t.field("expansion", v.expansion);
  });
}
void put(Text& t, const ResidentStringPredicateOperation& v) {
  switch (v.kind) {
    case ResidentStringPredicateOperation::Kind::Compare:
      t.leaf("Compare(");
      put(t, v.op);
      t.leaf(")");
      return;
    case ResidentStringPredicateOperation::Kind::StartsWith: t.leaf("StartsWith"); return;
    case ResidentStringPredicateOperation::Kind::EndsWith: t.leaf("EndsWith"); return;
    case ResidentStringPredicateOperation::Kind::Contains: t.leaf("Contains"); return;
  }
  put_kind(t, "ResidentStringPredicateOperation", v.kind);
}
void put(Text& t, const ResidentFilterConstant& v) {
  t.record("ResidentFilterConstant", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("boolean", v.boolean);
    t.field("integer", v.integer);
    t.field("float_bits", v.float_bits);
    t.field("text", v.text);
  });
}
void put(Text& t, const ResidentFilterStep& v) {
  t.record("ResidentFilterStep", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("operation", v.operation);
    t.field("constants", v.constants);
    t.field("count", v.count);
    t.field("documents", v.documents);
  });
}
void put(Text& t, const ResidentPropertyFilterInstruction& v) {
  using I = ResidentPropertyFilterInstruction;
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, I::IsNull>) {
          t.record("IsNull", [&] {
            t.field("binding", i.binding);
            t.field("property", i.property);
            t.field("negated", i.negated);
          });
        } else if constexpr (std::is_same_v<T, I::CompareString>) {
          t.record("CompareString", [&] {
            t.field("binding", i.binding);
            t.field("property", i.property);
            t.field("operation", i.operation);
            t.field("operand", i.operand);
          });
        } else if constexpr (std::is_same_v<T, I::CompareNumber>) {
          t.record("CompareNumber", [&] {
            t.field("binding", i.binding);
            t.field("property", i.property);
            t.field("operation", i.operation);
            t.field("operand_bits", i.operand_bits);
          });
        } else if constexpr (std::is_same_v<T, I::CompareBoolean>) {
          t.record("CompareBoolean", [&] {
            t.field("binding", i.binding);
            t.field("property", i.property);
            t.field("operation", i.operation);
            t.field("operand", i.operand);
          });
        } else if constexpr (std::is_same_v<T, I::Compute>) {
          t.record("Compute", [&] { t.field("steps", i.steps); });
        } else if constexpr (std::is_same_v<T, I::And>) {
          t.record("And", [&] {
            t.field("left", i.left);
            t.field("right", i.right);
          });
        } else if constexpr (std::is_same_v<T, I::Or>) {
          t.record("Or", [&] {
            t.field("left", i.left);
            t.field("right", i.right);
          });
        } else if constexpr (std::is_same_v<T, I::RelationshipIsNull>) {
          t.record("RelationshipIsNull", [&] {
            t.field("column", i.column);
            t.field("negated", i.negated);
          });
        } else if constexpr (std::is_same_v<T, I::RelationshipType>) {
          t.record("RelationshipType", [&] {
            t.field("column", i.column);
            t.field("types", i.types);
          });
        } else if constexpr (std::is_same_v<T, I::NodeLabels>) {
          t.record("NodeLabels", [&] {
            t.field("binding", i.binding);
            t.field("labels", i.labels);
          });
        } else {
          static_assert(std::is_same_v<T, I::Not>);
          t.record("Not", [&] { t.field("operand", i.operand); });
        }
      },
      v.instruction);
}
void put(Text& t, const ResidentPropertyFilterProgram& v) {
  t.record("ResidentPropertyFilterProgram", [&] {
    t.field("instructions", v.instructions);
    t.field("output", v.output);
  });
}
void put(Text& t, const ResidentValueMatrixValue& v) {
  using K = ResidentValueMatrixValue::Kind;
  switch (v.kind) {
    case K::Null: t.leaf("Null"); return;
    case K::Boolean: t.leaf(v.boolean ? "Boolean(true)" : "Boolean(false)"); return;
    case K::Integer: t.leaf(fmt::format("Integer({})", v.integer)); return;
    case K::Float: t.leaf(fmt::format("Float({:#018x})", v.float_bits)); return;
    case K::String:
      t.leaf("String(");
      put(t, v.text);
      t.leaf(")");
      return;
    case K::List:
      t.leaf("List(");
      t.list(v.list);
      t.leaf(")");
      return;
    case K::Map: t.leaf("Map"); return;
    case K::Node: t.leaf("Node"); return;
    case K::Relationship: t.leaf("Relationship"); return;
    case K::Path: t.leaf("Path"); return;
  }
  put_kind(t, "ResidentValueMatrixValue", v.kind);
}
void put(Text& t, const ResidentValueMatrixProgram& v) {
  t.record("ResidentValueMatrixProgram", [&] {
    t.field("values", v.values);
    t.field("comparison", v.comparison);
    t.field("exclude_same_index", v.exclude_same_index);
  });
}
void put(Text& t, const ResidentNodeOrder& v) {
  t.record("ResidentNodeOrder", [&] {
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("descending", v.descending);
    t.field("nulls_first", v.nulls_first);
  });
}
void put(Text& t, const ResidentI64Projection& v) {
  t.record("ResidentI64Projection", [&] {
    t.field("binding", v.binding);
    t.field("property", v.property);
  });
}
void put(Text& t, const ResidentPropertyNullProjection& v) {
  t.record("ResidentPropertyNullProjection", [&] {
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("negated", v.negated);
  });
}

// The mutation program a pipeline carries.
void put(Text& t, const nm::ResidentMutationValueInstruction& v) {
  t.record("ResidentMutationValueInstruction", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("constant", v.constant);
    t.field("binding", v.binding);
    t.field("property_name", v.property_name);
    t.field("property", v.property);
    t.field("left", v.left);
    t.field("right", v.right);
  });
}
void put(Text& t, const nm::ResidentMutationMapEntry& v) {
  t.record("ResidentMutationMapEntry", [&] {
    t.field("property_name", v.property_name);
    t.field("value", v.value);
  });
}
void put(Text& t, const nm::ResidentMutationOperation& v) {
  t.record("ResidentMutationOperation", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("target", v.target);
    t.field("property_name", v.property_name);
    t.field("value", v.value);
    t.field("entries", v.entries);
    t.field("labels", v.labels);
  });
}
void put(Text& t, const nm::ResidentMutationCommand& v) {
  t.record("ResidentMutationCommand", [&] {
    t.field("rhs_obligation", v.rhs_obligation);
    t.field("effect_obligation", v.effect_obligation);
    t.field("value_start", v.value_start);
    t.field("value_count", v.value_count);
    t.field("operation", v.operation);
    t.field("clause", v.clause);
  });
}
void put(Text& t, const nm::ResidentMutationPropertySource& v) {
  t.record("ResidentMutationPropertySource", [&] {
    t.field("binding", v.binding);
    t.field("property_name", v.property_name);
    t.field("property", v.property);
  });
}
void put(Text& t, const nm::ResidentMutationProjectionSource& v) {
  t.record("ResidentMutationProjectionSource", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("computed", v.computed);
  });
}
void put(Text& t, const nm::ResidentMutationPostStage& v) {
  t.record("ResidentMutationPostStage", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("columns", v.columns);
    t.field("source", v.source);
    t.field("binding", v.binding);
    t.field("divisor", v.divisor);
    t.field("operand", v.operand);
    t.field("rows", v.rows);
    t.field("computed", v.computed);
  });
}
// An expression by the digest of its structure: the same digest the
// quantifier programs are sealed with.
void put(Text& t, const nm::ResidentMutationRowValue& v) {
  t.record("ResidentMutationRowValue", [&] {
    t.field("reads", v.reads);
    types::Blake3 hasher;
    hash_quantifier_expression(hasher, v.expression);
    t.field("expression", hasher.digest<32>());
    t.field("slot_count", v.slot_count);
    t.field("list_capacity", v.list_capacity);
  });
}
void put(Text& t, const nm::ResidentMutationOutput& v) {
  t.record("ResidentMutationOutput", [&] {
    t.field("name", v.name);
    t.field("source", v.source);
  });
}
// A nested value program by its generation, bounds and the digest of the
// whole request, recomputed here so that a stale stored fingerprint cannot
// stand for a changed program; an invalid request shows its error instead.
void put(Text& t, const types::Result<std::array<std::uint8_t, 32>>& digest) {
  if (digest) {
    put(t, *digest);
  } else {
    t.leaf("Invalid(");
    put(t, digest.error().message());
    t.leaf(")");
  }
}
void put(Text& t, const ResidentQuantifierProgramRequest& v) {
  t.record("ResidentQuantifierProgramRequest", [&] {
    t.field("project", v.generation.project);
    t.field("bookmark", v.generation.bookmark);
    t.field("graph_revision", v.generation.graph_revision);
    t.field("layout_version", v.generation.layout_version);
    t.field("catalog_generation", v.generation.catalog_generation);
    t.field("execution", v.execution);
    t.field("max_rows", v.max_rows);
    t.field("max_list_items", v.max_list_items);
    t.field("random_seed", v.random_seed);
    t.field("fingerprint", v.fingerprint);
    t.field("digest", ResidentQuantifierProgramRequest::compute_fingerprint(v));
  });
}
void put(Text& t, const ResidentSegmentedAggregationRequest& v) {
  t.record("ResidentSegmentedAggregationRequest", [&] {
    t.field("project", v.project);
    t.field("expected_bookmark", v.expected_bookmark);
    t.field("expected_graph_revision", v.expected_graph_revision);
    t.field("expected_layout_version", v.expected_layout_version);
    t.field("execution", v.execution);
    t.field("maximum_output_groups", v.maximum_output_groups);
    t.field("maximum_output_cells", v.maximum_output_cells);
    t.field("maximum_output_arena_bytes", v.maximum_output_arena_bytes);
    t.field("digest", ResidentSegmentedAggregationRequest::fingerprint(v));
  });
}
void put(Text& t, const nm::ResidentMutationContinuation& v) {
  t.record("ResidentMutationContinuation", [&] {
    t.field("expected_bookmark", v.expected_bookmark);
    t.field("expected_graph_revision", v.expected_graph_revision);
    t.field("expected_layout_version", v.expected_layout_version);
    t.field("fingerprint", v.fingerprint);
    t.field("initial_dependency_predicates", v.initial_dependency_predicates);
    t.field("read_dependency_obligation", v.read_dependency_obligation);
    t.field("maximum_read_dependencies", v.maximum_read_dependencies);
    t.field("overlay_obligation", v.overlay_obligation);
    t.field("stage_obligations", v.stage_obligations);
    t.field("final_relation_obligation", v.final_relation_obligation);
    t.field("stages", v.stages);
    t.field("outputs", v.outputs);
    t.field("value_program", v.value_program);
    t.field("segmented_value_program", v.segmented_value_program);
    t.field("row_values", v.row_values);
    t.field("maximum_output_rows", v.maximum_output_rows);
    t.field("maximum_output_cells", v.maximum_output_cells);
    t.field("maximum_output_arena_bytes", v.maximum_output_arena_bytes);
  });
}
void put(Text& t, const nm::ResidentMutationProgram& v) {
  t.record("ResidentMutationProgram", [&] {
    t.field("execution", v.execution);
    t.field("selection_obligation", v.selection_obligation);
    t.field("filter_obligations", v.filter_obligations);
    t.field("expression_obligations", v.expression_obligations);
    t.field("property_names", v.property_names);
    t.field("property_tokens", v.property_tokens);
    t.field("label_names", v.label_names);
    t.field("label_tokens", v.label_tokens);
    t.field("values", v.values);
    t.field("commands", v.commands);
    t.field("null_target_items", v.null_target_items);
    t.field("max_intents", v.max_intents);
    t.field("continuation", v.continuation);
  });
}

// Its result.
void put(Text& t, const nm::ResidentMutationIntentAction::Entry& v) {
  t.record("Entry", [&] {
    t.field("property_name", v.property_name);
    t.field("value", v.value);
  });
}
void put(Text& t, const nm::ResidentMutationIntentAction& v) {
  t.record("ResidentMutationIntentAction", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("property_name", v.property_name);
    t.field("property", v.property);
    t.field("value", v.value);
    t.field("entries", v.entries);
    t.field("labels", v.labels);
  });
}
void put(Text& t, const nm::ResidentMutationIntent& v) {
  t.record("ResidentMutationIntent", [&] {
    t.field("action", v.action);
    t.field("row", v.row);
    t.field("command", v.command);
    t.field("relationship", v.relationship);
    t.field("effect", v.effect);
    t.field("target", v.target);
  });
}
void put(Text& t, const ResidentMutationReadDependency& v) {
  t.record("ResidentMutationReadDependency", [&] {
    t.field("kind", v.kind);
    t.field("row", v.row);
    t.field("layer", v.layer);
    t.field("revision", v.revision);
  });
}
void put(Text& t, const nm::ResidentMutationRelationColumn& v) {
  t.record("ResidentMutationRelationColumn", [&] {
    t.field("kind", static_cast<std::uint8_t>(v.kind));
    t.field("binding", v.binding);
    t.field("slots", v.slots);
    t.field("source", v.source);
    t.field("values", v.values);
    t.field("validity", v.validity);
    t.field("computed", v.computed);
    t.field("computed_values", v.computed_values);
  });
}
void put(Text& t, const nm::ResidentMutationPipelineCompletion& v) {
  t.record("ResidentMutationPipelineCompletion", [&] {
    t.field("bookmark", v.bookmark);
    t.field("graph_revision", v.graph_revision);
    t.field("layout_version", v.layout_version);
    t.field("completion", v.completion);
    t.field("read_set", v.read_set);
    t.field("row_count", v.row_count);
    t.field("arena_bytes", v.arena_bytes);
    t.field("columns", v.columns);
  });
}
void put(Text& t, const nm::ResidentMutationProgramResult& v) {
  t.record("ResidentMutationProgramResult", [&] {
    t.field("execution", v.execution);
    t.field("intents", v.intents);
    t.field("receipts", v.receipts);
    t.field("completion", v.completion);
  });
}

// The pipeline records.
void put(Text& t, const ResidentNodePipelineRequest& v) {
  t.record("ResidentNodePipelineRequest", [&] {
    t.field("project", v.project);
    t.field("labels", v.labels);
    t.field("layers", v.layers);
    t.field("initial_optional", v.initial_optional);
    t.field("expansion", v.expansion);
    t.field("continuations", v.continuations);
    t.field("correlated_optional", v.correlated_optional);
    t.field("relationship_null_filter", v.relationship_null_filter);
    t.field("predicates", v.predicates);
    t.field("property_filters", v.property_filters);
    t.field("start_property_filters", v.start_property_filters);
    t.field("value_matrix", v.value_matrix);
    t.field("mutation", v.mutation);
    t.field("orders", v.orders);
    t.field("offset", v.offset);
    t.field("limit", v.limit);
    t.field("integer_projections", v.integer_projections);
    t.field("property_null_projections", v.property_null_projections);
    t.field("max_output_rows", v.max_output_rows);
  });
}
void put(Text& t, const ResidentGroupKeyColumn& v) {
  t.record("ResidentGroupKeyColumn", [&] {
    t.field("key", v.key);
    t.field("string_key", v.string_key);
  });
}
void put(Text& t, const ResidentNodeGroupPipelineRequest& v) {
  t.record("ResidentNodeGroupPipelineRequest", [&] {
    t.field("pipeline", v.pipeline);
    t.field("key", v.key);
    t.field("value", v.value);
    t.field("max_output_rows", v.max_output_rows);
    t.field("aggregate", v.aggregate);
    t.field("square_root", v.square_root);
    t.field("distinct_relationships", v.distinct_relationships);
    t.field("string_key", v.string_key);
    t.field("float_value", v.float_value);
    t.field("distinct_values", v.distinct_values);
    t.field("string_value", v.string_value);
    // Printed only when present, so that one-key requests read as before.
    if (!v.further_keys.empty()) t.field("further_keys", v.further_keys);
  });
}
void put(Text& t, const ResidentI64Column& v) {
  t.record("ResidentI64Column", [&] {
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("values", v.values);
    t.field("valid", v.valid);
  });
}
void put(Text& t, const ResidentBooleanColumn& v) {
  t.record("ResidentBooleanColumn", [&] {
    t.field("binding", v.binding);
    t.field("property", v.property);
    t.field("negated", v.negated);
    t.field("values", v.values);
  });
}
void put(Text& t, const ResidentNodePipelineResult& v) {
  t.record("ResidentNodePipelineResult", [&] {
    t.field("start_rows", v.start_rows);
    t.field("intermediate_rows", v.intermediate_rows);
    t.field("relationship_rows", v.relationship_rows);
    t.field("final_relationship_rows", v.final_relationship_rows);
    t.field("end_rows", v.end_rows);
    t.field("integer_projections", v.integer_projections);
    t.field("property_null_projections", v.property_null_projections);
    t.field("value_matrix_left", v.value_matrix_left);
    t.field("value_matrix_right", v.value_matrix_right);
    t.field("mutation", v.mutation);
  });
}
void put(Text& t, const ResidentGroupKey& v) {
  t.record("ResidentGroupKey", [&] {
    t.field("key", v.key);
    t.field("text", v.text);
  });
}
void put(Text& t, const ResidentGroup& v) {
  t.record("ResidentGroup", [&] {
    t.field("key", v.key);
    t.field("value", v.value);
    t.field("rows", v.rows);
    t.field("text", v.text);
    if (!v.further_keys.empty()) t.field("further_keys", v.further_keys);
  });
}

// Lists and optionals, after every overload they may name.
template <typename T>
void put(Text& t, const std::vector<T>& v) {
  t.list(v);
}
template <typename T>
void put(Text& t, const std::optional<T>& v) {
  t.optional(v);
}

template <typename T>
void Text::field(std::string_view name, const T& value) {
  indent();
  out_ += name;
  out_ += ": ";
  put(*this, value);
  out_ += ",\n";
}

template <typename T>
void Text::list(const std::vector<T>& items) {
  if (items.empty()) {
    out_ += "[]";
    return;
  }
  out_ += "[\n";
  ++depth_;
  for (const T& item : items) {
    indent();
    put(*this, item);
    out_ += ",\n";
  }
  --depth_;
  indent();
  out_ += ']';
}

template <typename T>
void Text::optional(const std::optional<T>& value) {
  if (!value) {
    out_ += "None";
    return;
  }
  out_ += "Some(\n";
  ++depth_;
  indent();
  put(*this, *value);
  out_ += ",\n";
  --depth_;
  indent();
  out_ += ')';
}

template <typename T>
std::string render(const T& v) {
  Text t;
  put(t, v);
  return t.take();
}

}  // namespace

std::string resident_text(const ResidentNodePipelineRequest& request) { return render(request); }
std::string resident_text(const ResidentNodeGroupPipelineRequest& request) { return render(request); }
std::string resident_text(const ResidentNodePipelineResult& result) { return render(result); }
std::string resident_text(const ResidentGroup& group) { return render(group); }
std::string resident_text(const std::vector<ResidentGroup>& groups) { return render(groups); }

}  // namespace qv::execution
