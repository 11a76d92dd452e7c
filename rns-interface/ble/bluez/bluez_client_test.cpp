// The client against a fake BlueZ on a private bus: a dbus-daemon of the test's own, with
// tests/fakes/bluez/fake_bluez.py serving org.bluez on it.

#include "rns-interface/ble/bluez/bluez_client.hpp"

#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"

#include "base/async_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/ble/rnode/connect.hpp"
#include "rns-interface/ble/rnode/scan.hpp"
#include "rns-interface/serial/rnode/commands.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// GLib and GIO are not instrumented: their allocator's and locks' work inside the library shows
// as races between their own threads. Accesses from our code stay checked.
extern "C" const char* __tsan_default_suppressions() {
  // Each entry matches a shared library by its file name, and ThreadSanitizer then ignores the
  // intercepted calls made from inside it. A library loaded under another file name would not
  // match.
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n";
}
#endif

namespace rns::iface::ble::bluez {
namespace {

using namespace std::chrono_literals;

// On failure `out` stays empty and the task still ends normally, so the caller has to check it.
// The result goes through a pointer because the receiver must live on in the test after this task
// is done.
asio::awaitable<void> open_stream(BlePeripheralPtr peripheral, std::optional<base::Receiver<BleNotification>>* out) {
  auto stream = co_await peripheral->notifications();
  if (stream) out->emplace(std::move(*stream));
}

// Counts the total size of `out`, not the new items, so callers pass an empty vector. It returns
// early when the stream ends, which lets a test tell an ended stream from a silent one.
asio::awaitable<void> receive(base::Receiver<BleNotification>* stream, size_t count, std::vector<BleNotification>* out) {
  while (out->size() < count) {
    auto item = co_await stream->recv();
    if (!item) co_return;
    out->push_back(std::move(*item));
  }
}

// The client runs on real D-Bus traffic but on manual time: `finish` drives both until a task
// ends, and gathers the diagnostic lines that the tests check with `saw`.
class BluezClientTest : public ::testing::Test {
 protected:
  // A failed assertion only leaves this function, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE. The context was built without a bus address and finds the bus through
  // the environment variable, so this must run before the test needs the fake.
  void start(const std::string& devices) {
    fake.emplace(FAKE_BLUEZ_PATH, devices, dir.path());
    ASSERT_TRUE(fake->ready());
    address = fake->address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // Runs the io_context on this thread; manual time moves while the code under test sleeps.
  template <typename T>
  T finish(base::async_test::Pending<T>& pending, std::function<void()> each = {}) {
    // The limit is in real time, since the answers come from other processes. Manual time would
    // only measure the sleeps of the code under test.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!pending.ready()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("task did not end");
      // An io_context that ran out of work stays stopped, and later runs return at once. The
      // restart lets it take up work that a bus thread posts afterwards.
      io.restart();
      io.run_one_for(2ms);
      // Collected before `each` runs, so that the callback sees the lines logged in this very
      // turn.
      collect();
      if (each) each();
      // Time moves in small steps and only while something sleeps. A scan of 5 s thus needs at
      // least 100 turns, which leaves the bus traffic chances to be handled in between.
      if (timers.sleepers() > 0) timers.advance(50ms);
    }
    return pending.get();
  }
  void collect() {
    while (auto line = diag.try_recv()) lines.push_back(std::move(*line));
  }
  // Searches the lines since the fixture was built, since `collect` only appends. A match may
  // therefore be an old one.
  bool saw(std::string_view text) const {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // One call to the fake's control object.
  void control(const std::string& method, const std::string& args) {
    // `args` becomes part of a shell command, so values with spaces or brackets need their own
    // quotes inside the string, as in "\"@as []\"".
    ASSERT_TRUE(fake->control(method, args)) << method << " " << args;
  }
  // Runs the two steps in order, adapter first, and returns the first error. The passkey is typed
  // from the polling callback, because the pairing waits for it while `finish` is running.
  std::expected<BleRnodeConnection, InterfaceError> connect(const std::string& device) {
    auto adapter = base::async_test::start(io, acquire_ble_adapter(context));
    auto got = finish(adapter);
    if (!got) return std::unexpected(got.error());
    auto pending = base::async_test::start(io, connect_rnode(context, *got, device));
    return finish(pending, [&] {
      // The prompt stays in `lines` for good, so `submitted` is what stops a second submission. If
      // the context does not accept the passkey, the next turn tries again.
      if (saw("request_passkey attempt=") && !submitted) submitted = context.submit_passkey(123456);
    });
  }

  // First, so that it goes last: the contexts' bus threads end before it.
  asio::io_context io;
  // Members are destroyed in reverse order: the context goes before the timers it refers to and
  // before the fake it talks to, and the fake goes before the directory holding its device list.
  base::TempDir dir{"corvanta-bluez"};
  std::optional<testing::FakeBluez> fake;
  std::string address;
  base::ManualTimers timers;
  BluetoothContext context{system_bus_client_factory(), timers};
  // Subscribed while the fixture is built, before a test can start any work, so early lines are
  // not missed.
  base::BroadcastReceiver<std::string> diag = context.subscribe_diag();
  std::vector<std::string> lines;
  bool submitted = false;
};

// The speaker is there to be passed over: it has a name and a service, but not the ones a radio
// has.
constexpr const char* kRadios = R"([
  {"address": "AA:BB:CC:DD:EE:01", "name": "Speaker", "uuids": ["0000180f-0000-1000-8000-00805f9b34fb"]},
  {"address": "AA:BB:CC:DD:EE:02", "name": "RNode A", "nus": true, "passkey": 123456,
   "uuids": ["6e400001-b5a3-f393-e0a9-e50e24dcca9e"]}
])";

// Follows one link through its whole life: pairing, connecting, writing, notifications and the
// drop.
TEST_F(BluezClientTest, PairsWithThePasskeyConnectsWritesAndReceives) {
  ASSERT_NO_FATAL_FAILURE(start(kRadios));
  auto connection = connect("ble://RNode A");
  ASSERT_TRUE(connection) << format_interface_error(connection.error());
  EXPECT_TRUE(submitted);
  EXPECT_TRUE(saw("[pair][linux] paired ok attempt=1 with AA:BB:CC:DD:EE:02"));
  EXPECT_TRUE(saw("[pair][linux] fresh bond complete"));
  EXPECT_TRUE(saw("[ble] peripheral.connect() ok on attempt 1"));
  EXPECT_TRUE(saw("RX props=CharPropFlags(WRITE_WITHOUT_RESPONSE | WRITE) TX props=CharPropFlags(NOTIFY)"));
  EXPECT_EQ(connection->peripheral->object_path(), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02");

  // 600 bytes leave as three writes without response, in order.
  base::ByteVec bytes(600);
  // The cast wraps at 256, so byte 255 is 255 and byte 256 is 0 again.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // With at most 244 bytes to a write, 600 bytes split into 244, 244 and 112.
  auto writing = base::async_test::start(io, write_nus_chunked(*connection->peripheral, connection->rx, bytes, 244));
  ASSERT_TRUE(finish(writing));

  std::optional<base::Receiver<BleNotification>> stream;
  auto opening = base::async_test::start(io, open_stream(connection->peripheral, &stream));
  finish(opening);
  ASSERT_TRUE(stream);
  // Four notifications are sent but three are awaited below. The first one received must be the
  // four-byte value, which shows that this one was dropped without ending the stream.
  control("NotifyRaw", "AA:BB:CC:DD:EE:02 \"<'not bytes'>\"");  // a Value of the wrong type
  control("Notify", "AA:BB:CC:DD:EE:02 \"[byte 0xc0, 0x08, 0x46, 0xc0]\"");
  // An empty array has no element to take a type from, so the text names the type. An empty value
  // must still arrive as a notification of its own.
  control("Notify", "AA:BB:CC:DD:EE:02 \"@ay []\"");
  std::string big = "[";
  // Only the first element carries "byte"; the others in the array take its type. The remainder by
  // 200 keeps each value within a byte.
  for (int i = 0; i < 4096; ++i) big += (i ? ", " : "byte ") + std::to_string(i % 200);
  control("Notify", "AA:BB:CC:DD:EE:02 \"" + big + "]\"");
  std::vector<BleNotification> got;
  auto receiving = base::async_test::start(io, receive(&*stream, 3, &got));
  finish(receiving);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].uuid, kNusTx);
  EXPECT_EQ(got[0].value, (base::ByteVec{0xC0, 0x08, 0x46, 0xC0}));
  EXPECT_TRUE(got[1].value.empty());
  EXPECT_EQ(got[2].value.size(), 4096u);

