#pragma once
// MERGE record tests' helpers: a request's common frame and obligations, the
// reads and receipts a backend's outcomes imply for clauses without items
// (each stored entity they bind read, nothing else), and a table case's
// verdict, alone or over a table of request rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_answer.h"

namespace qv::execution::merge_test {

// Obligations numbered as the compiler numbers them: the selection's, then
// each command's select and effect followed by its property and label items'
// apply and effect, then the read set's and the output's.
inline void number(ResidentMergeRequest& q) {
  using Kind = ResidentObligationKind;
  using Scope = ResidentObligationScope;
  std::uint64_t id = 1;
  q.selection_obligation = {id++, Kind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  for (std::uint16_t c = 0; c < q.commands.size(); ++c) {
    q.commands[c].select_obligation = {id++, Kind::MutationSelect, Scope::of(Scope::Kind::MutationCommand, c)};
    q.commands[c].effect_obligation = {id++, Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, c)};
    const auto item = [&](auto& s) {
      if (s.trigger != c) return;
      s.apply = {id++, Kind::MutationRhs, Scope::of(Scope::Kind::MutationCommand, c)};
      s.effect = {id++, Kind::MutationEffect, Scope::of(Scope::Kind::MutationCommand, c)};
    };
    for (auto& s : q.property_sets) item(s);
    for (auto& s : q.label_sets) item(s);
  }
  q.read_set_obligation = {id++, Kind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  q.output_obligation = {id++, Kind::Expression, Scope::of(Scope::Kind::PatternFinal)};
}

// What the requests here share besides their rows, names and commands:
// execution {1, 2}, one entity slot per command, node ids from 10,
// relationship ids from 20, one read layer, numbered obligations.
inline void frame(ResidentMergeRequest& q) {
  q.execution = {1, 2};
  q.entity_slots = static_cast<std::uint16_t>(q.commands.size());
  q.node_id_origin = 10;
  q.relationship_id_origin = 20;
  q.read_layers = 1;
  number(q);
}

// A node clause of one label, keyed by one input key as property 0.
inline ResidentRowBoundRelationshipCommand keyed_node(ResidentRowBoundRelationshipCommand::Kind kind,
                                                      std::uint16_t slot, std::uint16_t label, std::uint16_t key) {
  ResidentRowBoundRelationshipCommand c;
  c.kind = kind;
  c.slot = slot;
  c.labels = {label};
  c.keys = {{ResidentRowCreateValueInput::of_input(key), 0}};
  return c;
}

// A relationship MERGE from the node of slot `start` to that of `end`.
inline ResidentRowBoundRelationshipCommand merge_between(std::uint16_t slot, std::uint16_t start, std::uint16_t end) {
  ResidentRowBoundRelationshipCommand e;
  e.kind = ResidentRowBoundRelationshipCommand::Kind::MergeRelationship;
  e.slot = slot;
  e.start = start;
  e.end = end;
  return e;
}

// `commands` over two rows holding 1 and 2 under input key "a" (node
// clauses keyed by it as `keyed_node` makes them; labels A and B, property
// k, relationship type T), with the candidate `limits` (empty: none),
// sealed over an image of 8 node and 4 relationship rows.
inline ResidentMergeRequest over_two_rows(std::vector<ResidentRowBoundRelationshipCommand> commands,
                                          std::vector<std::uint64_t> limits) {
  ResidentMergeRequest q;
  q.input_keys = {"a"};
  for (std::int64_t i : {1, 2}) {
    q.inputs.add(0, types::ScalarValue::integer(i));
    q.inputs.end_row();
  }
  q.property_names = {"k"};
  q.property_ids = {types::PropertyId{1}};
  q.label_names = {"A", "B"};
  q.label_ids = {types::LabelId{1}, types::LabelId{2}};
  q.relationship_type_names = {"T"};
  q.relationship_type_ids = {types::RelationshipTypeId{1}};
  q.commands = std::move(commands);
  q.candidate_limits = std::move(limits);
  frame(q);
  q.capacities.node_domain = 8;
  q.capacities.relationship_domain = 4;
  EXPECT_TRUE(q.seal());
  return q;
}

// The reads of a result that read each stored entity its outcomes bind and
// nothing else; the count.
inline std::uint64_t stored_reads(ResidentMergeResult& r, const ResidentMergeRequest& q) {
  const std::uint64_t rows = r.lineage.empty() ? q.inputs.size() : r.lineage.size();
  r.read_dependencies.clear();
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const auto kind = q.commands[c].kind;
    const bool joins = kind == ResidentRowBoundRelationshipCommand::Kind::MergeRelationship ||
                       kind == ResidentRowBoundRelationshipCommand::Kind::CreateRelationship;
    for (std::uint64_t i = 0; i < rows && c * rows + i < r.outcomes.size(); ++i) {
      const ResidentMergeOutcome& o = r.outcomes[c * rows + i];
      if (o.absent || o.created || !o.resident_row) continue;
      r.read_dependencies.push_back(
          {joins ? types::EntityKind::Relationship : types::EntityKind::Node, *o.resident_row});
    }
  }
  std::sort(r.read_dependencies.begin(), r.read_dependencies.end());
  r.read_dependencies.erase(std::unique(r.read_dependencies.begin(), r.read_dependencies.end()),
                            r.read_dependencies.end());
  return r.read_dependencies.size();
}

inline void receipt(ResidentMergeResult& r, const ResidentMergeRequest& q) {
  const std::uint64_t inputs = q.inputs.size();
  const std::uint64_t rows = r.lineage.empty() ? inputs : r.lineage.size();
  r.receipts.clear();
  const auto add = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    r.receipts.push_back({q.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  };
  add(q.selection_obligation, inputs, rows);
  // A clause meets the rows no MATCH dropped before it.
  std::vector<bool> dropped(rows, false);
  std::uint64_t alive = rows;
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const std::uint64_t met = alive;
    std::uint64_t created = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
      const ResidentMergeOutcome& o = r.outcomes[c * rows + i];
      created += o.created ? 1 : 0;
      if (o.absent && !dropped[i]) {
        dropped[i] = true;
        --alive;
      }
    }
    add(q.commands[c].select_obligation, met, alive - created);
    add(q.commands[c].effect_obligation, met, created);
  }
  const std::uint64_t reads = stored_reads(r, q);
  add(q.read_set_obligation, reads, reads);
  add(q.output_obligation, rows, alive);
}

