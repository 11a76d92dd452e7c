/*
 * Finds or makes the identity the runtime acts as and builds the LxmfManager around it from what
 * is on disk under the data directory. load_identity_and_lxmf_state drives this: it makes the
 * directories, picks an identity by requested hash or by search, sees that it has a folder of its
 * own, then loads router state, ratchets and known identities into the manager. The order matters,
 * since later paths come from the loaded identity's hash and the ratchet ring may be signed with
 * its key. An identity or directory that cannot be had stops startup, while unreadable router
 * state or ratchets do not. Importing a key, reading one back and clearing per-identity runtime
 * state are separate entry points.
 */
#include "corvanta-runtime/lxmf/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-identity/ratchet.hpp"
#include "rns-identity/received_ratchet.hpp"

namespace corvanta::runtime {
namespace {

using rns::identity::Identity;

// Shown in the default display name of an imported identity without a nickname.
constexpr std::string_view kProductLabel = "Corvanta";

std::unexpected<StartupError> fail(std::string text) { return std::unexpected(StartupError{std::move(text)}); }

// Wipes the unlock secret when the call ends, whichever way.
struct SecretWipe {
  // Held by reference, so the wipe reaches the string itself and not a copy; the optional must
  // outlive this object.
  std::optional<std::string>& secret;
  ~SecretWipe() {
    if (secret) base::secure_zero(secret->data(), secret->size());
  }
};

// Identity hashes name directories: only the 32 hex digits a hash can be may reach a path.
bool is_identity_hash_text(std::string_view text) {
  // The length is checked as well as the digits, so an empty text, which would name the identities
  // directory itself, is refused. Text such as "../x" fails on both counts.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool path_exists(const std::filesystem::path& path) {
  // The error_code overload does not throw: a path that cannot be examined, for instance for lack
  // of permission, counts as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Writes the identity's 64 private bytes unless something already stands at `path`.
std::expected<void, StartupError> write_new_identity_file(const Identity& identity, const std::filesystem::path& path) {
  auto key = identity.private_key();
  if (!key) return fail(rns::identity::IdentityError::decryption_failed().message());
  auto written = base::create_private_file(path, *key);
  // Wiped before the result is looked at, so the key bytes are cleared after a failed write as
  // well as a good one.
  base::secure_zero(*key);
  if (!written) return fail(written.error().message());
  return {};
}

std::expected<Identity, StartupError> load_file(const std::filesystem::path& path) {
  auto identity = rns::identity::load_identity_file(path);
  if (!identity) return fail(identity.error().message());
  return std::move(*identity);
}

// How the identity was found: whether it lives in the legacy file (so its directory gets a copy).
struct ChosenIdentity {
  Identity identity;
  bool from_legacy = false;
};

// The .hwid file is parsed before the PIN is asked for, so a bad file is reported as such even
// when no PIN was given.
std::expected<ChosenIdentity, StartupError> open_hardware(const std::filesystem::path& path, const std::string& hash,
                                                          const std::optional<std::string>& pin,
                                                          const IdentityUnlockers& unlockers) {
  if (!unlockers.hardware) return fail("invalid .hwid for " + hash + ": hardware keys are not available");
  auto config = unlockers.hardware->parse_hwid_file(path);
  if (!config) return fail("invalid .hwid for " + hash + ": " + config.error());
  if (!pin) return fail("hardware identity is locked (no PIN provided)");
  BASE_LOG(info, kLxmfLogTarget, "loading hardware (PIV) identity", {"hash", hash});
  // Stays empty when the caller gave no callback. Otherwise the lambda owns copies of the callback
  // and the hash, because it is handed on and must not depend on references that end with this
  // call.
  std::function<void(bool present)> on_key_presence;
  if (unlockers.on_key_presence)
    on_key_presence = [tell = unlockers.on_key_presence, hash](bool present) { tell(hash, present); };
  auto identity = unlockers.hardware->open_watched_hardware_identity(*config, hash, *pin, std::move(on_key_presence));
  if (!identity) return fail("hardware identity load failed: " + identity.error());
  return ChosenIdentity{std::move(*identity), false};
}

// Runs in the order of the hardware case: a vault that cannot be read is reported before a missing
// passcode. The decrypted key is turned into an identity here, and held_by_folder then checks that
// it is the one the folder is named for.
std::expected<ChosenIdentity, StartupError> open_vault(const std::filesystem::path& path, const std::string& hash,
                                                       const std::optional<std::string>& passcode,
                                                       const IdentityUnlockers& unlockers) {
  if (!unlockers.vault) return fail("invalid identity.enc for " + hash + ": vaults are not available");
  auto vault = unlockers.vault->load_vault(path);
  if (!vault) return fail("invalid identity.enc for " + hash + ": " + vault.error());
  if (!passcode) return fail("identity is locked (no passcode provided)");
  auto key = unlockers.vault->decrypt_vault_key(*passcode, *vault);
  if (!key) return fail("passcode unlock failed: " + key.error());
  BASE_LOG(info, kLxmfLogTarget, "loading passcode-protected identity", {"hash", hash});
  auto identity = rns::identity::identity_from_private_key(*key);
  if (!identity) return fail(identity.error().message());
  return ChosenIdentity{std::move(*identity), false};
}

// Texts of different length are unequal. The casts are needed because tolower is undefined for a
// negative char, which a byte above 127 can be where char is signed.
bool same_hash_text(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A file in H's folder that holds another identity is refused: running as it would act for an
// identity the database does not name.
std::expected<ChosenIdentity, StartupError> held_by_folder(std::expected<ChosenIdentity, StartupError> chosen,
                                                           const std::filesystem::path& file, const std::string& hash) {
  // An earlier failure passes through untouched, so the caller sees why the opening failed and not
  // a mismatch message.
  if (!chosen) return chosen;
  const std::string held = base::to_hex(chosen->identity.hash());
  if (same_hash_text(held, hash)) return chosen;
  return fail("active identity file not found for " + hash + ": " + file.string() + " holds identity " + held);
}

std::expected<ChosenIdentity, StartupError> open_profile_file(const std::filesystem::path& path) {
  BASE_LOG(info, kLxmfLogTarget, "Loading active identity from profile: " + path.string());
  auto identity = load_file(path);
  if (!identity) return std::unexpected(identity.error());
  return ChosenIdentity{std::move(*identity), false};
}

// The first file that exists decides, in the order hardware, vault, plain, legacy; a failure there
// does not fall through to the next. With both identity.hwid and identity present and no secret,
// the answer is the locked hardware error and the plain file is not tried. The one secret serves
// as PIN or passcode according to the file found, and plain files ignore it.
std::expected<ChosenIdentity, StartupError> choose_active(const std::filesystem::path& app_dir, const std::string& hash,
                                                          const std::optional<std::string>& secret,
                                                          const IdentityUnlockers& unlockers) {
  const std::string not_found = "active identity file not found for " + hash;
  if (!is_identity_hash_text(hash)) return fail(not_found);
  const std::filesystem::path dir = app_dir / "identities" / hash;
  const std::filesystem::path hwid = dir / "identity.hwid", vault = dir / "identity.enc", plain = dir / "identity";
  if (path_exists(hwid)) return held_by_folder(open_hardware(hwid, hash, secret, unlockers), hwid, hash);
  if (path_exists(vault)) return held_by_folder(open_vault(vault, hash, secret, unlockers), vault, hash);
  if (path_exists(plain)) return held_by_folder(open_profile_file(plain), plain, hash);
  const std::filesystem::path legacy = app_dir / "identity";
  if (!path_exists(legacy)) return fail(not_found);
  auto identity = load_file(legacy);
  if (!identity) return std::unexpected(identity.error());
  // The legacy file has no folder name to vouch for it, so its own hash must match the requested
  // one before it is copied into that folder.
  if (base::to_hex(identity->hash()) != hash) return fail(not_found);
  if (auto made = create_private_directories(dir); !made) return fail(made.error().message());
  if (auto written = write_new_identity_file(*identity, dir / "identity"); !written) return std::unexpected(written.error());
  return ChosenIdentity{std::move(*identity), true};
}

// The first listed identity directory that holds a plain identity file.
std::optional<std::filesystem::path> first_listed_identity(const std::filesystem::path& identities_dir) {
  // Only plain files count, since no secret is passed in to open the other kinds. Directory
  // iteration has no defined order, so with several candidates the one returned is whichever the
  // system lists first. A directory that cannot be opened gives no result instead of an error.
  std::error_code ec;
  std::filesystem::directory_iterator it(identities_dir, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::filesystem::path candidate = it->path() / "identity";
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// The legacy file wins over the listed folders, and a new identity is generated only when neither
// gives a file. A file that exists but cannot be loaded is an error, so a damaged identity is not
// silently replaced by a fresh one.
std::expected<ChosenIdentity, StartupError> choose_without_active(const std::filesystem::path& app_dir) {
  const std::filesystem::path legacy = app_dir / "identity";
  if (path_exists(legacy)) {
    BASE_LOG(info, kLxmfLogTarget, "Loading identity from legacy path: " + legacy.string());
    auto identity = load_file(legacy);
    if (!identity) return std::unexpected(identity.error());
    return ChosenIdentity{std::move(*identity), true};
  }
  if (auto listed = first_listed_identity(app_dir / "identities")) {
    auto identity = load_file(*listed);
    if (!identity) return std::unexpected(identity.error());
    return ChosenIdentity{std::move(*identity), false};
  }
  BASE_LOG(info, kLxmfLogTarget, "No identity found, generating new one");
  Identity identity = rns::identity::identity_generate();
  // Saved before it is returned: if the write fails, startup stops and does not run as an identity
  // that would be gone at the next start. It goes to the legacy path, so it is marked from_legacy
  // and the caller copies it into its own folder.
  if (auto written = write_new_identity_file(identity, legacy); !written) return std::unexpected(written.error());
  return ChosenIdentity{std::move(identity), true};
}

// The saved ring, or a fresh one; a ring without keys gets its first key and is saved at once.
rns::identity::RatchetRing load_ring(const Identity& identity, const std::filesystem::path& ring_path,
                                     const base::Clock& clock) {
  rns::identity::RatchetRing ring;
  if (path_exists(ring_path)) {
    auto loaded = rns::identity::load_destination_ratchets(ring_path, clock);
    if (loaded) {
      ring = std::move(loaded->ring);
    } else {
      BASE_LOG(warn, kLxmfLogTarget, "Failed to load ratchet ring: " + loaded.error().message() + ", creating new");
    }
  }
  // Covers three cases alike: no ring file, a file that failed to load, and a saved ring that
  // holds no keys.
  if (ring.ratchets.empty()) {
    const rns::crypto::Key32 newest = rns::identity::rotate_ratchet(ring, clock);
    const auto signature = rns::identity::identity_sign(identity, newest).value_or(rns::crypto::Signature{});
    (void)rns::identity::save_destination_ratchets(ring, ring_path, signature);
  }
  return ring;
}

// Sweeps first, then reads what is left, keyed by file name without its extension. Expiry is
// tested again against one timestamp taken before the loop, so a file the sweep left behind is
// still kept out once expired. Unreadable files and names that are not UTF-8 are passed over
// without stopping the rest, and a directory that cannot be opened gives an empty map.
ReceivedRatchets load_received_ratchets(const std::filesystem::path& dir, const base::Clock& clock) {
  const size_t removed = rns::identity::clean_received_ratchets(dir, clock);
  if (removed > 0) BASE_LOG(info, kLxmfLogTarget, "swept expired received-ratchet files at startup", {"removed", removed});
  ReceivedRatchets out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  const double now = clock.now_timestamp();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string stem = it->path().stem().string();
    if (!base::is_valid_utf8(stem)) continue;
    auto ratchet = rns::identity::load_received_ratchet(it->path());
    if (!ratchet || rns::identity::received_ratchet_expired(*ratchet, now)) continue;
    out.insert_or_assign(stem, *ratchet);
  }
  return out;
}

// A read that fails, as on a first start when there is no file yet, gives an empty set and does
// not stop startup.
KnownIdentities load_known_identities(const std::filesystem::path& path) {
  // Records of a fixed length: a million is forty times what the daily prune keeps.
  constexpr size_t kMaxKnownIdentitiesFileSize = 1'000'000 * kKnownIdentityRecordLength;
  auto blob = base::read_own_file(path, kMaxKnownIdentitiesFileSize);
  if (!blob) return {};
  return unpack_known_identities(*blob);
}

// A shorter text comes back whole, as substr from position 0 does not throw.
std::string first16(const std::string& text) { return text.substr(0, 16); }

}  // namespace

// A hash that begins a1b2c3d4 contributes a1b2c3 after the dash; one shorter than six characters
// is used whole.
std::string default_identity_display_name(std::string_view lxmf_hash) {
  return "!" + std::string(kProductLabel) + "-" + std::string(lxmf_hash.substr(0, 6));
}

// Builds the path one part at a time: for /a/b it tries /, /a, then /a/b. New directories get mode
// 0700, while existing ones are accepted and keep the mode they have.
std::expected<void, base::IoError> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(base::IoError::from_errno(errno));
  }
  std::error_code ec;
  // EEXIST is also what mkdir reports for a plain file, so the last part is checked here. An empty
  // path skips the loop and fails here too.
  if (!std::filesystem::is_directory(path, ec)) return std::unexpected(base::IoError::from_errno(ENOTDIR));
  return {};
}

std::expected<LxmfManager, StartupError> load_identity_and_lxmf_state(const std::filesystem::path& data_dir,
                                                                     std::optional<std::string> active_hash,
                                                                     std::optional<std::string> secret,
                                                                     IdentityUnlockers unlockers,
                                                                     std::shared_ptr<const base::Clock> clock) {
  // Declared before anything that can return, so each error return below wipes the secret as well.
  SecretWipe wipe{secret};
  const std::filesystem::path app_dir = data_dir / ".corvanta";
  if (auto made = create_private_directories(app_dir / "identities"); !made) return fail(made.error().message());

  // An empty hash means none was chosen. Left in place, it would fail the 32-digit check in
  // choose_active instead of leading to the search.
  if (active_hash && active_hash->empty()) active_hash.reset();
  auto chosen = active_hash ? choose_active(app_dir, *active_hash, secret, unlockers) : choose_without_active(app_dir);
  if (!chosen) return std::unexpected(chosen.error());

  const std::string identity_hex = base::to_hex(chosen->identity.hash());
  const std::filesystem::path identity_dir = app_dir / "identities" / identity_hex;
  if (auto made = create_private_directories(identity_dir); !made) return fail(made.error().message());
  // A generated identity has no copy yet and gets one here. One that choose_active took from the
  // legacy file was already copied, and on later starts the earlier copy is found, so both skip
  // this.
  if (chosen->from_legacy && !path_exists(identity_dir / "identity")) {
    auto legacy = base::read_own_file(app_dir / "identity", rns::identity::kMaxIdentityFileSize);
    if (!legacy) return fail(legacy.error().message());
    auto copied = base::create_private_file(identity_dir / "identity", *legacy);
    base::secure_zero(*legacy);
    if (!copied) return fail(copied.error().message());
  }
  if (auto made = create_private_directories(identity_dir / "lxmf"); !made) return fail(made.error().message());

  // The identity is moved out of chosen here; code below must use manager.identity.
  LxmfManager manager = new_lxmf_manager(std::move(chosen->identity), app_dir,
                                         lxmf::new_lxmf_router(lxmf::RouterConfig{}, *clock), clock);
  BASE_LOG(info, kLxmfLogTarget,
           "Identity loaded: " + first16(manager.identity_hash_hex) + " (LXMF: " + first16(manager.lxmf_hash_hex) + ")");

  // Failure is only logged, and startup goes on.
  if (auto loaded = lxmf::load_router_state(manager.router, manager.lxmf_dir); !loaded) {
    BASE_LOG(warn, kLxmfLogTarget, "failed to load LXMF router state", {"path", manager.lxmf_dir.string()},
             {"error", loaded.error().message()});
  }

  const std::filesystem::path ratchets_dir = identity_ratchets_dir(manager);
  // Must come before load_ring, which may save a new ring in this directory.
  if (auto made = create_private_directories(ratchets_dir); !made) return fail(made.error().message());
  manager.ratchet_ring = load_ring(manager.identity, ratchets_dir / "ring", *clock);
  // Built here, before the manager is shared, rather than under its lock at the first packet.
  (void)rns::identity::ratchet_keys(manager.ratchet_ring);
  if (auto made = create_private_directories(manager.received_ratchets_dir); !made) return fail(made.error().message());
  manager.received_ratchets = load_received_ratchets(manager.received_ratchets_dir, *clock);
  manager.known_identities = load_known_identities(ratchets_dir / "known_identities");
  BASE_LOG(info, kLxmfLogTarget, "Crypto state loaded", {"ratchet_keys", manager.ratchet_ring.ratchets.size()},
           {"received_ratchets", manager.received_ratchets.size()},
           {"known_identities", manager.known_identities.size()});
  return manager;
}

std::expected<base::ByteVec, base::IoError> read_identity_key_file(const LxmfManager& manager,
                                                                   std::string_view identity_hash) {
  // The active identity is answered from memory, which also serves one unlocked from a vault,
  // whose folder need not hold a plain file. A hardware identity, or one whose key cannot be had,
  // falls through to the file lookup.
  if (identity_hash == manager.identity_hash_hex && !manager.is_hardware_identity) {
    if (auto key = manager.identity.private_key()) {
      base::ByteVec out(key->begin(), key->end());
      base::secure_zero(*key);
      return out;
    }
  }
  // A malformed hash gets the same error as a missing file and never becomes part of a path.
  if (!is_identity_hash_text(identity_hash)) return std::unexpected(base::IoError::from_errno(ENOENT));
  return base::read_own_file(manager.app_dir / "identities" / std::string(identity_hash) / "identity",
                             rns::identity::kMaxIdentityFileSize);
}

std::expected<ImportedIdentity, std::string> import_identity_key(const std::filesystem::path& app_dir,
                                                                 base::ByteSpan private_key,
                                                                 std::string_view nickname, db::DbPool& pool) {
  if (private_key.size() != rns::identity::kPrivateKeyLength) return std::unexpected("Identity key must be exactly 64 bytes");
  auto identity = rns::identity::identity_from_private_key(private_key);
  if (!identity) return std::unexpected("Invalid identity key: " + identity.error().message());
  ImportedIdentity out{base::to_hex(identity->hash()),
                       base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity->hash()))};
  const std::filesystem::path dir = app_dir / "identities" / out.identity_hash;
  if (path_exists(dir / "identity")) return std::unexpected("Identity already exists");
  if (auto made = create_private_directories(dir); !made) return std::unexpected(made.error().message());
  if (auto written = base::create_private_file(dir / "identity", private_key); !written) {
    // The check above can pass and another writer still create the file before this call; that
    // case gets the same message.
    if (written.error().os_errno == EEXIST) return std::unexpected("Identity already exists");
    return std::unexpected(written.error().message());
  }
  if (auto made = create_private_directories(dir / "lxmf"); !made) return std::unexpected(made.error().message());
  const std::string display_name = nickname.empty()
                                       ? default_identity_display_name(out.lxmf_hash)
                                       : std::string(nickname);
  // Comes after the files are in place, so a failed write leaves no new database entry for an
  // identity without a key file. The nickname is passed as given, even when empty; only the
  // display name falls back to the default.
  db::upsert_identity(pool, out.identity_hash, out.lxmf_hash, nickname, display_name);
  BASE_LOG(info, kLxmfLogTarget, "Imported identity: " + first16(out.identity_hash));
  return out;
}

