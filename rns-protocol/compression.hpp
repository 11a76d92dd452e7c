#pragma once
// bzip2 for resource segments: one stream per segment, bounded on the way in and out, so a
// peer's small stream cannot expand into unbounded memory.

#include <cstddef>
#include <expected>
#include <string>

#include "base/bytes.hpp"

namespace rns::protocol {

// Decompressed output must stay below this many bytes (a segment holds at most one less).
inline constexpr size_t kMaxDecompressedSize = 1'048'576;

// One bzip2 stream at block size 6 (600000-byte blocks) and work factor 30.
base::ByteVec bzip2_compress(base::ByteSpan data);

// One bzip2 stream fed in 8192-byte pieces; bytes after its end are ignored. Fails when the
// output reaches kMaxDecompressedSize, the stream is corrupt, or the input ends first
// ("decompression not finished but EOF reached").
std::expected<base::ByteVec, std::string> bzip2_decompress(base::ByteSpan stream,
                                                           size_t max_output = kMaxDecompressedSize);

}  // namespace rns::protocol
