#pragma once
// Errors of the channel family (Channel, Oneshot, Watch, Broadcast).

#include <cstdint>
#include <string>

namespace base {

struct ChannelError {
  enum class Kind {
    Full,     // no free slot (non-waiting send or reserve)
    Empty,    // nothing to take yet (non-waiting receive)
    Closed,   // the other side is gone, or the channel is closed and drained
    Timeout,  // a timed wait ended first
    Lagged,   // a broadcast receiver fell behind; `missed` values were dropped for it
  };

  Kind kind = Kind::Closed;
  uint64_t missed = 0;

  static ChannelError full() { return {Kind::Full}; }
  static ChannelError empty() { return {Kind::Empty}; }
  static ChannelError closed() { return {Kind::Closed}; }
  static ChannelError timeout() { return {Kind::Timeout}; }
  static ChannelError lagged(uint64_t missed) { return {Kind::Lagged, missed}; }

  bool is_full() const { return kind == Kind::Full; }
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_closed() const { return kind == Kind::Closed; }
  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_lagged() const { return kind == Kind::Lagged; }

  std::string message() const;
  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

// A send that did not go through hands its value back.
template <typename T>
struct SendError {
  ChannelError error;
  T value;

  bool is_full() const { return error.is_full(); }
  bool is_closed() const { return error.is_closed(); }
  std::string message() const { return error.message(); }
};

}  // namespace base
