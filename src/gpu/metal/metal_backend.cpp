#include "gpu/metal/metal_backend.h"

#include <set>

#include <fmt/format.h>

#include "execution/backend/host_reserve.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/machvm/machvm.h"
#include "gpu/metal/device_operators.h"
#include "gpu/metal/device_vectors.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/graph_procedures.h"
#include "gpu/metal/procedure_table.h"
#include "gpu/metal/resident_rebuild.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/metal/value_programs.h"
#include "types/mutex.h"
#include "types/saturating.h"
#include "gpu/shaders/graph_pipelines.h"
#include "gpu/shaders/pipeline_sets.h"
#include "gpu/shaders/value_pipelines.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// Serialises the opening of devices (the registry read and the open agree);
// it guards no member.
types::Mutex& device_construction() {
  static types::Mutex m;
  return m;
}

}  // namespace

types::Error project_not_metal_resident(const types::ProjectId& project) {
  return types::Error(ErrorCode::GpuAdmissionFailure,
                      fmt::format("project {} has no complete Metal-resident image", project.to_string()));
}

std::expected<tensor::MetalDevice, std::string> construct_metal_device(std::uint32_t ordinal) {
  types::LockGuard lock(device_construction());
  std::vector<std::uint64_t> registry;
  for (const auto& d : mtl::Device::copy_all_devices()) registry.push_back(d->registry_id());
  if (ordinal >= registry.size()) {
    return std::unexpected(
        fmt::format("Metal device ordinal {} is unavailable; detected {} device(s)", ordinal, registry.size()));
  }
  tensor::Result<tensor::MetalDevice> opened = tensor::MetalDevice::new_(ordinal);
  if (!opened) return std::unexpected(opened.error().display());
  const std::uint64_t got = opened->device()->registry_id();
  if (got != registry[ordinal]) {
    return std::unexpected(
        fmt::format("Metal device {} resolved registry {}, expected {}", ordinal, got, registry[ordinal]));
  }
  return std::move(*opened);
}

