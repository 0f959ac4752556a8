#include "gpu/metal/quantifier_programs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/result/arithmetic.h"
#include "execution/result/value.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/prefaulted.h"
#include "gpu/shaders/quantifier_pipelines.h"
#include "types/first_fault.h"
#include "types/parallel.h"
#include "types/range_blocks.h"
#include "types/saturating.h"

namespace qv::gpu {

using execution::ResidentQuantifierProgramRequest;
using execution::ResidentQuantifierProgramResult;
using execution::ResidentQuantifierStage;
using types::ErrorCode;
using types::fail;
using types::Result;
using Value = execution::ResidentQuantifierValue;
using VKind = execution::ResidentQuantifierValue::Kind;
using Expr = execution::ResidentQuantifierExpression;
using EKind = execution::ResidentQuantifierExpression::Kind;

namespace {

// Tags, operations, outcomes and failure codes as the kernel has them.
enum Tag : std::uint64_t { kNull = 0, kBoolean = 1, kInteger = 2, kFloat = 3, kString = 4, kList = 5, kUnbound = 7 };
enum Op : std::uint32_t {
  kSlot = 1,
  kCell,
  kUnary,
  kBinary,
  kIsNull,
  kProperty,
  kFunction,
  kWhen,
  kWhenEqual,
  kJump,
  kDrop,
  kEach,
  kStep,
  kStage,
  kAssign,
  kFilter,
  kPublish,
  kPushNull,
  kMakeList,
  kUnwindOut,
};
enum Outcome : std::uint64_t { kPublished = 0, kDropped = 1, kFailed = 2, kRefused = 3 };
constexpr std::uint32_t kStackDepth = 32;
constexpr std::uint32_t kSlotLimit = 32;
constexpr std::uint32_t kFrameDepth = 8;
constexpr std::uint64_t kPacketMagic = 0x3152'4E41'5551'5651ull;  // "QVQUANR1", low byte first
constexpr std::uint32_t kValueDepth = 64;
constexpr std::uint64_t kArenaHandle = std::uint64_t{1} << 63;
// Rows a host task decodes at a time.
constexpr std::size_t kRowGrain = 16384;
// Source items a host task places at a time: few enough that 100,000
// lists of ten items spread over every core.
constexpr std::uint64_t kSeedGrain = 4096;
// Rows a thread of the row kernel runs (the kernel's QV_Q_BLOCK).
constexpr std::uint64_t kRowsAThread = 16;

struct QuantifierArgs {
  std::uint64_t row_count;
  std::uint64_t source_kind;
  std::uint64_t range_start;
  std::uint64_t range_step;
  std::uint64_t source_cell;
  std::uint64_t source_slot;
  std::uint64_t slot_count;
  std::uint64_t output_count;
  std::uint64_t code_words;
  std::uint64_t cell_count;
  std::uint64_t byte_count;
  std::uint64_t arena_per_row;
  std::uint64_t code_begin;
  std::uint64_t carry_width;
  std::uint64_t unwind_slot;
};

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure, fmt::format("the device does not answer {}", what));
}

// A packet's own faults, each with its own text.
std::unexpected<types::Error> corrupt_packet(std::string_view message) {
  return fail(ErrorCode::CorruptStorage, "{}", message);
}
constexpr std::string_view kBadPacketSize = "Metal quantifier returned an invalid output packet size";
constexpr std::string_view kBadPacketMagic = "Metal quantifier returned an invalid output packet magic";
constexpr std::string_view kForgedProvenance =
    "Metal quantifier forged generation, execution, capacity, or fingerprint provenance";
constexpr std::string_view kBadProofState = "Metal quantifier rejected its packed command or proof state";
constexpr std::string_view kBadValueTag = "Metal quantifier output has an invalid value tag";

class Encoder {
 public:
  Encoder(QuantifierDeviceImage& image, std::uint64_t max_list_items)
      : image_(image), max_list_items_(max_list_items) {}

  // A value into cell `at`; the items of a list go to a block of their own.
  Result<void> fill(std::uint64_t at, const Value& v) {
    std::uint64_t head = kNull, payload = 0;
    switch (v.kind) {
      case VKind::Null: break;
      case VKind::Boolean:
        head = kBoolean;
        payload = v.boolean ? 1 : 0;
        break;
      case VKind::Integer:
        head = kInteger;
        payload = static_cast<std::uint64_t>(v.integer);
        break;
      case VKind::Float:
        head = kFloat;
        payload = v.float_bits;
        break;
      case VKind::String:
        if (v.text.size() >= (std::uint64_t{1} << 40)) return fail(refused("texts this long"));
        head = kString | (static_cast<std::uint64_t>(v.text.size()) << 8);
        payload = image_.bytes.size();
        image_.bytes.insert(image_.bytes.end(), v.text.begin(), v.text.end());
        break;
      case VKind::List: {
        head = kList | (static_cast<std::uint64_t>(v.items.size()) << 8);
        payload = reserve(v.items.size());
        for (std::size_t i = 0; i < v.items.size(); ++i) QV_CHECK(fill(payload + i, v.items[i]));
        break;
      }
      case VKind::Map: return fail(refused("maps"));
    }
    image_.cells[at * 2] = head;
    image_.cells[at * 2 + 1] = payload;
    return {};
  }
  std::uint64_t reserve(std::uint64_t n) {
    const std::uint64_t first = image_.cells.size() / 2;
    resize_prefaulted(image_.cells, image_.cells.size() + n * 2);
    return first;
  }

  void emit(std::initializer_list<std::uint32_t> words) { image_.code.insert(image_.code.end(), words); }
  std::uint32_t here() const { return static_cast<std::uint32_t>(image_.code.size()); }
  void patch(std::uint32_t at, std::uint32_t target) { image_.code[at] = target; }

  Result<void> slot(std::uint64_t s) const {
    if (s >= kSlotLimit) return fail(refused("programs of this many slots"));
    return {};
  }
  Result<void> push() {
    if (++depth_ > kStackDepth) return fail(refused("expressions this deep"));
    return {};
  }

