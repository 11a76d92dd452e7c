/*
 * Moves and ends a card connection, with the held context as the mark of an open session: a move
 * takes the context and leaves the source closed, so one owner disconnects the card.
 */
#include "rns-tolkey/transport/token_session.hpp"

#include <utility>

namespace rns::tolkey {

TokenSession::TokenSession(TokenSession&& other) noexcept
    : firmware(std::move(other.firmware)),
      serial(other.serial),
      pcsc_(other.pcsc_),
      context_(std::exchange(other.context_, nullptr)),
      card_(other.card_),
      protocol_(other.protocol_),
      reader_(std::move(other.reader_)),
      type_(other.type_) {}

TokenSession& TokenSession::operator=(TokenSession&& other) noexcept {
  if (this == &other) return *this;
  close();
  firmware = std::move(other.firmware);
  serial = other.serial;
  pcsc_ = other.pcsc_;
  context_ = std::exchange(other.context_, nullptr);
  card_ = other.card_;
  protocol_ = other.protocol_;
  reader_ = std::move(other.reader_);
  type_ = other.type_;
  return *this;
}

void TokenSession::close() {
  if (!context_) return;
  // The card goes before our share of the context, because its connection was made within that
  // context.
  pcsc_->disconnect(card_, Disposition::Reset);
  context_.reset();
}

}  // namespace rns::tolkey
