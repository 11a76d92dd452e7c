#pragma once
// The completion token for asio operations whose errors the caller handles as values:
//
//   auto [error, n] = co_await socket.async_read_some(buffer, base::kNoThrow);

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace base {

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace base
