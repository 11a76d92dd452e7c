#include "rns-interface/ble/rnode/connect.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rns::iface::ble {

namespace {

constexpr const char* kBleConnectTarget = "rns_interface::ble_rnode";

InterfaceError rnode_connect_error(std::string text) { return InterfaceError::send_failed(std::move(text)); }

std::string identifier_or_path(const BlePeripheral& peripheral) {
  const std::string path = peripheral.object_path();
  return peripheral_identifier(path).value_or(path);
}

// Automatic choice: NUS advertised, or no services at all and a name "RNode ...".
bool looks_like_rnode(const BlePeripheralProperties& properties) {
  if (std::ranges::find(properties.services, kNusService) != properties.services.end()) return true;
  if (!properties.services.empty() || !properties.local_name) return false;
  return properties.local_name->size() >= 6 && properties.local_name->starts_with("RNode ");
}

asio::awaitable<std::expected<BlePeripheralPtr, InterfaceError>> resolve_ble_target(BluetoothContext& context,
                                                                                    BleAdapter& adapter,
                                                                                    const std::string& target) {
  context.emit_diag(fmt::format("[ble] resolve_ble_target target='{}'", target));
  auto started = co_await adapter.start_scan();
  if (!started) {
    context.emit_diag(fmt::format("[ble] start_scan err: {}", started.error()));
    co_return std::unexpected(rnode_connect_error("BLE scan: " + started.error()));
  }
  co_await context.timers().sleep_for(kBleResolveScan);
  (void)co_await adapter.stop_scan();
  auto listed = co_await adapter.peripherals();
  if (!listed) co_return std::unexpected(rnode_connect_error("Peripheral list: " + listed.error()));
  context.emit_diag(fmt::format("[ble] scan found {} peripherals", listed->size()));

  if (!target.empty()) {
    // The scan list gives the address ("AA:BB:..."), a stored configuration may hold the
    // identifier ("hci0/dev_AA_BB_...") or the name: the first two are tried first.
    const auto target_address = parse_ble_address(target);
    for (const auto& peripheral : *listed) {
      // A peripheral outside BlueZ's tree has no identifier and matches only by name.
      auto identifier = peripheral_identifier(peripheral->object_path());
      if (!identifier) continue;
      const bool same = identifier->size() == target.size() &&
                        std::ranges::equal(*identifier, target, [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                        });
      const bool same_address = target_address && target.size() == 17 && peripheral->address() == *target_address;
      if (!same && !same_address) continue;
      context.emit_diag(fmt::format("[ble] resolve matched by address: {}", *identifier));
      co_return peripheral;
    }
    for (const auto& peripheral : *listed) {
      auto properties = co_await peripheral->properties();
      if (!properties || !*properties || !(*properties)->local_name) continue;
      if (*(*properties)->local_name != target) continue;
      context.emit_diag(fmt::format("[ble] resolve matched by name: {}", target));
      co_return peripheral;
    }
    context.emit_diag(fmt::format("[ble] resolve failed: no peripheral matches '{}'", target));
    co_return std::unexpected(
        rnode_connect_error(fmt::format("BLE device not found: {}. Ensure it is powered on and paired.", target)));
  }
  for (const auto& peripheral : *listed) {
    auto properties = co_await peripheral->properties();
    if (!properties || !*properties) continue;
    if (looks_like_rnode(**properties)) co_return peripheral;
  }
  co_return std::unexpected(rnode_connect_error("No RNode BLE device found"));
}

}  // namespace

asio::awaitable<std::expected<BleAdapterPtr, InterfaceError>> acquire_ble_adapter(BluetoothContext& context) {
  auto manager = co_await context.factory().open_manager();
  if (!manager) co_return std::unexpected(rnode_connect_error("BLE manager init: " + manager.error()));
  auto adapters = co_await (*manager)->adapters();
  if (!adapters) co_return std::unexpected(rnode_connect_error("No BLE adapters: " + adapters.error()));
  if (adapters->empty()) co_return std::unexpected(rnode_connect_error("No BLE adapter found"));
  co_return adapters->front();
}