std::optional<std::uint64_t> host_available_bytes() {
  // Unknown while a test holds the host's memory steady.
  if (!execution::host_memory_is_read()) return std::nullopt;
  const machvm::Host host = machvm::host_self();
  machvm::VmStatistics64 info;
  std::uint32_t count = machvm::kVmStatistics64Count;
  const machvm::KernReturn kr = machvm::host_statistics64(host, machvm::kHostVmInfo64, &info, &count);
  machvm::port_deallocate(host);
  const std::uint64_t page = machvm::page_size();
  if (kr != machvm::kSuccess || count < 3 || page == 0) return std::nullopt;
  std::uint64_t pages = 0, bytes = 0;
  if (__builtin_add_overflow(info.free_count, info.inactive_count, &pages) ||
      __builtin_mul_overflow(pages, page, &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

Result<ResolvedTensorDevice> resolve_tensor_device(std::uint32_t selector, std::uint32_t ordinal, ErrorCode code) {
  switch (selector) {
    case 0: {
      auto d = construct_metal_device(0);
      if (!d) {
        return fail(code,
                    "automatic device selection found no compiled, usable accelerator; select CPU explicitly for "
                    "degraded operation");
      }
      return ResolvedTensorDevice{tensor::Device::metal(std::move(*d)), 0, true, ComputePrecision::Half};
    }
    case 1: return ResolvedTensorDevice{tensor::Device::cpu(), 0, false, ComputePrecision::Single};
    case 2: {
      auto d = construct_metal_device(ordinal);
      if (!d) return fail(code, "Metal device {} is unavailable: {}", ordinal, d.error());
      return ResolvedTensorDevice{tensor::Device::metal(std::move(*d)), ordinal, true, ComputePrecision::Half};
    }
    default: return fail(code, "CUDA device {} was requested but CUDA is not compiled in", ordinal);
  }
}

Result<std::unique_ptr<MetalBackend>> MetalBackend::with_governor(std::uint64_t ordinal,
                                                                  execution::DeviceMemoryGovernor governor) {
  if (ordinal > UINT32_MAX) return fail(ErrorCode::GpuAdmissionFailure, "Metal device ordinal exceeds u32");
  auto device = construct_metal_device(static_cast<std::uint32_t>(ordinal));
  if (!device) return fail(ErrorCode::GpuAdmissionFailure, "{}", device.error());
  const std::uint64_t working_set = device->device()->recommended_max_working_set_size();
  if (working_set != 0) QV_CHECK(governor.cap_limit(working_set));
  governor.set_host_free_bytes(host_available_bytes);
  // Scratch the device keeps between operations is idle memory of this
  // process: an admission the host is short for gets it back first. The
  // hook stays for the governor's life (the backends a pin makes share it).
  governor.set_host_reclaim([kept = *device] { return release_kept_scratch(kept); });
  // Built once per process; construction only proves they can be had.
  if (auto sort = shaders::metal_sort_pipelines(*device); !sort) return fail(tensor::tensor_error(sort.error()));
  if (auto graph = shaders::metal_graph_pipelines(*device); !graph) return fail(tensor::tensor_error(graph.error()));
  if (auto values = shaders::metal_value_pipelines(*device); !values) return fail(tensor::tensor_error(values.error()));
  DeviceGate* gate = metal_device_gate(tensor::Device::metal(*device));
  auto residents = std::make_unique<execution::CpuBackend>(governor);
  return std::unique_ptr<MetalBackend>(
      new MetalBackend(std::move(*device), std::move(governor), gate, working_set, std::move(residents), {}));
}

types::Error MetalBackend::not_resident(const types::ProjectId& project) const {
  return project_not_metal_resident(project);
}

Result<const execution::ExecutionBackend*> MetalBackend::resident_for(const types::ProjectId& project) const {
  if (!residents_->resident_bookmark(project)) return fail(not_resident(project));
  return residents_.get();
}

std::shared_ptr<const GpuResident> MetalBackend::device_image(const types::ProjectId& project) const {
  types::LockGuard lock(images_mutex_);
  auto it = images_.find(project);
  return it == images_.end() ? nullptr : it->second->image;
}

bool MetalBackend::replace_device_image_for_testing(const types::ProjectId& project,
                                                    std::shared_ptr<const GpuResident> image) {
  types::LockGuard lock(images_mutex_);
  auto it = images_.find(project);
  if (it == images_.end()) return false;
  // The entry keeps its account and source; only a test swaps its image,
  // with no run in flight.
  const_cast<DeviceImage&>(*it->second).image = std::move(image);
  return true;
}

std::optional<std::uint64_t> MetalBackend::resident_project_bytes(const types::ProjectId& project) const {
  // With what the image keeps of its generation for later calls.
  if (auto image = device_image(project))
    return types::sat_add(
        types::sat_add(types::sat_add(types::sat_add(image->resident_bytes, image->graph_visibility.kept_bytes()),
                                      image->path_relationships.kept_bytes()),
                       image->pattern_relationships.kept_bytes()),
        image->nullable_scan_rows.kept_bytes());
  return residents_->resident_project_bytes(project);
}

// Staging for the planned bytes while the upload runs; then the image's own
// bytes held for as long as the image lives.
Result<std::shared_ptr<const MetalBackend::DeviceImage>> MetalBackend::build_image(
    execution::ResidentProjectImage image, std::uint64_t host_bytes, bool vectors_behind) const {
  std::shared_ptr<const GpuResident> gpu;
  {
    auto staging = QV_TRY(governor_.reserve_staging(GpuResident::planned_bytes(image)));
    gpu = std::make_shared<GpuResident>(QV_TRY(GpuResident::upload(image, tensor::Device::metal(device_))));
  }
  auto account = QV_TRY(governor_.reserve_shared(execution::SharedMemoryClass::GraphMemory,
                                                 types::sat_add(gpu->resident_bytes, host_bytes)));
  return std::make_shared<const DeviceImage>(
      DeviceImage{std::move(gpu),
                  std::move(account),
                  std::make_shared<const execution::ResidentProjectImage>(std::move(image)),
                  nullptr,
                  host_bytes,
                  vectors_behind,
                  false,
                  {}});
}

std::shared_ptr<const MetalBackend::DeviceImage> MetalBackend::current_vector_image(
    const types::ProjectId& project) const {
  std::shared_ptr<const DeviceImage> entry;
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) entry = it->second;
  }
  if (!entry || entry->vectors_behind) return nullptr;
  const std::optional<std::uint64_t> revision = resident_graph_revision(project);
  if (!revision || *revision != entry->image->graph_revision) return nullptr;
  return entry;
}

// Another project's commit moves every project's bookmark: the host
// reference takes it, and so does each device image (restamp_held_image),
// else every device write and read of an untouched project would find its
// image behind the statement's snapshot and leave the statement to the host.
void MetalBackend::advance_bookmark(types::Bookmark bookmark) {
  residents_->advance_bookmark(bookmark);
  types::LockGuard lock(images_mutex_);
  for (auto& [project, entry] : images_) restamp_held_image(project, entry);
}

std::optional<std::uint64_t> MetalBackend::resident_revision() const { return residents_->resident_revision(); }

std::optional<std::uint64_t> MetalBackend::resident_graph_revision(const types::ProjectId& project) const {
  return residents_->resident_graph_revision(project);
}

std::optional<types::Bookmark> MetalBackend::resident_bookmark(const types::ProjectId& project) const {
  return residents_->resident_bookmark(project);
}

Result<graph::IvfPqIndex> MetalBackend::build_ivf_pq(const graph::VectorIndex& column, const graph::IvfPqConfig& config,
                                                     const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  graph::IvfPqBuildPlan plan = QV_TRY(graph::IvfPqBuildPlan::for_shape(column.len(), column.dimension(), config));
  // The built index is what the build stages; its working buffers are scratch.
  const execution::StagingReservation staging = QV_TRY(governor_.reserve_staging(plan.index_bytes));
  std::optional<execution::ScratchReservation> scratch = QV_TRY(governor_.reserve_scratch(plan.scratch_bytes));
  const GpuIvfPqBuildKernel kernel(device_);
  auto index = graph::IvfPqIndex::build_with_kernel_cancellable(column, config, kernel, cancel);
  scratch.reset();
  return index;
}

Result<std::unique_ptr<execution::ExecutionBackend>> MetalBackend::pin_project(const types::ProjectId& project) const {
  const execution::ExecutionBackend* residents = QV_TRY(resident_for(project));
  std::unique_ptr<execution::ExecutionBackend> pinned = QV_TRY(residents->pin_project(project));
  DeviceImages images;
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) images.emplace(project, it->second);
  }
  return std::unique_ptr<execution::ExecutionBackend>(
      new MetalBackend(device_, governor_, gate_, working_set_bytes_, std::move(pinned), std::move(images)));
}

