/*
 * Runs a timed Bluetooth LE scan and turns what the adapter heard into a list of devices to offer.
 * One coroutine works in a fixed order: acquire the adapter, start the scan, sleep, read the
 * peripheral list, open the bond lookup, then filter and describe each peripheral. A failure to
 * acquire, start or list ends the call with an error text. Trouble later on costs less: a device
 * without readable properties is left out, and a failed bond query leaves its flag false.
 */
#include "rns-interface/ble/rnode/scan.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/ble/rnode/connect.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rns::iface::ble {

namespace {

constexpr const char* kBleScanTarget = "rns_interface::ble_rnode";

// The prefix match is case-sensitive, and a device without a name arrives as "" and fails it. An
// empty service list passes on the name alone; a list that is not empty must contain the UART
// service.
bool scan_keeps(const BlePeripheralProperties& properties, const std::string& name) {
  if (!name.starts_with("RNode")) return false;
  return properties.services.empty() ||
         std::ranges::find(properties.services, kNusService) != properties.services.end();
}

}  // namespace

asio::awaitable<std::expected<std::vector<BleScanDevice>, std::string>> scan_ble_rnode_devices(
    uint64_t seconds, BluetoothContext& context) {
  auto adapter = co_await acquire_ble_adapter(context);
  if (!adapter) co_return std::unexpected(format_interface_error(adapter.error()));
  BASE_LOG(info, kBleScanTarget, fmt::format("[BLE scan] adapter acquired, starting scan (timeout={}s)", seconds));
  auto started = co_await (*adapter)->start_scan();
  if (!started) {
    BASE_LOG(error, kBleScanTarget, fmt::format("[BLE scan] start_scan failed: {}", started.error()));
    co_return std::unexpected("Scan start failed: " + started.error());
  }
  co_await context.timers().sleep_for(std::chrono::seconds(seconds));
  auto listed = co_await (*adapter)->peripherals();
  if (!listed) co_return std::unexpected("Peripheral list failed: " + listed.error());

  // The bond lookup is optional: without it every device reads as not bonded.
  BluezSessionPtr session;
  // Set together with `session`, so a non-null session below implies that an adapter name was
  // found.
  std::string bond_adapter;
  auto shared = co_await context.shared_session();
  if (!shared) {
    BASE_LOG(warn, kBleScanTarget,
             "BlueZ client connection unavailable, bonded flags will read false: " + shared.error());
  } else {
    auto found = co_await (*shared)->default_adapter();
    if (!found) {
      BASE_LOG(warn, kBleScanTarget, "BlueZ default adapter unavailable, bonded flags will read false: " + found.error());
    } else {
      session = *shared;
      bond_adapter = *found;
    }
  }

  std::vector<BleScanDevice> devices;
  for (const auto& peripheral : *listed) {
    auto properties = co_await peripheral->properties();
    // Two cases skip the device here: the query failed, or it succeeded without holding
    // properties.
    if (!properties || !*properties) continue;
    const std::string name = (*properties)->local_name.value_or("");
    if (!scan_keeps(**properties, name)) continue;
    BleScanDevice entry{.name = name,
                        .address = ble_address_text(peripheral->address()),
                        .rssi = (*properties)->rssi,
                        .device_type = BleDeviceType::RNode,
                        .bonded = false};
    if (session) {
      if (auto address = parse_ble_address(entry.address)) {
        auto device = co_await session->device(bond_adapter, *address);
        if (device) {
          auto paired = co_await session->paired(*device);
          // A failed query counts as not bonded, the same as a successful answer of false.
          entry.bonded = paired && *paired;
        }
      }
    }
    devices.push_back(std::move(entry));
  }
  (void)co_await (*adapter)->stop_scan();
  co_return devices;
}

}  // namespace rns::iface::ble
