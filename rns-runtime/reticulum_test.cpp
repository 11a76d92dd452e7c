/*
 * Starts real instances from configuration text written to temporary directories and checks them
 * from outside: by connecting to their loopback ports, by reading captured log records and by
 * asking the transport for its interface statistics. The fixture's start, stop and interface_rows
 * drive one io_context on the test's thread until their result is there, so an instance's work on
 * that executor advances just while one of them, or a run_until in the test, is running. Ports are
 * real, so a test keeps a socket open for as long as a port has to count as taken. The tests at
 * the end need no instance: they call the interface rules, the cache cleanup and the background
 * jobs directly.
 */
#include "rns-runtime/reticulum.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/loopback_port_testing.hpp"
#include "base/sync/oneshot.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-runtime/configured_interfaces.hpp"
#include "rns-runtime/instance_services.hpp"
#include "rns-runtime/shared_instance.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"

namespace rns::runtime {
namespace reticulum_test {

namespace fs = std::filesystem;
using base::async_test::run_until;

uint16_t free_port() { return base::reserved_loopback_port(); }

// The connect blocks and uses an io_context of its own, so it works while the instance's io_
// stands still: the kernel completes the handshake for a listening socket before anyone accepts.
// True therefore means that a listener is bound, not that the instance has taken the connection.
bool accepts_connections(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
  return !error;
}

// The process id keeps test processes that run at the same time apart, the counter keeps the calls
// within one process apart. With a name already in use, a start would attach to the other instance
// as a client and build none of its interfaces.
std::string unique_instance_name() {
  static std::atomic<int> counter{0};
  return "corvanta-reticulum-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The text ends inside the section it opens, so a caller can append further indented keys to it,
// as the tests do with network_name, bitrate and the announce rate keys.
std::string tcp_server_section(std::string_view name, uint16_t port) {
  return "  [[" + std::string(name) + "]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n" +
         "    listen_port = " + std::to_string(port) + "\n";
}

// Instances of one test share io_ and pool_, so two of them can run side by side, and driving io_
// for one also moves the other on.
class ReticulumTest : public ::testing::Test {
 protected:
  using StartResult = std::expected<ReticulumInstance, ReticulumError>;

  // A configuration directory of its own holding `config` as its file.
  fs::path config_dir(const std::string& config) {
    dirs_.push_back(std::make_unique<base::TempDir>("reticulum_test"));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a start can read it.
    std::ofstream(dirs_.back()->path() / "config") << config;
    return dirs_.back()->path();
  }

  // co_spawn wants a result it can default-construct.
  static asio::awaitable<std::optional<StartResult>> start_task(InstanceEnvironment env, fs::path dir) {
    // Each start gets a shutdown signal of its own, so stopping one instance leaves another one on
    // the same io_ running.
    co_return co_await start_reticulum_instance(env, dir, std::nullopt, new_shutdown_signal(),
                                                std::make_shared<std::atomic<bool>>(true));
  }

  // Runs the start to its end and hands back its result, which may be an error that the caller has
  // to check. The wait uses EXPECT_TRUE because the ASSERT macros return without a value and
  // cannot stand in a function that returns one. Interface ids start at 1 here, the environment's
  // default.
  StartResult start(const fs::path& dir) {
    InstanceEnvironment env{.executor = io_.get_executor(), .blocking_pool = pool_};
    auto pending = base::async_test::start(io_, start_task(env, dir));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
    return *pending.get();
  }

  // The stop coroutine works on a reference to the caller's record, so io_ is driven here until it
  // has finished and the record must live that long.
  void stop(const ReticulumInstance& instance) {
    auto pending = base::async_test::start(io_, stop_reticulum_instance(instance));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
  }

  // The transport's interface statistics, by interface name.
  std::map<std::string, transport::InterfaceStatRpcEntry> interface_rows(const ReticulumInstance& instance) {
    // The request goes straight into the instance's own inbox rather than through
    // query_transport_state, so the rows come from this instance's transport even when it is a
    // client of a shared one.
    auto [reply_tx, reply_rx] = base::oneshot<transport::RpcResponse>();
    transport::TransportCommand command =
        transport::cmd::Rpc{transport::request::GetInterfaceStats{}, std::move(reply_tx)};
    EXPECT_TRUE(instance.inbox.try_send(std::move(command)));
    std::optional<transport::RpcResponse> answer;
    EXPECT_TRUE(run_until(io_, [&] {
      // The reply can be taken once, so it is moved into `answer`, and the predicate tests that
      // stored value.
      if (auto got = reply_rx.try_recv()) answer = std::move(*got);
      return answer.has_value();
    }));
    std::map<std::string, transport::InterfaceStatRpcEntry> rows;
    // Without an answer, or with an answer of another kind, the map stays empty, and a later
    // rows.at(name) throws. If two interfaces had the same name, the later row would replace the
    // earlier one.
    const auto* stats = answer ? std::get_if<transport::response::InterfaceStats>(&*answer) : nullptr;
    if (stats) {
      for (const auto& row : stats->rows) rows[row.name] = row;
    }
    return rows;
  }

  asio::io_context io_;
  base::BlockingPool pool_{2};
  std::vector<std::unique_ptr<base::TempDir>> dirs_;
};

// In both cases a good listener stands in the file before the bad section, and
// panic_on_interface_error turns the bad section into a failed start. Afterwards the good port
// must refuse connections and the shared-instance socket must not answer. The second case has
// share_instance on, so there the role could have been taken before the error.
TEST_F(ReticulumTest, FailedStartLeavesNoInterfaceRunning) {
  asio::io_context holder;
  const uint16_t taken_port = free_port();
  // The constructor binds and listens at once, so the port is taken without `holder` ever running.
  // It stays in scope for the whole loop.
  asio::ip::tcp::acceptor taken(holder,
                                asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), taken_port));
  struct Case {
    const char* label;
    bool share_instance;
    std::string bad_section;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"a listener that cannot bind", false, tcp_server_section("Taken", taken_port), "Interface(TCP server: "},
      {"a section that does not read", true, "  [[Broken]]\n    type = NoSuchInterface\n",
       "Interface(failed to synthesize interface Broken: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const uint16_t good_port = free_port();
    const std::string instance_name = unique_instance_name();
    const auto dir = config_dir(std::string("[reticulum]\n  panic_on_interface_error = Yes\n") +
                                "  share_instance = " + (c.share_instance ? "Yes" : "No") + "\n" +
                                "  instance_name = " + instance_name + "\n[interfaces]\n" +
                                tcp_server_section("Good", good_port) + c.bad_section);
    auto started = start(dir);
    ASSERT_FALSE(started);
    // rfind with position 0 can match at the very start only, so this tests the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(started.error().text().rfind(c.error_prefix, 0), 0u) << started.error().text();
    EXPECT_FALSE(accepts_connections(good_port));
    EXPECT_FALSE(probe_local_shared_instance(shared_instance_socket_name(instance_name)));
  }
}

// Without panic_on_interface_error every bad interface costs only itself.
TEST_F(ReticulumTest, BadInterfacesAreLoggedAndTheOthersRun) {
  asio::io_context holder;
  const uint16_t taken_port = free_port();
  asio::ip::tcp::acceptor taken(holder,
                                asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), taken_port));
  const uint16_t good_port = free_port();
  const uint16_t closed_port = free_port();
  // Port 0 lets the kernel choose a free port. It is read back and given to the Auto section as
  // data_port, so that interface finds its port in use.
  asio::ip::udp::socket taken_udp(holder, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));  // no address reuse
  const std::string taken_udp_port = std::to_string(taken_udp.local_endpoint().port());
  const auto dir = config_dir(
      "[reticulum]\n  share_instance = No\n[interfaces]\n" + tcp_server_section("Good", good_port) +
      "  [[Unknown]]\n    type = NoSuchInterface\n" + tcp_server_section("Taken", taken_port) +
      "  [[Unreachable]]\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n    target_port = " +
      std::to_string(closed_port) + "\n  [[No Device]]\n    type = UDPInterface\n    device = corvanta-nodev0\n" +
      "  [[Auto]]\n    type = AutoInterface\n    data_port = " + taken_udp_port + "\n");

  base::log::Capture log;
  auto started = start(dir);
  ASSERT_TRUE(started) << started.error().text();
  // Gives the first captured message with this prefix, or an empty string, so comparing with ""
  // tests whether anything was logged at all.
  auto logged = [&](std::string_view prefix) {
    for (const auto& record : log.records()) {
      if (record.message.starts_with(prefix)) return record.message;
    }
    return std::string();
  };
  EXPECT_EQ(logged("failed to synthesize interface Unknown"),
            "failed to synthesize interface Unknown: unknown interface type: NoSuchInterface");
  EXPECT_NE(logged("failed to spawn interface: TCP server: "), "");
  EXPECT_NE(logged("failed to spawn interface: UDP: ").find("corvanta-nodev0"), std::string::npos);
  EXPECT_EQ(logged("failed to spawn interface: Auto: "),
            "failed to spawn interface: Auto: I/O error: data socket bind (" + taken_udp_port +
                "): Address already in use");
  // Six sections are written and Unknown already fails while being read, which leaves 5. The
  // number counts sections read, not interfaces running: Taken, No Device and Auto fail later when
  // they are spawned, so 5 - 3 = 2 tasks remain below.
  EXPECT_EQ(log.count("synthesized 5 interfaces from config"), 1u);

  // The good server and the client that keeps trying run on.
  EXPECT_TRUE(accepts_connections(good_port));
  EXPECT_EQ(started->interface_tables->task_ids().size(), 2u);
  stop(*started);
}

