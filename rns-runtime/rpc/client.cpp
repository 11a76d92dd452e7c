/*
 * Asks one question of another program's shared instance over a fresh connection.
 * ask_shared_instance encodes the request, has rpc_exchange carry the bytes, and decodes the reply
 * against that same request, since the payload does not tell which answer it is. rpc_exchange
 * connects, shakes hands, writes and reads in that order and returns at the first step that fails.
 * The timer's limit applies to each step anew, not to the exchange as a whole.
 */
#include "rns-runtime/rpc/client.hpp"

#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/no_throw.hpp"
#include "rns-runtime/rpc/dialect_convert.hpp"
#include "rns-runtime/rpc/handshake.hpp"

namespace rns::runtime {

namespace {

template <typename Socket, typename Endpoint>
asio::awaitable<std::expected<RpcStream, RpcError>> rpc_connect_socket_within(Endpoint endpoint, RpcStepTimer timer) {
  using namespace asio::experimental::awaitable_operators;
  Socket socket(co_await asio::this_coro::executor);
  // The error comes back as a value, so a refused connect wins the race below at once. The ||
  // operator waits for a success, so a thrown error would leave it waiting for the sleep.
  auto connect = socket.async_connect(endpoint, base::kNoThrow);
  auto expiry = timer.timers->sleep_for(timer.limit);
  auto outcome = co_await (std::move(connect) || std::move(expiry));
  if (outcome.index() == 1) co_return std::unexpected(RpcError::io("connect timeout"));
  const auto [error] = std::get<0>(outcome);
  if (error) co_return std::unexpected(RpcError::io(error.message()));
  co_return RpcStream(std::move(socket));
}

}  // namespace

asio::awaitable<std::expected<RpcStream, RpcError>> connect_rpc(const RpcEndpoint& where, RpcStepTimer timer) {
  if (where.type == SharedInstanceType::Unix) {
    // Kept as a local because the view passed on the next line points into it.
    const std::string name = rpc_socket_name(where.instance_name);
    auto endpoint = abstract_endpoint(std::string_view(name).substr(1));
    if (!endpoint) co_return std::unexpected(endpoint.error());
    co_return co_await rpc_connect_socket_within<asio::local::stream_protocol::socket>(*endpoint, timer);
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), where.control_port);
  co_return co_await rpc_connect_socket_within<asio::ip::tcp::socket>(endpoint, timer);
}

// `key` and `request` are only viewed, so their bytes must outlive the whole coroutine.
asio::awaitable<std::expected<base::ByteVec, RpcError>> rpc_exchange(RpcEndpoint where, base::ByteSpan key,
                                                                    base::ByteSpan request, RpcStepTimer timer) {
  auto stream = co_await connect_rpc(where, timer);
  if (!stream) co_return std::unexpected(stream.error());
  auto greeted = co_await run_client_handshake(*stream, key, timer);
  if (!greeted) co_return std::unexpected(greeted.error());
  auto sent = co_await write_frame_within(*stream, request, timer, "request write timeout");
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await read_frame_within(*stream, kAnswerReadLimit, timer, "response read timeout");
  stream->close();
  co_return answer;
}

asio::awaitable<std::expected<transport::RpcResponse, RpcError>> ask_shared_instance(
    RpcEndpoint where, base::ByteSpan key, RpcDictRequest request, std::shared_ptr<const base::Clock> clock,
    RpcStepTimer timer) {
  auto payload = encode_dict_request(request);
  if (!payload) co_return std::unexpected(payload.error());
  auto answer_bytes = co_await rpc_exchange(std::move(where), key, *payload, timer);
  if (!answer_bytes) co_return std::unexpected(answer_bytes.error());
  auto answer = decode_dict_answer(request, *answer_bytes);
  if (!answer) co_return std::unexpected(answer.error());
  // The clock is read once the answer is here, so the time spent on the exchange is already
  // counted.
  co_return to_rpc_response(std::move(*answer), clock->now_timestamp());
}

}  // namespace rns::runtime
