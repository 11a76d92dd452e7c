// The network stamper as the discovery receiver's stamp provider: real stamps end to end.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/discovery/discovery_testing.hpp"
#include "rns-transport/discovery/receiver.hpp"

namespace lxmf {
namespace discovery_stamp_test {

namespace discovery = rns::transport::discovery;
namespace fs = std::filesystem;

// Follows one announce from stamp generation through acceptance to the stored record, then repeats
// it with a higher requirement to show that the stamp's value decides.
TEST(DiscoveryStamp, AnnounceWithCost8StampIsAcceptedAndStored) {
  // The random suffix keeps runs that share the temporary directory apart, so the count of one
  // loaded interface holds.
  fs::path dir = fs::temp_directory_path() / ("stamp-discovery-" + base::to_hex(rns::crypto::random_bytes(8)));
  fs::create_directories(dir);
  auto stamper = std::make_shared<NetworkStamper>(0, 2);
  base::Hash16 transport_id{7, 7, 7};
  ByteVec info = discovery::testing::tcp_server_info(transport_id, "Stamped");
  // The stamp is bound to the hash of the info bytes, so these must be the same bytes that go into
  // the announce data.
  base::Hash32 material = rns::crypto::full_hash(info);

  auto stamp = stamper->generate(material, 8);
  ASSERT_TRUE(stamp);
  auto data = discovery::build_discovery_announce_data(info, *stamp, false, 0, nullptr);
  ASSERT_TRUE(data);

  discovery::DiscoveryReceiverConfig config;
  config.stamp_provider = stamper;
  config.store_dir = dir;
  config.required_value = 8;
  rns::transport::ReceivedAnnounce announce;
  announce.identity_hash = {1};
  announce.app_data = *data;
  ASSERT_TRUE(discovery::process_discovery_announce(config, announce));

  auto loaded = discovery::load_discovered_interfaces(dir, std::nullopt);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].name, "Stamped");
  // A stamp generated for cost 8 can reach a higher value by chance, so an exact match would be
  // wrong.
  EXPECT_GE((*loaded)[0].value, 8);
  EXPECT_EQ((*loaded)[0].stamp, *stamp);

  // If the stamp reached 10, the requirement becomes 11 and the unchanged announce is refused.
  config.required_value = stamper->value(material, *stamp) + 1;  // above what this stamp reaches
  EXPECT_EQ(discovery::process_discovery_announce(config, announce).error(),
            discovery::DiscoveryRejectReason::StampInvalid);
  fs::remove_all(dir);
}

}  // namespace discovery_stamp_test
}  // namespace lxmf