  // The expression's code; one value more on the stack after it.
  Result<void> expression(const Expr& e) {
    switch (e.kind) {
      case EKind::Slot:
        QV_CHECK(slot(e.slot));
        emit({kSlot, e.slot});
        return push();
      case EKind::Literal: {
        if (e.literal.kind == VKind::Null) {
          emit({kPushNull});
          return push();
        }
        const std::uint64_t at = reserve(1);
        QV_CHECK(fill(at, e.literal));
        if (at > UINT32_MAX) return fail(refused("images this large"));
        emit({kCell, static_cast<std::uint32_t>(at)});
        return push();
      }
      case EKind::Property:
        QV_CHECK(expression(e.children.at(0)));
        emit({kProperty});
        return {};
      case EKind::Case: return case_expression(e);
      case EKind::Predicate: return predicate(e);
      case EKind::Function: {
        using F = execution::ResidentQuantifierFunction;
        if (e.function != F::Size && e.function != F::Coalesce && e.function != F::Head)
          return fail(refused("this function"));
        if (e.children.empty()) return fail(refused("this function"));
        for (const auto& c : e.children) QV_CHECK(expression(c));
        emit({kFunction, static_cast<std::uint32_t>(e.function), static_cast<std::uint32_t>(e.children.size())});
        depth_ -= static_cast<std::uint32_t>(e.children.size());
        return push();
      }
      case EKind::Unary:
        QV_CHECK(expression(e.children.at(0)));
        emit({kUnary, static_cast<std::uint32_t>(e.unary)});
        return {};
      case EKind::Binary:
        QV_CHECK(expression(e.children.at(0)));
        QV_CHECK(expression(e.children.at(1)));
        emit({kBinary, static_cast<std::uint32_t>(e.binary)});
        depth_ -= 1;
        return {};
      case EKind::IsNull:
        QV_CHECK(expression(e.children.at(0)));
        emit({kIsNull, e.negated ? 1u : 0u});
        return {};
      case EKind::List: {
        if (e.children.size() > max_list_items_)
          return fail(ErrorCode::GpuAdmissionFailure,
                      "Metal quantifier list expression exceeds its admitted item capacity");
        // A list of literals is the same value each row: it joins the image.
        const bool constant = std::ranges::all_of(e.children, [](const Expr& c) { return c.kind == EKind::Literal; });
        if (constant) {
          std::vector<Value> items;
          items.reserve(e.children.size());
          for (const auto& c : e.children) items.push_back(c.literal);
          return expression(Expr::of_literal(Value::of_list(std::move(items))));
        }
        // Built once per evaluation in the row's arena: a bound the row
        // keeps only where no predicate's body repeats it.
        if (bodies_ > 0) return fail(refused("lists built in a list predicate's body"));
        for (const auto& c : e.children) QV_CHECK(expression(c));
        emit({kMakeList, static_cast<std::uint32_t>(e.children.size())});
        image_.arena_per_row += e.children.size();
        depth_ -= static_cast<std::uint32_t>(e.children.size());
        return push();
      }
      case EKind::Map:
      case EKind::ListComprehension: return fail(refused("values made while a row runs"));
    }
    return fail(refused("this expression"));
  }

  Result<void> case_expression(const Expr& e) {
    std::vector<std::uint32_t> ends;
    if (e.operand) QV_CHECK(expression(*e.operand));
    for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
      QV_CHECK(expression(e.children[i]));
      emit({e.operand ? kWhenEqual : kWhen, 0});
      const std::uint32_t next = here() - 1;
      depth_ -= 1;
      if (e.operand) depth_ -= 1;  // the selected branch has no operand below it
      QV_CHECK(expression(e.children[i + 1]));
      emit({kJump, 0});
      ends.push_back(here() - 1);
      depth_ -= 1;
      if (e.operand) depth_ += 1;
      patch(next, here());
    }
    if (e.operand) {
      emit({kDrop});
      depth_ -= 1;
    }
    if (e.default_) {
      QV_CHECK(expression(*e.default_));
    } else {
      emit({kPushNull});
      QV_CHECK(push());
    }
    for (const auto at : ends) patch(at, here());
    return {};
  }

  Result<void> predicate(const Expr& e) {
    QV_CHECK(slot(e.slot));
    if (++frames_ > kFrameDepth) return fail(refused("list predicates nested this deep"));
    QV_CHECK(expression(e.children.at(0)));
    emit({kEach, static_cast<std::uint32_t>(e.quantifier), e.slot, 0});
    const std::uint32_t end = here() - 1;
    const std::uint32_t body = here();
    depth_ -= 1;
    ++bodies_;
    QV_CHECK(expression(e.children.at(1)));
    --bodies_;
    emit({kStep, body});
    patch(end, here());
    --frames_;
    return {};  // the body's value became the result
  }

  Result<void> stages(const ResidentQuantifierProgramRequest& request) {
    const auto& stages = request.program.stages;
    for (std::size_t s = 0; s < stages.size(); ++s) {
      const auto& stage = stages[s];
      emit({kStage, static_cast<std::uint32_t>(s)});
      switch (stage.kind) {
        case ResidentQuantifierStage::Kind::Project: {
          if (stage.bindings.size() > kSlotLimit) return fail(refused("projections this wide"));
          for (const auto& b : stage.bindings) {
            QV_CHECK(slot(b.output));
            QV_CHECK(expression(b.expression));
          }
          emit({kAssign, stage.keep_scope ? 1u : 0u, static_cast<std::uint32_t>(stage.bindings.size())});
          for (const auto& b : stage.bindings) emit({b.output});
          depth_ = 0;
          break;
        }
        case ResidentQuantifierStage::Kind::Filter:
          QV_CHECK(expression(stage.expression));
          emit({kFilter});
          depth_ = 0;
          break;
        case ResidentQuantifierStage::Kind::GroupCount:
          if (s + 1 != stages.size() || !stage.bindings.empty()) return fail(refused("grouped counts"));
          image_.counts = true;
          image_.code.resize(image_.code.size() - 2);  // no row code: the rows that reach it are counted
          break;
        case ResidentQuantifierStage::Kind::Unwind:
          QV_CHECK(slot(stage.output));
          QV_CHECK(expression(stage.expression));
          emit({kUnwindOut});
          depth_ = 0;
          image_.segments.push_back({segment_begin_, here(), segment_first_, s, stage.output});
          segment_begin_ = here();
          segment_first_ = s + 1;
          break;
      }
    }
    image_.row_stages = stages.size() - (image_.counts ? 1 : 0);
    emit({kStage, static_cast<std::uint32_t>(image_.row_stages)});
    if (!image_.counts) {
      emit({kPublish, static_cast<std::uint32_t>(request.program.outputs.size())});
      for (const auto& o : request.program.outputs) {
        QV_CHECK(slot(o.source));
        emit({o.source});
      }
    }
    image_.segments.push_back({segment_begin_, here(), segment_first_, UINT64_MAX, 0});
    return {};
  }

 private:
  QuantifierDeviceImage& image_;
  std::uint64_t max_list_items_;
  std::uint32_t depth_ = 0;
  std::uint32_t frames_ = 0;
  std::uint32_t bodies_ = 0;
  std::uint32_t segment_begin_ = 0;
  std::uint64_t segment_first_ = 0;
};

