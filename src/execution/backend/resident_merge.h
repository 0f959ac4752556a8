#pragma once
// MERGE as a resident program: node MERGE clauses and relationship MERGE
// clauses between nodes bound by earlier clauses, with their conditional
// ON CREATE / ON MATCH property SETs, over the rows of an UNWIND. The request
// names what each clause matches by; a backend answers, clause by clause and
// row by row, which entity the row matched or which identity it creates,
// and what it read. A backend never changes the store: the executor
// publishes the outcomes after `validate_for_publication` accepted them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/backend/resident_merge_capacities.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_records.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// A value read from the entity a clause bound on the same row (`x.p =
// m.q`, `MERGE (c:City {name: p.bornIn})`): for a SET item the clause is
// the item's own or an earlier one, and the value is what the statement's
// graph holds when the item is written, as the host reads it then; for a
// key, a node a MATCH clause bound, whose properties no clause writes.
struct ResidentMergeEntitySource {
  std::uint16_t slot = 0;
  std::uint16_t property = 0;  // property slot
  friend bool operator==(const ResidentMergeEntitySource&, const ResidentMergeEntitySource&) = default;
};

// One value a computed key reads: a property of the node a MATCH clause
// bound on the row (no clause writes it), or, without `entity`, the row's
// value of input key `input`.
struct ResidentMergeKeyRead {
  std::optional<ResidentMergeEntitySource> entity;
  std::uint16_t input = 0;
  friend bool operator==(const ResidentMergeKeyRead&, const ResidentMergeKeyRead&) = default;
};

// A key computed on each row (`p.id + 1`, `p.w * 2`): `expression` reads
// its slot s as `reads[s]` and holds literals, unary minus and the binary
// arithmetic operators, evaluated with the host's value rules. A value that
// is not an integer or a string, or an evaluation that fails, leaves the
// statement to the host, which gives its own answer or error.
struct ResidentMergeKeyProgram {
  ResidentQuantifierExpression expression;
  std::vector<ResidentMergeKeyRead> reads;
  friend bool operator==(const ResidentMergeKeyProgram&, const ResidentMergeKeyProgram&) = default;
};

// What one clause does with the rows, as the row programs number it.
struct ResidentRowBoundRelationshipCommand {
  enum class Kind : std::uint8_t {
    NodeMatch = 0,
    MergeNode = 4,
    MergeRelationship = 6,
    PathNode = 7,
    CreateNode = 8,
    CreateRelationship = 9
  };
  Kind kind = Kind::MergeNode;
  // CreateNode and CreateRelationship: one pattern of a CREATE after a
  // MERGE clause (later MERGE clauses meet what it made), each creating on
  // every row the MATCH kept. `keys` holds
  // the properties written (any plain value; a null one is left out, as the
  // host's CREATE leaves it out). A CREATE is one path: its first clause
  // does not continue, every later one does, and a row creates its
  // entities in written order, node before the relationship that reaches
  // it, before the next row creates any (as the host creates a pattern).
  // A relationship joins `start` to `end` as stored, written Outgoing or
  // Incoming (never Undirected), and has no labels.
  // NodeMatch and MergeNode: the labels and the key properties, in written
  // order; every key value is the row's integer or string (a null or other
  // value leaves the statement to the host). A NodeMatch drops the row when
  // no node matches and creates nothing; every NodeMatch precedes the MERGE
  // clauses.
  // PathNode: a node a relationship pattern binds itself (`MERGE
  // (a)-[:T]->(b:L {k: v})` with b unbound), with labels and keys as a
  // MergeNode's (none of either too). It comes right before the
  // relationship clause that ends at it, both in one path: the path's walk
  // tests the node at the relationship's other end, and when no path
  // matches the node is created before its relationship, as the host
  // creates a pattern step by step.
  std::vector<std::uint16_t> labels;
  std::vector<ResidentRowCreateProperty> keys;
  // MergeNode: empty, or one per key: the key's value read, in place of
  // its own (then a null literal), from a property of the node a NodeMatch
  // bound on the row. An integer or a string, as a row's key.
  std::vector<std::optional<ResidentMergeEntitySource>> key_entities;
  // MergeNode, PathNode and MergeRelationship: empty, or one per key: the key's
  // value computed by a program, in place of its own (then a null literal);
  // a key has a program or an entity source, never both.
  std::vector<std::optional<ResidentMergeKeyProgram>> key_programs;
  // MergeRelationship: the type slot and the node slots it joins, from
  // `start` to `end` as stored (and as created), and how the host looks for
  // it: the start's outgoing relationships, the end's incoming ones (the
  // pattern written right to left), or the start's both ways (a pattern
  // without a direction, which matches one stored either way).
  enum class Walk : std::uint8_t { Outgoing = 0, Incoming = 1, Undirected = 2 };
  std::uint16_t relationship_type = 0;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  Walk walk = Walk::Outgoing;
  // The next clause of the path the clause before begins (`MERGE
  // (a)-[:T]->(b)-[:U]->(c)`, one clause per relationship, each from the
  // node where the one before it ends, and one per node the path binds,
  // right before the relationship ending at it). The host matches the whole
  // path at once, no relationship twice, and creates every node and
  // relationship of it, in written order, when no path matches.
  bool continues = false;
  // NodeMatch with labels: its keys are a filter after a scan of the
  // labelled nodes (`MATCH (p:L) WHERE p.k = r.k`: a value of the row is
  // never sought), so the first row that meets the clause reads every
  // visible node with its labels, matched or not, as the host's scan does.
  bool scans_labelled = false;
  // PathNode and MergeRelationship of a MATCH with a relationship step
  // (`MATCH (a)-[:T|U]->(b)`): the step is matched, never created, and a
  // row no step matches is dropped, as a NodeMatch drops it; such clauses
  // precede every write, as NodeMatch clauses do.
  bool matches_only = false;
  // MergeRelationship with `matches_only`: every type slot the step
  // matches, ascending, each once; `relationship_type` is the first.
  std::vector<std::uint16_t> relationship_types;
  std::uint16_t slot = 0;                         // the entity slot the clause binds
  ResidentExecutionObligation select_obligation;  // MutationSelect, MutationCommand(c)
  ResidentExecutionObligation effect_obligation;  // MutationEffect, MutationCommand(c)
  friend bool operator==(const ResidentRowBoundRelationshipCommand&,
                         const ResidentRowBoundRelationshipCommand&) = default;
};

