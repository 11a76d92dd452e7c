// The Games view: game sessions played through messages (tic-tac-toe and chess), challenges,
// moves shown at once and rolled back when the backend refuses them, resend, and the
// unread-games badge. The backend decides every rule; the page only anticipates its own move.
// Everything a session or a peer carries reaches the page as text; square names are checked
// before they enter an attribute. The pure rules are exported at the end for node's test runner.
"use strict";

var GAMES_START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
var GAMES_CELL_ANIMATION_MS = 600;
var GAMES_ROW_HEIGHT = 58;
var GAMES_ROW_MARGIN = 20;
var GAMES_TTT_LINES = [[0, 1, 2], [3, 4, 5], [6, 7, 8], [0, 3, 6], [1, 4, 7], [2, 5, 8], [0, 4, 8], [2, 4, 6]];
var GAMES_SENDING_STATES = ["sending", "link_establishing", "sending_via_link", "reusing_direct_link", "reusing_backchannel"];
var GAMES_PIECE_VALUES = { p: 1, n: 3, b: 3, r: 5, q: 9 };
var GAMES_PIECE_START = { p: 8, n: 2, b: 2, r: 2, q: 1 };
var GAMES_TRAY_ORDER = ["q", "r", "b", "n", "p"];
var GAMES_FILES = "abcdefgh";
var GAMES_TERMINAL_TEXT = {
  cm: "Checkmate", sm: "Stalemate", ins: "Insufficient material", "3fr": "Threefold repetition",
  "50m": "Fifty-move rule", rsn: "Resignation", agr: "By agreement",
};
var GAMES_REASON_TEXT = {
  invalid_params: "Bad action parameters",
  session_terminal: "Session already ended",
  dispatch_failed: "Action rejected by game rules",
  invalid_move: "That move isn\u2019t allowed by the rules",
  not_your_turn: "Not your turn",
  lxmf_not_initialized: "Messaging not ready \u2014 wait a moment",
};
// Values saved before an optimistic change, restored when the backend refuses it.
var GAMES_BACKUP_FIELDS = ["state", "move_count", "turn", "status", "terminal", "winner", "delivery_state"];
var GAMES_CHESS_BACKUP_FIELDS = ["fen", "legal_moves", "last_move", "in_check", "draw_offer_reason", "terminal_reason"];

function gamesIsObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function gamesText(value) {
  return typeof value === "string" ? value : "";
}

function gamesIsSquare(value) {
  return typeof value === "string" && /^[a-h][1-8]$/.test(value);
}

function gamesIsUci(value) {
  return typeof value === "string" && /^[a-h][1-8][a-h][1-8][qrbn]?$/.test(value);
}

// A chess field of a session: the top-level value, else the stored state's.
function gamesChessField(session, key) {
  if (!gamesIsObject(session)) return undefined;
  var value = session[key];
  if (value !== undefined && value !== null) return value;
  return gamesIsObject(session.metadata) ? session.metadata[key] : undefined;
}

function gamesLegalMoves(value) {
  return Array.isArray(value) ? value.filter(gamesIsUci) : [];
}

// The first field of a position as square → piece code ("wp" … "bk"). A field that is not eight
// well-formed ranks of eight squares gives an empty board.
function parseFenBoard(fen) {
  var board = {};
  var placement = typeof fen === "string" ? fen.trim().split(/\s+/)[0] || "" : "";
  var ranks = placement.split("/");
  if (ranks.length !== 8) return {};
  for (var r = 0; r < 8; r++) {
    var file = 0;
    var rank = 8 - r;
    var row = ranks[r];
    for (var i = 0; i < row.length; i++) {
      var ch = row[i];
      if (ch >= "1" && ch <= "8") {
        file += Number(ch);
      } else {
        var lower = ch.toLowerCase();
        if ("pnbrqk".indexOf(lower) < 0 || file > 7) return {};
        board[GAMES_FILES[file] + rank] = (ch === lower ? "b" : "w") + lower;
        file += 1;
      }
      if (file > 8) return {};
    }
    if (file !== 8) return {};
  }
  return board;
}

function fenPlacement(board) {
  var ranks = [];
  for (var rank = 8; rank >= 1; rank--) {
    var row = "";
    var empty = 0;
    for (var f = 0; f < 8; f++) {
      var code = board[GAMES_FILES[f] + rank];
      if (!code) {
        empty++;
        continue;
      }
      if (empty) row += empty;
      empty = 0;
      row += code[0] === "w" ? code[1].toUpperCase() : code[1];
    }
    if (empty) row += empty;
    ranks.push(row);
  }
  return ranks.join("/");
}

// Squares as drawn, top row first: black at the bottom for my colour "b".
function chessOrientation(myColor) {
  var black = myColor === "b";
  var ranks = black ? [1, 2, 3, 4, 5, 6, 7, 8] : [8, 7, 6, 5, 4, 3, 2, 1];
  var files = black ? "hgfedcba".split("") : GAMES_FILES.split("");
  return ranks.map(function (rank) {
    return files.map(function (file) {
      return file + rank;
    });
  });
}

// a1 is dark, as on every chess board.
function chessSquareIsLight(square) {
  return (GAMES_FILES.indexOf(square[0]) + Number(square[1])) % 2 === 0;
}

// Pieces each side captured (the other side's pieces missing from the board) and White's lead
// in material.
function chessMaterial(board) {
  var count = { w: { p: 0, n: 0, b: 0, r: 0, q: 0 }, b: { p: 0, n: 0, b: 0, r: 0, q: 0 } };
  Object.keys(board).forEach(function (square) {
    var code = board[square];
    if (count[code[0]] && count[code[0]][code[1]] !== undefined) count[code[0]][code[1]]++;
  });
  var captured = { w: [], b: [] };
  var value = { w: 0, b: 0 };
  GAMES_TRAY_ORDER.forEach(function (piece) {
    ["w", "b"].forEach(function (side) {
      var missing = Math.max(0, GAMES_PIECE_START[piece] - count[side][piece]);
      var taker = side === "w" ? "b" : "w";
      for (var i = 0; i < missing; i++) captured[taker].push(side + piece);
      value[taker] += missing * GAMES_PIECE_VALUES[piece];
    });
  });
  return { captured: captured, whiteAdvantage: value.w - value.b };
}

// The position after my move, as the page shows it until the backend's answer: null when no
// piece stands on the origin.
function applyChessMove(fen, uci) {
  if (!gamesIsUci(uci)) return null;
  var text = typeof fen === "string" ? fen.trim() : "";
  var board = parseFenBoard(text);
  var from = uci.slice(0, 2);
  var to = uci.slice(2, 4);
  var piece = board[from];
  if (!piece) return null;
  var colour = piece[0];
  delete board[from];
  var fileStep = GAMES_FILES.indexOf(to[0]) - GAMES_FILES.indexOf(from[0]);
  if (piece[1] === "p" && fileStep !== 0 && !board[to]) delete board[to[0] + from[1]];
  if (piece[1] === "k" && Math.abs(fileStep) === 2) {
    var rookFrom = (to[0] === "g" ? "h" : "a") + from[1];
    var rookTo = (to[0] === "g" ? "f" : "d") + from[1];
    if (board[rookFrom]) {
      board[rookTo] = board[rookFrom];
      delete board[rookFrom];
    }
  }
  board[to] = uci.length === 5 ? colour + uci[4] : piece;
  var fields = text.split(/\s+/);
  var placement = fenPlacement(board);
  if (fields.length < 6) return placement + " w KQkq - 0 1";
  return [placement, fields[1] === "w" ? "b" : "w"].concat(fields.slice(2, 6)).join(" ");
}

// The first complete line of a tic-tac-toe board, in the fixed order, or null.
function tttWinningLine(board) {
  if (typeof board !== "string" || board.length !== 9) return null;
  for (var i = 0; i < GAMES_TTT_LINES.length; i++) {
    var line = GAMES_TTT_LINES[i];
    var mark = board[line[0]];
    if ((mark === "X" || mark === "O") && board[line[1]] === mark && board[line[2]] === mark) return line;
  }
  return null;
}

