#pragma once
// Writes over pages a column has not touched yet (a copy's new mapping, a
// lengthened spare, an append): the first touch of a page (its fault, its
// allocation in the shared file and its zeroing) costs several times its
// bytes, and faults on several cores overlap, so a range past a few dozen
// pages goes in pieces on all cores.

#include <cstdint>

namespace qv::gpu::metal_pages {

void copy_fresh(std::uint8_t* to, const std::uint8_t* from, std::uint64_t bytes);
void zero_fresh(std::uint8_t* to, std::uint64_t bytes);

}  // namespace qv::gpu::metal_pages