// A client connected to a listener of the same instance: what either end wrote is what the
// other read, and the access-code size of an interface without an access code is the
// configured default.
TEST_F(ReticulumTest, StatisticsCountTheBytesTcpInterfacesWroteAndTheConfiguredAccessCodeSize) {
  const uint16_t port = free_port();
  const auto dir = config_dir("[reticulum]\n  share_instance = No\n[interfaces]\n" +
                              tcp_server_section("Server", port) +
                              "  [[Client]]\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n"
                              "    target_port = " + std::to_string(port) + "\n" +
                              tcp_server_section("Named", free_port()) + "    network_name = mesh\n");
  auto started = start(dir);
  ASSERT_TRUE(started) << started.error().text();
  std::string peer;
  // The accepted peer's name ends in a part the test cannot know, so it is found by its prefix.
  // Both ends must be there before the packet is sent, or it would not leave on both.
  // interface_rows drives io_ itself, so this predicate runs one run_until inside another.
  ASSERT_TRUE(run_until(io_, [&] {
    for (const auto& [name, row] : interface_rows(*started)) {
      if (name.starts_with("Server/client_")) peer = name;
    }
    return !peer.empty() && interface_rows(*started).at("Client").online;
  }));

  // A plain packet leaves on every interface: on the client and on the accepted peer.
  base::ByteVec packet = wire::pack_packet_header(
      {.destination_type = wire::DestinationType::PLAIN, .packet_type = wire::PacketType::DATA, .dest_hash = {7}});
  // The header is followed by 100 filler bytes as payload.
  packet.resize(packet.size() + 100, 0x5A);
  transport::TransportClient client(started->inbox);
  ASSERT_TRUE(client.try_send_packet(transport::OutboundPacket{base::Bytes(packet), base::Hash16{7}}));
  std::map<std::string, transport::InterfaceStatRpcEntry> rows;
  // Sending only queues the packet, so the rows are read again until both ends have received
  // something. The last rows read are the ones compared below.
  ASSERT_TRUE(run_until(io_, [&] {
    rows = interface_rows(*started);
    return rows.at("Client").rx_bytes > 0 && rows.at(peer).rx_bytes > 0;
  })) << rows.at("Client").rx_bytes << " " << rows.at(peer).rx_bytes << " " << rows.at("Client").tx_bytes << " "
      << rows.at(peer).tx_bytes;
  EXPECT_EQ(rows.at("Client").tx_bytes, rows.at(peer).rx_bytes);
  EXPECT_EQ(rows.at(peer).tx_bytes, rows.at("Client").rx_bytes);
  // The count is the packet's own size, once: framing on the stream would not show up in it, and
  // neither end has sent the other's packet back.
  EXPECT_EQ(rows.at("Client").tx_bytes, packet.size());
  EXPECT_EQ(rows.at("Client").ifac_size, 8u);
  EXPECT_EQ(rows.at("Server").ifac_size, 8u);
  EXPECT_EQ(rows.at("Named").ifac_size, 16u) << "with an access code the kind's default stands";
  stop(*started);
}

