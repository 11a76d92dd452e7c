/*
 * Checks the wording of each error kind by comparing text() with a literal; four kinds append the
 * inner text after a colon, while Authentication is built without one and must end without a
 * colon.
 */
#include "rns-runtime/local_rpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace local_rpc_test {

using namespace rns::runtime;
using RK = LocalRpcError::Kind;

TEST(LocalRpcErrorTest, EachKindDisplaysItsText) {
  struct Case {
    LocalRpcError error;
    std::string text;
  };
  const Case cases[] = {
      {{RK::Serialization, "too deep"}, "serialization error: too deep"},
      {{RK::Deserialization, "truncated"}, "deserialization error: truncated"},
      {{RK::Authentication}, "authentication failed"},
      {{RK::Connection, "refused"}, "connection error: refused"},
      {{RK::Io, "broken pipe"}, "I/O error: broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace local_rpc_test
