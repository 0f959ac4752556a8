#include "execution/cpu/cpu_merge.h"

#include <cstdlib>
#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_merge_values.h"
#include "execution/cpu/cpu_keyed_nodes.h"
#include "execution/backend/resident_merge_maps.h"
#include "execution/backend/resident_quantifier_eval.h"
#include "execution/cpu/cpu_read_keys.h"
#include "execution/cpu/cpu_write_entry.h"
#include "graph/columns/property_columns.h"
#include "graph/index/device_image.h"
#include "graph/persistent/id_rows.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;

constexpr std::uint64_t kPollRows = 4096;
// The most work rows the matches of a statement's rows may make; more is
// the host's.
constexpr std::uint64_t kMostWorkRows = std::uint64_t{1} << 22;
constexpr std::uint32_t kNoQuery = UINT32_MAX;

std::unexpected<types::Error> to_host(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}

// The clauses' keys fail in their own words; a stored float is compared as
// the host compares numbers (a NaN equals nothing, an infinity or a whole
// float past 2^53 exactly), so none fails.
constexpr KeyedNodeTexts kKeyTexts{"resident MERGE key meets a stored float the host compares itself",
                                   "resident MERGE node row exceeds u32", true, true};

// A value as the clauses compare it with keys: an integer, a string or a
// Boolean as itself, a float as `float_node_key` keys it (a whole one as the
// integer of its value). None for a null, which equals nothing. A float
// that does not key and any other kind are the host's to compare.
Result<std::optional<NodeKey>> comparable_key(const ScalarValue& value) {
  switch (value.kind()) {
    case ValueKind::Null: return std::optional<NodeKey>();
    case ValueKind::Boolean: return std::optional<NodeKey>(value.as_boolean());
    case ValueKind::Integer: return std::optional<NodeKey>(value.as_integer());
    case ValueKind::String: return std::optional<NodeKey>(std::string(value.as_string().view()));
    case ValueKind::Float:
      if (auto key = float_node_key(value.as_float())) return std::optional<NodeKey>(std::move(*key));
      break;
    default: break;
  }
  return to_host("resident MERGE key is of a kind the host compares itself");
}

// The key a row gives; none for a null (the host fails a MERGE on it, and
// a MATCH on it finds nothing).
Result<std::optional<NodeKey>> key_value(const ResidentMergeRequest& q, std::uint64_t row,
                                         const ResidentRowCreateValueInput& v) {
  if (v.kind == ResidentRowCreateValueInput::Kind::Literal) return comparable_key(v.literal);
  return comparable_key(QV_TRY(resident_row_create_input_value(q.inputs, row, v.input, q.input_keys)));
}

// The stored value of a node's (or a relationship's) property as a key; none
// when it is absent or of a kind no key equals. A stored float keys as a
// row's does; one that does not key is the host's.
Result<std::optional<NodeKey>> stored_key(const ResidentReference& r, std::uint32_t row, types::PropertyId p,
                                          bool edge = false) {
  return stored_node_key(r, row, p, kKeyTexts, edge);
}

Result<bool> stored_equals(const ResidentReference& r, std::uint32_t row, types::PropertyId p, const NodeKey& want,
                           bool edge = false) {
  const auto stored = QV_TRY(stored_key(r, row, p, edge));
  return stored && *stored == want;
}

// Whether an entity created with `keys` has every key a clause asks for,
// each with the row's value.
bool has_keys(const std::vector<std::pair<std::uint16_t, NodeKey>>& keys,
              const std::vector<ResidentRowCreateProperty>& asked, const std::vector<NodeKey>& want) {
  for (std::size_t j = 0; j < asked.size(); ++j) {
    auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& e) { return e.first == asked[j].property; });
    if (key == keys.end() || !(key->second == want[j])) return false;
  }
  return true;
}

// The values a row gives a clause's keys, written into `want`; false where
// one is a null. A string lands in the string `want` already holds, so a
// buffer kept across rows reuses its storage instead of allocating per row.
Result<bool> row_keys(const ResidentMergeRequest& q, std::uint64_t row,
                      const std::vector<ResidentRowCreateProperty>& keys, std::vector<NodeKey>& want) {
  want.resize(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const ResidentRowCreateValueInput& v = keys[j].value;
    const ScalarValue value = v.kind == ResidentRowCreateValueInput::Kind::Literal
                                  ? v.literal
                                  : QV_TRY(resident_row_create_input_value(q.inputs, row, v.input, q.input_keys));
    if (value.kind() == ValueKind::Integer) {
      want[j] = value.as_integer();
    } else if (value.kind() == ValueKind::String) {
      if (auto* text = std::get_if<std::string>(&want[j])) text->assign(value.as_string().view());
      else want[j].emplace<std::string>(value.as_string().view());
    } else {
      auto key = QV_TRY(comparable_key(value));
      if (!key) return false;
      want[j] = std::move(*key);
    }
  }
  return true;
}

// A key read from a stored node, as the value it stands for.
ScalarValue key_scalar(NodeKey key) {
  if (auto* integer = std::get_if<std::int64_t>(&key)) return ScalarValue::integer(*integer);
  if (auto* b = std::get_if<bool>(&key)) return ScalarValue::boolean(*b);
  if (auto* f = std::get_if<double>(&key)) return ScalarValue::float_(*f);
  return ScalarValue::string(std::get<std::string>(key));
}

// A node the statement created: its labels and keys by slot.
struct LocalNode {
  std::vector<std::uint16_t> labels;
  std::vector<std::pair<std::uint16_t, NodeKey>> keys;
  std::uint64_t identity = 0;
};

// How a node clause finds the image's candidates for its first key.
struct NodeLookup {
  bool impossible = false;   // a label or key the catalog does not know
  bool unknown_key = false;  // a key the catalog does not know: no stored node holds it
  std::vector<types::LabelId> labels;
  std::vector<types::PropertyId> keys;
  // Whether the captured index may answer an integer first key (its column
  // holds integers alone) and a string one (whatever else the column holds,
  // as no other kind equals a string).
  bool indexed = false;
  bool text_indexed = false;
  // Every row's first key is looked up at once, on the first row that needs
  // it; index_query gives a row's query.
  bool index_resolved = false;
  KeyedNodeIndex index;
  std::vector<std::uint32_t> index_query;  // per work row; kNoQuery: its key did not resolve
  bool scanned = false;
  NodeRowsByKey by_value;  // scanned
  // Without an index, over a column of integers alone: the rows holding
  // each of a few integer keys, found by a walk of the column, in place of
  // the scan's map of every labelled node's key.
  bool integer_column = false;
  // The column holds integers or texts alone (or nothing), so no stored
  // node equals a Boolean or float first key while nothing is pending.
  bool no_other_kinds = false;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> walked;
  // Created nodes this clause could match, by their value of its first key.
  std::unordered_map<NodeKey, std::vector<std::size_t>> local;
  // A path's first node without keys: every visible node with its labels,
  // listed on the first row that needs them, and the created ones.
  bool listed = false;
  std::vector<std::uint32_t> all;
  bool scan_read = false;  // a scanning MATCH's labelled nodes are read
  std::vector<std::size_t> local_all;
  // The stored nodes earlier clauses' label items gave labels that fit the
  // clause, gathered on the first row that needs them (the items of every
  // earlier clause are in by then): by their first key, or, without keys,
  // merged into `all`.
  bool labelled_gathered = false;
  NodeRowsByKey labelled;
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
// A relationship the statement created, with the keys it was created with.
struct LocalEdge {
  std::uint64_t identity = 0;
  std::vector<std::pair<std::uint16_t, NodeKey>> keys;
  std::uint64_t source = 0, target = 0;
};
// A node's relationships of one type the statement created, by the node's
// identity and the type slot.
struct IncidentKey {
  std::uint64_t node = 0;
  std::uint16_t type = 0;
  bool operator==(const IncidentKey&) const = default;
};
struct IncidentKeyHash {
  std::size_t operator()(const IncidentKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.node * 0x9E3779B97F4A7C15ull) ^ k.type;
  }
};

class Run {
 public:
  Run(const ResidentMergeRequest& q, const ResidentReference& r, const types::CancellationToken& cancel)
      : q_(q), r_(r), cancel_(cancel), rows_(q.inputs.size()) {}