// A block of rows' lists and texts, placed in buffers of the block's own
// with handles relative to them, in the encoder's layout.
struct StagedParts {
  std::vector<std::uint64_t> cells;
  std::vector<std::uint8_t> bytes;
  std::uint64_t placed = 0;
};

// A list or text item's cell into `head` and `payload` and its parts (the
// cells of its lists, the bytes of its texts) into `into`: a list's items a
// block, then each item's parts. False for an item this walk does not
// place: other kinds, maps among them, and items at or past the bounds the
// reader of items checks, which are left to it; the caller drops what the
// walk staged.
bool stage_item(const execution::ResultValue& v, std::uint32_t depth, std::uint64_t& nodes, StagedParts& into,
                std::uint64_t& head, std::uint64_t& payload) {
  if (depth > 32 || nodes++ >= execution::kQuantifierMaxListItems) return false;
  if (const auto* list = v.as_list()) {
    const std::uint64_t first = into.cells.size() / 2;
    into.cells.resize(into.cells.size() + list->size() * 2);
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::uint64_t h = kNull, p = 0;
      if (!stage_item((*list)[i], depth + 1, nodes, into, h, p)) return false;
      into.cells[(first + i) * 2] = h;
      into.cells[(first + i) * 2 + 1] = p;
    }
    head = kList | (static_cast<std::uint64_t>(list->size()) << 8);
    payload = first;
    return true;
  }
  const auto* s = v.as_scalar();
  if (!s) return false;
  switch (s->kind()) {
    case types::ValueKind::Null:
      head = kNull;
      payload = 0;
      return true;
    case types::ValueKind::Boolean:
      head = kBoolean;
      payload = s->as_boolean() ? 1 : 0;
      return true;
    case types::ValueKind::Integer:
      head = kInteger;
      payload = static_cast<std::uint64_t>(s->as_integer());
      return true;
    case types::ValueKind::Float:
      head = kFloat;
      payload = std::bit_cast<std::uint64_t>(s->as_float());
      return true;
    case types::ValueKind::String: {
      const std::string_view text = s->as_string().view();
      if (text.size() >= (std::uint64_t{1} << 40)) return false;
      head = kString | (static_cast<std::uint64_t>(text.size()) << 8);
      payload = into.bytes.size();
      into.bytes.insert(into.bytes.end(), text.begin(), text.end());
      return true;
    }
    default: return false;
  }
}

// A staged cell's handle moved to where its block's parts land.
void rebase(std::uint64_t head, std::uint64_t& payload, std::uint64_t cell, std::uint64_t byte) {
  if ((head & 0xFF) == kList) payload += cell;
  if ((head & 0xFF) == kString) payload += byte;
}

// The items of a list source into their row cells, in parallel, each
// result value read once: scalars in place; lists and texts staged by each
// block of rows, the blocks given their places by a scan over them, then
// copied in side by side. What the walk does not place goes through the
// reader and the encoder one item at a time, in row order, where the image
// ends, so the first such item that fails gives the error.
Result<void> seed_items(std::span<const execution::ResultValue> items, QuantifierDeviceImage& image, Encoder& encoder) {
  enum : std::uint8_t { kDone = 0, kPlaced = 1, kOther = 2 };
  const std::uint64_t n = items.size();
  const std::uint64_t blocks = (n + kSeedGrain - 1) / kSeedGrain;
  std::vector<StagedParts> staged(blocks);
  std::vector<std::uint8_t> kind(n, kDone);
  types::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
          StagedParts& into = staged[b];
          for (std::uint64_t i = b * kSeedGrain, end = std::min(n, (b + 1) * kSeedGrain); i < end; ++i) {
            const std::uint64_t at = (image.source_cell + i) * 2;
            const auto* s = items[i].as_scalar();
            switch (s ? s->kind() : types::ValueKind::String) {
              case types::ValueKind::Null: continue;
              case types::ValueKind::Boolean:
                image.cells[at] = kBoolean;
                image.cells[at + 1] = s->as_boolean();
                continue;
              case types::ValueKind::Integer:
                image.cells[at] = kInteger;
                image.cells[at + 1] = static_cast<std::uint64_t>(s->as_integer());
                continue;
              case types::ValueKind::Float:
                image.cells[at] = kFloat;
                image.cells[at + 1] = std::bit_cast<std::uint64_t>(s->as_float());
                continue;
              default: break;
            }
            const std::size_t cells = into.cells.size(), bytes = into.bytes.size();
            std::uint64_t nodes = 0, head = kNull, payload = 0;
            if (!stage_item(items[i], 0, nodes, into, head, payload)) {
              into.cells.resize(cells);
              into.bytes.resize(bytes);
              kind[i] = kOther;
              continue;
            }
            image.cells[at] = head;
            image.cells[at + 1] = payload;
            kind[i] = kPlaced;
            ++into.placed;
          }
        }
      });
  // Each block's first cell and byte, in row order.
  std::uint64_t cell = image.cells.size() / 2, byte = image.bytes.size(), placed = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> from(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    from[b] = {cell, byte};
    cell += staged[b].cells.size() / 2;
    byte += staged[b].bytes.size();
    placed += staged[b].placed;
  }
  if (placed > 0) {
    resize_prefaulted(image.cells, cell * 2);
    resize_prefaulted(image.bytes, byte);
    types::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
          for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
            const StagedParts& parts = staged[b];
            if (parts.placed == 0) continue;
            const auto [c, y] = from[b];
            std::uint64_t* out = image.cells.data() + c * 2;
            for (std::size_t k = 0; k < parts.cells.size(); k += 2) {
              out[k] = parts.cells[k];
              out[k + 1] = parts.cells[k + 1];
              rebase(out[k], out[k + 1], c, y);
            }
            if (!parts.bytes.empty()) std::memcpy(image.bytes.data() + y, parts.bytes.data(), parts.bytes.size());
            for (std::uint64_t i = b * kSeedGrain, end = std::min(n, (b + 1) * kSeedGrain); i < end; ++i) {
              const std::uint64_t at = (image.source_cell + i) * 2;
              if (kind[i] == kPlaced) rebase(image.cells[at], image.cells[at + 1], c, y);
            }
          }
        });
  }
  for (std::uint64_t r = 0; r < n; ++r) {
    if (kind[r] != kOther) continue;
    auto v = execution::quantifier_value_of_item(items[r], execution::kQuantifierMaxListItems);
    if (!v) return fail(ErrorCode::CorruptStorage, "resident quantifier parameter list item is unreadable");
    QV_CHECK(encoder.fill(image.source_cell + r, *v));
  }
  return {};
}

