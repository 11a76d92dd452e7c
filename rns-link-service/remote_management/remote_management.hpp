#pragma once
// Remote management: an allowed identity elsewhere reads this node's interface status and
// its path and rate tables over a link to "rnstransport.remote.management", with the
// request paths "/status" and "/path".
//
// Requests are answered through the link manager's deferred responder: each transport
// question waits at most 5 s on a strand of its own, so the manager never waits for the
// transport and a one-thread runtime cannot deadlock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service {

inline constexpr std::string_view kRemoteManagementTarget = "rns_runtime::remote_management";
inline constexpr std::string_view kRemoteManagementDestinationName = "rnstransport.remote.management";
inline constexpr std::string_view kRemoteManagementIdentityFile = "remote_management_identity";
inline constexpr std::string_view kStatusRequestPath = "/status";
inline constexpr std::string_view kPathRequestPath = "/path";
// How long one transport question of a request may wait for its answer.
inline constexpr base::MonoDuration kManagementQueryLimit = std::chrono::seconds(5);

// The first 16 bytes of the SHA-256 of a request path.
base::Hash16 request_path_hash(std::string_view path);

// What the handler reads; built once at start, never changed.
struct RemoteManagementContext {
  std::shared_ptr<LinkIdentities> identified_links;  // shared with the link manager
  std::vector<base::Hash16> allowed;                 // identity hashes, in configuration order
  transport::TransportInbox inbox;
  base::Hash16 status_path_hash = request_path_hash(kStatusRequestPath);
  base::Hash16 path_path_hash = request_path_hash(kPathRequestPath);
  std::reference_wrapper<base::TimerSource> timers = base::steady_timers();
};

// Puts Rpc on the inbox without waiting for room and waits up to 5 s for the reply; nothing
// when the inbox is full or closed, the reply is dropped or late. Await it on a strand.
asio::awaitable<std::optional<transport::RpcResponse>> ask_transport(const transport::TransportInbox& inbox,
                                                                     transport::RpcRequest request,
                                                                     base::TimerSource& timers);

// The answer to one request on a link of the destination, or nothing (refused, unknown path,
// no transport answer).
asio::awaitable<std::optional<base::ByteVec>> handle_management_request(
    std::shared_ptr<const RemoteManagementContext> context, base::Hash16 link_id, base::Hash16 path_hash,
    base::ByteVec data);

// The "/path" answer to `data`: ["table", filter?, max hops?] or ["rates", filter?].
asio::awaitable<std::optional<base::ByteVec>> answer_path_request(const transport::TransportInbox& inbox,
                                                                  base::TimerSource& timers, base::ByteSpan data);

// The destination's deferred responder: runs handle_management_request on a strand of
// `executor` and hands its result to the link manager.
DeferredRequestResponder management_responder(std::shared_ptr<const RemoteManagementContext> context,
                                              asio::any_io_executor executor);

}  // namespace rns::link_service
