#include "engine/mapped_file.hpp"

#include "base/failure.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace zivodozu::engine::fsutil {
namespace {

// A mapped file that shrinks makes every access past its new end raise
// SIGBUS. The handler looks the address up among the watched mappings and
// puts zero pages there (the access is then retried and succeeds), marking
// the mapping; any other SIGBUS keeps its usual effect. The table is a fixed
// array of atomics because a signal handler may take no lock.
struct Watched {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
};

constexpr int WATCHED_MAX = 64;
Watched g_watched[WATCHED_MAX];
std::atomic<std::uintptr_t> g_page_mask{0};
struct sigaction g_previous {};

void fall_through(int signal, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) return g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(signal);
  }
  // Returning re-runs the faulting access, which now ends the program as if
  // no handler had been installed.
  ::signal(SIGBUS, SIG_DFL);
}

extern "C" void on_bus_error(int signal, siginfo_t* info, void* context) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Watched& w : g_watched) {
    std::uintptr_t begin = w.begin.load(std::memory_order_acquire), end = w.end.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= end) continue;
    std::uintptr_t page = address & g_page_mask.load(std::memory_order_relaxed);
    // mmap is a plain system call on this platform, safe in a handler.
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0);
    if (zeros == MAP_FAILED) break;
    w.cut.store(true, std::memory_order_release);
    return;
  }
  fall_through(signal, info, context);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_page_mask.store(~static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE) - 1));
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

// A free entry of the table, taken for [begin, end); -1 when all are used.
int watch(void* map, std::size_t size) {
  install_handler();
  auto begin = reinterpret_cast<std::uintptr_t>(map);
  std::uintptr_t mask = g_page_mask.load();
  std::uintptr_t end = (begin + size + ~mask) & mask;
  for (int i = 0; i < WATCHED_MAX; ++i) {
    std::uintptr_t expected = 0;
    if (!g_watched[i].begin.compare_exchange_strong(expected, UINTPTR_MAX)) continue;
    g_watched[i].cut.store(false);
    g_watched[i].end.store(end, std::memory_order_release);
    g_watched[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

void unwatch(int slot) {
  g_watched[slot].end.store(0, std::memory_order_release);
  g_watched[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) : m_file(path) {
  auto size = static_cast<std::size_t>(m_file.size());
  if (size == 0) return;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, m_file.fd(), 0);
  if (map != MAP_FAILED) {
    m_slot = watch(map, size);
    if (m_slot < 0) {
      ::munmap(map, size);
    } else {
      m_map = map;
      m_map_size = size;
      // The bytes are mostly read front to back (hashing, sending, parsing).
      ::madvise(m_map, m_map_size, MADV_SEQUENTIAL);
      m_bytes = std::string_view(static_cast<const char*>(m_map), m_map_size);
      return;
    }
  }
  m_file.read_into(m_read, size);
  m_bytes = m_read;
}

MappedFile::~MappedFile() {
  if (!m_map) return;
  unwatch(m_slot);
  ::munmap(m_map, m_map_size);
}

void MappedFile::release_pages() const {
  if (m_map) ::madvise(m_map, m_map_size, MADV_DONTNEED);
}

void MappedFile::check_unchanged() const {
  bool cut = m_slot >= 0 && g_watched[m_slot].cut.load(std::memory_order_acquire);
  if (cut || !m_file.unchanged() || (m_map == nullptr && m_read.size() != m_file.size()))
    throw OtherFailure("文件在读取期间被改动: '" + m_file.path().string() + "'");
}

}  // namespace zivodozu::engine::fsutil
