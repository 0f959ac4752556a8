// Applying graph mutations to the statement's overlay: every check runs
// against what the statement can see, in a fixed order, so the first failing
// check decides the message.

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include "cypher/view/graph_read_view.h"
#include "types/parallel.h"
#include "types/prefault_pages.h"

namespace qv::cypher {

using graph::EdgeView;
using graph::NodeView;
using types::ErrorCode;
using types::Result;

namespace {

constexpr std::uint64_t kDenseLimit = std::numeric_limits<std::uint32_t>::max();
// Entries a batch makes before gathering the columns' page tables pays.
constexpr std::size_t kBatchRowsFrom = 256;
// Nodes of a deletion batch gathered together, and from how many the
// groups go to the pool: the reads of each node's adjacency were most of a
// bulk DETACH's time on one core.
constexpr std::size_t kGatherGroup = 256;
constexpr std::size_t kGatherOnPoolFrom = 2 * kGatherGroup;
constexpr std::uint32_t kAbsentNode = std::numeric_limits<std::uint32_t>::max();

std::unexpected<types::Error> node_missing() { return types::fail(ErrorCode::QueryType, "node does not exist"); }
std::unexpected<types::Error> edge_missing() {
  return types::fail(ErrorCode::QueryType, "relationship does not exist");
}

// The three Declare variants differ only in their maps, counter, catalog
// space and messages.
template <typename Id>
struct NameSpace {
  GraphReadView::template NameToId<Id>& ids;
  GraphReadView::template IdToName<Id>& names;
  std::uint64_t& next;
  const graph::SchemaNames& catalog;
  const char* conflict;
  const char* exhausted;
};

template <typename Id>
Result<void> declare(NameSpace<Id> ns, const std::string& name, Id id) {
  auto conflict = [&] { return types::fail(ErrorCode::TransactionConflict, std::string(ns.conflict)); };
  bool same_binding = false;
  if (auto it = ns.ids.find(name); it != ns.ids.end()) {
    if (it->second != id) return conflict();
    same_binding = true;
  }
  if (!same_binding) {
    if (auto bound = ns.catalog.get(name); bound && *bound != id.value) return conflict();
  }
  std::optional<std::string_view> bound_name;
  if (auto it = ns.names.find(id); it != ns.names.end()) {
    bound_name = it->second;
  } else {
    bound_name = ns.catalog.name(id.value);
  }
  if (bound_name && *bound_name != name) return conflict();
  if (id.value == std::numeric_limits<std::uint64_t>::max()) {
    return types::fail(ErrorCode::ResultBudgetExceeded, std::string(ns.exhausted));
  }
  ns.next = std::max(ns.next, id.value + 1);
  ns.ids.insert_or_assign(name, id);
  ns.names.insert_or_assign(id, name);
  return {};
}

template <typename Id>
Result<Id> intern(NameSpace<Id> ns, std::string_view name) {
  if (auto it = ns.ids.find(name); it != ns.ids.end()) return it->second;
  if (auto bound = ns.catalog.get(name)) return Id(*bound);
  // Skip ids that the statement or the catalog already bound to other names.
  while (ns.next != std::numeric_limits<std::uint64_t>::max() &&
         (ns.names.contains(Id(ns.next)) || ns.catalog.name(ns.next))) {
    ++ns.next;
  }
  if (ns.next == std::numeric_limits<std::uint64_t>::max()) {
    return types::fail(ErrorCode::ResultBudgetExceeded, std::string(ns.exhausted));
  }
  Id id(ns.next++);
  ns.ids.emplace(std::string(name), id);
  ns.names.emplace(id, std::string(name));
  return id;
}

}  // namespace

Result<void> GraphReadView::check_revision(std::uint64_t revision) const {
  if (revision < mutation_revision_) {
    return types::fail(ErrorCode::InvalidData, "mutation revision moves graph state backwards");
  }
  return {};
}

void GraphReadView::advance(std::uint64_t revision) {
  mutation_revision_ = std::max(mutation_revision_, revision);
  // Strictly forward on every applied mutation, even when a statement gives
  // all its mutations one revision.
  std::uint64_t next = revision_ == std::numeric_limits<std::uint64_t>::max() ? revision_ : revision_ + 1;
  revision_ = std::max(next, revision);
}

bool GraphReadView::label_declared(LabelId id) const {
  return label_names_.contains(id) || catalog_->label_name(id).has_value();
}
bool GraphReadView::property_declared(PropertyId id) const {
  return property_names_.contains(id) || catalog_->property_name(id).has_value();
}
bool GraphReadView::relationship_type_declared(RelationshipTypeId id) const {
  return relationship_type_names_.contains(id) || catalog_->relationship_type_name(id).has_value();
}

Result<void> GraphReadView::check_property_write(bool node, PropertyId property, const ScalarValue& value) {
  const auto& columns = node ? graph_->nodes().properties : graph_->edges().properties;
  QV_CHECK(columns.validate_value(property, value));
  validate_overlay_property(node ? node_property_kinds_ : edge_property_kinds_, property, value);
  return {};
}

Result<LabelId> GraphReadView::intern_label(std::string_view name) {
  return intern<LabelId>(
      {label_ids_, label_names_, next_label_, catalog_->label_names(), "", "label ID space exhausted"}, name);
}
Result<PropertyId> GraphReadView::intern_property(std::string_view name) {
  return intern<PropertyId>(
      {property_ids_, property_names_, next_property_, catalog_->property_names(), "", "property ID space exhausted"},
      name);
}
Result<RelationshipTypeId> GraphReadView::intern_relationship_type(std::string_view name) {
  return intern<RelationshipTypeId>({relationship_type_ids_, relationship_type_names_, next_relationship_type_,
                                     catalog_->relationship_type_names(), "", "relationship type ID space exhausted"},
                                    name);
}

Result<void> GraphReadView::apply(const GraphMutation& mutation) {
  namespace m = graph::mutation;
  return std::visit(
      [&](const auto& mu) -> Result<void> {
        using T = std::decay_t<decltype(mu)>;
        if constexpr (std::is_same_v<T, m::DeclareLabel>) {
          QV_CHECK(declare<LabelId>({label_ids_, label_names_, next_label_, catalog_->label_names(),
                                     "label name or ID is already assigned", "label ID space exhausted"},
                                    mu.name, mu.id));
          advance(mutation_revision_);
          return {};
        } else if constexpr (std::is_same_v<T, m::DeclareProperty>) {
          QV_CHECK(declare<PropertyId>({property_ids_, property_names_, next_property_, catalog_->property_names(),
                                        "property name or ID is already assigned", "property ID space exhausted"},
                                       mu.name, mu.id));
          advance(mutation_revision_);
          return {};
        } else if constexpr (std::is_same_v<T, m::DeclareRelationshipType>) {
          QV_CHECK(declare<RelationshipTypeId>(
              {relationship_type_ids_, relationship_type_names_, next_relationship_type_,
               catalog_->relationship_type_names(), "relationship type name or ID is already assigned",
               "relationship type ID space exhausted"},
              mu.name, mu.id));
          advance(mutation_revision_);
          return {};
        } else if constexpr (std::is_same_v<T, m::InsertNode>) {
          return insert_node(mu.input);
        } else if constexpr (std::is_same_v<T, m::InsertEdge>) {
          return insert_edge(mu.input);
        } else if constexpr (std::is_same_v<T, m::SetNodeProperty>) {
          return set_node_property(mu.node, mu.property, mu.value, mu.revision);
        } else if constexpr (std::is_same_v<T, m::AddNodeLabels>) {
          return update_node_labels(mu.node, mu.labels, mu.revision, true);
        } else if constexpr (std::is_same_v<T, m::RemoveNodeLabels>) {
          return update_node_labels(mu.node, mu.labels, mu.revision, false);
        } else if constexpr (std::is_same_v<T, m::SetEdgeProperty>) {
          return set_edge_property(mu.edge, mu.property, mu.value, mu.revision);
        } else if constexpr (std::is_same_v<T, m::DeleteNode>) {
          return delete_node(mu.node, mu.detach, mu.revision);
        } else {
          static_assert(std::is_same_v<T, m::DeleteEdge>);
          return delete_edge(mu.edge, mu.revision);
        }
      },
      mutation);
}

Result<void> GraphReadView::insert_node(const graph::NodeInput& input) {
  QV_CHECK(check_revision(input.revision));
  if (node_dense_by_id_.contains(input.id) || graph_->node_row(input.id)) {
    return types::fail(ErrorCode::TransactionConflict, "node ID already exists");
  }
  std::pmr::vector<LabelId> labels(input.labels.begin(), input.labels.end(), memory_.get());
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  for (LabelId l : labels) {
    if (!label_declared(l)) return types::fail(ErrorCode::InvalidData, "node input references undeclared labels");
  }
  OverlayProperties properties = QV_TRY(normalized_properties(input.properties, memory_.get()));
  for (const auto& [id, value] : properties) {
    if (!property_declared(id)) {
      return types::fail(ErrorCode::InvalidData, "node input references an undeclared property");
    }
    QV_CHECK(check_property_write(true, id, value));
  }
  std::uint64_t dense;
  if (__builtin_add_overflow(graph_->node_rows(), created_nodes_, &dense)) dense = UINT64_MAX;
  if (dense > kDenseLimit) return types::fail(ErrorCode::ResultBudgetExceeded, "dense node ID space exhausted");
  auto d = static_cast<std::uint32_t>(dense);
  // Built in place, so the lists keep the arena they were made from.
  OverlayNode n{
      OverlayLabels(std::move(labels)), input.id, input.revision, std::move(properties), d, false, input.layer};
  nodes_.push_created(d, std::move(n));
  node_dense_by_id_.insert_created(input.id, d);
  ++created_nodes_;
  advance(input.revision);
  return {};
}

Result<void> GraphReadView::insert_edge(const graph::EdgeInput& input) {
  QV_CHECK(check_revision(input.revision));
  if (edge_dense_by_id_.contains(input.id) || graph_->edge_row(input.id)) {
    return types::fail(ErrorCode::TransactionConflict, "relationship ID already exists");
  }
  if (!node(input.source) || !node(input.target)) {
    return types::fail(ErrorCode::QueryType, "relationship endpoint does not exist");
  }
  if (!relationship_type_declared(input.relationship_type)) {
    return types::fail(ErrorCode::InvalidData, "relationship input references an undeclared type");
  }
  OverlayProperties properties = QV_TRY(normalized_properties(input.properties, memory_.get()));
  for (const auto& [id, value] : properties) {
    if (!property_declared(id)) {
      return types::fail(ErrorCode::InvalidData, "relationship input references an undeclared property");
    }
    QV_CHECK(check_property_write(false, id, value));
  }
  std::uint64_t dense;
  if (__builtin_add_overflow(graph_->edge_rows(), created_edges_, &dense)) dense = UINT64_MAX;
  if (dense > kDenseLimit) return types::fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
  auto d = static_cast<std::uint32_t>(dense);
  OverlayEdge e{input.id, input.source, input.target, input.relationship_type, input.revision, std::move(properties),
                d,        input.layer,  false};
  edges_.push_created(d, std::move(e));
  edge_dense_by_id_.insert_created(input.id, d);
  ++created_edges_;
  // Dense indexes of created relationships only grow, so appending keeps
  // each list ascending and free of repeats.
  outgoing_.add(input.source, d);
  incoming_.add(input.target, d);
  advance(input.revision);
  return {};
}

Result<void> GraphReadView::set_node_property(NodeId id, PropertyId property, const ScalarValue& value,
                                              std::uint64_t revision) {
  QV_CHECK(check_revision(revision));
  if (!property_declared(property)) return types::fail(ErrorCode::InvalidData, "node property ID is undeclared");
  QV_CHECK(check_property_write(true, property, value));
  auto n = node(id);
  if (!n) return node_missing();
  OverlayNode* entry = QV_TRY(materialize_node(n->dense()));
  entry->properties.insert_or_assign(property, value, memory_.get());
  entry->revision = revision;
  advance(revision);
  return {};
}

Result<void> GraphReadView::update_node_labels(NodeId id, std::span<const LabelId> labels, std::uint64_t revision,
                                               bool add) {
  QV_CHECK(check_revision(revision));
  for (LabelId l : labels) {
    if (!label_declared(l)) return types::fail(ErrorCode::InvalidData, "node label ID is undeclared");
  }
  auto n = node(id);
  if (!n) return node_missing();
  OverlayNode* entry = QV_TRY(materialize_node(n->dense()));
  std::pmr::vector<LabelId>& own = entry->labels.edit(memory_.get());
  if (add) {
    own.insert(own.end(), labels.begin(), labels.end());
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
  } else {
    std::erase_if(own, [&](LabelId l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); });
  }
  entry->revision = revision;
  advance(revision);
  return {};
}

