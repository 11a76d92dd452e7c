// Call sounds: the incoming ringtone, the outgoing ring-back and the no-answer cue, synthesised
// into buffers with the page's audio context (no sound file ships) and kept in step with the
// call state by CV.ringtones.sync.
"use strict";

var CORVANTA_RINGTONE_LOOP_MS = 3200;
var CORVANTA_RINGTONE_E5_HZ = 659.255114;
var CORVANTA_RINGTONE_G5_HZ = 783.990872;
var CORVANTA_RINGTONE_B5_HZ = 987.766603;
var CORVANTA_RINGTONE_SECOND_PARTIAL_PHASE = 0.35 * Math.PI;
var CORVANTA_RINGTONE_AIR_PARTIAL_PHASE = 0.1 * Math.PI;
var CORVANTA_TIMEOUT_CUE_MS = 520;
var OUTGOING_TIMEOUT_MS = 25000;
var CORVANTA_RINGTONE_MASTER_GAIN = 0.82;

var RINGTONE_SOUNDS = (function () {
  var E5 = CORVANTA_RINGTONE_E5_HZ;
  var G5 = CORVANTA_RINGTONE_G5_HZ;
  var B5 = CORVANTA_RINGTONE_B5_HZ;
  // Notes: [start ms, pitch, duration ms, note gain].
  return {
    incoming: {
      lengthMs: CORVANTA_RINGTONE_LOOP_MS,
      settings: { weights: [0.74, 0.18, 0.08], gain: 0.36, glideCents: 7, attackMs: 6, releaseMs: 52 },
      notes: [[0, E5, 112, 1.0], [150, G5, 112, 1.0], [300, B5, 168, 1.0], [780, B5, 84, 0.88], [920, G5, 112, 0.92], [1070, E5, 176, 0.96]],
    },
    outgoing: {
      lengthMs: CORVANTA_RINGTONE_LOOP_MS,
      settings: { weights: [0.8, 0.15, 0.05], gain: 0.18, glideCents: -4, attackMs: 9, releaseMs: 64 },
      notes: [[0, G5, 118, 0.82], [180, E5, 190, 0.88], [1560, G5, 96, 0.68], [1710, E5, 160, 0.72]],
    },
    cue: {
      lengthMs: CORVANTA_TIMEOUT_CUE_MS,
      settings: { weights: [0.8, 0.15, 0.05], gain: 0.2, glideCents: -6, attackMs: 7, releaseMs: 58 },
      notes: [[0, B5, 88, 0.82], [112, G5, 104, 0.74], [238, E5, 168, 0.68]],
    },
  };
})();

// The raised cosine: 0 at x <= 0, 1 at x >= 1.
function _ringtoneRaisedCosine(x) {
  var t = x < 0 ? 0 : x > 1 ? 1 : x;
  return 0.5 - 0.5 * Math.cos(Math.PI * t);
}

// Adds one note into the samples, each clamped to -1..1.
function _ringtoneAddNote(data, rate, note, settings) {
  var pitch = note[1];
  var n = Math.max(1, Math.round((rate * note[2]) / 1000));
  var start = Math.max(0, Math.round((rate * note[0]) / 1000));
  var w1 = settings.weights[0];
  var w2 = settings.weights[1];
  var w3 = settings.weights[2];
  var level = settings.gain * note[3];
  var msPerSample = 1000 / rate;
  var phase = 0;
  var end = Math.min(n, data.length - start);
  for (var i = 0; i < end; i++) {
    var p = n > 1 ? i / (n - 1) : 0;
    var elapsed = i * msPerSample;
    var remaining = (n - i - 1) * msPerSample;
    phase += (2 * Math.PI * pitch * Math.pow(2, (settings.glideCents * p) / 1200)) / rate;
    var envelope = _ringtoneRaisedCosine(elapsed / settings.attackMs);
    if (remaining < settings.releaseMs) envelope *= _ringtoneRaisedCosine(remaining / settings.releaseMs);
    var tone = w1 * Math.sin(phase) + w2 * Math.sin(2 * phase + CORVANTA_RINGTONE_SECOND_PARTIAL_PHASE) +
      w3 * Math.sin(1.5 * phase + CORVANTA_RINGTONE_AIR_PARTIAL_PHASE);
    var value = data[start + i] + tone * envelope * level;
    data[start + i] = value > 1 ? 1 : value < -1 ? -1 : value;
  }
}

