#pragma once
// "contacts_update": the active identity's contacts as the page lists them. Every place that
// reports a changed contact list builds the payload here.
//
//   auto contacts = db::get_contacts(pool, identity_id);
//   state.emitter->emit("contacts_update", contacts_update_payload(contacts));

#include <nlohmann/json.hpp>

#include <span>

namespace corvanta::runtime {

// Stored contact records as the page's list: "hash" (from "dest_hash"), "display_name",
// "trust", "notes", "first_seen", "last_seen", "services"; null for what a record lacks.
nlohmann::json contacts_update_payload(std::span<const nlohmann::json> records);

}  // namespace corvanta::runtime
