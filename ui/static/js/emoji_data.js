// emoji_data.js: the staging step (ui/tools/stage_ui.mjs) writes EMOJI_DATA here from the emoji
// packages of ui/package.json; the source only keeps the script's place in the load order.
"use strict";
