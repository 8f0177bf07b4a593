// Large blocks from mmap with MADV_HUGEPAGE, small ones from malloc; a
// header in front of each records which.
#include "model/gltf/big_blocks.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace zivodozu::model {
namespace {

struct Header {
  std::size_t mapped;  // length of the block's own mapping; 0 when it came from malloc
  std::size_t size;    // as asked for
};
constexpr std::size_t HEADER = 64;  // keeps the block 64-byte aligned for any element type
static_assert(sizeof(Header) <= HEADER);
constexpr std::size_t BIG = std::size_t(1) << 20;
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void count_in(std::size_t size) {
  std::size_t now = g_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

Header& header_of(void* block) { return *reinterpret_cast<Header*>(static_cast<char*>(block) - HEADER); }

std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

// A mapping of `length` (whole huge pages) that starts on a huge-page
// boundary, so that all of it can be backed by huge pages; pages never
// touched cost nothing.
char* map_huge(std::size_t length) {
  void* map = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(map);
  std::uintptr_t aligned = whole_huge_pages(start), end = start + length + HUGE_PAGE;
  if (aligned > start) munmap(map, aligned - start);
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only: the block works the same without
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

void* big_allocate(std::size_t size) {
  if (size > SIZE_MAX - HEADER - 2 * HUGE_PAGE) throw std::bad_alloc();
  Header header{0, size};
  char* base;
  if (size >= BIG) {
    header.mapped = whole_huge_pages(size + HEADER);
    base = map_huge(header.mapped);
  } else {
    base = static_cast<char*>(std::aligned_alloc(HEADER, (size + 2 * HEADER - 1) / HEADER * HEADER));
    if (!base) throw std::bad_alloc();
  }
  *reinterpret_cast<Header*>(base) = header;
  count_in(size);
  return base + HEADER;
}

void big_free(void* block) noexcept {
  if (!block) return;
  const Header& header = header_of(block);
  g_in_use.fetch_sub(header.size, std::memory_order_relaxed);
  char* base = static_cast<char*>(block) - HEADER;
  if (header.mapped)
    munmap(base, header.mapped);
  else
    std::free(base);
}

void* big_reallocate(void* block, std::size_t size) {
  if (!block) return big_allocate(size);
  Header& header = header_of(block);
  if (header.mapped && size <= header.mapped - HEADER && size >= BIG) {
    if (size > header.size) count_in(size - header.size);
    else g_in_use.fetch_sub(header.size - size, std::memory_order_relaxed);
    header.size = size;
    return block;
  }
  void* moved = big_allocate(size);
  std::memcpy(moved, block, std::min(header.size, size));
  big_free(block);
  return moved;
}

std::size_t big_bytes_in_use() { return g_in_use.load(); }
std::size_t big_bytes_peak() { return g_peak.load(); }
void reset_big_bytes_peak() { g_peak.store(g_in_use.load()); }

}  // namespace zivodozu::model
