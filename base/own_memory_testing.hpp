#pragma once
// Reads this process's own memory through /proc/self/mem, for tests that check that a secret
// left no copy behind. The kernel also reads freed heap blocks and dead stack frames, which
// the program itself (and the sanitizers watching it) may not touch.
//
//   const base::testing::Needle needle("a passcode of 32 bytes or more..");  // held masked
//   run_the_command(needle.reveal());
//   EXPECT_EQ(base::testing::copies_in_own_memory(needle), 0u);

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// A secret the test searches for, kept XOR-masked so that the test's own copy never matches.
// The search looks for the secret past its first 16 bytes: allocators write their free lists
// over the start of a freed block, and the rest of the block keeps its bytes.
class Needle {
 public:
  static constexpr size_t kSkipped = 16;

  explicit Needle(std::string_view secret) : masked_(secret.begin(), secret.end()) {
    if (secret.size() < kSkipped + 16) throw std::invalid_argument("a needle needs 32 bytes or more");
    for (auto& b : masked_) b ^= kMask;
  }
  // A fresh plain copy, for the caller to hand over (moved, not copied, by the code under test).
  std::string reveal() const {
    std::string out(masked_.size(), '\0');
    for (size_t i = 0; i < masked_.size(); ++i) out[i] = static_cast<char>(masked_[i] ^ kMask);
    return out;
  }
  // Appends the plain secret to `out` without a temporary copy (reserve room first).
  void append_to(std::string& out) const {
    for (uint8_t b : masked_) out.push_back(static_cast<char>(b ^ kMask));
  }
  // The length of the searched part.
  size_t size() const { return masked_.size() - kSkipped; }
  // Whether `bytes` begin with the searched part.
  bool matches(const uint8_t* bytes) const {
    for (size_t i = kSkipped; i < masked_.size(); ++i)
      if ((bytes[i - kSkipped] ^ kMask) != masked_[i]) return false;
    return true;
  }
  uint8_t first() const { return static_cast<uint8_t>(masked_[kSkipped] ^ kMask); }

 private:
  static constexpr uint8_t kMask = 0xA5;
  std::vector<uint8_t> masked_;
};

// `n` bytes at `at`, alive or freed, read through the kernel.
inline std::vector<uint8_t> own_bytes(const void* at, size_t n) {
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /proc/self/mem");
  std::vector<uint8_t> out(n);
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(reinterpret_cast<uintptr_t>(at)));
  ::close(fd);
  if (got != static_cast<ssize_t>(n)) throw std::runtime_error("cannot read own memory");
  return out;
}

// Copies of the needle in every readable and writable mapping of the process (heap, stacks,
// data), freed memory included. Mappings of 1 GiB or more are the sanitizers' reserved
// shadow and are skipped.
inline size_t copies_in_own_memory(const Needle& needle) {
  constexpr size_t kChunk = size_t{1} << 20;
  if (needle.size() > 4096) throw std::invalid_argument("needle size");
  // The scan's own buffer lies outside the heap, and is skipped.
  void* buffer = ::mmap(nullptr, kChunk + needle.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* bytes = static_cast<uint8_t*>(buffer);
  const auto buffer_at = reinterpret_cast<uintptr_t>(buffer);
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t found = 0;
  while (fd >= 0 && std::getline(maps, line)) {
    uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%zx-%zx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || end - begin >= (size_t{1} << 30) || begin == buffer_at) continue;
    for (uintptr_t at = begin; at < end; at += kChunk) {
      const size_t want = std::min<uintptr_t>(kChunk + needle.size() - 1, end - at);
      const ssize_t got = ::pread(fd, bytes, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const size_t span = static_cast<size_t>(got);
      const size_t last_start = std::min(span, kChunk);  // starts beyond kChunk belong to the next chunk
      for (size_t i = 0; i < last_start; ++i) {
        const void* hit = std::memchr(bytes + i, needle.first(), last_start - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
        if (i + needle.size() <= span && needle.matches(bytes + i)) ++found;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  ::munmap(buffer, kChunk + needle.size());
  return found;
}

}  // namespace base::testing
