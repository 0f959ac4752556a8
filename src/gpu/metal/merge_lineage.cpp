#include "gpu/metal/merge_lineage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "execution/backend/resident_merge.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/merge_lineage_pipelines.h"

namespace qv::gpu {

using types::EntityKind;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace merge_lineage {

// The kernels' argument record, word for word as they read it.
struct Args {
  std::uint64_t work = 0, rows = 0, origin = 0, table = 0;
  std::uint32_t clause = 0, kind = 0, once = 0, create = 0;
};
static_assert(sizeof(Args) == 48);

// A work row's key as the kernels sort it (QvMergeKey).
constexpr std::uint64_t kKeyBytes = 40;
constexpr std::uint32_t kAbsent = 1, kCreated = 2;
constexpr std::uint32_t kFaultRange = 1;
constexpr std::uint64_t kMostRows = std::numeric_limits<std::uint32_t>::max() - 1;

template <typename T>
T* at(const mtl::Rc<mtl::Buffer>& b) {
  return static_cast<T*>(b->contents());
}

}  // namespace merge_lineage

namespace ml = merge_lineage;

Result<std::vector<MergeLineageWords>> write_merge_lineage_on_device(
    const tensor::MetalDevice& device, const execution::ResidentMergeRequest& q,
    const execution::bound_merge::ResidentMergeLift& lifted, const execution::ResidentMergeResult& r) {
  using Semantic = execution::bound_merge::ResidentRowBoundRelationshipCommand::Kind;
  using K = shaders::MergeLineageKernel;
  const auto& body = lifted.request.body;
  const std::size_t clauses = q.commands.size();
  if (clauses == 0 || body.semantics.size() != clauses)
    return fail(ErrorCode::CorruptStorage, "resident bound-relationship publication command alignment changed");
  const std::uint64_t work = r.outcomes.size() / clauses;
  const std::uint64_t sources = lifted.request.shared_inputs ? q.inputs.size() : 1;
  const std::uint64_t most = std::max(work, sources);
  if (most > ml::kMostRows || r.outcomes.size() > ml::kMostRows)
    return fail(ErrorCode::ResultBudgetExceeded, "Metal bound lineage exceeds u32 rows");
  auto pipelines = shaders::metal_merge_lineage_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));

  // The outcome columns: flags, dense row (all ones for none), identity.
  std::vector<std::uint32_t> columns;
  columns.reserve(4 * r.outcomes.size());
  for (const auto& o : r.outcomes) {
    columns.push_back((o.absent ? ml::kAbsent : 0) | (o.created ? ml::kCreated : 0));
    columns.push_back(o.resident_row.value_or(kMergeFinalNone));
    put_merge_wide(columns, o.identity);
  }
  DeviceWork dw(device);
  const auto scratch = [&](std::uint64_t bytes) { return dw.scratch(std::max<std::uint64_t>(bytes, 4)); };
  const mtl::Rc<mtl::Buffer> outcomes =
      QV_TRY(columns.empty() ? scratch(4) : dw.upload(std::as_bytes(std::span(columns))));
  // Lineage rows, read by one clause and left by it: where each row's work
  // rows begin, the work rows, and each row's source.
  std::array<mtl::Rc<mtl::Buffer>, 2> begin, rows_work, source;
  for (int i = 0; i < 2; ++i) {
    begin[i] = QV_TRY(scratch(4 * (most + 1)));
    rows_work[i] = QV_TRY(scratch(4 * std::max<std::uint64_t>(work, 1)));
    source[i] = QV_TRY(scratch(8 * most));
  }
  const mtl::Rc<mtl::Buffer> met = QV_TRY(scratch(4 * work));
  const mtl::Rc<mtl::Buffer> keys = QV_TRY(scratch(ml::kKeyBytes * work));
  const mtl::Rc<mtl::Buffer> counts = QV_TRY(scratch(8 * (most + 1)));
  const mtl::Rc<mtl::Buffer> offsets = QV_TRY(scratch(8 * (most + 1)));
  const mtl::Rc<mtl::Buffer> words = QV_TRY(scratch(4 * kMergeLineageEntryWords * work));
  const std::uint64_t table = std::max<std::uint64_t>(r.outcomes.size(), 1);
  // Per kind: each statement-local identity's origin (command, all ones for
  // none; sequence) and the first lineage row of a clause that creates it.
  std::array<mtl::Rc<mtl::Buffer>, 2> command, sequence, first;
  for (int i = 0; i < 2; ++i) {
    command[i] = QV_TRY(scratch(4 * table));
    sequence[i] = QV_TRY(scratch(4 * table));
    first[i] = QV_TRY(scratch(4 * table));
  }
  const std::array<std::uint32_t, 1> clear{0};
  const mtl::Rc<mtl::Buffer> fault = QV_TRY(dw.upload(std::as_bytes(std::span(clear))));

  // One lineage row per source, holding its work rows in order.
  {
    std::uint32_t* b = ml::at<std::uint32_t>(begin[0]);
    std::uint32_t* w = ml::at<std::uint32_t>(rows_work[0]);
    std::uint64_t* s = ml::at<std::uint64_t>(source[0]);
    std::fill(b, b + sources + 1, 0u);
    for (std::uint64_t i = 0; i < work; ++i) {
      const std::uint64_t from = r.lineage.empty() ? i : r.lineage[i];
      if (from < sources) ++b[from + 1];
    }
    for (std::uint64_t g = 0; g < sources; ++g) b[g + 1] += b[g];
    std::vector<std::uint32_t> next(b, b + sources);
    for (std::uint64_t i = 0; i < work; ++i) {
      const std::uint64_t from = r.lineage.empty() ? i : r.lineage[i];
      if (from < sources) w[next[from]++] = static_cast<std::uint32_t>(i);
    }
    for (std::uint64_t g = 0; g < sources; ++g) s[g] = g;
  }
  for (int i = 0; i < 2; ++i) {
    const ml::Args a{0, 0, 0, table, 0, 0, 0, 0};
    dw.dispatch((*pipelines)[K::Clear], {command[i]}, a, table);
  }

  std::vector<MergeLineageWords> out;
  std::uint64_t rows = sources;
  int cur = 0;
  const std::uint16_t once = lifted.extension ? lifted.extension->once_clauses : 0;
  for (std::size_t ci = 0; ci < clauses; ++ci) {
    const auto c = static_cast<std::uint16_t>(ci);
    const Semantic s = body.semantics[c].kind;
    const bool creates = s == Semantic::CreateNode || s == Semantic::CreateRelationship;
    const bool edge =
        s == Semantic::CreateRelationship || s == Semantic::MatchRelationship || s == Semantic::MergeRelationship;
    const int k = edge ? 1 : 0;
    const ml::Args a{work,
                     rows,
                     edge ? q.relationship_id_origin : q.node_id_origin,
                     table,
                     c,
                     static_cast<std::uint32_t>(edge ? EntityKind::Relationship : EntityKind::Node),
                     c < once ? 1u : 0u,
                     creates ? 1u : 0u};
    const std::uint64_t threads = std::max<std::uint64_t>(rows, 1);
    const int nxt = 1 - cur;
    dw.dispatch((*pipelines)[K::Clear], {first[k]}, a, table);
    dw.dispatch((*pipelines)[K::Meet], {outcomes, begin[cur], rows_work[cur], command[k], first[k], met, fault}, a,
                threads);
    if (creates) {
      dw.dispatch((*pipelines)[K::Create],
                  {outcomes, begin[cur], rows_work[cur], command[k], sequence[k], first[k], met}, a, threads);
      continue;
    }
    dw.dispatch((*pipelines)[K::Count],
                {outcomes, begin[cur], rows_work[cur], command[k], sequence[k], first[k], met, keys, counts}, a,
                threads);
    dw.dispatch((*pipelines)[K::Scan], {counts, offsets, begin[nxt]}, a, 1);
    dw.dispatch((*pipelines)[K::Number], {keys, begin[cur], counts, offsets, command[k], sequence[k]}, a, threads);
    dw.dispatch((*pipelines)[K::Write],
                {keys, begin[cur], source[cur], counts, offsets, command[k], sequence[k], words, begin[nxt],
                 rows_work[nxt], source[nxt]},
                a, threads);
    QV_CHECK(dw.run());
    if (ml::at<std::uint32_t>(fault)[0] == ml::kFaultRange)
      return fail(ErrorCode::Internal, "Metal bound lineage of command {} names a creation outside the statement's", c);
    const std::uint64_t entries = ml::at<std::uint32_t>(offsets)[2 * rows];
    const std::uint32_t* w = ml::at<std::uint32_t>(words);
    MergeLineageWords stage{c,
                            edge                       ? MergeLineageKind::Relationship
                            : s == Semantic::MergeNode ? MergeLineageKind::NodeMerge
                                                       : MergeLineageKind::NodeMatch,
                            rows,
                            {w, w + entries * kMergeLineageEntryWords}};
    out.push_back(std::move(stage));
    rows = entries;
    cur = nxt;
  }
  QV_CHECK(dw.run());
  if (ml::at<std::uint32_t>(fault)[0] == ml::kFaultRange)
    return fail(ErrorCode::Internal, "Metal bound lineage names a creation outside the statement's");
  return out;
}