// A mono buffer of the sound at the context's sample rate.
function renderRingtoneBuffer(context, sound) {
  var rate = Number(context.sampleRate) > 0 ? Number(context.sampleRate) : 44100;
  var length = Math.max(1, Math.round((rate * sound.lengthMs) / 1000));
  var buffer = context.createBuffer(1, length, rate);
  var data = buffer.getChannelData(0);
  for (var i = 0; i < sound.notes.length; i++) _ringtoneAddNote(data, rate, sound.notes[i], sound.settings);
  return buffer;
}

// "mode:" and the call's link id, else its remote identity, else "unknown"; "" without a call.
function ringtoneCallToken(mode, call) {
  if (!call || typeof call !== "object") return "";
  var id = call.link_id || call.remote_identity || "unknown";
  return mode + ":" + String(id);
}

// Which ring the call state asks for: { mode, call } or null.
function ringtoneChoice(state) {
  var incoming = state && state.incoming && typeof state.incoming === "object" ? state.incoming : null;
  var active = state && state.active && typeof state.active === "object" ? state.active : null;
  if (incoming && !active) return { mode: "incoming", call: incoming };
  if (active && active.role === "incoming" && active.status !== "established") return { mode: "incoming", call: active };
  if (active && active.role === "outgoing" && ["established", "busy", "rejected"].indexOf(active.status) < 0) return { mode: "outgoing", call: active };
  return null;
}

// The ring player. env: clock (setTimeout, clearTimeout, now), audio() resolving to a usable
// context or null, log(message, error).
function createRingtones(env) {
  var mode = null;
  var token = "";
  var timedOutToken = "";
  var sequence = 0;
  var timeout = null; // { token, at, id }: the pending outgoing timeout
  var sources = [];
  var master = null; // { context, node }
  var handlers = {};

  function masterGain(context) {
    if (!master || master.context !== context) {
      var node = context.createGain();
      node.gain.value = CORVANTA_RINGTONE_MASTER_GAIN;
      node.connect(context.destination);
      master = { context: context, node: node };
    }
    return master.node;
  }

  function play(context, sound, loop) {
    var source = context.createBufferSource();
    source.buffer = renderRingtoneBuffer(context, sound);
    if (loop) {
      source.loop = true;
      source.loopStart = 0;
      source.loopEnd = sound.lengthMs / 1000;
    }
    source.connect(masterGain(context));
    source.start();
    return source;
  }

  function cancelTimeout() {
    if (timeout) env.clock.clearTimeout(timeout.id);
    timeout = null;
  }

  function stop() {
    sequence++;
    mode = null;
    token = "";
    cancelTimeout();
    var playing = sources;
    sources = [];
    playing.forEach(function (entry) {
      try {
        entry.source.stop(entry.context.currentTime);
      } catch (_) {}
      try {
        entry.source.disconnect();
      } catch (_) {}
    });
  }

  function onTimeout(ring) {
    if (ring !== sequence) return;
    timedOutToken = token;
    stop();
    playTimeoutCue();
    try {
      if (typeof handlers.onOutgoingTimeout === "function") handlers.onOutgoingTimeout();
    } catch (error) {
      env.log("[ringtone] timeout handler failed:", error);
    }
  }

  function start(nextMode, call) {
    var nextToken = ringtoneCallToken(nextMode, call);
    if (nextToken === timedOutToken) return;
    if (nextMode === mode && nextToken === token) return;
    // A ring whose audio failed keeps its deadline when the same call is rung again.
    var deadline = timeout && timeout.token === nextToken ? timeout.at : null;
    stop();
    mode = nextMode;
    token = nextToken;
    var ring = sequence;
    if (nextMode === "outgoing") {
      var at = deadline === null ? env.clock.now() + OUTGOING_TIMEOUT_MS : deadline;
      timeout = { token: nextToken, at: at, id: env.clock.setTimeout(function () { onTimeout(ring); }, Math.max(0, at - env.clock.now())) };
    }
    Promise.resolve()
      .then(env.audio)
      .then(function (context) {
        if (ring !== sequence) return;
        if (!context) {
          mode = null;
          token = "";
          return;
        }
        sources.push({ context: context, source: play(context, RINGTONE_SOUNDS[nextMode], true) });
      })
      .catch(function (error) {
        env.log("[ringtone] Web Audio ringtone failed:", error);
        if (ring !== sequence) return;
        mode = null;
        token = "";
      });
  }

  function sync(state) {
    var choice = ringtoneChoice(state);
    if (choice) start(choice.mode, choice.call);
    else if (mode || timeout || sources.length) stop();
  }

  function playTimeoutCue() {
    return Promise.resolve()
      .then(env.audio)
      .then(function (context) {
        if (!context) return false;
        var source = play(context, RINGTONE_SOUNDS.cue, false);
        source.onended = function () {
          try {
            source.disconnect();
          } catch (_) {}
        };
        return true;
      })
      .catch(function (error) {
        env.log("[ringtone] Web Audio ringtone failed:", error);
        return false;
      });
  }

  return {
    sync: sync,
    stop: stop,
    playTimeoutCue: playTimeoutCue,
    setHandlers: function (next) {
      handlers = next && typeof next === "object" ? next : {};
    },
    ensureAudio: function () {
      return Promise.resolve().then(env.audio).then(function (context) { return !!context; }, function () { return false; });
    },
    sequenceLengthMs: function () {
      return CORVANTA_RINGTONE_LOOP_MS;
    },
    // For the tests: what plays now.
    _current: function () {
      return { mode: mode, token: token, timedOutToken: timedOutToken, sources: sources.length, timeoutAt: timeout ? timeout.at : null };
    },
  };
}

