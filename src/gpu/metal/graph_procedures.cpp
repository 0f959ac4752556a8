#include "gpu/metal/graph_procedures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>

#include "execution/backend/memory_governor.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/graph_pipelines.h"
#include "types/mutex.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using execution::GraphProcedureKind;
using execution::GraphProcedureRequest;
using execution::GraphProcedureResult;
using shaders::GraphKernel;
using types::ErrorCode;
using types::fail;
using types::Result;
namespace gp = execution::graph_procedure;

namespace {

constexpr std::uint32_t kUnreached = 0xFFFFFFFFu;
// Rows (or relationships) one dispatch covers at most.
constexpr std::uint64_t kTileRows = 262'144;
constexpr std::uint64_t kGroupWidth = 256;
// Rows one lane of the PageRank pull sums, and sums the change over (the
// kernels' run).
constexpr std::uint64_t kPageRankPullRun = 64;
// Lanes of a group of the PageRank passes over runs: a group is the pool's
// unit of work, and 256 lanes of 64 rows left a graph of 16,384 rows to one
// thread (its runs use no barrier or group memory, so the width is only
// the share of work one thread takes at a time).
constexpr std::uint64_t kPageRankGroupWidth = 8;
// Lanes of a group of Louvain's sort of the coarse lists, a list a lane: most
// lists are short, and a group of 64 is work enough to share out.
constexpr std::uint64_t kLouvainMergeWidth = 64;
// Rows one lane of WCC's sampled rounds links (QV_WCC_SAMPLE_RUN).
constexpr std::uint64_t kWccSampleRun = 16;
// Rows one lane of the whole-graph degree pass covers (the kernel's run).
constexpr std::uint64_t kDegreeWholeRows = 512;
// The largest count the kernels divide by through a reciprocal
// (QV_G64_SMALL_COUNT).
constexpr std::uint64_t kSmallCount = 1024;
// The breadth-first search (DeviceSearchWidths gives where the one lane
// takes over): the one lane hands a level of four times its frontier back
// to the many-lane steps, below which a dispatch over the pool costs more
// than one lane walking the level; its work a dispatch keeps the polls
// between dispatches close. A frontier above 1/kBfsPullShare of the
// visible nodes is pulled; a pushed one is spread over at least
// kBfsSpreadLanes lanes of at most kBfsLaneEntries entries each.
// kBfsPullRows is the pulling kernel's rows a lane (QV_GRAPH_BFS_PULL_ROWS).
constexpr std::uint64_t kBfsPullShare = 20;
constexpr std::uint64_t kBfsSpreadLanes = 16'384;
constexpr std::uint64_t kBfsLaneEntries = 32;
constexpr std::uint64_t kBfsPullRows = 64;
// Queue length, status, pop position, popped level's end and distance,
// finished.
constexpr std::uint64_t kBfsControlWords = 6;

// The weighted Dijkstra's relaxation: the next frontier's length, status,
// the frontier's length, which half of the frontier lane holds it, the
// last round's stamp, and whether an absent and an invalid weight were met.
constexpr std::uint64_t kDijkstraControlWords = 7;

// The SCC reach turns from pushing to pulling once one level finds this
// share of the nodes (1/kSccPullShare).
constexpr std::uint64_t kSccPullShare = 512;

// The kernels' argument record, byte for byte.
struct GraphArgs {
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t adjacency_count = 0;
  std::uint32_t begin = 0;
  std::uint32_t count = 0;
  std::uint32_t layer_mask = 0;
  std::uint32_t source = 0;
  std::uint32_t depth = 0;
  std::uint32_t whole = 0;
  std::uint32_t reserved = 0;
  std::uint64_t damping = 0;
  std::uint64_t tolerance = 0;
  std::uint64_t max_iterations = 0;
  std::uint64_t visible_count = 0;
  // The overlays of the directions a kernel binds: its first direction's
  // word and row counts, then its second's.
  std::uint64_t overlay_word_count = 0;
  std::uint64_t overlay_row_count = 0;
  std::uint64_t second_overlay_word_count = 0;
  std::uint64_t second_overlay_row_count = 0;
};
static_assert(sizeof(GraphArgs) == 104);

// Row numbers from a first one, as a random-access range: a vector made
// from two of them is written once, without a zero fill first.
struct RowCounter {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::uint32_t*;
  using reference = std::uint32_t;
  std::uint32_t row = 0;
  std::uint32_t operator*() const { return row; }
  std::uint32_t operator[](difference_type k) const { return static_cast<std::uint32_t>(row + k); }
  RowCounter& operator++() {
    ++row;
    return *this;
  }
  RowCounter operator++(int) { return RowCounter{row++}; }
  RowCounter& operator--() {
    --row;
    return *this;
  }
  RowCounter operator--(int) { return RowCounter{row--}; }
  RowCounter& operator+=(difference_type k) {
    row = static_cast<std::uint32_t>(row + k);
    return *this;
  }
  RowCounter& operator-=(difference_type k) {
    row = static_cast<std::uint32_t>(row - k);
    return *this;
  }
  [[maybe_unused]] friend RowCounter operator+(RowCounter a, difference_type k) { return a += k; }
  [[maybe_unused]] friend RowCounter operator+(difference_type k, RowCounter a) { return a += k; }
  [[maybe_unused]] friend RowCounter operator-(RowCounter a, difference_type k) { return a -= k; }
  friend difference_type operator-(RowCounter a, RowCounter b) {
    return static_cast<difference_type>(a.row) - static_cast<difference_type>(b.row);
  }
  [[maybe_unused]] friend auto operator<=>(const RowCounter&, const RowCounter&) = default;
};

GraphProcedureKind kind_of(std::uint32_t kind) { return static_cast<GraphProcedureKind>(kind); }

struct Binding {
  mtl::Rc<mtl::Buffer> buffer;
  std::uint64_t offset = 0;
};

// A device column of the image, or a named fault when it is not there.
Result<Binding> column(const OptTensor& t, std::string_view name) {
  if (!t) return fail(ErrorCode::Internal, "Metal graph procedure needs the resident {} column", name);
  auto read = t->storage_and_layout();
  const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
  if (!metal) return fail(ErrorCode::GpuAdmissionFailure, "Metal graph {} moved off device", name);
  return Binding{metal->buffer, read.layout.start_offset * tensor::dtype_width(t->dtype())};
}

std::uint64_t length_of(const OptTensor& t) { return t ? t->elem_count() : 0; }

// One procedure's device work: its buffers, a command stream and the polls.
class Run {
 public:
  Run(const tensor::MetalDevice& device, shaders::MetalGraphPipelines pipelines, const GraphProcedureRequest& request,
      const types::CancellationToken& cancel)
      : device_(device), pipelines_(std::move(pipelines)), request_(request), cancel_(cancel) {}

  Result<void> poll() const {
    if (cancel_.is_cancelled()) return fail(ErrorCode::Cancelled, "GPU operation cancelled");
    if (request_.deadline && types::MonotonicClock::now() >= *request_.deadline) {
      return fail(ErrorCode::DeadlineExceeded, "GPU graph operation deadline exceeded");
    }
    return {};
  }

  Result<Binding> buffer(std::uint64_t count, tensor::DType dtype, std::string_view label) const {
    auto made = device_.new_buffer(std::max<std::uint64_t>(count, 1), dtype, label);
    if (!made) return fail(tensor::tensor_error(made.error()));
    return Binding{std::move(*made), 0};
  }

  // A buffer from the device's scratch pool, given back when the run ends,
  // for a lane the kernels (or the host) write in full before anything
  // reads it: its contents are undefined, and its pages, touched by an
  // earlier call, fault no more.
  Result<Binding> kept(std::uint64_t count, tensor::DType dtype) {
    auto made = kept_.scratch(std::max<std::uint64_t>(count, 1) * tensor::dtype_width(dtype));
    if (!made) return fail(made.error());
    return Binding{std::move(*made), 0};
  }

  // The words of `v` bound over the whole pages holding them, starting at
  // the first word, so that a kernel writes them where the caller reads
  // them; no buffer where the device refuses the span.
  Binding host_words(std::vector<std::uint32_t>& v) const {
    auto bound = host_pages(device_, v.data(), v.size() * sizeof(std::uint32_t), v.size());
    if (!bound) return Binding{};
    return Binding{std::move(bound->buffer), bound->offset};
  }

  // Asks for huge pages under a fresh buffer, before anything touches it:
  // a gather over 4 KiB pages of a large lane misses the
  // address-translation cache on most reads, and its first touch faults
  // once per 2 MiB instead of once per page.
  void huge_pages(const Binding& b) const {
    constexpr std::uint64_t kHuge = std::uint64_t{2} << 20;
    const std::uint64_t bytes = b.buffer->length();
    if (bytes >= kHuge) (void)::madvise(b.buffer->contents(), bytes, MADV_HUGEPAGE);
  }

  // Dispatches `kernel` over rows [0, rows) in tiles, each tile its own
  // groups of `width` lanes (256 unless the kernel asks for fewer).
  void rows(GraphKernel kernel, std::initializer_list<Binding> buffers, GraphArgs args, std::uint64_t rows,
            std::uint64_t width = kGroupWidth) {
    for (std::uint64_t begin = 0; begin < rows; begin += kTileRows) {
      args.begin = static_cast<std::uint32_t>(begin);
      args.count = static_cast<std::uint32_t>(std::min(kTileRows, rows - begin));
      dispatch(kernel, buffers, args, (args.count + width - 1) / width, width);
    }
  }
  // One lane does the whole step.
  void single(GraphKernel kernel, std::initializer_list<Binding> buffers, GraphArgs args) {
    dispatch(kernel, buffers, args, 1, 1);
  }

  // Runs what was encoded and waits for it.
  Result<void> finish(std::string_view step) {
    if (!encoder_) return {};
    encoder_->end_encoding();
    commands_->commit();
    commands_->wait_until_completed();
    const bool done = commands_->status() == mtl::CommandBufferStatus::Completed;
    std::string cause = done || !commands_->error() ? std::string() : commands_->error()->description();
    encoder_ = nullptr;
    commands_ = nullptr;
    if (!done) return fail(ErrorCode::GpuAdmissionFailure, "Metal graph {} failed: {}", step, cause);
    return {};
  }

 private:
  void dispatch(GraphKernel kernel, std::initializer_list<Binding> buffers, const GraphArgs& args, std::uint64_t groups,
                std::uint64_t width) {
    if (!encoder_) {
      commands_ = device_.command_queue()->command_buffer();
      encoder_ = commands_->compute_command_encoder();
    }
    encoder_->set_compute_pipeline_state(pipelines_[kernel]);
    std::uint32_t index = 0;
    for (const Binding& b : buffers) encoder_->set_buffer(b.buffer, b.offset, index++);
    encoder_->set_bytes(&args, sizeof args, index);
    encoder_->dispatch_threadgroups({groups, 1, 1}, {width, 1, 1});
    encoder_->memory_barrier_with_scope(1);
  }

