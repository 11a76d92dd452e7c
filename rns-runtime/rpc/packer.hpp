#pragma once
// The MessagePack writer of the RPC dialect: always the shortest form, floats always as 64-bit.
// The first value too large for MessagePack is remembered and fails the whole payload.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-runtime/rpc/dialect.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"

namespace rns::runtime {

class RpcPacker {
 public:
  // Nil, Bool, Integer, Float.
  void nil() { out_.push_back(0xC0); }
  void boolean(bool b) { out_.push_back(b ? 0xC3 : 0xC2); }
  void integer(RpcInt value);
  void real(double value);
  // Bytes, Text.
  void bytes(base::ByteSpan value);
  void text(std::string_view value);
  // Headers of an Array of `count` items and a Map of `count` entries; the items follow.
  void array(size_t count);
  void map(size_t count);

  // An optional value, or Nil.
  void real_or_nil(const std::optional<double>& value) { value ? real(*value) : nil(); }
  void text_or_nil(const std::optional<std::string>& value) { value ? text(*value) : nil(); }
  void bytes_or_nil(const std::optional<base::ByteVec>& value) { value ? bytes(*value) : nil(); }

  // The payload written, or the first writing failure.
  std::expected<base::ByteVec, RpcError> finish() &&;
  base::ByteVec& out() { return out_; }
  const std::optional<RpcError>& error() const { return error_; }

 private:
  void fail(std::string_view text);
  void header(size_t length, uint8_t fix_base, size_t fix_limit, uint8_t code8, uint8_t code16, uint8_t code32,
              std::string_view huge);
  void be(uint64_t value, int bytes);

  base::ByteVec out_;
  std::optional<RpcError> error_;
};

}  // namespace rns::runtime
