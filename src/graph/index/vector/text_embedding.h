#pragma once
// TextEmbedding: the text-embedding service the database and the query engine
// hold as a shared handle, implemented by the local encoder. Declared here,
// beside the embedding profile, so graph code can embed texts without
// depending on the encoder. Every operation may be called from any thread.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/index/vector/embedding_profile.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

class TextEmbedding : public types::RefCounted {
 public:
  virtual ~TextEmbedding() = default;

  // The profile of the vectors this service produces.
  virtual const EmbeddingProfile& profile() const noexcept = 0;
  // One passage.
  virtual types::Result<std::vector<float>> embed(std::string_view text) const = 0;
  // One search query.
  virtual types::Result<std::vector<float>> embed_query(std::string_view text) const = 0;
  // One vector per passage, in input order.
  virtual types::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const = 0;
  // The bounded token windows of a passage or a query, as texts.
  virtual types::Result<std::vector<std::string>> index_windows(std::string_view text) const = 0;
  virtual types::Result<std::vector<std::string>> query_windows(std::string_view text) const = 0;
  // embed_batch that polls `cancelled` on the calling thread and gives up
  // once it returns true.
  virtual types::Result<std::vector<std::vector<float>>> embed_batch_cancellable(
      std::span<const std::string> texts, const std::function<bool()>& cancelled) const = 0;
};

using TextEmbeddingRef = types::Rc<TextEmbedding>;

}  // namespace qv::graph
