#pragma once
// Fetches the rest of one pinned model file over HTTPS into its partial file:
// one GET per connection, at most eight redirects, an open-ended Range on
// every request, and a body that is written, hashed and counted block by
// block and must end exactly at the pinned size. Only https URLs without
// credentials are contacted, redirect targets included. The client is our
// own minimal HTTP/1.1 over OpenSSL (libcurl only parses URLs), because its
// requests, limits and failures are fixed byte for byte; servers are
// verified against the contract's trust anchors (by default the system's
// copy of the Mozilla CA roots).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "artifact_loader/sha256.h"
#include "embedding/model_http.h"
#include "embedding/pinned_contract.h"
#include "types/error.h"

namespace qv::embedding {

struct DownloadOptions {
  std::filesystem::path trust_anchors;  // PEM file; empty: the system roots
};

// `fd` is the partial file positioned at `offset`; `hash` covers its first
// `offset` bytes. On success the file holds exactly `artifact.size` bytes and
// `hash` covers all of them.
types::Result<void> download_from(const PinnedArtifact& artifact, std::uint64_t offset, int fd,
                                  artifact_loader::Sha256& hash, const std::filesystem::path& partial_path,
                                  std::atomic<std::uint64_t>& progress, const DownloadOptions& options = {});

// "bytes <start>-<end>/<total>" naming exactly the rest of the pinned file.
types::Result<void> validate_content_range(const std::optional<std::string>& value, std::uint64_t expected_start,
                                           std::uint64_t size);

}  // namespace qv::embedding