enum class ResidentRowBoundMergeBranch : std::uint8_t { OnCreate = 0, OnMatch = 1 };

// Assign: `x.p = value`, written where it changes the property. MapEntry:
// one entry of `x += {...}`, written and counted whatever the property
// held, after every entry of its item has its name (as the host's map SET).
// Replace: one entry of `x = {...}` or `x = r` (a map the row holds), as a
// map entry, after which every other property the entity holds is removed
// and counted (as the host's replacing SET).
enum class ResidentRowBoundMergePropertyMode : std::uint8_t { Assign = 0, Replace = 1, MapEntry = 2 };

// One property written by a conditional SET item of a clause, on the entity
// the clause binds. `item` is the item's place in its branch's list: items
// keep the statement's order, which decides the order names are declared in
// and which write wins; a map item is one set per entry, sorted by name.
struct ResidentRowBoundMergePropertySet {
  ResidentExecutionObligation apply;   // MutationRhs, MutationCommand(trigger)
  ResidentExecutionObligation effect;  // MutationEffect, MutationCommand(trigger)
  ResidentRowCreateValueInput source;
  std::optional<ResidentMergeEntitySource> entity;  // in place of `source`, then a null literal
  std::uint16_t trigger = 0;                        // the clause
  std::uint16_t property = 0;
  ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnCreate;
  ResidentRowBoundMergePropertyMode mode = ResidentRowBoundMergePropertyMode::Assign;
  std::uint16_t item = 0;
  // An entry of the unwound row's own map (`x = r`, `x += r`), read from
  // input key `source`: a row lacking the key has no such entry, where a
  // written map's entry reading it is a null one.
  bool row_entry = false;
  // In place of `source` (then a null literal): a value computed when the
  // item is written (`e.seen = e.w * 10`), from properties of entities the
  // item's own or an earlier clause bound and the row's values. No item of
  // the statement writes a property it reads, so it reads what the entity
  // was matched or created with.
  std::optional<ResidentMergeKeyProgram> program;
  // In place of `source` and `property` (then a null literal and 0): every
  // property of the entity clause `map_entity` bound on the row (`x = m`,
  // `x += m`), as the statement's graph holds them when the item is
  // written; one set for the whole item, Replace or MapEntry. The clause
  // only matches (a MATCH's node or step), so the image holds the entity.
  std::optional<std::uint16_t> map_entity{};
  friend bool operator==(const ResidentRowBoundMergePropertySet&, const ResidentRowBoundMergePropertySet&) = default;
};