  Result<ResidentMergeResult> execute() {
    ResidentMergeResult out = ResidentMergeResult::for_request(q_, ResidentDeviceCompletion::CpuReference);
    outcomes_.resize(rows_ * q_.commands.size());
    lookups_.resize(q_.commands.size());
    // A path whose first relationship leaves from the path's own first node
    // starts its walk at that node's candidates.
    opening_.assign(q_.commands.size(), false);
    for (std::size_t first = 0, last = 0; first < q_.commands.size(); first = last) {
      for (last = first + 1; last < q_.commands.size() && q_.commands[last].continues; ++last) {}
      for (std::size_t c = first + 1; c < last; ++c) {
        const auto& k = q_.commands[c];
        if (k.kind != CommandKind::MergeRelationship) continue;
        const std::uint16_t from = k.walk == ResidentRowBoundRelationshipCommand::Walk::Incoming ? k.end : k.start;
        opening_[first] = q_.commands[first].kind == CommandKind::PathNode && from == first;
        break;
      }
    }
    for (std::size_t c = 0; c < q_.commands.size(); ++c)
      if (q_.commands[c].kind != CommandKind::MergeRelationship && !creates(c)) QV_CHECK(prepare(c));
    walk_types_.resize(q_.commands.size());
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      const auto& k = q_.commands[c];
      if (k.kind != CommandKind::MergeRelationship) continue;
      // A MATCH step walks every type it names that the catalog holds.
      if (k.matches_only) {
        for (std::uint16_t t : k.relationship_types)
          if (const auto id = q_.relationship_type_ids[t]) walk_types_[c].push_back(id->value);
      } else if (const auto id = q_.relationship_type_ids[k.relationship_type]) {
        walk_types_[c].push_back(id->value);
      }
    }
    // What a CREATE makes matters to the clauses that match after it: the
    // properties they match by, up to the last of them.
    matched_by_.assign(q_.property_names.size(), false);
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      if (creates(c)) continue;
      merged_until_ = c + 1;
      for (const auto& key : q_.commands[c].keys) matched_by_[key.property] = true;
    }
    reserve_by_limits();
    prepare_entity_maps();
    std::vector<bool> dropped(rows_, false);
    // A node clause's second and later matches on a row: (row, match).
    std::vector<std::pair<std::uint64_t, ResidentMergeOutcome>> more;
    for (std::size_t first = 0, last = 0; first < q_.commands.size(); first = last) {
      // A clause alone, or the clauses of one path, which run row by row.
      for (last = first + 1; last < q_.commands.size() && q_.commands[last].continues; ++last) {}
      several_ = last - first == 1 && binds_every_match(first);
      several_paths_ = last - first > 1 && binds_every_match(first);
      more.clear();
      more_paths_.clear();
      for (std::uint64_t i = 0; i < rows_; ++i) {
        if (i % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
        if (creates(first)) {
          // A pattern before the UNWIND ran once, on the statement's one
          // row: every later row binds what row 0 created.
          if (first < q_.once_clauses && i > 0) {
            for (std::size_t c = first; c < last; ++c) outcomes_[c * rows_ + i] = outcomes_[c * rows_];
            continue;
          }
          QV_CHECK(create_pattern(first, last, i, dropped[i]));
          continue;
        }
        if (last - first > 1) {
          if (dropped[i]) {
            for (std::size_t c = first; c < last; ++c) outcomes_[c * rows_ + i].absent = true;
          } else {
            QV_CHECK(merge_path(first, last, i));
            // A MATCH step none of whose paths holds drops the row.
            if (outcomes_[first * rows_ + i].absent) dropped[i] = true;
            compact_reads();
          }
          continue;
        }

        const std::size_t c = first;
        ResidentMergeOutcome o;
        if (!dropped[i]) {
          o = q_.commands[c].kind == CommandKind::MergeRelationship ? QV_TRY(merge_relationship(c, i))
                                                                    : QV_TRY(merge_node(c, i));
          if (several_ && !o.created && !o.absent) {
            const auto& found = q_.commands[c].kind == CommandKind::MergeRelationship ? found_edges_ : found_nodes_;
            for (std::size_t n = 1; n < found.size(); ++n)
              more.emplace_back(i, ResidentMergeOutcome{false, false, found[n].row, found[n].identity});
          }
        } else {
          o.absent = true;
        }
        if (o.absent) dropped[i] = true;
        outcomes_[c * rows_ + i] = o;
        if (maps_ && !o.absent) QV_CHECK(entity_map_row(c, i, o));
        compact_reads();
      }
      if (!more.empty()) {
        more_paths_.clear();
        for (const auto& [row, o] : more) more_paths_.emplace_back(row, std::vector<ResidentMergeOutcome>{o});
      }
      if (!more_paths_.empty()) QV_CHECK(bind_each(first, last, more_paths_, dropped));
      for (std::size_t c = first; c < last; ++c) QV_CHECK(label_items(c));
    }
    several_ = several_paths_ = false;
    QV_CHECK(check_item_programs());
    QV_CHECK(check_output_programs());
    sort_unique_read_keys(reads_, read_scratch_);
    std::vector<ResidentMutationReadDependency> reads = read_dependencies_of(reads_);
    QV_CHECK(stamp_read_dependencies(r_, reads));
    out.receipts = receipts();
    out.outcomes = std::move(outcomes_);
    out.lineage = std::move(lineage_);
    out.read_dependencies = std::move(reads);
    return out;
  }

 private:
  const ResidentMergeRequest& q_;
  const ResidentReference& r_;
  const types::CancellationToken& cancel_;
  std::uint64_t rows_;  // work rows
  std::vector<ResidentMergeOutcome> outcomes_;
  // Per work row, the input row it descends from; empty while the work
  // rows are the input rows.
  std::vector<std::uint64_t> lineage_;
  bool several_ = false;        // the current clause binds every node it matches
  bool several_paths_ = false;  // the current path binds every path it matches
  // The label slots label items of finished clauses gave each node (by
  // identity), and the stored rows among those nodes, ascending.
  std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> item_labels_;
  std::vector<std::uint32_t> labelled_rows_;
  std::vector<std::uint32_t> extended_;
  // The current clauses' second and later matches on a row: (row, an
  // outcome per clause).
  std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>> more_paths_;
  // The reads as read_key words, made sorted and unique at the end (and
  // whenever they outgrow reads_bound_).
  std::vector<std::uint64_t> reads_, read_scratch_;
  std::vector<NodeLookup> lookups_;
  std::vector<LocalNode> local_nodes_;
  std::unordered_map<std::uint64_t, std::size_t> local_node_at_;  // identity to local_nodes_
  std::unordered_map<EdgeKey, std::vector<LocalEdge>, EdgeKeyHash> local_edges_;
  // The created relationships at each end, as (source, target, type) and
  // the place in local_edges_' list.
  std::unordered_map<IncidentKey, std::vector<std::pair<EdgeKey, std::size_t>>, IncidentKeyHash> incident_;
  std::uint64_t next_node_ = 0, next_edge_ = 0;
  // Kept across rows so the per-row work allocates nothing once warm.
  std::vector<NodeKey> want_;
  std::vector<std::optional<ResidentQuantifierValue>> program_values_;  // a computed key's reads
  std::vector<std::uint32_t> candidates_;
  std::vector<std::optional<std::uint32_t>> text_ids_;  // per key: the id of a text a candidate matched
  std::vector<bool> opening_;                           // per clause: the first node of its path
  std::vector<bool> matched_by_;                        // per property slot: a key of a clause that matches
  std::size_t merged_until_ = 0;                        // one past the last clause that matches
  std::vector<std::pair<std::uint16_t, NodeKey>> created_keys_;
  // A relationship or node a path's step may take, or a node clause's
  // candidate: its stored row (none for one the statement created) and its
  // identity.
  struct Hop {
    std::optional<std::uint32_t> row;
    std::uint64_t identity = 0;
  };
  std::vector<std::vector<std::uint64_t>> walk_types_;  // per relationship clause, the catalog types it walks
  std::vector<Hop> found_nodes_;
  std::vector<Hop> found_edges_;  // a relationship clause's matches on the row, as the host finds them
  std::size_t reads_bound_ = 0;   // reads_' size that triggers the next compaction

  // The input row work row i descends from.
  std::uint64_t in(std::uint64_t i) const { return lineage_.empty() ? i : lineage_[i]; }

  // Whether node clause c binds each node it matches on a row, each on a
  // row of its own, as the host does: while every clause before it is a
  // MATCH, a row's copies repeat nothing but what those bound, so no write
  // runs twice. Later, several matches are the host's.
  bool binds_every_match(std::size_t c) const {
    const auto kind = q_.commands[c].kind;
    if (kind != CommandKind::NodeMatch && kind != CommandKind::MergeNode && kind != CommandKind::MergeRelationship &&
        kind != CommandKind::PathNode)
      return false;
    for (std::size_t d = 0; d < c; ++d)
      if (!matches(d)) return false;
    return true;
  }

  // Whether clause c only matches: a node MATCH, or a MATCH's step.
  bool matches(std::size_t c) const {
    return q_.commands[c].kind == CommandKind::NodeMatch || q_.commands[c].matches_only;
  }

  // Clauses [c, last) (one clause, or one path's) matched more than once on
  // some rows: each row becomes one row per match, in the order the host's
  // match gives them (the image's rows ascending, then the statement's
  // nodes in the order made; paths in path order), as the host's rows
  // follow a match; `more` holds the second and later matches by row, an
  // outcome per clause.
  Result<void> bind_each(std::size_t c, std::size_t last,
                         const std::vector<std::pair<std::uint64_t, std::vector<ResidentMergeOutcome>>>& more,
                         std::vector<bool>& dropped) {
    const std::size_t clauses = q_.commands.size();
    const std::uint64_t rows = rows_ + more.size();
    if (rows > kMostWorkRows) {
      const auto kind = q_.commands[c].kind;
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         kind == CommandKind::NodeMatch ? "CPU bound node MATCH exceeded admitted row bytes"
                         : kind == CommandKind::MergeRelationship
                             ? "CPU bound relationship expansion exceeded admitted row bytes"
                             : "CPU bound node MERGE exceeded admitted row bytes");
    }
    std::vector<ResidentMergeOutcome> outcomes(rows * clauses);
    std::vector<std::uint64_t> lineage(rows);
    std::vector<bool> gone(rows, false);
    std::uint64_t w = 0;
    std::size_t m = 0;
    const auto copy = [&](std::uint64_t i, const ResidentMergeOutcome* own) {
      for (std::size_t d = 0; d < c; ++d) outcomes[d * rows + w] = outcomes_[d * rows_ + i];
      for (std::size_t d = c; d < last; ++d)
        outcomes[d * rows + w] = own != nullptr ? own[d - c] : outcomes_[d * rows_ + i];
      lineage[w] = in(i);
      gone[w] = dropped[i];
      ++w;
    };
    for (std::uint64_t i = 0; i < rows_; ++i) {
      if (i % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
      copy(i, nullptr);
      for (; m < more.size() && more[m].first == i; ++m) copy(i, more[m].second.data());
    }
    outcomes_ = std::move(outcomes);
    lineage_ = std::move(lineage);
    dropped = std::move(gone);
    // The later clauses look their keys up for these rows when they run.
    rows_ = rows;
    return {};
  }

  // The label items of node clause c (alone, or a path's node), once its
  // clause ran over every row, as the host's later clauses meet them: each
  // node its branch fired on carries
  // their labels. A node the statement created joins the statement-local
  // lookups of the later clauses it now fits; a stored one is met beside
  // their answers (`labelled_rows_`).
  Result<void> label_items(std::size_t c) {
    bool any = false;
    for (const auto& s : q_.label_sets) any = any || (s.trigger == c && !s.labels.empty());
    if (!any) return {};
    for (std::uint64_t i = 0; i < rows_; ++i) {
      const ResidentMergeOutcome& o = outcomes_[c * rows_ + i];
      if (o.absent) continue;
      for (const auto& s : q_.label_sets) {
        const bool fires = (s.branch == ResidentRowBoundMergeBranch::OnCreate) == o.created;
        if (s.trigger != c || !fires) continue;
        auto& own = item_labels_[o.identity];
        for (std::uint16_t l : s.labels)
          if (std::find(own.begin(), own.end(), l) == own.end()) own.push_back(l);
        if (o.resident_row) {
          labelled_rows_.push_back(*o.resident_row);
          continue;
        }
        const auto at = local_node_at_.find(o.identity);
        if (at == local_node_at_.end()) continue;
        LocalNode& n = local_nodes_[at->second];
        std::vector<std::uint16_t> before = n.labels;
        for (std::uint16_t l : s.labels)
          if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) n.labels.push_back(l);
        register_local(at->second, c + 1, &before);
      }
    }
    std::sort(labelled_rows_.begin(), labelled_rows_.end());
    labelled_rows_.erase(std::unique(labelled_rows_.begin(), labelled_rows_.end()), labelled_rows_.end());
    return {};
  }

  // Whether stored row d is a visible node with clause c's labels: those it
  // was stored with, or an earlier clause's label item gave it.
  Result<bool> visible(std::size_t c, std::uint32_t d) const {
    const NodeLookup& l = lookups_[c];
    if (!l.impossible && r_.node_is_visible(d, l.labels, q_.read_layers)) return true;
    if (item_labels_.empty() || !std::binary_search(labelled_rows_.begin(), labelled_rows_.end(), d)) return false;
    const auto id = QV_TRY(r_.mutation_target_id(0, d));
    const auto given = id ? item_labels_.find(id->second) : item_labels_.end();
    if (given == item_labels_.end()) return false;
    std::vector<types::LabelId> stored;
    for (std::uint16_t s : q_.commands[c].labels) {
      if (std::find(given->second.begin(), given->second.end(), s) != given->second.end()) continue;
      if (!q_.label_ids[s]) return false;
      stored.push_back(*q_.label_ids[s]);
    }
    return r_.node_is_visible(d, stored, q_.read_layers);
  }

  // One receipt per obligation, counted over the work rows: a clause met
  // the rows no MATCH dropped before it and matched or created on those it
  // kept.
  std::vector<ResidentExecutionReceipt> receipts() const {
    std::vector<ResidentExecutionReceipt> out;
    const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
      out.push_back({q_.execution, o, in, n, ResidentDeviceCompletion::CpuReference});
    };
    receipt(q_.selection_obligation, q_.inputs.size(), rows_);
    std::vector<bool> dropped(rows_, false);
    std::uint64_t alive = rows_;
    std::vector<std::uint64_t> created;
    for (std::size_t first = 0, last = 0; first < q_.commands.size(); first = last) {
      for (last = first + 1; last < q_.commands.size() && q_.commands[last].continues; ++last) {}
      // A pattern before the UNWIND met the statement's one row alone.
      const bool once = first < q_.once_clauses;
      const std::uint64_t met = once ? 1 : alive;
      created.assign(last - first, 0);
      for (std::uint64_t i = 0; i < (once ? 1 : rows_); ++i)
        for (std::size_t c = first; c < last; ++c) {
          const ResidentMergeOutcome& o = outcomes_[c * rows_ + i];
          if (o.absent && !dropped[i]) {
            dropped[i] = true;
            --alive;
          }
          created[c - first] += o.created ? 1 : 0;
        }
      for (std::size_t c = first; c < last; ++c) {
        const std::uint64_t made = created[c - first], matched = (once ? met : alive) - made;
        for_each_merge_clause_receipt(q_, c, met, matched, made, receipt);
      }
    }
    receipt(q_.read_set_obligation, reads_.size(), reads_.size());
    receipt(q_.output_obligation, rows_, alive);
    return out;
  }

  // Rows reading the same entities again (every node a candidate of a
  // keyless first node, say) would grow the read set per row: once it
  // passes twice what it could hold distinct, it is sorted and made
  // unique, so it stays within a small multiple of the image.
  void compact_reads() {
    if (reads_bound_ == 0) reads_bound_ = 2 * (std::size_t{r_.node_count} + r_.edge_count) + 16;
    if (reads_.size() < reads_bound_) return;
    sort_unique_read_keys(reads_, read_scratch_);
    reads_bound_ = std::max(reads_bound_, 2 * reads_.size());
  }
  // The candidate buffers sized once for the most stored candidates a node
  // clause's row can meet (the request's candidate limits), within a bound
  // that keeps a large label from reserving its whole size up front.
  void reserve_by_limits() {
    constexpr std::uint64_t kMostReserved = 4096;
    std::uint64_t most = 0, opening = 0;
    for (std::size_t c = 0; c < q_.candidate_limits.size() && c < q_.commands.size(); ++c) {
      if (joins_or_creates(c)) continue;
      most = std::max(most, q_.candidate_limits[c]);
      if (opening_[c]) opening = std::max(opening, q_.candidate_limits[c]);
    }
    candidates_.reserve(std::min(most, kMostReserved));
    start_nodes_.reserve(std::min(opening, kMostReserved));
  }
  bool joins_or_creates(std::size_t c) const {
    return q_.commands[c].kind == CommandKind::MergeRelationship || creates(c);
  }
  bool creates(std::size_t c) const {
    return q_.commands[c].kind == CommandKind::CreateNode || q_.commands[c].kind == CommandKind::CreateRelationship;
  }

  // A CREATE pattern's clauses [first, last) on row i: every node and
  // relationship created, in written order, as the host's CREATE makes
  // them row by row. A MERGE clause after it meets what it made, as the
  // host's later clause does, through the statement-local maps.
  Result<void> create_pattern(std::size_t first, std::size_t last, std::uint64_t i, bool dropped) {
    const bool met_later = last < merged_until_;
    for (std::size_t c = first; c < last; ++c) {
      const auto& k = q_.commands[c];
      ResidentMergeOutcome& o = outcomes_[c * rows_ + i];
      if (dropped) {
        o = ResidentMergeOutcome{true, false, std::nullopt, 0};
        continue;
      }
      if (k.kind == CommandKind::CreateNode) {
        const std::uint64_t identity = q_.node_id_origin + next_node_++;
        if (identity < q_.node_id_origin || identity == UINT64_MAX)
          return types::fail(ErrorCode::ResultBudgetExceeded, "CPU bound node CREATE identity overflows u64");
        if (r_.node_rows.row(identity))
          return types::fail(ErrorCode::TransactionConflict, "CPU bound node CREATE identity already exists");
        if (met_later) {
          QV_CHECK(created_keys(k, i));
          remember_local_node(k.labels, created_keys_, identity);
        }
        o = ResidentMergeOutcome{false, true, std::nullopt, identity};
        continue;
      }
      const std::uint64_t identity = q_.relationship_id_origin + next_edge_++;
      if (identity < q_.relationship_id_origin || identity == UINT64_MAX)
        return types::fail(ErrorCode::ResultBudgetExceeded, "CPU bound relationship CREATE identity overflows u64");
      if (r_.edge_rows.row(identity))
        return types::fail(ErrorCode::TransactionConflict, "CPU bound relationship CREATE identity already exists");
      if (met_later) {
        QV_CHECK(created_keys(k, i));
        remember_local_edge(k.relationship_type, created_keys_, identity, bound(k.start, i).identity,
                            bound(k.end, i).identity);
      }
      o = ResidentMergeOutcome{false, true, std::nullopt, identity};
    }
    return {};
  }

  // The properties a CREATE clause gives its entity on row i, as later
  // clauses compare them with their keys: a null, or a kind no key is,
  // equals none and is left out; a float the host compares itself (a NaN,
  // a whole one past 2^53) is the host's where a clause matches by that
  // property.
  Result<void> created_keys(const ResidentRowBoundRelationshipCommand& k, std::uint64_t i) {
    created_keys_.clear();
    for (const auto& p : k.keys) {
      const ResidentRowCreateValueInput& v = p.value;
      const ScalarValue value = v.kind == ResidentRowCreateValueInput::Kind::Literal
                                    ? v.literal
                                    : QV_TRY(resident_row_create_input_value(q_.inputs, in(i), v.input, q_.input_keys));
      auto key = comparable_key(value);
      if (!key) {
        if (value.kind() == ValueKind::Float && matched_by_[p.property]) return std::unexpected(std::move(key.error()));
        continue;
      }
      if (*key) created_keys_.emplace_back(p.property, std::move(**key));
    }
    return {};
  }

  bool local_visible() const { return ((q_.read_layers >> static_cast<std::uint8_t>(q_.write_layer)) & 1) != 0; }

  Result<void> prepare(std::size_t c) {
    const auto& k = q_.commands[c];
    NodeLookup& l = lookups_[c];
    for (std::uint16_t s : k.labels) {
      if (!q_.label_ids[s]) l.impossible = true;
      else l.labels.push_back(*q_.label_ids[s]);
    }
    for (const auto& key : k.keys) {
      if (!q_.property_ids[key.property]) l.impossible = l.unknown_key = true;
      else l.keys.push_back(*q_.property_ids[key.property]);
    }
    // A path's node is tested where its path's walk meets it, but for its
    // first node, whose candidates the walk starts from.
    if (l.impossible || (k.kind == CommandKind::PathNode && !opening_[c]) || l.keys.empty()) return {};
    // The captured equality index answers an integer first key exactly when
    // its column holds integers alone; the rows the image changed since are
    // looked up beside it.
    const graph::PropertyColumns& columns = r_.base().node_properties;
    const graph::TypedColumn* column = columns.column(l.keys[0]);
    l.integer_column =
        !columns.is_mixed(l.keys[0]) && (column == nullptr || column->kind() == graph::ColumnKind::Integer);
    l.no_other_kinds =
        l.integer_column || (!columns.is_mixed(l.keys[0]) && column->kind() == graph::ColumnKind::String);
    l.indexed = !l.labels.empty() && l.integer_column;
    l.text_indexed = !l.labels.empty();
    return {};
  }

  // The candidates the captured index gives row i's first key of clause c,
  // with the rows the image's pending changes hold under it, ascending, each
  // once; false where the index does not answer it. `held`: the rows hold
  // the key without a read. A row whose key does not resolve here is left
  // to its own reading.
  Result<bool> indexed_rows(std::size_t c, std::uint64_t i, std::vector<std::uint32_t>& out, bool& held) {
    NodeLookup& l = lookups_[c];
    if (!l.index_resolved) {
      l.index_resolved = true;
      std::vector<NodeKey> firsts;
      l.index_query.assign(rows_, kNoQuery);
      for (std::uint64_t row = 0; row < rows_; ++row) {
        auto v = key_of(c, row, 0);
        if (!v || !*v) continue;
        l.index_query[row] = static_cast<std::uint32_t>(firsts.size());
        firsts.push_back(std::move(**v));
      }
      QV_CHECK(l.index.resolve(r_, l.labels, l.keys[0], firsts, q_.read_layers, kKeyTexts, cancel_));
    }
    if (l.index_query[i] == kNoQuery) return types::fail(ErrorCode::Internal, "resident MERGE key was not looked up");
    // Rows ask far-apart keys in no order: the lines of later rows' lookups
    // are asked for ahead, so that their waits for memory overlap.
    constexpr std::uint64_t kAhead = 8;
    if (i + 2 * kAhead < rows_ && l.index_query[i + 2 * kAhead] != kNoQuery)
      l.index.prefetch(r_, l.index_query[i + 2 * kAhead], false);
    if (i + kAhead < rows_ && l.index_query[i + kAhead] != kNoQuery)
      l.index.prefetch(r_, l.index_query[i + kAhead], true);
    if (i + kAhead / 2 < rows_ && l.index_query[i + kAhead / 2] != kNoQuery)
      l.index.prefetch_labels(r_, l.index_query[i + kAhead / 2]);
    const std::uint32_t k = l.index_query[i];
    held = l.index.held(k);
    if (!l.index.answered(k)) return false;
    QV_CHECK(l.index.rows(r_, k, out));
    return true;
  }

  // The stored nodes earlier clauses' label items labelled that carry
  // clause c's labels now, each read once: by its current first key, or,
  // for a clause without keys, merged into its list of every node.
  Result<void> gather_labelled(std::size_t c) {
    NodeLookup& l = lookups_[c];
    l.labelled_gathered = true;
    std::vector<std::uint32_t> fits;
    for (std::size_t n = 0; n < labelled_rows_.size(); ++n) {
      if (n % kPollRows == kPollRows - 1 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint32_t d = labelled_rows_[n];
      if (!QV_TRY(visible(c, d))) continue;
      if (l.keys.empty()) {
        fits.push_back(d);
      } else if (auto key = QV_TRY(stored_key(r_, d, l.keys[0]))) {
        l.labelled[std::move(*key)].push_back(d);
      }
    }
    if (!fits.empty()) {
      std::vector<std::uint32_t> all;
      all.reserve(l.all.size() + fits.size());
      std::set_union(l.all.begin(), l.all.end(), fits.begin(), fits.end(), std::back_inserter(all));
      l.all = std::move(all);
    }
    return {};
  }

  // Every visible node with the clause's labels, by its first key, built on
  // the first row that needs it.
  Result<void> scan(NodeLookup& l) {
    l.scanned = true;
    return nodes_by_key(r_, l.labels, l.keys[0], q_.read_layers, false, false, kKeyTexts, cancel_, l.by_value);
  }

  // Every node clause c matches on row i with the row's keys `want`: the
  // image's rows (each read, as the host reads every candidate that passes)
  // and the statement's own nodes, into `out`. A clause other than a path's
  // first node stops at the second, which the host answers.
  Result<void> node_candidates(std::size_t c, std::uint64_t i, const std::vector<NodeKey>& want,
                               std::vector<Hop>& out) {
    const auto& k = q_.commands[c];
    NodeLookup& l = lookups_[c];
    out.clear();
    const auto lost_identity = [](const ResidentRowBoundRelationshipCommand& command) {
      return command.kind == CommandKind::NodeMatch ? "CPU bound node MATCH candidate lost its identity"
                                                    : "CPU bound node MERGE candidate lost its identity";
    };
    const bool several = opening_[c] || several_;
    const auto take = [&](Hop h) -> Result<void> {
      if (!several && !out.empty()) return to_host("resident MERGE matched more than one node");
      out.push_back(h);
      return {};
    };
    if (k.keys.empty()) {
      // A node without keys: every node with its labels, and the stored
      // ones an earlier clause's label item gave them.
      if (!l.impossible && !l.listed) QV_CHECK(list_all(l));
      if (!labelled_rows_.empty() && !l.labelled_gathered) QV_CHECK(gather_labelled(c));
      for (std::size_t n = 0; n < l.all.size(); ++n) {
        if (n % kPollRows == kPollRows - 1 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
        const std::uint32_t d = l.all[n];
        const auto id = QV_TRY(r_.mutation_target_id(0, d));
        if (!id) return types::fail(ErrorCode::Internal, lost_identity(k));
        QV_CHECK(take({d, id->second}));
        reads_.push_back(read_key(types::EntityKind::Node, d));
      }
      for (std::size_t index : l.local_all) QV_CHECK(take({std::nullopt, local_nodes_[index].identity}));
      return {};
    }
    // A label the catalog does not know is on no stored node but those an
    // earlier clause's label item gave it.
    if (!l.impossible || (!l.unknown_key && !labelled_rows_.empty())) {
      std::vector<std::uint32_t>& candidates = candidates_;
      const std::vector<std::uint32_t>* list = &candidates;
      // The index answers integer and string keys; a Boolean or a float
      // one is found by the scan.
      const auto* integer = std::get_if<std::int64_t>(&want[0]);
      const bool text = std::holds_alternative<std::string>(want[0]);
      bool indexed = !l.impossible && (integer != nullptr ? l.indexed : text && l.text_indexed);
      // The index's integer rows are those whose column holds the first key:
      // without pending changes that is each row's value, not read again.
      bool first_key_held = false;
      if (indexed && !QV_TRY(indexed_rows(c, i, candidates, first_key_held))) {
        (integer != nullptr ? l.indexed : l.text_indexed) = false;
        indexed = false;
        first_key_held = false;
      }
      // A walk of the column costs about a thousandth of the scan's map.
      constexpr std::size_t kWalkedKeys = 16;
      if (l.impossible || (integer == nullptr && !text && l.no_other_kinds && r_.node_overlay.empty())) {
        list = nullptr;
      } else if (!indexed && integer != nullptr && l.integer_column && r_.node_overlay.empty() && !l.scanned &&
                 (l.walked.contains(*integer) || l.walked.size() < kWalkedKeys)) {
        auto [it, fresh] = l.walked.try_emplace(*integer);
        if (fresh) it->second = QV_TRY(cpu_filter_node_i64(r_, l.keys[0], CompareOp::Eq, *integer, cancel_));
        list = &it->second;
        first_key_held = true;
      } else if (!indexed) {
        if (!l.scanned) QV_CHECK(scan(l));
        auto it = l.by_value.find(want[0]);
        list = it == l.by_value.end() ? nullptr : &it->second;
      }
      // Stored nodes an earlier clause's label item labelled: not posted
      // under those labels, so met beside the answer. Both lists ascend
      // with each row once, so their union does too.
      if (!labelled_rows_.empty()) {
        if (!l.labelled_gathered) QV_CHECK(gather_labelled(c));
        if (const auto it = l.labelled.find(want[0]); it != l.labelled.end()) {
          extended_.clear();
          if (list == nullptr) {
            extended_.assign(it->second.begin(), it->second.end());
          } else {
            std::set_union(list->begin(), list->end(), it->second.begin(), it->second.end(),
                           std::back_inserter(extended_));
          }
          list = &extended_;
          first_key_held = false;
        }
      }
      text_ids_.assign(l.keys.size(), std::nullopt);
      for (std::size_t n = 0; list && n < list->size(); ++n) {
        const std::uint32_t d = (*list)[n];
        if (!QV_TRY(visible(c, d))) continue;
        if (!QV_TRY(node_holds_keys(r_, d, l.keys, want, first_key_held ? 1 : 0, text_ids_, kKeyTexts))) continue;
        const auto id = QV_TRY(r_.mutation_target_id(0, d));
        if (!id) return types::fail(ErrorCode::Internal, lost_identity(k));
        QV_CHECK(take({d, id->second}));
        reads_.push_back(read_key(types::EntityKind::Node, d));
      }
    }
    if (auto it = l.local.find(want[0]); it != l.local.end()) {
      for (std::size_t index : it->second) {
        const LocalNode& n = local_nodes_[index];
        if (has_keys(n.keys, k.keys, want)) QV_CHECK(take({std::nullopt, n.identity}));
      }
    }
    return {};
  }

  // A MATCH whose keys filter a scan of its labelled nodes reads every one
  // of them, once, on the first row that meets it, as the host's scan
  // reads each node before its filter tests the keys.
  Result<void> read_labelled(std::size_t c) {
    NodeLookup& l = lookups_[c];
    l.scan_read = true;
    // A label the catalog does not know holds no node; a key it does not
    // know still reads every labelled node.
    for (std::uint16_t s : q_.commands[c].labels)
      if (!q_.label_ids[s]) return {};
    if (!l.listed) QV_CHECK(list_all(l));
    reads_.reserve(reads_.size() + l.all.size());
    for (std::uint32_t d : l.all) reads_.push_back(read_key(types::EntityKind::Node, d));
    compact_reads();
    return {};
  }

  // Every visible node with a keyless node's labels, ascending: read from
  // the resident's kept bitmap of the labels (made once, shared by later
  // statements over the image), else by a pass over the rows.
  Result<void> list_all(NodeLookup& l) {
    l.listed = true;
    if (const auto bits = QV_TRY(r_.node_visibility(l.labels, q_.read_layers, cancel_))) {
      for (std::uint64_t w = 0; w < bits->words.size(); ++w) {
        if (w % kPollRows == kPollRows - 1 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
        for (std::uint64_t word = bits->words[w]; word != 0; word &= word - 1) {
          const std::uint64_t row = 64 * w + static_cast<std::uint64_t>(std::countr_zero(word));
          if (row < r_.node_count) l.all.push_back(static_cast<std::uint32_t>(row));
        }
      }
      return {};
    }
    for (std::uint64_t row = 0; row < r_.node_count; ++row) {
      if (row % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
      const auto d = static_cast<std::uint32_t>(row);
      if (r_.node_is_visible(d, l.labels, q_.read_layers)) l.all.push_back(d);
    }
    return {};
  }

  // Key j of clause c on row i: the row's value (none for a null), or the
  // property of the node a MATCH bound on the row (read from the image: no
  // clause writes it); a value the host compares itself is the host's.
  Result<std::optional<NodeKey>> clause_key(std::size_t c, std::uint64_t i, std::size_t j) const {
    const auto& k = q_.commands[c];
    if (j >= k.key_entities.size() || !k.key_entities[j]) return key_value(q_, in(i), k.keys[j].value);
    const ResidentMergeEntitySource& e = *k.key_entities[j];
    const ResidentMergeOutcome& o = bound(e.slot, i);
    const auto p = q_.property_ids[e.property];
    if (o.absent || !o.resident_row || !p) return to_host("resident MERGE key read from a node is null");
    auto stored = QV_TRY(stored_key(r_, *o.resident_row, *p));
    if (!stored) return to_host("resident MERGE key read from a node is null or of a kind no key is");
    return stored;
  }

  // Key j of clause c on row i computed by its program from the row's
  // values; a value the host would not compare as a key, or an evaluation
  // that fails, is the host's.
  // A computed key's value on row i, of the kind the entity is created with.
  Result<ResidentQuantifierValue> computed_value(std::size_t c, std::uint64_t i, std::size_t j) {
    const ResidentMergeKeyProgram& program = *q_.commands[c].key_programs[j];
    program_values_.resize(program.reads.size());
    for (std::size_t s = 0; s < program.reads.size(); ++s) {
      const ResidentMergeKeyRead& read = program.reads[s];
      std::optional<ScalarValue> value;
      if (read.entity) {
        const ResidentMergeOutcome& o = bound(read.entity->slot, i);
        if (o.absent || !o.resident_row) return to_host("resident MERGE key reads a node the image does not hold");
        const auto p = q_.property_ids[read.entity->property];
        if (p) value = QV_TRY(r_.property_value(*o.resident_row, *p));
      } else {
        value = QV_TRY(resident_row_create_input_value(q_.inputs, in(i), read.input, q_.input_keys));
      }
      program_values_[s] = resident_merge_key_operand(value ? *value : ScalarValue::null());
      if (!program_values_[s]) return to_host("resident MERGE key program reads a value that is not a plain scalar");
    }
    auto out = resident_merge_evaluate_key(program, program_values_);
    if (!out) return to_host("resident MERGE key program fails on a row");
    return std::move(*out);
  }

  // A whole float is matched as the integer of its value and created as the
  // float it is; a null is the host's (a MERGE fails on it).
  Result<NodeKey> computed_key(std::size_t c, std::uint64_t i, std::size_t j) {
    auto key = QV_TRY(comparable_key(QV_TRY(resident_merge_value_to_scalar(QV_TRY(computed_value(c, i, j))))));
    if (!key) return to_host("resident MERGE key program gives a null");
    return std::move(*key);
  }

  // Key j of clause c on row i, however the clause gives it; none for a
  // null row value.
  Result<std::optional<NodeKey>> key_of(std::size_t c, std::uint64_t i, std::size_t j) {
    const auto& programs = q_.commands[c].key_programs;
    if (j < programs.size() && programs[j]) return std::optional<NodeKey>(QV_TRY(computed_key(c, i, j)));
    return clause_key(c, i, j);
  }

  // The keys clause c asks for on row i, written into `want`; false where
  // the row gives one of them a null.
  Result<bool> clause_keys(std::size_t c, std::uint64_t i, std::vector<NodeKey>& want) {
    const auto& k = q_.commands[c];
    if (k.key_entities.empty() && k.key_programs.empty()) return row_keys(q_, in(i), k.keys, want);
    want.resize(k.keys.size());
    for (std::size_t j = 0; j < k.keys.size(); ++j) {
      auto key = QV_TRY(key_of(c, i, j));
      if (!key) return false;
      want[j] = std::move(*key);
    }
    return true;
  }

  Result<ResidentMergeOutcome> merge_node(std::size_t c, std::uint64_t i) {
    const auto& k = q_.commands[c];
    if (k.scans_labelled && !lookups_[c].scan_read) QV_CHECK(read_labelled(c));
    // A null key equals nothing: a MATCH drops the row, a MERGE fails on
    // the host.
    if (!QV_TRY(clause_keys(c, i, want_))) {
      if (k.kind == CommandKind::NodeMatch) return ResidentMergeOutcome{true, false, std::nullopt, 0};
      return to_host("resident MERGE key is null");
    }
    QV_CHECK(node_candidates(c, i, want_, found_nodes_));
    if (!found_nodes_.empty()) return ResidentMergeOutcome{false, false, found_nodes_[0].row, found_nodes_[0].identity};
    if (k.kind == CommandKind::NodeMatch) return ResidentMergeOutcome{true, false, std::nullopt, 0};

    const std::uint64_t identity = q_.node_id_origin + next_node_++;
    if (identity < q_.node_id_origin || identity == UINT64_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded, "CPU bound node MERGE identity overflows u64");
    if (r_.node_rows.row(identity))
      return types::fail(ErrorCode::TransactionConflict, "CPU bound node MERGE identity already exists");
    remember_node(k, want_, identity);
    return ResidentMergeOutcome{false, true, std::nullopt, identity};
  }

  // A node clause's node the statement creates with the row's keys `want`:
  // later rows and clauses meet it.
  void remember_node(const ResidentRowBoundRelationshipCommand& k, const std::vector<NodeKey>& want,
                     std::uint64_t identity) {
    if (!local_visible()) return;
    created_keys_.clear();
    for (std::size_t j = 0; j < k.keys.size(); ++j) created_keys_.emplace_back(k.keys[j].property, want[j]);
    remember_local_node(k.labels, created_keys_, identity);
  }

  // A node the statement creates with these labels and keys.
  void remember_local_node(const std::vector<std::uint16_t>& labels,
                           const std::vector<std::pair<std::uint16_t, NodeKey>>& keys, std::uint64_t identity) {
    if (!local_visible()) return;
    LocalNode n;
    n.labels = labels;
    n.keys = keys;
    n.identity = identity;
    local_nodes_.push_back(std::move(n));
    local_node_at_[identity] = local_nodes_.size() - 1;
    register_local(local_nodes_.size() - 1, 0, nullptr);
  }

  // Local node `index` in the lookups of every node clause from `from` on
  // whose labels and keys it carries (and whose labels `before` lacked:
  // those have it already), which may match it on a later row or clause.
  void register_local(std::size_t index, std::size_t from, const std::vector<std::uint16_t>* before) {
    const LocalNode& added = local_nodes_[index];
    std::vector<std::uint16_t> own;
    for (const auto& [property, value] : added.keys) own.push_back(property);
    for (std::size_t other = from; other < q_.commands.size(); ++other) {
      const auto& o = q_.commands[other];
      if ((o.kind != CommandKind::MergeNode && !opening_[other]) || !subset(o.labels, added.labels)) continue;
      if (before != nullptr && subset(o.labels, *before)) continue;
      if (o.keys.empty()) {
        lookups_[other].local_all.push_back(index);
        continue;
      }
      std::vector<std::uint16_t> needed;
      for (const auto& key : o.keys) needed.push_back(key.property);
      if (!subset(needed, own)) continue;
      auto first = std::find_if(added.keys.begin(), added.keys.end(),
                                [&](const auto& e) { return e.first == o.keys[0].property; });
      lookups_[other].local[first->second].push_back(index);
    }
  }

  // A relationship the statement creates with the row's keys `want`.
  void remember_edge(const ResidentRowBoundRelationshipCommand& k, const std::vector<NodeKey>& want,
                     std::uint64_t identity, std::uint64_t source, std::uint64_t target) {
    if (!local_visible()) return;
    created_keys_.clear();
    for (std::size_t j = 0; j < k.keys.size(); ++j) created_keys_.emplace_back(k.keys[j].property, want[j]);
    remember_local_edge(k.relationship_type, created_keys_, identity, source, target);
  }

  // A relationship of type slot `type` the statement creates with these
  // keys, from `source` to `target`.
  void remember_local_edge(std::uint16_t type, const std::vector<std::pair<std::uint16_t, NodeKey>>& keys,
                           std::uint64_t identity, std::uint64_t source, std::uint64_t target) {
    if (!local_visible()) return;
    LocalEdge e{identity, keys, source, target};
    const EdgeKey key{source, target, type};
    auto& list = local_edges_[key];
    list.push_back(std::move(e));
    incident_[IncidentKey{source, type}].emplace_back(key, list.size() - 1);
    if (target != source) incident_[IncidentKey{target, type}].emplace_back(key, list.size() - 1);
  }

  // What clause `slot` bound on row i.
  const ResidentMergeOutcome& bound(std::uint16_t slot, std::uint64_t i) const { return outcomes_[slot * rows_ + i]; }

  // Where each entity the statement created was created: (clause, work
  // row) by (relationship, identity), filled once every clause ran.
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::uint64_t>> created_nodes_, created_edges_;

  // The value property slot `property` of what clause `slot` bound on row
  // i holds, as no item writes it: the image's, or the one the entity was
  // created with (a null for a property it was not created with).
  Result<ScalarValue> bound_property(std::uint16_t slot, std::uint64_t i, std::uint16_t property) {
    const ResidentMergeOutcome& o = bound(slot, i);
    const bool edge = joins_or_creates(slot) && q_.commands[slot].kind != CommandKind::CreateNode;
    if (o.absent) return to_host("resident MERGE item program reads an unbound entity");
    const auto p = q_.property_ids[property];
    if (o.resident_row) {
      if (!p) return ScalarValue::null();
      auto v = QV_TRY(edge ? r_.edge_property_value(*o.resident_row, *p) : r_.property_value(*o.resident_row, *p));
      return v ? std::move(*v) : ScalarValue::null();
    }
    auto& creators = edge ? created_edges_ : created_nodes_;
    const auto at = creators.find(o.identity);
    if (at == creators.end()) return types::fail(ErrorCode::Internal, "resident MERGE entity has no creator");
    const auto [c, row] = at->second;
    const auto& keys = q_.commands[c].keys;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j].property != property) continue;
      if (creates(c)) {
        const ResidentRowCreateValueInput& v = keys[j].value;
        if (v.kind == ResidentRowCreateValueInput::Kind::Literal) return v.literal;
        return resident_row_create_input_value(q_.inputs, in(row), v.input, q_.input_keys);
      }
      // A computed key is read as created: a whole float stays a float,
      // though it matched as an integer.
      const auto& programs = q_.commands[c].key_programs;
      if (j < programs.size() && programs[j]) return resident_merge_value_to_scalar(QV_TRY(computed_value(c, row, j)));
      const auto& entities = q_.commands[c].key_entities;
      if (j >= entities.size() || !entities[j]) {
        // The row's value as it was written: a whole float stays a float.
        const ResidentRowCreateValueInput& v = keys[j].value;
        if (v.kind == ResidentRowCreateValueInput::Kind::Literal) return v.literal;
        return resident_row_create_input_value(q_.inputs, in(row), v.input, q_.input_keys);
      }
      auto key = QV_TRY(key_of(c, row, j));
      if (!key) return ScalarValue::null();
      return key_scalar(std::move(*key));
    }
    return ScalarValue::null();
  }

  // The values items compute (`e.seen = e.w * 10`), on every row whose
  // branch writes them: a value the host would fail on, or read from what
  // no program reads, refuses the run, so the host answers with its own
  // error. The publisher computes the same values again as it writes them.
  // Where each entity the statement created was created, once every
  // clause ran.
  void index_creators() {
    if (creators_indexed_) return;
    creators_indexed_ = true;
    for (std::size_t c = 0; c < q_.commands.size(); ++c)
      for (std::uint64_t i = 0; i < rows_; ++i) {
        const ResidentMergeOutcome& o = bound(static_cast<std::uint16_t>(c), i);
        if (!o.created) continue;
        const bool edge = joins_or_creates(c) && q_.commands[c].kind != CommandKind::CreateNode;
        (edge ? created_edges_ : created_nodes_).try_emplace(o.identity, c, i);
      }
  }
  bool creators_indexed_ = false;

  // A returned value computed once every write is in: no item writes what
  // it reads, so it reads what each entity was matched or created with. A
  // row it fails on is the host's, which reports its own error.
  Result<void> check_output_programs() {
    if (std::none_of(q_.outputs.begin(), q_.outputs.end(), [](const auto& o) { return o.program.has_value(); }))
      return {};
    index_creators();
    const auto last = static_cast<std::uint16_t>(q_.commands.size() - 1);
    std::vector<std::optional<ResidentQuantifierValue>> values;
    for (const auto& o : q_.outputs) {
      if (!o.program) continue;
      for (std::uint64_t i = 0; i < rows_; ++i) {
        if (i % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
        if (bound(last, i).absent) continue;
        if (!QV_TRY(program_holds(*o.program, i, values)))
          return to_host("resident MERGE returned program fails on a row");
      }
    }
    return {};
  }

  // Items copying an entity's whole map: the checks the device programs
  // run too, over this executor's outcomes as the clauses make them.
  std::optional<ResidentMergeEntityMaps> maps_;
  std::vector<NodeKey> map_keys_;
  std::vector<ResidentMergeEntityMaps::Target> map_targets_;

  void prepare_entity_maps() {
    maps_.emplace(q_, r_);
    if (!maps_->any()) maps_.reset();
  }

  // Single clause c's row i, once it matched or created.
  Result<void> entity_map_row(std::size_t c, std::uint64_t i, const ResidentMergeOutcome& o) {
    if (!maps_->copies(c)) return {};
    if (!QV_TRY(clause_keys(c, i, map_keys_))) return to_host("resident MERGE key is null");
    map_targets_.clear();
    if (several_ && !o.created) {
      for (const Hop& h : q_.commands[c].kind == CommandKind::MergeRelationship ? found_edges_ : found_nodes_)
        map_targets_.push_back({h.row, h.identity});
    } else {
      map_targets_.push_back({o.resident_row, o.identity});
    }
    return maps_->row(c, map_keys_, o, map_targets_,
                      [&](std::uint16_t slot) -> const ResidentMergeOutcome& { return bound(slot, i); });
  }

  // Whether a program evaluates on row `i` to a plain scalar, as the host
  // computes it; `values` is the caller's scratch for its operands.
  Result<bool> program_holds(const ResidentMergeKeyProgram& program, std::uint64_t i,
                             std::vector<std::optional<ResidentQuantifierValue>>& values) {
    values.assign(program.reads.size(), std::nullopt);
    for (std::size_t r = 0; r < program.reads.size(); ++r) {
      const ResidentMergeKeyRead& read = program.reads[r];
      const ScalarValue v = read.entity
                                ? QV_TRY(bound_property(read.entity->slot, i, read.entity->property))
                                : QV_TRY(resident_row_create_input_value(q_.inputs, in(i), read.input, q_.input_keys));
      values[r] = resident_merge_key_operand(v);
      if (!values[r]) return false;
    }
    const auto out = resident_merge_evaluate_key(program, values);
    return out && resident_merge_value_to_scalar(*out);
  }

  Result<void> check_item_programs() {
    if (std::none_of(q_.property_sets.begin(), q_.property_sets.end(),
                     [](const auto& s) { return s.program.has_value(); }))
      return {};
    index_creators();
    std::vector<std::optional<ResidentQuantifierValue>> values;
    for (const auto& s : q_.property_sets) {
      if (!s.program) continue;
      for (std::uint64_t i = 0; i < rows_; ++i) {
        if (i % kPollRows == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
        const ResidentMergeOutcome& o = bound(s.trigger, i);
        if (o.absent || o.created != (s.branch == ResidentRowBoundMergeBranch::OnCreate)) continue;
        if (!QV_TRY(program_holds(*s.program, i, values))) return to_host("resident MERGE item program fails on a row");
      }
    }
    return {};
  }

  // Whether a relationship's stored keys equal the row's values for the
  // clause's map, read as the host's match reads them.
  Result<bool> relationship_keys_hold(std::uint32_t rel, const ResidentRowBoundRelationshipCommand& k,
                                      const std::vector<NodeKey>& want) const {
    for (std::size_t j = 0; j < k.keys.size(); ++j) {
      const auto property = q_.property_ids[k.keys[j].property];
      if (!property || !QV_TRY(stored_equals(r_, rel, *property, want[j], true))) return false;
    }
    return true;
  }

  // The rows' walks read far-apart adjacency and relationship rows: a later
  // row's are asked for ahead, a stage a step nearer each row, so that
  // their waits for memory overlap this row's walk.
  void prefetch_walk(const ResidentRowBoundRelationshipCommand& k, std::uint64_t i) const {
    using Walk = ResidentRowBoundRelationshipCommand::Walk;
    constexpr std::uint64_t kAhead = 4;
    const std::uint16_t from = k.walk == Walk::Incoming ? k.end : k.start;
    const auto row_at = [&](std::uint64_t j) -> std::optional<std::uint32_t> {
      if (j >= rows_) return std::nullopt;
      const ResidentMergeOutcome& o = bound(from, j);
      return o.absent ? std::nullopt : o.resident_row;
    };
    const auto far = row_at(i + 3 * kAhead), mid = row_at(i + 2 * kAhead), near = row_at(i + kAhead);
    const graph::GraphSnapshot& g = r_.base();
    for (const bool outgoing : {true, false}) {
      if (k.walk == (outgoing ? Walk::Incoming : Walk::Outgoing)) continue;
      const graph::CsrView csr = (outgoing ? g.outgoing : g.incoming).view();
      if (far && std::uint64_t{*far} + 1 < csr.offsets.size()) __builtin_prefetch(&csr.offsets[*far]);
      if (mid) {
        const auto [neighbors, relationships] = r_.adjacency(outgoing, *mid);
        if (!relationships.empty()) {
          __builtin_prefetch(relationships.data());
          __builtin_prefetch(neighbors.data());
        }
      }
      if (near) {
        const auto relationships = r_.adjacency(outgoing, *near).second;
        for (std::size_t h = 0; h < relationships.size() && h < 8; ++h) {
          const std::uint32_t rel = relationships[h];
          if (rel < g.edge_live.size()) __builtin_prefetch(&g.edge_live[rel]);
          if (rel < g.edge_layers.size()) __builtin_prefetch(&g.edge_layers[rel]);
          if (rel < g.edge_types.size()) __builtin_prefetch(&g.edge_types[rel]);
          if (rel < g.edge_ids.size()) __builtin_prefetch(&g.edge_ids[rel]);
        }
      }
    }
  }

  Result<ResidentMergeOutcome> merge_relationship(std::size_t c, std::uint64_t i) {
    using Walk = ResidentRowBoundRelationshipCommand::Walk;
    const auto& k = q_.commands[c];
    prefetch_walk(k, i);
    const ResidentMergeOutcome& a = bound(k.start, i);
    const ResidentMergeOutcome& b = bound(k.end, i);
    // The pattern's first node, where the host's walk starts, and the other.
    const ResidentMergeOutcome& from = k.walk == Walk::Incoming ? b : a;
    const ResidentMergeOutcome& to = k.walk == Walk::Incoming ? a : b;
    // Without a direction the host meets a loop once.
    const bool loop = k.walk == Walk::Undirected && a.identity == b.identity;
    // A null key equals nothing: a MATCH's step drops the row, a MERGE
    // fails on the host.
    if (!QV_TRY(clause_keys(c, i, want_))) {
      if (k.matches_only) return ResidentMergeOutcome{true, false, std::nullopt, 0};
      return to_host("resident MERGE key is null");
    }
    const std::vector<NodeKey>& want = want_;
    std::optional<ResidentMergeOutcome> found;
    found_edges_.clear();
    // The first match binds the row; with several_, every later one binds
    // a row of its own, in the host's order.
    const auto take = [&](ResidentMergeOutcome o) -> Result<void> {
      if (found && !several_) return to_host("resident MERGE matched more than one relationship");
      if (!found) found = o;
      found_edges_.push_back(Hop{o.resident_row, o.identity});
      return {};
    };
    const std::vector<std::uint64_t>& types = walk_types_[c];
    // The host walks the first node's relationships of the type and reads
    // each with its other end, whichever node that is.
    const auto walk = [&](bool outgoing) -> Result<void> {
      const auto [neighbors, relationships] = r_.adjacency(outgoing, *from.resident_row);
      for (std::size_t n = 0; n < relationships.size(); ++n) {
        const std::uint32_t rel = relationships[n];
        // A loop is met as it leaves, not again as it arrives.
        if (loop && !outgoing && neighbors[n] == *from.resident_row) continue;
        if (!r_.edge_is_visible(rel, types, q_.read_layers)) continue;
        // The host reads a relationship whose keys hold, with its other end.
        if (!QV_TRY(relationship_keys_hold(rel, k, want))) continue;
        reads_.push_back(read_key(types::EntityKind::Relationship, rel));
        reads_.push_back(read_key(types::EntityKind::Node, neighbors[n]));
        if (!to.resident_row || neighbors[n] != *to.resident_row) continue;
        const auto id = QV_TRY(r_.mutation_target_id(kRelationshipSide, rel));
        if (!id) return types::fail(ErrorCode::Internal, "resident MERGE relationship has no identity");
        QV_CHECK(take(ResidentMergeOutcome{false, false, rel, id->second}));
      }
      return {};
    };
    if (from.resident_row && !types.empty()) {
      if (k.walk != Walk::Incoming) QV_CHECK(walk(true));
      if (k.walk != Walk::Outgoing) QV_CHECK(walk(false));
    }
    // A MATCH step precedes every write, so the statement made nothing it
    // could meet; none matched drops the row.
    if (k.matches_only) {
      if (!found) return ResidentMergeOutcome{true, false, std::nullopt, 0};
      if (k.walk == Walk::Undirected && found_edges_.size() > 1)
        std::sort(found_edges_.begin(), found_edges_.end(),
                  [](const Hop& x, const Hop& y) { return x.identity < y.identity; });
      return ResidentMergeOutcome{false, false, found_edges_.front().row, found_edges_.front().identity};
    }
    const auto local = [&](std::uint64_t source, std::uint64_t target) -> Result<void> {
      auto it = local_edges_.find(EdgeKey{source, target, k.relationship_type});
      if (it == local_edges_.end()) return {};
      for (const LocalEdge& e : it->second) {
        if (!has_keys(e.keys, k.keys, want)) continue;
        QV_CHECK(take(ResidentMergeOutcome{false, false, std::nullopt, e.identity}));
      }
      return {};
    };
    QV_CHECK(local(a.identity, b.identity));
    if (k.walk == Walk::Undirected && !loop) QV_CHECK(local(b.identity, a.identity));
    const EdgeKey key{a.identity, b.identity, k.relationship_type};
    // Without a direction the host meets the relationships either way round
    // by identity, ascending (the statement's own come last, as they are
    // the newest); the walk met the outgoing ones before the incoming.
    if (k.walk == Walk::Undirected && found_edges_.size() > 1) {
      std::sort(found_edges_.begin(), found_edges_.end(),
                [](const Hop& x, const Hop& y) { return x.identity < y.identity; });
      found = ResidentMergeOutcome{false, false, found_edges_.front().row, found_edges_.front().identity};
    }
    if (found) return *found;
    const std::uint64_t identity = q_.relationship_id_origin + next_edge_++;
    if (identity < q_.relationship_id_origin || identity == UINT64_MAX)
      return types::fail(ErrorCode::ResultBudgetExceeded, "CPU bound relationship ID overflows u64");
    if (r_.edge_rows.row(identity))
      return types::fail(ErrorCode::TransactionConflict, "CPU bound relationship identity already exists");
    remember_edge(k, want, identity, key.source, key.target);
    return ResidentMergeOutcome{false, true, std::nullopt, identity};
  }

  // What node slot `slot` stands for on row i while the path of clauses
  // from `first` is walked: the path's own node as the walk bound it, or
  // what an earlier clause bound.
  Hop node_of(std::uint16_t slot, std::size_t first, std::uint64_t i) const {
    if (slot >= first) return path_nodes_[slot - first];
    const ResidentMergeOutcome& o = bound(slot, i);
    return Hop{o.resident_row, o.identity};
  }

  // Whether image row `d` is a node path node `c` asks for: visible, with
  // its labels (stored, or given by an earlier clause's label item), each
  // key holding the row's value.
  Result<bool> stored_node_fits(std::size_t c, std::uint32_t d, const std::vector<NodeKey>& want) const {
    const NodeLookup& l = lookups_[c];
    if (l.unknown_key || !QV_TRY(visible(c, d))) return false;
    for (std::size_t j = 0; j < l.keys.size(); ++j)
      if (!QV_TRY(stored_equals(r_, d, l.keys[j], want[j]))) return false;
    return true;
  }

  // The same for the node of identity `node`, stored or created by the
  // statement; its image row, if any, in `row`.
  Result<bool> node_fits(std::size_t c, std::uint64_t node, const std::vector<NodeKey>& want,
                         std::optional<std::uint32_t>& row) const {
    if (auto local = local_node_at_.find(node); local != local_node_at_.end()) {
      const LocalNode& n = local_nodes_[local->second];
      return subset(q_.commands[c].labels, n.labels) && has_keys(n.keys, q_.commands[c].keys, want);
    }
    row = r_.node_rows.row(node);
    return row && QV_TRY(stored_node_fits(c, *row, want));
  }

  // Clauses [first, last) of one path on row i, as the host's MERGE of the
  // whole pattern: a depth-first walk from the pattern's first node, step
  // by step in written order, never taking a relationship twice, testing
  // the nodes the path binds itself where it meets them, reading what the
  // host reads. One path matched binds every node and relationship of it;
  // none creates them all, in written order (a node before the
  // relationship ending at it); more than one is the host's.
  Result<void> merge_path(std::size_t first, std::size_t last, std::uint64_t i) {
    using Walk = ResidentRowBoundRelationshipCommand::Walk;
    const std::size_t n = last - first;
    path_want_.resize(n);
    path_nodes_.assign(n, Hop{});
    path_steps_.clear();
    for (std::size_t s = 0; s < n; ++s) {
      const auto& k = q_.commands[first + s];
      if (!QV_TRY(clause_keys(first + s, i, path_want_[s]))) {
        if (!k.matches_only) return to_host("resident MERGE key is null");
        // A MATCH's step with a null key holds no path.
        for (std::size_t d = first; d < last; ++d) outcomes_[d * rows_ + i] = ResidentMergeOutcome{true, false, {}, 0};
        return {};
      }
      if (k.kind != CommandKind::MergeRelationship) continue;
      path_steps_.push_back(first + s);
      if (k.walk == Walk::Undirected && k.start < first && k.end < first &&
          bound(k.start, i).identity == bound(k.end, i).identity)
        return to_host("resident MERGE undirected relationship joins a node to itself");
    }
    path_.clear();
    path_found_.clear();
    paths_met_.clear();
    std::size_t found = 0;
    if (opening_[first]) {
      // The pattern's first node is the path's own: the walk starts at
      // each of its candidates in turn, as the host's does.
      QV_CHECK(node_candidates(first, i, path_want_[0], start_nodes_));
      for (std::size_t n = 0; n < start_nodes_.size() && found < most_paths(); ++n) {
        path_nodes_[0] = start_nodes_[n];
        QV_CHECK(walk_path(first, 0, i, found));
      }
    } else {
      QV_CHECK(walk_path(first, 0, i, found));
    }
    if (found > 1) {
      const bool undirected = std::any_of(path_steps_.begin(), path_steps_.end(),
                                          [&](std::size_t c) { return q_.commands[c].walk == Walk::Undirected; });
      // A MATCH's one step meets its paths as the host does, either way
      // round, and they sort into path order all the same.
      if (!several_paths_ || (undirected && !(q_.commands[first].matches_only && path_steps_.size() == 1)))
        return to_host("resident MERGE matched more than one path");
      return bind_paths(first, last, i);
    }
    // A MATCH's path creates nothing: none found drops the row.
    if (found == 0 && q_.commands[first].matches_only) {
      for (std::size_t c = first; c < last; ++c) outcomes_[c * rows_ + i] = ResidentMergeOutcome{true, false, {}, 0};
      return {};
    }
    std::size_t step = 0;
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t c = first + s;
      const auto& k = q_.commands[c];
      ResidentMergeOutcome& o = outcomes_[c * rows_ + i];
      const bool relationship = k.kind == CommandKind::MergeRelationship;
      if (found == 1) {
        const Hop& hop = relationship ? path_found_[step++] : nodes_found_[s];
        o = ResidentMergeOutcome{false, false, hop.row, hop.identity};
        continue;
      }
      if (!relationship) {
        const std::uint64_t identity = q_.node_id_origin + next_node_++;
        if (identity < q_.node_id_origin || identity == UINT64_MAX)
          return types::fail(ErrorCode::ResultBudgetExceeded, "CPU bound node MERGE identity overflows u64");
        if (r_.node_rows.row(identity))
          return types::fail(ErrorCode::TransactionConflict, "CPU bound node MERGE identity already exists");
        remember_node(k, path_want_[s], identity);
        o = ResidentMergeOutcome{false, true, std::nullopt, identity};
        continue;
      }
      const std::uint64_t identity = q_.relationship_id_origin + next_edge_++;
      if (identity < q_.relationship_id_origin || identity == UINT64_MAX)
        return types::fail(ErrorCode::ResultBudgetExceeded, "CPU bound relationship ID overflows u64");
      if (r_.edge_rows.row(identity))
        return types::fail(ErrorCode::TransactionConflict, "CPU bound relationship identity already exists");
      // Its ends are bound by now: a path's node is created before it.
      remember_edge(k, path_want_[s], identity, bound(k.start, i).identity, bound(k.end, i).identity);
      o = ResidentMergeOutcome{false, true, std::nullopt, identity};
    }
    return {};
  }

  // Relationship step s of the path and the ones after it; `found` counts
  // the whole paths met, and the walk stops at the second (the host's then).
  Result<void> walk_path(std::size_t first, std::size_t s, std::uint64_t i, std::size_t& found) {
    using Walk = ResidentRowBoundRelationshipCommand::Walk;
    if (found >= most_paths()) return {};
    if (s == path_steps_.size()) {
      if (++found == 1) {
        path_found_ = path_;
        nodes_found_ = path_nodes_;
      }
      if (several_paths_) paths_met_.push_back(PathMet{path_, path_nodes_});
      return {};
    }
    if (cancel_.is_cancelled()) return types::fail(backend_cancelled());
    const std::size_t c = path_steps_[s];
    const auto& k = q_.commands[c];
    const std::vector<NodeKey>& want = path_want_[c - first];
    const std::uint16_t to_slot = k.walk == Walk::Incoming ? k.start : k.end;
    const Hop from = node_of(k.walk == Walk::Incoming ? k.end : k.start, first, i);
    // The path's own node, bound where the walk meets one that fits.
    const bool open = to_slot >= first;
    const Hop to = open ? Hop{} : node_of(to_slot, first, i);
    const std::vector<NodeKey>* to_want = open ? &path_want_[to_slot - first] : nullptr;
    const auto taken = [&](std::uint64_t identity) {
      return std::any_of(path_.begin(), path_.end(), [&](const Hop& h) { return h.identity == identity; });
    };
    const auto take = [&](Hop relationship, Hop node) -> Result<void> {
      path_.push_back(relationship);
      if (open) path_nodes_[to_slot - first] = node;
      Result<void> next = walk_path(first, s + 1, i, found);
      path_.pop_back();
      return next;
    };
    const std::vector<std::uint64_t>& types = walk_types_[c];
    const auto walk = [&](bool outgoing) -> Result<void> {
      const auto [neighbors, relationships] = r_.adjacency(outgoing, *from.row);
      for (std::size_t h = 0; h < relationships.size() && found < most_paths(); ++h) {
        const std::uint32_t rel = relationships[h];
        // An undirected step meets a loop once, as it leaves.
        if (!outgoing && k.walk == Walk::Undirected && neighbors[h] == *from.row) continue;
        if (!r_.edge_is_visible(rel, types, q_.read_layers)) continue;
        const auto id = QV_TRY(r_.mutation_target_id(kRelationshipSide, rel));
        if (!id) return types::fail(ErrorCode::Internal, "resident MERGE relationship has no identity");
        // A relationship the path holds already is not met again.
        if (taken(id->second)) continue;
        if (!QV_TRY(relationship_keys_hold(rel, k, want))) continue;
        reads_.push_back(read_key(types::EntityKind::Relationship, rel));
        reads_.push_back(read_key(types::EntityKind::Node, neighbors[h]));
        if (open) {
          if (!QV_TRY(stored_node_fits(to_slot, neighbors[h], *to_want))) continue;
          const auto node = QV_TRY(r_.mutation_target_id(0, neighbors[h]));
          if (!node) return types::fail(ErrorCode::Internal, "CPU bound node MERGE candidate lost its identity");
          QV_CHECK(take(Hop{rel, id->second}, Hop{neighbors[h], node->second}));
          continue;
        }
        if (!to.row || neighbors[h] != *to.row) continue;
        QV_CHECK(take(Hop{rel, id->second}, Hop{}));
      }
      return {};
    };
    if (from.row && !types.empty()) {
      if (k.walk != Walk::Incoming) QV_CHECK(walk(true));
      if (k.walk != Walk::Outgoing) QV_CHECK(walk(false));
    }
    // A MATCH step precedes every write: the statement made nothing yet.
    if (k.matches_only) return {};
    if (open) {
      // The relationships the statement created at the node, either end
      // as the walk asks, each met once.
      auto it = incident_.find(IncidentKey{from.identity, k.relationship_type});
      if (it == incident_.end()) return {};
      for (std::size_t e = 0; e < it->second.size() && found < most_paths(); ++e) {
        const auto& [key, index] = it->second[e];
        const LocalEdge& edge = local_edges_.find(key)->second[index];
        const bool leaves = edge.source == from.identity, arrives = edge.target == from.identity;
        const bool met = k.walk == Walk::Outgoing ? leaves : k.walk == Walk::Incoming ? arrives : leaves || arrives;
        if (!met || taken(edge.identity) || !has_keys(edge.keys, k.keys, want)) continue;
        const std::uint64_t other =
            k.walk == Walk::Incoming || (k.walk == Walk::Undirected && !leaves) ? edge.source : edge.target;
        std::optional<std::uint32_t> row;
        if (!QV_TRY(node_fits(to_slot, other, *to_want, row))) continue;
        QV_CHECK(take(Hop{std::nullopt, edge.identity}, Hop{row, other}));
      }
      return {};
    }
    const auto local = [&](std::uint64_t source, std::uint64_t target) -> Result<void> {
      auto it = local_edges_.find(EdgeKey{source, target, k.relationship_type});
      if (it == local_edges_.end()) return {};
      for (std::size_t e = 0; e < it->second.size() && found < most_paths(); ++e) {
        const LocalEdge& edge = it->second[e];
        if (taken(edge.identity) || !has_keys(edge.keys, k.keys, want)) continue;
        QV_CHECK(take(Hop{std::nullopt, edge.identity}, Hop{}));
      }
      return {};
    };
    const std::uint64_t start = node_of(k.start, first, i).identity, end = node_of(k.end, first, i).identity;
    QV_CHECK(local(start, end));
    // A loop the statement created is met once.
    if (k.walk == Walk::Undirected && start != end) QV_CHECK(local(end, start));
    return {};
  }

  // Without several_paths_ the walk stops at the second path, which the
  // host answers.
  std::size_t most_paths() const { return several_paths_ ? SIZE_MAX : 2; }

  // Every path the walk met on row i: each binds a row, in path order (its
  // nodes' identities in the pattern's order, then its relationships'), as
  // the host orders its matches; the first one binds row i itself.
  Result<void> bind_paths(std::size_t first, std::size_t last, std::uint64_t i) {
    using Walk = ResidentRowBoundRelationshipCommand::Walk;
    const auto identity_of = [&](const PathMet& p, std::uint16_t slot) {
      return slot >= first ? p.nodes[slot - first].identity : bound(slot, i).identity;
    };
    // The pattern's nodes left to right: each step walks from its left node.
    const auto key_of = [&](const PathMet& p) {
      std::vector<std::uint64_t> key;
      key.reserve(2 * path_steps_.size() + 1);
      for (std::size_t s = 0; s < path_steps_.size(); ++s) {
        const auto& k = q_.commands[path_steps_[s]];
        const bool incoming = k.walk == Walk::Incoming;
        if (s == 0) key.push_back(identity_of(p, incoming ? k.end : k.start));
        key.push_back(identity_of(p, incoming ? k.start : k.end));
      }
      for (const Hop& h : p.relationships) key.push_back(h.identity);
      return key;
    };
    std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>> order;
    order.reserve(paths_met_.size());
    for (std::size_t p = 0; p < paths_met_.size(); ++p) order.emplace_back(key_of(paths_met_[p]), p);
    std::sort(order.begin(), order.end());
    const auto outcomes_of = [&](const PathMet& p) {
      std::vector<ResidentMergeOutcome> out;
      out.reserve(last - first);
      std::size_t step = 0;
      for (std::size_t c = first; c < last; ++c) {
        const Hop& hop =
            q_.commands[c].kind == CommandKind::MergeRelationship ? p.relationships[step++] : p.nodes[c - first];
        out.push_back(ResidentMergeOutcome{false, false, hop.row, hop.identity});
      }
      return out;
    };
    for (std::size_t n = 0; n < order.size(); ++n) {
      auto own = outcomes_of(paths_met_[order[n].second]);
      if (n == 0) {
        for (std::size_t c = first; c < last; ++c) outcomes_[c * rows_ + i] = own[c - first];
      } else {
        more_paths_.emplace_back(i, std::move(own));
      }
    }
    return {};
  }

  struct PathMet {
    std::vector<Hop> relationships, nodes;
  };
  std::vector<PathMet> paths_met_;               // with several_paths_, every path of the row
  std::vector<std::vector<NodeKey>> path_want_;  // per clause of the path
  std::vector<std::size_t> path_steps_;          // its relationship clauses
  std::vector<Hop> path_, path_found_;           // relationships, per step
  std::vector<Hop> path_nodes_, nodes_found_;    // its own nodes, per clause
  std::vector<Hop> start_nodes_;                 // its first node's candidates
};

}  // namespace

Result<ResidentMergeResult> execute_cpu_merge(const CpuBackend& backend, const ResidentMergeRequest& q,
                                              const types::CancellationToken& cancel) {
  const CpuWriteImage image = QV_TRY(cpu_write_image(backend, q, "MERGE", cancel, [&](const ResidentReference& r) {
    return q.scratch_bytes(r.node_count, r.edge_count);
  }));
  Run run(q, *image.resident, cancel);
  return run.execute();
}

}  // namespace qv::execution
