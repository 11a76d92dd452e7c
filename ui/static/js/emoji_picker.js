// The floating emoji chooser: categories, a search field and the recently used emoji, fed by
// EMOJI_DATA. The composer inserts its choice; the message menu reacts with it.
"use strict";

var EMOJI_RECENT_KEY = "corvanta_recent_emoji";
var EMOJI_MAX_RECENT = 32;
var EMOJI_PICKER_HEIGHT = 320;
var EMOJI_PICKER_MARGIN = 8;

// The recently used list with `emoji` moved to the front, at most 32 long.
function pushRecentEmoji(list, emoji) {
  var next = (Array.isArray(list) ? list : []).filter(function (e) { return e !== emoji; });
  next.unshift(emoji);
  return next.slice(0, EMOJI_MAX_RECENT);
}

// Entries whose name or keywords contain the (lower-case) term, or that are the term itself.
function emojiSearch(data, term) {
  var out = [];
  if (!data || !data.emojis || !term) return out;
  (data.categories || []).forEach(function (cat) {
    (data.emojis[cat.id] || []).forEach(function (entry) {
      if (entry.e === term || String(entry.n || "").indexOf(term) >= 0 || String(entry.k || "").indexOf(term) >= 0) out.push(entry);
    });
  });
  return out;
}

// Where the picker goes beside a reference box: above it, else below; 8 px kept free at the edges.
function placeEmojiPicker(ref, viewWidth, viewHeight) {
  var m = EMOJI_PICKER_MARGIN;
  var width = Math.min(360, viewWidth - 2 * m);
  var top = ref.top - EMOJI_PICKER_HEIGHT - 4;
  if (top < m) top = ref.bottom + 4;
  var left = Math.max(m, Math.min(ref.left, viewWidth - m - width));
  top = Math.max(m, Math.min(top, viewHeight - m - EMOJI_PICKER_HEIGHT));
  return { top: top, left: left, width: width, height: EMOJI_PICKER_HEIGHT };
}

function _readRecentEmoji() {
  try {
    var list = JSON.parse(window.localStorage.getItem(EMOJI_RECENT_KEY) || "[]");
    return Array.isArray(list) ? list.filter(function (e) { return typeof e === "string" && e; }) : [];
  } catch (_) {
    return [];
  }
}

function _writeRecentEmoji(list) {
  try {
    window.localStorage.setItem(EMOJI_RECENT_KEY, JSON.stringify(list));
  } catch (_) {}
}

function EmojiPicker(options) {
  var opts = options || {};
  this.trigger = opts.trigger || null;
  this.anchor = opts.anchor || null;
  this.container = opts.container || (typeof document !== "undefined" ? document.body : null);
  this.onSelect = typeof opts.onSelect === "function" ? opts.onSelect : function () {};
  this.isOpen = false;
  this.searchTerm = "";
  this.activeCategory = "recent";
  this.element = null;
  this.grid = null;
  this.search = null;
  this._searchTimer = null;
  this._swallowClickUntil = 0;
  var self = this;
  this._onOutside = function (event) {
    if (!self.element || self.element.contains(event.target)) return;
    if (self.trigger && self.trigger.contains(event.target)) return;
    self.close();
  };
  this._onKey = function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    self.close();
  };
  if (this.trigger) this.trigger.addEventListener("click", function () { self.toggle(); });
}

EmojiPicker.prototype.toggle = function () {
  if (this.isOpen) this.close();
  else this.open();
};

EmojiPicker.prototype.open = function () {
  if (this.isOpen) return;
  this.isOpen = true;
  var el = document.createElement("div");
  el.className = "emoji-picker";
  this.element = el;
  document.body.appendChild(el);
  this._place();
  if (typeof EMOJI_DATA === "undefined" || !EMOJI_DATA || !EMOJI_DATA.emojis) {
    var error = document.createElement("div");
    error.className = "emoji-picker-load-error";
    error.textContent = "Emoji data not loaded";
    el.appendChild(error);
  } else {
    this._build();
  }
  document.addEventListener("mousedown", this._onOutside, true);
  document.addEventListener("keydown", this._onKey, true);
  if (this.search && !(typeof isMobile === "function" && isMobile())) this.search.focus({ preventScroll: true });
};

EmojiPicker.prototype.close = function () {
  if (!this.isOpen) return;
  this.isOpen = false;
  document.removeEventListener("mousedown", this._onOutside, true);
  document.removeEventListener("keydown", this._onKey, true);
  if (this._searchTimer) CV.clock.clearTimeout(this._searchTimer);
  this._searchTimer = null;
  if (this.element) this.element.remove();
  this.element = this.grid = this.search = null;
  if (typeof this.onClose === "function") this.onClose();
};