// A conditional `SET x:A:B` of a node clause: the labels in written order.
// No label a clause matches by may be set (it would move later rows'
// matches).
struct ResidentRowBoundMergeLabelSet {
  ResidentExecutionObligation apply;   // MutationRhs, MutationCommand(trigger)
  ResidentExecutionObligation effect;  // MutationEffect, MutationCommand(trigger)
  std::vector<std::uint16_t> labels;
  std::uint16_t trigger = 0;
  std::uint16_t item = 0;
  ResidentRowBoundMergeBranch branch = ResidentRowBoundMergeBranch::OnCreate;
  friend bool operator==(const ResidentRowBoundMergeLabelSet&, const ResidentRowBoundMergeLabelSet&) = default;
};

// A column the statement returns, one value per row no MATCH dropped: the
// entity a clause bound, one of its properties that no SET item of the
// statement writes (so every row reads what the host's RETURN reads), or
// the path a relationship clause names (its two nodes in written order).
// Or the labels of a node clause's node (`labels(n)`, when no item of the
// statement sets a label), or the type of a relationship clause's
// relationship (`type(k)`, by name). Or a count of those rows (`count(*)`,
// or of an entity, never null there): then every column is one, and the
// statement returns one row. Or a node at an end of a relationship
// clause's relationship as stored (`startNode(k)`, `endNode(k).p`): an
// undirected MERGE may bind one stored either way round, row by row. Or a
// value computed once every write is in (`WITH n, n.id + 1 AS v RETURN
// v`), from the bound entities' properties and the row's values (then
// `slot` 0 and no property), where no item writes what it reads.
struct ResidentMergeOutput {
  enum class Endpoint : std::uint8_t { None = 0, Start = 1, End = 2 };
  std::string name;
  std::uint16_t slot = 0;
  std::optional<std::uint16_t> property;
  bool path = false;
  bool count = false;
  bool labels = false;
  bool type = false;
  Endpoint endpoint = Endpoint::None;
  std::optional<ResidentMergeKeyProgram> program{};
  friend bool operator==(const ResidentMergeOutput&, const ResidentMergeOutput&) = default;
};

struct ResidentMergeRequest : ResidentWriteGeneration {
  // One row per input row (one empty row for a statement without UNWIND);
  // keys are slots of `input_keys`.
  ResidentRowMutationInputs inputs;
  std::vector<std::string> input_keys;
  // The list the statement unwinds when the statement writes it (a list
  // literal, split() of literals; resident_merge_values.h): its items are
  // the input rows, each one entry under the one input key, and `validate`
  // evaluates it again and holds the rows to it. None when the rows come
  // bound from a parameter.
  std::optional<ResidentQuantifierExpression> unwound;
  // The first this many clauses are CREATE patterns written before the
  // UNWIND (`CREATE (a) WITH a UNWIND [...] AS s MERGE ...`): the host runs
  // them once, on the statement's one row, so they create on input row 0
  // alone and every later row repeats that row's outcome. 0: every clause
  // runs on every row.
  std::uint16_t once_clauses = 0;
  std::vector<std::string> property_names;
  std::vector<std::optional<types::PropertyId>> property_ids;
  std::vector<std::string> label_names;
  std::vector<std::optional<types::LabelId>> label_ids;
  std::vector<std::string> relationship_type_names;
  std::vector<std::optional<types::RelationshipTypeId>> relationship_type_ids;
  std::vector<ResidentRowBoundRelationshipCommand> commands;    // clause order
  std::vector<ResidentRowBoundMergePropertySet> property_sets;  // by clause, branch and item
  std::vector<ResidentRowBoundMergeLabelSet> label_sets;        // by clause, branch and item
  std::vector<ResidentMergeOutput> outputs;                     // none: the rows have no columns
  ResidentExecutionObligation selection_obligation;             // MutationSelect, Selection
  ResidentExecutionObligation read_set_obligation;              // MutationReadSet, Selection
  ResidentExecutionObligation output_obligation;                // Expression, PatternFinal
  std::uint16_t entity_slots = 0;
  std::uint64_t node_id_origin = 0;
  std::uint64_t relationship_id_origin = 0;
  std::uint8_t read_layers = 0;  // a layer mask, 1 to 7
  types::Layer write_layer = types::Layer::OBSERVED;
  // Per clause, in clause order: at most how many stored entities one row
  // of it can match, counted by the compiler over the graph the request
  // runs on (merge_candidate_limits.h). A result matching more stored
  // entities than that is refused. Empty in a request built without them.
  std::vector<std::uint64_t> candidate_limits;
  // The bounds a run is sized and held by. The compiler sets the two
  // domains (the image's node and relationship rows); `seal` derives the
  // rest and `validate` derives them again.
  ResidentRowBoundRelationshipCapacities capacities;
  ResidentDigest fingerprint{};