// The page's context: the shared playback context, else one of the module's own.
function _ringtonePageAudio() {
  var playback = CV.audioPlayback;
  if (playback && typeof playback.ensure === "function") {
    return playback.ensure({ installUnlock: true }).then(function (ready) {
      if (!ready) return null;
      var context = typeof playback.context === "function" ? playback.context() : playback.context;
      return context || null;
    });
  }
  var Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return Promise.resolve(null);
  if (!window.__corvantaFallbackAudioContext) window.__corvantaFallbackAudioContext = new Context();
  var own = window.__corvantaFallbackAudioContext;
  var resumed = own.state === "suspended" ? own.resume() : Promise.resolve();
  return resumed.then(function () {
    return own.state === "suspended" ? null : own;
  });
}

if (typeof window !== "undefined" && window.CV) {
  CV.ringtones = createRingtones({
    clock: {
      now: function () { return CV.clock.now(); },
      setTimeout: function (fn, ms) { return CV.clock.setTimeout(fn, ms); },
      clearTimeout: function (id) { CV.clock.clearTimeout(id); },
    },
    audio: _ringtonePageAudio,
    log: function (message, error) {
      if (typeof CV.diag === "function") CV.diag("warn", message, error);
    },
  });
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    CORVANTA_RINGTONE_LOOP_MS: CORVANTA_RINGTONE_LOOP_MS,
    CORVANTA_TIMEOUT_CUE_MS: CORVANTA_TIMEOUT_CUE_MS,
    OUTGOING_TIMEOUT_MS: OUTGOING_TIMEOUT_MS,
    RINGTONE_SOUNDS: RINGTONE_SOUNDS,
    renderRingtoneBuffer: renderRingtoneBuffer,
    ringtoneCallToken: ringtoneCallToken,
    ringtoneChoice: ringtoneChoice,
    createRingtones: createRingtones,
  };
}
