/*
 * Tests the serial port listing with made-up sources, and the permission check against real files.
 * Replacing the enumerator lets the tests choose the devices and both kinds of failure, so their
 * results do not depend on the hardware present. The permission test drops root rights in a child
 * process where needed. The last test calls the real command and asserts only that an array comes
 * back, since the ports of the machine are unknown.
 */
#include "corvanta-commands/commands/interfaces/serial_ports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/commands/interfaces/command_testing.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
using SerialKind = EnumeratedSerialPort::Kind;

// Covers a listed vendor without a product text, a listed vendor with one, an unlisted vendor and
// two ports that are not USB.
TEST(SerialPorts, EntriesFollowThePortKindAndOnlyListedVendorsAreChecked) {
  std::vector<std::string> checked;
  SerialPortSources sources{
      .enumerate =
          [] {
            return SerialEnumeration(std::vector<EnumeratedSerialPort>{
                {.device = "/dev/ttyUSB0", .kind = SerialKind::Usb, .vid = 0x1A86, .pid = 0x55D4, .serial_number = "s1"},
                {.device = "/dev/ttyUSB1",
                 .kind = SerialKind::Usb,
                 .vid = 0x0403,
                 .pid = 0x6001,
                 .manufacturer = "FTDI",
                 .product = "FT232R"},
                {.device = "/dev/ttyUSB2", .kind = SerialKind::Usb, .vid = 0x1234, .pid = 0x0001},
                {.device = "/dev/rfcomm0", .kind = SerialKind::Bluetooth},
                {.device = "/dev/ttyS0", .kind = SerialKind::Unknown},
            });
          },
      .permission_denied =
          [&](const std::string& device) {
            // Records each call, so the test can tell a port that was not checked from one that
            // was checked and found open.
            checked.push_back(device);
            return device == "/dev/ttyUSB1";
          }};
  // The ids are plain numbers in JSON but hex in hwid: 0x1A86 is 6790 and 0x55D4 is 21972. Without
  // a product text the description repeats the device path.
  const auto expected = json::parse(R"([
    {"device": "/dev/ttyUSB0", "description": "/dev/ttyUSB0", "hwid": "USB VID:PID=1A86:55D4",
     "manufacturer": null, "product": null, "vid": 6790, "pid": 21972, "permission_denied": false},
    {"device": "/dev/ttyUSB1", "description": "FT232R", "hwid": "USB VID:PID=0403:6001",
     "manufacturer": "FTDI", "product": "FT232R", "vid": 1027, "pid": 24577, "permission_denied": true},
    {"device": "/dev/ttyUSB2", "description": "/dev/ttyUSB2", "hwid": "USB VID:PID=1234:0001",
     "manufacturer": null, "product": null, "vid": 4660, "pid": 1, "permission_denied": false},
    {"device": "/dev/rfcomm0", "description": "n/a", "hwid": "n/a", "manufacturer": null, "product": null,
     "vid": null, "pid": null, "permission_denied": false},
    {"device": "/dev/ttyS0", "description": "n/a", "hwid": "n/a", "manufacturer": null, "product": null,
     "vid": null, "pid": null, "permission_denied": false}
  ])");
  EXPECT_EQ(list_serial_ports(sources), expected);
  EXPECT_EQ(checked, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"})) << "an unlisted vendor is not checked";
}

TEST(SerialPorts, AFailedWalkListsThePatternMatchesAndNoContextListsNothing) {
  base::TempDir dir{"serial_ports"};
  // The ACM files are created in reverse order to show that the result is sorted, and ttyS0
  // matches no pattern and must not appear. The last name holds a byte that is not valid UTF-8.
  for (const char* name : {"ttyACM1", "ttyACM0", "ttyUSB0", "ttyS0", "bad\xFFname"})
    std::ofstream(dir.path() / name) << "";
  const std::string root = dir.path().string();
  // The permission source answers true throughout, yet the entries below must say false: the
  // pattern listing does not consult it.
  SerialPortSources sources{
      .enumerate = [] { return SerialEnumeration(std::unexpected(SerialEnumerationFailure::Failed)); },
      .permission_denied = [](const std::string&) { return true; },
      .fallback_patterns = {root + "/ttyUSB*", root + "/ttyACM*", root + "/missing/*", root + "/bad*"}};
  const auto listed = list_serial_ports(sources);
  std::vector<std::string> devices;
  for (const auto& entry : listed) {
    // Entries from the patterns carry just device, description and permission_denied, without the
    // USB keys that a walked port has.
    EXPECT_EQ(entry.size(), 3u) << entry.dump();
    EXPECT_EQ(entry["description"], entry["device"]);
    EXPECT_EQ(entry["permission_denied"], false);
    devices.push_back(entry["device"]);
  }
  // Pattern order comes first, then name order within a pattern, so ttyUSB0 stands before ttyACM0.
  // The bad byte shows up as U+FFFD.
  EXPECT_EQ(devices, (std::vector<std::string>{root + "/ttyUSB0", root + "/ttyACM0", root + "/ttyACM1",
                                               root + "/bad\xEF\xBF\xBDname"}));

  // The patterns still match files here, so an empty array proves that a missing context does not
  // fall back to them.
  sources.enumerate = [] { return SerialEnumeration(std::unexpected(SerialEnumerationFailure::NoContext)); };
  EXPECT_EQ(list_serial_ports(sources), json::array());
  sources.enumerate = [] { return SerialEnumeration(std::vector<EnumeratedSerialPort>{}); };
  EXPECT_EQ(list_serial_ports(sources), json::array()) << "an empty walk is not a failure";
}

// The check never opens the device (an open would reset the radio behind it); it asks for the
// effective user's rights. Run as another user so that root's override does not hide a refusal.
TEST(SerialPorts, ThePermissionCheckAsksTheKernelWithoutOpening) {
  base::TempDir dir{"serial_permission"};
  const auto open_file = dir.path() / "open";
  const auto closed_file = dir.path() / "closed";
  std::ofstream(open_file) << "";
  std::ofstream(closed_file) << "";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(open_file.c_str(), 0666);
  ::chmod(closed_file.c_str(), 0600);
  EXPECT_FALSE(serial_permission_denied(open_file.string()));
  EXPECT_FALSE(serial_permission_denied((dir.path() / "missing").string())) << "a missing device is not a refusal";
  // An ordinary user owns the closed file and may open it with mode 0600, so there is no refusal
  // to observe and the test ends here.
  if (::geteuid() != 0) {
    EXPECT_FALSE(serial_permission_denied(closed_file.string()));
    return;
  }
  // Dropping root cannot be undone, so it happens in a child. The child reports through its exit
  // status: 0 for the expected refusal, 1 for none, 2 for an unreachable folder, 3 when the ids
  // could not be changed.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group ids go first, because after the user id is dropped the process may no longer
    // change them. Leaving by _exit keeps the child from running the parent's exit handlers and
    // flushing its buffers a second time.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    if (serial_permission_denied(open_file.string())) ::_exit(2);  // the temporary folder is not reachable
    ::_exit(serial_permission_denied(closed_file.string()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before the value is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the temporary folder is closed to other users";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SerialPorts, TheCommandAnswersAnArrayFromTheBlockingPool) {
  harness::RuntimeFixture fx;
  testing::CommandCaller caller{fx, serial_port_commands()};
  const auto answer = caller.call("api_serial_ports", "{}");
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_TRUE(json::parse(answer.json).is_array());
}

}  // namespace
}  // namespace corvanta::commands
