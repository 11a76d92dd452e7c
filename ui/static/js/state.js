// Placeholder until the page's namespace and bridge client land: marks the page as loaded.
"use strict";
window.CV = window.CV || {};
document.documentElement.dataset.loaded = "true";
