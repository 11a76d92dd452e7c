/*
 * Turns the two game fields of a message into a GameEnvelope, or into nothing when a check fails.
 * The tag field is decoded and compared first, then the envelope field is decoded and its keys and
 * types are checked, and last the values are copied out as JSON. The helpers read MessagePack
 * unions without testing the type, so they depend on the order of these checks.
 */
#include "corvanta-runtime/games/envelope.hpp"

#include <nlohmann/json.hpp>

#include <msgpack.hpp>

#include <algorithm>
#include <cstddef>
#include <vector>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"

namespace corvanta::runtime {
namespace {

// The object must be of type STR, since the union is read unchecked. The view points into the
// decoded value and ends with it.
std::string_view envelope_text(const msgpack::object& o) { return std::string_view(o.via.str.ptr, o.via.str.size); }

// The field's one MessagePack value; nothing when it does not decode (such a field reads as
// text or binary, which neither game field may be).
std::optional<base::DecodedValue> decode_field(const lxmf::LxmfMessage& message, uint8_t id) {
  auto it = message.fields.find(id);
  if (it == message.fields.end()) return std::nullopt;
  // The depth and item limits also bound the work done later by msgpack_to_json, which recurses
  // once per nesting level.
  auto value = base::DecodedValue::parse(it->second, base::kMaxRecordDepth, lxmf::kLxmfMaxItems);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Needs a map whose keys are all text. The result is null when the key is absent and otherwise
// points into the decoded value, so that must outlive it.
const msgpack::object* envelope_value(const msgpack::object& map, std::string_view key) {
  const msgpack::object* found = nullptr;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& kv = map.via.map.ptr[i];
    if (envelope_text(kv.key) == key) found = &kv.val;  // a repeated key: the last one counts
  }
  return found;
}

// A decoded value as JSON: bin and ext as binary, map keys that are not text as their JSON text.
nlohmann::json msgpack_to_json(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::NIL: return nullptr;
    case msgpack::type::BOOLEAN: return value.via.boolean;
    case msgpack::type::POSITIVE_INTEGER: return value.via.u64;
    case msgpack::type::NEGATIVE_INTEGER: return value.via.i64;
    case msgpack::type::FLOAT32:
    // msgpack-c keeps a 32-bit float widened in the same f64 member, so one case reads both.
    case msgpack::type::FLOAT64: return value.via.f64;
    case msgpack::type::STR: return std::string(envelope_text(value));
    case msgpack::type::BIN: {
      auto bytes = base::string_or_binary_bytes(value);
      return nlohmann::json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case msgpack::type::EXT: {
      const auto* data = reinterpret_cast<const uint8_t*>(value.via.ext.data());
      // The ext type number is kept as the subtype of the binary value; plain bin gets no subtype,
      // which keeps the two apart.
      return nlohmann::json::binary(std::vector<uint8_t>(data, data + value.via.ext.size), value.via.ext.type());
    }
    case msgpack::type::ARRAY: {
      auto out = nlohmann::json::array();
      for (uint32_t i = 0; i < value.via.array.size; ++i) out.push_back(msgpack_to_json(value.via.array.ptr[i]));
      return out;
    }
    case msgpack::type::MAP: {
      auto out = nlohmann::json::object();
      for (uint32_t i = 0; i < value.via.map.size; ++i) {
        const auto& kv = value.via.map.ptr[i];
        // A key 1 becomes "1" and a key [1,2] becomes "[1,2]". If a map holds both 1 and "1", the
        // later pair wins. Invalid UTF-8 inside such a key is replaced, because a strict dump
        // would throw.
        std::string key = kv.key.type == msgpack::type::STR
                              ? std::string(envelope_text(kv.key))
                              : msgpack_to_json(kv.key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out[key] = msgpack_to_json(kv.val);
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<GameEnvelope> find_game_envelope(const lxmf::LxmfMessage& message) {
  auto tag = decode_field(message, kFieldGameType);
  // Most cheaply told apart here: a message without the tag is left before its envelope field is
  // decoded.
  if (!tag || tag->root().type != msgpack::type::STR || envelope_text(tag->root()) != kGameProtocolTag) {
    return std::nullopt;
  }
  auto meta = decode_field(message, kFieldGameEnvelope);
  if (!meta) return std::nullopt;
  const auto& map = meta->root();
  if (map.type != msgpack::type::MAP) return std::nullopt;
  // envelope_value reads keys as text without looking at their type, so a single key of another
  // type rejects the whole map before any lookup.
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    if (map.via.map.ptr[i].key.type != msgpack::type::STR) return std::nullopt;
  }
  const msgpack::object* app = envelope_value(map, "a");
  const msgpack::object* command = envelope_value(map, "c");
  const msgpack::object* session = envelope_value(map, "s");
  const msgpack::object* payload = envelope_value(map, "p");
  const msgpack::object* nonce = envelope_value(map, "n");
  // Further text keys do not matter here; they are not copied into a member but remain in the
  // packed bytes.
  if (!app || !command || !session || !payload || !nonce) return std::nullopt;
  if (app->type != msgpack::type::STR || envelope_text(*app).find('.') == std::string_view::npos) return std::nullopt;
  // The copy into the nonce below has no bound of its own and relies on this exact length.
  if (nonce->type != msgpack::type::BIN || nonce->via.bin.size != 8) return std::nullopt;

  GameEnvelope envelope;
  envelope.app = std::string(envelope_text(*app));
  // Command, session and payload may be of any type, so whoever uses them has to check for text or
  // an object.
  envelope.command = msgpack_to_json(*command);
  envelope.session = msgpack_to_json(*session);
  envelope.payload = msgpack_to_json(*payload);
  const auto nonce_bytes = base::string_or_binary_bytes(*nonce);
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), envelope.nonce.begin());
  const auto& stored = message.fields.at(kFieldGameEnvelope);
  // Keeps the bytes as received instead of encoding the map again, and just as many as the decoded
  // value took up.
  envelope.packed.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(meta->length()));
  return envelope;
}

}  // namespace corvanta::runtime
