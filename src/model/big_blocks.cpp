// Large blocks from mmap with MADV_HUGEPAGE, small ones from malloc; a
// header in front of each records which.
#include "model/big_blocks.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace zivodozu::model {
namespace {

constexpr std::size_t HEADER = 64;  // keeps the block 64-byte aligned for any element type
constexpr std::size_t BIG = std::size_t(1) << 20;

}  // namespace

void* big_allocate(std::size_t size) {
  if (size > SIZE_MAX - HEADER - 4096) throw std::bad_alloc();
  std::size_t total = size + HEADER;
  char* base;
  if (size >= BIG) {
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    madvise(map, total, MADV_HUGEPAGE);  // advice only: without huge pages the block works the same
    base = static_cast<char*>(map);
  } else {
    base = static_cast<char*>(std::aligned_alloc(HEADER, (total + HEADER - 1) / HEADER * HEADER));
    if (!base) throw std::bad_alloc();
    total = 0;
  }
  *reinterpret_cast<std::size_t*>(base) = total;
  return base + HEADER;
}

void big_free(void* block) noexcept {
  if (!block) return;
  char* base = static_cast<char*>(block) - HEADER;
  std::size_t total = *reinterpret_cast<std::size_t*>(base);
  if (total)
    munmap(base, total);
  else
    std::free(base);
}

}  // namespace zivodozu::model
