#pragma once
// An open connection to a key with the PIV application selected.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rns-tolkey/transport/apdu.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"

namespace rns::tolkey {

// A PC/SC context released when its last holder goes.
class PcscContextHolder {
 public:
  PcscContextHolder(PcscApi& pcsc, PcscContext context) : pcsc_(pcsc), context_(context) {}
  PcscContextHolder(const PcscContextHolder&) = delete;
  PcscContextHolder& operator=(const PcscContextHolder&) = delete;
  ~PcscContextHolder() { pcsc_.release_context(context_); }
  PcscContext get() const { return context_; }

 private:
  PcscApi& pcsc_;
  PcscContext context_;
};

// Move-only; ending it disconnects with the reset disposition, so the key forgets its PIN.
class TokenSession {
 public:
  TokenSession(PcscApi& pcsc, std::shared_ptr<PcscContextHolder> context, PcscConnection connection,
               std::string reader, DeviceType type)
      : pcsc_(&pcsc),
        context_(std::move(context)),
        card_(connection.card),
        protocol_(connection.protocol),
        reader_(std::move(reader)),
        type_(type) {}
  TokenSession(TokenSession&& other) noexcept;
  TokenSession& operator=(TokenSession&& other) noexcept;
  ~TokenSession() { close(); }

  PcscApi& pcsc() const { return *pcsc_; }
  PcscCard card() const { return card_; }
  PcscProtocol protocol() const { return protocol_; }
  void set_protocol(PcscProtocol protocol) { protocol_ = protocol; }
  const std::string& reader() const { return reader_; }
  DeviceType device_type() const { return type_; }
  bool is_open() const { return context_ != nullptr; }

  std::optional<std::string> firmware;
  std::optional<uint32_t> serial;

  void close();

 private:
  PcscApi* pcsc_;
  std::shared_ptr<PcscContextHolder> context_;
  PcscCard card_;
  PcscProtocol protocol_;
  std::string reader_;
  DeviceType type_;
};

}  // namespace rns::tolkey
