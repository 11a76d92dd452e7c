// The contact-card QR code, timed in WebKitWebDriver's default browser on the staged page with
// the stub bridge, in one page and run:
// - QrContactCard encoding 241 bytes, against the npm encoder lean-qr asked for the same layout
//   on the same bytes (goal: within 2x);
// - renderQrCanvas drawing that code, against a plain draw of its 69 x 69 modules as squares on
//   the same canvas (goal: within 3x);
// - decoding a 1800 x 600 picture as Scan Photo does it (drawn into a canvas, its pixels read,
//   then the decoder), against the decoder on the bare pixel array (goal: within 1.2x).
// Each figure is the median of the runs. Prints one JSON line of figures (milliseconds) and
// their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/qr.mjs [runs]
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const runs = Number(process.argv[2] ?? 15);
const ui = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
// The oracle runs in the page as the body of the driver's script: the page's policy allows no
// evaluation of text.
const LEAN_QR = readFileSync(join(ui, "node_modules", "lean-qr", "index.js"), "utf8");

const server = await startPageServer();
const driver = await startDriver();
const session = await driver.newSession({});
try {
  await session.command("POST", "/window/rect", { width: 1200, height: 900 });
  const query = new URLSearchParams({ answers: JSON.stringify({ api_setup_status: { needs_setup: false } }) });
  await session.navigate(`${server.url}?${query}#dashboard`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub;");
  await session.execute(`const module = { exports: {} }; const exports = module.exports;\n${LEAN_QR}\nwindow.__leanQr = module.exports;`);

  const figures = await session.execute(`
    const runs = arguments[0];
    const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const time = (fn, repeat) => { const start = performance.now(); for (let i = 0; i < repeat; i++) fn(); return (performance.now() - start) / repeat; };
    const text = "CVCP1:" + "\\u00e9".repeat(117) + "x";
    const bytes = new TextEncoder().encode(text);
    const { generate, mode, correction } = window.__leanQr;
    const options = { minVersion: 13, maxVersion: 13, minCorrectionLevel: correction.Q, maxCorrectionLevel: correction.Q, mask: 0 };

    const canvas = document.createElement("canvas");
    canvas.width = 900; canvas.height = 900;
    document.body.appendChild(canvas);
    const code = QrContactCard.encode(text);
    const plain = () => {
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = "#fffaf3"; ctx.fillRect(0, 0, 900, 900); ctx.fillStyle = "#11100e";
      const unit = 900 / 77;
      for (let y = 0; y < 69; y++) for (let x = 0; x < 69; x++) if (code.modules[y * 69 + x]) ctx.fillRect((x + 4) * unit, (y + 4) * unit, unit, unit);
      ctx.getImageData(0, 0, 1, 1);  // the drawing done, not only queued
    };
    const drawn = () => { CVContactCard.renderQrCanvas(canvas, text); canvas.getContext("2d").getImageData(0, 0, 1, 1); };

    // The 1800 x 600 picture: the card's modules as 7-pixel squares in the middle of a wide white
    // picture, loaded as an image.
    const wide = document.createElement("canvas");
    wide.width = 1800; wide.height = 600;
    const wctx = wide.getContext("2d");
    wctx.fillStyle = "#fff"; wctx.fillRect(0, 0, 1800, 600);
    wctx.fillStyle = "#000";
    for (let y = 0; y < 69; y++) for (let x = 0; x < 69; x++) if (code.modules[y * 69 + x]) wctx.fillRect(600 + (x + 4) * 7, 30 + (y + 4) * 7, 7, 7);
    const image = new Image();
    image.src = wide.toDataURL("image/png");
    await image.decode();
    const pixels = wctx.getImageData(0, 0, 1800, 600);
    if (CVContactCard.decodeImageElement(image) !== text) throw new Error("the picture does not decode");

    const results = { encode: [], oracle: [], render: [], plain: [], picture: [], bare: [] };
    for (let run = 0; run < runs; run++) {
      results.encode.push(time(() => QrContactCard.encode(text), 50));
      results.oracle.push(time(() => generate(mode.bytes(bytes), options), 50));
      results.render.push(time(drawn, 5));
      results.plain.push(time(plain, 5));
      results.picture.push(time(() => CVContactCard.decodeImageElement(image), 1));
      results.bare.push(time(() => jsQR(pixels.data, 1800, 600, { inversionAttempts: "attemptBoth" }), 1));
    }
    const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
    return {
      runs,
      encode_ms: m.encode, oracle_encode_ms: m.oracle, encode_ratio: m.encode / m.oracle, encode_bound: 2,
      render_ms: m.render, plain_render_ms: m.plain, render_ratio: m.render / m.plain, render_bound: 3,
      picture_decode_ms: m.picture, bare_decode_ms: m.bare, decode_ratio: m.picture / m.bare, decode_bound: 1.2,
    };`, [runs]);
  console.log(JSON.stringify(figures));
} finally {
  await session.close();
  await driver.stop();
  await server.close();
}
