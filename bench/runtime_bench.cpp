// The conversation list at 100,000 messages with 1,000 peers, built as the interface gets it
// (the blocking job, the names, the sort), beside one bare scan of the same rows with one
// statement: the floor any list build over the messages table has to pay.
//
// A runtime start to "ready" and its shutdown to "stopped" with one TCP interface, beside the
// bare start and stop of a Reticulum instance on the same configuration, both in real time on
// the program's task runtime. The shutdown's fixed 300 ms settle is taken out of the figure.
//
// Opportunistic messages from packet to row and events: each packet through the inbound packet
// loop's handling (decrypt, unpack, signature, duplicate and block checks, the insert, the
// proof, the interface events) on a real database file, beside a bare loop over the same
// packets of the decryption, the Ed25519 check and one plain insert.
//
// Inbound decryption with a full ring of 512 ratchet keys: a message to the newest ratchet, one
// to the identity key (every ring key is tried first) and one no key opens, beside one bare
// identity_decrypt with the right key.
//
// Delivery announces of new peers through the delivery announce handler (pending blackhole
// lookup, router update, a path-table query answered with a 5,000-entry table and the hop cache
// rebuild, the activity row, the peers refresh) on a real database file, beside a bare
// record_identity_activity of one row plus get_peers_by_hashes of that row.
//
// Inbound game actions through envelope detection, a stand-in game's dispatch and the session
// rows (the numbered action, the session, the two session lists) on a real database file with
// 1,000 sessions, beside a bare append_app_action plus the two list_app_sessions.
//
// A tic-tac-toe move through send_game_action, call to answer (the game's turn, the numbered
// action, two session writes, two emissions of the changed session), with none or 10,000 other
// sessions stored, beside a bare send_message_with_kibu_fields
// of the same fields plus one append_app_action.
//
// The Offline Inbox choice plus the status payload over 512 node records (discovered and static,
// most of them eligible), beside a bare sort of 512 candidate keys and a JSON dump of the same
// records.
//
// One state task pass over 5,000 recorded delivery announces (identities and ratchets, the
// announce cache and its events, the activity rows and peers, the contact names) on a real
// database file: the seeding pass of a fresh runtime and a steady pass that sees them all again,
// with the time the `lxmf` lock was held, beside a bare MessagePack decode of the same app data.
//
// One LXMF manager tick with 1,000 queued Direct messages waiting for paths and 64 idle reusable
// delivery sessions, timed while the manager lock is held, beside a bare walk of the same 1,000
// messages through process_delivery_attempt.
//
// Delivery steps of the LXMF tick task on the conversation list's database of 100,000 messages:
// batches of 1,000 step records of outbound rows stored and reported as the task does (one
// blocking write job per record, the events, the tracking maps), beside a bare loop of the same
// UPDATE and SELECT on one connection.
//
// Hosted propagation node ingest: one transfer of 100 entries of 1 KB (stamp cost 0) through
// the transfer handler into a store on a real folder, in entries per second of wall time (the
// work runs on the blocking pool), beside the bare 1000-round stamp workblock every entry pays.
//
// One identity prune sweep over 30,000 known identities and 100,000 activity rows (a fifth of
// them stale), beside the bare stale SELECT over the same rows on one connection.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "base/file.hpp"
#include "base/runtime.hpp"
#include "base/sync/task.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/inbound/packets.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_attempt.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-identity/ratchet.hpp"
#include "rns-runtime/reticulum.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"
#include "corvanta-runtime/announce/handlers.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "lxmf-core/handlers.hpp"
#include "base/sync/shutdown.hpp"
#include "base/msgpack/writer.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-runtime/games/fields.hpp"
#include "kibu/envelope/json.hpp"
#include "kibu/router/router.hpp"
#include "kibu/router/stub_app_testing.hpp"
#include "corvanta-runtime/games/inbound.hpp"
#include "corvanta-runtime/games/sessions.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/games/game_commands.hpp"
#include "corvanta-runtime/lxmf/game_send.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/envelope/fields.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include <shared_mutex>
#include <span>
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include <msgpack.hpp>
#include "corvanta-runtime/state_task/announce_cache.hpp"
#include "corvanta-runtime/state_task/contact_names.hpp"
#include "corvanta-runtime/state_task/identities.hpp"
#include "corvanta-runtime/identity_prune/sweep.hpp"
#include "corvanta-runtime/propagation/inbound.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "lxmf-core/stamp.hpp"