Result<MergeReadWords> write_merge_reads_on_device(const tensor::MetalDevice& device,
                                                   std::span<const execution::ResidentMutationReadDependency> reads) {
  using K = shaders::MergeLineageKernel;
  if (reads.empty()) return MergeReadWords{};
  if (reads.size() > ml::kMostRows) return fail(ErrorCode::ResultBudgetExceeded, "Metal bound reads exceed u32 rows");
  auto pipelines = shaders::metal_merge_lineage_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  std::vector<std::uint32_t> kinds, rows;
  kinds.reserve(reads.size());
  rows.reserve(reads.size());
  for (const auto& d : reads) {
    kinds.push_back(d.kind == EntityKind::Node ? 0u : 1u);
    rows.push_back(d.row);
  }
  DeviceWork dw(device);
  const mtl::Rc<mtl::Buffer> kind_column = QV_TRY(dw.upload(std::as_bytes(std::span(kinds))));
  const mtl::Rc<mtl::Buffer> row_column = QV_TRY(dw.upload(std::as_bytes(std::span(rows))));
  const mtl::Rc<mtl::Buffer> words = QV_TRY(dw.scratch(4 * reads.size()));
  const std::array<std::uint32_t, 2> none{0, 0};
  const mtl::Rc<mtl::Buffer> nodes = QV_TRY(dw.upload(std::as_bytes(std::span(none))));
  const ml::Args a{0, reads.size(), 0, 0, 0, 0, 0, 0};
  dw.dispatch((*pipelines)[K::Reads], {kind_column, row_column, words, nodes}, a, reads.size());
  QV_CHECK(dw.run());
  const std::uint32_t* n = ml::at<std::uint32_t>(nodes);
  if (n[1] != 0) return fail(ErrorCode::Internal, "Metal bound reads are not ascending, nodes first");
  const std::uint32_t* w = ml::at<std::uint32_t>(words);
  return MergeReadWords{n[0], {w, w + reads.size()}};
}

}  // namespace qv::gpu
