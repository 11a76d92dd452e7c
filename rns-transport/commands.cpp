/*
 * Turns a TransportCommand into its printable name by using the variant's index as the position in
 * a fixed table.
 */
#include "rns-transport/commands.hpp"

#include <array>

namespace rns::transport {

namespace {

// In the variant's declaration order.
constexpr std::array<std::string_view, 27> kCommandNames = {
    "Inbound",
    "Outbound",
    "OutboundAttached",
    "Tick",
    "Rpc",
    "RegisterDestination",
    "DeregisterDestination",
    "RegisterAnnounceHandler",
    "DeregisterAnnounceHandler",
    "CacheRequest",
    "RequestPath",
    "RegisterInterface",
    "DeregisterInterface",
    "SetStoragePaths",
    "SetTransportEnabled",
    "SetTransportIdentity",
    "SetBlackholeSources",
    "SharedConnectionLost",
    "SharedConnectionRestored",
    "SynthesizeTunnel",
    "RegisterReceipt",
    "RegisterLink",
    "ActivateLink",
    "AwaitPath",
    "CachedAnnounceLoaded",
    "RoutingStateLoaded",
    "Shutdown",
};
// Only the length is checked: names listed in another order than the variant's alternatives would
// still compile and label commands wrongly.
static_assert(kCommandNames.size() == std::variant_size_v<TransportCommand>);

}  // namespace

// The view points at a string literal, so it outlives the command.
std::string_view command_name(const TransportCommand& command) { return kCommandNames[command.index()]; }

}  // namespace rns::transport