namespace {

using namespace corvanta;

constexpr int kMessages = 100'000;
constexpr int kPeers = 1'000;
constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwn = "fedcba9876543210fedcba9876543210";

std::string peer_hash(int i) {
  char text[33];
  std::snprintf(text, sizeof(text), "%032x", i + 1);
  return text;
}

// A third of the peers are named contacts, a third announced, a third known only by activity.
harness::RuntimeFixture& filled_fixture() {
  static harness::RuntimeFixture* fx = [] {
    auto* created = new harness::RuntimeFixture;
    created->activate_identity(kIdentity, kOwn);
    created->install_manager(kIdentity, kOwn);
    auto conn = created->db().get();
    if (!conn) std::abort();
    auto tx = db::Transaction::begin(**conn);
    auto insert = (*conn)->prepare(
        "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
        "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, ?8)");
    auto contact = (*conn)->prepare("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES (?1, ?2, ?3)");
    auto activity = (*conn)->prepare(
        "INSERT INTO identity_activity (dest_hash, last_seen, first_seen, display_name) VALUES (?1, 1, 1, ?2)");
    if (!tx || !insert || !contact || !activity) std::abort();
    for (int i = 0; i < kMessages; ++i) {
      const std::string peer = peer_hash(i % kPeers);
      const bool inbound = i % 2 == 0;
      insert->reset();
      insert->bind(1, "m" + std::to_string(i))
          .bind(2, inbound ? peer : std::string(kOwn))
          .bind(3, inbound ? std::string(kOwn) : peer)
          .bind(4, "message number " + std::to_string(i) + " with some ordinary chat text in it")
          .bind(5, 1'700'000'000.0 + i)
          .bind(6, inbound ? (i % 10 == 0 ? "received" : "read") : "delivered")
          .bind(7, inbound ? "inbound" : "outbound")
          .bind(8, kIdentity);
      if (!insert->run()) std::abort();
    }
    for (int p = 0; p < kPeers; ++p) {
      const std::string peer = peer_hash(p);
      const std::string name = "Peer " + std::to_string(p);
      if (p % 3 == 0) {
        contact->reset();
        contact->bind(1, peer).bind(2, kIdentity).bind(3, name);
        if (!contact->run()) std::abort();
      } else if (p % 3 == 1) {
        std::unique_lock lock(created->state().announce_cache.mutex);
        created->state().announce_cache.value.insert_or_assign(peer, {{"hash", peer}, {"display_name", name}});
      } else {
        activity->reset();
        activity->bind(1, peer).bind(2, name);
        if (!activity->run()) std::abort();
      }
    }
    if (!tx->commit()) std::abort();
    return created;
  }();
  return *fx;
}

void BM_BuildConversationsPayload(benchmark::State& st) {
  auto& fx = filled_fixture();
  for (auto _ : st) {
    auto list = fx.run(runtime::build_conversations_payload(fx.state_ptr()));
    if (!list || list->size() != static_cast<size_t>(kPeers)) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_BuildConversationsPayload)->Unit(benchmark::kMillisecond);

// The same rows read with one statement, every column the list uses.
void BM_BareMessagesScan(benchmark::State& st) {
  auto& fx = filled_fixture();
  for (auto _ : st) {
    auto conn = fx.db().get();
    auto scan = (*conn)->prepare(
        "SELECT source, destination, content, timestamp, direction, state FROM messages WHERE identity_id = ?1");
    if (!scan) std::abort();
    scan->bind(1, kIdentity);
    size_t rows = 0;
    size_t bytes = 0;
    for (auto row = scan->step(); row && *row; row = scan->step()) {
      bytes += scan->column_text(0)->size() + scan->column_text(1)->size() + scan->column_text(2)->size();
      benchmark::DoNotOptimize(scan->column_number(3));
      bytes += scan->column_text(4)->size() + scan->column_text(5)->size();
      ++rows;
    }
    if (rows != static_cast<size_t>(kMessages)) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareMessagesScan)->Unit(benchmark::kMillisecond);

constexpr int kInboundMessages = 2'000;

// A sends B kInboundMessages distinct messages; B's runtime state on a fixture of its own.
struct InboundSetup {
  rns::identity::Identity a = rns::identity::identity_generate();
  rns::identity::Identity b = rns::identity::identity_generate();
  base::Hash16 a_delivery = rns::identity::destination_hash("lxmf.delivery", a.hash());
  base::Hash16 b_delivery = rns::identity::destination_hash("lxmf.delivery", b.hash());
  std::vector<base::ByteVec> packets;
  harness::RuntimeFixture runtime_fx;
  harness::RuntimeFixture bare_fx;
  std::optional<base::Sender<rns::transport::TransportCommand>> inbox;

  InboundSetup() {
    const auto recipient = rns::identity::identity_from_verified_public_key(b.public_key());
    for (int i = 0; i < kInboundMessages; ++i) {
      auto message = lxmf::new_lxmf_message(b_delivery, a_delivery, "", "message number " + std::to_string(i) +
                                                                          " with some ordinary chat text in it",
                                            lxmf::DeliveryMethod::Opportunistic);
      if (!lxmf::sign_lxmf_message(message, *a.signing_key())) std::abort();
      auto packet = lxmf::build_opportunistic_packet(message, recipient);
      if (!packet) std::abort();
      packets.push_back(packet->raw);
    }
    const std::string b_hex = base::to_hex(b_delivery);
    runtime_fx.activate_identity(kIdentity, b_hex);
    auto manager = runtime::new_lxmf_manager(rns::identity::clone_identity(b), runtime_fx.data_dir() / ".corvanta",
                                             lxmf::new_lxmf_router({}, *runtime_fx.state().clock),
                                             runtime_fx.state().clock);
    manager.identity_hash_hex = kIdentity;
    manager.lxmf_hash_hex = b_hex;
    runtime::remember_identity(manager, base::to_hex(a_delivery), a.public_key(), std::nullopt);
    // A transport that answers the blackhole question at once and takes the proofs.
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(4096);
    manager.router.transport_sender = tx;
    inbox = std::move(tx);
    base::spawn(runtime_fx.context().get_executor(), fake_transport(std::move(rx)), "fake transport");
    std::lock_guard lock(runtime_fx.state().lxmf.mutex);
    runtime_fx.state().lxmf.value = std::move(manager);
  }

  static asio::awaitable<void> fake_transport(base::Receiver<rns::transport::TransportCommand> rx) {
    while (auto command = co_await rx.recv()) {
      if (auto* rpc = std::get_if<rns::transport::cmd::Rpc>(&*command)) {
        (void)rpc->reply.send(rns::transport::response::BoolResult{false});
      }
    }
  }
};

InboundSetup& inbound_setup() {
  static InboundSetup* setup = new InboundSetup;
  return *setup;
}

void BM_InboundOpportunisticPacketToRow(benchmark::State& st) {
  auto& setup = inbound_setup();
  size_t next = 0;
  for (auto _ : st) {
    auto handled = runtime::handle_delivery_event(
        setup.runtime_fx.state_ptr(),
        rns::transport::InboundPacket{base::Bytes(setup.packets[next++ % setup.packets.size()]), 1});
    setup.runtime_fx.run(std::move(handled));
  }
  if (setup.runtime_fx.emitter().count("lxmf_message") != static_cast<size_t>(kInboundMessages)) std::abort();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InboundOpportunisticPacketToRow)->Iterations(kInboundMessages)->Unit(benchmark::kMicrosecond);

// The floor: decrypt with the right key, check the signature, insert one row.
void BM_BareDecryptVerifyInsert(benchmark::State& st) {
  auto& setup = inbound_setup();
  auto conn = setup.bare_fx.db().get();
  if (!conn) std::abort();
  rns::crypto::Key32 ed25519{};
  std::copy(setup.a.public_key().begin() + 32, setup.a.public_key().end(), ed25519.begin());
  size_t next = 0;
  for (auto _ : st) {
    const auto& raw = setup.packets[next++ % setup.packets.size()];
    auto header = rns::wire::parse_packet_header(raw);
    auto plain = rns::identity::identity_decrypt(setup.b, base::ByteSpan(raw).subspan(header->header_len));
    if (!plain) std::abort();
    // dest | source | signature | payload; the signature covers dest | source | payload | id.
    base::ByteVec signed_part(setup.b_delivery.begin(), setup.b_delivery.end());
    base::append(signed_part, base::ByteSpan(*plain).first(16));
    base::append(signed_part, base::ByteSpan(*plain).subspan(80));
    const auto id = rns::crypto::full_hash(signed_part);
    base::append(signed_part, id);
    rns::crypto::Signature signature{};
    std::copy_n(plain->begin() + 16, 64, signature.begin());
    if (!rns::crypto::ed25519_verify(ed25519, signed_part, signature)) std::abort();
    auto insert = (*conn)->prepare_cached(
        "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
        "VALUES (?1, ?2, ?3, ?4, '', ?5, 'received', 'inbound', ?6)");
    if (!insert) std::abort();
    (*insert)->bind(1, base::to_hex(id)).bind(2, base::to_hex(setup.a_delivery)).bind(3, base::to_hex(setup.b_delivery));
    (*insert)->bind_blob(4, base::ByteSpan(*plain).subspan(80)).bind(5, 1.0).bind(6, kIdentity);
    if (!(*insert)->run()) std::abort();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareDecryptVerifyInsert)->Iterations(kInboundMessages)->Unit(benchmark::kMicrosecond);

struct DecryptSetup {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  runtime::LxmfManager manager = runtime::new_lxmf_manager(rns::identity::identity_generate(), "/nonexistent",
                                                           lxmf::new_lxmf_router({}, *clock), clock);
  base::ByteVec to_newest_ratchet;
  base::ByteVec to_identity_key;

  DecryptSetup() {
    for (size_t i = 0; i < rns::identity::kMaxRatchets; ++i) rns::identity::rotate_ratchet(manager.ratchet_ring, *clock);
    const auto public_identity = rns::identity::identity_from_public_key(manager.identity.public_key()).value();
    const base::ByteVec plaintext(300, 0x42);
    to_newest_ratchet =
        rns::identity::identity_encrypt(public_identity, plaintext, rns::identity::ratchet_public_key(manager.ratchet_ring))
            .value();
    to_identity_key = rns::identity::identity_encrypt(public_identity, plaintext).value();
  }
};

DecryptSetup& decrypt_setup() {
  static DecryptSetup* setup = new DecryptSetup;
  return *setup;
}

void BM_DecryptInboundNewestRatchet(benchmark::State& st) {
  auto& setup = decrypt_setup();
  if (setup.manager.ratchet_ring.ratchets.size() != rns::identity::kMaxRatchets) std::abort();
  for (auto _ : st) {
    auto plain = runtime::decrypt_inbound(setup.manager, setup.to_newest_ratchet);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptInboundNewestRatchet)->Unit(benchmark::kMicrosecond);

void BM_DecryptInboundIdentityKeyAfterFullRing(benchmark::State& st) {
  auto& setup = decrypt_setup();
  for (auto _ : st) {
    auto plain = runtime::decrypt_inbound(setup.manager, setup.to_identity_key);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptInboundIdentityKeyAfterFullRing)->Unit(benchmark::kMicrosecond);

// A packet no key opens: every ring key and the identity key are tried and fail.
void BM_RatchetScanMiss(benchmark::State& st) {
  auto& setup = decrypt_setup();
  base::ByteVec miss(32 + 16 + 304 + 32);
  rns::crypto::random_fill(miss);
  (void)runtime::decrypt_inbound(setup.manager, miss);  // keys built once, before the timing
  for (auto _ : st) {
    auto plain = runtime::decrypt_inbound(setup.manager, miss);
    if (plain) std::abort();
  }
}
BENCHMARK(BM_RatchetScanMiss)->Unit(benchmark::kMillisecond);

// What the inbound packet loop does under the manager lock for each packet: take the keys.
void BM_InboundKeysUnderLock(benchmark::State& st) {
  auto& setup = decrypt_setup();
  (void)runtime::inbound_keys(setup.manager);
  for (auto _ : st) benchmark::DoNotOptimize(runtime::inbound_keys(setup.manager));
}
BENCHMARK(BM_InboundKeysUnderLock)->Unit(benchmark::kMicrosecond);

// The floor: one decryption with the right key and nothing else to try.
void BM_BareIdentityDecrypt(benchmark::State& st) {
  auto& setup = decrypt_setup();
  for (auto _ : st) {
    auto plain = rns::identity::identity_decrypt(setup.manager.identity, setup.to_identity_key);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_BareIdentityDecrypt)->Unit(benchmark::kMicrosecond);

// Outbound: opportunistic messages through the send chain (row, build, sign, queue), the
// router step (no stamp cost) and the routing (encrypt, packet, receipt registration), beside
// a bare loop of one Ed25519 signature and one token encryption of the same payloads.
constexpr int kSendBatch = 100;

struct SendSetup {
  harness::RuntimeFixture fx;
  rns::identity::Identity peer = rns::identity::identity_generate();
  std::string peer_hex = base::to_hex(rns::identity::destination_hash("lxmf.delivery", peer.hash()));
  std::optional<base::Receiver<rns::transport::TransportCommand>> transport_rx;

  SendSetup() {
    fx.activate_identity(kIdentity, kOwn);
    fx.install_manager(kIdentity, kOwn);
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(1 << 16);
    transport_rx.emplace(std::move(rx));
    std::lock_guard lock(fx.state().lxmf.mutex);
    auto& manager = *fx.state().lxmf.value;
    lxmf::set_outbound_sender(manager.router, tx);
    manager.known_identities[peer_hex] = peer.public_key();
    // A live path: no path request holds the first attempt back.
    rns::transport::PathTableRpcEntry path;
    path.hops = 1;
    path.expires = fx.clock().now_timestamp() + 1e9;
    const auto destination = rns::identity::destination_hash("lxmf.delivery", peer.hash());
    path.hash = destination;
    manager.path_snapshots[destination] = path;
  }
};

void BM_SendChainRouterStepAndRouting(benchmark::State& st) {
  SendSetup s;
  const std::string content = "an ordinary chat message of a few words";
  size_t sent = 0;
  for (auto _ : st) {
    for (int i = 0; i < kSendBatch; ++i) {
      runtime::OutboundLxmfRequest request;
      request.destination = s.peer_hex;
      request.content = content;
      request.identity_id = kIdentity;
      request.db = s.fx.db_handle();
      request.method = runtime::kMethodOpportunistic;
      request.requested_method = runtime::kMethodOpportunistic;
      if (!runtime::queue_outbound_lxmf(s.fx.state().lxmf, std::move(request))) std::abort();
    }
    {
      std::lock_guard lock(s.fx.state().lxmf.mutex);
      auto steps = runtime::run_router_outbound_step(*s.fx.state().lxmf.value, {});
      benchmark::DoNotOptimize(steps);
    }
    std::vector<rns::transport::TransportCommand> commands;
    while (s.transport_rx->try_recv_many(commands, 4096) > 0) {
    }
    for (const auto& command : commands) sent += std::holds_alternative<rns::transport::cmd::Outbound>(command);
  }
  if (sent != static_cast<size_t>(st.iterations()) * kSendBatch) std::abort();
  st.SetItemsProcessed(st.iterations() * kSendBatch);
}
BENCHMARK(BM_SendChainRouterStepAndRouting)->Unit(benchmark::kMillisecond);

void BM_BareSignAndEncrypt(benchmark::State& st) {
  const auto own = rns::identity::identity_generate();
  const auto peer = rns::identity::identity_generate();
  // About the signed part and the packed message of the chain's messages.
  const base::ByteVec payload(150, 0x61);
  for (auto _ : st) {
    for (int i = 0; i < kSendBatch; ++i) {
      auto signature = rns::identity::identity_sign(own, payload);
      auto sealed = rns::identity::identity_encrypt(peer, payload);
      if (!signature || !sealed) std::abort();
      benchmark::DoNotOptimize(sealed);
    }
  }
  st.SetItemsProcessed(st.iterations() * kSendBatch);
}
BENCHMARK(BM_BareSignAndEncrypt)->Unit(benchmark::kMillisecond);

// A data directory with one plain identity whose configuration listens on one loopback port,
// and a runtime state for it on a task runtime with real time, as the program has it.
struct StartFixture {
  base::TempDir dir{"runtime_bench"};
  base::Runtime runtime;
  std::shared_ptr<runtime::RuntimeState> state;
  std::filesystem::path config_dir;

  StartFixture() {
    namespace fs = std::filesystem;
    const fs::path app = dir / ".corvanta";
    fs::create_directories(app / "reticulum");
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    const std::string config = "[reticulum]\nshare_instance = No\n\n[logging]\nloglevel = 2\n\n[interfaces]\n"
                               "  [[Listener]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n"
                               "    listen_port = " + std::to_string(port) + "\n";
    if (!base::write_private_file(app / "reticulum" / "config", base::as_span(config))) std::abort();
    const auto identity = rns::identity::identity_generate();
    const std::string hash = base::to_hex(identity.hash());
    fs::create_directories(app / "identities" / hash);
    if (!rns::identity::save_identity_file(identity, app / "identities" / hash / "identity")) std::abort();
    config_dir = app / "identities" / hash / "reticulum";

    auto pool = db::open_database(dir.path());
    if (!pool || !db::init_schema(**pool)) std::abort();
    db::upsert_identity(**pool, hash, base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())),
                        "Default", "");
    if (!db::set_active_identity(**pool, hash)) std::abort();
    runtime.start();
    runtime::RuntimeStateOptions options;
    options.data_dir = dir.path();
    options.db = std::move(*pool);
    options.emitter = std::make_shared<harness::RecordingEmitter>();
    options.notifier = std::make_shared<harness::RecordingNotifier>();
    options.executor = runtime.executor();
    options.blocking = &runtime.blocking_pool();
    state = runtime::create_runtime_state(std::move(options));
  }
  ~StartFixture() {
    state.reset();
    runtime.stop();
    runtime.join();
  }

  // Runs `task` on the runtime and waits for it.
  void run(asio::awaitable<void> task) {
    std::promise<void> done;
    runtime.spawn(
        [&done, t = std::move(task)]() mutable -> asio::awaitable<void> {
          co_await std::move(t);
          done.set_value();
        },
        "bench step");
    done.get_future().wait();
  }
};

// Wall time of each start and shutdown, less the shutdown's fixed settle time.
void BM_RuntimeStartAndShutdown(benchmark::State& st) {
  StartFixture s;
  for (auto _ : st) {
    const auto began = std::chrono::steady_clock::now();
    s.run(runtime::start_runtime(s.dir.path(), s.state));
    if (runtime::system_status(*s.state) != "ready" || !s.state->rns.value) std::abort();
    s.run(runtime::shutdown_runtime(s.state));
    const auto spent = std::chrono::steady_clock::now() - began - runtime::kShutdownSettleTime;
    st.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}
BENCHMARK(BM_RuntimeStartAndShutdown)->UseManualTime()->Unit(benchmark::kMillisecond);

asio::awaitable<void> start_and_stop(StartFixture& s) {
  rns::runtime::InstanceEnvironment env{.executor = s.runtime.executor(), .blocking_pool = s.runtime.blocking_pool()};
  auto foreground = std::make_shared<std::atomic<bool>>(true);
  auto instance = co_await rns::runtime::start_reticulum_instance(env, s.config_dir, std::nullopt,
                                                                  base::ShutdownSignal(), foreground);
  if (!instance) std::abort();
  co_await rns::runtime::stop_reticulum_instance(*instance);
}

void BM_BareInstanceStartAndStop(benchmark::State& st) {
  StartFixture s;
  s.run(runtime::start_runtime(s.dir.path(), s.state));  // prepares the identity's configuration as a run would
  s.run(runtime::shutdown_runtime(s.state));
  for (auto _ : st) {
    const auto began = std::chrono::steady_clock::now();
    s.run(start_and_stop(s));
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
}
BENCHMARK(BM_BareInstanceStartAndStop)->UseManualTime()->Unit(benchmark::kMillisecond);

// Announces of new peers through the delivery announce handler.
constexpr int kAnnouncePeers = 2'000;
constexpr int kPathTableRows = 5'000;

struct AnnounceSetup {
  harness::RuntimeFixture fx;
  harness::RuntimeFixture bare_fx;
  std::vector<rns::transport::ReceivedAnnounce> announces;
  std::optional<base::Sender<rns::transport::ReceivedAnnounce>> handler_tx;
  base::ShutdownSignal shutdown;

  AnnounceSetup() {
    fx.activate_identity(kIdentity, kOwn);
    fx.install_manager(kIdentity, kOwn);
    bare_fx.activate_identity(kIdentity, kOwn);
    std::vector<rns::transport::PathTableRpcEntry> table(kPathTableRows);
    for (int i = 0; i < kPathTableRows; ++i) {
      table[i].hash = rns::crypto::truncated_hash(base::as_span(peer_hash(i)));
      table[i].hops = static_cast<uint8_t>(1 + i % 5);
      table[i].interface = "TCPClientInterface[hub]";
    }
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(4096);
    {
      std::unique_lock lock(fx.state().rns.mutex);
      fx.state().rns.value.emplace(rns::runtime::ReticulumInstance{
          .inbox = std::move(tx),
          .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
          .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
      });
    }
    base::spawn(fx.context().get_executor(), path_table_transport(std::move(rx), std::move(table)), "transport");
    lxmf::DeliveryAnnounceInputs inputs;
    inputs.capabilities_on = true;
    inputs.status_text = "around";
    for (int i = 0; i < kAnnouncePeers; ++i) {
      auto identity = rns::identity::identity_generate();
      const std::string name = "Peer " + std::to_string(i);
      inputs.display_name = base::ByteVec(name.begin(), name.end());
      rns::transport::ReceivedAnnounce announce;
      announce.destination_hash = rns::identity::destination_hash("lxmf.delivery", identity.hash());
      announce.identity_hash = identity.hash();
      announce.public_key = identity.public_key();
      announce.app_data = lxmf::build_delivery_app_data(inputs);
      announces.push_back(std::move(announce));
    }
    auto [announce_tx, announce_rx] = base::channel<rns::transport::ReceivedAnnounce>(runtime::kAnnounceHandlerCapacity);
    handler_tx.emplace(std::move(announce_tx));
    base::spawn(fx.context().get_executor(),
                runtime::handle_delivery_announces(shutdown, std::move(announce_rx), fx.state_ptr()), "handler");
  }

  // Answers each path-table query with a copy of the table, as the transport does.
  static asio::awaitable<void> path_table_transport(base::Receiver<rns::transport::TransportCommand> rx,
                                                    std::vector<rns::transport::PathTableRpcEntry> table) {
    while (auto command = co_await rx.recv()) {
      auto* rpc = std::get_if<rns::transport::cmd::Rpc>(&*command);
      if (!rpc) continue;
      if (std::holds_alternative<rns::transport::request::GetPathTable>(rpc->request)) {
        (void)rpc->reply.send(rns::transport::response::PathTable{table});
      } else {
        (void)rpc->reply.send(rns::transport::response::Ok{});
      }
    }
  }
};

AnnounceSetup& announce_setup() {
  static AnnounceSetup* setup = new AnnounceSetup;
  return *setup;
}

void BM_DeliveryAnnounceHandled(benchmark::State& st) {
  auto& setup = announce_setup();
  auto& state = setup.fx.state();
  size_t next = 0;
  for (auto _ : st) {
    (void)state.state_task_wake.try_notified();
    if (!setup.handler_tx->try_send(setup.announces[next++ % setup.announces.size()])) std::abort();
    if (!setup.fx.run_until([&] { return state.state_task_wake.try_notified(); })) std::abort();
  }
  if (setup.fx.emitter().count("peers_updated") != static_cast<size_t>(kAnnouncePeers)) std::abort();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DeliveryAnnounceHandled)->Iterations(kAnnouncePeers)->Unit(benchmark::kMicrosecond);

// The floor: the row write and the one-row peers read alone.
void BM_BareActivityWriteAndPeerRead(benchmark::State& st) {
  auto& setup = announce_setup();
  auto& pool = setup.bare_fx.db();
  size_t next = 0;
  for (auto _ : st) {
    const auto& announce = setup.announces[next++ % setup.announces.size()];
    db::ActivityRecord record{.dest_hash = base::to_hex(announce.destination_hash),
                              .services = {"lxmf.delivery", "corvanta.client", "corvanta.games", "corvanta.chat"},
                              .display_name = "Peer",
                              .status = "around",
                              .identity_hash = base::to_hex(announce.identity_hash),
                              .lxmf_compression_support = "supported",
                              .last_seen = 1.0,
                              .replace_product_services = true};
    if (!db::record_identity_activity(pool, std::span<const db::ActivityRecord>(&record, 1))) std::abort();
    const std::vector<std::string> hashes{record.dest_hash};
    auto rows = db::get_peers_by_hashes(pool, hashes, kIdentity);
    if (rows.size() != 1) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareActivityWriteAndPeerRead)->Iterations(kAnnouncePeers)->Unit(benchmark::kMicrosecond);

}  // namespace

// The tick under load: 1,000 Direct messages (to 50 known peers without paths) due at once,
// and 64 reusable sessions idle on active links.
constexpr int kTickMessages = 1000;
constexpr int kTickPeers = 50;
constexpr int kIdleSessions = 64;

struct TickSetup {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'800'000'000.0);
  runtime::LxmfManager manager = runtime::new_lxmf_manager(rns::identity::identity_generate(),
                                                           "/nonexistent/.corvanta",
                                                           lxmf::new_lxmf_router({}, *clock), clock);
  std::optional<base::Receiver<rns::transport::TransportCommand>> transport_rx;
  std::mutex lock;  // stands for the runtime's manager lock
  std::vector<lxmf::LxmfMessage> messages;

  TickSetup() {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(1 << 16);
    lxmf::set_outbound_sender(manager.router, tx);
    transport_rx.emplace(std::move(rx));
    manager.received_ratchets_dir.clear();
    std::vector<std::string> peers;
    for (int i = 0; i < kTickPeers; ++i) {
      const auto peer = rns::identity::identity_generate();
      peers.push_back(base::to_hex(rns::identity::destination_hash("lxmf.delivery", peer.hash())));
      manager.known_identities[peers.back()] = peer.public_key();
    }
    for (int i = 0; i < kTickMessages; ++i) {
      auto m = runtime::build_lxmf_message(manager, peers[static_cast<size_t>(i % kTickPeers)],
                                           "a Direct message waiting for its path", "", runtime::kMethodDirect, {});
      if (!m) std::abort();
      messages.push_back(std::move(*m));
    }
    runtime::ensure_link_delivery(manager);
    auto& engine = *manager.link_delivery;
    for (int i = 0; i < kIdleSessions; ++i) {
      base::Hash16 destination{};
      destination[0] = static_cast<uint8_t>(i);
      destination[1] = 0xEE;
      auto link_id = lxmf::start_link_delivery(engine, messages[0], destination, 1, std::nullopt, false, true);
      if (!link_id) std::abort();
      auto& session = engine.sessions.at(*link_id);
      session.link.state = rns::link::LinkState::Active;
      session.state = lxmf::DeliveryState::Idle;
      session.message_hash.reset();
      session.link.last_outbound = clock->now_mono();
      session.link.last_inbound = clock->now_mono();
    }
    drain();
  }
  // Every message due again with no attempt made, as on the first tick that finds them.
  void requeue() {
    manager.router.pending_outbound.assign(messages.begin(), messages.end());
    manager.last_steps.clear();
    manager.delivery_progress_records.clear();
  }
  void drain() {
    std::vector<rns::transport::TransportCommand> commands;
    while (transport_rx->try_recv_many(commands, 1 << 16) > 0) commands.clear();
  }
};

void BM_LxmfTickThousandDirectWaitingForPaths(benchmark::State& st) {
  TickSetup s;
  for (auto _ : st) {
    st.PauseTiming();
    s.requeue();
    st.ResumeTiming();
    {
      std::lock_guard lock(s.lock);
      auto steps = runtime::run_lxmf_manager_tick(s.manager, false);
      benchmark::DoNotOptimize(steps);
    }
    st.PauseTiming();
    if (s.manager.router.pending_outbound.size() != static_cast<size_t>(kTickMessages)) std::abort();
    if (s.manager.link_delivery->sessions.size() != static_cast<size_t>(kIdleSessions)) std::abort();
    s.drain();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kTickMessages);
}
BENCHMARK(BM_LxmfTickThousandDirectWaitingForPaths)->Unit(benchmark::kMicrosecond);

void BM_BareDeliveryAttemptWalk(benchmark::State& st) {
  TickSetup s;
  const double now = s.clock->now_timestamp();
  lxmf::DirectAttemptContext context;
  context.identity_known = true;
  context.readiness = lxmf::LinkReadiness::NoSession;
  for (auto _ : st) {
    st.PauseTiming();
    auto messages = s.messages;
    st.ResumeTiming();
    for (auto& message : messages) {
      auto decision = lxmf::process_delivery_attempt(message, context, now);
      benchmark::DoNotOptimize(decision);
    }
  }
  st.SetItemsProcessed(st.iterations() * kTickMessages);
}
BENCHMARK(BM_BareDeliveryAttemptWalk)->Unit(benchmark::kMicrosecond);

// Inbound game actions on 1,000 sessions.
constexpr int kGameSessions = 1'000;
constexpr int kGameActions = 2'000;

class BenchGame final : public kibu::StubGameApp {
 public:
  BenchGame() : StubGameApp("chess") {}
  kibu::AppOutcome handle_incoming(std::string_view, std::string_view, const kibu::TextMap&, std::string_view,
                                   std::string_view) override {
    return kibu::AppOutcome{.session = nlohmann::json::object_t{{"status", "active"}}};
  }
};

struct GameSetup {
  harness::RuntimeFixture fx;
  kibu::GameRouter router;
  std::vector<lxmf::LxmfMessage> messages;
  std::vector<std::string> senders;

  GameSetup() {
    router.register_app(std::make_shared<BenchGame>());
    const kibu::TextMap payload{{"move", kibu::Value("e2e4")}};
    for (int i = 0; i < kGameSessions; ++i) {
      const auto peer = rns::identity::identity_generate();
      const auto delivery = rns::identity::destination_hash("lxmf.delivery", peer.hash());
      const std::string sid = "session-" + std::to_string(i);
      senders.push_back(base::to_hex(delivery));
      db::upsert_app_session(fx.db(), {.session_id = sid, .identity_id = kOwn, .app_id = "chess",
                                       .contact_hash = senders.back(), .initiator = senders.back(),
                                       .status = "active", .created_at = 1.0, .updated_at = 1.0,
                                       .last_action_at = 1.0});
      auto message = lxmf::new_lxmf_message(base::Hash16{}, delivery, "", "", lxmf::DeliveryMethod::Opportunistic);
      const kibu::GameEnvelope envelope{{"a", kibu::Value("chess.1")},
                                        {"c", kibu::Value("move")},
                                        {"s", kibu::Value(sid)},
                                        {"p", kibu::encode_string_map(payload)},
                                        {"n", kibu::Value(kibu::Binary{{1, 2, 3, 4, 5, 6, 7, 8}})}};
      for (const auto& [id, value] : kibu::build_game_fields(envelope)) {
        if (!lxmf::set_msgpack_field(message, id, value)) std::abort();
      }
      messages.push_back(std::move(message));
    }
  }
};

void BM_InboundGameActionToSessionRows(benchmark::State& st) {
  GameSetup s;
  size_t i = 0;
  for (auto _ : st) {
    const size_t n = i++ % s.messages.size();
    auto extracted = kibu::extract_game_envelope(runtime::game_field_values(s.messages[n]));
    auto* envelope = std::get_if<kibu::GameEnvelope>(&extracted);
    if (!envelope) std::abort();
    auto result = s.router.dispatch_incoming(*envelope, s.senders[n], kOwn);
    if (!result) std::abort();
    runtime::InboundGameAction action{.session_id = *kibu::value_as_text(envelope->at("s")),
                                      .identity_id = kOwn,
                                      .app_id = "chess",
                                      .command = "move",
                                      .sender = s.senders[n],
                                      .payload = kibu::msgpack_to_json(envelope->at("p")),
                                      .timestamp = 2.0,
                                      .session = result->session,
                                      .now = 2.0};
    auto update = runtime::update_app_session_on_inbound(s.fx.db(), action);
    benchmark::DoNotOptimize(update);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InboundGameActionToSessionRows)->Iterations(kGameActions)->Unit(benchmark::kMicrosecond);

void BM_BareAppendActionAndTwoSessionLists(benchmark::State& st) {
  GameSetup s;
  size_t i = 0;
  for (auto _ : st) {
    const size_t n = i++ % s.messages.size();
    db::AppActionRow row{.session_id = "session-" + std::to_string(n), .identity_id = kOwn, .command = "move",
                         .payload_json = R"({"move":"e2e4"})", .sender = s.senders[n], .timestamp = 2.0};
    auto num = db::append_app_action(s.fx.db(), row);
    auto contact = db::list_app_sessions(s.fx.db(), kOwn, s.senders[n]);
    auto all = db::list_app_sessions(s.fx.db(), kOwn);
    benchmark::DoNotOptimize(num);
    benchmark::DoNotOptimize(contact);
    benchmark::DoNotOptimize(all);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareAppendActionAndTwoSessionLists)->Iterations(kGameActions)->Unit(benchmark::kMicrosecond);

// One inbound tic-tac-toe action (a draw offer from the opponent, applied every time) through
// the runtime's game road, with 1, 500 or 10,000 sessions of other peers stored: the road reads
// and sends only the session that changed, so the figures are close. "page_bytes" counts what
// one action sent the page.
namespace {

struct StoredSessionsSetup {
  harness::RuntimeFixture fx;
  std::vector<std::string> peers;

  explicit StoredSessionsSetup(int sessions) {
    fx.state().game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(fx.state().clock));
    for (int i = 0; i < sessions; ++i) {
      peers.push_back(fmt::format("{:032x}", i + 1));
      const std::string sid = fmt::format("{:016x}", i + 1);
      fx.run(runtime::handle_game_envelope(fx.state_ptr(), envelope("challenge", sid), peers.back(), kOwn, 1.0, {}));
      if (!fx.state().game_router->dispatch_outgoing("ttt", sid, "accept", {}, kOwn)) std::abort();
      fx.exec(fmt::format("UPDATE app_sessions SET status = 'active' WHERE session_id = '{}'", sid));
      // Dropped as they come: the events of every planted session, freed at once before the
      // timing, left the allocator hundreds of thousands of chunks to sort that the first timed
      // actions paid for.
      fx.emitter().clear();
    }
    // The file as a start finds it: the setup's writes moved out of the log.
    fx.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  static kibu::GameEnvelope envelope(std::string command, std::string sid) {
    return {{"a", kibu::Value("ttt.1")},
            {"c", kibu::Value(std::move(command))},
            {"s", kibu::Value(std::move(sid))},
            {"p", kibu::encode_string_map({})},
            {"n", kibu::Value(kibu::Binary{{1, 2, 3, 4, 5, 6, 7, 8}})}};
  }
};

// What the events of one action sent the page.
size_t emitted_bytes(harness::RuntimeFixture& fx) {
  size_t bytes = 0;
  for (const auto& e : fx.emitter().events()) bytes += e.name.size() + e.payload.dump().size();
  return bytes;
}

}  // namespace

void BM_InboundGameActionWithStoredSessions(benchmark::State& st) {
  StoredSessionsSetup s(static_cast<int>(st.range(0)));
  const std::string sid = fmt::format("{:016x}", 1);
  size_t page_bytes = 0;
  for (auto _ : st) {
    s.fx.run(runtime::handle_game_envelope(s.fx.state_ptr(), StoredSessionsSetup::envelope("draw_offer", sid),
                                           s.peers.front(), kOwn, 2.0, {}));
    st.PauseTiming();
    page_bytes = std::max(page_bytes, emitted_bytes(s.fx));
    s.fx.emitter().clear();
    st.ResumeTiming();
  }
  st.counters["page_bytes"] = static_cast<double>(page_bytes);
  auto conn = s.fx.db().get();
  auto check = (*conn)->prepare(fmt::format(
      "SELECT json_extract(metadata, '$.draw_offered') FROM app_sessions WHERE session_id = '{}'", sid));
  auto row = check->step();
  if (!row || !*row || check->column_int(0).value_or(0) != 1) st.SkipWithError("the draw offer was not applied");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InboundGameActionWithStoredSessions)
    ->Arg(1)
    ->Arg(500)
    ->Arg(10000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// A tic-tac-toe move sent through send_game_action, call to answer, each on a session of its own
// that the peer has accepted (made outside the timing), beside the bare queueing of the same
// game fields plus one numbered action row. The peer's key is known, as in a game: the
// challenge could only reach the peer, and the accept come back, once it was.
namespace {

constexpr int kGameMoves = 300;

struct GameMoveSetup {
  harness::RuntimeFixture fx;
  std::optional<commands::CommandWrapper> send;
  std::string peer;
  int sessions = 0;

  explicit GameMoveSetup(int planted = 0) {
    fx.activate_identity(kIdentity, kOwn);
    // Other peers' games, stored only: what the page would be sent if a move sent every session.
    for (int i = 0; i < planted; ++i) {
      fx.exec(fmt::format("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, initiator, status, "
                          "metadata) VALUES ('p{:015x}', '{}', 'ttt', '{:032x}', '{}', 'active', "
                          "'{{\"board\":\"X___O____\",\"turn\":\"{}\"}}')",
                          i, kOwn, i + 1, kOwn, kOwn));
    }
    fx.install_manager(kIdentity, kOwn);
    const auto peer_identity = rns::identity::identity_generate();
    peer = base::to_hex(rns::identity::destination_hash("lxmf.delivery", peer_identity.hash()));
    {
      std::lock_guard lock(fx.state().lxmf.mutex);
      (void)runtime::remember_identity(*fx.state().lxmf.value, peer, peer_identity.public_key(), std::nullopt);
    }
    fx.state().game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(fx.state().clock));
    for (auto& wrapper : commands::game_commands()) {
      if (wrapper.name == "send_game_action") send = std::move(wrapper);
    }
    if (!send) std::abort();
  }
  commands::Answer call(const nlohmann::json& args) {
    auto answer = std::make_shared<std::optional<commands::Answer>>();
    commands::Responder responder = [answer](commands::Answer given) { *answer = std::move(given); };
    fx.drive(send->run_task(commands::CommandContext{fx.state_ptr()}, nlohmann::json{{"args", args}}.dump(),
                            std::move(responder)));
    if (!answer->has_value() || !(*answer)->resolved) std::abort();
    return std::move(**answer);
  }
  // A new session challenged by this side and accepted by the peer, this side to move.
  std::string accepted_session() {
    char sid[17];
    std::snprintf(sid, sizeof(sid), "%016x", ++sessions);
    call({{"dest_hash", peer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}});
    const kibu::GameEnvelope accept{{"a", kibu::Value("ttt.1")},
                                    {"c", kibu::Value("accept")},
                                    {"s", kibu::Value(std::string(sid))},
                                    {"p", kibu::encode_string_map({{"t", kibu::Value(std::string(kOwn))}})},
                                    {"n", kibu::Value(kibu::Binary{base::ByteVec(8, 7)})}};
    auto outcome = fx.state().game_router->dispatch_incoming(accept, peer, kOwn);
    if (!outcome || outcome->error) std::abort();
    return sid;
  }
  // Keeps the outbound queue, the recorded events and the stored sessions from growing across
  // iterations: each move is timed beside one stored session, its own.
  void settle() {
    if (sessions > 0) {
      char sid[17];
      std::snprintf(sid, sizeof(sid), "%016x", sessions);
      db::delete_app_session(fx.db(), sid, kOwn);
    }
    fx.emitter().clear();
    std::lock_guard lock(fx.state().lxmf.mutex);
    fx.state().lxmf.value->router.pending_outbound.clear();
  }
};

// Arg: sessions of other peers stored. "page_bytes" counts what one move sent the page.
void BM_SendGameActionMove(benchmark::State& st) {
  GameMoveSetup s(static_cast<int>(st.range(0)));
  size_t page_bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    s.settle();
    const std::string sid = s.accepted_session();
    s.fx.emitter().clear();
    st.ResumeTiming();
    auto answer = s.call({{"dest_hash", s.peer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                          {"payload", {{"i", 4}}}});
    if (answer.json.find(R"("ok":true)") == std::string::npos) std::abort();
    benchmark::DoNotOptimize(answer);
    st.PauseTiming();
    page_bytes = std::max(page_bytes, emitted_bytes(s.fx));
    st.ResumeTiming();
  }
  st.counters["page_bytes"] = static_cast<double>(page_bytes);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendGameActionMove)->Arg(0)->Arg(10000)->Iterations(kGameMoves)->Unit(benchmark::kMicrosecond);

void BM_BareSendKibuFieldsAndAppendAction(benchmark::State& st) {
  GameMoveSetup s;
  for (auto _ : st) {
    st.PauseTiming();
    s.settle();
    const std::string sid = s.accepted_session();
    // The envelope the command would send for the same move.
    auto move = s.fx.state().game_router->dispatch_outgoing("ttt", sid, "move", kibu::json_to_string_map({{"i", 4}}),
                                                           kOwn);
    if (!move) std::abort();
    const std::string payload = kibu::msgpack_to_json(move->envelope.at("p")).dump();
    st.ResumeTiming();
    const auto fields = kibu::build_game_fields(move->envelope);
    auto id = runtime::send_message_with_kibu_fields(s.fx.state().lxmf, s.peer, move->text, fields,
                                                     s.fx.db_handle().get(), 0);
    if (!id) std::abort();
    db::AppActionRow row{.session_id = sid, .identity_id = kOwn, .command = "move", .payload_json = payload,
                         .sender = kOwn, .timestamp = 2.0};
    auto num = db::append_app_action(s.fx.db(), row, fields.at(kibu::kFieldCustomMeta));
    if (!num) std::abort();
    benchmark::DoNotOptimize(num);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareSendKibuFieldsAndAppendAction)->Iterations(kGameMoves)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- Offline Inbox choice and status ----

constexpr int kPropagationRecords = 512;

struct PropagationSetup {
  harness::RuntimeFixture fx;
  PropagationSetup() {
    const double now = fx.clock().now_timestamp();
    auto& nodes = fx.state().discovered_propagation_nodes.value;
    for (int i = 0; i < kPropagationRecords; ++i) {
      const std::string hash = peer_hash(i);
      nlohmann::json record = {{"hash", hash},         {"node_state", i % 7 == 0 ? "disabled" : "enabled"},
                               {"stamp_cost", i % 32}, {"last_seen", now - i},
                               {"hops", i % 9},        {"path_status", "reachable"},
                               {"static", i % 16 == 0}, {"failure_count", 0},
                               {"backoff_until", nullptr}, {"display_name", "Inbox " + hash.substr(0, 8)}};
      nodes[hash] = std::move(record);
    }
  }
};

void BM_PropagationChoiceAndStatus(benchmark::State& st) {
  PropagationSetup s;
  const runtime::PropagationSettings settings;
  for (auto _ : st) {
    auto best = runtime::choose_auto_propagation_node(s.fx.state(), true);
    auto payload = runtime::build_propagation_status_payload(s.fx.state(), settings);
    benchmark::DoNotOptimize(best);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_PropagationChoiceAndStatus)->Unit(benchmark::kMicrosecond);

void BM_BareCandidateSortAndRecordDump(benchmark::State& st) {
  PropagationSetup s;
  std::vector<runtime::RelayCandidate> keys;
  for (int i = 0; i < kPropagationRecords; ++i) {
    base::Hash16 hash{};
    hash[14] = static_cast<uint8_t>(i >> 8);
    hash[15] = static_cast<uint8_t>(i);
    keys.push_back({static_cast<uint16_t>(i % 2 ? 1000 : 100), static_cast<uint8_t>(i % 16 == 0),
                    static_cast<uint8_t>(i % 9), hash});
  }
  const auto& nodes = s.fx.state().discovered_propagation_nodes.value;
  for (auto _ : st) {
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const runtime::RelayCandidate& a, const runtime::RelayCandidate& b) {
      return std::tie(a.is_static, a.priority, a.hops, a.hash) < std::tie(b.is_static, b.priority, b.hops, b.hash);
    });
    std::string dump;
    for (const auto& [key, record] : nodes) dump += record.dump();
    benchmark::DoNotOptimize(sorted);
    benchmark::DoNotOptimize(dump);
  }
}
BENCHMARK(BM_BareCandidateSortAndRecordDump)->Unit(benchmark::kMicrosecond);

namespace {

constexpr int kStepBatch = 1'000;

// Outbound rows of the filled database, back in "sending" before each batch.
std::vector<std::string> step_batch_ids() {
  std::vector<std::string> ids;
  for (int i = 1; ids.size() < static_cast<size_t>(kStepBatch); i += 2) ids.push_back("m" + std::to_string(i));
  return ids;
}

void reset_step_rows(corvanta::harness::RuntimeFixture& fx, const std::vector<std::string>& ids) {
  auto conn = fx.db().get();
  if (!conn) std::abort();
  auto tx = corvanta::db::Transaction::begin(**conn);
  auto stmt = (*conn)->prepare("UPDATE messages SET state = 'sending' WHERE id = ?1");
  if (!tx || !stmt) std::abort();
  for (const auto& id : ids) {
    stmt->reset();
    stmt->bind(1, id);
    if (!stmt->run()) std::abort();
  }
  if (!tx->commit()) std::abort();
}

void BM_TickTaskDeliverySteps(benchmark::State& st) {
  auto& fx = filled_fixture();
  const auto ids = step_batch_ids();
  corvanta::runtime::StepRecords steps;
  for (const auto& id : ids) steps.push_back({id, "sent"});
  for (auto _ : st) {
    st.PauseTiming();
    reset_step_rows(fx, ids);
    fx.emitter().clear();
    fx.state().sent_awaiting_proof.value.clear();
    st.ResumeTiming();
    fx.run(corvanta::runtime::apply_state_changes(fx.state_ptr(), steps));
  }
  if (fx.emitter().count("lxmf_step") != ids.size()) std::abort();
  st.SetItemsProcessed(st.iterations() * kStepBatch);
}
BENCHMARK(BM_TickTaskDeliverySteps)->Unit(benchmark::kMillisecond);

// The floor: the state UPDATE and the method SELECT of each record on one connection.
void BM_BareStepUpdateAndSelect(benchmark::State& st) {
  auto& fx = filled_fixture();
  const auto ids = step_batch_ids();
  for (auto _ : st) {
    st.PauseTiming();
    reset_step_rows(fx, ids);
    st.ResumeTiming();
    auto conn = fx.db().get();
    auto update = (*conn)->prepare(
        "UPDATE messages SET state = ?1 WHERE id = ?2 AND identity_id = ?3 AND direction = 'outbound' AND state NOT "
        "IN ('delivered', 'propagated', 'failed', 'cancelled', 'rejected')");
    auto select = (*conn)->prepare(
        "SELECT delivery_method FROM messages WHERE id = ?1 AND identity_id = ?2 AND direction = 'outbound' LIMIT 1");
    if (!update || !select) std::abort();
    for (const auto& id : ids) {
      update->reset();
      update->bind(1, "sent").bind(2, id).bind(3, kIdentity);
      if (!update->run()) std::abort();
      select->reset();
      select->bind(1, id).bind(2, kIdentity);
      benchmark::DoNotOptimize(select->step());
    }
  }
  st.SetItemsProcessed(st.iterations() * kStepBatch);
}
BENCHMARK(BM_BareStepUpdateAndSelect)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

constexpr size_t kRecordedAnnounces = 5000;

std::shared_ptr<const runtime::AnnounceRows> recorded_announces() {
  auto rows = std::make_shared<runtime::AnnounceRows>();
  for (size_t i = 0; i < kRecordedAnnounces; ++i) {
    rns::transport::AnnounceRpcEntry entry;
    for (size_t b = 0; b < 4; ++b) entry.dest_hash[12 + b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
    entry.name_hash = rns::crypto::name_hash("lxmf.delivery");
    entry.public_key.emplace();
    for (size_t b = 0; b < entry.public_key->size(); ++b) entry.public_key->at(b) = static_cast<uint8_t>(i * 7 + b);
    entry.ratchet.emplace();
    entry.ratchet->fill(static_cast<uint8_t>(i));
    entry.timestamp = 1000.0 + static_cast<double>(i);
    entry.hops = static_cast<uint8_t>(i % 8);
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    const std::string name = "Peer number " + std::to_string(i);
    packer.pack_array(2);
    packer.pack_bin(static_cast<uint32_t>(name.size()));
    packer.pack_bin_body(name.data(), static_cast<uint32_t>(name.size()));
    packer.pack(8);
    entry.app_data = base::ByteVec(buffer.data(), buffer.data() + buffer.size());
    rows->push_back(std::move(entry));
  }
  return rows;
}

struct StateTaskSetup {
  std::shared_ptr<const runtime::AnnounceRows> rows = recorded_announces();
  std::unique_ptr<harness::RuntimeFixture> fx;

  void fresh() {
    fx = std::make_unique<harness::RuntimeFixture>();
    fx->activate_identity(kOwn, kIdentity);
    fx->install_manager(kOwn, kIdentity);
  }
  // The announce steps of one pass; the seconds the `lxmf` lock was held for learning.
  double pass() {
    const bool seeded = fx->state().announces_seeded.load();
    const auto started = std::chrono::steady_clock::now();
    runtime::learn_identities_from_announces(fx->state(), *rows, seeded);
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fx->run(runtime::record_announces(fx->state_ptr(), rows, seeded), std::chrono::seconds(120));
    fx->run(runtime::refresh_contact_names(fx->state_ptr(), rows), std::chrono::seconds(120));
    return held;
  }
};

void BM_StateTaskSeedingPassOver5000Announces(benchmark::State& st) {
  StateTaskSetup s;
  double held = 0;
  for (auto _ : st) {
    st.PauseTiming();
    s.fx.reset();
    s.fresh();
    st.ResumeTiming();
    held += s.pass();
  }
  st.counters["lxmf_lock_ms"] = benchmark::Counter(held * 1000 / static_cast<double>(st.iterations()));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecordedAnnounces));
}
BENCHMARK(BM_StateTaskSeedingPassOver5000Announces)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StateTaskSteadyPassOver5000Announces(benchmark::State& st) {
  StateTaskSetup s;
  s.fresh();
  (void)s.pass();
  double held = 0;
  for (auto _ : st) held += s.pass();
  st.counters["lxmf_lock_ms"] = benchmark::Counter(held * 1000 / static_cast<double>(st.iterations()));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecordedAnnounces));
}
BENCHMARK(BM_StateTaskSteadyPassOver5000Announces)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_BareMsgpackDecodeOf5000AppData(benchmark::State& st) {
  const auto rows = recorded_announces();
  for (auto _ : st) {
    for (const auto& entry : *rows) {
      auto handle = msgpack::unpack(reinterpret_cast<const char*>(entry.app_data->data()), entry.app_data->size());
      benchmark::DoNotOptimize(handle.get());
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecordedAnnounces));
}
BENCHMARK(BM_BareMsgpackDecodeOf5000AppData)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

constexpr size_t kIngestEntries = 100;
constexpr size_t kIngestEntrySize = 1024;

// [timestamp, [entry, ...]] of 1 KB entries: random message bytes and a stamp that cost 0 accepts.
base::ByteVec ingest_transfer() {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_array(2);
  packer.pack_double(1.7e9 + 0.5);
  packer.pack_array(kIngestEntries);
  for (size_t i = 0; i < kIngestEntries; ++i) {
    const base::ByteVec entry = rns::crypto::random_bytes(kIngestEntrySize);
    packer.pack_bin(static_cast<uint32_t>(entry.size()));
    packer.pack_bin_body(reinterpret_cast<const char*>(entry.data()), static_cast<uint32_t>(entry.size()));
  }
  return base::ByteVec(buffer.data(), buffer.data() + buffer.size());
}

void BM_HostedNodeIngest100EntriesOnAFolder(benchmark::State& st) {
  harness::RuntimeFixture fx;
  fx.state().propagation_hosting_enabled = true;
  fx.state().propagation_stamp_cost = 0;
  const base::ByteVec transfer = ingest_transfer();
  auto node = std::make_shared<lxmf::SharedPropagationNode>();
  size_t round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const auto dir = fx.data_dir() / ("store" + std::to_string(round++));
    auto loaded = lxmf::load_propagation_store(lxmf::PropagationNodeConfig{.stamp_cost = 0}, base::Hash16{}, dir,
                                               fx.state().clock);
    if (!loaded) std::abort();
    node->node = std::move(*loaded);
    st.ResumeTiming();
    fx.run(runtime::handle_propagation_transfer(transfer, runtime::kPropagationTransferLimit, fx.state_ptr(), node),
           std::chrono::seconds(60));
    st.PauseTiming();
    if (node->node.messages.size() != kIngestEntries) std::abort();
    std::filesystem::remove_all(dir);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kIngestEntries));
}
BENCHMARK(BM_HostedNodeIngest100EntriesOnAFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareStampWorkblock1000Rounds(benchmark::State& st) {
  const base::Hash32 material = rns::crypto::full_hash(rns::crypto::random_bytes(kIngestEntrySize - 32));
  for (auto _ : st) benchmark::DoNotOptimize(lxmf::stamp_workblock(material, lxmf::kPropagationStampRounds));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareStampWorkblock1000Rounds)->Unit(benchmark::kMillisecond);

constexpr int kPruneRows = 100'000;
constexpr int kPruneKnown = 30'000;
constexpr double kPruneDay = 86'400.0;

// 100,000 activity rows, every fifth one 30 days old and the rest a day old; the first 30,000
// are in the known-identity map.
void seed_prune(harness::RuntimeFixture& fx) {
  const double now = fx.clock().now_timestamp();
  fx.exec("DELETE FROM identity_activity");
  fx.exec(fmt::format(
      "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
      "INSERT INTO identity_activity(dest_hash, last_seen, first_seen) "
      "SELECT printf('%032x', x), CASE WHEN x % 5 = 0 THEN {:.3f} ELSE {:.3f} END, 0 FROM n",
      kPruneRows - 1, now - 30 * kPruneDay, now - kPruneDay));
  std::lock_guard lock(fx.state().lxmf.mutex);
  auto& known = fx.state().lxmf.value->known_identities;
  known.clear();
  for (int i = 0; i < kPruneKnown; ++i) known[fmt::format("{:032x}", i)] = rns::identity::PublicKey{};
}

void BM_IdentityPruneSweep30000Known100000Rows(benchmark::State& st) {
  harness::RuntimeFixture fx;
  fx.activate_identity(kIdentity, kOwn);
  fx.install_manager(kIdentity, kOwn);
  for (auto _ : st) {
    st.PauseTiming();
    seed_prune(fx);
    fx.emitter().clear();
    st.ResumeTiming();
    const auto counts = fx.run(runtime::identity_prune_sweep(fx.state_ptr()), std::chrono::seconds(120));
    st.PauseTiming();
    if (counts.pruned != kPruneKnown / 5) std::abort();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kPruneRows));
}
BENCHMARK(BM_IdentityPruneSweep30000Known100000Rows)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the stale rows read with the sweep's statement, nothing removed.
void BM_BareStaleSelect100000Rows(benchmark::State& st) {
  harness::RuntimeFixture fx;
  fx.activate_identity(kIdentity, kOwn);
  fx.install_manager(kIdentity, kOwn);
  seed_prune(fx);
  const double cutoff = fx.clock().now_timestamp() - 14 * kPruneDay;
  auto conn = fx.db().get();
  if (!conn) std::abort();
  auto stmt = (*conn)->prepare(
      "SELECT dest_hash FROM identity_activity WHERE last_seen < ?1 "
      "AND dest_hash NOT IN (SELECT dest_hash FROM contacts) "
      "AND dest_hash NOT IN (SELECT dest_hash FROM blocked_contacts) "
      "AND dest_hash NOT IN (SELECT source FROM messages WHERE source != '') "
      "AND dest_hash NOT IN (SELECT destination FROM messages WHERE destination != '') "
      "AND dest_hash NOT IN (SELECT propagation_node FROM identities WHERE propagation_node != '')");
  if (!stmt) std::abort();
  for (auto _ : st) {
    stmt->reset();
    stmt->bind(1, cutoff);
    size_t rows = 0;
    while (stmt->step().value_or(false)) {
      benchmark::DoNotOptimize(stmt->column_text(0));
      ++rows;
    }
    if (rows != kPruneRows / 5) std::abort();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kPruneRows));
}
BENCHMARK(BM_BareStaleSelect100000Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
