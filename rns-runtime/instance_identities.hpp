#pragma once
// The identities an instance acts with and the keys derived from them: the identity files of
// the storage directory, the network identity, the local RPC key, the announces of the
// instance's own named destinations, and the discovery settings read beside them.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-identity/identity.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/rpc/key.hpp"
#include "rns-transport/commands.hpp"

namespace rns::runtime {

using SharedIdentity = std::shared_ptr<const identity::Identity>;

// Which identity file load_or_create_identity keeps; it picks the warning when the file
// cannot be written.
enum class InstanceIdentityFile { Transport, RemoteManagement, Probe };

// The identity stored at `path`, or a new one written there when the file is missing or
// unreadable. A write failure is only logged (the identity then changes at the next start).
identity::Identity load_or_create_identity(const std::filesystem::path& path, InstanceIdentityFile which);

// The configured key unchanged; else SHA-256 of the transport identity's 64 private bytes;
// nothing when neither exists.
std::optional<RpcKey> derive_rpc_key(const std::optional<RpcKey>& configured,
                                     const identity::Identity& transport_identity);

// The identity stored at `path`, or a new one written there when no regular file is there.
// Fails with InvalidValue for [reticulum] network_identity.
std::expected<SharedIdentity, ConfigError> load_or_create_network_identity(const std::filesystem::path& path);

// A full copy of an identity that can sign (both private keys, or an external signer).
std::optional<identity::Identity> signing_identity_copy(const identity::Identity& identity);

// The ANNOUNCE packet (header and payload, no ratchet) of the SINGLE destination `name` of
// `identity`; the error is the announce builder's text.
std::expected<base::ByteVec, std::string> build_named_announce(const identity::Identity& identity,
                                                               std::string_view name,
                                                               std::optional<base::ByteSpan> app_data);

// Offers the announce of `name` to the transport without waiting; a full or closed inbox
// drops it.
void announce_named_destination(const transport::TransportInbox& inbox, const identity::Identity& identity,
                                std::string_view name);

// Decrypts an encrypted discovery announce payload; nothing when it does not decrypt.
using DiscoveryDecryptor = std::function<std::optional<base::ByteVec>(base::ByteSpan)>;
DiscoveryDecryptor discovery_decrypt_callback(SharedIdentity identity);

// The address an interface subsection announces for discovery: discovery_reachable_on,
// else reachable_on, trimmed; nothing when blank.
std::optional<std::string> read_reachable_on(const ConfigSection& interface_section);

// The listen host as others can reach it; nothing for blanks and the wildcard addresses.
std::optional<std::string> public_host_of(std::string_view host);

// True when the whole text is an IPv6 address in 200::/7 (Yggdrasil).
bool is_yggdrasil_address(std::string_view host);

}  // namespace rns::runtime
