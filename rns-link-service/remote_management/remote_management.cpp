/*
 * Answers management requests that arrive over links, by querying the transport and encoding its
 * reply. management_responder gives the link side a function that starts a coroutine per request
 * and returns a receiver at once. That coroutine checks the link's identified peer against the
 * allowed list, picks the status or path handler by path hash, and asks the transport through
 * ask_transport. An empty optional means no answer at every stage, and reaches the requester as a
 * reply without a packet. The identity map is shared and read under its mutex.
 */
#include "rns-link-service/remote_management/remote_management.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/probe.hpp"
#include "rns-link-service/remote_management/report.hpp"
#include "rns-link-service/remote_management/value.hpp"

namespace rns::link_service {

namespace {

namespace rm_request = transport::request;
namespace rm_response = transport::response;

// Returns a copy, so the lock is released before the caller goes on to await anything. Nothing is
// returned for a link whose peer has not identified itself.
std::optional<base::Hash16> rm_identity_of(const RemoteManagementContext& context, const base::Hash16& link_id) {
  std::lock_guard lock(context.identified_links->mutex);
  auto it = context.identified_links->by_link.find(link_id);
  if (it == context.identified_links->by_link.end()) return std::nullopt;
  return it->second;
}

// The array `data` decodes to, or nothing.
std::optional<std::vector<RequestValue>> rm_request_array(base::ByteSpan data) {
  auto value = read_request_value(data);
  if (!value) return std::nullopt;
  auto* array = std::get_if<std::vector<RequestValue>>(&value->value);
  if (!array) return std::nullopt;
  return std::move(*array);
}

// True only for an array whose first element is the boolean true. Undecodable data, an empty array
// or a first element of another type counts as false, and the status is then sent without a link
// count.
bool rm_wants_link_count(base::ByteSpan data) {
  auto array = rm_request_array(data);
  if (!array || array->empty()) return false;
  const bool* flag = std::get_if<bool>(&array->front().value);
  return flag && *flag;
}

// A text or byte string of exactly 16 bytes.
std::optional<base::Hash16> rm_destination_filter(const RequestValue& value) {
  // Stays empty for values of other types, which then fail the length check like a string of 15 or
  // 17 bytes.
  base::ByteSpan bytes;
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    bytes = base::ByteSpan(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  } else if (const auto* bin = std::get_if<base::ByteVec>(&value.value)) {
    bytes = *bin;
  }
  if (bytes.size() != 16) return std::nullopt;
  base::Hash16 hash;
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

// A non-negative integer; a limit of 255 or more cannot exclude an 8-bit hop count.
std::optional<uint8_t> rm_hop_limit(const RequestValue& value) {
  const auto* limit = std::get_if<uint64_t>(&value.value);
  // Checked before the cast, which would wrap: 300 would become 44 and cut off valid rows. 254 is
  // the highest limit that is kept.
  if (!limit || *limit >= 255) return std::nullopt;
  return static_cast<uint8_t>(*limit);
}

asio::awaitable<std::optional<base::ByteVec>> rm_answer_status(const RemoteManagementContext& context,
                                                               base::ByteSpan data) {
  const bool wants_link_count = rm_wants_link_count(data);
  auto stats = co_await ask_transport(context.inbox, rm_request::GetInterfaceStats{}, context.timers.get());
  // Null both when no reply came and when the reply is of another type. It points into stats,
  // which must stay alive until the rows are moved out below.
  auto* rows = stats ? std::get_if<rm_response::InterfaceStats>(&*stats) : nullptr;
  if (!rows) co_return std::nullopt;
  std::optional<uint64_t> link_count;
  if (wants_link_count) {
    auto count = co_await ask_transport(context.inbox, rm_request::GetLinkCount{}, context.timers.get());
    // A missing reply drops the whole status answer, whereas a reply of another type only leaves
    // the count out.
    if (!count) co_return std::nullopt;
    if (const auto* n = std::get_if<rm_response::IntResult>(&*count)) {
      // A negative count becomes 0; cast directly, -1 would turn into 18446744073709551615.
      link_count = n->value > 0 ? static_cast<uint64_t>(n->value) : 0;
    }
  }
  const StatusReport report = build_status_report(std::move(rows->rows));
  co_return encode_status_answer(report, link_count);
}

template <typename Row>
std::vector<Row> rm_filtered(std::vector<Row> rows, const std::optional<base::Hash16>& destination) {
  // Without a destination the rows pass through unchanged; with one, only rows of exactly that
  // hash remain, possibly none.
  if (destination) std::erase_if(rows, [&](const Row& row) { return row.hash != *destination; });
  return rows;
}

asio::awaitable<std::optional<base::ByteVec>> rm_answer_table(const transport::TransportInbox& inbox,
                                                              base::TimerSource& timers,
                                                              std::optional<base::Hash16> destination,
                                                              std::optional<uint8_t> max_hops) {
  auto answer = co_await ask_transport(inbox, rm_request::GetPathTable{}, timers);
  auto* table = answer ? std::get_if<rm_response::PathTable>(&*answer) : nullptr;
  if (!table) co_return std::nullopt;
  auto rows = rm_filtered(std::move(table->rows), destination);
  // The limit is inclusive: with 2, rows of 2 hops stay and rows of 3 go.
  if (max_hops) std::erase_if(rows, [&](const auto& row) { return row.hops > *max_hops; });
  co_return encode_path_rows(rows);
}

asio::awaitable<std::optional<base::ByteVec>> rm_answer_rates(const transport::TransportInbox& inbox,
                                                              base::TimerSource& timers,
                                                              std::optional<base::Hash16> destination) {
  auto answer = co_await ask_transport(inbox, rm_request::GetRateTable{}, timers);
  auto* table = answer ? std::get_if<rm_response::RateTable>(&*answer) : nullptr;
  if (!table) co_return std::nullopt;
  co_return encode_rate_rows(rm_filtered(std::move(table->rows), destination));
}

// Sends a reply even when there is no answer, with its packet left unset, so the receiver is not
// left waiting. The result of the send is ignored, as the receiver may already be gone.
asio::awaitable<void> rm_answer_later(std::shared_ptr<const RemoteManagementContext> context, base::Hash16 link_id,
                                      base::Hash16 path_hash, base::ByteVec data,
                                      base::OneshotSender<RequestReply> reply) {
  auto answer = co_await handle_management_request(std::move(context), link_id, path_hash, std::move(data));
  RequestReply out;
  if (answer) out.reply = RequestReply::Packet{std::move(*answer)};
  (void)reply.send(std::move(out));
}

}  // namespace

base::Hash16 request_path_hash(std::string_view path) {
  return crypto::truncated_hash(base::ByteSpan(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
}

// Sends one query and waits for its reply, for at most kManagementQueryLimit. The inbox is tried
// without waiting, so a full or closed one gives nothing at once, just as a late or lost reply
// does. The references must outlive the coroutine, which holds when the caller awaits it directly.
asio::awaitable<std::optional<transport::RpcResponse>> ask_transport(const transport::TransportInbox& inbox,
                                                                     transport::RpcRequest request,
                                                                     base::TimerSource& timers) {
  auto [reply_tx, reply_rx] = base::oneshot<transport::RpcResponse>();
  transport::TransportCommand command = transport::cmd::Rpc{std::move(request), std::move(reply_tx)};
  if (!inbox.try_send(std::move(command))) co_return std::nullopt;
  auto reply = co_await reply_rx.recv_for(kManagementQueryLimit, timers);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

asio::awaitable<std::optional<base::ByteVec>> handle_management_request(
    std::shared_ptr<const RemoteManagementContext> context, base::Hash16 link_id, base::Hash16 path_hash,
    base::ByteVec data) {
  // The order matters: identity first, then permission, then the path. A peer that is not allowed
  // thus gets no query sent to the transport and cannot tell known paths from unknown ones.
  const auto peer = rm_identity_of(*context, link_id);
  if (!peer) {
    BASE_LOG(debug, kRemoteManagementTarget, "remote management: request before identification — dropping",
             {"link_id", hex_of(link_id)});
    co_return std::nullopt;
  }
  // An empty allowed list rejects every peer.
  if (std::ranges::find(context->allowed, *peer) == context->allowed.end()) {
    BASE_LOG(warn, kRemoteManagementTarget, "remote management: peer not in allowed list — rejecting",
             {"link_id", hex_of(link_id)}, {"peer", hex_of(*peer)});
    co_return std::nullopt;
  }
  // The handlers see data as a span into this coroutine's frame, which stays valid because they
  // are awaited here.
  if (path_hash == context->status_path_hash) co_return co_await rm_answer_status(*context, data);
  if (path_hash == context->path_path_hash) {
    co_return co_await answer_path_request(context->inbox, context->timers.get(), data);
  }
  BASE_LOG(debug, kRemoteManagementTarget, "remote management: unknown request path — dropping",
           {"link_id", hex_of(link_id)}, {"path_hash", hex_of(path_hash)});
  co_return std::nullopt;
}

// Reads an array of command, destination and hop limit, the last two optional: ["table", hash, 2]
// asks for paths to hash of at most 2 hops. "rates" ignores the third element, and other commands
// get no answer.
asio::awaitable<std::optional<base::ByteVec>> answer_path_request(const transport::TransportInbox& inbox,
                                                                  base::TimerSource& timers, base::ByteSpan data) {
  auto array = rm_request_array(data);
  if (!array || array->empty()) co_return std::nullopt;
  const auto* command = std::get_if<std::string>(&array->front().value);
  if (!command) co_return std::nullopt;
  // A filter that is not 16 bytes long reads as no filter, so the answer then covers all
  // destinations.
  const auto destination = array->size() > 1 ? rm_destination_filter((*array)[1]) : std::nullopt;
  if (*command == "table") {
    const auto max_hops = array->size() > 2 ? rm_hop_limit((*array)[2]) : std::nullopt;
    co_return co_await rm_answer_table(inbox, timers, destination, max_hops);
  }
  if (*command == "rates") co_return co_await rm_answer_rates(inbox, timers, destination);
  co_return std::nullopt;
}

// The returned function does not block: it starts the work and hands back the receiving end. Each
// request runs on its own strand, so its steps do not overlap even on an executor with several
// threads, while separate requests may run side by side.
DeferredRequestResponder management_responder(std::shared_ptr<const RemoteManagementContext> context,
                                              asio::any_io_executor executor) {
  return [context = std::move(context), executor = std::move(executor)](
             const Hash16& link_id, const Hash16& path_hash, ByteSpan data) {
    auto [reply_tx, reply_rx] = base::oneshot<RequestReply>();
    // The coroutine can outlast this call, and the span does not own its bytes, so it gets its own
    // copy.
    base::ByteVec copy(data.begin(), data.end());
    asio::co_spawn(asio::make_strand(executor),
                   rm_answer_later(context, link_id, path_hash, std::move(copy), std::move(reply_tx)),
                   asio::detached);
    // The move is needed because a structured binding is not moved implicitly on return.
    return std::move(reply_rx);
  };
}

}  // namespace rns::link_service