Result<void> seed_source(const ResidentQuantifierProgramRequest& request, QuantifierDeviceImage& image,
                         Encoder& encoder) {
  image.row_count = 1;
  if (const auto* range = std::get_if<execution::ResidentQuantifierRangeSource>(&request.source)) {
    const auto& r = range->request;
    if (!r.integer_operands[0] || !r.integer_operands[1] || !r.integer_operands[2]) {
      return fail(ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments");
    }
    image.row_count = QV_TRY(r.value_count());
    image.source_kind = 1;
    image.range_start = static_cast<std::uint64_t>(r.start);
    image.range_step = static_cast<std::uint64_t>(r.step);
    image.source_slot = range->output;
    return encoder.slot(range->output);
  }
  if (const auto* list = std::get_if<execution::ResidentQuantifierParameterListSource>(&request.source)) {
    QV_CHECK(encoder.slot(list->output));
    image.row_count = list->items.size();
    image.source_kind = 2;
    image.source_slot = list->output;
    image.source_cell = encoder.reserve(image.row_count);
    return seed_items(list->items, image, encoder);
  }
  return {};
}

std::unexpected<types::Error> row_failure(std::uint64_t code) {
  auto query_type = [](std::string_view m) { return fail(ErrorCode::QueryType, "{}", m); };
  using execution::arithmetic::Failure;
  switch (code) {
    case 1: return query_type(execution::arithmetic::message(Failure::AdditionOverflow));
    case 2: return query_type(execution::arithmetic::message(Failure::Overflow));
    case 3: return query_type(execution::arithmetic::message(Failure::DivisionByZero));
    case 4: return query_type(execution::arithmetic::message(Failure::ModuloByZero));
    case 5: return query_type(execution::arithmetic::message(Failure::NegationOverflow));
    case 10: return query_type("resident quantifier arithmetic received incompatible values");
    case 11: return query_type("resident quantifier predicate produced a non-Boolean value");
    case 12: return query_type("unary plus requires a number");
    case 13: return query_type("unary minus requires a number");
    case 14: return query_type("resident list predicate requires a list");
    case 15: return query_type("size() requires a list, map, or string");
    case 16: return query_type("head() requires a list");
    case 17: return query_type("resident quantifier property access requires a map or entity handle");
    case 18: return query_type("resident quantifier predicate produced a non-Boolean value");
    case 19: return fail(ErrorCode::CorruptStorage, "quantifier slot is absent");
    default: return corrupt_packet(kBadProofState);
  }
}

bool known_failure(std::uint64_t code) { return (code >= 1 && code <= 5) || (code >= 10 && code <= 19); }

// A cell the device wrote, checked against the image, as a value; `nodes`
// counts the value's nodes.
Result<Value> decode_cell(const QuantifierDeviceImage& image, std::span<const std::uint64_t> arena, std::uint64_t head,
                          std::uint64_t payload, std::uint32_t depth, std::uint64_t& nodes) {
  if (depth > kValueDepth) return corrupt_packet("Metal quantifier output value exceeds its nesting limit");
  ++nodes;
  const std::uint64_t length = head >> 8;
  switch (head & 0xFF) {
    case kNull:
      if (length != 0) break;
      return Value::null();
    case kBoolean:
      if (length != 0 || payload > 1) break;
      return Value::of_boolean(payload == 1);
    case kInteger:
      if (length != 0) break;
      return Value::of_integer(static_cast<std::int64_t>(payload));
    case kFloat: {
      if (length != 0) break;
      Value v;
      v.kind = VKind::Float;
      v.float_bits = payload;
      return v;
    }
    case kString:
      if (payload > image.bytes.size() || length > image.bytes.size() - payload)
        return corrupt_packet("Metal quantifier string has invalid output-arena provenance");
      return Value::of_string(std::string(reinterpret_cast<const char*>(image.bytes.data()) + payload, length));
    case kList: {
      const bool built = (payload & kArenaHandle) != 0;
      const std::span<const std::uint64_t> from = built ? arena : std::span<const std::uint64_t>(image.cells);
      const std::uint64_t first = payload & ~kArenaHandle;
      const std::uint64_t cells = from.size() / 2;
      if (first > cells || length > cells - first)
        return corrupt_packet("Metal quantifier container has invalid output-arena provenance");
      std::vector<Value> items;
      items.reserve(length);
      for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t at = (first + i) * 2;
        items.push_back(QV_TRY(decode_cell(image, arena, from[at], from[at + 1], depth + 1, nodes)));
      }
      return Value::of_list(std::move(items));
    }
    default: break;
  }
  return corrupt_packet(kBadValueTag);
}

}  // namespace

Result<QuantifierDeviceImage> build_quantifier_image(const ResidentQuantifierProgramRequest& request) {
  if (request.program.slot_count > kSlotLimit) return fail(refused("programs of this many slots"));
  QuantifierDeviceImage image;
  image.output_count = request.program.outputs.size();
  Encoder encoder(image, request.max_list_items);
  QV_CHECK(encoder.stages(request));
  QV_CHECK(seed_source(request, image, encoder));
  if (image.row_count > UINT32_MAX) return fail(refused("sources of this many rows"));
  if (image.cells.size() / 2 > UINT32_MAX) return fail(refused("images this large"));
  return image;
}

std::uint64_t quantifier_packet_words(const QuantifierDeviceImage& image) {
  return kQuantifierPacketHeaderWords + image.row_count * (1 + 2 * image.output_count);
}

