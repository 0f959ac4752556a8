// Nullable relations on the device: per stage one thread per input row
// counts and then writes its candidates (the offsets laid out between the
// two), OPTIONAL groups finished per parent row, and the final bindings
// published in a sealed frame the host decodes. Receipts count what the
// device reported, step by step in the proof schedule's order.

#include "gpu/metal/nullable_relation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/node_selection.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/pattern_pipelines.h"

namespace qv::gpu {

using execution::kNullableNullRow;
using execution::ResidentNullableRelationRequest;
using execution::ResidentNullableRelationResult;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace nullable_device {

namespace nr = execution::nr;
using Kind = execution::ResidentNullableRelationBindingKind;
using Src = execution::ResidentNullableRelationOutputSource;
using Step = execution::ResidentNullableRelationProofAction;
using Mode = execution::ResidentNullableRelationMatchMode;

constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Cells 0 and 1 of every row: the path origin and the group lineage.
constexpr std::uint64_t kHiddenCells = 2;

// Threads to a threadgroup for a walk of `rows` rows, a thread each: the
// device's pool hands whole threadgroups to its workers, so a walk of a
// thousand rows in groups of 256 ran on four of them. At least 64 groups
// where the rows allow; the walk kernels share no threadgroup memory and
// no barrier, so the width is only scheduling.
std::uint64_t walk_group(std::uint64_t rows) {
  return std::clamp<std::uint64_t>(std::bit_floor(std::max<std::uint64_t>(rows / 64, 1)), 1, 256);
}

// The argument record the nullable kernels declare.
struct Args {
  std::uint64_t in_rows = 0, in_width = 0, out_width = 0, out_rows = 0, node_count = 0, edge_count = 0;
  std::uint64_t out_offset_count = 0, out_neighbor_count = 0, out_edge_count = 0, in_offset_count = 0,
                in_neighbor_count = 0, in_edge_count = 0;
  std::uint64_t edge_active_count = 0, edge_layer_count = 0, edge_type_count = 0, type_count = 0, different_count = 0;
  std::uint64_t source_col = 0, target_col = 0, target_mode = 0, rel_col = kNone, direction = 0, null_extend = 0,
                empty = 0, continues = 0, layer_mask = 0, type_mode = 0, mask_count = 0;
  // The program packet's word where an expansion's type ids and cells start.
  std::uint64_t payload = 0;
  std::uint64_t out_overlay_word_count = 0, out_overlay_row_count = 0, in_overlay_word_count = 0,
                in_overlay_row_count = 0;
  // 1: the walk tests each entry's relationship columns (few_entries), and
  // the count pass keeps the candidates for the write pass.
  std::uint64_t takes_inline = 0;
};
static_assert(sizeof(Args) == 34 * 8);

// The argument record of the checks before the first stage.
struct CheckArgs {
  std::uint64_t node_count, edge_count, layers;
  std::uint64_t node_active_count, node_layer_count;
  std::uint64_t edge_active_count, edge_layer_count, edge_type_count, edge_source_count, edge_target_count;
  std::uint64_t out_offset_count, out_neighbor_count, out_edge_count;
  std::uint64_t in_offset_count, in_neighbor_count, in_edge_count;
  std::uint64_t program_word_count, stage_count;
  std::uint64_t block_rows, node_blocks, edge_blocks, walks, label_lanes;
  std::uint64_t out_overlay_word_count, out_overlay_row_count, in_overlay_word_count, in_overlay_row_count;
};
static_assert(sizeof(CheckArgs) == 27 * 8);
struct LabelCheckArgs {
  std::uint64_t node_count, label_count, block_rows, node_blocks, first_block;
};
// Rows one thread of a row check reads.
constexpr std::uint64_t kCheckBlockRows = 4096;

// The argument record of the dictionary entry test.
struct EntryArgs {
  std::uint64_t entries, byte_count, operand_length;
  std::uint32_t op;
};

std::unexpected<types::Error> refuse(std::string_view why) {
  return fail(ErrorCode::GpuAdmissionFailure, std::string(why));
}
std::unexpected<types::Error> corrupt(std::string_view why) {
  return fail(ErrorCode::CorruptStorage, std::string(why));
}

using Pred = execution::ResidentNullableRelationPredicate;
using Value = execution::ResidentNullableRelationPredicateValue;
using Placement = execution::ResidentNullableRelationFilterPlacement;
using execution::CompareOp;
// The judge kernel's truth stack.
constexpr std::uint64_t kFilterStack = 32;
// The judge kernel's comparison operations, by number.
constexpr std::array<CompareOp, 6> kOperations = {CompareOp::Eq,      CompareOp::NotEq,
                                                  CompareOp::Less,    CompareOp::LessOrEqual,
                                                  CompareOp::Greater, CompareOp::GreaterOrEqual};

// Lambdas as one overloaded call.
template <typename... F>
struct overloaded : F... {
  using F::operator()...;
};
// Clang 16 does not deduce aggregate template arguments on its own.
template <typename... F>
overloaded(F...) -> overloaded<F...>;

// A property lane of the judge kernel's bank: where its entity rows start
// and how many it holds (rows past it hold no value).
struct Lane {
  std::uint64_t base = 0, rows = 0;
};

// A text property tested against a text, the property on the left: the
// judge kernel reads each entity's truth from a lane of its own.
using TextKey = std::tuple<Kind, types::PropertyId, std::uint64_t, std::string>;
// A text property compared with another of the same table reads a lane of
// each entity's text class: equal texts share a class, and classes order as
// their bytes do.
struct TextClass {
  const Value& value;
};

// The endpoint tests' lane: each visible relationship's ends.
struct EdgeEnds {};

std::uint64_t operation_number(CompareOp op) {
  return static_cast<std::uint64_t>(std::find(std::begin(kOperations), std::end(kOperations), op) -
                                    std::begin(kOperations));
}

// The comparison with its sides swapped: l op r is r swapped(op) l.
CompareOp swapped(CompareOp op) {
  switch (op) {
    case CompareOp::Less: return CompareOp::Greater;
    case CompareOp::LessOrEqual: return CompareOp::GreaterOrEqual;
    case CompareOp::Greater: return CompareOp::Less;
    case CompareOp::GreaterOrEqual: return CompareOp::LessOrEqual;
    default: return op;
  }
}

bool text_operand(const Value& v) {
  return v.variant == Value::Variant::String || v.variant == Value::Variant::StringProperty;
}

// A text comparison of a property with a text as its lane's key; none for
// any other comparison.
std::optional<TextKey> text_key(const Pred& p) {
  if (p.variant != Pred::Variant::CompareString) return std::nullopt;
  const bool left = p.left.variant == Value::Variant::StringProperty && p.right.variant == Value::Variant::String;
  const bool right = p.left.variant == Value::Variant::String && p.right.variant == Value::Variant::StringProperty;
  if (!left && !right) return std::nullopt;
  const Value& property = left ? p.left : p.right;
  const Value& text = left ? p.right : p.left;
  return TextKey{property.kind, property.property, operation_number(left ? p.operation : swapped(p.operation)),
                 std::string(text.text.view())};
}

// Whether a comparison reads two text properties.
bool text_pair(const Pred& p) {
  return p.variant == Pred::Variant::CompareString && p.left.variant == Value::Variant::StringProperty &&
         p.right.variant == Value::Variant::StringProperty;
}

// A row filter as the judge kernel's postfix program over row cells and the
// property bank. Only what the device reads exactly is compiled: the row's
// cells, and properties whose image column holds every value the store has
// (`lane` refuses the others; an integer read of a column that is integer
// everywhere can fail no type test), and texts compared by their bytes
// through lanes of truths or text classes (a dictionary id is never taken
// for its text), and endpoint tests through a lane of the relationships'
// ends. `cell` maps a bound slot to its cell; `kind` to its kind; `lane` a property (and whether its integers
// are read) to its lane, a label test's domain to the lane of its node
// selection, a text test or compared text property to its lane, and the
// endpoint tests to the ends' lane; `depth` returns the stack the program
// needs.
template <typename Cell, typename KindOf, typename LaneOf>
Result<void> compile_filter(const Pred& p, const Cell& cell, const KindOf& kind, const LaneOf& lane,
                            std::vector<std::uint64_t>& out, std::uint64_t& depth) {
  const auto constant = [&](std::uint64_t t) {
    out.insert(out.end(), {1, t});
    depth = 1;
    return Result<void>{};
  };
  const auto binding = [&](const Value& v) -> Result<std::uint64_t> {
    const auto c = QV_TRY(cell(v.slot));
    if (kind(v.slot) != v.kind) return refuse("Metal nullable filter reads a slot of another kind");
    return c;
  };
  switch (p.variant) {
    case Pred::Variant::Constant: return constant(!p.constant ? 2 : (*p.constant ? 1 : 0));
    case Pred::Variant::IsNull:
      switch (p.left.variant) {
        case Value::Variant::Null: return constant(p.negated ? 0 : 1);
        case Value::Variant::Boolean:
        case Value::Variant::Integer:
        case Value::Variant::String: return constant(p.negated ? 1 : 0);
        case Value::Variant::Binding: {
          const auto c = QV_TRY(binding(p.left));
          out.insert(out.end(), {2, c, p.negated ? 1u : 0u});
          depth = 1;
          return {};
        }
        case Value::Variant::IntegerProperty:
        case Value::Variant::StringProperty: {
          // The integer read's type test passes on a column that is integer
          // everywhere; the text read only asks whether a value is there.
          const auto c = QV_TRY(binding(p.left));
          const Lane l = QV_TRY(lane(p.left, p.left.variant == Value::Variant::IntegerProperty));
          out.insert(out.end(), {7, c, l.base, l.rows, p.negated ? 1u : 0u});
          depth = 1;
          return {};
        }
      }
      return corrupt("Metal nullable filter has an unknown operand");
    case Pred::Variant::CompareInteger: {
      const bool lnull = p.left.variant == Value::Variant::Null, rnull = p.right.variant == Value::Variant::Null;
      const auto folds = [](const Value& v) {
        return v.variant == Value::Variant::Null || v.variant == Value::Variant::Integer ||
               v.variant == Value::Variant::Binding || v.variant == Value::Variant::IntegerProperty;
      };
      if (!folds(p.left) || !folds(p.right))
        return refuse("Metal nullable relation leaves property filters to the host");
      // A null side makes the comparison unknown before any type test.
      if (lnull || rnull) return constant(2);
      if (p.left.variant == Value::Variant::Integer && p.right.variant == Value::Variant::Integer) {
        const std::int64_t l = p.left.integer, r = p.right.integer;
        bool t = false;
        switch (p.operation) {
          case CompareOp::Eq: t = l == r; break;
          case CompareOp::NotEq: t = l != r; break;
          case CompareOp::Less: t = l < r; break;
          case CompareOp::LessOrEqual: t = l <= r; break;
          case CompareOp::Greater: t = l > r; break;
          case CompareOp::GreaterOrEqual: t = l >= r; break;
        }
        return constant(t ? 1 : 0);
      }
      const auto number = [](const Value& v) {
        return v.variant == Value::Variant::Integer || v.variant == Value::Variant::IntegerProperty;
      };
      if (number(p.left) && number(p.right)) {
        out.push_back(8);
        for (const Value* v : {&p.left, &p.right}) {
          if (v->variant == Value::Variant::Integer) {
            out.insert(out.end(), {0, std::bit_cast<std::uint64_t>(v->integer), 0, 0});
            continue;
          }
          const auto c = QV_TRY(binding(*v));
          const Lane l = QV_TRY(lane(*v, true));
          out.insert(out.end(), {1, c, l.base, l.rows});
        }
        out.push_back(operation_number(p.operation));
        depth = 1;
        return {};
      }
      if (p.left.variant != Value::Variant::Binding || p.right.variant != Value::Variant::Binding ||
          p.left.kind != p.right.kind || (p.operation != CompareOp::Eq && p.operation != CompareOp::NotEq))
        return refuse("Metal nullable relation leaves a comparison that can fail its types to the host");
      const auto l = QV_TRY(binding(p.left));
      const auto r = QV_TRY(binding(p.right));
      out.insert(out.end(), {3, l, r, p.operation == CompareOp::Eq ? 1u : 0u});
      depth = 1;
      return {};
    }
    case Pred::Variant::CompareString: {
      // Texts compare by their bytes; a null side is unknown before any type
      // test, and a side that is neither a text nor a property the image
      // holds as texts (checked with its lane) can fail its types.
      if (p.left.variant == Value::Variant::Null || p.right.variant == Value::Variant::Null) return constant(2);
      if (!text_operand(p.left) || !text_operand(p.right))
        return refuse("Metal nullable relation leaves a text comparison that can fail its types to the host");
      if (p.left.variant == Value::Variant::String && p.right.variant == Value::Variant::String) {
        const int order = p.left.text.view().compare(p.right.text.view());
        bool t = false;
        switch (p.operation) {
          case CompareOp::Eq: t = order == 0; break;
          case CompareOp::NotEq: t = order != 0; break;
          case CompareOp::Less: t = order < 0; break;
          case CompareOp::LessOrEqual: t = order <= 0; break;
          case CompareOp::Greater: t = order > 0; break;
          case CompareOp::GreaterOrEqual: t = order >= 0; break;
        }
        return constant(t ? 1 : 0);
      }
      if (const auto key = text_key(p)) {
        const Value& property = p.left.variant == Value::Variant::StringProperty ? p.left : p.right;
        const auto c = QV_TRY(binding(property));
        const Lane l = QV_TRY(lane(*key));
        out.insert(out.end(), {10, c, l.base, l.rows});
        depth = 1;
        return {};
      }
      if (p.left.kind != p.right.kind)
        return refuse("Metal nullable relation leaves a text comparison of a node and a relationship to the host");
      out.push_back(8);
      for (const Value* v : {&p.left, &p.right}) {
        const auto c = QV_TRY(binding(*v));
        const Lane l = QV_TRY(lane(TextClass{*v}));
        out.insert(out.end(), {1, c, l.base, l.rows});
      }
      out.push_back(operation_number(p.operation));
      depth = 1;
      return {};
    }
    case Pred::Variant::HasLabels: {
      // A null node is unknown, any other passes as the stage's label
      // selection of the same labels says.
      const auto c = QV_TRY(cell(p.node));
      if (kind(p.node) != Kind::Node) return refuse("Metal nullable filter reads a slot of another kind");
      const Lane l = QV_TRY(lane(p.labels));
      out.insert(out.end(), {9, c, l.base, l.rows});
      depth = 1;
      return {};
    }
    case Pred::Variant::Not: {
      if (!p.a) return corrupt("Metal nullable filter lost an operand");
      QV_CHECK(compile_filter(*p.a, cell, kind, lane, out, depth));
      out.push_back(4);
      return {};
    }
    case Pred::Variant::And:
    case Pred::Variant::Or: {
      if (!p.a || !p.b) return corrupt("Metal nullable filter lost an operand");
      std::uint64_t l = 0, r = 0;
      QV_CHECK(compile_filter(*p.a, cell, kind, lane, out, l));
      QV_CHECK(compile_filter(*p.b, cell, kind, lane, out, r));
      out.push_back(p.variant == Pred::Variant::And ? 5 : 6);
      depth = std::max(l, r + 1);
      if (depth > kFilterStack) return refuse("Metal nullable filter nests deeper than its device stack");
      return {};
    }
    case Pred::Variant::RelationshipEndpoint: {
      // Unknown when either is null, false unless both are visible, else
      // whether the node is the asked end.
      const auto r = QV_TRY(cell(p.relationship));
      const auto n = QV_TRY(cell(p.node));
      if (kind(p.relationship) != Kind::Relationship || kind(p.node) != Kind::Node)
        return refuse("Metal nullable filter reads a slot of another kind");
      const Lane edges = QV_TRY(lane(EdgeEnds{}));
      const Lane nodes = QV_TRY(lane(execution::ResidentNullableNodeDomain::any()));
      out.insert(out.end(),
                 {11, r, n, edges.base, edges.rows, nodes.base, nodes.rows, static_cast<std::uint64_t>(p.endpoint)});
      depth = 1;
      return {};
    }
    default: return corrupt("Metal nullable filter has an unknown form");
  }
}

bool continues_path(const std::vector<execution::ResidentNullableRelationStage>& stages, std::size_t s) {
  if (s == 0 || s >= stages.size()) return false;
  const auto* e = std::get_if<nr::Expand>(&stages[s]);
  const auto* before = std::get_if<nr::Expand>(&stages[s - 1]);
  return e && before && e->uniqueness_group == before->uniqueness_group && e->source == before->target.slot;
}

// The outputs read from the image's number columns.
bool number_output(Src::Variant v) {
  return v == Src::Variant::IntegerProperty || v == Src::Variant::FloatProperty ||
         v == Src::Variant::IntegerPropertyToFloat;
}

// A number output whose image column went missing after admission: the
// lane it lacks, named by its output type.
types::Error number_lane_lost(Src::Variant v, bool has_values) {
  const auto pick = [&](const char* values, const char* validity) {
    return types::Error(ErrorCode::Internal, has_values ? validity : values);
  };
  if (v == Src::Variant::IntegerProperty)
    return pick("Metal nullable integer output omitted its value lane",
                "Metal nullable integer output omitted its validity lane");
  if (v == Src::Variant::FloatProperty)
    return pick("Metal nullable float output omitted its value lane",
                "Metal nullable float output omitted its validity lane");
  return pick("Metal nullable integer-to-float output omitted its value lane",
              "Metal nullable integer-to-float output omitted its validity lane");
}

// The image column a number output reads; none when the image has none.
const std::pair<const OptTensor*, const OptTensor*> number_column(const GpuResident& image, const Src& s) {
  const auto& table = s.stored_kind == Kind::Node ? image.node_properties : image.edge_properties;
  if (s.variant == Src::Variant::FloatProperty) {
    const auto it = table.floats.find(s.property);
    if (it == table.floats.end()) return {nullptr, nullptr};
    return {&it->second.values, &it->second.validity};
  }
  const auto it = table.integers.find(s.property);
  if (it == table.integers.end()) return {nullptr, nullptr};
  return {&it->second.values, &it->second.validity};
}

std::vector<types::LabelId> labels_of(const execution::ResidentNullableNodeDomain& d) {
  return d.kind == execution::ResidentNullableNodeDomain::Kind::Known ? d.ids : std::vector<types::LabelId>();
}

// The image columns a filter's property lane reads: an integer column's
// values and validity, or for a presence test any one typed column's
// validity; none for a property no entity holds. A property the image keeps
// in a form whose presence or integers it cannot give exactly (mixed,
// temporal, composite) is refused, as is an integer read of another type.
struct LaneSource {
  const OptTensor* values = nullptr;
  const OptTensor* validity = nullptr;
};
Result<LaneSource> lane_source(const GpuResident& image, Kind kind, types::PropertyId p, bool integer) {
  const auto& t = kind == Kind::Node ? image.node_properties : image.edge_properties;
  const bool elsewhere = t.dates.contains(p) || t.local_times.contains(p) || t.zoned_times.contains(p) ||
                         t.local_date_times.contains(p) || t.zoned_date_times.contains(p) || t.durations.contains(p) ||
                         t.mixed.contains(p) || t.lists.contains(p) || t.maps.contains(p) || t.bytes.contains(p) ||
                         t.byte_validity.contains(p) || t.composite_properties.contains(p);
  const int plain = static_cast<int>(t.integers.contains(p)) + static_cast<int>(t.floats.contains(p)) +
                    static_cast<int>(t.strings.contains(p)) + static_cast<int>(t.booleans.contains(p));
  if (elsewhere || plain > 1)
    return refuse("Metal nullable filter leaves a property of mixed or composite values to the host");
  LaneSource out;
  std::string_view lane;
  if (const auto it = t.integers.find(p); it != t.integers.end()) {
    out.values = &it->second.values;
    out.validity = &it->second.validity;
    lane = "integer";
  } else if (integer && plain > 0) {
    return refuse("Metal nullable filter leaves an integer test of a non-integer property to the host");
  } else if (const auto f = t.floats.find(p); f != t.floats.end()) {
    out.validity = &f->second.validity;
    lane = "float";
  } else if (const auto x = t.strings.find(p); x != t.strings.end()) {
    out.validity = &x->second.validity;
    lane = "string";
  } else if (const auto b = t.booleans.find(p); b != t.booleans.end()) {
    out.validity = &b->second.validity;
    lane = "boolean";
  }
  // Named as "Metal nullable node-integer values disappeared" and alike.
  const auto lost = [&](std::string_view part) {
    return fail(ErrorCode::CorruptStorage, "Metal nullable {}-{} {} disappeared",
                kind == Kind::Node ? "node" : "relationship", lane, part);
  };
  if (out.values && !*out.values) return lost("values");
  if (out.validity && !*out.validity) return lost("validity");
  return out;
}

// Calls `fn(value, integer)` for every property a filter reads.
template <typename Fn>
Result<void> each_property(const Pred& p, const Fn& fn) {
  // A text comparison's properties read their own lanes.
  if (p.variant != Pred::Variant::CompareString)
    for (const Value* v : {&p.left, &p.right})
      if (v->variant == Value::Variant::IntegerProperty || v->variant == Value::Variant::StringProperty)
        QV_CHECK(fn(*v, v->variant == Value::Variant::IntegerProperty));
  if (p.a) QV_CHECK(each_property(*p.a, fn));
  if (p.b) QV_CHECK(each_property(*p.b, fn));
  return {};
}

// Calls `truth(key)` for every text property tested against a text and
// `order(value)` for each side of two text properties compared.
template <typename Truth, typename Order>
Result<void> each_text_test(const Pred& p, const Truth& truth, const Order& order) {
  if (const auto key = text_key(p)) QV_CHECK(truth(*key));
  if (text_pair(p)) {
    QV_CHECK(order(p.left));
    QV_CHECK(order(p.right));
  }
  if (p.a) QV_CHECK(each_text_test(*p.a, truth, order));
  if (p.b) QV_CHECK(each_text_test(*p.b, truth, order));
  return {};
}

// The image column a text comparison reads, with its table's dictionary;
// none for a property no entity holds. A property held in another form, or
// as values of another type (whose comparison fails its types), is refused.
struct TextSource {
  const StringColumn* column = nullptr;
  const StringDictionary* dictionary = nullptr;
};
Result<TextSource> text_source(const GpuResident& image, Kind kind, types::PropertyId p) {
  const auto& t = kind == Kind::Node ? image.node_properties : image.edge_properties;
  const auto it = t.strings.find(p);
  const bool other = t.integers.contains(p) || t.floats.contains(p) || t.booleans.contains(p);
  const bool elsewhere = t.dates.contains(p) || t.local_times.contains(p) || t.zoned_times.contains(p) ||
                         t.local_date_times.contains(p) || t.zoned_date_times.contains(p) || t.durations.contains(p) ||
                         t.mixed.contains(p) || t.lists.contains(p) || t.maps.contains(p) || t.bytes.contains(p) ||
                         t.byte_validity.contains(p) || t.composite_properties.contains(p);
  if (other || elsewhere)
    return refuse("Metal nullable filter leaves a text comparison of a property not held as texts to the host");
  if (it == t.strings.end()) return TextSource{};
  if (!it->second.ids || !it->second.validity || !t.dictionary)
    return corrupt("Metal nullable text filter property lost its device column");
  return TextSource{&it->second, &*t.dictionary};
}

// The column and dictionary a text output reads; none for a property no
// entity holds. A property also held in another form is the host's, whose
// reference reports it.
Result<TextSource> text_output_source(const GpuResident& image, const Src& s) {
  auto source = text_source(image, s.stored_kind, s.property);
  if (!source && source.error().code() == ErrorCode::GpuAdmissionFailure)
    return refuse("Metal nullable relation leaves a text output of a property held in another form to the host");
  return source;
}

// Each dictionary entry's text class: the entries in byte order (as their
// ranks give it), a new class wherever the bytes change. Ranks that are not
// a permutation, or that break byte order, are corrupt storage.
Result<std::vector<std::int64_t>> text_classes(DeviceWork& work, const StringDictionary& d) {
  const BoundColumn offsets = QV_TRY(work.column(d.offsets, tensor::DType::U32));
  const BoundColumn bytes = QV_TRY(work.column(d.bytes, tensor::DType::U8));
  const OptTensor rank_column = QV_TRY(resident_string_dictionary_rank_column(d));
  const BoundColumn ranks = QV_TRY(work.column(rank_column, tensor::DType::U32));
  if (offsets.count == 0) return corrupt("Metal nullable text filter dictionary has no offset sentinel");
  const std::uint64_t entries = offsets.count - 1;
  if (ranks.count != entries) return corrupt("Metal nullable text filter dictionary lost its ranks");
  const auto* o = offsets.data<std::uint32_t>();
  const auto* b = bytes.data<char>();
  const auto* r = ranks.data<std::uint32_t>();
  std::vector<std::uint32_t> by_rank(entries, UINT32_MAX);
  for (std::uint64_t id = 0; id < entries; ++id) {
    if (r[id] >= entries || by_rank[r[id]] != UINT32_MAX || o[id + 1] < o[id] || o[id + 1] > bytes.count)
      return corrupt("Metal nullable text filter dictionary is malformed");
    by_rank[r[id]] = static_cast<std::uint32_t>(id);
  }
  const auto text = [&](std::uint32_t id) { return std::string_view(b + o[id], o[id + 1] - o[id]); };
  std::vector<std::int64_t> classes(entries, 0);
  for (std::uint64_t k = 1; k < entries; ++k) {
    const int order = text(by_rank[k]).compare(text(by_rank[k - 1]));
    if (order < 0) return corrupt("Metal nullable text filter dictionary ranks break byte order");
    classes[by_rank[k]] = classes[by_rank[k - 1]] + (order > 0 ? 1 : 0);
  }
  return classes;
}

using LaneKey = std::pair<Kind, types::PropertyId>;
using LabelKey = std::pair<execution::ResidentNullableNodeDomain::Kind, std::vector<types::LabelId>>;

// Calls `fn(domain)` for every label test of a filter.
template <typename Fn>
Result<void> each_label_test(const Pred& p, const Fn& fn) {
  if (p.variant == Pred::Variant::HasLabels) QV_CHECK(fn(p.labels));
  // An endpoint test asks whether its node is visible at all.
  if (p.variant == Pred::Variant::RelationshipEndpoint) QV_CHECK(fn(execution::ResidentNullableNodeDomain::any()));
  if (p.a) QV_CHECK(each_label_test(*p.a, fn));
  if (p.b) QV_CHECK(each_label_test(*p.b, fn));
  return {};
}

// A relation on the device: `rows` rows of `width` u32 cells.
struct Relation {
  mtl::Rc<mtl::Buffer> cells;
  std::uint64_t rows = 0;
  std::uint64_t width = 0;
};

// A scan's selected rows, few enough to list, for the layer mask and labels
// in `key`, kept with the image generation and counted as graph memory.
struct KeptScanRows {
  std::vector<std::uint32_t> rows;
  std::vector<std::int64_t> key;
  std::optional<execution::SharedMemoryReservation> account;
  std::uint64_t kept_bytes() const { return std::max<std::uint64_t>(4 * rows.size(), 1); }
};

struct Runner {
  const tensor::MetalDevice& device;
  const GpuResident& image;
  const ResidentNullableRelationRequest& request;
  const types::CancellationToken& cancel;
  const shaders::MetalGraphOperatorPipelines& graph;
  const shaders::MetalPatternPipelines& set;
  DeviceWork& work;
  // Admits what is kept with the generation; none keeps nothing.
  const execution::DeviceMemoryGovernor* governor;
  WalkColumns walk;
  std::vector<Step> schedule;
  std::vector<execution::ResidentNullableRelationReceipt> receipts;
  std::array<std::uint64_t, 256> column_of{};
  std::array<Kind, 256> kind_of{};
  // The property bank the filters read: values and validity, lane after lane.
  std::map<LaneKey, Lane> lanes;
  std::map<LabelKey, Lane> label_lanes;
  std::map<TextKey, Lane> text_lanes;
  std::map<LaneKey, Lane> class_lanes;
  Lane edge_lane;
  BoundColumn bank_values, bank_valid;
  // The node selections the last stage read (selection()).
  std::vector<std::pair<LabelKey, mtl::Rc<mtl::Buffer>>> selections;

  // The filters placed at `variant` and `index`, in their order.
  std::vector<std::size_t> filters_at(Placement::Variant variant, std::size_t index) const {
    std::vector<std::size_t> out;
    const auto& filters = request.predicate_program.filters;
    for (std::size_t f = 0; f < filters.size(); ++f)
      if (filters[f].placement.variant == variant && filters[f].placement.index == index) out.push_back(f);
    return out;
  }

  // One lane per property the filters read, and per label test its node
  // selection (one byte a node row; none for labels nothing has). A single
  // integer column is bound as it is; several lanes are copied side by side.
  Result<void> build_bank() {
    std::vector<std::pair<LabelKey, mtl::Rc<mtl::Buffer>>> masks;
    for (const auto& f : request.predicate_program.filters)
      QV_CHECK(each_label_test(f.predicate, [&](const execution::ResidentNullableNodeDomain& d) -> Result<void> {
        LabelKey k{d.kind, labels_of(d)};
        if (label_lanes.contains(k)) return {};
        label_lanes[k] = Lane{};
        if (!d.is_known_empty() && image.node_count > 0) masks.emplace_back(std::move(k), QV_TRY(mask(d)));
        return {};
      }));
    // Text tests: the device judges every dictionary entry by its bytes,
    // then gives each entity row its entry's truth.
    std::vector<std::tuple<TextKey, mtl::Rc<mtl::Buffer>, std::uint64_t>> truths;
    std::map<LaneKey, bool> classed;
    for (const auto& f : request.predicate_program.filters)
      QV_CHECK(each_text_test(
          f.predicate,
          [&](const TextKey& k) -> Result<void> {
            if (text_lanes.contains(k)) return {};
            text_lanes[k] = Lane{};
            const TextSource src = QV_TRY(text_source(image, std::get<0>(k), std::get<1>(k)));
            if (!src.column) return {};
            auto [lane, rows] = QV_TRY(text_truths(src, std::get<2>(k), std::get<3>(k)));
            truths.emplace_back(k, std::move(lane), rows);
            return {};
          },
          [&](const Value& v) -> Result<void> {
            classed[{v.kind, v.property}] = true;
            return {};
          }));
    std::vector<std::pair<LaneKey, TextSource>> class_held;
    for (const auto& [key, _] : classed) {
      const TextSource src = QV_TRY(text_source(image, key.first, key.second));
      class_lanes[key] = Lane{};
      if (src.column) class_held.emplace_back(key, src);
    }
    // Endpoint tests: each relationship row's ends where it is visible.
    const bool endpoints =
        std::any_of(request.predicate_program.filters.begin(), request.predicate_program.filters.end(),
                    [](const auto& f) { return f.predicate.contains_relationship_endpoint_seed(); });
    mtl::Rc<mtl::Buffer> edge_values, edge_valid;
    if (endpoints && image.edge_count > 0) {
      const BoundColumn sources = QV_TRY(work.column(image.edge_sources, tensor::DType::U32));
      const BoundColumn targets = QV_TRY(work.column(image.edge_targets, tensor::DType::U32));
      edge_values = QV_TRY(work.scratch(8 * image.edge_count));
      edge_valid = QV_TRY(work.scratch(image.edge_count));
      Args a = graph_args();
      a.in_rows = image.edge_count;
      a.source_col = sources.count;
      a.target_col = targets.count;
      work.dispatch(set[shaders::PatternKernel::NullableEdgeLane],
                    {walk.edge_active, walk.edge_layers, sources, targets, edge_values, edge_valid}, a,
                    image.edge_count);
    }
    if (!masks.empty() || !truths.empty() || edge_values) QV_CHECK(work.run());
    std::map<LaneKey, bool> wanted;
    for (const auto& f : request.predicate_program.filters)
      QV_CHECK(each_property(f.predicate, [&](const Value& v, bool integer) -> Result<void> {
        wanted[{v.kind, v.property}] |= integer;
        return {};
      }));
    std::vector<std::pair<LaneKey, LaneSource>> held;
    for (const auto& [key, integer] : wanted) {
      const LaneSource src = QV_TRY(lane_source(image, key.first, key.second, integer));
      lanes[key] = Lane{};
      if (src.validity) held.emplace_back(key, src);
    }
    if (held.size() == 1 && held.front().second.values && masks.empty() && truths.empty() && class_held.empty() &&
        !edge_values) {
      bank_values = QV_TRY(work.column(*held.front().second.values, tensor::DType::I64));
      bank_valid = QV_TRY(work.column(*held.front().second.validity, tensor::DType::U8));
      const std::uint64_t rows = std::min(bank_values.count, bank_valid.count);
      lanes[held.front().first] = Lane{0, rows};
      bank_values.count = bank_valid.count = rows;
      return {};
    }
    std::vector<std::pair<BoundColumn, BoundColumn>> columns;
    std::uint64_t total = 0;
    for (const auto& [key, src] : held) {
      BoundColumn v;
      const BoundColumn m = QV_TRY(work.column(*src.validity, tensor::DType::U8));
      std::uint64_t rows = m.count;
      if (src.values) {
        v = QV_TRY(work.column(*src.values, tensor::DType::I64));
        rows = std::min(rows, v.count);
      }
      lanes[key] = Lane{total, rows};
      total += rows;
      columns.emplace_back(v, m);
    }
    for (const auto& [key, _] : masks) {
      label_lanes[key] = Lane{total, image.node_count};
      total += image.node_count;
    }
    std::vector<std::pair<BoundColumn, BoundColumn>> class_columns;
    for (const auto& [key, src] : class_held) {
      const BoundColumn ids = QV_TRY(work.column(*src.column->ids, tensor::DType::U32));
      const BoundColumn m = QV_TRY(work.column(*src.column->validity, tensor::DType::U8));
      class_lanes[key] = Lane{total, std::min(ids.count, m.count)};
      total += class_lanes[key].rows;
      class_columns.emplace_back(ids, m);
    }
    for (const auto& [key, _, rows] : truths) {
      text_lanes[key] = Lane{total, rows};
      total += rows;
    }
    if (edge_values) {
      edge_lane = Lane{total, image.edge_count};
      total += image.edge_count;
    }
    std::vector<std::int64_t> values(std::max<std::uint64_t>(total, 1), 0);
    std::vector<std::uint8_t> valid(std::max<std::uint64_t>(total, 1), 0);
    for (std::size_t k = 0; k < held.size(); ++k) {
      const Lane l = lanes[held[k].first];
      if (columns[k].first.buffer)
        std::copy_n(columns[k].first.data<std::int64_t>(), l.rows,
                    values.begin() + static_cast<std::ptrdiff_t>(l.base));
      std::copy_n(columns[k].second.data<std::uint8_t>(), l.rows, valid.begin() + static_cast<std::ptrdiff_t>(l.base));
    }
    for (const auto& [key, selected] : masks)
      std::copy_n(static_cast<const std::uint8_t*>(selected->contents()), image.node_count,
                  valid.begin() + static_cast<std::ptrdiff_t>(label_lanes[key].base));
    // A class lane holds each present row's text class.
    std::map<const StringDictionary*, std::vector<std::int64_t>> classes;
    for (std::size_t k = 0; k < class_held.size(); ++k) {
      const StringDictionary* d = class_held[k].second.dictionary;
      if (!classes.contains(d)) classes[d] = QV_TRY(text_classes(work, *d));
      const std::vector<std::int64_t>& of = classes[d];
      const Lane l = class_lanes[class_held[k].first];
      const auto* ids = class_columns[k].first.data<std::uint32_t>();
      const auto* m = class_columns[k].second.data<std::uint8_t>();
      for (std::uint64_t r = 0; r < l.rows; ++r) {
        if (m[r] == 0) continue;
        if (ids[r] >= of.size()) return corrupt("Metal nullable text filter met a text id outside its dictionary");
        valid[l.base + r] = 1;
        values[l.base + r] = of[ids[r]];
      }
    }
    if (edge_values) {
      const auto* ends = static_cast<const std::int64_t*>(edge_values->contents());
      const auto* seen = static_cast<const std::uint8_t*>(edge_valid->contents());
      if (std::find(seen, seen + image.edge_count, std::uint8_t{2}) != seen + image.edge_count)
        return corrupt("Metal nullable endpoint test met a relationship without its ends");
      std::copy_n(ends, image.edge_count, values.begin() + static_cast<std::ptrdiff_t>(edge_lane.base));
      std::copy_n(seen, image.edge_count, valid.begin() + static_cast<std::ptrdiff_t>(edge_lane.base));
    }
    for (const auto& [key, lane, rows] : truths) {
      const auto* t = static_cast<const std::uint8_t*>(lane->contents());
      if (std::find(t, t + rows, std::uint8_t{3}) != t + rows)
        return corrupt("Metal nullable text filter met a text id outside its dictionary");
      std::copy_n(t, rows, valid.begin() + static_cast<std::ptrdiff_t>(text_lanes[key].base));
    }
    mtl::Rc<mtl::Buffer> v = QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(values))));
    mtl::Rc<mtl::Buffer> m = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint8_t>(valid))));
    bank_values = {std::move(v), 0, total};
    bank_valid = {std::move(m), 0, total};
    return {};
  }

  // A text test's truths per entity row of the property's column, and
  // their count.
  Result<std::pair<mtl::Rc<mtl::Buffer>, std::uint64_t>> text_truths(const TextSource& src, std::uint64_t op,
                                                                     const std::string& text) {
    const StringDictionary& d = *src.dictionary;
    const BoundColumn offsets = QV_TRY(work.column(d.offsets, tensor::DType::U32));
    const BoundColumn bytes = QV_TRY(work.column(d.bytes, tensor::DType::U8));
    if (offsets.count == 0) return corrupt("Metal nullable text filter dictionary has no offset sentinel");
    const std::uint64_t entries = offsets.count - 1;
    const mtl::Rc<mtl::Buffer> operand = QV_TRY(work.upload(std::as_bytes(std::span(text.data(), text.size()))));
    const mtl::Rc<mtl::Buffer> answers = QV_TRY(work.scratch(std::max<std::uint64_t>(entries, 1)));
    if (entries > 0)
      work.dispatch(graph[shaders::GraphOperatorKernel::StringEntries], {offsets, bytes, operand, answers},
                    EntryArgs{entries, bytes.count, text.size(), static_cast<std::uint32_t>(op)}, entries);
    const BoundColumn ids = QV_TRY(work.column(*src.column->ids, tensor::DType::U32));
    const BoundColumn validity = QV_TRY(work.column(*src.column->validity, tensor::DType::U8));
    const std::uint64_t rows = std::min(ids.count, validity.count);
    mtl::Rc<mtl::Buffer> lane = QV_TRY(work.scratch(std::max<std::uint64_t>(rows, 1)));
    Args a;
    a.in_rows = rows;
    a.mask_count = entries;
    if (rows > 0) work.dispatch(set[shaders::PatternKernel::NullableTextLane], {ids, validity, answers, lane}, a, rows);
    return std::pair{std::move(lane), rows};
  }

  Result<void> receipt(Step step, std::uint64_t in, std::uint64_t matched, std::uint64_t accepted, std::uint64_t nulls,
                       std::uint64_t out) {
    const auto it = std::find(schedule.begin(), schedule.end(), step);
    const auto p = static_cast<std::size_t>(it - schedule.begin());
    if (it == schedule.end() || p >= request.manifest.obligations.size())
      return fail(ErrorCode::Internal, "Metal nullable proof action disappeared from its manifest");
    receipts.push_back({request.manifest.obligations[p], request.execution, in, matched, accepted, nulls, out,
                        execution::ResidentDeviceCompletion::Metal});
    return {};
  }

  Args graph_args() const {
    Args a;
    a.node_count = image.node_count;
    a.edge_count = image.edge_count;
    set_walk_counts(a, walk);
    a.layer_mask = request.program.layers;
    a.mask_count = image.node_count;
    return a;
  }

  Result<mtl::Rc<mtl::Buffer>> mask(const execution::ResidentNullableNodeDomain& d) {
    const auto labels = labels_of(d);
    return node_selection_mask(work, graph, image, labels, types::LayerMask{request.program.layers});
  }

  // A stage's node selection, taken from the stage before where it read the
  // same labels: each selection is a pass over every node, and a chain's
  // hops mostly ask the same (any node). Only what `keep` names stays held,
  // so no more selections are held at once than before.
  Result<mtl::Rc<mtl::Buffer>> selection(const execution::ResidentNullableNodeDomain& d) {
    const LabelKey key{d.kind, labels_of(d)};
    for (const auto& [k, buffer] : selections)
      if (k == key) return buffer;
    mtl::Rc<mtl::Buffer> made = QV_TRY(mask(d));
    selections.emplace_back(key, made);
    return made;
  }
  void keep_selections(std::initializer_list<const execution::ResidentNullableNodeDomain*> keep) {
    std::erase_if(selections, [&](const auto& held) {
      return std::none_of(keep.begin(), keep.end(), [&](const auto* d) {
        return held.first == LabelKey{d->kind, labels_of(*d)};
      });
    });
  }

  // What a scan's selection reads beyond the generation's columns: the
  // layer mask and the labels.
  std::vector<std::int64_t> scan_rows_key(const execution::ResidentNullableNodeDomain& d) const {
    std::vector<std::int64_t> key{static_cast<std::int64_t>(request.program.layers), static_cast<std::int64_t>(d.kind)};
    for (const auto l : labels_of(d)) key.push_back(static_cast<std::int64_t>(l.value));
    return key;
  }
  static std::uint64_t scan_rows_hash(const std::vector<std::int64_t>& key) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(std::int64_t)));
  }

  // The rows a run mask selects (a byte other than 0), ascending, where they
  // are at most a sixty-fourth of the nodes; none otherwise. Kept with the
  // generation where every byte is the rule's 0 or 1 and the governor
  // admits the list as graph memory: a damaged byte is met afresh by each
  // scan, as before the list was kept.
  Result<std::shared_ptr<const KeptScanRows>> listed_rows(const mtl::Rc<mtl::Buffer>& mask,
                                                          std::vector<std::int64_t> key, std::uint64_t hash) {
    const std::uint64_t n = image.node_count;
    const auto* m = static_cast<const std::uint8_t*>(mask->contents());
    auto made = std::make_shared<KeptScanRows>();
    bool damaged = false;
    for (std::uint64_t k = 0; k < n; ++k) {
      if (m[k] == 0) continue;
      if (made->rows.size() >= n / 64) return std::shared_ptr<const KeptScanRows>();
      damaged = damaged || m[k] > 1;
      made->rows.push_back(static_cast<std::uint32_t>(k));
    }
    if (damaged || !governor) return std::shared_ptr<const KeptScanRows>(std::move(made));
    auto admitted = governor->reserve_shared(execution::SharedMemoryClass::GraphMemory, made->kept_bytes());
    if (!admitted) return std::shared_ptr<const KeptScanRows>(std::move(made));
    made->account.emplace(std::move(*admitted));
    made->key = std::move(key);
    // Another run may have kept its list first: the same rows.
    auto stored = image.nullable_scan_rows.get<KeptScanRows>(
        hash,
        [&]() -> Result<std::shared_ptr<const KeptScanRows>> { return std::shared_ptr<const KeptScanRows>(made); });
    if (!stored) return fail(stored.error());
    return std::shared_ptr<const KeptScanRows>(std::move(made));
  }

  Result<mtl::Rc<mtl::Buffer>> cells(std::uint64_t rows, std::uint64_t width) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(rows, width, &bytes) || __builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes))
      return fail(ErrorCode::ResultBudgetExceeded, "Metal nullable relation exceeds its device scratch");
    return work.scratch(bytes);
  }

  Result<void> stage_capacity(std::size_t s, std::uint64_t accepted, std::uint64_t rows) const {
    if (accepted > request.capacities.stage_candidate_rows[s] || rows > request.capacities.stage_output_rows[s])
      return fail(ErrorCode::ResultBudgetExceeded, "Metal nullable relation exceeded its sealed stage capacity");
    if (rows >= kNullableNullRow)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal nullable relation rows exceed u32");
    return {};
  }

  // The rows a scan selects where they are few, kept with the generation
  // (found under the layers and labels the selection reads), or the mask.
  Result<Relation> node_scan(const nr::NodeScan& scan, std::size_t s, bool in_group) {
    const std::uint64_t n = image.node_count;
    const std::uint64_t width = kHiddenCells + 1;
    std::uint64_t count = 0;
    mtl::Rc<mtl::Buffer> selected;
    mtl::Rc<mtl::Buffer> positions;
    // Few selected nodes (at most a sixty-fourth) are written here from
    // their list, in node order as the kernel writes them, instead of a
    // position a node and a pass over every node.
    bool few = false;
    std::shared_ptr<const KeptScanRows> listed;
    if (!scan.labels.is_known_empty() && n > 0) {
      keep_selections({&scan.labels});
      std::vector<std::int64_t> key = scan_rows_key(scan.labels);
      const std::uint64_t hash = scan_rows_hash(key);
      if (auto kept = image.nullable_scan_rows.find<KeptScanRows>(hash); kept && kept->key == key) listed = kept;
      if (!listed) {
        selected = QV_TRY(selection(scan.labels));
        QV_CHECK(work.run());
        listed = QV_TRY(listed_rows(selected, std::move(key), hash));
      }
      few = listed != nullptr;
      if (few) {
        count = listed->rows.size();
      } else {
        const auto* m = static_cast<const std::uint8_t*>(selected->contents());
        count = static_cast<std::uint64_t>(n - static_cast<std::uint64_t>(std::count(m, m + n, std::uint8_t{0})));
        positions = QV_TRY(work.scratch(8 * n));
        auto* at = static_cast<std::uint64_t*>(positions->contents());
        for (std::uint64_t k = 0, c = 0; k < n; ++k) {
          at[k] = c;
          c += m[k] != 0;
        }
      }
    }
    // Candidate filters judge the scanned rows; a null row follows when
    // none passes.
    const auto filters = filters_at(Placement::Variant::OptionalCandidates, s);
    const bool null_extends = scan.mode == Mode::Optional && !in_group;
    const bool null_row = count == 0 && null_extends && filters.empty();
    const std::uint64_t rows = count + (null_row ? 1 : 0);
    if (filters.empty()) QV_CHECK(stage_capacity(s, count, rows));
    else if (rows >= kNullableNullRow)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal nullable relation rows exceed u32");
    mtl::Rc<mtl::Buffer> written = QV_TRY(cells(std::max<std::uint64_t>(rows, 1), width));
    Relation out{std::move(written), rows, width};
    if (null_row) {
      auto* c = static_cast<std::uint32_t*>(out.cells->contents());
      c[0] = 0;
      c[1] = 0;
      c[2] = kNullableNullRow;
    } else if (count > 0 && few) {
      auto* c = static_cast<std::uint32_t*>(out.cells->contents());
      for (const std::uint32_t k : listed->rows) {
        c[0] = 0;
        c[1] = 0;
        c[kHiddenCells] = k;
        c += width;
      }
    } else if (count > 0) {
      Args a = graph_args();
      a.out_rows = rows;
      a.out_width = width;
      a.target_col = kHiddenCells;
      work.dispatch(set[shaders::PatternKernel::NullableScanWrite], {selected, positions, out.cells}, a, n);
    }
    if (filters.empty()) {
      QV_CHECK(receipt({Step::Kind::Stage, s}, 1, count > 0 ? 1 : 0, count, null_row ? 1 : 0, rows));
      return out;
    }
    for (const auto f : filters) out = QV_TRY(relation_filter(f, out));
    const std::uint64_t accepted = out.rows;
    const bool nulls = accepted == 0 && null_extends;
    if (nulls) {
      mtl::Rc<mtl::Buffer> one = QV_TRY(cells(1, width));
      auto* c = static_cast<std::uint32_t*>(one->contents());
      c[0] = 0;
      c[1] = 0;
      c[2] = kNullableNullRow;
      out = Relation{std::move(one), 1, width};
    }
    QV_CHECK(stage_capacity(s, accepted, out.rows));
    QV_CHECK(receipt({Step::Kind::Stage, s}, 1, accepted > 0 ? 1 : 0, accepted, nulls ? 1 : 0, out.rows));
    return out;
  }

  // The bindings of every stage and the program packet the stages read,
  // laid out before any of them runs: the header, one descriptor a stage,
  // then each expansion's type ids and the cells of the relationships it
  // must differ from. The checks prove the packet before the first stage.
  std::vector<std::array<std::uint64_t, 256>> columns_after;
  std::vector<std::array<Kind, 256>> kinds_after;
  std::vector<std::uint64_t> program_words;
  BoundColumn program;

  bool in_group(std::size_t s) const {
    const auto& groups = request.predicate_program.optional_groups;
    return std::any_of(groups.begin(), groups.end(),
                       [&](const auto& g) { return g.first_stage <= s && s <= g.last_stage; });
  }

  void plan_program() {
    const auto& stages = request.program.stages;
    const std::uint64_t base = kNullableProgramHeaderWords + stages.size() * kNullableStageWords;
    std::vector<std::uint64_t> payload;
    program_words.assign(base, 0);
    program_words[0] = kNullableProgramMagic;
    program_words[1] = kNullableProgramVersion;
    program_words[2] = stages.size();
    program_words[4] = request.program.layers;
    program_words[5] = kNullableStageWords;
    program_words[6] = base;
    std::uint64_t width = kHiddenCells;
    for (std::size_t s = 0; s < stages.size(); ++s) {
      std::uint64_t* d = program_words.data() + kNullableProgramHeaderWords + s * kNullableStageWords;
      d[1] = width;
      d[2] = width;
      d[14] = base + payload.size();
      if (const auto* scan = std::get_if<nr::NodeScan>(&stages[s])) {
        d[0] = 1;
        d[2] = kHiddenCells + 1;
        d[4] = kHiddenCells;
        column_of[scan->output] = kHiddenCells;
        kind_of[scan->output] = Kind::Node;
      } else if (const auto* e = std::get_if<nr::Expand>(&stages[s])) {
        d[0] = 2;
        plan_expand(*e, s, d, payload);
      } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stages[s])) {
        d[0] = 3;
        // A WITH scope's bindings name their sources' cells.
        const auto columns = column_of;
        const auto kinds = kind_of;
        for (const auto& b : sp->bindings) {
          column_of[b.output] = columns[b.source];
          kind_of[b.output] = kinds[b.source];
        }
      } else {
        d[0] = 4;
      }
      width = d[2];
      columns_after.push_back(column_of);
      kinds_after.push_back(kind_of);
    }
    program_words.insert(program_words.end(), payload.begin(), payload.end());
    program_words[3] = program_words.size();
  }

  // An expansion's descriptor words; its relationship and an introduced
  // target take new cells.
  void plan_expand(const nr::Expand& e, std::size_t s, std::uint64_t* d, std::vector<std::uint64_t>& payload) {
    const std::uint64_t in_width = d[1];
    d[3] = column_of[e.source];
    d[7] = e.direction == execution::ResidentDirection::Outgoing
               ? 0
               : (e.direction == execution::ResidentDirection::Incoming ? 1 : 2);
    // With candidate filters the stage writes every candidate, the filters
    // judge them in turn and a merge null-extends the input rows none of
    // whose candidates passed.
    const bool null_extends = e.mode == Mode::Optional && !in_group(s);
    d[8] = null_extends && filters_at(Placement::Variant::OptionalCandidates, s).empty() ? 1 : 0;
    d[9] =
        e.source_labels.is_known_empty() || e.relationship_types.is_known_empty() || e.target_labels.is_known_empty();
    d[10] = continues_path(request.program.stages, s) ? 1 : 0;
    if (e.relationship_types.kind == execution::ResidentNullableRelationshipDomain::Kind::Known) {
      d[11] = 1;
      for (const auto& t : e.relationship_types.ids) payload.push_back(t.value);
      d[12] = e.relationship_types.ids.size();
    }
    for (const auto slot : e.different_from) payload.push_back(column_of[slot]);
    d[13] = e.different_from.size();
    std::uint64_t width = in_width;
    d[6] = kNone;
    if (e.relationship) {
      d[6] = width++;
      column_of[*e.relationship] = d[6];
      kind_of[*e.relationship] = Kind::Relationship;
    }
    if (e.target.kind == execution::ResidentNullableRelationTarget::Kind::Introduce) {
      d[5] = 0;
      d[4] = width++;
      column_of[e.target.slot] = d[4];
      kind_of[e.target.slot] = Kind::Node;
    } else {
      d[5] = 1;
      d[4] = column_of[e.target.slot];
    }
    d[2] = width;
  }

  // The adjacency directions the planned hops walk: 1 outgoing, 2 incoming.
  std::uint64_t walked_directions() const {
    std::uint64_t walks = 0;
    for (std::size_t s = 0; s < request.program.stages.size(); ++s) {
      const std::uint64_t* d = program_words.data() + kNullableProgramHeaderWords + s * kNullableStageWords;
      if (d[0] == 2) walks |= d[7] == 0 ? 1 : (d[7] == 1 ? 2 : 3);
    }
    return walks;
  }

  // A stage's argument record from its checked descriptor.
  Args stage_args(std::size_t s) const {
    const std::uint64_t* d = program_words.data() + kNullableProgramHeaderWords + s * kNullableStageWords;
    Args a = graph_args();
    a.in_width = d[1];
    a.out_width = d[2];
    a.source_col = d[3];
    a.target_col = d[4];
    a.target_mode = d[5];
    a.rel_col = d[6];
    a.direction = d[7];
    a.null_extend = d[8];
    a.empty = d[9];
    a.continues = d[10];
    a.type_mode = d[11];
    a.type_count = d[12];
    a.different_count = d[13];
    a.payload = d[14];
    return a;
  }

  // Whether a stage's rows reach so few adjacency entries against the
  // image's relationships that testing each entry's columns in the walk
  // costs less than a pass over every relationship first: at most a
  // sixty-fourth as many rows and a thirty-second as many entries, counted
  // from the rows' sources (a replaced row by its host copy). Only a cost
  // choice: both roads test the same columns alike, and a malformed row is
  // the walk's to report, so here it counts as empty.
  // Where they are few, each row's first entry among them (one more than
  // the rows) and their total: the slots the count pass keeps the row's
  // candidates in. A row that takes more than its slots (an image whose
  // rows the host counts otherwise) is walked again by the write pass.
  struct FewEntries {
    mtl::Rc<mtl::Buffer> entry_at;
    std::uint64_t entries = 0;
  };
  Result<std::optional<FewEntries>> few_entries(const Relation& in, const Args& a) {
    const std::uint64_t rows_bound = image.edge_count / 64, entries_bound = image.edge_count / 32;
    if (in.rows == 0 || in.rows > rows_bound || a.source_col >= in.width) return std::nullopt;
    QV_CHECK(work.run());
    const auto* cells = static_cast<const std::uint32_t*>(in.cells->contents());
    FewEntries few;
    few.entry_at = QV_TRY(work.scratch(8 * (in.rows + 1)));
    auto* at = static_cast<std::uint64_t*>(few.entry_at->contents());
    std::uint64_t entries = 0;
    const auto add = [&](const BoundColumn& offsets, const ResidentCsrOverlay& overlay, std::uint64_t node) {
      if (!overlay.rows.empty()) {
        if (const auto* row = overlay.rows.get(csr_overlay_key(node))) {
          entries += *row ? (*row)->neighbors.size() : 0;
          return;
        }
      }
      if (node + 1 >= offsets.count) return;
      const auto* o = offsets.data<std::uint32_t>();
      if (o[node + 1] > o[node]) entries += o[node + 1] - o[node];
    };
    for (std::uint64_t r = 0; r < in.rows && entries <= entries_bound; ++r) {
      at[r] = entries;
      const std::uint64_t v = cells[r * in.width + a.source_col];
      if (v == kNullableNullRow) continue;
      if (a.direction != 1) add(walk.out_offsets, image.outgoing_overlay, v);
      if (a.direction != 0) add(walk.in_offsets, image.incoming_overlay, v);
    }
    if (entries > entries_bound) return std::nullopt;
    at[in.rows] = entries;
    few.entries = entries;
    return few;
  }

  // A step's source and target selections where its rows reach few
  // entries: one held from the stage before serves as it is; else the rule
  // is applied at the rows' sources and their neighbours in the directions
  // walked (every node the walk reads a selection at) and written into a
  // mask of every node, zero elsewhere, instead of a pass over every node.
  // Only for an image without replaced adjacency rows, so the host reads
  // the very offsets and neighbours the walk reads; false (nothing made)
  // otherwise. Such a mask serves this step alone (a later step reads other
  // nodes), so it is never held.
  Result<bool> reached_selections(const Relation& in, const Args& a, const nr::Expand& e,
                                  mtl::Rc<mtl::Buffer>& source_mask, mtl::Rc<mtl::Buffer>& target_mask) {
    const std::uint64_t n = image.node_count;
    if (n == 0 || walk.out_overlay_rows != 0 || walk.in_overlay_rows != 0 || a.source_col >= in.width) return false;
    const auto held = [&](const execution::ResidentNullableNodeDomain& d) {
      const LabelKey key{d.kind, labels_of(d)};
      for (const auto& [k, buffer] : selections)
        if (k == key) return buffer;
      return mtl::Rc<mtl::Buffer>{};
    };
    source_mask = held(e.source_labels);
    target_mask = held(e.target_labels);
    if (source_mask && target_mask) return true;
    // The first mask made, zeroed, marks the nodes listed so far (each
    // listed once); every mark is overwritten by the rule's byte.
    const auto zeroed = [&]() -> Result<mtl::Rc<mtl::Buffer>> {
      mtl::Rc<mtl::Buffer> mask = QV_TRY(work.scratch(n));
      std::fill_n(static_cast<std::uint8_t*>(mask->contents()), n, std::uint8_t{0});
      return mask;
    };
    mtl::Rc<mtl::Buffer> first = QV_TRY(zeroed());
    auto* seen = static_cast<std::uint8_t*>(first->contents());
    const auto* cells = static_cast<const std::uint32_t*>(in.cells->contents());
    std::vector<std::uint32_t> reached;
    const auto reach = [&](std::uint32_t v) {
      if (seen[v] != 0) return;
      seen[v] = 1;
      reached.push_back(v);
    };
    const auto add = [&](const BoundColumn& offsets, const BoundColumn& neighbors, const BoundColumn& edges,
                         std::uint64_t v) {
      if (v + 1 >= offsets.count) return;
      const auto* o = offsets.data<std::uint32_t>();
      const std::uint64_t b = o[v], end = o[v + 1];
      // A malformed row is the walk's to report: it reads no selection.
      if (end < b || end > std::min(neighbors.count, edges.count)) return;
      const auto* m = neighbors.data<std::uint32_t>();
      for (std::uint64_t k = b; k < end; ++k)
        if (m[k] < n) reach(m[k]);
    };
    for (std::uint64_t r = 0; r < in.rows; ++r) {
      const std::uint64_t v = cells[r * in.width + a.source_col];
      if (v >= n) continue;
      reach(static_cast<std::uint32_t>(v));
      if (a.direction != 1) add(walk.out_offsets, walk.out_neighbors, walk.out_edges, v);
      if (a.direction != 0) add(walk.in_offsets, walk.in_neighbors, walk.in_edges, v);
    }
    mtl::Rc<mtl::Buffer> listed;
    if (!reached.empty()) listed = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(reached))));
    const BoundColumn rows{listed, 0, reached.size()};
    const types::LayerMask layers{request.program.layers};
    // Encoded into the stage's batch: the rule's bytes at the listed nodes
    // spread into the mask before the walk reads it.
    const auto made = [&](const execution::ResidentNullableNodeDomain& d) -> Result<mtl::Rc<mtl::Buffer>> {
      mtl::Rc<mtl::Buffer> mask = first ? std::move(first) : QV_TRY(zeroed());
      if (!listed) return mask;
      const mtl::Rc<mtl::Buffer> picked =
          QV_TRY(node_selection_mask_for_rows(work, graph, image, rows, labels_of(d), layers));
      Args g;
      g.in_rows = reached.size();
      g.mask_count = n;
      work.dispatch(set[shaders::PatternKernel::NullableSpreadSelection], {rows, picked, mask}, g, reached.size());
      return mask;
    };
    const bool same = LabelKey{e.source_labels.kind, labels_of(e.source_labels)} ==
                      LabelKey{e.target_labels.kind, labels_of(e.target_labels)};
    if (!source_mask) source_mask = QV_TRY(made(e.source_labels));
    if (!target_mask) target_mask = same ? source_mask : QV_TRY(made(e.target_labels));
    return true;
  }

  Result<Relation> expand(const Relation& in, const nr::Expand& e, std::size_t s, bool in_group) {
    Args a = stage_args(s);
    a.in_rows = in.rows;
    if (a.in_width != in.width) return corrupt("Metal nullable relation stage reads a relation of another width");
    const auto filters = filters_at(Placement::Variant::OptionalCandidates, s);
    const bool null_extends = e.mode == Mode::Optional && !in_group;
    const std::uint64_t width = a.out_width;
    const BoundColumn& packet_buffer = program;
    keep_selections({&e.source_labels, &e.target_labels});
    // The relationships this step can take, one byte each, read in order
    // once instead of three columns at random for every entry walked;
    // where the rows reach few entries the walk tests those alone, and
    // the node selections are made at the nodes it reads.
    const std::optional<FewEntries> few = QV_TRY(few_entries(in, a));
    a.takes_inline = few ? 1 : 0;
    mtl::Rc<mtl::Buffer> source_mask, target_mask;
    if (a.takes_inline == 0 || !QV_TRY(reached_selections(in, a, e, source_mask, target_mask))) {
      source_mask = QV_TRY(selection(e.source_labels));
      target_mask = QV_TRY(selection(e.target_labels));
    }
    const std::uint64_t n = std::max<std::uint64_t>(in.rows, 1);
    const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * n));
    const mtl::Rc<mtl::Buffer> states = QV_TRY(work.scratch(n));
    const mtl::Rc<mtl::Buffer> offsets = QV_TRY(work.scratch(8 * n));
    const auto& w = walk;
    const mtl::Rc<mtl::Buffer> takeable =
        QV_TRY(work.scratch(a.takes_inline != 0 ? 1 : std::max<std::uint64_t>(image.edge_count, 1)));
    // Without few entries the kernels read neither; one word stands bound.
    const mtl::Rc<mtl::Buffer> entry_at = few ? few->entry_at : QV_TRY(work.scratch(8));
    const mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(8 * (few ? std::max<std::uint64_t>(few->entries, 1) : 1)));
    if (in.rows > 0 && image.edge_count > 0 && a.takes_inline == 0)
      work.dispatch(set[shaders::PatternKernel::NullableEdgeTakeable],
                    {w.edge_active, w.edge_layers, w.edge_types, packet_buffer, takeable}, a, image.edge_count);
    if (in.rows > 0)
      work.dispatch(set[shaders::PatternKernel::NullableExpandCount],
                    {in.cells,      source_mask,    target_mask, w.out_offsets, w.out_neighbors, w.out_edges,
                     w.in_offsets,  w.in_neighbors, w.in_edges,  w.edge_active, w.edge_layers,   w.edge_types,
                     packet_buffer, counts,         states,      w.out_overlay, w.in_overlay,    w.out_bits,
                     w.in_bits,     takeable,       entry_at,    slabs},
                    a, in.rows, walk_group(in.rows));
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    // Input order, as the reference walks: the first corrupt row names the error.
    const auto* state = static_cast<const std::uint8_t*>(states->contents());
    const auto* count = static_cast<const std::uint64_t*>(counts->contents());
    auto* at = static_cast<std::uint64_t*>(offsets->contents());
    std::uint64_t rows = 0, matched = 0, accepted = 0, nulls = 0;
    for (std::uint64_t r = 0; r < in.rows; ++r) {
      at[r] = rows;
      switch (state[r]) {
        case 0: break;
        case 1:
          ++matched;
          accepted += count[r];
          rows += count[r];
          break;
        case 3:
          ++nulls;
          ++rows;
          break;
        default: return corrupt("Metal nullable relation met a malformed adjacency row");
      }
    }
    if (filters.empty()) QV_CHECK(stage_capacity(s, accepted, rows));
    else if (rows >= kNullableNullRow)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal nullable relation rows exceed u32");
    mtl::Rc<mtl::Buffer> written = QV_TRY(cells(std::max<std::uint64_t>(rows, 1), width));
    Relation out{std::move(written), rows, width};
    a.out_rows = rows;
    if (in.rows > 0 && rows > 0)
      work.dispatch(set[shaders::PatternKernel::NullableExpandWrite],
                    {in.cells,      source_mask,    target_mask, w.out_offsets, w.out_neighbors, w.out_edges,
                     w.in_offsets,  w.in_neighbors, w.in_edges,  w.edge_active, w.edge_layers,   w.edge_types,
                     packet_buffer, offsets,        states,      out.cells,     w.out_overlay,   w.in_overlay,
                     w.out_bits,    w.in_bits,      takeable,    counts,        entry_at,        slabs},
                    a, in.rows, walk_group(in.rows));
    if (filters.empty()) {
      QV_CHECK(receipt({Step::Kind::Stage, s}, in.rows, matched, accepted, nulls, rows));
      return out;
    }
    for (const auto f : filters) out = QV_TRY(relation_filter(f, out));
    // Cell 0 of a stage that starts its path is the input row.
    const std::uint64_t kept = out.rows;
    Merged m = QV_TRY(merge(in, out, 0, null_extends));
    QV_CHECK(stage_capacity(s, kept, m.rel.rows));
    QV_CHECK(receipt({Step::Kind::Stage, s}, in.rows, m.matched, kept, m.nulls, m.rel.rows));
    return std::move(m.rel);
  }

  // The host lists one input row's paths in path order, by their nodes:
  // hop by hop a node's relationships come by (neighbour, relationship), so
  // only paths through parallel relationships move; a stable sort of each
  // origin's run by the path's nodes finds that order.
  Result<void> sort_paths(Relation& rel, const std::vector<std::uint64_t>& targets) {
    QV_CHECK(work.run());
    auto* c = static_cast<std::uint32_t*>(rel.cells->contents());
    const std::uint64_t w = rel.width;
    const auto before = [&](std::uint64_t x, std::uint64_t y) {
      for (const auto t : targets)
        if (c[x * w + t] != c[y * w + t]) return c[x * w + t] < c[y * w + t];
      return false;
    };
    std::vector<std::uint64_t> order;
    std::vector<std::uint32_t> moved;
    for (std::uint64_t b = 0, e = 0; b < rel.rows; b = e) {
      for (e = b + 1; e < rel.rows && c[e * w] == c[b * w];) ++e;
      bool sorted = true;
      for (std::uint64_t k = b + 1; k < e && sorted; ++k) sorted = !before(k, k - 1);
      if (sorted) continue;
      order.resize(e - b);
      std::iota(order.begin(), order.end(), b);
      std::stable_sort(order.begin(), order.end(), before);
      moved.resize((e - b) * w);
      for (std::uint64_t k = 0; k < order.size(); ++k)
        std::copy_n(c + order[k] * w, w, moved.begin() + static_cast<std::ptrdiff_t>(k * w));
      std::copy(moved.begin(), moved.end(), c + b * w);
    }
    return {};
  }

  // The chains of each parent row (cell `lineage` names it; they keep
  // parent order), and with `null_extends` one null row for each parent
  // left without one.
  struct Merged {
    Relation rel;
    std::uint64_t matched = 0, nulls = 0;
  };
  Result<Merged> merge(const Relation& parent, const Relation& chains, std::uint64_t lineage, bool null_extends) {
    const std::uint64_t n = std::max<std::uint64_t>(parent.rows, 1);
    const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * n));
    const mtl::Rc<mtl::Buffer> firsts = QV_TRY(work.scratch(8 * n));
    const mtl::Rc<mtl::Buffer> states = QV_TRY(work.scratch(n));
    const mtl::Rc<mtl::Buffer> offsets = QV_TRY(work.scratch(8 * n));
    Args a;
    a.in_rows = parent.rows;
    a.in_width = parent.width;
    a.out_rows = chains.rows;
    a.out_width = chains.width;
    a.source_col = lineage;
    if (parent.rows > 0)
      work.dispatch(set[shaders::PatternKernel::NullableGroupCount], {chains.cells, counts, firsts, states}, a,
                    parent.rows);
    QV_CHECK(work.run());
    const auto* count = static_cast<const std::uint64_t*>(counts->contents());
    auto* at = static_cast<std::uint64_t*>(offsets->contents());
    std::uint64_t rows = 0, matched = 0, nulls = 0, paired = 0;
    for (std::uint64_t p = 0; p < parent.rows; ++p) {
      at[p] = rows;
      if (count[p] == 0) {
        if (!null_extends) continue;
        ++nulls;
        ++rows;
      } else {
        ++matched;
        rows += count[p];
        paired += count[p];
      }
    }
    if (paired != chains.rows) return corrupt("Metal nullable relation lineage is not row aligned");
    if (rows >= kNullableNullRow)
      return fail(ErrorCode::ResultBudgetExceeded, "Metal nullable relation rows exceed u32");
    if (!null_extends) return Merged{chains, matched, 0};
    mtl::Rc<mtl::Buffer> written = QV_TRY(cells(std::max<std::uint64_t>(rows, 1), chains.width));
    Relation out{std::move(written), rows, chains.width};
    if (parent.rows > 0)
      work.dispatch(set[shaders::PatternKernel::NullableGroupWrite],
                    {parent.cells, chains.cells, counts, firsts, offsets, out.cells}, a, parent.rows);
    return Merged{std::move(out), matched, nulls};
  }

  // An OPTIONAL group's end: its filters judge the complete chains in turn,
  // then each parent row keeps its chains or one null row.
  Result<Relation> finish_group(std::size_t g, const Relation& parent, Relation chains) {
    for (const auto f : filters_at(Placement::Variant::OptionalGroupCandidates, g))
      chains = QV_TRY(relation_filter(f, chains));
    Merged m = QV_TRY(merge(parent, chains, 1, true));
    QV_CHECK(receipt({Step::Kind::Group, g}, parent.rows, m.matched, chains.rows, m.nulls, m.rel.rows));
    return std::move(m.rel);
  }

  // A WITH scope: its bindings name their sources' cells (the other names
  // go out of scope), and a stable LIMIT keeps the first rows, which are in
  // the reference's order after every stage.
  Result<Relation> scope_project(Relation in, const nr::ScopeProject& sp, std::size_t s) {
    if (sp.bindings.empty()) return corrupt("Metal nullable scope projection is empty");
    const std::uint64_t input = in.rows;
    if (const auto limit = sp.bindings.front().row_limit) in.rows = std::min(*limit, in.rows);
    QV_CHECK(stage_capacity(s, in.rows, in.rows));
    QV_CHECK(receipt({Step::Kind::Stage, s}, input, in.rows, in.rows, 0, in.rows));
    return in;
  }

  // A row filter after a stage: the device judges each row, the host lays
  // out the kept rows' offsets, and the device copies them.
  Result<Relation> relation_filter(std::size_t f, const Relation& in) {
    std::vector<std::uint64_t> program;
    std::uint64_t depth = 0;
    const auto cell = [&](execution::ResidentNullableRelationSlot slot) -> Result<std::uint64_t> {
      return column_of[slot];
    };
    const auto kind = [&](execution::ResidentNullableRelationSlot slot) { return kind_of[slot]; };
    const auto lane =
        overloaded{[&](const Value& v, bool) -> Result<Lane> {
                     const auto it = lanes.find({v.kind, v.property});
                     if (it == lanes.end())
                       return corrupt("resident nullable property lane is absent from its sealed registry");
                     return it->second;
                   },
                   [&](const execution::ResidentNullableNodeDomain& d) -> Result<Lane> {
                     const auto it = label_lanes.find({d.kind, labels_of(d)});
                     if (it == label_lanes.end())
                       return fail(ErrorCode::Internal, "Metal nullable node-domain lane disappeared");
                     return it->second;
                   },
                   [&](const TextKey& k) -> Result<Lane> {
                     const auto it = text_lanes.find(k);
                     if (it == text_lanes.end()) return corrupt("Metal nullable filter text test lost its lane");
                     return it->second;
                   },
                   [&](const EdgeEnds&) -> Result<Lane> { return edge_lane; },
                   [&](const TextClass& c) -> Result<Lane> {
                     const auto it = class_lanes.find({c.value.kind, c.value.property});
                     if (it == class_lanes.end()) return corrupt("Metal nullable filter text comparison lost its lane");
                     return it->second;
                   }};
    QV_CHECK(compile_filter(request.predicate_program.filters[f].predicate, cell, kind, lane, program, depth));
    const mtl::Rc<mtl::Buffer> program_buffer =
        QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(program))));
    const std::uint64_t n = std::max<std::uint64_t>(in.rows, 1);
    const mtl::Rc<mtl::Buffer> truths = QV_TRY(work.scratch(n));
    const mtl::Rc<mtl::Buffer> offsets = QV_TRY(work.scratch(8 * n));
    Args a;
    a.in_rows = in.rows;
    a.in_width = in.width;
    a.type_count = program.size();
    a.mask_count = bank_values.count;
    if (in.rows > 0)
      work.dispatch(set[shaders::PatternKernel::NullableFilterJudge],
                    {in.cells, program_buffer, truths, bank_values, bank_valid}, a, in.rows);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const auto* truth = static_cast<const std::uint8_t*>(truths->contents());
    auto* at = static_cast<std::uint64_t*>(offsets->contents());
    std::array<std::uint64_t, 3> counts{};
    for (std::uint64_t r = 0; r < in.rows; ++r) {
      at[r] = counts[1];
      if (truth[r] > 2) return corrupt("Metal nullable filter program is malformed");
      ++counts[truth[r]];
    }
    mtl::Rc<mtl::Buffer> written = QV_TRY(cells(std::max<std::uint64_t>(counts[1], 1), in.width));
    Relation out{std::move(written), counts[1], in.width};
    a.out_rows = counts[1];
    if (counts[1] > 0)
      work.dispatch(set[shaders::PatternKernel::NullableFilterWrite], {in.cells, truths, offsets, out.cells}, a,
                    in.rows);
    QV_CHECK(receipt({Step::Kind::Filter, f}, in.rows, counts[0], counts[1], counts[2], counts[1]));
    return out;
  }

  Result<ResidentNullableRelationResult> run() {
    schedule = QV_TRY(execution::nullable_relation_proof_actions(request.program, request.predicate_program));
    walk = QV_TRY(bind_walk_columns(work, image));
    plan_program();
    column_of = {};
    kind_of = {};
    const mtl::Rc<mtl::Buffer> packet =
        QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(program_words))));
    program = BoundColumn{packet, 0, program_words.size()};
    // Nothing below reads the image or the program before the checks pass.
    const BoundColumn sources = QV_TRY(work.column(image.edge_sources, tensor::DType::U32));
    const BoundColumn targets = QV_TRY(work.column(image.edge_targets, tensor::DType::U32));
    // The image's columns once per generation (it is never written once
    // published), whichever direction or label this program reads; the
    // program packet every run.
    QV_CHECK(prove_metal_image_generation(work.device(), image));
    const NullableCheckInputs checks{walk,
                                     sources,
                                     targets,
                                     program,
                                     image.node_count,
                                     image.edge_count,
                                     request.program.layers,
                                     request.program.stages.size(),
                                     walked_directions(),
                                     {}};
    QV_CHECK(validate_metal_nullable_program(work, set, checks));
    QV_CHECK(build_bank());
    const auto& stages = request.program.stages;
    const auto& groups = request.predicate_program.optional_groups;
    const std::array<std::uint32_t, 2> unit{0, 0};
    mtl::Rc<mtl::Buffer> unit_cells = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(unit))));
    Relation current{std::move(unit_cells), 1, kHiddenCells};
    std::vector<Relation> parents(groups.size());
    std::vector<std::uint64_t> path_targets;
    for (std::size_t s = 0; s < stages.size(); ++s) {
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].first_stage != s) continue;
        Args a;
        a.in_rows = current.rows;
        a.in_width = current.width;
        if (current.rows > 0)
          work.dispatch(set[shaders::PatternKernel::NullableLineage], {current.cells}, a, current.rows);
        parents[g] = current;
      }
      const bool in_group = this->in_group(s);
      column_of = columns_after[s];
      kind_of = kinds_after[s];
      const auto& stage = stages[s];
      if (const auto* scan = std::get_if<nr::NodeScan>(&stage)) {
        current = QV_TRY(node_scan(*scan, s, in_group));
      } else if (const auto* e = std::get_if<nr::Expand>(&stage)) {
        current = QV_TRY(expand(current, *e, s, in_group));
        if (!continues_path(stages, s)) path_targets.clear();
        path_targets.push_back(column_of[e->target.slot]);
        if (path_targets.size() > 1 && !continues_path(stages, s + 1)) QV_CHECK(sort_paths(current, path_targets));
      } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stage)) {
        current = QV_TRY(scope_project(std::move(current), *sp, s));
      } else {
        QV_CHECK(receipt({Step::Kind::Stage, s}, current.rows, current.rows, current.rows, 0, current.rows));
      }
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].last_stage != s) continue;
        current = QV_TRY(finish_group(g, parents[g], current));
        break;
      }
      for (std::size_t f = 0; f < request.predicate_program.filters.size(); ++f) {
        const auto& at = request.predicate_program.filters[f].placement;
        if (at.variant == Placement::Variant::RelationAfter && at.index == s)
          current = QV_TRY(relation_filter(f, current));
      }
    }
    selections.clear();
    if (current.rows > request.capacities.max_output_rows)
      return fail(ErrorCode::ResultBudgetExceeded,
                  "Metal nullable relation final output exceeded the admitted client row budget");
    const auto& fp = std::get<nr::FinalProject>(stages.back());
    std::vector<std::uint64_t> columns;
    NullableFrameShape shape{current.rows, {}, image.node_count, image.edge_count};
    for (const auto& b : fp.bindings) {
      if (kind_of[b.source.slot] != b.source.kind())
        return corrupt("Metal nullable relation binding has the wrong kind");
      columns.push_back(column_of[b.source.slot]);
      shape.kinds.push_back(b.source.kind());
    }
    if (columns.empty()) columns.push_back(0);
    const mtl::Rc<mtl::Buffer> column_buffer =
        QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(columns))));
    const std::uint64_t words = kNullableFrameHeaderWords + shape.kinds.size() * current.rows + 1;
    const mtl::Rc<mtl::Buffer> frame = QV_TRY(work.scratch(4 * words));
    Args a;
    a.in_rows = current.rows;
    a.in_width = current.width;
    a.out_width = shape.kinds.size();
    a.node_count = image.node_count;
    a.edge_count = image.edge_count;
    work.dispatch(set[shaders::PatternKernel::NullablePublish], {current.cells, column_buffer, frame}, a,
                  std::max<std::uint64_t>(current.rows, 1));
    // Number outputs read the image's column at each published row.
    std::vector<std::pair<mtl::Rc<mtl::Buffer>, mtl::Rc<mtl::Buffer>>> numbers(fp.bindings.size());
    for (std::size_t c = 0; c < fp.bindings.size(); ++c) {
      const Src& src = fp.bindings[c].source;
      if (!number_output(src.variant)) continue;
      const auto [values, validity] = number_column(image, src);
      if (!values || !*values || !validity || !*validity) return fail(number_lane_lost(src.variant, values && *values));
      const BoundColumn v = QV_TRY(work.column(*values, tensor::DType::I64));
      const BoundColumn m = QV_TRY(work.column(*validity, tensor::DType::U8));
      const BoundColumn rows_of{frame, 4 * (kNullableFrameHeaderWords + c * current.rows), current.rows};
      numbers[c].first = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(current.rows, 1)));
      numbers[c].second = QV_TRY(work.scratch(std::max<std::uint64_t>(current.rows, 1)));
      Args g;
      g.in_rows = current.rows;
      g.mask_count = v.count;
      g.in_width = m.count;
      if (current.rows > 0)
        work.dispatch(set[shaders::PatternKernel::NullableGather], {v, m, rows_of, numbers[c].first, numbers[c].second},
                      g, current.rows);
    }
    // Text outputs gather each published row's dictionary id on the device;
    // the host reads the texts, so an id is never taken for its text.
    struct TextOutput {
      mtl::Rc<mtl::Buffer> ids, validity;
      BoundColumn offsets, bytes;  // kept for the dictionary's host view
      NullableTextDictionary dictionary;
    };
    std::vector<std::optional<TextOutput>> texts(fp.bindings.size());
    for (std::size_t c = 0; c < fp.bindings.size(); ++c) {
      const Src& src = fp.bindings[c].source;
      if (src.variant != Src::Variant::StringProperty) continue;
      const TextSource source = QV_TRY(text_output_source(image, src));
      TextOutput& t = texts[c].emplace();
      t.ids = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(current.rows, 1)));
      t.validity = QV_TRY(work.scratch(std::max<std::uint64_t>(current.rows, 1)));
      if (!source.column) {
        // No entity holds the property: every row is without a text.
        std::fill_n(static_cast<std::uint32_t*>(t.ids->contents()), current.rows, 0u);
        std::fill_n(static_cast<std::uint8_t*>(t.validity->contents()), current.rows, std::uint8_t{0});
        continue;
      }
      t.offsets = QV_TRY(work.column(source.dictionary->offsets, tensor::DType::U32));
      t.bytes = QV_TRY(work.column(source.dictionary->bytes, tensor::DType::U8));
      t.dictionary = {{t.offsets.data<std::uint32_t>(), t.offsets.count},
                      {t.bytes.data<std::uint8_t>(), t.bytes.count}};
      const BoundColumn ids = QV_TRY(work.column(*source.column->ids, tensor::DType::U32));
      const BoundColumn validity = QV_TRY(work.column(*source.column->validity, tensor::DType::U8));
      const BoundColumn rows_of{frame, 4 * (kNullableFrameHeaderWords + c * current.rows), current.rows};
      Args g;
      g.in_rows = current.rows;
      g.mask_count = ids.count;
      g.in_width = validity.count;
      if (current.rows > 0)
        work.dispatch(set[shaders::PatternKernel::NullableGatherText], {ids, validity, rows_of, t.ids, t.validity}, g,
                      current.rows);
    }
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    auto rows = QV_TRY(decode_metal_nullable_relation_frame(
        std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(frame->contents()), words), shape));
    ResidentNullableRelationResult result;
    for (std::size_t c = 0; c < fp.bindings.size(); ++c) {
      execution::ResidentNullableRelationOutputColumn col;
      col.source_descriptor = fp.bindings[c].source;
      col.rows = std::move(rows[c]);
      col.row_count = current.rows;
      if (const auto& t = texts[c]) {
        QV_CHECK(decode_metal_nullable_text_output(
            col.rows, {static_cast<const std::uint32_t*>(t->ids->contents()), current.rows},
            {static_cast<const std::uint8_t*>(t->validity->contents()), current.rows}, t->dictionary,
            col.source_descriptor.maximum_bytes, col));
      }
      if (numbers[c].first)
        QV_CHECK(decode_metal_nullable_number_output(
            col.rows, {static_cast<const std::int64_t*>(numbers[c].first->contents()), current.rows},
            {static_cast<const std::uint8_t*>(numbers[c].second->contents()), current.rows}, col));
      result.columns.push_back(std::move(col));
    }
    result.receipts = std::move(receipts);
    result.generation = request.generation;
    result.execution = request.execution;
    result.fingerprint = request.manifest.fingerprint;
    result.row_count = current.rows;
    result.scratch_bytes = QV_TRY(request.scratch_bytes());
    return result;
  }
};

