/*
 * Builds the app data of a discovery announce and decodes its info map into a checked
 * DiscoveredInterface. Decoding parses the MessagePack and applies the entries one by one, then
 * looks for the required keys, cleans the name, and checks the interface type and the reachable_on
 * text, in that order. The first failure ends it with a DiscoveryDecodeError and no partial
 * record. No state is kept between calls.
 */
#include "rns-transport/discovery/format.hpp"

#include <arpa/inet.h>

#include <msgpack.hpp>

#include <algorithm>
#include <array>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::transport::discovery {
namespace {

// Compared exactly, case included: "tcpserverinterface" is refused.
constexpr std::array<std::string_view, 6> kInterfaceTypes = {
    "BackboneInterface", "TCPServerInterface", "TCPClientInterface",
    "RNodeInterface",    "I2PInterface",       "KISSInterface"};

using Error = DiscoveryDecodeError;
template <typename T>
using Result = std::expected<T, Error>;

Error mismatch(uint64_t key, std::string expected) {
  return Error{Error::TypeMismatch{key, std::move(expected)}};
}

// Bad UTF-8 is no error, but the two wire types treat it differently: the bytes 61 FF read as an
// empty text from a string, and as "a" followed by U+FFFD from a binary.
Result<std::string> read_text(const msgpack::object& o, uint64_t key) {
  if (o.type == msgpack::type::STR) {
    ByteSpan bytes = base::string_or_binary_bytes(o);
    if (!is_valid_utf8(bytes)) return std::string();
    return std::string(bytes.begin(), bytes.end());
  }
  if (o.type == msgpack::type::BIN) return utf8_lossy(base::string_or_binary_bytes(o));
  return std::unexpected(mismatch(key, "string"));
}

// Integers are accepted as well, so a latitude packed as 45 reads as 45.0. The parser widens a
// 32-bit float, which is why both float types read f64.
Result<double> read_float(const msgpack::object& o, uint64_t key) {
  switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return o.via.f64;
    case msgpack::type::POSITIVE_INTEGER:
      return static_cast<double>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return static_cast<double>(o.via.i64);
    default:
      return std::unexpected(mismatch(key, "float"));
  }
}

// A number above `bound` saturates instead of failing: port 70000 with bound 65535 reads as 65535.
// Negative numbers and floats are type mismatches.
Result<uint64_t> read_uint(const msgpack::object& o, uint64_t key, uint64_t bound) {
  if (o.type != msgpack::type::POSITIVE_INTEGER) return std::unexpected(mismatch(key, "uint"));
  return std::min(o.via.u64, bound);
}

