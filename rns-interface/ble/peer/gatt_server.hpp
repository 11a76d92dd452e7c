#pragma once
// What the mesh's peripheral role needs of a Bluetooth LE server: the adapters, their power, and
// the registration of a GATT application and of an advertisement. The program's server speaks
// to BlueZ over D-Bus (ble/bluez/bluez_client.hpp); tests use it against a fake BlueZ.

#include "base/bytes.hpp"
#include "rns-interface/ble/rnode/client.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rns::iface::ble::peer {

// One central's subscription to the notifications of one characteristic.
class BleNotifier {
 public:
  virtual ~BleNotifier() = default;
  // Sends one value as a notification; fails once the subscription or the link is gone.
  virtual asio::awaitable<ClientResult<void>> notify(base::ByteVec value) = 0;
  // True once the central disabled the notifications.
  virtual bool stopped() const = 0;
};
using BleNotifierPtr = std::shared_ptr<BleNotifier>;

struct GattCharacteristicSpec {
  Uuid uuid{};
  std::vector<std::string> flags;  // the daemon's flag names ("write", "notify", ...)
};

struct GattServiceSpec {
  Uuid uuid{};
  bool primary = true;
  std::vector<GattCharacteristicSpec> characteristics;
};

// Called on the server's own thread; neither may wait.
struct GattCallbacks {
  std::function<void(const Uuid& characteristic, base::ByteVec value, BleAddress writer)> on_write;
  std::function<void(const Uuid& characteristic, BleNotifierPtr notifier)> on_subscribe;
};

struct AdvertisementSpec {
  std::string type = "peripheral";
  std::vector<Uuid> service_uuids;
  bool discoverable = true;
};

// Releasing it withdraws the registration from the daemon.
class BleRegistration {
 public:
  virtual ~BleRegistration() = default;
};
using BleRegistrationPtr = std::unique_ptr<BleRegistration>;

class BleGattServer {
 public:
  virtual ~BleGattServer() = default;
  // The adapters' names ("hci0"), in the daemon's order.
  virtual asio::awaitable<ClientResult<std::vector<std::string>>> adapter_names() = 0;
  virtual asio::awaitable<ClientResult<void>> power_on(const std::string& adapter) = 0;
  virtual asio::awaitable<ClientResult<BleRegistrationPtr>> register_application(
      const std::string& adapter, std::vector<GattServiceSpec> services, GattCallbacks callbacks) = 0;
  virtual asio::awaitable<ClientResult<BleRegistrationPtr>> register_advertisement(const std::string& adapter,
                                                                                 AdvertisementSpec advertisement) = 0;
};
using BleGattServerPtr = std::shared_ptr<BleGattServer>;

// A new connection to the daemon.
using GattServerFactory = std::function<asio::awaitable<ClientResult<BleGattServerPtr>>()>;

}  // namespace rns::iface::ble::peer