// What each failed check found, by its number.
std::string_view check_name(std::uint64_t check) {
  switch (check) {
    case 1: return "the layer mask selects no layer or one past the last";
    case 2: return "the image's rows exceed u32";
    case 3: return "a node column does not hold exactly the node rows";
    case 4: return "a relationship column does not hold exactly the relationship rows";
    case 5: return "the outgoing offsets are not one more than the node rows";
    case 6: return "the incoming offsets are not one more than the node rows";
    case 7: return "a node flag is neither 0 nor 1";
    case 8: return "a node layer is past the last layer";
    case 9: return "a relationship flag is neither 0 nor 1";
    case 10: return "a relationship layer is past the last layer";
    case 11: return "a relationship end is not a node";
    case 12: return "the outgoing offsets are not ascending from 0 within the entries";
    case 13: return "an outgoing entry is not a node and relationship of the image";
    case 14: return "an outgoing entry's relationship has other ends";
    case 15: return "the incoming offsets are not ascending from 0 within the entries";
    case 16: return "an incoming entry is not a node and relationship of the image";
    case 17: return "an incoming entry's relationship has other ends";
    case 18: return "the row blocks do not cover the rows";
    case 20: return "the program magic is wrong";
    case 21: return "the program version is wrong";
    case 22: return "the program's stage count is wrong";
    case 23: return "the program's word count is wrong";
    case 24: return "the program's layer mask is wrong";
    case 25: return "the program header's layout is wrong";
    case 26: return "a stage opcode is wrong";
    case 27: return "a stage's widths are wrong";
    case 28: return "a stage's cells are wrong";
    case 29: return "a stage's flags are wrong";
    case 30: return "a stage's payload is out of place";
    case 31: return "a cell a hop must differ from is outside its relation";
    case 32: return "the program has words past its payloads";
    case 33: return "the directions checked are not the ones the hops walk";
    case 34: return "a label bitmap does not hold exactly the node rows";
    case 35: return "a label flag is neither 0 nor 1";
    case 36: return "the outgoing overlay of replaced rows is malformed";
    case 37: return "the incoming overlay of replaced rows is malformed";
    default: return "the checks did not complete";
  }
}

