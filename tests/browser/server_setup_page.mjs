// Browser cases of the media server's setup page, run by
// tests/system/test_server_setup.py against a running server.
import assert from "node:assert/strict";
import { openCases } from "./cases.mjs";
import fs from "node:fs";
import path from "node:path";

const { SETUP_URL, EXTRA, LINKS, LINK_SOURCE, TRACKS, LOG, TABS_ON, SERVER_PORT, CHROMIUM, ARTIFACTS } = process.env;
const { run, finish } = await openCases({ executablePath: CHROMIUM, artifacts: ARTIFACTS, prefix: "server-", viewport: { width: 1000, height: 1200 } });
const text = (page, sel) => page.textContent(sel);
const escaped = s => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const exactly = s => new RegExp("^" + escaped(s) + "$");

await run("the page loads and shows the scan status", async page => {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Ready");
  assert.equal(await text(page, "#cTracks"), TRACKS);
  assert.match(await text(page, "#lastScan"), /^Rescan finished \d{4}-\d\d-\d\d \d\d:\d\d:\d\d in \d+\.\d s/);
  await page.waitForFunction(() => document.title === "Setup Test Server - Setup");
  assert.match(await text(page, "#hSub"), /^Server · .* · version 0\.4\.12$/);
  assert.equal(await page.isHidden("#bar"), true, "nothing unsaved: the bar is hidden");
  assert.equal(await page.isHidden("#orvikTabs"), true, "no System service: no tabs");
  await page.waitForFunction(() => document.getElementById("pluginList").textContent === "No plugins installed.");
});

await run("a folder is added through the folder browser and saved", async page => {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("udn").textContent !== "");
  await page.click("#addFolder");
  await page.waitForFunction(() => document.getElementById("pkTitle").textContent === "Choose a drive");
  assert.equal(await page.isDisabled("#pkUse"), true);
  await page.locator("#pkList div", { hasText: /^\/ \(/ }).first().click();
  await page.waitForFunction(() => document.getElementById("pkPath").textContent === "/");
  for (const part of EXTRA.split("/").filter(Boolean)) {
    await page.locator("#pkList div.dir", { hasText: exactly(part) }).click();
    await page.waitForFunction(p => document.getElementById("pkPath").textContent.endsWith("/" + p), part);
  }
  assert.equal(await text(page, "#pkTitle"), "Choose a music folder");
  assert.equal(await text(page, "#pkPath"), EXTRA);
  await page.click("#pkUp");
  await page.waitForFunction(p => document.getElementById("pkPath").textContent === p, path.dirname(EXTRA));
  await page.locator("#pkList div.dir", { hasText: exactly(path.basename(EXTRA)) }).click();
  await page.waitForFunction(p => document.getElementById("pkPath").textContent === p, EXTRA);
  await page.click("#pkUse");
  assert.equal(await page.isHidden("#picker"), true);
  assert.match(await text(page, "#folderList"), new RegExp(escaped(EXTRA)));
  assert.equal(await text(page, "#barMsg"), "Unsaved changes");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("barMsg").textContent === "Saved - rescanning the library");
  await page.waitForFunction(n => document.getElementById("cTracks").textContent === String(n), Number(TRACKS) + 1, { timeout: 20000 });
});

await run("a rescan shows progress and its end", async page => {
  fs.mkdirSync(LINKS, { recursive: true });
  for (let d = 0; d < 20; d++) {
    const dir = path.join(LINKS, "Box " + d);
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < 1000; i++) fs.linkSync(LINK_SOURCE, path.join(dir, String(i).padStart(4, "0") + ".flac"));
  }
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Ready");
  await page.click("#rescan");
  await page.waitForFunction(() => document.getElementById("stState").textContent.startsWith("Scanning\u2026 "), null, { timeout: 10000 });
  assert.equal(await page.isDisabled("#rescan"), true);
  assert.equal(await page.isDisabled("#fullRescan"), true);
  await page.screenshot({ path: `${ARTIFACTS}/server-scanning.png` });
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Ready", null, { timeout: 120000 });
  assert.equal(await page.isDisabled("#rescan"), false);
  assert.match(await text(page, "#lastScan"), /^Rescan finished .* new or changed files read$/);
  assert.ok(Number((await text(page, "#cTracks")).replace(/,/g, "")) >= 20000);
});

await run("the log view shows the newest lines", async page => {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("udn").textContent !== "");
  await page.click("#adv summary");
  await page.click("#showLog");
  await page.waitForFunction(() => !document.getElementById("logBox").classList.contains("hidden"));
  const lines = fs.readFileSync(LOG, "utf8").trimEnd().split("\n");
  const shown = await text(page, "#logBox");
  assert.ok(shown.includes(lines[lines.length - 1]), "the last line of the log is shown");
  const atEnd = await page.evaluate(() => { const b = document.getElementById("logBox"); return b.scrollTop + b.clientHeight >= b.scrollHeight - 2; });
  assert.ok(atEnd, "scrolled to the end");
  assert.equal(await page.isVisible("#refreshLog"), true);
});

await run("phone width", async page => {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Ready");
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 375, "no sideways scrolling at 375 px: " + wide);
}, { width: 375, height: 1200 });

await run("a bad field is marked and nothing is saved", async page => {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("udn").textContent !== "");
  await page.click("#adv summary");
  await page.fill("#httpPort", "80");
  assert.equal(await text(page, "#barMsg"), "Unsaved changes");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("err_httpPort").textContent !== "");
  assert.equal(await text(page, "#err_httpPort"), "use a port from 1024 to 65535");
  assert.equal(await text(page, "#barMsg"), "Please correct the fields marked in red");
  assert.ok(await page.evaluate(() => document.getElementById("httpPort").classList.contains("bad")));
  await page.click("#undo");
  assert.equal(await page.inputValue("#httpPort"), SERVER_PORT);
  assert.equal(await page.isHidden("#bar"), true);
});

await run("the tabs link the pages the System service names", async page => {
  fs.writeFileSync(TABS_ON, "1");
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => !document.getElementById("orvikTabs").classList.contains("hidden"));
  const href = id => page.getAttribute("#" + id, "href");
  assert.match(await href("tabSystem"), /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal(await href("tabRenderer"), "http://127.0.0.1:8300/renderer/setup");
  assert.equal(await href("tabServer"), `http://127.0.0.1:${SERVER_PORT}/setup`);
  assert.ok(await page.evaluate(() => document.getElementById("tabServer").classList.contains("active")));
  assert.deepEqual(await page.$$eval("#orvikTabs a", as => as.map(a => a.textContent)), ["System", "Server", "Renderer"]);
}, { width: 375, height: 1200 });

await run("a restart from the page comes back as a new instance", async page => {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Ready");
  const before = await page.evaluate(() => seenInstance);
  await page.click("#adv summary");
  await page.click("#restart");
  await page.click("#askYes");
  await page.waitForFunction(() => document.getElementById("ovText").textContent === "Restarting");
  await page.waitForURL(SETUP_URL, { timeout: 60000 });
  await page.waitForFunction(b => typeof seenInstance === "string" && seenInstance !== "" && seenInstance !== b, before, { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Ready", null, { timeout: 30000 });
});

await finish();