// With transport on, the instance's default rate rule goes to the configured interfaces; a
// listener's accepted connections take only what its own section wrote.
TEST_F(ReticulumTest, AcceptedConnectionsTakeTheRateRuleTheirListenerWroteAndNoInstanceDefault) {
  // The Written section has its own rate rule and the Plain section has none, while both set a
  // bitrate. Comparing the two accepted connections separates what a section passes on from what
  // the instance adds.
  const uint16_t written_port = free_port();
  const uint16_t plain_port = free_port();
  const auto dir = config_dir("[reticulum]\n  share_instance = No\n  enable_transport = Yes\n[interfaces]\n" +
                              tcp_server_section("Written", written_port) +
                              "    announce_rate_target = 600\n    announce_rate_grace = 2\n"
                              "    announce_rate_penalty = 30\n    bitrate = 5000\n" +
                              tcp_server_section("Plain", plain_port) + "    bitrate = 7000\n");
  auto started = start(dir);
  ASSERT_TRUE(started) << started.error().text();
  // Plain sockets are enough as peers: being accepted creates the row, and they never send a byte.
  // They stay open until the end of the test so that the connections are still up when the rows
  // are read.
  asio::io_context peers;
  asio::ip::tcp::socket to_written(peers), to_plain(peers);
  to_written.connect({asio::ip::make_address_v4("127.0.0.1"), written_port});
  to_plain.connect({asio::ip::make_address_v4("127.0.0.1"), plain_port});
  std::map<std::string, transport::InterfaceStatRpcEntry> rows;
  // Captures `rows` by reference, so each call searches the latest answer. It returns a copy of
  // the row, which stays valid when `rows` is replaced.
  auto peer_of = [&](std::string_view listener) {
    for (const auto& [name, row] : rows) {
      if (name.starts_with(std::string(listener) + "/client_")) return std::optional(row);
    }
    return std::optional<transport::InterfaceStatRpcEntry>();
  };
  ASSERT_TRUE(run_until(io_, [&] {
    rows = interface_rows(*started);
    return peer_of("Written") && peer_of("Plain");
  }));

  const auto written = *peer_of("Written");
  EXPECT_EQ(written.announce_rate_target, 600.0);
  EXPECT_EQ(written.announce_rate_grace, 2u);
  EXPECT_EQ(written.announce_rate_penalty, 30.0);
  EXPECT_EQ(written.bitrate, 5000u);
  const auto plain = *peer_of("Plain");
  // No value at all, not a zero: the listener's own row below has a target of 3600 and a grace of
  // 5, and its connection must not inherit that target.
  EXPECT_FALSE(plain.announce_rate_target);
  EXPECT_FALSE(plain.announce_rate_penalty);
  EXPECT_EQ(plain.bitrate, 7000u) << "what the section wrote still reaches its connections";
  EXPECT_EQ(rows.at("Plain").announce_rate_target, 3600.0) << "the configured listener keeps the default";
  EXPECT_EQ(rows.at("Plain").announce_rate_grace, 5u);
  stop(*started);
}

