/*
 * Listens for local RPC clients on TCP or Unix sockets and serves each accepted connection in a
 * task of its own. The run functions open the listener and hand it to a shared accept loop, which
 * watches for new sockets and the shutdown signal together and limits how many connections are
 * active. Each connection task performs the handshake, reads one request, passes it to the handler
 * and writes back the answer. Failures inside a connection end that connection and are logged at
 * debug level; the loop goes on.
 */
#include "rns-runtime/rpc/server.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/no_throw.hpp"
#include "base/sync/task.hpp"

namespace rns::runtime {

namespace {

// The log texts of one kind of server.
struct RpcServerTexts {
  const char* shutting_down;
  const char* accept_error;
  const char* client_error;
};

const RpcServerTexts kTcpRpcTexts{"RPC server shutting down", "RPC accept error: ", "RPC client error: "};
const RpcServerTexts kUnixRpcTexts{"Unix RPC server shutting down", "Unix RPC accept error: ",
                                   "Unix RPC client error: "};

// The peer may already have gone, in which case the endpoint lookup reports an error; the line
// then shows "unknown" instead of throwing.
void rpc_log_accepted(const asio::ip::tcp::socket& socket) {
  asio::error_code error;
  const auto peer = socket.remote_endpoint(error);
  const std::string shown = error ? "unknown" : peer.address().to_string() + ":" + std::to_string(peer.port());
  BASE_LOG(debug, kRpcServerTarget, "RPC connection from " + shown);
}

void rpc_log_accepted(const asio::local::stream_protocol::socket&) {
  BASE_LOG(debug, kRpcServerTarget, "Unix RPC connection accepted");
}

// Counts a connection from its acceptance to the end of its task.
class RpcConnectionSlot {
 public:
  // Shares ownership of the counter, because connection tasks can outlive the accept loop that
  // made it.
  explicit RpcConnectionSlot(std::shared_ptr<std::atomic<size_t>> active) : active_(std::move(active)) { ++*active_; }
  // The move empties the source, whose destructor then skips the decrement; a connection is
  // counted down once however often its slot is moved.
  RpcConnectionSlot(RpcConnectionSlot&& other) noexcept : active_(std::move(other.active_)) {}
  RpcConnectionSlot(const RpcConnectionSlot&) = delete;
  RpcConnectionSlot& operator=(const RpcConnectionSlot&) = delete;
  RpcConnectionSlot& operator=(RpcConnectionSlot&&) = delete;
  ~RpcConnectionSlot() {
    if (active_) --*active_;
  }

 private:
  std::shared_ptr<std::atomic<size_t>> active_;
};

// The slot is unused in the body but must stay a parameter: it lives in the coroutine frame and
// frees its place when the task ends. `texts` is a pointer to one of the static tables above,
// which outlive every task.
asio::awaitable<void> run_rpc_connection(RpcStream stream, RpcKey key, RpcRequestHandler handler, RpcStepTimer timer,
                                         RpcConnectionSlot slot, const RpcServerTexts* texts) {
  (void)slot;
  auto served = co_await serve_rpc_connection(std::move(stream), std::move(key), std::move(handler), timer);
  if (!served) BASE_LOG(debug, kRpcServerTarget, texts->client_error + served.error().message());
}

template <typename Acceptor>
asio::awaitable<void> rpc_accept_loop(Acceptor acceptor, RpcServerContext ctx, const RpcServerTexts& texts) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto active = std::make_shared<std::atomic<size_t>>(0);
  for (;;) {
    // Accept errors come back as a value, so they count as a finished accept in the race below
    // rather than as an exception.
    auto accept = acceptor.async_accept(base::kNoThrow);
    auto stop = ctx.shutdown.wait();
    // The first to finish cancels the other; index 0 is the accept, index 1 the stop.
    auto event = co_await (std::move(accept) || std::move(stop));
    if (event.index() == 1) {
      BASE_LOG(info, kRpcServerTarget, texts.shutting_down);
      asio::error_code ignored;
      acceptor.close(ignored);
      // Ends the loop alone; connection tasks already spawned run on by themselves.
      co_return;
    }
    auto [error, socket] = std::move(std::get<0>(event));
    if (error) {
      BASE_LOG(warn, kRpcServerTarget, texts.accept_error + error.message());
      // A lasting error (no descriptors left) must not turn the loop into a spin.
      co_await ctx.timers->sleep_for(kRpcAcceptErrorPause);
      continue;
    }
    // With a limit of 64, the 64th connection finds 63 active and is served; the next finds 64 and
    // is refused.
    if (active->load() >= ctx.max_connections) {
      BASE_LOG(warn, kRpcServerTarget, "RPC connection refused: too many connections",
               {"limit", std::to_string(ctx.max_connections)});
      continue;  // the socket closes as it goes
    }
    rpc_log_accepted(socket);
    // Counted before the task is spawned, so the next round of the loop sees this connection even
    // if its task has not started yet.
    RpcConnectionSlot slot(active);
    base::spawn(executor,
                run_rpc_connection(RpcStream(std::move(socket)), ctx.key, ctx.handler, RpcStepTimer{ctx.timers},
                                   std::move(slot), &texts),
                "rpc connection");
  }
}

}  // namespace

