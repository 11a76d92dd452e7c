/*
 * Implements both sides of the exchange. The publisher's handler turns a matching request into a
 * query to the local transport and returns a receiver at once; a separate coroutine fills it when
 * the manifest or the time limit comes. The subscriber loops over passes: it picks the due
 * sources, pulls them one after another and has the local transport apply each manifest. The map
 * of last applied times, owned by run_blackhole_subscriber, links the passes and decides which
 * sources are due.
 */
#include "rns-link-service/blackhole_exchange.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/local_query.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service {

namespace {

namespace bh_request = transport::request;
namespace bh_response = transport::response;

// Only a Data answer becomes a packet. A build error is logged; a time-out, a dropped reply
// channel or an answer of another kind gives the empty reply without a log line.
RequestReply bh_reply_of(const std::expected<transport::RpcResponse, base::ChannelError>& answer) {
  if (!answer) return RequestReply{};
  if (const auto* data = std::get_if<bh_response::Data>(&*answer)) {
    return RequestReply{RequestReply::Packet{data->bytes}};
  }
  if (const auto* error = std::get_if<bh_response::Error>(&*answer)) {
    BASE_LOG(warn, kBlackholeTarget, "blackhole manifest build failed", {"error", error->text});
  }
  return RequestReply{};
}

// Waits for the transport's manifest on a strand of its own, so the manager's task never does.
asio::awaitable<void> bh_answer_with_manifest(base::OneshotReceiver<transport::RpcResponse> reply,
                                              base::OneshotSender<RequestReply> answer, base::TimerSource& timers) {
  auto manifest = co_await reply.recv_for(kBlackholeManifestBuildLimit, timers);
  (void)answer.send(bh_reply_of(manifest));
}

// Returns a receiver whose empty reply is already sent, so a refused request is settled at once
// and its caller has nothing to wait for.
base::OneshotReceiver<RequestReply> bh_no_response() {
  auto [answer_tx, answer_rx] = base::oneshot<RequestReply>();
  (void)answer_tx.send(RequestReply{});
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(answer_rx);
}

std::string bh_hex(const base::Hash16& hash) { return base::to_hex(hash); }

// True when the wait ran out; false when the signal was (or already is) raised.
asio::awaitable<bool> bh_wait_unless_shutdown(const BlackholeSubscriber& s, base::MonoDuration duration) {
  if (s.shutdown.is_triggered()) co_return false;
  base::TimerSource& timers = s.timers.get();
  const base::MonoInstant deadline = timers.now() + duration;
  auto event = co_await base::select(base::at_deadline(timers, deadline), base::on_shutdown(s.shutdown));
  // Checks the signal again because the deadline and the shutdown can both be ready at once, and
  // shutdown must win.
  co_return event.index() == 0 && !s.shutdown.is_triggered();
}

// Clamped so that a clock before the epoch never yields a negative time.
double bh_wall_now(const base::Clock& clock) { return std::max(clock.now_timestamp(), 0.0); }

// The due sources in ascending byte order, each once.
std::vector<base::Hash16> bh_due_sources(const BlackholeSubscriber& s, const std::map<base::Hash16, double>& applied,
                                         double now) {
  std::vector<base::Hash16> due;
  for (const auto& source : s.sources) {
    auto it = applied.find(source);
    // A source never applied counts as applied at time 0. With an interval of 3600, one applied at
    // 10000 is not due at 13500 but is due at 13600.
    const double last = it == applied.end() ? 0.0 : it->second;
    if (now - last >= s.update_interval) due.push_back(source);
  }
  // The sort must come first, since std::unique removes only neighbouring duplicates: B, A, B
  // becomes A, B, B and then A, B.
  std::ranges::sort(due);
  due.erase(std::unique(due.begin(), due.end()), due.end());
  return due;
}

// Records the time only when the transport reports a count. After a rejection or no answer the map
// stays as it was, so the source is due again in the next pass.
asio::awaitable<void> bh_apply(const BlackholeSubscriber& s, const base::Hash16& source, base::ByteVec manifest,
                               std::map<base::Hash16, double>& applied) {
  transport::RpcRequest request = bh_request::ApplyBlackholeManifest{std::move(manifest), source};
  auto answer = co_await transport::query_local_transport(s.inbox, std::move(request), s.clock, s.timers.get());
  if (!answer) co_return;
  if (const auto* count = std::get_if<bh_response::IntResult>(&*answer)) {
    applied[source] = bh_wall_now(*s.clock);
    BASE_LOG(debug, kBlackholeTarget, "blackhole manifest applied", {"source", bh_hex(source)},
             {"applied", count->value});
  } else if (const auto* error = std::get_if<bh_response::Error>(&*answer)) {
    BASE_LOG(warn, kBlackholeTarget, "blackhole manifest rejected", {"source", bh_hex(source)},
             {"error", error->text});
  }
}

// The due list is fixed at the start of the pass and worked through in sequence. The shutdown
// signal is not looked at here but in the wait that follows.
asio::awaitable<void> bh_pull_pass(const BlackholeSubscriber& s, std::map<base::Hash16, double>& applied) {
  const std::vector<base::Hash16> due = bh_due_sources(s, applied, bh_wall_now(*s.clock));
  for (const base::Hash16& source : due) {
    auto pulled = co_await s.pull(source);
    if (!pulled) {
      BASE_LOG(debug, kBlackholeTarget, "blackhole manifest pull failed", {"source", bh_hex(source)},
               {"error", pulled.error().message()});
      // One unreachable source must not keep the others from being pulled.
      continue;
    }
    co_await bh_apply(s, source, std::move(*pulled), applied);
  }
}

}  // namespace

