#pragma once
// The work one message cannot avoid, done in this process on real database files with their
// full-text index, for the delivery benchmarks to set their figures against in the same run:
// the sender signs and stores it, the receiver verifies and stores it, then signs the proof
// that the sender verifies. No network, no waits, no events.
//
//   bench::MessageFloor floor;
//   floor.sender_side("text");       // the signature and the stored row
//   auto spans = floor.one("text");   // spans.to_receiver_s, spans.whole_s, spans.admission_s
//   floor.one_compressed(megabyte);   // with bzip2 both ways, as a large message goes

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/temp_dir_testing.hpp"
#include <benchmark/benchmark.h>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/messages/handled.hpp"
#include "corvanta-db/messages/inbound.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-runtime/display_names.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-protocol/compression.hpp"

namespace bench {

class MessageFloor {
 public:
  MessageFloor() : sender_db_(open("a")), receiver_db_(open("b")) {}

  struct Spans {
    double to_receiver_s = 0;  // sign + store, then verify + inbound store
    double whole_s = 0;        // and the proof's signature and verification
    // Apart from both: what the messenger reads and records of a message beyond its row before
    // it shows it (duplicate and blocked checks, the sender's activity, the conversation's last
    // time, unhiding it, the sender's name).
    double admission_s = 0;
  };

  Spans one(std::string_view content) { return run(content, false); }
  // The sender's part alone: the signature and the stored row; seconds.
  double sender_side(std::string_view content) {
    const auto start = Clock::now();
    auto message = lxmf::new_lxmf_message(receiver_.hash(), sender_.hash(), "", std::string(content),
                                          lxmf::DeliveryMethod::Direct);
    message.timestamp += static_cast<double>(n_++) * 1e-3;
    if (!lxmf::sign_lxmf_message(message, *sender_.signing_key())) std::abort();
    store_outbound(message);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  // As one(), with the packed message bzip2-compressed before and decompressed after the hop.
  Spans one_compressed(std::string_view content) { return run(content, true); }

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<corvanta::db::DbPool> open(const char* name) {
    auto pool = corvanta::db::open_database(dir_.path() / name);
    if (!pool || !corvanta::db::init_schema(**pool)) std::abort();
    return *pool;
  }

  void store_outbound(const lxmf::LxmfMessage& message) {
    const std::string id = base::to_hex(*message.hash);
    const std::string source = base::to_hex(sender_.hash());
    const std::string destination = base::to_hex(receiver_.hash());
    if (!corvanta::db::save_message(*sender_db_, {.id = id, .source = source, .destination = destination,
                                                  .content = message.content, .timestamp = message.timestamp,
                                                  .state = "sending", .direction = "outbound",
                                                  .identity_id = source, .delivery_method = "direct"})) {
      std::abort();
    }
  }

  Spans run(std::string_view content, bool compressed) {
    const auto start = Clock::now();
    auto message = lxmf::new_lxmf_message(receiver_.hash(), sender_.hash(), "", std::string(content),
                                          lxmf::DeliveryMethod::Direct);
    message.timestamp += static_cast<double>(n_++) * 1e-3;
    if (!lxmf::sign_lxmf_message(message, *sender_.signing_key())) std::abort();
    auto packed = lxmf::pack_lxmf_message(message);
    if (!packed) std::abort();
    store_outbound(message);
    const std::string source = base::to_hex(sender_.hash());
    const std::string destination = base::to_hex(receiver_.hash());
    base::ByteVec wire = compressed ? rns::protocol::bzip2_compress(*packed) : *packed;

    if (compressed) {
      auto inflated = rns::protocol::bzip2_decompress(wire, wire.size() * 16 + (1 << 20));
      if (!inflated) std::abort();
      wire = std::move(*inflated);
    }
    auto received = lxmf::unpack_lxmf_message(wire);
    if (!received || !received->signature) std::abort();
    auto payload = lxmf::pack_lxmf_payload(*received);
    if (!payload) std::abort();
    base::ByteVec signed_part;
    base::append(signed_part, received->destination_hash);
    base::append(signed_part, received->source_hash);
    base::append(signed_part, *payload);
    const auto hash = lxmf::compute_message_hash(received->destination_hash, received->source_hash, *payload);
    base::append(signed_part, hash);
    if (!rns::crypto::ed25519_verify(sender_.ed25519_public(), signed_part, *received->signature)) std::abort();
    corvanta::db::InboundMessageRecord record{.id = base::to_hex(hash), .source = source,
                                              .destination = destination, .content = received->content,
                                              .timestamp = received->timestamp, .identity_id = destination};
    if (!corvanta::db::store_inbound_message(*receiver_db_, record)) std::abort();
    const auto stored = Clock::now();
    const double admission = admit(record);

    const auto packet_hash = rns::crypto::full_hash(*packed);
    const auto proof = receiver_.signing_key()->sign(packet_hash);
    if (!rns::crypto::ed25519_verify(receiver_.ed25519_public(), packet_hash, proof)) std::abort();
    const auto end = Clock::now();
    return {std::chrono::duration<double>(stored - start).count(),
            std::chrono::duration<double>(end - start).count() - admission, admission};
  }

  // The receiver's admission steps for a stored row, in the order the messenger takes them;
  // seconds. Their answers do not matter here, only their cost.
  double admit(const corvanta::db::InboundMessageRecord& record) {
    namespace db = corvanta::db;
    const auto start = Clock::now();
    auto& pool = *receiver_db_;
    benchmark::DoNotOptimize(db::inbound_message_exists(pool, record.id, record.identity_id) ||
                             db::handled_message_exists(pool, record.id, record.identity_id));
    benchmark::DoNotOptimize(db::is_blocked(pool, record.source, record.identity_id));
    benchmark::DoNotOptimize(db::record_inbound_activity(pool, record.source, record.identity_id, record.timestamp));
    benchmark::DoNotOptimize(db::get_last_message_time(pool, record.source, record.identity_id, record.timestamp));
    db::unhide_conversation(pool, record.source, record.identity_id);
    benchmark::DoNotOptimize(corvanta::runtime::resolve_display_name(pool, record.source, record.identity_id));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  base::TempDir dir_{"message_floor"};
  std::shared_ptr<corvanta::db::DbPool> sender_db_;
  std::shared_ptr<corvanta::db::DbPool> receiver_db_;
  rns::identity::Identity sender_ = rns::identity::identity_generate();
  rns::identity::Identity receiver_ = rns::identity::identity_generate();
  int n_ = 0;
};

}  // namespace bench
