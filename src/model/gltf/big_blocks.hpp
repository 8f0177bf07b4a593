// Memory for the engine's large working buffers (vertex streams, index
// lists, the simplifier's tables). Blocks of a megabyte and more come
// straight from the system and are marked for transparent huge pages: a run
// fills hundreds of megabytes, and faulting them in 4 KiB at a time costs
// more than the work done on them.
#pragma once

#include <cstddef>

namespace zivodozu::model {

void* big_allocate(std::size_t size);
void big_free(void* block) noexcept;
// realloc for big blocks; the old block is freed unless it had room.
void* big_reallocate(void* block, std::size_t size);

// Bytes of blocks in use now, and the most in use at once since the last
// reset (for the fuzz target's memory cap and for tests).
std::size_t big_bytes_in_use();
std::size_t big_bytes_peak();
void reset_big_bytes_peak();

}  // namespace zivodozu::model