Result<void> MetalBackend::admit_project(execution::ResidentProjectImage image) {
  GateHold hold(*gate_);
  const types::ProjectId project = image.project_id;
  std::shared_ptr<const DeviceImage> built = QV_TRY(build_image(image));
  QV_CHECK(residents_->admit_project(std::move(image)));
  std::shared_ptr<const DeviceImage> replaced;  // released after the lock
  types::LockGuard lock(images_mutex_);
  if (auto it = images_.find(project); it != images_.end()) replaced = std::move(it->second);
  images_.insert_or_assign(project, std::move(built));
  return {};
}

Result<void> MetalBackend::replace_all_projects(std::vector<execution::ResidentProjectImage> images) {
  GateHold hold(*gate_);
  DeviceImages next;
  for (const auto& image : images) {
    if (next.contains(image.project_id)) {
      return fail(ErrorCode::CorruptStorage, "snapshot contains a duplicate project ID");
    }
    next.emplace(image.project_id, QV_TRY(build_image(image)));
  }
  QV_CHECK(residents_->replace_all_projects(std::move(images)));
  types::LockGuard lock(images_mutex_);
  images_.swap(next);
  return {};  // the previous images go with `next`
}

Result<void> MetalBackend::apply_project_delta(execution::ResidentProjectDelta delta) {
  return apply_delta_with(std::move(delta), false);
}

