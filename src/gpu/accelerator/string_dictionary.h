#pragma once
// The device form of one property table's string dictionary: byte offsets
// and UTF-8 bytes in id order, byte-order ranks, and a host view of the
// texts built on demand. Property columns on the device hold only ids.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu {

// Texts by id and ids by text; never changed once built. A grown view
// shares the runs of the view it grew from and adds one run of its new
// texts; the last runs merge while the one before is at most twice the
// size of the last, so that each text is copied O(log n) times over its
// life and adding k texts costs about k log n, not a copy of every text.
// A run holds its texts end to end in one byte block, so that a merge
// copies flat arrays and a text costs no allocation of its own. A text is
// found by a search of each run's byte order, so that a run holds no tree
// of its texts (a node a text, made again at every merge).
class HostStringDictionary {
 public:
  // A view of texts in id order; `by_text` their ids in byte order (ties
  // by id), and `ranked` whether the device's ranks give that same order.
  static std::shared_ptr<const HostStringDictionary> make(const std::vector<std::string>& values,
                                                          std::vector<std::uint32_t> by_text, bool ranked);
  // The same for texts given end to end in `bytes`, `ends[i]` the end of
  // the i-th (ascending, the last at most the bytes' size).
  static std::shared_ptr<const HostStringDictionary> make(std::vector<char> bytes, std::vector<std::uint64_t> ends,
                                                          std::vector<std::uint32_t> by_text, bool ranked);
  // This view with `added` appended as the next ids (none of them held
  // here, no repeats among them).
  std::shared_ptr<const HostStringDictionary> grown(std::span<const std::string_view> added) const;
  std::shared_ptr<const HostStringDictionary> grown(const std::vector<std::string>& added) const;
  // The same for texts the caller has looked up here with `locate` (none
  // held), `order` their byte order (indices into `added`): the lookups
  // and the sort are not made again. An order that is not that order is
  // sorted here.
  std::shared_ptr<const HostStringDictionary> grown_located(std::span<const std::string_view> added,
                                                            std::vector<std::uint32_t> order) const;
  std::shared_ptr<const HostStringDictionary> grown_located(const std::vector<std::string>& added,
                                                            std::vector<std::uint32_t> order) const;

  std::uint64_t size() const noexcept { return size_; }
  // The text of a held id; valid while this view (or a view sharing its
  // run) is.
  std::string_view text(std::uint32_t id) const;
  // The text's id; of a text held twice in one run, the later id.
  std::optional<std::uint32_t> find(std::string_view text) const;
  // How many held texts sort before `text` in byte order.
  std::uint64_t count_below(std::string_view text) const;
  // `find` and, when no id is found, `count_below`, from one search of
  // each run: what a text new to the dictionary needs for its rank.
  struct Located {
    std::optional<std::uint32_t> id;
    std::uint64_t below = 0;  // only where no id
  };
  Located locate(std::string_view text) const;
  // `locate` of each of `texts` (out[i] for texts[i]) from one forward
  // sweep of each run: the texts are put in byte order (`order`, filled
  // here: indices into `texts`, ties by index) and each is searched for
  // from where the one before it stopped, so that k texts cost about
  // k log(n / k) steps over nearby keys, not k searches of every run.
  std::vector<Located> locate_all(std::span<const std::string_view> texts, std::vector<std::uint32_t>& order) const;
  // Each id's place in byte order (ties by id): the runs' orders merged.
  std::vector<std::uint32_t> ranks() const;
  // Whether each held id's device rank is its place in byte order.
  bool ranked() const noexcept { return ranked_; }
  // Every text in id order.
  std::vector<std::string> values() const;
  std::uint64_t run_count() const noexcept { return runs_.size(); }
  // Whether no text is held under two ids, so that equal ids are exactly
  // equal texts.
  bool unique_texts() const noexcept { return unique_; }

