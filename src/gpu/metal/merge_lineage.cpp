#include "gpu/metal/merge_lineage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <variant>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_merge.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/merge_effects.h"
#include "gpu/shaders/merge_lineage_pipelines.h"

namespace qv::gpu {

using types::EntityKind;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace merge_lineage {

// The kernels' argument record, word for word as they read it.
struct Args {
  std::uint64_t work = 0, rows = 0, origin = 0, table = 0;
  std::uint32_t clause = 0, kind = 0, once = 0, create = 0;
  std::uint32_t slot = 0, width = 0, reads = 0, read_before = 0, reading = 0, joins = 0, type = 0, start = 0, end = 0,
                pad = 0;
};
static_assert(sizeof(Args) == 88);

// The action kernels' argument record (QvMergeActionArgs).
struct ActionArgs {
  std::uint64_t rows = 0, text_base = 0;
  std::uint32_t clause = 0, slot = 0, width = 0, sets = 0, label_sets = 0, pad = 0;
};
static_assert(sizeof(ActionArgs) == 40);

// The known-value kernels' argument record (QvMergeKnownArgs).
struct KnownArgs {
  std::uint64_t rows = 0, inputs = 0, entries = 0, origin[2] = {0, 0}, table = 0, reads = 0;
  std::uint32_t columns = 0, commands = 0, width = 0, intents = 0, clause = 0, pad = 0;
};
static_assert(sizeof(KnownArgs) == 80);
// The DELETE intent kernels' argument record (QvMergeDeleteArgs).
struct DeleteArgs {
  std::uint64_t rows = 0, attempts = 0, keys = 0, padded = 0, node_rows = 0, edge_rows = 0, created = 0;
  std::uint32_t row_words = 0, lane_at = 0, targets = 0, j = 0, k = 0, walks = 0;
};
static_assert(sizeof(DeleteArgs) == 80);
constexpr std::uint32_t kDeleteFaultUnbound = 1, kDeleteFaultWide = 2, kDeleteFaultDetach = 4, kDeleteFaultFlag = 8;
constexpr std::size_t kDeletePlanWords = 4;
// Attempts the threads number, padded to a power of two.
constexpr std::uint64_t kMostDeleteAttempts = std::uint64_t{1} << 31;
constexpr std::uint32_t kKnownNoWords = 0xff;
constexpr std::size_t kKnownColumnWords = 6, kKnownCommandWords = 4;

// A work row's key as the kernels sort it (QvMergeKey).
constexpr std::uint64_t kKeyBytes = 40;
constexpr std::uint32_t kAbsent = 1, kCreated = 2;
constexpr std::uint32_t kFaultRange = 1;
constexpr std::uint64_t kMostRows = std::numeric_limits<std::uint32_t>::max() - 1;

template <typename T>
T* at(const mtl::Rc<mtl::Buffer>& b) {
  return static_cast<T*>(b->contents());
}

}  // namespace merge_lineage

namespace ml = merge_lineage;

namespace {

using Semantic = execution::bound_merge::ResidentRowBoundRelationshipCommand::Kind;

// Appends to `plan` the plan of `property` on `slot` as a column's (see
// MergeKnownColumns), another command saying it by a key counted only
// before `upto`: a copy reads it when its clause's actions run. Its binding
// command (the command count where none binds the slot), or none where more
// than one does.
std::optional<std::size_t> plan_property(const execution::ResidentMergeRequest& q,
                                         const execution::bound_merge::ResidentRowBoundRelationshipMergeBody& body,
                                         std::uint16_t slot, std::uint16_t property, std::size_t upto,
                                         std::vector<std::uint32_t>& plan, std::vector<types::ScalarValue>& literals) {
  const std::size_t commands = body.program.commands.size();
  const auto edge = [&](std::size_t c) {
    const Semantic s = body.semantics[c].kind;
    return s == Semantic::CreateRelationship || s == Semantic::MatchRelationship || s == Semantic::MergeRelationship;
  };
  const auto matches = [&](std::size_t c) {
    const Semantic s = body.semantics[c].kind;
    return s == Semantic::NodeMatch || s == Semantic::MergeNode || s == Semantic::MergeRelationship;
  };
  const auto keys = [&](std::size_t c) -> const std::vector<execution::ResidentRowCreateProperty>* {
    const auto& command = body.program.commands[c];
    if (const auto* m = std::get_if<execution::ResidentRowCreateMatch>(&command)) return &m->keys;
    if (const auto* n = std::get_if<execution::ResidentRowCreateNode>(&command)) return &n->properties;
    if (const auto* r = std::get_if<execution::ResidentRowCreateRelationship>(&command)) return &r->properties;
    return nullptr;
  };
  std::size_t binders = 0, binder = 0;
  for (std::size_t c = 0; c < commands; ++c)
    if (q.commands[c].slot == slot) ++binders, binder = c;
  if (binders > 1) return std::nullopt;
  const std::size_t at = plan.size();
  plan.insert(plan.end(), {slot, static_cast<std::uint32_t>(binder), 0u, 0u, 0u, 0u});
  // Unbound by any command: its lanes stay empty, nothing is said.
  if (binders == 0) plan[at] = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t c = 0; c < commands; ++c) {
    std::uint32_t mode = 3, ref = 0;
    if (const auto* properties = keys(c)) {
      const auto p =
          std::find_if(properties->begin(), properties->end(), [&](const auto& k) { return k.property == property; });
      const auto& bindings = body.schedule.property_bindings;
      const bool bound = std::any_of(bindings.begin(), bindings.end(),
                                     [&](const auto& b) { return b.command == c && b.property == property; });
      if (p == properties->end()) mode = 0;
      else if (bound) mode = 3;
      else if (p->value.kind == execution::ResidentRowCreateValueInput::Kind::Literal) {
        mode = 1, ref = static_cast<std::uint32_t>(literals.size());
        literals.push_back(p->value.literal);
      } else if (p->value.input < body.program.input_keys.size()) {
        mode = 2, ref = p->value.input;
      }
    }
    const bool match = matches(c);
    plan.insert(plan.end(), {mode, ref, match ? 1u : 0u, edge(c) ? 1u : 0u});
    if (binders == 1 && c != binder && c < upto && match && edge(c) == edge(binder) && (mode == 1 || mode == 2))
      plan[at + 2] = 1;
  }
  return binders == 0 ? commands : binder;
}

// The rows' input values, then `literals`, as value words (a kind no word
// says marked), their texts in one pool; the longest text's bytes in
// `longest`. False where the texts pass u32.
bool known_value_table(const execution::ResidentRowMutationInputs& inputs,
                       const std::vector<types::ScalarValue>& literals, std::vector<std::uint32_t>& values,
                       std::vector<std::uint8_t>& pool, std::uint64_t& longest) {
  values.reserve(3 * (inputs.values.size() + literals.size()));
  const auto put = [&](const types::ScalarValue& v) {
    if (!merge_value_has_words(v)) {
      values.insert(values.end(), {ml::kKnownNoWords, 0u, 0u});
      return true;
    }
    if (put_merge_value(values, pool, v)) return false;
    if (values[values.size() - 3] == static_cast<std::uint32_t>(MergeValueTag::String))
      longest = std::max<std::uint64_t>(longest, values.back());
    return true;
  };
  for (const auto& v : inputs.values)
    if (!put(v)) return false;
  for (const auto& v : literals)
    if (!put(v)) return false;
  return true;
}

constexpr std::uint32_t kItemSaid = 1, kItemCopy = 2;

}  // namespace