CheckArgs check_args(const NullableCheckInputs& in) {
  const WalkColumns& w = in.walk;
  const std::uint64_t node_blocks = in.node_count / kCheckBlockRows + (in.node_count % kCheckBlockRows != 0);
  const std::uint64_t edge_blocks = in.edge_count / kCheckBlockRows + (in.edge_count % kCheckBlockRows != 0);
  return CheckArgs{in.node_count,
                   in.edge_count,
                   in.layers,
                   w.node_active.count,
                   w.node_layers.count,
                   w.edge_active.count,
                   w.edge_layers.count,
                   w.edge_types.count,
                   in.sources.count,
                   in.targets.count,
                   w.out_offsets.count,
                   w.out_neighbors.count,
                   w.out_edges.count,
                   w.in_offsets.count,
                   w.in_neighbors.count,
                   w.in_edges.count,
                   in.program.count,
                   in.stage_count,
                   kCheckBlockRows,
                   node_blocks,
                   edge_blocks,
                   in.walks,
                   in.labels.size(),
                   w.out_overlay.count,
                   w.out_overlay_rows,
                   w.in_overlay.count,
                   w.in_overlay_rows};
}

}  // namespace nullable_device

Result<void> validate_metal_nullable_image(DeviceWork& work, const shaders::MetalPatternPipelines& set,
                                           const NullableCheckInputs& in, ImageChecks part) {
  using shaders::PatternKernel;
  const WalkColumns& w = in.walk;
  const nullable_device::CheckArgs a = nullable_device::check_args(in);
  const std::uint64_t node_blocks = a.node_blocks, edge_blocks = a.edge_blocks;
  const std::array<std::uint64_t, 3> start{kNullableControlMagic, 0, 0};
  const mtl::Rc<mtl::Buffer> control = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(start))));
  // The seal reads every block, so the blocks of the part not run start 0.
  const std::vector<std::byte> zero((3 + in.labels.size()) * node_blocks + edge_blocks);
  const mtl::Rc<mtl::Buffer> blocks = QV_TRY(work.upload(zero));
  const bool nodes = part != ImageChecks::Relationships, relationships = part != ImageChecks::Nodes;
  const auto runs = [&](PatternKernel k) {
    if (k == PatternKernel::NullableValidateNodes) return nodes;
    if (k == PatternKernel::NullableValidateEdges || k == PatternKernel::NullableValidateOutgoing ||
        k == PatternKernel::NullableValidateIncoming)
      return relationships;
    return true;
  };
  // In chain order; a check whose predecessor failed does nothing. The row
  // checks run a thread a block, each its own threadgroup so that the
  // blocks spread over the device's cores; the others one thread.
  const std::array<std::pair<PatternKernel, std::uint64_t>, 6> chain = {{
      {PatternKernel::NullableValidateGraphLayout, 1},
      {PatternKernel::NullableValidateNodes, node_blocks},
      {PatternKernel::NullableValidateEdges, edge_blocks},
      {PatternKernel::NullableValidateOutgoing, node_blocks},
      {PatternKernel::NullableValidateIncoming, node_blocks},
      {PatternKernel::NullableValidateGraphSeal, 1},
  }};
  for (const auto& [k, threads] : chain) {
    if (k == PatternKernel::NullableValidateGraphSeal && node_blocks > 0 && nodes)
      for (std::size_t l = 0; l < in.labels.size(); ++l)
        work.dispatch(
            set[PatternKernel::NullableValidateLabels], {in.labels[l], control, blocks},
            nullable_device::LabelCheckArgs{in.node_count, in.labels[l].count, nullable_device::kCheckBlockRows,
                                            node_blocks, 3 * node_blocks + edge_blocks + l * node_blocks},
            node_blocks, 1);
    if (threads > 0 && runs(k))
      work.dispatch(set[k],
                    {w.node_active, w.node_layers, w.edge_active, w.edge_layers, in.sources, in.targets, w.out_offsets,
                     w.out_neighbors, w.out_edges, w.in_offsets, w.in_neighbors, w.in_edges, in.program, control,
                     blocks, w.out_overlay, w.in_overlay},
                    a, threads, 1);
  }
  QV_CHECK(work.run());
  return decode_metal_nullable_check_control({static_cast<const std::uint64_t*>(control->contents()), start.size()},
                                             kNullableImageChecksPassed);
}