std::uint64_t quantifier_arena_words(const QuantifierDeviceImage& image) {
  return image.row_count * image.arena_per_row * 2;
}

std::uint64_t quantifier_pass_rows(const QuantifierDeviceImage& image, std::uint64_t rows, std::uint64_t block) {
  if (image.segments.size() != 1 || image.source_kind != 1) return rows;
  return std::min(rows, std::max<std::uint64_t>(block, 1));
}

std::uint64_t quantifier_device_bytes(const QuantifierDeviceImage& image, std::uint64_t max_rows,
                                      std::uint16_t slot_count) {
  // The first pass's packet and arena, for the rows of one block.
  const std::uint64_t first = quantifier_pass_rows(image, image.row_count);
  const std::uint64_t packet = kQuantifierPacketHeaderWords + first * (1 + 2 * image.output_count);
  std::uint64_t total = types::sat_add(image.code.size() * 4 + image.cells.size() * 8 + image.bytes.size(),
                                       types::sat_add(packet * 8, first * image.arena_per_row * 16));
  // Each later pass at the most rows an UNWIND may make: statuses, carried
  // slots, arena, parents and items.
  const std::uint64_t rows = std::max(image.row_count, max_rows);
  const std::uint64_t per_row = 8 + 16 * (slot_count + 1u) + 16 * image.arena_per_row + 24;
  for (std::size_t k = 1; k < image.segments.size(); ++k) total = types::sat_add(total, types::sat_mul(rows, per_row));
  return total;
}

namespace {

// What the passes of one run share: the rows that entered each row stage,
// and whether the reference runs the program stage by stage (an UNWIND
// makes it), which checks every stage's row capacity.
struct PassState {
  std::vector<std::uint64_t> entered;
  bool staged = false;
};

// The statuses of one pass over `n` rows running stages `first` to `last`
// (`last` the UNWIND, or the row stages' count for the last pass), checked
// and counted; the first failure in stage order.
struct PassStatus {
  std::uint64_t failed_stage = UINT64_MAX;
  std::uint64_t failed_row = 0;
};

// Blocks of rows are checked and counted side by side; the verdict is the
// walk in row order's: any corrupt word, else any refusal, else the counts
// and the first row of the earliest failing stage.
Result<PassStatus> count_pass(PassState& state, std::span<const std::uint64_t> status, std::uint64_t first,
                              std::uint64_t last, bool fails_at_last) {
  struct Block {
    PassStatus failure;
    bool corrupt = false, refuse = false;
  };
  const std::uint64_t n = status.size(), width = last - first + 1;
  const std::uint64_t blocks = (n + kRowGrain - 1) / kRowGrain;
  std::vector<Block> found(blocks);
  // The rows of each block by the stage they stopped at.
  std::vector<std::uint64_t> stopped(blocks * width, 0);
  types::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<std::uint64_t>& range) {
        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
          Block& out = found[b];
          std::uint64_t* at = stopped.data() + b * width;
          for (std::uint64_t r = b * kRowGrain, end = std::min(n, (b + 1) * kRowGrain); r < end; ++r) {
            const std::uint64_t word = status[r];
            const std::uint64_t outcome = word & 0xFF, stage = (word >> 8) & 0xFFFFFF, code = word >> 32;
            if (outcome > kRefused || stage > last || stage < first ||
                (outcome == kPublished && (stage != last || code != 0)) ||
                (outcome == kDropped && (stage >= last || code != 0)) ||
                (outcome == kFailed && (stage > last || (stage == last && !fails_at_last) || !known_failure(code))) ||
                (outcome == kRefused && code != 0)) {
              out.corrupt = true;
              break;
            }
            if (outcome == kRefused) out.refuse = true;
            ++at[stage - first];
            if (outcome == kFailed && stage < out.failure.failed_stage) out.failure = {stage, r};
          }
        }
      });
  PassStatus out;
  bool refuse = false;
  for (const Block& b : found) {
    if (b.corrupt) return corrupt_packet(kBadProofState);
    refuse = refuse || b.refuse;
    if (b.failure.failed_stage < out.failed_stage) out = b.failure;
  }
  if (refuse) return fail(refused("a value of this program"));
  // A row that stopped at a stage entered every stage before it too.
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::uint64_t reached = 0;
    for (std::uint64_t s = width; s-- > 0;) {
      reached += stopped[b * width + s];
      state.entered[first + s] += reached;
    }
  }
  return out;
}

// Each stage's row capacity before `until`, in stage order.
Result<void> capacities(const ResidentQuantifierProgramRequest& request, const PassState& state, std::uint64_t until) {
  for (std::uint64_t s = 0; s + 1 < state.entered.size() && s < until; ++s) {
    if (state.entered[s + 1] > request.max_rows)
      return fail(ErrorCode::ResultBudgetExceeded, "resident quantifier stage exceeded its admitted row capacity");
  }
  return {};
}

// A cell another pass reads: known, and within the image (lists a pass
// built do not travel).
bool carried_cell(const QuantifierDeviceImage& image, std::uint64_t head, std::uint64_t payload) {
  const std::uint64_t length = head >> 8;
  switch (head & 0xFF) {
    case kNull:
    case kInteger:
    case kFloat: return length == 0;
    case kUnbound: return length == 0 && payload == 0;
    case kBoolean: return length == 0 && payload <= 1;
    case kString: return payload <= image.bytes.size() && length <= image.bytes.size() - payload;
    case kList: {
      const std::uint64_t cells = image.cells.size() / 2;
      return payload <= cells && length <= cells - payload;
    }
    default: return false;
  }
}

struct Expansion {
  std::vector<std::uint64_t> parents;
  std::vector<std::uint64_t> items;  // two words a row
};

