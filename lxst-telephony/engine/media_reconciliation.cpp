/*
 * Brings codecs and audio attachments into line with the current call. Codecs are checked first
 * and go silently, while each dropped attachment yields an event with its reason.
 */
#include "lxst-telephony/engine/media_reconciliation.hpp"

namespace lxst::telephony {

namespace {

// Whether an attachment may stay, and the reason when it may not.
std::optional<DetachReason> detach_reason(const std::optional<ActiveCall>& call, bool established,
                                          const Hash16& link_id, uint32_t profile) {
  // Has to come first: when there is no call, established is false, and the lines below would read
  // through an empty optional.
  if (!established) return DetachReason::CallEnded;
  if (link_id != call->link_id) return DetachReason::CallEnded;
  if (profile != static_cast<uint32_t>(call->effective_profile())) return DetachReason::ProfileChanged;
  return std::nullopt;
}

}  // namespace

std::vector<TelephonyEvent> reconcile_media(const std::optional<ActiveCall>& call, TelephonyMedia& codecs,
                                            MediaAttachments& attachments) {
  const bool established = call && call->status == static_cast<int32_t>(CallStatus::Established);
  if (!established) {
    codecs.encoder.reset();
    codecs.decoder.reset();
  } else {
    // Only the link is compared here; unlike an attachment, a codec is not dropped for its
    // profile.
    if (codecs.encoder && codecs.encoder->link_id != call->link_id) codecs.encoder.reset();
    if (codecs.decoder && codecs.decoder->link_id != call->link_id) codecs.decoder.reset();
  }
  std::vector<TelephonyEvent> events;
  if (attachments.input) {
    const AudioInputAttachment& input = *attachments.input;
    if (auto reason = detach_reason(call, established, input.link_id, input.profile)) {
      // The event is built before the reset, because input refers into the attachment that the
      // reset destroys.
      events.emplace_back(event::AudioInputDetached{input.profile, input.link_id, *reason});
      attachments.input.reset();
    }
  }
  if (attachments.output) {
    const AudioOutputAttachment& output = *attachments.output;
    if (auto reason = detach_reason(call, established, output.link_id, output.profile)) {
      events.emplace_back(event::AudioOutputDetached{output.profile, output.link_id, *reason});
      attachments.output.reset();
    }
  }
  return events;
}

}  // namespace lxst::telephony
