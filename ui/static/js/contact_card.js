// Contact cards: the own card as a QR code (share sheet), the scanner that reads another
// person's card by camera or from a picture, its verified preview, and the add-contact menu.
// The card's text and its checks belong to the backend: the page draws the `payload` it is
// given and sends scanned text back. Names inside cards are chosen by whoever made the card:
// they reach the page as text only.
"use strict";

var CONTACT_QR_FILE = "corvanta-contact-card.png";
var CONTACT_SCAN_MAX_IMAGE_DIMENSION = 1800;
var CONTACT_QR_TOO_LARGE = "Contact card is too large for the QR layout";

// The QR encoder for contact cards. Always version 13, level Q, byte mode, mask 0: one fixed
// layout that every reader of ours expects, so no mask selection is made.
var QrContactCard = (function () {
  var SIZE = 69;
  var VERSION = 13;
  var DATA_CODEWORDS = 244;
  var EC_PER_BLOCK = 24;
  var BLOCK_DATA = [20, 20, 20, 20, 20, 20, 20, 20, 21, 21, 21, 21];
  var MAX_BYTES = 241;
  var ALIGNMENT_CENTRES = [6, 34, 62];
  var FORMAT_LEVEL_Q = 3;  // the two level bits 11
  var FORMAT_MASK = 0;

  var EXP = new Uint8Array(512);
  var LOG = new Uint8Array(256);
  (function () {
    var x = 1;
    for (var i = 0; i < 255; i++) {
      EXP[i] = x;
      LOG[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (var j = 255; j < 512; j++) EXP[j] = EXP[j - 255];
  })();

  function multiply(a, b) {
    return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]];
  }

  // Coefficients of prod (x - 2^i), i < degree, highest power first, leading 1 left out.
  function generator(degree) {
    var poly = [1];
    for (var i = 0; i < degree; i++) {
      var next = new Array(poly.length + 1).fill(0);
      for (var j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= multiply(poly[j], EXP[i]);
      }
      poly = next;
    }
    return poly.slice(1);
  }
  var GENERATOR_LOG = generator(EC_PER_BLOCK).map(function (c) { return LOG[c]; });

  function remainder(data) {
    var rest = new Uint8Array(EC_PER_BLOCK);
    for (var i = 0; i < data.length; i++) {
      var factor = data[i] ^ rest[0];
      rest.copyWithin(0, 1);
      rest[EC_PER_BLOCK - 1] = 0;
      if (factor === 0) continue;
      var shift = LOG[factor];
      for (var j = 0; j < EC_PER_BLOCK; j++) rest[j] ^= EXP[GENERATOR_LOG[j] + shift];
    }
    return rest;
  }

  function utf8(text) {
    if (text instanceof Uint8Array) return text;
    return new TextEncoder().encode(String(text === undefined || text === null ? "" : text));
  }

  function dataCodewords(bytes) {
    var words = new Uint8Array(DATA_CODEWORDS);
    // Mode 0100 and a 16-bit count put every byte 4 bits off the codeword boundary.
    words[0] = 0x40 | (bytes.length >>> 12);
    words[1] = (bytes.length >>> 4) & 0xff;
    var carry = (bytes.length & 0x0f) << 4;
    var at = 2;
    for (var i = 0; i < bytes.length; i++) {
      words[at++] = carry | (bytes[i] >>> 4);
      carry = (bytes[i] & 0x0f) << 4;
    }
    // The last half byte, then the terminator's four zero bits fill the codeword.
    if (at < DATA_CODEWORDS) words[at++] = carry;
    for (var pad = 0; at < DATA_CODEWORDS; pad++) words[at++] = pad % 2 ? 0x11 : 0xec;
    return words;
  }

  function interleaved(data) {
    var blocks = [];
    var at = 0;
    BLOCK_DATA.forEach(function (length) {
      var part = data.slice(at, at + length);
      at += length;
      blocks.push({ data: part, ec: remainder(part) });
    });
    var out = [];
    for (var i = 0; i < 21; i++) {
      blocks.forEach(function (block) {
        if (i < block.data.length) out.push(block.data[i]);
      });
    }
    for (var j = 0; j < EC_PER_BLOCK; j++) {
      blocks.forEach(function (block) {
        out.push(block.ec[j]);
      });
    }
    return out;
  }

  // The remainder of value * x^shift divided by poly (of degree shift), as a BCH check.
  function bch(value, shift, poly) {
    var rest = value << shift;
    for (var bit = 30; bit >= shift; bit--) {
      if ((rest >>> bit) & 1) rest ^= poly << (bit - shift);
    }
    return rest;
  }

  function formatBits() {
    var data = (FORMAT_LEVEL_Q << 3) | FORMAT_MASK;
    return ((data << 10) | bch(data, 10, 0x537)) ^ 0x5412;
  }

  function versionBits() {
    return (VERSION << 12) | bch(VERSION, 12, 0x1f25);
  }

  function encode(text) {
    var bytes = utf8(text);
    if (bytes.length > MAX_BYTES) throw new Error(CONTACT_QR_TOO_LARGE);
    var modules = new Uint8Array(SIZE * SIZE);
    var reserved = new Uint8Array(SIZE * SIZE);
    function set(x, y, dark) {
      modules[y * SIZE + x] = dark ? 1 : 0;
      reserved[y * SIZE + x] = 1;
    }
    for (var i = 0; i < SIZE; i++) {
      set(6, i, i % 2 === 0);
      set(i, 6, i % 2 === 0);
    }
    [[3, 3], [SIZE - 4, 3], [3, SIZE - 4]].forEach(function (centre) {
      for (var dy = -4; dy <= 4; dy++) {
        for (var dx = -4; dx <= 4; dx++) {
          var x = centre[0] + dx;
          var y = centre[1] + dy;
          if (x < 0 || y < 0 || x >= SIZE || y >= SIZE) continue;
          var ring = Math.max(Math.abs(dx), Math.abs(dy));
          set(x, y, ring !== 2 && ring !== 4);
        }
      }
    });
    ALIGNMENT_CENTRES.forEach(function (cx) {
      ALIGNMENT_CENTRES.forEach(function (cy) {
        if ((cx === 6 && cy === 6) || (cx === 6 && cy === 62) || (cx === 62 && cy === 6)) return;
        for (var dy = -2; dy <= 2; dy++) {
          for (var dx = -2; dx <= 2; dx++) set(cx + dx, cy + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
        }
      });
    });
    var version = versionBits();
    for (var v = 0; v < 18; v++) {
      var on = (version >>> v) & 1;
      var a = SIZE - 11 + (v % 3);
      var b = Math.floor(v / 3);
      set(a, b, on);
      set(b, a, on);
    }
    var format = formatBits();
    function formatBit(k) {
      return (format >>> k) & 1;
    }
    for (var f = 0; f <= 5; f++) set(8, f, formatBit(f));
    set(8, 7, formatBit(6));
    set(8, 8, formatBit(7));
    set(7, 8, formatBit(8));
    for (var g = 9; g < 15; g++) set(14 - g, 8, formatBit(g));
    for (var h = 0; h < 8; h++) set(SIZE - 1 - h, 8, formatBit(h));
    for (var m = 8; m < 15; m++) set(8, SIZE - 15 + m, formatBit(m));
    set(8, SIZE - 8, 1);

    var codewords = interleaved(dataCodewords(bytes));
    var bitIndex = 0;
    var totalBits = codewords.length * 8;
    for (var right = SIZE - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      var upward = ((right + 1) & 2) === 0;
      for (var step = 0; step < SIZE; step++) {
        var y = upward ? SIZE - 1 - step : step;
        for (var j = 0; j < 2; j++) {
          var x = right - j;
          var at = y * SIZE + x;
          if (reserved[at]) continue;
          var bit = 0;
          if (bitIndex < totalBits) bit = (codewords[bitIndex >>> 3] >>> (7 - (bitIndex & 7))) & 1;
          bitIndex++;
          modules[at] = bit ^ ((x + y) % 2 === 0 ? 1 : 0);
        }
      }
    }
    return {
      size: SIZE,
      modules: modules,
      get: function (x, y) {
        return x >= 0 && y >= 0 && x < SIZE && y < SIZE && modules[y * SIZE + x] === 1;
      },
    };
  }

  return { SIZE: SIZE, VERSION: VERSION, MAX_BYTES: MAX_BYTES, encode: encode, formatBits: formatBits };
})();

// The file name base of a saved card image: the name in lower case, runs of anything but a-z and
// 0-9 as "-", cut to 40 characters.
function contactCardFileBase(name) {
  var base = String(name === undefined || name === null ? "" : name)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
  return base || "corvanta-contact";
}

function contactCardName(card) {
  var name = card && typeof card.display_name === "string" ? card.display_name.trim() : "";
  return name || "Corvanta Contact";
}

// The identity's whole name when its card carries less of it (a card holds 40 bytes of a name);
// nothing when the card carries all of it or the identity is not known here.
function contactCardCutName(card, record) {
  if (!card || typeof card.display_name !== "string" || !record || typeof record !== "object") return "";
  var text = function (value) { return typeof value === "string" ? value.trim() : ""; };
  var whole = text(record.display_name) || text(record.nickname);
  return whole && whole !== card.display_name.trim() ? whole : "";
}

// The scale that brings a picture's longer side to at most the decoding limit.
function contactScanSize(width, height) {
  var scale = Math.min(1, CONTACT_SCAN_MAX_IMAGE_DIMENSION / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

var CVContactCard, openIdentityShareScreen, openContactQrScanner, openContactAddOptions, closeContactAddDial, showAddContactOptions;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var BACKGROUND = "#fffaf3";
    var INK = "#11100e";
    var MARK = "#D2693B";
    var MARK_PATH = "M4 5h16v11H9l-5 4z";

    function diag(step) {
      CV.diag("log", "[contact-scan] " + step);
    }

    function later(fn, ms) {
      return CV.clock.setTimeout(fn, ms);
    }

    function nextFrame(fn) {
      return CV.clock.frame(fn);
    }

    var el = textElement;

    function button(label, className) {
      var element = el("button", className, label);
      element.type = "button";
      return element;
    }

    // A row of buttons in the given order.
    function buttonRow(className, buttons) {
      var row = el("div", className);
      buttons.forEach(function (item) {
        row.appendChild(item);
      });
      return row;
    }

    function toast(message, cls, duration) {
      callPageFunction("showToast", message, cls, duration);
    }

    function avatar(seed, size) {
      var holder = el("div", "contact-card-avatar");
      holder.innerHTML = typeof identityAvatar === "function" ? identityAvatar(String(seed || ""), size) : "";
      return holder;
    }

    function roundedSquare(ctx, x, y, side, radius) {
      ctx.beginPath();
      if (typeof ctx.roundRect === "function") {
        ctx.roundRect(x, y, side, side, radius);
      } else {
        ctx.moveTo(x + radius, y);
        ctx.arcTo(x + side, y, x + side, y + side, radius);
        ctx.arcTo(x + side, y + side, x, y + side, radius);
        ctx.arcTo(x, y + side, x, y, radius);
        ctx.arcTo(x, y, x + side, y, radius);
        ctx.closePath();
      }
    }

    function drawLogo(ctx, centre, logo) {
      var x = centre - logo / 2;
      ctx.save();
      ctx.shadowColor = "rgba(42, 37, 34, 0.12)";
      ctx.shadowBlur = logo * 0.14;
      ctx.shadowOffsetY = logo * 0.035;
      ctx.fillStyle = BACKGROUND;
      roundedSquare(ctx, x, x, logo, logo * 0.18);
      ctx.fill();
      ctx.restore();
      ctx.strokeStyle = "rgba(210, 105, 59, 0.22)";
      ctx.lineWidth = Math.max(2, logo * 0.025);
      roundedSquare(ctx, x, x, logo, logo * 0.18);
      ctx.stroke();
      var mark = logo * 0.84;
      ctx.save();
      ctx.translate(centre - mark / 2, centre - mark / 2);
      ctx.scale(mark / 24, mark / 24);
      ctx.fillStyle = MARK;
      ctx.strokeStyle = MARK;
      if (typeof Path2D === "function") {
        ctx.fill(new Path2D(MARK_PATH));
      } else {
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.moveTo(4, 5);
        ctx.lineTo(20, 5);
        ctx.lineTo(20, 16);
        ctx.lineTo(9, 16);
        ctx.lineTo(4, 20);
        ctx.closePath();
        ctx.stroke();
      }
      ctx.restore();
    }

    function renderQrCanvas(canvas, text) {
      var code = QrContactCard.encode(text);
      var side = 900;
      canvas.width = side;
      canvas.height = side;
      var ctx = canvas.getContext("2d");
      if (!ctx) throw new Error("Could not render QR");
      var unit = side / (code.size + 8);
      var logo = side * 0.155;
      var clear = logo * 1.18;
      var low = (side - clear) / 2;
      var high = low + clear;
      ctx.fillStyle = BACKGROUND;
      ctx.fillRect(0, 0, side, side);
      ctx.fillStyle = INK;
      var inset = unit * 0.08;
      var body = unit * 0.84;
      var radius = unit * 0.24;
      ctx.beginPath();
      for (var y = 0; y < code.size; y++) {
        for (var x = 0; x < code.size; x++) {
          if (!code.modules[y * code.size + x]) continue;
          var left = (x + 4) * unit;
          var top = (y + 4) * unit;
          var cx = left + unit / 2;
          var cy = top + unit / 2;
          if (cx >= low && cx <= high && cy >= low && cy <= high) continue;
          if (typeof ctx.roundRect === "function") {
            ctx.roundRect(left + inset, top + inset, body, body, radius);
          } else {
            ctx.rect(left + inset, top + inset, body, body);
          }
          // Neighbouring dark modules are joined: readers that scan runs of dark pixels (our own
          // picture decoder among them) lose the finder patterns in the gaps between insets.
          if (x + 1 < code.size && code.modules[y * code.size + x + 1]) ctx.rect(cx, top + inset, unit, body);
          if (y + 1 < code.size && code.modules[(y + 1) * code.size + x]) ctx.rect(left + inset, cy, body, unit);
        }
      }
      ctx.fill();
      ctx.fillStyle = BACKGROUND;
      roundedSquare(ctx, low, low, clear, clear * 0.18);
      ctx.fill();
      drawLogo(ctx, side / 2, logo);
      return canvas;
    }

    function canvasBlob(canvas) {
      return new Promise(function (resolve, reject) {
        try {
          canvas.toBlob(function (blob) {
            if (blob) resolve(blob);
            else reject(new Error("Could not render QR image"));
          }, "image/png");
        } catch (_) {
          reject(new Error("Could not render QR image"));
        }
      });
    }

    async function shareQr(canvas, card) {
      var fileName = contactCardFileBase(contactCardName(card)) + "-" + CONTACT_QR_FILE;
      try {
        var blob = await canvasBlob(canvas);
        var file = typeof File === "function" ? new File([blob], fileName, { type: "image/png" }) : null;
        if (file && navigator.canShare && navigator.share && navigator.canShare({ files: [file] })) {
          await navigator.share({ files: [file], title: "Corvanta Contact Card" });
          toast("QR handed to destination", "toast-green", 2500);
          return;
        }
        var bytes = new Uint8Array(await blob.arrayBuffer());
        if (typeof saveBytesToUserFile !== "function") throw new Error("Could not share QR");
        await saveBytesToUserFile(bytes, fileName, "image/png");
        toast("QR image saved", "toast-green", 2500);
      } catch (error) {
        toast(failureText(error, "Could not share QR"), "toast-red", 3000);
      }
    }

    function closeOnOverlay(shell, close) {
      shell.overlay.addEventListener("click", function (event) {
        if (event.target === shell.overlay) close();
      });
      CV.sheetShell.closeOnEscape(shell.sheet, close);
    }

    function sheetHeader(title, close) {
      var header = el("div", "bottom-sheet-header");
      header.appendChild(el("div", "bottom-sheet-title", title));
      var closeButton = button("\u00d7", "sheet-close-btn contact-card-close");
      closeButton.setAttribute("aria-label", "Close");
      closeButton.addEventListener("click", close);
      header.appendChild(closeButton);
      return header;
    }

    // ---- Share sheet ----

    openIdentityShareScreen = async function (hashHex) {
      var card;
      try {
        card = await CV.invoke("api_contact_card", { hashHex: typeof hashHex === "string" && hashHex ? hashHex : null });
      } catch (error) {
        toast(failureText(error, "Could not build contact card"), "toast-red", 3000);
        return;
      }
      card = card && typeof card === "object" ? card : {};
      var name = contactCardName(card);
      var record = typeof hashHex === "string" && hashHex ? callPageFunction("identityByHash", hashHex) : callPageFunction("activeIdentity");
      var whole = contactCardCutName(card, record);
      var address = typeof card.lxmf_hash === "string" ? card.lxmf_hash : "";
      var shell = CV.sheetShell.create({ overlayClass: "contact-card-overlay", sheetClass: "bottom-sheet contact-share-sheet" });
      var closed = false;
      function close() {
        if (closed) return;
        closed = true;
        CV.sheetShell.dismiss(shell);
      }
      closeOnOverlay(shell, close);
      var sheet = shell.sheet;
      sheet.setAttribute("role", "dialog");
      sheet.appendChild(sheetHeader("", close));
      var hero = el("div", "contact-share-hero");
      hero.appendChild(avatar(address, 56));
      hero.appendChild(el("div", "contact-share-name", whole || name));
      hero.appendChild(el("div", "contact-share-subtitle", "Corvanta Contact Card"));
      if (whole) hero.appendChild(el("div", "contact-share-note", "This name is too long for a card: whoever scans it sees \u201c" + name + "\u201d."));
      sheet.appendChild(hero);
      var canvas = el("canvas", "contact-share-qr");
      canvas.setAttribute("role", "img");
      canvas.setAttribute("aria-label", "Corvanta contact card QR");
      sheet.appendChild(canvas);
      var block = el("div", "contact-share-address");
      block.appendChild(el("div", "contact-share-label", "LXMF Address"));
      block.appendChild(el("div", "contact-share-value mono", address));
      sheet.appendChild(block);
      var copy = button("Copy", "nr-btn contact-copy-address");
      var share = button("Share QR", "nr-btn nr-btn-primary contact-share-qr-btn");
      share.classList.add("contact-share-qr");
      sheet.appendChild(buttonRow("contact-share-actions", [copy, share]));
      copy.addEventListener("click", function () {
        CV.copyText(address).then(function (copied) {
          if (copied) callPageFunction("showCopyConfirmationToast", "Address");
        });
      });
      share.addEventListener("click", function () {
        shareQr(canvas, card);
      });
      CV.sheetShell.present(shell);
      try {
        renderQrCanvas(canvas, typeof card.payload === "string" ? card.payload : "");
      } catch (error) {
        toast(failureText(error, "Could not render QR"), "toast-red", 3000);
      }
      return shell;
    };

    // ---- Scanner ----

    openContactQrScanner = function () {
      var session = { stream: null, stopped: false, live: false, starting: false, detecting: false, firstDetect: true, frame: null, detector: null };
      var shell = CV.sheetShell.create({ overlayClass: "contact-card-overlay", sheetClass: "bottom-sheet contact-scan-sheet" });
      var sheet = shell.sheet;
      sheet.setAttribute("role", "dialog");
      function close() {
        if (session.stopped) return;
        session.stopped = true;
        stopStream();
        CV.sheetShell.dismiss(shell);
      }
      closeOnOverlay(shell, close);
      sheet.appendChild(sheetHeader("Scan Contact QR", close));
      var body = el("div", "contact-scan-body");
      var wrap = el("div", "contact-scan-camera-wrap");
      var video = el("video", "contact-scan-video");
      video.muted = true;
      video.setAttribute("muted", "");
      video.setAttribute("playsinline", "");
      video.playsInline = true;
      wrap.appendChild(video);
      wrap.appendChild(el("div", "contact-scan-fallback-label", "Scan Photo"));
      wrap.appendChild(el("div", "contact-scan-frame"));
      body.appendChild(wrap);
      var status = el("div", "contact-scan-status", "Preparing scanner...");
      status.setAttribute("role", "status");
      body.appendChild(status);
      var liveButton = button("Live Scan", "nr-btn contact-scan-live");
      var fileButton = button("Scan Photo", "nr-btn contact-scan-file");
      var buttons = buttonRow("contact-scan-actions", [liveButton, fileButton]);
      body.appendChild(buttons);
      var input = el("input", "contact-scan-input");
      input.type = "file";
      input.accept = "image/*";
      input.hidden = true;
      body.appendChild(input);
      sheet.appendChild(body);

      function setStatus(text) {
        status.textContent = text;
      }

      function setMode(mode) {
        var live = mode === "live";
        sheet.classList.toggle("contact-scan-prefers-live", live);
        sheet.classList.toggle("contact-scan-prefers-fallback", !live);
        wrap.classList.toggle("fallback-ready", !live);
        liveButton.classList.toggle("nr-btn-primary", live);
        fileButton.classList.toggle("nr-btn-primary", !live);
        buttons.replaceChildren(live ? liveButton : fileButton, live ? fileButton : liveButton);
      }

      function fallback(text, liveEnabled) {
        setMode("fallback");
        liveButton.disabled = !liveEnabled;
        if (text) setStatus(text);
      }

      function stopStream() {
        session.live = false;
        session.detecting = false;
        var stream = session.stream;
        session.stream = null;
        if (stream && typeof stream.getTracks === "function") {
          stream.getTracks().forEach(function (track) {
            try {
              track.stop();
            } catch (_) {}
          });
        }
        try {
          video.pause();
        } catch (_) {}
        video.srcObject = null;
      }

      var NOT_AVAILABLE = "Live QR scanning is not available in this WebView. Use Scan Photo.";

      async function detectorSupportsQr() {
        if (typeof window.BarcodeDetector !== "function") {
          diag("barcode_detector_missing");
          return false;
        }
        if (typeof window.BarcodeDetector.getSupportedFormats !== "function") return true;
        try {
          var formats = await window.BarcodeDetector.getSupportedFormats();
          diag("barcode_detector_formats");
          return Array.isArray(formats) && formats.indexOf("qr_code") >= 0;
        } catch (_) {
          diag("barcode_detector_formats_failed");
          return false;
        }
      }

      async function startLive() {
        if (session.stopped || session.live || session.starting) return;
        diag("live_start_requested");
        session.starting = true;
        setMode("live");
        setStatus("Opening camera...");
        try {
          await openCamera();
        } finally {
          session.starting = false;
        }
      }

      async function openCamera() {
        var supported;
        try {
          supported = await detectorSupportsQr();
        } catch (_) {
          diag("barcode_detector_formats_threw");
          supported = false;
        }
        if (session.stopped) return;
        if (!supported) return fallback(NOT_AVAILABLE, false);
        var media = navigator.mediaDevices;
        if (!media || typeof media.getUserMedia !== "function") {
          diag("get_user_media_missing");
          return fallback("Camera access is not available in this WebView. Use Scan Photo.", false);
        }
        diag("permission_request");
        var granted = true;
        if (CV.mediaPermissions && typeof CV.mediaPermissions.ensure === "function") {
          try {
            granted = await CV.mediaPermissions.ensure({ camera: true });
          } catch (_) {
            granted = false;
          }
        }
        diag("permission_result");
        if (session.stopped) return;
        if (!granted) return fallback("Camera permission is required for live scan. You can still use Scan Photo.", true);
        var stream;
        diag("get_user_media_start");
        try {
          stream = await media.getUserMedia({ video: { facingMode: { ideal: "environment" } }, audio: false });
        } catch (error) {
          diag("get_user_media_failed");
          stopStream();
          return fallback(failureText(error, "Could not open camera. Use Scan Photo."), true);
        }
        if (session.stopped) {
          if (stream && typeof stream.getTracks === "function") stream.getTracks().forEach(function (track) { track.stop(); });
          return;
        }
        diag("get_user_media_ready");
        session.stream = stream;
        session.live = true;
        video.srcObject = stream;
        setStatus("Point the camera at a Corvanta QR.");
        try {
          session.detector = new window.BarcodeDetector({ formats: ["qr_code"] });
          diag("detector_created");
        } catch (_) {
          diag("detector_create_failed");
          stopStream();
          return fallback(NOT_AVAILABLE, false);
        }
        var begun = false;
        function begin() {
          if (begun) return;
          begun = true;
          scheduleRound();
        }
        ["loadedmetadata", "canplay", "playing"].forEach(function (name) {
          video.addEventListener(name, begin, { once: true });
        });
        try {
          var playing = video.play();
          if (playing && typeof playing.catch === "function") playing.catch(function () { diag("video_play_failed"); });
        } catch (_) {
          diag("video_play_failed");
        }
        if (video.readyState >= 1) begin();
      }

      function scheduleRound() {
        later(function () {
          nextFrame(round);
        }, 90);
      }

      async function detectOn(source) {
        try {
          var found = await session.detector.detect(source);
          return Array.isArray(found) && found[0] && found[0].rawValue ? String(found[0].rawValue) : "";
        } catch (_) {
          return "";
        }
      }

      async function round() {
        if (session.stopped || !session.live) return;
        if (session.detecting) return scheduleRound();
        var width = video.videoWidth;
        var height = video.videoHeight;
        if (!width || !height || video.readyState < 2) return scheduleRound();
        session.detecting = true;
        var text = "";
        try {
          if (session.firstDetect) diag("first_detect_start");
          var cropped = Math.min(width, height);
          var target = Math.round(Math.max(480, Math.min(900, cropped)));
          if (!session.frame) session.frame = document.createElement("canvas");
          session.frame.width = target;
          session.frame.height = target;
          var ctx = session.frame.getContext("2d");
          if (ctx) {
            ctx.drawImage(video, (width - cropped) / 2, (height - cropped) / 2, cropped, cropped, 0, 0, target, target);
            text = await detectOn(session.frame);
          }
          if (!text) text = await detectOn(video);
          if (session.firstDetect) diag("first_detect_resolved");
        } catch (_) {
          diag(session.firstDetect ? "first_detect_failed" : "detect_frame_threw");
        } finally {
          session.firstDetect = false;
          session.detecting = false;
        }
        if (session.stopped || !session.live) return;
        if (!text) return scheduleRound();
        diag("payload_detected");
        session.live = false;
        preview(text, "That QR is not a valid Corvanta contact card.", function () {
          later(function () {
            if (session.stopped || !session.stream) return;
            session.live = true;
            setStatus("Point the camera at a Corvanta QR.");
            scheduleRound();
          }, 1200);
        });
      }

      function scanPhoto() {
        if (session.stopped) return;
        stopStream();
        fallback("Choose a QR image.", true);
        diag("file_picker_open");
        input.value = "";
        input.click();
      }

      function loadImage(url) {
        return new Promise(function (resolve, reject) {
          var image = new Image();
          image.onload = function () {
            resolve(image);
          };
          image.onerror = function () {
            reject(new Error("Could not open that image."));
          };
          image.src = url;
        });
      }

      async function decodeFile(file) {
        diag("file_selected");
        setStatus("Reading QR image...");
        if (typeof window.jsQR !== "function") {
          diag("file_decoder_missing");
          return setStatus("QR image scanning is not available in this build.");
        }
        var url = URL.createObjectURL(file);
        try {
          var image;
          try {
            image = await loadImage(url);
          } catch (error) {
            diag("file_image_load_failed");
            return setStatus("Could not open that image.");
          }
          if (session.stopped) return;
          var text = decodeImageElement(image);
          if (text) {
            diag("file_decode_success");
            return preview(text, "That image does not contain a valid Corvanta contact QR.", null);
          }
          diag("file_decode_empty");
          setStatus("No Corvanta contact QR found in that image.");
        } catch (error) {
          diag("file_decode_failed");
          setStatus(failureText(error, "Could not read that QR image."));
        } finally {
          URL.revokeObjectURL(url);
        }
      }

      async function preview(text, rejectedText, retry) {
        if (session.stopped) return;
        setStatus("Checking contact card...");
        var card;
        try {
          card = await CV.invoke("api_preview_contact_card", { payload: text });
        } catch (error) {
          diag("payload_rejected");
          if (session.stopped) return;
          setStatus(failureText(error, rejectedText));
          if (retry) retry();
          return;
        }
        if (session.stopped) return;
        stopStream();
        showPreview(text, card && typeof card === "object" ? card : {});
      }

      function previewRow(label, value) {
        var row = el("div", "contact-scan-preview-row");
        row.appendChild(el("div", "contact-scan-preview-label", label));
        row.appendChild(el("div", "contact-scan-preview-value mono", value));
        return row;
      }

      function showPreview(text, card) {
        var address = typeof card.lxmf_hash === "string" ? card.lxmf_hash : "";
        var name = typeof card.display_name === "string" && card.display_name.trim() ? card.display_name.trim() : "Unnamed Contact";
        var view = el("div", "contact-scan-preview");
        view.appendChild(avatar(address, 72));
        view.appendChild(el("div", "contact-scan-preview-name", name));
        view.appendChild(el("div", "contact-scan-verified", "Contact card verified"));
        view.appendChild(previewRow("LXMF Address", shortHash(address, 12, 8)));
        view.appendChild(previewRow("Identity Hash", shortHash(String(card.identity_hash || ""), 12, 8)));
        view.appendChild(previewRow("Public Identity Key", shortHash(String(card.public_key || ""), 12, 10)));
        var cancel = button("Cancel", "nr-btn contact-scan-cancel");
        var add = button("Add", "nr-btn nr-btn-primary contact-scan-add");
        view.appendChild(buttonRow("contact-scan-preview-actions", [cancel, add]));
        cancel.addEventListener("click", close);
        add.addEventListener("click", async function () {
          if (add.disabled) return;
          add.disabled = true;
          add.textContent = "Adding...";
          try {
            await CV.invoke("import_contact_card", { payload: text });
          } catch (error) {
            add.disabled = false;
            add.textContent = "Add";
            toast(failureText(error, "Could not add contact"), "toast-red", 3000);
            return;
          }
          // The backend's contact event says it, with the name.
          close();
        });
        body.replaceChildren(view);
      }

      liveButton.addEventListener("click", startLive);
      fileButton.addEventListener("click", scanPhoto);
      input.addEventListener("change", function () {
        var file = input.files && input.files[0];
        if (file) decodeFile(file);
      });

      diag("sheet_open");
      CV.sheetShell.present(shell);
      setMode("live");
      liveButton.disabled = false;
      nextFrame(startLive);
      return { sheet: sheet, close: close };
    };

    // Decodes the QR of a loaded picture, scaled so its longer side is at most the limit. ""
    // when there is none; throws a reason people can read.
    function decodeImageElement(image) {
      var width = image.naturalWidth || image.width;
      var height = image.naturalHeight || image.height;
      if (!width || !height) throw new Error("Image has no readable dimensions.");
      var size = contactScanSize(width, height);
      var canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      var ctx = canvas.getContext("2d", { willReadFrequently: true });
      if (!ctx) throw new Error("Could not read image pixels.");
      ctx.drawImage(image, 0, 0, size.width, size.height);
      var pixels = ctx.getImageData(0, 0, size.width, size.height);
      var found = window.jsQR(pixels.data, size.width, size.height, { inversionAttempts: "attemptBoth" });
      CV.diag("log", "[contact-scan] decoded at " + size.width + "x" + size.height);
      return found && typeof found.data === "string" ? found.data : "";
    }

    // ---- Add-contact menu ----

    var dial = null;

    function addByAddress() {
      if (typeof cvPromptContact !== "function") return;
      cvPromptContact({ title: "Add Contact" }).then(async function (result) {
        if (!result) return;
        // An identity hash saves the contact under the identity's address.
        var address = await cvResolveAddress(result.hash);
        if (!address) return;
        // One toast for the action: the backend's contact event, or the failure.
        CV.invokeOrToast("add_contact", { args: { hash: address, display_name: result.display_name } }, "Could not add contact");
      });
    }

    var ADD_ITEMS = [
      { label: "Address", run: addByAddress },
      { label: "QR", run: function () { openContactQrScanner(); } },
    ];

    closeContactAddDial = function () {
      var open = dial;
      if (!open) return;
      dial = null;
      open.trigger.classList.remove("dial-open");
      open.trigger.setAttribute("aria-expanded", "false");
      open.scrim.classList.remove("active");
      open.list.classList.remove("open");
      document.removeEventListener("keydown", open.onKey, true);
      later(function () {
        open.scrim.remove();
        open.list.remove();
      }, 130);
    };

    function openDial(trigger) {
      if (dial) {
        var same = dial.trigger === trigger;
        closeContactAddDial();
        if (same) return;
      }
      var scrim = el("div", "fab-dial-scrim contact-add-dial-scrim");
      var list = el("div", "fab-dial-actions contact-add-dial-actions");
      list.setAttribute("role", "menu");
      ADD_ITEMS.forEach(function (item) {
        var row = el("div", "fab-dial-item");
        row.setAttribute("role", "menuitem");
        row.appendChild(el("span", "fab-dial-label", item.label));
        var round = button(item.label.charAt(0), "fab-dial-btn");
        round.setAttribute("aria-label", item.label);
        row.appendChild(round);
        var done = false;
        function act(event) {
          if (done) return;
          if (event.type === "touchend") {
            var touch = event.changedTouches && event.changedTouches[0];
            var box = row.getBoundingClientRect();
            if (touch && (touch.clientX < box.left || touch.clientX > box.right || touch.clientY < box.top || touch.clientY > box.bottom)) return;
            event.preventDefault();
          }
          done = true;
          closeContactAddDial();
          later(item.run, 0);
        }
        row.addEventListener("click", act);
        row.addEventListener("touchend", act);
        list.appendChild(row);
      });
      function onKey(event) {
        if (event.key !== "Escape") return;
        event.stopPropagation();
        event.preventDefault();
        closeContactAddDial();
      }
      scrim.addEventListener("click", closeContactAddDial);
      document.addEventListener("keydown", onKey, true);
      document.body.appendChild(scrim);
      document.body.appendChild(list);
      trigger.classList.add("dial-open");
      trigger.setAttribute("aria-expanded", "true");
      dial = { trigger: trigger, scrim: scrim, list: list, onKey: onKey };
      nextFrame(function () {
        if (dial && dial.scrim === scrim) {
          scrim.classList.add("active");
          list.classList.add("open");
        }
      });
    }

    openContactAddOptions = function (trigger) {
      var anchor = trigger && trigger.nodeType === 1 ? trigger : null;
      if (anchor && isMobile()) return openDial(anchor);
      if (anchor && typeof window.actionPopover === "function") {
        return window.actionPopover(anchor, ADD_ITEMS.map(function (item) {
          return { label: item.label, onSelect: item.run };
        }));
      }
      addByAddress();
    };
    // The contacts view and the dashboard name the menu by this older name.
    showAddContactOptions = openContactAddOptions;

    CVContactCard = {
      renderQrCanvas: renderQrCanvas,
      openIdentityShareScreen: openIdentityShareScreen,
      openContactQrScanner: openContactQrScanner,
      openContactAddOptions: openContactAddOptions,
      decodeImageElement: decodeImageElement,
    };
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    QrContactCard: QrContactCard,
    contactCardFileBase: contactCardFileBase,
    contactCardName: contactCardName,
    contactScanSize: contactScanSize,
    CONTACT_QR_TOO_LARGE: CONTACT_QR_TOO_LARGE,
  };
}