Result<void> validate_metal_nullable_program(DeviceWork& work, const shaders::MetalPatternPipelines& set,
                                             const NullableCheckInputs& in) {
  const WalkColumns& w = in.walk;
  const nullable_device::CheckArgs a = nullable_device::check_args(in);
  // The record starts where the image's checks end.
  const std::array<std::uint64_t, 3> start{kNullableControlMagic, kNullableImageChecksPassed, 0};
  const mtl::Rc<mtl::Buffer> control = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(start))));
  const mtl::Rc<mtl::Buffer> blocks = QV_TRY(work.scratch(1));
  work.dispatch(set[shaders::PatternKernel::NullableValidateProgram],
                {w.node_active, w.node_layers, w.edge_active, w.edge_layers, in.sources, in.targets, w.out_offsets,
                 w.out_neighbors, w.out_edges, w.in_offsets, w.in_neighbors, w.in_edges, in.program, control, blocks,
                 w.out_overlay, w.in_overlay},
                a, 1, 1);
  QV_CHECK(work.run());
  return decode_metal_nullable_check_control({static_cast<const std::uint64_t*>(control->contents()), start.size()});
}

namespace {

Result<void> prove_image_part(const tensor::MetalDevice& device, const GpuResident& image, ImageChecks part) {
  // A proved generation costs the proof's lock and nothing else.
  const GenerationProof& kept = part == ImageChecks::Nodes ? image.node_checks : image.nullable_checks;
  return kept.once([&]() -> Result<void> {
    auto set = shaders::metal_pattern_pipelines(device);
    if (!set) return fail(tensor::tensor_error(set.error()));
    DeviceWork work(device);
    NullableCheckInputs proof;
    // The proof's kernels read the trie, not the bits.
    proof.walk = QV_TRY(bind_walk_columns(work, image, false));
    proof.sources = QV_TRY(work.column(image.edge_sources, tensor::DType::U32));
    proof.targets = QV_TRY(work.column(image.edge_targets, tensor::DType::U32));
    // The image's half reads no program; its kernels bind one word.
    const std::array<std::uint64_t, 1> none{0};
    mtl::Rc<mtl::Buffer> program = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(none))));
    proof.program = BoundColumn{std::move(program), 0, 0};
    proof.node_count = image.node_count;
    proof.edge_count = image.edge_count;
    proof.walks = kNullableBothDirections;
    for (const auto& [id, bitmap] : image.label_bitmaps)
      proof.labels.push_back(QV_TRY(work.column(bitmap, tensor::DType::U8)));
    return validate_metal_nullable_image(work, *set, proof, part);
  });
}

}  // namespace

