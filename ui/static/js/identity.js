// The identity script: identicons, the small picture beside every address.
"use strict";

var _avatarCache = new Map();

// A Blockies-style generator: four 32-bit words seeded from the text.
function _avatarRandom(seed) {
  var words = [0, 0, 0, 0];
  for (var i = 0; i < seed.length; i++) words[i % 4] = (Math.imul(words[i % 4], 31) + seed.charCodeAt(i)) | 0;
  return function () {
    var t = words[0] ^ (words[0] << 11);
    words[0] = words[1];
    words[1] = words[2];
    words[2] = words[3];
    words[3] = words[3] ^ (words[3] >> 19) ^ t ^ (t >> 8);
    return (words[3] >>> 0) / 2147483648;
  };
}

function _avatarColour(draw) {
  var hue = Math.floor(draw() * 360);
  var saturation = draw() * 60 + 40;
  var lightness = (draw() + draw() + draw() + draw()) * 25;
  return "hsl(" + hue + "," + saturation + "%," + lightness + "%)";
}

// The 8 × 8 cells of a seed, row by row: 0 background, 1 primary, 2 spot.
function identityAvatarCells(seed) {
  var draw = _avatarRandom(String(seed));
  var colours = { primary: _avatarColour(draw), background: _avatarColour(draw), spot: _avatarColour(draw) };
  var cells = [];
  for (var row = 0; row < 8; row++) {
    var half = [];
    for (var col = 0; col < 4; col++) half.push(Math.floor(draw() * 2.3));
    cells.push(half.concat(half.slice().reverse()).map(function (v) {
      return v === 0 ? 0 : v === 1 ? 1 : 2;
    }));
  }
  return { colours: colours, cells: cells };
}

function identityAvatar(seed, size) {
  var text = seed === undefined || seed === null ? "" : String(seed);
  var px = Number(size) > 0 ? Number(size) : 0;
  if (!text) {
    var r = px / 2;
    return '<svg xmlns="http://www.w3.org/2000/svg" width="' + px + '" height="' + px + '" viewBox="0 0 ' + px + " " + px + '">' +
      '<circle cx="' + r + '" cy="' + r + '" r="' + r + '" style="fill:var(--text-muted);fill-opacity:0.3"/></svg>';
  }
  var key = text + "|" + px;
  var hit = _avatarCache.get(key);
  if (hit !== undefined) return hit;
  var pattern = identityAvatarCells(text);
  var fills = [pattern.colours.background, pattern.colours.primary, pattern.colours.spot];
  var rects = "";
  for (var y = 0; y < 8; y++) {
    for (var x = 0; x < 8; x++) rects += '<rect x="' + x + '" y="' + y + '" width="1" height="1" fill="' + fills[pattern.cells[y][x]] + '"/>';
  }
  var svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + px + '" height="' + px + '" viewBox="0 0 8 8" shape-rendering="crispEdges" ' +
    'style="display:block;border-radius:50%;clip-path:circle(50% at 50% 50%);overflow:hidden;">' + rects + "</svg>";
  _avatarCache.set(key, svg);
  return svg;
}

var _avatarImageCache = new Map();

// The identicon as one image element: lists of many rows parse and lay out one element per
// picture instead of 64 rectangles.
function identityAvatarImage(seed, size) {
  var px = Number(size) > 0 ? Number(size) : 0;
  var key = (seed === undefined || seed === null ? "" : String(seed)) + "|" + px;
  var hit = _avatarImageCache.get(key);
  if (hit !== undefined) return hit;
  var html = '<img class="identicon" alt="" width="' + px + '" height="' + px + '" src="data:image/svg+xml;charset=utf-8,' +
    encodeURIComponent(identityAvatar(seed, px)) + '">';
  _avatarImageCache.set(key, html);
  return html;
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = { identityAvatar: identityAvatar, identityAvatarImage: identityAvatarImage, identityAvatarCells: identityAvatarCells, _avatarCache: _avatarCache };
}