Result<void> GraphReadView::set_edge_property(EdgeId id, PropertyId property, const ScalarValue& value,
                                              std::uint64_t revision) {
  QV_CHECK(check_revision(revision));
  if (!property_declared(property)) {
    return types::fail(ErrorCode::InvalidData, "relationship property ID is undeclared");
  }
  QV_CHECK(check_property_write(false, property, value));
  auto e = edge(id);
  if (!e) return edge_missing();
  OverlayEdge* entry = QV_TRY(materialize_edge(e->dense()));
  entry->properties.insert_or_assign(property, value, memory_.get());
  entry->revision = revision;
  advance(revision);
  return {};
}

// Only the node's own relationships are tried: its store adjacency and the
// relationships the statement created at it. Endpoints never change, so a
// relationship the statement changed is found through the store adjacency.
template <typename Visit>
void GraphReadView::visit_incident(NodeId id, std::uint32_t dense, std::vector<std::uint32_t>& candidates,
                                   std::vector<graph::NeighborEdge>& pairs, Visit&& visit) const {
  candidates.clear();
  if (dense < graph_->node_rows() && !graph_->node_is_deleted(dense)) {
    graph_->adjacency().expand_out(dense, pairs);
    for (const auto& p : pairs) candidates.push_back(p.edge);
    graph_->adjacency().expand_in(dense, pairs);
    for (const auto& p : pairs) candidates.push_back(p.edge);
  }
  outgoing_.append_to(id, candidates);
  incoming_.append_to(id, candidates);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (std::uint32_t d : candidates) {
    auto e = edge_dense(d);
    if (e && (e->source() == id || e->target() == id)) visit(d, *e);
  }
}

