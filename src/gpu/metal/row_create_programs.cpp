#include "gpu/metal/row_create_programs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_match_key.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/backend/resident_reference.h"
#include "execution/result/number_compare.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/merge_programs.h"
#include "gpu/metal/node_key_lookup.h"
#include "gpu/metal/node_selection.h"
#include "gpu/shaders/row_create_pipelines.h"
#include "types/execution_context.h"
#include "types/parallel_first_fault.h"
#include "types/hash_mix.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentExecutionObligation;
using execution::ResidentRowCreateCommand;
using execution::ResidentRowCreateMatch;
using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateRelationship;
using execution::ResidentRowCreateSetMatched;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowMutationInputs;
using execution::ResidentRowMutationRequest;
using execution::ResidentRowMutationResult;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace row_create_programs {

constexpr std::uint64_t kSourceInput = 1;
constexpr std::uint64_t kDone = 1ULL << 40;
constexpr std::uint64_t kRoleSelection = 0, kRoleRows = 1, kRoleNothing = 2, kRoleGiven = 3;
constexpr std::uint64_t kCompleted = 2;

std::unexpected<types::Error> refused(const char* what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE does not carry {}", what);
}
std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, "{}", message); }

// What the rows carry, as the reference reads them: the plain scalars.
bool plain(ValueKind k) noexcept { return static_cast<std::uint8_t>(k) <= static_cast<std::uint8_t>(ValueKind::Bytes); }
// Whether a value holds a shared buffer, whose reference count a copy takes.
bool boxed(ValueKind k) noexcept {
  return k == ValueKind::String || k == ValueKind::Bytes || k == ValueKind::ZonedDateTime || k == ValueKind::List ||
         k == ValueKind::Map;
}
// What a literal may be besides: a temporal value or a list. A map is no
// property value.
bool carried(ValueKind k) noexcept {
  return static_cast<std::uint8_t>(k) <= static_cast<std::uint8_t>(ValueKind::List);
}

// Two parts of a value in one word.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept { return types::mix64(a ^ types::mix64(b)); }
std::uint64_t word_of(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v); }

// A carried value's two words as the kernel carries them: its kind, and a
// word of its contents (a value of several parts folds them; a text, bytes
// or list gives its length). The kernel only moves cells: the value
// published is the input's own, and the cell checks that the device moved
// the one it names.
std::array<std::uint64_t, 2> cell_of(const ScalarValue& v) noexcept {
  std::array<std::uint64_t, 2> c{static_cast<std::uint64_t>(v.kind()), 0};
  switch (v.kind()) {
    case ValueKind::Boolean: c[1] = v.as_boolean() ? 1 : 0; break;
    case ValueKind::Integer: c[1] = static_cast<std::uint64_t>(v.as_integer()); break;
    case ValueKind::Float: {
      const double d = v.as_float();
      std::memcpy(&c[1], &d, sizeof d);
      break;
    }
    case ValueKind::String: c[1] = v.as_string().size(); break;
    case ValueKind::Bytes: c[1] = v.as_bytes().size(); break;
    case ValueKind::Date: c[1] = word_of(v.as_date()); break;
    case ValueKind::LocalTime: c[1] = word_of(v.as_local_time()); break;
    case ValueKind::ZonedTime: {
      const auto t = v.as_zoned_time();
      c[1] = fold(word_of(t.nanos), word_of(t.offset_seconds));
      break;
    }
    case ValueKind::LocalDateTime: {
      const auto t = v.as_local_date_time();
      c[1] = fold(word_of(t.seconds), t.nanos);
      break;
    }
    case ValueKind::ZonedDateTime: {
      const auto t = v.as_zoned_date_time();
      c[1] = fold(fold(word_of(t.seconds), t.nanos), t.timezone.size());
      break;
    }
    case ValueKind::Duration: {
      const auto d = v.as_duration();
      c[1] = fold(fold(fold(word_of(d.months), word_of(d.days)), word_of(d.seconds)), word_of(d.nanos));
      break;
    }
    case ValueKind::List: c[1] = v.as_list().bytes().size(); break;
    default: break;
  }
  return c;
}

// An obligation's metadata word: kind, scope and index.
std::uint64_t metadata_of(const ResidentExecutionObligation& o) noexcept {
  using Scope = execution::ResidentObligationScope;
  const std::uint64_t index = Scope::has_index(o.scope.kind) ? o.scope.index : 0;
  return (static_cast<std::uint64_t>(o.kind) + 1) | (static_cast<std::uint64_t>(o.scope.kind) << 8) | (index << 16);
}

// The obligations the device's receipts answer: every one but a
// continuation's stages, whose counts the continuation's run gives.
const std::vector<ResidentExecutionObligation>& obligations_of(const ResidentRowMutationRequest& q,
                                                               std::vector<ResidentExecutionObligation>& own) {
  const auto* kept = execution::kept_row_create_of(q);
  const auto& program = *q.create.program;
  if (kept && !program.continuation) return kept->obligations();
  own = kept ? kept->obligations() : q.obligations();
  if (program.continuation) {
    const std::size_t stages = program.continuation->stage_obligations.size();
    if (own.size() >= stages + 1) own.erase(own.end() - 1 - static_cast<std::ptrdiff_t>(stages), own.end() - 1);
  }
  return own;
}

// The receipt's role by its place: the selection, per command its RHS and
// effect, the read set (nothing read), the output.
std::uint64_t role_of(std::size_t r, std::size_t count) noexcept {
  if (r == 0) return kRoleSelection;
  return r + 2 == count ? kRoleNothing : kRoleRows;
}

// The input entry of row [begin, end) holding `key`, or `end`.
std::uint64_t find_entry(const ResidentRowMutationInputs& inputs, std::uint64_t begin, std::uint64_t end,
                         std::uint16_t key) noexcept {
  if (key < end - begin && inputs.keys[begin + key] == key) return begin + key;
  const auto first = inputs.keys.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = inputs.keys.begin() + static_cast<std::ptrdiff_t>(end);
  const auto it = std::lower_bound(first, last, key);
  return it != last && *it == key ? static_cast<std::uint64_t>(it - inputs.keys.begin()) : end;
}

// Rows (or entries, or identities) a block of the host's passes takes.
constexpr std::uint64_t kRowGrain = 16384;

// The first fault of `check` over [0, count), blocks side by side.
template <typename Check>
const char* first_fault(std::uint64_t count, const Check& check) {
  return types::first_fault_of(count, kRowGrain, check);
}

// Items a block of a pass takes when each item costs about `words` words of
// work: a statement's rows (10,000 is the usual load batch) then split over
// the cores, where a fixed grain of rows would leave them on one thread.
constexpr std::uint64_t kWordGrain = 8192;
// Below this much work (items times words) a pass runs on the calling
// thread in one block: waking the pool for it costs more than the work.
// Measured: a 1,000-row statement of one property gains; a 10,000-row one
// (50,000 words) loses about a fifth of its time on one thread.
constexpr std::uint64_t kInlineWords = std::uint64_t{1} << 13;
constexpr bool inline_pass(std::uint64_t count, std::uint64_t words) noexcept {
  return count <= kInlineWords / std::max<std::uint64_t>(1, words);
}
constexpr std::uint64_t grain_of(std::uint64_t count, std::uint64_t words) noexcept {
  if (inline_pass(count, words)) return std::max<std::uint64_t>(1, count);
  return std::max<std::uint64_t>(64, kWordGrain / std::max<std::uint64_t>(1, words));
}
template <typename Check>
const char* first_fault(std::uint64_t count, std::uint64_t words, const Check& check) {
  return types::first_fault_of(count, grain_of(count, words), check);
}
// The position of that first fault, FirstFault::kNone without one.
template <typename Check>
std::uint64_t first_fault_at(std::uint64_t count, std::uint64_t words, const Check& check) {
  types::FirstFault fault;
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, grain_of(count, words)),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t i = range.begin(); i != range.end() && fault.open(i); ++i) {
                          if (check(i) != nullptr) {
                            fault.note(i);
                            return;
                          }
                        }
                      });
  return fault.at();
}

