#pragma once
// Who gets a link slot: a full manager makes room for a newcomer rather than refusing every one
// after it, and a handshake's wait rests on what the path table knows of the hops, since the
// requester writes the hop count it claims.

#include <cstdint>

#include "rns-link-service/link_manager/link_manager.hpp"

namespace rns::link_service {

// How old the path table's view may grow before a link request asks the transport again.
inline constexpr base::MonoDuration kPathViewRefresh = std::chrono::seconds(60);

// Frees a slot for one more link when the manager is full: the oldest pending handshake first,
// then the longest-idle link that never identified. False when every link has identified.
bool make_room_for_link(LinkManager& manager);

// The hop count a new handshake's time-out is built on: the claim, but no more than the
// furthest path the transport knows behind the request's interface (at least 1). The claim
// alone until the transport's first answer has come.
uint8_t bounded_request_hops(LinkManager& manager, uint64_t interface_id, uint8_t claimed);

// Asks the transport for its path table when the view is missing or older than
// kPathViewRefresh and no question is outstanding.
void refresh_path_view(LinkManager& manager);

}  // namespace rns::link_service
