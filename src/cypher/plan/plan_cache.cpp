#include "cypher/plan/plan_cache.h"

#include <algorithm>
#include <shared_mutex>

#include "types/mutex.h"
#include "types/saturating.h"

namespace qv::cypher {

namespace {

bool parameters_match(const Parameters& recorded, const Parameters& caller) {
  for (const auto& [name, value] : recorded) {
    auto it = caller.find(name);
    if (it == caller.end() || !(it->second == value)) return false;
  }
  return true;
}

// The process-wide cache: created on first use, never dropped.
struct ProcessCache {
  types::SharedMutex mutex;
  PlanCache cache QV_GUARDED_BY(mutex);
};

ProcessCache& process_cache() {
  static ProcessCache* cache = new ProcessCache();
  return *cache;
}

// The items of the RETURN whose columns a clause list outputs.
const Projection* output_projection(const std::vector<Clause>& clauses) {
  for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
    if (auto* r = std::get_if<clause::Return>(&*it)) return &r->projection;
  }
  return nullptr;
}

void rename_sort_references(std::vector<SortItem>& items, const std::string& from, const std::string& to) {
  for (auto& s : items)
    if (auto* v = s.expression.get<expr::Variable>(); v && v->name == from) v->name = to;
}

void align_sequence(OperatorSequence& ops, const std::vector<Clause>& clauses) {
  const Projection* wanted = output_projection(clauses);
  if (!wanted) return;
  // The last non-extending projection defines the output columns.
  std::size_t at = ops.size();
  while (at > 0) {
    auto* p = ops[at - 1].get<op::Project>();
    if (p && !p->extends_scope) break;
    --at;
  }
  if (at == 0) return;
  auto& items = ops[at - 1].get<op::Project>()->projection.items;
  if (items.size() < wanted->items.size()) return;
  for (std::size_t i = 0; i < wanted->items.size(); ++i) {
    const ProjectionItem& source = wanted->items[i];
    ProjectionItem& item = items[i];
    if (source.expression.kind() == ExpressionKind::Star) continue;
    std::string name = source.column_name();
    std::string current = item.column_name();
    if (name == current) continue;
    if (item.alias) {
      item.alias = name;  // a re-read of an earlier column under its output name
    } else {
      item.source_text = source.source_text;
      for (std::size_t j = at; j < ops.size(); ++j) {
        if (auto* o = ops[j].get<op::OrderBy>()) rename_sort_references(o->items, current, name);
        if (auto* t = ops[j].get<op::TopK>()) rename_sort_references(t->items, current, name);
      }
    }
  }
}

}  // namespace

std::uint64_t estimate_plan_cache_bytes(const PhysicalPlan& plan, const EarlyPlanCacheKey& early,
                                        const PlanCacheKey& key) noexcept {
  using types::sat_add;
  using types::sat_mul;
  std::uint64_t tokens = key.query_tokens ? key.query_tokens->size() : 0;
  std::uint64_t text = early.query_text ? early.query_text->size() : 0;
  std::uint64_t n = 1024 + 344;
  n = sat_add(n, sat_mul(4, tokens));
  n = sat_add(n, sat_mul(560, plan.operator_count()));
  return sat_add(n, text);
}

void PlanCache::erase_entry(EntryMap::iterator it) {
  for (auto e : it->second.early) early_entries_.erase(e);
  const std::uint64_t bytes = it->second.estimated_bytes;
  total_bytes_ = bytes > total_bytes_ ? 0 : total_bytes_ - bytes;
  entries_.erase(it);
}

void PlanCache::evict_over(std::uint64_t max_entries, std::vector<SharedPlan>& released) {
  while (!entries_.empty() && (total_bytes_ > kPlanCacheMaxBytes || entries_.size() > max_entries)) {
    auto victim = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used.tick.load(std::memory_order_relaxed) <
             b.second.last_used.tick.load(std::memory_order_relaxed);
    });
    released.push_back(std::move(victim->second.plan));
    erase_entry(victim);
  }
}

std::optional<PlanCache::SharedHit> PlanCache::get(const PlanCacheKey& key, const Parameters& parameters) const {
  const std::uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const CachedPlan& entry = it->second;
  if (!parameters_match(entry.parameter_values, parameters)) return std::nullopt;
  entry.last_used.raise(tick);
  return SharedHit{entry.plan, entry.host_execution};
}

std::optional<PlanCache::SharedHit> PlanCache::get_exact_source(const EarlyPlanCacheKey& key,
                                                                const Parameters& parameters) const {
  auto it = early_entries_.find(key);
  if (it == early_entries_.end()) return std::nullopt;
  return get(it->second, parameters);
}

std::vector<PlanCache::SharedPlan> PlanCache::insert(EarlyPlanCacheKey early, PlanCacheKey key, SharedPlan plan,
                                                     bool host_execution, Parameters parameter_values) {
  std::vector<SharedPlan> released;
  const std::uint64_t estimate = estimate_plan_cache_bytes(*plan, early, key);
  if (estimate > kPlanCacheMaxBytes) {
    released.push_back(std::move(plan));
    return released;
  }
  const std::uint64_t tick = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (auto it = entries_.find(key); it != entries_.end()) {
    released.push_back(std::move(it->second.plan));
    erase_entry(it);
  }
  total_bytes_ = types::sat_add(total_bytes_, estimate);
  // An early key that led to another entry now leads here.
  auto [early_it, fresh] = early_entries_.try_emplace(std::move(early), key);
  if (!fresh) {
    if (auto other = entries_.find(early_it->second); other != entries_.end()) {
      std::erase(other->second.early, early_it);
    }
    early_it->second = key;
  }
  auto [it, inserted] = entries_.try_emplace(std::move(key));
  (void)inserted;
  it->second =
      CachedPlan{std::move(plan), estimate, LastUse(tick), std::move(parameter_values), host_execution, {early_it}};
  evict_over(kPlanCacheMaxEntries, released);
  return released;
}