// A session's board as nine "X", "O" or "_"; anything else reads as empty cells.
function tttBoard(session) {
  var state = gamesIsObject(session) ? session.state : null;
  if (typeof state !== "string" || state.length !== 9) return "_________";
  return state.replace(/[^XO]/g, "_");
}

function gamesSameAddress(a, b) {
  return typeof a === "string" && a !== "" && a === b;
}

// A name as the view shows it: a peer's name of thousands of characters would cost seconds of
// text layout at every redraw, so it is cut at 128 characters (never inside a surrogate pair).
function gamesShownName(text) {
  if (text.length <= 128) return text;
  var cut = /[\uD800-\uDBFF]/.test(text[127]) ? 127 : 128;
  return text.slice(0, cut) + "\u2026";
}

function gamesIsSending(deliveryState) {
  return GAMES_SENDING_STATES.indexOf(deliveryState) >= 0;
}

// My marker and the opponent's: colours in chess, X or O in tic-tac-toe.
function gamesMarkers(session, me) {
  if (session.app_id === "chess") {
    return gamesChessField(session, "my_color") === "b" ? { mine: "Black", theirs: "White" } : { mine: "White", theirs: "Black" };
  }
  var mine = session.my_marker === "X" || session.my_marker === "O" ? session.my_marker : gamesSameAddress(session.first_turn, me) ? "X" : "O";
  return { mine: mine, theirs: mine === "X" ? "O" : "X" };
}

// The status line of a session: its text and class. `name` gives an address's name.
function gameStatus(session, me, name) {
  var s = gamesIsObject(session) ? session : {};
  var status = gamesText(s.status) || "pending";
  var iChallenged = gamesSameAddress(s.challenger, me);
  var delivery = gamesText(s.delivery_state);
  var iWon = gamesSameAddress(s.winner, me);
  var markers = gamesMarkers(s, me);
  if (status === "pending") {
    if (!iChallenged) return { text: "Challenge!", cls: "status-challenge" };
    if (gamesIsSending(delivery)) return { text: "Sending\u2026", cls: "status-waiting" };
    if (delivery === "sent" || delivery === "routing") return { text: "Sent", cls: "status-waiting" };
    if (delivery === "propagating") return { text: "Storing in Offline Inbox\u2026", cls: "status-waiting" };
    if (delivery === "propagated") return { text: "Stored in Offline Inbox", cls: "status-waiting" };
    if (delivery === "failed") return { text: "Failed \u2014 press Resend", cls: "status-lost" };
    return { text: "Waiting...", cls: "status-waiting" };
  }
  if (status === "declined") {
    if (s.cancelled_by_initiator === true) return { text: iChallenged ? "Cancelled" : "Challenge cancelled", cls: "status-muted" };
    return { text: iChallenged ? "Declined" : "You declined", cls: "status-muted" };
  }
  if (status === "expired") return { text: "Expired", cls: "status-muted" };
  if (status === "completed") {
    if (s.terminal === "draw") return { text: "Draw", cls: iWon ? "status-won" : "status-draw" };
    if (s.terminal === "resign") return iWon ? { text: "They resigned", cls: "status-won" } : { text: "You resigned", cls: "status-lost" };
    if (iWon) return { text: "You won!", cls: "status-won" };
    if (typeof s.winner === "string" && s.winner !== "") return { text: "You lost!", cls: "status-lost" };
    return { text: "Completed", cls: "status-lost" };
  }
  if (status === "active") {
    if (delivery === "failed") return { text: "Move failed \u2014 press Resend", cls: "status-lost" };
    if (s.draw_offered === true) return { text: "Draw offered", cls: "status-challenge" };
    if (gamesSameAddress(s.turn, me)) return { text: "Your turn (" + markers.mine + ")", cls: "status-your-turn" };
    if (typeof s.turn === "string" && s.turn !== "") return { text: name(s.contact_hash) + "\u2019s turn (" + markers.theirs + ")", cls: "status-their-turn" };
    return { text: "Active", cls: "status-their-turn" };
  }
  return { text: status, cls: "status-muted" };
}

function gameReasonMessage(reason, command) {
  if (Object.prototype.hasOwnProperty.call(GAMES_REASON_TEXT, reason)) return GAMES_REASON_TEXT[reason];
  return command === "move" ? "Move couldn\u2019t be delivered \u2014 press Resend" : "Action couldn\u2019t be delivered";
}

function chessTerminalText(reason) {
  return Object.prototype.hasOwnProperty.call(GAMES_TERMINAL_TEXT, reason) ? GAMES_TERMINAL_TEXT[reason] : "";
}

function gameKind(appId) {
  if (appId === "ttt") return { icon: "#", name: "Tic-Tac-Toe", theme: "games-theme-ttt" };
  if (appId === "chess") return { icon: "\u265E", name: "Chess", theme: "games-theme-chess" };
  return { icon: "?", name: typeof appId === "string" && appId ? appId : "Unknown", theme: "games-theme-unknown" };
}

// The session list after an "all_game_sessions" event, {"sessions": [...]} with only the
// sessions that changed: they replace their old records and come first (the latest action
// first). Nothing for any other payload. The whole list comes only from get_all_game_sessions.
function gamesSessionsAfterEvent(current, payload) {
  if (!payload || typeof payload !== "object" || Array.isArray(payload) || !Array.isArray(payload.sessions)) return null;
  var key = function (s) {
    return s && typeof s === "object" ? String(s.game_id || s.session_id || "") : "";
  };
  var changed = payload.sessions.filter(function (s) {
    return s && typeof s === "object" && !Array.isArray(s);
  });
  var ids = new Set(changed.map(key));
  var rest = (Array.isArray(current) ? current : []).filter(function (s) {
    return !ids.has(key(s));
  });
  return changed.concat(rest);
}

// The whole list from get_all_game_sessions with what events said while it was on its way: the
// backend may have read the list before a session those events carry was stored. `events` are,
// in order, "all_game_sessions" payloads and {deleted: id} for "game_session_deleted".
function gamesSessionsAfterLoad(list, events) {
  return (Array.isArray(events) ? events : []).reduce(function (sessions, event) {
    if (event && typeof event === "object" && typeof event.deleted === "string") {
      return sessions.filter(function (s) {
        return !s || typeof s !== "object" || String(s.game_id || s.session_id || "") !== event.deleted;
      });
    }
    return gamesSessionsAfterEvent(sessions, event) || sessions;
  }, list);
}

function gamesMatchesFilter(session, filter) {
  if (filter === "active" || filter === "pending") return session.status === filter;
  if (filter === "completed") return session.status === "completed" || session.status === "declined" || session.status === "expired";
  return true;
}

// My tic-tac-toe move applied to a copy of the session's values: the fields to set.
function tttMoveChange(session, index, me) {
  var board = tttBoard(session);
  if (!(index >= 0 && index < 9) || board[index] !== "_") return null;
  var mine = session.my_marker === "X" || session.my_marker === "O" ? session.my_marker : gamesSameAddress(session.first_turn, me) ? "X" : "O";
  var next = board.slice(0, index) + mine + board.slice(index + 1);
  var change = { state: next, move_count: (Number(session.move_count) || 0) + 1, delivery_state: "pending" };
  if (tttWinningLine(next)) {
    change.terminal = "win";
    change.winner = me;
    change.status = "completed";
    change.turn = "";
  } else if (next.indexOf("_") < 0) {
    change.terminal = "draw";
    change.status = "completed";
    change.turn = "";
  } else {
    change.turn = gamesText(session.contact_hash);
  }
  return change;
}

// My chess move applied to the session's values: the fields to set, or null without a piece.
function chessMoveChange(session, uci) {
  var fen = applyChessMove(gamesText(session.fen) || GAMES_START_FEN, uci);
  if (fen === null) return null;
  return {
    fen: fen, last_move: uci, move_count: (Number(session.move_count) || 0) + 1, turn: gamesText(session.contact_hash),
    legal_moves: [], in_check: false, delivery_state: "pending",
  };
}

