#pragma once
// The microphone and speaker attachments of the service, and how they follow the call: an
// attachment lives only while the call it was made for is established with its profile.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-core/telephony_state.hpp"
#include "lxst-telephony/engine/call_engine.hpp"
#include "lxst-telephony/service/events.hpp"

namespace lxst::telephony {

struct AudioInputAttachment {
  base::Receiver<AudioFrame> frames;  // fed by the microphone stream
  Hash16 link_id{};
  uint32_t profile = 0;
  const std::atomic<bool>* muted = nullptr;  // outlives the attachment
};

struct AudioOutputAttachment {
  base::Sender<AudioFrame> frames;  // read by the speaker feeder
  Hash16 link_id{};
  uint32_t profile = 0;
};

struct MediaAttachments {
  std::optional<AudioInputAttachment> input;
  std::optional<AudioOutputAttachment> output;
};

// Drops codecs and attachments that no longer match the call; the detach events, the input's
// before the output's. Dropping an attachment closes its end of the channel.
std::vector<TelephonyEvent> reconcile_media(const std::optional<ActiveCall>& call, TelephonyMedia& codecs,
                                            MediaAttachments& attachments);

}  // namespace lxst::telephony
