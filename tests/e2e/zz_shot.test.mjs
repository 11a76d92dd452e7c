import { writeFileSync } from "node:fs";
import { test } from "node:test";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";
test("shot", async () => {
  const server = await startPageServer();
  const driver = await startDriver();
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 900 });
  const query = { answers: { api_setup_status: { needs_setup: false }, api_hub_interfaces: { rnode: [], auto: [], tcp_client: [], tcp_server: [], backbone_client: [], backbone_server: [] }, api_connection_history: [] } };
  const search = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, JSON.stringify(v)]));
  await session.navigate(`${server.url}?${search}#network`);
  await session.waitFor("page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup');");
  await session.execute(process.env.SHOT_SCRIPT || "openConnectModal();");
  await new Promise((r) => setTimeout(r, 1500));
  writeFileSync(process.env.SHOT_OUT || "/tmp/p161b_shot/a.png", Buffer.from(await session.screenshot(), "base64"));
  await session.close(); await driver.stop(); await server.close();
});