Result<void> MetalBackend::apply_project_delta_exclusive(execution::ResidentProjectDelta delta) {
  return apply_delta_with(std::move(delta), true);
}

Result<void> MetalBackend::admit_graph(types::Rc<graph::GraphSnapshot> snapshot) {
  return admit_project(execution::ResidentProjectImage::graph_only(std::move(snapshot)));
}

MetalBackend::~MetalBackend() { metal_pages::drain_releases(); }

Result<void> MetalBackend::evict_project(const types::ProjectId& project) {
  GateHold hold(*gate_);
  QV_CHECK(residents_->evict_project(project));
  std::shared_ptr<const DeviceImage> evicted;  // released after the lock
  StagedFold staged;
  types::LockGuard lock(images_mutex_);
  if (auto it = images_.find(project); it != images_.end()) {
    evicted = std::move(it->second);
    images_.erase(it);
  }
  if (auto it = staged_folds_.find(project); it != staged_folds_.end()) {
    staged = std::move(it->second);
    staged_folds_.erase(it);
  }
  return {};
}

// The basic operators run over the project's device image. While a
// statement's overlay has reached the kept host resident but not the device
// image, the host resident answers, so that both show one graph.
#define QV_METAL_BASIC_OP(project_expr, host_call, device_call)                               \
  GateHold hold(*gate_);                                                                      \
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, project_expr); \
  if (image) return device_call;                                                              \
  const execution::ExecutionBackend* r = QV_TRY(resident_for(project_expr));                  \
  return r->host_call

Result<std::vector<std::uint32_t>> MetalBackend::scan_nodes(const types::ProjectId& project,
                                                            std::optional<types::LabelId> label,
                                                            types::LayerMask layers,
                                                            const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(project, scan_nodes(project, label, layers, cancel),
                    device_scan_nodes(device_, *image, label, layers, cancel));
}

Result<std::vector<std::uint32_t>> MetalBackend::filter_node_i64(const types::ProjectId& project,
                                                                 types::PropertyId property, execution::CompareOp op,
                                                                 std::int64_t constant,
                                                                 const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(project, filter_node_i64(project, property, op, constant, cancel),
                    device_filter_node_i64(device_, *image, property, op, constant, cancel));
}

Result<std::vector<execution::ResidentTriple>> MetalBackend::expand_project_out(
    const types::ProjectId& project, std::span<const std::uint32_t> sources,
    const types::CancellationToken& cancel) const {
  return expand_project_out_bounded(project, sources, UINT64_MAX, cancel);
}

Result<std::vector<execution::ResidentTriple>> MetalBackend::expand_project_in(
    const types::ProjectId& project, std::span<const std::uint32_t> sources,
    const types::CancellationToken& cancel) const {
  return expand_project_in_bounded(project, sources, UINT64_MAX, cancel);
}

Result<std::vector<execution::ResidentTriple>> MetalBackend::expand_project_out_bounded(
    const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
    const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(project, expand_project_out_bounded(project, sources, limit, cancel),
                    device_expand(device_, *image, sources, true, limit, cancel));
}

Result<std::vector<execution::ResidentTriple>> MetalBackend::expand_project_in_bounded(
    const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
    const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(project, expand_project_in_bounded(project, sources, limit, cancel),
                    device_expand(device_, *image, sources, false, limit, cancel));
}

