#pragma once
// Full syncs, temporary siblings and atomic publication of small whole files.
//
// Publication always goes: write a temporary sibling ("." + name + "." + a
// fresh UUID + ".tmp"), fully sync it, rename (or hard-link) it to its final
// name, fully sync the parent directory. A crash at any point leaves the
// target absent, old or new, plus at most one stray temporary file.
//
// Linux has no F_FULLFSYNC: `full_fsync` is fsync(2), which on Linux writes
// the data, the metadata and flushes the drive cache; publication adds the
// directory sync through `sync_parent`.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace qv::storage {

using types::Result;

// Makes an open file's data and metadata durable. A first request interrupted
// by EINTR fails (the caller decides whether to trust a retry); only the
// fallback for file systems that refuse the first request repeats on EINTR.
Result<void> full_fsync(int fd);

// Fully syncs the directory that holds `path`. "durable file has no parent
// directory" for a root; a bare name's parent is the empty path, which fails
// to open.
Result<void> sync_parent(std::string_view path);

// Fully syncs a directory.
Result<void> sync_directory_path(std::string_view dir);

// The temporary sibling of `path`: "<dir>/.<name>.<uuid v4>.tmp".
Result<std::string> temporary_path(std::string_view path);

// Replaces the file's content atomically and durably; mode 0600 when
// `private_`, else 0640.
Result<void> atomic_write(std::string_view path, std::span<const std::uint8_t> bytes, bool private_);

// Creates the file atomically and durably unless something is already there:
// true when this call created it, false when the path existed (its content is
// left untouched).
Result<bool> atomic_create(std::string_view path, std::span<const std::uint8_t> bytes, bool private_);

// The whole content of a file of at most `limit` bytes; a size change while
// reading is "durable file changed while it was read".
Result<std::vector<std::uint8_t>> read_bounded(std::string_view path, std::uint64_t limit);

// Deletes every regular file of `dir` whose name is text beginning with "."
// and ending with ".tmp"; returns how many were deleted.
Result<std::size_t> remove_stray_temporaries(std::string_view dir);

// Deletes the temporary siblings that an interrupted publication of `path`
// left: regular files beside it named "." + its name + "." + anything +
// ".tmp". Only for a caller that owns the directory, so that no publication
// is in flight. Returns how many were deleted; the caller syncs the directory.
Result<std::size_t> remove_stray_temporaries_of(std::string_view path);

}  // namespace qv::storage
