#include "corvanta-runtime/inbound/decode.hpp"

#include <msgpack.hpp>

#include <mutex>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/msgpack/reader.hpp"
#include "corvanta-runtime/games/fields.hpp"
#include "corvanta-runtime/lxmf/fields.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

std::optional<lxmf::Ticket> offered_ticket(const lxmf::LxmfMessage& message) {
  auto it = message.fields.find(kFieldTicket);
  if (it == message.fields.end()) return std::nullopt;
  auto value = base::DecodedValue::parse(it->second, base::kMaxRecordDepth, lxmf::kLxmfMaxItems);
  if (!value) return std::nullopt;
  const auto& root = value->root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 2) return std::nullopt;
  std::optional<double> expires;
  std::optional<base::Hash16> token;
  for (uint32_t i = 0; i < 2; ++i) {
    const auto& item = root.via.array.ptr[i];
    switch (item.type) {
      case msgpack::type::POSITIVE_INTEGER: expires = static_cast<double>(item.via.u64); break;
      case msgpack::type::NEGATIVE_INTEGER: expires = static_cast<double>(item.via.i64); break;
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64: expires = item.via.f64; break;
      case msgpack::type::BIN:
      case msgpack::type::STR:
        if (auto bytes = base::to_array<16>(base::string_or_binary_bytes(item))) token = *bytes;
        break;
      default: break;
    }
  }
  if (!expires || !token) return std::nullopt;
  return lxmf::Ticket{*token, message.source_hash, *expires, false};
}

std::expected<DecodedInbound, lxmf::LxmfError> decode_inbound_lxmf(base::ByteVec packed,
                                                                   const SigningKeyLookup& signing_key_of) {
  auto message = lxmf::unpack_lxmf_message(packed);
  if (!message) return std::unexpected(std::move(message.error()));
  DecodedInbound decoded{.message = std::move(*message), .packed = std::move(packed)};
  decoded.signature = check_inbound_signature(signing_key_of(decoded.message.source_hash), decoded.message);
  decoded.annotation = classify_inbound_fields(decoded.message);
  if (std::holds_alternative<std::monostate>(decoded.annotation)) {
    auto extracted = kibu::extract_game_envelope(game_field_values(decoded.message));
    if (auto* envelope = std::get_if<kibu::GameEnvelope>(&extracted)) decoded.game = std::move(*envelope);
  }
  if (!std::holds_alternative<InboundReaction>(decoded.annotation) && !decoded.game) {
    decoded.attachment = find_inbound_attachment(decoded.message);
  }
  decoded.offered_ticket = offered_ticket(decoded.message);
  return decoded;
}

asio::awaitable<std::expected<DecodedInbound, std::string>> decode_inbound_off_runtime(
    std::shared_ptr<RuntimeState> state, base::ByteVec packed) {
  SigningKeyLookup signing_key_of = [state](const base::Hash16& source) -> std::optional<rns::crypto::Key32> {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) return std::nullopt;
    return known_signing_key(*state->lxmf.value, source);
  };
  auto work = [packed = std::move(packed), signing_key_of = std::move(signing_key_of)]() mutable {
    return decode_inbound_lxmf(std::move(packed), signing_key_of);
  };
  auto ran = co_await base::run_blocking(state->blocking, std::move(work));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!*ran) co_return std::unexpected(ran->error().message());
  co_return std::move(**ran);
}

}  // namespace corvanta::runtime
