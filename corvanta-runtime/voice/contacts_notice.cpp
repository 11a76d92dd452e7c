/*
 * Tries to tell a refused caller the reason over LXMF, and leaves only a debug log line if the
 * notice cannot be queued. The path request and the caller's key come first because delivery
 * depends on them; then queue_notice builds, checks and queues the message. The LXMF mutex is
 * taken in two separate blocks, one after the other.
 */
#include "corvanta-runtime/voice/contacts_notice.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "lxmf-core/router.hpp"

namespace corvanta::runtime::voice {
namespace {

std::optional<base::Hash16> notice_destination_bytes(const std::string& text) {
  // Two hex digits make one byte, so 32 characters give the 16 bytes of the hash. Any other text
  // yields nullopt, and the caller then skips the path request.
  if (text.size() != 32) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::nullopt;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto bytes = base::from_hex(lower);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// Built, checked and queued under the LXMF lock; false when nothing was queued.
bool queue_notice(RuntimeState& state, const std::string& destination) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return false;
  auto& manager = *state.lxmf.value;
  auto message = build_lxmf_message(manager, destination, std::string(kContactsOnlyNotice), "",
                                    static_cast<uint8_t>(lxmf::DeliveryMethod::Opportunistic), {});
  if (!message) return false;
  downgrade_oversized_opportunistic(*message);
  // The step above may have switched an oversized message to another method; such a notice is
  // dropped, not sent that way.
  if (message->method != lxmf::DeliveryMethod::Opportunistic) return false;
  if (!lxmf_message_fits_resource_limit(*message)) return false;
  // Done before the message is moved into the router, while its hash can still be read.
  if (message->hash) manager.silent_message_hashes.insert(*message->hash);
  rediscover_path_for_opportunistic(manager, *message);
  lxmf::queue_outbound_message(manager.router, std::move(*message));
  return true;
}

}  // namespace

void send_contacts_only_notice(std::string remote_lxmf_destination, std::shared_ptr<RuntimeState> state,
                               base::Hash16 remote_identity, std::optional<rns::identity::PublicKey> public_key) {
  if (auto destination = notice_destination_bytes(remote_lxmf_destination)) {
    if (auto inbox = running_transport_inbox(*state))
      (void)inbox->try_send(rns::transport::cmd::RequestPath{*destination});
  }
  if (public_key) {
    // This block has to close before queue_notice, which locks the same mutex.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) remember_identity(*state->lxmf.value, remote_lxmf_destination, *public_key, std::nullopt);
  }
  if (!queue_notice(*state, remote_lxmf_destination)) {
    BASE_LOG(debug, kVoiceLogTarget, "could not queue LXMF contacts-only call notice",
             {"remote_identity", base::to_hex(remote_identity)}, {"remote_lxmf_destination", remote_lxmf_destination});
  }
}

}  // namespace corvanta::runtime::voice