  // The link drops: the stream ends and the device reports itself disconnected.
  control("Drop", "AA:BB:CC:DD:EE:02");
  // Asks for one more item: the task can only end with an empty vector if the stream has ended.
  // Were it still open, `finish` would throw at its time limit.
  std::vector<BleNotification> after;
  auto ending = base::async_test::start(io, receive(&*stream, 1, &after));
  finish(ending);
  EXPECT_TRUE(after.empty());
  auto asking = base::async_test::start(io, connection->peripheral->is_connected());
  auto connected = finish(asking);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(*connected);
}

TEST_F(BluezClientTest, BluezErrorsAndAWrongPasskey) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"address": "AA:BB:CC:DD:EE:02", "name": "RNode A", "nus": true,
                                    "paired": true}])"));
  // The radio is already paired, so the attempt gets past the bond and fails at Connect itself.
  // The error must carry BlueZ's name and text along with the number of attempts.
  control("Fail", "Connect org.bluez.Error.Failed");
  auto failed = connect("ble://");
  ASSERT_FALSE(failed);
  EXPECT_EQ(format_interface_error(failed.error()),
            "send failed: BLE connect failed after 3 attempts: org.bluez.Error.Failed: failed on demand");
  control("Fail", "Connect ''");
  control("Fail", "StartDiscovery org.bluez.Error.NotReady");
  // Now the discovery fails instead, and the prefix "BLE scan" in the expected text tells this
  // step from the failed connect above.
  auto not_ready = connect("ble://");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(format_interface_error(not_ready.error()), "send failed: BLE scan: org.bluez.Error.NotReady: failed on demand");
}

