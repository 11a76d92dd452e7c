/*
 * Reads a display name, a status text and capability names out of announce bytes. Each public
 * parser decodes the bytes for itself and ends with an empty result at the first thing that does
 * not fit. Status and capabilities both go through capability_block, which checks the outer shape
 * before either looks at its own element. Texts are copied out, since the decoded value is gone
 * when the parser returns.
 */
#include "corvanta-runtime/announce/app_data.hpp"

#include <cstdint>

#include "base/msgpack/reader.hpp"
#include "base/text/utf8.hpp"
#include "lxmf-core/handlers.hpp"

namespace corvanta::runtime {
namespace {

// The view borrows the bytes and is good only as long as they are.
std::string_view app_data_view(base::ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A str or bin value whose bytes are UTF-8.
std::optional<std::string> app_data_text(const msgpack::object& value) {
  if (value.type != msgpack::type::STR && value.type != msgpack::type::BIN) return std::nullopt;
  const auto bytes = app_data_view(base::string_or_binary_bytes(value));
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

bool is_block_version_one(const msgpack::object& value) {
  return value.type == msgpack::type::POSITIVE_INTEGER && value.via.u64 == 1;
}

// The capability block [1, flags, {...}] at position 3, with at least `min_size` elements.
std::optional<msgpack::object_array> capability_block(const msgpack::object& root, uint32_t min_size) {
  // The size is tested before position 3 is touched. `min_size` must be at least 1, because
  // element 0 is read below; callers pass the count that covers the element they go on to read.
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 4) return std::nullopt;
  const auto& block = root.via.array.ptr[3];
  if (block.type != msgpack::type::ARRAY || block.via.array.size < min_size) return std::nullopt;
  if (!is_block_version_one(block.via.array.ptr[0])) return std::nullopt;
  // Copies only the pointer and the size; the elements still belong to the decoded value, which
  // the caller must keep alive.
  return block.via.array;
}

}  // namespace

std::string display_name_from_app_data(base::ByteSpan app_data) {
  const auto whole = app_data_view(app_data);
  // A short MessagePack array starts with a byte from 0x90 to 0x9f, which cannot begin UTF-8 text,
  // so it is not mistaken for a plain name.
  if (base::is_valid_utf8(whole)) return std::string(whole);
  auto decoded = base::DecodedValue::parse(app_data);
  if (!decoded) return {};
  return first_text_in_msgpack(decoded->root()).value_or(std::string());
}

std::optional<std::string> first_text_in_msgpack(const msgpack::object& value) {
  if (auto text = app_data_text(value)) return text;
  if (value.type != msgpack::type::ARRAY) return std::nullopt;
  // An inner array is searched to its end before the next element: [1, ["a"], "b"] gives "a".
  for (uint32_t i = 0; i < value.via.array.size; ++i) {
    if (auto found = first_text_in_msgpack(value.via.array.ptr[i])) return found;
  }
  return std::nullopt;
}

std::optional<std::string> find_status_entry(std::span<const msgpack::object_kv> entries) {
  for (const auto& entry : entries) {
    auto key = app_data_text(entry.key);
    if (!key || *key != "s") continue;
    // An "s" whose value is not text does not end the search: {"s": 5, "s": "hi"} gives "hi".
    if (auto text = app_data_text(entry.val)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> parse_announce_status(base::ByteSpan app_data) {
  auto decoded = base::DecodedValue::parse(app_data);
  if (!decoded) return std::nullopt;
  auto block = capability_block(decoded->root(), 3);
  if (!block || block->ptr[2].type != msgpack::type::MAP) return std::nullopt;
  const auto& map = block->ptr[2].via.map;
  auto text = find_status_entry(std::span<const msgpack::object_kv>(map.ptr, map.size));
  if (!text) return std::nullopt;
  auto cleaned = lxmf::sanitize_status_text(*text);
  if (!cleaned) return std::nullopt;
  return std::move(*cleaned);
}

std::vector<std::string_view> parse_app_capabilities(base::ByteSpan app_data) {
  auto decoded = base::DecodedValue::parse(app_data);
  if (!decoded) return {};
  auto block = capability_block(decoded->root(), 2);
  if (!block || block->ptr[1].type != msgpack::type::POSITIVE_INTEGER) return {};
  const uint64_t flags = block->ptr[1].via.u64;
  // Flags 7 give all three names and 5 gives client and chat, but 6 gives none, because the client
  // bit is off. Higher bits are ignored.
  if ((flags & 1) == 0) return {};
  std::vector<std::string_view> names{kClientCapability};
  if (flags & 2) names.push_back(kGamesCapability);
  if (flags & 4) names.push_back(kChatCapability);
  return names;
}

}  // namespace corvanta::runtime
