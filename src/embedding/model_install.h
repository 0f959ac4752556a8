#pragma once
// Makes sure the pinned model's three files are present, complete and
// untouched in the private per-user model directory, downloading only what is
// missing or invalid, and describes them for the loader. Files are published
// only by renaming a fully verified, synced partial file; a file that fails
// verification is moved aside; one advisory lock per model directory keeps
// processes from installing the same file at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "artifact_loader/artifact_files.h"
#include "artifact_loader/sha256.h"
#include "embedding/model_download.h"
#include "embedding/pinned_contract.h"
#include "types/error.h"

namespace qv::embedding {

// ~/.quorvanta/models/<model>/<revision> with the three files installed.
types::Result<EmbeddingModelArtifacts> ensure_default_embedding_model(
    const PinnedModelContract& contract = PinnedModelContract::published());

types::Result<std::filesystem::path> install_pinned(const std::filesystem::path& model_dir,
                                                    const PinnedArtifact& artifact,
                                                    const DownloadOptions& options = {});
types::Result<std::filesystem::path> install_pinned_tracked(const std::filesystem::path& model_dir,
                                                            const PinnedArtifact& artifact,
                                                            std::atomic<std::uint64_t>& progress,
                                                            const DownloadOptions& options = {});
// Size and SHA-256 of an installed file; a trusted marker spares the hashing.
types::Result<void> verify_exact(const std::filesystem::path& path, const PinnedArtifact& artifact);
// The SHA-256 state of the file's first `length` bytes (fewer at its end)
// and how many bytes it covers.
types::Result<std::pair<artifact_loader::Sha256, std::uint64_t>> hash_prefix(int fd, std::uint64_t length);
types::Result<artifact_loader::UniqueFd> open_private_rw(const std::filesystem::path& path);

}  // namespace qv::embedding