template <typename Visit>
void GraphReadView::visit_incident_denses(NodeId id, std::uint32_t dense, std::vector<graph::NeighborEdge>& candidates,
                                          std::vector<graph::NeighborEdge>& pairs, std::vector<std::uint32_t>& created,
                                          Visit&& visit) const {
  constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
  candidates.clear();
  if (dense < graph_->node_rows() && !graph_->node_is_deleted(dense)) {
    graph_->adjacency().expand_out(dense, pairs);
    candidates.insert(candidates.end(), pairs.begin(), pairs.end());
    graph_->adjacency().expand_in(dense, pairs);
    candidates.insert(candidates.end(), pairs.begin(), pairs.end());
  }
  created.clear();
  outgoing_.append_to(id, created);
  incoming_.append_to(id, created);
  for (const std::uint32_t d : created) candidates.push_back({kUnknown, d});
  std::sort(candidates.begin(), candidates.end(),
            [](const graph::NeighborEdge& a, const graph::NeighborEdge& b) { return a.edge < b.edge; });
  const std::uint64_t edge_rows = graph_->edge_rows();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const graph::NeighborEdge c = candidates[i];
    if (i > 0 && candidates[i - 1].edge == c.edge) continue;
    if (c.neighbor != kUnknown && c.edge < edge_rows && !edges_.get(c.edge)) {
      // An unchanged store relationship of this node: visible while it and
      // its other end are.
      if (graph_->edge_is_deleted(c.edge) || !node_dense(c.neighbor)) continue;
      visit(c.edge, c.neighbor);
      continue;
    }
    auto e = edge_dense(c.edge);
    if (!e || (e->source() != id && e->target() != id)) continue;
    const NodeId other = e->source() == id ? e->target() : e->source();
    const auto other_dense = other == id ? std::optional<std::uint32_t>(dense) : node_dense_of(other);
    if (other_dense) visit(c.edge, *other_dense);
  }
}

