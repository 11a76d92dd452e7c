/*
 * Spot-checks command_name at both ends of the variant and at two alternatives in between.
 */
#include "rns-transport/commands.hpp"

#include <gtest/gtest.h>

namespace rns::transport {
namespace commands_test {

TEST(TransportCommands, CommandNamesFollowTheVariant) {
  EXPECT_EQ(command_name(cmd::Inbound{}), "Inbound");
  EXPECT_EQ(command_name(cmd::SetBlackholeSources{}), "SetBlackholeSources");
  EXPECT_EQ(command_name(cmd::Shutdown{}), "Shutdown");
  // The handle's constructor takes a sender, here that of a one-slot channel.
  auto [tx, rx] = base::channel<base::Bytes>(1);
  EXPECT_EQ(command_name(cmd::RegisterInterface{InterfaceHandle(1, "a", tx), 1}), "RegisterInterface");
}

}  // namespace commands_test
}  // namespace rns::transport
