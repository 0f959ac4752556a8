#pragma once
// The MERGE record's check, once per compiled form rather than once per
// statement.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_merge.h"

namespace qv::cypher::resident {

// Whether the record a compiled MERGE request makes lowers back to it field
// for field (`build_record`, then `lower`). That is decided by the request's
// compiled form: its clauses, names, sets, outputs, unwound list and DELETEs,
// how many candidate limits it has, and the form of its rows (none, one
// empty row, one value of the one key on each row within a literal's
// reach, or maps). The statement's stamps (generation, execution, origins,
// limits' values, capacities, fingerprint) and its row values pass through
// the record as copies, so a form checked once is served from the memo.
// Either verdict runs the request as compiled (what lowering gives back is
// equal to it), so the memo moves no answer: it saves copying and
// fingerprinting every row twice per statement.
class MergeRecordMemo {
 public:
  explicit MergeRecordMemo(std::size_t capacity = 256) : capacity_(capacity) {}

  struct Verdict {
    bool lowers = false;      // the record gives the request back
    bool remembered = false;  // served from the memo
  };
  // The request the backend runs, with the verdict on its record in `out`.
  execution::ResidentMergeRequest through_record(execution::ResidentMergeRequest q,
                                                 std::span<const execution::bound_merge::ResidentMergeDelete> deletes,
                                                 Verdict* out = nullptr);

 private:
  enum class RowsForm : std::uint8_t { None, OneEmpty, OneValueEach, Maps };
  struct Form {
    execution::ResidentMergeRequest request;  // stamps and rows cleared
    std::vector<execution::bound_merge::ResidentMergeDelete> deletes;
    RowsForm rows = RowsForm::Maps;
    std::size_t limits = 0;
    bool lowers = false;
    bool same(const Form& other) const {
      return rows == other.rows && limits == other.limits && deletes == other.deletes && request == other.request;
    }
  };

  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Form>> forms_;  // by the form's fingerprint
  std::size_t size_ = 0;
};

// The memo every resident MERGE statement reads.
MergeRecordMemo& merge_record_memo();

}  // namespace qv::cypher::resident
