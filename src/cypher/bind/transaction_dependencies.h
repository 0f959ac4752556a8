#pragma once
// The read and write set of one write statement: the entities it read with
// their revisions, the schema-level facts its plan relied on with their
// versions, and the existing entities its effects target. The database
// validates a write against it before the write commits.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cypher/bind/dependency.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::cypher {

// A node or relationship by stable id; every node sorts before every
// relationship.
struct EntityDependency {
  enum class Kind : std::uint8_t { Node, Relationship };
  Kind kind = Kind::Node;
  std::uint64_t id = 0;

  static EntityDependency node(std::uint64_t id) noexcept { return {Kind::Node, id}; }
  static EntityDependency relationship(std::uint64_t id) noexcept { return {Kind::Relationship, id}; }
  friend auto operator<=>(const EntityDependency&, const EntityDependency&) = default;
};

// Entity → the revision it was read at, ascending by entity, as one sorted
// vector: a bulk write reads tens of thousands of entities, and a tree node
// per entity cost more to build, walk and free than the reads themselves.
class EntityReads {
 public:
  using value_type = std::pair<EntityDependency, std::uint64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;

  EntityReads() = default;
  // Pairs in any order; of pairs with the same entity the last one wins.
  static EntityReads from_pairs(std::vector<value_type> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    EntityReads out;
    out.entries_.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
      out.entries_.push_back(pairs[i]);
    }
    return out;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  void clear() noexcept { entries_.clear(); }

  bool contains(const EntityDependency& entity) const noexcept {
    auto it = lower_bound(entity);
    return it != entries_.end() && it->first == entity;
  }
  const std::uint64_t& at(const EntityDependency& entity) const {
    auto it = lower_bound(entity);
    if (it == entries_.end() || it->first != entity) throw std::out_of_range("entity was not read");
    return it->second;
  }
  std::uint64_t& operator[](const EntityDependency& entity) {
    auto it = lower_bound(entity);
    if (it == entries_.end() || it->first != entity) it = entries_.insert(it, {entity, 0});
    return it->second;
  }
  void insert_or_assign(const EntityDependency& entity, std::uint64_t revision) { (*this)[entity] = revision; }

  // Files `later`, ascending and without repeats; its revisions replace those
  // of entities already held.
  void merge(std::vector<value_type> later) {
    if (entries_.empty()) {
      entries_ = std::move(later);
      return;
    }
    std::vector<value_type> out;
    out.reserve(entries_.size() + later.size());
    auto a = entries_.begin();
    auto b = later.begin();
    while (a != entries_.end() || b != later.end()) {
      if (b == later.end() || (a != entries_.end() && a->first < b->first)) {
        out.push_back(*a++);
      } else {
        if (a != entries_.end() && a->first == b->first) ++a;
        out.push_back(*b++);
      }
    }
    entries_ = std::move(out);
  }

  friend bool operator==(const EntityReads&, const EntityReads&) = default;

 private:
  std::vector<value_type>::iterator lower_bound(const EntityDependency& entity) noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), entity,
                            [](const value_type& e, const EntityDependency& k) { return e.first < k; });
  }
  const_iterator lower_bound(const EntityDependency& entity) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), entity,
                            [](const value_type& e, const EntityDependency& k) { return e.first < k; });
  }

  std::vector<value_type> entries_;
};

// The existing entities a statement's effects target, ascending and without
// repeats, as one sorted vector. Targets in ascending order append; any
// other is held aside and merged in once, by the first read after it: a bulk
// DELETE names millions of targets, and a tree node each cost more to build
// and free than the deletions' own work. A read merges in what is held
// aside, so an object still taking targets is read only by the thread that
// writes it, as a statement's dependencies are; a move merges them first, so
// the dependencies a statement hands on (always moved out of its state) are
// read without writing.
class EntityTargets {
 public:
  using const_iterator = std::vector<EntityDependency>::const_iterator;

  EntityTargets() = default;
  EntityTargets(const EntityTargets&) = default;
  EntityTargets& operator=(const EntityTargets&) = default;
  EntityTargets(EntityTargets&& other) {
    other.settle();
    sorted_ = std::move(other.sorted_);
    other.sorted_.clear();
  }
  EntityTargets& operator=(EntityTargets&& other) {
    if (this == &other) return *this;
    other.settle();
    sorted_ = std::move(other.sorted_);
    aside_.clear();
    other.sorted_.clear();
    return *this;
  }
  EntityTargets(std::initializer_list<EntityDependency> targets) {
    for (const auto& t : targets) insert(t);
  }

  void insert(const EntityDependency& entity) {
    if (aside_.empty() && (sorted_.empty() || sorted_.back() < entity)) {
      sorted_.push_back(entity);
    } else if (aside_.empty() && sorted_.back() == entity) {
      return;
    } else {
      aside_.push_back(entity);
    }
  }

  // Room for `count` targets in all: a bulk write's millions then append
  // without the list moving as it grows, into pages faulted in on the pool.
  void reserve(std::size_t count);

  std::size_t size() const {
    settle();
    return sorted_.size();
  }
  bool empty() const noexcept { return sorted_.empty() && aside_.empty(); }
  const_iterator begin() const {
    settle();
    return sorted_.begin();
  }
  const_iterator end() const {
    settle();
    return sorted_.end();
  }
  bool contains(const EntityDependency& entity) const {
    settle();
    return std::binary_search(sorted_.begin(), sorted_.end(), entity);
  }
  void clear() noexcept {
    sorted_.clear();
    aside_.clear();
  }

  friend bool operator==(const EntityTargets& a, const EntityTargets& b) {
    a.settle();
    b.settle();
    return a.sorted_ == b.sorted_;
  }

 private:
  void settle() const {
    if (aside_.empty()) return;
    if (!std::is_sorted(aside_.begin(), aside_.end())) std::sort(aside_.begin(), aside_.end());
    aside_.erase(std::unique(aside_.begin(), aside_.end()), aside_.end());
    std::vector<EntityDependency> out;
    out.reserve(sorted_.size() + aside_.size());
    std::set_union(sorted_.begin(), sorted_.end(), aside_.begin(), aside_.end(), std::back_inserter(out));
    sorted_ = std::move(out);
    aside_.clear();
    aside_.shrink_to_fit();
  }

  mutable std::vector<EntityDependency> sorted_;
  mutable std::vector<EntityDependency> aside_;
};

struct TransactionDependencies {
  EntityReads entities;  // revision as read
  StampVersions predicates;
  EntityTargets write_targets;

  bool empty() const noexcept { return entities.empty() && predicates.empty() && write_targets.empty(); }
  TransactionDependencies clone() const { return *this; }
  friend bool operator==(const TransactionDependencies&, const TransactionDependencies&) = default;

  types::Result<void> serialize(types::cbor::Encoder& enc) const;
  static types::cbor::DecodeResult<TransactionDependencies> deserialize(const types::cbor::Item& item);
};

}  // namespace qv::cypher
