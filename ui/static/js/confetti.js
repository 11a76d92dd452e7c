// A short burst of confetti on a canvas over the page (a won game).
"use strict";

var _confettiRunning = false;

function _confettiColours() {
  var style = getComputedStyle(document.documentElement);
  var read = function (name, fallback) {
    var value = style.getPropertyValue(name).trim();
    return value || fallback;
  };
  return [read("--status-online", "#2E8B57"), read("--accent", "#D2693B"), read("--status-warning", "#D4A72C"), "#ffffff"];
}

function cvConfetti(options) {
  var opts = options || {};
  if (_confettiRunning) return;
  if (window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches) return;
  var clamp = function (value, low, high) {
    return Math.min(high, Math.max(low, value));
  };
  var count = Math.round(clamp(Number(opts.count) || 40, 10, 80));
  var duration = clamp(Number(opts.duration) || 1600, 600, 4000);
  var colours = Array.isArray(opts.colors) && opts.colors.length ? opts.colors.map(String) : _confettiColours();
  var originX = Number.isFinite(Number(opts.x)) && opts.x !== undefined && opts.x !== null ? Number(opts.x) : window.innerWidth / 2;
  var originY = Number.isFinite(Number(opts.y)) && opts.y !== undefined && opts.y !== null ? Number(opts.y) : window.innerHeight / 2.4;

  var canvas = document.createElement("canvas");
  canvas.className = "cv-confetti";
  canvas.setAttribute("aria-hidden", "true");
  canvas.width = window.innerWidth;
  canvas.height = window.innerHeight;
  canvas.style.cssText = "position:fixed;inset:0;width:100%;height:100%;pointer-events:none;z-index:10000";
  var context = canvas.getContext("2d");
  if (!context) return;
  document.body.appendChild(canvas);
  _confettiRunning = true;

  var particles = [];
  for (var i = 0; i < count; i++) {
    var angle = (2 * Math.PI * i) / count + (Math.random() * 0.6 - 0.3);
    var speed = 4 + Math.random() * 5;
    particles.push({
      x: originX,
      y: originY,
      vx: Math.cos(angle) * speed,
      vy: Math.sin(angle) * speed - 3,
      rotation: Math.random() * Math.PI,
      spin: Math.random() * 0.3 - 0.15,
      size: 6 + Math.random() * 5,
      colour: colours[i % colours.length],
      round: i % 2 === 1,
    });
  }
  var started = CV.clock.now();
  function frame() {
    var life = 1 - (CV.clock.now() - started) / duration;
    if (life <= 0) {
      canvas.remove();
      _confettiRunning = false;
      return;
    }
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.globalAlpha = Math.min(1, 1.2 * life);
    particles.forEach(function (p) {
      p.vx *= 0.992;
      p.vy = p.vy * 0.992 + 0.18;
      p.x += p.vx;
      p.y += p.vy;
      p.rotation += p.spin;
      context.save();
      context.translate(p.x, p.y);
      context.rotate(p.rotation);
      context.fillStyle = p.colour;
      if (p.round) {
        context.beginPath();
        context.arc(0, 0, p.size / 2, 0, 2 * Math.PI);
        context.fill();
      } else {
        context.fillRect(-p.size / 2, -0.3 * p.size, p.size, 0.6 * p.size);
      }
      context.restore();
    });
    CV.clock.frame(frame);
  }
  CV.clock.frame(frame);
}
