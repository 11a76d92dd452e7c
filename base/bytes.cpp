#include "base/bytes.hpp"

#include <atomic>
#include <new>
#include <random>

namespace base {

Bytes::Bytes(ByteVec v) {
  if (v.empty()) return;
  block_ = ::new (::operator new(sizeof(Block))) Block;
  block_->kept = std::move(v);
  block_->data = block_->kept.data();
  block_->size = block_->kept.size();
}

Bytes::Bytes(ByteSpan s) : Bytes(uninitialized(s.size())) {
  if (!s.empty()) std::memcpy(inline_data(), s.data(), s.size());
}

Bytes Bytes::uninitialized(size_t size) {
  Bytes out;
  if (size == 0) return out;
  void* memory = ::operator new(sizeof(Block) + size);
  out.block_ = ::new (memory) Block;
  out.block_->data = out.inline_data();
  out.block_->size = size;
  return out;
}

void Bytes::destroy(Block* block) noexcept {
  block->~Block();
  ::operator delete(block);
}

std::string to_hex(ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ByteVec> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  ByteVec out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

uint64_t hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

void secure_zero(void* p, size_t n) {
  if (n == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace base
