#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "execution/backend/column_prefetch.h"
#include "execution/cpu/cpu_index_lookup.h"
#include "execution/backend/resident_match_key.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"

// The image's nodes by key, as row CREATE's MATCH, MERGE's clauses and the
// bulk DELETE find them, each caller failing in its own words.
namespace qv::execution {

// The failures of a lookup, as its caller words them.
struct KeyedNodeTexts {
  // A stored float, which the host compares across kinds with an integer
  // key (GpuAdmissionFailure: the host answers); with `compares_floats`,
  // only one `float_node_key` does not key; with `exact_floats`, none.
  const char* stored_float;
  // A node row past 32 bits (ResultBudgetExceeded).
  const char* row_overflow;
  bool compares_floats = false;
  // Every stored value keyed and compared as `resident_match_key` keys
  // it, so that no float fails (the caller's keys are keyed the same way).
  bool exact_floats = false;
};

// A key as the statement compares it with what a node stores.
using NodeKey = ResidentMatchKey;

// A float as a key: a whole one within 2^53 as the integer of its value,
// which is all it equals in an integer column (the host compares integers
// and floats exactly, and every integer it could meet converts exactly),
// another finite one as itself. None for a NaN, an infinity and a whole
// float past 2^53, which the host compares itself.
std::optional<NodeKey> float_node_key(double f) noexcept;

// What row `row` stores under `p` as a key (a relationship's with `edge`);
// none where it holds none or a kind no key equals.
types::Result<std::optional<NodeKey>> stored_node_key(const ResidentReference& r, std::uint32_t row,
                                                      types::PropertyId p, const KeyedNodeTexts& texts,
                                                      bool edge = false);

// Whether node row `row` stores want[j] under keys[j] for every j from
// `from`. Without pending changes a string is compared where the base
// column's dictionary keeps it; `text_ids[j]` (one a key, none at first)
// keeps the id of a text once matched, so that later rows compare ids.
types::Result<bool> node_holds_keys(const ResidentReference& r, std::uint32_t row,
                                    std::span<const types::PropertyId> keys, std::span<const NodeKey> want,
                                    std::size_t from, std::span<std::optional<std::uint32_t>> text_ids,
                                    const KeyedNodeTexts& texts);

// Asks for the lines a visibility test and an identity read of base node
// row `row` take: a pass over far-apart rows calls it a few rows ahead, so
// that the rows' waits for memory overlap. The labels' values are found
// through their offsets: prefetch_node_labels asks for them nearer the
// read, once the offsets have come.
void prefetch_node_row(const ResidentReference& r, std::uint32_t row) noexcept;
void prefetch_node_labels(const ResidentReference& r, std::uint32_t row) noexcept;

// Node rows by their value of one property.
using NodeRowsByKey = std::unordered_map<NodeKey, std::vector<std::uint32_t>>;

// Every visible node with `labels` (of the image's pending changes alone
// with `pending_only`) filed under its current value of `p`, ascending: each
// value when `asked_only` is false, else only the values `out` holds already.
types::Result<void> nodes_by_key(const ResidentReference& r, std::span<const types::LabelId> labels,
                                 types::PropertyId p, std::uint8_t read_layers, bool pending_only, bool asked_only,
                                 const KeyedNodeTexts& texts, const types::CancellationToken& cancel,
                                 NodeRowsByKey& out);

// The candidate rows of a batch of queries by a first key, through the
// image's captured equality index on one of the labels and that key:
// integer keys where the base column holds integers alone (the index then
// holds every row a float could equal), texts always (no other kind equals
// a string), and a Boolean or a float that is not whole by no base row
// where the column holds integers alone. The postings know the captured
// values, so the rows the image's pending changes hold are added by their
// current key. A query the index does not answer is the caller's to find.
class KeyedNodeIndex {
 public:
  types::Result<void> resolve(const ResidentReference& r, std::span<const types::LabelId> labels,
                              types::PropertyId property, std::span<const NodeKey> firsts, std::uint8_t read_layers,
                              const KeyedNodeTexts& texts, const types::CancellationToken& cancel);
  bool answered(std::size_t k) const noexcept { return k < place_.size() && place_[k].kind != Kind::None; }
  // Whether query k's rows hold its key without a read: the integer
  // postings are checked against the base column, which is every row's
  // value while nothing is pending.
  bool held(std::size_t k) const noexcept { return k < place_.size() && place_[k].kind == Kind::Integer && !pending_; }
  // Query k's candidates, ascending, each once, below the image's node
  // count, into `out`; each is to be read as it stands.
  types::Result<void> rows(const ResidentReference& r, std::size_t k, std::vector<std::uint32_t>& out) const;
  // Asks for the lines rows(k) and the reads of its first candidate take,
  // for a caller that meets queries in an order of its own: a far call
  // first, a near one (which reads what the far one asked for) later.
  void prefetch(const ResidentReference& r, std::size_t k, bool near) const noexcept;
  // Nearer still, after the near call: the labels of that first candidate.
  void prefetch_labels(const ResidentReference& r, std::size_t k) const noexcept;

 private:
  enum class Kind : std::uint8_t { None, Integer, Text, Pending };
  struct Place {
    Kind kind = Kind::None;
    std::uint32_t at = 0;                                 // among the integer lookups or the text ranges
                                                          // (Pending: only pending rows can hold the key)
    const std::vector<std::uint32_t>* changed = nullptr;  // the pending rows holding the key
  };
  const graph::ScalarPostingImage* postings_ = nullptr;
  CpuIndexedI64Lookup integers_;
  std::vector<PostingRange> texts_;
  std::vector<Place> place_;
  NodeRowsByKey changed_;
  bool pending_ = false;
};

}  // namespace qv::execution