std::optional<MergeActionItems> merge_action_items(const execution::ResidentMergeRequest& q,
                                                   const execution::bound_merge::ResidentMergeLift& lifted) {
  const auto& body = lifted.request.body;
  MergeActionItems out;
  out.clauses.resize(body.program.commands.size());
  // A branch is a MERGE's: the kernels read it from the row's own
  // creation, which a CREATE run once numbers 0 on whichever row makes it.
  const auto merges = [&](std::uint16_t c) {
    return c < body.semantics.size() &&
           (body.semantics[c].kind == Semantic::MergeNode || body.semantics[c].kind == Semantic::MergeRelationship);
  };
  const bool aligned =
      body.semantics.size() == body.program.commands.size() && q.commands.size() == body.program.commands.size();
  std::vector<types::ScalarValue> literals;
  std::uint32_t copy_items = 0;
  for (const auto& s : body.property_sets) {
    if (s.trigger >= out.clauses.size() || !merges(s.trigger)) return std::nullopt;
    auto& c = out.clauses[s.trigger];
    std::vector<std::uint32_t> value;
    std::uint32_t text_at = 0, mark = kItemSaid;
    if (const auto* literal = std::get_if<types::ScalarValue>(&s.source)) {
      if (!merge_value_has_words(*literal)) return std::nullopt;
      std::vector<std::uint8_t> text;
      if (put_merge_value(value, text, *literal)) return std::nullopt;
      // A text's place is the item's among the clause's texts (its offset
      // word 0 here); the kernel writes the action's.
      if (value[0] == static_cast<std::uint32_t>(MergeValueTag::String)) {
        text_at = static_cast<std::uint32_t>(c.texts.size());
        c.texts.insert(c.texts.end(), text.begin(), text.end());
      }
    } else {
      value = {static_cast<std::uint32_t>(MergeValueTag::Null), 0, 0};
      mark = 0;
      // An entity's value is followed only where the request has no
      // extension. There, a property no conditional SET writes holds what
      // the entity's creation or match gave it at every stage; one a SET
      // writes follows the writes, which the host does.
      if (!lifted.extension) {
        const auto& from = std::get<execution::bound_merge::ResidentRowBoundMergeEntitySource>(s.source);
        if (!aligned) return std::nullopt;
        for (const auto& w : body.property_sets)
          if (w.property == from.property) return std::nullopt;
        if (!plan_property(q, body, from.entity, from.property, std::size_t{s.trigger} + 1, c.copy_plan, literals))
          return std::nullopt;
        text_at = c.copies++;
        mark = kItemCopy;
        ++copy_items;
      }
    }
    const auto branch = static_cast<std::uint32_t>(s.branch);
    c.sets.insert(c.sets.end(), {branch, s.target, s.property, value[0], value[1], value[2], text_at, mark});
  }
  for (const auto& s : body.label_sets) {
    if (s.trigger >= out.clauses.size() || !merges(s.trigger)) return std::nullopt;
    auto& c = out.clauses[s.trigger];
    c.label_sets.insert(c.label_sets.end(),
                        {static_cast<std::uint32_t>(s.branch), s.target, static_cast<std::uint32_t>(s.labels.size()),
                         static_cast<std::uint32_t>(c.labels.size())});
    c.labels.insert(c.labels.end(), s.labels.begin(), s.labels.end());
  }
  // A copy's text is at most the longest value it may read.
  std::uint64_t longest = 0;
  if (copy_items != 0 &&
      !known_value_table(lifted.request.inputs(), literals, out.copy_values, out.copy_texts, longest))
    return std::nullopt;
  for (auto& c : out.clauses) {
    std::uint64_t per[2][4] = {};
    for (std::size_t k = 0; k < c.sets.size(); k += 8) {
      per[c.sets[k]][0] += 1;
      if (c.sets[k + 3] == static_cast<std::uint32_t>(MergeValueTag::String)) per[c.sets[k]][3] += c.sets[k + 5];
      if (c.sets[k + 7] == kItemCopy) per[c.sets[k]][3] += longest;
    }
    for (std::size_t k = 0; k < c.label_sets.size(); k += 4) {
      per[c.label_sets[k]][1] += 1;
      per[c.label_sets[k]][2] += c.label_sets[k + 2];
    }
    for (int x = 0; x < 4; ++x) c.most[x] = std::max(per[0][x], per[1][x]);
  }
  return out;
}

std::optional<MergeKnownColumns> merge_known_columns(const execution::ResidentMergeRequest& q,
                                                     const execution::bound_merge::ResidentMergeLift& lifted) {
  namespace bm = execution::bound_merge;
  const auto& body = lifted.request.body;
  const std::size_t commands = body.program.commands.size();
  if (lifted.extension || commands != body.semantics.size() || commands != q.commands.size()) return std::nullopt;
  MergeKnownColumns out;
  for (const auto& output : body.outputs) {
    const auto* column = std::get_if<bm::ResidentRowBoundPropertyOutput>(&output);
    if (!column) continue;
    const std::size_t at = out.plan.size();
    const auto binder = plan_property(q, body, column->slot, column->property, commands, out.plan, out.literals);
    if (!binder) return std::nullopt;
    ++out.columns;
    // The property written by conditional SETs: only by the binding
    // clause's own items (on the column's entities, after every binding
    // before them), literals each, and matched by no key after the clause,
    // so an entity's last write, where it has one, is its value.
    for (const auto& s : body.property_sets) {
      if (s.property != column->property) continue;
      const auto* literal = std::get_if<types::ScalarValue>(&s.source);
      if (*binder >= commands || s.trigger != *binder || !literal || !merge_value_has_words(*literal))
        return std::nullopt;
      const std::size_t branch = s.branch == bm::ResidentRowBoundMergeBranch::OnCreate ? 0 : 1;
      if (out.plan[at + 4 + branch] != 0) return std::nullopt;
      out.plan[at + 3] = 1;
      out.plan[at + 4 + branch] = static_cast<std::uint32_t>(out.literals.size()) + 1;
      out.literals.push_back(*literal);
    }
    if (out.plan[at + 3] != 0) {
      ++out.written;
      for (std::size_t c = *binder + 1; c < commands; ++c) {
        const std::uint32_t* w = &out.plan[at + ml::kKnownColumnWords + ml::kKnownCommandWords * c];
        if (w[2] != 0 && (w[0] == 1 || w[0] == 2)) return std::nullopt;
      }
    }
  }
  return out;
}

