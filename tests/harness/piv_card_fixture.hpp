#pragma once
// A test on the simulated security key of piv_card_service(): skipped where the machine refuses
// private namespaces, otherwise started on a factory-fresh key that PC/SC sees in its reader.
//
//   class MyTest : public corvanta::harness::PivCardTest {};
//   TEST_F(MyTest, ...) { put_identity_on_card(identity); ... }

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/piv_card_service.hpp"

namespace corvanta::harness {

class PivCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service().ready() && service().failure() == kNoNamespaces) {
      GTEST_SKIP() << service().failure();
    }
    ASSERT_TRUE(service().ready()) << service().failure();
    service().control({{"op", "factory"}});
    service().control({{"op", "insert"}});
    ASSERT_TRUE(service().wait_card(true));
  }

  static PivCardService& service() { return piv_card_service(); }

  // The identity's private keys in 9A and 9D, as provisioning left them.
  static void put_identity_on_card(const rns::identity::Identity& identity) {
    auto seed = identity.ed25519_seed();
    service().control({{"op", "put"}, {"slot", "9a"}, {"private", base::to_hex(*seed)}});
    service().control({{"op", "put"}, {"slot", "9d"}, {"private", base::to_hex(*identity.x25519_private())}});
    base::secure_zero(*seed);
  }
};

}  // namespace corvanta::harness
