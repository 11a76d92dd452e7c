#pragma once
// Blackhole manifests: the list of identities one node blackholes, in the form another node
// takes over. The layout is that of the reference blackhole files with every field required.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Why a manifest could not be built, parsed or accepted.
struct ManifestError {
  enum class Kind {
    RootNotMap,
    KeyNotIdentityHash,
    EntryNotMap,
    MissingRequiredField,
    MalformedField,
    Decode,
    Encode,
    ForeignSource,
  };
  Kind kind = Kind::Decode;
  std::string detail;  // the field name, or the decoder's or encoder's text

  std::string message() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// One parsed manifest entry.
struct ManifestEntry {
  Hash16 identity_hash{};
  std::optional<double> until;  // absent: without end
  std::string reason;           // empty for nil or text that is not UTF-8
  Hash16 source{};
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// The blackhole entries offered to a manifest, keyed by identity hash.
using ManifestOffer = std::vector<std::pair<Hash16, BlackholeEntry>>;

// Encodes `entries` in the given order, all under `publisher` as their source.
std::expected<base::ByteVec, ManifestError> build_blackhole_manifest(const ManifestOffer& entries,
                                                                     const Hash16& publisher);

// The entries of `payload`, in ascending order of identity hash; all or nothing.
std::expected<std::vector<ManifestEntry>, ManifestError> parse_blackhole_manifest(base::ByteSpan payload);

// Refuses a manifest whose entries name a source other than `publisher`.
std::expected<void, ManifestError> check_manifest_publisher(std::span<const ManifestEntry> entries,
                                                            const Hash16& publisher);

// Merges `entries` into `table` at `now`; how many entries were written. Entries that have
// ended, that would override a local entry or another publisher's entry, or that name
// `own_identity`, are skipped.
size_t apply_blackhole_manifest(std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash>& table,
                                std::span<const ManifestEntry> entries, double now,
                                const std::optional<Hash16>& own_identity);

}  // namespace rns::transport