// The properties of an admitted program's command.
const std::vector<execution::ResidentRowCreateProperty>& properties_of(const ResidentRowCreateCommand& c) {
  static const std::vector<execution::ResidentRowCreateProperty> kNone;
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) return r->properties;
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) return n->properties;
  return kNone;  // a MATCH sets nothing
}

// One command of an admitted program as the kernels and the decoder see
// it: where its properties start among the program's (and in a row's
// property entries), its kind, the identity of its work row 0, and a
// relationship's endpoint commands.
struct CommandPlan {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool relationship = false;
  bool matched = false;       // a MATCH: its node is the one the host bound the row to
  bool set = false;           // a SET of MATCHed nodes: no words, no intent
  std::uint64_t write = 0;    // a writing command's place among them
  std::uint64_t ordinal = 0;  // among the commands of its kind
  std::uint64_t base = 0;
  std::uint64_t start = 0, end = 0;  // commands
  std::uint64_t words = 0;           // output words per work row
};

// The plans of an admitted program over `rows` work rows; identities past
// u64 are ResultBudgetExceeded.
Result<std::vector<CommandPlan>> plan_commands(const ResidentRowCreateProgram& program, std::uint64_t rows,
                                               std::uint64_t node_origin, std::uint64_t relationship_origin) {
  std::vector<CommandPlan> plans(program.commands.size());
  std::vector<std::uint64_t> command_of(program.entity_slots, 0);
  std::uint64_t first = 0, nodes = 0, relationships = 0, matches = 0, writes = 0;
  for (std::size_t c = 0; c < plans.size(); ++c) {
    const auto& command = program.commands[c];
    CommandPlan& plan = plans[c];
    if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) {
      plan.matched = true;
      plan.first = first;
      plan.ordinal = matches++;
      plan.words = kMetalRowCreateMatchWords;
      command_of[m->slot] = c;
      continue;
    }
    // The publisher writes a SET's items on the work rows' MATCHed nodes:
    // the device has nothing to compute for it.
    if (std::holds_alternative<ResidentRowCreateSetMatched>(command)) {
      plan.set = true;
      plan.first = first;
      continue;
    }
    plan.write = writes++;
    plan.first = first;
    plan.count = properties_of(command).size();
    first += plan.count;
    plan.relationship = std::holds_alternative<ResidentRowCreateRelationship>(command);
    std::uint64_t& ordinal = plan.relationship ? relationships : nodes;
    plan.ordinal = ordinal++;
    std::uint64_t offset = 0, last = 0;
    // The kind's last identity of this command must fit as well.
    if (__builtin_mul_overflow(plan.ordinal, rows, &offset) ||
        __builtin_add_overflow(plan.relationship ? relationship_origin : node_origin, offset, &plan.base) ||
        (rows > 0 && __builtin_add_overflow(plan.base, rows - 1, &last)))
      return fail(ErrorCode::ResultBudgetExceeded, plan.relationship
                                                       ? "Metal row CREATE relationship identity overflows u64"
                                                       : "Metal row CREATE node identity overflows u64");
    plan.words = (plan.relationship ? kMetalRowCreateRelationshipIntentWords : kMetalRowCreateIntentWords) +
                 kMetalRowCreatePropertyWords * plan.count;
    if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) {
      plan.start = command_of[r->start];
      plan.end = command_of[r->end];
      command_of[r->slot] = c;
    } else {
      command_of[std::get<ResidentRowCreateNode>(command).slot] = c;
    }
  }
  return plans;
}

// A command's entity slot; none (past every slot) for a SET, which binds none.
constexpr std::uint16_t kNoSlot = UINT16_MAX;
std::uint16_t slot_of(const ResidentRowCreateCommand& c) {
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) return r->slot;
  if (const auto* m = std::get_if<ResidentRowCreateMatch>(&c)) return m->slot;
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) return n->slot;
  return kNoSlot;
}

// The program's SETs of MATCHed nodes.
std::uint64_t sets_of(const ResidentRowCreateProgram& program) noexcept {
  return static_cast<std::uint64_t>(std::count_if(program.commands.begin(), program.commands.end(), [](const auto& c) {
    return std::holds_alternative<ResidentRowCreateSetMatched>(c);
  }));
}

// Each receipt's role and, for the counts the host's MATCHes gave, its
// rows in and out: without a MATCH the roles by place; with one, the
// selection, the MATCHes and the read set are given and the writes and the
// output count the work rows.
struct ReceiptPlan {
  std::uint64_t role = 0;
  std::uint64_t in = 0, out = 0;
};
std::vector<ReceiptPlan> plan_receipts(std::size_t count, std::uint64_t rows, std::uint64_t inputs,
                                       const MetalRowCreateMatched* matched) {
  std::vector<ReceiptPlan> plans(count);
  for (std::size_t r = 0; r < count; ++r) {
    ReceiptPlan& p = plans[r];
    p.role = role_of(r, count);
    p.in = p.role == kRoleSelection ? 1 : p.role == kRoleRows ? rows : 0;
    p.out = p.role == kRoleNothing ? 0 : rows;
  }
  if (!matched || count < matched->matches + 3) return plans;
  plans[0] = {kRoleGiven, 1, std::max<std::uint64_t>(1, inputs)};
  for (std::uint64_t k = 0; k < matched->matches; ++k)
    plans[1 + k] = {kRoleGiven, matched->counts[k].first, matched->counts[k].second};
  plans[count - 2] = {kRoleGiven, matched->dependency_input, matched->dependencies.size()};
  return plans;
}

// The returned values: per output, its entity's property on every work
// row, as its command set it, or NULL where it set none. They are the
// checked intents' values, so there is nothing more to check.
void fill_outputs(const ResidentRowCreateProgram& program, const std::vector<CommandPlan>& plans, std::uint64_t per_row,
                  std::uint64_t rows, execution::ResidentRowCreateResult& create) {
  if (program.outputs.empty()) return;
  // Per output, its value's place among a row's property entries, or none.
  constexpr std::uint64_t kUnset = UINT64_MAX;
  std::vector<std::uint64_t> place(program.outputs.size(), kUnset);
  for (std::size_t k = 0; k < program.outputs.size(); ++k) {
    const auto& o = program.outputs[k];
    for (std::size_t c = 0; c < plans.size(); ++c) {
      if (slot_of(program.commands[c]) != o.slot) continue;
      const auto& properties = properties_of(program.commands[c]);
      const auto it = std::lower_bound(properties.begin(), properties.end(), o.property,
                                       [](const auto& p, std::uint16_t property) { return p.property < property; });
      if (it != properties.end() && it->property == o.property)
        place[k] = plans[c].first + static_cast<std::uint64_t>(it - properties.begin());
    }
  }
  create.scalar_columns.resize(program.outputs.size());
  for (std::size_t k = 0; k < program.outputs.size(); ++k) {
    auto& column = create.scalar_columns[k];
    column.output = static_cast<std::uint16_t>(k);
    column.values.resize(rows);
    column.rows.resize(rows);
  }
  std::atomic<bool> any_boxed{false};
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, kRowGrain),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        bool seen = false;
                        for (std::size_t k = 0; k < place.size(); ++k) {
                          auto& column = create.scalar_columns[k];
                          for (std::uint64_t w = range.begin(); w != range.end(); ++w) {
                            column.rows[w] = w;
                            if (place[k] == kUnset) continue;
                            const ScalarValue& v = create.property_entries[w * per_row + place[k]].value;
                            if (boxed(v.kind())) seen = true;
                            else column.values[w] = v;
                          }
                        }
                        if (seen) any_boxed.store(true, std::memory_order_relaxed);
                      });
  // Shared buffers are counted on the calling thread, as the decoder's are.
  if (!any_boxed.load(std::memory_order_relaxed)) return;
  for (std::size_t k = 0; k < place.size(); ++k) {
    if (place[k] == kUnset) continue;
    auto& column = create.scalar_columns[k];
    for (std::uint64_t w = 0; w < rows; ++w) {
      const ScalarValue& v = create.property_entries[w * per_row + place[k]].value;
      if (boxed(v.kind())) column.values[w] = v;
    }
  }
}

}  // namespace row_create_programs