  const tensor::MetalDevice& device_;
  shaders::MetalGraphPipelines pipelines_;
  const GraphProcedureRequest& request_;
  const types::CancellationToken& cancel_;
  // Declared before the command stream, so given back after it.
  DeviceWork kept_{device_};
  mtl::Rc<mtl::CommandBuffer> commands_;
  mtl::Rc<mtl::ComputeCommandEncoder> encoder_;
};

template <typename T>
const T* words(const Binding& b) {
  return reinterpret_cast<const T*>(static_cast<const std::byte*>(b.buffer->contents()) + b.offset);
}
template <typename T>
T* words_mut(const Binding& b) {
  return reinterpret_cast<T*>(static_cast<std::byte*>(b.buffer->contents()) + b.offset);
}

Result<void> status_error(const Binding& status, std::string_view step) {
  const std::uint32_t code = *words<std::uint32_t>(status);
  if (code == 0) return {};
  return fail(ErrorCode::CorruptStorage, "Metal graph {} found corrupt resident data (status {})", step, code);
}

bool valid_page_rank(double damping, double tolerance, std::uint64_t iterations) {
  return damping >= 0.0 && damping < 1.0 && std::isfinite(tolerance) && tolerance > 0.0 && iterations != 0;
}

types::Error budget_exceeded() {
  return types::Error(ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
}

// A layer mask's visibility over one image generation, marked once and kept
// with the generation: later calls under the same mask read it as it is.
// Nothing writes it after it is made; a write's next generation that leaves
// every column it reads as it was shares it. What it holds is admitted by the
// governor as the image's memory while it is kept; where that does not fit,
// it is made for one call as that call's scratch and kept nowhere.
struct KeptVisibility {
  mtl::Rc<mtl::Buffer> nodes;       // u8 per node row
  mtl::Rc<mtl::Buffer> edges;       // u8 per relationship row; none when not read
  std::vector<std::uint32_t> rows;  // the visible rows, ascending
  // Every node and relationship row visible under a mask that leaves some
  // layer out (one whose layers hold every row): read as a whole graph,
  // without the relationship mask.
  bool every_row = false;
  // The masks and the rows at their most, as admitted.
  std::uint64_t bytes = 0;
  std::optional<execution::SharedMemoryReservation> account;
  std::optional<execution::ScratchReservation> scratch;  // made for one call
  // Distance lanes over this generation's rows, every entry unreached: a
  // shortest path takes two instead of filling two, and gives them back
  // once it has set every row it reached unreached again. A lane is
  // admitted while it waits here; one taken is its call's scratch.
  struct Lane {
    mtl::Rc<mtl::Buffer> buffer;
    std::optional<execution::SharedMemoryReservation> account;
  };
  std::uint64_t lane_bytes = 0;
  mutable types::Mutex lanes_mutex;
  mutable std::vector<Lane> clean_lanes QV_GUARDED_BY(lanes_mutex);

  std::uint64_t kept_bytes() const {
    types::LockGuard lock(lanes_mutex);
    return types::sat_add(bytes, types::sat_mul(lane_bytes, clean_lanes.size()));
  }
};

// What a layer mask's visibility holds at its most over `nodes` and `edges`
// rows (the relationship mask where it is read, the rows' list).
std::uint64_t visibility_bytes(std::uint64_t nodes, std::uint64_t edges) noexcept {
  return types::sat_add(types::sat_add(nodes, edges), types::sat_mul(4, nodes));
}
// Clean lanes kept at most: the two of one shortest path.
constexpr std::size_t kCleanLanes = 2;

// The image's columns and the request's visibility, marked on the device.
struct Visible {
  Binding nodes;                               // u8 per node row
  Binding edges;                               // u8 per relationship row (absent without relationships)
  Binding status;                              // u32
  std::span<const std::uint32_t> rows;         // ascending
  std::shared_ptr<const KeptVisibility> kept;  // holds the three above
  std::uint32_t n = 0, e = 0;
  // Every node and relationship visible: no relationship mask is read.
  bool whole = false;
};

class Procedures {
 public:
  Procedures(const GpuResident& image, Run& run, const GraphProcedureRequest& request,
             const execution::DeviceMemoryGovernor* governor)
      : image_(image), run_(run), request_(request), governor_(governor) {}

  Result<GraphProcedureResult> execute() {
    const std::uint32_t kind = request_.kind;
    if (image_.node_count == 0) return empty_image();
    if (kind_of(kind) == GraphProcedureKind::Degree && whole_graph() && image_.edge_count != 0) {
      QV_TRY(mark_visible(false));
      const Direction out = QV_TRY(direction(true));
      const Direction in = QV_TRY(direction(false));
      if (!out.empty() && !in.empty()) return whole_degree(out, in);
    }
    QV_TRY(mark_visible(true));
    switch (kind_of(kind)) {
      case GraphProcedureKind::Bfs: return bfs();
      case GraphProcedureKind::Dfs: return dfs();
      case GraphProcedureKind::ShortestPath: return shortest_path();
      case GraphProcedureKind::UnitDijkstra: return dijkstra_unit();
      case GraphProcedureKind::WeightedDijkstra: return dijkstra_weighted();
      default: break;
    }
    if (kind_of(kind) != GraphProcedureKind::TriangleCount && vis_.rows.size() > request_.row_budget) {
      return fail(budget_exceeded());
    }
    switch (kind_of(kind)) {
      case GraphProcedureKind::Degree: return degree();
      case GraphProcedureKind::WeaklyConnectedComponents: return wcc();
      case GraphProcedureKind::StronglyConnectedComponents: return scc();
      case GraphProcedureKind::Louvain: return louvain();
      case GraphProcedureKind::PageRank: return page_rank();
      case GraphProcedureKind::TriangleCount: return triangle_count();
      case GraphProcedureKind::ClusteringCoefficient: return clustering();
      case GraphProcedureKind::KCore: return k_core();
      default: return fail(ErrorCode::Internal, "graph procedure {} is not carried by the device", kind);
    }
  }

 private:
  GraphArgs args() const {
    GraphArgs a;
    a.node_count = vis_.n;
    a.edge_count = vis_.e;
    a.layer_mask = request_.layer_mask;
    a.visible_count = vis_.rows.size();
    a.whole = vis_.whole ? 1 : 0;
    return a;
  }

  Result<GraphProcedureResult> empty_image() const {
    switch (kind_of(request_.kind)) {
      case GraphProcedureKind::Degree: return gp::Degree{};
      case GraphProcedureKind::Bfs: return fail(ErrorCode::QueryType, "BFS source is out of bounds");
      case GraphProcedureKind::Dfs: return fail(ErrorCode::QueryType, "DFS source is out of bounds");
      case GraphProcedureKind::ShortestPath:
        return fail(ErrorCode::QueryType, "shortest-path endpoint is out of bounds");
      case GraphProcedureKind::UnitDijkstra:
      case GraphProcedureKind::WeightedDijkstra: return fail(ErrorCode::QueryType, "Dijkstra source is out of bounds");
      case GraphProcedureKind::WeaklyConnectedComponents:
      case GraphProcedureKind::StronglyConnectedComponents: return gp::Components{};
      case GraphProcedureKind::Louvain: return gp::Louvain{};
      case GraphProcedureKind::TriangleCount: return gp::TriangleCount{};
      case GraphProcedureKind::ClusteringCoefficient: return gp::ClusteringCoefficient{};
      case GraphProcedureKind::KCore: return gp::KCore{};
      case GraphProcedureKind::PageRank: {
        if (!valid_page_rank(std::bit_cast<double>(request_.parameter), request_.tolerance, request_.max_iterations)) {
          return fail(ErrorCode::QueryType, "invalid PageRank configuration");
        }
        return gp::PageRank{};
      }
      default: return fail(ErrorCode::Internal, "graph procedure {} is not carried by the device", request_.kind);
    }
  }

  bool whole_graph() const {
    return (request_.layer_mask & 0x7) == 0x7 && image_.active_node_count == image_.node_count &&
           image_.active_edge_count == image_.edge_count;
  }

  // Without `masked` only the checks, for a pass that reads the node columns
  // itself.
  Result<void> mark_visible(bool masked) {
    if ((request_.layer_mask & 0x7) == 0) return fail(ErrorCode::QueryType, "node scan layer mask is empty");
    if (image_.node_count > UINT32_MAX - 1) {
      return fail(ErrorCode::ResultBudgetExceeded, "visible node count size exceeds u32");
    }
    if (image_.edge_count > UINT32_MAX) {
      return fail(ErrorCode::ResultBudgetExceeded, "relationship count size exceeds u32");
    }
    vis_.n = static_cast<std::uint32_t>(image_.node_count);
    vis_.e = static_cast<std::uint32_t>(image_.edge_count);
    // From the pool and cleared here, instead of a page mapped, faulted in
    // and unmapped on every call.
    vis_.status = QV_TRY(run_.kept(4, tensor::DType::U32));
    std::memset(words_mut<std::uint32_t>(vis_.status), 0, 4 * sizeof(std::uint32_t));
    const Binding active = QV_TRY(column(image_.node_active, "node-active"));
    const Binding layers = QV_TRY(column(image_.node_layers, "node-layer"));
    if (length_of(image_.node_active) < vis_.n || length_of(image_.node_layers) < vis_.n) {
      return fail(ErrorCode::CorruptStorage, "Metal graph node columns are shorter than the image");
    }
    QV_CHECK(run_.poll());
    vis_.whole = whole_graph();
    // A stand-in for the relationship mask where it is not read.
    vis_.edges = vis_.status;
    if (!masked) return {};
    vis_.kept = QV_TRY(visibility(active, layers));
    vis_.nodes = Binding{vis_.kept->nodes, 0};
    if (vis_.kept->edges) vis_.edges = Binding{vis_.kept->edges, 0};
    vis_.rows = vis_.kept->rows;
    vis_.whole = vis_.whole || vis_.kept->every_row;
    return {};
  }

  // The kept visibility for the request's mask, else one made and kept when
  // the governor admits it, else one made for this call as its scratch.
  Result<std::shared_ptr<const KeptVisibility>> visibility(const Binding& active, const Binding& layers) {
    const GenerationMemo& memo = image_.graph_visibility;
    if (auto kept = memo.find<KeptVisibility>(request_.layer_mask)) return kept;
    const std::uint64_t bytes = visibility_bytes(vis_.n, vis_.e != 0 && !vis_.whole ? vis_.e : 0);
    std::optional<execution::SharedMemoryReservation> account;
    if (governor_) {
      auto admitted = governor_->reserve_shared(execution::SharedMemoryClass::GraphMemory, bytes);
      if (!admitted) {
        auto scratch = QV_TRY(governor_->reserve_scratch(bytes));
        auto once = QV_TRY(mark(active, layers));
        once->scratch.emplace(std::move(scratch));
        return std::shared_ptr<const KeptVisibility>(std::move(once));
      }
      account.emplace(std::move(*admitted));
    }
    return memo.get<KeptVisibility>(request_.layer_mask, [&]() -> Result<std::shared_ptr<const KeptVisibility>> {
      auto kept = QV_TRY(mark(active, layers));
      kept->bytes = bytes;
      kept->lane_bytes = types::sat_mul(4, vis_.n);
      kept->account = std::move(account);
      return std::shared_ptr<const KeptVisibility>(std::move(kept));
    });
  }

  // The masks and the visible rows, made once per generation and layer mask
  // (in buffers of their own, outliving the call); a fault in the columns
  // keeps nothing.
  Result<std::shared_ptr<KeptVisibility>> mark(const Binding& active, const Binding& layers) {
    auto kept = std::make_shared<KeptVisibility>();
    const Binding nodes = QV_TRY(run_.buffer(vis_.n, tensor::DType::U8, "quorvanta Metal graph visible nodes"));
    kept->nodes = nodes.buffer;
    run_.rows(GraphKernel::VisibleNodes, {active, layers, nodes, vis_.status}, args(), vis_.n);
    if (vis_.e != 0 && !vis_.whole) {
      const Binding edges = QV_TRY(run_.buffer(vis_.e, tensor::DType::U8, "quorvanta Metal graph visible edges"));
      kept->edges = edges.buffer;
      const Binding edge_active = QV_TRY(column(image_.edge_active, "edge-active"));
      const Binding edge_layers = QV_TRY(column(image_.edge_layers, "edge-layer"));
      const Binding sources = QV_TRY(column(image_.edge_sources, "edge sources"));
      const Binding targets = QV_TRY(column(image_.edge_targets, "edge targets"));
      for (const OptTensor* t :
           {&image_.edge_active, &image_.edge_layers, &image_.edge_sources, &image_.edge_targets}) {
        if (length_of(*t) < vis_.e) {
          return fail(ErrorCode::CorruptStorage, "Metal graph relationship columns are shorter than the image");
        }
      }
      run_.rows(GraphKernel::VisibleEdges, {edge_active, edge_layers, sources, targets, nodes, edges, vis_.status},
                args(), vis_.e);
    }
    QV_CHECK(run_.finish("visibility"));
    QV_CHECK(status_error(vis_.status, "visibility"));
    if (vis_.whole) {
      // The checked mask is all ones: every row, without reading it.
      kept->rows.assign(RowCounter{0}, RowCounter{vis_.n});
      return kept;
    }
    const std::uint8_t* mask = words<std::uint8_t>(nodes);
    for (std::uint32_t r = 0; r < vis_.n; ++r) {
      if (r % 65536 == 0) QV_CHECK(run_.poll());
      if (mask[r] != 0) kept->rows.push_back(r);
    }
    // The default mask leaves the workspace layer out, most often empty: the
    // kernels then skip a scattered read of the relationship mask per entry.
    kept->every_row =
        kept->rows.size() == vis_.n && (vis_.e == 0 || std::memchr(kept->edges->contents(), 0, vis_.e) == nullptr);
    return kept;
  }

  // One direction's adjacency: offsets, neighbours and relationship rows
  // (`count` cold entries), and its overlay of replaced rows, checked
  // against the image; none without relationships.
  struct Direction {
    Binding offsets, neighbors, edges;
    std::uint32_t count = 0;
    // The overlay's words (a stand-in with no words when absent), bound
    // after a kernel's other buffers, and its word and row counts.
    Binding overlay;
    std::uint64_t overlay_words = 0, overlay_rows = 0;
    // The overlay's bitmap of replaced rows, bound after the words; it
    // covers every row with offsets whenever a row is replaced.
    Binding bits;
    // Nothing to read: no cold entry and no replaced row.
    bool empty() const { return count == 0 && overlay_rows == 0; }
  };
  Result<Direction> direction(bool outgoing) const {
    Direction d{vis_.status, vis_.status, vis_.status, 0, vis_.status, 0, 0, vis_.status};
    const OptTensor& offsets = outgoing ? image_.outgoing_offsets : image_.incoming_offsets;
    const OptTensor& neighbors = outgoing ? image_.outgoing_neighbors : image_.incoming_neighbors;
    const OptTensor& edges = outgoing ? image_.outgoing_edges : image_.incoming_edges;
    const ResidentCsrOverlay& overlay = outgoing ? image_.outgoing_overlay : image_.incoming_overlay;
    const std::uint64_t count = vis_.e == 0 ? 0 : length_of(neighbors);
    const std::uint64_t replaced = vis_.e == 0 ? 0 : overlay.rows.len();
    if (count == 0 && replaced == 0) return d;
    if (count > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "adjacency count size exceeds u32");
    if (length_of(offsets) < std::uint64_t{vis_.n} + 1 || length_of(edges) < count) {
      return fail(ErrorCode::CorruptStorage, "Metal graph adjacency is shorter than the image");
    }
    d.offsets = QV_TRY(column(offsets, outgoing ? "outgoing offsets" : "incoming offsets"));
    if (count != 0) {
      d.neighbors = QV_TRY(column(neighbors, outgoing ? "outgoing neighbors" : "incoming neighbors"));
      d.edges = QV_TRY(column(edges, outgoing ? "outgoing edge rows" : "incoming edge rows"));
    }
    d.count = static_cast<std::uint32_t>(count);
    if (replaced != 0) {
      if (!overlay.words || overlay.words->dtype() != tensor::DType::U32) {
        return fail(ErrorCode::CorruptStorage, "Metal graph adjacency overlay has no u32 words");
      }
      if (overlay.bitmap && overlay.bitmap->dtype() != tensor::DType::U32) {
        return fail(ErrorCode::CorruptStorage, "Metal graph adjacency overlay's bitmap is not u32");
      }
      d.overlay = QV_TRY(column(overlay.words, outgoing ? "outgoing overlay" : "incoming overlay"));
      const std::uint64_t rows = length_of(offsets) - 1, have = length_of(overlay.bitmap);
      // A marked row the trie lacks fails as it is read.
      const Binding bitmap = have == 0 ? vis_.status : QV_TRY(column(overlay.bitmap, "overlay bitmap"));
      const std::span<const std::uint32_t> stored(have == 0 ? nullptr : words<std::uint32_t>(bitmap), have);
      d.bits = bitmap;
      QV_CHECK(bind_overlay_bitmap(overlay, stored, rows, [&](std::uint64_t n) -> Result<std::uint32_t*> {
        d.bits = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal graph overlay bitmap"));
        return words_mut<std::uint32_t>(d.bits);
      }));
      d.overlay_words = length_of(overlay.words);
      d.overlay_rows = replaced;
    }
    return d;
  }

  // The overlay counts of a kernel's first direction and, where it binds
  // two, its second.
  static GraphArgs with_overlays(GraphArgs a, const Direction& first, const Direction* second = nullptr) {
    a.overlay_word_count = first.overlay_words;
    a.overlay_row_count = first.overlay_rows;
    a.second_overlay_word_count = second ? second->overlay_words : 0;
    a.second_overlay_row_count = second ? second->overlay_rows : 0;
    return a;
  }

  // Out-degrees in words 0 .. N - 1 and in-degrees in N .. 2N - 1, from the
  // two adjacency directions.
  Result<Binding> degrees() {
    Binding d = QV_TRY(run_.buffer(std::uint64_t{2} * vis_.n, tensor::DType::U32, "quorvanta Metal graph degrees"));
    const Direction out = QV_TRY(direction(true));
    const Direction in = QV_TRY(direction(false));
    if (out.empty() && in.empty()) return d;
    if (out.empty() || in.empty()) {
      return fail(ErrorCode::CorruptStorage, "Metal graph adjacency directions disagree");
    }
    QV_CHECK(run_.poll());
    GraphArgs a = with_overlays(args(), out, &in);
    a.adjacency_count = out.count;
    a.depth = in.count;
    run_.rows(GraphKernel::DegreeRows,
              {out.offsets, out.edges, in.offsets, in.edges, vis_.edges, vis_.nodes, d, vis_.status, out.overlay,
               out.bits, in.overlay, in.bits},
              a, vis_.n);
    QV_CHECK(run_.finish("directed degree"));
    QV_CHECK(status_error(vis_.status, "directed degree"));
    return d;
  }

  Result<GraphProcedureResult> degree() {
    QV_CHECK(run_.poll());
    const Binding d = QV_TRY(degrees());
    const std::uint32_t* lanes = words<std::uint32_t>(d);
    gp::Degree out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    if (vis_.whole) {
      // Every row is listed: both halves are the answer as they stand.
      out.out_degrees.assign(lanes, lanes + vis_.n);
      out.in_degrees.assign(lanes + vis_.n, lanes + std::uint64_t{2} * vis_.n);
      return out;
    }
    out.out_degrees.reserve(vis_.rows.size());
    out.in_degrees.reserve(vis_.rows.size());
    for (std::uint32_t r : vis_.rows) {
      out.out_degrees.push_back(lanes[r]);
      out.in_degrees.push_back(lanes[vis_.n + r]);
    }
    return out;
  }

  // Every node and relationship visible: one pass checks the node columns,
  // takes both row lengths and writes the two degree lists of the answer in
  // place, without a buffer of its own or a copy. The node list is every
  // row, written once as it is made.
  Result<GraphProcedureResult> whole_degree(const Direction& out, const Direction& in) {
    const Binding active = QV_TRY(column(image_.node_active, "node-active"));
    const Binding layers = QV_TRY(column(image_.node_layers, "node-layer"));
    gp::Degree result;
    std::array<std::vector<std::uint32_t>*, 2> lists{&result.out_degrees, &result.in_degrees};
    // The degree lists' zero fill (which the vectors cannot skip) and the
    // node list run on as many workers as there are lists.
    types::parallel_invoke([&] { result.nodes.assign(RowCounter{0}, RowCounter{vis_.n}); },
                           [&] { lists[0]->resize(vis_.n); }, [&] { lists[1]->resize(vis_.n); });
    std::array<Binding, 2> places;
    bool adopted = true;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      places[i] = run_.host_words(*lists[i]);
      adopted = adopted && places[i].buffer;
    }
    // A span the device refuses: one buffer of the two lists, copied out.
    Binding staged;
    if (!adopted) {
      staged = QV_TRY(run_.buffer(std::uint64_t{2} * vis_.n, tensor::DType::U32, "quorvanta Metal graph degrees"));
      for (std::size_t i = 0; i < places.size(); ++i) places[i] = Binding{staged.buffer, i * 4 * std::uint64_t{vis_.n}};
    }
    GraphArgs a = with_overlays(args(), out, &in);
    a.adjacency_count = out.count;
    a.depth = in.count;
    run_.rows(GraphKernel::DegreeWhole,
              {active, layers, out.offsets, in.offsets, places[0], places[1], vis_.status, out.overlay, out.bits,
               in.overlay, in.bits},
              a, (std::uint64_t{vis_.n} + kDegreeWholeRows - 1) / kDegreeWholeRows);
    QV_CHECK(run_.finish("directed degree"));
    // In the order the masked road reports: node metadata, the budget, then
    // the adjacency.
    QV_CHECK(status_error(vis_.status, "visibility"));
    if (vis_.n > request_.row_budget) return fail(budget_exceeded());
    QV_CHECK(status_error(Binding{vis_.status.buffer, 4}, "directed degree"));
    if (!adopted) {
      for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::uint32_t* words_of = words<std::uint32_t>(places[i]);
        std::copy(words_of, words_of + vis_.n, lists[i]->begin());
      }
    }
    return result;
  }