EmojiPicker.prototype._place = function () {
  var ref = this.anchor || this.trigger || this.container;
  var rect = ref ? ref.getBoundingClientRect() : { top: 0, bottom: 0, left: 0 };
  var spot = placeEmojiPicker(rect, window.innerWidth, window.innerHeight);
  var style = this.element.style;
  style.position = "fixed";
  style.top = spot.top + "px";
  style.left = spot.left + "px";
  style.width = spot.width + "px";
  style.height = spot.height + "px";
};

EmojiPicker.prototype._build = function () {
  var self = this;
  var search = document.createElement("input");
  search.type = "text";
  search.className = "emoji-picker-search";
  search.placeholder = "Search emoji...";
  search.setAttribute("autocomplete", "off");
  if (typeof disableAutoCorrect === "function") disableAutoCorrect(search);
  search.value = this.searchTerm;
  search.addEventListener("input", function () {
    if (self._searchTimer) CV.clock.clearTimeout(self._searchTimer);
    self._searchTimer = CV.clock.setTimeout(function () {
      self._searchTimer = null;
      self.searchTerm = search.value.trim().toLowerCase();
      self._renderGrid();
    }, 150);
  });
  var bar = document.createElement("div");
  bar.className = "emoji-picker-categories";
  EMOJI_DATA.categories.forEach(function (cat) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "emoji-picker-category-btn" + (cat.id === self.activeCategory ? " active" : "");
    button.textContent = cat.icon;
    button.title = cat.name;
    button.setAttribute("data-cat", cat.id);
    button.addEventListener("click", function (event) {
      event.preventDefault();
      event.stopPropagation();
      self.activeCategory = cat.id;
      self.searchTerm = "";
      search.value = "";
      bar.querySelectorAll(".emoji-picker-category-btn").forEach(function (b) { b.classList.toggle("active", b === button); });
      self._renderGrid();
    });
    bar.appendChild(button);
  });
  var grid = document.createElement("div");
  grid.className = "emoji-picker-grid";
  ["mousedown", "touchstart"].forEach(function (type) {
    grid.addEventListener(type, function (event) {
      if (event.target.closest && event.target.closest(".emoji-picker-item")) event.preventDefault();
    }, { passive: false });
  });
  grid.addEventListener("touchend", function (event) {
    var item = event.target.closest ? event.target.closest(".emoji-picker-item") : null;
    if (!item) return;
    event.preventDefault();
    self._swallowClickUntil = CV.clock.now() + 500;
    self._choose(item.textContent);
  });
  grid.addEventListener("click", function (event) {
    var item = event.target.closest ? event.target.closest(".emoji-picker-item") : null;
    if (!item || CV.clock.now() < self._swallowClickUntil) return;
    self._choose(item.textContent);
  });
  this.element.appendChild(search);
  this.element.appendChild(bar);
  this.element.appendChild(grid);
  this.search = search;
  this.grid = grid;
  this._renderGrid();
};

EmojiPicker.prototype._renderGrid = function () {
  var grid = this.grid;
  if (!grid) return;
  var entries;
  var empty;
  if (this.searchTerm) {
    entries = emojiSearch(EMOJI_DATA, this.searchTerm);
    empty = "No results";
  } else if (this.activeCategory === "recent") {
    entries = _readRecentEmoji().map(function (e) { return { e: e, n: "" }; });
    empty = "No recent emoji";
  } else {
    entries = EMOJI_DATA.emojis[this.activeCategory] || [];
    empty = "No results";
  }
  grid.textContent = "";
  if (!entries.length) {
    var none = document.createElement("div");
    none.className = "emoji-picker-empty";
    none.textContent = empty;
    grid.appendChild(none);
    return;
  }
  var fragment = document.createDocumentFragment();
  entries.forEach(function (entry) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "emoji-picker-item";
    button.textContent = entry.e;
    button.title = entry.n || entry.e;
    fragment.appendChild(button);
  });
  grid.appendChild(fragment);
};

EmojiPicker.prototype._choose = function (emoji) {
  if (!emoji) return;
  _writeRecentEmoji(pushRecentEmoji(_readRecentEmoji(), emoji));
  this.onSelect(emoji);
};

if (typeof window !== "undefined") window.EmojiPicker = EmojiPicker;

if (typeof module !== "undefined" && module.exports) {
  module.exports = { pushRecentEmoji: pushRecentEmoji, emojiSearch: emojiSearch, placeEmojiPicker: placeEmojiPicker, EMOJI_MAX_RECENT: EMOJI_MAX_RECENT };
}