void clear_identity_runtime_state(RuntimeState& state) {
  // Each value is locked, reset and unlocked before the next, so no two of these locks are held
  // together here. Other threads can therefore see some values cleared and others not yet.
  auto clear = [](auto& guarded, auto reset) {
    std::unique_lock lock(guarded.mutex);
    reset(guarded.value);
  };
  // Containers are emptied and optionals reset to no value; the two are separate because clear()
  // and reset() are not interchangeable between these types.
  auto empty = [](auto& value) { value.clear(); };
  auto absent = [](auto& value) { value.reset(); };
  clear(state.known_path_destinations, empty);
  state.path_table_seeded.store(false, std::memory_order_relaxed);
  clear(state.announce_cache, empty);
  clear(state.alerts, empty);
  clear(state.event_log, empty);
  clear(state.seen_announce_destinations, empty);
  state.announces_seeded.store(false, std::memory_order_relaxed);
  clear(state.sent_awaiting_proof, empty);
  clear(state.client_msg_ids, empty);
  clear(state.pending_game_actions, empty);
  clear(state.propagation_node, absent);
  clear(state.stats_snapshot, absent);
  clear(state.hub_interfaces_snapshot, absent);
  clear(state.discovered_propagation_nodes, empty);
  clear(state.auto_active_node, absent);
  clear(state.relay_failure_windows, empty);
  state.last_delivery_announce_ms.store(0, std::memory_order_relaxed);
  clear(state.first_send_announce_at, absent);
  clear(state.first_send_announce_targets, empty);
  clear(state.interface_restart_marks, empty);
  clear(state.relay_check_at, absent);
  clear(state.last_auto_probe_at, absent);
  clear(state.last_refresh_at, absent);
}

}  // namespace corvanta::runtime
