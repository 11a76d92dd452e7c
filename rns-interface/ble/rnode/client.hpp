#pragma once
// What the Bluetooth RNode code needs of a Bluetooth LE client (central role) and of the BlueZ
// pairing calls. The program's client speaks to BlueZ over D-Bus; tests put fakes in its place.
// Every error is the client's own text.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rns::iface::ble {

using Uuid = std::array<uint8_t, 16>;
using BleAddress = std::array<uint8_t, 6>;

template <typename T>
using ClientResult = std::expected<T, std::string>;

// GATT characteristic property bits.
namespace gatt_prop {
inline constexpr uint8_t kBroadcast = 0x01;
inline constexpr uint8_t kRead = 0x02;
inline constexpr uint8_t kWriteWithoutResponse = 0x04;
inline constexpr uint8_t kWrite = 0x08;
inline constexpr uint8_t kNotify = 0x10;
inline constexpr uint8_t kIndicate = 0x20;
inline constexpr uint8_t kAuthenticatedSignedWrites = 0x40;
inline constexpr uint8_t kExtendedProperties = 0x80;
}  // namespace gatt_prop

struct BleCharacteristic {
  Uuid uuid{};
  Uuid service{};
  uint8_t properties = 0;
  std::vector<Uuid> descriptors;
  std::string handle;  // the client's own reference (a D-Bus object path)

  friend bool operator==(const BleCharacteristic&, const BleCharacteristic&) = default;
};

struct BlePeripheralProperties {
  std::optional<std::string> local_name;
  std::vector<Uuid> services;
  std::optional<int16_t> rssi;
  // Advertised service data, by service UUID.
  std::map<Uuid, base::ByteVec> service_data;
};

struct BleNotification {
  Uuid uuid{};
  base::ByteVec value;
};

inline constexpr size_t kBleNotificationQueue = 256;

class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  // The client's object path (BlueZ: /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF).
  virtual std::string object_path() const = 0;
  virtual BleAddress address() const = 0;
  // Nothing when the client holds no properties for it.
  virtual asio::awaitable<ClientResult<std::optional<BlePeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<ClientResult<void>> connect() = 0;
  virtual asio::awaitable<ClientResult<bool>> is_connected() = 0;
  virtual asio::awaitable<ClientResult<void>> disconnect() = 0;
  virtual asio::awaitable<ClientResult<void>> discover_services() = 0;
  // Known after discover_services, in the client's order.
  virtual std::vector<BleCharacteristic> characteristics() = 0;
  virtual asio::awaitable<ClientResult<void>> subscribe(const BleCharacteristic& characteristic) = 0;
  // One write without response; returns when the client has handed it on.
  virtual asio::awaitable<ClientResult<void>> write_command(const BleCharacteristic& characteristic,
                                                           base::ByteSpan value) = 0;
  // Notifications of every subscribed characteristic; ends when the link goes.
  virtual asio::awaitable<ClientResult<base::Receiver<BleNotification>>> notifications() = 0;
};
using BlePeripheralPtr = std::shared_ptr<BlePeripheral>;

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // Discovery with an empty filter.
  virtual asio::awaitable<ClientResult<void>> start_scan() = 0;
  virtual asio::awaitable<ClientResult<void>> stop_scan() = 0;
  virtual asio::awaitable<ClientResult<std::vector<BlePeripheralPtr>>> peripherals() = 0;
};
using BleAdapterPtr = std::shared_ptr<BleAdapter>;

class BleManager {
 public:
  virtual ~BleManager() = default;
  virtual asio::awaitable<ClientResult<std::vector<BleAdapterPtr>>> adapters() = 0;
};
using BleManagerPtr = std::shared_ptr<BleManager>;

// The agent's answer to a passkey request: the passkey, or a refusal.
enum class PasskeyRefusal { Canceled, Rejected };
using PasskeyAnswer = std::expected<uint32_t, PasskeyRefusal>;
// Called by the client when BlueZ asks the registered agent for a passkey.
using PasskeyHandler = std::function<asio::awaitable<PasskeyAnswer>(BleAddress)>;

// The long-lived BlueZ connection used for bonds.
class BluezSession {
 public:
  virtual ~BluezSession() = default;
  // "hci0" when present, else the first adapter by name.
  virtual asio::awaitable<ClientResult<std::string>> default_adapter() = 0;
  // The device's object path on `adapter`.
  virtual asio::awaitable<ClientResult<std::string>> device(const std::string& adapter, BleAddress address) = 0;
  virtual asio::awaitable<ClientResult<bool>> paired(const std::string& device) = 0;
  // Registers a KeyboardOnly agent answering with `handler`.
  virtual asio::awaitable<ClientResult<void>> register_agent(PasskeyHandler handler) = 0;
  // Completes when BlueZ reports the outcome of Pair.
  virtual asio::awaitable<ClientResult<void>> pair(const std::string& device) = 0;
  // Abandons a pending Pair; the outcome is not awaited.
  virtual void cancel_pairing(const std::string& device) = 0;
};
using BluezSessionPtr = std::shared_ptr<BluezSession>;

}  // namespace rns::iface::ble