Result<void> prove_metal_image_nodes(const tensor::MetalDevice& device, const GpuResident& image) {
  return prove_image_part(device, image, ImageChecks::Nodes);
}

Result<void> prove_metal_image_generation(const tensor::MetalDevice& device, const GpuResident& image) {
  // The node part first, as in the whole chain's order; shared with the
  // node selections.
  QV_CHECK(prove_image_part(device, image, ImageChecks::Nodes));
  return prove_image_part(device, image, ImageChecks::Relationships);
}

Result<void> validate_metal_nullable_inputs(DeviceWork& work, const shaders::MetalPatternPipelines& set,
                                            const NullableCheckInputs& in) {
  QV_CHECK(validate_metal_nullable_image(work, set, in));
  return validate_metal_nullable_program(work, set, in);
}

Result<void> decode_metal_nullable_check_control(std::span<const std::uint64_t> control, std::uint64_t passed) {
  if (control.size() == 3 && control[0] == kNullableControlMagic && control[1] == passed && control[2] == 0) return {};
  // A record that is not ours names no check.
  const std::uint64_t check = control.size() == 3 && control[0] == kNullableControlMagic ? control[2] : 0;
  return fail(ErrorCode::CorruptStorage, "Metal nullable relation packet failed check {}: {}", check,
              nullable_device::check_name(check));
}