// The visible relationships at a node, each once, in ascending dense order.
std::vector<EdgeId> GraphReadView::incident_edges(NodeId id, std::uint32_t dense) const {
  std::vector<std::uint32_t> candidates;
  std::vector<graph::NeighborEdge> pairs;
  std::vector<EdgeId> out;
  visit_incident(id, dense, candidates, pairs, [&](std::uint32_t, const EdgeReadView& e) { out.push_back(e.id()); });
  return out;
}

Result<void> GraphReadView::delete_node(NodeId id, bool detach, std::uint64_t revision) {
  QV_CHECK(check_revision(revision));
  auto n = node(id);
  if (!n) return node_missing();
  std::uint32_t dense = n->dense();
  std::vector<EdgeId> incident = incident_edges(id, dense);
  if (!incident.empty()) {
    if (!detach) return types::fail(ErrorCode::QueryType, "node still has relationships");
    for (EdgeId e : incident) QV_CHECK(delete_edge(e, revision));
  }
  OverlayNode* entry = QV_TRY(materialize_node(dense));
  entry->deleted = true;
  entry->revision = revision;
  advance(revision);
  return {};
}

Result<void> GraphReadView::delete_edge(EdgeId id, std::uint64_t revision) {
  QV_CHECK(check_revision(revision));
  std::optional<std::uint32_t> dense;
  if (auto known = edge_dense_by_id_.find(id)) {
    dense = known;
  } else if (auto row = graph_->edge_row(id); row && live_store_edge_row(*row)) {
    dense = *row;
  }
  if (!dense || !edge_dense(*dense)) return edge_missing();
  OverlayEdge* entry = QV_TRY(materialize_edge(*dense));
  entry->deleted = true;
  entry->revision = revision;
  advance(revision);
  return {};
}