// The rows an UNWIND pass hands on: in row order, each item of each row's
// list, with the reference's failures and capacity in the order its UNWIND
// stage meets them.
Result<Expansion> expand(const ResidentQuantifierProgramRequest& request, const QuantifierDeviceImage& image,
                         PassState& state, const QuantifierSegment& segment, std::span<const std::uint64_t> status,
                         std::span<const std::uint64_t> carried, std::span<const std::uint64_t> arena) {
  const std::uint64_t width = request.program.slot_count + 1;
  const PassStatus pass = QV_TRY(count_pass(state, status, segment.first_stage, segment.unwind_stage, true));
  if (pass.failed_stage < segment.unwind_stage) {
    QV_CHECK(capacities(request, state, pass.failed_stage));
    return row_failure(status[pass.failed_row] >> 32);
  }
  QV_CHECK(capacities(request, state, segment.unwind_stage));
  Expansion out;
  for (std::uint64_t r = 0; r < status.size(); ++r) {
    const std::uint64_t outcome = status[r] & 0xFF;
    if (outcome == kFailed) return row_failure(status[r] >> 32);
    if (outcome != kPublished) continue;
    const std::uint64_t* row = carried.data() + r * width * 2;
    for (std::uint64_t c = 0; c + 1 < width; ++c) {
      if (!carried_cell(image, row[c * 2], row[c * 2 + 1])) return corrupt_packet(kBadValueTag);
    }
    const std::uint64_t head = row[(width - 1) * 2], payload = row[(width - 1) * 2 + 1];
    if ((head & 0xFF) == kNull && head == kNull) continue;
    if ((head & 0xFF) != kList) {
      if (!carried_cell(image, head, payload) || (head & 0xFF) == kUnbound) return corrupt_packet(kBadValueTag);
      return fail(ErrorCode::QueryType, "resident UNWIND requires a list");
    }
    const bool built = (payload & kArenaHandle) != 0;
    const std::span<const std::uint64_t> from = built ? arena : std::span<const std::uint64_t>(image.cells);
    const std::uint64_t first = payload & ~kArenaHandle, length = head >> 8, cells = from.size() / 2;
    if (first > cells || length > cells - first) return corrupt_packet(kBadValueTag);
    for (std::uint64_t i = 0; i < length; ++i) {
      if (out.parents.size() >= request.max_rows)
        return fail(ErrorCode::ResultBudgetExceeded, "resident quantifier UNWIND exceeded its admitted row capacity");
      const std::uint64_t item_head = from[(first + i) * 2], item = from[(first + i) * 2 + 1];
      if ((item_head & 0xFF) == kList && (item & kArenaHandle) != 0) return fail(refused("lists built and unwound"));
      if (!carried_cell(image, item_head, item) || (item_head & 0xFF) == kUnbound) return corrupt_packet(kBadValueTag);
      out.parents.push_back(r);
      out.items.push_back(item_head);
      out.items.push_back(item);
    }
  }
  return out;
}

// What the last pass gathers over the blocks it runs in: the rows decoded,
// the first failure in the staged run's order, and the first row in order
// that fails its publication, which a failure of a stage in a later block
// still precedes.
struct GatheredRows {
  explicit GatheredRows(std::uint64_t width) : rows(width) {}
  execution::ResidentQuantifierRows rows;
  std::uint64_t failed_stage = UINT64_MAX;
  std::uint64_t failed_word = 0;
  std::optional<types::Error> publication;
};

// One block of the last pass: its statuses counted, its published rows
// decoded after the rows of the blocks before it. `room`, rows of nulls
// sized ahead for the first block, is taken as its rows when their count
// is the block's published rows.
Result<void> gather_block(const ResidentQuantifierProgramRequest& request, const QuantifierDeviceImage& image,
                          PassState& state, const QuantifierSegment& segment, std::uint64_t n,
                          std::span<const std::uint64_t> packet, std::span<const std::uint64_t> arena,
                          GatheredRows& into, execution::ResidentQuantifierRows* room = nullptr) {
  const std::uint64_t width = image.output_count;
  if (packet.size() != kQuantifierPacketHeaderWords + n * (1 + 2 * width)) return corrupt_packet(kBadPacketSize);
  if (packet[0] != kPacketMagic) return corrupt_packet(kBadPacketMagic);
  if (packet[1] != n || packet[2] != width) return corrupt_packet(kForgedProvenance);
  const auto status = packet.subspan(kQuantifierPacketHeaderWords, n);
  const std::uint64_t* outputs = packet.data() + kQuantifierPacketHeaderWords + n;
  const std::uint64_t stages = image.row_stages;
  const PassStatus pass = QV_TRY(count_pass(state, status, segment.first_stage, stages, false));
  if (pass.failed_stage < into.failed_stage) {
    into.failed_stage = pass.failed_stage;
    into.failed_word = status[pass.failed_row];
  }
  if (into.failed_stage != UINT64_MAX || into.publication || image.counts) return {};
  // A staged run checks every stage's capacity before it publishes.
  if (state.staged) QV_CHECK(capacities(request, state, UINT64_MAX));
  // Rows decode in parallel; the first row in order that fails gives the
  // error, decoded again on its own.
  std::vector<std::uint64_t> published;
  published.reserve(n);
  for (std::uint64_t r = 0; r < n; ++r)
    if ((status[r] & 0xFF) == kPublished) published.push_back(r);
  auto decode_row = [&](std::uint64_t r, std::span<Value> cells, std::optional<types::Error>* failed) -> Result<void> {
    auto publication = [&](types::Error e) -> std::unexpected<types::Error> {
      if (failed) *failed = e;
      return std::unexpected(std::move(e));
    };
    const std::uint64_t* row = outputs + r * width * 2;
    for (std::uint64_t c = 0; c < width; ++c) {
      if ((row[c * 2] & 0xFF) == kUnbound) {
        if (row[c * 2] != kUnbound || row[c * 2 + 1] != 0) return corrupt_packet(kBadValueTag);
        return publication(types::Error(ErrorCode::CorruptStorage, "resident quantifier final output slot is absent"));
      }
      std::uint64_t nodes = 0;
      cells[c] = QV_TRY(decode_cell(image, arena, row[c * 2], row[c * 2 + 1], 0, nodes));
      if (nodes > request.max_list_items)
        return publication(types::Error(ErrorCode::ResultBudgetExceeded,
                                        "resident quantifier output exceeds its admitted value capacity"));
    }
    return {};
  };
  // Later blocks grow the rows geometrically as they append.
  const std::size_t base = into.rows.size();
  if (base == 0 && room && room->size() == published.size() && room->width() == width) {
    into.rows = std::move(*room);
  } else {
    if (base == 0) {
      into.rows.reserve(published.size());
      // The rows' room is fresh: faulted in side by side, not row by row here.
      prefault_pages(into.rows.cells().data(), published.size() * width * sizeof(Value));
    }
    for (std::size_t k = 0; k < published.size(); ++k) into.rows.append();
  }
  types::FirstFault first_failure;
  types::parallel_for(tbb::blocked_range<std::size_t>(0, published.size(), kRowGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t k = range.begin(); k != range.end() && first_failure.open(k); ++k) {
                          if (!decode_row(published[k], into.rows[base + k], nullptr)) {
                            first_failure.note(k);
                            return;
                          }
                        }
                      });
  if (first_failure.any()) {
    const std::uint64_t k = first_failure.at();
    std::vector<Value> scratch(width);
    std::optional<types::Error> failed;
    if (auto again = decode_row(published[k], scratch, &failed); !again && !failed) return again;
    if (!failed) return fail(ErrorCode::Internal, "Metal quantifier row decoded differently twice");
    into.publication = std::move(failed);
  }
  return {};
}

