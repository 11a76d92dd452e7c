// corvanta-node as separate processes: nodes on loopback TCP reach each other, a shared
// instance takes a second program as its client, a failed start ends the process, its messages
// name the argument or file they are about, a node connects by itself to the backbone server
// another announces (in a network namespace), and two AutoInterfaces in two namespaces joined by veth links find each other and carry packets,
// two nodes on the ends of a null modem reach each other over serial interfaces, and two
// nodes on simulated radios (one over a pty, one over TCP) reach each other.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/temp_dir_testing.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/schema/schema.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/rnode_sim.hpp"
#include "tests/serial_fixtures/kiss_tnc_sim.hpp"
#include "tests/serial_fixtures/null_modem.hpp"

// Starts real node processes from short config snippets and judges them by their log lines and
// exit codes. A typical test starts one node, reads the hash of its announced destination from the
// log, and passes that hash to a second node on its command line, so the start order is fixed by
// the data. Both are then checked for having heard the other's announce at the expected hop count,
// and stopped with SIGTERM. Config builders return one interface section as text, which tests join
// or extend. The namespace classes build private networks through ip(8), and a launcher prefix
// puts the node inside them.
extern char** environ;

namespace node_process_test {

using corvanta::harness::field_of;
using corvanta::harness::free_port;
using corvanta::harness::kLineLimit;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_client;
using corvanta::harness::tcp_server;
using corvanta::harness::unique_instance_name;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A node that has started, or the test fails with its log.
#define EXPECT_STARTED(node, mode)                                                         \
  ASSERT_TRUE((node).wait_for_line({"Reticulum instance started", "mode=" mode})) << (node).log()

// SIGTERM, then a clean exit.
void expect_clean_stop(NodeProcess& node) {
  // The exit is awaited before the log is searched, so the 0ms checks below judge the whole output
  // of a finished process. This matters most for the line that must be absent: while the node
  // still ran, it could yet appear.
  node.signal(SIGTERM);
  const auto status = node.wait_exit();
  EXPECT_EQ(status, 0) << node.log();
  EXPECT_TRUE(node.wait_for_line({"Reticulum instance stopped"}, 0ms)) << node.log();
  EXPECT_FALSE(node.wait_for_line({"tasks still running at exit were dropped"}, 0ms)) << node.log();
}

// Body lines for the config's [reticulum] section, already indented and ending in a newline, so
// that further options can be appended directly. It keeps a node from sharing an instance with
// other programs on the machine; such nodes report the mode Standalone.
constexpr std::string_view kAlone = "  share_instance = No\n";

// The hash of the test destination `node` announced at start; empty when it did not.
std::string announced_destination(NodeProcess& node) {
  // A function that returns a value cannot use the ASSERT_ macros, so a missing line gives an
  // empty string and the caller asserts on that.
  const auto line = node.wait_for_line({"test destination announced"});
  if (!line) return {};
  return field_of(*line, "dest");
}

// `seeker` found the path to `target_dest` and heard its announce `hops` away; `target` then
// heard the seeker's own destination as far away.
void expect_mutual_reach(NodeProcess& seeker, NodeProcess& target, const std::string& target_dest, int hops) {
  // Two nodes with a direct link expect hops=1; with one transport node between them they expect
  // hops=2.
  const std::string distance = "hops=" + std::to_string(hops);
  EXPECT_TRUE(seeker.wait_for_line({"path found", "dest=" + target_dest})) << seeker.log();
  EXPECT_TRUE(seeker.wait_for_line({"announce received", "dest=" + target_dest, distance})) << seeker.log();
  // The seeker announced at its own start, probably before the lines awaited above, so this relies
  // on wait_for_line also finding lines logged earlier.
  const std::string seeker_dest = announced_destination(seeker);
  // This assertion leaves only the helper, not the calling test, which goes on to its stop checks.
  // Without a hash the pattern below would be a bare dest= and would match an announce of some
  // other destination.
  ASSERT_FALSE(seeker_dest.empty()) << seeker.log();
  EXPECT_TRUE(target.wait_for_line({"announce received", "dest=" + seeker_dest, distance})) << target.log();
}

// The smallest form of the pattern used by the link tests below: the first node must have logged
// its hash before the second can be given it with --request-path. The second also announces a
// destination, which lets the opposite direction be checked.
TEST(NodeProcess, TwoNodesExchangeAnnouncesAndAnswerPathRequests) {
  const uint16_t port = free_port();
  NodeProcess server(std::string(kAlone), tcp_server("Server", port), {"--announce", "corvanta.test.server"});
  // Despite its name the macro asserts fatally, so a node that did not start ends the test here.
  // Its mode argument must be a string literal, because it is pasted onto "mode=" by the compiler.
  EXPECT_STARTED(server, "Standalone");
  const std::string server_dest = announced_destination(server);
  ASSERT_FALSE(server_dest.empty()) << server.log();

  NodeProcess client(std::string(kAlone), tcp_client("Client", port),
                     {"--announce", "corvanta.test.client", "--request-path", server_dest});
  EXPECT_STARTED(client, "Standalone");
  expect_mutual_reach(client, server, server_dest, 1);

  expect_clean_stop(client);
  expect_clean_stop(server);
}

// The section ends with a newline and no blank line, so more options for the same interface could
// be appended to the returned text.
std::string kiss_modem(std::string_view name, const std::string& device) {
  return "  [[" + std::string(name) + "]]\n    type = KISSInterface\n    port = " + device +
         "\n    speed = 115200\n    flow_control = yes\n";
}

TEST(NodeProcess, NodesOnKissModemsExchangeAnnounces) {
  // The simulator is declared before both nodes and therefore destroyed after them, which keeps
  // the devices present for as long as a node may have them open.
  rns::serial_fixtures::KissTncSim sim({.ready = rns::serial_fixtures::ReadyScript::Ready});
  ASSERT_TRUE(sim.ok());
  NodeProcess first(std::string(kAlone), kiss_modem("Modem", sim.device(0)), {"--announce", "corvanta.test.first"});
  EXPECT_STARTED(first, "Standalone");
  ASSERT_TRUE(first.wait_for_line({"KISS interface opened", "port=" + sim.device(0), "baud=115200"})) << first.log();
  const std::string first_dest = announced_destination(first);
  ASSERT_FALSE(first_dest.empty()) << first.log();

  NodeProcess second(std::string(kAlone), kiss_modem("Modem", sim.device(1)),
                     {"--announce", "corvanta.test.second", "--request-path", first_dest});
  EXPECT_STARTED(second, "Standalone");
  expect_mutual_reach(second, first, first_dest, 1);
  EXPECT_EQ(sim.frames(0).front().command, 0x01) << "the set-up block came first";

  expect_clean_stop(second);
  expect_clean_stop(first);
}

// Left and right share no link: each talks only to the middle node, on its own port. A hop count
// of 2 in both directions therefore shows that the announces were forwarded. The nodes start from
// left to right, since each client needs its server's port open and the last one needs the first
// one's hash.
TEST(NodeProcess, TransportNodeForwardsBetweenItsTwoServers) {
  const uint16_t first_port = free_port();
  const uint16_t second_port = free_port();
  NodeProcess left(std::string(kAlone), tcp_server("Left", first_port), {"--announce", "corvanta.test.left"});
  EXPECT_STARTED(left, "Standalone");
  const std::string left_dest = announced_destination(left);
  ASSERT_FALSE(left_dest.empty()) << left.log();

  // Path requests for unknown destinations are passed on only from gateway-like interfaces.
  NodeProcess transport(std::string(kAlone) + "  enable_transport = Yes\n",
                        tcp_client("To Left", first_port) + tcp_server("For Right", second_port) +
                            "    mode = gateway\n");
  // The mode option was appended after the second section, so it belongs to For Right, the
  // interface on which the path request arrives, and not to the client section To Left.
  EXPECT_STARTED(transport, "Standalone");
  // No waiting here: the transport line has to be out by the time the node reports that it has
  // started.
  EXPECT_TRUE(transport.wait_for_line({"transport node mode enabled"}, 0ms));

  NodeProcess right(std::string(kAlone), tcp_client("To Transport", second_port),
                    {"--announce", "corvanta.test.right", "--request-path", left_dest});
  EXPECT_STARTED(right, "Standalone");
  expect_mutual_reach(right, left, left_dest, 2);

  expect_clean_stop(right);
  expect_clean_stop(transport);
  expect_clean_stop(left);
}

TEST(NodeProcess, SecondProgramOfAnInstanceNameBecomesItsClientAndNoticesItsLoss) {
  // A name of its own keeps this test from meeting a shared instance of another run or of the
  // machine's user, which would turn the first node into a client as well.
  const std::string name = unique_instance_name();
  const std::string reticulum = "  share_instance = Yes\n  instance_name = " + name + "\n";
  NodeProcess shared(reticulum, "");
  EXPECT_STARTED(shared, "Shared");
  EXPECT_FALSE(shared.wait_for_line({"existing shared instance detected"}, 0ms));

  // Transport is switched on here on purpose: as a client the node must set that option aside,
  // which the two checks after the detection line confirm, one by the notice and one by the
  // absence of the transport line.
  NodeProcess client(reticulum + "  enable_transport = Yes\n", "");
  EXPECT_STARTED(client, "Client");
  // The doubled backslash makes the pattern a visible backslash followed by 0, as the log prints
  // it, and not a NUL byte.
  EXPECT_TRUE(client.wait_for_line({"existing shared instance detected on \\0rns/" + name}, 0ms)) << client.log();
  EXPECT_TRUE(client.wait_for_line(
      {"shared-instance client mode suppresses local transport, management and discovery features"}, 0ms));
  EXPECT_FALSE(client.wait_for_line({"transport node mode enabled"}, 0ms));

  // SIGKILL cannot be caught, so the shared instance gets no chance to say goodbye and the client
  // has to notice the loss from the connection itself. The client must survive that and still stop
  // cleanly on its own SIGTERM.
  shared.signal(SIGKILL);
  EXPECT_TRUE(client.wait_for_line({"shared instance connection lost"})) << client.log();
  expect_clean_stop(client);
}

std::string serial_interface(std::string_view name, const std::string& device) {
  return "  [[" + std::string(name) + "]]\n    type = SerialInterface\n    port = " + device +
         "\n    speed = 115200\n";
}

TEST(NodeProcess, TwoNodesOnANullModemReachEachOtherOverSerialInterfaces) {
  using rns::serial_fixtures::NullModem;
  // Declared first so that it outlives both nodes; each node opens one side of the pair as its
  // serial port.
  NullModem modem;
  NodeProcess left(std::string(kAlone), serial_interface("Left", modem.path(NullModem::Side::A)),
                   {"--announce", "corvanta.test.left"});
  EXPECT_STARTED(left, "Standalone");
  // The port has to be open before the start is reported, so this looks only at output already
  // there. The radio test below does wait for its matching line.
  EXPECT_TRUE(left.wait_for_line({"serial interface opened", "name=Left"}, 0ms)) << left.log();
  const std::string left_dest = announced_destination(left);
  ASSERT_FALSE(left_dest.empty()) << left.log();

  NodeProcess right(std::string(kAlone), serial_interface("Right", modem.path(NullModem::Side::B)),
                    {"--announce", "corvanta.test.right", "--request-path", left_dest});
  EXPECT_STARTED(right, "Standalone");
  expect_mutual_reach(right, left, left_dest, 1);

  expect_clean_stop(right);
  expect_clean_stop(left);
}

std::string rnode_interface(std::string_view name, const std::string& port) {
  return "  [[" + std::string(name) + "]]\n    type = RNodeInterface\n    port = " + port +
         "\n    frequency = 868000000\n    bandwidth = 125000\n    txpower = 7\n    spreadingfactor = 8\n" +
         "    codingrate = 5\n";
}

TEST(NodeProcess, NodesOnSimulatedRadiosOverAPtyAndOverTcpReachEachOther) {
  rns::harness::RNodeSimulator sim;
  const size_t pty_radio = sim.add_pty_radio();
  const uint16_t tcp_port = sim.listen_tcp();
  NodeProcess left(std::string(kAlone), rnode_interface("Radio", sim.pty_path(pty_radio)),
                   {"--announce", "corvanta.test.left"});
  EXPECT_STARTED(left, "Standalone");
  EXPECT_TRUE(left.wait_for_line({"RNode interface opened", "name=Radio"})) << left.log();
  const std::string left_dest = announced_destination(left);
  ASSERT_FALSE(left_dest.empty()) << left.log();

  const std::string address = "tcp://127.0.0.1:" + std::to_string(tcp_port);
  NodeProcess right(std::string(kAlone), rnode_interface("Radio", address),
                    {"--announce", "corvanta.test.right", "--request-path", left_dest});
  EXPECT_STARTED(right, "Standalone");
  EXPECT_TRUE(right.wait_for_line({"RNode interface opened", "name=Radio"})) << right.log();
  // Announces cross both ways; the path request goes right to left and its answer comes back.
  expect_mutual_reach(right, left, left_dest, 1);
  // Fatal, because the loop below reads the state of radios 0 and 1 and needs both to exist.
  ASSERT_EQ(sim.radio_count(), 2u);
  // The interface section names no speed, so this figure does not come from the config the test
  // wrote.
  EXPECT_EQ(sim.line_speed(pty_radio), 115200u);
  for (size_t radio = 0; radio < 2; ++radio) {
    SCOPED_TRACE(radio);
    EXPECT_TRUE(sim.state(radio).on);
    EXPECT_EQ(sim.state(radio).spreading_factor, 8);
  }

  expect_clean_stop(right);
  expect_clean_stop(left);
}

TEST(NodeProcess, FailedStartEndsTheProgramWithTheInterfaceError) {
  asio::io_context io;
  const uint16_t taken_port = free_port();
  // The constructor binds and listens at once, so the port is occupied before the node starts and
  // for the whole test. The io_context never has to run, since nothing is accepted.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), taken_port));
  // With this option a single interface that cannot start ends the whole node, even though Good is
  // listed first and has a free port.
  NodeProcess node(std::string(kAlone) + "  panic_on_interface_error = Yes\n",
                   tcp_server("Good", free_port()) + tcp_server("Taken", taken_port));
  EXPECT_EQ(node.wait_exit(), 1) << node.log();
  // The pattern stops after the "TCP server: " prefix and leaves the rest of the error text open.
  // The process has already exited, so its output is complete and no wait is needed.
  EXPECT_TRUE(node.wait_for_line({"failed to start Reticulum instance", "error=\"Interface(TCP server: "}, 0ms))
      << node.log();
}

// Each situation's messages name the argument or the file they are about; a start that fails
// ends the program within the line limit instead of leaving it waiting.
TEST(NodeProcess, MessagesNameTheArgumentOrPathTheyAreAbout) {
  base::TempDir root("node_messages");
  // Writes the text as a file named config in a folder of its own and returns the folder, which is
  // what --config takes. The folder must exist first, as an ofstream does not create one.
  auto config_dir = [&root](const std::string& name, std::string_view text) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "config") << text;
    return (root / name).string();
  };
  const std::string alone = "[reticulum]\n" + std::string(kAlone) + "[interfaces]\n";
  const std::string quiet = config_dir("quiet", alone);
  // A directory sits where the config file should be, so reading it fails with the system's "Is a
  // directory" message.
  std::filesystem::create_directories(root / "config_is_dir" / "config");
  const std::string config_is_dir = (root / "config_is_dir").string();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the text is refused whatever
  // surrounds them.
  const std::string not_utf8 = config_dir("not_utf8", "[reticulum]\n  name = \xff\xfe\n");
  const std::string stray_line = config_dir("stray_line", "hello\n");
  // A plain file as the parent makes creating the data folder fail with "Not a directory" even for
  // root, which a folder with restricted permissions would not do.
  std::ofstream(root / "file") << "a file, not a directory\n";
  const std::string data_under_file = (root / "file" / "data").string();
  // The panic option is not set here, so the refused interface is logged and the node starts with
  // none; the case is therefore marked as running.
  const std::string refused = config_dir("refused", alone + "  [[Broken]]\n    type = NoSuchInterface\n");
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back below. Nothing calls accept: the
  // kernel completes the handshake for a listening socket, and that is enough for the client to
  // report its connection as up.
  asio::ip::tcp::acceptor listening(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = listening.local_endpoint().port();
  const std::string uplink = config_dir("uplink", alone + tcp_client("Uplink", port));

  struct Case {
    std::string situation;
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> lines;  // each: the parts of one output line
    int exit_code;
    bool runs = false;  // the node starts and is stopped with SIGTERM once the lines are out
  };
  // Only the beginning of the usage line, so options listed after these two do not affect the
  // match.
  const std::string usage = "Usage: corvanta-node [--config DIR] [--data-dir DIR]";
  // The exit codes follow one scheme: 2 for a command line that is not understood, 1 for a start
  // that fails, and 0 for version, help and a node stopped by SIGTERM.
  const std::vector<Case> cases = {
      {"unknown argument", {"--bogus"}, {{"corvanta-node: unknown argument: --bogus"}, {usage}}, 2},
      {"option without its value", {"--config"}, {{"corvanta-node: --config needs a directory"}, {usage}}, 2},
      {"hash that is not hex",
       {"--request-path", "zz"},
       {{"corvanta-node: --request-path zz: not a destination hash (32 hexadecimal digits)"}, {usage}},
       2},
      {"version", {"--version"}, {{"corvanta-node " CORVANTA_VERSION}}, 0},
      {"help", {"--help"}, {{usage}, {"--version"}}, 0},
      {"config file is a directory",
       {"--config", config_is_dir},
       {{"failed to start Reticulum instance", "error=\"Config(Is a directory)\"",
         "config_file=" + config_is_dir + "/config"}},
       1},
      {"config file not UTF-8",
       {"--config", not_utf8},
       {{"failed to start Reticulum instance", "error=\"Config(stream did not contain valid UTF-8)\"",
         "config_file=" + not_utf8 + "/config"}},
       1},
      {"config line not understood",
       {"--config", stray_line},
       {{"failed to start Reticulum instance", "line 1: unrecognized line", "config_file=" + stray_line + "/config"}},
       1},
      {"data directory that cannot be made",
       {"--config", quiet, "--data-dir", data_under_file},
       {{"Failed to start Corvanta core: cannot create the folder " + data_under_file + "/.corvanta: Not a directory",
         "(data directory " + data_under_file + ")"}},
       1},
      {"every interface refused",
       {"--config", refused},
       {{"failed to synthesize interface Broken"}, {"synthesized 0 interfaces from config"}},
       0,
       true},
      {"TCP client connection up",
       {"--config", uplink},
       {{"TCP client connected", "name=Uplink", "peer=127.0.0.1:" + std::to_string(port)}},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    NodeProcess node(c.args);
    // A running node would not exit by itself, so its lines are awaited first and the signal
    // follows. Sent earlier, SIGTERM could end the node before the lines are written. The other
    // cases go straight to the exit check.
    if (c.runs) {
      for (const auto& parts : c.lines) {
        EXPECT_TRUE(node.wait_for_parts({parts.begin(), parts.end()})) << node.log();
      }
      node.signal(SIGTERM);
    }
    EXPECT_EQ(node.wait_exit(), c.exit_code) << node.log();
    // Runs for both kinds of case once the output is complete. Each entry is looked up separately,
    // so the order of the lines is not checked.
    for (const auto& parts : c.lines) {
      EXPECT_TRUE(node.wait_for_parts({parts.begin(), parts.end()}, 0ms)) << node.log();
    }
  }
}

TEST(NodeProcess, DataDirectoryGetsTheMessengerDatabaseBeforeTheNodeStarts) {
  base::TempDir data("node_data");
  {
    // The inner block destroys the node before the test opens the same database file itself, and
    // the directory outlives the block so that the file remains.
    NodeProcess node(std::string(kAlone), "", {"--data-dir", data.path().string()});
    EXPECT_STARTED(node, "Standalone");
    const std::string initialized =
        "Database schema initialized (version " + std::to_string(corvanta::db::kCurrentSchemaVersion) + ")";
    // With 0ms the schema line must already be there when the start has been reported, which is
    // how the order in the test's name is checked.
    EXPECT_TRUE(node.wait_for_line({initialized}, 0ms)) << node.log();
    expect_clean_stop(node);
  }
  const auto file = data / ".corvanta" / "corvanta.db";
  auto conn = corvanta::db::Connection::open(file);
  ASSERT_TRUE(conn.has_value());
  auto version = conn->prepare("SELECT version FROM schema_version");
  // A failed prepare, a failed step and an empty table all end the test here, so the column is
  // read only when there is a row.
  ASSERT_TRUE(version && version->step().value_or(false));
  EXPECT_EQ(version->column_int(0), corvanta::db::kCurrentSchemaVersion);

  // A database whose version cannot be read is never migrated from scratch.
  ASSERT_TRUE(conn->exec("UPDATE schema_version SET version = 'unreadable'").has_value());
  // Same data directory as before, now holding a version that is text. The start must end with 1
  // and a message naming the file, and since the process is over by then, the missing start line
  // below is final.
  NodeProcess refused(std::string(kAlone), "", {"--data-dir", data.path().string()});
  EXPECT_EQ(refused.wait_exit(), 1) << refused.log();
  EXPECT_TRUE(refused.wait_for_line({"Failed to start Corvanta core: the database " + file.string() +
                                     " cannot be set up: failed to read schema version"},
                                    0ms))
      << refused.log();
  EXPECT_FALSE(refused.wait_for_line({"Reticulum instance started"}, 0ms)) << refused.log();
}

// Runs a command to its end with its output discarded; true when it exits with 0.
bool run_quietly(std::vector<std::string> command) {
  posix_spawn_file_actions_t actions;
  // These actions take effect in the child only: they open /dev/null as its standard output and
  // error, leaving the test's own descriptors alone.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The pointers lead into the strings of command, which was taken by value and lives until the
  // function returns. Changing the vector after this loop could leave them dangling. The closing
  // null marks the end of the list.
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up in PATH and passes on the test's environment. It returns an error number
  // instead of setting errno, and when that is not 0 there is no child to wait for.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A signal arriving in the test process can interrupt the wait, which is then simply repeated;
  // otherwise the child would stay behind unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A network namespace of this test holding `lo` and one link with kAddress; deleted with the
// object. Auto-connect refuses loopback addresses, so discovered servers need a real one.
class TestNamespace {
 public:
  static constexpr std::string_view kAddress = "10.213.0.1";

  // The process id keeps test processes running side by side apart. Two objects alive in one
  // process would ask for the same name, and the second would not become ready.
  TestNamespace() : name_("corvanta-disc-" + std::to_string(::getpid())) {
    created_ = run_quietly({"ip", "netns", "add", name_});
    if (!created_) return;
    // A dummy link is tried first and a veth pair is the fallback where that type is not
    // available. Either will do, since both nodes live in this namespace and the link merely has
    // to carry the address.
    const bool link = run_quietly({"ip", "-n", name_, "link", "add", "disc0", "type", "dummy"}) ||
                      run_quietly({"ip", "-n", name_, "link", "add", "disc0", "type", "veth", "peer", "name", "disc1"});
    // Linux delivers traffic to a machine's own address through lo, so lo must be up although no
    // node uses a loopback address. The chain stops at the first failure and leaves ready_ false.
    ready_ = link && run_quietly({"ip", "-n", name_, "link", "set", "lo", "up"}) &&
             run_quietly({"ip", "-n", name_, "addr", "add", std::string(kAddress) + "/24", "dev", "disc0"}) &&
             run_quietly({"ip", "-n", name_, "link", "set", "disc0", "up"});
  }
  ~TestNamespace() {
    // Tied to created_ and not to ready_: a namespace whose link setup failed is still removed,
    // while one that could not be added, perhaps because the name was taken, is left alone.
    if (created_) run_quietly({"ip", "netns", "delete", name_});
  }
  // A copy would delete the namespace a second time, or while the other object still uses it.
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool ready() const { return ready_; }
  // Goes in front of the node's command line. ip netns exec replaces itself with the program, so
  // signals and the exit code are still those of the node.
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  bool created_ = false;
  bool ready_ = false;
};

// Both ends use the same address, so the ports alone decide who hears whom. Two sections form a
// two-way link only if each forwards to the port the other listens on.
std::string udp_link(std::string_view name, uint16_t listen_port, uint16_t forward_port) {
  const std::string address(TestNamespace::kAddress);
  return "  [[" + std::string(name) + "]]\n    type = UDPInterface\n    listen_ip = " + address +
         "\n    listen_port = " + std::to_string(listen_port) + "\n    forward_ip = " + address +
         "\n    forward_port = " + std::to_string(forward_port) + "\n";
}

TEST(NodeProcess, DiscoveredBackboneServerIsConnectedAndCarriesTheReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  // Declared before the nodes, so the namespace is deleted after they are gone.
  const TestNamespace ns;
  ASSERT_TRUE(ns.ready()) << "could not set up a network namespace with ip(8)";
  // The namespace is ours alone: fixed ports are free.
  constexpr uint16_t kBackbonePort = 4242;
  constexpr uint16_t kAnnouncerUdp = 4243;
  constexpr uint16_t kSeekerUdp = 4244;
  // Nothing listens here. The seeker sends to 4245 and listens on 4244, while the announcer
  // listens on 4243 and sends to 4244, so datagrams pass from announcer to seeker and never back.
  constexpr uint16_t kNobody = 4245;

  // The seeker hears the announcer only over a one-way UDP link: its replies can reach the
  // announcer over nothing but the backbone connection it makes by itself.
  NodeProcess seeker(std::string(kAlone) +
                         "  discover_interfaces = Yes\n  autoconnect_discovered_interfaces = 1\n"
                         "  required_discovery_value = 8\n",
                     udp_link("Bootstrap", kSeekerUdp, kNobody) + "    bootstrap_only = Yes\n",
                     {"--announce", "corvanta.test.seeker"}, ns.launcher());
  EXPECT_STARTED(seeker, "Standalone");
  // The receiver must be running before the announcer starts, so that its first discovery announce
  // can already be used.
  ASSERT_TRUE(seeker.wait_for_line({"interface discovery tasks started", "receiver=true", "autoconnect=true"}))
      << seeker.log();
  const std::string seeker_dest = announced_destination(seeker);
  ASSERT_FALSE(seeker_dest.empty()) << seeker.log();

  NodeProcess announcer(std::string(kAlone),
                        "  [[Core]]\n    type = BackboneInterface\n    listen_on = " +
                            std::string(TestNamespace::kAddress) + "\n    port = " + std::to_string(kBackbonePort) +
                            "\n    mode = gateway\n    discoverable = Yes\n"
                            "    discovery_announce_interval_secs = 5\n    discovery_stamp_value = 8\n" +
                            udp_link("Bootstrap", kAnnouncerUdp, kSeekerUdp),
                        {"--request-path", seeker_dest}, ns.launcher());
  EXPECT_STARTED(announcer, "Standalone");
  EXPECT_TRUE(announcer.wait_for_line({"interface discovery tasks started", "announcer=true"})) << announcer.log();

  const std::string endpoint = "endpoint=" + std::string(TestNamespace::kAddress) + ":" + std::to_string(kBackbonePort);
  // The name is made of the prefix Discovered/ and the announcer's section name, and the endpoint
  // is the address and port from that section, so the seeker learned both from the announce.
  EXPECT_TRUE(seeker.wait_for_line({"auto-connected discovered interface", "name=Discovered/Core", endpoint}))
      << seeker.log();
  // The link marked bootstrap_only is dropped once the discovered server is connected.
  EXPECT_TRUE(seeker.wait_for_line({"interface deregistered"})) << seeker.log();  // the bootstrap link
  // The seeker's UDP link never reached the announcer, so this answer can only have come over the
  // backbone connection. That connection is direct, hence hops=1 in the next check.
  EXPECT_TRUE(announcer.wait_for_line({"path found", "dest=" + seeker_dest})) << announcer.log();
  EXPECT_TRUE(announcer.wait_for_line({"announce received", "dest=" + seeker_dest, "hops=1"})) << announcer.log();

  expect_clean_stop(seeker);
  expect_clean_stop(announcer);
}

// Two network namespaces of this test joined by veth links, each end holding one fixed
// link-local address; both deleted with the object (their links go with them).
class AutoLinkNamespaces {
 public:
  // Returns at the first failure with ready_ still false. The object exists all the same, so its
  // destructor runs and removes whatever had been created.
  AutoLinkNamespaces() {
    for (const auto& name : names_) {
      if (!run_quietly({"ip", "netns", "add", name})) return;
      // Recorded straight after the add, before the settings that may still fail, so a
      // half-prepared namespace is deleted too.
      created_.push_back(name);
      // No duplicate address detection and no generated addresses: the test's own addresses
      // are usable at once and are the only ones.
      if (!run_quietly({"ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
                        "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.default.addr_gen_mode=1"}) ||
          !run_quietly({"ip", "-n", name, "link", "set", "lo", "up"}))
        return;
    }
    // Has to come after the loop: the peer is placed in the second namespace, which must exist,
    // and the default settings apply to interfaces created after them.
    ready_ = add_link("a0", "fe80::a0", "b0", "fe80::b0");
  }
  ~AutoLinkNamespaces() {
    for (const auto& name : created_) run_quietly({"ip", "netns", "delete", name});
  }
  AutoLinkNamespaces(const AutoLinkNamespaces&) = delete;
  AutoLinkNamespaces& operator=(const AutoLinkNamespaces&) = delete;

  // A veth pair with `left` in the first namespace and `right` in the second, both up.
  bool add_link(const std::string& left, const std::string& left_addr, const std::string& right,
                const std::string& right_addr) {
    // The peer is created directly inside the second namespace. Addresses are set before the links
    // go up, so a running node does not see a new link up without its address.
    return run_quietly({"ip", "-n", names_[0], "link", "add", left, "type", "veth", "peer", "name", right, "netns",
                        names_[1]}) &&
           run_quietly({"ip", "-n", names_[0], "addr", "add", left_addr + "/64", "dev", left, "nodad"}) &&
           run_quietly({"ip", "-n", names_[1], "addr", "add", right_addr + "/64", "dev", right, "nodad"}) &&
           run_quietly({"ip", "-n", names_[0], "link", "set", left, "up"}) &&
           run_quietly({"ip", "-n", names_[1], "link", "set", right, "up"});
  }

  bool ready() const { return ready_; }
  // Runs the program in namespace `side` (0 or 1) with the AutoInterface's debug events on.
  std::vector<std::string> launcher(int side) const {
    // env sits right before the program, so this level replaces any value inherited from the
    // test's environment. The debug level is needed for the "auto:" lines the test waits for.
    return {"ip", "netns", "exec", names_[side], "env", "SPDLOG_LEVEL=info,rns_interface::auto=debug"};
  }

 private:
  // The index is the side: 0 holds the left end of each link and 1 the right end.
  std::string names_[2] = {"corvanta-auto-a-" + std::to_string(::getpid()),
                           "corvanta-auto-b-" + std::to_string(::getpid())};
  std::vector<std::string> created_;
  bool ready_ = false;
};

TEST(NodeProcess, AutoInterfacesOnAnIpv6LinkPeerCarryPacketsAndFollowNewLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  AutoLinkNamespaces link;
  ASSERT_TRUE(link.ready()) << "could not set up two network namespaces joined by veth with ip(8)";
  // Both nodes use this same text, so they share the group, and neither config contains an
  // address: what they know of each other has to come from the beacons.
  const std::string auto_section = "  [[Link]]\n    type = AutoInterface\n    group_id = corvanta-test\n";

  NodeProcess left(std::string(kAlone), auto_section, {"--announce", "corvanta.test.left"}, link.launcher(0));
  EXPECT_STARTED(left, "Standalone");
  const std::string left_dest = announced_destination(left);
  ASSERT_FALSE(left_dest.empty()) << left.log();

  NodeProcess right(std::string(kAlone), auto_section,
                    {"--announce", "corvanta.test.right", "--request-path", left_dest}, link.launcher(1));
  EXPECT_STARTED(right, "Standalone");
  // Beacons go out every 1.6 s: each side holds the other well within 2 s.
  EXPECT_TRUE(right.wait_for_line({"auto: peer discovered/refreshed", "peer=fe80::a0", "inserted=1"}, 2s))
      << right.log();
  EXPECT_TRUE(left.wait_for_line({"auto: peer discovered/refreshed", "peer=fe80::b0", "inserted=1"}, 2s))
      << left.log();
  expect_mutual_reach(right, left, left_dest, 1);

  // The node hears its own beacons back: carrier ok on the first watcher pass.
  EXPECT_TRUE(left.wait_for_line({"AutoInterface carrier ok on a0: first multicast echo received"}, 10s))
      << left.log();

  // A new link shows up while running: the watcher joins the group on it and peers over it.
  ASSERT_TRUE(link.add_link("a1", "fe80::a1", "b1", "fe80::b1"));
  // Of the new pair only a1 lies in the left namespace, hence a count of 1.
  EXPECT_TRUE(left.wait_for_line({"AutoInterface link-local set changed", "added_count=1"}, 10s)) << left.log();
  EXPECT_TRUE(left.wait_for_line({"AutoInterface joined multicast on new NIC", "nic=a1", "addr=fe80::a1"}, 10s))
      << left.log();
  // Needs the right node to have noticed b1 as well, since its beacon has to leave from that
  // address.
  EXPECT_TRUE(left.wait_for_line({"auto: peer discovered/refreshed", "peer=fe80::b1"}, 10s)) << left.log();

  expect_clean_stop(right);
  expect_clean_stop(left);
}

}  // namespace node_process_test
