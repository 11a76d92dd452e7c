/*
 * Makes new sessions and carries them to and from JSON. Reading is strict about the six text
 * fields, where a missing or mistyped one rejects the whole object, and lenient about the rest,
 * which fall back to a default. Times that are not finite do not survive the round trip: they are
 * written as null and read back as 0.
 */
#include "kibu/session/session.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace kibu {
namespace {

// JSON has no form for NaN or infinity, so null is written explicitly.
nlohmann::json time_json(double t) { return std::isfinite(t) ? nlohmann::json(t) : nlohmann::json(nullptr); }

double time_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

GameSession new_session(std::string session_id, double now) {
  return GameSession{.session_id = std::move(session_id),
                     .status = "pending",
                     .created_at = now,
                     .updated_at = now,
                     .last_action_at = now};
}

nlohmann::json::object_t session_to_json(const GameSession& s) {
  return {{"session_id", s.session_id},
          {"identity_id", s.identity_id},
          {"app_id", s.app_id},
          {"app_version", s.app_version},
          {"contact_hash", s.contact_hash},
          {"initiator", s.initiator},
          {"status", s.status},
          {"metadata", s.metadata},
          {"unread", s.unread},
          {"created_at", time_json(s.created_at)},
          {"updated_at", time_json(s.updated_at)},
          {"last_action_at", time_json(s.last_action_at)}};
}

std::optional<GameSession> session_from_json(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  GameSession s;
  // Each pair holds a key and a pointer into `s`; copying the pair in the loop is harmless, as the
  // pointer still leads to the session's own field.
  for (auto [key, field] : {std::pair{"session_id", &s.session_id}, {"identity_id", &s.identity_id},
                            {"app_id", &s.app_id}, {"contact_hash", &s.contact_hash}, {"initiator", &s.initiator},
                            {"status", &s.status}}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // A negative, fractional or too large version, such as 4294967296, is ignored rather than cut
  // down to 32 bits, and the field keeps its default.
  if (auto it = object.find("app_version"); it != object.end() && it->is_number_unsigned() &&
                                            it->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    s.app_version = it->get<uint32_t>();
  }
  if (auto it = object.find("metadata"); it != object.end() && it->is_object()) {
    s.metadata = it->get<nlohmann::json::object_t>();
  }
  // The library counts unsigned numbers as integers too, so both kinds are taken here, while 2.0
  // is not.
  if (auto it = object.find("unread"); it != object.end() && it->is_number_integer()) s.unread = it->get<int64_t>();
  s.created_at = time_of(object, "created_at");
  s.updated_at = time_of(object, "updated_at");
  s.last_action_at = time_of(object, "last_action_at");
  return s;
}

}  // namespace kibu
