// Two nodes whose only interface is the Bluetooth mesh, each a process of its own on a bus of
// its own, joined by the fake air: they link both ways, hear each other's announces (and one
// handed on as the sender's own, which names nobody as confirmed), carry a
// Reticulum link's packets whole and never hand a packet back to its sender, and see a cut air
// link and a stop from both sides.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/central.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"

namespace corvanta::harness {
namespace {

using namespace std::chrono_literals;
using rns::iface::ble::testing::FakeAir;

// A scan cycle when nothing was seen: the scan window, then the slow pause.
constexpr auto kSlowCycle = std::chrono::seconds(rns::iface::ble::peer::kMeshScanWindowSeconds) +
                            rns::iface::ble::peer::kMeshSlowScan;
// Two processes starting under sanitizers on a loaded machine: start-up, D-Bus round trips
// and the GATT discovery of a connect come on top of the cycles.
constexpr auto kStartAllowance = 60s;
constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(2 * kSlowCycle + kStartAllowance);
constexpr int kPackets = 100;
constexpr int kPacketSize = 400;

std::string quoted(std::string_view key, std::string_view value) {
  return "\"" + std::string(key) + "\":\"" + std::string(value) + "\"";
}
std::string event(std::string_view name) { return quoted("event", name); }

struct MeshNodeProcess {
  MeshNodeProcess(const std::string& bus, const std::string& own_address)
      : address(own_address),
        process(NodeProcess::Program{"/usr/bin/env"},
                {"DBUS_SYSTEM_BUS_ADDRESS=" + bus, TOOL_BLE_MESH_NODE_PATH, "--dir", dir.path().string()}) {}

  // The value of `key` in the first line holding every one of `parts`.
  std::optional<nlohmann::json> line(std::initializer_list<std::string_view> parts,
                                     std::chrono::milliseconds limit = kLimit) {
    auto found = process.wait_for_line(parts, limit);
    if (!found) return std::nullopt;
    return nlohmann::json::parse(*found, nullptr, false);
  }
  // Waits until `count` lines hold every one of `parts`.
  bool lines(std::initializer_list<std::string_view> parts, size_t count, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (process.count_lines(parts) < count)
      if (std::chrono::steady_clock::now() > end || process.output_ended()) return false;
    return true;
  }
  // Every line holding `part`, parsed, in order.
  std::vector<nlohmann::json> parsed_lines(std::string_view part) const {
    std::vector<nlohmann::json> out;
    const std::string text = process.log();
    for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
      end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      if (line.find(part) != std::string_view::npos) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  // The answer to one command.
  std::optional<nlohmann::json> command(const std::string& text, std::string_view name) {
    const std::string part = quoted("command", name);
    const size_t before = process.count_lines_now({part});
    if (!process.write_line(text) || !lines({part}, before + 1)) return std::nullopt;
    return parsed_lines(part).at(before);
  }
  base::TempDir dir{"ble_mesh_node"};
  std::string address;  // this node's adapter, as the other node sees it
  NodeProcess process;
  std::string destination;
};

class BleMeshProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    air.emplace(FAKE_BLUEZ_PATH, dir.path());
    ASSERT_TRUE(air->ready());
    for (int i = 0; i < 2; ++i) {
      nodes[i].emplace(air->address(i), FakeAir::kAdapterAddress[i]);
      auto ready = nodes[i]->line({event("ready")});
      ASSERT_TRUE(ready && ready->contains("destination")) << nodes[i]->process.log();
      nodes[i]->destination = (*ready)["destination"].get<std::string>();
    }
  }
  MeshNodeProcess& node(int i) { return *nodes[i]; }
  MeshNodeProcess& other(int i) { return *nodes[1 - i]; }

  // The packet hashes of what node `i` wrote as a central to the other node, whole again.
  std::vector<std::string> written_by(int i, size_t* frames) {
    auto values = nlohmann::json::parse(air->query(i, "AirWritten", "'" + other(i).address + "'"), nullptr, false);
    rns::iface::ble::BlePartialTable partials;
    std::vector<std::string> hashes;
    *frames = 0;
    if (!values.is_array()) return hashes;
    for (const auto& hex : values) {
      auto frame = base::from_hex(hex.get<std::string>());
      if (!frame || frame->empty() || (frame->size() == 1 && (*frame)[0] == rns::iface::ble::kBleKeepalive))
        continue;
      ++*frames;
      auto packet = rns::iface::ble::reassemble_ble_frame(partials, base::Bytes(*frame), base::MonoInstant{});
      if (!packet) continue;
      auto parsed = rns::wire::parse_packet_header(packet->span());
      if (parsed) hashes.push_back(base::to_hex(rns::wire::packet_hash(packet->span(), parsed->header.header_type)));
    }
    return hashes;
  }