  // The source row checked against the image and the visible nodes.
  Result<void> check_node(std::uint32_t row, std::string_view out_of_bounds) {
    if (row >= vis_.n) return fail(ErrorCode::QueryType, "{}", out_of_bounds);
    QV_CHECK(run_.poll());
    if (words<std::uint8_t>(vis_.nodes)[row] == 0) {
      return fail(ErrorCode::QueryType, "graph procedure node is not visible");
    }
    return {};
  }

  // One breadth-first search along one direction, advanced a step at a
  // time. The reached rows are queued as they are claimed, so each level's
  // frontier is a range of the queue and the whole search walks each
  // reached row once: a wide frontier on many lanes (pulling from the
  // unreached rows once it holds a large share of the nodes), a narrow one
  // on a single lane popping the queue. After every step the levels up to
  // `depth` are whole (a one-lane run may have claimed rows beyond them,
  // each at its true distance).
  struct Search {
    Binding distances, queue, control;
    Binding frontier;  // a bit a row of the level a pull reads, made at the first pull
    Direction side, other;
    std::uint64_t narrow = 1;
    // The frontier is queue[begin, end), at distance `depth`.
    std::uint32_t begin = 0, end = 1, depth = 0;
    bool done = false;
    std::uint32_t* state() const { return words_mut<std::uint32_t>(control); }
    const std::uint32_t* dist() const { return words<std::uint32_t>(distances); }
    const std::uint32_t* rows() const { return words<std::uint32_t>(queue); }
    std::uint32_t reached() const { return state()[0]; }
    std::uint32_t width() const { return done ? 0 : end - begin; }
  };

  // With `clean`, the distances are a clean lane (the source, checked
  // visible, set on it) instead of a lane filled over every row.
  Result<Search> start_search(std::uint32_t source, bool outgoing, bool clean = false) {
    Search s;
    s.distances = clean ? QV_TRY(clean_lane()) : QV_TRY(run_.kept(vis_.n, tensor::DType::U32));
    s.queue = QV_TRY(run_.kept(vis_.n, tensor::DType::U32));
    s.control = QV_TRY(run_.kept(kBfsControlWords, tensor::DType::U32));
    std::uint32_t* state = s.state();
    std::fill_n(state, kBfsControlWords, 0u);
    state[0] = 1;  // the source
    if (clean) {
      words_mut<std::uint32_t>(s.distances)[source] = 0;
      words_mut<std::uint32_t>(s.queue)[0] = source;
    } else {
      GraphArgs a = args();
      a.source = source;
      run_.rows(GraphKernel::BfsInitialize, {vis_.nodes, s.distances, s.queue}, a, vis_.n);
      QV_CHECK(run_.finish("BFS initialization"));
    }
    s.side = QV_TRY(direction(outgoing));
    s.done = s.side.empty();
    if (s.done) return s;
    // The pull walks the other direction; without it every level pushes.
    s.other = QV_TRY(direction(!outgoing));
    const std::uint64_t visible = vis_.rows.size();
    const std::uint64_t degree = std::max<std::uint64_t>(1, (std::uint64_t{s.side.count} + visible - 1) / visible);
    s.narrow = std::max<std::uint64_t>(1, device_search_widths_for_testing().narrow_entries / degree);
    return s;
  }

  // Expands the search's frontier by one step (a one-lane run may take
  // several levels, up to one wider than `wider_than` rows); `done` once
  // nothing is left to expand.
  Result<void> advance(Search& s, std::uint64_t wider_than = UINT32_MAX) {
    if (s.done) return {};
    QV_CHECK(run_.poll());
    std::uint32_t* state = s.state();
    const Direction& side = s.side;
    const Direction& other = s.other;
    const std::uint32_t width = s.end - s.begin;
    if (width <= s.narrow) {
      state[2] = s.begin;
      state[3] = s.end;
      state[4] = s.depth;
      GraphArgs q = with_overlays(args(), side);
      q.adjacency_count = side.count;
      q.reserved = static_cast<std::uint32_t>(std::min<std::uint64_t>({4 * s.narrow, wider_than, UINT32_MAX}));
      q.max_iterations = std::max<std::uint64_t>(1, device_search_widths_for_testing().lane_work);
      run_.single(GraphKernel::BfsQueueRun,
                  {side.offsets, side.neighbors, side.edges, vis_.edges, s.distances, s.queue, s.control, side.overlay,
                   side.bits},
                  q);
      QV_CHECK(run_.finish("BFS step"));
      QV_CHECK(status_error(Binding{s.control.buffer, 4}, "BFS"));
      if (state[5] != 0) {
        s.done = true;
        return {};
      }
      s.begin = state[2];
      s.end = state[3];
      s.depth = state[4];
      return {};
    }
    const std::uint64_t visible = vis_.rows.size();
    GraphArgs step = args();
    step.depth = s.depth + 1;
    if (!other.empty() && std::uint64_t{width} * kBfsPullShare > visible) {
      const std::uint64_t frontier_words = (std::uint64_t{vis_.n} + 31) / 32;
      if (!s.frontier.buffer) s.frontier = QV_TRY(run_.kept(frontier_words, tensor::DType::U32));
      GraphArgs mark = args();
      mark.depth = s.depth;
      run_.rows(GraphKernel::BfsFrontierBits, {s.distances, s.frontier}, mark, frontier_words);
      step = with_overlays(step, other);
      step.adjacency_count = other.count;
      run_.rows(GraphKernel::BfsBottomUpStep,
                {other.offsets, other.neighbors, other.edges, vis_.edges, vis_.nodes, s.distances, s.queue, s.control,
                 other.overlay, other.bits, s.frontier},
                step, (std::uint64_t{vis_.n} + kBfsPullRows - 1) / kBfsPullRows);
    } else {
      step = with_overlays(step, side);
      step.adjacency_count = side.count;
      step.source = s.begin;
      step.reserved = s.end;
      // Enough lanes to spread over the pool, and runs of entries long
      // enough that a lane's queue reservations stay few.
      step.max_iterations = std::clamp<std::uint64_t>(width / kBfsSpreadLanes, 1, kBfsLaneEntries);
      run_.rows(GraphKernel::BfsTopDownStep,
                {side.offsets, side.neighbors, side.edges, vis_.edges, s.distances, s.queue, s.control, side.overlay,
                 side.bits},
                step, (width + step.max_iterations - 1) / step.max_iterations);
    }
    QV_CHECK(run_.finish("BFS step"));
    QV_CHECK(status_error(Binding{s.control.buffer, 4}, "BFS"));
    s.begin = s.end;
    s.end = state[0];
    s.depth += 1;
    s.done = s.begin == s.end;
    return {};
  }