Result<OverlayNode*> GraphReadView::materialize_node(std::uint32_t dense) {
  if (OverlayNode* entry = nodes_.get(dense)) return entry;
  if (!live_store_node_row(dense)) return node_missing();
  OverlayNode n = stored_node_entry(dense);
  NodeId id = n.id;
  OverlayNode& entry = nodes_.put_stored(dense, std::move(n));
  node_dense_by_id_.insert_other(id, dense);
  return &entry;
}

Result<OverlayEdge*> GraphReadView::materialize_edge(std::uint32_t dense) {
  if (OverlayEdge* entry = edges_.get(dense)) return entry;
  if (!live_store_edge_row(dense)) return edge_missing();
  OverlayEdge e = stored_edge_entry(dense);
  EdgeId id = e.id;
  OverlayEdge& entry = edges_.put_stored(dense, std::move(e));
  edge_dense_by_id_.insert_other(id, dense);
  return &entry;
}

OverlayEdge GraphReadView::stored_edge_entry(std::uint32_t dense) const {
  EdgeView row(*graph_, dense);
  OverlayEdge e;
  e.id = row.id();
  e.source = row.source();
  e.target = row.target();
  e.relationship_type = row.relationship_type();
  e.revision = row.revision();
  e.dense = dense;
  e.layer = row.layer();
  return e;
}

