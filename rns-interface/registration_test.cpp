/*
 * Checks the mode mapping and the registration record against literal values. The record is built
 * twice from one handle, first without an access code and then with one, and the first record is
 * used to show that the online flag and transmit channel are shared with the driver.
 */
#include "rns-interface/registration.hpp"

#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace rns::iface {
namespace registration_test {

using TransportMode = rns::transport::InterfaceMode;

TEST(TransportMode, MapsEveryConfigurationCodeToTheTransportsCode) {
  const struct {
    uint8_t configured;
    uint8_t transport;
    const char* name;
  } cases[] = {
      {1, 0, "full"},     {2, 1, "point_to_point"}, {3, 3, "access_point"}, {4, 4, "roaming"},
      {5, 5, "boundary"}, {6, 2, "gateway"},        {7, 6, "internal"},
  };
  for (const auto& c : cases) {
    // Goes through the raw numbers, so renumbering either enum fails here even if the names still
    // match. Configured 6, for example, must come out as 2.
    const auto mapped = transport_mode(static_cast<InterfaceMode>(c.configured));
    EXPECT_EQ(static_cast<uint8_t>(mapped), c.transport) << c.name;
  }
  EXPECT_EQ(transport_mode(InterfaceMode::Gateway), TransportMode::Gateway);
  EXPECT_EQ(transport_mode(InterfaceMode::AccessPoint), TransportMode::AccessPoint);
}

TEST(RegistrationRecord, TakesTheDriversFieldsAndTheCallersSettings) {
  base::ManualClock clock;
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(4);
  const InterfaceHandle handle{.parent_id = 3,
                               .name = "Main/client_9",
                               .online = new_flag(false),
                               .transmit = std::move(transmit_tx),
                               .driver_task = {},
                               .id = 9,
                               .bitrate = 1234,
                               .rx_bytes = new_counter(),
                               .tx_bytes = new_counter(),
                               .can_receive = true,
                               .can_transmit = false,
                               .mtu = 500,
                               .mode = InterfaceMode::Gateway};
  auto ingress = rns::transport::new_ingress_control(clock);
  // A value set by hand, so the check below shows that the caller's ingress state is carried over
  // and not rebuilt.
  ingress.ic_burst_freq = 42;
  const auto record = registration_record(handle, std::move(ingress));
  EXPECT_EQ(record.id, 9u);
  EXPECT_EQ(record.name, "Main/client_9");
  EXPECT_EQ(record.role, rns::transport::InterfaceRole::Normal);
  EXPECT_EQ(record.mode, TransportMode::Gateway);
  EXPECT_FALSE(record.outbound);
  EXPECT_EQ(record.bitrate, 1234u);
  EXPECT_EQ(record.ingress.ic_burst_freq, 42);
  // The manual clock is not advanced in this test, so the creation time still equals the current
  // time.
  EXPECT_EQ(record.ingress.created_at, clock.now_mono());
  EXPECT_FALSE(record.ifac_key);
  EXPECT_EQ(record.ifac_size, rns::transport::kDefaultIfacSize);
  // The flag and the channel are the driver's own, not copies.
  handle.online->store(true);
  ASSERT_TRUE(record.online);
  EXPECT_TRUE(record.online->load());
  ASSERT_TRUE(record.tx_queue.try_send(base::Bytes(base::ByteVec{0x7E})));
  auto sent = transmit_rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->to_vec(), base::ByteVec{0x7E});

  // Key and size both differ from what the first record held, so each assignment is covered.
  AccessCode code;
  code.key.fill(0xA5);
  code.size = 16;
  const auto coded = registration_record(handle, rns::transport::new_ingress_control(clock), code);
  ASSERT_TRUE(coded.ifac_key);
  EXPECT_EQ(*coded.ifac_key, code.key);
  EXPECT_EQ(coded.ifac_size, 16u);
}

}  // namespace registration_test
}  // namespace rns::iface
