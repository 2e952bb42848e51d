// The System tab's update card, run by tests/system/test_system_updates.py
// against a System service whose last check offered suite 0.4.13 and whose
// last update failed and was rolled back.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const { SYSTEM_URL, CHROMIUM, ARTIFACTS } = process.env;
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
const failures = [];
let shot = 0;

async function run(name, fn) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 1400 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", e => errors.push(String(e)));
  try {
    await fn(page);
    assert.deepEqual(errors, [], "script errors on the page");
    console.log("ok   " + name);
  } catch (e) {
    failures.push(name);
    console.log("FAIL " + name + "\n" + (e.stack || e));
  } finally {
    await page.locator("#updatesCard").screenshot({ path: `${ARTIFACTS}/updates-${++shot}-${name.replace(/\W+/g, "-")}.png` }).catch(() => {});
    await context.close();
  }
}
const text = (page, sel) => page.textContent(sel);
const stateIs = (page, want) => page.waitForFunction(w => document.getElementById("updState").textContent === w, want);

await run("the card shows the offered update and the last result", async page => {
  await page.goto(SYSTEM_URL);
  await stateIs(page, "Update 0.4.13 available");
  assert.equal(await page.isVisible("#updOffer"), true);
  // A console run cannot install.
  assert.equal(await page.isDisabled("#updInstall"), true);
  assert.equal(await page.isDisabled("#updCheck"), false);
  assert.equal(await text(page, "#updLast"),
    "Not installed 0.4.12 · 2026-12-20 10:00 UTC – the programs before it are back: installer failed (exit code 3); previous version 0.4.11 restored");
  assert.equal(await page.inputValue("#updMode"), "ask");
  assert.match(await text(page, "#updVersion"), /^renderer|0\.8\.1\.2/);
});

await run("later sets the update aside until the next check", async page => {
  await page.goto(SYSTEM_URL);
  await stateIs(page, "Update 0.4.13 available");
  await page.click("#updLater");
  await stateIs(page, "Update not installed – offered again at the next check");
  assert.equal(await page.isVisible("#updOffer"), false);
  await page.click("#updCheck");
  await stateIs(page, "Update 0.4.13 available");
});

await run("install automatically says so on the card", async page => {
  await page.goto(SYSTEM_URL);
  await stateIs(page, "Update 0.4.13 available");
  await page.selectOption("#updMode", "all");
  await stateIs(page, "Update 0.4.13 available – it installs automatically when nothing is playing");
  assert.equal(await page.isVisible("#updOffer"), false);
  await page.selectOption("#updMode", "ask");
  await stateIs(page, "Update 0.4.13 available");
});

await browser.close();
if (failures.length) {
  console.log(`${failures.length} browser case(s) failed: ${failures.join(", ")}`);
  process.exit(1);
}
