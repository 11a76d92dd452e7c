/*
 * Lists serial ports as JSON for the command api_serial_ports. The command runs list_serial_ports
 * on the blocking pool; that function takes the devices from its sources, by default a libudev
 * walk, and turns each into an entry. A walk that fails is replaced by a glob over name patterns,
 * while a missing libudev context gives an empty array. The enumerator and the permission check
 * come in through SerialPortSources, so both can be swapped without touching real devices.
 */
#include "corvanta-commands/commands/interfaces/serial_ports.hpp"

#include <fcntl.h>
#include <glob.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

// One deleter serves the three libudev handle types; the overload is picked by pointer type, and
// each handle drops its own reference on every way out.
struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

// A missing attribute and an empty one are treated alike, so an empty product text does not become
// a blank description.
std::optional<std::string> udev_text(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Reads a sysfs id such as "1a86" as 6790. The whole text must be hex digits that fit 16 bits:
// "0x1a86" stops at the x and "10000" overflows, and both give nothing.
std::optional<uint16_t> hex16(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  uint16_t out = 0;
  const auto done = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  if (done.ec != std::errc() || done.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// Invalid UTF-8 sequences each become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  size_t at = 0;
  while (at < bytes.size()) {
    // Tries the shortest prefix first, from one to four bytes, as no UTF-8 character is longer.
    // Valid text is copied one character at a time.
    size_t length = 1;
    while (length <= 4 && at + length <= bytes.size() && !base::is_valid_utf8(bytes.substr(at, length))) ++length;
    if (length <= 4 && at + length <= bytes.size()) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text right after a bad byte survives. A character cut
      // short after two bytes therefore yields two replacement marks.
      ++at;
    }
  }
  return out;
}

// The parent devices that libudev returns here belong to the child and are not to be released,
// which is why they stay raw pointers.
EnumeratedSerialPort port_of(udev_device* device, const char* node) {
  EnumeratedSerialPort port{.device = node};
  // USB is asked first because a USB adapter usually hangs off a PCI host controller and would
  // otherwise match the PCI test below.
  if (auto* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
    const auto vid = hex16(udev_device_get_sysattr_value(usb, "idVendor"));
    const auto pid = hex16(udev_device_get_sysattr_value(usb, "idProduct"));
    // Both ids are needed. With one unreadable, the port goes on to the name and bus tests and may
    // end up as Unknown.
    if (vid && pid) {
      port.kind = EnumeratedSerialPort::Kind::Usb;
      port.vid = *vid;
      port.pid = *pid;
      port.serial_number = udev_text(udev_device_get_sysattr_value(usb, "serial"));
      port.manufacturer = udev_text(udev_device_get_sysattr_value(usb, "manufacturer"));
      port.product = udev_text(udev_device_get_sysattr_value(usb, "product"));
      return port;
    }
  }
  const std::string_view name(udev_device_get_sysname(device) ? udev_device_get_sysname(device) : "");
  if (name.starts_with("rfcomm") || udev_device_get_parent_with_subsystem_devtype(device, "bluetooth", nullptr)) {
    port.kind = EnumeratedSerialPort::Kind::Bluetooth;
  } else if (udev_device_get_parent_with_subsystem_devtype(device, "pci", nullptr)) {
    port.kind = EnumeratedSerialPort::Kind::Pci;
  }
  return port;
}

std::string hex4(uint16_t value) {
  // Four digits and the terminator fit; 0x0403 prints as "0403" with its leading zero.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04X", value);
  return buffer;
}

// Matches come in the order of the patterns, sorted by name within each one. A pattern without
// matches makes glob return non-zero and adds nothing.
nlohmann::json fallback_ports(const std::vector<std::string>& patterns) {
  auto out = nlohmann::json::array();
  for (const auto& pattern : patterns) {
    glob_t found{};
    // An unreadable directory is skipped, not an end of the listing.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        // File names can hold any bytes, but the JSON library throws when it serialises text that
        // is not UTF-8.
        const std::string path = lossy_utf8(found.gl_pathv[i]);
        out.push_back({{"device", path}, {"description", path}, {"permission_denied", false}});
      }
    }
    globfree(&found);
  }
  return out;
}

}  // namespace

SerialEnumeration enumerate_serial_ports() {
  UdevPtr<udev> context(udev_new());
  if (!context) return std::unexpected(SerialEnumerationFailure::NoContext);
  UdevPtr<udev_enumerate> walk(udev_enumerate_new(context.get()));
  if (!walk || udev_enumerate_add_match_subsystem(walk.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(walk.get()) < 0)
    return std::unexpected(SerialEnumerationFailure::Failed);
  std::vector<EnumeratedSerialPort> out;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk.get())) {
    UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // A device can be unplugged between the scan and this call; it is left out and the walk goes
    // on.
    if (!device) continue;
    const char* node = udev_device_get_devnode(device.get());
    // Consoles and pseudo-terminals have no parent device: no radio sits behind them.
    if (node == nullptr || udev_device_get_parent(device.get()) == nullptr) continue;
    out.push_back(port_of(device.get(), node));
  }
  return out;
}

bool serial_permission_denied(const std::string& device) {
  // errno has a meaning only after the call failed, so the order of the two tests matters. A
  // missing device fails with ENOENT and is not reported as denied.
  return faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

nlohmann::json serial_port_entry(const EnumeratedSerialPort& port, const SerialPortSources& sources) {
  using Kind = EnumeratedSerialPort::Kind;
  if (port.kind != Kind::Usb) {
    return {{"device", port.device},     {"description", "n/a"}, {"hwid", "n/a"}, {"manufacturer", nullptr},
            {"product", nullptr},        {"vid", nullptr},       {"pid", nullptr}, {"permission_denied", false}};
  }
  // The vendor test comes first and short-circuits below, so the permission source is not called
  // for other vendors.
  const bool probed = std::ranges::find(kPermissionProbeVendorIds, port.vid) != kPermissionProbeVendorIds.end();
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
  };
  return {{"device", port.device},
          {"description", port.product.value_or(port.device)},
          {"hwid", "USB VID:PID=" + hex4(port.vid) + ":" + hex4(port.pid)},
          {"manufacturer", text_or_null(port.manufacturer)},
          {"product", text_or_null(port.product)},
          {"vid", port.vid},
          {"pid", port.pid},
          {"permission_denied", probed && sources.permission_denied(port.device)}};
}

nlohmann::json list_serial_ports(const SerialPortSources& sources) {
  const auto ports = sources.enumerate();
  // An empty but successful walk does not come in here; it yields an empty array without trying
  // the patterns.
  if (!ports) {
    if (ports.error() == SerialEnumerationFailure::NoContext) return nlohmann::json::array();
    return fallback_ports(sources.fallback_patterns);
  }
  auto out = nlohmann::json::array();
  for (const auto& port : *ports) out.push_back(serial_port_entry(port, sources));
  return out;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_serial_ports(CommandContext context) {
  // The sources are built inside the worker with their defaults, so nothing in the job refers to
  // the coroutine's locals.
  auto work = [] { return list_serial_ports(SerialPortSources{}); };
  auto pending = base::run_blocking(context.state->blocking, std::move(work));
  auto listed = co_await std::move(pending);
  // The listing reports no failure: a worker that broke down lists nothing.
  co_return listed ? std::move(*listed) : nlohmann::json::array();
}

std::vector<CommandWrapper> serial_port_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_serial_ports", api_serial_ports));
  return out;
}

}  // namespace corvanta::commands
