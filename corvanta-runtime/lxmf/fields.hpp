#pragma once
// The LXMF field ids the messenger writes and reads: attachments, the ticket, replies,
// reactions and the chat extension (custom type and data).

#include <cstdint>

namespace corvanta::runtime {

inline constexpr uint8_t kFieldFileAttachments = 0x05;
inline constexpr uint8_t kFieldImage = 0x06;
inline constexpr uint8_t kFieldTicket = 0x0C;
inline constexpr uint8_t kFieldReplyTarget = 0x30;
inline constexpr uint8_t kFieldReplyPreview = 0x31;
inline constexpr uint8_t kFieldReaction = 0x40;
inline constexpr uint8_t kFieldCustomType = 0xFB;
inline constexpr uint8_t kFieldCustomData = 0xFC;

}  // namespace corvanta::runtime