TEST_F(ReticulumTest, StoppedInstanceKeepsNothingAndASecondStartsClean) {
  const uint16_t port = free_port();
  // With panic_on_interface_error a port still held by the first instance would make the second
  // start fail, where otherwise the error would just be logged.
  const auto dir = config_dir("[reticulum]\n  share_instance = No\n  panic_on_interface_error = Yes\n[interfaces]\n" +
                              tcp_server_section("Server", port));
  // Weak pointers watch the objects without keeping them alive. The inner block matters: the
  // record owns the identity too, so expired() can hold only after `first` is gone, and then it
  // shows that no leftover task still holds it.
  std::weak_ptr<const identity::Identity> first_identity;
  std::weak_ptr<InterfaceTables> first_tables;
  {
    auto first = start(dir);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->mode, InstanceMode::Standalone);
    EXPECT_EQ(first->interface_tables->task_ids(), std::vector<uint64_t>{1});
    EXPECT_TRUE(accepts_connections(port));
    first_identity = first->identity;
    first_tables = first->interface_tables;
    stop(*first);
    EXPECT_TRUE(first->interface_tables->task_ids().empty());
    // The record still holds a registry sender; the stop must end the task all the same.
    EXPECT_TRUE(first->registry_task.is_finished());
  }
  EXPECT_TRUE(first_identity.expired());

  // The listener of the first is gone: the second binds the same port and numbers from 1 again.
  auto second = start(dir);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->interface_tables, first_tables.lock());
  EXPECT_EQ(second->interface_tables->task_ids(), std::vector<uint64_t>{1});
  EXPECT_TRUE(accepts_connections(port));
  stop(*second);
}

