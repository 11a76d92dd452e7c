/*
 * Decides whether a typed hash is an LXMF address, an identity or unknown. The command normalises
 * the text, asks the database about a full-length hash, and turns to the transport only if the
 * database knows nothing. Two flags collect the findings, and `resolved_address` turns them into
 * the answer without any lookup of its own.
 */
#include "corvanta-commands/commands/contacts/address.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/shared/identity_hydration.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"

namespace corvanta::commands {
namespace {

// Lengths are in hex digits, two to a byte: the accepted 16 to 64 digits are 8 to 32 bytes, and a
// full hash of 32 digits is 16 bytes.
constexpr size_t kHashMin = 16;
constexpr size_t kHashMax = 64;
constexpr size_t kFullHashDigits = 32;

// Empty for text that is not hex and for any other length, so 64 valid digits (32 bytes) give
// nothing.
std::optional<base::Hash16> hash16_of(std::string_view hex) {
  const auto bytes = base::from_hex(hex);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// What the database knows of the hash as an address and as an identity, for the active identity.
struct StoredKnowledge {
  bool address = false;
  bool identity = false;
};

StoredKnowledge stored_knowledge(db::DbPool& pool, const std::string& hash, const std::string& identity_address,
                                 const std::string& owner) {
  const auto seen = db::get_hash_sightings(pool, hash);
  StoredKnowledge known{.address = seen.as_destination || db::contact_exists(pool, hash, owner),
                        .identity = seen.as_identity || db::get_identity(pool, hash).has_value()};
  // An identity may be known only through its LXMF address, so a sighting or contact under the
  // derived address counts as well. Skipped when the hash itself already settled it.
  if (!identity_address.empty() && !known.identity) {
    known.identity = db::get_hash_sightings(pool, identity_address).as_destination ||
                     db::contact_exists(pool, identity_address, owner);
  }
  return known;
}

}  // namespace

// Returns an empty string when the text is not a 16-byte hash; `resolved_address` reads that as
// "cannot be an identity".
std::string lxmf_address_of_identity(std::string_view identity_hex) {
  const auto identity = hash16_of(identity_hex);
  if (!identity) return {};
  return base::to_hex(rns::identity::destination_hash("lxmf.delivery", *identity));
}

// When both flags are set, the address reading wins. The derived address is still added to the
// answer for each kind, so a caller can offer it as the alternative.
nlohmann::json resolved_address(const std::string& hash, bool known_as_address, bool known_as_identity) {
  const std::string identity_address = hash.size() == kFullHashDigits ? lxmf_address_of_identity(hash) : "";
  nlohmann::json out = nlohmann::json::object();
  // Only a full hash can be an identity's; an address known as such is taken as typed.
  if (identity_address.empty() || known_as_address) {
    out = {{"kind", "address"}, {"address", hash}};
  } else if (known_as_identity) {
    out = {{"kind", "identity"}, {"address", identity_address}};
  } else {
    out = {{"kind", "unknown"}, {"address", hash}};
  }
  if (!identity_address.empty()) out["identity_address"] = identity_address;
  return out;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_resolve_address(CommandContext context,
                                                                             std::string hash_text) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(hash_text, kHashMin, kHashMax);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash. Must be 16-64 hex characters (0-9, a-f)."));
  // A 20-digit hash, for example, cannot be looked up as an identity and is answered as an address
  // at once, without touching the database.
  if (hash->size() != kFullHashDigits) co_return resolved_address(*hash, true, false);

  const std::string identity_address = lxmf_address_of_identity(*hash);
  auto active = co_await runtime::active_identity_hashes_async(state);
  const std::string owner = active ? active->identity_hash : std::string();
  auto read = [db = state->db, hash = *hash, identity_address, owner] {
    return stored_knowledge(*db, hash, identity_address, owner);
  };
  auto stored = co_await db::run_db_task(state->blocking, std::move(read));
  // A failed database task counts as knowing nothing, so the transport is still asked.
  StoredKnowledge known = stored ? *stored : StoredKnowledge{};
  // The transport knows the destinations it has heard announced and their identities: for a
  // destination it names the identity behind it, for an identity hash the hash itself.
  if (!known.address && !known.identity) {
    // The dereference holds because the hash passed the 32-digit check above and is hex, which
    // makes exactly 16 bytes. Without an answer both flags stay false and the kind is "unknown".
    auto asked = resolve_identity_hash_for_dest(state, *hash, *hash16_of(*hash));
    if (const auto behind = co_await std::move(asked)) {
      (base::to_hex(*behind) == *hash ? known.identity : known.address) = true;
    }
  }
  co_return resolved_address(*hash, known.address, known.identity);
}

}  // namespace corvanta::commands
