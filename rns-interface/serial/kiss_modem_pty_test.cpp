// Both KISS modem interfaces started on a pseudo-terminal, the test playing the modem.
#include "rns-interface/serial/ax25kiss.hpp"
#include "rns-interface/serial/kiss_iface.hpp"

#include "rns-interface/iface_testing.hpp"
#include "rns-interface/serial/pty_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace rns::iface::kiss_modem_pty_test {
namespace {

using namespace std::chrono_literals;
using testing::InterfaceFixture;

// One modem kind as the tests see it: how to start it, the bytes it must put on the line and the
// texts it must log. This lets the same test body run for both.
struct Kind {
  const char* name;
  std::function<std::expected<InterfaceHandle, InterfaceError>(SerialRuntime, std::string, TransportInbox)> start;
  base::ByteVec setup;
  std::function<base::ByteVec(base::ByteVec)> on_wire;  // the frame written for a packet
  const char* read_error;
  const char* write_error;
  std::string open_prefix;
};

std::vector<Kind> kinds() {
  // The configurations are made without a port, because the terminal's path is known only once a
  // test has opened it. The expected set-up bytes come from the same builders the configurations
  // are meant for, so these tests check delivery over the port rather than the encoding.
  const auto ax25 = new_ax25kiss_interface_config("ax", "", "N0CALL", 7);
  base::ByteVec ax25_setup;
  kiss_tnc_config_frames(ax25, ax25_setup);
  KissConfig kiss{.name = "kiss", .port = ""};
  kiss.txdelay = kiss_time_units(350);
  kiss.persistence = 64;
  kiss.slottime = kiss_time_units(20);
  kiss.txtail = kiss_time_units(20);
  return {
      {"KISS",
       [kiss](SerialRuntime rt, std::string path, TransportInbox inbox) {
         // The captured configuration is const inside the lambda and may be used for several
         // starts, so the path goes into a copy.
         KissConfig c = kiss;
         c.port = std::move(path);
         return start_kiss_interface(rt, std::move(c), 5, std::move(inbox));
       },
       kiss_setup_block(kiss), [](base::ByteVec p) { return kiss_frame(p); }, "KISS read error", "KISS write error",
       "send failed: kiss serial open: "},
      {"AX.25 KISS",
       [ax25](SerialRuntime rt, std::string path, TransportInbox inbox) {
         AX25KissConfig c = ax25;
         c.port = std::move(path);
         return start_ax25_kiss_interface(rt, std::move(c), 5, std::move(inbox));
       },
       ax25_setup, [ax25](base::ByteVec p) { return kiss_frame(ax25_ui_frame(ax25, p)); }, "AX.25 KISS read error",
       "AX.25 KISS write error", "send failed: ax25kiss serial open: "},
  };
}

// Real timers are used because the terminal works in real time; under the fixture's manual timers,
// time-outs would wait for an advance. The result points into `fx`, which must outlive the
// interface.
SerialRuntime runtime_of(InterfaceFixture& fx) {
  return {fx.runtime.executor(), &fx.runtime.blocking_pool(), &base::steady_timers()};
}

// The steps follow the life of one interface: set-up, a packet out, a packet in, then the hang-up.
// Each read from the master asks for exactly the expected length, so the set-up block must come
// first and the packet's frame stays queued for the next read.
TEST(KissModemOnPty, SetsUpExchangesAndGoesOfflineOnceWhenUnplugged) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    InterfaceFixture fx;
    auto pty = testing::open_test_pty();
    ASSERT_TRUE(pty);
    auto handle = kind.start(runtime_of(fx), pty->path, *fx.inbox);
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(testing::read_master(pty->master.get(), kind.setup.size()), kind.setup);

    // 0xC0 is the delimiter and has to be escaped: for plain KISS the packet 41 C0 becomes C0 00
    // 41 DB DC C0.
    ASSERT_TRUE(handle->transmit.try_send(base::Bytes(base::ByteVec{0x41, 0xC0})));
    const base::ByteVec sent = kind.on_wire({0x41, 0xC0});
    EXPECT_EQ(testing::read_master(pty->master.get(), sent.size()), sent);

    // The other direction carries the escape byte itself: DB is sent as DB DD and must come back
    // as the single byte.
    ASSERT_TRUE(testing::write_master(pty->master.get(), kind.on_wire({0x51, 0xDB, 0x52})));
    auto got = fx.next_inbound();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (base::ByteVec{0x51, 0xDB, 0x52}));
    EXPECT_EQ(got->second, 5u);

    pty->master.reset();
    // The wait comes before the checks because the reader notices the hang-up on its own thread of
    // work; the flag and the log line are settled once its task has ended.
    ASSERT_TRUE(handle->driver_task.wait_for(10s)) << "the reader ends on a hang-up";
    EXPECT_FALSE(handle->online->load());
    EXPECT_EQ(fx.logs.count(kind.read_error), 1u);
    // The first packet's drain may meet the hang-up and end the writer first; otherwise this
    // packet's write fails. Either way the write error comes once.
    (void)handle->transmit.try_send(base::Bytes(base::ByteVec{0x01}));
    EXPECT_TRUE(fx.logs.wait_for(kind.write_error, 1));
    EXPECT_EQ(fx.logs.count(kind.write_error), 1u);
    // Counted again after the writer's failure, which must not bring a second read error.
    EXPECT_EQ(fx.logs.count(kind.read_error), 1u);
  }
}

// The open happens within the start call, so the failure is returned to the caller with the
// system's error text after the kind's prefix, and no handle exists.
TEST(KissModemOnPty, MissingDeviceFailsTheStartWithTheOpenPrefix) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    InterfaceFixture fx;
    auto handle = kind.start(runtime_of(fx), "/dev/corvanta-no-such-tty", *fx.inbox);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), kind.open_prefix + "No such file or directory");
  }
}

}  // namespace
}  // namespace rns::iface::kiss_modem_pty_test
