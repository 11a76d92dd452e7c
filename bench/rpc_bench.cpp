// The local RPC: decoding a shared instance's path table answer of 10,000 rows with the
// dialect's own reader, against msgpack-c's unpack of the same bytes (which builds its object
// tree in a zone and copies no string). Throughput is the answer's size per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include <msgpack.hpp>

#include "rns-runtime/rpc/client.hpp"
#include "rns-runtime/rpc/dialect.hpp"
#include "rns-runtime/rpc/server.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/no_throw.hpp"

namespace {

using namespace rns::runtime;

constexpr size_t kPathRows = 10'000;

// Encoded once from a fixed seed, so both decoders get identical bytes and runs can be compared
// with each other.
const base::ByteVec& path_table_answer() {
  static const base::ByteVec bytes = [] {
    std::mt19937_64 rng(11);
    dict_answer::PathRows answer;
    for (size_t i = 0; i < kPathRows; ++i) {
      DictPathRow row;
      row.hash.resize(16);
      for (auto& b : row.hash) b = static_cast<uint8_t>(rng());
      // Only even rows carry a next hop, so the decoder meets both the present and the absent
      // case. Row 3, for example, has no `via`, interface "TCPInterface[peer 3]" and 3 hops, while
      // row 14 has a `via`, peer 6 and 2 hops.
      if (i % 2 == 0) row.via = row.hash;
      row.interface = "TCPInterface[peer " + std::to_string(i % 8) + "]";
      row.timestamp = 1.7e9 + static_cast<double>(i);
      row.expires = row.timestamp + 604800.0;
      row.hops = static_cast<uint8_t>(i % 12);
      answer.rows.push_back(std::move(row));
    }
    return *encode_dict_answer(answer);
  }();
  return bytes;
}

void BM_DecodePathTableAnswer(benchmark::State& state) {
  const auto& bytes = path_table_answer();
  // The decoder takes the request along with the bytes, and reads the answer as the reply to that
  // request.
  const RpcDictRequest sent = dict_request::GetPathTable{};
  for (auto _ : state) {
    auto answer = decode_dict_answer(sent, bytes);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePathTableAnswer)->Unit(benchmark::kMicrosecond);

// The library's side of the comparison: the objects are built but no row structure is filled from
// them.
void BM_MsgpackUnpackPathTableAnswer(benchmark::State& state) {
  const auto& bytes = path_table_answer();
  for (auto _ : state) {
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(handle.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MsgpackUnpackPathTableAnswer)->Unit(benchmark::kMicrosecond);

// ---- Whole queries over a real abstract Unix socket ----
// One query (connect, six-frame handshake, get link_count, answer) against the floor of the same
// socket kind: connect, one frame out, the same frame back.

const base::ByteVec kBenchKey(32, 0x5a);

// Runs the context on the calling thread until `task` has finished. The server coroutines live on
// the same context, so these `run_one` calls drive both ends of the connection. The handler refers
// to the local `result`, which holds because the function does not return before the handler has
// run.
template <typename T>
T run_bench_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { result.emplace(std::move(value)); });
  while (!result) io.run_one();
  return std::move(*result);
}

// Abstract socket names are not tied to a directory, so the process id keeps two runs at the same
// time from claiming one name, and `what` keeps the two benchmarks apart.
std::string bench_instance_name(const char* what) {
  return std::string("corvanta-rpc-bench-") + what + "-" + std::to_string(::getpid());
}

// Any request that decodes is answered with 0, whichever it is, so the handler adds little beyond
// one decode and one encode. A request that does not decode passes its error back to the server.
RpcRequestHandler link_count_handler() {
  return [](base::ByteVec payload) -> asio::awaitable<std::expected<base::ByteVec, RpcError>> {
    auto request = decode_dict_request(payload);
    if (!request) co_return std::unexpected(request.error());
    co_return encode_dict_answer(RpcDictAnswer{dict_answer::Integer{0}});
  };
}

// Server and client share one thread and one context, and each iteration opens a new connection,
// so connecting and the handshake are paid every time. The request is encoded once before the
// loop, but decoding the answer is timed.
void BM_RpcQueryLinkCount(benchmark::State& state) {
  asio::io_context io;
  ShutdownSignal shutdown;
  RpcEndpoint where;
  where.instance_name = bench_instance_name("query");
  auto acceptor = listen_unix_rpc(io.get_executor(), rpc_socket_name(where.instance_name));
  if (!acceptor) return state.SkipWithError(acceptor.error().message().c_str());
  RpcServerContext ctx{RpcKey(kBenchKey), link_count_handler(), shutdown};
  asio::co_spawn(io, serve_unix_rpc(std::move(*acceptor), std::move(ctx)), asio::detached);
  const RpcDictRequest request = dict_request::GetLinkCount{};
  const base::ByteVec payload = *encode_dict_request(request);
  for (auto _ : state) {
    auto answer = run_bench_task(io, rpc_exchange(where, kBenchKey, payload, RpcStepTimer{}));
    if (!answer) return state.SkipWithError(answer.error().message().c_str());
    benchmark::DoNotOptimize(decode_dict_answer(request, *answer));
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The server is told to stop, then `poll` runs whatever is ready without blocking, giving its
  // coroutine a chance to end before the context is destroyed.
  shutdown.trigger();
  io.poll();
}
BENCHMARK(BM_RpcQueryLinkCount)->Unit(benchmark::kMicrosecond);

// Serves one frame per connection. The stream belongs to this coroutine, so the connection closes
// when it returns, also after a failed read.
asio::awaitable<void> bench_echo_once(RpcStream stream) {
  auto frame = co_await read_frame(stream, kHandshakeReadLimit);
  if (frame) (void)co_await write_frame(stream, *frame);
}

// Every connection gets a detached coroutine of its own, so the loop goes straight back to
// accepting. It has no stop signal: it ends on an accept error or is dropped along with the
// context.
asio::awaitable<void> bench_echo_server(asio::local::stream_protocol::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(base::kNoThrow);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), bench_echo_once(RpcStream(std::move(socket))), asio::detached);
  }
}

// `payload` is only a view, so the caller's buffer has to outlive the coroutine; the benchmark
// keeps it and waits for the result. Success means that a frame came back, and its content is not
// compared.
asio::awaitable<bool> bench_echo_client(RpcEndpoint where, base::ByteSpan payload) {
  auto stream = co_await connect_rpc(where, RpcStepTimer{});
  if (!stream) co_return false;
  if (!co_await write_frame(*stream, payload)) co_return false;
  auto back = co_await read_frame(*stream, kHandshakeReadLimit);
  co_return back.has_value();
}

// Sends the same encoded request as the query benchmark, over the same connect call, so the
// difference between the two is the handshake and the handling of the request.
void BM_BareConnectAndEcho(benchmark::State& state) {
  asio::io_context io;
  RpcEndpoint where;
  where.instance_name = bench_instance_name("echo");
  auto acceptor = listen_unix_rpc(io.get_executor(), rpc_socket_name(where.instance_name));
  if (!acceptor) return state.SkipWithError(acceptor.error().message().c_str());
  asio::co_spawn(io, bench_echo_server(std::move(*acceptor)), asio::detached);
  const base::ByteVec payload = *encode_dict_request(RpcDictRequest{dict_request::GetLinkCount{}});
  for (auto _ : state) {
    if (!run_bench_task(io, bench_echo_client(where, payload))) return state.SkipWithError("echo failed");
  }
  // Same counter name as in the query benchmark, so the two rates share a column in the output.
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareConnectAndEcho)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