namespace nullable_device {

Result<void> supported(const ResidentNullableRelationRequest& request) {
  const auto& stages = request.program.stages;
  if (stages.empty() || !std::holds_alternative<nr::NodeScan>(stages.front()) ||
      !std::holds_alternative<nr::FinalProject>(stages.back()))
    return refuse("Metal nullable relation runs a node scan, its expansions and a final projection");
  const auto& groups = request.predicate_program.optional_groups;
  const auto in_group = [&](std::size_t s) {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const auto& g) { return g.first_stage <= s && s <= g.last_stage; });
  };
  std::array<bool, 256> bound{};
  std::array<Kind, 256> kinds{};
  for (std::size_t s = 0; s < stages.size(); ++s) {
    if (const auto* scan = std::get_if<nr::NodeScan>(&stages[s])) {
      if (s != 0) return refuse("Metal nullable relation leaves a later node scan to the host");
      bound[scan->output] = true;
      kinds[scan->output] = Kind::Node;
    } else if (const auto* e = std::get_if<nr::Expand>(&stages[s])) {
      if (!bound[e->source] || kinds[e->source] != Kind::Node) return refuse("Metal nullable source is not bound");
      if (e->relationship && bound[*e->relationship])
        return refuse("Metal nullable relation leaves a bound relationship to the host");
      for (const auto slot : e->different_from)
        if (!bound[slot] || kinds[slot] != Kind::Relationship)
          return refuse("Metal nullable relation leaves an unbound uniqueness slot to the host");
      const bool existing = e->target.kind == execution::ResidentNullableRelationTarget::Kind::Existing;
      if (existing != bound[e->target.slot]) return refuse("Metal nullable target slot disagrees with its binding");
      if (existing && kinds[e->target.slot] != Kind::Node) return refuse("Metal nullable target is not a node");
      if (e->relationship) {
        bound[*e->relationship] = true;
        kinds[*e->relationship] = Kind::Relationship;
      }
      bound[e->target.slot] = true;
      kinds[e->target.slot] = Kind::Node;
    } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stages[s])) {
      if (in_group(s))
        return refuse("Metal nullable relation leaves a WITH scope inside an OPTIONAL group to the host");
      std::array<bool, 256> scope_bound{};
      std::array<Kind, 256> scope_kinds{};
      for (const auto& b : sp->bindings) {
        if (!bound[b.source]) return refuse("Metal nullable scope projection names an unbound slot");
        scope_bound[b.output] = true;
        scope_kinds[b.output] = kinds[b.source];
      }
      bound = scope_bound;
      kinds = scope_kinds;
    } else {
      if (s + 1 != stages.size()) return refuse("Metal nullable final projection is not last");
      for (const auto& b : std::get<nr::FinalProject>(stages[s]).bindings) {
        if (b.source.variant != Src::Variant::Entity && b.source.variant != Src::Variant::NullProperty &&
            b.source.variant != Src::Variant::StringProperty && !number_output(b.source.variant))
          return refuse("Metal nullable relation leaves conversions and label outputs to the host");
        if (!bound[b.source.slot] || kinds[b.source.slot] != b.source.kind())
          return refuse("Metal nullable output is not bound");
      }
    }
  }
  for (const auto& g : request.predicate_program.optional_groups)
    if (g.first_stage == 0 || g.last_stage >= stages.size() - 1 || g.first_stage > g.last_stage)
      return refuse("Metal nullable OPTIONAL group is not a run of expansions");
  // A filter reads slots bound by its stage (a group's by its last); the
  // final projection's is left to the host. Candidate filters judge one
  // optional stage outside groups that starts its own path.
  for (const auto& f : request.predicate_program.filters) {
    std::size_t s = f.placement.index;
    if (f.placement.variant == Placement::Variant::OptionalGroupCandidates) {
      if (s >= groups.size()) return refuse("Metal nullable group filter names no group");
      s = groups[s].last_stage;
    } else if (f.placement.variant == Placement::Variant::OptionalCandidates) {
      const auto* scan = s < stages.size() ? std::get_if<nr::NodeScan>(&stages[s]) : nullptr;
      const auto* e = s < stages.size() ? std::get_if<nr::Expand>(&stages[s]) : nullptr;
      const bool optional = (scan && scan->mode == Mode::Optional) || (e && e->mode == Mode::Optional);
      if (in_group(s) || !optional || continues_path(stages, s))
        return refuse("Metal nullable relation leaves a candidate filter of this stage to the host");
    }
    if (s + 1 >= stages.size())
      return refuse("Metal nullable relation leaves a filter after its projection to the host");
    std::array<bool, 256> bound_by{};
    std::array<Kind, 256> kind_by{};
    for (std::size_t k = 0; k <= s; ++k) {
      if (const auto* scan = std::get_if<nr::NodeScan>(&stages[k])) {
        bound_by[scan->output] = true;
        kind_by[scan->output] = Kind::Node;
      } else if (const auto* e = std::get_if<nr::Expand>(&stages[k])) {
        if (e->relationship) {
          bound_by[*e->relationship] = true;
          kind_by[*e->relationship] = Kind::Relationship;
        }
        bound_by[e->target.slot] = true;
        kind_by[e->target.slot] = Kind::Node;
      } else if (const auto* sp = std::get_if<nr::ScopeProject>(&stages[k])) {
        std::array<bool, 256> scope_bound{};
        std::array<Kind, 256> scope_kinds{};
        for (const auto& b : sp->bindings) {
          scope_bound[b.output] = bound_by[b.source];
          scope_kinds[b.output] = kind_by[b.source];
        }
        bound_by = scope_bound;
        kind_by = scope_kinds;
      }
    }
    const auto cell = [&](execution::ResidentNullableRelationSlot slot) -> Result<std::uint64_t> {
      if (slot >= bound_by.size() || !bound_by[slot]) return refuse("Metal nullable filter reads an unbound slot");
      return slot;
    };
    const auto kind = [&](execution::ResidentNullableRelationSlot slot) {
      return slot < kind_by.size() ? kind_by[slot] : Kind::Node;
    };
    // Lanes are laid out when the program runs; here any will do.
    const auto lane = [](const auto&...) -> Result<Lane> { return Lane{}; };
    std::vector<std::uint64_t> program;
    std::uint64_t depth = 0;
    QV_CHECK(compile_filter(f.predicate, cell, kind, lane, program, depth));
  }
  return {};
}