// The gathered rows published, with every check of the reference before
// publication.
Result<ResidentQuantifierProgramResult> publish_gathered(const ResidentQuantifierProgramRequest& request,
                                                         const QuantifierDeviceImage& image, PassState& state,
                                                         GatheredRows into) {
  const std::uint64_t width = image.output_count;
  const std::uint64_t stages = image.row_stages;
  auto& entered = state.entered;
  const auto obligations = ResidentQuantifierProgramRequest::obligations(request);
  // Where a row fails, the staged run's order: each stage's first failure
  // or its row capacity, then publication.
  if (into.failed_stage != UINT64_MAX) {
    QV_CHECK(capacities(request, state, into.failed_stage));
    return row_failure(into.failed_word >> 32);
  }
  if (state.staged) QV_CHECK(capacities(request, state, UINT64_MAX));
  auto publication = [&](types::Error e) -> std::unexpected<types::Error> {
    if (auto before = capacities(request, state, UINT64_MAX); !before) return std::unexpected(before.error());
    return std::unexpected(std::move(e));
  };
  if (into.publication) return publication(std::move(*into.publication));
  ResidentQuantifierProgramResult result;
  result.rows = std::move(into.rows);
  auto& receipts = result.receipts;
  auto receipt = [&](std::size_t k, std::uint64_t in, std::uint64_t out) {
    receipts.push_back({request.execution, obligations[k], in, out, execution::ResidentDeviceCompletion::Metal});
  };
  if (image.source_kind != 0) receipt(0, 1, image.row_count);
  const std::size_t first_stage = receipts.size();
  for (std::uint64_t s = 0; s < stages; ++s) receipt(first_stage + s, entered[s], entered[s + 1]);
  if (image.counts) {
    const std::uint64_t total = entered[stages];
    receipt(first_stage + stages, total, 1);
    // The count's row: its outputs read from the count's slots only.
    const auto& count_outputs = request.program.stages.back().count_outputs;
    auto cells = result.rows.append();
    for (std::uint64_t c = 0; c < width; ++c) {
      const auto source = request.program.outputs[c].source;
      if (std::find(count_outputs.begin(), count_outputs.end(), source) == count_outputs.end())
        return publication(types::Error(ErrorCode::CorruptStorage, "resident quantifier final output slot is absent"));
      cells[c] = Value::of_integer(static_cast<std::int64_t>(total));
    }
  }
  if (!state.staged && result.rows.size() > request.max_rows)
    return fail(ErrorCode::ResultBudgetExceeded, "resident quantifier stage exceeded its admitted row capacity");
  receipt(obligations.size() - 1, result.rows.size(), result.rows.size());
  if (receipts.size() != obligations.size()) return fail(ErrorCode::Internal, "Metal quantifier receipts are short");
  result.generation = request.generation;
  result.execution = request.execution;
  result.fingerprint = request.fingerprint;
  return result;
}

}  // namespace

Result<ResidentQuantifierProgramResult> decode_quantifier_packet(const ResidentQuantifierProgramRequest& request,
                                                                 const QuantifierDeviceImage& image,
                                                                 std::span<const std::uint64_t> packet,
                                                                 std::span<const std::uint64_t> arena) {
  if (image.segments.size() != 1) return fail(ErrorCode::Internal, "Metal quantifier packet of a program of passes");
  PassState state{std::vector<std::uint64_t>(image.row_stages + 1, 0), false};
  GatheredRows into(image.output_count);
  QV_CHECK(gather_block(request, image, state, image.segments[0], image.row_count, packet, arena, into));
  return publish_gathered(request, image, state, std::move(into));
}

namespace {

// An image column the kernels only read, bound where it lies once it is
// large enough for a copy to cost (a million source rows are 16 MiB of
// cells); else, or where the device refuses the span, a copy.
constexpr std::uint64_t kBindInPlaceBytes = std::uint64_t{1} << 20;
Result<BoundColumn> image_column(DeviceWork& work, std::span<const std::byte> bytes) {
  if (bytes.size() >= kBindInPlaceBytes) {
    if (auto bound = host_pages(work.device(), bytes.data(), bytes.size(), bytes.size())) return std::move(*bound);
  }
  mtl::Rc<mtl::Buffer> copy = QV_TRY(work.upload(bytes));
  return BoundColumn{std::move(copy), 0, bytes.size()};
}

}  // namespace

