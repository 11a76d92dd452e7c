// nav.js: filled in when its part of the page is built; until then it keeps its place in the load order.
"use strict";
