#pragma once
// The device's reads, lineage stages, final rows and columns, said through
// its packets, against the CPU reference's payload: one read, lineage
// entry, work row, candidate, entity and column for another.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/merge_final_rows.h"

namespace qv::gpu::merge_test {

inline void expect_final_rows_are_the_references(const tensor::MetalDevice& metal,
                                                 const execution::ResidentMergeResult& device,
                                                 const execution::ResidentMergeResult& host,
                                                 const execution::ResidentMergeRequest& q, std::uint64_t node_count,
                                                 std::uint64_t edge_count, std::size_t c) {
  namespace bm = execution::bound_merge;
  const auto lifted = bm::lift(q, bm::Sealing::Skip, bm::Rows::AsInputs);
  ASSERT_TRUE(lifted) << c << ": " << lifted.error().message();
  const auto reference = bm::lift_merge_result(q, *lifted, host);
  ASSERT_TRUE(reference) << c << ": " << reference.error().message();
  const auto said = metal_merge_final_answer(metal, execution::DeviceMemoryGovernor(UINT64_MAX, 0), q, device,
                                             node_count, edge_count);
  ASSERT_TRUE(said) << c << ": " << said.error().message();
  ASSERT_EQ(said->reads.size(), reference->read_dependencies.size()) << c;
  for (std::size_t r = 0; r < said->reads.size(); ++r) {
    EXPECT_EQ(said->reads[r].kind, reference->read_dependencies[r].kind) << c << " read " << r;
    EXPECT_EQ(said->reads[r].row, reference->read_dependencies[r].row) << c << " read " << r;
  }
  EXPECT_EQ(said->node_lineage, reference->node_lineage) << c;
  EXPECT_EQ(said->relationship_lineage, reference->relationship_lineage) << c;
  EXPECT_EQ(said->rows.work_rows, reference->work_rows) << c;
  EXPECT_EQ(said->rows.candidates, reference->candidates) << c;
  EXPECT_EQ(said->rows.entities, reference->entities) << c;
  if (said->columns) {
    EXPECT_EQ(*said->columns, reference->columns) << c;
  } else {
    // Only a value no word says keeps the columns out of the packet.
    bool unsayable = false;
    for (const auto& column : reference->columns)
      if (const auto* v = std::get_if<execution::bound_merge::ResidentRowBoundScalarsColumn>(&column))
        for (const auto& value : v->values) unsayable = unsayable || !merge_value_has_words(value);
    EXPECT_TRUE(unsayable) << c;
  }
}

// The device's payload names its own road, in the payload and in each
// receipt: the same payload named as the reference's, to compare the rest.
inline execution::bound_merge::ResidentRowBoundRelationshipMergeResult on_the_reference_road(
    execution::bound_merge::ResidentRowBoundRelationshipMergeResult said) {
  EXPECT_EQ(said.completion, execution::ResidentDeviceCompletion::Metal);
  said.completion = execution::ResidentDeviceCompletion::CpuReference;
  for (auto& r : said.receipts) {
    EXPECT_EQ(r.completion, execution::ResidentDeviceCompletion::Metal);
    r.completion = execution::ResidentDeviceCompletion::CpuReference;
  }
  return said;
}

// The payload each backend hands on across the seam when asked for it: the
// CPU reference's (its outcomes lifted once) and the device's (its packets
// decoded, intents and conditional actions included) are one payload, and
// the payload's check accepts it as given.
inline void expect_payload_is_the_references(
    const tensor::MetalDevice& metal, const execution::ExecutionBackend& cpu,
    const execution::ResidentMergeResult& device, const execution::ResidentMergeRequest& q,
    const execution::ResidentReference& reference, std::size_t c,
    std::span<const execution::bound_merge::ResidentMergeDelete> deletes = {}) {
  namespace bm = execution::bound_merge;
  const auto host = cpu.execute_merge(q, execution::ResidentMergeAsk{true, false, {deletes.begin(), deletes.end()}},
                                      types::CancellationToken());
  ASSERT_TRUE(host) << c << ": " << host.error().message();
  ASSERT_TRUE(host->payload) << c;
  const auto lifted = bm::say_merge_payload(q, host->result, false, deletes);
  ASSERT_TRUE(lifted) << c << ": " << lifted.error().message();
  EXPECT_EQ(*host->payload, *lifted) << c;
  EXPECT_FALSE(cpu.execute_merge(q, execution::ResidentMergeAsk{}, types::CancellationToken()).value().payload) << c;
  auto said =
      metal_merge_payload(metal, execution::DeviceMemoryGovernor(UINT64_MAX, 0), q, device, reference, false, deletes);
  ASSERT_TRUE(said) << c << ": " << said.error().message();
  EXPECT_EQ(said->work_intents, host->payload->work_intents) << c;
  EXPECT_EQ(said->property_actions, host->payload->property_actions) << c;
  EXPECT_EQ(said->label_actions, host->payload->label_actions) << c;
  EXPECT_EQ(said->delete_intents, host->payload->delete_intents) << c;
  EXPECT_EQ(on_the_reference_road(*said), *host->payload) << c;
  const auto checked = bm::check_merge_payload(q, std::move(*said), reference.node_count, reference.edge_count, false,
                                               deletes, nullptr, nullptr, execution::ResidentMutationBackend::Metal);
  EXPECT_TRUE(checked) << c << ": " << checked.error().message();
}

}  // namespace qv::gpu::merge_test
