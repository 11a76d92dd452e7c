// corvanta-node started on a configuration file the interface editors wrote, beside a hub node
// on loopback: the interface the editors describe is the one the node builds, a paused one is
// skipped, and a rename onto an existing name leaves a file the node starts on.

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "tests/harness/node_process.hpp"

namespace rns_config_node_test {

using corvanta::harness::free_port;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_server;
using namespace corvanta::runtime;
using namespace std::chrono_literals;

// The factory says at debug level which interface it skips.
constexpr std::string_view kLogLevel = "info,rns_runtime::interface_factory=debug";

// Runs the node on `dir` until `expect` has checked its output, then stops it cleanly.
template <typename Expect>
void run_node(const std::filesystem::path& dir, Expect expect) {
  NodeProcess node({"--config", dir.string()}, kLogLevel);
  ASSERT_TRUE(node.wait_for_line({"Reticulum instance started"})) << node.log();
  expect(node);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(RnsConfigOnNode, EditorsWriteFilesTheNodeStartsOn) {
  const uint16_t port = free_port();
  NodeProcess hub("  share_instance = No\n", tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();

  base::TempDir dir("rns_config_node");
  ASSERT_TRUE(write_rns_config_text(dir.path(), "[reticulum]\n  share_instance = No\n"));
  ASSERT_TRUE(add_interface_to_config(dir.path(), "Uplink", tcp_client_lines("Uplink", "127.0.0.1", port, {})));
  const std::string connected_to_hub = "peer=127.0.0.1:" + std::to_string(port);
  run_node(dir.path(), [&](NodeProcess& node) {
    EXPECT_TRUE(node.wait_for_line({"TCP client connected", "name=Uplink", connected_to_hub})) << node.log();
  });

  ASSERT_TRUE(set_interface_enabled_in_config(dir.path(), "Uplink", false));
  run_node(dir.path(), [&](NodeProcess& node) {
    EXPECT_TRUE(node.wait_for_line({"interface disabled in config, skipping", "Uplink"}, 0ms)) << node.log();
    EXPECT_TRUE(node.wait_for_line({"synthesized 0 interfaces from config"}, 0ms)) << node.log();
  });

  ASSERT_TRUE(set_interface_enabled_in_config(dir.path(), "Uplink", true));
  ASSERT_TRUE(add_interface_to_config(dir.path(), "Relay", tcp_client_lines("Relay", "127.0.0.1", free_port(), {})));
  run_node(dir.path(), [&](NodeProcess& node) {
    EXPECT_TRUE(node.wait_for_line({"synthesized 2 interfaces from config"}, 0ms)) << node.log();
    EXPECT_TRUE(node.wait_for_line({"TCP client connected", "name=Uplink", connected_to_hub})) << node.log();
  });

  // Renaming onto an existing name replaces it: one subsection, and the node starts.
  ASSERT_TRUE(update_tcp_connection_in_config(dir.path(), "Uplink", "Relay", "127.0.0.1", port, {}));
  const auto text = read_rns_config_text(dir.path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("[[Uplink]]"), std::string::npos) << *text;
  EXPECT_EQ(text->find("[[Relay]]"), text->rfind("[[Relay]]")) << *text;
  run_node(dir.path(), [&](NodeProcess& node) {
    EXPECT_TRUE(node.wait_for_line({"synthesized 1 interfaces from config"}, 0ms)) << node.log();
    EXPECT_TRUE(node.wait_for_line({"TCP client connected", "name=Relay", connected_to_hub})) << node.log();
  });
}

}  // namespace rns_config_node_test