  // A lane of unreached distances over every row: a kept one, else a new
  // one filled (the fill's source is no row).
  Result<Binding> clean_lane() {
    {
      types::LockGuard lock(vis_.kept->lanes_mutex);
      auto& lanes = vis_.kept->clean_lanes;
      if (!lanes.empty()) {
        Binding lane{std::move(lanes.back().buffer), 0};
        lanes.pop_back();
        return lane;
      }
    }
    const Binding lane = QV_TRY(run_.buffer(vis_.n, tensor::DType::U32, "quorvanta Metal search distances"));
    GraphArgs a = args();
    a.source = kUnreached;
    run_.rows(GraphKernel::BfsInitialize, {vis_.nodes, lane, lane}, a, vis_.n);
    QV_CHECK(run_.finish("BFS initialization"));
    return lane;
  }

  // Sets the rows `s` queued (and those of `also`'s queue) unreached in its
  // distances and keeps the lane for the next call. Only a search whose
  // steps all finished is given back: every row it set is then queued.
  void give_back(const Search& s, const Search* also = nullptr) {
    std::uint32_t* dist = words_mut<std::uint32_t>(s.distances);
    for (const Search* q : {&s, also}) {
      if (!q) continue;
      const std::uint32_t* rows = q->rows();
      for (std::uint32_t i = 0; i < q->reached(); ++i) dist[rows[i]] = kUnreached;
    }
    // A visibility made for one call keeps no lanes; a lane the governor
    // does not admit is dropped.
    const KeptVisibility& kept = *vis_.kept;
    if (kept.scratch) return;
    types::LockGuard lock(kept.lanes_mutex);
    if (kept.clean_lanes.size() >= kCleanLanes) return;
    KeptVisibility::Lane lane{s.distances.buffer, std::nullopt};
    if (governor_) {
      auto admitted = governor_->reserve_shared(execution::SharedMemoryClass::GraphMemory, kept.lane_bytes);
      if (!admitted) return;
      lane.account.emplace(std::move(*admitted));
    }
    kept.clean_lanes.push_back(std::move(lane));
  }

  // Hop distances from `source` along one direction (unreached 0xFFFFFFFF).
  Result<Binding> distances_from(std::uint32_t source, bool outgoing) {
    Search s = QV_TRY(start_search(source, outgoing));
    while (!s.done) QV_CHECK(advance(s));
    reached_ = s.reached();
    return s.distances;
  }

  Result<GraphProcedureResult> bfs() {
    const std::uint32_t source = request_.source;
    QV_CHECK(check_node(source, "BFS source is out of bounds"));
    const Binding distances = QV_TRY(distances_from(source, true));
    const std::uint32_t* dist = words<std::uint32_t>(distances);
    gp::Bfs out;
    if (reached_ > request_.row_budget) {
      return fail(ErrorCode::ResultBudgetExceeded, "BFS result exceeds the query row budget");
    }
    out.nodes.reserve(reached_);
    out.distances.reserve(reached_);
    for (std::uint32_t r = 0; r < vis_.n; ++r) {
      if (r % 65536 == 0) QV_CHECK(run_.poll());
      if (dist[r] == kUnreached) continue;
      if (out.nodes.size() >= request_.row_budget) {
        return fail(ErrorCode::ResultBudgetExceeded, "BFS result exceeds the query row budget");
      }
      out.nodes.push_back(r);
      out.distances.push_back(dist[r]);
    }
    return out;
  }

  Result<GraphProcedureResult> dijkstra_unit() {
    const std::uint32_t source = request_.source;
    QV_CHECK(check_node(source, "Dijkstra source is out of bounds"));
    const types::Error budget(ErrorCode::ResultBudgetExceeded, "Dijkstra result exceeds the query row budget");
    if (request_.row_budget == 0) return fail(budget);
    const Binding distances = QV_TRY(distances_from(source, true));
    const Binding predecessors =
        QV_TRY(run_.buffer(vis_.n, tensor::DType::U32, "quorvanta Metal Dijkstra predecessors"));
    const Direction in = QV_TRY(direction(false));
    GraphArgs a = with_overlays(args(), in);
    a.adjacency_count = in.count;
    QV_CHECK(run_.poll());
    run_.rows(
        GraphKernel::DijkstraUnitPredecessors,
        {in.offsets, in.neighbors, in.edges, vis_.edges, distances, predecessors, vis_.status, in.overlay, in.bits}, a,
        vis_.n);
    QV_CHECK(run_.finish("unit-weight Dijkstra"));
    QV_CHECK(status_error(vis_.status, "unit-weight Dijkstra"));
    const std::uint32_t* dist = words<std::uint32_t>(distances);
    const std::uint32_t* pred = words<std::uint32_t>(predecessors);
    gp::Dijkstra out;
    for (std::uint32_t r = 0; r < vis_.n; ++r) {
      if (r % 65536 == 0) QV_CHECK(run_.poll());
      if (dist[r] == kUnreached) continue;
      if (out.nodes.size() >= request_.row_budget) return fail(budget);
      out.nodes.push_back(r);
      out.costs.push_back(static_cast<double>(dist[r]));  // exact: a hop count
      out.predecessors.push_back(r == source ? std::nullopt : std::optional<std::uint32_t>(pred[r]));
    }
    return out;
  }