Result<std::vector<std::uint32_t>> MetalBackend::intersect_sorted_node_sets(
    const execution::ResidentMultiwayIntersectionRequest& request, const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(request.project, intersect_sorted_node_sets(request, cancel),
                    device_intersect_sorted_node_sets({device_, governor_, request.project, image}, request, cancel));
}

// An exact search runs over the device image; while the image's vectors
// are behind the committed ones the kept host resident answers, so both
// show one graph. The IVF-PQ path is refused: its device form ranks by
// matrix-product distances that are not the host index's, so the host
// answers it.
Result<execution::ResidentVectorSearchResult> MetalBackend::search_vectors(
    const execution::ResidentVectorQuery& query, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const execution::ExecutionBackend* r = QV_TRY(resident_for(query.project));
  if (query.approximate) {
    return fail(ErrorCode::GpuAdmissionFailure, "the Metal device does not run the IVF-PQ access path");
  }
  const std::shared_ptr<const DeviceImage> entry = current_vector_image(query.project);
  const std::optional<types::Bookmark> bookmark = residents_->resident_bookmark(query.project);
  if (entry && bookmark) {
    return device_search_vectors(device_, governor_, {*entry->image, entry->source->indexes.profile, *bookmark}, query,
                                 cancel);
  }
  return r->search_vectors(query, cancel);
}

Result<std::vector<std::uint32_t>> MetalBackend::sort_rows(const execution::ResidentSortRequest& request,
                                                           const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(request.project, sort_rows(request, cancel),
                    device_sort_rows({device_, governor_, request.project, image}, request, cancel));
}

Result<std::vector<execution::ResidentJoinPair>> MetalBackend::join_node_i64(
    const execution::ResidentIntegerJoinRequest& request, const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(request.project, join_node_i64(request, cancel),
                    device_join_node_i64({device_, governor_, request.project, image}, request, cancel));
}

Result<std::vector<execution::ResidentGroup>> MetalBackend::group_node_i64(
    const execution::ResidentIntegerGroupRequest& request, const types::CancellationToken& cancel) const {
  QV_METAL_BASIC_OP(request.project, group_node_i64(request, cancel),
                    device_group_node_i64({device_, governor_, request.project, image}, request, cancel));
}

// Cancellation and the deadline are tested before the image is looked up;
// the procedure's scratch is held for the call, whatever its outcome.
Result<execution::GraphProcedureResult> MetalBackend::execute_graph_procedure(
    const execution::GraphProcedureRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(ErrorCode::Cancelled, "GPU operation cancelled");
  if (request.deadline && types::MonotonicClock::now() >= *request.deadline) {
    return fail(ErrorCode::DeadlineExceeded, "GPU graph operation deadline exceeded");
  }
  // Without an image that holds the statement's graph, the device refuses
  // and the host answers.
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return fail(not_resident(request.project));
  auto scratch = QV_TRY(governor_.reserve_scratch(graph_procedure_scratch_bytes(request.kind, *image)));
  return run_graph_procedure(*image, device_, request, cancel, &governor_);
}

// The table travels whole in the request, so no image is looked up; the
// request's scratch is held for the call.
Result<execution::ResidentProcedureTableSelected> MetalBackend::execute_procedure_table(
    const execution::ResidentProcedureTableSelection& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const execution::ScratchReservation scratch = QV_TRY(governor_.reserve_scratch(request.scratch_bytes));
  if (cancel.is_cancelled()) return fail(ErrorCode::Cancelled, "GPU operation cancelled");
  return execute_metal_procedure_table(device_, request, cancel);
}
#undef QV_METAL_BASIC_OP

Result<std::vector<std::uint32_t>> MetalBackend::filter_i64(std::span<const std::int64_t> values,
                                                            std::span<const bool> validity, execution::CompareOp op,
                                                            std::int64_t constant,
                                                            const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (values.size() != validity.size()) return fail(ErrorCode::QueryType, "filter value and validity lengths differ");
  if (values.empty()) return std::vector<std::uint32_t>{};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const execution::ScratchReservation scratch =
      QV_TRY(governor_.reserve_scratch(filter_i64_scratch_bytes(values.size())));
  return device_filter_i64(device_, values, validity, op, constant, cancel);
}