OverlayNode GraphReadView::stored_node_entry(std::uint32_t dense) const {
  NodeView row(*graph_, dense);
  OverlayNode n;
  n.labels = OverlayLabels::shared(row.labels());
  n.id = row.id();
  n.revision = row.revision();
  n.dense = dense;
  n.layer = row.layer();
  return n;
}

// The store columns a batch's new entries read, through page tables
// gathered once for the batch where each entry descended seven columns'
// page directories. An element a column lacks is read as a single entry
// reads it (and fails as that does).
struct GraphReadView::BatchRows {
  explicit BatchRows(const GraphStore& g)
      : node_ids(g.nodes().ids),
        node_layers(g.nodes().layers),
        node_revisions(g.nodes().revisions),
        edge_ids(g.edges().ids),
        edge_layers(g.edges().layers),
        edge_revisions(g.edges().revisions),
        sources(g.edges().sources),
        targets(g.edges().targets),
        types(g.edges().types) {}

  OverlayEdge edge_entry(std::uint32_t dense, const GraphReadView& view) const {
    const EdgeId* id = edge_ids.get(dense);
    const std::uint32_t* source = sources.get(dense);
    const std::uint32_t* target = targets.get(dense);
    const graph::StoreRelationshipTypeId* type = types.get(dense);
    const Layer* layer = edge_layers.get(dense);
    const std::uint64_t* revision = edge_revisions.get(dense);
    if (!id || !source || !target || !type || !layer || !revision) return view.stored_edge_entry(dense);
    const NodeId* source_id = node_ids.get(*source);
    const NodeId* target_id = node_ids.get(*target);
    if (!source_id || !target_id) return view.stored_edge_entry(dense);
    OverlayEdge e;
    e.id = *id;
    e.source = *source_id;
    e.target = *target_id;
    e.relationship_type = *type;
    e.revision = *revision;
    e.dense = dense;
    e.layer = *layer;
    return e;
  }

  OverlayNode node_entry(std::uint32_t dense, const GraphReadView& view) const {
    const NodeId* id = node_ids.get(dense);
    const Layer* layer = node_layers.get(dense);
    const std::uint64_t* revision = node_revisions.get(dense);
    if (!id || !layer || !revision) return view.stored_node_entry(dense);
    OverlayNode n;
    n.labels = OverlayLabels::shared(view.graph_->node_labels(dense));
    n.id = *id;
    n.revision = *revision;
    n.dense = dense;
    n.layer = *layer;
    return n;
  }

  graph::PagedLookup<NodeId> node_ids;
  graph::PagedLookup<Layer> node_layers;
  graph::PagedLookup<std::uint64_t> node_revisions;
  graph::PagedLookup<EdgeId> edge_ids;
  graph::PagedLookup<Layer> edge_layers;
  graph::PagedLookup<std::uint64_t> edge_revisions;
  graph::PagedLookup<std::uint32_t> sources;
  graph::PagedLookup<std::uint32_t> targets;
  graph::PagedLookup<graph::StoreRelationshipTypeId> types;
};

void GraphReadView::reserve_deletions(std::size_t nodes, std::size_t edges) {
  // Filled once by the statement's deletes: not worth a compaction stall
  // for huge pages.
  for (const auto& [spare, bytes] : {nodes_.reserve_run(nodes), edges_.reserve_run(edges)})
    types::prefault_pages(spare, bytes, types::PrefaultPages::Default);
}

