/*
 * Loads, creates and copies the identities of an instance and derives what depends on them: the
 * RPC key, announces of named destinations and a decryptor for discovery payloads. An instance
 * identity that cannot be read is replaced, whereas a network identity file that exists but cannot
 * be read is an error. Building an announce is separate from sending it, so callers can also get
 * the raw packet. The last functions turn configured host texts into addresses fit to announce.
 */
#include "rns-runtime/instance_identities.hpp"

#include <arpa/inet.h>

#include <array>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"

namespace rns::runtime {

namespace {

constexpr std::string_view kIdentityLogTarget = "rns_runtime::reticulum";

// The switch has no default; the final return covers a value outside the named enumerators.
std::string_view persist_warning(InstanceIdentityFile which) {
  switch (which) {
    case InstanceIdentityFile::Transport:
      return "failed to persist transport identity — path request identity will change on restart";
    case InstanceIdentityFile::RemoteManagement:
      return "failed to persist remote management identity — destination hash will change on restart";
    case InstanceIdentityFile::Probe:
      return "failed to persist probe identity — destination hash will change on restart";
  }
  return "failed to persist identity";
}

// The text is joined without added blanks, so `what` must end in one: "could not load " and a path
// p give "could not load p: " followed by the error.
ConfigError network_identity_error(std::string_view what, const std::filesystem::path& path,
                                   const identity::IdentityError& error) {
  const std::string message = std::string(what) + path.string() + ": " + error.message();
  return invalid_value_error("reticulum", "network_identity", message);
}

}  // namespace

// Every load failure leads to a new identity, which also overwrites an unreadable file. The new
// identity is returned even when saving fails.
identity::Identity load_or_create_identity(const std::filesystem::path& path, InstanceIdentityFile which) {
  if (auto loaded = identity::load_identity_file(path)) return std::move(*loaded);
  identity::Identity created = identity::identity_generate();
  if (auto saved = identity::save_identity_file(created, path); !saved) {
    BASE_LOG(warn, kIdentityLogTarget, persist_warning(which), {"path", path.string()},
             {"error", saved.error().message()});
  }
  return created;
}

// A configured key wins before the identity is looked at.
std::optional<RpcKey> derive_rpc_key(const std::optional<RpcKey>& configured,
                                     const identity::Identity& transport_identity) {
  if (configured) return configured;
  std::optional<identity::PrivateKey> private_key = transport_identity.private_key();
  if (!private_key) return std::nullopt;
  base::Hash32 digest = crypto::full_hash(*private_key);
  // private_key and digest are local copies of secret bytes; each is wiped as soon as the next
  // value has been made from it.
  base::secure_zero(*private_key);
  RpcKey key(digest);
  base::secure_zero(digest);
  return key;
}

// Unlike load_or_create_identity, this reports a failed save as an error and leaves an unreadable
// file in place.
std::expected<SharedIdentity, ConfigError> load_or_create_network_identity(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload does not throw; a path that cannot be examined counts as no regular
  // file. A directory also takes this branch, and then the save fails.
  if (!std::filesystem::is_regular_file(path, ignored)) {
    auto created = std::make_shared<const identity::Identity>(identity::identity_generate());
    if (auto saved = identity::save_identity_file(*created, path); !saved)
      return std::unexpected(network_identity_error("could not generate ", path, saved.error()));
    return created;
  }
  auto loaded = identity::load_chosen_identity_file(path);
  if (!loaded) return std::unexpected(network_identity_error("could not load ", path, loaded.error()));
  return std::make_shared<const identity::Identity>(std::move(*loaded));
}

// One private key alone is not enough: without an external signer both must be present, else
// nothing is returned.
std::optional<identity::Identity> signing_identity_copy(const identity::Identity& identity) {
  const bool full = identity.x25519_private().has_value() && identity.signing_key().has_value();
  if (!full && identity.external_signer() == nullptr) return std::nullopt;
  return identity::clone_identity(identity);
}

std::expected<base::ByteVec, std::string> build_named_announce(const identity::Identity& identity,
                                                               std::string_view name,
                                                               std::optional<base::ByteSpan> app_data) {
  auto announce = identity::build_announce(identity, name, app_data, std::nullopt);
  if (!announce) return std::unexpected(announce.error().message());

  const base::Hash16 destination = identity::destination_hash(name, identity.hash());
  return identity::announce_packet(destination, /*path_response=*/false, identity::pack_announce_data(*announce));
}

void announce_named_destination(const transport::TransportInbox& inbox, const identity::Identity& identity,
                                std::string_view name) {
  auto packet = build_named_announce(identity, name, std::nullopt);
  if (!packet) {
    BASE_LOG(warn, kIdentityLogTarget, "failed to build announce", {"error", packet.error()}, {"app_name", name});
    return;
  }
  // The hash is computed from the same name and identity as inside build_named_announce, so it
  // matches the one in the packet header.
  transport::OutboundPacket outbound{base::Bytes(std::move(*packet)), identity::destination_hash(name, identity.hash())};
  (void)inbox.try_send(transport::cmd::Outbound{std::move(outbound)});
}

DiscoveryDecryptor discovery_decrypt_callback(SharedIdentity identity) {
  // The closure shares ownership, so the identity lives as long as any copy of the callback.
  return [identity = std::move(identity)](base::ByteSpan ciphertext) -> std::optional<base::ByteVec> {
    auto plaintext = identity::identity_decrypt(*identity, ciphertext);
    if (!plaintext) return std::nullopt;
    return std::move(*plaintext);
  };
}

std::optional<std::string> read_reachable_on(const ConfigSection& interface_section) {
  auto value = get_str(interface_section, "discovery_reachable_on");
  // The fallback is for a missing value only: a blank discovery_reachable_on gives nothing, even
  // when reachable_on is set.
  if (!value) value = get_str(interface_section, "reachable_on");
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_config_text(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> public_host_of(std::string_view host) {
  std::string_view trimmed = trim_config_text(host);
  // Only these two exact texts count as wildcards, compared after trimming; a loopback address
  // such as ::1 is kept.
  if (trimmed.empty() || trimmed == "0.0.0.0" || trimmed == "::") return std::nullopt;
  return std::string(trimmed);
}

bool is_yggdrasil_address(std::string_view host) {
  // inet_pton reads a C string: an embedded NUL would hide what follows it.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  std::array<unsigned char, 16> address{};
  // The whole text must parse, so brackets, a zone suffix or a trailing blank give false.
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return false;
  // The mask ignores the lowest bit, leaving a 7-bit prefix: 200::1 starts with 0x02 and 3ff::1
  // with 0x03, and both pass; 400::1 starts with 0x04 and 1ff::1 with 0x01, and both fail.
  return (address[0] & 0xFE) == 0x02;
}

}  // namespace rns::runtime