base::Hash16 blackhole_list_path_hash() {
  const std::string_view path = kBlackholeListPath;
  return crypto::truncated_hash(base::ByteSpan(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
}

DeferredRequestResponder blackhole_list_handler(BlackholeListHandlerContext context) {
  // Computed once and captured, so a request costs only a comparison.
  const base::Hash16 list_path = blackhole_list_path_hash();
  return [context = std::move(context), list_path](const Hash16&, const Hash16& path_hash, ByteSpan) {
    if (path_hash != list_path) return bh_no_response();
    auto [reply_tx, reply_rx] = base::oneshot<transport::RpcResponse>();
    transport::TransportCommand command =
        transport::cmd::Rpc{bh_request::BuildBlackholeManifest{context.publisher}, std::move(reply_tx)};
    // Does not wait for room in the inbox, because the handler runs in its caller's context and
    // must return promptly.
    if (!context.inbox.try_send(std::move(command))) return bh_no_response();
    auto [answer_tx, answer_rx] = base::oneshot<RequestReply>();
    // The coroutine owns both channel ends it needs, so it can run detached after the handler has
    // returned.
    asio::co_spawn(asio::make_strand(context.executor),
                   bh_answer_with_manifest(std::move(reply_rx), std::move(answer_tx), context.timers.get()),
                   asio::detached);
    return std::move(answer_rx);
  };
}

BlackholePull link_client_blackhole_pull(transport::TransportClient transport,
                                         std::shared_ptr<const identity::Identity> identity,
                                         base::TimerSource& timers, std::shared_ptr<const base::Clock> clock) {
  // The timers are captured by reference and must outlive the returned function; the other
  // captures are held by the function itself.
  return [transport = std::move(transport), identity = std::move(identity), &timers,
          clock = std::move(clock)](const base::Hash16& source) {
    // Built anew for each call, with a cloned identity, because the function is called many times
    // and its captures must stay intact.
    LinkClientContext context{transport, identity::clone_identity(*identity), timers, clock};
    LinkClientQuery query{source,     std::string(kBlackholeDestinationName), std::string(kBlackholeListPath), {},
                          kBlackholePullTimeout, kBlackholePullHops};
    return run_link_client(std::move(context), std::move(query));
  };
}

asio::awaitable<void> run_blackhole_subscriber(BlackholeSubscriber subscriber) {
  // Kept in memory only, so a restarted subscriber begins with no source marked as applied.
  std::map<base::Hash16, double> applied;  // source -> wall-clock time of its last applied manifest
  if (!co_await bh_wait_unless_shutdown(subscriber, kBlackholeSubscriberStartDelay)) co_return;
  for (;;) {
    co_await bh_pull_pass(subscriber, applied);
    if (!co_await bh_wait_unless_shutdown(subscriber, kBlackholePassPause)) co_return;
  }
}

}  // namespace rns::link_service
