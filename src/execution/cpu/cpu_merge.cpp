#include "execution/cpu/cpu_merge.h"

#include <algorithm>
#include <unordered_map>

#include "execution/backend/execution_backend.h"
#include "graph/persistent/id_rows.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;

constexpr std::uint64_t kPollRows = 4096;

std::unexpected<types::Error> to_host(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}

// The integer a key takes for a row; anything else is the host's to judge
// (a null fails the statement there, a float compares across kinds).
Result<std::int64_t> key_value(const ResidentMergeRequest& q, std::uint64_t row, const ResidentRowCreateValueInput& v) {
  ScalarValue value = v.kind == ResidentRowCreateValueInput::Kind::Literal
                          ? v.literal
                          : QV_TRY(resident_row_create_input_value(q.inputs, row, v.input, q.input_keys));
  if (value.kind() != ValueKind::Integer) return to_host("resident MERGE key is not an integer");
  return value.as_integer();
}

// Whether the image row holds `want` for the property; a stored float
// would compare across kinds, which is the host's.
Result<bool> stored_equals(const CpuResident& r, std::uint32_t row, types::PropertyId p, std::int64_t want) {
  const auto stored = QV_TRY(r.property_value(row, p));
  if (!stored) return false;
  if (stored->kind() == ValueKind::Float) return to_host("resident MERGE key meets a stored float");
  return stored->kind() == ValueKind::Integer && stored->as_integer() == want;
}

// A node the statement created: its labels and integer keys by slot.
struct LocalNode {
  std::vector<std::uint16_t> labels;
  std::vector<std::pair<std::uint16_t, std::int64_t>> keys;
  std::uint64_t identity = 0;
};

// How a node clause finds the image's candidates for its first key.
struct NodeLookup {
  bool impossible = false;  // a label or key the catalog does not know
  std::vector<types::LabelId> labels;
  std::vector<types::PropertyId> keys;
  bool indexed = false;
  bool scanned = false;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> by_value;  // scanned
  // Created nodes this clause could match, by their value of its first key.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> local;
};

bool subset(const std::vector<std::uint16_t>& small, const std::vector<std::uint16_t>& large) {
  return std::all_of(small.begin(), small.end(),
                     [&](std::uint16_t s) { return std::find(large.begin(), large.end(), s) != large.end(); });
}

struct EdgeKey {
  std::uint64_t source = 0, target = 0;
  std::uint16_t type = 0;
  bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.source * 0x9E3779B97F4A7C15ull ^ k.target) ^ k.type;
  }
};

class Run {
 public:
  Run(const ResidentMergeRequest& q, const CpuResident& r, const types::CancellationToken& cancel)
      : q_(q), r_(r), cancel_(cancel), rows_(q.inputs.size()) {}