  // Relaxes from `source` until no cost falls, a round at a time over the
  // rows whose cost fell in the round before: a narrow frontier on one lane
  // (several rounds a dispatch), a wide one spread over many.
  Result<void> relax_from(std::uint32_t source, const Direction& out, const Binding& weights, const Binding& faults,
                          const Binding& entry_weights, const Binding& costs, const Binding& stamps) {
    const std::uint64_t n = vis_.n;
    const Binding frontiers = QV_TRY(run_.kept(2 * n, tensor::DType::U32));
    const Binding control = QV_TRY(run_.kept(kDijkstraControlWords, tensor::DType::U32));
    std::uint32_t* state = words_mut<std::uint32_t>(control);
    std::fill_n(state, kDijkstraControlWords, 0u);
    words_mut<std::uint32_t>(frontiers)[0] = source;
    state[2] = 1;
    const std::uint64_t visible = vis_.rows.size();
    const std::uint64_t degree = std::max<std::uint64_t>(1, (std::uint64_t{out.count} + visible - 1) / visible);
    const DeviceSearchWidths& widths = device_search_widths_for_testing();
    const std::uint64_t narrow = std::max<std::uint64_t>(1, widths.narrow_entries / degree);
    GraphArgs a = with_overlays(args(), out);
    a.adjacency_count = out.count;
    a.source = source;
    const auto half = [&](std::uint32_t which) {
      return Binding{frontiers.buffer, frontiers.offset + std::uint64_t{which} * 4 * n};
    };
    while (state[2] != 0) {
      QV_CHECK(run_.poll());
      const std::uint32_t width = state[2];
      if (width <= narrow) {
        GraphArgs q = a;
        q.reserved = static_cast<std::uint32_t>(std::min<std::uint64_t>(4 * narrow, UINT32_MAX));
        q.max_iterations = std::max<std::uint64_t>(1, widths.lane_work);
        run_.single(GraphKernel::DijkstraQueueRun,
                    {out.offsets, out.neighbors, out.edges, vis_.edges, weights, faults, entry_weights, costs, stamps,
                     frontiers, control, out.overlay, out.bits},
                    q);
        QV_CHECK(run_.finish("weighted Dijkstra"));
      } else {
        const std::uint32_t from = state[3];
        state[0] = 0;
        state[4] += 1;
        GraphArgs step = a;
        step.depth = state[4];
        step.reserved = width;
        step.max_iterations = std::clamp<std::uint64_t>(width / kBfsSpreadLanes, 1, kBfsLaneEntries);
        run_.rows(GraphKernel::DijkstraPush,
                  {out.offsets, out.neighbors, out.edges, vis_.edges, weights, faults, entry_weights, costs, stamps,
                   half(from), half(from ^ 1), control, out.overlay, out.bits},
                  step, (width + step.max_iterations - 1) / step.max_iterations);
        QV_CHECK(run_.finish("weighted Dijkstra"));
        state[2] = state[0];
        state[3] = from ^ 1;
      }
      QV_CHECK(status_error(Binding{control.buffer, control.offset + 4}, "weighted Dijkstra"));
    }
    // The host reports the first fault its walk meets; with both kinds
    // reachable that order is not known here.
    if (state[5] != 0 && state[6] != 0) {
      return fail(ErrorCode::GpuAdmissionFailure,
                  "native Metal weighted Dijkstra cannot order weight faults of two kinds");
    }
    if (state[5] != 0) {
      return fail(ErrorCode::QueryType, "graph.dijkstra weight must be a present numeric relationship property");
    }
    if (state[6] != 0) return fail(ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
    return {};
  }

  Result<GraphProcedureResult> dijkstra_weighted() {
    const std::uint32_t source = request_.source;
    QV_CHECK(check_node(source, "Dijkstra source is out of bounds"));
    const types::Error budget(ErrorCode::ResultBudgetExceeded, "Dijkstra result exceeds the query row budget");
    if (request_.row_budget == 0) return fail(budget);
    // The weight column: integers or floats; absent rows and other kinds
    // are faults; a column of several kinds is not carried.
    const types::PropertyId property{request_.parameter};
    const UploadedPropertyColumns& table = image_.edge_properties;
    const auto* integers = table.integers.contains(property) ? &table.integers.at(property) : nullptr;
    const auto* floats = table.floats.contains(property) ? &table.floats.at(property) : nullptr;
    if (table.mixed.contains(property) || (integers && floats)) {
      return fail(ErrorCode::GpuAdmissionFailure,
                  "native Metal weighted Dijkstra over mixed-kind weights is not available on this device yet");
    }
    const Direction out = QV_TRY(direction(true));
    const std::uint64_t n = vis_.n;
    // Written in full by the weights pass before anything reads them.
    const Binding weights = QV_TRY(run_.kept(vis_.e, tensor::DType::F64));
    const Binding faults = QV_TRY(run_.kept(vis_.e, tensor::DType::U8));
    GraphArgs a = args();
    a.source = source;
    if (!out.empty()) {
      Binding int_values = vis_.status, int_valid = vis_.status, float_values = vis_.status, float_valid = vis_.status;
      if (integers) {
        a.depth = 1;
        int_values = QV_TRY(column(integers->values, "Dijkstra integer weights"));
        int_valid = QV_TRY(column(integers->validity, "Dijkstra integer weight validity"));
        if (length_of(integers->values) < vis_.e || length_of(integers->validity) < vis_.e) {
          return fail(ErrorCode::CorruptStorage, "Metal Dijkstra weight column is shorter than the image");
        }
      } else if (floats) {
        a.depth = 2;
        float_values = QV_TRY(column(floats->values, "Dijkstra float weights"));
        float_valid = QV_TRY(column(floats->validity, "Dijkstra float weight validity"));
        if (length_of(floats->values) < vis_.e || length_of(floats->validity) < vis_.e) {
          return fail(ErrorCode::CorruptStorage, "Metal Dijkstra weight column is shorter than the image");
        }
      }
      QV_CHECK(run_.poll());
      run_.rows(GraphKernel::DijkstraWeights, {int_values, int_valid, float_values, float_valid, weights, faults}, a,
                vis_.e);
    }
    const Binding costs = QV_TRY(run_.kept(n, tensor::DType::F64));
    const Binding stamps = QV_TRY(run_.kept(n, tensor::DType::U32));
    const Binding predecessors = QV_TRY(run_.kept(n, tensor::DType::U32));
    run_.rows(GraphKernel::DijkstraInitialize, {costs, stamps, predecessors}, a, n);
    QV_CHECK(run_.finish("weighted Dijkstra initialization"));
    if (!out.empty()) {
      a = with_overlays(a, out);
      a.adjacency_count = out.count;
      const Binding entry_weights = QV_TRY(run_.kept(out.count, tensor::DType::F64));
      run_.rows(GraphKernel::DijkstraEntryWeights, {out.edges, vis_.edges, weights, faults, entry_weights, vis_.status},
                a, out.count);
      QV_CHECK(run_.finish("weighted Dijkstra weights"));
      QV_CHECK(status_error(vis_.status, "weighted Dijkstra"));
      QV_CHECK(relax_from(source, out, weights, faults, entry_weights, costs, stamps));
      run_.rows(GraphKernel::DijkstraPredecessors,
                {out.offsets, out.neighbors, out.edges, vis_.edges, weights, faults, entry_weights, costs, predecessors,
                 vis_.status, out.overlay, out.bits},
                a, n);
      QV_CHECK(run_.finish("weighted Dijkstra"));
      QV_CHECK(status_error(vis_.status, "weighted Dijkstra"));
    }
    const std::uint64_t* cost = words<std::uint64_t>(costs);
    const std::uint32_t* pred = words<std::uint32_t>(predecessors);
    gp::Dijkstra result;
    for (std::uint32_t r = 0; r < vis_.n; ++r) {
      if (r % 65536 == 0) QV_CHECK(run_.poll());
      if (cost[r] == UINT64_MAX) continue;
      if (result.nodes.size() >= request_.row_budget) return fail(budget);
      if (r != source && pred[r] == kUnreached) {
        return fail(ErrorCode::CorruptStorage, "Metal weighted Dijkstra left a reached node without a predecessor");
      }
      result.nodes.push_back(r);
      result.costs.push_back(std::bit_cast<double>(cost[r]));
      result.predecessors.push_back(r == source ? std::nullopt : std::optional<std::uint32_t>(pred[r]));
    }
    return result;
  }

  // The meeting of a search from the source and one from the target: the
  // least sum of both distances over the rows both have reached.
  static std::uint32_t meeting(const Search& mine, std::uint32_t from, const Search& theirs, std::uint32_t best) {
    const std::uint32_t* rows = mine.rows();
    const std::uint32_t* near = mine.dist();
    const std::uint32_t* far = theirs.dist();
    for (std::uint32_t i = from; i < mine.reached(); ++i) {
      const std::uint32_t r = rows[i];
      if (far[r] != kUnreached) best = std::min(best, near[r] + far[r]);
    }
    return best;
  }

  // Searches from both ends, the narrower frontier expanded first. Once
  // the least meeting sum is at most a + b + 1, a and b the searches' whole
  // levels, it is the path's length: a path of length d <= a + b has a row
  // within a hops of the source and d - a <= b of the target, so it would
  // have met; and every row of a path of length a + b + 1 is within a of
  // the source or b of the target.
  // Then the rows the source's search reached that lie on a shortest path
  // get their distance to the target beside the target search's own, so
  // that the walk from the source reads one distance per row.
  Result<GraphProcedureResult> shortest_path() {
    const std::uint32_t source = request_.source;
    const std::uint64_t target64 = request_.parameter & 0xFFFFFFFFu;
    const auto target = static_cast<std::uint32_t>(target64);
    QV_CHECK(check_node(source, "shortest-path source node is out of bounds"));
    QV_CHECK(check_node(target, "shortest-path target node is out of bounds"));
    Search from = QV_TRY(start_search(source, true, true));
    Search to = QV_TRY(start_search(target, false, true));
    auto out = path_between(from, to, source, target);
    // A failed step may have left rows set that no queue holds: its lanes
    // are dropped. The marking sets rows of the source side's queue in the
    // target side's lane.
    const bool settled = (out || out.error().code() == ErrorCode::ResultBudgetExceeded) &&
                         *words<std::uint32_t>(vis_.status) == 0 && from.state()[1] == 0 && to.state()[1] == 0;
    if (settled) {
      give_back(from);
      give_back(to, &from);
    }
    return out;
  }

  Result<GraphProcedureResult> path_between(Search& from, Search& to, std::uint32_t source, std::uint32_t target) {
    std::uint32_t hops = source == target ? 0 : kUnreached;
    std::uint32_t seen_from = 0, seen_to = 0;
    while (hops == kUnreached || hops > from.depth + to.depth + 1) {
      // A side whose reach is whole has met every row of a path that the
      // other's whole levels hold: the meeting is exact then, or there is
      // no path.
      if (from.done || to.done) break;
      // The narrower side goes on until its frontier is the wider one.
      const bool backward = to.width() < from.width();
      QV_CHECK(advance(backward ? to : from, std::max<std::uint32_t>(1, backward ? from.width() : to.width())));
      hops = meeting(from, seen_from, to, hops);
      hops = meeting(to, seen_to, from, hops);
      seen_from = from.reached();
      seen_to = to.reached();
    }
    gp::ShortestPath out;
    if (hops == kUnreached) return out;
    if (request_.row_budget == 0) {
      return fail(ErrorCode::ResultBudgetExceeded, "shortest path result exceeds the query row budget");
    }
    if (hops == 0) {
      out.nodes = {source};
      return out;
    }
    const Direction forward = QV_TRY(direction(true));
    // A path's rows from hops - to.depth on are the target search's.
    if (!to.done && hops > to.depth) {
      GraphArgs mark = with_overlays(args(), forward);
      mark.adjacency_count = forward.count;
      mark.source = from.reached();
      mark.depth = hops;
      mark.reserved = hops - to.depth;
      QV_CHECK(run_.poll());
      run_.single(GraphKernel::ShortestMark,
                  {forward.offsets, forward.neighbors, forward.edges, vis_.edges, from.distances, from.queue,
                   to.distances, vis_.status, forward.overlay, forward.bits},
                  mark);
      QV_CHECK(run_.finish("shortest path"));
      if (*words<std::uint32_t>(vis_.status) != 0) {
        return fail(ErrorCode::CorruptStorage, "Metal shortest-path reconstruction is inconsistent with resident CSR");
      }
    }
    const Binding to_target = to.distances;
    const Binding nodes =
        QV_TRY(run_.buffer(std::uint64_t{hops} + 1, tensor::DType::U32, "quorvanta Metal path nodes"));
    const Binding edges = QV_TRY(run_.buffer(hops, tensor::DType::U32, "quorvanta Metal path relationships"));
    GraphArgs a = with_overlays(args(), forward);
    a.source = source;
    a.adjacency_count = forward.count;
    QV_CHECK(run_.poll());
    run_.single(GraphKernel::ShortestWalk,
                {forward.offsets, forward.neighbors, forward.edges, vis_.edges, to_target, nodes, edges, vis_.status,
                 forward.overlay, forward.bits},
                a);
    QV_CHECK(run_.finish("shortest path"));
    if (*words<std::uint32_t>(vis_.status) != 0) {
      return fail(ErrorCode::CorruptStorage, "Metal shortest-path reconstruction is inconsistent with resident CSR");
    }
    const std::uint32_t* path = words<std::uint32_t>(nodes);
    const std::uint32_t* rels = words<std::uint32_t>(edges);
    out.hops = hops;
    out.nodes.assign(path, path + hops + 1);
    out.relationships.assign(rels, rels + hops);
    if (out.nodes.back() != target) {
      return fail(ErrorCode::CorruptStorage, "Metal shortest-path reconstruction returned an invalid length");
    }
    return out;
  }

  Result<GraphProcedureResult> dfs() {
    const std::uint32_t source = request_.source;
    QV_CHECK(check_node(source, "DFS node is out of bounds"));
    const types::Error budget(ErrorCode::ResultBudgetExceeded, "DFS result exceeds the query row budget");
    const Direction forward = QV_TRY(direction(true));
    gp::Dfs out;
    if (forward.empty()) {
      if (request_.row_budget == 0) return fail(budget);
      out.nodes = {source};
      out.orders = {0};
      return out;
    }
    const Binding visited = QV_TRY(run_.buffer(vis_.n, tensor::DType::U8, "quorvanta Metal DFS visited"));
    // One push per entry a walk can meet: the cold entries and the
    // overlay's payload slots (its words hold two per slot).
    const Binding stack = QV_TRY(run_.buffer(std::uint64_t{forward.count} + forward.overlay_words / 2 + 1,
                                             tensor::DType::U32, "quorvanta Metal DFS stack"));
    const Binding order = QV_TRY(run_.buffer(vis_.n, tensor::DType::U32, "quorvanta Metal DFS order"));
    const Binding control = QV_TRY(run_.buffer(3, tensor::DType::U32, "quorvanta Metal DFS control"));
    words_mut<std::uint32_t>(stack)[0] = source;
    std::uint32_t* state = words_mut<std::uint32_t>(control);
    state[0] = 1;
    GraphArgs a = with_overlays(args(), forward);
    a.adjacency_count = forward.count;
    a.depth = 65536;  // pops a dispatch
    for (;;) {
      QV_CHECK(run_.poll());
      run_.single(GraphKernel::DfsChunk,
                  {forward.offsets, forward.neighbors, forward.edges, vis_.edges, visited, stack, order, control,
                   vis_.status, forward.overlay, forward.bits},
                  a);
      QV_CHECK(run_.finish("DFS"));
      QV_CHECK(status_error(vis_.status, "DFS"));
      if (state[1] > vis_.n)
        return fail(ErrorCode::CorruptStorage, "Metal DFS visited more nodes than the image holds");
      if (state[2] != 0) break;
    }
    const std::uint32_t visits = state[1];
    if (visits > request_.row_budget) return fail(budget);
    const std::uint32_t* rows = words<std::uint32_t>(order);
    out.nodes.assign(rows, rows + visits);
    out.orders.resize(visits);
    for (std::uint32_t i = 0; i < visits; ++i) out.orders[i] = i;
    return out;
  }

  // Ids numbered by each component's smallest visible row, which is the
  // label every node of it carries.
  Result<void> canonical_ids(const Binding& labels, std::string_view step, std::vector<std::uint32_t>& ids) {
    const std::uint32_t* label = words<std::uint32_t>(labels);
    // Kept scratch: filled here, its pages already touched by an earlier call.
    const Binding ids_of = QV_TRY(run_.kept(vis_.n, tensor::DType::U32));
    std::uint32_t* id_of = words_mut<std::uint32_t>(ids_of);
    // A component's id is the count of roots (rows labelled with
    // themselves) before its root in ascending row order, so the ids are
    // given in blocks over the pool: the roots counted per block, their
    // prefix, then each block's roots numbered and every row given its
    // root's id. Any label above its row or naming no visible root fails,
    // as it would in one ascending pass.
    const std::span<const std::uint32_t> rows = vis_.rows;
    constexpr std::size_t kBlock = 65'536;
    const std::size_t blocks = (rows.size() + kBlock - 1) / kBlock;
    const auto block_rows = [&](std::size_t b) {
      return rows.subspan(b * kBlock, std::min(kBlock, rows.size() - b * kBlock));
    };
    const tbb::blocked_range<std::size_t> all(0, blocks);
    std::vector<std::uint32_t> first_id(blocks + 1, 0);
    QV_CHECK(run_.poll());
    types::parallel_for(
        tbb::blocked_range<std::size_t>(0, vis_.n, kBlock),
        [&](const tbb::blocked_range<std::size_t>& r) { std::fill(id_of + r.begin(), id_of + r.end(), kUnreached); });
    types::parallel_for(all, [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        std::uint32_t roots = 0;
        for (const std::uint32_t row : block_rows(b)) roots += label[row] == row ? 1 : 0;
        first_id[b + 1] = roots;
      }
    });
    std::partial_sum(first_id.begin(), first_id.end(), first_id.begin());
    QV_CHECK(run_.poll());
    types::parallel_for(all, [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        std::uint32_t next_id = first_id[b];
        for (const std::uint32_t row : block_rows(b)) {
          if (label[row] == row) id_of[row] = next_id++;
        }
      }
    });
    QV_CHECK(run_.poll());
    ids.resize(rows.size());
    std::atomic<bool> outside{false};
    types::parallel_for(all, [&](const tbb::blocked_range<std::size_t>& r) {
      bool bad = false;
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        const std::span<const std::uint32_t> part = block_rows(b);
        std::uint32_t* out = ids.data() + b * kBlock;
        for (std::size_t i = 0; i < part.size(); ++i) {
          const std::uint32_t l = label[part[i]];
          const std::uint32_t id = l <= part[i] ? id_of[l] : kUnreached;
          bad |= id == kUnreached;
          out[i] = id;
        }
      }
      if (bad) outside.store(true, std::memory_order_relaxed);
    });
    if (outside.load(std::memory_order_relaxed)) {
      return fail(ErrorCode::CorruptStorage, "Metal {} produced a label outside its component", step);
    }
    return {};
  }

  // The live nodes `pivot` reaches over `push` lists (`pull`: the other
  // direction's), marks raised from `from` to `to`: pushed level by level
  // while the frontier is small, then pulled, where each unreached node
  // stops at its first reached neighbour instead of every frontier node
  // trying all its lists. Leaves both frontiers cleared.
  Result<void> reach(std::uint32_t pivot, const Direction& push, const Direction& pull, std::uint32_t from,
                     std::uint32_t to, const Binding& marks, Binding& frontier, Binding& next, const Binding& control) {
    std::uint32_t* flags = words_mut<std::uint32_t>(control);
    words_mut<std::uint32_t>(marks)[pivot] = to;
    words_mut<std::uint8_t>(frontier)[pivot] = 1;
    GraphArgs a = args();
    a.reserved = from;
    a.source = to;
    a = with_overlays(a, push);
    a.adjacency_count = push.count;
    for (;;) {
      QV_CHECK(run_.poll());
      flags[0] = 0;
      run_.rows(GraphKernel::SccReachStep,
                {push.offsets, push.neighbors, push.edges, vis_.edges, marks, frontier, next, control, push.overlay,
                 push.bits},
                a, vis_.n);
      QV_CHECK(run_.finish("SCC reach"));
      std::swap(frontier, next);
      if (flags[0] == 0) return {};
      if (flags[0] >= vis_.n / kSccPullShare) break;
    }
    a = with_overlays(a, pull);
    a.adjacency_count = pull.count;
    do {
      QV_CHECK(run_.poll());
      flags[0] = 0;
      run_.rows(GraphKernel::SccReachPull,
                {pull.offsets, pull.neighbors, pull.edges, vis_.edges, marks, frontier, next, control, pull.overlay,
                 pull.bits},
                a, vis_.n);
      QV_CHECK(run_.finish("SCC reach"));
    } while (flags[0] != 0);
    return {};
  }

  Result<GraphProcedureResult> scc() {
    QV_CHECK(run_.poll());
    gp::Components out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    const Direction fwd = QV_TRY(direction(true));
    const Direction back = QV_TRY(direction(false));
    if (fwd.empty() || back.empty()) {
      for (std::size_t i = 0; i < vis_.rows.size(); ++i) out.components.push_back(static_cast<std::uint32_t>(i));
      return out;
    }
    const std::uint64_t n = vis_.n;
    const Binding states = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal SCC states"));
    const Binding labels = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal SCC labels"));
    const Binding colours = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal SCC colours"));
    const Binding members = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal SCC members"));
    const Binding out_counts = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal SCC out counts"));
    const Binding in_counts = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal SCC in counts"));
    Binding frontier = QV_TRY(run_.buffer(n, tensor::DType::U8, "quorvanta Metal SCC frontier"));
    Binding next = QV_TRY(run_.buffer(n, tensor::DType::U8, "quorvanta Metal SCC next frontier"));
    const Binding control = QV_TRY(run_.buffer(6, tensor::DType::U32, "quorvanta Metal SCC control"));
    for (const Binding* b : {&states, &labels, &members, &out_counts, &in_counts}) run_.huge_pages(*b);
    std::uint32_t* flags = words_mut<std::uint32_t>(control);
    std::fill_n(flags, 6, 0u);
    GraphArgs a = with_overlays(args(), fwd, &back);
    a.adjacency_count = fwd.count;
    a.depth = back.count;
    const auto leave = [&] {
      run_.rows(GraphKernel::SccLeave,
                {fwd.offsets, fwd.neighbors, fwd.edges, back.offsets, back.neighbors, back.edges, vis_.edges, states,
                 out_counts, in_counts, control, labels, fwd.overlay, fwd.bits, back.overlay, back.bits},
                a, n);
    };
    const auto counted = [&]() -> Result<void> {
      if (flags[2] == 0) return {};
      return fail(ErrorCode::CorruptStorage, "Metal SCC took a node off a neighbour count of zero");
    };
    const auto degrees = [&](bool all_live) {
      GraphArgs d = a;
      d.reserved = all_live ? 1 : 0;
      run_.rows(GraphKernel::SccDegrees,
                {fwd.offsets, fwd.neighbors, fwd.edges, back.offsets, back.neighbors, back.edges, vis_.edges, states,
                 out_counts, in_counts, fwd.overlay, fwd.bits, back.overlay, back.bits},
                d, n);
    };
    run_.rows(GraphKernel::SccInitialize, {vis_.nodes, states, labels}, a, n);
    degrees(vis_.rows.size() == n);
    QV_CHECK(run_.finish("SCC"));
    // The pivot's reach first: on most graphs it takes the largest component
    // in two breadth-first passes, where colouring would take many rounds
    // over all of it; colouring then finds the rest.
    bool pivot_tried = false;
    for (;;) {
      for (;;) {
        QV_CHECK(run_.poll());
        flags[0] = flags[1] = 0;
        run_.rows(GraphKernel::SccTrimMark, {states, labels, out_counts, in_counts, control}, a, n);
        leave();
        QV_CHECK(run_.finish("SCC trimming"));
        QV_CHECK(counted());
        if (flags[0] == 0) break;
      }
      if (flags[1] == 0) break;  // nothing left live
      if (!pivot_tried) {
        pivot_tried = true;
        flags[3] = 0;
        flags[4] = flags[5] = kUnreached;
        run_.rows(GraphKernel::SccPivotScore, {states, out_counts, in_counts, control, members, frontier, next}, a, n);
        run_.rows(GraphKernel::SccPivotPick, {states, out_counts, in_counts, control}, a, n);
        QV_CHECK(run_.finish("SCC pivot"));
        const std::uint32_t pivot = flags[4];
        if (pivot >= n || words<std::uint32_t>(states)[pivot] != 0) {
          return fail(ErrorCode::CorruptStorage, "Metal SCC chose no live pivot");
        }
        QV_CHECK(reach(pivot, fwd, back, 0, 1, members, frontier, next, control));
        QV_CHECK(reach(pivot, back, fwd, 1, 3, members, frontier, next, control));
        run_.rows(GraphKernel::SccPivotMinimum, {members, control}, a, n);
        run_.rows(GraphKernel::SccPivotAssign, {states, members, labels, control}, a, n);
        degrees(false);
        QV_CHECK(run_.finish("SCC components"));
        continue;
      }
      run_.rows(GraphKernel::SccColourInitialize, {states, colours, members, frontier, next}, a, n);
      do {
        QV_CHECK(run_.poll());
        flags[0] = 0;
        run_.rows(GraphKernel::SccColourStep,
                  {fwd.offsets, fwd.neighbors, fwd.edges, vis_.edges, states, colours, control, fwd.overlay, fwd.bits},
                  a, n);
        QV_CHECK(run_.finish("SCC colouring"));
      } while (flags[0] != 0);
      run_.rows(GraphKernel::SccRoots, {states, colours, members, frontier}, a, n);
      do {
        QV_CHECK(run_.poll());
        flags[0] = 0;
        // The kernel reads `back` as its first direction.
        run_.rows(GraphKernel::SccBackwardStep,
                  {back.offsets, back.neighbors, back.edges, vis_.edges, states, colours, members, frontier, next,
                   control, back.overlay, back.bits},
                  with_overlays(a, back), n);
        QV_CHECK(run_.finish("SCC components"));
        std::swap(frontier, next);
      } while (flags[0] != 0);
      run_.rows(GraphKernel::SccAssign, {colours, members, states, labels}, a, n);
      degrees(false);
      QV_CHECK(run_.finish("SCC components"));
    }
    QV_CHECK(canonical_ids(labels, "SCC", out.components));
    return out;
  }

  Result<void> louvain_fault(const Binding& scalars) const {
    switch (words<std::uint64_t>(scalars)[2]) {
      case 0: return {};
      case 1: return fail(ErrorCode::ResultBudgetExceeded, "Louvain neighboring-community weight overflow");
      case 2: return fail(ErrorCode::ResultBudgetExceeded, "Louvain coarse edge weight overflow");
      case 3: return fail(ErrorCode::Internal, "Louvain source community weight underflow");
      case 4: return fail(ErrorCode::ResultBudgetExceeded, "Louvain target community weight overflow");
      default: return fail(ErrorCode::CorruptStorage, "Metal Louvain reported an unknown fault");
    }
  }

  Result<GraphProcedureResult> louvain() {
    QV_CHECK(run_.poll());
    gp::Louvain out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    if (vis_.rows.empty()) return out;
    if (vis_.e == 0) {
      for (std::size_t i = 0; i < vis_.rows.size(); ++i) out.communities.push_back(static_cast<std::uint32_t>(i));
      return out;
    }
    const Undirected u = QV_TRY(undirected());
    const std::uint64_t n = vis_.n;
    const std::uint64_t total = std::max<std::uint32_t>(words<std::uint32_t>(u.offsets)[n], 1);
    std::array<Binding, 2> offsets, targets, weights;
    for (int i = 0; i < 2; ++i) {
      offsets[i] = QV_TRY(run_.buffer(n + 1, tensor::DType::U32, "quorvanta Metal Louvain offsets"));
      targets[i] = QV_TRY(run_.buffer(total, tensor::DType::U32, "quorvanta Metal Louvain targets"));
      weights[i] = QV_TRY(run_.buffer(total, tensor::DType::I64, "quorvanta Metal Louvain weights"));
    }
    const Binding active = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal Louvain active"));
    const Binding community = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal Louvain communities"));
    const Binding degree = QV_TRY(run_.buffer(n, tensor::DType::I64, "quorvanta Metal Louvain degrees"));
    const Binding totals = QV_TRY(run_.buffer(n, tensor::DType::I64, "quorvanta Metal Louvain totals"));
    const Binding membership = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal Louvain membership"));
    const Binding used = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal Louvain used"));
    const Binding touched = QV_TRY(run_.buffer(n + 1, tensor::DType::U32, "quorvanta Metal Louvain candidates"));
    const Binding links = QV_TRY(run_.buffer(n, tensor::DType::I64, "quorvanta Metal Louvain link weights"));
    const Binding dirty = QV_TRY(run_.buffer((n + 31) / 32, tensor::DType::U32, "quorvanta Metal Louvain marks"));
    std::array<Binding, 3> members;
    for (auto& m : members) m = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal Louvain members"));
    const Binding settled = QV_TRY(run_.buffer(4 * n, tensor::DType::I64, "quorvanta Metal Louvain settled links"));
    const Binding sizes = QV_TRY(run_.buffer(2 * n, tensor::DType::U32, "quorvanta Metal Louvain community sizes"));
    const Binding slack = QV_TRY(run_.buffer(2 * n, tensor::DType::I64, "quorvanta Metal Louvain slack"));
    const Binding merged = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal Louvain merged lengths"));
    const Binding scalars = QV_TRY(run_.buffer(9, tensor::DType::I64, "quorvanta Metal Louvain scalars"));
    std::uint64_t* state = words_mut<std::uint64_t>(scalars);
    const GraphArgs a = args();
    run_.single(GraphKernel::LouvainInitialize,
                {u.lengths, u.offsets, u.lists, offsets[0], targets[0], weights[0], active, membership, scalars}, a);
    QV_CHECK(run_.finish("Louvain"));
    for (std::size_t level = 0;; level ^= 1) {
      QV_CHECK(run_.poll());
      run_.single(GraphKernel::LouvainBeginLevel, {offsets[level], weights[level], community, degree, totals, scalars},
                  a);
      QV_CHECK(run_.finish("Louvain"));
      QV_CHECK(louvain_fault(scalars));
      state[6] = 0;  // the level's first pass sets up its marks and members
      while (state[1] > 0) {
        QV_CHECK(run_.poll());
        run_.single(GraphKernel::LouvainSweep,
                    {offsets[level], targets[level], weights[level], active, community, degree, totals, touched, links,
                     scalars, dirty, members[0], members[1], members[2], settled, sizes, slack},
                    a);
        QV_CHECK(run_.finish("Louvain"));
        QV_CHECK(louvain_fault(scalars));
        if (state[0] == 0) break;
      }
      QV_CHECK(run_.poll());
      run_.single(GraphKernel::LouvainCoarsen,
                  {offsets[level], targets[level], weights[level], active, community, membership, vis_.nodes, used,
                   offsets[level ^ 1], targets[level ^ 1], weights[level ^ 1], scalars},
                  a);
      // The coarse lists are independent of each other: sorted and merged
      // a lane each, then packed in order by one.
      run_.rows(GraphKernel::LouvainMergeLists,
                {offsets[level ^ 1], targets[level ^ 1], weights[level ^ 1], merged, scalars}, a, n,
                kLouvainMergeWidth);
      run_.single(GraphKernel::LouvainPack,
                  {active, used, offsets[level ^ 1], targets[level ^ 1], weights[level ^ 1], merged, scalars}, a);
      QV_CHECK(run_.finish("Louvain"));
      QV_CHECK(louvain_fault(scalars));
      if (state[5] != 0) break;
    }
    // Ids in order of each community's first visible row.
    const std::uint32_t* member = words<std::uint32_t>(membership);
    std::vector<std::uint32_t> id_of(vis_.n, kUnreached);
    std::uint32_t next_id = 0;
    out.communities.reserve(vis_.rows.size());
    for (std::size_t i = 0; i < vis_.rows.size(); ++i) {
      if (i % 16384 == 0) QV_CHECK(run_.poll());
      const std::uint32_t m = member[vis_.rows[i]];
      if (m >= vis_.n) return fail(ErrorCode::CorruptStorage, "Metal Louvain produced a community outside the image");
      if (id_of[m] == kUnreached) id_of[m] = next_id++;
      out.communities.push_back(id_of[m]);
    }
    return out;
  }

  // The root most of a spread of visible rows carry after the sampled
  // rounds: the large component's, when there is one. Any choice is
  // correct; a poor one only leaves more nodes to link.
  // `held` gets how many of the spread it carries, `spread` the spread's size.
  std::uint32_t most_common_root(const Binding& labels, std::size_t& held, std::size_t& spread) const {
    constexpr std::size_t kSamples = 1024;
    const std::uint32_t* label = words<std::uint32_t>(labels);
    std::array<std::uint32_t, kSamples> seen{};
    const std::size_t count = std::min(kSamples, vis_.rows.size());
    // The last sampled round is not compressed (the linking pass walks to
    // the roots anyway): a sample follows its parents, each smaller, up.
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t at = vis_.rows[i * vis_.rows.size() / count];
      while (label[at] < at) at = label[at];
      seen[i] = at;
    }
    std::sort(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count));
    std::uint32_t best = seen[0];
    std::size_t best_run = 0;
    for (std::size_t i = 0; i < count;) {
      std::size_t j = i;
      while (j < count && seen[j] == seen[i]) ++j;
      if (j - i > best_run) {
        best_run = j - i;
        best = seen[i];
      }
      i = j;
    }
    held = best_run;
    spread = count;
    return best;
  }

  Result<GraphProcedureResult> wcc() {
    QV_CHECK(run_.poll());
    gp::Components out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    out.components.reserve(vis_.rows.size());
    if (vis_.rows.empty()) return out;
    if (vis_.e == 0) {
      for (std::size_t i = 0; i < vis_.rows.size(); ++i) out.components.push_back(static_cast<std::uint32_t>(i));
      return out;
    }
    // Every label is written by the first pass.
    const Binding labels = QV_TRY(run_.kept(vis_.n, tensor::DType::U32));
    const Direction fwd = QV_TRY(direction(true));
    const Direction back = QV_TRY(direction(false));
    if (fwd.empty() != back.empty()) {
      return fail(ErrorCode::CorruptStorage, "Metal graph adjacency directions disagree");
    }
    GraphArgs a = with_overlays(args(), fwd, &back);
    a.adjacency_count = fwd.count;
    a.reserved = back.count;
    run_.rows(GraphKernel::WccInitialize, {labels}, a, vis_.n);
    // Two sampled rounds, after which the large component (if any) holds
    // most nodes already. Only the first is compressed: the linking pass
    // finds each row's root itself, and the last pass compresses all.
    constexpr std::uint32_t kSampleRounds = 2;
    if (!fwd.empty()) {
      for (a.depth = 0; a.depth < kSampleRounds; ++a.depth) {
        QV_CHECK(run_.poll());
        run_.rows(
            GraphKernel::WccSample,
            {fwd.offsets, fwd.neighbors, fwd.edges, vis_.edges, vis_.nodes, labels, vis_.status, fwd.overlay, fwd.bits},
            a, (vis_.n + kWccSampleRun - 1) / kWccSampleRun);
        if (a.depth + 1 < kSampleRounds) run_.rows(GraphKernel::WccCompress, {labels}, a, vis_.n);
      }
      QV_CHECK(run_.finish("WCC"));
      QV_CHECK(status_error(vis_.status, "WCC"));
      std::size_t held = 0, spread = 0;
      a.source = most_common_root(labels, held, spread);
      if (held * 2 < spread && !back.empty()) {
        // No tree holds half the spread (a long thin graph the out-lists'
        // samples leave cut in many places): the in-lists are sampled too.
        GraphArgs b = with_overlays(args(), back);
        b.adjacency_count = back.count;
        for (b.depth = 0; b.depth < kSampleRounds; ++b.depth) {
          QV_CHECK(run_.poll());
          run_.rows(GraphKernel::WccSample,
                    {back.offsets, back.neighbors, back.edges, vis_.edges, vis_.nodes, labels, vis_.status,
                     back.overlay, back.bits},
                    b, (vis_.n + kWccSampleRun - 1) / kWccSampleRun);
        }
        QV_CHECK(run_.finish("WCC"));
        QV_CHECK(status_error(vis_.status, "WCC"));
        a.source = most_common_root(labels, held, spread);
      }
      QV_CHECK(run_.poll());
      // Every mark is written by its pass.
      const Binding marks = QV_TRY(run_.kept(vis_.n, tensor::DType::U8));
      run_.rows(GraphKernel::WccMark, {labels, vis_.nodes, marks}, a, vis_.n);
      run_.rows(GraphKernel::WccLinkRest,
                {fwd.offsets, fwd.neighbors, fwd.edges, back.offsets, back.neighbors, back.edges, vis_.edges, marks,
                 labels, vis_.status, fwd.overlay, fwd.bits, back.overlay, back.bits},
                a, vis_.n);
      run_.rows(GraphKernel::WccCompress, {labels}, a, vis_.n);
    }
    QV_CHECK(run_.finish("WCC"));
    QV_CHECK(status_error(vis_.status, "WCC"));
    QV_CHECK(canonical_ids(labels, "WCC", out.components));
    return out;
  }

  Result<GraphProcedureResult> page_rank() {
    const double damping = std::bit_cast<double>(request_.parameter);
    if (!valid_page_rank(damping, request_.tolerance, request_.max_iterations)) {
      return fail(ErrorCode::QueryType, "invalid PageRank configuration");
    }
    if (vis_.rows.empty()) return gp::PageRank{};
    const Binding d = QV_TRY(degrees());
    const std::uint64_t n = vis_.n;
    Binding rank = QV_TRY(run_.kept(n, tensor::DType::F64));
    Binding next = QV_TRY(run_.kept(n, tensor::DType::F64));
    // This iteration's shares and the next one's, swapped like the scores.
    Binding shares = QV_TRY(run_.kept(n, tensor::DType::F64));
    Binding next_shares = QV_TRY(run_.kept(n, tensor::DType::F64));
    for (const Binding& lane : {rank, next, shares, next_shares}) run_.huge_pages(lane);
    const Binding scalars = QV_TRY(run_.buffer(4, tensor::DType::F64, "quorvanta Metal PageRank scalars"));
    const Binding rows = QV_TRY(run_.kept(vis_.rows.size(), tensor::DType::U32));
    std::memcpy(words_mut<std::uint32_t>(rows), vis_.rows.data(), vis_.rows.size() * sizeof(std::uint32_t));
    // The visible rows without out-relationships, ascending: the dangling
    // mass is summed over them alone.
    const Binding dangling = QV_TRY(run_.kept(vis_.rows.size(), tensor::DType::U32));
    std::uint32_t dangling_count = 0;
    {
      const std::uint32_t* out_degrees = words<std::uint32_t>(d);
      std::uint32_t* listed = words_mut<std::uint32_t>(dangling);
      for (const std::uint32_t r : vis_.rows) {
        listed[dangling_count] = r;
        dangling_count += out_degrees[r] == 0 ? 1 : 0;
      }
    }
    // The kernels divide by a count up to kSmallCount through its reciprocal.
    const Binding reciprocals = QV_TRY(run_.kept(kSmallCount + 1, tensor::DType::I64));
    {
      std::uint64_t* r = words_mut<std::uint64_t>(reciprocals);
      r[0] = 0;
      for (std::uint64_t k = 1; k <= kSmallCount; ++k) r[k] = UINT64_MAX / k;
    }
    const std::uint64_t runs = (n + kPageRankPullRun - 1) / kPageRankPullRun;
    const Binding parts = QV_TRY(run_.kept(runs, tensor::DType::F32));
    GraphArgs a = args();
    a.damping = request_.parameter;
    a.tolerance = std::bit_cast<std::uint64_t>(request_.tolerance);
    a.max_iterations = request_.max_iterations;
    a.source = dangling_count;
    const Direction in = QV_TRY(direction(false));
    a = with_overlays(a, in);
    a.adjacency_count = in.count;
    run_.rows(GraphKernel::PageRankInitialize, {vis_.nodes, d, reciprocals, rank, shares}, a, runs,
              kPageRankGroupWidth);
    QV_CHECK(run_.finish("PageRank initialization"));
    const std::uint64_t* control = words<std::uint64_t>(scalars);
    for (;;) {
      QV_CHECK(run_.poll());
      run_.single(GraphKernel::PageRankBase, {dangling, rank, scalars}, a);
      // The pull also gives the next iteration's shares and the change of
      // each of its runs.
      run_.rows(GraphKernel::PageRankPull,
                {in.offsets, in.neighbors, in.edges, vis_.edges, vis_.nodes, scalars, rank, next, d, reciprocals,
                 shares, next_shares, parts, vis_.status, in.overlay, in.bits},
                a, runs, kPageRankGroupWidth);
      run_.single(GraphKernel::PageRankChange, {rows, rank, next, parts, scalars}, a);
      QV_CHECK(run_.finish("PageRank iteration"));
      QV_CHECK(status_error(vis_.status, "PageRank"));
      if (control[3] != 0) break;
      std::swap(rank, next);
      std::swap(shares, next_shares);
    }
    const std::uint64_t* scores = words<std::uint64_t>(next);
    gp::PageRank out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    out.scores.reserve(vis_.rows.size());
    for (std::size_t i = 0; i < vis_.rows.size(); ++i) {
      if (i % 16384 == 0) QV_CHECK(run_.poll());
      out.scores.push_back(std::bit_cast<double>(scores[vis_.rows[i]]));
    }
    return out;
  }

  // Per visible node, its undirected neighbours ascending without repeats:
  // list starts (N + 1), the lists and their lengths.
  struct Undirected {
    Binding offsets, lists, lengths;
  };
  Result<Undirected> undirected() {
    const Direction out = QV_TRY(direction(true));
    const Direction in = QV_TRY(direction(false));
    if (out.empty() != in.empty()) {
      return fail(ErrorCode::CorruptStorage, "Metal graph adjacency directions disagree");
    }
    const std::uint64_t n = vis_.n;
    Undirected u;
    u.offsets = QV_TRY(run_.buffer(n + 1, tensor::DType::U32, "quorvanta Metal graph undirected offsets"));
    u.lengths = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal graph undirected lengths"));
    const Binding counts = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal graph undirected counts"));
    GraphArgs a = with_overlays(args(), out, &in);
    a.adjacency_count = out.count;
    a.depth = in.count;
    QV_CHECK(run_.poll());
    run_.rows(GraphKernel::UndirectedCount,
              {out.offsets, out.neighbors, out.edges, in.offsets, in.neighbors, in.edges, vis_.edges, vis_.nodes,
               counts, vis_.status, out.overlay, out.bits, in.overlay, in.bits},
              a, n);
    run_.single(GraphKernel::ListOffsets, {counts, u.offsets, vis_.status}, a);
    QV_CHECK(run_.finish("undirected view"));
    const std::uint32_t code = *words<std::uint32_t>(vis_.status);
    if (code == 5) return fail(ErrorCode::ResultBudgetExceeded, "undirected adjacency size exceeds u32");
    QV_CHECK(status_error(vis_.status, "undirected view"));
    const std::uint32_t total = words<std::uint32_t>(u.offsets)[n];
    u.lists = QV_TRY(run_.buffer(total, tensor::DType::U32, "quorvanta Metal graph undirected lists"));
    QV_CHECK(run_.poll());
    run_.rows(GraphKernel::UndirectedFill,
              {out.offsets, out.neighbors, out.edges, in.offsets, in.neighbors, in.edges, vis_.edges, u.offsets,
               u.lists, u.lengths, out.overlay, out.bits, in.overlay, in.bits},
              a, n);
    QV_CHECK(run_.finish("undirected view"));
    return u;
  }

  Result<GraphProcedureResult> triangle_count() {
    if (vis_.e == 0) return gp::TriangleCount{};
    const Undirected u = QV_TRY(undirected());
    const Binding per_node = QV_TRY(run_.buffer(vis_.n, tensor::DType::I64, "quorvanta Metal triangle counts"));
    QV_CHECK(run_.poll());
    run_.rows(GraphKernel::Triangles, {u.offsets, u.lists, u.lengths, per_node}, args(), vis_.n);
    QV_CHECK(run_.finish("triangle count"));
    const std::uint64_t* counts = words<std::uint64_t>(per_node);
    std::uint64_t total = 0;
    for (std::uint32_t r = 0; r < vis_.n; ++r) {
      if (__builtin_add_overflow(total, counts[r], &total)) {
        return fail(ErrorCode::ResultBudgetExceeded, "triangle count overflow");
      }
    }
    QV_CHECK(run_.poll());
    return gp::TriangleCount{total};
  }

  Result<GraphProcedureResult> clustering() {
    QV_CHECK(run_.poll());
    gp::ClusteringCoefficient out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    if (vis_.e == 0) {
      out.coefficients.assign(vis_.rows.size(), 0.0);
      return out;
    }
    const Undirected u = QV_TRY(undirected());
    const Binding values = QV_TRY(run_.buffer(vis_.n, tensor::DType::F64, "quorvanta Metal clustering coefficients"));
    QV_CHECK(run_.poll());
    run_.rows(GraphKernel::Clustering, {u.offsets, u.lists, u.lengths, values}, args(), vis_.n);
    QV_CHECK(run_.finish("clustering coefficient"));
    const std::uint64_t* bits = words<std::uint64_t>(values);
    out.coefficients.reserve(vis_.rows.size());
    for (std::size_t i = 0; i < vis_.rows.size(); ++i) {
      if (i % 16384 == 0) QV_CHECK(run_.poll());
      const double c = std::bit_cast<double>(bits[vis_.rows[i]]);
      if (!(std::isfinite(c) && c >= 0.0 && c <= 1.0)) {
        return fail(ErrorCode::CorruptStorage, "Metal clustering coefficient produced an invalid binary64 value");
      }
      out.coefficients.push_back(c);
    }
    return out;
  }

  Result<GraphProcedureResult> k_core() {
    QV_CHECK(run_.poll());
    gp::KCore out;
    out.nodes.assign(vis_.rows.begin(), vis_.rows.end());
    if (vis_.rows.empty()) return out;
    if (vis_.e == 0) {
      out.cores.assign(vis_.rows.size(), 0);
      return out;
    }
    const Undirected u = QV_TRY(undirected());
    const std::uint64_t n = vis_.n;
    const Binding degrees = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal k-core degrees"));
    const Binding states = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal k-core states"));
    const Binding cores = QV_TRY(run_.buffer(n, tensor::DType::U32, "quorvanta Metal k-core numbers"));
    const Binding control = QV_TRY(run_.buffer(2, tensor::DType::U32, "quorvanta Metal k-core control"));
    GraphArgs a = args();
    run_.rows(GraphKernel::KCoreInitialize, {u.lengths, vis_.nodes, degrees, states, cores}, a, n);
    QV_CHECK(run_.finish("k-core"));
    std::uint32_t* words_out = words_mut<std::uint32_t>(control);
    std::uint32_t level = 0;
    for (;;) {
      QV_CHECK(run_.poll());
      words_out[0] = 0;
      words_out[1] = UINT32_MAX;
      a.depth = level;
      run_.rows(GraphKernel::KCoreMark, {degrees, states, cores, control}, a, n);
      run_.rows(GraphKernel::KCorePeel, {u.offsets, u.lists, u.lengths, degrees, states}, a, n);
      QV_CHECK(run_.finish("k-core"));
      if (words_out[0] != 0) continue;
      // Nobody left at this level: the next is the smallest live degree.
      if (words_out[1] == UINT32_MAX) break;
      if (words_out[1] <= level) {
        return fail(ErrorCode::CorruptStorage, "Metal k-core peeling made no forward progress: core={}, minimum={}",
                    level, words_out[1]);
      }
      level = words_out[1];
    }
    const std::uint32_t* core = words<std::uint32_t>(cores);
    out.cores.reserve(vis_.rows.size());
    for (std::uint32_t r : vis_.rows) out.cores.push_back(core[r]);
    return out;
  }

  const GpuResident& image_;
  Run& run_;
  const GraphProcedureRequest& request_;
  const execution::DeviceMemoryGovernor* governor_;
  Visible vis_;
  // The rows the last search queued (and so reached).
  std::uint32_t reached_ = 0;
};

}  // namespace