asio::awaitable<std::expected<BleRnodeConnection, InterfaceError>> connect_rnode(BluetoothContext& context,
                                                                                 BleAdapterPtr adapter,
                                                                                 std::string device) {
  context.emit_diag(fmt::format("[ble] connect_rnode start uri={}", device));
  const std::string target = ble_target_of(device);
  auto resolved = co_await resolve_ble_target(context, *adapter, target);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  BlePeripheralPtr peripheral = std::move(*resolved);
  const std::string identifier = identifier_or_path(*peripheral);
  context.emit_diag(fmt::format("[ble] resolved peripheral id={}", identifier));

  auto address = parse_ble_address(ble_address_text(peripheral->address()));
  if (!address) co_return std::unexpected(rnode_connect_error(address.error()));
  auto bonded = co_await context.pair_device(*address);
  if (!bonded) co_return std::unexpected(rnode_connect_error(bonded.error()));
  if (*bonded) {
    context.emit_diag("[pair][linux] fresh bond complete \u2014 waiting for RNode post-pair disconnect");
    co_await context.timers().sleep_for(kBlePostBondPause);
  }

  std::string last_error;
  for (int attempt = 1; attempt <= kBleConnectAttempts; ++attempt) {
    auto connected = co_await peripheral->connect();
    if (connected) {
      BASE_LOG(info, kBleConnectTarget, "BLE RNode connected", {"address", identifier}, {"attempt", attempt});
      context.emit_diag(fmt::format("[ble] peripheral.connect() ok on attempt {}", attempt));
      break;
    }
    BASE_LOG(warn, kBleConnectTarget, "BLE RNode connect attempt failed", {"attempt", attempt},
             {"error", connected.error()});
    context.emit_diag(fmt::format("[ble] peripheral.connect() err on attempt {}: {}", attempt, connected.error()));
    last_error = connected.error();
    if (attempt < kBleConnectAttempts) co_await context.timers().sleep_for(kBleConnectRetryPause);
  }
  auto is_connected = co_await peripheral->is_connected();
  if (!is_connected || !*is_connected) {
    context.emit_diag(fmt::format("[ble] is_connected=false after retries: {}", last_error));
    co_return std::unexpected(rnode_connect_error(fmt::format("BLE connect failed after 3 attempts: {}", last_error)));
  }

  context.emit_diag("[ble] discover_services start");
  auto discovered = co_await peripheral->discover_services();
  if (!discovered) {
    context.emit_diag(fmt::format("[ble] discover_services err: {}", discovered.error()));
    co_return std::unexpected(rnode_connect_error("Service discovery: " + discovered.error()));
  }
  context.emit_diag("[ble] discover_services ok");
  const std::vector<BleCharacteristic> characteristics = peripheral->characteristics();
  context.emit_diag(fmt::format("[ble] characteristics count={}", characteristics.size()));
  auto nus = find_nus_characteristics(context, characteristics);
  if (!nus) co_return std::unexpected(rnode_connect_error(nus.error()));

  context.emit_diag("[ble] subscribe TX start");
  auto subscribed = co_await peripheral->subscribe(nus->second);
  if (!subscribed) {
    context.emit_diag(fmt::format("[ble] subscribe TX err: {}", subscribed.error()));
    co_return std::unexpected(rnode_connect_error("BLE subscribe TX: " + subscribed.error()));
  }
  context.emit_diag("[ble] subscribe TX ok");
  BASE_LOG(info, kBleConnectTarget, "BLE RNode write chunk size", {"write_mtu", kNusWriteChunk});
  co_return BleRnodeConnection{.peripheral = std::move(peripheral),
                               .rx = std::move(nus->first),
                               .tx = std::move(nus->second),
                               .write_mtu = kNusWriteChunk};
}

std::expected<std::pair<BleCharacteristic, BleCharacteristic>, std::string> find_nus_characteristics(
    BluetoothContext& context, const std::vector<BleCharacteristic>& characteristics) {
  auto with_uuid = [&](const Uuid& uuid) {
    return std::ranges::find_if(characteristics, [&](const BleCharacteristic& c) { return c.uuid == uuid; });
  };
  auto rx = with_uuid(kNusRx);
  if (rx == characteristics.end()) {
    context.emit_diag("[ble] NUS RX char not found");
    return std::unexpected(std::string("NUS RX characteristic not found. Is this an RNode?"));
  }
  auto tx = with_uuid(kNusTx);
  if (tx == characteristics.end()) {
    context.emit_diag("[ble] NUS TX char not found");
    return std::unexpected(std::string("NUS TX characteristic not found. Is this an RNode?"));
  }
  context.emit_diag(fmt::format("[ble] RX/TX chars found; RX props={} TX props={}",
                                characteristic_properties_text(rx->properties),
                                characteristic_properties_text(tx->properties)));
  return std::pair{*rx, *tx};
}

std::string characteristic_properties_text(uint8_t properties) {
  static constexpr const char* kNames[8] = {"BROADCAST", "READ",     "WRITE_WITHOUT_RESPONSE",      "WRITE",
                                            "NOTIFY",    "INDICATE", "AUTHENTICATED_SIGNED_WRITES", "EXTENDED_PROPERTIES"};
  std::string names;
  for (int bit = 0; bit < 8; ++bit) {
    if (!(properties & (1u << bit))) continue;
    if (!names.empty()) names += " | ";
    names += kNames[bit];
  }
  if (names.empty()) names = "0x0";
  return "CharPropFlags(" + names + ")";
}

}  // namespace rns::iface::ble
