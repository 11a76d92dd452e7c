/*
 * Maps anonymous memory straight from the kernel, in huge pages when the system offers them and
 * enough large blocks are free, and hands it out as Pages that carry their own length for
 * unmapping. Without huge pages, map_pages and grow_pages carry on with ordinary ones; a refused
 * mapping or move throws std::bad_alloc. The length in the deleter must match the whole mapping,
 * because growing, touching and unmapping rely on it. PagesAside maps at once but faults large
 * mappings in on a detached thread that shares its state; take stops that thread and waits for it
 * before moving the pages out.
 */
#include "base/memory/pages.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace base {

namespace {

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

std::string read_small_file(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Huge pages of kHugePageBytes that madvise can ask for; false when the kernel has none or
// has them switched off.
bool huge_pages_available() {
  // Decided once per process. A file that cannot be read yields an empty string, so the answer is
  // then false.
  static const bool available = [] {
    const std::string enabled = read_small_file("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string size = read_small_file("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    const bool on = enabled.find("[always]") != std::string::npos || enabled.find("[madvise]") != std::string::npos;
    return on && size.starts_with(std::to_string(kHugePageBytes)) && kHugePageBytes % page_bytes() == 0;
  }();
  return available;
}

// The base-2 logarithm of ordinary pages per huge page: 2 MiB over 4 KiB pages would be 512, order
// 9.
unsigned huge_page_order() { return static_cast<unsigned>(std::countr_zero(kHugePageBytes / page_bytes())); }

void* map_anonymous(size_t bytes, int protection = PROT_READ | PROT_WRITE) {
  void* mapping = ::mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  return mapping;
}

// `bytes` (a multiple of kHugePageBytes) mapped at an address aligned to a huge page, which
// a huge page must start on: one more is mapped and both ends trimmed.
std::byte* map_huge_aligned(size_t bytes, int protection) {
  auto* raw = static_cast<std::byte*>(map_anonymous(bytes + kHugePageBytes, protection));
  auto* aligned = reinterpret_cast<std::byte*>(round_up(reinterpret_cast<uintptr_t>(raw), kHugePageBytes));
  if (aligned > raw) ::munmap(raw, static_cast<size_t>(aligned - raw));
  // With raw a quarter of a huge page past a boundary, three quarters go from the front and one
  // quarter is left here; an aligned raw leaves a whole huge page.
  const size_t tail = static_cast<size_t>(raw + bytes + kHugePageBytes - (aligned + bytes));
  if (tail > 0) ::munmap(aligned + bytes, tail);
  return aligned;
}

}  // namespace

size_t page_bytes() {
  static const size_t bytes = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

void PageUnmap::operator()(std::byte* mapping) const noexcept { ::munmap(mapping, bytes); }

size_t free_bytes_in_blocks(std::string_view buddyinfo, unsigned order, size_t page_bytes) {
  size_t total = 0;
  while (!buddyinfo.empty()) {
    const size_t end = buddyinfo.find('\n');
    std::string_view line = buddyinfo.substr(0, end);
    buddyinfo = end == std::string_view::npos ? std::string_view{} : buddyinfo.substr(end + 1);
    // "Node 0, zone   Normal  19316  60483 ...": the counts of free blocks of 2^0, 2^1, ... pages.
    const size_t zone = line.find("zone");
    if (zone == std::string_view::npos) continue;
    line.remove_prefix(zone + 4);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    line.remove_prefix(std::min(line.find(' '), line.size()));  // the zone's name
    for (unsigned block_order = 0; !line.empty(); ++block_order) {
      // from_chars skips no spaces itself; spaces at the line's end leave it nothing to parse, and
      // its error ends the loop.
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      size_t count = 0;
      const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), count);
      if (error != std::errc{}) break;
      line.remove_prefix(static_cast<size_t>(next - line.data()));
      // With order 1 and 4096-byte pages, counts 5 3 2 add 3 * 8192 + 2 * 16384 = 57344. The upper
      // bound keeps the shift within size_t.
      if (block_order >= order && block_order < 8 * sizeof(size_t) - 1) total += count * (page_bytes << block_order);
    }
  }
  return total;
}

bool huge_pages_free(size_t bytes) {
  if (!huge_pages_available()) return false;
  const std::string buddyinfo = read_small_file("/proc/buddyinfo");
  return free_bytes_in_blocks(buddyinfo, huge_page_order(), page_bytes()) >= 2 * bytes;
}

Pages map_pages(size_t bytes, Backing backing) {
  // A request for 0 bytes still gets one page, since mmap refuses a zero length.
  bytes = round_up(std::max<size_t>(bytes, 1), page_bytes());
  if (bytes < kHugePageBytes || backing == Backing::ordinary || !huge_pages_available()) return Pages(static_cast<std::byte*>(map_anonymous(bytes)), PageUnmap{bytes});
  bytes = round_up(bytes, kHugePageBytes);
  std::byte* aligned = map_huge_aligned(bytes, PROT_READ | PROT_WRITE);
  Pages pages(aligned, PageUnmap{bytes});
  // The advice may be declined: its result is ignored, and the mapping then works with ordinary
  // pages.
  if (backing != Backing::ordinary && huge_pages_free(bytes)) {
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
    if (backing == Backing::huge_now_if_free) ::madvise(aligned, bytes, MADV_POPULATE_WRITE);
  }
  return pages;
}

void grow_pages(Pages& pages, size_t bytes, Backing backing) {
  const size_t old_bytes = pages.get_deleter().bytes;
  bytes = round_up(std::max<size_t>(bytes, 1), page_bytes());
  if (!pages || bytes <= old_bytes) return;
  const bool huge = bytes >= kHugePageBytes && backing != Backing::ordinary && huge_pages_available();
  void* moved = MAP_FAILED;
  if (huge) {
    // Huge pages move whole only between addresses aligned to them: the new place is an
    // aligned reservation, which the move then takes over.
    bytes = round_up(bytes, kHugePageBytes);
    // PROT_NONE because this range only holds the address: mremap replaces it with the old
    // mapping, which brings its own protection.
    std::byte* aligned = map_huge_aligned(bytes, PROT_NONE);
    moved = ::mremap(pages.get(), old_bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, aligned);
    if (moved == MAP_FAILED) {
      ::munmap(aligned, bytes);
      throw std::bad_alloc();
    }
  } else {
    moved = ::mremap(pages.get(), old_bytes, bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
  }
  (void)pages.release();  // the old range is no longer mapped
  pages = Pages(static_cast<std::byte*>(moved), PageUnmap{bytes});
  if (huge && huge_pages_free(bytes - old_bytes)) {
    ::madvise(moved, bytes, MADV_HUGEPAGE);
    // Only the added range is filled in now; the moved part keeps the pages it had.
    if (backing == Backing::huge_now_if_free) ::madvise(pages.get() + old_bytes, bytes - old_bytes, MADV_POPULATE_WRITE);
  }
}

struct PagesAside::State {
  Pages pages;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};

  void touch() {
    std::byte* data = pages.get();
    const size_t bytes = pages.get_deleter().bytes;
    for (size_t offset = 0; offset < bytes && !stop.load(std::memory_order_relaxed); offset += page_bytes()) {
      // A write, since a read could map just the shared zero page; volatile keeps the store. It
      // overwrites the first byte of each page, so contents must wait for ready().
      static_cast<volatile std::byte*>(data)[offset] = std::byte{0};
    }
    // Also set after an early stop: it tells take that the mapping is no longer being touched.
    done.store(true, std::memory_order_release);
  }
};

PagesAside::PagesAside(size_t bytes, Backing backing) : state_(std::make_shared<State>()) {
  // Populating here would fault the pages in on the caller's thread, so huge_now_if_free is
  // lowered and touch does that work.
  state_->pages = map_pages(bytes, backing == Backing::huge_now_if_free ? Backing::huge_if_free : backing);
  if (state_->pages.get_deleter().bytes < kTouchAsideFromBytes) {
    state_->touch();
    return;
  }
  try {
    std::thread([state = state_] { state->touch(); }).detach();
  } catch (const std::system_error&) {
    state_->touch();
  }
}

PagesAside& PagesAside::operator=(PagesAside&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

PagesAside::~PagesAside() { stop(); }

// The thread, if still running, keeps the pages until it sees the flag.
void PagesAside::stop() noexcept {
  if (state_) state_->stop.store(true, std::memory_order_relaxed);
}

std::byte* PagesAside::data() const { return state_ ? state_->pages.get() : nullptr; }

bool PagesAside::ready() const { return state_ && state_->done.load(std::memory_order_acquire); }

Pages PagesAside::take() {
  if (!state_) return {};
  // The flag is read before each page, so the wait below is for one page at most, not the whole
  // mapping; pages not reached are faulted in on first use.
  stop();
  while (!state_->done.load(std::memory_order_acquire)) std::this_thread::yield();
  Pages pages = std::move(state_->pages);
  state_.reset();
  return pages;
}

}  // namespace base
