#include "cypher/resident/merge_record_memo.h"

#include <utility>

namespace qv::cypher::resident {

namespace {

using execution::ResidentMergeRequest;
namespace bound_merge = execution::bound_merge;

// The request every road reads, as the record gives it: the scheduled body
// (rebuilt through the builder where it stands alone, which derives its
// bounds and holds it to the body's rules) with the extension for what the
// body cannot say, lowered. Lowering gives the sealed request back field
// for field; where the record cannot be made or lowers to anything else,
// the request stands as compiled, so no answer moves.
ResidentMergeRequest lowered_record(ResidentMergeRequest q, std::span<const bound_merge::ResidentMergeDelete> deletes,
                                    bool& lowers) {
  lowers = false;
  auto record = bound_merge::build_record(q, deletes);
  if (!record) return q;
  // Lowered without its fingerprint: every other field equal to the
  // sealed request's gives the sealed request's fingerprint.
  auto lowered = bound_merge::lower(record->lifted, bound_merge::Sealing::Skip);
  if (!lowered) return q;
  lowered->fingerprint = q.fingerprint;
  if (*lowered != q) return q;
  lowers = true;
  return std::move(*lowered);
}

}  // namespace

ResidentMergeRequest MergeRecordMemo::through_record(ResidentMergeRequest q,
                                                     std::span<const bound_merge::ResidentMergeDelete> deletes,
                                                     Verdict* out) {
  Form form;
  // The form without the rows: they are set aside rather than copied.
  auto inputs = std::move(q.inputs);
  form.request = q;
  q.inputs = std::move(inputs);
  if (q.inputs.empty()) form.rows = RowsForm::None;
  else if (q.inputs.size() == 1 && q.inputs.end_of(0) == 0) form.rows = RowsForm::OneEmpty;
  else if (q.inputs.size() < bound_merge::kUnwoundRowsLimit && q.inputs.keys.size() == q.inputs.size()) {
    bool one_each = true;
    for (std::uint64_t row = 0; one_each && row < q.inputs.size(); ++row)
      one_each = q.inputs.end_of(row) == row + 1 && q.inputs.keys[row] == 0;
    form.rows = one_each ? RowsForm::OneValueEach : RowsForm::Maps;
  }
  form.limits = q.candidate_limits.size();
  form.deletes.assign(deletes.begin(), deletes.end());
  auto& r = form.request;
  static_cast<execution::ResidentWriteGeneration&>(r) = {};
  r.inputs = {};
  r.node_id_origin = 0;
  r.relationship_id_origin = 0;
  r.candidate_limits.clear();
  r.capacities = {};
  r.fingerprint = {};
  const auto digest = r.compute_fingerprint();
  const std::string key = digest ? std::string(digest->begin(), digest->end()) : std::string();
  if (digest) {
    std::lock_guard lock(mutex_);
    if (auto it = forms_.find(key); it != forms_.end())
      for (const auto& f : it->second)
        if (f.same(form)) {
          if (out) *out = {f.lowers, true};
          return q;
        }
  }
  bool lowers = false;
  q = lowered_record(std::move(q), deletes, lowers);
  if (out) *out = {lowers, false};
  if (!digest) return q;
  form.lowers = lowers;
  std::lock_guard lock(mutex_);
  if (size_ >= capacity_) {
    forms_.clear();
    size_ = 0;
  }
  auto& same_key = forms_[key];
  for (const auto& f : same_key)
    if (f.same(form)) return q;
  same_key.push_back(std::move(form));
  ++size_;
  return q;
}

MergeRecordMemo& merge_record_memo() {
  static MergeRecordMemo memo;
  return memo;
}

}  // namespace qv::cypher::resident
