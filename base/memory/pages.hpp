#pragma once
// Anonymous memory straight from the system, for arrays of megabytes that come and go with
// traffic: mapped untouched, given back at once when freed, and on huge pages where the
// kernel has them free. A fresh 4 KiB page costs microseconds on first touch, so a table that
// doubles under load is faster on 2 MiB pages; but a huge page the kernel must first compact
// memory for stalls the thread that touches it, so huge pages are asked for only while free
// ones are plentiful.

#include <cstddef>
#include <memory>
#include <string_view>

namespace base {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// The system's page size.
size_t page_bytes();

struct PageUnmap {
  size_t bytes = 0;
  void operator()(std::byte* mapping) const noexcept;
};
// A mapping and, in its deleter, its length.
using Pages = std::unique_ptr<std::byte[], PageUnmap>;

enum class Backing {
  ordinary,          // 4 KiB pages, resident as they are first written
  huge_if_free,      // huge pages while the kernel has them free, resident as first written
  huge_now_if_free,  // the same, and made resident before map_pages returns
};

// Zero-filled memory of at least `bytes`, its length in the deleter; throws std::bad_alloc.
// A mapping of a huge page or more is aligned to one, to be able to take them.
Pages map_pages(size_t bytes, Backing backing = Backing::ordinary);

// Grows `pages` to at least `bytes`, contents kept: its pages move to the new place rather
// than being copied, and only the added part is fresh (zero-filled). The mapping may move.
// Throws std::bad_alloc, leaving `pages` as it was.
void grow_pages(Pages& pages, size_t bytes, Backing backing = Backing::ordinary);

// Below this a mapping is touched at once: a thread of its own would cost more than it saves.
inline constexpr size_t kTouchAsideFromBytes = 256 * 1024;

// A mapping that a short-lived thread of its own makes resident while its owner goes on, for
// a table that will need it soon. A fresh page costs microseconds on first touch (under a
// hypervisor more; a huge page, milliseconds): touched by the thread that fills the table, a
// mapping of megabytes holds up all its other work. The pages are written rather than
// populated with madvise, which would hold the mapping lock that the owner's own mmap calls
// wait for.
class PagesAside {
 public:
  PagesAside() = default;
  PagesAside(size_t bytes, Backing backing);
  PagesAside(PagesAside&&) noexcept = default;
  PagesAside& operator=(PagesAside&& other) noexcept;
  ~PagesAside();

  explicit operator bool() const { return state_ != nullptr; }
  std::byte* data() const;
  // Every page is resident.
  bool ready() const;
  // Stops the thread where it is (the owner's first writes make the rest resident) and hands
  // the pages over; leaves this empty.
  Pages take();

 private:
  struct State;
  void stop() noexcept;
  std::shared_ptr<State> state_;
};

// Whether the kernel has free huge pages enough for `bytes` and as much again to spare.
bool huge_pages_free(size_t bytes);

// Bytes in free blocks of at least `order` pages of `page_bytes`, from /proc/buddyinfo's text.
size_t free_bytes_in_blocks(std::string_view buddyinfo, unsigned order, size_t page_bytes);

}  // namespace base