// Whether the image holds every property the filters read as the device
// reads it.
Result<void> lanes_supported(const GpuResident& image, const ResidentNullableRelationRequest& request) {
  for (const auto& f : request.predicate_program.filters) {
    QV_CHECK(each_property(f.predicate, [&](const Value& v, bool integer) -> Result<void> {
      QV_CHECK(lane_source(image, v.kind, v.property, integer));
      return {};
    }));
    QV_CHECK(each_text_test(
        f.predicate,
        [&](const TextKey& k) -> Result<void> {
          QV_CHECK(text_source(image, std::get<0>(k), std::get<1>(k)));
          return {};
        },
        [&](const Value& v) -> Result<void> {
          QV_CHECK(text_source(image, v.kind, v.property));
          return {};
        }));
  }
  return {};
}

}  // namespace nullable_device

Result<void> device_nullable_relation_supported(const ResidentNullableRelationRequest& request) {
  return nullable_device::supported(request);
}

Result<std::vector<std::vector<std::uint32_t>>> decode_metal_nullable_relation_frame(
    std::span<const std::uint32_t> frame, const NullableFrameShape& shape) {
  const auto bad = [](const char* what) { return fail(ErrorCode::CorruptStorage, what); };
  const std::uint64_t columns = shape.kinds.size();
  if (shape.rows >= kNullableNullRow || columns > 0xFFFF)
    return bad("Metal nullable relation frame shape exceeds its u32 header");
  const std::uint64_t words = kNullableFrameHeaderWords + columns * shape.rows + 1;
  // Size first: a frame of another length has no trailing seal to read.
  if (frame.size() != words) return bad("Metal nullable-relation completion packet has the wrong size");
  // The trailing word seals the frame with the magic's complement.
  if (frame[0] != kNullableFrameMagic || frame[words - 1] != ~kNullableFrameMagic)
    return bad("Metal nullable-relation completion packet has the wrong magic");
  if (frame[4] != 0) return bad("Metal nullable relation frame reports a failed device run");
  if (frame[1] != kNullableFrameVersion || frame[2] != shape.rows || frame[3] != columns ||
      frame[5] != static_cast<std::uint32_t>(shape.node_count) ||
      frame[6] != static_cast<std::uint32_t>(shape.edge_count) || frame[7] != 0)
    return bad("Metal nullable-relation completion packet has forged provenance or capacity metadata");
  std::vector<std::vector<std::uint32_t>> out(columns);
  for (std::uint64_t c = 0; c < columns; ++c) {
    const std::uint64_t limit =
        shape.kinds[c] == execution::ResidentNullableRelationBindingKind::Node ? shape.node_count : shape.edge_count;
    const auto* cells = frame.data() + kNullableFrameHeaderWords + c * shape.rows;
    out[c].assign(cells, cells + shape.rows);
    for (const std::uint32_t row : out[c])
      if (row != kNullableNullRow && row >= limit)
        return bad("Metal nullable-relation output dense row is outside its resident domain");
  }
  return out;
}

