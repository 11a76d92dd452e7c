/*
 * Projects each stored record onto a fixed set of keys, so the page gets entries of one shape
 * whatever the records hold.
 */
#include "corvanta-runtime/contacts_payload.hpp"

#include <utility>

namespace corvanta::runtime {

nlohmann::json contacts_update_payload(std::span<const nlohmann::json> records) {
  // Each pair is the page's key, then the record's key; they differ only for "hash".
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"hash", "dest_hash"},     {"display_name", "display_name"}, {"trust", "trust"},
      {"notes", "notes"},        {"first_seen", "first_seen"},     {"last_seen", "last_seen"},
      {"services", "services"},
  };
  // Starts as an array so that no records gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) {
    nlohmann::json entry = nlohmann::json::object();
    for (const auto& [key, source] : kKeys) {
      const auto it = record.is_object() ? record.find(source) : record.end();
      entry[key] = (record.is_object() && it != record.end()) ? *it : nlohmann::json(nullptr);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace corvanta::runtime