// Over the project whose id is all zero bytes, the gate entered again.
Result<std::vector<execution::ResidentTriple>> MetalBackend::expand_out(std::span<const std::uint32_t> sources,
                                                                        const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  return expand_project_out(types::ProjectId{}, sources, cancel);
}

Result<std::vector<float>> MetalBackend::exact_l2(std::span<const float> matrix, std::uint64_t rows,
                                                  std::uint64_t dimension, std::span<const float> query,
                                                  const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  return device_exact_l2(device_, governor_, matrix, rows, dimension, query, cancel);
}

// The value programs admit the scratch the CPU reference admits, so both
// backends refuse the same requests, and hold it until the answer is read.
Result<std::vector<execution::ResidentBooleanValue>> MetalBackend::execute_to_boolean(
    const execution::ResidentToBooleanRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint64_t bytes = QV_TRY(execution::to_boolean_scratch_bytes(request));
  const auto reservation = QV_TRY(governor_.reserve_scratch(bytes));
  return device_to_boolean(device_, request, cancel);
}

Result<execution::ResidentBooleanProgramResult> MetalBackend::execute_boolean_program(
    const execution::ResidentBooleanProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::uint64_t bytes = QV_TRY(request.scratch_bytes());
  const auto reservation = QV_TRY(governor_.reserve_scratch(bytes));
  return device_boolean_program(device_, request, cancel);
}

Result<execution::ResidentBooleanProgramResult> MetalBackend::execute_boolean_aggregate_program(
    const execution::ResidentBooleanAggregateProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  QV_CHECK(request.validate());
  const std::uint64_t bytes = QV_TRY(request.scratch_bytes());
  const auto reservation = QV_TRY(governor_.reserve_scratch(bytes));
  return device_boolean_aggregate(device_, request, cancel);
}

Result<execution::ResidentScalarProgramResult> MetalBackend::execute_scalar_program(
    const execution::PreparedScalarProgram& program, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const auto reservation = QV_TRY(governor_.reserve_scratch(program.scratch_bytes));
  return device_scalar_program(device_, program, cancel);
}

// The count comes first, with the host's errors, as on the CPU: a budget
// may be unbounded, so the output is sized by the values themselves.
Result<std::vector<std::int64_t>> MetalBackend::execute_range_program(
    const execution::ResidentRangeProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::uint64_t n = QV_TRY(request.value_count());
  if (n >= execution::kRangeProgramMaxBudget) {
    return fail(ErrorCode::GpuAdmissionFailure, "resident range program scratch accounting overflow");
  }
  const auto reservation = QV_TRY(governor_.reserve_scratch(n * 8 + 32));
  return device_range_program(device_, request, n, cancel);
}

// The scratch figure validates the request, as on the CPU, so both
// backends refuse the same programs with the same errors.
Result<std::vector<execution::ResidentTemporalValue>> MetalBackend::execute_temporal_value_program(
    const execution::ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::uint64_t scratch = QV_TRY(execution::scratch_bytes(request));
  const auto reservation = QV_TRY(governor_.reserve_scratch(scratch));
  return device_temporal_value_program(device_, request, cancel);
}

Result<std::unique_ptr<execution::ExecutionBackend>> create_execution_backend_with_governor(
    std::uint32_t ordinal, std::uint8_t kind, execution::DeviceMemoryGovernor governor) {
  switch (kind) {
    case 0: return std::make_unique<execution::CpuBackend>(std::move(governor));
    case 1: {
      auto metal = QV_TRY(MetalBackend::with_governor(ordinal, std::move(governor)));
      return std::unique_ptr<execution::ExecutionBackend>(std::move(metal));
    }
    default: return fail(ErrorCode::GpuAdmissionFailure, "CUDA support is not enabled");
  }
}

}  // namespace qv::gpu