  // "quorvanta.resident-row-mutation.bound-relationship-merge.v8" over every
  // field but `fingerprint`; the walks, modes, items, label sets and
  // outputs only when one of them is not what a request of single property
  // items between outgoing walks, returning nothing, has; the unwound list,
  // entity sources (of items and of keys), key programs, paths, scans of
  // labelled nodes, item programs, entity maps, output endpoints and
  // programs and candidate limits only when there are any (and with the
  // limits, the capacities).
  types::Result<ResidentDigest> compute_fingerprint() const;
  // Derives the capacities (kept as they were when they cannot be
  // derived; `validate` then says why), then the fingerprint.
  types::Result<void> seal();
  // Selection; per clause its select and effect, then apply and effect of
  // each of its property sets and then of each of its label sets; read set;
  // output. A clause's receipts count the
  // rows it met (those no MATCH dropped before it).
  std::vector<ResidentExecutionObligation> obligations() const;
  // The first broken rule (GpuAdmissionFailure), or a fingerprint that is
  // not the request's (CorruptStorage).
  types::Result<void> validate() const;
  // 32 bytes per outcome and per read dependency a run may claim.
  types::Result<std::uint64_t> scratch_bytes(std::uint64_t node_rows, std::uint64_t edge_rows) const;
  friend bool operator==(const ResidentMergeRequest&, const ResidentMergeRequest&) = default;
};

// What one row of one clause found: a matched entity (its dense row when
// the image holds it, else a statement-local one named by identity), the
// identity it creates, or nothing when a MATCH of this or an earlier clause
// dropped the row.
struct ResidentMergeOutcome {
  bool absent = false;
  bool created = false;
  std::optional<std::uint32_t> resident_row;
  std::uint64_t identity = 0;
  friend bool operator==(const ResidentMergeOutcome&, const ResidentMergeOutcome&) = default;
};

struct ValidatedResidentMergeResult {
  // Clause-major: outcomes[c * rows + i] is clause c's outcome for row i.
  std::vector<ResidentMergeOutcome> outcomes;
  std::vector<ResidentMutationReadDependency> read_dependencies;  // ascending, each once
  std::uint64_t rows = 0;                                         // work rows
  std::uint64_t output_rows = 0;                                  // rows no MATCH dropped
  // Per work row, the input row it descends from; empty when the work rows
  // are the input rows.
  std::vector<std::uint64_t> lineage;
  std::uint64_t input_row(std::uint64_t i) const { return lineage.empty() ? i : lineage[i]; }
};

struct ResidentMergeResult : ResidentWriteGeneration {
  ResidentDigest request_fingerprint{};
  ResidentDeviceCompletion completion = ResidentDeviceCompletion::CpuReference;
  // Clause-major over the work rows: one per input row, unless a clause
  // matched several entities on a row, which binds each of them on a row
  // of its own, as the host does (only while every clause before it is a
  // MATCH, so no write runs twice). Then `lineage` names each work row's
  // input row, ascending, and the clauses before it repeat their outcome
  // on every row of one input row's descent.
  std::vector<ResidentMergeOutcome> outcomes;
  std::vector<std::uint64_t> lineage;
  std::vector<ResidentMutationReadDependency> read_dependencies;
  std::vector<ResidentExecutionReceipt> receipts;

  static ResidentMergeResult for_request(const ResidentMergeRequest& request, ResidentDeviceCompletion completion);
  // Replays what the request allows: provenance, one receipt per obligation
  // with the counts the outcomes imply, every created identity recomputed
  // (origin plus the creations before it, clause-major; a path's clauses
  // row-major, as the host creates a path row by row), a path's row matched
  // or created whole, matched rows inside
  // the image, a statement-local match naming an identity created earlier
  // by a clause of the same kind, and a sorted read set. The first broken
  // rule is CorruptStorage; nothing of a failed result is used.
  static types::Result<ValidatedResidentMergeResult> validate_for_publication(ResidentMergeResult result,
                                                                              const ResidentMergeRequest& request,
                                                                              ResidentMutationBackend backend,
                                                                              std::uint64_t node_rows,
                                                                              std::uint64_t edge_rows);
};