TEST_F(ReticulumTest, SecondInstanceOfANameAttachesAsClientAndBuildsNothing) {
  const std::string name = unique_instance_name();
  const uint16_t port = free_port();
  const std::string reticulum = "[reticulum]\n  instance_name = " + name + "\n  enable_transport = Yes\n";
  auto shared = start(config_dir(reticulum));
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(shared->mode, InstanceMode::Shared);
  EXPECT_TRUE(shared->settings.enable_transport);

  // Capturing begins after the shared instance has started. That one has enable_transport on as
  // well, and what its start logged must not enter the counts, above all the count of 0 below.
  base::log::Capture log;
  auto client = start(config_dir(reticulum + "  respond_to_probes = Yes\n[interfaces]\n" +
                                 tcp_server_section("Unbuilt", port)));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->mode, InstanceMode::Client);
  // The doubled backslash matches the two characters \0 written out in the log text, not a zero
  // byte.
  EXPECT_EQ(log.count("existing shared instance detected on \\0rns/" + name), 1u);
  EXPECT_EQ(log.count("shared-instance client mode suppresses local transport, management and discovery features"),
            1u);
  EXPECT_EQ(log.count("transport node mode enabled"), 0u);
  EXPECT_FALSE(client->settings.enable_transport);
  EXPECT_FALSE(client->settings.respond_to_probes);
  ASSERT_EQ(client->interface_specs.size(), 1u);
  EXPECT_EQ(interface_name(client->interface_specs[0]), "Unbuilt");
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_EQ(client->interface_tables->task_ids().size(), 1u);  // only the connection to the shared instance
  stop(*client);
  stop(*shared);
}

TEST(ConfiguredInterfacesTest, DiscoverableInterfacesGetARoutingModeTheyCanBeAnnouncedIn) {
  auto config = parse_config(
      "[interfaces]\n"
      "  [[Full Server]]\n    type = TCPServerInterface\n    listen_port = 4242\n    discoverable = Yes\n"
      "  [[Kept]]\n    type = TCPServerInterface\n    listen_port = 4243\n    discoverable = Yes\n"
      "    ignore_config_warnings = Yes\n"
      "  [[Off]]\n    type = TCPServerInterface\n    listen_port = 4244\n    enabled = No\n"
      "  [[Pipe]]\n    type = PipeInterface\n    command = cat\n    discoverable = Yes\n    mode = roaming\n"
      "  [[Gateway]]\n    type = TCPServerInterface\n    listen_port = 4245\n    discoverable = Yes\n"
      "    mode = gateway\n");
  ASSERT_TRUE(config);
  base::log::Capture log;
  // The message about the disabled section needs the debug level. The level goes back to info
  // before the first assertion that could leave the test, so later tests do not inherit it.
  base::log::set_level(kReticulumTarget, base::log::Level::debug);
  auto specs = read_interface_specs(*config, true);
  base::log::set_level(kReticulumTarget, base::log::Level::info);
  ASSERT_TRUE(specs);
  apply_discovery_mode_rule(*specs, *config);
  struct Case {
    std::string_view name;
    InterfaceMode mode;
  };
  const Case expected[] = {{"Full Server", InterfaceMode::Gateway},
                           {"Kept", InterfaceMode::Full},
                           {"Pipe", InterfaceMode::Gateway},
                           {"Gateway", InterfaceMode::Gateway}};
  ASSERT_EQ(specs->size(), std::size(expected));
  for (size_t i = 0; i < specs->size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(interface_name((*specs)[i]), expected[i].name);
    EXPECT_EQ(interface_mode((*specs)[i]), expected[i].mode);
  }
  EXPECT_EQ(log.count("interface Off is disabled"), 1u);
  EXPECT_EQ(log.count("synthesized 4 interfaces from config"), 1u);
  // Two of the four change: Full Server, which wrote no mode, and Pipe, which wrote roaming. Kept
  // opts out through ignore_config_warnings, and Gateway already has a fitting mode, so neither is
  // reported.
  EXPECT_EQ(log.count("discovery enabled without gateway or AP mode — auto-configured; set ignore_config_warnings "
                      "to keep the configured mode"),
            2u);
  EXPECT_EQ(discovery_mode(InterfaceConfig(RNodeSettings{})), InterfaceMode::AccessPoint);
  EXPECT_EQ(default_ifac_size(InterfaceConfig(RNodeSettings{})), 8u);
  EXPECT_EQ(default_ifac_size((*specs)[0]), 16u);
}

class CacheCleanupTest : public ::testing::Test {
 protected:
  // clean_cache_dir is given the current time as an argument, so file ages are set against this
  // fixed value and the result does not depend on the machine's clock.
  static constexpr double kNow = 2'000'000'000.0;