// Takes 16 raw bytes, packed as string or binary. Hex text is not decoded: 32 hex characters give
// BadTransportId(32). The length must be checked before the copy, since `id` has room for 16
// bytes.
Result<Hash16> read_transport_id(const msgpack::object& o) {
  if (o.type != msgpack::type::STR && o.type != msgpack::type::BIN) {
    return std::unexpected(mismatch(key::kTransportId, "bytes"));
  }
  ByteSpan bytes = base::string_or_binary_bytes(o);
  if (bytes.size() != 16) return std::unexpected(Error{Error::BadTransportId{bytes.size()}});
  Hash16 id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Applies one map entry to the record.
Result<void> apply_entry(DiscoveredInterface& out, uint64_t k, const msgpack::object& v, bool& has_type,
                         bool& has_transport_id) {
  // The setters write the field only after a successful read, and hand the reader's error on to
  // the caller.
  auto set_text = [&](std::optional<std::string>& field) -> Result<void> {
    auto text = read_text(v, k);
    if (!text) return std::unexpected(text.error());
    field = std::move(*text);
    return {};
  };
  // The cast takes its type from the optional's value, so one lambda serves 8-, 16- and 64-bit
  // fields. `bound` must fit that type, or the cast would cut off high bits.
  auto set_uint = [&](auto& field, uint64_t bound) -> Result<void> {
    auto n = read_uint(v, k, bound);
    if (!n) return std::unexpected(n.error());
    field = static_cast<std::remove_reference_t<decltype(*field)>>(*n);
    return {};
  };
  auto set_float = [&](double& field) -> Result<void> {
    auto f = read_float(v, k);
    if (!f) return std::unexpected(f.error());
    field = *f;
    return {};
  };
  // A key that occurs twice is applied twice, so the later value wins.
  switch (k) {
    case key::kType: {
      auto text = read_text(v, k);
      if (!text) return std::unexpected(text.error());
      out.type = std::move(*text);
      // Presence is recorded apart from the text: a type that is there but empty must fail as
      // unsupported, not as missing.
      has_type = true;
      return {};
    }
    case key::kTransport:
      if (v.type != msgpack::type::BOOLEAN) return std::unexpected(mismatch(k, "bool"));
      out.transport = v.via.boolean;
      return {};
    case key::kReachableOn: return set_text(out.reachable_on);
    case key::kLatitude: return set_float(out.latitude);
    case key::kLongitude: return set_float(out.longitude);
    case key::kHeight: return set_float(out.height);
    case key::kPort: return set_uint(out.port, 65535);
    case key::kIfacNetname: return set_text(out.ifac_netname);
    case key::kIfacNetkey: return set_text(out.ifac_netkey);
    case key::kFrequency: return set_uint(out.frequency, UINT64_MAX);
    case key::kBandwidth: return set_uint(out.bandwidth, UINT64_MAX);
    case key::kSf: return set_uint(out.sf, 255);
    case key::kCr: return set_uint(out.cr, 255);
    case key::kModulation: return set_text(out.modulation);
    case key::kChannel: return set_uint(out.channel, 65535);
    case key::kTransportId: {
      auto id = read_transport_id(v);
      if (!id) return std::unexpected(id.error());
      out.transport_id = *id;
      has_transport_id = true;
      return {};
    }
    case key::kName: {
      auto text = read_text(v, k);
      if (!text) return std::unexpected(text.error());
      out.name = std::move(*text);
      return {};
    }
    default:
      return {};  // keys 15-253 are skipped
  }
}

// Space and the codes 9 to 13, tab to carriage return. Plain comparisons keep the locale out of
// it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// inet_pton wants a terminated string, hence std::string rather than a view. The buffer fits the
// larger of the two results, the 16 bytes of an IPv6 address. Bracketed forms such as "[::1]" do
// not parse.
bool is_ip_literal(const std::string& text) {
  uint8_t buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// One to 63 characters with no hyphen at either end; an underscore is accepted anywhere.
bool host_label_valid(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks the labels between the dots one at a time. An empty label fails, so "a..b" and the
// trailing dot of "example.org." are both refused. The 253 limit counts the dots.
bool host_name_valid(std::string_view host) {
  if (host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    if (!host_label_valid(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
size_t utf8_sequence_length(ByteSpan s) {
  // Read without a length check: callers must pass at least one byte.
  uint8_t b = s[0];
  if (b < 0x80) return 1;
  size_t len;
  uint32_t min;
  uint32_t cp;
  // `min` is the smallest code point that needs this many bytes, and the mask leaves the lead
  // byte's own payload bits. A continuation byte (0x80 to 0xBF) in first place matches no branch
  // and is invalid.
  if ((b & 0xE0) == 0xC0) { len = 2; min = 0x80; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { len = 3; min = 0x800; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { len = 4; min = 0x10000; cp = b & 0x07; }
  else return 0;
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Refuses what is well formed bit by bit but still not UTF-8: C0 AF yields 0x2F, below the
  // two-byte minimum of 0x80, and ED A0 80 yields the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// std::visit needs an overload for every alternative, so a new error kind does not compile until
// it gets a text here.
std::string DiscoveryDecodeError::debug() const {
  struct Visitor {
    std::string operator()(const BadTransportId& e) const { return "BadTransportId(" + std::to_string(e.length) + ")"; }
    std::string operator()(const MissingKey& e) const { return "MissingKey(" + std::to_string(e.key) + ")"; }
    std::string operator()(const TypeMismatch& e) const {
      return "TypeMismatch(" + std::to_string(e.key) + ", \"" + e.expected + "\")";
    }
    std::string operator()(const Msgpack& e) const { return "Msgpack(\"" + e.text + "\")"; }
    std::string operator()(const NotAMap&) const { return "NotAMap"; }
    std::string operator()(const UnsupportedInterfaceType& e) const {
      return "UnsupportedInterfaceType(\"" + e.type + "\")";
    }
    std::string operator()(const InvalidReachableOn& e) const { return "InvalidReachableOn(\"" + e.text + "\")"; }
  };
  return std::visit(Visitor{}, error);
}

std::optional<ByteVec> build_discovery_announce_data(ByteVec info, ByteSpan stamp, bool encrypt, uint8_t flags,
                                                     const DiscoveryEncryptor* encryptor) {
  if (stamp.size() != kStampSize) return std::nullopt;
  // Appended before the branch, so that encryption covers the stamp as well as the info.
  base::append(info, stamp);
  ByteVec payload;
  if (encrypt) {
    // Both the pointer and the function behind it may be empty; calling an empty std::function
    // would throw.
    if (encryptor == nullptr || !*encryptor) return std::nullopt;
    auto ciphertext = (*encryptor)(info);
    if (!ciphertext) return std::nullopt;
    payload = std::move(*ciphertext);
    flags |= kFlagEncrypted;
  } else {
    payload = std::move(info);
  }
  ByteVec out;
  out.reserve(payload.size() + 1);
  out.push_back(flags);
  base::append(out, payload);
  return out;
}

std::expected<DiscoveredInterface, DiscoveryDecodeError> decode_discovery_info(ByteSpan info) {
  auto decoded = base::DecodedValue::parse(info);
  if (!decoded) return std::unexpected(Error{Error::Msgpack{decoded.error().text}});
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::MAP) return std::unexpected(Error{Error::NotAMap{}});

  DiscoveredInterface out;
  bool has_type = false;
  bool has_transport_id = false;
  for (uint32_t i = 0; i < root.via.map.size; ++i) {
    const msgpack::object_kv& kv = root.via.map.ptr[i];
    // Other keys are passed over without an error, so extra entries do not make a map undecodable.
    if (kv.key.type != msgpack::type::POSITIVE_INTEGER || kv.key.via.u64 > 255) continue;
    auto applied = apply_entry(out, kv.key.via.u64, kv.val, has_type, has_transport_id);
    if (!applied) return std::unexpected(applied.error());
  }
  // Tested after the loop because entries may come in any order. The type is tested first, so an
  // empty map reports MissingKey(0).
  if (!has_type) return std::unexpected(Error{Error::MissingKey{key::kType}});
  if (!has_transport_id) return std::unexpected(Error{Error::MissingKey{key::kTransportId}});

  out.name = clean_interface_name(out.name);
  if (std::find(kInterfaceTypes.begin(), kInterfaceTypes.end(), out.type) == kInterfaceTypes.end()) {
    return std::unexpected(Error{Error::UnsupportedInterfaceType{out.type}});
  }
  // A map without this key is accepted. The check trims a copy, so the record keeps the text with
  // its surrounding spaces.
  if (out.reachable_on && !reachable_on_valid(*out.reachable_on)) {
    return std::unexpected(Error{Error::InvalidReachableOn{*out.reachable_on}});
  }
  return out;
}

// The name is hashed as given, so callers must clean it first. The hex part is always 32
// characters, which keeps the border between id and name unambiguous without a separator.
Hash32 discovered_interface_id(const Hash16& transport_id, ByteSpan name) {
  std::string hex = base::to_hex(transport_id);
  return rns::crypto::full_hash_parts({base::as_span(hex), name});
}

std::string clean_interface_name(std::string_view name) {
  // Only printable ASCII survives; multi-byte characters go whole since each of their
  // bytes is above 127.
  std::string joined;
  // A space is held back until another character is kept. That merges runs of spaces and drops
  // those at both ends.
  bool pending_space = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // Dropped characters leave no gap: "Al", a tab and "pha" join into "Alpha".
    if (c < 32 || c >= 127) continue;
    if (c == ' ') {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(ch);
  }
  auto is_keeper = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ')';
  };
  // base() of the reverse iterator points just past the character found, so the erase cuts what
  // follows it: "My node!!" becomes "My node". With no keeper at all, base() is begin() and the
  // name ends up empty.
  auto last = std::find_if(joined.rbegin(), joined.rend(), is_keeper);
  joined.erase(last.base(), joined.end());
  return joined;
}

bool reachable_on_valid(std::string_view text) {
  std::string trimmed(trim(text));
  if (trimmed.empty()) return false;
  // Colons are not host name characters, so an IPv6 address has to pass as a literal.
  return is_ip_literal(trimmed) || host_name_valid(trimmed);
}

bool is_valid_utf8(ByteSpan bytes) {
  while (!bytes.empty()) {
    size_t len = utf8_sequence_length(bytes);
    if (len == 0) return false;
    bytes = bytes.subspan(len);
  }
  return true;
}

std::string utf8_lossy(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole: a long text is one copy, not one append per character.
  size_t run = 0;
  size_t i = 0;
  // Copies the bytes from `run` up to `i`, the valid stretch not yet written out.
  const auto flush = [&] { out.append(reinterpret_cast<const char*>(bytes.data()) + run, i - run); };
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(bytes.subspan(i));
    if (len != 0) {
      i += len;
      continue;
    }
    flush();
    out += "\xEF\xBF\xBD";
    // Moves on by one byte only, so each bad byte gets its own replacement: a text cut off after
    // E2 82 ends in two of them.
    run = ++i;
  }
  // Writes the last valid stretch, which no invalid byte has flushed.
  flush();
  return out;
}

}  // namespace rns::transport::discovery