Result<void> decode_metal_nullable_text_output(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> ids,
                                               std::span<const std::uint8_t> validity,
                                               const NullableTextDictionary& dictionary, std::uint32_t maximum_bytes,
                                               execution::ResidentNullableRelationOutputColumn& column) {
  const auto bad = [](const char* what) { return fail(ErrorCode::CorruptStorage, what); };
  constexpr const char* kInvariants = "Metal nullable string output violates null or width invariants";
  const std::size_t n = rows.size();
  if (ids.size() != n || validity.size() != n) return bad("Metal nullable text output has the wrong length");
  const std::uint64_t entries = dictionary.offsets.empty() ? 0 : dictionary.offsets.size() - 1;
  column.offsets.assign(1, 0);
  column.offsets.reserve(n + 1);
  column.bytes.clear();
  column.validity.assign(validity.begin(), validity.end());
  for (std::size_t r = 0; r < n; ++r) {
    if (validity[r] > 1) return bad(kInvariants);
    if (validity[r] == 0) {
      if (ids[r] != 0) return bad(kInvariants);
    } else {
      if (rows[r] == kNullableNullRow) return bad(kInvariants);
      if (ids[r] >= entries) return bad("Metal nullable text output names an id outside its dictionary");
      const std::uint32_t from = dictionary.offsets[ids[r]], to = dictionary.offsets[ids[r] + 1];
      if (to < from || to > dictionary.bytes.size()) return bad("Metal nullable string output has invalid offsets");
      if (to - from > maximum_bytes) return bad(kInvariants);
      if (column.bytes.size() + (to - from) > 0xFFFFFFFFull)
        return bad("Metal nullable string output capacity overflow");
      column.bytes.insert(column.bytes.end(), dictionary.bytes.begin() + from, dictionary.bytes.begin() + to);
    }
    column.offsets.push_back(static_cast<std::uint32_t>(column.bytes.size()));
  }
  return {};
}

Result<void> decode_metal_nullable_number_output(std::span<const std::uint32_t> rows,
                                                 std::span<const std::int64_t> values,
                                                 std::span<const std::uint8_t> validity,
                                                 execution::ResidentNullableRelationOutputColumn& column) {
  using Src = execution::ResidentNullableRelationOutputSource;
  const Src::Variant variant = column.source_descriptor.variant;
  const char* fault = nullptr;
  switch (variant) {
    case Src::Variant::IntegerProperty: fault = "Metal nullable integer output has a non-canonical null payload"; break;
    case Src::Variant::FloatProperty:
      fault = "Metal nullable float output has an invalid or non-canonical payload";
      break;
    case Src::Variant::IntegerPropertyToFloat:
      fault = "Metal nullable integer-to-float output has an invalid or non-canonical payload";
      break;
    default: return fail(ErrorCode::Internal, "Metal nullable number output has a non-number source");
  }
  const std::size_t n = rows.size();
  if (values.size() != n || validity.size() != n)
    return fail(ErrorCode::CorruptStorage, "Metal nullable number output has the wrong length");
  // A present value only on a row with an entity, and a null row's
  // payload all zero bits; NaN and the infinities are stored values.
  for (std::size_t r = 0; r < n; ++r)
    if (validity[r] > 1 || (validity[r] == 1 && rows[r] == kNullableNullRow) || (validity[r] == 0 && values[r] != 0))
      return fail(ErrorCode::CorruptStorage, fault);
  column.validity.assign(validity.begin(), validity.end());
  switch (variant) {
    case Src::Variant::IntegerProperty: column.integers.assign(values.begin(), values.end()); break;
    case Src::Variant::FloatProperty:
      column.floats.resize(n);
      for (std::size_t r = 0; r < n; ++r) column.floats[r] = std::bit_cast<double>(values[r]);
      break;
    default:
      column.floats.resize(n);
      for (std::size_t r = 0; r < n; ++r) column.floats[r] = validity[r] ? static_cast<double>(values[r]) : 0.0;
      break;
  }
  return {};
}

Result<ResidentNullableRelationResult> MetalBackend::execute_nullable_relation(
    const ResidentNullableRelationRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  // The reference's order of checks, so a request failing two of them
  // names the same one on each road.
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  const auto& g = request.generation;
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, g.project);
  if (!image) return fail(not_resident(g.project));
  if (!(image->bookmark == g.bookmark) || image->graph_revision != g.graph_revision ||
      image->layout_version != g.layout_version || image->node_count != request.capacities.node_slot_count ||
      image->edge_count != request.capacities.relationship_slot_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal nullable relation targets a different immutable resident generation");
  if (image->node_count >= kNullableNullRow || image->edge_count >= kNullableNullRow)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal nullable relation image exceeds u32 rows");
  QV_CHECK(device_nullable_relation_supported(request));
  QV_CHECK(nullable_device::lanes_supported(*image, request));
  for (const auto& b : std::get<execution::nr::FinalProject>(request.program.stages.back()).bindings) {
    if (b.source.variant == execution::ResidentNullableRelationOutputSource::Variant::StringProperty)
      QV_CHECK(nullable_device::text_output_source(*image, b.source));
    if (!nullable_device::number_output(b.source.variant)) continue;
    const auto [values, validity] = nullable_device::number_column(*image, b.source);
    if (!values || !validity || !*values || !*validity)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal nullable relation leaves a property the image has no column of "
                  "to the host");
  }
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  auto graph = shaders::metal_graph_operator_pipelines(device_);
  if (!graph) return fail(tensor::tensor_error(graph.error()));
  auto set = shaders::metal_pattern_pipelines(device_);
  if (!set) return fail(tensor::tensor_error(set.error()));
  DeviceWork work(device_);
  nullable_device::Runner runner{device_, *image, request, cancel, *graph, *set, work, &governor_, {}, {}, {}, {}, {},
                                 {},      {},     {},      {},     {},     {},   {},   {},         {}, {}, {}, {}};
  return runner.run();
}

}  // namespace qv::gpu
