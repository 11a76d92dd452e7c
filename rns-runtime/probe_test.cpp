/*
 * Checks the wording of each probe error by building it as an aggregate, so the values follow the
 * order of the fields: 600 and 500 are size and mtu, and the two zeros before "bad key" and "boom"
 * only fill the way to detail.
 */
#include "rns-runtime/probe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace probe_test {

using namespace rns::runtime;
using PK = ProbeError::Kind;

TEST(ProbeErrorTest, EachKindDisplaysItsText) {
  struct Case {
    ProbeError error;
    std::string text;
  };
  const Case cases[] = {
      {{PK::PathTimeout}, "timed out waiting for path to destination"},
      {{PK::ProbeTooLarge, 600, 500}, "probe size 600 exceeds MTU 500"},
      {{PK::ProofTimeout}, "timed out waiting for proof"},
      {{PK::Encryption, 0, 0, "bad key"}, "encryption failed: bad key"},
      {{PK::UnknownIdentity}, "destination's identity is not in the local announce cache"},
      {{PK::TransportClosed}, "transport channel closed"},
      {{PK::InvalidName}, "invalid destination name"},
      {{PK::Internal, 0, 0, "boom"}, "internal error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace probe_test
