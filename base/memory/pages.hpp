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

// Whether the kernel has free huge pages enough for `bytes` and as much again to spare.
bool huge_pages_free(size_t bytes);

// Bytes in free blocks of at least `order` pages of `page_bytes`, from /proc/buddyinfo's text.
size_t free_bytes_in_blocks(std::string_view buddyinfo, unsigned order, size_t page_bytes);

}  // namespace base