  Result<ResidentMergeResult> execute() {
    ResidentMergeResult out = ResidentMergeResult::for_request(q_, ResidentDeviceCompletion::CpuReference);
    outcomes_.resize(rows_ * q_.commands.size());
    lookups_.resize(q_.commands.size());
    for (std::size_t c = 0; c < q_.commands.size(); ++c)
      if (q_.commands[c].kind != CommandKind::MergeRelationship) QV_CHECK(prepare(c));
    std::vector<bool> dropped(rows_, false);
    std::uint64_t alive = rows_;
    std::vector<ResidentExecutionReceipt> receipts;
    const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
      receipts.push_back({q_.execution, o, in, n, ResidentDeviceCompletion::CpuReference});
    };
    receipt(q_.selection_obligation, rows_, rows_);
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      const std::uint64_t met = alive;
      std::uint64_t created = 0;
      for (std::uint64_t i = 0; i < rows_; ++i) {
        if (i % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
        ResidentMergeOutcome o;
        if (!dropped[i]) {
          o = q_.commands[c].kind == CommandKind::MergeRelationship ? QV_TRY(merge_relationship(c, i))
                                                                    : QV_TRY(merge_node(c, i));
        } else {
          o.absent = true;
        }
        if (o.absent && !dropped[i]) {
          dropped[i] = true;
          --alive;
        }
        created += o.created ? 1 : 0;
        outcomes_[c * rows_ + i] = o;
      }
      const std::uint64_t matched = alive - created;
      receipt(q_.commands[c].select_obligation, met, matched);
      receipt(q_.commands[c].effect_obligation, met, created);
      for (const auto& s : q_.property_sets) {
        if (s.trigger != c) continue;
        const std::uint64_t taken = s.branch == ResidentRowBoundMergeBranch::OnCreate ? created : matched;
        receipt(s.apply, met, taken);
        receipt(s.effect, taken, taken);
      }
    }
    std::sort(reads_.begin(), reads_.end());
    reads_.erase(std::unique(reads_.begin(), reads_.end()), reads_.end());
    receipt(q_.read_set_obligation, reads_.size(), reads_.size());
    receipt(q_.output_obligation, rows_, alive);
    out.outcomes = std::move(outcomes_);
    out.read_dependencies = std::move(reads_);
    out.receipts = std::move(receipts);
    return out;
  }

 private:
  const ResidentMergeRequest& q_;
  const CpuResident& r_;
  const types::CancellationToken& cancel_;
  const std::uint64_t rows_;
  std::vector<ResidentMergeOutcome> outcomes_;
  std::vector<ResidentMutationReadDependency> reads_;
  std::vector<NodeLookup> lookups_;
  std::vector<LocalNode> local_nodes_;
  std::unordered_map<EdgeKey, std::uint64_t, EdgeKeyHash> local_edges_;
  std::uint64_t next_node_ = 0, next_edge_ = 0;
  bool local_visible() const { return ((q_.read_layers >> static_cast<std::uint8_t>(q_.write_layer)) & 1) != 0; }

  Result<void> prepare(std::size_t c) {
    const auto& k = q_.commands[c];
    NodeLookup& l = lookups_[c];
    for (std::uint16_t s : k.labels) {
      if (!q_.label_ids[s]) l.impossible = true;
      else l.labels.push_back(*q_.label_ids[s]);
    }
    for (const auto& key : k.keys) {
      if (!q_.property_ids[key.property]) l.impossible = true;
      else l.keys.push_back(*q_.property_ids[key.property]);
    }
    if (l.impossible) return {};
    // The captured equality index answers the first key exactly when its
    // column holds integers alone and nothing of the image changed since.
    const graph::PropertyColumns& columns = r_.base().node_properties;
    const graph::TypedColumn* column = columns.column(l.keys[0]);
    l.indexed = r_.node_overlay.empty() && !l.labels.empty() && !columns.is_mixed(l.keys[0]) &&
                (column == nullptr || column->kind() == graph::ColumnKind::Integer);
    return {};
  }

  // Every visible node with the clause's labels, by its first key, built on
  // the first row that needs it.
  Result<void> scan(NodeLookup& l) {
    l.scanned = true;
    for (std::uint64_t row = 0; row < r_.node_count; ++row) {
      if (row % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
      const auto d = static_cast<std::uint32_t>(row);
      if (!r_.node_is_visible(d, l.labels, q_.read_layers)) continue;
      const auto stored = QV_TRY(r_.property_value(d, l.keys[0]));
      if (!stored) continue;
      if (stored->kind() == ValueKind::Float) return to_host("resident MERGE key meets a stored float");
      if (stored->kind() == ValueKind::Integer) l.by_value[stored->as_integer()].push_back(d);
    }
    return {};
  }

  Result<ResidentMergeOutcome> merge_node(std::size_t c, std::uint64_t i) {
    const auto& k = q_.commands[c];
    NodeLookup& l = lookups_[c];
    std::vector<std::int64_t> want;
    want.reserve(k.keys.size());
    for (const auto& key : k.keys) want.push_back(QV_TRY(key_value(q_, i, key.value)));

    std::optional<ResidentMergeOutcome> found;
    const auto take = [&](ResidentMergeOutcome o) -> Result<void> {
      if (found) return to_host("resident MERGE matched more than one node");
      found = o;
      return {};
    };
    if (!l.impossible) {
      std::vector<std::uint32_t> candidates;
      const std::vector<std::uint32_t>* list = &candidates;
      if (l.indexed) {
        auto hits = QV_TRY(cpu_indexed_node_i64_eq(r_, l.labels, l.keys[0], want[0]));
        if (hits) candidates = std::move(*hits);
        else l.indexed = false;
      }
      if (!l.indexed) {
        if (!l.scanned) QV_CHECK(scan(l));
        auto it = l.by_value.find(want[0]);
        list = it == l.by_value.end() ? nullptr : &it->second;
      }
      for (std::size_t n = 0; list && n < list->size(); ++n) {
        const std::uint32_t d = (*list)[n];
        if (!r_.node_is_visible(d, l.labels, q_.read_layers)) continue;
        bool equal = true;
        for (std::size_t j = 0; j < l.keys.size() && equal; ++j)
          equal = QV_TRY(stored_equals(r_, d, l.keys[j], want[j]));
        if (!equal) continue;
        const auto id = QV_TRY(r_.mutation_target_id(0, d));
        if (!id) return types::fail(ErrorCode::Internal, "resident MERGE candidate has no identity");
        QV_CHECK(take({false, false, d, id->second}));
        reads_.push_back({types::EntityKind::Node, d});
      }
    }
    if (auto it = l.local.find(want[0]); it != l.local.end()) {
      for (std::size_t index : it->second) {
        const LocalNode& n = local_nodes_[index];
        bool equal = true;
        for (std::size_t j = 0; j < k.keys.size() && equal; ++j) {
          auto key =
              std::find_if(n.keys.begin(), n.keys.end(), [&](const auto& e) { return e.first == k.keys[j].property; });
          equal = key != n.keys.end() && key->second == want[j];
        }
        if (equal) QV_CHECK(take({false, false, std::nullopt, n.identity}));
      }
    }
    if (found) return *found;
    if (k.kind == CommandKind::NodeMatch) return ResidentMergeOutcome{true, false, std::nullopt, 0};

    const std::uint64_t identity = q_.node_id_origin + next_node_++;
    if (identity < q_.node_id_origin) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    if (graph::stable_id_row(r_.node_rows, identity))
      return types::fail(ErrorCode::TransactionConflict, "resident MERGE node identity already exists");
    if (local_visible()) {
      LocalNode n;
      n.labels = k.labels;
      for (std::size_t j = 0; j < k.keys.size(); ++j) n.keys.emplace_back(k.keys[j].property, want[j]);
      n.identity = identity;
      local_nodes_.push_back(std::move(n));
      const LocalNode& added = local_nodes_.back();
      std::vector<std::uint16_t> own;
      for (const auto& [property, value] : added.keys) own.push_back(property);
      // Every node clause whose labels and keys the new node carries may
      // match it on a later row or clause.
      for (std::size_t other = 0; other < q_.commands.size(); ++other) {
        const auto& o = q_.commands[other];
        if (o.kind != CommandKind::MergeNode || !subset(o.labels, added.labels)) continue;
        std::vector<std::uint16_t> needed;
        for (const auto& key : o.keys) needed.push_back(key.property);
        if (!subset(needed, own)) continue;
        auto first = std::find_if(added.keys.begin(), added.keys.end(),
                                  [&](const auto& e) { return e.first == o.keys[0].property; });
        lookups_[other].local[first->second].push_back(local_nodes_.size() - 1);
      }
    }
    return ResidentMergeOutcome{false, true, std::nullopt, identity};
  }

  // What clause `slot` bound on row i.
  const ResidentMergeOutcome& bound(std::uint16_t slot, std::uint64_t i) const { return outcomes_[slot * rows_ + i]; }

  Result<ResidentMergeOutcome> merge_relationship(std::size_t c, std::uint64_t i) {
    const auto& k = q_.commands[c];
    const ResidentMergeOutcome& a = bound(k.start, i);
    const ResidentMergeOutcome& b = bound(k.end, i);
    std::optional<ResidentMergeOutcome> found;
    const auto type = q_.relationship_type_ids[k.relationship_type];
    // The host walks the start node's relationships of the type and reads
    // each with its other end, whichever node that is.
    if (a.resident_row && type) {
      const std::uint64_t types[] = {type->value};
      const auto [neighbors, relationships] = r_.adjacency(true, *a.resident_row);
      for (std::size_t n = 0; n < relationships.size(); ++n) {
        const std::uint32_t rel = relationships[n];
        if (!r_.edge_is_visible(rel, types, q_.read_layers)) continue;
        reads_.push_back({types::EntityKind::Relationship, rel});
        reads_.push_back({types::EntityKind::Node, neighbors[n]});
        if (!b.resident_row || neighbors[n] != *b.resident_row) continue;
        if (found) return to_host("resident MERGE matched more than one relationship");
        const auto id = QV_TRY(r_.mutation_target_id(kRelationshipSide, rel));
        if (!id) return types::fail(ErrorCode::Internal, "resident MERGE relationship has no identity");
        found = ResidentMergeOutcome{false, false, rel, id->second};
      }
    }
    const EdgeKey key{a.identity, b.identity, k.relationship_type};
    if (auto it = local_edges_.find(key); it != local_edges_.end()) {
      if (found) return to_host("resident MERGE matched more than one relationship");
      found = ResidentMergeOutcome{false, false, std::nullopt, it->second};
    }
    if (found) return *found;
    const std::uint64_t identity = q_.relationship_id_origin + next_edge_++;
    if (identity < q_.relationship_id_origin)
      return types::fail(ErrorCode::ResultBudgetExceeded, "relationship ID space exhausted");
    if (graph::stable_id_row(r_.edge_rows, identity))
      return types::fail(ErrorCode::TransactionConflict, "resident MERGE relationship identity already exists");
    if (local_visible()) local_edges_.emplace(key, identity);
    return ResidentMergeOutcome{false, true, std::nullopt, identity};
  }
};

}  // namespace

Result<ResidentMergeResult> execute_cpu_merge(const CpuBackend& backend, const ResidentMergeRequest& q,
                                              const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(q.validate());
  const std::shared_ptr<const CpuResident> resident = backend.resident(q.project);
  if (!resident) return types::fail(project_not_resident(q.project));
  if (!(resident->bookmark == q.expected_bookmark) || resident->graph_revision != q.expected_graph_revision ||
      resident->layout_version != q.expected_layout_version)
    return to_host("resident MERGE targets a stale resident graph generation");
  const std::uint64_t scratch = QV_TRY(q.scratch_bytes(resident->node_count, resident->edge_count));
  const ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  Run run(q, *resident, cancel);
  return run.execute();
}

}  // namespace qv::execution
