#include "lxst-telephony/media/media_routing.hpp"

#include <algorithm>
#include <utility>

#include "lxst-core/media_transmit.hpp"
#include "lxst-telephony/service/publish.hpp"

namespace lxst::telephony {

namespace {

using MrErrorKind = TelephonyError::Kind;

// The checks every media command makes, in this order; `profile` only where the command names one.
std::expected<const ActiveCall*, TelephonyError> mr_established_call(const TelephonyService& service,
                                                                     std::optional<uint32_t> profile = std::nullopt) {
  const std::optional<ActiveCall>& call = service.core.active_call;
  if (!call) return std::unexpected(TelephonyError::of(MrErrorKind::NoActiveCall));
  if (call->status != static_cast<int32_t>(CallStatus::Established)) {
    return std::unexpected(TelephonyError::of(MrErrorKind::CallNotEstablished));
  }
  const LxstProfile active = call->effective_profile();
  if (profile && *profile != static_cast<uint32_t>(active)) {
    return std::unexpected(TelephonyError::profile_mismatch(*profile, active));
  }
  return &*call;
}

asio::awaitable<void> mr_send_opus(TelephonyService& service, uint32_t profile, std::span<const AudioFrame> frames) {
  auto sent = send_call_audio(service.core, profile, frames);
  if (!sent) {
    co_await publish_error(service, sent.error());
    co_return;
  }
  {
    TelephonyEvent published = event::AudioSent{sent->link_id, sent->frames, sent->packets};
    co_await publish(service, std::move(published));
  }
}

// Stores a fresh attachment in its slot, telling first of the one it replaces.
template <typename Attachment, typename Detached, typename Attached>
asio::awaitable<void> mr_attach(TelephonyService& service, std::optional<Attachment>& slot, Attachment fresh) {
  std::vector<TelephonyEvent> events;
  if (slot) {
    events.emplace_back(Detached{slot->profile, slot->link_id, DetachReason::Replaced});
    slot.reset();
  }
  events.emplace_back(Attached{fresh.profile, fresh.link_id});
  slot.emplace(std::move(fresh));
  co_await publish_all(service, std::move(events));
}

template <typename Attachment, typename Detached>
asio::awaitable<void> mr_detach(TelephonyService& service, std::optional<Attachment>& slot) {
  if (!slot) co_return;
  TelephonyEvent detached = Detached{slot->profile, slot->link_id, DetachReason::Requested};
  slot.reset();
  co_await publish(service, std::move(detached));
}

}  // namespace

asio::awaitable<void> attach_audio_input(TelephonyService& service, command::AttachAudioInput command) {
  auto call = mr_established_call(service, command.profile);
  if (!call) {
    co_await publish_error(service, call.error());  // the refused receiver goes with the command
    co_return;
  }
  AudioInputAttachment fresh{std::move(command.frames), (*call)->link_id, command.profile, command.muted};
  co_await mr_attach<AudioInputAttachment, event::AudioInputDetached, event::AudioInputAttached>(
      service, service.attachments.input, std::move(fresh));
}

asio::awaitable<void> detach_audio_input(TelephonyService& service) {
  co_await mr_detach<AudioInputAttachment, event::AudioInputDetached>(service, service.attachments.input);
}

asio::awaitable<void> attach_audio_output(TelephonyService& service, command::AttachAudioOutput command) {
  auto call = mr_established_call(service);
  if (!call) {
    co_await publish_error(service, call.error());
    co_return;
  }
  const uint32_t profile = static_cast<uint32_t>((*call)->effective_profile());
  AudioOutputAttachment fresh{std::move(command.frames), (*call)->link_id, profile};
  co_await mr_attach<AudioOutputAttachment, event::AudioOutputDetached, event::AudioOutputAttached>(
      service, service.attachments.output, std::move(fresh));
}

asio::awaitable<void> detach_audio_output(TelephonyService& service) {
  co_await mr_detach<AudioOutputAttachment, event::AudioOutputDetached>(service, service.attachments.output);
}

asio::awaitable<void> send_raw_audio(TelephonyService& service, command::SendRaw command) {
  auto call = mr_established_call(service);
  if (!call) {
    co_await publish_error(service, call.error());
    co_return;
  }
  const Hash16 link_id = (*call)->link_id;
  const rns::link::Link* link = nullptr;
  if (auto* held = service.core.incoming_lookup(link_id)) link = held;
  if (auto it = service.core.established_outgoing.find(link_id); !link && it != service.core.established_outgoing.end()) {
    link = &it->second.link;
  }
  if (!link) {
    co_await publish_error(service, TelephonyError::of(MrErrorKind::UnknownLink));
    co_return;
  }
  auto sealed = send_raw_frames(*link, command.sample_depth, command.frames);
  if (!sealed) {
    co_await publish_error(service, sealed.error());
    co_return;
  }
  auto queued = queue_outbound_packets(service.core.transport, std::move(*sealed));
  if (!queued) {
    co_await publish_error(service, queued.error());
    co_return;
  }
  {
    TelephonyEvent published = event::AudioSent{link_id, command.frames.size(), *queued};
    co_await publish(service, std::move(published));
  }
}

asio::awaitable<void> send_opus_audio(TelephonyService& service, command::SendAudio command) {
  co_await mr_send_opus(service, command.profile, command.frames);
}

asio::awaitable<void> take_audio_input(TelephonyService& service) {
  auto& input = service.attachments.input;
  if (!input) co_return;
  const size_t limit = std::max<size_t>(service.config.input_frames_per_tick, 1);
  std::vector<AudioFrame> frames;
  input->frames.try_recv_many(frames, limit);
  if (input->muted && input->muted->load(std::memory_order_relaxed)) {
    // Whatever the microphone queued before the mute is dropped with what comes after it.
    do frames.clear();
    while (input->frames.try_recv_many(frames, limit) > 0);
  }
  const bool source_closed = frames.size() < limit && input->frames.is_closed() && input->frames.len() == 0;
  const uint32_t profile = input->profile;
  const Hash16 link_id = input->link_id;
  if (!frames.empty()) {
    auto sent = send_call_audio(service.core, profile, frames);
    if (!sent) {
      input.reset();
      co_await publish_error(service, sent.error());
      co_return;
    }
    TelephonyEvent published = event::AudioSent{sent->link_id, sent->frames, sent->packets};
    const bool delivered = co_await publish(service, std::move(published));
    if (!delivered) co_return;
  }
  if (source_closed && service.attachments.input) {
    service.attachments.input.reset();
    {
      TelephonyEvent published = event::AudioInputDetached{profile, link_id, DetachReason::ChannelClosed};
      co_await publish(service, std::move(published));
    }
  }
}

InboundMediaOutcome route_inbound_media(TelephonyService& service, const ReceivedMedia& media) {
  InboundMediaOutcome outcome;
  const std::vector<MediaFrame>& frames = media.packet.frames;
  if (!frames.empty()) outcome.events.emplace_back(event::MediaReceived{media.link_id, frames.size()});
  const bool has_opus = std::ranges::any_of(frames, [](const MediaFrame& f) { return f.codec == LxstCodec::Opus; });
  if (!has_opus) return outcome;
  const std::optional<ActiveCall>& call = service.core.active_call;
  if (!call) {
    outcome.errors.push_back(TelephonyError::of(MrErrorKind::NoActiveCall));
    return outcome;
  }
  if (call->link_id != media.link_id) {
    outcome.errors.push_back(TelephonyError::of(MrErrorKind::DifferentLink));
    return outcome;
  }
  const LxstProfile profile = call->effective_profile();
  auto& decoder = service.core.media.decoder;
  if (!decoder || decoder->link_id != media.link_id || decoder->profile != profile) {
    decoder.reset();
    auto built = build_opus_decoder(profile, media.link_id);
    if (!built) {
      outcome.errors.push_back(TelephonyError::opus(built.error()));
      return outcome;
    }
    decoder = std::move(*built);
    ++service.core.media.decoder_rebuilds;
  }
  std::vector<AudioFrame> decoded;
  for (const MediaFrame& frame : frames) {
    if (frame.codec != LxstCodec::Opus) continue;
    auto audio = decode_opus_frame(*decoder, frame);
    if (!audio) {
      outcome.errors.push_back(TelephonyError::opus(audio.error()));
      return outcome;
    }
    decoded.push_back(std::move(*audio));
  }
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  bool sink_closed = false;
  auto& output = service.attachments.output;
  if (output && (output->link_id != media.link_id || output->profile != static_cast<uint32_t>(profile))) {
    output.reset();
  } else if (output) {
    for (const AudioFrame& frame : decoded) {
      auto offered = output->frames.try_send(frame);
      if (offered) {
        ++delivered;
      } else if (offered.error().error.is_full()) {
        ++dropped;
      } else {
        sink_closed = true;
        break;
      }
    }
  }
  const uint32_t profile_id = static_cast<uint32_t>(profile);
  outcome.events.emplace_back(event::AudioReceived{std::move(decoded), media.link_id, profile_id});
  if (delivered > 0 || dropped > 0) {
    outcome.events.emplace_back(event::AudioOutputStats{media.link_id, delivered, dropped, profile_id});
  }
  if (sink_closed) {
    outcome.events.emplace_back(event::AudioOutputDetached{output->profile, output->link_id, DetachReason::ChannelClosed});
    output.reset();
  }
  return outcome;
}

}  // namespace lxst::telephony