Result<void> GraphReadView::delete_nodes(std::span<const NodeDeletion> batch, std::uint64_t revision,
                                         std::size_t& applied, std::vector<EdgeId>* detached) {
  applied = 0;
  if (batch.empty()) return {};
  const bool ascending = std::is_sorted(batch.begin(), batch.end(), [](const NodeDeletion& a, const NodeDeletion& b) {
    return a.node.value < b.node.value;
  });
  if (!ascending) {
    for (const NodeDeletion& d : batch) {
      std::vector<EdgeId> took;
      if (auto n = detached ? node(d.node) : std::nullopt) took = incident_edges(d.node, n->dense());
      QV_CHECK(delete_node(d.node, d.detach, revision));
      ++applied;
      if (detached) detached->insert(detached->end(), took.begin(), took.end());
    }
    return {};
  }
  QV_CHECK(check_revision(revision));

  // Every check first, each node against the graph the nodes before it leave:
  // a repeated node no longer exists, and a relationship to an earlier node
  // of the batch went with that node.
  auto marked = [&](std::uint32_t dense) {
    return dense / 64 < batch_marks_.size() && ((batch_marks_[dense / 64] >> (dense % 64)) & 1) != 0;
  };
  auto mark = [&](std::uint32_t dense) {
    if (dense / 64 >= batch_marks_.size())
      batch_marks_.resize(std::max<std::size_t>(dense / 64 + 1, graph_->node_rows() / 64 + 1));
    batch_marks_[dense / 64] |= std::uint64_t{1} << (dense % 64);
  };
  // Each node's visible relationships (and the other ends) are read side by
  // side, the view and the store unchanged meanwhile; then filed in batch
  // order, where only the marks of the nodes before it decide which go.
  struct Gathered {
    // A node's row (kAbsentNode where it does not exist: the group stops
    // there) and the end of its relationships in `incident`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> incident;
  };
  std::vector<Gathered> gathered((batch.size() + kGatherGroup - 1) / kGatherGroup);
  const auto gather = [&](std::size_t group) {
    Gathered& g = gathered[group];
    std::vector<graph::NeighborEdge> candidates, pairs;
    std::vector<std::uint32_t> created;
    const std::size_t end = std::min(batch.size(), (group + 1) * kGatherGroup);
    for (std::size_t k = group * kGatherGroup; k < end; ++k) {
      const NodeDeletion& d = batch[k];
      const auto n = k > 0 && batch[k - 1].node == d.node ? std::nullopt : node(d.node);
      if (!n) {
        g.nodes.emplace_back(kAbsentNode, 0);
        break;
      }
      visit_incident_denses(d.node, n->dense(), candidates, pairs, created,
                            [&](std::uint32_t dense, std::uint32_t other) { g.incident.emplace_back(dense, other); });
      g.nodes.emplace_back(n->dense(), static_cast<std::uint32_t>(g.incident.size()));
    }
  };
  if (batch.size() >= kGatherOnPoolFrom) {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, gathered.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t group = r.begin(); group != r.end(); ++group) gather(group);
                        });
  } else {
    for (std::size_t group = 0; group < gathered.size(); ++group) gather(group);
  }
  // Sized once from what was gathered: a bulk DETACH's millions of
  // relationships then fill pages once instead of moving as the lists grow.
  std::vector<std::uint32_t> nodes, edges;
  nodes.reserve(batch.size());
  std::size_t incident = 0;
  for (const Gathered& g : gathered) incident += g.incident.size();
  edges.reserve(incident);
  std::optional<std::unexpected<types::Error>> failure;
  for (std::size_t group = 0; group < gathered.size() && !failure; ++group) {
    const Gathered& g = gathered[group];
    std::size_t from = 0;
    for (std::size_t j = 0; j < g.nodes.size(); ++j) {
      const NodeDeletion& d = batch[group * kGatherGroup + j];
      const auto [dense, end] = g.nodes[j];
      if (dense == kAbsentNode) {
        failure = node_missing();
        break;
      }
      bool connected = false;
      for (; from < end; ++from) {
        const auto [edge, other] = g.incident[from];
        if (marked(other)) continue;
        if (d.detach) {
          edges.push_back(edge);
        } else {
          connected = true;
        }
      }
      if (connected) {
        failure = types::fail(ErrorCode::QueryType, "node still has relationships");
        break;
      }
      nodes.push_back(dense);
      mark(dense);
    }
  }
  for (const std::uint32_t dense : nodes) batch_marks_[dense / 64] = 0;

  // Then one pass per structure, in ascending dense order.
  applied = nodes.size();
  // A batch ascending by id in a store kept in id order names its rows
  // ascending already (a chain's or a scan's): checked in one pass first.
  if (!std::is_sorted(edges.begin(), edges.end())) std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // A store row's id finds its index through the store's own id index, so
  // the new entries need no id lookup entries of their own.
  const BatchRows* rows = nullptr;
  if (nodes.size() + edges.size() >= kBatchRowsFrom) {
    if (!batch_rows_) batch_rows_ = std::make_shared<const BatchRows>(*graph_);
    rows = batch_rows_.get();
  }
  // A big batch's new entries are made side by side first (each reads cold
  // store columns: a relationship's ends' ids, a node's labels), then filed
  // in order; an entry the overlay holds already leaves its made one unused.
  const auto made_on_pool = [&]<typename Entry>(std::span<const std::uint32_t> denses, std::uint64_t store_rows,
                                                std::vector<Entry>& made, const auto& make) {
    if (rows == nullptr || denses.size() < kGatherOnPoolFrom) return;
    made.resize(denses.size());
    types::parallel_for(tbb::blocked_range<std::size_t>(0, denses.size(), kGatherGroup),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                            if (denses[i] < store_rows) made[i] = make(denses[i]);
                        });
  };
  // The overlay asks for missing entries in ascending order: a cursor finds
  // each one's made entry.
  const auto take_made = []<typename Entry>(std::span<const std::uint32_t> denses, std::vector<Entry>& made,
                                            std::size_t& cursor, std::uint32_t dense) {
    while (denses[cursor] != dense) ++cursor;
    return std::move(made[cursor]);
  };
  std::vector<OverlayEdge> made_edges;
  made_on_pool(edges, graph_->edge_rows(), made_edges,
               [&](std::uint32_t dense) { return rows->edge_entry(dense, *this); });
  if (detached != nullptr) {
    if (const std::size_t need = detached->size() + edges.size(); need > detached->capacity())
      detached->reserve(std::max(need, 2 * detached->capacity()));
  }
  std::size_t edge_cursor = 0;
  edges_.visit_ascending(
      edges,
      [&](std::uint32_t dense) {
        if (!made_edges.empty()) return take_made(edges, made_edges, edge_cursor, dense);
        return rows ? rows->edge_entry(dense, *this) : stored_edge_entry(dense);
      },
      [&](OverlayEdge& e) {
        e.deleted = true;
        e.revision = revision;
        if (detached) detached->push_back(e.id);
      });
  if (!std::is_sorted(nodes.begin(), nodes.end())) std::sort(nodes.begin(), nodes.end());
  std::vector<OverlayNode> made_nodes;
  made_on_pool(nodes, graph_->node_rows(), made_nodes,
               [&](std::uint32_t dense) { return rows->node_entry(dense, *this); });
  std::size_t node_cursor = 0;
  nodes_.visit_ascending(
      nodes,
      [&](std::uint32_t dense) {
        if (!made_nodes.empty()) return take_made(nodes, made_nodes, node_cursor, dense);
        return rows ? rows->node_entry(dense, *this) : stored_node_entry(dense);
      },
      [&](OverlayNode& n) {
        n.deleted = true;
        n.revision = revision;
      });
  // One step per relationship and node, as their single deletions take.
  for (std::size_t i = 0; i < edges.size() + nodes.size(); ++i) advance(revision);
  if (failure) return *failure;
  return {};
}

}  // namespace qv::cypher
