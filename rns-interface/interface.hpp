#pragma once
// What every interface kind gives the registration: its handle, its error type and the
// instance-wide id counter.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "rns-interface/config_types.hpp"
#include "rns-transport/commands.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace rns::iface {

using TransportInbox = rns::transport::TransportInbox;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Transmit channel capacities.
inline constexpr size_t kStreamTxCapacity = 1024;   // TCP client, accepted TCP peer
inline constexpr size_t kDatagramTxCapacity = 256;  // UDP
inline constexpr size_t kListenerTxCapacity = 1;    // listener placeholders
inline constexpr size_t kHandleRegistryCapacity = 64;

// One started interface, moved to the registration. Flags, counters and the transmit sender
// stay shared with the interface's own tasks.
struct InterfaceHandle {
  std::optional<uint64_t> parent_id;  // the listener that accepted this peer
  std::string remote_host;            // an accepted peer's address without port; may be empty
  std::string name;
  SharedFlag online;
  base::Sender<base::Bytes> transmit;
  base::TaskHandle driver_task;
  uint64_t id = 0;
  uint64_t bitrate = 0;
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  bool can_receive = true;
  bool can_transmit = true;
  uint32_t mtu = 0;
  InterfaceMode mode = InterfaceMode::Full;
};

using HandleRegistry = base::Sender<InterfaceHandle>;

// What a handle tells about its link besides its name and ids.
struct InterfaceProfile {
  uint64_t bitrate = 0;
  uint32_t mtu = 0;
  InterfaceMode mode = InterfaceMode::Full;
};

struct NewInterfaceHandle {
  InterfaceHandle handle;
  base::Receiver<base::Bytes> transmit;  // the receiving end of handle.transmit
};

// A handle with no parent and no driver task yet, fresh counters, receiving and transmitting,
// online as given, and a transmit channel of `tx_capacity` whose receiving end comes with it.
NewInterfaceHandle new_interface_handle(std::string name, uint64_t id, InterfaceProfile profile,
                                        size_t tx_capacity, bool online = true);

// Error of the start functions and send paths.
struct InterfaceError {
  struct Offline {};
  struct SendFailed {
    std::string text;
  };
  struct Detached {};
  struct Io {
    std::string text;  // the OS error's own text
  };
  std::variant<Offline, SendFailed, Detached, Io> kind;

  static InterfaceError send_failed(std::string text) { return {SendFailed{std::move(text)}}; }
  static InterfaceError io(std::string text) { return {Io{std::move(text)}}; }

  std::string message() const;
};

// The display text of an InterfaceError.
std::string format_interface_error(const InterfaceError& error);

// The instance's id counter: ids are 1, 2, 3, ... in order of creation.
using InterfaceIdCounter = std::shared_ptr<std::atomic<uint64_t>>;
InterfaceIdCounter new_interface_id_counter();
uint64_t next_interface_id(std::atomic<uint64_t>& counter);

SharedFlag new_flag(bool value);
SharedCounter new_counter();

// "0x" and two lower-case hexadecimal digits of the first byte ("0x00" for an empty packet).
std::string first_byte_text(base::ByteSpan packet);

// An executor on which the reader and the writer of one socket both run: an asio socket may
// not be used from two threads at once, so the two tasks of a connection share one strand.
asio::any_io_executor connection_strand(const asio::any_io_executor& io);

// Hands one received packet to the transport, waiting for room; false when the inbox is closed.
asio::awaitable<bool> deliver_inbound(const TransportInbox& inbox, uint64_t interface_id,
                                      base::Bytes packet);
// Hands one received frame (with its signal values) to the transport, waiting for room; false
// when the inbox is closed.
asio::awaitable<bool> deliver_inbound(const TransportInbox& inbox, rns::transport::InboundFrame frame);
// Hands the packets of one read to the transport in one operation; false when the inbox is closed.
asio::awaitable<bool> deliver_inbound_all(const TransportInbox& inbox, uint64_t interface_id,
                                          std::vector<base::ByteVec> packets);

// The packets of one read on their way to the transport, in buffers a reader keeps from read
// to read: a busy link then allocates nothing per read beyond the packets themselves.
class InboundBatch {
 public:
  explicit InboundBatch(uint64_t interface_id) : interface_id_(interface_id) {}

  // Where the deframer appends the packets of a read.
  std::vector<base::Bytes>& packets() { return packets_; }
  // Hands the non-empty packets to the transport in one operation, waiting for room, and
  // empties the batch; false when the inbox is closed. The batch must outlive the wait.
  asio::awaitable<bool> deliver(const TransportInbox& inbox);

 private:
  uint64_t interface_id_;
  std::vector<base::Bytes> packets_;
  std::vector<rns::transport::TransportCommand> commands_;
};

}  // namespace rns::iface
