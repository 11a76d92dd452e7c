#pragma once
// When each Direct message's retry window began (wall clock), by message hash, with a lower
// bound of those times: a tick that finds nothing can have run out skips the walk over a long
// queue's worth of entries.
//
//   windows[hash] = now;                                  // begun, or begun again
//   if (windows.any_may_be_over(now, window_seconds)) {   // else none has
//     for (const auto& [hash, since] : windows) ...
//     windows.settle();                                   // the bound becomes the oldest start
//   }

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"

namespace corvanta::runtime {

class SendWindows {
  using Map = std::unordered_map<base::Hash32, double, base::ArrayHash>;

 public:
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  // Every write of a start goes through here, so that the bound stays at or below all of them.
  class Start {
   public:
    Start& operator=(double since) {
      value_ = since;
      windows_.note(since);
      return *this;
    }
    operator double() const { return value_; }

   private:
    friend class SendWindows;
    Start(SendWindows& windows, double& value) : windows_(windows), value_(value) {}
    SendWindows& windows_;
    double& value_;
  };

  SendWindows() = default;
  SendWindows(std::initializer_list<value_type> starts) { *this = starts; }
  SendWindows& operator=(std::initializer_list<value_type> starts) {
    starts_ = starts;
    settle();
    return *this;
  }

  Start operator[](const base::Hash32& hash) {
    // A new entry counts once it is assigned its start.
    return Start(*this, starts_.try_emplace(hash, 0.0).first->second);
  }
  std::pair<const_iterator, bool> try_emplace(const base::Hash32& hash, double since) {
    auto [it, inserted] = starts_.try_emplace(hash, since);
    if (inserted) note(since);
    return {it, inserted};
  }
  size_t erase(const base::Hash32& hash) { return starts_.erase(hash); }
  void clear() { starts_.clear(); }

  const_iterator find(const base::Hash32& hash) const { return starts_.find(hash); }
  bool contains(const base::Hash32& hash) const { return starts_.contains(hash); }
  const double& at(const base::Hash32& hash) const { return starts_.at(hash); }
  const_iterator begin() const { return starts_.begin(); }
  const_iterator end() const { return starts_.end(); }
  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // Whether any window begun at or after the bound can be `window` seconds old at `now`.
  bool any_may_be_over(double now, double window) const { return !starts_.empty() && now - bound_ >= window; }
  // The bound becomes the oldest start held.
  void settle() {
    bound_ = std::numeric_limits<double>::infinity();
    for (const auto& [hash, since] : starts_) bound_ = std::min(bound_, since);
  }

 private:
  void note(double since) { bound_ = std::min(bound_, since); }

  Map starts_;
  double bound_ = std::numeric_limits<double>::infinity();
};

}  // namespace corvanta::runtime