namespace {

// Where the written columns' last writes are filed: the read set's keys
// (kind above row, ascending), and per written column one word an entity
// (statement-local ones by identity, each kind's `table`, then the reads):
// the last writing row, then its literal.
struct WrittenColumns {
  std::uint64_t reads = 0, region = 0;
  mtl::Rc<mtl::Buffer> plan, read_keys, last, written;
};

// The known-value kernels' record over `rows` rows of `columns` plans.
ml::KnownArgs known_args(const execution::ResidentMergeRequest& q, const execution::ResidentRowMutationInputs& inputs,
                         std::uint64_t rows, std::uint64_t table, std::uint64_t width, std::uint32_t columns) {
  ml::KnownArgs a;
  a.rows = rows;
  a.inputs = inputs.ends.size();
  a.entries = inputs.values.size();
  a.origin[0] = q.node_id_origin;
  a.origin[1] = q.relationship_id_origin;
  a.table = table;
  a.columns = columns;
  a.commands = static_cast<std::uint32_t>(q.commands.size());
  a.width = static_cast<std::uint32_t>(width);
  return a;
}

// The written columns' filing bound for a run of `reads`: their plan, the
// read set's keys and two cleared words an entity a column; without
// `known`, stand-ins for the known-value kernel's reads.
Result<void> file_columns(DeviceWork& dw, const MergeKnownColumns* known,
                          std::span<const execution::ResidentMutationReadDependency> reads, WrittenColumns& filed) {
  if (!known) {
    filed.reads = 0;
    filed.read_keys = QV_TRY(dw.scratch(8));
    filed.written = QV_TRY(dw.scratch(4));
    return {};
  }
  std::vector<std::uint64_t> keys;
  keys.reserve(reads.size());
  for (const auto& d : reads) keys.push_back((std::uint64_t{d.kind == EntityKind::Node ? 0u : 1u} << 32) | d.row);
  filed.plan = QV_TRY(dw.upload(std::as_bytes(std::span(known->plan))));
  filed.read_keys = QV_TRY(keys.empty() ? dw.scratch(8) : dw.upload(std::as_bytes(std::span(keys))));
  const std::uint64_t words = std::uint64_t{known->columns} * filed.region;
  filed.last = QV_TRY(dw.scratch(std::max<std::uint64_t>(4 * words, 4)));
  filed.written = QV_TRY(dw.scratch(std::max<std::uint64_t>(4 * words, 4)));
  std::fill_n(ml::at<std::uint32_t>(filed.last), words, 0u);
  std::fill_n(ml::at<std::uint32_t>(filed.written), words, 0u);
  return {};
}

// The DELETE stages' targets, each as its slot, stage, index among the
// stage's and whether it detaches (every target attempts every final row,
// numbered target by target), and the scratch their kernels take at most
// over `most` rows. A DETACH of a node's slot walks the image's
// relationships (`detach`) and the statement's own (at most `created`
// work intents); without the columns, or past what the threads number,
// the host says the intents.
struct DeletePlan {
  std::vector<std::uint32_t> words;
  std::uint64_t targets = 0;
  bool fits = true;
  bool walks = false;
  std::uint64_t bytes = 0;
};
Result<DeletePlan> delete_plan_of(const execution::bound_merge::ResidentRowBoundRelationshipMergeBody& body,
                                  std::uint64_t width, std::uint64_t most, const MergeDetachColumns* detach,
                                  std::uint64_t created) {
  namespace bm = execution::bound_merge;
  const auto binds_nodes = [&](std::uint16_t slot) {
    return std::any_of(body.program.commands.begin(), body.program.commands.end(), [&](const auto& c) {
      if (const auto* m = std::get_if<execution::ResidentRowCreateMatch>(&c)) return m->slot == slot;
      if (const auto* n = std::get_if<execution::ResidentRowCreateNode>(&c)) return n->slot == slot;
      return false;
    });
  };
  DeletePlan plan;
  bool detaches_nodes = false;
  for (std::size_t s = 0; s < body.schedule.stages.size(); ++s)
    if (const auto* d = std::get_if<bm::ResidentRowBoundDeleteStage>(&body.schedule.stages[s]))
      for (std::size_t t = 0; t < d->targets.size(); ++t) {
        if (d->targets[t].slot >= width)
          return fail(ErrorCode::CorruptStorage, "resident bound-relationship DELETE target lost its entity binding");
        detaches_nodes = detaches_nodes || (d->detach && binds_nodes(d->targets[t].slot));
        plan.words.insert(plan.words.end(), {d->targets[t].slot, static_cast<std::uint32_t>(s),
                                             static_cast<std::uint32_t>(t), d->detach ? 1u : 0u});
      }
  plan.targets = plan.words.size() / ml::kDeletePlanWords;
  std::uint64_t attempts = 0, keys = 0;
  plan.walks = detaches_nodes && detach;
  const std::uint64_t reached = plan.walks ? detach->relationship_rows + created : 0;
  plan.fits = (!detaches_nodes || detach) && !__builtin_mul_overflow(plan.targets, most, &attempts) &&
              !__builtin_add_overflow(attempts, reached, &keys) && keys <= ml::kMostDeleteAttempts;
  if (plan.words.empty() || !plan.fits) return plan;
  // The plan, the sorted keys, each key's first mark and place, the
  // intents and the fault word; for a walk, the DETACH keys, the node rows'
  // marks, each relationship's first attempt and place, the candidates and
  // the work intents.
  plan.bytes = 4 * plan.words.size() + 16 * std::bit_ceil(keys) + 8 * keys + 4 + 4 * kMergeDeleteIntentWords * keys + 4;
  if (plan.walks)
    plan.bytes +=
        16 * std::bit_ceil(attempts) + 4 * detach->node_rows + 12 * reached + 4 + 4 * kMergeIntentWords * created;
  return plan;
}

// The DELETE intents of `rows` final rows (`final_rows`, `row_words` words
// a row, its lanes after `reads` node reads) into `out`: the attempts'
// keys, for a walk the relationships a DETACH of a node reaches (the
// image's by `detach`, the statement's own by `out.intents`), the sorting
// network, the firsts, their places and their intents.
Result<void> write_delete_intents(DeviceWork& dw, const shaders::MetalMergeLineagePipelines& k, const DeletePlan& plan,
                                  const MergeDetachColumns* detach, const mtl::Rc<mtl::Buffer>& final_rows,
                                  std::uint64_t rows, std::uint64_t row_words, std::uint32_t reads,
                                  MergeDeviceWords& out) {
  using K = shaders::MergeLineageKernel;
  out.deletes_left = !plan.words.empty() && !plan.fits;
  if (plan.words.empty() || !plan.fits || rows == 0) return {};
  const auto scratch = [&](std::uint64_t bytes) { return dw.scratch(std::max<std::uint64_t>(bytes, 4)); };
  const auto sort = [&](ml::DeleteArgs d, const mtl::Rc<mtl::Buffer>& keys) {
    for (std::uint64_t block = 2; block <= d.padded; block <<= 1)
      for (std::uint64_t j = block >> 1; j > 0; j >>= 1) {
        d.j = static_cast<std::uint32_t>(j);
        d.k = static_cast<std::uint32_t>(block);
        dw.dispatch(k[K::DeleteSort], {keys}, d, d.padded);
      }
  };
  ml::DeleteArgs d;
  d.rows = rows;
  d.attempts = plan.targets * rows;
  d.keys = d.attempts;
  d.row_words = static_cast<std::uint32_t>(row_words);
  d.lane_at = 2 + reads;
  d.targets = static_cast<std::uint32_t>(plan.targets);
  const std::array<std::uint32_t, 1> clear{0};
  const mtl::Rc<mtl::Buffer> words = QV_TRY(dw.upload(std::as_bytes(std::span(plan.words))));
  const mtl::Rc<mtl::Buffer> fault = QV_TRY(dw.upload(std::as_bytes(std::span(clear))));
  // A walk's keys follow the attempts: each relationship a DETACH of a
  // node reaches (its first attempt and candidate number), the candidates
  // and the work intents they read.
  mtl::Rc<mtl::Buffer> keys, candidates, created;
  if (plan.walks) {
    d.walks = 1;
    d.node_rows = detach->node_rows;
    d.edge_rows = detach->relationship_rows;
    d.created = out.intents.size() / kMergeIntentWords;
    const std::uint64_t reach = d.edge_rows + d.created;
    const BoundColumn active = QV_TRY(dw.column(*detach->active, tensor::DType::U8));
    const BoundColumn sources = QV_TRY(dw.column(*detach->sources, tensor::DType::U32));
    const BoundColumn targets = QV_TRY(dw.column(*detach->targets, tensor::DType::U32));
    const BoundColumn ids = QV_TRY(dw.column(*detach->ids, tensor::DType::I64));
    if (active.count < d.edge_rows || sources.count < d.edge_rows || targets.count < d.edge_rows ||
        ids.count < d.edge_rows)
      return fail(ErrorCode::CorruptStorage, "Metal bound DETACH relationship columns are shorter than the image");
    ml::DeleteArgs w = d;
    w.padded = std::bit_ceil(d.attempts);
    const mtl::Rc<mtl::Buffer> detaches = QV_TRY(scratch(16 * w.padded));
    const mtl::Rc<mtl::Buffer> marks = QV_TRY(scratch(4 * d.node_rows));
    const mtl::Rc<mtl::Buffer> reached = QV_TRY(scratch(4 * reach));
    const mtl::Rc<mtl::Buffer> numbers = QV_TRY(scratch(4 * (reach + 1)));
    candidates = QV_TRY(scratch(4 * reach));
    created = QV_TRY(out.intents.empty() ? scratch(4) : dw.upload(std::as_bytes(std::span(out.intents))));
    ml::Args c;
    c.table = d.node_rows;
    dw.dispatch(k[K::Clear], {marks}, c, std::max<std::uint64_t>(d.node_rows, 1));
    dw.dispatch(k[K::DetachMarks], {final_rows, words, detaches, marks}, w, w.padded);
    sort(w, detaches);
    dw.dispatch(k[K::DetachStored], {active, sources, targets, marks, reached, fault}, w,
                std::max<std::uint64_t>(d.edge_rows, 1));
    dw.dispatch(k[K::DetachCreated], {created, detaches, reached}, w, std::max<std::uint64_t>(d.created, 1));
    dw.dispatch(k[K::DetachScan], {reached, numbers}, w, 1);
    QV_CHECK(dw.run());
    if (ml::at<std::uint32_t>(fault)[0] & ml::kDeleteFaultFlag)
      return fail(ErrorCode::CorruptStorage, "Metal bound DETACH read a relationship flag that is neither 0 nor 1");
    d.keys = d.attempts + ml::at<std::uint32_t>(numbers)[reach];
    d.padded = std::bit_ceil(d.keys);
    keys = QV_TRY(scratch(16 * d.padded));
    dw.dispatch(k[K::DetachKeys], {reached, numbers, ids, created, keys, candidates, fault}, d,
                std::max<std::uint64_t>(reach, 1));
  } else {
    d.padded = std::bit_ceil(d.keys);
    keys = QV_TRY(scratch(16 * d.padded));
    candidates = QV_TRY(scratch(4));
    created = QV_TRY(scratch(4));
  }
  const mtl::Rc<mtl::Buffer> firsts = QV_TRY(scratch(4 * d.keys));
  const mtl::Rc<mtl::Buffer> places = QV_TRY(scratch(4 * (d.keys + 1)));
  const mtl::Rc<mtl::Buffer> deleted = QV_TRY(scratch(4 * kMergeDeleteIntentWords * d.keys));
  dw.dispatch(k[K::DeleteAttempts], {final_rows, words, keys, fault}, d, d.padded);
  sort(d, keys);
  dw.dispatch(k[K::DeleteFirst], {keys, firsts}, d, d.keys);
  dw.dispatch(k[K::DeleteScan], {firsts, places}, d, 1);
  dw.dispatch(k[K::DeleteWrite], {final_rows, words, keys, firsts, places, deleted, candidates, created}, d, d.keys);
  QV_CHECK(dw.run());
  const std::uint32_t faults = ml::at<std::uint32_t>(fault)[0];
  if (faults & ml::kDeleteFaultUnbound)
    return fail(ErrorCode::CorruptStorage, "resident bound-relationship DELETE target lost its entity binding");
  // A DETACH of a node the kernels were not given the relationships of, or
  // an identity past i64: the intents are said from the image's reference.
  if (faults & (ml::kDeleteFaultWide | ml::kDeleteFaultDetach)) {
    out.deletes_left = true;
    return {};
  }
  const std::uint64_t n = ml::at<std::uint32_t>(places)[d.keys];
  const std::uint32_t* i = ml::at<std::uint32_t>(deleted);
  out.delete_intents.assign(i, i + n * kMergeDeleteIntentWords);
  return {};
}

// The run's scratch, `bytes` and the DELETE intents' (`plan`'s). A walk
// past the governor's room (every relationship row of the image reached,
// at worst) leaves the DETACH's intents to the host's lift over the image's
// reference rather than failing the run: `plan` is made again without it.
Result<execution::ScratchReservation> admit_with_deletes(
    const execution::DeviceMemoryGovernor& governor, std::uint64_t bytes,
    const execution::bound_merge::ResidentRowBoundRelationshipMergeBody& body, std::uint64_t width, std::uint64_t most,
    std::uint64_t created, DeletePlan& plan) {
  auto admitted = governor.reserve_scratch(bytes + plan.bytes);
  if (admitted || !plan.walks) return admitted;
  plan = QV_TRY(delete_plan_of(body, width, most, nullptr, created));
  return governor.reserve_scratch(bytes + plan.bytes);
}

// The property columns' values over the `rows` final rows (their sources
// and lanes), or none where a row leaves them to the host.
Result<std::optional<MergeValueWords>> known_values(
    DeviceWork& dw, const shaders::MetalMergeLineagePipelines& k, const execution::DeviceMemoryGovernor& governor,
    const execution::ResidentMergeRequest& q, const execution::bound_merge::ResidentMergeLift& lifted,
    const MergeKnownColumns& known, std::uint64_t rows, std::uint64_t width, std::uint64_t table,
    const std::vector<std::uint32_t>& intents, const mtl::Rc<mtl::Buffer>& source, const mtl::Rc<mtl::Buffer>& lanes,
    const WrittenColumns& filed) {
  using K = shaders::MergeLineageKernel;
  MergeValueWords out;
  if (known.columns == 0 || rows == 0) return out;
  const execution::ResidentRowMutationInputs& inputs = lifted.request.inputs();
  // Every input value and literal as value words (a kind no word says
  // marked), their texts in one pool.
  std::vector<std::uint32_t> values;
  std::vector<std::uint8_t> pool;
  std::uint64_t longest = 0;
  if (!known_value_table(inputs, known.literals, values, pool, longest)) return std::optional<MergeValueWords>{};
  std::vector<std::uint32_t> keys(inputs.keys.begin(), inputs.keys.end());
  const std::uint64_t n = std::uint64_t{known.columns} * rows;
  const std::uint64_t bytes = 4 * (values.size() + keys.size() + known.plan.size() + intents.size()) + pool.size() +
                              8 * inputs.ends.size() + 16 * table + 16 * n + 4 * (n + 1) + longest * n;
  const execution::ScratchReservation reservation = QV_TRY(governor.reserve_scratch(bytes));
  const auto upload = [&](const auto& v) { return v.empty() ? dw.scratch(4) : dw.upload(std::as_bytes(std::span(v))); };
  const mtl::Rc<mtl::Buffer> plan = QV_TRY(upload(known.plan));
  const mtl::Rc<mtl::Buffer> ends = QV_TRY(upload(inputs.ends));
  const mtl::Rc<mtl::Buffer> key_column = QV_TRY(upload(keys));
  const mtl::Rc<mtl::Buffer> value_words = QV_TRY(upload(values));
  const mtl::Rc<mtl::Buffer> texts_in = QV_TRY(upload(pool));
  const mtl::Rc<mtl::Buffer> intent_words = QV_TRY(upload(intents));
  const mtl::Rc<mtl::Buffer> creators = QV_TRY(dw.scratch(16 * table));
  std::fill_n(ml::at<std::uint64_t>(creators), 2 * table, std::numeric_limits<std::uint64_t>::max());
  const mtl::Rc<mtl::Buffer> words = QV_TRY(dw.scratch(16 * n));
  const mtl::Rc<mtl::Buffer> from = QV_TRY(dw.scratch(4 * (n + 1)));
  const std::array<std::uint32_t, 1> clear{0};
  const mtl::Rc<mtl::Buffer> fault = QV_TRY(dw.upload(std::as_bytes(std::span(clear))));
  ml::KnownArgs a = known_args(q, inputs, rows, table, width, known.columns);
  a.intents = static_cast<std::uint32_t>(intents.size() / kMergeIntentWords);
  a.reads = filed.reads;
  if (a.intents != 0) dw.dispatch(k[K::KnownCreators], {intent_words, creators}, a, a.intents);
  dw.dispatch(
      k[K::KnownValues],
      {plan, source, lanes, ends, key_column, value_words, creators, words, fault, filed.read_keys, filed.written}, a,
      rows);
  dw.dispatch(k[K::KnownScan], {words, from}, a, 1);
  QV_CHECK(dw.run());
  if (ml::at<std::uint32_t>(fault)[0] != 0) return std::optional<MergeValueWords>{};
  const std::uint32_t total = ml::at<std::uint32_t>(from)[n];
  const mtl::Rc<mtl::Buffer> texts = QV_TRY(dw.scratch(std::max<std::uint64_t>(total, 4)));
  dw.dispatch(k[K::KnownTexts], {words, from, texts_in, texts}, a, rows);
  QV_CHECK(dw.run());
  const std::uint32_t* w = ml::at<std::uint32_t>(words);
  out.words.assign(w, w + 4 * n);
  const std::uint8_t* t = ml::at<std::uint8_t>(texts);
  out.texts.assign(t, t + total);
  return out;
}

// What the copies read, bound at the first clause with copies: the value
// table, the rows' input layout, and each statement-local creation's source
// row, filed from the intents as the clauses make them.
struct CopyReads {
  mtl::Rc<mtl::Buffer> values, texts, ends, keys, creators;
  std::size_t filed = 0;  // intent words filed
};

// Clause c's copies over the `n` lineage rows its stage left (their lanes
// and sources): their value words, as a property column's, or none where a
// row leaves them to the host.
Result<std::optional<mtl::Rc<mtl::Buffer>>> copy_values(
    DeviceWork& dw, const shaders::MetalMergeLineagePipelines& k, const execution::ResidentMergeRequest& q,
    const execution::bound_merge::ResidentMergeLift& lifted, const MergeActionItems& items, std::uint16_t c,
    std::uint64_t n, const mtl::Rc<mtl::Buffer>& row_lanes, const mtl::Rc<mtl::Buffer>& row_source, std::uint64_t table,
    std::uint64_t width, const std::vector<std::uint32_t>& intents, std::optional<CopyReads>& copying) {
  using K = shaders::MergeLineageKernel;
  const MergeActionItems::Clause& it = items.clauses[c];
  const auto upload = [&](auto const& v) { return v.empty() ? dw.scratch(4) : dw.upload(std::as_bytes(std::span(v))); };
  const execution::ResidentRowMutationInputs& inputs = lifted.request.inputs();
  if (!copying) {
    const std::vector<std::uint32_t> keys(inputs.keys.begin(), inputs.keys.end());
    CopyReads r;
    r.values = QV_TRY(upload(items.copy_values));
    r.texts = QV_TRY(upload(items.copy_texts));
    r.ends = QV_TRY(upload(inputs.ends));
    r.keys = QV_TRY(upload(keys));
    r.creators = QV_TRY(dw.scratch(16 * table));
    std::fill_n(ml::at<std::uint64_t>(r.creators), 2 * table, std::numeric_limits<std::uint64_t>::max());
    copying = std::move(r);
  }
  ml::KnownArgs a = known_args(q, inputs, n, table, width, it.copies);
  a.intents = static_cast<std::uint32_t>((intents.size() - copying->filed) / kMergeIntentWords);
  if (a.intents != 0) {
    const std::span<const std::uint32_t> fresh(intents.data() + copying->filed, intents.size() - copying->filed);
    const mtl::Rc<mtl::Buffer> intent_words = QV_TRY(dw.upload(std::as_bytes(fresh)));
    dw.dispatch(k[K::KnownCreators], {intent_words, copying->creators}, a, a.intents);
    copying->filed = intents.size();
  }
  const mtl::Rc<mtl::Buffer> plan = QV_TRY(upload(it.copy_plan));
  const mtl::Rc<mtl::Buffer> copied = QV_TRY(dw.scratch(std::max<std::uint64_t>(16 * std::uint64_t{it.copies} * n, 4)));
  const std::array<std::uint32_t, 1> clear{0};
  const mtl::Rc<mtl::Buffer> fault = QV_TRY(dw.upload(std::as_bytes(std::span(clear))));
  // Copies read no written column's entities.
  const mtl::Rc<mtl::Buffer> none = QV_TRY(dw.scratch(8));
  dw.dispatch(k[K::KnownValues],
              {plan, row_source, row_lanes, copying->ends, copying->keys, copying->values, copying->creators, copied,
               fault, none, none},
              a, n);
  QV_CHECK(dw.run());
  if (ml::at<std::uint32_t>(fault)[0] != 0) return std::optional<mtl::Rc<mtl::Buffer>>{};
  return std::optional<mtl::Rc<mtl::Buffer>>{copied};
}

// The first lineage rows: one a source, holding its work rows in order,
// every slot unbound.
void lay_sources(const execution::ResidentMergeResult& r, std::uint64_t work, std::uint64_t sources,
                 std::uint64_t width, const mtl::Rc<mtl::Buffer>& begin, const mtl::Rc<mtl::Buffer>& rows_work,
                 const mtl::Rc<mtl::Buffer>& source, const mtl::Rc<mtl::Buffer>& lanes) {
  std::uint32_t* b = ml::at<std::uint32_t>(begin);
  std::uint32_t* w = ml::at<std::uint32_t>(rows_work);
  std::uint64_t* s = ml::at<std::uint64_t>(source);
  std::fill(b, b + sources + 1, 0u);
  for (std::uint64_t i = 0; i < work; ++i) {
    const std::uint64_t from = r.lineage.empty() ? i : r.lineage[i];
    if (from < sources) ++b[from + 1];
  }
  for (std::uint64_t g = 0; g < sources; ++g) b[g + 1] += b[g];
  std::vector<std::uint32_t> next(b, b + sources);
  for (std::uint64_t i = 0; i < work; ++i) {
    const std::uint64_t from = r.lineage.empty() ? i : r.lineage[i];
    if (from < sources) w[next[from]++] = static_cast<std::uint32_t>(i);
  }
  for (std::uint64_t g = 0; g < sources; ++g) s[g] = g;
  // Every slot unbound, as the payload's work rows say it.
  std::uint32_t* l = ml::at<std::uint32_t>(lanes);
  for (std::uint64_t x = 0; x < sources * width; ++x, l += kMergeFinalLaneWords) {
    std::fill(l, l + kMergeFinalLaneWords, 0u);
    l[3] = l[4] = kMergeFinalNone;
  }
}

// The outcome columns: flags, dense row (all ones for none), identity.
std::vector<std::uint32_t> outcome_columns(const execution::ResidentMergeResult& r) {
  std::vector<std::uint32_t> columns;
  columns.reserve(4 * r.outcomes.size());
  for (const auto& o : r.outcomes) {
    columns.push_back((o.absent ? ml::kAbsent : 0) | (o.created ? ml::kCreated : 0));
    columns.push_back(o.resident_row.value_or(kMergeFinalNone));
    put_merge_wide(columns, o.identity);
  }
  return columns;
}

}  // namespace

