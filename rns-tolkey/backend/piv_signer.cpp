#include "rns-tolkey/backend/piv_signer.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>


namespace rns::tolkey {
namespace {

constexpr size_t kMostPinBytes = 8;

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed(const std::optional<base::ByteVec>& value) {
  if (!value || value->size() != N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy(value->begin(), value->end(), out.begin());
  return out;
}

TokenReply await_reply(std::future<TokenReply>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return {};
  }
}

}  // namespace

std::optional<base::ByteVec> PivSigner::request(TokenRequest::Kind kind, base::ByteVec payload) {
  TokenRequest request{kind, std::move(payload), {}};
  auto reply = request.reply.get_future();
  {
    std::lock_guard lock(send_mutex_);
    if (!requests_->push(std::move(request))) return std::nullopt;
  }
  return await_reply(reply).value;
}

std::optional<crypto::Signature> PivSigner::sign(base::ByteSpan message) {
  return fixed<64>(request(TokenRequest::Kind::Sign, base::ByteVec(message.begin(), message.end())));
}

std::optional<crypto::Key32> PivSigner::key_agreement(const crypto::Key32& peer_public) {
  return fixed<32>(request(TokenRequest::Kind::Ecdh, base::ByteVec(peer_public.begin(), peer_public.end())));
}

bool PivSigner::lock() {
  TokenRequest request{TokenRequest::Kind::Lock, {}, {}};
  auto reply = request.reply.get_future();
  std::lock_guard lock(send_mutex_);
  if (!requests_->push(std::move(request))) return false;
  return await_reply(reply).locked;
}

bool PivSigner::update_pin(base::ByteSpan pin) {
  TokenRequest request{TokenRequest::Kind::Repin, base::ByteVec(pin.begin(), pin.end()), {}};
  auto reply = request.reply.get_future();
  std::lock_guard lock(send_mutex_);
  if (!requests_->push(std::move(request))) return false;
  return await_reply(reply).locked;
}

std::shared_ptr<PivSigner> signer_from_sender(std::shared_ptr<TokenRequestQueue> requests) {
  return std::make_shared<PivSigner>(std::move(requests));
}

std::expected<identity::Identity, HardwareKeyError> open_hardware_identity(const HwidConfig& config,
                                                                          std::string_view pin,
                                                                          HardwareOpenOptions options) {
  auto ed25519 = decode_hex_key32(config.keys.ed25519_pub, "ed25519_pub");
  if (!ed25519) return std::unexpected(ed25519.error());
  auto x25519 = decode_hex_key32(config.keys.x25519_pub, "x25519_pub");
  if (!x25519) return std::unexpected(x25519.error());
  if (pin.size() > kMostPinBytes) return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::PinTooLong));

  TokenWorkerParams params;
  params.pcsc = options.pcsc;
  params.clock = std::move(options.clock);
  params.requests = std::make_shared<TokenRequestQueue>();
  if (options.on_key_presence) params.requests->watch_key_presence(std::move(options.on_key_presence));
  params.pin.assign(pin.begin(), pin.end());
  params.expected_ed25519 = *ed25519;
  params.expected_x25519 = *x25519;
  auto started = params.started.get_future();
  auto requests = params.requests;
  try {
    std::thread worker([params = std::move(params)]() mutable {
      pthread_setname_np(pthread_self(), "tolkey-piv");
      run_token_worker(std::move(params));
    });
    worker.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(HardwareKeyError::io_error(error.what()));
  }
  StartupResult result;
  try {
    result = started.get();
  } catch (const std::future_error&) {
    return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::NoToken));
  }
  if (!result) return std::unexpected(result.error());

  auto signer = signer_from_sender(std::move(requests));
  identity::PublicKey public_key;
  std::copy(x25519->begin(), x25519->end(), public_key.begin());
  std::copy(ed25519->begin(), ed25519->end(), public_key.begin() + 32);
  auto built = identity::identity_with_external_signer(public_key, std::move(signer));
  if (!built) return std::unexpected(HardwareKeyError::invalid_hwid("cannot build identity: " + built.error().message()));
  return std::move(*built);
}

}  // namespace rns::tolkey