Result<ResidentQuantifierProgramResult> device_quantifier_program(const tensor::MetalDevice& device,
                                                                  const ResidentQuantifierProgramRequest& request,
                                                                  const QuantifierDeviceImage& image,
                                                                  const types::CancellationToken& cancel,
                                                                  std::uint64_t block_rows) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_quantifier_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  const BoundColumn code = QV_TRY(image_column(work, std::as_bytes(std::span(image.code))));
  const BoundColumn cells = QV_TRY(image_column(work, std::as_bytes(std::span(image.cells))));
  const BoundColumn bytes = QV_TRY(image_column(work, std::as_bytes(std::span(image.bytes))));
  const std::uint64_t slots = request.program.slot_count;
  PassState state{std::vector<std::uint64_t>(image.row_stages + 1, 0), image.segments.size() > 1};
  // The first pass reads the source; each later one the rows an UNWIND made.
  std::uint64_t rows = image.row_count;
  std::uint64_t kind = image.source_kind;
  mtl::Rc<mtl::Buffer> none = QV_TRY(work.scratch(16));
  BoundColumn carry{none, 0, 0};
  mtl::Rc<mtl::Buffer> parents = none, items = none;
  std::uint64_t unwind_slot = 0;
  for (const auto& segment : image.segments) {
    const bool last = segment.unwind_stage == UINT64_MAX;
    const std::uint64_t width = last ? image.output_count : slots + 1;
    // A range that no UNWIND multiplies runs a block of rows a pass, the
    // packet and arena kept for every block.
    const std::uint64_t block = quantifier_pass_rows(image, rows, block_rows);
    const std::uint64_t block_words = kQuantifierPacketHeaderWords + block * (1 + 2 * width);
    const std::uint64_t block_arena = block * image.arena_per_row * 2;
    mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(block_words * 8));
    mtl::Rc<mtl::Buffer> arena = QV_TRY(work.scratch(std::max<std::uint64_t>(block_arena, 1) * 8));
    auto* header = static_cast<std::uint64_t*>(output->contents());
    GatheredRows into(image.output_count);
    // A program of projections publishes every row of a run that does not
    // fail, so the first block's rows (appended a row at a time, a million
    // calls for a million rows) are sized on a task of the pool while its
    // kernel runs; the task ends before the rows are read or dropped.
    const bool projections =
        image.segments.size() == 1 && !image.counts &&
        std::all_of(request.program.stages.begin(), request.program.stages.end(),
                    [](const auto& s) { return s.kind == execution::ResidentQuantifierStage::Kind::Project; });
    // One pass at least, over no rows where there are none.
    for (std::uint64_t first = 0, more = 1; more != 0; first += block) {
      const std::uint64_t n = std::min(block, rows - first);
      more = block > 0 && first + n < rows;
      std::optional<execution::ResidentQuantifierRows> room;
      const std::uint64_t words = kQuantifierPacketHeaderWords + n * (1 + 2 * width);
      const std::uint64_t arena_words = n * image.arena_per_row * 2;
      header[0] = kPacketMagic;
      header[1] = n;
      header[2] = width;
      if (n > 0) {
        const BoundColumn status{output, kQuantifierPacketHeaderWords * 8, n};
        const BoundColumn outputs{output, (kQuantifierPacketHeaderWords + n) * 8, n * width * 2};
        // The block's first value; the kernel steps from it as the range does.
        const auto start = static_cast<std::uint64_t>(types::range_value(
            static_cast<std::int64_t>(image.range_start), static_cast<std::int64_t>(image.range_step), first));
        const QuantifierArgs args{n,
                                  kind,
                                  start,
                                  image.range_step,
                                  image.source_cell,
                                  image.source_slot,
                                  slots,
                                  width,
                                  segment.code_end,
                                  image.cells.size() / 2,
                                  image.bytes.size(),
                                  image.arena_per_row,
                                  segment.code_begin,
                                  slots + 1,
                                  unwind_slot};
        work.dispatch((*pipelines)[shaders::QuantifierKernel::Rows],
                      {code, cells, bytes, status, outputs, arena, carry, parents, items}, args,
                      (n + kRowsAThread - 1) / kRowsAThread);
        types::TaskGroup sizing;
        if (last && projections && first == 0 && n * width >= kRowGrain)
          sizing.run([&room, n, width] {
            execution::ResidentQuantifierRows rows(width);
            rows.reserve(n);
            prefault_pages(rows.cells().data(), n * width * sizeof(Value));
            for (std::uint64_t k = 0; k < n; ++k) rows.append();
            room = std::move(rows);
          });
        const Result<void> ran = work.run();
        sizing.wait();
        QV_CHECK(ran);
      }
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const std::span<const std::uint64_t> packet(header, words);
      if (header[0] != kPacketMagic) return corrupt_packet(kBadPacketMagic);
      if (header[1] != n || header[2] != width) return corrupt_packet(kForgedProvenance);
      const std::span<const std::uint64_t> built(static_cast<const std::uint64_t*>(arena->contents()), arena_words);
      if (last) {
        QV_CHECK(gather_block(request, image, state, segment, n, packet, built, into, room ? &*room : nullptr));
        room.reset();
        continue;
      }
      if (n != rows) return fail(ErrorCode::Internal, "Metal quantifier UNWIND pass ran in blocks");
      const Expansion next =
          QV_TRY(expand(request, image, state, segment, packet.subspan(kQuantifierPacketHeaderWords, rows),
                        packet.subspan(kQuantifierPacketHeaderWords + rows), built));
      if (next.parents.size() > UINT32_MAX) return fail(refused("UNWIND of this many rows"));
      // The carried slots are read where this pass wrote them.
      carry = BoundColumn{output, (kQuantifierPacketHeaderWords + rows) * 8, rows * width * 2};
      parents = QV_TRY(work.upload(std::as_bytes(std::span(next.parents))));
      items = QV_TRY(work.upload(std::as_bytes(std::span(next.items))));
      rows = next.parents.size();
      kind = 3;
      unwind_slot = segment.unwind_output;
    }
    if (last) return publish_gathered(request, image, state, std::move(into));
  }
  return fail(ErrorCode::Internal, "Metal quantifier program has no last pass");
}

Result<DeviceValueColumn> device_value_column(const tensor::MetalDevice& device,
                                              const execution::DeviceMemoryGovernor& governor,
                                              const execution::ResidentQuantifierProgramRequest& request,
                                              std::uint64_t rows, const types::CancellationToken& cancel,
                                              std::string_view what) {
  DeviceValueColumn column;
  auto image = build_quantifier_image(request);
  if (!image) {
    column.outcome = DeviceValueColumn::Outcome::NotBuilt;
    return column;
  }
  const execution::ScratchReservation reservation =
      QV_TRY(governor.reserve_scratch(quantifier_device_bytes(*image, request.max_rows, request.program.slot_count)));
  auto ran = device_quantifier_program(device, request, *image, cancel);
  if (!ran) {
    if (ran.error().code() == ErrorCode::Cancelled) return std::unexpected(ran.error());
    column.outcome = DeviceValueColumn::Outcome::Failed;
    return column;
  }
  auto checked = QV_TRY(
      execution::validate_quantifier_result(std::move(*ran), request, execution::ResidentDeviceCompletion::Metal));
  const auto& got = checked.result().rows;
  if (got.size() != rows || got.width() != 1)
    return types::fail(ErrorCode::CorruptStorage, "{} did not yield a value a row", what);
  // One value a row: the checked cells are the column.
  column.values = std::move(std::move(checked).take().rows).take_cells();
  return column;
}

}  // namespace qv::gpu
