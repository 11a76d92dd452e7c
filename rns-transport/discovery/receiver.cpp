/*
 * Turns discovery announces into stored interface records, and reads those records back as a
 * rated, sorted list. Announces queued in a channel reach process_discovery_announce one at a
 * time; it opens the payload, checks the stamp, decodes the info, checks the source, merges the
 * record into its store file and offers it to an optional sink. load_discovered_interfaces later
 * walks the same directory, deletes what it cannot use and rates the rest by age. Both directions
 * meet in the files, so encode_discovered_interface and record_from_map must agree on the map's
 * keys and value forms.
 */
#include "rns-transport/discovery/receiver.hpp"

#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::transport::discovery {
namespace {

constexpr const char* kLogTarget = "rns_transport::discovery::receiver";
// The three age limits are inclusive and must stay in the order fresh < recent < max, because the
// loader tests them as a chain: up to 1 day, up to 3 days, up to 7 days.
constexpr uint64_t kMaxAgeSeconds = 604'800;
constexpr uint64_t kFreshSeconds = 86'400;
constexpr uint64_t kRecentSeconds = 259'200;
// One byte of info must precede the stamp; a payload that is all stamp has nothing to decode.
constexpr size_t kMinPayload = kStampSize + 1;

// Whole wall-clock seconds; 0 before the epoch, saturated beyond the 64-bit range.
uint64_t now_seconds(const base::Clock& clock) {
  double now = clock.now_timestamp();
  // Written as a negated comparison so that NaN also ends up as 0.
  if (!(now > 0.0)) return 0;
  // The literal is 2^64, the first double that no longer fits; converting it or anything larger to
  // uint64_t would be undefined behaviour.
  if (now >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(now);
}

using Packer = msgpack::packer<msgpack::sbuffer>;

// MessagePack text is a length header followed by the raw bytes, so both calls must be given the
// same size.
void pack_text(Packer& p, std::string_view s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// An absent value writes neither key nor value. The map header is written earlier, so
// encode_discovered_interface has to leave the same field out of its count.
template <typename T>
void pack_optional_uint(Packer& p, std::string_view name, const std::optional<T>& v) {
  if (!v) return;
  pack_text(p, name);
  p.pack_uint64(*v);
}

void pack_optional_text(Packer& p, std::string_view name, const std::optional<std::string>& v) {
  if (!v) return;
  pack_text(p, name);
  pack_text(p, *v);
}

// ---- Store file reading: lenient, no value type is an error ----

std::optional<std::string> stored_text(const msgpack::object* o) {
  if (o == nullptr) return std::nullopt;
  if (o->type == msgpack::type::STR) {
    ByteSpan b = base::string_or_binary_bytes(*o);
    // Text that is not valid UTF-8 becomes an empty string, not an absent one, so an optional
    // field still counts as present. Binary data, below, keeps its readable part instead.
    return is_valid_utf8(b) ? std::string(b.begin(), b.end()) : std::string();
  }
  if (o->type == msgpack::type::BIN) return utf8_lossy(base::string_or_binary_bytes(*o));
  return std::nullopt;
}

// Accepts an id as 16 raw bytes or as text of 32 hex digits, the form the encoder writes. Anything
// else, such as 31 digits, yields the all-zero id instead of an error.
Hash16 stored_id(const msgpack::object* o) {
  Hash16 id{};
  if (o == nullptr) return id;
  if (o->type == msgpack::type::BIN && o->via.bin.size == 16) {
    ByteSpan b = base::string_or_binary_bytes(*o);
    std::copy(b.begin(), b.end(), id.begin());
    return id;
  }
  std::optional<std::string> text = stored_text(o);
  if (!text) return id;
  auto decoded = base::from_hex(*text);
  if (decoded && decoded->size() == 16) std::copy(decoded->begin(), decoded->end(), id.begin());
  return id;
}

double stored_float(const msgpack::object* o) {
  if (o == nullptr) return 0.0;
  switch (o->type) {
    case msgpack::type::FLOAT32:
    // msgpack keeps 32-bit floats widened in the same f64 member, so one read serves both types.
    case msgpack::type::FLOAT64: return o->via.f64;
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(o->via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(o->via.i64);
    default: return 0.0;
  }
}

// Clamps instead of failing: a port stored as 70000 with bound 65535 reads as 65535. Negative
// numbers and other types count as absent. The bound must fit the caller's target type, since the
// casts that follow do not check again.
std::optional<uint64_t> stored_uint(const msgpack::object* o, uint64_t bound) {
  if (o == nullptr || o->type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
  return std::min(o->via.u64, bound);
}

template <typename T>
std::optional<T> stored_optional_uint(const msgpack::object* o, uint64_t bound) {
  auto n = stored_uint(o, bound);
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

// Builds a record from whatever fields the map has, falling back to a default for each one missing
// or of the wrong type. The entries point into `map`, which therefore has to outlive this call;
// the record itself receives copies.
DiscoveredInterface record_from_map(const msgpack::object& map) {
  std::vector<std::pair<std::string, const msgpack::object*>> entries;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object_kv& kv = map.via.map.ptr[i];
    // A key that is not valid UTF-8 text is passed over without affecting the other entries.
    if (kv.key.type != msgpack::type::STR || !is_valid_utf8(base::string_or_binary_bytes(kv.key))) continue;
    ByteSpan k = base::string_or_binary_bytes(kv.key);
    entries.emplace_back(std::string(k.begin(), k.end()), &kv.val);
  }
  // The last entry of a key wins.
  auto get = [&entries](std::string_view name) -> const msgpack::object* {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return nullptr;
  };

  DiscoveredInterface r;
  r.type = stored_text(get("type")).value_or("");
  const msgpack::object* transport = get("transport");
  r.transport = transport != nullptr && transport->type == msgpack::type::BOOLEAN && transport->via.boolean;
  r.name = stored_text(get("name")).value_or("");
  r.transport_id = stored_id(get("transport_id"));
  r.network_id = stored_id(get("network_id"));
  r.hops = static_cast<uint8_t>(stored_uint(get("hops"), 255).value_or(0));
  r.value = static_cast<uint8_t>(stored_uint(get("value"), 255).value_or(0));
  const msgpack::object* stamp = get("stamp");
  // A binary stamp is taken at whatever length it has; a missing or differently typed one is
  // replaced by kStampSize zero bytes.
  if (stamp != nullptr && stamp->type == msgpack::type::BIN) {
    ByteSpan b = base::string_or_binary_bytes(*stamp);
    r.stamp.assign(b.begin(), b.end());
  } else {
    r.stamp.assign(kStampSize, 0);
  }
  r.latitude = stored_float(get("latitude"));
  r.longitude = stored_float(get("longitude"));
  r.height = stored_float(get("height"));
  r.reachable_on = stored_text(get("reachable_on"));
  r.port = stored_optional_uint<uint16_t>(get("port"), 65535);
  r.ifac_netname = stored_text(get("ifac_netname"));
  r.ifac_netkey = stored_text(get("ifac_netkey"));
  r.frequency = stored_optional_uint<uint64_t>(get("frequency"), UINT64_MAX);
  r.bandwidth = stored_optional_uint<uint64_t>(get("bandwidth"), UINT64_MAX);
  r.sf = stored_optional_uint<uint8_t>(get("sf"), 255);
  r.cr = stored_optional_uint<uint8_t>(get("cr"), 255);
  r.modulation = stored_text(get("modulation"));
  r.channel = stored_optional_uint<uint16_t>(get("channel"), 65535);
  r.discovered = stored_uint(get("discovered"), UINT64_MAX).value_or(0);
  r.last_heard = stored_uint(get("last_heard"), UINT64_MAX).value_or(0);
  r.heard_count = stored_uint(get("heard_count"), UINT64_MAX).value_or(0);
  // Freshness depends on the time of reading, so it is not part of the file;
  // load_discovered_interfaces sets it afterwards.
  r.freshness = Freshness::Unrated;
  return r;
}

// The file name is the hex form of an id made from transport id and name, so a repeated announce
// finds its earlier file. The network id plays no part: the same interface announced under another
// one overwrites that file. Hex has no dot, which lets the name pass the loader's filter.
std::filesystem::path store_path(const std::filesystem::path& dir, const DiscoveredInterface& record) {
  Hash32 id = discovered_interface_id(record.transport_id, base::as_span(record.name));
  return dir / base::to_hex(id);
}

// Writes `record` into the store, keeping the first discovery time and counting hearings.
std::expected<void, DiscoveryStoreError> upsert(const std::filesystem::path& dir, DiscoveredInterface record,
                                                uint64_t now) {
  std::filesystem::path path = store_path(dir, record);
  // A file that is missing, undecodable or not a map is treated alike: the record starts over with
  // a count of 1 and is written in its place.
  if (auto existing = read_discovered_interface_file(path)) {
    record.discovered = existing->discovered;
    // The count stays at the maximum rather than wrapping to 0.
    record.heard_count = existing->heard_count == UINT64_MAX ? UINT64_MAX : existing->heard_count + 1;
  } else {
    record.discovered = now;
    record.heard_count = 1;
  }
  record.last_heard = now;
  ByteVec encoded = encode_discovered_interface(record);
  auto written = base::write_private_file(path, encoded);
  if (!written) return std::unexpected(DiscoveryStoreError{DiscoveryStoreError::Kind::Io, written.error().text});
  return {};
}

// Strips the leading flag byte and returns the rest, decrypted if the flag asks for it. `app_data`
// must not be empty. `reason` is written only when nothing is returned.
std::optional<ByteVec> open_payload(const DiscoveryReceiverConfig& config, ByteSpan app_data,
                                    DiscoveryRejectReason& reason) {
  uint8_t flags = app_data[0];
  ByteSpan payload = app_data.subspan(1);
  // A plain payload is accepted even when a network identity is configured; the sender's flag
  // decides, not the configuration.
  if ((flags & kFlagEncrypted) == 0) return ByteVec(payload.begin(), payload.end());
  if (!config.network_identity) {
    reason = DiscoveryRejectReason::EncryptedWithoutKey;
    return std::nullopt;
  }
  auto plain = rns::identity::identity_decrypt(*config.network_identity, payload);
  if (!plain) {
    reason = DiscoveryRejectReason::DecryptFailed;
    return std::nullopt;
  }
  return std::move(*plain);
}

bool contains(const std::vector<Hash16>& list, const Hash16& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Gaps between the ranks carry no meaning, only their order does. Stale and Unrated share the
// lowest rank.
int sort_rank(Freshness f) {
  switch (f) {
    case Freshness::Fresh: return 1000;
    case Freshness::Recent: return 100;
    default: return 0;
  }
}

// Both parameters are taken by value so that they live in the coroutine frame; references would
// dangle once run_discovery_receiver has returned. The loop ends when recv yields nothing, and a
// rejected announce is logged without stopping it.
asio::awaitable<void> receiver_loop(DiscoveryReceiverConfig config, base::Receiver<ReceivedAnnounce> inbox) {
  while (auto announce = co_await inbox.recv()) {
    std::string dest = base::to_hex(announce->destination_hash);
    auto result = process_discovery_announce(config, *announce);
    if (result) {
      BASE_LOG(debug, kLogTarget, "discovery announce accepted", {"dest", dest}, {"hops", announce->hops});
    } else {
      BASE_LOG(trace, kLogTarget, "discovery announce rejected", {"dest", dest},
               {"reason", reject_reason_name(result.error())});
    }
  }
  BASE_LOG(debug, kLogTarget, "discovery receiver task exiting");
}

}  // namespace

const char* reject_reason_name(DiscoveryRejectReason reason) {
  switch (reason) {
    case DiscoveryRejectReason::MissingAppData: return "MissingAppData";
    case DiscoveryRejectReason::Malformed: return "Malformed";
    case DiscoveryRejectReason::EncryptedWithoutKey: return "EncryptedWithoutKey";
    case DiscoveryRejectReason::DecryptFailed: return "DecryptFailed";
    case DiscoveryRejectReason::StampInvalid: return "StampInvalid";
    case DiscoveryRejectReason::DecodeFailed: return "DecodeFailed";
    case DiscoveryRejectReason::UnauthorizedSource: return "UnauthorizedSource";
    case DiscoveryRejectReason::StorageFailed: return "StorageFailed";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "Unknown";
}

std::string DiscoveryStoreError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(\"" + text + "\")";
    case Kind::Decode: return "Decode(\"" + text + "\")";
    case Kind::Encode: return "Encode(\"" + text + "\")";
    case Kind::Shape: return "Shape";
  }
  return "Shape";
}

std::string DiscoveryStoreError::message() const {
  // Shape errors are created with an empty text, so they need a fixed sentence here.
  return kind == Kind::Shape ? "stored discovered interface is not a map" : text;
}

std::expected<void, DiscoveryRejectReason> process_discovery_announce(const DiscoveryReceiverConfig& config,
                                                                      const ReceivedAnnounce& announce) {
  using Reason = DiscoveryRejectReason;
  if (!announce.app_data) return std::unexpected(Reason::MissingAppData);
  if (announce.app_data->empty()) return std::unexpected(Reason::Malformed);

  Reason reason = Reason::Malformed;
  // The initial `reason` is just a placeholder: open_payload replaces it on both of its failing
  // paths.
  std::optional<ByteVec> payload = open_payload(config, *announce.app_data, reason);
  if (!payload) return std::unexpected(reason);
  if (payload->size() < kMinPayload) return std::unexpected(Reason::Malformed);

  // The stamp occupies the tail and the info is all that precedes it: with a 32-byte stamp, a
  // payload of 100 bytes splits into 68 and 32. Both spans point into `payload`, which must stay
  // alive and unchanged until the stamp is copied into the record.
  ByteSpan info = ByteSpan(*payload).first(payload->size() - kStampSize);
  ByteSpan stamp = ByteSpan(*payload).last(kStampSize);
  Hash32 material = rns::crypto::full_hash(info);
  // The stamp is checked before anything of the info is decoded.
  if (!config.stamp_provider || !config.stamp_provider->validate(material, stamp, config.required_value)) {
    return std::unexpected(Reason::StampInvalid);
  }

  auto decoded = decode_discovery_info(info);
  if (!decoded) {
    BASE_LOG(trace, kLogTarget, "discovery: info decode failed", {"err", decoded.error().debug()});
    return std::unexpected(Reason::DecodeFailed);
  }
  DiscoveredInterface record = std::move(*decoded);

  // An all-zero identity hash is the event's "no identity".
  bool has_identity = announce.identity_hash != Hash16{};
  // The source check uses this resolved id, so an announce without an identity is judged by the
  // transport id given in its info. This must come before the check.
  record.network_id = has_identity ? announce.identity_hash : record.transport_id;
  // An absent list lets all sources through, whereas a list that is present but empty lets none
  // through.
  if (config.allowed_sources && !contains(*config.allowed_sources, record.network_id)) {
    return std::unexpected(Reason::UnauthorizedSource);
  }

  uint64_t now = now_seconds(*config.clock);
  record.hops = announce.hops;
  record.value = config.stamp_provider->value(material, stamp);
  record.stamp.assign(stamp.begin(), stamp.end());
  record.discovered = now;
  record.last_heard = now;
  // The 0 is what the sink sees. upsert works on its own copy and fills in the stored count and
  // first discovery time there, so these values never reach the file.
  record.heard_count = 0;
  record.freshness = Freshness::Unrated;

  if (auto stored = upsert(config.store_dir, record, now); !stored) {
    BASE_LOG(warn, kLogTarget, "discovery: storage upsert failed", {"err", stored.error().debug()});
    return std::unexpected(Reason::StorageFailed);
  }
  // Offered only after the file is written, so a sink never hears of a record that failed to
  // store. The result is ignored on purpose: a full or closed sink must not turn a stored announce
  // into a rejection.
  if (config.sink) (void)config.sink->try_send(std::move(record));
  return {};
}

std::pair<base::TaskHandle, base::Sender<ReceivedAnnounce>> run_discovery_receiver(
    const asio::any_io_executor& executor, DiscoveryReceiverConfig config) {
  // The returned sender is the only one at this point. No copy may be kept here, or the loop would
  // go on waiting after the caller has dropped its own.
  auto [tx, rx] = base::channel<ReceivedAnnounce>(kReceiverChannelCapacity);
  base::TaskHandle task =
      base::spawn(executor, receiver_loop(std::move(config), std::move(rx)), "discovery receiver");
  return {std::move(task), std::move(tx)};
}

ByteVec encode_discovered_interface(const DiscoveredInterface& r) {
  // MessagePack puts the entry count before the entries, so it has to be known up front. There are
  // 14 fixed keys, and each optional field present adds one: a record with reachable_on and port
  // gives 16. A new field needs a change here as well as below, or the map no longer matches its
  // header.
  uint32_t count = 14;
  for (bool present : {r.reachable_on.has_value(), r.port.has_value(), r.ifac_netname.has_value(),
                       r.ifac_netkey.has_value(), r.frequency.has_value(), r.bandwidth.has_value(),
                       r.sf.has_value(), r.cr.has_value(), r.modulation.has_value(), r.channel.has_value()}) {
    count += present ? 1 : 0;
  }
  msgpack::sbuffer buffer;
  Packer p(buffer);
  p.pack_map(count);
  pack_text(p, "type");
  pack_text(p, r.type);
  pack_text(p, "transport");
  r.transport ? p.pack_true() : p.pack_false();
  pack_text(p, "name");
  pack_text(p, r.name);
  pack_text(p, "transport_id");
  // Ids are written as hex text, not as binary; stored_id reads both.
  pack_text(p, base::to_hex(r.transport_id));
  pack_text(p, "network_id");
  pack_text(p, base::to_hex(r.network_id));
  pack_text(p, "hops");
  p.pack_uint64(r.hops);
  pack_text(p, "value");
  p.pack_uint64(r.value);
  pack_text(p, "stamp");
  p.pack_bin(static_cast<uint32_t>(r.stamp.size()));
  p.pack_bin_body(reinterpret_cast<const char*>(r.stamp.data()), static_cast<uint32_t>(r.stamp.size()));
  pack_text(p, "latitude");
  p.pack_double(r.latitude);
  pack_text(p, "longitude");
  p.pack_double(r.longitude);
  pack_text(p, "height");
  p.pack_double(r.height);
  pack_optional_text(p, "reachable_on", r.reachable_on);
  pack_optional_uint(p, "port", r.port);
  pack_optional_text(p, "ifac_netname", r.ifac_netname);
  pack_optional_text(p, "ifac_netkey", r.ifac_netkey);
  pack_optional_uint(p, "frequency", r.frequency);
  pack_optional_uint(p, "bandwidth", r.bandwidth);
  pack_optional_uint(p, "sf", r.sf);
  pack_optional_uint(p, "cr", r.cr);
  pack_optional_text(p, "modulation", r.modulation);
  pack_optional_uint(p, "channel", r.channel);
  pack_text(p, "discovered");
  p.pack_uint64(r.discovered);
  pack_text(p, "last_heard");
  p.pack_uint64(r.last_heard);
  pack_text(p, "heard_count");
  p.pack_uint64(r.heard_count);
  return ByteVec(buffer.data(), buffer.data() + buffer.size());
}

std::expected<DiscoveredInterface, DiscoveryStoreError> read_discovered_interface_file(
    const std::filesystem::path& path) {
  using Kind = DiscoveryStoreError::Kind;
  // A map of a few texts and numbers that an announce of one packet carried.
  constexpr size_t kMaxDiscoveredInterfaceFileSize = 64 * 1024;
  // The size limit keeps an oversized file in the store from being loaded whole; such a record is
  // reported as an Io error.
  auto bytes = base::read_own_file(path, kMaxDiscoveredInterfaceFileSize);
  if (!bytes) return std::unexpected(DiscoveryStoreError{Kind::Io, bytes.error().text});
  auto decoded = base::DecodedValue::parse(*bytes);
  if (!decoded) return std::unexpected(DiscoveryStoreError{Kind::Decode, decoded.error().text});
  // This is the one demand on the file's structure; past it, odd fields fall back to defaults.
  if (decoded->root().type != msgpack::type::MAP) return std::unexpected(DiscoveryStoreError{Kind::Shape, ""});
  return record_from_map(decoded->root());
}

std::expected<std::vector<DiscoveredInterface>, base::IoError> load_discovered_interfaces(
    const std::filesystem::path& store_dir, const std::optional<std::vector<Hash16>>& allowed_sources,
    const base::Clock& clock) {
  uint64_t now = now_seconds(clock);
  // A clock at or before the epoch makes ages meaningless, so all records are then taken as age 0
  // and none is deleted for being old.
  bool before_epoch = now == 0;

  std::error_code ec;
  std::filesystem::directory_iterator it(store_dir, ec);
  // A store directory that does not exist yet is an empty store, while other failures to open it
  // are reported.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<DiscoveredInterface>{};
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));

  std::vector<DiscoveredInterface> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    // An entry whose type cannot be determined is skipped, not deleted.
    if (!it->is_regular_file(status_ec) || status_ec) continue;  // follows symbolic links
    std::string name = it->path().filename().string();
    // The search starts at the second character, so a dot in first place does not by itself exempt
    // a file. Skipped files are neither read nor deleted.
    if (name.find('.', 1) != std::string::npos) continue;  // temporary and foreign files

    std::error_code ignored;
    auto record = read_discovered_interface_file(it->path());
    // Being outside `allowed_sources` deletes the file for good, not just from this result.
    // Loading with a narrower list therefore shrinks the store for later loads with a wider one.
    if (!record || (allowed_sources && !contains(*allowed_sources, record->network_id))) {
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    // Subtracting a later time would wrap round to a huge age and delete the file. With now 1000
    // and last_heard 1200 the age is 0, which rates as Fresh.
    uint64_t age = (before_epoch || record->last_heard > now) ? 0 : now - record->last_heard;
    if (age > kMaxAgeSeconds) {
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    record->freshness = age <= kFreshSeconds    ? Freshness::Fresh
                        : age <= kRecentSeconds ? Freshness::Recent
                                                : Freshness::Stale;
    out.push_back(std::move(*record));
  }
  // A failed step ends the iteration with `ec` set; the partial list is dropped.
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));

  // Order is freshness, then stamp value, then last hearing, each highest first. A Fresh record of
  // value 8 thus precedes a Recent one of value 30. Records equal in all three keep the order in
  // which the directory listed them.
  std::stable_sort(out.begin(), out.end(), [](const DiscoveredInterface& a, const DiscoveredInterface& b) {
    if (sort_rank(a.freshness) != sort_rank(b.freshness)) return sort_rank(a.freshness) > sort_rank(b.freshness);
    if (a.value != b.value) return a.value > b.value;
    return a.last_heard > b.last_heard;
  });
  return out;
}

}  // namespace rns::transport::discovery
