/*
 * Falls back to the default profile for an unrecognised profile id and derives the telephony
 * destination's hash from an identity hash.
 */
#include "lxst-core/telephony_state.hpp"

#include "rns-identity/destination.hpp"

namespace lxst {

LxstProfile ActiveCall::effective_profile() const {
  return profile_from_id(profile).value_or(kDefaultProfile);
}

base::Hash16 telephony_destination_hash(const base::Hash16& identity_hash) {
  return rns::identity::destination_hash("lxst.telephony", identity_hash);
}

}  // namespace lxst