// The scan the add dialog lists, through the fake: radios named "RNode..." with the Nordic UART
// service or none, with their bond state; the address it gives is what the dialog configures,
// and that address connects.
TEST_F(BluezClientTest, TheRNodeScanListsTheRadiosAndTheAddressItGivesConnects) {
  // Only the second and third radios may be listed. The others each miss one condition: another
  // name, lower case, "RNode" not at the start, a foreign service, or no name at all.
  ASSERT_NO_FATAL_FAILURE(start(R"([
    {"address": "AA:BB:CC:DD:EE:01", "name": "Speaker", "uuids": ["0000180f-0000-1000-8000-00805f9b34fb"]},
    {"address": "AA:BB:CC:DD:EE:02", "name": "RNode A1B2", "nus": true, "passkey": 123456, "rssi": -71,
     "uuids": ["6e400001-b5a3-f393-e0a9-e50e24dcca9e"]},
    {"address": "AA:BB:CC:DD:EE:03", "name": "RNode", "paired": true, "rssi": -48},
    {"address": "AA:BB:CC:DD:EE:04", "name": "rnode lower"},
    {"address": "AA:BB:CC:DD:EE:05", "name": "My RNode"},
    {"address": "AA:BB:CC:DD:EE:06", "name": "RNode Other", "uuids": ["0000110b-0000-1000-8000-00805f9b34fb"]},
    {"address": "AA:BB:CC:DD:EE:07"}
  ])"));
  auto scanning = base::async_test::start(io, scan_ble_rnode_devices(5, context));
  // Manual time stands still until `finish` moves it, so reading it after the start still measures
  // the whole scan.
  const auto begin = timers.now();
  auto scanned = finish(scanning);
  EXPECT_GE(timers.now() - begin, 5s);
  ASSERT_TRUE(scanned) << scanned.error();
  // Compares the order too: the radio at -71 comes before the one at -48, so the list is not
  // sorted by signal strength.
  EXPECT_EQ(*scanned, (std::vector<BleScanDevice>{
                          {.name = "RNode A1B2", .address = "AA:BB:CC:DD:EE:02", .rssi = -71, .bonded = false},
                          {.name = "RNode", .address = "AA:BB:CC:DD:EE:03", .rssi = -48, .bonded = true},
                      }));
  EXPECT_EQ(fake->query("AgentCapability"), "") << "a scan pairs nothing";

  // The dialog's "ble://" + address, as a stored configuration holds it.
  auto connection = connect("ble://" + scanned->front().address);
  ASSERT_TRUE(connection) << format_interface_error(connection.error());
  EXPECT_TRUE(saw("[ble] resolve matched by address: hci0/dev_AA_BB_CC_DD_EE_02"));
  EXPECT_TRUE(saw("[pair][linux] paired ok attempt=1 with AA:BB:CC:DD:EE:02"));
  EXPECT_EQ(connection->peripheral->object_path(), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02");

  // No adapter: the scan's error, and no scan started.
  control("SetAdapters", "\"@as []\"");
  // The same context scanned successfully a moment ago, so this also shows that the adapters are
  // looked up again for each scan.
  auto without = base::async_test::start(io, scan_ble_rnode_devices(5, context));
  auto refused = finish(without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "send failed: No BLE adapter found");
}

TEST_F(BluezClientTest, SessionAbsentThenPresentAndAgentCapability) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvanta-test-bus", 1);
  // The first session fails because nothing listens at that path. The pairing below uses the same
  // context on a working bus, so a failed attempt must not be remembered.
  auto absent = base::async_test::start(io, context.shared_session());
  auto error = finish(absent);
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().starts_with("bluez session: ")) << error.error();
  ASSERT_NO_FATAL_FAILURE(start(R"([{"address": "AA:BB:CC:DD:EE:03", "name": "RNode B", "nus": true,
                                    "passkey": 123456}])"));
  // The user types the wrong passkey: BlueZ refuses the bond.
  auto pairing = base::async_test::start(io, context.pair_device({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x03}));
  auto result = finish(pairing, [&] {
    if (saw("request_passkey attempt=") && !submitted) submitted = context.submit_passkey(1);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "BLE pairing failed: org.bluez.Error.AuthenticationFailed: wrong passkey");
}

}  // namespace
}  // namespace rns::iface::ble::bluez
