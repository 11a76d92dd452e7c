// The page's formatters against a fixed clock, in Berlin, for a 12-hour month-first locale
// (en-US) and a 24-hour day-first one (en-GB).
process.env.TZ = "Europe/Berlin";

import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { mock, test } from "node:test";

const state = createRequire(import.meta.url)("../static/js/state.js");

// Seconds since the epoch of a Berlin wall-clock time.
const at = (year, month, day, hour = 0, minute = 0, second = 0) =>
  new Date(year, month - 1, day, hour, minute, second).getTime() / 1000;
const NOW = at(2024, 3, 13, 15, 30);  // a Wednesday
const US = state.localeClockFacts("en-US");
const GB = state.localeClockFacts("en-GB");
const format = (facts, now = NOW) => state.makeTimeFormat({ nowMs: () => now * 1000, facts });

test("the two locales differ in hour cycle and day order", () => {
  assert.deepEqual([US.hour12, US.dayFirst], [true, false]);
  assert.deepEqual([GB.hour12, GB.dayFirst], [false, true]);
  assert.deepEqual(state.localeClockFacts("not a locale!").hour12, false);
});

test("relativeTimeFrom", () => {
  const cases = [
    [0, "just now"], [4, "just now"], [5, "5s ago"], [59, "59s ago"], [60, "1m ago"], [3599, "59m ago"],
    [3600, "1h ago"], [86399, "23h ago"], [86400, "1d ago"], [14 * 86400, "14d ago"], [-30, "just now"],
    [4.9, "just now"], [5.9, "5s ago"],
  ];
  for (const [diff, text] of cases) assert.equal(state.relativeTimeFrom(NOW, NOW - diff), text, `${diff} s`);
  for (const then of [0, NaN, "x", null, undefined]) assert.equal(state.relativeTimeFrom(NOW, then), "", String(then));
});

test("formatConvTime", () => {
  const cases = [
    // [timestamp, en-US, en-GB]
    [at(2024, 3, 13, 9, 5), "9:05 AM", "09:05"],
    [at(2024, 3, 13, 0, 7), "12:07 AM", "00:07"],
    [at(2024, 3, 13, 12, 0), "12:00 PM", "12:00"],
    [at(2024, 3, 12, 23, 59), "yesterday", "yesterday"],
    [at(2024, 3, 12, 0, 0), "yesterday", "yesterday"],
    [at(2024, 3, 6, 10, 0), "7d", "7d"],
    [at(2024, 3, 5, 23, 0), "03/05/2024", "05/03/2024"],
    [at(1999, 12, 31, 8, 0), "12/31/1999", "31/12/1999"],
    [null, "", ""],
    [undefined, "", ""],
  ];
  for (const [timestamp, us, gb] of cases) {
    assert.equal(format(US).formatConvTime(timestamp), us, `en-US ${timestamp}`);
    assert.equal(format(GB).formatConvTime(timestamp), gb, `en-GB ${timestamp}`);
  }
  // Over the change to summer time (31 March) a day of 23 hours still counts as one.
  assert.equal(format(GB, at(2024, 4, 2, 1, 0)).formatConvTime(at(2024, 3, 30, 23, 30)), "3d");
  assert.equal(format(GB, at(2024, 4, 1, 0, 30)).formatConvTime(at(2024, 3, 31, 0, 10)), "yesterday");
});

test("formatTime", () => {
  assert.equal(format(US).formatTime(at(2024, 3, 13, 18, 45)), "6:45 PM");
  assert.equal(format(GB).formatTime(at(2024, 3, 13, 18, 45)), "18:45");
  for (const missing of [0, null, undefined]) assert.equal(format(US).formatTime(missing), "");
});

test("formatLastHeard", () => {
  const cases = [
    [null, "No activity yet", "No activity yet"],
    [NOW - 30, "just now", "just now"],
    [NOW + 30, "just now", "just now"],
    [NOW - 60, "1 minute ago", "1 minute ago"],
    [NOW - 150, "2 minutes ago", "2 minutes ago"],
    [NOW - 3599, "59 minutes ago", "59 minutes ago"],
    [at(2024, 3, 13, 13, 30), "today at 1:30 PM", "today at 13:30"],
    [at(2024, 3, 12, 20, 15), "yesterday at 8:15 PM", "yesterday at 20:15"],
    [at(2024, 3, 9, 10, 0), "Saturday at 10:00 AM", "Saturday at 10:00"],
    [at(2024, 3, 7, 9, 0), "Thursday at 9:00 AM", "Thursday at 09:00"],
    [at(2024, 3, 6, 9, 0), "Mar 6 at 9:00 AM", "6 Mar at 09:00"],
    [at(2024, 2, 1, 10, 0), "Feb 1 at 10:00 AM", "1 Feb at 10:00"],
    [at(2023, 12, 25, 10, 0), "Dec 25, 2023", "25 Dec 2023"],
  ];
  for (const [timestamp, us, gb] of cases) {
    assert.equal(format(US).formatLastHeard(timestamp), us, `en-US ${timestamp}`);
    assert.equal(format(GB).formatLastHeard(timestamp), gb, `en-GB ${timestamp}`);
  }
});

