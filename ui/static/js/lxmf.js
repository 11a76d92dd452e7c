// The message view: the conversation list on the left (rows, unread counts, search, drafts, the
// ghost row of a conversation not listed yet, the thread cache) and the open thread on the right
// (bubbles with their delivery states, pictures, files, links, reply quotes, reaction pills and
// cancel buttons), with the message events that move them. Everything a peer wrote reaches the
// page here only as text: content, file names, reply previews, names, emoji and MIME types.
// The pure rules come first and are exported at the end for node's test runner.
"use strict";

// ---- Pure rules -------------------------------------------------------------------------------

var CV_LINK_TLDS = [
  "com", "org", "net", "io", "fi", "app", "dev", "ai", "co", "us", "uk", "ca", "de", "fr", "nl", "se", "no", "dk", "ch", "au",
  "jp", "me", "info", "biz", "xyz", "online", "site", "tech", "cloud", "network", "systems", "software", "chat", "social",
  "news", "live", "store", "blog", "wiki", "earth", "world", "one",
];

// A URL with its scheme, or a bare domain (dot-terminated labels, a known ending, a path).
var _LINK_PATTERN = new RegExp(
  "https?:\\/\\/[^\\s<>\"']+" +
    "|(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+(?:" +
    CV_LINK_TLDS.slice().sort(function (a, b) { return b.length - a.length; }).join("|") +
    ")(?![a-z0-9-])(?:\\/[^\\s<>\"']*)?",
  "gi"
);

var _TRAILING_PUNCTUATION = /[.,!?;:]+$/;

function _linkEscape(value) {
  return typeof escapeHtml === "function" ? escapeHtml(value) : String(value);
}

var _LONG_RUN = /[^\s]{80,}/g;

// Escaped text with a line-break opportunity every 40 characters of a long unbroken run: the
// engine lays out a megabyte-long word in minutes, the same text in pieces at once. The text
// itself is unchanged.
function _breakableText(text) {
  return _linkEscape(text).replace(_LONG_RUN, function (run) {
    var out = "";
    var at = 0;
    while (at < run.length) {
      var end = Math.min(run.length, at + 40);
      // Keep surrogate pairs and character references whole.
      if (end < run.length && /[\uD800-\uDBFF]/.test(run[end - 1])) end++;
      var amp = run.slice(at, end).lastIndexOf("&");
      if (amp >= 0) {
        var close = run.indexOf(";", at + amp);
        if (close >= end) end = close + 1;
      }
      out += (at ? "<wbr>" : "") + run.slice(at, end);
      at = end;
    }
    return out;
  });
}

function _countOf(text, ch) {
  var n = 0;
  for (var i = 0; i < text.length; i++) if (text[i] === ch) n++;
  return n;
}

// The link part of a match without the punctuation that ends the sentence around it.
function _trimLinkEnd(link) {
  var trimmed = link.replace(_TRAILING_PUNCTUATION, "");
  for (;;) {
    var last = trimmed[trimmed.length - 1];
    var open = last === ")" ? "(" : last === "]" ? "[" : null;
    if (!open || _countOf(trimmed, last) <= _countOf(trimmed, open)) return trimmed;
    trimmed = trimmed.slice(0, -1);
  }
}