// A check against a table case: no `error` means the check accepts; otherwise
// it refuses with `code` and exactly that message.
template <class R>
void expect_verdict(const R& checked, types::ErrorCode code, const char* error) {
  if (!error) {
    EXPECT_TRUE(checked) << checked.error().message();
    return;
  }
  if (checked) {
    ADD_FAILURE() << "accepted; expected: " << error;
    return;
  }
  EXPECT_EQ(checked.error().code(), code);
  EXPECT_EQ(checked.error().message(), error);
}

// A table of request rules: each case's `change` edits a fresh request from
// `make`; the sealed request must validate, or be refused as an admission
// failure with exactly the case's `error`.
template <class Cases, class Make>
void expect_rules(const Cases& cases, Make make) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = make();
    c.change(q);
    ASSERT_TRUE(q.seal());
    expect_verdict(q.validate(), types::ErrorCode::GpuAdmissionFailure, c.error);
  }
}

// One run held on both roads to publication: the replay of its outcomes,
// and its outcomes said as the body's payload and checked there. Both give
// one verdict: both accept (no `error`), or both refuse with exactly
// `error`.
inline void expect_both_roads(const ResidentMergeRequest& q, const ResidentMergeResult& r, std::uint64_t node_rows,
                              std::uint64_t edge_rows, const char* error) {
  {
    SCOPED_TRACE("the replay");
    expect_verdict(
        ResidentMergeResult::validate_for_publication(r, q, ResidentMutationBackend::Cpu, node_rows, edge_rows),
        types::ErrorCode::CorruptStorage, error);
  }
  SCOPED_TRACE("the payload");
  auto said = bound_merge::say_merge_payload(q, r);
  ASSERT_TRUE(said) << said.error().message();
  expect_verdict(bound_merge::check_merge_payload(q, std::move(*said), node_rows, edge_rows, false, {}, nullptr,
                                                  nullptr, ResidentMutationBackend::Cpu),
                 types::ErrorCode::CorruptStorage, error);
}

// A backend's run of `q` without its payload: the outcomes the tables
// compare.
inline types::Result<ResidentMergeResult> run_merge(const ExecutionBackend& backend, const ResidentMergeRequest& q,
                                                    const types::CancellationToken& cancel) {
  auto answer = backend.execute_merge(q, ResidentMergeAsk{}, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->result);
}

// A Metal result against the CPU reference's for one request: the same
// outcomes, lineage, reads and receipts (the reference's, completed on the
// device), and both publication checks accept it: the replay and the
// check of the answer said as the body's payload. `c` names the table case.
inline void expect_device_result_is_the_references(const ResidentMergeResult& device, const ResidentMergeResult& host,
                                                   const ResidentMergeRequest& q, std::uint64_t node_count,
                                                   std::uint64_t edge_count, std::size_t c) {
  EXPECT_EQ(device.completion, ResidentDeviceCompletion::Metal) << c;
  EXPECT_EQ(device.outcomes, host.outcomes) << c;
  EXPECT_EQ(device.lineage, host.lineage) << c;
  EXPECT_EQ(device.read_dependencies, host.read_dependencies) << c;
  ASSERT_EQ(device.receipts.size(), host.receipts.size()) << c;
  for (std::size_t r = 0; r < host.receipts.size(); ++r) {
    auto expected = host.receipts[r];
    expected.completion = ResidentDeviceCompletion::Metal;
    EXPECT_EQ(device.receipts[r], expected) << c << " receipt " << r;
  }
  {
    const auto replayed = ResidentMergeResult::validate_for_publication(device, q, ResidentMutationBackend::Metal,
                                                                        node_count, edge_count);
    EXPECT_TRUE(replayed) << c << ": " << replayed.error().message();
  }
  auto said = bound_merge::say_merge_payload(q, device);
  ASSERT_TRUE(said) << c << ": " << said.error().message();
  const auto payload = bound_merge::check_merge_payload(q, std::move(*said), node_count, edge_count);
  EXPECT_TRUE(payload) << c << ": " << payload.error().message();
}

}  // namespace qv::execution::merge_test