Result<MergeDeviceWords> write_merge_lineage_on_device(const tensor::MetalDevice& device,
                                                       const execution::DeviceMemoryGovernor& governor,
                                                       const execution::ResidentMergeRequest& q,
                                                       const execution::bound_merge::ResidentMergeLift& lifted,
                                                       const execution::ResidentMergeResult& r,
                                                       const MergeActionItems* items, const MergeKnownColumns* known,
                                                       const MergeDetachColumns* detach) {
  using Semantic = execution::bound_merge::ResidentRowBoundRelationshipCommand::Kind;
  using K = shaders::MergeLineageKernel;
  const auto& body = lifted.request.body;
  const std::size_t clauses = q.commands.size();
  if (clauses == 0 || body.semantics.size() != clauses)
    return fail(ErrorCode::CorruptStorage, "resident bound-relationship publication command alignment changed");
  const std::uint64_t work = r.outcomes.size() / clauses;
  const std::uint64_t sources = lifted.request.shared_inputs ? q.inputs.size() : 1;
  const std::uint64_t most = std::max(work, sources);
  if (most > ml::kMostRows || r.outcomes.size() > ml::kMostRows)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound lineage exceeds u32 rows");
  // Slots and node reads a lineage row carries, as the final rows' shape
  // counts them.
  std::uint64_t width = std::max<std::uint64_t>(body.program.entity_slots, q.entity_slots);
  for (const auto& c : q.commands) width = std::max<std::uint64_t>(width, c.slot + 1u);
  std::uint32_t reads = 0;
  for (const auto& s : body.semantics)
    if (s.kind == Semantic::NodeMatch || s.kind == Semantic::OrderedNodeScan) ++reads;
  const std::uint64_t table = std::max<std::uint64_t>(r.outcomes.size(), 1);
  // Everything the batch binds, admitted once from the worst case: every
  // clause leaves at most one lineage row, entry and creation a work row.
  const std::uint64_t lane_bytes = 4 * kMergeFinalLaneWords * width * most;
  const std::uint64_t bytes =
      16 * r.outcomes.size() +
      2 * (4 * (most + 1) + 4 * std::max<std::uint64_t>(work, 1) + 8 * most + lane_bytes + 4 * reads * most) +
      4 * kMergeIntentWords * most + (4 + ml::kKeyBytes + 4 * kMergeLineageEntryWords) * work + 24 * (most + 1) +
      24 * table + 4 * (2 + reads) * most + lane_bytes;
  // The actions: per clause with items, every lineage row writing its
  // larger branch, the items themselves and the places its scan gives.
  std::uint64_t action_bytes = 0;
  if (items) {
    if (items->clauses.size() != clauses)
      return fail(ErrorCode::CorruptStorage, "resident bound-relationship publication command alignment changed");
    for (const auto& c : items->clauses) {
      if (c.sets.empty() && c.label_sets.empty()) continue;
      action_bytes += most * (4 * kMergePropertyActionWords * c.most[0] + 4 * kMergeLabelActionWords * c.most[1] +
                              4 * c.most[2] + c.most[3]) +
                      16 * (most + 1) + 4 * (c.sets.size() + c.label_sets.size() + c.labels.size()) + c.texts.size();
      // A clause's copies: their value words a row, their plan, the
      // intents filed since the last clause's and the fault word.
      if (c.copies != 0)
        action_bytes += 16 * c.copies * most + 4 * c.copy_plan.size() + 4 * kMergeIntentWords * most + 4;
    }
    // The values the copies read and each creation's source, once.
    if (!items->copy_values.empty()) {
      const execution::ResidentRowMutationInputs& inputs = lifted.request.inputs();
      action_bytes += 4 * items->copy_values.size() + items->copy_texts.size() + 8 * inputs.ends.size() +
                      4 * inputs.keys.size() + 16 * table;
    }
  }
  DeletePlan deletes = QV_TRY(delete_plan_of(body, width, most, detach, table));
  // The written columns' filing: the read set's keys and two words an
  // entity a column.
  WrittenColumns filed;
  filed.reads = r.read_dependencies.size();
  filed.region = 2 * table + filed.reads;
  const bool filing = known && known->written != 0;
  const std::uint64_t filing_bytes =
      filing ? 8 * filed.reads + 8 * std::uint64_t{known->columns} * filed.region + 4 * known->plan.size() : 0;
  const execution::ScratchReservation reservation =
      QV_TRY(admit_with_deletes(governor, bytes + action_bytes + filing_bytes, body, width, most, table, deletes));
  auto pipelines = shaders::metal_merge_lineage_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));

  const std::vector<std::uint32_t> columns = outcome_columns(r);
  DeviceWork dw(device);
  const auto scratch = [&](std::uint64_t bytes) { return dw.scratch(std::max<std::uint64_t>(bytes, 4)); };
  const mtl::Rc<mtl::Buffer> outcomes =
      QV_TRY(columns.empty() ? scratch(4) : dw.upload(std::as_bytes(std::span(columns))));
  // Lineage rows, read by one clause and left by it: where each row's work
  // rows begin, the work rows, and each row's source.
  std::array<mtl::Rc<mtl::Buffer>, 2> begin, rows_work, source, lanes, matched;
  for (int i = 0; i < 2; ++i) {
    begin[i] = QV_TRY(scratch(4 * (most + 1)));
    rows_work[i] = QV_TRY(scratch(4 * std::max<std::uint64_t>(work, 1)));
    source[i] = QV_TRY(scratch(8 * most));
    lanes[i] = QV_TRY(scratch(4 * kMergeFinalLaneWords * width * most));
    matched[i] = QV_TRY(scratch(4 * std::uint64_t{reads} * most));
  }
  const mtl::Rc<mtl::Buffer> intents = QV_TRY(scratch(4 * kMergeIntentWords * most));
  const mtl::Rc<mtl::Buffer> met = QV_TRY(scratch(4 * work));
  const mtl::Rc<mtl::Buffer> keys = QV_TRY(scratch(ml::kKeyBytes * work));
  const mtl::Rc<mtl::Buffer> counts = QV_TRY(scratch(12 * (most + 1)));
  const mtl::Rc<mtl::Buffer> offsets = QV_TRY(scratch(12 * (most + 1)));
  const mtl::Rc<mtl::Buffer> words = QV_TRY(scratch(4 * kMergeLineageEntryWords * work));
  // Per kind: each statement-local identity's origin (command, all ones for
  // none; sequence) and the first lineage row of a clause that creates it.
  std::array<mtl::Rc<mtl::Buffer>, 2> command, sequence, first;
  for (int i = 0; i < 2; ++i) {
    command[i] = QV_TRY(scratch(4 * table));
    sequence[i] = QV_TRY(scratch(4 * table));
    first[i] = QV_TRY(scratch(4 * table));
  }
  const std::array<std::uint32_t, 1> clear{0};
  const mtl::Rc<mtl::Buffer> fault = QV_TRY(dw.upload(std::as_bytes(std::span(clear))));

  lay_sources(r, work, sources, width, begin[0], rows_work[0], source[0], lanes[0]);
  for (int i = 0; i < 2; ++i) {
    ml::Args a;
    a.table = table;
    dw.dispatch((*pipelines)[K::Clear], {command[i]}, a, table);
  }

  MergeDeviceWords out;
  out.actions = items != nullptr;
  std::optional<CopyReads> copying;
  QV_CHECK(file_columns(dw, filing ? known : nullptr, r.read_dependencies, filed));
  // Clause c's writes on the written columns' entities, over the `n` rows
  // its stage left.
  const auto file_writes = [&](std::uint16_t c, std::uint64_t n, const mtl::Rc<mtl::Buffer>& row_lanes) {
    if (!filing || n == 0) return;
    ml::KnownArgs a = known_args(q, lifted.request.inputs(), n, table, width, known->columns);
    a.reads = filed.reads;
    a.clause = c;
    dw.dispatch((*pipelines)[K::KnownWritesLast], {filed.plan, row_lanes, filed.read_keys, filed.last}, a, n);
    dw.dispatch((*pipelines)[K::KnownWritesFile], {filed.plan, row_lanes, filed.read_keys, filed.last, filed.written},
                a, n);
  };
  // Clause c's actions over the `n` lineage rows its stage left (their
  // lanes and sources), appended to the packets.
  const auto take_actions = [&](std::uint16_t c, std::uint64_t n, const mtl::Rc<mtl::Buffer>& row_lanes,
                                const mtl::Rc<mtl::Buffer>& row_source) -> Result<void> {
    if (!items || out.actions_left || n == 0) return {};
    const MergeActionItems::Clause& it = items->clauses[c];
    if (it.sets.empty() && it.label_sets.empty()) return {};
    mtl::Rc<mtl::Buffer> copied;
    if (it.copies != 0) {
      auto values = QV_TRY(copy_values(dw, *pipelines, q, lifted, *items, c, n, row_lanes, row_source, table, width,
                                       out.intents, copying));
      // A row's copy its bindings cannot settle: the host says every action.
      if (!values) {
        out.actions_left = true;
        out.actions = false;
        out.sets = {};
        out.labels = {};
        return {};
      }
      copied = std::move(*values);
    } else {
      copied = QV_TRY(scratch(4));
    }
    const mtl::Rc<mtl::Buffer> copy_texts = copying && !items->copy_texts.empty() ? copying->texts : QV_TRY(scratch(4));
    const auto upload = [&](auto const& v) { return v.empty() ? scratch(4) : dw.upload(std::as_bytes(std::span(v))); };
    if (out.sets.texts.size() + it.most[3] * n > std::numeric_limits<std::uint32_t>::max())
      return fail(ErrorCode::Internal, "Metal conditional MERGE SET texts pass u32");
    const mtl::Rc<mtl::Buffer> sets = QV_TRY(upload(it.sets));
    const mtl::Rc<mtl::Buffer> set_texts = QV_TRY(upload(it.texts));
    const mtl::Rc<mtl::Buffer> label_sets = QV_TRY(upload(it.label_sets));
    const mtl::Rc<mtl::Buffer> set_labels = QV_TRY(upload(it.labels));
    const mtl::Rc<mtl::Buffer> places = QV_TRY(scratch(16 * (n + 1)));
    const mtl::Rc<mtl::Buffer> set_words = QV_TRY(scratch(4 * kMergePropertyActionWords * it.most[0] * n));
    const mtl::Rc<mtl::Buffer> label_words = QV_TRY(scratch(4 * kMergeLabelActionWords * it.most[1] * n));
    const mtl::Rc<mtl::Buffer> labels = QV_TRY(scratch(4 * it.most[2] * n));
    const mtl::Rc<mtl::Buffer> texts = QV_TRY(scratch(it.most[3] * n));
    ml::ActionArgs a;
    a.rows = n;
    a.text_base = out.sets.texts.size();
    a.clause = c;
    a.slot = q.commands[c].slot;
    a.width = static_cast<std::uint32_t>(width);
    a.sets = static_cast<std::uint32_t>(it.sets.size() / 8);
    a.label_sets = static_cast<std::uint32_t>(it.label_sets.size() / 4);
    dw.dispatch((*pipelines)[K::ActionsScan], {row_lanes, sets, label_sets, places, copied}, a, 1);
    dw.dispatch((*pipelines)[K::ActionsWrite],
                {row_lanes, row_source, sets, set_texts, label_sets, set_labels, places, set_words, texts, label_words,
                 labels, copied, copy_texts},
                a, n);
    QV_CHECK(dw.run());
    const std::uint32_t* total = ml::at<std::uint32_t>(places) + 4 * n;
    const std::uint32_t* w = ml::at<std::uint32_t>(set_words);
    out.sets.words.insert(out.sets.words.end(), w, w + std::uint64_t{total[0]} * kMergePropertyActionWords);
    const std::uint8_t* t = ml::at<std::uint8_t>(texts);
    out.sets.texts.insert(out.sets.texts.end(), t, t + total[3]);
    const std::uint32_t* lw = ml::at<std::uint32_t>(label_words);
    out.labels.words.insert(out.labels.words.end(), lw, lw + std::uint64_t{total[1]} * kMergeLabelActionWords);
    const std::uint32_t* l = ml::at<std::uint32_t>(labels);
    out.labels.labels.insert(out.labels.labels.end(), l, l + total[2]);
    return {};
  };
  std::uint64_t rows = sources;
  std::uint32_t read_before = 0;
  int cur = 0;
  const std::uint16_t once = lifted.extension ? lifted.extension->once_clauses : 0;
  // After a clause's run: its refusal, else its intents (a clause run once
  // keeps its first, as it creates one entity however many rows name it).
  const auto take_intents = [&](std::uint16_t c) -> Result<void> {
    if (ml::at<std::uint32_t>(fault)[0] == ml::kFaultRange)
      return fail(ErrorCode::Internal, "Metal bound lineage of command {} names a creation outside the statement's", c);
    std::uint64_t made = ml::at<std::uint32_t>(offsets)[3 * rows + 2];
    if (c < once) made = std::min<std::uint64_t>(made, 1);
    const std::uint32_t* w = ml::at<std::uint32_t>(intents);
    out.intents.insert(out.intents.end(), w, w + made * kMergeIntentWords);
    return {};
  };
  for (std::size_t ci = 0; ci < clauses; ++ci) {
    const auto c = static_cast<std::uint16_t>(ci);
    const Semantic s = body.semantics[c].kind;
    const bool creates = s == Semantic::CreateNode || s == Semantic::CreateRelationship;
    const bool edge =
        s == Semantic::CreateRelationship || s == Semantic::MatchRelationship || s == Semantic::MergeRelationship;
    const bool reading = s == Semantic::NodeMatch || s == Semantic::OrderedNodeScan;
    const int k = edge ? 1 : 0;
    ml::Args a;
    a.work = work;
    a.rows = rows;
    a.origin = edge ? q.relationship_id_origin : q.node_id_origin;
    a.table = table;
    a.clause = c;
    a.kind = static_cast<std::uint32_t>(edge ? EntityKind::Relationship : EntityKind::Node);
    a.once = c < once ? 1u : 0u;
    a.create = creates ? 1u : 0u;
    a.slot = q.commands[c].slot;
    a.width = static_cast<std::uint32_t>(width);
    a.reads = reads;
    a.read_before = read_before;
    a.reading = reading ? 1u : 0u;
    if (const auto* rel = std::get_if<execution::ResidentRowCreateRelationship>(&body.program.commands[c])) {
      a.joins = 1;
      a.type = rel->relationship_type;
      a.start = rel->start;
      a.end = rel->end;
    }
    const std::uint64_t threads = std::max<std::uint64_t>(rows, 1);
    const int nxt = 1 - cur;
    dw.dispatch((*pipelines)[K::Clear], {first[k]}, a, table);
    dw.dispatch((*pipelines)[K::Meet], {outcomes, begin[cur], rows_work[cur], command[k], first[k], met, fault}, a,
                threads);
    if (creates) {
      dw.dispatch((*pipelines)[K::Create],
                  {outcomes, begin[cur], rows_work[cur], command[k], sequence[k], first[k], met, counts}, a, threads);
      dw.dispatch((*pipelines)[K::Scan], {counts, offsets, begin[nxt]}, a, 1);
      dw.dispatch((*pipelines)[K::Bind],
                  {outcomes, begin[cur], rows_work[cur], command[k], sequence[k], first[k], met, counts, offsets,
                   source[cur], lanes[cur], intents},
                  a, threads);
      QV_CHECK(dw.run());
      QV_CHECK(take_intents(c));
      QV_CHECK(take_actions(c, rows, lanes[cur], source[cur]));
      continue;
    }
    dw.dispatch((*pipelines)[K::Count],
                {outcomes, begin[cur], rows_work[cur], command[k], sequence[k], first[k], met, keys, counts}, a,
                threads);
    dw.dispatch((*pipelines)[K::Scan], {counts, offsets, begin[nxt]}, a, 1);
    dw.dispatch((*pipelines)[K::Number], {keys, begin[cur], counts, offsets, command[k], sequence[k]}, a, threads);
    dw.dispatch((*pipelines)[K::Write],
                {keys, begin[cur], source[cur], counts, offsets, command[k], sequence[k], words, begin[nxt],
                 rows_work[nxt], source[nxt], lanes[cur], matched[cur], lanes[nxt], matched[nxt], intents},
                a, threads);
    QV_CHECK(dw.run());
    QV_CHECK(take_intents(c));
    const std::uint64_t entries = ml::at<std::uint32_t>(offsets)[3 * rows];
    const std::uint32_t* w = ml::at<std::uint32_t>(words);
    MergeLineageWords stage{c,
                            edge                       ? MergeLineageKind::Relationship
                            : s == Semantic::MergeNode ? MergeLineageKind::NodeMerge
                                                       : MergeLineageKind::NodeMatch,
                            rows,
                            {w, w + entries * kMergeLineageEntryWords}};
    out.stages.push_back(std::move(stage));
    QV_CHECK(take_actions(c, entries, lanes[nxt], source[nxt]));
    file_writes(c, entries, lanes[nxt]);
    rows = entries;
    if (reading) ++read_before;
    cur = nxt;
  }
  // The rows the last clause left.
  const std::uint64_t row_words = 2 + reads + kMergeFinalLaneWords * width;
  const mtl::Rc<mtl::Buffer> final_rows = QV_TRY(scratch(4 * row_words * rows));
  ml::Args a;
  a.rows = rows;
  a.width = static_cast<std::uint32_t>(width);
  a.reads = reads;
  dw.dispatch((*pipelines)[K::FinalRows], {source[cur], matched[cur], lanes[cur], final_rows}, a,
              std::max<std::uint64_t>(rows, 1));
  QV_CHECK(dw.run());
  const std::uint32_t* w = ml::at<std::uint32_t>(final_rows);
  out.rows = rows;
  out.final_rows.assign(w, w + row_words * rows);
  QV_CHECK(write_delete_intents(dw, *pipelines, deletes, detach, final_rows, rows, row_words, reads, out));
  if (known) {
    out.values = QV_TRY(known_values(dw, *pipelines, governor, q, lifted, *known, rows, width, table, out.intents,
                                     source[cur], lanes[cur], filed));
    out.values_left = !out.values;
  }
  return out;
}