// Each step runs only if the one before it succeeded, so `error` holds the first failure.
std::expected<asio::ip::tcp::acceptor, RpcError> listen_tcp_rpc(const asio::any_io_executor& executor, uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Set before bind, where it takes effect: a restarted server can then bind its port while old
  // connections are still in TIME_WAIT.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(RpcError::io(error.message()));
  // Read back from the socket, because with port 0 the system chooses the number.
  const uint16_t bound = acceptor.local_endpoint().port();
  BASE_LOG(info, kRpcServerTarget, "RPC server listening on 127.0.0.1:" + std::to_string(bound));
  return acceptor;
}

std::expected<asio::local::stream_protocol::acceptor, RpcError> listen_unix_rpc(const asio::any_io_executor& executor,
                                                                               std::string_view socket_name) {
  // Drops the leading byte without looking at it. An empty name is passed on as it is, since
  // substr(1) on an empty view would throw.
  const std::string_view name = socket_name.empty() ? socket_name : socket_name.substr(1);
  auto endpoint = abstract_endpoint(name);
  if (!endpoint) return std::unexpected(endpoint.error());
  asio::local::stream_protocol::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.open(endpoint->protocol(), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(RpcError::io(error.message()));
  BASE_LOG(info, kRpcServerTarget, "RPC server listening on " + abstract_name_for_log(name));
  return acceptor;
}

asio::awaitable<void> serve_tcp_rpc(asio::ip::tcp::acceptor acceptor, RpcServerContext ctx) {
  co_await rpc_accept_loop(std::move(acceptor), std::move(ctx), kTcpRpcTexts);
}

asio::awaitable<void> serve_unix_rpc(asio::local::stream_protocol::acceptor acceptor, RpcServerContext ctx) {
  co_await rpc_accept_loop(std::move(acceptor), std::move(ctx), kUnixRpcTexts);
}

asio::awaitable<std::expected<void, RpcError>> run_tcp_rpc_server(uint16_t port, RpcServerContext ctx) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Listening is done before the loop starts, so a failure to bind reaches the caller; once the
  // loop runs, the result is success.
  auto acceptor = listen_tcp_rpc(executor, port);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  co_await serve_tcp_rpc(std::move(*acceptor), std::move(ctx));
  co_return std::expected<void, RpcError>{};
}

asio::awaitable<std::expected<void, RpcError>> run_unix_rpc_server(std::string socket_name, RpcServerContext ctx) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto acceptor = listen_unix_rpc(executor, socket_name);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  co_await serve_unix_rpc(std::move(*acceptor), std::move(ctx));
  co_return std::expected<void, RpcError>{};
}

// Owns the stream, key and handler in its frame. The handshake borrows the key's bytes as a span,
// and the handler must stay alive while the awaitable it returned is running.
asio::awaitable<std::expected<void, RpcError>> serve_rpc_connection(RpcStream stream, RpcKey key,
                                                                   RpcRequestHandler handler, RpcStepTimer timer) {
  auto greeted = co_await run_server_handshake(stream, key.bytes(), timer);
  // Nothing is read as a request until the handshake has succeeded.
  if (!greeted) co_return std::unexpected(greeted.error());
  auto request = co_await read_frame_within(stream, kRequestReadLimit, timer, "request read timeout");
  if (!request) co_return std::unexpected(request.error());
  auto pending = handler(std::move(*request));
  auto answer = co_await std::move(pending);
  // The handler's error goes to the caller and not to the client, which gets no answer frame.
  if (!answer) co_return std::unexpected(answer.error());
  auto written = co_await write_frame_within(stream, *answer, timer, "response write timeout");
  // Closed whether or not the write succeeded; `written` carries that outcome to the caller.
  stream.close();
  co_return written;
}

}  // namespace rns::runtime