DeviceSearchWidths& device_search_widths_for_testing() noexcept {
  static DeviceSearchWidths widths;
  return widths;
}

bool graph_procedure_on_device(std::uint32_t kind) noexcept {
  switch (kind_of(kind)) {
    case GraphProcedureKind::Degree:
    case GraphProcedureKind::Bfs:
    case GraphProcedureKind::Dfs:
    case GraphProcedureKind::ShortestPath:
    case GraphProcedureKind::UnitDijkstra:
    case GraphProcedureKind::WeightedDijkstra:
    case GraphProcedureKind::WeaklyConnectedComponents:
    case GraphProcedureKind::StronglyConnectedComponents:
    case GraphProcedureKind::Louvain:
    case GraphProcedureKind::PageRank:
    case GraphProcedureKind::TriangleCount:
    case GraphProcedureKind::ClusteringCoefficient:
    case GraphProcedureKind::KCore: return true;
    default: return false;
  }
}

std::uint64_t graph_procedure_scratch_bytes(std::uint32_t kind, std::uint64_t nodes, std::uint64_t edges,
                                            std::uint64_t overlay_words) noexcept {
  using types::sat_add;
  using types::sat_mul;
  // Each table at the length the device holds it: one made for the call in
  // whole pages (16 KiB bounds every page size), one from the scratch pool
  // at the pool's length, which a run with an empty pool makes afresh.
  constexpr std::uint64_t kPage = 16 * 1024;
  const auto made = [](std::uint64_t bytes) {
    return sat_mul(std::max<std::uint64_t>(bytes, 1) / kPage + (bytes % kPage != 0 ? 1 : 0), kPage);
  };
  const auto pooled = [](std::uint64_t bytes) { return kept_scratch_bytes(bytes); };
  // The overlays' payload holds two words a slot: each slot is one more
  // adjacency entry. Their bitmap of replaced rows is made where the image
  // keeps none, in each direction.
  const std::uint64_t entries = sat_add(edges, overlay_words / 2);
  const std::uint64_t row_words = sat_mul(4, nodes / 32 + 1);
  const std::uint64_t bitmaps = overlay_words == 0 ? 0 : sat_mul(2, made(row_words));
  const std::uint64_t status = pooled(16);
  const std::uint64_t lane = sat_mul(4, nodes);
  // A search's distances (a pooled lane, or a clean one made once), its
  // queue, control words and the bitmap of the level its pull reads.
  const std::uint64_t search =
      sat_add(sat_add(sat_mul(2, pooled(lane)), pooled(4 * kBfsControlWords)), pooled(row_words));
  // The undirected view: offsets, lengths, counts and up to two entries a
  // relationship.
  const std::uint64_t undirected =
      sat_add(sat_add(made(sat_add(lane, 4)), sat_mul(2, made(lane))), made(sat_mul(8, entries)));
  // The host's table of canonical component ids.
  const std::uint64_t canonical = pooled(lane);
  std::uint64_t own = 0;
  switch (kind_of(kind)) {
    case GraphProcedureKind::Degree: own = made(sat_mul(8, nodes)); break;
    case GraphProcedureKind::Bfs: own = search; break;
    case GraphProcedureKind::UnitDijkstra: own = sat_add(search, made(lane)); break;
    // Costs, round stamps, predecessors and two frontiers; a weight and a
    // fault a relationship and a weight an adjacency entry; the control
    // words.
    case GraphProcedureKind::WeightedDijkstra:
      own = sat_add(sat_add(sat_add(pooled(sat_mul(8, nodes)), sat_mul(2, pooled(lane))),
                            sat_add(pooled(sat_mul(8, nodes)), pooled(4 * kDijkstraControlWords))),
                    sat_add(sat_add(pooled(sat_mul(8, edges)), pooled(edges)), pooled(sat_mul(8, entries))));
      break;
    // Two searches and the path's nodes and relationships.
    case GraphProcedureKind::ShortestPath:
      own = sat_add(sat_mul(2, search), sat_add(made(sat_add(lane, 4)), made(lane)));
      break;
    // Visited bytes, the order, a stack entry for every adjacency entry and
    // the control words.
    case GraphProcedureKind::Dfs:
      own = sat_add(sat_add(made(nodes), made(lane)), sat_add(made(sat_mul(4, sat_add(entries, 1))), made(12)));
      break;
    case GraphProcedureKind::WeaklyConnectedComponents:
      own = sat_add(sat_add(pooled(lane), pooled(nodes)), canonical);
      break;
    // States, labels, colours, members and both counts; two frontier bytes
    // a row; the control words.
    case GraphProcedureKind::StronglyConnectedComponents:
      own = sat_add(sat_add(sat_mul(6, made(lane)), sat_mul(2, made(nodes))), sat_add(made(24), canonical));
      break;
    // The undirected view, two weighted list sets of its entries and the
    // per-node state, with the pass's candidates, marks, three member
    // lists, settled links, slacks and community sizes, and the coarse
    // lists' merged lengths.
    case GraphProcedureKind::Louvain: {
      const std::uint64_t lists =
          sat_add(made(sat_add(lane, 4)), sat_add(made(sat_mul(8, entries)), made(sat_mul(16, entries))));
      const std::uint64_t words8 = made(sat_mul(8, nodes));
      own = sat_add(sat_add(undirected, sat_mul(2, lists)),
                    sat_add(sat_add(sat_mul(6, made(lane)), made(sat_add(lane, 4))),
                            sat_add(sat_mul(3, words8), sat_add(made(row_words), sat_mul(3, made(lane))))));
      own = sat_add(own, sat_add(sat_add(made(sat_mul(32, nodes)), made(sat_mul(8, nodes))),
                                 sat_add(made(sat_mul(16, nodes)), sat_add(made(lane), made(72)))));
      break;
    }
    // Degrees, four binary64 lanes (two scores, two shares), the scalars,
    // the uploaded and the dangling rows, the reciprocals and a float per
    // run of the change sum.
    case GraphProcedureKind::PageRank:
      own = sat_add(sat_add(made(sat_mul(8, nodes)), sat_mul(4, pooled(sat_mul(8, nodes)))),
                    sat_add(sat_add(made(32), sat_mul(2, pooled(lane))),
                            sat_add(pooled(8 * (kSmallCount + 1)), pooled(sat_mul(4, nodes / kPageRankPullRun + 1)))));
      break;
    // The undirected view and the per-node results.
    case GraphProcedureKind::TriangleCount:
    case GraphProcedureKind::ClusteringCoefficient: own = sat_add(undirected, made(sat_mul(8, nodes))); break;
    // The undirected view, degrees, states, cores and the control words.
    case GraphProcedureKind::KCore: own = sat_add(undirected, sat_add(sat_mul(3, made(lane)), made(8))); break;
    default: return 0;
  }
  // The visibility is admitted where it is made, as the image's while it is
  // kept, else as the call's; its status word is the call's.
  return sat_add(sat_add(status, bitmaps), own);
}

std::uint64_t graph_procedure_scratch_bytes(std::uint32_t kind, const GpuResident& image) noexcept {
  return graph_procedure_scratch_bytes(
      kind, image.node_count, image.edge_count,
      types::sat_add(length_of(image.outgoing_overlay.words), length_of(image.incoming_overlay.words)));
}

Result<GraphProcedureResult> run_graph_procedure(const GpuResident& image, const tensor::MetalDevice& device,
                                                 const GraphProcedureRequest& request,
                                                 const types::CancellationToken& cancel,
                                                 const execution::DeviceMemoryGovernor* governor) {
  if (request.project != image.project) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident graph procedure targets a different project");
  }
  if (!graph_procedure_on_device(request.kind)) {
    return fail(ErrorCode::GpuAdmissionFailure, "native Metal graph procedure {} is not available on this device yet",
                request.kind);
  }
  auto pipelines = shaders::metal_graph_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  Run run(device, std::move(*pipelines), request, cancel);
  QV_CHECK(run.poll());
  if (request.row_budget == 0 && kind_of(request.kind) == GraphProcedureKind::TriangleCount) {
    return fail(budget_exceeded());
  }
  Procedures procedures(image, run, request, governor);
  return procedures.execute();
}

}  // namespace qv::gpu
