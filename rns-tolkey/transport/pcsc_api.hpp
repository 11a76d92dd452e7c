#pragma once
// The PC/SC calls the hardware key layer makes, behind one interface so that tests can put a
// scripted card in place of the service. Codes are the PC/SC status codes as returned.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace rns::tolkey {

using PcscContext = int64_t;
using PcscCard = int64_t;
using PcscCode = uint32_t;

enum class PcscProtocol : uint32_t { T0 = 1, T1 = 2, Raw = 4 };

// What happens to the card when a connection ends.
enum class Disposition : uint32_t { Leave = 0, Reset = 1 };

struct PcscConnection {
  PcscCard card = 0;
  PcscProtocol protocol = PcscProtocol::T1;
};

// Status codes the layer reacts to.
inline constexpr PcscCode kPcscNoReaders = 0x8010002E;  // SCARD_E_NO_READERS_AVAILABLE
inline constexpr PcscCode kPcscResetCard = 0x80100068;  // SCARD_W_RESET_CARD
inline constexpr PcscCode kPcscRemovedCard = 0x80100069;  // SCARD_W_REMOVED_CARD
inline constexpr PcscCode kPcscNoSmartcard = 0x8010000C;  // SCARD_E_NO_SMARTCARD

class PcscApi {
 public:
  virtual ~PcscApi() = default;
  // User scope.
  virtual std::expected<PcscContext, PcscCode> establish_context() = 0;
  virtual void release_context(PcscContext context) = 0;
  // The raw name list: NUL-separated names ending at an empty name (at most 4096 bytes).
  virtual std::expected<base::ByteVec, PcscCode> list_readers(PcscContext context) = 0;
  // Shared, T=0 or T=1.
  virtual std::expected<PcscConnection, PcscCode> connect(PcscContext context, const std::string& reader) = 0;
  // Shared, T=0 or T=1, leaving the card as it is; gives the new active protocol.
  virtual std::expected<PcscProtocol, PcscCode> reconnect(PcscCard card) = 0;
  // One exchange into a receive buffer of `capacity` bytes.
  virtual std::expected<base::ByteVec, PcscCode> transmit(PcscCard card, PcscProtocol protocol, base::ByteSpan command,
                                                          size_t capacity) = 0;
  virtual void disconnect(PcscCard card, Disposition disposition) = 0;
  // The service's view of the connection's card, without a word to the card: a pulled card
  // gives its removal code until the connection is taken back with `reconnect`.
  virtual std::expected<void, PcscCode> card_status(PcscCard card) = 0;
};

// The system's PC/SC service (libpcsclite).
PcscApi& system_pcsc();

}  // namespace rns::tolkey
