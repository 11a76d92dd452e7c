// The statistics hook: the network view replaces it with its renderer and calls this one first.
"use strict";

function renderStats(stats) {
  return stats;
}
