/*
 * Copies the two custom fields into the protocol's map, decoded or as raw binary according to how
 * each arrived.
 */
#include "corvanta-runtime/games/fields.hpp"

#include <utility>

namespace corvanta::runtime {

kibu::FieldValues game_field_values(const lxmf::LxmfMessage& message) {
  kibu::FieldValues values;
  for (uint8_t id : {kibu::kFieldCustomType, kibu::kFieldCustomMeta}) {
    auto it = message.fields.find(id);
    if (it == message.fields.end()) continue;
    // Without this split, a bin whose bytes happen to encode a map would pass as an envelope.
    if (!message.msgpack_field_keys.contains(id)) {
      values.emplace(id, kibu::Value(kibu::Binary{it->second}));
      continue;
    }
    auto value = kibu::decode_value(it->second, lxmf::kLxmfMaxDepth, lxmf::kLxmfMaxItems);
    if (value) values.emplace(id, std::move(*value));
  }
  return values;
}

}  // namespace corvanta::runtime
