// Chunks of memory for the backtest's growing lists (encoded records, daily bars): chunks below kLargeChunk
// come from malloc; larger ones are aligned to kLargeChunk so that the kernel may back them with huge pages,
// and are faulted in whole when allocated (one request for the whole chunk is far cheaper than a fault per
// page, on a virtual machine above all). Released chunks are kept for the lists that come next, whose writes
// then touch pages that are already there: those of exactly kLargeChunk bytes up to 64 MiB in the process,
// those of the small sizes the lists grow through (4, 16, 64 and 256 KiB) up to eight of each.
//
// From the first large chunk asked for on, a helper thread keeps four large chunks faulted in ahead of need, so
// that a list that grows into a new chunk takes one that is ready instead of waiting while the kernel supplies
// 2 MiB of fresh pages (milliseconds on a virtual machine whose host hands out memory lazily, and longer when
// the kernel must compact memory for a huge page). It faults its chunks in page by page, so that it never holds
// up the lists' own memory requests. The helper runs for the rest of the process; when it cannot start or runs
// out of memory, the lists fault their chunks in themselves.
//
// Thread-safe.
#ifndef YV_PLATFORM_BACKTEST_MODEL_CHUNKS_H_
#define YV_PLATFORM_BACKTEST_MODEL_CHUNKS_H_

#include <cstddef>
#include <cstdint>

namespace yv::backtest {

inline constexpr size_t kLargeChunk = size_t{2} << 20;

// A chunk of `capacity` bytes (throws std::bad_alloc); give it back with FreeChunk and the same capacity.
uint8_t* AllocateChunk(size_t capacity);
void FreeChunk(void* chunk, size_t capacity);

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_MODEL_CHUNKS_H_