  // Writes a file and sets its access and modification times `age` seconds before kNow; a negative
  // age puts them after it. A name may contain a subdirectory, which must already exist.
  fs::path file_aged(const std::string& name, double age) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "cached";
    const auto when = static_cast<time_t>(kNow - age);
    const timespec times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  }

  base::TempDir dir_{"cache_cleanup_test"};
};

// Each file stands for one boundary. An age of exactly the limit stays and one second more goes, a
// time in the future stays, and an old file in a subdirectory stays because the cleanup does not
// descend.
TEST_F(CacheCleanupTest, OnlyRegularFilesOlderThanADayGo) {
  const auto kept_at_limit = file_aged("at_limit", kCacheEntryMaxAge);
  const auto expired = file_aged("expired", kCacheEntryMaxAge + 1);
  const auto from_future = file_aged("future", -60);
  fs::create_directory(dir_ / "sub");
  const auto nested = file_aged("sub/old", 10 * kCacheEntryMaxAge);
  const auto linked_target = file_aged("target", 10);
  fs::create_symlink(linked_target, dir_ / "link");
  // AT_SYMLINK_NOFOLLOW ages the link itself; without it the call would change the target. The
  // link is thus far past the limit and still stays, because it is not a regular file.
  const timespec old_link[2] = {{static_cast<time_t>(kNow - 10 * kCacheEntryMaxAge), 0},
                                {static_cast<time_t>(kNow - 10 * kCacheEntryMaxAge), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "link").c_str(), old_link, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(clean_cache_dir(dir_.path(), kNow), 1u);
  EXPECT_FALSE(fs::exists(expired));
  for (const auto& path : {kept_at_limit, from_future, nested, linked_target, dir_ / "link"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  // A directory that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(clean_cache_dir(dir_ / "missing", kNow), 0u);
}

TEST_F(CacheCleanupTest, BackgroundJobsCleanEveryFifteenMinutesNudgeTwiceADayAndEndOnShutdown) {
  asio::io_context io;
  base::BlockingPool pool(1);
  base::ManualTimers timers;
  auto [inbox, commands] = base::channel<transport::TransportCommand>(8);
  const ShutdownSignal shutdown = new_shutdown_signal();
  // The timers are manual but the job gets the system clock, so the stale file's age has to be set
  // against the real time and not against kNow.
  const double wall_now = base::system_clock_ptr()->now_timestamp();
  const fs::path stale = dir_ / "stale";
  std::ofstream(stale) << "cached";
  const auto when = static_cast<time_t>(wall_now - 2 * kCacheEntryMaxAge);
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);

  base::log::Capture log;
  auto task = base::spawn(io.get_executor(),
                          run_background_jobs({dir_.path(), inbox, shutdown, timers, base::system_clock_ptr(), pool}));
  // One sleeper means that the job has reached its timer wait. Advancing is useful only from then
  // on, so each step waits for this state before it moves the time.
  ASSERT_TRUE(run_until(io, [&] { return timers.sleepers() == 1; }));
  timers.advance(kBackgroundJobsPeriod * 2);
  ASSERT_TRUE(run_until(io, [&] { return timers.sleepers() == 1; }));
  EXPECT_TRUE(fs::exists(stale));  // 600 s: not yet
  // Two periods made 600 s; the third brings 900 s, the fifteen minutes at which the cleanup is
  // due. The queue is still empty afterwards, so a cleanup sends no Tick.
  timers.advance(kBackgroundJobsPeriod);
  ASSERT_TRUE(run_until(io, [&] { return !fs::exists(stale) && timers.sleepers() == 1; }));
  EXPECT_FALSE(commands.try_recv());

  // The cleanup interval has already passed, so it is subtracted and the total lands on the nudge
  // interval itself. The channel buffers the command, so receiving may begin after the advance.
  timers.advance(kPersistNudgeInterval - kCacheCleanupInterval);
  auto nudge = base::async_test::start(io, commands.recv());
  ASSERT_TRUE(run_until(io, [&] { return nudge.ready(); }));
  auto command = nudge.get();
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::holds_alternative<transport::cmd::Tick>(*command));

  // Nobody advances the timers any more, so the job can end only if the signal wakes it out of its
  // sleep.
  trigger_shutdown(shutdown);
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  EXPECT_EQ(log.count("background jobs shutting down"), 1u);
}

}  // namespace reticulum_test
}  // namespace rns::runtime
