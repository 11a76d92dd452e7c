/*
 * Rotates, snapshots, saves and loads a ring of X25519 private keys. Rotation changes the key
 * vector and refreshes the snapshot that ratchet_keys keeps in the ring, if one was built. Saving
 * and loading are the caller's steps: the signature is passed in on save and handed back unchecked
 * on load. The ring has no lock of its own, and ratchet_keys writes to it too, so callers must
 * serialise both calls. Buffers that held raw keys are wiped here before they are freed, and new
 * code should keep to that.
 */
#include "rns-identity/ratchet.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"

namespace rns::identity {
namespace {

// The order matters: decode_destination_ratchets reads the fields by index, and
// save_destination_ratchets writes them as an array in this same order.
constexpr std::string_view kRingFields[] = {"signature", "ratchets", "last_rotation"};
constexpr base::RecordSpec kRingRecord{"RatchetRingPersisted", kRingFields};

using std::chrono::milliseconds;
// The wait before each attempt, so the number of entries is also the number of attempts.
constexpr milliseconds kLoadWaits[] = {milliseconds(0), milliseconds(1000), milliseconds(2000), milliseconds(4000)};

// Puts `key` in front. When the vector must grow, the old buffer is wiped before it is
// freed, so no copy of a key is left behind in released memory.
void insert_newest(std::vector<Key32>& ratchets, const Key32& key) {
  // With room to spare the keys shift within the same buffer, so no old buffer is released.
  if (ratchets.size() < ratchets.capacity()) {
    ratchets.insert(ratchets.begin(), key);
    return;
  }
  std::vector<Key32> grown;
  // An empty ring gets room for 8 keys, a full one of 8 gets 16, and so on.
  grown.reserve(std::max<size_t>(8, ratchets.size() * 2));
  grown.push_back(key);
  grown.insert(grown.end(), ratchets.begin(), ratchets.end());
  base::secure_zero(ratchets);
  ratchets.swap(grown);
}

base::ByteVec encode_key_list(const std::vector<Key32>& ratchets) {
  base::RecordWriter writer;
  writer.array(ratchets.size());
  for (const auto& key : ratchets) writer.bytes(key);
  return writer.take();
}

std::expected<std::vector<Key32>, base::RecordError> decode_key_list(base::ByteSpan encoded) {
  auto value = base::DecodedValue::parse(encoded);
  if (!value) return std::unexpected(value.error());
  auto items = base::read_array(value->root());
  if (!items) return std::unexpected(items.error());
  std::vector<Key32> keys;
  // Reserving up front keeps push_back from reallocating, which would free a buffer still holding
  // keys.
  keys.reserve(items->size());
  for (const auto& item : *items) {
    auto key = base::read_fixed_bytes<32>(item);
    if (!key) {
      // One bad key refuses the whole list, so the keys decoded before it are wiped.
      base::secure_zero(keys);
      return std::unexpected(key.error());
    }
    keys.push_back(*key);
    base::secure_zero(*key);
  }
  return keys;
}

// The ring's file: a signature, keys of 32 bytes and a time, with their record. A ring kept under a
// larger bound than kMaxRatchets loads too (and is cut at its next rotation): 30,000 keys fit.
constexpr size_t kMaxRingFileSize = 1 << 20;

std::expected<LoadedRatchetRing, base::IoError> load_once(const std::filesystem::path& path) {
  auto content = base::read_own_file(path, kMaxRingFileSize);
  if (!content) return std::unexpected(content.error());
  auto loaded = decode_destination_ratchets(*content);
  base::secure_zero(*content);
  return loaded;
}

}  // namespace

RatchetKeys::~RatchetKeys() { base::secure_zero(raw); }

// Wipes this ring's own vector only. A copied ring has its own keys to wipe, while the shared
// snapshot is wiped when its last holder lets go.
RatchetRing::~RatchetRing() { base::secure_zero(ratchets); }

std::shared_ptr<const RatchetKeys> ratchet_keys(RatchetRing& ring) {
  const std::shared_ptr<const RatchetKeys> old = ring.built;
  // Compares key values, so a change made directly in `ratchets` is noticed without any flag to
  // set.
  if (old && old->raw == ring.ratchets) return old;
  auto keys = std::make_shared<RatchetKeys>();
  keys->raw = ring.ratchets;
  keys->built.reserve(ring.ratchets.size());
  // A rotation puts new keys in front of the old ones: find where the old newest key went.
  size_t shift = ring.ratchets.size();
  if (old && !old->raw.empty()) {
    shift = static_cast<size_t>(std::find(ring.ratchets.begin(), ring.ratchets.end(), old->raw.front()) -
                                ring.ratchets.begin());
  }
  for (size_t i = 0; i < ring.ratchets.size(); ++i) {
    // With old keys [b, a] and a ring of [c, b, a], shift is 1: c is built, b and a come from old
    // places 0 and 1. The value check also catches a key replaced in the middle, which is then
    // built anew.
    const bool kept = i >= shift && i - shift < old->raw.size() && old->raw[i - shift] == ring.ratchets[i];
    if (kept) {
      keys->built.push_back(old->built[i - shift]);
    } else {
      keys->built.emplace_back(ring.ratchets[i]);
    }
  }
  ring.built = keys;
  return keys;
}

std::optional<Key32> ratchet_public_key(const RatchetRing& ring) {
  if (ring.ratchets.empty()) return std::nullopt;
  return crypto::x25519_public_from_private(ring.ratchets.front());
}

bool ratchet_rotation_due(const RatchetRing& ring, double now) {
  // A ring never rotated has time 0.0, so any present-day `now` makes it due.
  return now - ring.last_rotation >= static_cast<double>(ring.rotation_interval);
}

Key32 rotate_ratchet(RatchetRing& ring, const base::Clock& clock, const DroppedRatchetsHook& on_dropped) {
  Key32 key;
  crypto::random_fill(key);
  Key32 public_key = crypto::x25519_public_from_private(key);
  insert_newest(ring.ratchets, key);
  base::secure_zero(key);

  if (ring.ratchets.size() > ring.max_ratchets) {
    // The span points into the ring's own vector, so the hook has to run before the resize and
    // must copy what it wants to keep. With a bound of 512, a ring that grew to 513 drops one key.
    std::span<Key32> dropped = std::span(ring.ratchets).subspan(ring.max_ratchets);
    base::secure_zero(dropped.data(), dropped.size_bytes());
    if (on_dropped) on_dropped(dropped);
    ring.ratchets.resize(ring.max_ratchets);
  }
  // A dropped key leaves the built snapshot too, not only at the next decryption.
  if (ring.built) (void)ratchet_keys(ring);
  ring.last_rotation = clock.now_timestamp();
  return public_key;
}

std::expected<void, base::IoError> save_destination_ratchets(const RatchetRing& ring,
                                                             const std::filesystem::path& path,
                                                             const Signature& signature) {
  // Declared outside the try block so that the catch branch can still wipe the key list.
  base::ByteVec key_list;
  base::ByteVec record;
  try {
    key_list = encode_key_list(ring.ratchets);
    // The encoded key list goes in as one byte string, which is why loading parses twice: first
    // the record, then the list inside it.
    record = base::RecordWriter().array(3).bytes(signature).bytes(key_list).f64(ring.last_rotation).take();
  } catch (const std::exception& e) {
    base::secure_zero(key_list);
    return std::unexpected(base::IoError::other(e.what()));
  }
  auto written = base::write_private_file(path, record);
  base::secure_zero(key_list);
  base::secure_zero(record);
  return written;
}

std::expected<LoadedRatchetRing, base::IoError> decode_destination_ratchets(base::ByteSpan content) {
  auto value = base::DecodedValue::parse(content);
  if (!value) return std::unexpected(value.error().to_io_error());
  auto fields = base::read_record(value->root(), kRingRecord);
  if (!fields) return std::unexpected(fields.error().to_io_error());
  auto signature = base::read_bytes((*fields)[0]);
  if (!signature) return std::unexpected(signature.error().to_io_error());
  auto key_list = base::read_bytes((*fields)[1]);
  if (!key_list) return std::unexpected(key_list.error().to_io_error());
  auto last_rotation = base::read_f64((*fields)[2]);
  if (!last_rotation) return std::unexpected(last_rotation.error().to_io_error());

  // Must come before the copy into the fixed-size signature below, which relies on this length.
  if (signature->size() != std::tuple_size_v<Signature>) {
    base::secure_zero(*key_list);
    return std::unexpected(base::IoError::invalid_data("invalid signature length in ratchet file"));
  }
  auto keys = decode_key_list(*key_list);
  base::secure_zero(*key_list);
  if (!keys) return std::unexpected(keys.error().to_io_error());

  // The file holds neither the bound nor the interval, so a loaded ring has the defaults for both.
  LoadedRatchetRing loaded;
  loaded.ring.ratchets = std::move(*keys);
  loaded.ring.last_rotation = *last_rotation;
  std::copy(signature->begin(), signature->end(), loaded.signature.begin());
  return loaded;
}

std::expected<LoadedRatchetRing, base::IoError> load_destination_ratchets(const std::filesystem::path& path,
                                                                          const base::Clock& clock) {
  constexpr size_t kAttempts = std::size(kLoadWaits);
  // The loop has no condition because the last attempt returns whatever it got, which also keeps
  // the index into kLoadWaits in range.
  for (size_t attempt = 1;; ++attempt) {
    if (kLoadWaits[attempt - 1].count() > 0) clock.sleep_for(kLoadWaits[attempt - 1]);
    auto loaded = load_once(path);
    if (loaded || attempt == kAttempts) return loaded;
    BASE_LOG(warn, "rns_identity::ratchet", "ratchet load attempt failed, retrying", {"attempt", attempt},
             {"path", path.string()}, {"error", loaded.error().message()});
  }
}

}  // namespace rns::identity