// A run's receipts against the request's obligations, as publication
// holds them before any count: one per obligation (a missing one named by its
// obligation, an extra one as the final relation's), each the request's
// execution, obligation and `device`.
types::Result<void> check_merge_receipt_order(const ResidentMergeRequest& request,
                                              const std::vector<ResidentExecutionReceipt>& receipts,
                                              ResidentDeviceCompletion device);

// The receipts' counts, as publication holds them with the reference's
// texts, whichever form of the answer they are counted from; the receipts
// are in the request's order (`check_merge_receipt_order`). The source's:
// the request's input rows in and the `work_rows` out (none: the input
// alone). Clause `c`'s, from receipts[at] on (`at` moves past them): the
// clause met `met` rows and matched `matched` of them or created `made`, as
// `for_each_merge_clause_receipt` counts. The final relation's: the work
// rows in and the `alive` rows no MATCH dropped out.
types::Result<void> check_merge_source_receipt(const ResidentMergeRequest& request,
                                               const ResidentExecutionReceipt& receipt,
                                               std::optional<std::uint64_t> work_rows);
types::Result<void> check_merge_clause_receipts(const ResidentMergeRequest& request, std::size_t c, std::uint64_t met,
                                                std::uint64_t matched, std::uint64_t made,
                                                const std::vector<ResidentExecutionReceipt>& receipts, std::size_t& at);
types::Result<void> check_merge_final_receipt(const ResidentExecutionReceipt& receipt, std::uint64_t work_rows,
                                              std::uint64_t alive);

// What a run claims against the bounds the request was sized by (a request
// without bounds, scratch 0, is held to none): `nodes` and `relationships`
// created; per clause, the rows it `matched` and `made` (those its ON MATCH
// and ON CREATE items fire on); the `alive` final rows. CorruptStorage with
// the replay's text.
types::Result<void> check_merge_capacities(const ResidentMergeRequest& request, std::uint64_t nodes,
                                           std::uint64_t relationships, std::span<const std::uint64_t> matched,
                                           std::span<const std::uint64_t> made, std::uint64_t alive);

// A clause of `kind` creating `identity`: where it is u64's last (no
// identity is, so that the next one exists), the text publication refuses
// it with; else null.
const char* merge_created_identity_overflow(ResidentRowBoundRelationshipCommand::Kind kind, std::uint64_t identity);

// Two matches `a` then `b` that clause `c` (not of a path) binds for one
// input row, on work rows of their own, as publication holds them: only
// MATCHes before the clause, neither a creation, not one match twice, and in
// the host's order (a node's: the image's rows ascending, then the
// statement's nodes; an undirected relationship's by identity).
// CorruptStorage with the clause's text.
types::Result<void> check_merge_split_matches(const ResidentMergeRequest& request, std::size_t c,
                                              const ResidentMergeOutcome& a, const ResidentMergeOutcome& b);

// Node MERGE `c` (a clause alone, not of a path) over its rows in order,
// absent ones skipped: where it is static (literal keys alone, rows seeing
// what earlier rows made), it creates on its first row or on none and every
// later row binds what it made. CorruptStorage with the replay's text.
types::Result<void> check_merge_static_node_rows(const ResidentMergeRequest& request, std::size_t c,
                                                 std::span<const ResidentMergeOutcome> outcomes);

// Clause `c`'s receipts as the reference counts them, in its order: the
// clause met `met` rows and matched `matched` of them or created `made`; a
// SET item it triggers applies on, and takes effect over, its branch's rows.
template <class Receipt>
void for_each_merge_clause_receipt(const ResidentMergeRequest& q, std::size_t c, std::uint64_t met,
                                   std::uint64_t matched, std::uint64_t made, Receipt&& receipt) {
  receipt(q.commands[c].select_obligation, met, matched);
  receipt(q.commands[c].effect_obligation, met, made);
  const auto sets = [&](const auto& list) {
    for (const auto& s : list) {
      if (s.trigger != c) continue;
      const std::uint64_t taken = s.branch == ResidentRowBoundMergeBranch::OnCreate ? made : matched;
      receipt(s.apply, met, taken);
      receipt(s.effect, taken, taken);
    }
  };
  sets(q.property_sets);
  sets(q.label_sets);
}

}  // namespace qv::execution
