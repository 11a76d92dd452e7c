/*
 * Runs the node's test behaviour on one event loop: it logs announces heard, and announces its own
 * destination at start, on a typed line or when the transport requests it. Two helper tasks run
 * beside the loop, one waiting for a wanted path and one turning standard input into lines. The
 * destination is registered before its first announce and shared read-only with the path task;
 * leaving the loop aborts both helpers.
 */
#include "node/test_destination.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/no_throw.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-runtime/instance_identities.hpp"

namespace corvanta::node {

namespace {

constexpr std::string_view kTarget = "corvanta_node";
constexpr auto kPathRetry = std::chrono::seconds(1);

struct TestDestination {
  rns::identity::Identity identity;
  std::string name;
  base::Hash16 hash{};
};

void announce(const rns::transport::TransportClient& client, const TestDestination& destination) {
  rns::runtime::announce_named_destination(client.inbox(), destination.identity, destination.name);
  BASE_LOG(info, kTarget, "test destination announced", {"dest", base::to_hex(destination.hash)},
           {"name", destination.name});
}

// Asks for the path until it is known; then announces our own destination, since the network
// that answered can now hear it.
asio::awaitable<void> find_path(rns::transport::TransportClient client, base::Hash16 wanted,
                                std::shared_ptr<const TestDestination> own) {
  for (;;) {
    // Each wait is bounded by kPathRetry, and anything but a known path or a closed client leads
    // to another request.
    auto known = co_await client.await_path(wanted, kPathRetry);
    if (!known && known.error().is_closed()) co_return;
    if (known && *known) break;
  }
  BASE_LOG(info, kTarget, "path found", {"dest", base::to_hex(wanted)});
  // own is null when only a path was asked for, so then nothing is announced.
  if (own) announce(client, *own);
}

// Hands on each line read from standard input until it ends.
asio::awaitable<void> read_input_lines(base::Sender<std::string> lines) {
  // The descriptor object closes what it owns, so it gets a duplicate and the process keeps its
  // standard input open.
  const int fd = ::dup(STDIN_FILENO);
  if (fd < 0) co_return;
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, fd);
  asio::streambuf buffer;
  for (;;) {
    auto [error, length] = co_await asio::async_read_until(input, buffer, '\n', base::kNoThrow);
    if (error) co_return;
    const auto begin = asio::buffers_begin(buffer.data());
    // length counts the newline: "announce\n" gives 9, so 8 characters are copied. The buffer may
    // already hold later lines, so only length bytes are consumed and the rest serves the next
    // read.
    std::string line(begin, begin + static_cast<std::ptrdiff_t>(length - 1));
    buffer.consume(length);
    // Waits while the channel is full, which holds back further reading; a failed send means the
    // receiver is gone.
    auto sent = co_await lines.send(std::move(line));
    if (!sent) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_test_destination(rns::transport::TransportClient client, TestDestinationOptions options,
                                           base::ShutdownSignal shutdown) {
  // Subscribing comes before registering or asking for a path, so announces that those steps bring
  // about can be logged.
  auto heard = co_await client.subscribe_announces(std::nullopt, true);
  if (!heard) co_return;
  // This sender stays in the frame, so without a registered destination the receive below just
  // waits instead of reporting a closed channel and ending the loop.
  auto [events_tx, events_rx] = base::channel<rns::transport::DestinationEvent>(64);
  std::shared_ptr<const TestDestination> own;
  if (options.announce_name) {
    auto identity = rns::identity::identity_generate();
    // The hash is taken here because the identity is moved away in the next statement.
    const auto hash = rns::identity::destination_hash(*options.announce_name, identity.hash());
    own = std::make_shared<const TestDestination>(TestDestination{std::move(identity), *options.announce_name, hash});
    // Registration precedes the first announce, so a request that follows it already has a channel
    // to arrive on.
    co_await client.register_destination(own->name, own->hash, events_tx);
    if (!options.announce_on_input) announce(client, *own);
  }
  base::TaskHandle finder;
  if (options.wanted_path)
    finder = base::spawn(co_await asio::this_coro::executor, find_path(client, *options.wanted_path, own), "path finder");
  auto [lines_tx, lines_rx] = base::channel<std::string>(16);
  base::TaskHandle reader;
  if (options.announce_on_input)
    reader = base::spawn(co_await asio::this_coro::executor, read_input_lines(std::move(lines_tx)), "input reader");
  for (;;) {
    // The event's index follows argument order: 0 is an announce heard, 1 a destination event, 2
    // shutdown, 3 an input line.
    auto event = co_await base::select(base::recv_from(*heard), base::recv_from(events_rx), base::on_shutdown(shutdown),
                                       base::recv_from(lines_rx));
    if (event.index() == 2) break;
    if (event.index() == 3) {
      auto& line = std::get<3>(event);
      if (!line) continue;
      if (own && *line == "announce") announce(client, *own);
      continue;
    }
    if (event.index() == 0) {
      auto& announce_heard = std::get<0>(event);
      // An empty result means the subscription has closed, which ends the run just as shutdown
      // does.
      if (!announce_heard) break;
      BASE_LOG(info, kTarget, "announce received", {"dest", base::to_hex(announce_heard->destination_hash)},
               {"hops", announce_heard->hops}, {"path_response", announce_heard->is_path_response});
      continue;
    }
    auto& destination_event = std::get<1>(event);
    if (!destination_event) break;
    // Other destination events are ignored.
    if (own && std::holds_alternative<rns::transport::AnnounceRequested>(*destination_event)) announce(client, *own);
  }
  // The path task may still be retrying and the reader still waiting for input, so neither can be
  // relied on to finish by itself.
  finder.abort();
  reader.abort();
}

}  // namespace corvanta::node
