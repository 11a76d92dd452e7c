#pragma once
// A hardware identity opened from its record and PIN: every signature and key agreement goes
// to the key through one worker thread, which all clones of the identity share.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/backend/token_worker.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"

namespace rns::tolkey {

class PivSigner final : public identity::HardwareSigner {
 public:
  explicit PivSigner(std::shared_ptr<TokenRequestQueue> requests) : requests_(std::move(requests)) {}
  PivSigner(const PivSigner&) = delete;
  PivSigner& operator=(const PivSigner&) = delete;
  // The worker sees its queue closed, ends and resets the key.
  ~PivSigner() override { requests_->close(); }

  std::optional<crypto::Signature> sign(base::ByteSpan message) override;
  std::optional<crypto::Key32> key_agreement(const crypto::Key32& peer_public) override;
  std::string description() const override { return "PIV security key, slots 9A and 9D"; }
  // The key forgets its PIN verification and the worker its cached PIN; the identity then
  // signs nothing until it is opened again.
  void release() override { (void)lock(); }
  bool removed() const override { return requests_->key_removed(); }
  // True when the key's PIV application was selected again.
  bool lock();
  // The key's PIN was changed by another session: the worker verifies with `pin` from now on,
  // instead of spending the key's tries on the old one. False when the worker holds no PIN.
  bool update_pin(base::ByteSpan pin);

 private:
  std::optional<base::ByteVec> request(TokenRequest::Kind kind, base::ByteVec payload);

  std::mutex send_mutex_;  // orders the sending of requests; held by lock for its round trip
  std::shared_ptr<TokenRequestQueue> requests_;
};

std::shared_ptr<PivSigner> signer_from_sender(std::shared_ptr<TokenRequestQueue> requests);

struct HardwareOpenOptions {
  PcscApi* pcsc = &system_pcsc();
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  // Called on the worker's thread whenever a request finds the key pulled out (false) or
  // reachable again after that (true).
  std::function<void(bool present)> on_key_presence;
};

// Starts the worker for the record's keys, waits until it matched the key and verified the
// PIN, and gives the identity whose private operations go through it. Blocks.
std::expected<identity::Identity, HardwareKeyError> open_hardware_identity(const HwidConfig& config,
                                                                          std::string_view pin,
                                                                          HardwareOpenOptions options = {});

}  // namespace rns::tolkey