// Markup of a text with its web addresses as links; everything else is escaped. Only http and
// https addresses ever become links, so "javascript:" or "data:" text stays text.
function linkifyMessageText(text) {
  var source = text === undefined || text === null ? "" : String(text);
  var out = "";
  var from = 0;
  _LINK_PATTERN.lastIndex = 0;
  var match;
  while ((match = _LINK_PATTERN.exec(source)) !== null) {
    var at = match.index;
    var raw = match[0];
    if (at > 0 && source[at - 1] === "@") continue;
    var link = _trimLinkEnd(raw);
    var bare = !/^https?:\/\//i.test(link);
    if (!link || (!bare && link.replace(/^https?:\/\//i, "") === "")) continue;
    var href = bare ? "https://" + link : link;
    out += _breakableText(source.slice(from, at));
    out += '<a class="cv-message-link" href="' + _linkEscape(href) + '" data-url="' + _linkEscape(href) +
      '" rel="noopener noreferrer">' + _breakableText(link) + "</a>";
    from = at + link.length;
    _LINK_PATTERN.lastIndex = from;
  }
  return out + _breakableText(source.slice(from));
}

// The "[File: name]" note that older senders append to the text of a message with a file.
function stripTrailingFileNote(text) {
  return String(text === undefined || text === null ? "" : text).replace(/(?:\r?\n)?\[File:[^\]]*\]\s*$/, "");
}

function _localMidnight(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

function _finiteTimestamp(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : typeof value === "string" && value !== "" && Number.isFinite(Number(value)) ? Number(value) : null;
}

// The day a message belongs to, as its separator reads; "" without a usable time. A thread
// passes one `memo` map for all its messages: the locale's date texts are slow to make.
function messageDateLabel(timestamp, nowMs, locale, memo) {
  var ts = _finiteTimestamp(timestamp);
  if (ts === null) return "";
  var date = new Date(ts * 1000);
  if (Number.isNaN(date.getTime())) return "";
  var day = _localMidnight(date);
  if (memo && memo.has(day)) return memo.get(day);
  var label = _dateLabelOfDay(date, day, new Date(nowMs), locale);
  if (memo) memo.set(day, label);
  return label;
}

function _dateLabelOfDay(date, day, now, locale) {
  var days = Math.round((_localMidnight(now) - day) / 86400000);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days > 1 && days < 7) return date.toLocaleDateString(locale, { weekday: "long" });
  if (date.getFullYear() === now.getFullYear()) return date.toLocaleDateString(locale, { month: "short", day: "numeric" });
  return date.toLocaleDateString(locale, { month: "short", day: "numeric", year: "numeric" });
}

var GROUP_WINDOW_SECS = 180;

// Each message's place in its group: "first", "middle", "last" or "" (alone). Neighbours group
// when they share the direction and the day and lie less than three minutes apart.
function messageGroupPositions(messages, labels) {
  var list = Array.isArray(messages) ? messages : [];
  function linked(a, b, i) {
    if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
    if (a.direction !== b.direction) return false;
    var ta = _finiteTimestamp(a.timestamp);
    var tb = _finiteTimestamp(b.timestamp);
    if (ta === null || tb === null || Math.abs(tb - ta) >= GROUP_WINDOW_SECS) return false;
    return labels[i - 1] === labels[i];
  }
  var out = new Array(list.length);
  var previous = false;
  for (var i = 0; i < list.length; i++) {
    var next = i + 1 < list.length && linked(list[i], list[i + 1], i + 1);
    out[i] = previous && next ? "middle" : next ? "first" : previous ? "last" : "";
    previous = next;
  }
  return out;
}

var IN_FLIGHT_STATES = [
  "sending", "outbound", "sent", "routing", "resolving", "propagating", "propagated", "link_establishing", "sending_via_link",
  "resource_link_ready", "resource_advertised", "resource_transferring", "resource_waiting_for_proof", "reusing_direct_link",
  "reusing_backchannel",
];
var UNCONFIRMED_KEEP_SECS = 3600;

// The server's thread with the sends of the cached thread that the server does not know yet;
// a send older than an hour, or one that ended, is the server's to report.
function mergeConversationMessages(cached, server, nowSecs) {
  var fresh = Array.isArray(server) ? server : [];
  if (!Array.isArray(cached)) return fresh;
  var known = new Set();
  fresh.forEach(function (m) {
    if (m && typeof m === "object" && m.id !== undefined && m.id !== null) known.add(String(m.id));
  });
  var kept = cached.filter(function (m) {
    if (!m || typeof m !== "object" || m.direction !== "outbound") return false;
    if (m.id === undefined || m.id === null || m.id === "" || known.has(String(m.id))) return false;
    if (IN_FLIGHT_STATES.indexOf(m.state) < 0) return false;
    var ts = _finiteTimestamp(m.timestamp);
    return ts === null || nowSecs - ts < UNCONFIRMED_KEEP_SECS;
  });
  var merged = fresh.concat(kept).map(function (m, index) {
    var ts = m && typeof m === "object" ? _finiteTimestamp(m.timestamp) : null;
    return { m: m, ts: ts === null ? 0 : ts, index: index };
  });
  merged.sort(function (a, b) { return a.ts - b.ts || a.index - b.index; });
  return merged.map(function (e) { return e.m; });
}

var TERMINAL_STATES = ["delivered", "propagated", "failed", "cancelled", "rejected", "timeout"];
var CANCELLABLE_STATES = [
  "pending", "outbound", "generating", "sending", "routing", "resolving", "propagating", "link_establishing", "sending_via_link",
  "resource_link_ready", "resource_advertised", "resource_transferring", "resource_waiting_for_proof", "reusing_direct_link",
  "reusing_backchannel",
];
var DEFAULT_EFFICIENT_RESOURCE_BYTES = 1048575;

function _isObject(value) {
  return !!value && typeof value === "object" && !Array.isArray(value);
}

function _messageMethod(message) {
  return typeof message.delivery_method === "string" ? message.delivery_method.toLowerCase() : "";
}

function _isTerminalMessageState(state) {
  return TERMINAL_STATES.indexOf(state) >= 0;
}

function _messageCanCancelSend(message) {
  if (!_isObject(message) || message.direction !== "outbound" || _isTerminalMessageState(message.state)) return false;
  if (message.state === "sent") return _messageMethod(message) === "direct";
  return CANCELLABLE_STATES.indexOf(message.state) >= 0;
}

function _messageHasPayload(message) {
  return _isObject(message) && (_isObject(message.image) || (Array.isArray(message.attachments) && message.attachments.length > 0));
}

function _countableSize(value) {
  var n = typeof value === "number" ? value : typeof value === "string" && value !== "" ? Number(value) : NaN;
  return Number.isFinite(n) && n >= 0 ? n : 0;
}

function _messagePayloadBytes(message) {
  var total = _isObject(message.image) ? _countableSize(message.image.size) : 0;
  (Array.isArray(message.attachments) ? message.attachments : []).forEach(function (a) {
    if (_isObject(a)) total += _countableSize(a.size);
  });
  return total;
}

// The percentage a large transfer shows while it is on its way, or null.
function messageProgressPercent(message, efficientResourceBytes) {
  if (!_messageHasPayload(message) || !_messageCanCancelSend(message)) return null;
  var limit = Number.isFinite(efficientResourceBytes) ? efficientResourceBytes : DEFAULT_EFFICIENT_RESOURCE_BYTES;
  if (_messagePayloadBytes(message) <= limit) return null;
  var progress = message.delivery_progress;
  if (typeof progress !== "number" || !(progress > 0 && progress < 1)) return null;
  return Math.min(99, Math.max(1, Math.round(progress * 100)));
}

var _STATE_DRAWINGS = {
  tick: '<polyline points="3 8.5 6.5 12 13 4.5"/>',
  double: '<polyline points="1 8.5 4.5 12 11 4.5"/><polyline points="6 11 7 12 15 4.5"/>',
  cross: '<line x1="4" y1="4" x2="12" y2="12"/><line x1="12" y1="4" x2="4" y2="12"/>',
  circle: '<circle cx="8" cy="8" r="6.5"/><line x1="5.5" y1="5.5" x2="10.5" y2="10.5"/><line x1="10.5" y1="5.5" x2="5.5" y2="10.5"/>',
  envelope: '<rect x="2" y="3.5" width="12" height="9" rx="1"/><polyline points="2 4.5 8 9 14 4.5"/>',
  clock: '<circle cx="8" cy="8" r="6.5"/><polyline points="8 4.5 8 8 10.5 9.5"/>',
};

// The delivery state of an outbound message: its icon class, label and drawing.
function messageStateInfo(state, method, percent) {
  var m = typeof method === "string" ? method.toLowerCase() : "";
  switch (state) {
    case "read": return { cls: "msg-state-read", label: "Read", drawing: "double" };
    case "failed":
    case "timeout": return { cls: "msg-state-failed", label: "Failed", drawing: "cross" };
    case "cancelled": return { cls: "msg-state-cancelled", label: "Cancelled", drawing: "cross" };
    case "rejected": return { cls: "msg-state-rejected", label: "Rejected", drawing: "circle", text: "Rejected" };
    case "propagated": return { cls: "msg-state-propagated", label: "Stored in Offline Inbox", drawing: "envelope" };
    case "delivered":
      if (m === "direct") return { cls: "msg-state-delivered-direct", label: "Delivered", drawing: "tick" };
      return { cls: "msg-state-sent", label: "Sent", drawing: "tick" };
    case "sent":
      if (m !== "direct") return { cls: "msg-state-sent", label: "Sent", drawing: "tick" };
  }
  return { cls: "msg-state-sending", label: typeof percent === "number" ? "Sending " + percent + "%" : "Sending", drawing: "clock" };
}

function _messageStateIconHtml(state, method, percent) {
  var info = messageStateInfo(state, method, percent);
  return ' <span class="msg-state-icon ' + info.cls + '" role="img" aria-label="' + info.label + '">' +
    '<svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' +
    _STATE_DRAWINGS[info.drawing] + "</svg>" + (info.text ? '<span class="msg-state-label">' + info.text + "</span>" : "") + "</span>";
}

function _trimmedText(value) {
  return typeof value === "string" ? value.trim() : "";
}

// The one-line preview of a message in the conversation list.
function conversationPreviewForMessage(message) {
  if (!_isObject(message)) return "";
  var text = _trimmedText(message.content);
  if (text) return text;
  if (_isObject(message.image)) return "Photo";
  if (Array.isArray(message.attachments) && message.attachments.length > 0) {
    var first = message.attachments[0];
    var name = _isObject(first) ? _trimmedText(first.filename) : "";
    return name || "Attachment";
  }
  return "";
}

function _isVisibleMessage(message) {
  if (!_isObject(message)) return false;
  return !!_trimmedText(message.content) || _isObject(message.image) ||
    (Array.isArray(message.attachments) && message.attachments.length > 0) || (message.id !== undefined && message.id !== null && message.id !== "");
}

// Pills of a message's reactions grouped by emoji in order of first appearance.
function reactionGroups(reactions, ownHash) {
  var groups = [];
  var byEmoji = new Map();
  (Array.isArray(reactions) ? reactions : []).forEach(function (r) {
    if (!_isObject(r) || typeof r.emoji !== "string" || r.emoji === "") return;
    var group = byEmoji.get(r.emoji);
    if (!group) {
      group = { emoji: r.emoji, senders: [], mine: false };
      byEmoji.set(r.emoji, group);
      groups.push(group);
    }
    group.senders.push(r.sender);
    if (ownHash && r.sender === ownHash) group.mine = true;
  });
  return groups;
}

// ---- The page ---------------------------------------------------------------------------------
// Page-wide messaging state shared with the composer, call and contact scripts. A value set
// before this script (a test's or an earlier view's) is kept.

var lxmfConversations;
var lxmfActiveContact;
var lxmfConversation;
var lxmfIdentity;
var _lxmfDrafts;
var _conversationCache;
var _cacheLru;
var _cacheMax = 30;
var _ghostConversationHash;
var _conversationsFirstLoadDone;
var _conversationsLoadFailed;
var _convFetchInFlight;
// Counts the lists the backend pushed, so a fetched list older than a push is dropped.
var _conversationsPushCount = 0;
var _lastConversationsLoad;
var _loadConversationsTimer;
var _msgReactions;
var _pendingLxmfCancelByClientId;
var _imageBlobUrlCache;
var _imageBlobUrlLru;
var _imageBlobUrlMax = 64;
var _lxmfMessageScrollTop = 0;
var _lxmfLastUserScrollUpAt = -Infinity;
var _lxmfProgrammaticScrollUntil = -Infinity;
var _lxmfScrollSettleToken = 0;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  if (!Array.isArray(lxmfConversations)) lxmfConversations = [];
  if (typeof lxmfActiveContact !== "string" || !lxmfActiveContact) lxmfActiveContact = null;
  if (!Array.isArray(lxmfConversation)) lxmfConversation = [];
  _lxmfDrafts = new Map();
  _conversationCache = new Map();
  _cacheLru = [];
  _ghostConversationHash = null;
  _conversationsFirstLoadDone = false;
  _conversationsLoadFailed = false;
  _convFetchInFlight = false;
  _lastConversationsLoad = 0;
  _loadConversationsTimer = null;
  _msgReactions = new Map();
  _pendingLxmfCancelByClientId = new Map();
  _imageBlobUrlCache = new Map();
  _imageBlobUrlLru = [];
}

function _lxmfCall(name) {
  var fn = typeof window !== "undefined" ? window[name] : undefined;
  if (typeof fn !== "function") return undefined;
  return fn.apply(null, Array.prototype.slice.call(arguments, 1));
}

function _lxmfNowMs() {
  return CV.clock && typeof CV.clock.wallMs === "function" ? CV.clock.wallMs() : Date.now();
}

function _lxmfToast(text, cls, ms, onClick) {
  if (typeof showToast === "function") showToast(text, cls, ms, onClick);
}

function _avatarHtml(hash, px) {
  return typeof identityAvatarImage === "function" ? identityAvatarImage(hash, px) : "";
}

// ---- Names and presence ----

function _contactRecord(hash) {
  var contacts = window.lxmfContacts;
  if (!Array.isArray(contacts)) return null;
  for (var i = 0; i < contacts.length; i++) if (contacts[i] && contacts[i].hash === hash) return contacts[i];
  return null;
}

// The backend names an unknown peer by its hash shortened with two dots: that is no name, and
// the page shortens hashes its own way.
var BACKEND_SHORT_HASH = /^[0-9a-f]{6}\.\.[0-9a-f]{6}$/i;

function _conversationNameInfo(hash, payloadName, isContact) {
  var own = _trimmedText(payloadName);
  if (BACKEND_SHORT_HASH.test(own)) own = "";
  if (own) return { name: own, isHash: false };
  var contact = _contactRecord(hash);
  var contactName = contact ? _trimmedText(contact.display_name) : "";
  if (contactName) return { name: contactName, isHash: false };
  var peer = typeof PeersCache !== "undefined" && PeersCache && typeof hash === "string" ? PeersCache.get(hash) : null;
  var announced = peer ? _trimmedText(peer.display_name) : "";
  if (announced) return { name: announced, isHash: false };
  if (isContact === true || contact) return { name: "Anonymous", isHash: false };
  if (typeof hash !== "string" || !hash) return { name: "Unknown", isHash: false };
  return { name: shortHash(hash, 8, 4), isHash: true };
}

function _conversationNameHtml(hash, info) {
  if (info.isHash) return '<span class="is-hash" title="' + escapeHtml(hash) + '">' + escapeHtml(info.name) + "</span>";
  return corvantaDisplayNameHtml(info.name, hash);
}

var _presencePeers = null;

// The enriched peers by hash, built once per list render or refresh.
function _peersByHash() {
  if (_presencePeers) return _presencePeers;
  var map = new Map();
  if (typeof PeersCache !== "undefined" && PeersCache && typeof PeersCache.enriched === "function") {
    PeersCache.enriched().forEach(function (peer) {
      if (peer && peer.hash) map.set(peer.hash, peer);
    });
  }
  _presencePeers = map;
  return map;
}

function _peerPresenceClass(peer) {
  if (!peer) return "offline";
  if (peer.status === "reachable" || peer.status === "direct") return "online";
  return peer.status === "stale" ? "stale" : "offline";
}

function _peerRouteLabel(peer) {
  if (!peer) return NO_PATH_TEXT;
  if (peer.route_label) return String(peer.route_label);
  if (peer.hops !== undefined && peer.hops !== null && peer.hops !== "") {
    var hops = Number(peer.hops);
    return hops === 0 ? "Direct" : hops + (hops === 1 ? " hop" : " hops");
  }
  return peer.in_path === true ? "Available" : NO_PATH_TEXT;
}

function _peerActivityLabel(peer) {
  return peer && peer.activity_label ? String(peer.activity_label) : "Never seen";
}

function _presenceDot(hash) {
  var peer = _peersByHash().get(hash) || null;
  return { cls: "conv-status-dot " + _peerPresenceClass(peer), title: peer ? _peerActivityLabel(peer) + " - " + _peerRouteLabel(peer) : "Never seen" };
}

function _applyPresenceDot(dot, hash) {
  var presence = _presenceDot(hash);
  dot.className = presence.cls;
  dot.title = presence.title;
}

// ---- The view's markup ----

function _ensureMessageView() {
  var view = document.getElementById("view-message");
  if (!view || document.getElementById("lxmf-conversations-list")) return view;
  view.innerHTML =
    '<div class="lxmf-layout">' +
    '<aside class="msg-sidebar">' +
    '<div class="msg-profile-strip" id="msg-profile-strip"><span class="msg-profile-avatar" id="msg-profile-avatar"></span>' +
    // Name, status, address: the order the sidebar's own identity shows them in.
    '<div class="msg-profile-text"><div class="msg-profile-name" id="msg-profile-name">Me</div>' +
    '<div class="msg-profile-status" id="msg-profile-status"></div><div class="lxmf-own-hash" id="lxmf-own-hash"></div></div>' +
    '<button type="button" class="msg-compose-btn" id="lxmf-send-message-btn" title="New conversation" aria-label="New conversation">' +
    '<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"><line x1="12" y1="5" x2="12" y2="19"/><line x1="5" y1="12" x2="19" y2="12"/></svg></button></div>' +
    '<div class="msg-search"><input type="search" id="msg-search-input" class="search-input" placeholder="Search messages" aria-label="Search messages" autocomplete="off"></div>' +
    '<div class="msg-search-results" id="msg-search-results" hidden></div>' +
    '<div class="lxmf-conversations-list" id="lxmf-conversations-list"><div class="conv-empty conv-loading">Loading conversations\u2026</div></div>' +
    "</aside>" +
    '<section class="msg-chat">' +
    '<div class="lxmf-chat-header" id="lxmf-chat-header" hidden><span class="lxmf-contact-avatar" id="lxmf-contact-avatar"></span>' +
    '<div class="lxmf-chat-header-text"><div class="lxmf-chat-header-name" id="lxmf-chat-header-name"></div><div class="lxmf-chat-header-status" id="lxmf-chat-header-status" hidden></div></div>' +
    '<button type="button" class="lxst-call-btn" id="lxst-call-btn" hidden>' + _VOICE_ICONS.phone + '<span class="lxst-call-btn-label">Call</span></button>' +
    '<button type="button" class="lxmf-chat-menu-btn" id="lxmf-chat-menu-btn" aria-label="Conversation menu">\u22EE</button></div>' +
    '<div class="lxst-call-strip" id="lxst-call-strip" aria-live="polite" hidden></div>' +
    '<div class="lxmf-chat-area" id="lxmf-chat-area"><div class="lxmf-messages" id="lxmf-messages"></div></div>' +
    _composerBarHtml() +
    "</section></div>";
  _wireMessageView();
  return view;
}

function _composerInput() {
  return document.getElementById("lxmf-message-input");
}

// ---- Drafts ----

function _saveDraft(hash) {
  var input = _composerInput();
  if (!hash || !input) return;
  if (input.value.trim()) _lxmfDrafts.set(hash, input.value);
  else _lxmfDrafts.delete(hash);
}

function _restoreDraft(hash) {
  var input = _composerInput();
  if (!input) return;
  input.value = (hash && _lxmfDrafts.get(hash)) || "";
  input.style.height = "";
}

// ---- Thread cache ----

function _touchLru(list, key) {
  var at = list.indexOf(key);
  if (at >= 0) list.splice(at, 1);
  list.push(key);
}

function cacheGet(hash) {
  if (!_conversationCache.has(hash)) return undefined;
  _touchLru(_cacheLru, hash);
  return _conversationCache.get(hash);
}

function cacheSet(hash, messages) {
  if (!hash) return;
  _touchLru(_cacheLru, hash);
  _conversationCache.set(hash, messages);
  while (_cacheLru.length > _cacheMax) _conversationCache.delete(_cacheLru.shift());
}

function cacheDel(hash) {
  _conversationCache.delete(hash);
  var at = _cacheLru.indexOf(hash);
  if (at >= 0) _cacheLru.splice(at, 1);
}

function _cacheActiveConversation() {
  if (lxmfActiveContact) cacheSet(lxmfActiveContact, lxmfConversation.slice());
}

function _mergeConversationMessages(hash, serverMessages) {
  var cached = _conversationCache.get(hash);
  return mergeConversationMessages(cached, serverMessages, _lxmfNowMs() / 1000);
}

// ---- Loading the list ----

function loadConversations() {
  var list = document.getElementById("lxmf-conversations-list") || (_ensureMessageView() && document.getElementById("lxmf-conversations-list"));
  if (list && CV.gestures && typeof CV.gestures.attachPullToRefresh === "function") {
    CV.gestures.attachPullToRefresh(list, { onRefresh: loadConversationsForce });
  }
  var since = CV.clock.now() - _lastConversationsLoad;
  if (_lastConversationsLoad && since >= 0 && since < 500) {
    if (_loadConversationsTimer === null) {
      _loadConversationsTimer = CV.clock.setTimeout(function () {
        _loadConversationsTimer = null;
        _loadConversationsNow(0);
      }, 300);
    }
    return;
  }
  if (_loadConversationsTimer !== null) {
    CV.clock.clearTimeout(_loadConversationsTimer);
    _loadConversationsTimer = null;
  }
  return _loadConversationsNow(0);
}

function loadConversationsForce() {
  _lastConversationsLoad = 0;
  _convFetchInFlight = false;
  return loadConversations();
}

function _loadConversationsNow(attempt) {
  if (_convFetchInFlight && attempt === 0) return Promise.resolve();
  _convFetchInFlight = true;
  _lastConversationsLoad = CV.clock.now() || 1;
  var list = document.getElementById("lxmf-conversations-list");
  if (!list) {
    _convFetchInFlight = false;
    return Promise.resolve();
  }
  var retrying = false;
  var pushesAtRequest = _conversationsPushCount;
  return CV.invoke("api_lxmf_conversations").then(
    function (answer) {
      // A list pushed while this answer was under way may reflect a change this read missed
      // (opening a conversation marks it read); the pushes come in order, so the push stands.
      if (_conversationsPushCount !== pushesAtRequest) return;
      var rows = Array.isArray(answer) ? answer : [];
      if (!_conversationsFirstLoadDone && rows.length === 0 && attempt < 2) {
        retrying = true;
        CV.clock.setTimeout(function () { _loadConversationsNow(attempt + 1); }, 1500);
        return;
      }
      _conversationsFirstLoadDone = true;
      _conversationsLoadFailed = false;
      lxmfConversations = rows;
      _renderConversationsFromCache(rows);
      // An identity's first list says what is unread: the dots of the identity before go.
      if (_unreadFromNextList) {
        _unreadFromNextList = false;
        _onUnreadTotal({ count: rows.filter(_isObject).reduce(function (sum, row) { return sum + _unreadCount(row); }, 0) });
      }
    },
    function (error) {
      CV.diag("warn", "[lxmf] conversation list failed:", error);
      if (attempt < 2) {
        retrying = true;
        CV.clock.setTimeout(function () { _loadConversationsNow(attempt + 1); }, Math.min(2000, (attempt + 1) * 1000));
        return;
      }
      if (lxmfConversations.length) {
        _renderConversationsFromCache(lxmfConversations);
        return;
      }
      var target = document.getElementById("lxmf-conversations-list");
      if (target && !target.querySelector(".conv-row")) {
        _conversationsLoadFailed = true;
        _setListHtml(target, '<div class="conv-empty conv-error"><span class="conv-empty-icon" aria-hidden="true">\u26A0</span>Couldn\u2019t load conversations.</div>');
      }
    }
  ).finally(function () {
    if (!retrying) _convFetchInFlight = false;
  });
}

// Rows replace the list's content; the pull-to-refresh indicator stays its first child.
function _setListHtml(list, html) {
  var indicator = list.querySelector(":scope > .ptr-indicator");
  list.innerHTML = html;
  if (indicator) list.insertBefore(indicator, list.firstChild);
}

// ---- Rendering the list ----

function _optimisticSummary(rows) {
  if (!lxmfActiveContact) return null;
  var hash = lxmfActiveContact;
  if (rows.some(function (r) { return _isObject(r) && r.hash === hash; })) return null;
  var last = null;
  for (var i = lxmfConversation.length - 1; i >= 0; i--) {
    if (_isVisibleMessage(lxmfConversation[i])) {
      last = lxmfConversation[i];
      break;
    }
  }
  if (!last) return null;
  var ts = _finiteTimestamp(last.timestamp);
  return {
    hash: hash, display_name: null, is_contact: false, last_message: conversationPreviewForMessage(last),
    last_direction: last.direction || "outbound", last_state: typeof last.state === "string" ? last.state : "",
    last_delivery_method: last.delivery_method === undefined ? null : last.delivery_method,
    timestamp: ts === null ? _lxmfNowMs() / 1000 : ts, unread: 0,
  };
}

function _unreadCount(summary) {
  var n = Number(summary.unread);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

// The dot as the row is made: the list's rows are not touched again after they are inserted.
function _presenceDotHtml(hash) {
  var presence = _presenceDot(hash);
  return '<span class="' + presence.cls + '" title="' + escapeHtml(presence.title) + '"></span>';
}

function _conversationRowHtml(summary, options) {
  var opts = options || {};
  var hash = typeof summary.hash === "string" ? summary.hash : "";
  var unread = _unreadCount(summary);
  var info = _conversationNameInfo(hash, summary.display_name, summary.is_contact);
  var outbound = summary.last_direction === "outbound";
  var text = summary.last_message === undefined || summary.last_message === null ? "" : String(summary.last_message);
  var preview = (outbound ? "You: " : "") + text;
  var icon = opts.icons && outbound && typeof summary.last_state === "string" && summary.last_state
    ? _messageStateIconHtml(summary.last_state, summary.last_delivery_method || "opportunistic")
    : "";
  var px = opts.avatarPx || 40;
  var avatar = opts.lazyAvatar
    ? '<span class="conv-identicon" data-px="' + px + '" style="width:' + px + "px;height:" + px + 'px"></span>'
    : _avatarHtml(hash, px);
  return (
    '<div class="conv-row' + (hash && hash === lxmfActiveContact && opts.active !== false ? " active" : "") + (unread > 0 ? " unread" : "") +
    '" data-hash="' + escapeHtml(hash) + '"' + (opts.ghost ? ' data-ghost="true"' : "") + ">" +
    '<div class="conv-avatar">' + avatar + (opts.dots !== false ? _presenceDotHtml(hash) : "") + "</div>" +
    '<div class="conv-body"><div class="conv-top"><span class="conv-name">' + _conversationNameHtml(hash, info) + "</span>" +
    '<span class="conv-time">' + escapeHtml(opts.ghost ? "" : formatConvTime(summary.timestamp)) + "</span></div>" +
    '<div class="conv-bottom"><span class="conv-preview">' + icon + escapeHtml(opts.ghost ? "" : preview) + "</span>" +
    (unread > 0 ? '<span class="conv-unread-badge">' + unread + "</span>" : "") + "</div></div></div>"
  );
}

var _avatarObserver = null;

function _fillAvatar(slot) {
  var row = slot.closest("[data-hash]");
  var px = Number(slot.getAttribute("data-px")) || 40;
  slot.removeAttribute("data-px");
  if (row) slot.innerHTML = _avatarHtml(row.getAttribute("data-hash"), px);
}

// Identicons are drawn when their row comes near the visible part of the list: each is an
// image the engine decodes, and a long list would wait for hundreds it does not show.
function _observeAvatars(root) {
  var slots = root.querySelectorAll(".conv-identicon[data-px]");
  if (typeof IntersectionObserver !== "function") {
    slots.forEach(_fillAvatar);
    return;
  }
  if (_avatarObserver) _avatarObserver.disconnect();
  _avatarObserver = new IntersectionObserver(function (entries, observer) {
    entries.forEach(function (entry) {
      if (!entry.isIntersecting) return;
      observer.unobserve(entry.target);
      _fillAvatar(entry.target);
    });
  }, { rootMargin: "400px 0px" });
  slots.forEach(function (slot) { _avatarObserver.observe(slot); });
}

function _ghostRowHtml(hash) {
  return _conversationRowHtml({ hash: hash }, { ghost: true, avatarPx: 36, dots: false });
}

function _refreshPresenceDots(root) {
  _presencePeers = null;
  (root || document).querySelectorAll(".conv-row[data-hash] .conv-status-dot").forEach(function (dot) {
    var row = dot.closest(".conv-row");
    _applyPresenceDot(dot, row.getAttribute("data-hash"));
  });
}

function _renderConversationsFromCache(summaries) {
  var list = document.getElementById("lxmf-conversations-list") || (_ensureMessageView() && document.getElementById("lxmf-conversations-list"));
  if (!list) return;
  var rows = (Array.isArray(summaries) ? summaries : lxmfConversations).filter(_isObject);
  var optimistic = _optimisticSummary(rows);
  if (optimistic) rows = [optimistic].concat(rows);
  var ghostOpen = !!_ghostConversationHash && _ghostConversationHash === lxmfActiveContact;
  if (!rows.length) {
    if (ghostOpen) _setListHtml(list, _ghostRowHtml(_ghostConversationHash));
    else {
      _setListHtml(list, '<div class="conv-empty"><div class="conv-empty-title">No conversations yet</div>' +
        '<div class="conv-empty-hint">' + (isMobile() ? "Tap" : "Click") + " the compose button to start messaging</div></div>");
    }
    return;
  }
  var html = "";
  var listed = false;
  _presencePeers = null;
  for (var i = 0; i < rows.length; i++) {
    html += _conversationRowHtml(rows[i], { icons: true, lazyAvatar: true });
    if (rows[i].hash === _ghostConversationHash) listed = true;
  }
  if (ghostOpen && !listed) html = _ghostRowHtml(_ghostConversationHash) + html;
  _setListHtml(list, html);
  _observeAvatars(list);
}

function _summaryFor(hash) {
  for (var i = 0; i < lxmfConversations.length; i++) if (_isObject(lxmfConversations[i]) && lxmfConversations[i].hash === hash) return lxmfConversations[i];
  return null;
}

// Names and presence change in place when the peers or the contacts change.
function _refreshConversationNames() {
  document.querySelectorAll("#lxmf-conversations-list .conv-row[data-hash]").forEach(function (row) {
    var hash = row.getAttribute("data-hash");
    var summary = _summaryFor(hash) || {};
    var name = row.querySelector(".conv-name");
    if (name) name.innerHTML = _conversationNameHtml(hash, _conversationNameInfo(hash, summary.display_name, summary.is_contact));
  });
  _refreshPresenceDots(document.getElementById("lxmf-conversations-list"));
  if (lxmfActiveContact) {
    _renderChatHeader();
    var empty = document.querySelector(".lxmf-empty-conv-name");
    if (empty) empty.innerHTML = _conversationNameHtml(lxmfActiveContact, _activeNameInfo());
  }
}

function _activeNameInfo() {
  var summary = _summaryFor(lxmfActiveContact) || {};
  return _conversationNameInfo(lxmfActiveContact, summary.display_name, summary.is_contact);
}

// ---- Opening conversations ----

function _markActiveRow(hash) {
  document.querySelectorAll("#lxmf-conversations-list .conv-row").forEach(function (row) {
    row.classList.toggle("active", row.getAttribute("data-hash") === hash);
  });
}

function _removeGhostConversationRow(exceptHash) {
  if (!_ghostConversationHash || _ghostConversationHash === exceptHash) return;
  var row = document.querySelector('#lxmf-conversations-list .conv-row[data-ghost="true"]');
  if (row) row.remove();
  _ghostConversationHash = null;
}

// The narrow layout shows the open thread as a level of its own.
function _enterChatDetail() {
  var stack = CV.viewStack;
  if (!isMobile() || !stack) return;
  var top = stack.top();
  if (!top || top.viewId !== "chat-detail") stack.push("chat-detail");
}

// Leaving the open thread of the narrow layout: an untouched new conversation ends there.
function exitChatDetail() {
  _saveDraft(lxmfActiveContact);
  if (!_ghostConversationHash || _ghostConversationHash !== lxmfActiveContact || lxmfConversation.some(_isVisibleMessage)) return;
  _removeGhostConversationRow();
  _closeConversation();
}

function closeNewMessageMenu() {
  if (typeof closeActionPopover === "function") closeActionPopover();
}

function _switchConversation(hash) {
  _removeGhostConversationRow(hash);
  _saveDraft(lxmfActiveContact);
  lxmfActiveContact = hash;
  _restoreDraft(hash);
  renderVoiceUi();
}

function _loadConversation(hash) {
  _msgReactions = new Map();
  var cached = cacheGet(hash);
  lxmfConversation = Array.isArray(cached) && cached.length ? cached.slice() : [];
  renderConversation({ forceScrollBottom: true });
  return CV.invoke("get_conversation", { hash: hash }).then(
    function (answer) {
      var merged = _mergeConversationMessages(hash, _isObject(answer) ? answer.messages : []);
      cacheSet(hash, merged);
      if (hash !== lxmfActiveContact) return;
      lxmfConversation = merged.slice();
      renderConversation({ forceScrollBottom: true });
    },
    function (error) {
      CV.diag("warn", "[lxmf] thread load failed:", error);
    }
  );
}

function _openRow(row) {
  var hash = row.getAttribute("data-hash");
  if (!hash) return;
  _switchConversation(hash);
  _markActiveRow(hash);
  _enterChatDetail();
  _loadConversation(hash);
  loadConversations();
}

function openConversationWith(hash) {
  if (typeof hash !== "string" || !hash) return;
  _ensureMessageView();
  _switchConversation(hash);
  if (typeof switchView === "function" && !isViewActive("message")) switchView("message");
  _enterChatDetail();
  _loadConversation(hash);
  _ensureGhostRow(hash);
  var input = _composerInput();
  if (input && !isMobile()) input.focus();
}

function _ensureGhostRow(hash) {
  var list = document.getElementById("lxmf-conversations-list");
  if (!list) return;
  _removeGhostConversationRow(hash);
  var existing = list.querySelector('.conv-row[data-hash="' + CSS.escape(hash) + '"]:not([data-ghost])');
  if (existing) {
    _markActiveRow(hash);
    _ghostConversationHash = null;
    return;
  }
  list.querySelectorAll(":scope > .conv-empty").forEach(function (e) { e.remove(); });
  var ghost = list.querySelector('.conv-row[data-ghost="true"]');
  if (!ghost) {
    _markActiveRow(null);
    list.insertAdjacentHTML("afterbegin", _ghostRowHtml(hash));
    var indicator = list.querySelector(":scope > .ptr-indicator");
    if (indicator) list.insertBefore(indicator, list.firstChild);
  }
  _ghostConversationHash = hash;
}

function _updateConversationPreview(hash, previewText, timestamp) {
  var list = document.getElementById("lxmf-conversations-list");
  if (!list || !hash) return;
  list.querySelectorAll(":scope > .conv-empty").forEach(function (e) { e.remove(); });
  var text = String(previewText === undefined || previewText === null ? "" : previewText).slice(0, 50);
  var row = list.querySelector('.conv-row[data-hash="' + CSS.escape(hash) + '"]');
  if (!row) {
    list.insertAdjacentHTML("afterbegin", _conversationRowHtml({ hash: hash }, { avatarPx: 36, dots: false, ghost: true }));
    row = list.querySelector('.conv-row[data-hash="' + CSS.escape(hash) + '"]');
    _markActiveRow(hash);
  }
  row.removeAttribute("data-ghost");
  row.querySelector(".conv-preview").textContent = text;
  row.querySelector(".conv-time").textContent = formatConvTime(timestamp);
  var indicator = list.querySelector(":scope > .ptr-indicator");
  list.insertBefore(row, indicator ? indicator.nextSibling : list.firstChild);
  if (_ghostConversationHash === hash) _ghostConversationHash = null;
}

function _closeConversation() {
  lxmfActiveContact = null;
  lxmfConversation = [];
  _msgReactions = new Map();
  renderConversation({});
  renderVoiceUi();
}

// ---- Search ----

var _searchTimer = null;
var _searchRun = 0;

function _showSearchResults(show) {
  var results = document.getElementById("msg-search-results");
  var list = document.getElementById("lxmf-conversations-list");
  if (results) results.hidden = !show;
  if (list) list.hidden = show;
}

function _onSearchInput(event) {
  var field = event.target;
  if (_searchTimer !== null) CV.clock.clearTimeout(_searchTimer);
  _searchTimer = null;
  var query = field.value.trim();
  var run = ++_searchRun;
  if (query.length < 2) {
    _showSearchResults(false);
    return;
  }
  var results = document.getElementById("msg-search-results");
  results.innerHTML = '<div class="conv-empty">Searching...</div>';
  _showSearchResults(true);
  _searchTimer = CV.clock.setTimeout(function () {
    _searchTimer = null;
    CV.invoke("api_search_messages", { q: query }).then(
      function (found) {
        if (run !== _searchRun) return;
        var rows = Array.isArray(found) ? found.filter(_isObject) : [];
        if (!rows.length) {
          results.innerHTML = '<div class="conv-empty">No results found.</div>';
          return;
        }
        // Named as the conversation list names the other party (the short hash only where no
        // name is known); one's own messages say so.
        results.innerHTML = rows.map(function (m) {
          var inbound = m.direction === "inbound";
          var other = inbound ? m.source : m.destination;
          other = typeof other === "string" ? other : "";
          var content = typeof m.content === "string" ? m.content : "";
          var name = _conversationNameHtml(other, _conversationNameInfo(other));
          return '<div class="lxmf-convo-item" data-hash="' + escapeHtml(other) + '"><div class="conv-top"><span class="conv-name">' +
            name + '</span><span class="conv-time">' + escapeHtml(formatTime(m.timestamp)) + "</span></div>" +
            '<div class="conv-preview">' + escapeHtml((inbound ? "" : "You: ") + content.slice(0, 80)) + "</div></div>";
        }).join("");
      },
      function () {
        if (run === _searchRun) results.innerHTML = '<div class="conv-empty">Search failed.</div>';
      }
    );
  }, 300);
}

// ---- Hiding and deleting ----

async function showConversationDeleteDialog(hash, name) {
  if (typeof cvChoice !== "function" || !hash) return;
  var choice = await cvChoice({
    title: "Delete Conversation",
    message: "Delete conversation with \u201C" + String(name === undefined || name === null ? "" : name) + "\u201D?",
    cancelText: false,
    choices: [
      { label: "Remove from List", value: "hide", hint: "Reappears if they message again." },
      { label: "Delete All Messages", value: "delete", danger: true, hint: "Permanently removes all messages." },
    ],
  });
  if (choice === "hide") CV.invoke("hide_conversation", { hash: hash }).catch(function () {});
  else if (choice === "delete") CV.invoke("delete_conversation", { hash: hash }).catch(function () {});
}

function _onConversationGone(payload, deleted) {
  if (!_isObject(payload) || payload.ok !== true || typeof payload.hash !== "string") return;
  var hash = payload.hash;
  cacheDel(hash);
  if (lxmfActiveContact === hash) _closeConversation();
  if (_ghostConversationHash === hash) {
    var row = document.querySelector('#lxmf-conversations-list .conv-row[data-ghost="true"]');
    if (row) row.remove();
    _ghostConversationHash = null;
  }
  loadConversations();
  if (deleted) _lxmfToast("Conversation deleted", "toast-green", 3000);
}

// ---- Profile strip, unread dots, dashboard ----

function renderMsgProfileStrip() {
  // The identity list's active entry; the own identity of the last event until the list is loaded.
  var active = _lxmfCall("activeIdentity");
  var source = _isObject(active) ? active : lxmfIdentity;
  if (!_isObject(source)) return;
  var avatar = document.getElementById("msg-profile-avatar");
  var name = document.getElementById("msg-profile-name");
  if (avatar) avatar.innerHTML = _avatarHtml(source.lxmf_hash || source.hash, 36);
  if (name) name.textContent = _trimmedText(source.display_name) || _trimmedText(source.nickname) || "Me";
}

function _onLxmfIdentity(payload) {
  if (!_isObject(payload)) return;
  lxmfIdentity = payload;
  _ensureMessageView();
  var own = document.getElementById("lxmf-own-hash");
  if (own) own.innerHTML = copyableHash(payload.hash, 16);
  var avatar = document.getElementById("msg-profile-avatar");
  if (avatar) avatar.innerHTML = _avatarHtml(payload.hash, 36);
  var name = document.getElementById("msg-profile-name");
  if (name) name.textContent = _trimmedText(payload.display_name) || "Me";
  _lxmfCall("syncProfileStatus", payload);
}

var _unreadFromNextList = false;

// After an identity switch: no dots until the new identity's list has said what is unread.
function resetUnreadForIdentitySwitch() {
  _unreadFromNextList = true;
  _onUnreadTotal({ count: 0 });
}

function _onUnreadTotal(payload) {
  var count = _isObject(payload) ? Number(payload.count) : 0;
  var show = Number.isFinite(count) && count > 0;
  ["nav-unread-dot", "bb-unread"].forEach(function (id) {
    var el = document.getElementById(id);
    if (el) el.hidden = !show;
  });
}

function _renderDashboardRows(answer) {
  var panel = document.getElementById("dashboard-recent-messages");
  if (!panel) return;
  var rows = Array.isArray(answer) ? answer.filter(_isObject).slice(0, 5) : [];
  if (!rows.length) {
    panel.innerHTML = '<div class="conv-empty"><div class="conv-empty-title">No messages yet</div><div class="conv-empty-hint">Send your first encrypted message</div></div>';
    return;
  }
  panel.innerHTML = rows.map(function (r) {
    return _conversationRowHtml(r, { dots: false, active: false });
  }).join("");
}

// Drawn on entry; a pushed conversation list redraws it while the dashboard is shown.
function renderDashboardRecentMessages() {
  if (!document.getElementById("dashboard-recent-messages")) return Promise.resolve();
  return CV.invoke("api_lxmf_conversations").then(_renderDashboardRows, function () {});
}

// ---- The thread ----

function _efficientResourceBytes() {
  var limits = window.lxmfLimits || window.lxmfTransferLimits;
  var value = _isObject(limits) ? Number(limits.efficient_resource_bytes) : NaN;
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_EFFICIENT_RESOURCE_BYTES;
}

function _renderChatHeader() {
  var header = document.getElementById("lxmf-chat-header");
  var bar = document.getElementById("lxmf-compose-bar");
  var open = !!lxmfActiveContact;
  if (bar) bar.hidden = !open;
  if (!header) return;
  header.hidden = !open;
  header.style.display = open ? "flex" : "";
  if (!open) return;
  var hash = lxmfActiveContact;
  document.getElementById("lxmf-chat-header-name").innerHTML = _conversationNameHtml(hash, _activeNameInfo());
  var avatar = document.getElementById("lxmf-contact-avatar");
  avatar.innerHTML = _avatarHtml(hash, 40);
  _presencePeers = null;
  var peer = _peersByHash().get(hash) || null;
  var presence = _peerPresenceClass(peer);
  var status = document.getElementById("lxmf-chat-header-status");
  var text = peer ? (presence === "online" ? "Seen recently" : _peerActivityLabel(peer)) : "";
  var profile = typeof corvantaProfileStatusText === "function" ? corvantaProfileStatusText(hash) : "";
  if (profile) text = text ? text + " \u00B7 " + profile : profile;
  status.textContent = text;
  status.hidden = !text;
  status.classList.toggle("is-online", !profile && presence === "online");
  status.classList.toggle("is-stale", !profile && presence === "stale");
  avatar.classList.toggle("online", presence === "online");
  avatar.classList.toggle("stale", presence === "stale");
  var tip = (text || "Never seen") + (peer && peer.route_label ? " - " + peer.route_label : "");
  status.title = tip;
  avatar.title = tip;
  _lxmfCall("refreshCallControls");
}

function _imageHtml(message, cancellable, percent) {
  var image = message.image;
  var stored = _trimmedText(image.stored_name);
  var mime = _trimmedText(image.mime_type) || _trimmedText(image.mime);
  var filename = _trimmedText(image.filename) || "image";
  var inner;
  if (stored) {
    inner = '<img class="lxmf-clickable-img cv-lazy-image" alt="Image" data-stored-name="' + escapeHtml(stored) + '">';
  } else if (typeof image.data_url === "string" && /^data:image\//i.test(image.data_url)) {
    inner = '<img class="lxmf-clickable-img" alt="Image" src="' + escapeHtml(image.data_url) + '">';
  } else {
    return "";
  }
  var html = '<button type="button" class="lxmf-image-button' + (cancellable ? " is-sending" : "") + '" aria-label="Open image" data-stored-name="' +
    escapeHtml(stored) + '" data-filename="' + escapeHtml(filename) + '" data-mime="' + escapeHtml(mime) + '">' + inner + "</button>";
  if (cancellable) {
    html += '<button type="button" class="lxmf-send-cancel" aria-label="Cancel send" style="--send-progress:' + (percent || 0) + '">\u00D7</button>';
  }
  return html;
}

function _attachmentsHtml(attachments) {
  return attachments.filter(_isObject).map(function (a) {
    var name = _trimmedText(a.filename) || "file";
    var stored = _trimmedText(a.stored_name);
    var label = stored
      ? '<a href="#" class="file-name cv-file-download" data-stored-name="' + escapeHtml(stored) + '">' + escapeHtml(name) + "</a>"
      : '<span class="file-name">' + escapeHtml(name) + "</span>";
    var size = isMissingNumber(a.size) ? "" : ' <span class="file-size">' + escapeHtml(prettySize(a.size)) + "</span>";
    return '<div class="file-transfer-info"><span class="file-clip" aria-hidden="true">\uD83D\uDCCE</span> ' + label + size + "</div>";
  }).join("");
}

function _reactionsHtml(message, id) {
  var groups = reactionGroups(message.reactions, _ownReactionSender());
  if (!groups.length) return "";
  return '<div class="msg-reactions">' + groups.map(function (g) {
    return '<button type="button" class="reaction-pill' + (g.mine ? " mine" : "") + '" data-emoji="' + escapeHtml(g.emoji) +
      '" data-msg-id="' + escapeHtml(id) + '">' + escapeHtml(g.emoji) + (g.senders.length > 1 ? " " + g.senders.length : "") + "</button>";
  }).join("") + "</div>";
}

// One message's row of the thread as markup.
function _messageRowHtml(message, position, efficientBytes) {
  var outbound = message.direction === "outbound";
  var side = outbound ? "outbound" : "inbound";
  var id = message.id === undefined || message.id === null ? "" : String(message.id);
  var hasImage = _isObject(message.image);
  var attachments = Array.isArray(message.attachments) ? message.attachments : [];
  var cancellable = _messageCanCancelSend(message);
  var transfer = cancellable && _messageHasPayload(message);
  var percent = messageProgressPercent(message, efficientBytes);
  var content = typeof message.content === "string" ? message.content : message.content === undefined || message.content === null ? "" : String(message.content);
  if (hasImage || attachments.length) content = stripTrailingFileNote(content);
  var hasReactions = Array.isArray(message.reactions) && message.reactions.length > 0;
  var html = '<div class="msg-row ' + side + (position ? " msg-group-" + position : "") + (hasReactions ? " has-reactions" : "") + '">' +
    '<div class="lxmf-msg ' + side + (hasImage ? " msg-has-image" : "") + (hasImage && !content.trim() && !attachments.length ? " msg-image-only" : "") +
    '" data-msg-id="' + escapeHtml(id) + '">';
  var replyPreview = message.reply_to_preview === undefined || message.reply_to_preview === null ? "" : String(message.reply_to_preview);
  if ((message.reply_to_id !== undefined && message.reply_to_id !== null && message.reply_to_id !== "") || replyPreview) {
    html += '<div class="msg-reply-quote" data-reply-id="' + escapeHtml(message.reply_to_id === undefined || message.reply_to_id === null ? "" : message.reply_to_id) +
      '"><span class="msg-reply-bar"></span><span class="msg-reply-text">' + escapeHtml(replyPreview) + "</span></div>";
  }
  if (hasImage) html += _imageHtml(message, transfer, percent);
  if (content) html += '<div class="lxmf-msg-content">' + linkifyMessageText(content).replace(/\r?\n/g, "<br>") + "</div>";
  if (attachments.length) html += _attachmentsHtml(attachments);
  html += '<div class="lxmf-msg-meta">';
  if (outbound && percent !== null) html += '<span class="msg-send-progress">' + percent + "%</span>";
  if (outbound && cancellable) html += '<button type="button" class="msg-send-cancel-inline" aria-label="Cancel send">Cancel</button>';
  else html += '<span class="msg-time">' + escapeHtml(formatTime(message.timestamp)) + "</span>";
  if (outbound) html += _messageStateIconHtml(message.state, message.delivery_method, percent === null ? undefined : percent);
  html += "</div></div>" + _reactionsHtml(message, id) + "</div>";
  return html;
}

function _threadHtml(messages) {
  var nowMs = _lxmfNowMs();
  var list = messages.filter(_isObject);
  var days = new Map();
  var labels = list.map(function (m) { return messageDateLabel(m.timestamp, nowMs, undefined, days); });
  var positions = messageGroupPositions(list, labels);
  var efficient = _efficientResourceBytes();
  var html = "";
  var previous = null;
  for (var i = 0; i < list.length; i++) {
    if (labels[i] && labels[i] !== previous) html += '<div class="msg-date-separator"><span>' + escapeHtml(labels[i]) + "</span></div>";
    previous = labels[i];
    html += _messageRowHtml(list[i], positions[i], efficient);
  }
  return html;
}

function _threadScroller() {
  return document.getElementById("lxmf-chat-area");
}

function _userScrollingUp() {
  return CV.clock.now() - _lxmfLastUserScrollUpAt < 900;
}

function _scrollToBottomNow(scroller) {
  _lxmfProgrammaticScrollUntil = CV.clock.now() + 150;
  scroller.scrollTop = scroller.scrollHeight;
  _lxmfMessageScrollTop = scroller.scrollTop;
}

// Pins the thread to the bottom now and again while late layout settles.
function _pinThreadToBottom() {
  var scroller = _threadScroller();
  if (!scroller) return;
  var token = ++_lxmfScrollSettleToken;
  var again = function () {
    if (token === _lxmfScrollSettleToken) _scrollToBottomNow(scroller);
  };
  _scrollToBottomNow(scroller);
  CV.clock.frame(again);
  [40, 140, 360].forEach(function (ms) { CV.clock.setTimeout(again, ms); });
}

function _restoreThreadScroll(top) {
  var scroller = _threadScroller();
  if (!scroller) return;
  _lxmfScrollSettleToken++;
  _lxmfProgrammaticScrollUntil = CV.clock.now() + 150;
  scroller.scrollTop = Math.max(0, Math.min(top, scroller.scrollHeight - scroller.clientHeight));
  _lxmfMessageScrollTop = scroller.scrollTop;
}

function _onThreadScroll() {
  var scroller = _threadScroller();
  var now = CV.clock.now();
  var top = scroller.scrollTop;
  if (now > _lxmfProgrammaticScrollUntil && top < _lxmfMessageScrollTop - 2) _lxmfLastUserScrollUpAt = now;
  if (scroller.scrollHeight - top - scroller.clientHeight <= 2) _lxmfLastUserScrollUpAt = -Infinity;
  _lxmfMessageScrollTop = top;
}

function _onThreadWheel(event) {
  if (event.deltaY < -1) _lxmfLastUserScrollUpAt = CV.clock.now();
}

// ---- Stored images ----

function _revokeUrl(url) {
  try {
    URL.revokeObjectURL(url);
  } catch (_) {}
}

function _getImageBlobUrl(name) {
  var entry = _imageBlobUrlCache.get(name);
  if (!entry) return null;
  _touchLru(_imageBlobUrlLru, name);
  return entry.url;
}

function _rememberImageBlobUrl(name, url, file) {
  var previous = _imageBlobUrlCache.get(name);
  if (previous && previous.url !== url) _revokeUrl(previous.url);
  _imageBlobUrlCache.set(name, { url: url, at: _lxmfNowMs(), file: file || null });
  _touchLru(_imageBlobUrlLru, name);
  while (_imageBlobUrlLru.length > _imageBlobUrlMax) {
    var old = _imageBlobUrlLru.shift();
    var gone = _imageBlobUrlCache.get(old);
    _imageBlobUrlCache.delete(old);
    if (gone) _revokeUrl(gone.url);
  }
}

// The downloaded file of a cached image for saving or copying. Its `url` is an object URL of its
// own, made on first use from the file's data: the save function ends the URL it is given a
// minute later, and the cache's URL must stay valid while the cache hands it out.
function _getImageDownloadFile(name) {
  var entry = _imageBlobUrlCache.get(name);
  if (!entry || !entry.file) return null;
  var file = entry.file;
  var own = null;
  return {
    filename: file.filename,
    mime: file.mime,
    data_base64: file.data_base64,
    get url() {
      if (own === null) {
        var raw = atob(typeof file.data_base64 === "string" ? file.data_base64 : "");
        var bytes = new Uint8Array(raw.length);
        for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
        own = URL.createObjectURL(new Blob([bytes], { type: file.mime || "application/octet-stream" }));
      }
      return own;
    },
  };
}

function _applyImageFile(img, url, filename, mime) {
  var button = img.closest(".lxmf-image-button");
  if (filename) {
    img.setAttribute("data-filename", filename);
    if (button) button.setAttribute("data-filename", filename);
  }
  if (mime) {
    img.setAttribute("data-mime", mime);
    if (button) button.setAttribute("data-mime", mime);
  }
  img.src = url;
}

function _loadThreadImages(container, pinned) {
  var scroller = _threadScroller();
  container.querySelectorAll("img").forEach(function (img) {
    if (img.complete && img.naturalWidth > 0) return;
    var before = img.getBoundingClientRect().height;
    img.addEventListener("load", function () {
      if (!scroller) return;
      if (pinned && !_userScrollingUp()) {
        _pinThreadToBottom();
        return;
      }
      var above = img.getBoundingClientRect().top < scroller.getBoundingClientRect().top - 8;
      var grown = img.getBoundingClientRect().height - before;
      if (above && grown > 0) {
        _lxmfProgrammaticScrollUntil = CV.clock.now() + 150;
        scroller.scrollTop += grown;
        _lxmfMessageScrollTop = scroller.scrollTop;
      }
    }, { once: true });
  });
  container.querySelectorAll("img.cv-lazy-image[data-stored-name]").forEach(function (img) {
    var name = img.getAttribute("data-stored-name");
    var cachedUrl = _getImageBlobUrl(name);
    if (cachedUrl) {
      var entry = _imageBlobUrlCache.get(name);
      _applyImageFile(img, cachedUrl, entry.file && entry.file.filename, entry.file && entry.file.mime);
      return;
    }
    CV.fileDownload(name).then(
      function (file) {
        _rememberImageBlobUrl(name, file.url, file);
        _applyImageFile(img, file.url, file.filename, file.mime);
      },
      function (error) {
        CV.diag("warn", "[lxmf] inline image fetch failed:", error);
        img.classList.add("is-error");
        img.alt = "Image failed to load";
      }
    );
  });
}

// ---- Rendering the thread ----

function renderConversation(options) {
  var opts = options || {};
  _ensureMessageView();
  var container = document.getElementById("lxmf-messages");
  var scroller = _threadScroller();
  if (!container || !scroller) return;
  _lxmfCall("_dismissContextMenu");
  var before = { top: scroller.scrollTop, nearBottom: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 160 };
  _renderChatHeader();
  var pinned = false;
  if (!lxmfActiveContact) {
    container.innerHTML = '<div class="lxmf-empty-state"><div class="lxmf-empty-title">Your messages</div>' +
      '<div class="lxmf-empty-hint">Select a conversation or start a new one</div></div>';
    return;
  }
  var messages = Array.isArray(lxmfConversation) ? lxmfConversation : [];
  if (!messages.some(_isObject)) {
    container.innerHTML = '<div class="lxmf-empty-conv"><div class="lxmf-empty-conv-avatar">' + _avatarHtml(lxmfActiveContact, 48) + "</div>" +
      '<div class="lxmf-empty-conv-name">' + _conversationNameHtml(lxmfActiveContact, _activeNameInfo()) + "</div>" +
      '<div class="lxmf-empty-conv-hint">This is the beginning of your encrypted conversation.</div></div>';
    return;
  }
  messages.forEach(function (m) {
    if (_isObject(m) && m.id !== undefined && m.id !== null && Array.isArray(m.reactions)) _msgReactions.set(String(m.id), m.reactions);
  });
  container.innerHTML = _threadHtml(messages);
  var scrollingUp = _userScrollingUp();
  pinned = !!opts.forceScrollBottom || (!!opts.stickToBottom && !scrollingUp) || (!opts.preserveScroll && before.nearBottom && !scrollingUp);
  if (pinned) _pinThreadToBottom();
  else _restoreThreadScroll(before.top);
  _loadThreadImages(container, pinned);
}

// ---- Cancelling and the id swap ----

function _threadMessageById(id) {
  if (id === undefined || id === null || id === "") return null;
  for (var i = 0; i < lxmfConversation.length; i++) {
    var m = lxmfConversation[i];
    if (_isObject(m) && m.id === id) return m;
  }
  return null;
}

function _sendCancel(msgId) {
  CV.invoke("cancel_lxmf_message", { args: { msg_id: msgId } }).catch(function (error) {
    _lxmfToast("Cancel failed: " + ((error && error.message) || "error"), "toast-red", 3500);
  });
}

function _cancelLxmfSend(msgId) {
  var message = _threadMessageById(msgId);
  if (message) {
    message.state = "cancelled";
    delete message.delivery_progress;
    delete message.delivery_link_id;
    delete message.delivery_representation;
    _cacheActiveConversation();
    renderConversation({ preserveScroll: true });
  }
  if (typeof msgId !== "string" || !/^[0-9a-f]{64}$/i.test(msgId)) _pendingLxmfCancelByClientId.set(String(msgId), true);
  else _sendCancel(msgId);
}

// The client id of an optimistic row becomes the server's id; a cancel made meanwhile goes out.
function _swapClientId(clientId, serverId) {
  if (typeof clientId !== "string" || !clientId || typeof serverId !== "string" || !serverId) return false;
  var message = _threadMessageById(clientId);
  if (message) message.id = serverId;
  if (_pendingLxmfCancelByClientId.has(clientId)) {
    _pendingLxmfCancelByClientId.delete(clientId);
    _sendCancel(serverId);
  }
  return !!message;
}

function _handleLxmfSendAccepted(resp, clientMsgId) {
  if (!_isObject(resp) || typeof resp.msg_id !== "string" || !resp.msg_id) return;
  if (_swapClientId(clientMsgId, resp.msg_id)) _cacheActiveConversation();
}

// ---- Message events ----

function _toastNameFor(message) {
  var hash = typeof message.source === "string" ? message.source : "";
  var info = _conversationNameInfo(hash, null, false);
  if (!info.isHash && info.name !== "Anonymous") return info.name;
  var sent = _trimmedText(message.source_display_name);
  return (BACKEND_SHORT_HASH.test(sent) ? "" : sent) || info.name || shortHash(hash, 8, 4);
}

// The open conversation counts as read only while a person can see it: the message view shown,
// its thread open in the narrow layout, and the window not hidden.
function _conversationOnScreen() {
  if (!lxmfActiveContact || typeof document === "undefined" || document.hidden) return false;
  if (typeof currentView !== "undefined" && currentView !== "message") return false;
  if (isMobile() && !document.body.classList.contains("view-chat-detail")) return false;
  return true;
}

// Marks the open conversation read once it is on screen again, after messages came unseen.
function markOpenConversationSeen() {
  if (!_conversationOnScreen()) return;
  var hash = lxmfActiveContact;
  var row = (Array.isArray(lxmfConversations) ? lxmfConversations : []).filter(function (r) { return _isObject(r) && r.hash === hash; })[0];
  if (row && _unreadCount(row) === 0) return;
  CV.invoke("mark_read", { hash: hash }).catch(function () {});
}

function _onLxmfMessage(message) {
  if (!_isObject(message)) return;
  var open = lxmfActiveContact;
  if (open && (message.source === open || message.destination === open)) {
    var id = message.id;
    var duplicate = id !== undefined && id !== null && id !== "" && lxmfConversation.some(function (m) { return _isObject(m) && m.id === id; });
    if (!duplicate) {
      lxmfConversation.push(message);
      _cacheActiveConversation();
      renderConversation({ stickToBottom: true });
    }
    if (message.source === open && _conversationOnScreen()) CV.invoke("mark_read", { hash: open }).catch(function () {});
    if (message.source === open && _conversationOnScreen()) return;
  }
  if (typeof message.source !== "string" || !message.source || (message.source === open && _conversationOnScreen())) return;
  var withFile = _isObject(message.image) || (Array.isArray(message.attachments) && message.attachments.length > 0);
  var source = message.source;
  _lxmfToast((withFile ? "New message with attachment from " : "New message from ") + _toastNameFor(message), "toast-blue", 4000, function () {
    openConversationWith(source);
  });
}

var STEP_TERMINAL = ["delivered", "propagated", "failed", "cancelled", "timeout", "rejected", "error"];
var STEP_FINAL_STATES = ["delivered", "propagated", "failed", "cancelled", "rejected"];
var STEP_WRONG = ["failed", "timeout", "rejected", "error"];
var STEP_IN_FLIGHT = [
  "sent", "routing", "propagating", "resolving", "link_establishing", "sending_via_link", "resource_link_ready", "resource_advertised",
  "resource_transferring", "resource_waiting_for_proof", "reusing_direct_link", "reusing_backchannel",
];
var PROGRESS_STEPS = STEP_IN_FLIGHT.filter(function (s) { return s !== "sent" && s !== "resolving"; });

function _stepTarget(payload) {
  if (typeof payload.msg_id === "string" && payload.msg_id) return _threadMessageById(payload.msg_id);
  return null;
}

function _onLxmfStep(payload) {
  if (!_isObject(payload)) return;
  var swapped = _swapClientId(payload.client_msg_id, payload.msg_id);
  var step = typeof payload.step === "string" ? payload.step : "";
  var changed = swapped;
  if (STEP_TERMINAL.indexOf(step) >= 0) {
    var target = _stepTarget(payload);
    if (!target && !(typeof payload.msg_id === "string" && payload.msg_id)) {
      for (var i = lxmfConversation.length - 1; i >= 0; i--) {
        var m = lxmfConversation[i];
        if (_isObject(m) && (m.state === "sending" || m.state === "sent")) {
          target = m;
          break;
        }
      }
    }
    if (target && STEP_FINAL_STATES.indexOf(target.state) < 0) {
      target.state = step === "error" ? "failed" : step;
      var rtt = Number(payload.rtt_ms);
      if (Number.isFinite(rtt) && rtt !== 0) target.rtt = rtt;
      if (typeof payload.method === "string" && payload.method) target.delivery_method = payload.method;
      changed = true;
    }
  } else if (STEP_IN_FLIGHT.indexOf(step) >= 0) {
    var moving = _stepTarget(payload);
    if (moving && !_isTerminalMessageState(moving.state)) {
      moving.state = step;
      if (typeof payload.method === "string" && payload.method) moving.delivery_method = payload.method;
      changed = true;
    }
  }
  if (changed) {
    _cacheActiveConversation();
    renderConversation({ preserveScroll: true });
  }
  var raw = typeof payload.message === "string" ? payload.message : "";
  var said = typeof personErrorText === "function" ? personErrorText(raw, "") : { text: raw, detail: raw };
  // Every step carries the backend's text; only a step that went wrong is a warning.
  if (said.detail) CV.diag(STEP_WRONG.indexOf(step) >= 0 ? "warn" : "debug", "[lxmf] delivery " + step + ":", said.detail);
  var text = said.text;
  if (step === "timeout") _lxmfToast("Message timed out: destination may be unreachable", "toast-red", 5000);
  else if (step === "error") _lxmfToast(text || "Send error", "toast-red", 5000);
  else if (step === "rejected") _lxmfToast(text || "Message rejected by destination", "toast-red", 5000);
}

function _onLxmfDeliveryProgress(payload) {
  if (!_isObject(payload)) return;
  _swapClientId(payload.client_msg_id, payload.msg_id);
  var target = _stepTarget(payload);
  if (!target) return;
  if (typeof payload.progress === "number" && Number.isFinite(payload.progress)) target.delivery_progress = payload.progress;
  if (payload.link_id !== undefined) target.delivery_link_id = payload.link_id;
  if (payload.representation !== undefined) target.delivery_representation = payload.representation;
  if (typeof payload.method === "string" && payload.method) target.delivery_method = payload.method;
  if (PROGRESS_STEPS.indexOf(payload.step) >= 0 && STEP_FINAL_STATES.indexOf(target.state) < 0) target.state = payload.step;
  _cacheActiveConversation();
  renderConversation({ preserveScroll: true });
}

function _onReactionUpdate(payload) {
  if (!_isObject(payload) || payload.message_id === undefined || payload.message_id === null || payload.message_id === "") return;
  var reactions = Array.isArray(payload.reactions) ? payload.reactions : [];
  _msgReactions.set(String(payload.message_id), reactions);
  var message = _threadMessageById(payload.message_id);
  if (!message) return;
  message.reactions = reactions;
  _cacheActiveConversation();
  renderConversation({ preserveScroll: true });
}

// ---- Thread handlers ----

function _highlightQuoted(id) {
  var bubble = null;
  document.querySelectorAll("#lxmf-messages .lxmf-msg[data-msg-id]").forEach(function (b) {
    if (b.getAttribute("data-msg-id") === id) bubble = b;
  });
  if (!bubble) return;
  CV.clock.setTimeout(function () {
    bubble.scrollIntoView({ behavior: "smooth", block: "center" });
    bubble.classList.add("msg-highlight");
    CV.clock.setTimeout(function () { bubble.classList.remove("msg-highlight"); }, 1500);
  }, 100);
}

function _openMessageLink(url) {
  CV.openExternalUrl(url).then(
    function (opened) {
      if (!opened) throw new Error("the link was not opened");
    }
  ).catch(function (error) {
    _lxmfToast("Could not open link: " + ((error && error.message) || "error"), "toast-red", 3500);
  });
}

function _saveAttachment(storedName) {
  CV.saveFile(storedName).then(
    function (saved) { if (saved) _lxmfToast("Saved", "toast-green", 2200); },
    function (error) {
      _lxmfToast("Download failed: " + ((error && (error.message || error.code)) || "error"), "toast-red", 4000);
    }
  );
}

function _onThreadClick(event) {
  var target = event.target;
  if (!target || !target.closest) return;
  var link = target.closest(".cv-message-link");
  if (link) {
    event.preventDefault();
    _openMessageLink(link.getAttribute("data-url"));
    return;
  }
  var file = target.closest(".cv-file-download");
  if (file) {
    event.preventDefault();
    _saveAttachment(file.getAttribute("data-stored-name"));
    return;
  }
  var cancel = target.closest(".lxmf-send-cancel, .msg-send-cancel-inline");
  if (cancel) {
    event.preventDefault();
    event.stopPropagation();
    var bubble = cancel.closest(".lxmf-msg");
    if (bubble) _cancelLxmfSend(bubble.getAttribute("data-msg-id"));
    return;
  }
  var pill = target.closest(".reaction-pill");
  if (pill) {
    var message = _threadMessageById(pill.getAttribute("data-msg-id"));
    if (message) _lxmfCall("_sendReactionForMessage", message, pill.getAttribute("data-emoji"), { dismiss: false });
    return;
  }
  var quote = target.closest(".msg-reply-quote");
  if (quote) {
    _highlightQuoted(quote.getAttribute("data-reply-id"));
    return;
  }
  var image = target.closest(".lxmf-image-button");
  if (image) {
    var img = image.querySelector("img");
    if (img && !(window._longPressFiredAt && CV.clock.now() - window._longPressFiredAt < 900)) _lxmfCall("openImageViewer", img);
  }
}

var _msgContextMenuSuppressUntil = -Infinity;

function _wireMessageLongPress(thread) {
  var G = CV.gestures;
  if (!G || typeof G.attachLongPress !== "function") return;
  G.attachLongPress(thread, {
    duration: 500,
    moveCancelPx: 12,
    onFire: function (at) {
      var bubble = at.target && at.target.closest ? at.target.closest(".lxmf-msg") : null;
      var message = bubble ? _threadMessageById(bubble.getAttribute("data-msg-id")) : null;
      if (!message) return;
      window._longPressFiredAt = CV.clock.now();
      _msgContextMenuSuppressUntil = CV.clock.now() + 1200;
      _showMsgContextMenu(message, { x: at.x, y: at.y }, bubble);
    },
  });
}

function _onThreadContextMenu(event) {
  if (CV.clock.now() < _msgContextMenuSuppressUntil) {
    event.preventDefault();
    return;
  }
  var bubble = event.target && event.target.closest ? event.target.closest(".lxmf-msg") : null;
  if (!bubble || typeof window._showMsgContextMenu !== "function") return;
  var message = _threadMessageById(bubble.getAttribute("data-msg-id"));
  if (!message) return;
  event.preventDefault();
  window._showMsgContextMenu(message, { x: event.clientX, y: event.clientY }, bubble);
}

// ---- New conversation ----

async function _promptNewConversation() {
  if (typeof cvPrompt !== "function") return;
  var answer = await cvPrompt({ title: "New Conversation", message: "Enter their LXMF Address or Identity Hash:", placeholder: "16+ hex characters" });
  if (answer === null || answer === undefined) return;
  var hash = String(answer).trim();
  if (!(hash.length >= 16 && /^[0-9a-fA-F]+$/.test(hash))) {
    if (typeof showPreConditionToast === "function") showPreConditionToast("Enter a valid LXMF Address or Identity Hash (at least 16 hex chars)");
    return;
  }
  // An identity hash opens the conversation with the identity's address.
  var address = await cvResolveAddress(hash);
  if (address) openConversationWith(address);
}

function _openContactPicker() {
  var sheet = document.getElementById("fab-contact-picker-sheet");
  if (!sheet) return;
  var body = sheet.querySelector(".bottom-sheet-body");
  var contacts = (Array.isArray(window.lxmfContacts) ? window.lxmfContacts : []).filter(_isObject).slice();
  contacts.sort(function (a, b) {
    return String(a.display_name || "").toLowerCase().localeCompare(String(b.display_name || "").toLowerCase());
  });
  body.innerHTML = contacts.length
    ? contacts.map(function (c) {
      var hash = typeof c.hash === "string" ? c.hash : "";
      return '<div class="fab-picker-row" data-hash="' + escapeHtml(hash) + '">' + _avatarHtml(hash, 32) +
        '<span class="fab-picker-name">' + escapeHtml(_trimmedText(c.display_name) || "Anonymous") + "</span>" +
        '<span class="fab-picker-hash">' + escapeHtml(shortHash(hash, 8, 4)) + "</span></div>";
    }).join("")
    : '<div class="conv-empty"><div class="conv-empty-title">No contacts yet.</div><div class="conv-empty-hint">Add a contact first to message them here.</div></div>';
  var view = document.body.getAttribute("data-view") || "message";
  try {
    history.pushState({ view: view, fabPicker: true }, "", "#" + view);
  } catch (_) {}
  CV.ui.openExistingSheet(sheet, "fab-contact-picker-sheet-overlay");
}

function _closeContactPicker() {
  CV.ui.closeExistingSheet("fab-contact-picker-sheet", "fab-contact-picker-sheet-overlay");
}

function _onComposeButton(event) {
  if (isMobile()) {
    _promptNewConversation();
    return;
  }
  if (typeof actionPopover !== "function") {
    _promptNewConversation();
    return;
  }
  actionPopover(event.currentTarget, [
    { label: "Contacts", onSelect: _openContactPicker },
    { label: "New", onSelect: _promptNewConversation },
  ]);
}

// ---- The composer ----

var DEFAULT_LXMF_LIMITS = {
  max_attachment_bytes: 134217727,
  max_message_bytes: 134217727,
  efficient_resource_bytes: 1048575,
  default_propagation_limit_kb: 256,
  propagation_transfer_limit_kb: null,
};
var _LIMIT_FIELDS = ["max_attachment_bytes", "max_message_bytes", "efficient_resource_bytes"];
var lxmfLimits = mergeLxmfLimits(null);
var lxmfPendingFile = null;
var _pendingAttachmentToken = 0;
var _replyTarget = null;
var _lxmfSendInputWasFocused = false;
var _lxmfSendInputFocusCapturedAt = -Infinity;
var LONG_PRESS_SEND_MS = 500;
var LONG_PRESS_MOVE_CANCEL_PX = 20;
var SANITIZE_QUALITY = 0.92;

// The backend's limits over the defaults; a limit that reads as zero or is absent keeps its default.
function mergeLxmfLimits(answer) {
  var limits = Object.assign({}, DEFAULT_LXMF_LIMITS);
  if (answer && typeof answer === "object") {
    Object.keys(answer).forEach(function (key) { limits[key] = answer[key]; });
  }
  _LIMIT_FIELDS.forEach(function (key) {
    var value = Number(limits[key]);
    limits[key] = Number.isFinite(value) && value > 0 ? value : DEFAULT_LXMF_LIMITS[key];
  });
  return limits;
}

function utf8Size(text) {
  return new TextEncoder().encode(text === undefined || text === null ? "" : String(text)).length;
}

// The size counter's class for a text of `bytes`: none below the large-transfer size.
function composerCounterClass(bytes, limits) {
  if (bytes <= limits.efficient_resource_bytes) return null;
  return bytes > limits.max_message_bytes ? "char-limit" : "char-warn";
}

// "refuse", "large" or "ok" for a file of `size` bytes.
function attachmentSizeRule(size, limits) {
  if (size > limits.max_attachment_bytes) return "refuse";
  return size > limits.efficient_resource_bytes ? "large" : "ok";
}

// The name of a pasted image that came without one (or as the browsers' "image.png").
function pasteFileName(date, mime) {
  var subtype = String(mime || "").split("/")[1] || "png";
  return "paste-" + date.toISOString().replace(/[:.]/g, "-").slice(0, 19) + "." + subtype;
}

function sanitizedImageMime(mime) {
  var type = String(mime || "").toLowerCase();
  if (type === "image/jpeg" || type === "image/jpg") return "image/jpeg";
  if (type === "image/webp") return "image/webp";
  return "image/png";
}

var _SANITIZED_EXTENSION = { "image/jpeg": "jpg", "image/webp": "webp", "image/png": "png" };

function sanitizedImageName(name, targetMime) {
  var base = String(name || "").replace(/\.[A-Za-z0-9]{1,8}$/, "") || "image";
  return base + "." + _SANITIZED_EXTENSION[targetMime];
}

function generateMsgId() {
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return "out_" + Array.prototype.map.call(bytes, function (b) { return (b < 16 ? "0" : "") + b.toString(16); }).join("");
}

function _readAsBase64(blob) {
  return new Promise(function (resolve, reject) {
    var reader = new FileReader();
    reader.onload = function () {
      var url = String(reader.result || "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = function () { reject(new Error("Could not read file")); };
    reader.readAsDataURL(blob);
  });
}

function _readFileGeneric(file) {
  return _readAsBase64(file).then(function (data) {
    return { name: file.name || "Photo", data: data, size: file.size, mime: file.type || "application/octet-stream" };
  });
}

function _decodeWithElement(file) {
  return new Promise(function (resolve, reject) {
    var url = URL.createObjectURL(file);
    var img = new Image();
    img.onload = function () {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = function () {
      URL.revokeObjectURL(url);
      reject(new Error("Could not decode image"));
    };
    img.src = url;
  });
}

// The image with its own orientation applied.
async function _decodeImage(file) {
  if (typeof createImageBitmap === "function") {
    try {
      return await createImageBitmap(file, { imageOrientation: "from-image" });
    } catch (_) {}
  }
  return _decodeWithElement(file);
}

// Re-encodes an image so that none of its metadata reaches the network.
async function sanitizeImageFile(file) {
  var target = sanitizedImageMime(file.type);
  var image = await _decodeImage(file);
  var width = image.naturalWidth || image.width;
  var height = image.naturalHeight || image.height;
  if (!width || !height) throw new Error("Image has no readable pixels");
  var canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  var jpeg = target === "image/jpeg";
  var context = canvas.getContext("2d", jpeg ? { alpha: false } : undefined);
  if (!context) throw new Error("Could not prepare image sanitizer");
  if (jpeg) {
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, width, height);
  }
  context.drawImage(image, 0, 0, width, height);
  if (typeof image.close === "function") image.close();
  var blob = await new Promise(function (resolve) { canvas.toBlob(resolve, target, SANITIZE_QUALITY); });
  if (!blob) throw new Error("Could not encode sanitized image");
  var data = await _readAsBase64(blob);
  return { name: sanitizedImageName(file.name, target), data: data, size: blob.size, mime: target, metadata_stripped: true };
}

function _attachFile(file) {
  var limits = lxmfLimits;
  var size = Number(file.size) || 0;
  var rule = attachmentSizeRule(size, limits);
  if (rule === "refuse") {
    _lxmfToast("File exceeds protocol limit (" + prettySize(size) + " > " + prettySize(limits.max_attachment_bytes) + "). Choose a smaller file.", "toast-red", 5000);
    clearPendingFile();
    return Promise.resolve();
  }
  if (rule === "large") _lxmfToast("Large attachment - transfer may take a while on slow links.", "toast-blue", 3500);
  var token = ++_pendingAttachmentToken;
  var image = /^image\//i.test(String(file.type || ""));
  if (image) _lxmfToast("Removing image metadata...", "toast-blue", 1800);
  var work;
  try {
    work = image ? sanitizeImageFile(file) : _readFileGeneric(file);
  } catch (error) {
    work = Promise.reject(error);
  }
  return work.then(
    function (result) {
      if (token !== _pendingAttachmentToken) return;
      if (image && result.size > limits.max_attachment_bytes) {
        _lxmfToast("Sanitized image exceeds protocol limit (" + prettySize(result.size) + " > " + prettySize(limits.max_attachment_bytes) + "). Choose a smaller image.", "toast-red", 5000);
        clearPendingFile();
        return;
      }
      if (image && rule !== "large" && result.size > limits.efficient_resource_bytes) {
        _lxmfToast("Large attachment - transfer may take a while on slow links.", "toast-blue", 3500);
      }
      lxmfPendingFile = result;
      renderPendingFile();
    },
    function (error) {
      if (token !== _pendingAttachmentToken) return;
      clearPendingFile();
      _lxmfToast(image ? "Could not remove image metadata; image not attached" : "Could not read attachment: " + failureText(error, "error"), "toast-red", 4500);
    }
  );
}

function handleFileSelected(input) {
  var file = input && input.files && input.files[0];
  try {
    if (input) input.value = "";
  } catch (_) {}
  if (!file) return Promise.resolve();
  return _attachFile(file);
}

function renderPendingFile() {
  var box = document.getElementById("lxmf-pending-file");
  if (!box) return;
  var file = lxmfPendingFile;
  box.textContent = "";
  box.classList.remove("pending-file-has-image");
  if (!file) {
    box.style.display = "none";
    return;
  }
  var thumb = document.createElement("span");
  thumb.className = "pending-file-thumb";
  if (/^image\//i.test(String(file.mime || "")) && /^image\/[a-z0-9.+-]+$/i.test(file.mime)) {
    var img = document.createElement("img");
    img.alt = "";
    img.src = "data:" + file.mime + ";base64," + file.data;
    thumb.appendChild(img);
    box.classList.add("pending-file-has-image");
  } else {
    thumb.textContent = "\uD83D\uDCCE";
  }
  var name = document.createElement("span");
  name.className = "pending-file-name";
  name.textContent = file.name;
  var size = document.createElement("span");
  size.className = "pending-file-size";
  size.textContent = prettySize(file.size);
  var clear = document.createElement("button");
  clear.type = "button";
  clear.className = "pending-file-clear";
  clear.setAttribute("aria-label", "Remove attachment");
  clear.textContent = "\u00D7";
  clear.addEventListener("click", clearPendingFile);
  box.appendChild(thumb);
  box.appendChild(name);
  box.appendChild(size);
  box.appendChild(clear);
  box.style.display = "flex";
}

function clearPendingFile() {
  lxmfPendingFile = null;
  _pendingAttachmentToken++;
  renderPendingFile();
}

function setReplyTarget(message) {
  if (!_isObject(message)) return;
  var inbound = message.direction !== "outbound";
  var sender = inbound ? message.source : message.destination;
  var content = typeof message.content === "string" ? message.content : "";
  _replyTarget = {
    id: message.id,
    content: Array.from(content).slice(0, 100).join(""),
    sender: sender,
    senderName: inbound ? _conversationNameInfo(String(sender || ""), null, false).name : "You",
  };
  var bar = document.getElementById("lxmf-reply-preview");
  if (!bar) return;
  bar.querySelector(".reply-preview-sender").textContent = _replyTarget.senderName;
  bar.querySelector(".reply-preview-text").textContent = _replyTarget.content;
  bar.style.display = "flex";
  var input = _composerInput();
  if (input) input.focus({ preventScroll: true });
}

function clearReplyTarget() {
  _replyTarget = null;
  var bar = document.getElementById("lxmf-reply-preview");
  if (bar) bar.style.display = "none";
}

function _updateCharCount() {
  var counter = document.getElementById("lxmf-char-count");
  var input = _composerInput();
  if (!counter || !input) return;
  var bytes = utf8Size(input.value);
  var cls = composerCounterClass(bytes, lxmfLimits);
  counter.classList.remove("char-warn", "char-limit");
  if (!cls) {
    counter.hidden = true;
    counter.textContent = "";
    return;
  }
  counter.textContent = prettySize(bytes) + " / " + prettySize(lxmfLimits.max_message_bytes);
  counter.classList.add(cls);
  counter.hidden = false;
}

function _finishComposer(input, hash, refocus) {
  if (input) {
    input.value = "";
    input.style.height = "";
    input.scrollTop = 0;
    if (refocus) input.focus({ preventScroll: true });
    else input.blur();
  }
  _lxmfDrafts.delete(hash);
  _updateCharCount();
}

function _findRowAnywhere(hash, id) {
  var found = null;
  if (hash === lxmfActiveContact) found = _threadMessageById(id);
  if (!found) {
    var cached = cacheGet(hash);
    if (Array.isArray(cached)) found = cached.filter(function (m) { return _isObject(m) && m.id === id; })[0] || null;
  }
  return found;
}

// Refusals of the send commands that no event reports would leave the bubble "sending" for ever.
function _onSendRejected(hash, clientId, error) {
  var row = _findRowAnywhere(hash, clientId);
  if (row && row.state === "sending") {
    row.state = "failed";
    if (hash === lxmfActiveContact) {
      _cacheActiveConversation();
      renderConversation({ preserveScroll: true });
    }
  }
  _lxmfToast(failureText(error, "Send failed"), "toast-red", 5000);
}

function sendLxmfMessage(deliveryMethod) {
  var hash = lxmfActiveContact;
  if (!hash) return;
  var input = _composerInput();
  var refocus = (_lxmfSendInputWasFocused && CV.clock.now() - _lxmfSendInputFocusCapturedAt < 8000) || (!!input && document.activeElement === input);
  _lxmfSendInputWasFocused = false;
  var text = input ? input.value.trim() : "";
  var method = deliveryMethod || "auto";
  var bytes = utf8Size(text);
  if (bytes > lxmfLimits.max_message_bytes) {
    _lxmfToast("Message exceeds protocol limit (" + prettySize(bytes) + " > " + prettySize(lxmfLimits.max_message_bytes) + ").", "toast-red", 5000);
    return;
  }
  var file = lxmfPendingFile;
  if (!file && !text) return;
  var clientId = generateMsgId();
  var now = _lxmfNowMs() / 1000;
  var row = { id: clientId, direction: "outbound", destination: hash, content: text, timestamp: now, state: "sending", delivery_method: method === "auto" ? null : method };
  var args = { dest_hash: hash, content: text, delivery_method: method, client_msg_id: clientId };
  var command;
  var preview = text;
  if (file) {
    var image = /^image\//i.test(String(file.mime || ""));
    command = "send_lxmf_with_attachment";
    args.file_name = file.name;
    args.file_data = image ? null : file.data;
    args.image_data = image ? file.data : null;
    args.image_mime = image ? file.mime : null;
    if (image) row.image = { mime_type: file.mime, size: file.size, filename: file.name, data_url: "data:" + file.mime + ";base64," + file.data };
    else row.attachments = [{ filename: file.name, size: file.size }];
    if (!preview) preview = image ? "Photo" : file.name;
    clearPendingFile();
  } else if (_replyTarget) {
    command = "send_lxmf_reply";
    args.reply_to_id = _replyTarget.id;
    args.reply_to_preview = _replyTarget.content;
    row.reply_to_id = _replyTarget.id;
    row.reply_to_preview = _replyTarget.content;
    clearReplyTarget();
  } else {
    command = "send_lxmf_message";
  }
  lxmfConversation.push(row);
  _cacheActiveConversation();
  renderConversation({ forceScrollBottom: true });
  _updateConversationPreview(hash, preview, now);
  loadConversations();
  _finishComposer(input, hash, refocus);
  return CV.invoke(command, { args: args }).then(
    function (answer) { _handleLxmfSendAccepted(answer, clientId); },
    function (error) { _onSendRejected(hash, clientId, error); }
  );
}

function _offlineInboxReady() {
  var state = window.propagationStatus;
  if (!_isObject(state) || !state.mode || state.mode === "off") return false;
  return state.mode === "auto" ? !!state.auto_active_node : !!state.propagation_node;
}

function _openSendMethodPopover(button) {
  if (typeof actionPopover !== "function") return;
  var input = _composerInput();
  var hadFocus = !!input && (document.activeElement === input || _lxmfSendInputWasFocused);
  actionPopover(button, [
    { label: "Opportunistic", onSelect: function () { sendLxmfMessage("opportunistic"); } },
    { label: "Direct", onSelect: function () { sendLxmfMessage("direct"); } },
    { label: "Offline Inbox", disabled: !_offlineInboxReady(), onSelect: function () { sendLxmfMessage("propagated"); } },
  ], {
    onClose: function () {
      if (hadFocus && input) input.focus({ preventScroll: true });
    },
  });
}

function _captureComposerFocus() {
  var input = _composerInput();
  _lxmfSendInputWasFocused = !!input && document.activeElement === input;
  _lxmfSendInputFocusCapturedAt = CV.clock.now();
}

function _wireSendButton(button) {
  var hold = null;
  var suppressClickUntil = -Infinity;
  function cancelHold() {
    if (hold) CV.clock.clearTimeout(hold.timer);
    hold = null;
  }
  button.addEventListener("pointerdown", function (event) {
    if (event.button !== undefined && event.button !== 0) return;
    event.preventDefault();  // the field keeps the focus
    _captureComposerFocus();
    cancelHold();
    var start = { x: event.clientX, y: event.clientY };
    hold = {
      start: start,
      timer: CV.clock.setTimeout(function () {
        hold = null;
        suppressClickUntil = CV.clock.now() + 1000;
        _openSendMethodPopover(button);
      }, LONG_PRESS_SEND_MS),
    };
  });
  button.addEventListener("mousedown", function (event) { event.preventDefault(); });
  button.addEventListener("pointermove", function (event) {
    if (!hold) return;
    if (Math.hypot(event.clientX - hold.start.x, event.clientY - hold.start.y) > LONG_PRESS_MOVE_CANCEL_PX) cancelHold();
  });
  ["pointerup", "pointercancel", "pointerleave"].forEach(function (type) {
    button.addEventListener(type, cancelHold);
  });
  button.addEventListener("contextmenu", function (event) {
    event.preventDefault();
    cancelHold();
    suppressClickUntil = CV.clock.now() + 500;
    _openSendMethodPopover(button);
  });
  button.addEventListener("click", function (event) {
    if (CV.clock.now() < suppressClickUntil) {
      event.preventDefault();
      return;
    }
    if (!_lxmfSendInputWasFocused || CV.clock.now() - _lxmfSendInputFocusCapturedAt > 8000) _captureComposerFocus();
    sendLxmfMessage("auto");
  });
}

function _insertIntoComposer(text) {
  var input = _composerInput();
  if (!input) return;
  var start = input.selectionStart === null ? input.value.length : input.selectionStart;
  var end = input.selectionEnd === null ? start : input.selectionEnd;
  input.value = input.value.slice(0, start) + text + input.value.slice(end);
  var caret = start + text.length;
  input.focus({ preventScroll: true });
  input.setSelectionRange(caret, caret);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

var _composerEmojiPicker = null;

function _openComposerEmojiPicker(button) {
  if (typeof EmojiPicker !== "function") return;
  if (!_composerEmojiPicker) _composerEmojiPicker = new EmojiPicker({ anchor: button, onSelect: _insertIntoComposer });
  _composerEmojiPicker.open();
}

function _openFileInput(id) {
  var input = document.getElementById(id);
  if (input) input.click();
}

async function _openWithPermission(id, kinds) {
  var withMicrophone = !!kinds.audio;
  var permissions = CV.mediaPermissions;
  if (permissions && typeof permissions.ensure === "function") {
    var granted = false;
    try {
      granted = await permissions.ensure(kinds);
    } catch (_) {}
    if (!granted) {
      _lxmfToast(withMicrophone ? "Camera or microphone permission denied" : "Camera permission denied", "toast-orange", 3500);
      return;
    }
  }
  _openFileInput(id);
}

function _onAttachButton(event) {
  var button = event.currentTarget;
  if (typeof actionPopover !== "function") return;
  var items = isMobile()
    ? [
      { label: "Camera", onSelect: function () { _openWithPermission("lxmf-camera-input", { camera: true }); } },
      { label: "Video", onSelect: function () { _openWithPermission("lxmf-video-input", { camera: true, audio: true }); } },
      { label: "Photos", onSelect: function () { _openFileInput("lxmf-photos-input"); } },
      { label: "File", onSelect: function () { _openFileInput("lxmf-file-input"); } },
    ]
    : [
      { label: "Emoji", onSelect: function () { _openComposerEmojiPicker(button); } },
      { label: "File / Image", onSelect: function () { _openFileInput("lxmf-file-input"); } },
    ];
  actionPopover(button, items);
}

function _wireDropAndPaste(area, input) {
  var depth = 0;
  area.addEventListener("dragenter", function (event) {
    if (!event.dataTransfer || Array.prototype.indexOf.call(event.dataTransfer.types || [], "Files") < 0) return;
    event.preventDefault();
    depth++;
    area.classList.add("drag-over");
  });
  area.addEventListener("dragover", function (event) {
    if (event.dataTransfer && Array.prototype.indexOf.call(event.dataTransfer.types || [], "Files") >= 0) event.preventDefault();
  });
  area.addEventListener("dragleave", function () {
    depth = Math.max(0, depth - 1);
    if (!depth) area.classList.remove("drag-over");
  });
  area.addEventListener("drop", function (event) {
    var files = event.dataTransfer && event.dataTransfer.files;
    if (!files || !files.length) return;
    event.preventDefault();
    depth = 0;
    area.classList.remove("drag-over");
    if (!lxmfActiveContact) {
      showPreConditionToast("Select a conversation first");
      return;
    }
    if (files.length > 1) _lxmfToast("Only one file can be attached at a time", "toast-orange", 3000);
    _attachFile(files[0]);
  });
  input.addEventListener("paste", function (event) {
    var items = event.clipboardData && event.clipboardData.items;
    var file = null;
    for (var i = 0; items && i < items.length && !file; i++) if (items[i].kind === "file") file = items[i].getAsFile();
    if (!file) return;
    event.preventDefault();
    if (!lxmfActiveContact) {
      showPreConditionToast("Select a conversation first");
      return;
    }
    if (!file.name || file.name === "image.png") {
      file = new File([file], pasteFileName(new Date(_lxmfNowMs()), file.type), { type: file.type });
    }
    _attachFile(file);
  });
}

function _loadLxmfLimits() {
  return CV.invoke("api_lxmf_limits").then(
    function (answer) { lxmfLimits = mergeLxmfLimits(answer); },
    function () {}
  );
}

function _composerBarHtml() {
  var inputs = '<input type="file" id="lxmf-file-input" hidden>' +
    '<input type="file" id="lxmf-camera-input" accept="image/*" capture="environment" hidden>' +
    '<input type="file" id="lxmf-video-input" accept="video/*" capture="environment" hidden>' +
    '<input type="file" id="lxmf-photos-input" accept="image/*,video/*" hidden>';
  return '<div class="lxmf-compose-bar" id="lxmf-compose-bar" hidden>' +
    '<div class="lxmf-reply-preview" id="lxmf-reply-preview" style="display:none"><span class="reply-preview-bar"></span>' +
    '<div class="reply-preview-body"><div class="reply-preview-sender"></div><div class="reply-preview-text"></div></div>' +
    '<button type="button" class="reply-preview-close" aria-label="Cancel reply" title="Cancel reply">\u00D7</button></div>' +
    '<div class="lxmf-pending-file" id="lxmf-pending-file" style="display:none"></div>' +
    '<div class="lxmf-compose-row">' + inputs +
    '<button type="button" class="attach-file-btn" id="attach-file-btn" aria-label="Attach" title="Attach">+</button>' +
    '<textarea id="lxmf-message-input" class="lxmf-message-input" rows="1" placeholder="Message" aria-label="Message"></textarea>' +
    '<span class="lxmf-char-count" id="lxmf-char-count" hidden></span>' +
    '<button type="button" class="send-msg-btn" id="send-msg-btn" aria-label="Send" title="Send">' +
    '<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><line x1="22" y1="2" x2="11" y2="13"/><polygon points="22 2 15 22 11 13 2 9 22 2"/></svg></button>' +
    "</div></div>";
}

function _wireComposer() {
  var input = _composerInput();
  input.addEventListener("input", _updateCharCount);
  input.addEventListener("keydown", function (event) {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || isMobile()) return;
    event.preventDefault();
    _captureComposerFocus();
    sendLxmfMessage("auto");
  });
  _wireSendButton(document.getElementById("send-msg-btn"));
  document.getElementById("attach-file-btn").addEventListener("click", _onAttachButton);
  ["lxmf-file-input", "lxmf-camera-input", "lxmf-video-input", "lxmf-photos-input"].forEach(function (id) {
    document.getElementById(id).addEventListener("change", function (event) { handleFileSelected(event.target); });
  });
  document.querySelector("#lxmf-reply-preview .reply-preview-close").addEventListener("click", clearReplyTarget);
  _wireDropAndPaste(_threadScroller(), input);
  // On a touch screen a tap on the thread puts the keyboard away, unless the menu keeps it.
  if (isMobile()) {
    _threadScroller().addEventListener("click", function (event) {
      if (_activeContextMenu || document.activeElement !== input) return;
      if (event.target && event.target.closest && event.target.closest("button, a, input, textarea, .lxmf-compose-bar, .reaction-pill")) return;
      input.blur();
    });
  }
  renderPendingFile();
  _loadLxmfLimits();
}

// ---- Message and conversation actions ----

var QUICK_REACTIONS = ["\u2764\uFE0F", "\uD83D\uDC4D", "\uD83D\uDE02", "\uD83D\uDE2E", "\uD83D\uDE22", "\uD83D\uDD25"];
var MSG_MENU_MARGIN = 10;
var _activeContextMenu = null;
var _reactionPicker = null;

function _ownReactionSender() {
  var own = lxmfIdentity;
  if (_isObject(own)) {
    if (own.lxmf_hash) return String(own.lxmf_hash);
    if (own.lxmf_destination) return String(own.lxmf_destination);
    if (own.hash && own.hash !== own.identity_hash) return String(own.hash);
  }
  var list = window.identityList;
  if (Array.isArray(list)) {
    var active = list.filter(function (i) { return _isObject(i) && (i.is_active || i.hash === window.activeIdentityHash); })[0];
    if (active && active.lxmf_hash) return String(active.lxmf_hash);
  }
  // Until the identity event or list comes after a reload: the header's own address.
  var header = document.getElementById("header-identity-hash");
  if (header && header.dataset.full) return String(header.dataset.full);
  return typeof _cachedIdentityHash === "string" && _cachedIdentityHash ? _cachedIdentityHash : null;
}

// The reactions after the own sender toggles `emoji`: its own reaction removed, and for "add" appended.
function toggledReactions(reactions, sender, emoji, action, nowSecs) {
  var next = (Array.isArray(reactions) ? reactions : []).filter(function (r) {
    return !(_isObject(r) && r.sender === sender && r.emoji === emoji);
  });
  if (action === "add") next.push({ sender: sender, emoji: emoji, timestamp: nowSecs });
  return next;
}

function _applyReactions(message, reactions) {
  var id = String(message.id);
  _msgReactions.set(id, reactions);
  message.reactions = reactions;
  _cacheActiveConversation();
  renderConversation({ preserveScroll: true });
}

function _sendReactionForMessage(message, emoji, options) {
  if (!_isObject(message) || message.id === undefined || message.id === null || message.id === "" || !emoji) return Promise.resolve();
  var opts = options || {};
  var hash = lxmfActiveContact;
  var sender = _ownReactionSender();
  var id = String(message.id);
  var current = _msgReactions.get(id) || message.reactions || [];
  var mine = !!sender && current.some(function (r) { return _isObject(r) && r.sender === sender && r.emoji === emoji; });
  var action = mine ? "remove" : "add";
  var input = _composerInput();
  var hadFocus = !!input && document.activeElement === input;
  if (opts.dismiss !== false) _dismissContextMenu();
  if (sender) _applyReactions(message, toggledReactions(current, sender, emoji, action, _lxmfNowMs() / 1000));
  if (hadFocus) input.focus({ preventScroll: true });
  var args = { dest_hash: hash, message_id: id, emoji: emoji, action: action, delivery_method: "auto" };
  return CV.invoke("send_reaction", { args: args }).then(undefined, function () {
    if (sender) {
      var latest = _threadMessageById(message.id) || message;
      var list = _msgReactions.get(id) || latest.reactions || [];
      _applyReactions(latest, toggledReactions(list, sender, emoji, action === "add" ? "remove" : "add", _lxmfNowMs() / 1000));
    }
    _lxmfToast("Reaction failed", "toast-red", 2500);
  });
}

// Where the message menu goes: 8 px above the bubble when the margin stays free, else below it,
// then held inside the window.
function placeMessageMenu(pointerX, bubble, width, height, viewWidth, viewHeight) {
  var m = MSG_MENU_MARGIN;
  var left = pointerX;
  var top = bubble ? bubble.top - 8 - height : 0;
  if (bubble && top < m) top = bubble.bottom + 8;
  left = Math.max(m, Math.min(left, viewWidth - m - width));
  top = Math.max(m, Math.min(top, viewHeight - m - height));
  return { left: left, top: top };
}

function _canCopyImages() {
  return !!(navigator.clipboard && typeof navigator.clipboard.write === "function" && typeof window.ClipboardItem === "function");
}

function _base64Bytes(data) {
  var raw = atob(typeof data === "string" ? data : "");
  var bytes = new Uint8Array(raw.length);
  for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function _dataUrlFile(dataUrl, name, mime) {
  var comma = dataUrl.indexOf(",");
  var bytes = _base64Bytes(dataUrl.slice(comma + 1));
  var type = mime || (dataUrl.slice(5, comma).split(";")[0]) || "image/png";
  var blob = new Blob([bytes], { type: type });
  return { filename: name, mime: type, blob: blob, url: URL.createObjectURL(blob) };
}

var _IMAGE_EXTENSIONS = { jpeg: "jpg", jpg: "jpg", png: "png", gif: "gif", webp: "webp", heic: "heic", heif: "heif", bmp: "bmp" };

function imageFileName(name, mime) {
  var base = String(name || "").trim();
  if (!base) base = "image";
  if (/\.[A-Za-z0-9]{1,8}$/.test(base)) return base;
  var subtype = String(mime || "").toLowerCase().split("/")[1] || "";
  return base + "." + (_IMAGE_EXTENSIONS[subtype] || "png");
}

async function _storedImageFile(stored) {
  var cached = _getImageDownloadFile(stored);
  if (cached) return cached;
  var file = await CV.fileDownload(stored);
  _rememberImageBlobUrl(stored, file.url, file);
  return _getImageDownloadFile(stored) || file;
}

function _fileBlob(file) {
  if (file.blob) return file.blob;
  return new Blob([_base64Bytes(file.data_base64)], { type: file.mime || "image/png" });
}

// The file of a message's image: the cached or freshly fetched download, else its inline data.
async function _messageImageFile(message) {
  var image = _isObject(message) ? message.image : null;
  if (!_isObject(image)) throw new Error("No image selected");
  var stored = _trimmedText(image.stored_name);
  if (stored) return _storedImageFile(stored);
  if (typeof image.data_url === "string" && /^data:image\//i.test(image.data_url)) {
    return _dataUrlFile(image.data_url, imageFileName(image.filename, image.mime_type), image.mime_type);
  }
  throw new Error("Image data is not ready yet");
}

async function _copyImageFile(file) {
  var blob = _fileBlob(file);
  var type = /^image\//i.test(blob.type) ? blob.type : "image/png";
  var item = {};
  item[type] = blob.type === type ? blob : new Blob([blob], { type: type });
  await navigator.clipboard.write([new ClipboardItem(item)]);
}

function _saveImageFile(file) {
  return CV.saveDownloadedFile({ url: file.url, filename: imageFileName(file.filename, file.mime), mime: file.mime }, { preferPhotos: true });
}

function _messageCopyAction(message) {
  var hasImage = _isObject(message.image);
  var attachments = Array.isArray(message.attachments) ? message.attachments.filter(_isObject) : [];
  if (hasImage) {
    if (_canCopyImages()) {
      return { label: "Copy", run: async function () {
        await _copyImageFile(await _messageImageFile(message));
        showCopyConfirmationToast("Image");
      } };
    }
    return { label: "Save", run: async function () {
      if (await _saveImageFile(await _messageImageFile(message))) _lxmfToast("Saved to photos!", "toast-green", 2500);
    } };
  }
  if (attachments.length) {
    var chosen = attachments.filter(function (a) { return _trimmedText(a.stored_name); })[0] || attachments[0];
    return { label: "Save", run: async function () {
      var stored = _trimmedText(chosen.stored_name);
      if (!stored) throw new Error("File is not ready yet");
      if (await CV.saveFile(stored)) _lxmfToast("Saved", "toast-green", 2500);
    } };
  }
  return { label: "Copy", run: async function () {
    var copied = await CV.copyText(typeof message.content === "string" ? message.content : "");
    if (copied) _lxmfToast("Message copied", "toast-green", 1600);
    else _lxmfToast("Could not copy", "toast-orange", 1600);
  } };
}

function _dismissContextMenu() {
  var menu = _activeContextMenu;
  if (!menu) return false;
  _activeContextMenu = null;
  window._activeContextMenu = null;
  document.removeEventListener("pointerdown", menu.onOutside, true);
  document.removeEventListener("mousedown", menu.onOutside, true);
  document.removeEventListener("keydown", menu.onKey, true);
  menu.element.remove();
  if (menu.row) menu.row.classList.remove("msg-action-selected");
  if (menu.container) menu.container.classList.remove("msg-action-mode");
  return true;
}

function _menuButton(className, text, label) {
  var button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = text;
  if (label) button.setAttribute("aria-label", label);
  button.addEventListener("mousedown", function (event) { event.preventDefault(); });
  return button;
}

function _openReactionPicker(message, box) {
  if (typeof EmojiPicker !== "function") return;
  var area = _threadScroller() || document.body;
  var ghost = document.createElement("div");
  ghost.className = "emoji-picker-anchor";
  ghost.style.cssText = "position:fixed;visibility:hidden;pointer-events:none;left:" + box.left + "px;top:" + box.top + "px;width:" + box.width + "px;height:" + box.height + "px";
  area.appendChild(ghost);
  if (_reactionPicker) _reactionPicker.close();
  var picker = new EmojiPicker({
    anchor: ghost,
    onSelect: function (emoji) {
      _sendReactionForMessage(_threadMessageById(message.id) || message, emoji, { dismiss: false });
      picker.close();
    },
  });
  picker.onClose = function () {
    ghost.remove();
    if (_reactionPicker === picker) _reactionPicker = null;
  };
  _reactionPicker = picker;
  picker.open();
}

function _showMsgContextMenu(message, point, bubble) {
  if (!_isObject(message) || message.id === undefined || message.id === null || message.id === "") return;
  _dismissContextMenu();
  var row = bubble ? bubble.closest(".msg-row") : null;
  var container = document.getElementById("lxmf-messages");
  var element = document.createElement("div");
  element.className = "msg-context-menu msg-action-menu";
  element.setAttribute("role", "menu");
  var bar = document.createElement("div");
  bar.className = "msg-quick-react";
  QUICK_REACTIONS.forEach(function (emoji) {
    var button = _menuButton("quick-react-emoji", emoji, "React " + emoji);
    button.addEventListener("click", function () { _sendReactionForMessage(message, emoji); });
    bar.appendChild(button);
  });
  var plus = _menuButton("quick-react-plus", "+", "More emoji");
  plus.addEventListener("click", function () {
    var rect = plus.getBoundingClientRect();
    var box = { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
    _dismissContextMenu();
    _openReactionPicker(message, box);
  });
  bar.appendChild(plus);
  element.appendChild(bar);
  var actions = document.createElement("div");
  actions.className = "msg-context-actions";
  var reply = _menuButton("msg-ctx-btn msg-ctx-reply", "Reply");
  reply.addEventListener("click", function () {
    _dismissContextMenu();
    setReplyTarget(message);
  });
  actions.appendChild(reply);
  var copy = _messageCopyAction(message);
  var copyButton = _menuButton("msg-ctx-btn msg-ctx-copy", copy.label);
  copyButton.addEventListener("click", function () {
    _dismissContextMenu();
    copy.run().catch(function (error) {
      _lxmfToast(copy.label + " failed: " + failureText(error, "error"), "toast-red", 3500);
    });
  });
  actions.appendChild(copyButton);
  element.appendChild(actions);
  element.style.position = "fixed";
  document.body.appendChild(element);
  var spot = placeMessageMenu(point && Number.isFinite(point.x) ? point.x : 0, bubble ? bubble.getBoundingClientRect() : null,
    element.offsetWidth, element.offsetHeight, window.innerWidth, window.innerHeight);
  element.style.left = spot.left + "px";
  element.style.top = spot.top + "px";
  var menu = { element: element, row: row, container: container, keepKeyboard: false };
  menu.onOutside = function (event) {
    if (!element.contains(event.target)) _dismissContextMenu();
  };
  menu.onKey = function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    _dismissContextMenu();
  };
  document.addEventListener("pointerdown", menu.onOutside, true);
  document.addEventListener("mousedown", menu.onOutside, true);
  document.addEventListener("keydown", menu.onKey, true);
  if (row) row.classList.add("msg-action-selected");
  if (container) container.classList.add("msg-action-mode");
  _activeContextMenu = menu;
  window._activeContextMenu = menu;
}

// ---- The image viewer ----

var _imageViewerSource = null;
var _imageViewerOpen = false;
var _imageViewerCloseTimer = null;

function _ensureImageViewer() {
  var viewer = document.getElementById("cv-image-viewer");
  if (viewer) return viewer;
  viewer = document.createElement("div");
  viewer.id = "cv-image-viewer";
  viewer.className = "image-viewer lightbox-zoomable";
  viewer.hidden = true;
  var copyButton = _canCopyImages() ? '<button type="button" class="image-viewer-btn image-viewer-copy" aria-label="Copy image" title="Copy image">Copy</button>' : "";
  viewer.innerHTML = '<div class="image-viewer-backdrop"></div>' +
    '<div class="image-viewer-toolbar"><button type="button" class="image-viewer-btn image-viewer-close" aria-label="Close" title="Close">\u00D7</button>' + copyButton +
    '<button type="button" class="image-viewer-btn image-viewer-save" aria-label="Save image" title="Save image">Save</button></div>' +
    '<div class="image-viewer-stage"><img class="image-viewer-img" alt=""></div>';
  document.body.appendChild(viewer);
  var img = viewer.querySelector(".image-viewer-img");
  var stage = viewer.querySelector(".image-viewer-stage");
  viewer.querySelector(".image-viewer-backdrop").addEventListener("click", closeImageViewer);
  viewer.querySelector(".image-viewer-close").addEventListener("click", closeImageViewer);
  img.addEventListener("click", function (event) {
    event.stopPropagation();
    var zoomed = !img.classList.contains("is-zoomed");
    img.classList.toggle("is-zoomed", zoomed);
    viewer.classList.toggle("is-zoomed", zoomed);
    if (!zoomed) stage.scrollTo(0, 0);
  });
  stage.addEventListener("click", function (event) {
    if (event.target === stage) closeImageViewer();
  });
  var copy = viewer.querySelector(".image-viewer-copy");
  if (copy) {
    copy.addEventListener("click", function () {
      _viewerFile().then(_copyImageFile).then(
        function () { showCopyConfirmationToast("Image"); },
        function (error) { _lxmfToast(failureText(error, "Could not copy image"), "toast-orange", 3000); }
      );
    });
  }
  viewer.querySelector(".image-viewer-save").addEventListener("click", function () {
    _viewerFile().then(_saveImageFile).catch(function (error) {
      _lxmfToast("Save failed: " + failureText(error, "error"), "toast-red", 4000);
    });
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && _imageViewerOpen) {
      event.preventDefault();
      closeImageViewer();
    }
  });
  return viewer;
}

function _viewerFile() {
  var source = _imageViewerSource;
  if (!source) return Promise.reject(new Error("No image selected"));
  var holder = source.closest(".lxmf-image-button") || source;
  var stored = holder.getAttribute("data-stored-name") || source.getAttribute("data-stored-name") || "";
  var name = holder.getAttribute("data-filename") || source.getAttribute("data-filename") || "";
  var mime = holder.getAttribute("data-mime") || source.getAttribute("data-mime") || "";
  if (stored) return _storedImageFile(stored);
  var src = source.getAttribute("src") || "";
  if (/^data:image\//i.test(src)) return Promise.resolve(_dataUrlFile(src, imageFileName(name, mime), mime));
  return Promise.reject(new Error("Image data is not ready yet"));
}

function openImageViewer(img) {
  if (!img || !img.getAttribute("src")) return;
  var viewer = _ensureImageViewer();
  if (_imageViewerCloseTimer !== null) CV.clock.clearTimeout(_imageViewerCloseTimer);
  _imageViewerCloseTimer = null;
  _imageViewerSource = img;
  var shown = viewer.querySelector(".image-viewer-img");
  var holder = img.closest(".lxmf-image-button") || img;
  shown.src = img.getAttribute("src");
  shown.alt = holder.getAttribute("data-filename") || img.getAttribute("data-filename") || "Image";
  shown.classList.remove("is-zoomed");
  viewer.classList.remove("is-zoomed");
  viewer.querySelector(".image-viewer-stage").scrollTo(0, 0);
  viewer.hidden = false;
  _imageViewerOpen = true;
  document.body.classList.add("image-viewer-open");
  CV.clock.frame(function () {
    if (_imageViewerOpen) viewer.classList.add("open");
  });
}

function closeImageViewer() {
  var viewer = document.getElementById("cv-image-viewer");
  if (!viewer || !_imageViewerOpen) return false;
  _imageViewerOpen = false;
  viewer.classList.remove("open", "is-zoomed");
  var shown = viewer.querySelector(".image-viewer-img");
  shown.classList.remove("is-zoomed");
  document.body.classList.remove("image-viewer-open");
  _imageViewerCloseTimer = CV.clock.setTimeout(function () {
    _imageViewerCloseTimer = null;
    if (_imageViewerOpen) return;
    viewer.hidden = true;
    shown.removeAttribute("src");
    shown.removeAttribute("style");
    _imageViewerSource = null;
  }, 160);
  return true;
}

// ---- The conversation menu ----

function _renameConversationContact(hash, contact, name) {
  var title = contact ? "New name:" : "Contact name:";
  return cvPrompt({ title: contact ? "Rename Contact" : "Add Contact", message: title, defaultValue: name, placeholder: "Display name" , limit: CONTACT_NAME_LIMIT }).then(function (answer) {
    if (answer === null || answer === undefined) return;
    var trimmed = String(answer).trim();
    if (contact) _renamingContacts.add(hash);
    return CV.invokeOrToast("add_contact", { args: { hash: hash, display_name: trimmed || null } }, "Could not rename contact");
  });
}

function openChatHeaderDropdown(trigger) {
  var hash = lxmfActiveContact;
  if (!hash || !trigger || !CV.ui || typeof CV.ui.openActionMenu !== "function") return;
  var contact = _contactRecord(hash);
  var info = _activeNameInfo();
  var currentName = contact && contact.display_name ? String(contact.display_name) : "";
  var items = [];
  var call = typeof window.conversationCallAction === "function" ? window.conversationCallAction(hash) : null;
  if (_isObject(call)) items.push(call);
  items.push({ label: contact ? "Rename Contact" : "Add Contact", onSelect: function () { _renameConversationContact(hash, !!contact, currentName); } });
  items.push({ label: "About", onSelect: function () { _lxmfCall("showContactAbout", hash); } });
  items.push({ label: "Copy LXMF Hash", onSelect: function () {
    CV.copyText(hash).then(function (copied) {
      if (copied) showCopyConfirmationToast("Hash");
      else _lxmfToast("Could not copy", "toast-orange", 1500);
    });
  } });
  items.push({ label: "Delete Conversation", danger: true, onSelect: function () { showConversationDeleteDialog(hash, info.name); } });
  CV.ui.openActionMenu(trigger, items, { title: "Conversation" });
}

if (typeof window !== "undefined") {
  window._showMsgContextMenu = _showMsgContextMenu;
  window._dismissContextMenu = _dismissContextMenu;
  window._sendReactionForMessage = _sendReactionForMessage;
  window.openImageViewer = openImageViewer;
  window.closeImageViewer = closeImageViewer;
  window.openChatHeaderDropdown = openChatHeaderDropdown;
  window.setReplyTarget = setReplyTarget;
  if (window.CV) {
    CV.closeMessageActionMenu = _dismissContextMenu;
    CV.closeImageViewer = closeImageViewer;
  }
}

// ---- Contacts ----

var lxmfContacts = typeof window !== "undefined" && Array.isArray(window.lxmfContacts) ? window.lxmfContacts : [];
var _renderGate = { skippedHidden: 0, skippedClean: 0, painted: 0 };

function normalizeContactRecord(raw) {
  if (!_isObject(raw)) return null;
  var source = raw.hash !== undefined && raw.hash !== null && String(raw.hash).trim() ? raw.hash : raw.dest_hash;
  var hash = source === undefined || source === null ? "" : String(source).trim();
  if (!hash) return null;
  var text = function (value) { return value === undefined || value === null ? "" : String(value); };
  var services = Array.isArray(raw.services) ? raw.services.slice() : [];
  return {
    hash: hash,
    display_name: text(raw.display_name),
    trust: text(raw.trust),
    notes: text(raw.notes),
    first_seen: raw.first_seen,
    last_seen: raw.last_seen,
    services: services,
    supports_corvanta: services.indexOf("corvanta.client") >= 0,
  };
}

function normalizeContactList(list) {
  if (!Array.isArray(list)) return [];
  return list.map(normalizeContactRecord).filter(Boolean);
}

function contactSectionLetter(contact) {
  var first = String((contact && contact.display_name) || "").trim().charAt(0);
  return /^[A-Za-z]$/.test(first) ? first.toUpperCase() : "#";
}

// Letter sections first, "#" last; by lower-case name within.
function sortContacts(contacts) {
  return contacts.slice().sort(function (a, b) {
    var hashA = contactSectionLetter(a) === "#";
    var hashB = contactSectionLetter(b) === "#";
    if (hashA !== hashB) return hashA ? 1 : -1;
    var nameA = String(a.display_name || "").toLowerCase();
    var nameB = String(b.display_name || "").toLowerCase();
    return nameA < nameB ? -1 : nameA > nameB ? 1 : 0;
  });
}

function filterContacts(contacts, term) {
  var needle = String(term || "").trim().toLowerCase();
  if (!needle) return contacts.slice();
  return contacts.filter(function (c) {
    return String(c.display_name || "").toLowerCase().indexOf(needle) >= 0 || String(c.hash || "").toLowerCase().indexOf(needle) >= 0;
  });
}

function _contactsList() {
  return Array.isArray(window.lxmfContacts) ? window.lxmfContacts : [];
}

function _contactNameHtml(contact) {
  var name = _trimmedText(contact.display_name) || "Anonymous";
  if (typeof corvantaDisplayNameHtml === "function") return corvantaDisplayNameHtml(name, contact);
  return escapeHtml(name);
}

// Paints a list only while its view is the active one, and only when its markup changed.
function _gatedPaint(list, viewName, html) {
  if (!isViewActive(viewName)) {
    list._cvLastHtml = null;
    _renderGate.skippedHidden++;
    return false;
  }
  if (list._cvLastHtml === html) {
    _renderGate.skippedClean++;
    return false;
  }
  list._cvLastHtml = html;
  list.innerHTML = html;
  _renderGate.painted++;
  return true;
}

function _ensureContactsView() {
  var view = document.getElementById("view-contacts");
  if (!view) return null;
  if (document.getElementById("contacts-standalone-list")) return view;
  view.innerHTML = '<div class="contacts-view">' +
    '<div class="contacts-header"><h2 class="contacts-title">Contacts</h2><span class="contacts-count" id="contacts-count">0 contacts</span>' +
    '<button type="button" class="contacts-add-btn" id="contacts-add-btn" title="Add Contact" aria-label="Add Contact">+</button></div>' +
    '<div class="contacts-search-wrap"><input type="search" id="contacts-search" class="search-input" placeholder="Search contacts" aria-label="Search contacts" autocomplete="off"></div>' +
    '<div class="contacts-standalone-list" id="contacts-standalone-list"></div></div>';
  var search = document.getElementById("contacts-search");
  search.addEventListener("input", renderStandaloneContactList);
  search.addEventListener("keydown", function (event) {
    if (event.key === "Enter") search.blur();
  });
  var list = document.getElementById("contacts-standalone-list");
  list.addEventListener("click", _onContactRowClick);
  document.getElementById("contacts-add-btn").addEventListener("click", function (event) {
    _lxmfCall("showAddContactOptions", event.currentTarget);
  });
  var G = CV.gestures;
  if (G && typeof G.attachPullToRefresh === "function") {
    G.attachPullToRefresh(list, { onRefresh: function () { renderStandaloneContactList(); return Promise.resolve(); } });
  }
  return view;
}

function _onContactRowClick(event) {
  var row = event.target && event.target.closest ? event.target.closest(".contacts-row[data-hash]") : null;
  if (row) showContactDetailSheet(row.getAttribute("data-hash"));
}

function _contactRowHtml(contact, px, fullHash) {
  return '<div class="contacts-row" data-hash="' + escapeHtml(contact.hash) + '">' + _avatarHtml(contact.hash, px) +
    '<div class="contacts-row-text"><div class="contacts-row-name">' + _contactNameHtml(contact) + "</div>" +
    '<div class="contacts-row-hash">' + escapeHtml(fullHash ? contact.hash : shortHash(contact.hash, 8, 4)) + "</div></div></div>";
}

// An empty list says when blocked contacts are what is missing from it: blocking hides a contact.
function _hintBlockedContacts(list) {
  if (!isViewActive("contacts")) return;
  CV.invoke("api_blocked_contacts").then(function (answer) {
    var count = Array.isArray(answer) ? answer.length : 0;
    var hint = list.querySelector(".conv-empty-hint");
    if (!count || !hint || hint.querySelector(".contacts-blocked-link")) return;
    hint.textContent = (count === 1 ? "1 blocked contact is hidden" : count + " blocked contacts are hidden") + " \u2014 ";
    var link = _sheetText("button", "panel-link contacts-blocked-link", "Show blocked");
    link.type = "button";
    link.addEventListener("click", function () {
      callPageFunction("openBlockListModal");
    });
    hint.appendChild(link);
  }, function () {});
}

function renderStandaloneContactList() {
  if (!_ensureContactsView()) return;
  var list = document.getElementById("contacts-standalone-list");
  var count = document.getElementById("contacts-count");
  var contacts = _contactsList();
  var html;
  if (!contacts.length) {
    if (isViewActive("contacts")) count.textContent = "0 contacts";
    html = '<div class="conv-empty"><div class="conv-empty-title">No contacts yet</div><div class="conv-empty-hint">Add a contact from Peers, or ' + (isMobile() ? "tap" : "click") + " +</div></div>";
    _gatedPaint(list, "contacts", html);
    _hintBlockedContacts(list);
    return;
  }
  var shown = filterContacts(sortContacts(contacts), document.getElementById("contacts-search").value);
  if (!shown.length) {
    _gatedPaint(list, "contacts", '<div class="conv-empty"><div class="conv-empty-title">No matches</div></div>');
    return;
  }
  html = "";
  var letter = null;
  shown.forEach(function (contact) {
    var section = contactSectionLetter(contact);
    if (section !== letter) html += '<div class="contacts-group-header">' + escapeHtml(section) + "</div>";
    letter = section;
    html += _contactRowHtml(contact, 40, true);
  });
  if (_gatedPaint(list, "contacts", html) || isViewActive("contacts")) {
    count.textContent = contacts.length + (contacts.length === 1 ? " contact" : " contacts");
  }
}

function renderNetworkContactList() {
  var list = document.getElementById("dashboard-contacts-list");
  if (!list) return;
  var contacts = _contactsList();
  var html = contacts.length
    ? contacts.slice().sort(function (a, b) {
      var x = String(a.display_name || "").toLowerCase();
      var y = String(b.display_name || "").toLowerCase();
      return x < y ? -1 : x > y ? 1 : 0;
    }).map(function (c) { return _contactRowHtml(c, 32, false); }).join("")
    : '<div class="conv-empty"><div class="conv-empty-title">No contacts yet</div></div>';
  if (!list._cvContactsWired) {
    list._cvContactsWired = true;
    list.addEventListener("click", _onContactRowClick);
  }
  _gatedPaint(list, "dashboard", html);
}

// The peer as the lists show it (status, route, path), fresh from the peers cache.
function _peerFor(hash) {
  _presencePeers = null;
  return _peersByHash().get(hash) || null;
}

function _onPath(peer) {
  return !!peer && peer.in_path === true;
}

function _sheetText(tag, className, text) {
  var el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = text === undefined || text === null ? "" : String(text);
  return el;
}

function _interfaceLabel(name) {
  return peerInterfaceText(name || "");
}

function closeContactDetailSheet() {
  var sheet = document.getElementById("contact-detail-sheet");
  var overlay = document.getElementById("contact-detail-overlay");
  if (!sheet && !overlay) return;
  // A sheet that never opened has no transition to wait for.
  if (!sheet || !sheet.classList.contains("open")) {
    [sheet, overlay].forEach(function (el) {
      if (el) el.remove();
    });
    return;
  }
  [sheet, overlay].forEach(function (el) {
    if (el) el.classList.remove("open", "active");
  });
  CV.clock.setTimeout(function () {
    [sheet, overlay].forEach(function (el) {
      if (el) el.remove();
    });
  }, 200);
}

// The contact sheet's activity and route rows, from the peers cache as the Peers view reads it.
function _contactDetailFields(hash) {
  var contact = _contactRecord(hash);
  var peer = _peerFor(hash);
  var onPath = !!peer && peer.message_in_path === true;
  var statusDot = '<span class="contact-id-status status-' + escapeHtml(peer && peer.status ? peer.status : "unknown") + '"></span>';
  // Every field comes from the peers cache, as in the Peers view; the route is the message route.
  var heardAt = peer && !isMissingNumber(peer.last_seen) && peer.last_seen ? peer.last_seen : contact && !isMissingNumber(contact.last_seen) ? contact.last_seen : 0;
  var lastHeard = heardAt ? formatLastHeard(heardAt) : "No activity yet";
  var via = "\u2014";
  if (onPath && peer.via !== undefined) {
    var next = peer.via ? String(peer.via) : "";
    via = !next || next === hash ? "direct" : formatVia(next);
  }
  var iface = peer && peer.iface ? _interfaceLabel(peer.iface) + (peer.iface_is_live ? "" : " (last known)") : "\u2014";
  var fields = [
    ["Last heard", lastHeard, statusDot],
    ["First heard", peer && !isMissingNumber(peer.first_seen) && peer.first_seen ? formatLastHeard(peer.first_seen) : "\u2014"],
    ["Route", peer ? peer.message_route_label || NO_PATH_TEXT : "\u2014"],
    ["Path age", onPath && Number.isFinite(Number(peer.message_path_age)) ? prettyTime(Number(peer.message_path_age)) + " ago" : "\u2014"],
    ["Via", via],
    ["Interface", iface],
  ];
  var table = document.createElement("div");
  table.className = "cd-fields";
  fields.forEach(function (field) {
    var row = document.createElement("div");
    row.className = "cd-field";
    row.appendChild(_sheetText("span", "cd-field-label", field[0]));
    var value = _sheetText("span", "cd-field-value", field[1]);
    if (field[2]) value.insertAdjacentHTML("afterbegin", field[2]);
    row.appendChild(value);
    table.appendChild(row);
  });
  return table;
}

// An open contact sheet follows each change of the peers and their paths, as the Peers view does.
function refreshContactDetailSheet() {
  var sheet = document.getElementById("contact-detail-sheet");
  var table = sheet ? sheet.querySelector(".cd-fields") : null;
  if (table) table.replaceWith(_contactDetailFields(sheet.getAttribute("data-hash")));
}

function showContactDetailSheet(hash) {
  if (!hash) return;
  ["contact-detail-sheet", "contact-detail-overlay"].forEach(function (id) {
    var old = document.getElementById(id);
    if (old) old.remove();
  });
  var contact = _contactRecord(hash);
  var peer = _peerFor(hash);
  // The contact list may not be loaded yet; the peers cache knows a contact and its name too.
  var name = contact ? _trimmedText(contact.display_name) || "Anonymous"
    : peer && peer.is_contact ? _trimmedText(peer.display_name) || "Anonymous" : shortHash(hash, 8, 4);
  var overlay = document.createElement("div");
  overlay.id = "contact-detail-overlay";
  overlay.className = "bottom-sheet-overlay contact-detail-overlay";
  var sheet = document.createElement("div");
  sheet.id = "contact-detail-sheet";
  sheet.className = "bottom-sheet contact-detail-sheet";
  sheet.setAttribute("data-hash", hash);
  sheet.innerHTML = '<div class="bottom-sheet-handle"></div><div class="cd-top-actions">' +
    '<button type="button" class="cd-edit-btn" aria-label="Edit display name" title="Edit display name">\u270E</button>' +
    '<button type="button" class="sheet-close-btn cd-close-btn" aria-label="Close" title="Close">\u00d7</button></div>' +
    '<div class="cd-avatar">' + _avatarHtml(hash, 64) + "</div>";
  sheet.appendChild(_sheetText("div", "cd-name", name));
  var hashRow = document.createElement("div");
  hashRow.className = "cd-hash-row";
  hashRow.appendChild(_sheetText("span", "cd-hash", hash));
  var copy = _sheetText("button", "cd-copy-btn", "\u2398");
  copy.type = "button";
  copy.title = "Copy LXMF address";
  copy.setAttribute("aria-label", "Copy LXMF address");
  hashRow.appendChild(copy);
  sheet.appendChild(hashRow);
  var actions = document.createElement("div");
  actions.className = "cd-actions";
  var callAction = typeof window.contactCallButton === "function" ? window.contactCallButton(hash) : null;
  if (callAction) actions.appendChild(callAction);
  var message = _sheetText("button", "cd-message-btn", "Message");
  message.type = "button";
  actions.appendChild(message);
  sheet.appendChild(actions);
  sheet.appendChild(_contactDetailFields(hash));
  var danger = document.createElement("div");
  danger.className = "cd-danger";
  var remove = _sheetText("button", "cd-remove-btn danger", "Remove");
  remove.type = "button";
  var block = _sheetText("button", "cd-block-btn danger", "Block");
  block.type = "button";
  danger.appendChild(remove);
  danger.appendChild(block);
  sheet.appendChild(danger);
  document.body.appendChild(overlay);
  document.body.appendChild(sheet);

  overlay.addEventListener("click", closeContactDetailSheet);
  sheet.querySelector(".cd-close-btn").addEventListener("click", closeContactDetailSheet);
  CV.sheetShell.closeOnEscape(sheet, closeContactDetailSheet);
  copy.addEventListener("click", function () {
    CV.copyText(hash).then(function (copied) {
      if (copied) showCopyConfirmationToast("Address");
      else _lxmfToast("Could not copy", "toast-orange", 1500);
    });
  });
  sheet.querySelector(".cd-edit-btn").addEventListener("click", function () {
    cvPrompt({ title: "Edit Contact", message: "Display name:", defaultValue: contact ? contact.display_name : "", placeholder: "Display name" , limit: CONTACT_NAME_LIMIT }).then(function (answer) {
      if (answer === null || answer === undefined) return;
      closeContactDetailSheet();
      if (contact) _renamingContacts.add(hash);
      return CV.invokeOrToast("add_contact", { args: { hash: hash, display_name: String(answer).trim() || null } }, "Could not add contact");
    });
  });
  message.addEventListener("click", function () {
    closeContactDetailSheet();
    openConversationWith(hash);
    if (typeof switchView === "function") switchView("message");
  });
  remove.addEventListener("click", function () {
    closeContactDetailSheet();
    cvConfirm({ title: "Remove Contact", message: "Remove contact \u201C" + name + "\u201D?", confirmText: "Remove", danger: true }).then(function (yes) {
      if (yes) return CV.invokeOrToast("remove_contact", { hash: hash }, "Could not remove contact");
    });
  });
  block.addEventListener("click", function () {
    closeContactDetailSheet();
    cvConfirmWithCheckbox({
      title: "Block Contact",
      message: "Block \u201C" + name + "\u201D? They won't appear in your peers list and their messages will be hidden.",
      confirmText: "Block",
      danger: true,
      checkboxLabel: "Also block at the network layer (drop their packets entirely)",
      checkboxHelp: "Stops their messages from reaching this device at all, instead of just hiding them. Useful for relay nodes. This affects all accounts on this device.",
    }).then(function (answer) {
      if (!answer || !answer.confirmed) return;
      return CV.invokeOrToast("block_contact", { args: { hash: hash, escalate_to_blackhole: !!answer.checked } }, "Could not block contact").then(function (result) {
        if (_isObject(result) && result.blackhole_pending === true) {
          _lxmfToast("Blocked. Network blackhole will activate on their next announce.", "toast-orange", 5000);
        }
      });
    });
  });
  var G = CV.gestures;
  if (G && typeof G.attachDragDismiss === "function") G.attachDragDismiss(sheet, { onDismiss: closeContactDetailSheet });
  CV.clock.frame(function () {
    sheet.classList.add("open", "active");
    overlay.classList.add("open", "active");
  });
}

// The interface kind people recognise, from an interface name.
function interfaceClassLabel(name) {
  var text = String(name || "");
  var lower = text.toLowerCase();
  if (lower.indexOf("rnode") >= 0) return "LoRa";
  if (/ble_peer|ble mesh|bluetooth peer/.test(lower)) return "BLE";
  if (lower.indexOf("ble") >= 0) return "Bluetooth";
  if (lower.indexOf("androidusb") >= 0) return "USB";
  if (lower.indexOf("serial") >= 0) return "Serial";
  if (lower.indexOf("udp") >= 0) return "UDP";
  if (lower.indexOf("tcp") >= 0 || /:\d+$/.test(lower)) return "TCP";
  if (lower.indexOf("i2p") >= 0) return "I2P";
  if (lower.indexOf("auto") >= 0) return "Auto";
  if (lower.indexOf("local") >= 0) return "Local";
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function _aboutRow(label, value) {
  var row = document.createElement("div");
  row.className = "about-row";
  row.appendChild(_sheetText("span", "about-label", label));
  if (value instanceof Node) row.appendChild(value);
  else row.appendChild(_sheetText("span", "about-value", value));
  return row;
}

var _aboutSheet = null;

// The about sheet's own shell where the page has no shared node sheet.
function _aboutShell() {
  var modal = document.getElementById("node-modal");
  if (modal) {
    var title = modal.querySelector(".modal-title, h2, h3");
    if (title) title.textContent = "About";
    var inner = modal.querySelector(".modal-body") || modal;
    inner.textContent = "";
    return { body: inner, open: function () { _lxmfCall("openNodeModal"); }, close: function () { _lxmfCall("closeNodeModal"); } };
  }
  if (_aboutSheet) {
    _aboutSheet.overlay.remove();
    _aboutSheet.sheet.remove();
  }
  var shell = CV.sheetShell.create({ sheetClass: "bottom-sheet contact-about-sheet" });
  shell.sheet.id = "contact-about-sheet";
  shell.sheet.setAttribute("role", "dialog");
  shell.sheet.appendChild(_sheetText("div", "bottom-sheet-title", "About"));
  var body = document.createElement("div");
  body.className = "bottom-sheet-body";
  shell.sheet.appendChild(body);
  var closed = false;
  var close = function () {
    if (closed) return;
    closed = true;
    CV.sheetShell.dismiss(shell);
  };
  shell.overlay.addEventListener("click", close);
  _aboutSheet = shell;
  return { body: body, open: function () { CV.sheetShell.present(shell); }, close: close };
}

function showContactAbout(hash) {
  if (!hash) return;
  var shell = _aboutShell();
  var peer = _peerFor(hash);
  var onPath = _onPath(peer);
  var presence = _peerPresenceClass(peer);
  var info = _conversationNameInfo(hash, null, !!_contactRecord(hash));
  var body = shell.body;
  var hero = document.createElement("div");
  hero.className = "about-hero";
  hero.insertAdjacentHTML("beforeend", '<span class="about-avatar' + (presence === "online" ? " online" : presence === "stale" ? " stale" : "") + '">' + _avatarHtml(hash, 56) + "</span>");
  hero.appendChild(_sheetText("div", "about-name", info.name));
  var address = _sheetText("div", "about-hash", shortHash(hash, 8));
  address.title = hash;
  hero.appendChild(address);
  var verified = !!(peer && peer.identity_known === true);
  hero.appendChild(_sheetText("span", verified ? "about-id-badge-verified" : "about-id-badge-unverified", verified ? "Verified" : "Unverified"));
  body.appendChild(hero);
  var availability = document.createElement("div");
  availability.className = "about-section";
  availability.appendChild(_sheetText("div", "about-section-title", "Availability"));
  var chip = _sheetText("span", "about-chip " + (presence === "online" ? "chip-green" : presence === "stale" ? "chip-warning" : "chip-muted"), _peerActivityLabel(peer));
  availability.appendChild(_aboutRow("Activity", chip));
  var status = typeof corvantaProfileStatusText === "function" ? corvantaProfileStatusText(hash) : "";
  if (status) availability.appendChild(_aboutRow("Status", status));
  availability.appendChild(_aboutRow("Route", _peerRouteLabel(peer)));
  availability.appendChild(_aboutRow("Path Age", onPath && Number.isFinite(Number(peer.path_age)) ? prettyTime(Number(peer.path_age)) + " ago" : "\u2014"));
  if (peer && peer.interface_name) {
    availability.appendChild(_aboutRow("Interface", interfaceClassLabel(peer.interface_name) + (peer.interface_live === false ? " \u00B7 last known" : "")));
  }
  var via = peer && peer.via ? String(peer.via) : "";
  var relay = onPath && via && via !== hash && (peer.hops === null || peer.hops === undefined || Number(peer.hops) > 1);
  var viaValue;
  if (relay) {
    viaValue = _sheetText("a", "about-relay-link", shortHash(via, 6, 4) + " \u2192");
    viaValue.href = "#";
    viaValue.addEventListener("click", function (event) {
      event.preventDefault();
      if (_peerFor(via)) showContactAbout(via);
      else _lxmfToast("Relay not in peer list", "toast-orange", 1500);
    });
  } else {
    viaValue = onPath ? "Direct" : "\u2014";
  }
  availability.appendChild(_aboutRow("Via", viaValue));
  body.appendChild(availability);
  var activity = document.createElement("div");
  activity.className = "about-section";
  activity.appendChild(_sheetText("div", "about-section-title", "Activity"));
  var contact = _contactRecord(hash);
  var heard = function (secs) {
    var value = _sheetText("span", "about-value", secs ? formatLastHeard(secs) : "\u2014");
    if (secs) value.title = new Date(secs * 1000).toLocaleString();
    return value;
  };
  activity.appendChild(_aboutRow("Last heard", heard(peer && peer.last_heard ? peer.last_heard : contact && contact.last_seen)));
  activity.appendChild(_aboutRow("First heard", heard(contact && contact.first_seen)));
  var count = hash === lxmfActiveContact ? lxmfConversation.filter(_isVisibleMessage).length : 0;
  var messages;
  if (count) {
    messages = _sheetText("a", "about-messages-link", count + " \u00B7 View \u2192");
    messages.href = "#";
    messages.addEventListener("click", function (event) {
      event.preventDefault();
      shell.close();
      var scroller = _threadScroller();
      if (scroller) scroller.scrollTop = 0;
    });
  } else {
    messages = "0";
  }
  activity.appendChild(_aboutRow("Messages", messages));
  body.appendChild(activity);
  shell.open();
}

function _onContactsUpdate(payload) {
  window.lxmfContacts = lxmfContacts = normalizeContactList(payload);
  renderStandaloneContactList();
  _refreshConversationNames();
  _lxmfCall("refreshCallControls");
}

// Contacts this page is renaming: adding is an update by hash, and the backend reports both alike.
var _renamingContacts = new Set();

function _onContactAdded(payload) {
  if (!_isObject(payload) || !payload.hash) return;
  var hash = String(payload.hash);
  if (_renamingContacts.delete(hash)) {
    _lxmfToast("Contact renamed: " + _trimmedText(payload.display_name), "toast-green", 3000);
    renderStandaloneContactList();
    _refreshConversationNames();
    if (hash === lxmfActiveContact) _renderChatHeader();
    _lxmfCall("refreshPeersList");
    return;
  }
  _lxmfToast("Contact added: " + _trimmedText(payload.display_name), "toast-green", 3000);
  _ensureMessageView();
  _switchConversation(hash);
  _markActiveRow(hash);
  renderStandaloneContactList();
  _loadConversation(hash);
  _lxmfCall("refreshPeersList");
}

function _onContactBlocked(payload) {
  _lxmfToast("Contact blocked", "toast-green", 2000);
  if (_isObject(payload) && payload.hash && typeof PeersCache !== "undefined" && PeersCache) PeersCache.applyRemoved(String(payload.hash));
  _lxmfCall("refreshPeersList");
}

function _onContactUnblocked() {
  _lxmfToast("User unblocked", "toast-green", 2000);
  _lxmfCall("refreshPeersList");
}

// ---- Wiring ----

var _convSwipeSuppressUntil = 0;

function _wireConversationSwipe(list) {
  var G = CV.gestures;
  if (!G || typeof G.attachSwipe !== "function") return;
  var moved = 0;
  function reset(row) {
    if (!row) return;
    row.style.transition = "transform 0.2s";
    row.style.transform = "";
    var indicator = row.querySelector(".conv-swipe-delete");
    if (indicator) indicator.remove();
  }
  G.attachSwipe(list, {
    direction: "left",
    delegated: ".conv-row",
    distanceThreshold: G.SWIPE_DISTANCE_CONV_DELETE_PX,
    onProgress: function (progress, info) {
      var row = info.target;
      moved = Math.max(0, -info.dx);
      var shift = Math.min(120, moved);
      row.style.transition = "";
      row.style.transform = "translateX(" + -shift + "px)";
      var indicator = row.querySelector(".conv-swipe-delete");
      if (!indicator) {
        indicator = document.createElement("span");
        indicator.className = "conv-swipe-delete";
        indicator.setAttribute("aria-hidden", "true");
        indicator.textContent = "\uD83D\uDDD1";
        row.appendChild(indicator);
      }
      indicator.style.opacity = String(Math.min(1, moved / 80));
    },
    onCommit: function (info) {
      var row = info.target;
      _convSwipeSuppressUntil = CV.clock.now() + 400;
      var name = row.querySelector(".conv-name");
      showConversationDeleteDialog(row.getAttribute("data-hash"), name ? name.textContent : "");
      reset(row);
    },
    onCancel: function (info) {
      if (moved > 10) _convSwipeSuppressUntil = CV.clock.now() + 400;
      moved = 0;
      reset(info.target);
    },
  });
}

function _wireMessageView() {
  var list = document.getElementById("lxmf-conversations-list");
  list.addEventListener("click", function (event) {
    var row = event.target && event.target.closest ? event.target.closest(".conv-row") : null;
    if (!row || CV.clock.now() < _convSwipeSuppressUntil) return;
    _openRow(row);
  });
  _wireConversationSwipe(list);
  var search = document.getElementById("msg-search-input");
  search.addEventListener("input", _onSearchInput);
  search.addEventListener("keydown", function (event) {
    if (event.key === "Enter") search.blur();
  });
  document.getElementById("msg-search-results").addEventListener("click", function (event) {
    var row = event.target && event.target.closest ? event.target.closest(".lxmf-convo-item") : null;
    if (!row) return;
    var hash = row.getAttribute("data-hash");
    search.value = "";
    _showSearchResults(false);
    if (hash) openConversationWith(hash);
  });
  document.getElementById("lxmf-send-message-btn").addEventListener("click", _onComposeButton);
  var scroller = _threadScroller();
  scroller.addEventListener("scroll", _onThreadScroll, { passive: true });
  scroller.addEventListener("wheel", _onThreadWheel, { passive: true });
  var thread = document.getElementById("lxmf-messages");
  thread.addEventListener("click", _onThreadClick);
  thread.addEventListener("auxclick", function (event) {
    if (event.target && event.target.closest && event.target.closest(".cv-message-link")) event.preventDefault();
  });
  thread.addEventListener("mousedown", function (event) {
    // Cancelling a send leaves the focus in the composer.
    if (event.target && event.target.closest && event.target.closest(".lxmf-send-cancel, .msg-send-cancel-inline")) event.preventDefault();
  });
  thread.addEventListener("contextmenu", _onThreadContextMenu);
  _wireMessageLongPress(thread);
  document.getElementById("lxmf-chat-header").addEventListener("click", function (event) {
    var trigger = event.target && event.target.closest ? event.target.closest("#lxmf-chat-menu-btn, #lxmf-contact-avatar, .lxmf-chat-header-text") : null;
    if (trigger) _lxmfCall("openChatHeaderDropdown", trigger);
  });
  _wireComposer();
  _voiceInit();
  renderConversation({});
}

// ---- Voice calls ------------------------------------------------------------------------------
// The page's mirror of the backend's call state, fed by the call events and driven by the voice
// commands. A dial, reject or hang-up advances the dial token, so the late answer of an abandoned
// dial never brings its call back. Names come from peers' announces and reach the page as text.

var VOICE_TOAST_MS = 2500;
var VOICE_CUE_SUPPRESS_MS = 2000;
var VOICE_HANGUP_SLOP_PX = 12;

var _VOICE_STATUS_LABELS = {
  calling: "Calling",
  available: "Calling",
  ringing: "Ringing",
  connecting: "Connecting",
  established: "In call",
  busy: "Busy",
  rejected: "Rejected",
};

function voiceNewState() {
  return {
    available: false,
    running: false,
    active: null,
    incoming: null,
    audioRunning: false,
    audioMicrophone: false,
    audioSpeaker: false,
    microphoneMuted: false,
    speakerphone: false,
    lastAudioWarningKey: "",
    lastDialHash: null,
    lastError: "",
    establishedAtMs: null,
    establishedLinkId: null,
    // This side asked for the end: the end it reports is not news to the person.
    hangingUp: false,
    // The link of the call this side last hung up: a late report of it is no call, and its
    // end no news.
    hungUpLinkId: null,
    // When this side last asked to answer: a "no call" soon after says the call was gone.
    answerAskedAtMs: null,
  };
}

var VOICE_CALL_ENDED = "Call ended";
var VOICE_ANSWER_REPLY_MS = 5000;

// The backend's word that it holds no call: the call is over, whichever side ended it.
function _voiceNoCall(message) {
  return typeof message === "string" && /^no active call$/i.test(message.trim());
}

function voiceStatusLabel(status) {
  if (typeof status !== "string" || !status) return "Call";
  return Object.prototype.hasOwnProperty.call(_VOICE_STATUS_LABELS, status) ? _VOICE_STATUS_LABELS[status] : status;
}

// "m:ss" counting the running second, so the first second reads "0:01".
function voiceElapsedLabel(startMs, nowMs) {
  var seconds = Math.max(1, Math.floor((Number(nowMs) - Number(startMs)) / 1000) + 1);
  if (!Number.isFinite(seconds)) seconds = 1;
  var minutes = Math.floor(seconds / 60);
  var rest = seconds % 60;
  return minutes + ":" + (rest < 10 ? "0" : "") + rest;
}

function _voiceEstablished(state) {
  return !!(state.active && state.active.status === "established");
}

function voiceAudioIssueLabel(state) {
  if (!_voiceEstablished(state)) return "";
  if (state.audioRunning) {
    if (state.audioMicrophone && state.audioSpeaker) return "";
    if (state.audioSpeaker) return "no microphone";
    if (state.audioMicrophone) return "no speaker";
    return "no audio";
  }
  if (state.lastAudioWarningKey || String(state.lastError || "").indexOf("Failed to start LXST audio") >= 0) return "no audio";
  return "";
}

function _voiceHex(value) {
  return typeof value === "string" && value ? value : null;
}

// A call record from an event or a snapshot, keeping only the fields the page reads.
function _voiceCallRecord(source, role, status) {
  var record = {
    link_id: _voiceHex(source.link_id),
    remote_identity: _voiceHex(source.remote_identity),
    remote_lxmf_destination: _voiceHex(source.remote_lxmf_destination),
    role: role,
    status: status,
  };
  ["remote_lxmf_hash", "contact_hash", "requested_hash"].forEach(function (key) {
    if (_voiceHex(source[key])) record[key] = source[key];
  });
  return record;
}

function voiceLookupHash(state, call) {
  if (!call) return null;
  if (call.role === "outgoing" && state.lastDialHash) return state.lastDialHash;
  return call.remote_lxmf_destination || call.remote_lxmf_hash || call.contact_hash || call.requested_hash || call.remote_identity || null;
}

// Which of the calls concern the target hash.
function voiceCallMatches(state, hash) {
  var target = typeof hash === "string" && hash ? hash : null;
  var active = state.active;
  var incoming = state.incoming;
  return {
    active: !!(target && active && (voiceLookupHash(state, active) === target || active.remote_identity === target || state.lastDialHash === target)),
    incoming: !!(target && incoming && (voiceLookupHash(state, incoming) === target || incoming.remote_identity === target)),
  };
}

// The label and action of the call button for a hash, and whether another call blocks it.
function voicePrimaryAction(state, hash) {
  var match = voiceCallMatches(state, hash);
  var busy = (!!state.active && !match.active) || (!!state.incoming && !match.incoming && !match.active);
  if (match.incoming) return { label: "Answer call", action: "answer", match: match, busy: false };
  if (match.active && _voiceEstablished(state)) return { label: "Hang up", action: "hangup", match: match, busy: false };
  if (match.active) return { label: "Cancel call", action: "hangup", match: match, busy: false };
  return { label: "Call", action: "dial", match: match, busy: busy };
}

function _voiceResetControls(state) {
  state.microphoneMuted = false;
  state.speakerphone = false;
}

function _voiceClearAudio(state) {
  state.audioRunning = false;
  state.audioMicrophone = false;
  state.audioSpeaker = false;
}

// Forgets the call: both records, the audio flags, the controls and the dialled hash.
function voiceClearCall(state) {
  state.active = null;
  state.incoming = null;
  _voiceClearAudio(state);
  _voiceResetControls(state);
  state.lastDialHash = null;
  state.lastAudioWarningKey = "";
  state.establishedAtMs = null;
  state.establishedLinkId = null;
}

// Starts the elapsed time when a call becomes established on a new link; clears it otherwise.
function voiceTrackEstablished(state, nowMs) {
  if (_voiceEstablished(state)) {
    if (state.establishedAtMs === null || state.establishedLinkId !== state.active.link_id) {
      state.establishedAtMs = nowMs;
      state.establishedLinkId = state.active.link_id;
      _voiceResetControls(state);
    }
  } else if (state.establishedAtMs !== null || state.establishedLinkId !== null || state.microphoneMuted || state.speakerphone) {
    state.establishedAtMs = null;
    state.establishedLinkId = null;
    _voiceResetControls(state);
  }
}

function _voiceTakeAudio(state, audio) {
  state.audioRunning = audio.running === true;
  state.audioMicrophone = audio.microphone === true;
  state.audioSpeaker = audio.speaker === true;
  if (typeof audio.microphone_muted === "boolean") state.microphoneMuted = audio.microphone_muted;
}

function _voiceWarningText(state) {
  if (!state.audioMicrophone && state.audioSpeaker) return "Microphone unavailable; speaker audio active";
  if (state.audioMicrophone && !state.audioSpeaker) return "Speaker unavailable; microphone active";
  return "Voice audio warning";
}

// The key of a warning list: its texts joined, so a repeated list is recognised.
function _voiceWarningKey(warnings) {
  for (var i = 0; i < warnings.length; i++) {
    if (typeof warnings[i] !== "string") return warnings.map(String).join("|");
  }
  return warnings.join("|");
}

// Whether the elapsed-time fields already agree with the call, so tracking would change nothing.
function _voiceTracked(state) {
  if (_voiceEstablished(state)) return state.establishedAtMs !== null && state.establishedLinkId === state.active.link_id;
  return state.establishedAtMs === null && state.establishedLinkId === null && !state.microphoneMuted && !state.speakerphone;
}

// Whether an update is an "audio" report that repeats what the state holds: applying it would
// change no field and give no toast, log or cue. Such reports come several times a second
// during a call, so they are recognised before any other work.
function voiceAudioRepeats(state, update) {
  if (!update || update.type !== "audio") return false;
  if (state.audioRunning !== (update.running === true) || state.audioMicrophone !== (update.microphone === true) || state.audioSpeaker !== (update.speaker === true)) return false;
  if (typeof update.microphone_muted === "boolean" && update.microphone_muted !== state.microphoneMuted) return false;
  var held = state.lastAudioWarningKey;
  // Both streams up clear a remembered warning.
  if (held !== "" && state.audioMicrophone && state.audioSpeaker) return false;
  if (!_voiceTracked(state)) return false;
  var warnings = update.warnings;
  return !Array.isArray(warnings) || !warnings.length || _voiceWarningKey(warnings) === held;
}

function _voiceHungUpHere(state, call) {
  return !!(call && call.link_id && call.link_id === state.hungUpLinkId);
}

function _voiceTextOr(value, fallback) {
  return typeof value === "string" && value.trim() ? value : fallback;
}

// Applies one voice_call_update to the state. Returns what the page does besides redrawing:
// { toast, log, playCue }. Any payload shape is accepted; unknown types change nothing.
// options: nowMs, cueSuppressedUntil.
function voiceApplyUpdate(state, payload, options) {
  var effects = { toast: null, log: null, playCue: false };
  var update = payload && typeof payload === "object" ? payload : {};
  var now = Number(options && options.nowMs) || 0;
  var text = _voiceTextOr;
  switch (update.type) {
    case "service":
      state.available = true;
      state.running = update.running === true;
      if (!state.running) {
        _voiceClearAudio(state);
        _voiceResetControls(state);
      }
      break;
    case "incoming":
      state.incoming = _voiceCallRecord(update, "incoming", "ringing");
      break;
    case "outgoing_pending":
    case "outgoing":
      state.active = _voiceCallRecord(update, "outgoing", "calling");
      if (update.type === "outgoing_pending") {
        state.incoming = null;
        state.lastError = "";
      }
      break;
    case "snapshot": {
      var call = update.active_call && typeof update.active_call === "object" ? update.active_call : null;
      var record = call ? _voiceCallRecord(call, call.role === "incoming" ? "incoming" : "outgoing", typeof call.status === "string" ? call.status : "") : null;
      // A report taken before this side's hang-up, come after it.
      if (record && _voiceHungUpHere(state, record)) record = null;
      if (record && record.role === "incoming" && record.status !== "established") {
        state.incoming = record;
        state.active = null;
      } else {
        state.active = record;
        if (!record || record.status === "established") state.incoming = null;
      }
      voiceTrackEstablished(state, now);
      if (update.audio && typeof update.audio === "object") _voiceTakeAudio(state, update.audio);
      break;
    }
    case "outgoing_failed": {
      voiceClearCall(state);
      var message = text(update.message, "Call could not be connected");
      if (message !== "cancelled") {
        state.lastError = message;
        effects.toast = message;
      }
      break;
    }
    case "audio": {
      _voiceTakeAudio(state, update);
      if (state.audioMicrophone && state.audioSpeaker) state.lastAudioWarningKey = "";
      var warnings = Array.isArray(update.warnings) ? update.warnings : [];
      var key = _voiceWarningKey(warnings);
      if (warnings.length && key !== state.lastAudioWarningKey) {
        state.lastAudioWarningKey = key;
        effects.log = warnings.map(String);
        effects.toast = _voiceWarningText(state);
      }
      break;
    }
    case "audio_control":
      if (typeof update.microphone_muted === "boolean") state.microphoneMuted = update.microphone_muted;
      break;
    case "terminated": {
      var previous = state.active;
      var hasReason = update.reason !== undefined && update.reason !== null && update.reason !== "";
      var hungUpOn = !!(previous && previous.status === "established" && !state.hangingUp && !_voiceHungUpHere(state, previous));
      voiceClearCall(state);
      var suppressed = now < (Number(options && options.cueSuppressedUntil) || -Infinity);
      effects.playCue = !!(previous && previous.role === "outgoing" && previous.status !== "established" && !hasReason && !suppressed);
      if (hungUpOn) effects.toast = VOICE_CALL_ENDED;
      break;
    }
    case "error":
      // Media that arrived with the other side's hang-up is refused for want of a call, and
      // that refusal may come before the end itself: either way the call is over.
      if (_voiceNoCall(update.message)) {
        var ended = state.active && state.active.status === "established" && !state.hangingUp && !_voiceHungUpHere(state, state.active);
        var answering = state.answerAskedAtMs !== null && now - state.answerAskedAtMs < VOICE_ANSWER_REPLY_MS;
        voiceClearCall(state);
        state.answerAskedAtMs = null;
        if (ended) {
          effects.toast = VOICE_CALL_ENDED;
        } else if (answering) {
          effects.toast = typeof personErrorText === "function" ? personErrorText(update.message).text : update.message;
        }
        break;
      }
      state.lastError = text(update.message, "Voice call error");
      effects.toast = typeof personErrorText === "function" ? personErrorText(state.lastError).text : state.lastError;
      break;
    default:
      break;
  }
  voiceTrackEstablished(state, now);
  return effects;
}

var lxstVoiceState = voiceNewState();
var _voiceDialToken = 0;
var _voiceSuppressNoAnswerCueUntil = -Infinity;
var _voiceRingtoneTimeoutInFlight = false;
var _voiceElapsedTimer = null;

function _voiceNow() {
  return CV.clock.now();
}

function _voiceToast(text) {
  _lxmfToast(text, "toast-orange", VOICE_TOAST_MS);
}

function _voiceLog(message, detail) {
  if (typeof CV.diag === "function") CV.diag("warn", message, detail);
}

// The bridge's own text for a failure without a message.
var _VOICE_BRIDGE_NO_MESSAGE = "Request failed";

function _voiceErrorText(error, fallback) {
  var message = error && typeof error === "object" ? error.message : error;
  if (typeof message === "string" && message.trim() && message !== _VOICE_BRIDGE_NO_MESSAGE) return message;
  return fallback;
}

function _voiceAbandonDial() {
  _voiceDialToken++;
  _voiceSuppressNoAnswerCueUntil = _voiceNow() + VOICE_CUE_SUPPRESS_MS;
}

function _voiceStopRing() {
  if (CV.ringtones) CV.ringtones.stop();
}

// Readies playback and asks for the microphone; a refusal leaves the call listen only.
function _voicePrepareAudio() {
  var playback = CV.audioPlayback;
  if (playback && typeof playback.ensure === "function") playback.ensure({ installUnlock: true }).catch(function () {});
  var permissions = CV.mediaPermissions;
  if (!permissions || typeof permissions.ensure !== "function") return Promise.resolve(true);
  return Promise.resolve(permissions.ensure({ audio: true })).then(function (granted) {
    if (granted === false) _voiceToast("Microphone unavailable or permission denied; call will be listen only");
    return granted !== false;
  }, function () {
    return true;
  });
}

function _voiceNextPaint() {
  return new Promise(function (resolve) {
    CV.clock.frame(function () {
      resolve();
    });
  });
}

function _voiceStartCall(hash) {
  var state = lxstVoiceState;
  if (!state.available || typeof hash !== "string" || !hash) return Promise.resolve(false);
  var token = ++_voiceDialToken;
  _voiceResetControls(state);
  state.lastDialHash = hash;
  state.active = { link_id: null, remote_identity: null, remote_lxmf_destination: hash, requested_hash: hash, role: "outgoing", status: "calling" };
  state.incoming = null;
  state.lastError = "";
  _voiceClearAudio(state);
  renderVoiceUi();
  var stale = function () {
    return token !== _voiceDialToken || !voiceCallMatches(lxstVoiceState, hash).active;
  };
  return _voiceNextPaint()
    .then(_voicePrepareAudio)
    .then(function () {
      if (stale()) return false;
      return CV.invoke("voice_call", { args: { hash: hash } }).then(function (answer) {
        if (stale()) return false;
        if (answer && typeof answer === "object" && _voiceHex(answer.requested_hash)) lxstVoiceState.lastDialHash = answer.requested_hash;
        renderVoiceUi();
        return true;
      });
    })
    .catch(function (error) {
      if (stale()) return false;
      lxstVoiceState.lastDialHash = null;
      lxstVoiceState.active = null;
      lxstVoiceState.incoming = null;
      _voiceClearAudio(lxstVoiceState);
      _voiceToast(_voiceErrorText(error, "Could not start call"));
      renderVoiceUi();
      return false;
    });
}

function _voiceAnswer() {
  _voiceStopRing();
  return _voicePrepareAudio()
    .then(function () {
      _voiceResetControls(lxstVoiceState);
      lxstVoiceState.answerAskedAtMs = _voiceNow();
      return CV.invoke("voice_answer");
    })
    .then(function () {
      lxstVoiceState.incoming = null;
      renderVoiceUi();
    }, function (error) {
      _voiceToast(_voiceErrorText(error, "Could not answer call"));
      renderVoiceUi();
    });
}

function _voiceReject() {
  _voiceStopRing();
  _voiceAbandonDial();
  return CV.invoke("voice_reject")
    .catch(function (error) {
      _voiceLog("[lxst] reject failed:", error);
    })
    .then(function () {
      lxstVoiceState.incoming = null;
      renderVoiceUi();
    });
}

// The backend has no call to end: the other side hung up first, and the call is over as asked.
function _voiceCallAlreadyOver(error) {
  var texts = error && typeof error === "object" ? [error.detail, error.message] : [error];
  return texts.some(_voiceNoCall);
}

function _voiceHangup() {
  _voiceStopRing();
  _voiceAbandonDial();
  lxstVoiceState.hangingUp = true;
  if (lxstVoiceState.active && lxstVoiceState.active.link_id) lxstVoiceState.hungUpLinkId = lxstVoiceState.active.link_id;
  return CV.invoke("voice_hangup")
    .catch(function (error) {
      if (_voiceCallAlreadyOver(error)) return _voiceLog("[lxst] hang-up after the call had ended:", error);
      _voiceToast(_voiceErrorText(error, "Could not hang up call"));
    })
    .then(function () {
      voiceClearCall(lxstVoiceState);
      lxstVoiceState.hangingUp = false;
      renderVoiceUi();
    });
}

function _voiceToggleMute() {
  var state = lxstVoiceState;
  if (!_voiceEstablished(state) || !state.audioMicrophone) return Promise.resolve();
  var previous = state.microphoneMuted;
  state.microphoneMuted = !previous;
  renderVoiceUi();
  return CV.invoke("voice_set_microphone_muted", { args: { muted: state.microphoneMuted } }).then(function (answer) {
    if (answer && typeof answer === "object" && typeof answer.microphone_muted === "boolean") state.microphoneMuted = answer.microphone_muted;
    renderVoiceUi();
  }, function (error) {
    state.microphoneMuted = previous;
    _voiceToast(_voiceErrorText(error, "Could not update microphone mute"));
    renderVoiceUi();
  });
}

// The ringtone gave up on an unanswered outgoing call: hang up once.
function _voiceOnOutgoingTimeout() {
  var active = lxstVoiceState.active;
  if (_voiceRingtoneTimeoutInFlight || !active || active.role !== "outgoing" || active.status === "established") return;
  _voiceRingtoneTimeoutInFlight = true;
  _voiceSuppressNoAnswerCueUntil = _voiceNow() + VOICE_CUE_SUPPRESS_MS;
  // A peer that never answered the link (offline, unreachable) was never rung: the call could
  // not be connected, and the user is told so rather than left with a strip that vanishes.
  var unreached = active.status === "calling";
  CV.invoke("voice_hangup")
    .catch(function (error) {
      _voiceLog("[lxst] outgoing ringtone timeout hangup failed:", error);
    })
    .then(function () {
      _voiceRingtoneTimeoutInFlight = false;
      if (_voiceEstablished(lxstVoiceState)) return renderVoiceUi();
      if (unreached) return _voiceOnUpdate({ type: "outgoing_failed" });
      voiceClearCall(lxstVoiceState);
      renderVoiceUi();
    });
}

// The call state's values before an update, in one reused object: audio reports come often.
var _VOICE_STATE_KEYS = Object.keys(voiceNewState());
var _voiceBefore = {};

// Whether the state still holds the remembered values (call records by identity: every update
// that touches a call makes a new record).
function _voiceUnchanged(state) {
  for (var i = 0; i < _VOICE_STATE_KEYS.length; i++) {
    if (_voiceBefore[_VOICE_STATE_KEYS[i]] !== state[_VOICE_STATE_KEYS[i]]) return false;
  }
  return true;
}

var _voiceUpdateOptions = { nowMs: 0, cueSuppressedUntil: -Infinity };

function _voiceOnUpdate(payload) {
  var state = lxstVoiceState;
  if (voiceAudioRepeats(state, payload)) return;
  for (var i = 0; i < _VOICE_STATE_KEYS.length; i++) _voiceBefore[_VOICE_STATE_KEYS[i]] = state[_VOICE_STATE_KEYS[i]];
  _voiceUpdateOptions.nowMs = _voiceNow();
  _voiceUpdateOptions.cueSuppressedUntil = _voiceSuppressNoAnswerCueUntil;
  var effects = voiceApplyUpdate(state, payload, _voiceUpdateOptions);
  if (effects.log) _voiceLog("[lxst] audio warnings:", effects.log);
  if (effects.toast) _voiceToast(effects.toast);
  // Audio reports repeat often with nothing new: the surfaces stay as they are.
  if (!effects.playCue && _voiceUnchanged(state)) return;
  renderVoiceUi();
  if (effects.playCue && CV.ringtones) CV.ringtones.playTimeoutCue();
}

function _voiceOnIncoming(payload) {
  var fields = payload && typeof payload === "object" ? payload : {};
  _voiceOnUpdate({ type: "incoming", link_id: fields.link_id, remote_identity: fields.remote_identity, remote_lxmf_destination: fields.remote_lxmf_destination });
}

function _voiceRunAction(action, hash) {
  if (action === "answer") return _voiceAnswer();
  if (action === "hangup") return _voiceHangup();
  return _voiceStartCall(hash);
}

// ---- Voice call surfaces ----

var _VOICE_ICONS = {
  phone: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2"/></svg>',
  hangup: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 14c5-5 13-5 18 0l-2 3-4-1v-3a9 9 0 0 0-6 0v3l-4 1z"/></svg>',
  mic: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/></svg>',
  speaker: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><path d="M4 9h4l5-4v14l-5-4H4z"/><path d="M16 9a4 4 0 0 1 0 6"/></svg>',
};

// The peer of a call as the surfaces show it.
function _voicePeer(call) {
  var state = lxstVoiceState;
  var lookup = voiceLookupHash(state, call);
  var address = lookup || (call && call.remote_identity) || "";
  var info = lookup ? _conversationNameInfo(lookup, null, undefined) : null;
  var named = info && !info.isHash && info.name !== "Unknown";
  return { name: named ? info.name : "Unknown caller", address: address, named: named };
}

function _voiceButton(className, label, title, icon) {
  var button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.title = title;
  button.setAttribute("aria-label", title);
  if (icon) button.innerHTML = icon;
  if (label) {
    var span = document.createElement("span");
    span.textContent = label;
    button.appendChild(span);
  }
  return button;
}

// Where a call shows, one place at a time: a ringing call in its sheet only; a placed call in
// the strip above the conversation pane while Messages shows that pane (the floating bar would
// push the conversation list down there), else in the floating bar.
function voiceSurfaceFor(state, facts) {
  if (!state.active) return state.incoming ? "sheet" : null;
  return facts.chatShown ? "strip" : "global";
}

// The call's one status line: "Calling", "In call - 0:01", with an audio problem after it.
function voiceStatusText(state, nowMs) {
  if (!state.active) return "Incoming call";
  var established = _voiceEstablished(state);
  var elapsed = established && state.establishedAtMs !== null ? voiceElapsedLabel(state.establishedAtMs, nowMs) : "";
  var issue = voiceAudioIssueLabel(state);
  return voiceStatusLabel(state.active.status) + (elapsed ? " - " + elapsed : "") + (issue ? " - " + issue : "");
}

function _voiceSurfaceHere() {
  var strip = document.getElementById("lxst-call-strip");
  var pane = strip && strip.parentElement;
  var chatShown = !!pane && typeof isViewActive === "function" && isViewActive("message") && pane.getClientRects().length > 0;
  return voiceSurfaceFor(lxstVoiceState, { chatShown: chatShown });
}

// What a surface shows, as one value: equal values leave the surface untouched.
function _voiceSurfaceModel(kind, nowMs) {
  var state = lxstVoiceState;
  var call = state.active || state.incoming;
  if (!call || _voiceSurfaceHere() !== kind) return null;
  var established = _voiceEstablished(state);
  var peer = _voicePeer(call);
  var status = voiceStatusText(state, nowMs);
  return {
    className: !state.active ? "is-incoming" : established ? "is-active" : "is-connecting",
    name: peer.name,
    avatar: peer.address,
    status: status,
    incoming: !state.active,
    active: !!state.active,
    controls: established,
    microphone: state.audioMicrophone,
    muted: state.microphoneMuted,
  };
}

function _voiceRenderSurface(element, kind, nowMs) {
  if (!element) return;
  var model = _voiceSurfaceModel(kind, nowMs);
  var key = model ? JSON.stringify(model) : "";
  if (element.__voiceKey === key) return;
  element.__voiceKey = key;
  var prefix = kind === "strip" ? "lxst-call-strip" : "lxst-call-global";
  element.classList.remove("is-incoming", "is-active", "is-connecting");
  element.hidden = !model;
  if (kind === "global") document.body.classList.toggle("has-call-bar", !!model);
  element.textContent = "";
  if (!model) return;
  element.classList.add(model.className);
  var indicator = _sheetText("span", "lxst-call-strip-indicator", "");
  indicator.innerHTML = _avatarHtml(model.avatar, kind === "strip" ? 42 : 48);
  element.appendChild(indicator);
  var text = _sheetText("div", prefix + "-text", "");
  var title = _sheetText("div", prefix + "-title", model.name);
  title.title = model.name;
  text.appendChild(title);
  text.appendChild(_sheetText("div", prefix + "-status", model.status));
  element.appendChild(text);
  if (model.controls) {
    var controls = _sheetText("div", prefix + "-controls", "");
    var muteTitle = !model.microphone ? "Microphone unavailable" : model.muted ? "Unmute microphone" : "Mute microphone";
    var mute = _voiceButton((kind === "strip" ? "lxst-call-mute-btn" : "lxst-call-global-mute-btn") + " lxst-call-mute", "", muteTitle, _VOICE_ICONS.mic);
    mute.disabled = !model.microphone;
    mute.classList.toggle("is-muted", model.muted);
    mute.setAttribute("aria-pressed", model.muted ? "true" : "false");
    controls.appendChild(mute);
    var speaker = _voiceButton("lxst-call-speaker-btn", "", "Loudspeaker", _VOICE_ICONS.speaker);
    speaker.hidden = true;
    speaker.disabled = true;
    controls.appendChild(speaker);
    element.appendChild(controls);
  }
  var actions = _sheetText("div", prefix + "-actions", "");
  if (model.incoming) {
    actions.appendChild(_voiceButton("nr-btn lxst-call-reject-btn", "Reject", "Reject call", ""));
    actions.appendChild(_voiceButton("nr-btn nr-btn-primary lxst-call-answer-btn", "Answer", "Answer call", _VOICE_ICONS.phone));
  }
  if (model.active) actions.appendChild(_voiceButton("danger-btn lxst-call-hangup-btn", "Hang up", "Hang up", _VOICE_ICONS.hangup));
  element.appendChild(actions);
}

// A click on a surface: its buttons, or the free area close around Hang up.
function _voiceOnSurfaceClick(event) {
  var surface = event.currentTarget;
  var button = event.target && event.target.closest ? event.target.closest("button") : null;
  if (button && surface.contains(button)) {
    if (button.disabled) return;
    if (button.classList.contains("lxst-call-answer-btn")) _voiceAnswer();
    else if (button.classList.contains("lxst-call-reject-btn")) _voiceReject();
    else if (button.classList.contains("lxst-call-hangup-btn")) _voiceHangup();
    else if (button.classList.contains("lxst-call-mute")) _voiceToggleMute();
    return;
  }
  var hangup = surface.querySelector(".lxst-call-hangup-btn");
  if (!hangup) return;
  var box = hangup.getBoundingClientRect();
  var area = surface.getBoundingClientRect();
  var top = Math.max(area.top, box.top - VOICE_HANGUP_SLOP_PX);
  var bottom = Math.min(area.bottom, box.bottom + VOICE_HANGUP_SLOP_PX);
  if (event.clientX >= box.left - VOICE_HANGUP_SLOP_PX && event.clientX <= box.right + VOICE_HANGUP_SLOP_PX && event.clientY >= top && event.clientY <= bottom) _voiceHangup();
}

function _voiceWireSurface(element) {
  if (!element || element.__voiceWired) return;
  element.__voiceWired = true;
  element.addEventListener("click", _voiceOnSurfaceClick);
}

function _voiceRenderHeaderButton() {
  var button = document.getElementById("lxst-call-btn");
  if (!button) return;
  var state = lxstVoiceState;
  var hash = lxmfActiveContact;
  var primary = state.available && hash ? voicePrimaryAction(state, hash) : null;
  var show = !!primary && !primary.match.active && !primary.match.incoming;
  button.hidden = !show;
  if (!show) return;
  // The header gives way only to another active call; a call ringing elsewhere leaves it usable.
  var busy = !!state.active && !primary.match.active;
  button.disabled = busy;
  var title = busy ? "Call in progress" : primary.label;
  button.title = title;
  button.setAttribute("aria-label", title);
  button.querySelector(".lxst-call-btn-label").textContent = title;
  button.classList.toggle("is-active", primary.match.active && _voiceEstablished(state));
  button.classList.toggle("is-connecting", primary.match.active && !_voiceEstablished(state));
  button.classList.toggle("is-hangup", primary.action === "hangup");
}

function _voiceCloseIncomingSheet() {
  ["lxst-incoming-call-sheet", "lxst-incoming-call-overlay"].forEach(function (id) {
    var old = document.getElementById(id);
    if (old) old.remove();
  });
}

function _voiceRenderIncomingSheet() {
  var call = lxstVoiceState.incoming;
  if (!call) {
    _voiceCloseIncomingSheet();
    return;
  }
  var peer = _voicePeer(call);
  var key = peer.name + "|" + peer.address;
  var sheet = document.getElementById("lxst-incoming-call-sheet");
  if (sheet && sheet.__voiceKey === key) return;
  if (!sheet) {
    var overlay = document.createElement("div");
    overlay.id = "lxst-incoming-call-overlay";
    overlay.className = "bottom-sheet-overlay lxst-incoming-call-overlay open active";
    sheet = document.createElement("div");
    sheet.id = "lxst-incoming-call-sheet";
    sheet.className = "bottom-sheet lxst-incoming-call-sheet open active";
    sheet.setAttribute("role", "dialog");
    sheet.setAttribute("aria-modal", "true");
    sheet.setAttribute("aria-labelledby", "lxst-incoming-call-title");
    sheet.tabIndex = -1;
    sheet.addEventListener("click", function (event) {
      var button = event.target && event.target.closest ? event.target.closest("button") : null;
      if (!button) return;
      if (button.classList.contains("lxst-incoming-answer-btn")) _voiceAnswer();
      else if (button.classList.contains("lxst-incoming-reject-btn")) _voiceReject();
    });
    sheet.addEventListener("keydown", function (event) {
      if (event.key === "Escape") {
        event.preventDefault();
        _voiceReject();
      }
    });
    document.body.appendChild(overlay);
    document.body.appendChild(sheet);
    if (typeof sheet.focus === "function") sheet.focus();
  }
  sheet.__voiceKey = key;
  sheet.textContent = "";
  var title = _sheetText("div", "lxst-incoming-call-title", "Incoming call");
  title.id = "lxst-incoming-call-title";
  var avatar = _sheetText("div", "lxst-incoming-call-avatar", "");
  avatar.innerHTML = _avatarHtml(peer.address, 44);
  var name = _sheetText("div", "lxst-incoming-call-name", peer.name);
  name.title = peer.name;
  // The name says who calls; the address, shortened as everywhere else, only tells two apart.
  var address = _sheetText("div", "lxst-incoming-call-address mono", peer.address ? shortHash(peer.address, 8, 4) : "");
  address.title = peer.address;
  var buttons = _sheetText("div", "lxst-incoming-call-actions", "");
  buttons.appendChild(_voiceButton("nr-btn lxst-incoming-reject-btn", "Reject", "Reject call", ""));
  buttons.appendChild(_voiceButton("nr-btn nr-btn-primary lxst-incoming-answer-btn", "Answer", "Answer call", _VOICE_ICONS.phone));
  [title, avatar, name, address, buttons].forEach(function (part) {
    sheet.appendChild(part);
  });
}

function _voiceScheduleElapsed() {
  var established = _voiceEstablished(lxstVoiceState);
  if (established && _voiceElapsedTimer === null) {
    _voiceElapsedTimer = CV.clock.setTimeout(function tick() {
      _voiceElapsedTimer = null;
      renderVoiceUi();
    }, 1000);
  } else if (!established && _voiceElapsedTimer !== null) {
    CV.clock.clearTimeout(_voiceElapsedTimer);
    _voiceElapsedTimer = null;
  }
}

// Refreshes every call surface and keeps the ring in step with the state.
function renderVoiceUi() {
  voiceTrackEstablished(lxstVoiceState, _voiceNow());
  if (typeof document !== "undefined") {
    var now = _voiceNow();
    _voiceRenderHeaderButton();
    _voiceRenderSurface(document.getElementById("lxst-call-strip"), "strip", now);
    _voiceRenderSurface(document.getElementById("lxst-call-global"), "global", now);
    _voiceRenderIncomingSheet();
    _voiceRenderSheetButtons();
  }
  _voiceScheduleElapsed();
  if (CV.ringtones) CV.ringtones.sync(lxstVoiceState);
}

function _voiceSheetButtonState(hash) {
  var state = lxstVoiceState;
  var primary = voicePrimaryAction(state, hash);
  var danger = primary.match.active;
  return {
    label: primary.busy ? "Call in Progress" : primary.label,
    disabled: primary.busy,
    className: danger ? "danger-btn entity-action-btn entity-action-call is-hangup" : "nr-btn nr-btn-primary entity-action-btn entity-action-call",
  };
}

// The call button of a contact or peer sheet; empty while voice is unavailable.
function voiceActionButtonHtml(id, hash) {
  if (!lxstVoiceState.available || typeof hash !== "string" || !hash) return "";
  var look = _voiceSheetButtonState(hash);
  return '<button type="button" id="' + escapeHtml(id) + '" class="' + look.className + ' lxst-sheet-call-btn" data-voice-hash="' + escapeHtml(hash) +
    '" title="' + escapeHtml(look.label) + '"' + (look.disabled ? " disabled" : "") + "><span>" + escapeHtml(look.label) + "</span></button>";
}

// The sheet buttons follow the call state while their sheet is open.
function _voiceRenderSheetButtons() {
  document.querySelectorAll(".lxst-sheet-call-btn").forEach(function (button) {
    var look = _voiceSheetButtonState(button.getAttribute("data-voice-hash"));
    button.className = look.className + " lxst-sheet-call-btn";
    button.disabled = look.disabled;
    button.title = look.label;
    button.firstChild.textContent = look.label;
  });
}

function _voiceWireButton(button, beforeAction) {
  if (!button || button.__voiceWired) return;
  button.__voiceWired = true;
  // In the touch layout a press on the call button must not turn into a tab swipe.
  button.addEventListener("pointerdown", function () {
    if (typeof CV.blockMobileNavigation === "function") CV.blockMobileNavigation(280);
  });
  button.addEventListener("click", function () {
    if (button.disabled) return;
    var hash = button.getAttribute("data-voice-hash");
    var primary = voicePrimaryAction(lxstVoiceState, hash);
    if (primary.busy) return;
    if (typeof beforeAction === "function") beforeAction();
    _voiceRunAction(primary.action, hash);
  });
}

// The conversation menu's call item: null while voice is unavailable.
function conversationCallAction(hash) {
  if (!lxstVoiceState.available || typeof hash !== "string" || !hash) return null;
  var primary = voicePrimaryAction(lxstVoiceState, hash);
  if (primary.busy) return { label: "Call in Progress", disabled: true };
  return { label: primary.label, danger: !!primary.match.active, onSelect: function () { _voiceRunAction(primary.action, hash); } };
}

function wireVoiceActionButton(id, beforeAction) {
  _voiceWireButton(document.getElementById(id), beforeAction);
}

// The contact sheet's call button as an element (null while voice is unavailable).
function contactCallButton(hash) {
  var html = voiceActionButtonHtml("cd-call-btn", hash);
  if (!html) return null;
  var holder = document.createElement("div");
  holder.innerHTML = html;
  var button = holder.firstChild;
  _voiceWireButton(button, closeContactDetailSheet);
  return button;
}

function _voiceLoadStatus() {
  return CV.invoke("voice_status").then(function (answer) {
    var status = answer && typeof answer === "object" ? answer : {};
    lxstVoiceState.available = true;
    lxstVoiceState.running = status.running === true;
    if (typeof status.microphone_muted === "boolean") lxstVoiceState.microphoneMuted = status.microphone_muted;
    renderVoiceUi();
  }, function () {
    lxstVoiceState.available = false;
    renderVoiceUi();
  });
}

function _voiceInit() {
  _voiceWireSurface(document.getElementById("lxst-call-global"));
  _voiceWireSurface(document.getElementById("lxst-call-strip"));
  var header = document.getElementById("lxst-call-btn");
  if (header && !header.__voiceWired) {
    header.__voiceWired = true;
    header.addEventListener("click", function () {
      if (header.disabled || !lxmfActiveContact) return;
      _voiceRunAction(voicePrimaryAction(lxstVoiceState, lxmfActiveContact).action, lxmfActiveContact);
    });
  }
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var picker = document.getElementById("fab-contact-picker-sheet");
    if (picker) {
      picker.addEventListener("click", function (event) {
        var row = event.target && event.target.closest ? event.target.closest(".fab-picker-row") : null;
        if (!row) return;
        _closeContactPicker();
        openConversationWith(row.getAttribute("data-hash"));
      });
    }
    var overlay = document.getElementById("fab-contact-picker-sheet-overlay");
    if (overlay) overlay.addEventListener("click", _closeContactPicker);
    var dashboard = document.getElementById("view-dashboard");
    if (dashboard) {
      dashboard.addEventListener("click", function (event) {
        var row = event.target && event.target.closest ? event.target.closest("#dashboard-recent-messages .conv-row") : null;
        if (!row) return;
        _ensureMessageView();
        var hash = row.getAttribute("data-hash");
        _switchConversation(hash);
        if (typeof switchView === "function") switchView("message");
        _loadConversation(hash);
        loadConversations();
      });
    }

    if (typeof PeersCache !== "undefined" && PeersCache) PeersCache.subscribe(_refreshConversationNames);

    var HANDLERS = {
      conversations_update: function (payload) {
        if (!Array.isArray(payload)) return;
        _conversationsPushCount++;
        lxmfConversations = payload;
        _conversationsFirstLoadDone = true;
        _conversationsLoadFailed = false;
        _renderConversationsFromCache(payload);
        if (typeof currentView !== "undefined" && currentView === "dashboard") _renderDashboardRows(payload);
      },
      unread_total: _onUnreadTotal,
      conversation_hidden: function (payload) { _onConversationGone(payload, false); },
      conversation_deleted: function (payload) { _onConversationGone(payload, true); },
      lxmf_message: _onLxmfMessage,
      lxmf_step: _onLxmfStep,
      lxmf_delivery_progress: _onLxmfDeliveryProgress,
      reaction_update: _onReactionUpdate,
      lxmf_identity: _onLxmfIdentity,
      contacts_update: _onContactsUpdate,
      contact_added: _onContactAdded,
      contact_blocked: _onContactBlocked,
      contact_unblocked: _onContactUnblocked,
    };
    Object.keys(HANDLERS).forEach(function (name) {
      CV.listen(name, HANDLERS[name]);
    });

    CV.listen("voice_call_update", _voiceOnUpdate);
    CV.listen("voice_incoming_call", _voiceOnIncoming);
    if (typeof PeersCache !== "undefined" && PeersCache) PeersCache.subscribe(renderVoiceUi);
    if (CV.ringtones) CV.ringtones.setHandlers({ onOutgoingTimeout: _voiceOnOutgoingTimeout });
    var resyncRing = function () {
      if (CV.ringtones && !document.hidden) CV.ringtones.sync(lxstVoiceState);
    };
    document.addEventListener("cv-audio-playback-ready", resyncRing);
    document.addEventListener("visibilitychange", resyncRing);
    document.addEventListener("visibilitychange", markOpenConversationSeen);
    window.refreshCallControls = renderVoiceUi;
    window.renderVoiceUi = renderVoiceUi;
    window.voiceActionButtonHtml = voiceActionButtonHtml;
    window.wireVoiceActionButton = wireVoiceActionButton;
    window.conversationCallAction = conversationCallAction;
    window.contactCallButton = contactCallButton;
    _voiceInit();
    _voiceLoadStatus();

    window.renderConversation = renderConversation;
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", _ensureMessageView, { once: true });
    else _ensureMessageView();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    CV_LINK_TLDS: CV_LINK_TLDS,
    linkifyMessageText: linkifyMessageText,
    stripTrailingFileNote: stripTrailingFileNote,
    messageDateLabel: messageDateLabel,
    messageGroupPositions: messageGroupPositions,
    mergeConversationMessages: mergeConversationMessages,
    messageProgressPercent: messageProgressPercent,
    messageStateInfo: messageStateInfo,
    conversationPreviewForMessage: conversationPreviewForMessage,
    reactionGroups: reactionGroups,
    _messageCanCancelSend: _messageCanCancelSend,
    mergeLxmfLimits: mergeLxmfLimits,
    utf8Size: utf8Size,
    composerCounterClass: composerCounterClass,
    attachmentSizeRule: attachmentSizeRule,
    pasteFileName: pasteFileName,
    sanitizedImageMime: sanitizedImageMime,
    sanitizedImageName: sanitizedImageName,
    generateMsgId: generateMsgId,
    toggledReactions: toggledReactions,
    placeMessageMenu: placeMessageMenu,
    imageFileName: imageFileName,
    normalizeContactRecord: normalizeContactRecord,
    normalizeContactList: normalizeContactList,
    contactSectionLetter: contactSectionLetter,
    sortContacts: sortContacts,
    filterContacts: filterContacts,
    interfaceClassLabel: interfaceClassLabel,
    voiceNewState: voiceNewState,
    voiceStatusLabel: voiceStatusLabel,
    voiceStatusText: voiceStatusText,
    voiceSurfaceFor: voiceSurfaceFor,
    voiceElapsedLabel: voiceElapsedLabel,
    voiceAudioIssueLabel: voiceAudioIssueLabel,
    voiceLookupHash: voiceLookupHash,
    voiceCallMatches: voiceCallMatches,
    voicePrimaryAction: voicePrimaryAction,
    voiceApplyUpdate: voiceApplyUpdate,
    voiceAudioRepeats: voiceAudioRepeats,
    voiceClearCall: voiceClearCall,
    voiceTrackEstablished: voiceTrackEstablished,
    voiceDial: _voiceStartCall,
    voiceHangup: _voiceHangup,
    voiceReject: _voiceReject,
    voiceAnswer: _voiceAnswer,
    voiceToggleMute: _voiceToggleMute,
    voiceOnUpdate: _voiceOnUpdate,
    voiceOnOutgoingTimeout: _voiceOnOutgoingTimeout,
    voiceState: function () {
      return lxstVoiceState;
    },
  };
}
