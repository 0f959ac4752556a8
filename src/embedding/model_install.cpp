#include "embedding/model_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qv::embedding {

namespace fs = std::filesystem;
using artifact_loader::Sha256;
using artifact_loader::UniqueFd;
using types::Result;

namespace {

int chmod_retry(const char* path, mode_t mode) {
  int rc;
  while ((rc = ::chmod(path, mode)) != 0 && errno == EINTR) {}
  return rc;
}

Result<void> make_private_chain(const fs::path& model_dir) {
  fs::path acc;
  bool private_part = false;
  for (const auto& component : model_dir) {
    acc /= component;
    if (acc == "/") continue;
    if (component == ".quorvanta") private_part = true;
    if (!private_part) continue;
    struct stat st {};
    if (::lstat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            embedding_unavailable("model directory component is not a real directory: " + acc.string()));
    } else if (errno == ENOENT) {
      if (::mkdir(acc.c_str(), 0777) != 0) {
        // Another process may have made it meanwhile; accept it after the
        // same checks as an existing one.
        const int err = errno;
        if (err != EEXIST || ::lstat(acc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return std::unexpected(embedding_io("creating the private model directory", err));
      }
    } else {
      return std::unexpected(embedding_io("checking the private model directory", errno));
    }
    if (chmod_retry(acc.c_str(), 0700) != 0)
      return std::unexpected(embedding_io("setting private model directory permissions", errno));
  }
  return {};
}

Result<void> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(embedding_io("syncing the model directory", errno));
  UniqueFd guard(fd);
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {}
  if (rc != 0) return std::unexpected(embedding_io("syncing the model directory", errno));
  return {};
}

Result<void> quarantine(const fs::path& target) {
  const std::string name = target.filename().string();
  if (name.empty()) return std::unexpected(embedding_unavailable("model artifact has no valid file name"));
  fs::path q = target;
  q.replace_filename(name + ".invalid");
  struct stat st {};
  if (::stat(q.c_str(), &st) == 0) {
    if (::lstat(q.c_str(), &st) != 0) return std::unexpected(embedding_io("checking quarantined model", errno));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(embedding_unavailable("model quarantine path is not a regular file"));
    if (::unlink(q.c_str()) != 0) return std::unexpected(embedding_io("replacing quarantined model", errno));
  }
  if (::rename(target.c_str(), q.c_str()) != 0)
    return std::unexpected(embedding_io("quarantining an invalid model", errno));
  return {};
}

Result<std::uint64_t> fd_size(int fd, std::string_view context) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(embedding_io(context, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<UniqueFd> open_private_rw(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(embedding_unavailable("model installation path is not a regular file: " + path.string()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(embedding_io("opening the private model artifact", errno));
  UniqueFd f(fd);
  if (chmod_retry(path.c_str(), 0600) != 0)
    return std::unexpected(embedding_io("setting private model file permissions", errno));
  return f;
}

Result<std::pair<Sha256, std::uint64_t>> hash_prefix(int fd, std::uint64_t length) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected(embedding_io("seeking the partial model for hashing", errno));
  Sha256 hash;
  std::uint64_t got = 0;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (got < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - got, buffer.size()));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(embedding_io("hashing the partial model", errno));
    if (n == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    got += static_cast<std::uint64_t>(n);
  }
  return std::pair{std::move(hash), got};
}

Result<void> verify_exact(const fs::path& path, const PinnedArtifact& artifact) {
  if (artifact_loader::marker_trusted(path, artifact.sha256)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(embedding_io("reading installed model metadata", errno));
    if (static_cast<std::uint64_t>(st.st_size) == artifact.size) return {};
  }
  UniqueFd fd = QV_TRY(open_private_rw(path));
  const std::uint64_t size = QV_TRY(fd_size(fd.get(), "reading installed model metadata"));
  if (size != artifact.size)
    return std::unexpected(embedding_unavailable("installed model size differs from the pinned artifact"));
  auto [hash, got] = QV_TRY(hash_prefix(fd.get(), artifact.size));
  if (got != artifact.size)
    return std::unexpected(embedding_unavailable("installed model changed while it was verified"));
  if (hash.finish() != artifact.sha256)
    return std::unexpected(embedding_unavailable("installed model SHA-256 differs from the pinned artifact"));
  fd = UniqueFd();
  artifact_loader::write_marker(path, artifact.sha256);
  return {};
}

Result<fs::path> install_pinned(const fs::path& model_dir, const PinnedArtifact& artifact,
                                const DownloadOptions& options) {
  std::atomic<std::uint64_t> progress{0};
  return install_pinned_tracked(model_dir, artifact, progress, options);
}

Result<fs::path> install_pinned_tracked(const fs::path& model_dir, const PinnedArtifact& artifact,
                                        std::atomic<std::uint64_t>& progress, const DownloadOptions& options) {
  QV_CHECK(make_private_chain(model_dir));
  UniqueFd lock = QV_TRY(open_private_rw(model_dir / ".install.lock"));
  int rc;
  while ((rc = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {}
  if (rc != 0) return std::unexpected(embedding_io("acquiring the model installation lock", errno));

  const fs::path target = model_dir / artifact.file_name;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (verify_exact(target, artifact)) {
      if (chmod_retry(target.c_str(), 0600) != 0)
        return std::unexpected(embedding_io("setting private model file permissions", errno));
      return target;
    }
    QV_CHECK(quarantine(target));
  }
  const fs::path partial = model_dir / (artifact.file_name + ".part");
  UniqueFd file = QV_TRY(open_private_rw(partial));
  std::uint64_t offset = QV_TRY(fd_size(file.get(), "reading partial model metadata"));
  if (offset > artifact.size) {
    if (::ftruncate(file.get(), 0) != 0)
      return std::unexpected(embedding_io("discarding an oversized partial model", errno));
    offset = 0;
  }
  auto [hash, got] = QV_TRY(hash_prefix(file.get(), offset));
  if (got != offset)
    return std::unexpected(embedding_unavailable("the partial model changed while its resume digest was prepared"));
  progress.store(offset, std::memory_order_relaxed);
  if (offset < artifact.size) {
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(embedding_io("seeking the partial model", errno));
    QV_CHECK(download_from(artifact, offset, file.get(), hash, partial, progress, options));
  }
  std::uint64_t size = QV_TRY(fd_size(file.get(), "checking downloaded model size"));
  if (size != artifact.size || hash.finish() != artifact.sha256) {
    // Start over once: the bytes kept from an earlier attempt may not belong
    // to the pinned file.
    if (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)
      return std::unexpected(embedding_io("replacing an unverified partial model", errno));
    hash = Sha256();
    progress.store(0, std::memory_order_relaxed);
    QV_CHECK(download_from(artifact, 0, file.get(), hash, partial, progress, options));
    size = QV_TRY(fd_size(file.get(), "checking replacement model size"));
    if (size != artifact.size || hash.finish() != artifact.sha256)
      return std::unexpected(embedding_unavailable("downloaded model failed its pinned size or SHA-256 verification"));
  }
  while ((rc = ::fsync(file.get())) != 0 && errno == EINTR) {}
  if (rc != 0) return std::unexpected(embedding_io("syncing the downloaded model", errno));
  if (chmod_retry(partial.c_str(), 0600) != 0)
    return std::unexpected(embedding_io("setting private model file permissions", errno));
  file = UniqueFd();
  if (::rename(partial.c_str(), target.c_str()) != 0)
    return std::unexpected(embedding_io("atomically installing the verified model", errno));
  QV_CHECK(sync_directory(model_dir));
  QV_CHECK(verify_exact(target, artifact));
  return target;
}

Result<EmbeddingModelArtifacts> ensure_default_embedding_model(const PinnedModelContract& contract) {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return std::unexpected(embedding_unavailable("the current user has no absolute home directory"));
  if (!contract.has_pinned_files())
    return std::unexpected(
        embedding_unavailable("the pinned embedding model's file sizes and digests are not part of this build"));
  const fs::path dir = fs::path(home) / ".quorvanta" / "models" / contract.model_directory_name / contract.revision;
  const DownloadOptions options{contract.trust_anchors};
  EmbeddingModelArtifacts a;
  a.weights_path = QV_TRY(install_pinned(dir, contract.weights, options));
  a.config_path = QV_TRY(install_pinned(dir, contract.config, options));
  a.tokenizer_path = QV_TRY(install_pinned(dir, contract.tokenizer, options));
  a.profile = QV_TRY(pinned_profile(contract.weights.sha256, contract.tokenizer.sha256, contract.config.sha256));
  a.weights_sha256 = contract.weights.sha256;
  a.weights_size = contract.weights.size;
  a.tokenizer_sha256 = contract.tokenizer.sha256;
  a.tokenizer_size = contract.tokenizer.size;
  a.config_sha256 = contract.config.sha256;
  a.config_size = contract.config.size;
  a.max_sequence_length = kMaxSequenceLength;
  return a;
}

}  // namespace qv::embedding