PlanCache::SharedPlan PlanCache::peek_exact_source(const EarlyPlanCacheKey& early) const {
  auto early_it = early_entries_.find(early);
  if (early_it == early_entries_.end()) return nullptr;
  auto it = entries_.find(early_it->second);
  return it == entries_.end() ? nullptr : it->second.plan;
}

std::vector<PlanCache::SharedPlan> PlanCache::adapt(const EarlyPlanCacheKey& early, const SharedPlan& base,
                                                    SharedPlan plan) {
  std::vector<SharedPlan> released;
  auto early_it = early_entries_.find(early);
  if (early_it == early_entries_.end()) return released;
  auto it = entries_.find(early_it->second);
  if (it == entries_.end() || it->second.plan != base) {
    released.push_back(std::move(plan));
    return released;
  }
  const std::uint64_t estimate = estimate_plan_cache_bytes(*plan, early, it->first);
  CachedPlan& entry = it->second;
  if (estimate > kPlanCacheMaxBytes) {
    released.push_back(std::move(plan));
    return released;
  }
  total_bytes_ =
      types::sat_add(entry.estimated_bytes > total_bytes_ ? 0 : total_bytes_ - entry.estimated_bytes, estimate);
  entry.estimated_bytes = estimate;
  released.push_back(std::exchange(entry.plan, std::move(plan)));
  evict_over(entries_.size(), released);
  return released;
}

void align_plan_columns(PhysicalPlan& plan, const Query& parsed) {
  auto* query = std::get_if<stmt::Query>(&parsed.statement);
  if (!query) return;
  align_sequence(plan.operators, query->body.clauses);
  for (std::size_t i = 0; i < plan.union_branches.size() && i < query->body.unions.size(); ++i)
    align_sequence(plan.union_branches[i].operators, query->body.unions[i].body);
}

namespace plan_cache {

namespace {
std::optional<PlanCacheHit> copy_out(std::optional<PlanCache::SharedHit> hit) {
  if (!hit) return std::nullopt;
  // The deep copy happens after the lock is released: the shared plan is
  // immutable and kept alive by the reference taken under the lock.
  return PlanCacheHit{*hit->plan, hit->host_execution};
}
}  // namespace

std::size_t size() {
  auto& pc = process_cache();
  types::SharedLock lock(pc.mutex);
  return pc.cache.size();
}

std::optional<PlanCacheHit> get(const PlanCacheKey& key, const Parameters& parameters) {
  auto& pc = process_cache();
  std::optional<PlanCache::SharedHit> hit;
  {
    types::SharedLock lock(pc.mutex);
    hit = pc.cache.get(key, parameters);
  }
  return copy_out(std::move(hit));
}

std::optional<PlanCacheHit> get_exact_source(const EarlyPlanCacheKey& key, const Parameters& parameters) {
  auto& pc = process_cache();
  std::optional<PlanCache::SharedHit> hit;
  {
    types::SharedLock lock(pc.mutex);
    hit = pc.cache.get_exact_source(key, parameters);
  }
  return copy_out(std::move(hit));
}

std::optional<PlanCache::SharedHit> get_exact_source_shared(const EarlyPlanCacheKey& key,
                                                            const Parameters& parameters) {
  auto& pc = process_cache();
  types::SharedLock lock(pc.mutex);
  return pc.cache.get_exact_source(key, parameters);
}

std::optional<PlanCacheHit> get_for_query(const PlanCacheKey& key, const Parameters& parameters, const Query& parsed) {
  auto hit = get(key, parameters);
  if (hit) align_plan_columns(hit->plan, parsed);
  return hit;
}

void insert(EarlyPlanCacheKey early, PlanCacheKey key, PhysicalPlan plan, bool host_execution,
            Parameters parameter_values) {
  insert(std::move(early), std::move(key), std::make_shared<const PhysicalPlan>(std::move(plan)), host_execution,
         std::move(parameter_values));
}

void insert(EarlyPlanCacheKey early, PlanCacheKey key, PlanCache::SharedPlan shared, bool host_execution,
            Parameters parameter_values) {
  auto& pc = process_cache();
  std::vector<PlanCache::SharedPlan> released;
  {
    types::LockGuard lock(pc.mutex);
    released = pc.cache.insert(std::move(early), std::move(key), std::move(shared), host_execution,
                               std::move(parameter_values));
  }
  // `released` drops the evicted plans here, outside the lock.
}

void adapt(const EarlyPlanCacheKey& early,
           const std::function<std::optional<PhysicalPlan>(const PhysicalPlan&)>& derive) {
  auto& pc = process_cache();
  PlanCache::SharedPlan base;
  {
    types::SharedLock lock(pc.mutex);
    base = pc.cache.peek_exact_source(early);
  }
  if (!base) return;
  std::optional<PhysicalPlan> derived = derive(*base);
  if (!derived) return;
  auto shared = std::make_shared<const PhysicalPlan>(std::move(*derived));
  std::vector<PlanCache::SharedPlan> released;
  {
    types::LockGuard lock(pc.mutex);
    released = pc.cache.adapt(early, base, std::move(shared));
  }
  // `released` drops the replaced plans here, outside the lock.
}

}  // namespace plan_cache

}  // namespace qv::cypher
