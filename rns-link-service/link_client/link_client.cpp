#include "rns-link-service/link_client/link_client.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/sync/channel.hpp"
#include "base/sync/select.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_client/session.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service {

namespace {

using Kind = LinkClientError::Kind;
using Outcome = std::expected<base::ByteVec, LinkClientError>;

// A value, or why none came before the deadline.
template <typename T>
struct LinkClientWait {
  std::optional<T> value;
  bool timed_out = false;  // else, without a value, the channel closed
};

template <typename T>
asio::awaitable<LinkClientWait<T>> link_client_next(base::Receiver<T>& rx, base::TimerSource& timers,
                                                    base::MonoInstant deadline) {
  auto event = co_await base::select(base::recv_from(rx), base::at_deadline(timers, deadline));
  if (event.index() == 1) co_return LinkClientWait<T>{std::nullopt, true};
  co_return LinkClientWait<T>{std::move(std::get<0>(event)), false};
}

std::unexpected<LinkClientError> link_client_error(Kind kind, std::string_view detail = {}) {
  return std::unexpected(LinkClientError::of(kind, std::string(detail)));
}

// What one query holds in the transport. The destructor gives it all back without waiting, so
// that an aborted caller leaves nothing behind either.
struct LinkClientRun {
  LinkClientRun(LinkClientContext& context, LinkClientQuery& query)
      : context(context), query(query), deadline(context.timers.get().now() + query.timeout) {}
  LinkClientRun(const LinkClientRun&) = delete;
  LinkClientRun& operator=(const LinkClientRun&) = delete;
  ~LinkClientRun() { release(); }

  base::TimerSource& timers() const { return context.timers.get(); }
  const transport::TransportClient& transport() const { return context.transport; }

  // The link's packets go on the interface the proof came in on once it is known: that is
  // the interface of the link's path, and the transport has no path of its own for a link id.
  transport::TransportCommand link_command(base::ByteVec raw) const {
    transport::OutboundPacket packet{base::Bytes(std::move(raw)), session->link_id()};
    if (interface_id) return transport::cmd::OutboundAttached{std::move(packet), *interface_id};
    return transport::cmd::Outbound{std::move(packet)};
  }

  void release_announces() {
    if (!announce_registered) return;
    // Only the closed handler goes: by name it would also take those of concurrent queries.
    announces.reset();
    (void)transport().try_deregister_announce_handler(std::nullopt);
    announce_registered = false;
  }

  void release() {
    release_announces();
    if (session) {
      if (auto close = session->close()) (void)transport().try_send(link_command(std::move(*close)));
    }
    if (link_registered) (void)transport().try_deregister_destination(session->link_id());
    link_registered = false;
  }

