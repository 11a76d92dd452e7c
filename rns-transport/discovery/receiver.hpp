#pragma once
// The discovery receiver: checks discovery announces handed over by the transport and keeps
// every accepted interface as one MessagePack file in the discovered-interface store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/discovery/format.hpp"
#include "rns-transport/discovery/stamp_provider.hpp"

namespace rns::transport::discovery {

inline constexpr size_t kReceiverChannelCapacity = 128;
inline constexpr size_t kSinkChannelCapacity = 128;

struct DiscoveryReceiverConfig {
  // Only announces from these network ids are accepted; absent accepts all.
  std::optional<std::vector<Hash16>> allowed_sources;
  std::shared_ptr<const StampProvider> stamp_provider;
  std::filesystem::path store_dir;
  // Opens encrypted payloads.
  std::shared_ptr<const rns::identity::Identity> network_identity;
  // Receives every accepted record without waiting.
  std::optional<base::Sender<DiscoveredInterface>> sink;
  uint8_t required_value = 14;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

enum class DiscoveryRejectReason : uint8_t {
  MissingAppData = 0,
  Malformed = 1,
  EncryptedWithoutKey = 2,
  DecryptFailed = 3,
  StampInvalid = 4,
  DecodeFailed = 5,
  UnauthorizedSource = 6,
  StorageFailed = 7,
};
const char* reject_reason_name(DiscoveryRejectReason reason);

struct DiscoveryStoreError {
  enum class Kind { Io, Decode, Encode, Shape };
  Kind kind;
  std::string text;  // empty for Shape

  // Variant name and text, e.g. Io("No such file or directory").
  std::string debug() const;
  std::string message() const;
};

// Checks one announce and stores the interface it advertises; nothing or the reject reason.
std::expected<void, DiscoveryRejectReason> process_discovery_announce(const DiscoveryReceiverConfig& config,
                                                                      const ReceivedAnnounce& announce);

// Starts the receiver task on `executor`; returns its handle and the sender to register
// with the transport as the announce handler of kDiscoveryAspect. The task ends when every
// sender is gone.
std::pair<base::TaskHandle, base::Sender<ReceivedAnnounce>> run_discovery_receiver(
    const asio::any_io_executor& executor, DiscoveryReceiverConfig config);

// The record stored at `path`, freshness Unrated.
std::expected<DiscoveredInterface, DiscoveryStoreError> read_discovered_interface_file(
    const std::filesystem::path& path);

// The MessagePack map a store file holds for `record`.
ByteVec encode_discovered_interface(const DiscoveredInterface& record);

// The stored records that are readable, allowed and at most a week old, rated by freshness
// and sorted best first. Files failing those checks are deleted.
std::expected<std::vector<DiscoveredInterface>, base::IoError> load_discovered_interfaces(
    const std::filesystem::path& store_dir, const std::optional<std::vector<Hash16>>& allowed_sources,
    const base::Clock& clock = base::system_clock());

}  // namespace rns::transport::discovery
