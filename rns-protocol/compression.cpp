/*
 * Wraps libbz2 for whole buffers: compression runs in one call into a buffer of worst-case size,
 * while decompression streams through a fixed buffer so that output can be stopped at a limit.
 * Compression reports failure by throwing, decompression by returning a text.
 */
#include "rns-protocol/compression.hpp"

#include <bzlib.h>

#include <algorithm>
#include <stdexcept>

namespace rns::protocol {

namespace {

constexpr int kBlockSize100k = 6;
constexpr int kWorkFactor = 30;
constexpr size_t kInputPiece = 8192;

}  // namespace

base::ByteVec bzip2_compress(base::ByteSpan data) {
  // bzip2's documented bound: 1% larger plus 600 bytes.
  unsigned int capacity = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
  // 100 bytes of input get 100 + 1 + 601 = 702 bytes of room.
  base::ByteVec out(capacity);
  static const char empty = 0;  // bzip2 refuses a null source even when it is empty
  const char* source = data.empty() ? &empty : reinterpret_cast<const char*>(data.data());
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &capacity, const_cast<char*>(source),
                                          static_cast<unsigned int>(data.size()), kBlockSize100k, 0, kWorkFactor);
  // Only memory exhaustion fails with a buffer of the documented bound.
  if (rc != BZ_OK) throw std::bad_alloc();
  // bzip2 has replaced capacity with the number of bytes it wrote.
  out.resize(capacity);
  return out;
}

std::expected<base::ByteVec, std::string> bzip2_decompress(base::ByteSpan stream, size_t max_output) {
  // Zeroed allocator fields make libbz2 use malloc and free, and avail_in of 0 makes the first
  // round load input.
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::unexpected("decompression could not start");
  base::ByteVec out;
  char buffer[16384];
  size_t fed = 0;
  // Holds the result for input that ends early; the other exits from the loop overwrite it.
  std::expected<base::ByteVec, std::string> result = std::unexpected("decompression not finished but EOF reached");
  for (;;) {
    // New input is set only when the last piece is used up, since the decoder may stop with some
    // left once the output buffer is full.
    if (bz.avail_in == 0 && fed < stream.size()) {
      const size_t piece = std::min(kInputPiece, stream.size() - fed);
      bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data() + fed));
      bz.avail_in = static_cast<unsigned int>(piece);
      fed += piece;
    }
    bz.next_out = buffer;
    bz.avail_out = sizeof(buffer);
    const int rc = BZ2_bzDecompress(&bz);
    const size_t produced = sizeof(buffer) - bz.avail_out;
    // Tested before the bytes are appended, so out never reaches max_output. A stream that ends at
    // exactly max_output bytes fails too: with the default limit 1,048,575 bytes pass and
    // 1,048,576 do not.
    if (out.size() + produced >= max_output) {
      result = std::unexpected("decompressed data too large");
      break;
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (rc == BZ_STREAM_END) {
      result = std::move(out);
      break;
    }
    if (rc != BZ_OK) {
      result = std::unexpected("corrupt compressed data");
      break;
    }
    // No progress possible: the input is used up before the stream's end.
    if (bz.avail_in == 0 && fed == stream.size() && produced == 0) break;
  }
  // Each break leads here, so the decoder's memory is released on success and on error alike.
  BZ2_bzDecompressEnd(&bz);
  return result;
}

}  // namespace rns::protocol
