#pragma once
// The pace of new names on one interface, by announcing identity. An honest identity owns a
// handful of destinations, so a mesh growing by many identities, or a node learning thousands
// of them, never meets it; one identity naming destination after destination waits, alone,
// once it has used its allowance. A stream with a fresh key pair per name is many identities
// of one name each: the burst rule and the held store's shares deal with it instead.

#include <cstddef>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace rns::transport {

// New names one identity may bring in at once over one interface, and the seconds after which
// it may bring one more.
inline constexpr double kNewNamesPerIdentity = 16.0;
inline constexpr double kNewNameRefillSeconds = 60.0;
// Identities an interface keeps an allowance for; a forgotten one starts again with a full
// allowance, which is what a fresh key pair gets anyway.
inline constexpr size_t kPacedIdentities = 256;

class NewNamePace {
 public:
  // True when `identity` may bring in one more new name now; the name is then counted.
  bool admit(const base::Hash16& identity, base::MonoInstant now);
  // The same without counting.
  bool may_admit(const base::Hash16& identity, base::MonoInstant now) const;
  // Identities it keeps a count for.
  size_t tracked() const { return identities_.size(); }

 private:
  struct Allowance {
    double names = kNewNamesPerIdentity;
    base::MonoInstant counted_at{};
  };
  static double refilled(const Allowance& allowance, base::MonoInstant now);
  void make_room(base::MonoInstant now);

  std::unordered_map<base::Hash16, Allowance, base::ArrayHash> identities_;
};

}  // namespace rns::transport