Result<MergeReadWords> write_merge_reads_on_device(const tensor::MetalDevice& device,
                                                   const execution::DeviceMemoryGovernor& governor,
                                                   std::span<const execution::ResidentMutationReadDependency> reads) {
  using K = shaders::MergeLineageKernel;
  if (reads.empty()) return MergeReadWords{};
  if (reads.size() > ml::kMostRows) return fail(ErrorCode::ResultBudgetExceeded, "Metal bound reads exceed u32 rows");
  const execution::ScratchReservation reservation = QV_TRY(governor.reserve_scratch(12 * reads.size() + 8));
  auto pipelines = shaders::metal_merge_lineage_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  std::vector<std::uint32_t> kinds, rows;
  kinds.reserve(reads.size());
  rows.reserve(reads.size());
  for (const auto& d : reads) {
    kinds.push_back(d.kind == EntityKind::Node ? 0u : 1u);
    rows.push_back(d.row);
  }
  DeviceWork dw(device);
  const mtl::Rc<mtl::Buffer> kind_column = QV_TRY(dw.upload(std::as_bytes(std::span(kinds))));
  const mtl::Rc<mtl::Buffer> row_column = QV_TRY(dw.upload(std::as_bytes(std::span(rows))));
  const mtl::Rc<mtl::Buffer> words = QV_TRY(dw.scratch(4 * reads.size()));
  const std::array<std::uint32_t, 2> none{0, 0};
  const mtl::Rc<mtl::Buffer> nodes = QV_TRY(dw.upload(std::as_bytes(std::span(none))));
  ml::Args a;
  a.rows = reads.size();
  dw.dispatch((*pipelines)[K::Reads], {kind_column, row_column, words, nodes}, a, reads.size());
  QV_CHECK(dw.run());
  const std::uint32_t* n = ml::at<std::uint32_t>(nodes);
  if (n[1] != 0) return fail(ErrorCode::Internal, "Metal bound reads are not ascending, nodes first");
  const std::uint32_t* w = ml::at<std::uint32_t>(words);
  return MergeReadWords{n[0], {w, w + reads.size()}};
}

}  // namespace qv::gpu