  LinkClientContext& context;
  LinkClientQuery& query;
  base::MonoInstant deadline;
  std::optional<base::Receiver<transport::ReceivedAnnounce>> announces;
  bool announce_registered = false;
  std::optional<LinkClientSession> session;
  std::optional<base::Receiver<transport::DestinationEvent>> link_packets;
  bool link_registered = false;
  std::optional<uint64_t> interface_id;
};

bool link_client_has_key(const identity::PublicKey& key) {
  return std::ranges::any_of(key, [](uint8_t b) { return b != 0; });
}

// The key from an announce the node already holds. Asking the network again would not do: the
// answer repeats that announce, which the transport drops as replayed before any handler sees it.
asio::awaitable<std::optional<identity::PublicKey>> link_client_recall(LinkClientRun& run,
                                                                       const base::Hash16& destination) {
  auto answer = co_await run.transport().query(transport::request::RecallPublicKey{destination});
  if (!answer) co_return std::nullopt;
  const auto* data = std::get_if<transport::response::Data>(&*answer);
  identity::PublicKey key{};
  if (data == nullptr || data->bytes.size() != key.size()) co_return std::nullopt;
  std::ranges::copy(data->bytes, key.begin());
  if (!link_client_has_key(key)) co_return std::nullopt;
  co_return key;
}

// Steps up to the announce: the remote destination's public key.
asio::awaitable<std::expected<identity::PublicKey, LinkClientError>> link_client_discover(
    LinkClientRun& run, const base::Hash16& destination) {
  if (auto known = co_await link_client_recall(run, destination)) co_return *known;
  auto [tx, rx] = base::channel<transport::ReceivedAnnounce>(kLinkClientAnnounceCapacity);
  run.announces.emplace(std::move(rx));
  auto registered = co_await run.transport().register_announce_handler(run.query.app_name, std::move(tx), true);
  if (!registered) co_return link_client_error(Kind::TransportClosed);
  run.announce_registered = true;
  auto requested = co_await run.transport().request_path(destination);
  if (!requested) co_return link_client_error(Kind::TransportClosed);
  if (run.timers().now() >= run.deadline) co_return link_client_error(Kind::TimedOutWaiting, kWaitOverall);
  for (;;) {
    auto next = co_await link_client_next(*run.announces, run.timers(), run.deadline);
    if (next.timed_out) co_return link_client_error(Kind::TimedOutWaiting, kWaitAnnounce);
    if (!next.value) co_return link_client_error(Kind::IdentityUnknown);
    if (next.value->destination_hash == destination && link_client_has_key(next.value->public_key)) {
      run.release_announces();
      co_return next.value->public_key;
    }
  }
}

// Sends a link packet, waiting for room in the inbox.
asio::awaitable<std::expected<void, LinkClientError>> link_client_send(LinkClientRun& run, base::ByteVec raw) {
  transport::TransportCommand command = run.link_command(std::move(raw));
  auto sent = co_await run.transport().send(std::move(command));
  if (!sent) co_return link_client_error(Kind::TransportClosed);
  co_return std::expected<void, LinkClientError>{};
}

// Whether a proof could ever check out against the announced key.
bool link_client_key_usable(const identity::PublicKey& remote) {
  crypto::Key32 ed25519;
  std::copy_n(remote.begin() + 32, ed25519.size(), ed25519.begin());
  return crypto::ed25519_public_key_valid(ed25519);
}

// Opens the link and waits for the peer's proof; gives the RTT packet. Anyone who saw the
// request knows the link id, so a proof the peer did not make is passed over.
asio::awaitable<std::expected<base::ByteVec, LinkClientError>> link_client_open(LinkClientRun& run,
                                                                                 const base::Hash16& destination,
                                                                                 const identity::PublicKey& remote) {
  run.session.emplace(destination, run.query.hops, run.timers().now());
  auto [tx, rx] = base::channel<transport::DestinationEvent>(kLinkClientPacketCapacity);
  run.link_packets.emplace(std::move(rx));
  auto registered = co_await run.transport().register_destination(std::string(kLinkClientDestinationName),
                                                                  run.session->link_id(), std::move(tx));
  if (!registered) co_return link_client_error(Kind::TransportClosed);
  run.link_registered = true;
  transport::OutboundPacket request{base::Bytes(run.session->link_request_packet()), destination};
  auto sent = co_await run.transport().send_packet(std::move(request));
  if (!sent) co_return link_client_error(Kind::TransportClosed);
  if (run.timers().now() >= run.deadline) co_return link_client_error(Kind::TimedOutWaiting, kWaitOverall);
  for (;;) {
    auto next = co_await link_client_next(*run.link_packets, run.timers(), run.deadline);
    if (next.timed_out) co_return link_client_error(Kind::TimedOutWaiting, kWaitProof);
    if (!next.value) co_return link_client_error(Kind::LinkFailed, "destination channel closed");
    auto* packet = std::get_if<transport::InboundPacket>(&*next.value);
    if (packet == nullptr || !run.session->is_link_proof(packet->raw)) continue;
    auto rtt = run.session->accept_proof(packet->raw.span(), remote, run.timers().now());
    if (!rtt) {
      if (!link_client_key_usable(remote)) co_return std::unexpected(rtt.error());
      continue;
    }
    run.interface_id = packet->interface_id;
    co_return std::move(*rtt);
  }
}

// RTT, identify and request.
asio::awaitable<std::expected<void, LinkClientError>> link_client_ask(LinkClientRun& run, base::ByteVec rtt) {
  LinkClientSession& session = *run.session;
  auto sent = co_await link_client_send(run, std::move(rtt));
  if (!sent) co_return sent;
  auto identify = session.identify_packet(run.context.identity);
  if (!identify) co_return std::unexpected(identify.error());
  sent = co_await link_client_send(run, std::move(*identify));
  if (!sent) co_return sent;
  auto request =
      session.request_packet(run.query.path, run.query.data, run.context.clock->now_timestamp(), run.timers().now());
  if (!request) co_return std::unexpected(request.error());
  co_return co_await link_client_send(run, std::move(*request));
}

// Sends what a step asks for without waiting; false when the inbox refused one.
bool link_client_try_sends(LinkClientRun& run, std::vector<base::ByteVec>& sends) {
  for (auto& raw : sends) {
    if (!run.transport().try_send(run.link_command(std::move(raw)))) return false;
  }
  return true;
}

asio::awaitable<Outcome> link_client_await_response(LinkClientRun& run) {
  if (run.timers().now() >= run.deadline) co_return link_client_error(Kind::TimedOutWaiting, kWaitOverall);
  for (;;) {
    auto next = co_await link_client_next(*run.link_packets, run.timers(), run.deadline);
    if (next.timed_out) co_return link_client_error(Kind::TimedOutWaiting, kWaitResponse);
    if (!next.value) co_return link_client_error(Kind::LinkFailed, "destination channel closed");
    auto* packet = std::get_if<transport::InboundPacket>(&*next.value);
    if (packet == nullptr) continue;
    LinkClientStep step = run.session->on_packet(packet->raw, run.timers().now());
    if (!link_client_try_sends(run, step.sends)) co_return link_client_error(Kind::TransportClosed);
    if (step.outcome) co_return std::move(*step.outcome);
  }
}

asio::awaitable<Outcome> link_client_steps(LinkClientRun& run) {
  const base::Hash16 destination = identity::destination_hash(run.query.app_name, run.query.identity_hash);
  auto remote = co_await link_client_discover(run, destination);
  if (!remote) co_return std::unexpected(remote.error());
  auto rtt = co_await link_client_open(run, destination, *remote);
  if (!rtt) co_return std::unexpected(rtt.error());
  auto asked = co_await link_client_ask(run, std::move(*rtt));
  if (!asked) co_return std::unexpected(asked.error());
  co_return co_await link_client_await_response(run);
}

}  // namespace

asio::awaitable<Outcome> run_link_client(LinkClientContext context, LinkClientQuery query) {
  LinkClientRun run(context, query);
  Outcome outcome = co_await link_client_steps(run);
  if (run.session) {
    if (auto close = run.session->close()) {
      // Its outcome does not change the result.
      (void)co_await link_client_send(run, std::move(*close));
    }
  }
  run.release();
  co_return outcome;
}

}  // namespace rns::link_service
