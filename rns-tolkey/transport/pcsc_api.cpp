/*
 * Implements PcscApi on the system's PC/SC service. Each method makes one winscard call, turns a
 * failing return code into the error value and trims or converts what came back. Contexts and card
 * handles are passed through as numbers and not tracked, so the caller has to release each context
 * and disconnect each card. The protocol that connect or reconnect reports must be given to
 * transmit, which picks the matching protocol header from it.
 */
#include "rns-tolkey/transport/pcsc_api.hpp"

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

#include <algorithm>

namespace rns::tolkey {
namespace {

// A longer list makes the call fail instead of being cut short.
constexpr DWORD kReaderListBytes = 4096;

PcscProtocol protocol_from(DWORD active) {
  if (active == SCARD_PROTOCOL_T0) return PcscProtocol::T0;
  if (active == SCARD_PROTOCOL_T1) return PcscProtocol::T1;
  return PcscProtocol::Raw;
}

// The SCARD_PCI values point to constants in the library, so the result stays valid and is not
// freed.
const SCARD_IO_REQUEST* pci_for(PcscProtocol protocol) {
  switch (protocol) {
    case PcscProtocol::T0:
      return SCARD_PCI_T0;
    case PcscProtocol::T1:
      return SCARD_PCI_T1;
    case PcscProtocol::Raw:
      return SCARD_PCI_RAW;
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return SCARD_PCI_RAW;
}

PcscCode code_of(LONG rv) { return static_cast<PcscCode>(rv); }

class SystemPcsc final : public PcscApi {
 public:
  std::expected<PcscContext, PcscCode> establish_context() override {
    SCARDCONTEXT context = 0;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) return std::unexpected(code_of(rv));
    return static_cast<PcscContext>(context);
  }

  void release_context(PcscContext context) override { SCardReleaseContext(static_cast<SCARDCONTEXT>(context)); }

  std::expected<base::ByteVec, PcscCode> list_readers(PcscContext context) override {
    base::ByteVec names(kReaderListBytes);
    // In and out: the buffer's capacity before the call, the bytes written after it, zero bytes
    // between and after the names included.
    DWORD length = kReaderListBytes;
    const LONG rv =
        SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, reinterpret_cast<char*>(names.data()), &length);
    if (rv != SCARD_S_SUCCESS) return std::unexpected(code_of(rv));
    // The min keeps the end inside the buffer whatever length was reported.
    return base::ByteVec(names.begin(), names.begin() + std::min<size_t>(length, names.size()));
  }

  std::expected<PcscConnection, PcscCode> connect(PcscContext context, const std::string& reader) override {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    // Shared mode lets other programs connect to the same card. One of them may reset it, which
    // this connection learns as an error from a later call.
    const LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active);
    if (rv != SCARD_S_SUCCESS) return std::unexpected(code_of(rv));
    return PcscConnection{static_cast<PcscCard>(card), protocol_from(active)};
  }

  std::expected<PcscProtocol, PcscCode> reconnect(PcscCard card) override {
    DWORD active = 0;
    // The handle stays the same and SCARD_LEAVE_CARD asks for no reset. The protocol is negotiated
    // again, so the caller must use the returned one from here on.
    const LONG rv = SCardReconnect(static_cast<SCARDHANDLE>(card), SCARD_SHARE_SHARED,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active);
    if (rv != SCARD_S_SUCCESS) return std::unexpected(code_of(rv));
    return protocol_from(active);
  }

  std::expected<base::ByteVec, PcscCode> transmit(PcscCard card, PcscProtocol protocol, base::ByteSpan command,
                                                  size_t capacity) override {
    base::ByteVec answer(capacity);
    // Tells the service how much room there is. An answer that does not fit is an error and not a
    // partial answer.
    DWORD length = static_cast<DWORD>(capacity);
    const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card), pci_for(protocol), command.data(),
                                  static_cast<DWORD>(command.size()), nullptr, answer.data(), &length);
    if (rv != SCARD_S_SUCCESS) return std::unexpected(code_of(rv));
    return base::ByteVec(answer.begin(), answer.begin() + std::min<size_t>(length, answer.size()));
  }

  void disconnect(PcscCard card, Disposition disposition) override {
    // The value goes through unchanged, so the enumerators of Disposition must equal the SCARD_
    // constants. The return code is dropped, as the method has no way to report it.
    SCardDisconnect(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(disposition));
  }

  std::expected<void, PcscCode> card_status(PcscCard card) override {
    char reader[MAX_READERNAME];
    DWORD reader_length = sizeof reader;
    DWORD state = 0;
    DWORD active = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atr_length = sizeof atr;
    // Only the state is used; the reader name and ATR are fetched into local buffers and
    // discarded.
    const LONG rv = SCardStatus(static_cast<SCARDHANDLE>(card), reader, &reader_length, &state, &active, atr,
                                &atr_length);
    if (rv != SCARD_S_SUCCESS) return std::unexpected(code_of(rv));
    // The call can succeed with the card gone, so the presence bit is tested too and its absence
    // reported like a removal.
    if (!(state & SCARD_PRESENT)) return std::unexpected(kPcscRemovedCard);
    return {};
  }
};

}  // namespace

PcscApi& system_pcsc() {
  // Built on the first call, which the language makes safe across threads, and shared by the whole
  // process.
  static SystemPcsc pcsc;
  return pcsc;
}

}  // namespace rns::tolkey