test("sizes, rates and durations", () => {
  const cases = [
    [state.prettySize, null, "\u2014"], [state.prettySize, undefined, "\u2014"], [state.prettySize, 0, "0 B"],
    [state.prettySize, 999, "999 B"], [state.prettySize, 1000, "1 KB"], [state.prettySize, 1500, "2 KB"],
    [state.prettySize, 1500000, "1.5 MB"], [state.prettySize, 2.5e9, "2.50 GB"],
    [state.prettySpeed, 0, "0 bps"], [state.prettySpeed, null, "0 bps"], [state.prettySpeed, 999, "999 bps"],
    [state.prettySpeed, 1500, "1.5 Kbps"], [state.prettySpeed, 2.5e6, "2.50 Mbps"], [state.prettySpeed, 3e9, "3.00 Gbps"],
    [state.prettyTime, null, "\u2014"], [state.prettyTime, 0, "00s"], [state.prettyTime, 7, "07s"],
    [state.prettyTime, 65, "1m 05s"], [state.prettyTime, 3720, "1h 02m"], [state.prettyTime, 90000, "1d 01h"],
  ];
  for (const [fn, value, text] of cases) assert.equal(fn(value), text, `${fn.name}(${value})`);
});

test("hashes", () => {
  const h13 = "0123456789abc";
  const h32 = "0123456789abcdef0123456789abcdef";
  assert.equal(state.shortHash(h13), h13);
  assert.equal(state.shortHash(h32), "01234567\u2026cdef");
  assert.equal(state.shortHash(h32, 6, 6), "012345\u2026abcdef");
  assert.equal(state.shortHash(h32, 4, 0), "0123\u2026");
  assert.equal(state.shortHash(""), "");
  assert.equal(state.shortHash(null), "");
  assert.equal(state.copyableHash(""), '<span class="hash-copy">\u2014</span>');
  assert.equal(state.copyableHash(null), '<span class="hash-copy">\u2014</span>');
  assert.equal(
    state.copyableHash(h32, 8),
    `<span class="hash-copy" data-full="${h32}" title="Click to copy: ${h32}">01234567\u2026cdef</span>`,
  );
  assert.equal(state.copyableHash(h13), `<span class="hash-copy" data-full="${h13}" title="Click to copy: ${h13}">${h13}</span>`);
});

test("pathCountSummary", () => {
  const paths = (n) => Array.from({ length: n }, (_, i) => ({ hash: String(i) }));
  const cases = [
    [{ path_table: paths(50), path_table_total: 120, path_table_truncated: true }, { visible: 50, total: 120, truncated: true, label: "50 of 120" }],
    [{ path_table: paths(50), path_table_total: 120, path_table_truncated: false }, { visible: 50, total: 120, truncated: false, label: "120" }],
    [{ path_table: paths(50), path_table_total: 30, path_table_truncated: true }, { visible: 50, total: 50, truncated: false, label: "50" }],
    [{ path_table: "nope", path_table_total: "9" }, { visible: 0, total: 0, truncated: false, label: "0" }],
    [{ path_table: paths(3), path_table_total: Infinity }, { visible: 3, total: 3, truncated: false, label: "3" }],
    [null, { visible: 0, total: 0, truncated: false, label: "0" }],
  ];
  for (const [stats, summary] of cases) assert.deepEqual(state.pathCountSummary(stats), summary, JSON.stringify(stats));
});

test("escapeHtml", () => {
  assert.equal(state.escapeHtml(`&<>"'`), "&amp;&lt;&gt;&quot;&#39;");
  assert.equal(state.escapeHtml("a&amp;b"), "a&amp;amp;b");
  assert.equal(state.escapeHtml(null), "");
  assert.equal(state.escapeHtml(undefined), "");
  assert.equal(state.escapeHtml(0), "0");
});

test("debounce calls once, after the last call's delay, with its arguments", () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const seen = [];
    const debounced = state.debounce((...args) => seen.push(args), 100);
    debounced(1);
    mock.timers.tick(99);
    debounced(2, "b");
    mock.timers.tick(99);
    assert.deepEqual(seen, []);
    mock.timers.tick(1);
    assert.deepEqual(seen, [[2, "b"]]);
  } finally {
    mock.timers.reset();
  }
});
