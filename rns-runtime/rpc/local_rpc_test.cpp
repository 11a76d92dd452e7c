/*
 * Checks the display text of an RpcError for each of its kinds, from a table of errors and
 * expected strings.
 */
#include "rns-runtime/rpc/local_rpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rns::runtime::local_rpc_test {
namespace {

using RK = RpcError::Kind;

TEST(RpcErrorTest, EachKindDisplaysItsText) {
  struct Case {
    RpcError error;
    std::string text;
  };
  // The authentication case gives no inner text, so the member stays empty and no colon may follow
  // the message.
  const Case cases[] = {
      {{RK::Serialization, "too deep"}, "serialization error: too deep"},
      {{RK::Deserialization, "truncated"}, "deserialization error: truncated"},
      {{RK::AuthenticationFailed}, "authentication failed"},
      {{RK::Connection, "refused"}, "connection error: refused"},
      {{RK::Io, "broken pipe"}, "I/O error: broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace rns::runtime::local_rpc_test