  struct Run {
    std::uint64_t first = 0;             // the run's first id
    std::vector<char> bytes;             // the run's texts in id order, end to end
    std::vector<std::uint64_t> ends;     // each text's end in `bytes`
    std::vector<std::uint32_t> by_text;  // the run's ids in byte order, ties by id
    // The first eight bytes of each text in that order, as a big-endian
    // number (zeros past a shorter text's end): a search compares these
    // side by side and reads a text only where two are equal.
    std::vector<std::uint64_t> keys;

    std::size_t count() const noexcept { return ends.size(); }
    // The run's i-th text (id first + i).
    std::string_view at(std::size_t i) const noexcept {
      const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
      return {bytes.data() + begin, ends[i] - begin};
    }
  };

 private:
  static std::shared_ptr<const HostStringDictionary> from_run(std::shared_ptr<Run> run, bool ranked);
  std::shared_ptr<const HostStringDictionary> grown_with(std::span<const std::string_view> added,
                                                         std::vector<std::uint32_t> order, bool located) const;

  std::vector<std::shared_ptr<const Run>> runs_;
  std::uint64_t size_ = 0;
  bool ranked_ = false;
  bool unique_ = true;
};

// Ranks owed by a dictionary that gained texts: made from the host view by
// the first read that needs them and kept for every generation sharing it.
struct DeferredRanks;

struct StringDictionary {
  tensor::Tensor offsets;               // entries + 1 u32, first 0, last the byte count
  std::optional<tensor::Tensor> bytes;  // absent without bytes
  // u32 byte-order rank per id, as the upload made them; none once texts
  // were added (`deferred` then owes them). Read through
  // resident_string_dictionary_rank_column.
  std::optional<tensor::Tensor> made_ranks;
  std::uint64_t max_entry_bytes = 0;
  std::shared_ptr<const HostStringDictionary> host;  // cached host view
  // Known to hold no text under two ids, so that equal ids are exactly
  // equal texts (false where not known).
  bool unique_texts = false;
  std::shared_ptr<DeferredRanks> deferred = nullptr;
};

// Whether the dictionary has ranks, made or owed.
bool resident_string_dictionary_has_ranks(const StringDictionary& dictionary) noexcept;
// Its ranks column (none where it has none), owed ranks made now: a whole
// pass over the texts, once for all the generations that share them. Safe
// from several threads.
types::Result<std::optional<tensor::Tensor>> resident_string_dictionary_rank_column(const StringDictionary& dictionary);
// Drops the dictionary's ranks for ones owed by `view` (its texts, in byte
// order as the ranks would give it), made on `device` when first read.
void defer_resident_string_dictionary_ranks(StringDictionary& dictionary,
                                            std::shared_ptr<const HostStringDictionary> view,
                                            const tensor::Device& device);

// The cached host view, or a new one read back from the device.
types::Result<std::shared_ptr<const HostStringDictionary>> resident_string_dictionary_host(
    StringDictionary& dictionary);
// Each id's position when the ids are ordered by their bytes, ties by id.
types::Result<std::vector<std::uint32_t>> resident_string_dictionary_ranks(std::span<const std::string> texts);
// The texts of the given ids; reads the offsets and only the byte span the
// ids cover.
types::Result<std::map<std::uint32_t, std::string>> resident_string_dictionary_lookup(
    const StringDictionary& dictionary, const std::set<std::uint32_t>& ids);
// The same as texts in the order of `ids` (any order, repeats read again).
types::Result<std::vector<std::string>> resident_string_dictionary_texts(const StringDictionary& dictionary,
                                                                         std::span<const std::uint32_t> ids);
// Rebuilds the whole dictionary from texts in id order; the new ids by text.
types::Result<std::map<std::string, std::uint32_t, std::less<>>> replace_resident_string_dictionary(
    StringDictionary& dictionary, std::span<const std::string> texts, const tensor::Device& device);

// Device reads of whole tensors as host element vectors (u8, u32, i64, f32).
template <typename T>
types::Result<std::vector<T>> tensor_to_host(const tensor::Tensor& t);

}  // namespace qv::gpu
