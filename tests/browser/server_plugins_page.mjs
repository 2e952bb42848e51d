// Browser cases of the media server's plug-in list, run by
// tests/system/test_server_plugins.py against a running server whose
// plug-ins are the stand-in that serves and the one given up (its name full
// of HTML).
import assert from "node:assert/strict";
import { openCases } from "./cases.mjs";

const { SETUP_URL, EVIL, GAVE_UP, CHROMIUM, ARTIFACTS } = process.env;
const { run, finish } = await openCases({ executablePath: CHROMIUM, artifacts: ARTIFACTS, prefix: "plugins-", viewport: { width: 1000, height: 1200 } });

async function rows(page) {
  await page.waitForFunction(() => document.querySelectorAll("#pluginList .item").length === 2);
  return page.$$eval("#pluginList .item", items => items.map(i => ({
    name: i.querySelector("b").textContent, text: i.textContent,
    button: i.querySelector("button").textContent, disabled: i.querySelector("button").disabled })));
}

await run("the plug-ins are listed as text, the given-up one disabled", async page => {
  await page.goto(SETUP_URL);
  const list = await rows(page);
  const std = list.find(r => r.name === "Stand-in"), quitter = list.find(r => r.name === EVIL);
  assert.ok(std && quitter, JSON.stringify(list));
  assert.equal(std.button, "Open it");
  assert.equal(std.disabled, false);
  assert.ok(std.text.includes(" v1.0"));
  assert.ok(!std.text.includes("running"));
  assert.ok(quitter.text.includes(GAVE_UP));
  assert.equal(quitter.disabled, true);
  assert.equal(await page.$$eval("#pluginList img", n => n.length), 0, "the name was read as markup");
});

await run("the button opens the plug-in through the server", async (page, context) => {
  await page.goto(SETUP_URL);
  await rows(page);
  const [popup] = await Promise.all([context.waitForEvent("page"), page.click("#pluginList button:not([disabled])")]);
  await popup.waitForLoadState();
  assert.ok(new URL(popup.url()).pathname === "/plugins/std/", popup.url());
  assert.equal((await popup.textContent("body")).trim(), "not here");
  // The given-up plug-in's own address shows the page that waits for it.
  await popup.goto(new URL("/plugins/quitter/", SETUP_URL).href);
  assert.equal(await popup.textContent("p"), EVIL + " is starting\u2026");
  assert.equal(await popup.$$eval("img", n => n.length), 0);
});

await finish();
