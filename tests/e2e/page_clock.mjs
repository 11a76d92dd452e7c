// The page's clock for view tests, run in the page after it loaded.
// CV.clock replaced by one that only moves when told: advance(ms) runs the timers due and an
// animation frame every 16 ms; frames() runs the waiting frames once. Wall time (wallMs) is
// window.__wallStartMs plus the manual time.
export const MANUAL_CLOCK = `
  let now = 0, nextId = 1, frameAt = 16;
  const timers = new Map(), frames = new Map();
  CV.clock = {
    now: () => now,
    setTimeout: (fn, ms) => { const id = nextId++; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn }); return id; },
    clearTimeout: (id) => { timers.delete(id); },
    frame: (fn) => { const id = nextId++; frames.set(id, fn); return id; },
    cancelFrame: (id) => { frames.delete(id); },
    wallMs: () => window.__wallStartMs + now,
  };
  window.__wallStartMs = Date.UTC(2026, 0, 15, 12);
  const runFrames = () => { const due = [...frames.values()]; frames.clear(); due.forEach((fn) => fn(now)); };
  window.__clock = {
    now: () => now,
    frames: runFrames,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = Infinity, id = null;
        for (const [key, timer] of timers) if (timer.at < next || (timer.at === next && key < id)) { next = timer.at; id = key; }
        const frameNext = frames.size ? Math.max(frameAt, now) : Infinity;
        const at = Math.min(next, frameNext);
        if (at > end) break;
        now = at;
        if (at === frameNext && frameNext <= next) { frameAt = now + 16; runFrames(); continue; }
        const timer = timers.get(id);
        timers.delete(id);
        timer.fn();
      }
      now = end;
    },
  };`;