function gamesBackup(session, chess) {
  var saved = {};
  GAMES_BACKUP_FIELDS.concat(chess ? GAMES_CHESS_BACKUP_FIELDS : []).forEach(function (key) {
    saved[key] = session[key];
  });
  return saved;
}

function gamesRestore(session, backup) {
  GAMES_BACKUP_FIELDS.forEach(function (key) {
    session[key] = backup[key];
  });
  GAMES_CHESS_BACKUP_FIELDS.forEach(function (key) {
    if (Object.prototype.hasOwnProperty.call(backup, key)) session[key] = backup[key];
  });
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var CV = (window.CV = window.CV || {});
    var SPRITE = "/static/assets/chess-pieces.svg#";
    var SVG_NS = "http://www.w3.org/2000/svg";
    var state = {
      sessions: [],
      filter: "all",
      selected: null,
      names: new Map(),
      animated: null,     // { id, cell, until }
      backups: new Map(),
      celebrated: new Set(),
      chessSelected: new Map(),
      built: false,
      chooser: null,
      drawnDetail: null,  // detailKey() when the panel was drawn
      rows: [],
      window: null,
      scrollFrame: null,
    };
    window._gamesViewState = state;

    function byId(id) {
      return document.getElementById(id);
    }

    function el(tag, cls, text) {
      return textElement(tag, cls, text);
    }

    function button(cls, text, id) {
      var b = el("button", cls, text);
      b.type = "button";
      if (id) b.id = id;
      return b;
    }

    function narrow() {
      return window.innerWidth <= 768;
    }

    function me() {
      var own = window.lxmfIdentity;
      if (gamesIsObject(own) && typeof own.hash === "string" && own.hash) return own.hash;
      return typeof window.lxmfIdentityHash === "string" ? window.lxmfIdentityHash : "";
    }

    function sessionMe(session) {
      return session && typeof session.my_lxmf_hash === "string" && session.my_lxmf_hash ? session.my_lxmf_hash : me();
    }

    function idOf(session) {
      return gamesIsObject(session) ? gamesText(session.game_id) || gamesText(session.session_id) : "";
    }

    function find(id) {
      for (var i = 0; i < state.sessions.length; i++) if (idOf(state.sessions[i]) === id) return state.sessions[i];
      return null;
    }

    function nameOf(address) {
      if (typeof address !== "string" || !address) return "Unknown";
      if (state.names.has(address)) return state.names.get(address);
      var contacts = Array.isArray(window.lxmfContacts) ? window.lxmfContacts : [];
      for (var i = 0; i < contacts.length; i++) {
        var c = contacts[i];
        if (gamesIsObject(c) && c.hash === address) {
          var name = gamesShownName(gamesText(c.display_name).trim());
          if (name) {
            state.names.set(address, name);
            return name;
          }
          break;
        }
      }
      var peer = typeof PeersCache !== "undefined" && PeersCache && typeof PeersCache.get === "function" ? PeersCache.get(address) : null;
      var peerName = gamesIsObject(peer) ? gamesShownName(gamesText(peer.display_name).trim()) : "";
      if (peerName) {
        state.names.set(address, peerName);
        return peerName;
      }
      return shortHash(address, 8, 4);
    }

    // The opponent's name as text, with the page's own badge for peers running this messenger.
    function nameNode(address, cls) {
      var badge = typeof corvantaNameBadgeHtml === "function" ? corvantaNameBadgeHtml(address) : "";
      if (!badge) return el("span", cls, nameOf(address));
      var outer = el("span", cls + " corvanta-name-label");
      outer.appendChild(el("span", "corvanta-name-text", nameOf(address)));
      outer.insertAdjacentHTML("beforeend", badge);
      return outer;
    }

    function beingViewed(id) {
      if (!id || state.selected !== id || window.currentView !== "games") return false;
      if (isMobile()) {
        var top = CV.viewStack && CV.viewStack.top();
        return !!top && top.viewId === "game-detail" && !!top.opts && top.opts.sessionId === id;
      }
      return true;
    }

    function myTurn(session) {
      return session.status === "active" && gamesSameAddress(session.turn, sessionMe(session));
    }

    function toast(message, cls, ms, onClick) {
      if (typeof showToast === "function") showToast(message, cls, ms, onClick);
    }

    // ---- Markup ---------------------------------------------------------------------------

    function buildView() {
      var view = byId("view-games");
      if (!view || state.built) return;
      state.built = true;
      view.textContent = "";
      var layout = el("div", "games-layout");
      var sidebar = el("aside", "games-sidebar");
      var head = el("div", "games-sidebar-header");
      head.appendChild(el("h2", "games-title", "Games"));
      var fresh = button("nr-btn games-new-btn", "New", "games-new-btn");
      fresh.addEventListener("click", openNewGameSheet);
      head.appendChild(fresh);
      sidebar.appendChild(head);
      var tabs = el("div", "games-tabs");
      tabs.setAttribute("role", "tablist");
      [["all", "All"], ["active", "Active"], ["pending", "Pending"], ["completed", "Completed"]].forEach(function (pair) {
        var tab = button("games-tab" + (pair[0] === state.filter ? " active" : ""), pair[1]);
        tab.dataset.filter = pair[0];
        tab.setAttribute("role", "tab");
        tab.addEventListener("click", function () {
          state.filter = pair[0];
          Array.prototype.forEach.call(tabs.children, function (t) {
            t.classList.toggle("active", t === tab);
          });
          renderList();
        });
        tabs.appendChild(tab);
      });
      sidebar.appendChild(tabs);
      var list = el("div", "games-session-list");
      list.id = "games-session-list";
      sidebar.appendChild(list);
      layout.appendChild(sidebar);
      var detail = el("section", "games-detail");
      detail.id = "games-detail";
      layout.appendChild(detail);
      view.appendChild(layout);
      var fab = button("games-fab-btn", "+", "games-fab-btn");
      fab.title = "New Game";
      fab.setAttribute("aria-label", "New Game");
      fab.addEventListener("click", openNewGameSheet);
      view.appendChild(fab);
      list.addEventListener("click", onListClick);
      list.addEventListener("keydown", onListKey);
      list.addEventListener("scroll", onListScroll, { passive: true });
      renderDetail();
    }

    // ---- Session list -----------------------------------------------------------------------

    // The list keeps only the rows in sight (plus a margin) in the document, between two
    // spacers: rows have one fixed height, so a peer's thousands of sessions cost what a screenful does.
    function renderList() {
      var list = byId("games-session-list");
      if (!list) return;
      state.rows = state.sessions.filter(function (s) {
        return gamesMatchesFilter(s, state.filter);
      });
      state.window = null;
      drawRows(list);
    }

    function drawRows(list) {
      var rows = state.rows || [];
      var fragment = document.createDocumentFragment();
      if (!rows.length) {
        var empty = el("div", "games-empty");
        empty.appendChild(el("div", "games-empty-title", "No games yet"));
        empty.appendChild(el("div", "games-empty-hint", "Start a new game with a contact"));
        fragment.appendChild(empty);
        state.window = null;
        list.textContent = "";
        list.appendChild(fragment);
        return;
      }
      var viewport = list.clientHeight > 50 ? list.clientHeight : 900;
      var first = Math.floor(list.scrollTop / GAMES_ROW_HEIGHT);
      var start = Math.max(0, first - GAMES_ROW_MARGIN);
      var end = Math.min(rows.length, first + Math.ceil(viewport / GAMES_ROW_HEIGHT) + GAMES_ROW_MARGIN);
      if (state.window && state.window[0] === start && state.window[1] === end) return;
      state.window = [start, end];
      var spacer = function (count) {
        var node = el("div", "games-list-spacer");
        node.style.height = count * GAMES_ROW_HEIGHT + "px";
        return node;
      };
      fragment.appendChild(spacer(start));
      for (var i = start; i < end; i++) fragment.appendChild(sessionRow(rows[i]));
      fragment.appendChild(spacer(rows.length - end));
      var scroll = list.scrollTop;
      list.textContent = "";
      list.appendChild(fragment);
      list.scrollTop = scroll;
    }

    function onListScroll() {
      if (state.scrollFrame) return;
      state.scrollFrame = CV.clock.frame(function () {
        state.scrollFrame = null;
        var list = byId("games-session-list");
        if (list) drawRows(list);
      });
    }

    function sessionRow(s) {
      var id = idOf(s);
      var kind = gameKind(s.app_id);
      var status = gameStatus(s, sessionMe(s), nameOf);
      var row = el("div", "games-session-row game-row-" + (/^[a-z0-9_-]+$/i.test(gamesText(s.app_id)) ? s.app_id : "unknown"));
      if (id === state.selected) row.classList.add("active");
      if (Number(s.unread) > 0 && !beingViewed(id)) row.classList.add("unread");
      row.dataset.sessionId = id;
      row.tabIndex = 0;
      row.setAttribute("role", "button");
      // One flat grid per row: long lists lay out in a fraction of the time of nested boxes.
      row.appendChild(el("span", "games-row-icon", kind.icon));
      row.appendChild(nameNode(s.contact_hash, "games-row-name"));
      var when = Number(s.updated_at) || Number(s.last_action_at);
      row.appendChild(el("span", "games-row-time", when > 0 && typeof CV.relativeTime === "function" ? CV.relativeTime(when) : ""));
      row.appendChild(el("span", "games-row-game", kind.name));
      row.appendChild(el("span", "games-row-status " + status.cls, status.text));
      var remove = button("games-session-delete", "\u00D7");
      remove.title = "Remove from history";
      remove.setAttribute("aria-label", "Remove from history");
      row.appendChild(remove);
      if (isMobile() && CV.gestures && typeof CV.gestures.attachLongPress === "function") {
        CV.gestures.attachLongPress(row, {
          duration: 500,
          moveCancelPx: 20,
          onFire: function () {
            row.dataset.swallowClick = "1";
            confirmRemove(id);
          },
        });
      }
      return row;
    }

    function onListClick(event) {
      var row = event.target.closest(".games-session-row");
      if (!row) return;
      var id = row.dataset.sessionId;
      if (row.dataset.swallowClick) {
        delete row.dataset.swallowClick;
        return;
      }
      if (event.target.closest(".games-session-delete")) {
        event.stopPropagation();
        confirmRemove(id);
        return;
      }
      selectSession(id);
    }

    function onListKey(event) {
      if (event.key !== "Enter" && event.key !== " ") return;
      var row = event.target.closest(".games-session-row");
      if (!row || event.target !== row) return;
      event.preventDefault();
      selectSession(row.dataset.sessionId);
    }

    function confirmRemove(id) {
      if (typeof cvConfirm !== "function") return;
      var message = isMobile()
        ? "Remove this game from your history? This only affects your local list."
        : "Remove this game from your history?\nThis only affects your local list \u2014 the other player keeps their copy.";
      cvConfirm({ title: "Remove game?", message: message, confirmText: "Remove", cancelText: "Cancel", danger: true }).then(function (yes) {
        if (!yes) return;
        CV.invoke("delete_game_session", { sessionId: id }).catch(function () {});
        removeLocal(id);
      });
    }

    function removeLocal(id) {
      state.sessions = state.sessions.filter(function (s) {
        return idOf(s) !== id;
      });
      state.celebrated.delete(id);
      state.backups.delete(id);
      if (state.selected === id) {
        state.selected = null;
        var top = CV.viewStack && CV.viewStack.top();
        if (narrow() && top && top.viewId === "game-detail") CV.viewStack.pop();
        renderDetail();
      }
      renderList();
      updateGamesBadge();
    }

    function markReadLocal(id, force, quiet) {
      var changed = false;
      for (var i = 0; i < state.sessions.length; i++) {
        if (idOf(state.sessions[i]) === id && Number(state.sessions[i].unread) > 0) {
          state.sessions[i].unread = 0;
          changed = true;
          break;
        }
      }
      if (changed || force) CV.invoke("mark_game_read", { sessionId: id }).catch(function () {});
      if (changed && !quiet) {
        renderList();
        updateGamesBadge();
      }
    }

    function markViewedRead() {
      if (state.selected && beingViewed(state.selected)) markReadLocal(state.selected, false, true);
    }

    function selectSession(id) {
      if (!id) return;
      state.selected = id;
      markReadLocal(id, true, true);
      renderList();
      renderDetail();
      updateGamesBadge();
      if (narrow() && CV.viewStack) {
        var top = CV.viewStack.top();
        if (!(top && top.viewId === "game-detail" && top.opts && top.opts.sessionId === id)) {
          CV.viewStack.push("game-detail", { sessionId: id });
          try {
            history.pushState({ view: "games" }, "", "#games");
          } catch (_) {}
        }
      }
    }

    function updateGamesBadge() {
      var count = 0;
      state.sessions.forEach(function (s) {
        if (Number(s.unread) > 0 && !beingViewed(idOf(s))) count++;
      });
      ["nav-games-unread", "bs-games-unread", "bb-more-unread"].forEach(function (id) {
        var dot = byId(id);
        if (dot) dot.hidden = count === 0;
      });
      return count;
    }

    // ---- Detail panel -----------------------------------------------------------------------

    // What the detail panel shows of the selected session.
    function detailKey() {
      var s = state.selected ? find(state.selected) : null;
      if (!s) return "";
      var id = idOf(s);
      var animated = state.animated;
      var animate = animated && animated.id === id && CV.clock.now() < animated.until ? animated.cell : -1;
      // Keys in order: the backend's events and its answers list a session's fields differently.
      return JSON.stringify([id, s, nameOf(s.contact_hash), animate, narrow()], function (key, value) {
        if (!gamesIsObject(value)) return value;
        var sorted = {};
        Object.keys(value).sort().forEach(function (k) {
          sorted[k] = value[k];
        });
        return sorted;
      });
    }

    // Draws the panel again only when it would show something else: an event that repeats what it
    // shows must not replace a button the user is pressing.
    function refreshDetail() {
      if (detailKey() !== state.drawnDetail) renderDetail();
    }

    function renderDetail() {
      var panel = byId("games-detail");
      if (!panel) return;
      state.drawnDetail = detailKey();
      closeChooser(false);
      panel.textContent = "";
      var s = state.selected ? find(state.selected) : null;
      if (!s) {
        panel.removeAttribute("data-game");
        var empty = el("div", "games-empty games-detail-empty");
        empty.appendChild(el("div", "games-empty-title", "Select a game to play"));
        empty.appendChild(el("div", "games-empty-hint", "or start a new game with a contact"));
        var start = button("nr-btn games-empty-new", "New game");
        start.addEventListener("click", openNewGameSheet);
        empty.appendChild(start);
        panel.appendChild(empty);
        return;
      }
      var kind = gameKind(s.app_id);
      panel.setAttribute("data-game", gamesText(s.app_id));
      if (narrow()) {
        var back = button("games-back-btn", "\u2039 Back");
        back.addEventListener("click", function () {
          if (CV.viewStack) CV.viewStack.pop();
        });
        panel.appendChild(back);
      }
      var header = el("div", "games-detail-header " + kind.theme);
      header.appendChild(el("span", "games-detail-icon", kind.icon));
      var titles = el("div", "games-detail-titles");
      titles.appendChild(el("div", "games-detail-game", kind.name));
      var vs = el("div", "games-detail-vs", "vs ");
      vs.appendChild(nameNode(s.contact_hash, "games-detail-opponent"));
      titles.appendChild(vs);
      header.appendChild(titles);
      panel.appendChild(header);
      panel.appendChild(chips(s));
      var status = gameStatus(s, sessionMe(s), nameOf);
      panel.appendChild(el("div", "games-status " + status.cls, status.text));
      if (s.delivery_state === "failed") {
        var resend = button("nr-btn games-resend-btn", "Resend last move");
        resend.addEventListener("click", function () {
          resendLast(s, resend);
        });
        panel.appendChild(resend);
      }
      if (s.app_id === "ttt") panel.appendChild(tttBoardNode(s));
      else if (s.app_id === "chess") panel.appendChild(chessBoardNode(s));
      else panel.appendChild(el("div", "games-unsupported", "Unsupported game type"));
      panel.appendChild(controls(s));
    }

    // Facts beside the board, each read as an item of its own. Whose turn it is and which side is
    // whose are said once, by the status line and the board's player labels.
    function chips(s) {
      var row = el("div", "games-chips");
      row.setAttribute("role", "list");
      var add = function (text) {
        var chip = el("span", "games-chip", text);
        chip.setAttribute("role", "listitem");
        row.appendChild(chip);
      };
      var moves = Number(s.move_count);
      if (moves > 0) add("Move " + moves);
      if (s.app_id === "chess") {
        if (gamesChessField(s, "in_check") === true) add("Check");
        var last = gamesChessField(s, "last_move");
        if (gamesIsUci(last)) add(last.slice(0, 2) + "\u2192" + last.slice(2, 4));
      }
      var d = s.delivery_state;
      if (gamesIsSending(d)) add("Sending");
      else if (d === "propagating") add("Offline Inbox");
      else if (d === "propagated") add("Stored");
      else if (d === "failed") add("Retry needed");
      return row;
    }

    function resendLast(s, resend) {
      var id = idOf(s);
      resend.disabled = true;
      resend.textContent = "Resending\u2026";
      s.delivery_state = "sending";
      renderList();
      renderDetail();
      CV.invoke("resend_last_game_action", { args: { session_id: id } }).catch(function (error) {
        toast(failureText(error, "Resend failed"), "toast-red", 4000);
      });
    }

    // ---- Tic-tac-toe ----------------------------------------------------------------------

    function svg(tag, attrs) {
      var node = document.createElementNS(SVG_NS, tag);
      Object.keys(attrs || {}).forEach(function (key) {
        node.setAttribute(key, String(attrs[key]));
      });
      return node;
    }

    function markerSvg(mark) {
      var box = svg("svg", { viewBox: "0 0 50 50", "aria-hidden": "true", class: "ttt-mark" });
      if (mark === "X") {
        box.appendChild(svg("line", { x1: 12, y1: 12, x2: 38, y2: 38 }));
        box.appendChild(svg("line", { x1: 38, y1: 12, x2: 12, y2: 38 }));
      } else {
        box.appendChild(svg("circle", { cx: 25, cy: 25, r: 15 }));
      }
      return box;
    }

    function tttBoardNode(s) {
      var id = idOf(s);
      var mine = sessionMe(s);
      var board = tttBoard(s);
      var turnMine = myTurn(s);
      var iAmX = s.my_marker === "X" ? true : s.my_marker === "O" ? false : gamesSameAddress(s.challenger, mine) || gamesSameAddress(s.first_turn, mine);
      var somebody = typeof s.turn === "string" && s.turn !== "";
      var xMoves = s.status === "active" && somebody && gamesSameAddress(s.turn, gamesText(s.first_turn));
      var oMoves = s.status === "active" && somebody && !xMoves;
      var wrap = el("div", "ttt-board-wrap");
      var label = function (mark, on) {
        var node = el("div", "ttt-player" + (on ? " active-turn" : ""));
        if ((mark === "X") === iAmX) node.textContent = "You (" + mark + ")";
        else {
          node.appendChild(nameNode(s.contact_hash, "ttt-player-name"));
          node.appendChild(document.createTextNode(" (" + mark + ")"));
        }
        return node;
      };
      wrap.appendChild(label("X", xMoves));
      var holder = el("div", "ttt-grid-holder");
      var grid = el("div", "ttt-grid");
      if (turnMine) {
        grid.classList.add("your-turn");
        grid.classList.add(iAmX ? "my-marker-x" : "my-marker-o");
      }
      var line = tttWinningLine(board);
      var animate = state.animated && state.animated.id === id && CV.clock.now() < state.animated.until ? state.animated.cell : -1;
      for (var i = 0; i < 9; i++) {
        var cell = button("ttt-cell");
        cell.dataset.cellIndex = String(i);
        if (board[i] === "X" || board[i] === "O") {
          cell.classList.add(board[i] === "X" ? "marker-x" : "marker-o");
          cell.appendChild(markerSvg(board[i]));
          cell.setAttribute("aria-label", board[i]);
        } else if (turnMine) {
          cell.classList.add("clickable");
          cell.setAttribute("aria-label", "Play cell " + (i + 1));
        }
        if (line && line.indexOf(i) >= 0) cell.classList.add("win-cell");
        if (i === animate) cell.classList.add("just-placed");
        grid.appendChild(cell);
      }
      grid.addEventListener("click", function (event) {
        var target = event.target.closest(".ttt-cell.clickable");
        if (target) tttMove(id, Number(target.dataset.cellIndex));
      });
      holder.appendChild(grid);
      if (s.status === "completed" && line) {
        var centre = function (cell) {
          return { x: (cell % 3) * 33.33 + 16.67, y: Math.floor(cell / 3) * 33.33 + 16.67 };
        };
        var a = centre(line[0]);
        var b = centre(line[2]);
        var strike = svg("svg", { class: "ttt-win-line", viewBox: "0 0 100 100", preserveAspectRatio: "none", "aria-hidden": "true" });
        strike.appendChild(svg("line", { x1: a.x, y1: a.y, x2: b.x, y2: b.y, pathLength: 1 }));
        holder.appendChild(strike);
      }
      var overlay = overlayFor(s, "ttt-board-overlay", "ttt-game-over-overlay");
      if (overlay) holder.appendChild(overlay);
      wrap.appendChild(holder);
      wrap.appendChild(label("O", oMoves));
      return wrap;
    }

    // Pending and completed overlays; null otherwise. The outcome itself is the status line's,
    // above the board: a finished board shows only how the game ended, when there is a reason.
    function overlayFor(s, pendingCls, overCls, reasonText) {
      var mine = sessionMe(s);
      if (s.status === "pending") {
        return el("div", pendingCls, gamesSameAddress(s.challenger, mine) ? "Waiting for response..." : "Challenge received!");
      }
      if (s.status !== "completed" || !reasonText) return null;
      var outcome = s.terminal === "draw" ? "draw" : gamesSameAddress(s.winner, mine) ? "won" : "lost";
      var over = el("div", overCls + " " + outcome);
      over.appendChild(el("div", "game-over-reason", reasonText));
      return over;
    }

    function animateCell(id, cell) {
      state.animated = { id: id, cell: cell, until: CV.clock.now() + GAMES_CELL_ANIMATION_MS };
    }

    function tttMove(id, index) {
      var s = find(id);
      if (!s || !myTurn(s)) return;
      var change = tttMoveChange(s, index, sessionMe(s));
      if (!change) return;
      state.backups.set(id, gamesBackup(s, false));
      Object.assign(s, change);
      animateCell(id, index);
      renderList();
      renderDetail();
      celebrate(s);
      sendAction(s, "move", { i: index });
    }

    // ---- Chess ----------------------------------------------------------------------------

    function pieceSvg(code, cls) {
      var box = svg("svg", { viewBox: "0 0 45 45", class: cls || "chess-piece", "aria-hidden": "true" });
      var use = svg("use", {});
      use.setAttribute("href", SPRITE + code);
      box.appendChild(use);
      return box;
    }

    function chessBoardNode(s) {
      var id = idOf(s);
      var mine = sessionMe(s);
      var myColor = gamesChessField(s, "my_color") === "b" ? "b" : "w";
      var theirColor = myColor === "w" ? "b" : "w";
      var fen = gamesChessField(s, "fen");
      if (typeof fen !== "string") fen = GAMES_START_FEN;
      var board = parseFenBoard(fen);
      var toMove = fen.trim().split(/\s+/)[1] === "b" ? "b" : "w";
      var legal = gamesLegalMoves(gamesChessField(s, "legal_moves"));
      var turnMine = myTurn(s);
      var selected = state.chessSelected.get(id) || null;
      if (selected && !gamesIsSquare(selected)) selected = null;
      var targets = {};
      if (selected) {
        legal.forEach(function (m) {
          if (m.slice(0, 2) === selected) targets[m.slice(2, 4)] = true;
        });
      }
      var last = gamesChessField(s, "last_move");
      last = gamesIsUci(last) ? last : "";
      var inCheck = gamesChessField(s, "in_check") === true;
      var material = chessMaterial(board);
      var lead = { w: material.whiteAdvantage, b: -material.whiteAdvantage };

      var wrap = el("div", "chess-board-wrap" + (turnMine ? " your-turn" : ""));
      wrap.dataset.orient = myColor === "b" ? "black" : "white";
      var playerRow = function (isMe, colour) {
        var row = el("div", "chess-player" + (isMe ? " chess-player-me" : " chess-player-opponent"));
        var moving = s.status === "active" && (isMe ? turnMine : !turnMine && typeof s.turn === "string" && s.turn !== "");
        if (moving) row.classList.add("active-turn");
        if (isMe) row.appendChild(el("span", "chess-player-name", "You"));
        else row.appendChild(nameNode(s.contact_hash, "chess-player-name"));
        row.appendChild(el("span", "chess-player-colour", "(" + (colour === "w" ? "White" : "Black") + ")"));
        if (lead[colour] > 0) row.appendChild(el("span", "chess-material-pill", "+" + lead[colour]));
        return row;
      };
      var tray = function (taker) {
        var node = el("div", "chess-captured");
        material.captured[taker].forEach(function (code) {
          node.appendChild(pieceSvg(code, "chess-captured-piece"));
        });
        return node;
      };
      wrap.appendChild(playerRow(false, theirColor));
      wrap.appendChild(tray(theirColor));
      var holder = el("div", "chess-board-holder");
      var grid = el("div", "chess-board");
      var rows = chessOrientation(myColor);
      rows.forEach(function (squares, r) {
        squares.forEach(function (square, f) {
          var code = board[square];
          var cell = el("div", "chess-square " + (chessSquareIsLight(square) ? "light" : "dark"));
          cell.dataset.square = square;
          if (square === selected) cell.classList.add("selected");
          if (targets[square]) {
            cell.classList.add("legal-target");
            if (code) cell.classList.add("has-piece");
          }
          if (last && square === last.slice(0, 2)) cell.classList.add("last-move-from");
          if (last && square === last.slice(2, 4)) cell.classList.add("last-move-to");
          if (inCheck && code === toMove + "k") cell.classList.add("in-check");
          if (turnMine && (square === selected || targets[square] || (code && code[0] === myColor))) cell.classList.add("clickable");
          if (f === 0) cell.appendChild(el("span", "chess-coord chess-coord-rank", square[1]));
          if (r === 7) cell.appendChild(el("span", "chess-coord chess-coord-file", square[0]));
          if (code) cell.appendChild(pieceSvg(code));
          grid.appendChild(cell);
        });
      });
      grid.addEventListener("click", function (event) {
        var target = event.target.closest(".chess-square.clickable");
        if (target) chessClick(id, target.dataset.square);
      });
      holder.appendChild(grid);
      var overlay = overlayFor(s, "chess-board-overlay", "game-over-overlay", chessTerminalText(gamesChessField(s, "terminal_reason")));
      if (overlay) holder.appendChild(overlay);
      wrap.appendChild(holder);
      wrap.appendChild(tray(myColor));
      wrap.appendChild(playerRow(true, myColor));
      return wrap;
    }

    function chessClick(id, square) {
      var s = find(id);
      if (!s || s.app_id !== "chess" || !myTurn(s) || !gamesIsSquare(square)) return;
      var myColor = s.my_color === "b" ? "b" : "w";
      var board = parseFenBoard(typeof s.fen === "string" ? s.fen : "");
      var own = board[square] && board[square][0] === myColor;
      var selected = state.chessSelected.get(id) || null;
      if (!selected) {
        if (own) state.chessSelected.set(id, square);
        renderDetail();
        return;
      }
      if (square === selected) {
        state.chessSelected.delete(id);
        renderDetail();
        return;
      }
      if (own) {
        state.chessSelected.set(id, square);
        renderDetail();
        return;
      }
      var move = selected + square;
      var legal = gamesLegalMoves(s.legal_moves);
      state.chessSelected.delete(id);
      if (legal.indexOf(move) >= 0) {
        chessSend(id, move);
        return;
      }
      var promotions = ["q", "r", "b", "n"].filter(function (p) {
        return legal.indexOf(move + p) >= 0;
      });
      if (promotions.length) {
        renderDetail();
        openChooser(id, move, promotions, myColor);
        return;
      }
      renderDetail();
    }

    function openChooser(id, move, promotions, colour) {
      closeChooser(false);
      var target = document.querySelector('#games-detail .chess-square[data-square="' + move.slice(2, 4) + '"]');
      var holder = document.querySelector("#games-detail .chess-board-holder");
      if (!target || !holder) return;
      var chooser = el("div", "chess-promotion-chooser");
      chooser.setAttribute("role", "dialog");
      chooser.style.left = target.offsetLeft + "px";
      chooser.style.width = target.offsetWidth + "px";
      var fromTop = target.offsetTop + 4 * target.offsetHeight <= holder.offsetHeight;
      chooser.style.top = (fromTop ? target.offsetTop : target.offsetTop + target.offsetHeight - 4 * target.offsetHeight) + "px";
      chooser.style.height = 4 * target.offsetHeight + "px";
      promotions.forEach(function (p) {
        var option = button("chess-promotion-option");
        option.dataset.piece = p;
        option.setAttribute("aria-label", "Promote to " + p);
        option.appendChild(pieceSvg((colour === "b" ? "b" : "w") + p));
        option.addEventListener("click", function (event) {
          event.stopPropagation();
          closeChooser(false);
          chessSend(id, move + p);
        });
        chooser.appendChild(option);
      });
      holder.appendChild(chooser);
      var outside = function (event) {
        if (chooser.contains(event.target)) return;
        event.stopPropagation();
        event.preventDefault();
        closeChooser(true);
      };
      var keys = function (event) {
        if (event.key === "Escape" || event.key === "Enter") {
          event.preventDefault();
          closeChooser(true);
        }
      };
      state.chooser = { id: id, move: move, node: chooser, outside: outside, keys: keys, armed: false };
      var pending = state.chooser;
      // From the next turn on, so the click that opened it does not close it.
      setTimeout(function () {
        if (state.chooser !== pending) return;
        pending.armed = true;
        document.addEventListener("click", outside, true);
        document.addEventListener("keydown", keys, true);
      }, 0);
    }

    // Closing the chooser in any way but a piece of it promotes to a queen.
    function closeChooser(send) {
      var chooser = state.chooser;
      if (!chooser) return;
      state.chooser = null;
      if (chooser.armed) {
        document.removeEventListener("click", chooser.outside, true);
        document.removeEventListener("keydown", chooser.keys, true);
      }
      chooser.node.remove();
      if (send) chessSend(chooser.id, chooser.move + "q");
    }

    function chessSend(id, move) {
      var s = find(id);
      if (!s) return;
      var change = chessMoveChange(s, move);
      if (!change) return;
      state.backups.set(id, gamesBackup(s, true));
      Object.assign(s, change);
      renderList();
      renderDetail();
      send(s, "move", { m: move }, "chess");
    }

    // ---- Actions --------------------------------------------------------------------------

    function send(s, command, payload, appId) {
      return CV.invoke("send_game_action", {
        args: {
          dest_hash: gamesText(s.contact_hash),
          session_id: idOf(s),
          app_id: appId || gamesText(s.app_id) || "ttt",
          command: command,
          payload: payload || {},
        },
      });
    }

    // A move's outcome arrives as game_action_result; the call's own answer is not used.
    function sendAction(s, command, payload) {
      send(s, command, payload).catch(function () {});
    }

    function sendControl(s, command, payload) {
      return send(s, command, payload).then(
        function (result) {
          if (gamesIsObject(result) && result.ok === false) toast(gameReasonMessage(gamesText(result.reason) || "send_failed", command), "toast-red", 4000);
          return result;
        },
        function () {
          toast(gameReasonMessage("send_failed", command), "toast-red", 4000);
        }
      );
    }

    function controls(s) {
      var box = el("div", "games-controls");
      var mine = sessionMe(s);
      var add = function (id, text, onClick, cls) {
        var b = button("nr-btn " + (cls || ""), text, id);
        b.addEventListener("click", function () {
          onClick(b);
        });
        box.appendChild(b);
        return b;
      };
      var busy = function (b, text) {
        b.disabled = true;
        b.textContent = text;
      };
      var resign = function () {
        add("games-resign-btn", "Resign", function () {
          cvConfirm({ title: "Resign", message: "Are you sure you want to resign?", confirmText: "Resign", danger: true }).then(function (yes) {
            if (yes) sendControl(s, "resign");
          });
        }, "nr-btn-danger");
      };
      if (s.status === "pending") {
        if (!gamesSameAddress(s.challenger, mine)) {
          add("games-accept-btn", "Accept", function (b) {
            busy(b, "Accepting\u2026");
            sendControl(s, "accept");
          }, "nr-btn-primary");
          add("games-decline-btn", "Decline", function (b) {
            busy(b, "Declining\u2026");
            sendControl(s, "decline");
          });
        } else {
          box.appendChild(el("div", "games-waiting", "Waiting for opponent to respond..."));
          add("games-cancel-btn", "Cancel", function (b) {
            cvConfirm({ title: "Cancel challenge", message: "Cancel this challenge? Your opponent will be notified.", confirmText: "Cancel challenge", danger: true }).then(function (yes) {
              if (!yes) return;
              busy(b, "Cancelling\u2026");
              sendControl(s, "decline");
            });
          });
        }
      } else if (s.status === "active") {
        var claim = s.app_id === "chess" ? gamesChessField(s, "draw_offer_reason") : null;
        if (s.draw_offered === true) {
          add("games-draw-accept-btn", "Accept Draw", function () {
            sendControl(s, "draw_accept");
          });
          add("games-draw-decline-btn", "Decline Draw", function () {
            sendControl(s, "draw_decline");
          });
        } else if (claim === "3fr" || claim === "50m") {
          add("games-draw-offer-btn", claim === "3fr" ? "Claim threefold" : "Claim 50-move", function () {
            sendControl(s, "draw_offer", { r: claim });
          });
        } else {
          add("games-draw-offer-btn", "Offer Draw", function () {
            sendControl(s, "draw_offer");
          });
        }
        resign();
      } else if (s.status === "completed" || s.status === "declined" || s.status === "expired") {
        add("games-rematch-btn", "Rematch", function () {
          startNewGame(gamesText(s.app_id) || "ttt", gamesText(s.contact_hash));
        });
      }
      return box;
    }

    function celebrate(s) {
      var id = idOf(s);
      if (s.status !== "completed" || !gamesSameAddress(s.winner, sessionMe(s)) || state.celebrated.has(id)) return;
      if (window.currentView !== "games" || typeof cvConfetti !== "function") return;
      state.celebrated.add(id);
      var board = document.querySelector("#games-detail .chess-board, #games-detail .ttt-grid");
      var rect = board ? board.getBoundingClientRect() : null;
      var at = rect && rect.width ? { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2.4 } : {};
      if (s.app_id === "chess") {
        var style = getComputedStyle(document.documentElement);
        var read = function (name, fallback) {
          return style.getPropertyValue(name).trim() || fallback;
        };
        cvConfetti({ count: 72, duration: 1900, x: at.x, y: at.y,
          colors: ["#dce1e8", "#5f7185", read("--accent", "#D2693B"), read("--status-online", "#2E8B57"), read("--ble-accent", "#0E9AA7")] });
      } else {
        cvConfetti({ count: 48, duration: 1600, x: at.x, y: at.y });
      }
    }

    // ---- New game ---------------------------------------------------------------------------

    function newSessionId() {
      var bytes = new Uint8Array(8);
      crypto.getRandomValues(bytes);
      return Array.prototype.map.call(bytes, function (b) {
        return (b < 16 ? "0" : "") + b.toString(16);
      }).join("");
    }

    function startNewGame(appId, opponent) {
      var id = newSessionId();
      return CV.invoke("send_game_action", { args: { dest_hash: opponent, session_id: id, app_id: appId, command: "challenge", payload: {} } }).then(
        function (result) {
          if (gamesIsObject(result) && result.ok === false) {
            toast("Challenge failed: " + gameReasonMessage(gamesText(result.reason), "challenge"), "toast-red", 4000);
            return;
          }
          toast("Challenge sent", "toast-green", 2000);
          state.selected = gamesIsObject(result) && typeof result.session_id === "string" && result.session_id ? result.session_id : id;
          return loadAllSessions().then(function (list) {
            if (Array.isArray(list)) state.sessions = list.filter(gamesIsObject);
            renderList();
            renderDetail();
          }, function () {});
        },
        function () {
          toast("Challenge failed", "toast-red", 4000);
        }
      );
    }

    function openNewGameSheet() {
      var old = byId("games-new-sheet");
      if (old) old.remove();
      var oldOverlay = byId("games-new-sheet-overlay");
      if (oldOverlay) oldOverlay.remove();
      var shell = CV.sheetShell.create({ sheetClass: "bottom-sheet games-new-dialog" });
      shell.overlay.id = "games-new-sheet-overlay";
      shell.sheet.id = "games-new-sheet";
      shell.sheet.setAttribute("role", "dialog");
      var sheet = shell.sheet;
      var pick = { app: "ttt", contact: null };
      var dismissed = false;
      var dismiss = function () {
        if (dismissed) return;
        dismissed = true;
        CV.sheetShell.dismiss(shell);
      };
      var header = el("div", "bottom-sheet-header");
      var titles = el("div", "games-sheet-titles");
      titles.appendChild(el("div", "bottom-sheet-title", "New game"));
      titles.appendChild(el("div", "games-sheet-subtitle", "Choose a game and opponent."));
      header.appendChild(titles);
      var close = button("sheet-close-btn", "\u00D7");
      close.setAttribute("aria-label", "Close");
      close.addEventListener("click", dismiss);
      header.appendChild(close);
      sheet.appendChild(header);
      var body = el("div", "bottom-sheet-body");
      body.appendChild(el("div", "games-sheet-section", "Game"));
      var cards = el("div", "games-sheet-games");
      var sendBtn = button("nr-btn nr-btn-primary", "Send Challenge", "games-sheet-send");
      sendBtn.disabled = true;
      var choose = function (container, node) {
        Array.prototype.forEach.call(container.children, function (n) {
          n.classList.toggle("selected", n === node);
          n.setAttribute("aria-pressed", n === node ? "true" : "false");
        });
      };
      [["ttt", "#", "Tic-Tac-Toe", "Fast, simple turns"], ["chess", "\u265E", "Chess", "Full rules"]].forEach(function (g) {
        var card = button("games-sheet-game-card" + (g[0] === pick.app ? " selected" : ""));
        card.dataset.appId = g[0];
        card.setAttribute("aria-pressed", g[0] === pick.app ? "true" : "false");
        card.appendChild(el("span", "games-sheet-game-icon", g[1]));
        card.appendChild(el("span", "games-sheet-game-name", g[2]));
        card.appendChild(el("span", "games-sheet-game-hint", g[3]));
        card.addEventListener("click", function () {
          pick.app = g[0];
          choose(cards, card);
        });
        cards.appendChild(card);
      });
      body.appendChild(cards);
      body.appendChild(el("div", "games-sheet-section", "Opponent"));
      var people = el("div", "games-sheet-contacts");
      var contacts = (Array.isArray(window.lxmfContacts) ? window.lxmfContacts : []).filter(function (c) {
        return gamesIsObject(c) && typeof c.hash === "string" && c.hash;
      }).slice().sort(function (a, b) {
        return gamesText(a.display_name).localeCompare(gamesText(b.display_name));
      });
      if (!contacts.length) people.appendChild(el("div", "games-sheet-empty", "No contacts yet."));
      contacts.forEach(function (c) {
        var row = button("games-sheet-contact-row");
        row.setAttribute("aria-pressed", "false");
        var avatar = el("span", "games-sheet-avatar");
        if (typeof identityAvatar === "function") avatar.innerHTML = identityAvatar(c.hash, 32);
        row.appendChild(avatar);
        row.appendChild(el("span", "games-sheet-contact-name", gamesText(c.display_name).trim() || "Anonymous"));
        row.appendChild(el("span", "games-sheet-contact-hash", shortHash(c.hash, 8, 4)));
        row.addEventListener("click", function () {
          pick.contact = c.hash;
          choose(people, row);
          sendBtn.disabled = false;
        });
        people.appendChild(row);
      });
      body.appendChild(people);
      sheet.appendChild(body);
      var footer = el("div", "bottom-sheet-footer");
      var cancel = button("nr-btn", "Cancel", "games-sheet-cancel");
      cancel.addEventListener("click", dismiss);
      sendBtn.addEventListener("click", function () {
        if (!pick.contact) return;
        dismiss();
        startNewGame(pick.app, pick.contact);
      });
      footer.appendChild(cancel);
      footer.appendChild(sendBtn);
      sheet.appendChild(footer);
      shell.overlay.addEventListener("click", function (event) {
        if (event.target === shell.overlay) dismiss();
      });
      if (isMobile() && typeof initSheetSwipeDismiss === "function") {
        try {
          initSheetSwipeDismiss(sheet, dismiss);
        } catch (_) {}
      }
      CV.sheetShell.present(shell);
    }

    // ---- Loading and events -------------------------------------------------------------------

    function acceptList(list) {
      state.sessions = list.filter(gamesIsObject);
    }

    // One list of events per load in flight, each filled as events arrive.
    var eventsDuringLoads = [];

    function noteEventDuringLoads(event) {
      eventsDuringLoads.forEach(function (events) {
        events.push(event);
      });
    }

    // get_all_game_sessions, with the events that came while it was on its way applied on top.
    function loadAllSessions() {
      var events = [];
      eventsDuringLoads.push(events);
      var settle = function () {
        eventsDuringLoads = eventsDuringLoads.filter(function (other) {
          return other !== events;
        });
      };
      return CV.invoke("get_all_game_sessions").then(
        function (list) {
          settle();
          return Array.isArray(list) ? gamesSessionsAfterLoad(list, events) : list;
        },
        function (error) {
          settle();
          throw error;
        }
      );
    }

    function gamesTabLoad() {
      buildView();
      state.names.clear();
      return loadAllSessions().then(function (list) {
        if (!Array.isArray(list)) return;
        acceptList(list);
        markViewedRead();
        renderList();
        updateGamesBadge();
        refreshDetail();
      }, function () {});
    }

    function openGameSession(id) {
      if (typeof switchView === "function") switchView("games");
      buildView();
      var done = function () {
        renderList();
        selectSession(String(id));
      };
      return loadAllSessions().then(function (list) {
        if (Array.isArray(list)) acceptList(list);
        done();
      }, done);
    }

    function gamesTabClear() {
      state.sessions = [];
      state.selected = null;
      state.names.clear();
      state.celebrated.clear();
      state.backups.clear();
      state.chessSelected.clear();
      renderList();
      renderDetail();
      updateGamesBadge();
    }

    function onAllSessions(payload) {
      var list = gamesSessionsAfterEvent(state.sessions, payload);
      if (!list) return;
      noteEventDuringLoads(payload);
      var previous = new Map();
      state.sessions.forEach(function (s) {
        previous.set(idOf(s), s);
      });
      acceptList(list);
      markViewedRead();
      var elsewhere = window.currentView !== "games";
      state.sessions.forEach(function (s) {
        var id = idOf(s);
        var before = previous.get(id);
        var mine = sessionMe(s);
        if (before && id === state.selected && s.app_id === "ttt" && typeof before.state === "string" && typeof s.state === "string" && before.state !== s.state) {
          for (var i = 0; i < 9; i++) {
            if (before.state[i] !== s.state[i]) {
              animateCell(id, i);
              break;
            }
          }
        }
        if (!before && s.status === "pending" && !gamesSameAddress(s.challenger, mine) && elsewhere) {
          toast("\uD83C\uDFAE Game challenge from " + nameOf(s.contact_hash), "toast-green", 5000, function () {
            openGameSession(id);
          });
        }
        if (before && before.move_count !== s.move_count && s.status === "active" && !beingViewed(id)) {
          toast("Game update from " + nameOf(s.contact_hash), "toast-blue", 3000, function () {
            openGameSession(id);
          });
        }
        if (before && before.status !== "completed" && s.status === "completed") celebrate(s);
      });
      renderList();
      refreshDetail();
      updateGamesBadge();
    }

    function onActionResult(payload) {
      if (!gamesIsObject(payload) || typeof payload.session_id !== "string" || !payload.session_id) return;
      var id = payload.session_id;
      var command = gamesText(payload.command);
      if (payload.ok === true) {
        state.backups.delete(id);
        return;
      }
      var reason = gamesText(payload.reason) || "send_failed";
      var message = gameReasonMessage(reason, command);
      var backup = state.backups.get(id);
      state.backups.delete(id);
      if (reason === "send_failed") {
        toast(message, "toast-red", 5000);
        return;
      }
      var s = find(id);
      if (backup && s) {
        gamesRestore(s, backup);
        state.chessSelected.delete(id);
        renderList();
        if (state.selected === id) renderDetail();
      }
      toast(message, "toast-red", 4000);
    }

    function onActionReceived(payload) {
      var id = gamesIsObject(payload) ? gamesText(payload.session_id) : "";
      if (id && beingViewed(id)) markReadLocal(id, true, true);
      if (id && id === state.selected) refreshDetail();
      updateGamesBadge();
    }

    function start() {
      buildView();
      CV.listen("all_game_sessions", onAllSessions);
      CV.listen("game_session_deleted", function (payload) {
        if (!gamesIsObject(payload) || typeof payload.session_id !== "string" || !payload.session_id) return;
        noteEventDuringLoads({ deleted: payload.session_id });
        removeLocal(payload.session_id);
      });
      CV.listen("game_action_result", onActionResult);
      CV.listen("game_action_received", onActionReceived);
    }

    window.gamesTabLoad = gamesTabLoad;
    window.openGameSession = openGameSession;
    window.updateGamesBadge = updateGamesBadge;
    window.gamesTabClear = gamesTabClear;

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    GAMES_START_FEN: GAMES_START_FEN,
    parseFenBoard: parseFenBoard,
    fenPlacement: fenPlacement,
    chessOrientation: chessOrientation,
    chessSquareIsLight: chessSquareIsLight,
    chessMaterial: chessMaterial,
    applyChessMove: applyChessMove,
    tttWinningLine: tttWinningLine,
    tttBoard: tttBoard,
    tttMoveChange: tttMoveChange,
    chessMoveChange: chessMoveChange,
    gamesBackup: gamesBackup,
    gamesRestore: gamesRestore,
    gamesShownName: gamesShownName,
    gameStatus: gameStatus,
    gameReasonMessage: gameReasonMessage,
    chessTerminalText: chessTerminalText,
    gameKind: gameKind,
    gamesMatchesFilter: gamesMatchesFilter,
    gamesLegalMoves: gamesLegalMoves,
    gamesChessField: gamesChessField,
    gamesSessionsAfterEvent: gamesSessionsAfterEvent,
    gamesSessionsAfterLoad: gamesSessionsAfterLoad,
  };
}