  base::TempDir dir{"ble_mesh_process"};
  std::optional<FakeAir> air;
  std::optional<MeshNodeProcess> nodes[2];
};

TEST_F(BleMeshProcessTest, TwoNodesLinkCarryALinkWithoutEchoesAndSeeCutsAndStops) {
  // A central link each way within two scan cycles.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(node(i).lines({event("ble_peer_connected"), quoted("address", other(i).address)}, 1))
        << node(i).process.log();

  // B first hands on a far node's announce as its own, hop count 0: A hears the far node, and
  // B's name from it is unconfirmed. A's own announce names A at B no better: the mesh has no
  // step in which a peer proves an identity, so nobody is named as confirmed.
  auto relayed = node(1).command("relay", "relay");
  ASSERT_TRUE(relayed && (*relayed)["ok"] == true) << node(1).process.log();
  const std::string far = (*relayed)["destination"].get<std::string>();
  ASSERT_TRUE(node(0).line({event("announce_heard"), quoted("destination", far)})) << node(0).process.log();
  for (int i = 0; i < 2; ++i) {
    auto announced = node(i).command("announce", "announce");
    ASSERT_TRUE(announced && (*announced)["ok"] == true) << node(i).process.log();
    ASSERT_TRUE(other(i).line({event("announce_heard"), quoted("destination", node(i).destination)}))
        << other(i).process.log();
  }
  ASSERT_TRUE(node(0).line({event("ble_peer_identity_resolved"), quoted("address", node(1).address),
                            quoted("identity", far), "\"confirmed\":false"}))
      << node(0).process.log();
  ASSERT_TRUE(node(1).line({event("ble_peer_identity_resolved"), quoted("address", node(0).address),
                            quoted("identity", node(0).destination), "\"confirmed\":false"}))
      << node(1).process.log();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(node(i).process.count_lines_now({"\"confirmed\":true"}), 0u);

  // A link each way, 100 packets of at most 400 bytes on each.
  std::set<std::string> sent[2];
  for (int i = 0; i < 2; ++i) {
    auto linked = node(i).command("link " + other(i).destination, "link");
    ASSERT_TRUE(linked && (*linked)["ok"] == true) << node(i).process.log();
    ASSERT_TRUE(other(i).line({event("link_activated"), quoted("link_id", (*linked)["link_id"].get<std::string>())}))
        << other(i).process.log();
  }
  for (int i = 0; i < 2; ++i) {
    auto answer = node(i).command("send " + std::to_string(kPackets) + " " + std::to_string(kPacketSize), "send");
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << node(i).process.log();
    EXPECT_GT((*answer)["size"].get<int>(), kPacketSize - 20);
    for (const auto& line : node(i).parsed_lines(event("sent"))) sent[i].insert(line["hash"].get<std::string>());
    ASSERT_EQ(sent[i].size(), static_cast<size_t>(kPackets));
  }
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(other(i).line({event("link_data"), "\"count\":" + std::to_string(kPackets)}))
        << other(i).process.log();

  // Each node's writes carry its own packets, each once and in fragments, and none of the
  // other's. A burst overfills the bounded writer queue: what it drops reached the peer as
  // notifications.
  for (int i = 0; i < 2; ++i) {
    size_t frames = 0;
    const auto written = written_by(i, &frames);
    std::set<std::string> own;
    for (const auto& hash : written) {
      EXPECT_FALSE(sent[1 - i].contains(hash)) << "node " << i << " wrote back " << hash;
      if (sent[i].contains(hash)) {
        EXPECT_TRUE(own.insert(hash).second) << "node " << i << " wrote twice " << hash;
      }
    }
    EXPECT_FALSE(own.empty()) << "node " << i;
    EXPECT_GT(frames, written.size()) << "node " << i;
  }

  // A cut air link ends both peer links; they come back.
  ASSERT_TRUE(air->control(0, "Cut", "'" + other(0).address + "'"));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(node(i).lines({event("ble_peer_disconnected"), quoted("address", other(i).address)}, 1))
        << node(i).process.log();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(node(i).lines({event("ble_peer_connected"), quoted("address", other(i).address)}, 2))
      << node(i).process.log();

  // A stop reaches B as a disconnect and leaves A off.
  const size_t before = node(1).process.count_lines({event("ble_peer_disconnected"), quoted("address", node(0).address)});
  const size_t off = node(0).process.count_lines({event("ble_peer_status_changed"), quoted("state", "off")});
  auto stopped = node(0).command("stop", "stop");
  ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << node(0).process.log();
  EXPECT_TRUE(node(0).lines({event("ble_peer_status_changed"), quoted("state", "off")}, off + 1)) << node(0).process.log();
  EXPECT_TRUE(node(1).lines({event("ble_peer_disconnected"), quoted("address", node(0).address)}, before + 1))
      << node(1).process.log();

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(node(i).process.write_line("quit"));
    EXPECT_EQ(node(i).process.wait_exit(60s), 0) << node(i).process.log();
  }
}

}  // namespace
}  // namespace corvanta::harness
