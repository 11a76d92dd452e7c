/*
 * Reads and writes the msgpack blackhole files of the Python implementation, turning absolute end
 * times into remaining times and back. On loading, read_python_blackhole_files picks the accepted
 * files by name, decode_python_blackhole_file turns each into entries, and
 * merge_python_blackhole_entries puts them into the table, where the order decides which entry
 * wins for an identity. On saving, the table is split by source and each group becomes one file.
 * Bad input is skipped pair by pair or file by file, while a failure to open the directory, create
 * it or write a file is returned.
 */
#include "rns-transport/actor/persistence/blackhole_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/text/utf8.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/persistence/blackholes.hpp"
#include "rns-transport/actor/persistence/codec.hpp"
#include "rns-transport/actor/persistence/error.hpp"

namespace rns::transport {
namespace {

// Borrows the entry from the table being saved, so it must not outlive that table or a change to
// it.
struct BlackholeFileEntry {
  Hash16 identity_hash{};
  const BlackholeEntry* entry = nullptr;
};

// Only a msgpack string matches; a byte string with the same letters does not.
bool blackhole_files_key_is(const msgpack::object& key, std::string_view name) {
  return key.type == msgpack::type::STR && std::string_view(key.via.str.ptr, key.via.str.size) == name;
}

// The value of the first pair keyed by the string `name`.
const msgpack::object* blackhole_files_lookup(const msgpack::object_map& map, std::string_view name) {
  for (const auto& kv : std::span(map.ptr, map.size)) {
    if (blackhole_files_key_is(kv.key, name)) return &kv.val;
  }
  return nullptr;
}

// The absolute end an "until" value gives; nothing for no end.
std::optional<double> blackhole_files_until(const msgpack::object* value) {
  if (!value) return std::nullopt;
  switch (value->type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return value->via.f64;
    case msgpack::type::POSITIVE_INTEGER:
      // A number above the int64 range counts as no end, which makes the entry permanent, just as
      // nil, text or a missing key does.
      if (value->via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<double>(value->via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return static_cast<double>(value->via.i64);
    default:
      return std::nullopt;
  }
}

// The pair's own "source" is not read: the caller supplies the source. The end becomes a remaining
// time, so until 150 read at 120 gives created 120 and ttl 30, and a later save writes 150 again.
std::optional<LoadedBlackholeEntry> blackhole_files_read_pair(const msgpack::object_kv& kv,
                                                              const std::optional<Hash16>& source, double now) {
  if (kv.key.type != msgpack::type::BIN || kv.val.type != msgpack::type::MAP) return std::nullopt;
  auto identity = exact_byte_array<16>(base::string_or_binary_bytes(kv.key));
  if (!identity) return std::nullopt;
  const msgpack::object_map& inner = kv.val.via.map;
  BlackholeEntry entry{now, std::nullopt, BlackholeReason::Manual, std::nullopt, source};
  if (auto until = blackhole_files_until(blackhole_files_lookup(inner, "until"))) {
    if (now >= *until) return std::nullopt;
    entry.ttl = std::max(*until - now, 0.0);
  }
  const msgpack::object* reason = blackhole_files_lookup(inner, "reason");
  if (reason && reason->type == msgpack::type::STR) {
    const std::string_view label(reason->via.str.ptr, reason->via.str.size);
    // A reason that is not valid UTF-8 leaves Manual without a label. Otherwise the label is kept
    // as written beside the parsed reason, so a save gives back the same spelling.
    if (base::is_valid_utf8(label)) {
      entry.reason = parse_blackhole_reason(label);
      entry.reason_label = std::string(label);
    }
  }
  return LoadedBlackholeEntry{*identity, std::move(entry)};
}

// The source a file name stands for: the local identity for "local", a listed source for
// its hex; nothing for any other name.
std::optional<Hash16> blackhole_files_source(const std::string& name, const Hash16& local,
                                             std::span<const Hash16> sources) {
  if (name == kLocalBlackholeFileName) return local;
  // 32 hex digits make the 16 bytes of an identity hash. The decoded bytes are compared with the
  // sources, not the name itself, so the case of the digits does not matter.
  if (name.size() != 32) return std::nullopt;
  auto bytes = base::from_hex(name);
  if (!bytes) return std::nullopt;
  auto source = exact_byte_array<16>(*bytes);
  if (!source || std::find(sources.begin(), sources.end(), *source) == sources.end()) return std::nullopt;
  return source;
}

std::optional<std::string> blackhole_files_entry_name(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  // Errors go to ec and drop just this entry, instead of throwing out of the directory scan.
  if (!entry.is_regular_file(ec) || ec) return std::nullopt;
  std::string name = entry.path().filename().string();
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

base::ByteVec blackhole_files_encode(const std::vector<BlackholeFileEntry>& entries, const Hash16& source) {
  base::RecordWriter out;
  out.map(entries.size());
  for (const BlackholeFileEntry& item : entries) {
    const BlackholeEntry& entry = *item.entry;
    // Writes the source of the file rather than entry.source, which may be unset for a local
    // entry. The end is stored as a point in time: created 100 with ttl 50 gives 150, and no ttl
    // gives nil.
    out.bin(item.identity_hash).map(3).text("source").bin(source).text("until");
    if (entry.ttl) {
      out.f64(entry.created + *entry.ttl);
    } else {
      out.nil();
    }
    out.text("reason").text(entry.reason_label.value_or(blackhole_reason_label(entry.reason)));
  }
  return out.take();
}

std::expected<void, PersistenceError> blackhole_files_write(const std::filesystem::path& path,
                                                            const std::vector<BlackholeFileEntry>& entries,
                                                            const Hash16& source) {
  return write_encoded_file(path, encode_routing_value([&] { return blackhole_files_encode(entries, source); }));
}

// The directory, owner-only: its files name the identities this node refuses.
std::expected<void, PersistenceError> blackhole_files_make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(PersistenceError::io(ec.message()));
  // mkdir creates the directory with the narrow mode from the start, which create_directories
  // would not do; a directory that already exists is no failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PersistenceError::io(std::strerror(errno)));
  }
  // Brings a directory that was already there with a wider mode down to owner-only.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(PersistenceError::io(ec.message()));
  return {};
}

}  // namespace

std::vector<LoadedBlackholeEntry> decode_python_blackhole_file(base::ByteSpan data,
                                                               const std::optional<Hash16>& source, double now) {
  std::vector<LoadedBlackholeEntry> entries;
  auto decoded = base::DecodedValue::parse(data);
  if (!decoded || decoded->root().type != msgpack::type::MAP) return entries;
  const msgpack::object_map& map = decoded->root().via.map;
  for (const auto& kv : std::span(map.ptr, map.size)) {
    if (auto entry = blackhole_files_read_pair(kv, source, now)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::vector<LoadedBlackholeEntry>, PersistenceError> read_python_blackhole_files(
    const std::filesystem::path& storage_dir, const Hash16& transport_identity_hash, std::span<const Hash16> sources,
    double now) {
  std::vector<LoadedBlackholeEntry> others;
  // Directory order is not fixed, so local entries are gathered apart and appended at the end. The
  // merge lets later entries win, so this order puts local ones above those of other sources.
  std::vector<LoadedBlackholeEntry> local;
  std::error_code ec;
  std::filesystem::directory_iterator it(storage_dir / kBlackholeDirName, ec);
  if (ec == std::errc::no_such_file_or_directory) return others;
  if (ec) return std::unexpected(PersistenceError::io(ec.message()));
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name = blackhole_files_entry_name(*it);
    if (!name) continue;
    auto source = blackhole_files_source(*name, transport_identity_hash, sources);
    if (!source) continue;
    auto data = base::read_own_file(it->path(), kMaxRoutingFileSize);
    // One file that cannot be read is left out, and the others still load.
    if (!data) continue;
    // Decided by identity, not by name: a listed source equal to this node's hash counts as local
    // too, and its entries carry no source.
    const bool is_local = *source == transport_identity_hash;
    auto entries = decode_python_blackhole_file(*data, is_local ? std::nullopt : source, now);
    auto& list = is_local ? local : others;
    std::move(entries.begin(), entries.end(), std::back_inserter(list));
  }
  std::move(local.begin(), local.end(), std::back_inserter(others));
  return others;
}

void merge_python_blackhole_entries(TransportState& state, std::vector<LoadedBlackholeEntry> entries) {
  if (entries.empty()) return;
  for (LoadedBlackholeEntry& loaded : entries) {
    state.blackhole_table.insert_or_assign(loaded.identity_hash, std::move(loaded.entry));
  }
  // Has to follow the inserts, so that the published set of blackholed identities includes the new
  // entries.
  live_blackhole_entries(state);
  // Moving the entries out did not change the vector's size, so this counts the entries passed in,
  // repeats of an identity included.
  BASE_LOG(debug, kPersistenceTarget, "loaded Python blackhole files", {"count", entries.size()});
}

std::expected<void, PersistenceError> save_python_blackhole_files(
    const std::filesystem::path& storage_dir, const std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash>& table,
    const Hash16& transport_identity_hash) {
  const std::filesystem::path dir = storage_dir / kBlackholeDirName;
  if (auto made = blackhole_files_make_dir(dir); !made) return made;
  std::vector<BlackholeFileEntry> local;
  std::map<Hash16, std::vector<BlackholeFileEntry>> by_source;
  for (const auto& [identity, entry] : table) {
    // An entry without a source and one naming this node both go into "local", so no file gets
    // this node's own hash as its name.
    const Hash16 source = entry.source.value_or(transport_identity_hash);
    auto& list = source == transport_identity_hash ? local : by_source[source];
    list.push_back({identity, &entry});
  }
  // Written even when empty, so that local entries removed from the table do not return from an
  // old file at the next load.
  if (auto written = blackhole_files_write(dir / kLocalBlackholeFileName, local, transport_identity_hash); !written) {
    return written;
  }
  for (const auto& [source, entries] : by_source) {
    auto written = blackhole_files_write(dir / base::to_hex(source), entries, source);
    if (!written) return written;
  }
  return {};
}

}  // namespace rns::transport
