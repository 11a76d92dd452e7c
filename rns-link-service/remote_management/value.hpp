#pragma once
// The request data of remote management: one MessagePack value of any kind, read from bytes
// a peer sent with base::MsgpackReader, under a nesting budget and without trusting any
// declared length.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace rns::link_service {

inline constexpr size_t kRequestValueNestingBudget = 1024;

struct RequestValue;

// Keys and values in wire order: key, value, key, value...
struct RequestMap {
  std::vector<RequestValue> entries;
  friend bool operator==(const RequestMap&, const RequestMap&) = default;
};

struct RequestExt {
  int8_t type = 0;
  base::ByteVec data;
  friend bool operator==(const RequestExt&, const RequestExt&) = default;
};

struct RequestValue {
  struct Nil {
    friend bool operator==(Nil, Nil) = default;
  };
  // Non-negative integers are unsigned, whatever form they came in; int64_t holds only negatives.
  std::variant<Nil, bool, uint64_t, int64_t, float, double, std::string, base::ByteVec, std::vector<RequestValue>,
               RequestMap, RequestExt>
      value;
  friend bool operator==(const RequestValue&, const RequestValue&) = default;
};

struct RequestValueError {
  enum class Kind { TooShort, ReservedMarker, NestingLimit };
  Kind kind = Kind::TooShort;

  std::string message() const;
  friend bool operator==(const RequestValueError&, const RequestValueError&) = default;
};

// The value at the front of `data`; bytes after it are ignored. A str that is not UTF-8
// becomes a byte string.
std::expected<RequestValue, RequestValueError> read_request_value(base::ByteSpan data);

}  // namespace rns::link_service