namespace rcp = row_create_programs;

Result<void> admit_metal_row_create(const ResidentRowCreateProgram& program) {
  if (program.commands.empty() || program.commands.size() - rcp::sets_of(program) != program.entity_slots)
    return rcp::refused("a program without one created entity per entity slot");
  // Per slot: 0 unbound, 1 a node created earlier, 2 a relationship, 3 a
  // MATCHed node.
  std::vector<std::uint8_t> bound(program.entity_slots, 0);
  bool writes = false, matches = false;
  for (const auto& command : program.commands) {
    if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) {
      if (writes)
        return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE does not admit an immutable MATCH after a write");
      if (m->slot >= bound.size() || bound[m->slot] != 0)
        return rcp::refused("a program without one created entity per entity slot");
      bound[m->slot] = 3;
      matches = true;
      continue;
    }
    if (const auto* set = std::get_if<ResidentRowCreateSetMatched>(&command)) {
      // After the writes, on MATCHed nodes alone, as the request admits it.
      if (!writes) return rcp::refused("a SET before a write");
      for (const auto& item : set->items)
        if (item.target >= bound.size() || bound[item.target] != 3) return rcp::refused("a SET of nodes not MATCHed");
      continue;
    }
    const auto* n = std::get_if<ResidentRowCreateNode>(&command);
    const auto* r = std::get_if<ResidentRowCreateRelationship>(&command);
    if (!n && !r) return rcp::refused("a command of another kind");
    writes = true;
    const std::uint16_t slot = rcp::slot_of(command);
    if (slot >= bound.size() || bound[slot] != 0)
      return rcp::refused("a program without one created entity per entity slot");
    const auto node = [&](std::uint16_t s) { return s < bound.size() && (bound[s] == 1 || bound[s] == 3); };
    if (r && (!node(r->start) || !node(r->end)))
      return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE relationship endpoint is not a bound node column");
    bound[slot] = n ? 1 : 2;
    for (const auto& p : rcp::properties_of(command))
      if (p.value.kind == execution::ResidentRowCreateValueInput::Kind::Literal &&
          !rcp::carried(p.value.literal.kind()))
        return rcp::refused("map literals");
  }
  if (program.continuation && !program.outputs.empty()) return rcp::refused("returned values beside a continuation");
  if (program.outputs.size() > 65536)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE output index exceeds u16");
  for (const auto& o : program.outputs) {
    if (o.slot >= bound.size()) return rcp::refused("a returned value of no created entity");
    if (bound[o.slot] == 3)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal row CREATE cannot project a property from an immutable MATCH slot");
  }
  if (matches && program.continuation) return rcp::refused("a read after the writes of MATCHed rows");
  return {};
}

bool metal_row_create_matches(const ResidentRowCreateProgram& program) noexcept {
  return std::any_of(program.commands.begin(), program.commands.end(),
                     [](const auto& c) { return std::holds_alternative<ResidentRowCreateMatch>(c); });
}

Result<MetalRowCreatePacket> encode_metal_row_create(const ResidentRowMutationRequest& q,
                                                     const MetalRowCreateMatched* matched) {
  const ResidentRowCreateProgram& program = *q.create.program;
  QV_CHECK(admit_metal_row_create(program));
  const ResidentRowMutationInputs& inputs = q.inputs();
  MetalRowCreatePacket p;
  auto& a = p.args;
  const std::uint64_t matches =
      static_cast<std::uint64_t>(std::count_if(program.commands.begin(), program.commands.end(), [](const auto& c) {
        return std::holds_alternative<ResidentRowCreateMatch>(c);
      }));
  if ((matches != 0) != (matched != nullptr) || (matched && matched->matches != matches))
    return fail(ErrorCode::Internal, "Metal row CREATE MATCHes lost their work rows");
  a.row_count = matched ? matched->sources.size() : std::max<std::uint64_t>(1, inputs.size());
  a.match_count = matches;
  a.input_rows = inputs.size();
  if (matched && (matched->identities.size() != a.row_count * matches || matched->rows.size() != a.row_count * matches))
    return fail(ErrorCode::Internal, "Metal row CREATE MATCHes lost their work rows");
  a.rows_present = inputs.empty() ? 0 : 1;
  a.entry_count = inputs.keys.size();
  a.command_count = program.commands.size();
  a.key_count = program.input_keys.size();
  a.node_origin = q.node_id_origin;
  if (!q.relationship_id_origin)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE relationship-ID origin disappeared");
  a.relationship_origin = *q.relationship_id_origin;
  a.execution_high = q.execution.high;
  a.execution_low = q.execution.low;
  // One thread a work row, numbered in 32 bits.
  if (a.row_count > 0xFFFFFFFFULL) return fail(ErrorCode::ResultBudgetExceeded, "Metal row CREATE rows exceed u32");
  const auto plans = QV_TRY(rcp::plan_commands(program, a.row_count, a.node_origin, a.relationship_origin));
  for (const auto& plan : plans) a.property_count += plan.count;
  p.program.reserve(kMetalRowCreateCommandWords * a.command_count + 5 * a.property_count);
  for (const auto& plan : plans) {
    const std::uint64_t kind = plan.matched        ? kMetalRowCreateMatchCommand
                               : plan.set          ? kMetalRowCreateSetCommand
                               : plan.relationship ? kMetalRowCreateRelationshipCommand
                                                   : 0;
    p.program.insert(p.program.end(), {plan.first, plan.count, kind, plan.ordinal, plan.start, plan.end});
  }
  std::vector<std::uint64_t> literals;
  for (const auto& command : program.commands) {
    for (const auto& property : rcp::properties_of(command)) {
      p.program.push_back(property.property);
      if (property.value.kind == execution::ResidentRowCreateValueInput::Kind::Input) {
        p.program.push_back(rcp::kSourceInput);
        p.program.push_back(property.value.input);
      } else {
        p.program.push_back(0);
        p.program.push_back(a.literal_count++);
        const auto cell = rcp::cell_of(property.value.literal);
        literals.insert(literals.end(), cell.begin(), cell.end());
      }
    }
  }
  p.program.insert(p.program.end(), literals.begin(), literals.end());
  // Commands and each one's properties are numbered in 16 bits: the sum
  // does not wrap.
  for (const auto& plan : plans) a.row_words += plan.words;
  if (a.row_count > 0 && a.row_words > std::numeric_limits<std::uint64_t>::max() / 8 / a.row_count)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal row CREATE output exceeds u64");

  std::vector<ResidentExecutionObligation> own;
  const auto& obligations = rcp::obligations_of(q, own);
  if (obligations.size() != 2 * (a.command_count - matches) + matches + 3)
    return fail(ErrorCode::Internal, "Metal row CREATE program has the wrong obligations");
  a.receipt_count = obligations.size();
  p.receipts.assign(a.receipt_count * kMetalRowCreateReceiptWords, 0);
  const auto receipt_plans = rcp::plan_receipts(obligations.size(), a.row_count, inputs.size(), matched);
  for (std::size_t r = 0; r < obligations.size(); ++r) {
    std::uint64_t* record = p.receipts.data() + r * kMetalRowCreateReceiptWords;
    record[0] = obligations[r].id;
    record[1] = rcp::metadata_of(obligations[r]);
    record[2] = receipt_plans[r].role;
    if (receipt_plans[r].role == rcp::kRoleGiven) {
      record[3] = receipt_plans[r].in;
      record[4] = receipt_plans[r].out;
    }
  }
  return p;
}

