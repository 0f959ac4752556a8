#pragma once
// The property values a MERGE's own run fixes, followed over the payload's
// lineage in stage order: what a created entity was made with, what a
// stored one was matched by, and what the conditional SETs wrote. The lift
// says a property column's values and an entity-sourced SET's value from
// it, and the publication check, replaying the lineage it holds, derives
// them again. A value it cannot say (a stored property the run never read,
// a key read from another entity) stays unknown, and the payload leaves it
// null and not said.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "execution/backend/flat_table.h"
#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "types/value.h"

namespace qv::execution::bound_merge {

class ResidentMergeKnownValues {
 public:
  // Follows the properties the body's property columns and entity-sourced
  // SETs read. Nothing is followed for a request with an extension (its
  // paths, clauses run once, computed keys and map SETs write in an order
  // or with values the body does not say). `later_writes`: the statement
  // writes after the request's clauses (plain SETs), so its columns are not
  // the request's to say; SET sources are read before those writes.
  ResidentMergeKnownValues(const ResidentRowBoundRelationshipMergeRequest& request,
                           const ResidentMergeBodyExtension* extension, bool later_writes);

  bool active() const noexcept { return active_; }
  bool columns_said() const noexcept { return active_ && columns_; }

  // Command `c` bound `e` on a lineage row of input row `source`: its
  // creation's properties the first time `c` made it, else what the
  // command's keys say of it (a string or a Boolean key: a number may have
  // matched one of the other numeric kind).
  void bound(std::uint16_t c, const ResidentRowCreateEntity& e, std::uint64_t source) {
    if (active_) bind(c, e, source);
  }
  // A conditional SET item of property `property` wrote `value` on
  // `target`, or a value not known.
  void write(const ResidentRowCreateEntity& target, std::uint16_t property, std::optional<types::ScalarValue> value) {
    if (active_ && followed(property)) hold(target, property, std::move(value));
  }
  // The property as the statement's graph holds it now, where known (null
  // for a property the entity lacks).
  std::optional<types::ScalarValue> value(const ResidentRowCreateEntity& e, std::uint16_t property) const {
    if (!active_ || !followed(property) || e.identity == 0) return std::nullopt;
    return held(e, property);
  }
  // The value a SET item writes on a row whose slots are `slot(s)`.
  template <class Slot>
  std::optional<types::ScalarValue> item_value(const ResidentRowBoundMergePropertySet& s, Slot&& slot) const {
    if (const auto* literal = std::get_if<types::ScalarValue>(&s.source)) return *literal;
    const auto& source = std::get<ResidentRowBoundMergeEntitySource>(s.source);
    const ResidentRowCreateEntity* e = slot(source.entity);
    if (!e) return std::nullopt;
    return value(*e, source.property);
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint32_t>;  // identity, (property << 1) | relationship
  struct Held {
    bool known = false;
    types::ScalarValue value;
  };
  static Key key(const ResidentRowCreateEntity& e, std::uint16_t property) noexcept {
    return {e.identity, (std::uint32_t{property} << 1) | (e.kind == types::EntityKind::Relationship ? 1u : 0u)};
  }
  bool followed(std::uint16_t property) const noexcept {
    return property < followed_.size() && followed_[property] != kNotFollowed;
  }
  void bind(std::uint16_t c, const ResidentRowCreateEntity& e, std::uint64_t source);
  void hold(const ResidentRowCreateEntity& e, std::uint16_t property, std::optional<types::ScalarValue> value);
  std::optional<types::ScalarValue> held(const ResidentRowCreateEntity& e, std::uint16_t property) const;
  const std::vector<ResidentRowCreateProperty>* keys(std::uint16_t c) const;
  bool bound_key(std::uint16_t c, std::uint16_t property) const;
  // The statement's creations are numbered up from the origins: such an
  // entity's place in `made_` and `local_`, where it has one.
  std::optional<std::size_t> local(const ResidentRowCreateEntity& e) const noexcept;
  // Where a made entity's followed property is held: (kind, place in `local_`).
  std::optional<std::pair<std::size_t, std::size_t>> local_place(const ResidentRowCreateEntity& e,
                                                                 std::uint16_t property) const noexcept;

  static constexpr std::uint16_t kNotFollowed = 0xffff;
  const ResidentRowBoundRelationshipMergeRequest& request_;
  bool active_ = false;
  bool columns_ = false;
  std::vector<std::uint16_t> followed_;  // per property slot: its place among the followed ones
  std::size_t width_ = 0;                // properties followed
  std::uint64_t origin_[2] = {0, 0};     // nodes, relationships
  std::vector<std::uint8_t> made_[2];    // by identity - origin: made by the statement
  std::vector<Held> local_[2];           // by (identity - origin) * width_ + place
  // Entities elsewhere (stored ones): by identity and property, and those
  // made by the statement outside the origins' run.
  FlatTable<Key, Held> held_;
  FlatTable<Key, bool> created_;  // (identity, relationship)
};

// The largest payload a value the statement itself writes can have (a
// literal of a command or a SET, a row's value): the bound an
// entity-sourced SET's said value keeps to, since only such values are
// ever said of one.
types::Result<std::uint64_t> resident_merge_written_value_bytes(const ResidentRowBoundRelationshipMergeBody& body,
                                                                const ResidentRowMutationInputs& inputs);

}  // namespace qv::execution::bound_merge
