// The Peers view: the peers cache as a grouped, searchable, sortable list that keeps only the
// rows in sight in the document, with a detail panel. Peer text is escaped everywhere.
"use strict";

var PEERS_WINDOW_MARGIN = 10;
var PEERS_AUTO_REFRESH_MS = 5000;

// Cumulative offsets of items of the given heights (one more than the items: the last is the
// total).
function peersOffsets(heights) {
  var offsets = new Array(heights.length + 1);
  offsets[0] = 0;
  for (var i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The window of items to draw around a scroll position: from the first item whose bottom is
// below the top, minus the margin, to the last item starting above the bottom, plus the margin.
// `offsets` may be given when the caller keeps them between scrolls.
function peersWindow(heights, scrollTop, viewport, margin, offsets) {
  if (!offsets) offsets = peersOffsets(heights);
  var count = offsets.length - 1;
  var total = offsets[count];
  var view = viewport < 50 ? Math.max(total, 500) : viewport;
  var lo = 0;
  var hi = count;
  while (lo < hi) {
    var mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > scrollTop) hi = mid;
    else lo = mid + 1;
  }
  var first = lo;
  var last = first;
  while (last < count && offsets[last] < scrollTop + view) last++;
  var start = Math.max(0, first - margin);
  var end = Math.min(count, last + margin);
  return { start: start, end: end, top: offsets[start], bottom: total - offsets[end], total: total };
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var CV = (window.CV = window.CV || {});
    var state = {
      sort: "last_seen",
      search: "",
      collapsed: { online_star: true, offline: true },
      selected: null,
      generation: 0,
      lastKey: null,
      stale: true,
      contacts: null,
      built: false,
      items: [],
      heights: [],
      offsets: [0],
      markup: [],
      markupNarrow: false,
      markupSelected: null,
      frame: null,
      frameFull: false,
      frameScroll: false,
      refreshTimer: null,
    };
    window._peersViewState = state;

    function call(name) {
      var fn = window[name];
      if (typeof fn !== "function") return undefined;
      return fn.apply(null, Array.prototype.slice.call(arguments, 1));
    }

    function byId(id) {
      return document.getElementById(id);
    }

    function narrow() {
      return window.innerWidth <= CV.config.MOBILE_BREAKPOINT;
    }

    function active() {
      return isViewActive("peers");
    }

    function visible() {
      return document.visibilityState !== "hidden";
    }

    function peers() {
      return typeof PeersCache !== "undefined" && PeersCache ? PeersCache : null;
    }

    function avatar(hash, size) {
      var html = call("identityAvatarImage", hash, size);
      return typeof html === "string" ? html : "";
    }

    function isHashName(peer) {
      return !peer.display_name || peer.display_name === peer.hash;
    }

    function build() {
      var view = byId("view-peers");
      if (!view) return false;
      view.innerHTML =
        '<div class="peers-layout">' +
        '<div class="peers-list-pane">' +
        '<div class="peers-toolbar">' +
        '<input type="search" class="search-input" id="peers-search" placeholder="Search peers" aria-label="Search peers">' +
        '<button type="button" class="nr-btn" id="peers-sort-btn" aria-haspopup="menu" title="Sort">Sort</button>' +
        '<div class="peers-sort-menu" id="peers-sort-menu" role="menu" hidden>' +
        '<button type="button" role="menuitem" data-sort="name">Alphabetical</button>' +
        '<button type="button" role="menuitem" data-sort="hops">Hops</button>' +
        '<button type="button" role="menuitem" data-sort="last_seen">Last Seen</button>' +
        "</div></div>" +
        '<div class="peers-scroll" id="peers-scroll"><div class="peers-list" id="peers-list"></div></div>' +
        "</div>" +
        '<aside class="peers-detail" id="peers-detail"><div class="peers-detail-empty">Select a peer to view details</div></aside>' +
        "</div>";
      return true;
    }

    // ---- The list ----

    function dirtyKey() {
      return [state.search, state.sort, JSON.stringify(state.collapsed), state.selected || "", state.generation].join("|");
    }

    function itemHeight(item, isNarrow) {
      if (item.type === "header") return isNarrow ? 58 : 36;
      var status = corvantaProfileStatusText(item.peer);
      if (isNarrow) return status ? 68 : 58;
      return status ? 48 : 36;
    }

    function rowHtml(item, isNarrow) {
      if (item.type === "header") {
        var open = !state.collapsed[item.group];
        return (
          '<div class="peers-group-header" data-group="' + escapeHtml(item.group) + '" role="button" tabindex="0" aria-expanded="' + open + '">' +
          '<span class="peers-chevron">' + (open ? "\u25BC" : "\u25B6") + "</span>" +
          '<span class="peers-group-label">' + escapeHtml(item.label) + "</span>" +
          '<span class="peers-group-count">(' + item.count + ")</span></div>"
        );
      }
      var peer = item.peer;
      var status = corvantaProfileStatusText(peer);
      var badge = peer.iface_is_live && peer.iface
        ? '<span class="peers-iface-badge" title="' + escapeHtml("Live via " + peer.iface) + '">' + escapeHtml(shortInterfaceLabel(peer.iface)) + "</span>"
        : "";
      return (
        '<div class="conn-row peers-row' + (status ? " has-status" : "") + (peer.hash === state.selected ? " selected" : "") + '" data-hash="' + escapeHtml(peer.hash) + '" role="button" tabindex="0">' +
        '<span class="status-dot status-' + escapeHtml(peer.status) + '"></span>' +
        '<span class="peers-avatar">' + avatar(peer.hash, isNarrow ? 44 : 28) + "</span>" +
        '<span class="peers-row-main"><span class="peers-row-name' + (isHashName(peer) ? " is-hash" : "") + '">' +
        corvantaDisplayNameHtml(peerNameText(peer), peer) + "</span>" +
        (status ? '<span class="peers-row-status">' + escapeHtml(status) + "</span>" : "") +
        "</span>" + badge + "</div>"
      );
    }

    // The rows drawn last, by their markup: a row whose markup did not change keeps its element
    // (and its decoded picture) across scrolls and statistics updates.
    var drawn = new Map();
    var template = document.createElement("template");

    function rowElement(html) {
      var kept = drawn.get(html);
      if (kept) {
        drawn.delete(html);
        return kept;
      }
      template.innerHTML = html;
      return template.content.firstElementChild;
    }

    function drawWindow() {
      var list = byId("peers-list");
      var scroller = byId("peers-scroll");
      if (!list || !scroller) return;
      if (!state.items.length) return;
      var isNarrow = narrow();
      // A row's markup is made once per full render: scrolling only moves the window.
      if (state.markupNarrow !== isNarrow || state.markupSelected !== state.selected) {
        state.markup = [];
        state.markupNarrow = isNarrow;
        state.markupSelected = state.selected;
      }
      var win = peersWindow(state.heights, scroller.scrollTop, scroller.clientHeight, PEERS_WINDOW_MARGIN, state.offsets);
      var top = list.querySelector(":scope > .peers-spacer-top");
      var rows = list.querySelector(":scope > .peers-rows");
      var bottom = list.querySelector(":scope > .peers-spacer-bottom");
      if (!top || !rows || !bottom) {
        top = document.createElement("div");
        top.className = "peers-spacer peers-spacer-top";
        rows = document.createElement("div");
        rows.className = "peers-rows";
        bottom = document.createElement("div");
        bottom.className = "peers-spacer peers-spacer-bottom";
        list.replaceChildren(top, rows, bottom);
        drawn = new Map();
      }
      var next = new Map();
      var nodes = [];
      for (var i = win.start; i < win.end; i++) {
        var html = state.markup[i];
        if (html === undefined) html = state.markup[i] = rowHtml(state.items[i], isNarrow);
        var node = next.has(html) ? null : rowElement(html);
        if (!node) {
          template.innerHTML = html;
          node = template.content.firstElementChild;
        } else {
          next.set(html, node);
        }
        nodes.push(node);
      }
      drawn = next;
      top.style.height = win.top + "px";
      bottom.style.height = win.bottom + "px";
      // Only the rows that enter or leave the window touch the document.
      var keep = new Set(nodes);
      Array.prototype.slice.call(rows.children).forEach(function (child) {
        if (!keep.has(child)) child.remove();
      });
      var cursor = rows.firstElementChild;
      nodes.forEach(function (node) {
        if (node === cursor) cursor = cursor.nextElementSibling;
        else rows.insertBefore(node, cursor);
      });
    }

    function empty(title, hint) {
      var list = byId("peers-list");
      state.items = [];
      state.heights = [];
      state.offsets = [0];
      state.markup = [];
      if (!list) return;
      list.innerHTML = '<div class="peers-empty"><div class="peers-empty-title">' + escapeHtml(title) + "</div>" +
        (hint ? '<div class="peers-empty-hint">' + escapeHtml(hint) + "</div>" : "") + "</div>";
    }

    // True when it drew. A full draw redraws the open detail from the same rows, so that the two
    // never show different routes, whichever change or view switch brought the draw.
    function renderPeersList(scrollOnly) {
      var drew = drawList(scrollOnly);
      if (drew && !scrollOnly && state.selected) renderPeersDetailPanel(state.selected);
      return drew;
    }

    function drawList(scrollOnly) {
      if (!state.built) return false;
      if (scrollOnly) {
        drawWindow();
        return true;
      }
      var key = dirtyKey();
      if (key === state.lastKey) return false;
      state.lastKey = key;
      state.stale = false;
      var cache = peers();
      var rows = cache ? cache.enriched() : [];
      if (!rows.length) {
        empty("No peers yet", "Connect to a network to discover peers");
        return true;
      }
      var sorted = sortPeers(filterPeers(rows, state.search), state.sort);
      if (!sorted.length) {
        empty("No peers match your filter");
        return true;
      }
      state.items = CV.buildPeerGroupItems(sorted, state.collapsed, hasRealDisplayName);
      var isNarrow = narrow();
      state.heights = state.items.map(function (item) {
        return itemHeight(item, isNarrow);
      });
      state.offsets = peersOffsets(state.heights);
      state.markup = [];
      state.markupNarrow = isNarrow;
      state.markupSelected = state.selected;
      drawWindow();
      return true;
    }

    // At most one render per animation frame; a full request wins over a scroll-only one, and a
    // full one that finds nothing changed still follows the scroll.
    function scheduleRenderPeersList(scrollOnly) {
      if (scrollOnly) state.frameScroll = true;
      else state.frameFull = true;
      if (state.frame !== null) return;
      state.frame = CV.clock.frame(function () {
        state.frame = null;
        var full = state.frameFull;
        var scroll = state.frameScroll;
        state.frameFull = false;
        state.frameScroll = false;
        if (full && renderPeersList(false)) return;
        if (scroll) renderPeersList(true);
      });
    }

    function forceRender() {
      state.lastKey = null;
      renderPeersList(false);
    }

    // ---- The detail panel ----

    function findPeer(hash) {
      var cache = peers();
      var rows = cache ? cache.enriched() : [];
      for (var i = 0; i < rows.length; i++) if (rows[i].hash === hash) return rows[i];
      return null;
    }

    function detailRow(label, value) {
      return '<div class="peers-detail-row"><span class="peers-detail-label">' + escapeHtml(label) + '</span><span class="peers-detail-value">' + escapeHtml(value) + "</span></div>";
    }

    var STATUS_WORDS = { reachable: "Recent", stale: "Seen today" };

    function contactRecord(hash) {
      if (!Array.isArray(state.contacts)) return null;
      for (var i = 0; i < state.contacts.length; i++) {
        var c = state.contacts[i];
        if (c && (c.dest_hash === hash || c.hash === hash)) return c;
      }
      return null;
    }

    function loadContactsFor(hash) {
      if (state.contacts !== null || state.contactsLoading) return;
      state.contactsLoading = true;
      CV.invoke("api_contacts").then(
        function (list) {
          state.contactsLoading = false;
          state.contacts = Array.isArray(list) ? list : [];
          if (state.selected === hash) renderPeersDetailPanel(hash);
        },
        function () {
          state.contactsLoading = false;
        }
      );
    }

    function hidePeersDetail() {
      state.selected = null;
      var panel = byId("peers-detail");
      if (panel) {
        panel.classList.remove("open");
        panel.innerHTML = '<div class="peers-detail-empty">Select a peer to view details</div>';
      }
    }

    function renderPeersDetailPanel(hash) {
      var panel = byId("peers-detail");
      if (!panel) return;
      var peer = hash ? findPeer(hash) : null;
      if (!peer) {
        hidePeersDetail();
        return;
      }
      var label = peer.display_name && peer.display_name !== peer.hash ? peer.display_name : shortHash(peer.hash, 8, 4);
      var status = corvantaProfileStatusText(peer);
      if (peer.is_contact) loadContactsFor(peer.hash);
      var contact = peer.is_contact ? contactRecord(peer.hash) : null;
      var trust = contact && contact.trust !== undefined && contact.trust !== null ? detailRow("Trust", String(contact.trust)) : "";
      var voice = call("voiceActionButtonHtml", "peers-detail-call", peer.hash) || "";
      panel.innerHTML =
        '<div class="peers-detail-head">' + avatar(peer.hash, 64) +
        '<div class="peers-detail-name">' + corvantaDisplayNameHtml(label, peer) + "</div>" +
        (status ? '<div class="peers-detail-status">' + escapeHtml(status) + "</div>" : "") +
        copyableHash(peer.hash) +
        '<div class="peers-detail-presence"><span class="status-dot status-' + escapeHtml(peer.status) + '"></span>' +
        escapeHtml(STATUS_WORDS[peer.status] || "Older / unknown") + "</div></div>" +
        '<div class="peers-detail-section"><div class="peers-detail-title">Activity</div>' +
        detailRow("Last heard", formatLastHeard(peer.last_seen)) +
        detailRow("First heard", peer.first_seen === null ? "\u2014" : formatLastHeard(peer.first_seen)) + "</div>" +
        '<div class="peers-detail-section"><div class="peers-detail-title">Routing</div>' +
        // The route the row's badge stands for: the message path, or the call path without one.
        detailRow("Route", peer.in_path ? peer.route_label : NO_PATH_TEXT) +
        detailRow("Path age", peer.in_path ? formatPathAge(peer.path_age) : "\u2014") +
        detailRow("Via", peer.in_path ? formatVia(peer.via) : "\u2014") +
        detailRow("Interface", peer.iface ? peerInterfaceText(peer.iface) + (peer.iface_is_live ? "" : " (last known)") : "\u2014") + "</div>" +
        '<div class="peers-detail-section"><div class="peers-detail-title">Contact</div>' +
        detailRow("Saved", peer.is_contact ? "Yes" : "No") + trust +
        // What the star beside the name means.
        (corvantaSupportsFeaturesFor(peer) ? detailRow("\u2605", "Uses Corvanta: calls and games work") : "") + "</div>" +
        '<div class="peers-detail-actions">' + voice +
        '<button type="button" class="nr-btn nr-btn-primary peers-action-message">Message</button>' +
        (peer.is_contact ? "" : '<button type="button" class="nr-btn peers-action-add">Add</button>') +
        '<button type="button" class="nr-btn nr-btn-danger peers-action-block">Block</button></div>';
      panel.classList.add("open");
      panel.querySelector(".hash-copy").title = "Click to copy";
      call("wireVoiceActionButton", "peers-detail-call");
      panel.querySelector(".peers-action-message").addEventListener("click", function () {
        call("openConversationWith", peer.hash);
      });
      var add = panel.querySelector(".peers-action-add");
      if (add) add.addEventListener("click", function () {
        call("addPeerAsContact", peer, true);
      });
      panel.querySelector(".peers-action-block").addEventListener("click", function () {
        call("blockPeer", peer, true, hidePeersDetail);
      });
    }

    // ---- Changes, sort preference, set-up ----

    function markChanged() {
      state.generation++;
      state.stale = true;
      // The peer sheets may be open over any view.
      call("refreshConnectionDetailSheet");
      call("refreshContactDetailSheet");
      if (!state.built || !active() || !visible()) return;
      scheduleRenderPeersList(false);
    }

    function updatePeersFromStats() {
      markChanged();
    }

    function refreshPeersList() {
      forceRender();
      startAutoRefresh();
    }

    function startAutoRefresh() {
      if (state.refreshTimer !== null) CV.clock.clearTimeout(state.refreshTimer);
      state.refreshTimer = CV.clock.setTimeout(function tick() {
        if (active() && visible()) forceRender();
        state.refreshTimer = CV.clock.setTimeout(tick, PEERS_AUTO_REFRESH_MS);
      }, PEERS_AUTO_REFRESH_MS);
    }

    function markSortMenu() {
      var menu = byId("peers-sort-menu");
      if (!menu) return;
      menu.querySelectorAll("[data-sort]").forEach(function (item) {
        var on = item.getAttribute("data-sort") === state.sort;
        item.classList.toggle("active", on);
        item.setAttribute("aria-checked", String(on));
      });
    }

    function applyPeersSortPreference(key, persist) {
      state.sort = normalizePeersSort(key);
      markSortMenu();
      renderPeersList(false);
      if (!persist) return;
      CV.invoke("set_peers_sort", { sort: state.sort }).catch(function () {
        call("showToast", "Could not save peer sort preference", "toast-red", 3000);
      });
    }

    function closeSortMenu() {
      var menu = byId("peers-sort-menu");
      if (menu) menu.hidden = true;
    }

    function selectRow(hash) {
      if (narrow()) {
        call("showConnectionDetailSheet", hash, true);
        return;
      }
      if (state.selected === hash) {
        hidePeersDetail();
      } else {
        state.selected = hash;
      }
      renderPeersList(false);
    }

    function toggleGroup(group) {
      state.collapsed[group] = !state.collapsed[group];
      renderPeersList(false);
    }

    function wire() {
      var search = byId("peers-search");
      var onSearch = function () {
        state.search = search.value.trim().toLowerCase();
        renderPeersList(false);
      };
      var searchTimer = null;
      search.addEventListener("input", function () {
        if (searchTimer !== null) CV.clock.clearTimeout(searchTimer);
        searchTimer = CV.clock.setTimeout(function () {
          searchTimer = null;
          onSearch();
        }, CV.config.DEBOUNCE_SEARCH);
      });
      search.addEventListener("keydown", function (event) {
        if (event.key === "Enter") search.blur();
      });
      var button = byId("peers-sort-btn");
      var menu = byId("peers-sort-menu");
      button.addEventListener("click", function (event) {
        event.stopPropagation();
        menu.hidden = !menu.hidden;
        if (!menu.hidden) {
          menu.style.top = button.offsetTop + button.offsetHeight + "px";
          menu.style.right = Math.max(0, button.offsetParent ? button.offsetParent.clientWidth - button.offsetLeft - button.offsetWidth : 0) + "px";
        }
      });
      menu.addEventListener("click", function (event) {
        var item = event.target.closest && event.target.closest("[data-sort]");
        if (!item) return;
        closeSortMenu();
        applyPeersSortPreference(item.getAttribute("data-sort"), true);
      });
      document.addEventListener("click", function (event) {
        if (!menu.hidden && !menu.contains(event.target) && event.target !== button) closeSortMenu();
      });
      var scroller = byId("peers-scroll");
      scroller.addEventListener("scroll", function () {
        closeSortMenu();
        scheduleRenderPeersList(true);
      }, { passive: true });
      if (CV.gestures && typeof CV.gestures.attachPullToRefresh === "function") {
        CV.gestures.attachPullToRefresh(scroller, { onRefresh: refreshPeersList });
      }
      var list = byId("peers-list");
      var activate = function (event) {
        var header = event.target.closest && event.target.closest(".peers-group-header");
        if (header) {
          toggleGroup(header.getAttribute("data-group"));
          return;
        }
        var row = event.target.closest && event.target.closest(".peers-row");
        if (row) selectRow(row.getAttribute("data-hash"));
      };
      list.addEventListener("click", activate);
      list.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          activate(event);
        }
      });
    }

    function initPeersView() {
      if (state.built) {
        if (state.stale) renderPeersList(false);
        return;
      }
      if (!build()) return;
      state.built = true;
      var cache = peers();
      if (cache) {
        cache.init().catch(function () {});
        cache.subscribe(markChanged);
      }
      wire();
      markSortMenu();
      CV.invoke("api_app_settings").then(
        function (settings) {
          if (settings && typeof settings === "object" && settings.peers_sort !== undefined) applyPeersSortPreference(settings.peers_sort, false);
        },
        function () {}
      );
      startAutoRefresh();
      renderPeersList(false);
    }

    CV.listen("contacts_update", function () {
      state.contacts = null;
      if (state.built && active()) forceRender();
    });
    CV.listen("app_settings_updated", function (payload) {
      if (payload && typeof payload === "object" && payload.peers_sort !== undefined) applyPeersSortPreference(payload.peers_sort, false);
    });

    window.initPeersView = initPeersView;
    window.renderPeersList = renderPeersList;
    window.scheduleRenderPeersList = scheduleRenderPeersList;
    window.renderPeersDetailPanel = renderPeersDetailPanel;
    window.hidePeersDetail = hidePeersDetail;
    window.updatePeersFromStats = updatePeersFromStats;
    window.refreshPeersList = refreshPeersList;
    window.applyPeersSortPreference = applyPeersSortPreference;
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = { peersWindow: peersWindow };
}