Result<void> encode_metal_row_create_cells(const ResidentRowMutationInputs& inputs, std::span<std::uint64_t> cells) {
  const std::size_t entries = inputs.values.size();
  if (cells.size() != 2 * std::max<std::size_t>(1, entries))
    return fail(ErrorCode::Internal, "Metal row CREATE cells have the wrong length");
  if (entries == 0) cells[0] = cells[1] = 0;
  // A text's length lies beside its reference count, which the decoder
  // takes on the calling thread: read there too, so that the pool's cores
  // never draw the texts' lines away from it.
  std::atomic<bool> any_boxed{false};
  const char* fault = rcp::first_fault(entries, 4, [&](std::uint64_t e) -> const char* {
    const ScalarValue& v = inputs.values[e];
    if (!rcp::plain(v.kind())) return "temporal or list values in the rows";
    if (rcp::boxed(v.kind())) {
      cells[2 * e] = static_cast<std::uint64_t>(v.kind());
      if (!any_boxed.load(std::memory_order_relaxed)) any_boxed.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    const auto cell = rcp::cell_of(v);
    cells[2 * e] = cell[0];
    cells[2 * e + 1] = cell[1];
    return nullptr;
  });
  if (fault) return rcp::refused(fault);
  if (any_boxed.load(std::memory_order_relaxed)) {
    for (std::size_t e = 0; e < entries; ++e) {
      const ScalarValue& v = inputs.values[e];
      if (rcp::boxed(v.kind())) cells[2 * e + 1] = rcp::cell_of(v)[1];
    }
  }
  return {};
}

Result<ResidentRowMutationResult> decode_metal_row_create(const ResidentRowMutationRequest& q,
                                                          const MetalRowCreatePacket& packet,
                                                          std::span<const std::uint64_t> output,
                                                          std::span<const std::uint64_t> receipts,
                                                          const MetalRowCreateMatched* matched) {
  const ResidentRowCreateProgram& program = *q.create.program;
  QV_CHECK(admit_metal_row_create(program));
  const ResidentRowMutationInputs& inputs = q.inputs();
  const MetalRowCreateArgs& a = packet.args;
  const std::uint64_t rows = a.row_count;
  const std::uint64_t commands = a.command_count;
  const std::uint64_t matches = matched ? matched->matches : 0;
  if (matches != a.match_count || (matches != 0) != metal_row_create_matches(program) ||
      (matched && (matched->sources.size() != rows || matched->identities.size() != rows * matches ||
                   matched->rows.size() != rows * matches || matched->counts.size() != matches)))
    return fail(ErrorCode::Internal, "Metal row CREATE packet does not match its request");
  const std::uint64_t sets = rcp::sets_of(program);
  const std::uint64_t writes = commands - matches - sets;
  if (rows != (matched ? matched->sources.size() : std::max<std::uint64_t>(1, inputs.size())) ||
      commands != program.commands.size() || a.entry_count != inputs.keys.size() || a.node_origin != q.node_id_origin ||
      commands - sets != program.entity_slots || !q.relationship_id_origin ||
      a.relationship_origin != *q.relationship_id_origin)
    return fail(ErrorCode::Internal, "Metal row CREATE packet does not match its request");
  if (output.size() != std::max<std::uint64_t>(1, rows * a.row_words))
    return rcp::corrupt("Metal row CREATE output has the wrong length");
  if (receipts.size() != packet.receipts.size() || receipts.size() != a.receipt_count * kMetalRowCreateReceiptWords)
    return rcp::corrupt("Metal row CREATE receipts have the wrong length");

  ResidentRowMutationResult result =
      ResidentRowMutationResult::for_request(q, execution::ResidentDeviceCompletion::Metal);
  // The receipts first: each complete, of its own obligation, with the
  // counts of its role.
  std::vector<ResidentExecutionObligation> own;
  const auto& obligations = rcp::obligations_of(q, own);
  if (obligations.size() != a.receipt_count)
    return fail(ErrorCode::Internal, "Metal row CREATE packet does not match its request");
  result.receipts.reserve(obligations.size());
  const auto receipt_plans = rcp::plan_receipts(obligations.size(), rows, inputs.size(), matched);
  for (std::size_t r = 0; r < obligations.size(); ++r) {
    const auto& o = obligations[r];
    const std::uint64_t in = receipt_plans[r].in, out = receipt_plans[r].out;
    const std::uint64_t metadata = rcp::metadata_of(o);
    const std::array<std::uint64_t, kMetalRowCreateReceiptWords> expected = {
        o.id, metadata, in, out, q.execution.high, q.execution.low, o.id, metadata, rcp::kCompleted};
    if (!std::equal(expected.begin(), expected.end(), receipts.begin() + r * kMetalRowCreateReceiptWords))
      return rcp::corrupt("Metal row CREATE returned an invalid completion receipt");
    result.receipts.push_back({q.execution, o, in, out, execution::ResidentDeviceCompletion::Metal});
  }

  // Each work row's words sit at a fixed place, and so do its intents and
  // property entries: the rows are checked and filled side by side.
  const auto plans = QV_TRY(rcp::plan_commands(program, rows, a.node_origin, a.relationship_origin));
  std::uint64_t per_row = 0, row_words = 0;
  for (const auto& plan : plans) {
    per_row += plan.count;
    row_words += plan.words;
  }
  if (a.row_words != row_words || a.property_count != per_row)
    return fail(ErrorCode::Internal, "Metal row CREATE packet does not match its request");
  execution::ResidentRowCreateResult& create = result.create.emplace();
  // The lists' first touch costs more than their filling: side by side too,
  // unless the statement is small enough for its calling thread alone.
  const auto entries_list = [&] { create.property_entries.resize(rows * per_row); };
  const auto row_lists = [&] {
    create.work_intents.resize(rows * writes);
    create.entities.resize(rows * program.entity_slots);
    create.work_rows.resize(rows);
  };
  if (rcp::inline_pass(rows, a.row_words)) {
    row_lists();
    entries_list();
  } else {
    types::parallel_invoke(entries_list, row_lists);
  }
  for (const auto& command : program.commands) {
    const auto* n = std::get_if<ResidentRowCreateNode>(&command);
    create.command_labels.push_back(n ? static_cast<std::uint16_t>(n->labels.size()) : 0);
    if (n) create.command_labels.insert(create.command_labels.end(), n->labels.begin(), n->labels.end());
  }
  static const ScalarValue kNull = ScalarValue::null();
  const std::uint64_t* literal_cells =
      packet.program.data() + kMetalRowCreateCommandWords * commands + kMetalRowCreatePropertyWords * per_row;
  if (packet.program.size() !=
      kMetalRowCreateCommandWords * commands + kMetalRowCreatePropertyWords * per_row + 2 * a.literal_count)
    return fail(ErrorCode::Internal, "Metal row CREATE packet does not match its request");
  // The node a command binds on work row `w`: the one its MATCH found, or
  // the one it creates.
  const auto node_of = [&](const rcp::CommandPlan& plan, std::uint64_t w) {
    return plan.matched ? matched->identities[w * matches + plan.ordinal] : plan.base + w;
  };
  if (matched) {
    create.match_lineage = matched->lineage;
    create.candidates = matched->rows;
    create.dependencies = matched->dependencies;
  }
  // A row's checks and copies cost about its output words. Outside a
  // `whole` check a shared buffer's length check and copy wait for the
  // calling thread (below); its kind is checked here.
  const auto check_row = [&](std::uint64_t w, bool whole) -> const char* {
    const std::uint64_t* word = output.data() + w * a.row_words;
    const std::uint64_t input = matched ? matched->sources[w] : w;
    if (a.rows_present && input >= inputs.size()) return "Metal row CREATE work row lost its input row";
    const std::uint64_t begin = a.rows_present ? inputs.begin_of(input) : 0;
    const std::uint64_t end = a.rows_present ? inputs.end_of(input) : 0;
    std::uint64_t literal = 0;
    for (std::uint64_t c = 0; c < commands; ++c) {
      const rcp::CommandPlan& plan = plans[c];
      const ResidentRowCreateCommand& command = program.commands[c];
      if (plan.set) continue;
      if (plan.matched) {
        // The node and the input row are the host's: the device echoes them.
        const std::uint64_t identity = node_of(plan, w);
        if (word[0] != identity || word[1] != input) return "Metal row CREATE MATCH does not answer its row";
        word += kMetalRowCreateMatchWords;
        create.entities[w * program.entity_slots + rcp::slot_of(command)] = {
            std::nullopt, matched->rows[w * matches + plan.ordinal], identity, types::EntityKind::Node};
        continue;
      }
      // The plans' identities were checked not to pass u64.
      const std::uint64_t identity = plan.base + w;
      if (word[0] != identity || word[1] != w) return "Metal row CREATE intent does not answer its row";
      execution::ResidentRowMutationWorkIntent& intent = create.work_intents[w * writes + plan.write];
      if (plan.relationship) {
        const std::uint64_t source = node_of(plans[plan.start], w), target = node_of(plans[plan.end], w);
        if (word[2] != source || word[3] != target)
          return "Metal row CREATE relationship does not join its row's nodes";
        intent.relationship = true;
        intent.relationship_type = std::get<ResidentRowCreateRelationship>(command).relationship_type;
        intent.source = source;
        intent.target = target;
        word += kMetalRowCreateRelationshipIntentWords;
      } else {
        word += kMetalRowCreateIntentWords;
      }
      intent.first_property = w * per_row + plan.first;
      intent.property_count = plan.count;
      intent.sequence = w;
      intent.source_row = input;
      intent.identity = identity;
      intent.command = static_cast<std::uint16_t>(c);
      execution::ResidentMutationIntentEntry* entry = create.property_entries.data() + intent.first_property;
      for (const auto& property : rcp::properties_of(command)) {
        const std::uint64_t source = word[0], meta = word[1], payload = word[2];
        word += kMetalRowCreatePropertyWords;
        if ((meta & ~std::uint64_t{0xFF}) != ((std::uint64_t{property.property} << 16) | rcp::kDone))
          return "Metal row CREATE property record does not answer its property";
        const std::uint64_t tag = meta & 0xFF;
        const ScalarValue* value = nullptr;
        std::array<std::uint64_t, 2> cell{};
        if (property.value.kind == execution::ResidentRowCreateValueInput::Kind::Literal) {
          if (source != (kMetalRowCreateLiteral | literal)) return "Metal row CREATE lost a literal";
          value = &property.value.literal;
          // The packet's own cell of the literal, made once.
          cell = {literal_cells[2 * literal], literal_cells[2 * literal + 1]};
          ++literal;
        } else if (source == 0) {
          // Only a key the row truly lacks reads as NULL.
          if (tag != 0 || payload != 0 ||
              (a.rows_present && rcp::find_entry(inputs, begin, end, property.value.input) != end))
            return "Metal row CREATE dropped an input value";
          value = &kNull;
        } else {
          const std::uint64_t e = source - 1;
          if (e < begin || e >= end || inputs.keys[e] != property.value.input)
            return "Metal row CREATE read an input entry of another row or key";
          value = &inputs.values[e];
        }
        const bool later = !whole && rcp::boxed(value->kind());
        if (value != &property.value.literal) {
          if (later) {
            if (static_cast<std::uint64_t>(value->kind()) != tag) return "Metal row CREATE changed a property value";
            (entry++)->property = property.property;
            continue;
          }
          cell = rcp::cell_of(*value);
        }
        if (cell[0] != tag || cell[1] != payload) return "Metal row CREATE changed a property value";
        if (later) {
          (entry++)->property = property.property;
          continue;
        }
        *entry++ = {*value, property.property};
      }
      create.entities[w * program.entity_slots + rcp::slot_of(command)] = {
          execution::ResidentRowCreateEntityOrigin{w, intent.command}, std::nullopt, identity,
          plan.relationship ? types::EntityKind::Relationship : types::EntityKind::Node};
    }
    if (literal != a.literal_count) return "Metal row CREATE lost a literal";
    create.work_rows[w] = {w, input};
    return nullptr;
  };
  const std::uint64_t faulted =
      rcp::first_fault_at(rows, a.row_words, [&](std::uint64_t w) { return check_row(w, false); });
  // Shared buffers (texts, bytes, lists) are checked and counted in one
  // pass on the calling thread, where the reference takes them and where
  // the request's rows were made: a count taken on the pool's cores draws
  // each buffer's line there and back, and one literal's from every core
  // at once. Rows up to the first fault the pass above met; a fault met
  // here is earlier, and the row's whole check names it.
  struct Boxed {
    std::uint64_t word = 0;   // the property record's place among a row's words
    std::uint64_t entry = 0;  // its entry's among the row's entries
    const execution::ResidentRowCreateProperty* property = nullptr;
  };
  std::vector<Boxed> boxed;
  {
    std::uint64_t word = 0;
    for (std::size_t c = 0; c < commands; ++c) {
      const rcp::CommandPlan& plan = plans[c];
      if (plan.set || plan.matched) {
        word += plan.words;
        continue;
      }
      std::uint64_t at =
          word + (plan.relationship ? kMetalRowCreateRelationshipIntentWords : kMetalRowCreateIntentWords);
      std::uint64_t entry = plan.first;
      for (const auto& property : rcp::properties_of(program.commands[c])) {
        const bool literal = property.value.kind == execution::ResidentRowCreateValueInput::Kind::Literal;
        if (!literal || rcp::boxed(property.value.literal.kind())) boxed.push_back({at, entry, &property});
        at += kMetalRowCreatePropertyWords;
        ++entry;
      }
      word += plan.words;
    }
  }
  const std::uint64_t checked = std::min<std::uint64_t>(faulted, rows);
  if (!boxed.empty()) {
    for (std::uint64_t w = 0; w < checked; ++w) {
      const std::uint64_t* words = output.data() + w * a.row_words;
      execution::ResidentMutationIntentEntry* entries = create.property_entries.data() + w * per_row;
      for (const Boxed& b : boxed) {
        const ScalarValue* value = &b.property->value.literal;
        if (b.property->value.kind != execution::ResidentRowCreateValueInput::Kind::Literal) {
          // The pass above checked the source names an entry of the row.
          const std::uint64_t source = words[b.word];
          if (source == 0) continue;
          value = &inputs.values[source - 1];
          if (!rcp::boxed(value->kind())) continue;
          if (rcp::cell_of(*value)[1] != words[b.word + 2]) {
            const char* fault = check_row(w, true);
            return rcp::corrupt(fault ? fault : "Metal row CREATE changed a property value");
          }
        }
        entries[b.entry].value = *value;
      }
    }
  }
  if (faulted != types::FirstFault::kNone) {
    const char* fault = check_row(faulted, true);
    return rcp::corrupt(fault ? fault : "Metal row CREATE output is corrupt");
  }
  fill_outputs(program, plans, per_row, rows, create);
  return result;
}

Result<std::uint64_t> metal_row_create_scratch_bytes(const ResidentRowMutationRequest& q,
                                                     const MetalRowCreateMatched* matched) {
  return metal_row_create_scratch_bytes(QV_TRY(encode_metal_row_create(q, matched)));
}

std::uint64_t metal_row_create_scratch_bytes(const MetalRowCreatePacket& packet) noexcept {
  const auto& a = packet.args;
  const std::uint64_t entries = std::max<std::uint64_t>(1, a.entry_count);
  // Ends, keys, cells, program, receipts, output, and the work rows' input
  // rows and MATCHed nodes: each bounded by the checked output size or the
  // request's own columns.
  return 8 * std::max<std::uint64_t>(a.row_count, a.input_rows) + 2 * entries + 16 * entries +
         8 * packet.program.size() + 8 * packet.receipts.size() + 8 * a.row_count * a.row_words +
         8 * a.row_count * (1 + a.match_count);
}

namespace {

// The request is of `image`'s project and generation, and not cancelled.
Result<void> check_row_create_target(const execution::ResidentReference& image, const ResidentRowMutationRequest& q,
                                     const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (image.image && !(image.image->project_id == q.project))
    return rcp::refused("a request of another project's image");
  if (!(image.bookmark == q.expected_bookmark) || image.graph_revision != q.expected_graph_revision ||
      image.layout_version != q.expected_layout_version || q.create.capacities.node_domain != image.node_count)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE targets a stale resident generation");
  return {};
}

Result<ResidentRowMutationResult> run_row_create(
    const tensor::MetalDevice& device, const execution::ResidentReference& image, const ResidentRowMutationRequest& q,
    const MetalRowCreatePacket& packet, const types::CancellationToken& cancel, const MetalRowCreateMatched* matched) {
  const MetalRowCreateArgs& a = packet.args;
  // The statement's identities are fresh in the image, as the reference
  // checks them.
  std::uint64_t node_commands = 0, relationship_commands = 0;
  for (const auto& command : q.create.program->commands) {
    node_commands += std::holds_alternative<ResidentRowCreateNode>(command) ? 1 : 0;
    relationship_commands += std::holds_alternative<ResidentRowCreateRelationship>(command) ? 1 : 0;
  }
  const std::uint64_t nodes = node_commands * a.row_count;
  const std::uint64_t relationships = relationship_commands * a.row_count;
  // Where no id of either range is filed, as a statement's fresh ids are,
  // one range question each answers them all. Otherwise nodes first, then
  // relationships, in one pass: the first fault is the one two passes in
  // that order would meet.
  const auto none_in = [](const auto& rows, std::uint64_t first, std::uint64_t count) {
    std::uint64_t last = 0;
    return count == 0 || (!__builtin_add_overflow(first, count - 1, &last) && rows.none_in(first, count));
  };
  const bool fresh =
      none_in(image.node_rows, a.node_origin, nodes) && none_in(image.edge_rows, a.relationship_origin, relationships);
  if (const char* taken =
          fresh ? nullptr : rcp::first_fault(nodes + relationships, 32, [&](std::uint64_t i) -> const char* {
            if (i < nodes)
              return image.node_rows.row(a.node_origin + i) ? "Metal row CREATE node identity already exists" : nullptr;
            return image.edge_rows.row(a.relationship_origin + (i - nodes))
                       ? "Metal row CREATE relationship identity already exists"
                       : nullptr;
          }))
    return fail(ErrorCode::TransactionConflict, "{}", taken);
  auto pipelines = shaders::metal_row_create_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  const ResidentRowMutationInputs& inputs = q.inputs();
  const std::array<std::uint64_t, 1> no_rows{0};
  const std::array<std::uint16_t, 1> no_keys{0};
  DeviceWork work(device);
  const auto upload = [&](const auto& v) { return work.upload(std::as_bytes(std::span(v))); };
  const mtl::Rc<mtl::Buffer> ends = QV_TRY(a.rows_present ? upload(inputs.ends) : upload(no_rows));
  const mtl::Rc<mtl::Buffer> keys = QV_TRY(inputs.keys.empty() ? upload(no_keys) : upload(inputs.keys));
  const std::uint64_t cell_words = 2 * std::max<std::uint64_t>(1, a.entry_count);
  const mtl::Rc<mtl::Buffer> cells = QV_TRY(work.scratch(8 * cell_words));
  QV_CHECK(encode_metal_row_create_cells(
      inputs, std::span(static_cast<std::uint64_t*>(cells->contents()), static_cast<std::size_t>(cell_words))));
  const mtl::Rc<mtl::Buffer> program = QV_TRY(upload(packet.program));
  const mtl::Rc<mtl::Buffer> receipts = QV_TRY(upload(packet.receipts));
  const std::uint64_t output_words = std::max<std::uint64_t>(1, a.row_count * a.row_words);
  const mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(8 * output_words));
  const mtl::Rc<mtl::Buffer> sources =
      QV_TRY(matched && !matched->sources.empty() ? upload(matched->sources) : upload(no_rows));
  const mtl::Rc<mtl::Buffer> bound =
      QV_TRY(matched && !matched->identities.empty() ? upload(matched->identities) : upload(no_rows));
  // A small statement's rows go to one threadgroup, which runs where it is
  // dispatched; a larger one's a thread a row.
  constexpr std::uint64_t kGroup = 256;
  const std::uint64_t threads =
      rcp::inline_pass(a.row_count, a.row_words) ? std::min<std::uint64_t>(kGroup, a.row_count) : a.row_count;
  work.dispatch((*pipelines)[shaders::RowCreateKernel::Intents], {ends, keys, cells, program, output, sources, bound},
                a, std::max<std::uint64_t>(1, threads), kGroup);
  work.dispatch((*pipelines)[shaders::RowCreateKernel::Receipts], {receipts}, a, 1, 1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return decode_metal_row_create(
      q, packet, std::span(static_cast<const std::uint64_t*>(output->contents()), output_words),
      std::span(static_cast<const std::uint64_t*>(receipts->contents()), packet.receipts.size()), matched);
}

}  // namespace

Result<ResidentRowMutationResult> execute_metal_row_create(const tensor::MetalDevice& device,
                                                           const execution::ResidentReference& image,
                                                           const execution::CheckedRowMutationRequest& request,
                                                           const types::CancellationToken& cancel,
                                                           const MetalRowCreateMatched* matched) {
  QV_CHECK(check_row_create_target(image, *request, cancel));
  const MetalRowCreatePacket packet = QV_TRY(encode_metal_row_create(*request, matched));
  return run_row_create(device, image, *request, packet, cancel, matched);
}

Result<ResidentRowMutationResult> execute_metal_row_create(const tensor::MetalDevice& device,
                                                           const execution::ResidentReference& image,
                                                           const execution::CheckedRowMutationRequest& request,
                                                           const MetalRowCreatePacket& packet,
                                                           const types::CancellationToken& cancel,
                                                           const MetalRowCreateMatched* matched) {
  QV_CHECK(check_row_create_target(image, *request, cancel));
  return run_row_create(device, image, *request, packet, cancel, matched);
}

Result<MetalRowCreateMatched> expand_metal_row_create_matches(const ResidentRowMutationRequest& q,
                                                              const execution::ResidentReference& image,
                                                              const MetalRowCreateLookups& lookups,
                                                              const types::CancellationToken& cancel) {
  const ResidentRowCreateProgram& program = *q.create.program;
  const std::uint64_t initial = std::max<std::uint64_t>(1, q.inputs().size());
  MetalRowCreateMatched m;
  m.sources.resize(initial);
  for (std::uint64_t i = 0; i < initial; ++i) m.sources[i] = i;
  const auto& fanouts = q.create.capacities.match_fanout;
  bool ordered = true;  // the reads so far ascend, each once
  for (const auto& command : program.commands) {
    if (!std::holds_alternative<ResidentRowCreateMatch>(command)) break;
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::uint64_t k = m.matches;
    if (k >= lookups.matches.size() || (!lookups.matches[k].every && lookups.matches[k].starts.size() != initial + 1))
      return fail(ErrorCode::Internal, "Metal row CREATE MATCH lost its lookup");
    const MetalRowCreateKeyed& keyed = lookups.matches[k];
    if (!keyed.every && !fanouts.empty() && k >= fanouts.size())
      return fail(ErrorCode::Internal, "Metal row CREATE MATCH has no admitted fanout");
    const std::uint64_t fanout = fanouts.empty() || keyed.every ? image.node_count : fanouts[k];
    const std::uint64_t parents = m.sources.size();
    // The nodes work row `parent` binds: its input row's, or all of a scan's.
    const auto bound_of = [&](std::uint64_t parent) -> std::pair<std::uint64_t, std::uint64_t> {
      if (keyed.every) return {0, keyed.nodes.size()};
      const std::uint64_t s = m.sources[parent];
      return {keyed.starts[s], keyed.starts[s + 1]};
    };
    std::uint64_t width = 0;
    if (keyed.every) {
      if (__builtin_mul_overflow(parents, keyed.nodes.size(), &width))
        return fail(ErrorCode::ResultBudgetExceeded,
                    "Metal row CREATE MATCH Cartesian cardinality exceeds host address space");
    } else {
      for (std::uint64_t parent = 0; parent < parents; ++parent) {
        const auto [begin, end] = bound_of(parent);
        if (end - begin > fanout)
          return fail(ErrorCode::ResultBudgetExceeded, "Metal row CREATE keyed MATCH exceeded its admitted fanout");
        if (__builtin_add_overflow(width, end - begin, &width))
          return fail(ErrorCode::ResultBudgetExceeded,
                      "Metal row CREATE MATCH Cartesian cardinality exceeds host address space");
      }
    }
    if (width > q.create.capacities.max_rows)
      return fail(ErrorCode::ResultBudgetExceeded,
                  "Metal row CREATE MATCH exceeded its admitted actual-byte row capacity");
    // Each work row times its nodes, parent-major, as the reference
    // multiplies them.
    std::vector<std::uint64_t> sources, identities;
    std::vector<std::uint32_t> rows;
    execution::ResidentRowCreateMatchLineageStage stage;
    stage.command = static_cast<std::uint16_t>(k);
    if (keyed.every) {
      // Every parent takes all the scan's nodes: work row parent * n + j
      // is parent's with node j, filled side by side.
      const std::uint64_t n = keyed.nodes.size();
      sources.resize(width);
      identities.resize(width * (k + 1));
      rows.resize(width * (k + 1));
      stage.entries.resize(width);
      types::parallel_for(tbb::blocked_range<std::uint64_t>(
                              0, parents, std::max<std::uint64_t>(1, rcp::kRowGrain / std::max<std::uint64_t>(n, 1))),
                          [&](const tbb::blocked_range<std::uint64_t>& range) {
                            for (std::uint64_t parent = range.begin(); parent != range.end(); ++parent) {
                              const std::uint64_t s = m.sources[parent];
                              for (std::uint64_t j = 0; j < n; ++j) {
                                const std::uint64_t w = parent * n + j;
                                const auto [row, identity] = keyed.nodes[j];
                                std::copy_n(m.identities.begin() + static_cast<std::ptrdiff_t>(parent * k), k,
                                            identities.begin() + static_cast<std::ptrdiff_t>(w * (k + 1)));
                                identities[w * (k + 1) + k] = identity;
                                std::copy_n(m.rows.begin() + static_cast<std::ptrdiff_t>(parent * k), k,
                                            rows.begin() + static_cast<std::ptrdiff_t>(w * (k + 1)));
                                rows[w * (k + 1) + k] = row;
                                stage.entries[w] = {parent, s, row};
                                sources[w] = s;
                              }
                            }
                          });
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      // A scan's nodes are read once, whatever the rows that bind them.
      if (parents > 0)
        for (const auto& [row, identity] : keyed.nodes) m.dependencies.push_back({types::EntityKind::Node, row});
    } else {
      sources.reserve(width);
      identities.reserve(width * (k + 1));
      rows.reserve(width * (k + 1));
      stage.entries.reserve(width);
      for (std::uint64_t parent = 0; parent < parents; ++parent) {
        if (parent % rcp::kRowGrain == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
        const std::uint64_t s = m.sources[parent];
        const auto [begin, end] = bound_of(parent);
        for (std::uint64_t j = begin; j < end; ++j) {
          const auto [row, identity] = keyed.nodes[j];
          identities.insert(identities.end(), m.identities.begin() + static_cast<std::ptrdiff_t>(parent * k),
                            m.identities.begin() + static_cast<std::ptrdiff_t>((parent + 1) * k));
          identities.push_back(identity);
          rows.insert(rows.end(), m.rows.begin() + static_cast<std::ptrdiff_t>(parent * k),
                      m.rows.begin() + static_cast<std::ptrdiff_t>((parent + 1) * k));
          rows.push_back(row);
          stage.entries.push_back({parent, s, row});
          sources.push_back(s);
          m.dependencies.push_back({types::EntityKind::Node, row});
        }
      }
      ordered = false;
    }
    if (__builtin_add_overflow(m.dependency_input, width, &m.dependency_input))
      return fail(ErrorCode::ResultBudgetExceeded, "Metal row CREATE read set overflows u64");
    m.counts.emplace_back(parents, width);
    m.lineage.push_back(std::move(stage));
    m.sources = std::move(sources);
    m.identities = std::move(identities);
    m.rows = std::move(rows);
    ++m.matches;
  }
  // One scan's reads are its rows, ascending and each once already.
  if (!ordered || m.matches > 1) {
    std::sort(m.dependencies.begin(), m.dependencies.end());
    m.dependencies.erase(std::unique(m.dependencies.begin(), m.dependencies.end(),
                                     [](const auto& a, const auto& b) { return a.row == b.row; }),
                         m.dependencies.end());
  }
  QV_CHECK(execution::stamp_read_dependencies(image, m.dependencies));
  return m;
}

Result<MetalRowCreateLookups> lookup_metal_row_create_matches(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, const ResidentRowCreateProgram& program,
    const ResidentRowMutationInputs& inputs, std::uint8_t read_layers, const types::CancellationToken& cancel) {
  QV_CHECK(admit_metal_row_create(program));
  if (!(reference.bookmark == image.bookmark) || reference.graph_revision != image.graph_revision ||
      reference.node_count != image.node_count)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal row CREATE MATCH targets a different resident generation");
  const std::uint64_t sources = std::max<std::uint64_t>(1, inputs.size());
  // Per MATCH its scope and the rows asking a key of it, with their keys.
  struct Asked {
    NodeKeyScope scope;
    std::vector<types::PropertyId> key_ids;  // every key's, the first's first
    std::vector<std::uint64_t> rows;
    std::vector<execution::ResidentMatchKey> keys;
    std::vector<execution::ResidentMatchKey> further;  // per asking row, its keys after the first
  };
  std::vector<std::optional<Asked>> asked;  // none: a label or key the catalog does not know, on no node
  std::vector<bool> keyless;                // per MATCH: without keys, a scan of its labels
  for (const auto& command : program.commands) {
    const auto* m = std::get_if<ResidentRowCreateMatch>(&command);
    if (!m) break;
    auto& a = asked.emplace_back(Asked{});
    for (const std::uint16_t l : m->labels) {
      if (l < program.label_ids.size() && program.label_ids[l]) a->scope.labels.push_back(*program.label_ids[l]);
      else a.reset();
      if (!a) break;
    }
    keyless.push_back(m->keys.empty());
    if (m->keys.empty()) continue;
    const auto& key = m->keys.front();
    for (const auto& k : m->keys) {
      if (!a) break;
      if (k.property >= program.property_ids.size() || !program.property_ids[k.property]) a.reset();
      else a->key_ids.push_back(*program.property_ids[k.property]);
    }
    if (!a) continue;
    a->scope.property = a->key_ids.front();
    a->scope.read_layers = read_layers;
    // Stored keys of several kinds compare as the reference compares them on
    // the device too.
    a->scope.mixed_kinds = true;
    // Each row's key as the reference compares it with what nodes store: a
    // NULL or a NaN equals none; a whole float keys as the integer of its
    // value; the lookup matches a number with a stored integer or float of
    // its value, a text with a stored text.
    for (std::uint64_t source = 0; source < sources; ++source) {
      if (source % rcp::kRowGrain == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const ScalarValue v = QV_TRY(execution::resident_row_create_property_value(inputs, program, source, key));
      if (!execution::resident_match_key_kind(v.kind()))
        return rcp::refused("a MATCH key that is not a number, a string or a Boolean");
      std::optional<execution::ResidentMatchKey> wanted = execution::resident_match_key(v);
      if (!wanted) continue;
      // The further keys as the reference keys them; a NULL or a NaN
      // matches nothing.
      const std::size_t kept = a->further.size();
      bool asks = true;
      for (std::size_t j = 1; j < m->keys.size() && asks; ++j) {
        const ScalarValue f =
            QV_TRY(execution::resident_row_create_property_value(inputs, program, source, m->keys[j]));
        if (!execution::resident_match_key_kind(f.kind()))
          return rcp::refused("a MATCH key that is not a number, a string or a Boolean");
        std::optional<execution::ResidentMatchKey> k = execution::resident_match_key(f);
        if (k) a->further.push_back(std::move(*k));
        else asks = false;
      }
      if (!asks) {
        a->further.resize(kept);
        continue;
      }
      a->rows.push_back(source);
      a->keys.push_back(std::move(*wanted));
    }
  }
  MetalRowCreateLookups out;
  out.matches.resize(asked.size());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (keyless[k]) out.matches[k].every = true;
    else out.matches[k].starts.assign(sources + 1, 0);
  }
  // The MATCHes without keys: one checked scan for each set of labels.
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (!keyless[k] || !asked[k]) continue;
    const auto& labels = asked[k]->scope.labels;
    std::size_t same = 0;
    while (same < k && !(keyless[same] && asked[same] && asked[same]->scope.labels == labels)) ++same;
    if (same < k) {
      out.matches[k].nodes = out.matches[same].nodes;
    } else {
      out.matches[k].nodes =
          QV_TRY(scanned_node_identities(device, governor, image, reference, labels, read_layers, cancel));
    }
    out.matches[k].most = out.matches[k].nodes.size();
  }
  std::vector<bool> done(asked.size(), false);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    // Looked up even when no row asks: the lookup is what refuses a stored
    // key of a kind it does not compare (a mix of kinds, floats), against
    // which a row's key may still match on the host.
    if (done[k] || !asked[k] || keyless[k]) continue;
    // The MATCHes of one scope share one table: one pass over the node
    // rows answers all their keys.
    std::vector<std::size_t> group;
    std::vector<execution::ResidentMatchKey> queries;
    for (std::size_t j = k; j < asked.size(); ++j) {
      if (done[j] || !asked[j] || keyless[j] || asked[j]->scope.labels != asked[k]->scope.labels ||
          asked[j]->scope.property != asked[k]->scope.property)
        continue;
      done[j] = true;
      group.push_back(j);
      queries.insert(queries.end(), asked[j]->keys.begin(), asked[j]->keys.end());
    }
    const NodeKeyScope& scope = asked[k]->scope;
    // A captured index of the scope answers the keys as the reference's
    // lookup does, in time of the keys rather than of the node rows; else
    // one pass over the node rows, where stored keys of another kind than
    // integer, float, text or Boolean are the host's to compare.
    auto indexed = QV_TRY(merge_programs::indexed_node_keys(device, governor, reference, scope, queries, cancel));
    const NodeKeyAnswers found =
        indexed ? std::move(*indexed) : QV_TRY(lookup_node_keys(device, governor, image, scope, queries, cancel));
    std::size_t first = 0;
    for (const std::size_t j : group) {
      const Asked& a = *asked[j];
      MetalRowCreateKeyed& keyed = out.matches[j];
      const std::size_t n = a.key_ids.size();
      // Each asking row's candidates in one flat list: its place there.
      std::vector<std::uint64_t> place(a.rows.size() + 1, 0);
      for (std::size_t i = 0; i < a.rows.size(); ++i) place[i + 1] = place[i] + found.matches[first + i].count;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> candidates(place.back());
      std::vector<std::uint8_t> holds(place.back(), 0);
      // Each node found checked against the host's image, and its further
      // keys compared there, side by side.
      const char* fault = rcp::first_fault(a.rows.size(), [&](std::uint64_t i) -> const char* {
        std::uint64_t at = place[i];
        for (const std::uint32_t row : found.rows_of(first + i)) {
          // The device image and the host's agree, or the host answers.
          if (row >= reference.node_count || !reference.node_is_visible(row, scope.labels, read_layers))
            return "a MATCHed node the host's image does not show";
          const auto stored = reference.property_value(row, scope.property);
          if (!stored || !execution::resident_stored_holds_key(*stored, a.keys[i]))
            return "a MATCHed node whose key the host's image does not hold";
          bool holds_all = true;
          for (std::size_t k2 = 1; k2 < n && holds_all; ++k2) {
            const auto held = reference.property_value(row, a.key_ids[k2]);
            if (!held) return "a further MATCH key the host's image cannot read";
            holds_all = execution::resident_stored_holds_key(*held, a.further[i * (n - 1) + k2 - 1]);
          }
          if (!holds_all) {
            ++at;
            continue;
          }
          const auto id = reference.mutation_target_id(0, row);
          if (!id || !*id) return "a MATCHed node without an identity";
          candidates[at] = {row, (*id)->second};
          holds[at++] = 1;
        }
        return nullptr;
      });
      if (fault) return rcp::refused(fault);
      std::vector<std::uint64_t> counts(sources, 0);
      for (std::size_t i = 0; i < a.rows.size(); ++i)
        for (std::uint64_t c = place[i]; c < place[i + 1]; ++c) counts[a.rows[i]] += holds[c];
      for (std::uint64_t s = 0; s < sources; ++s) {
        keyed.starts[s + 1] = keyed.starts[s] + counts[s];
        keyed.most = std::max(keyed.most, counts[s]);
      }
      keyed.nodes.reserve(keyed.starts.back());
      // The asking rows ascend, as the starts do.
      for (std::size_t i = 0; i < a.rows.size(); ++i)
        for (std::uint64_t c = place[i]; c < place[i + 1]; ++c)
          if (holds[c]) keyed.nodes.push_back(candidates[c]);
      first += a.rows.size();
    }
  }
  return out;
}

}  // namespace qv::gpu
