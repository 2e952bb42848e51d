// The System tab's update card, run by tests/system/test_system_updates.py
// against a System service whose last check offered suite 0.4.13 and whose
// last update failed and was rolled back.
import assert from "node:assert/strict";
import { openCases } from "./cases.mjs";

const { SYSTEM_URL, CHROMIUM, ARTIFACTS } = process.env;
const { run, finish } = await openCases({
  executablePath: CHROMIUM, artifacts: ARTIFACTS,
  shot: (page, n, name, file) => page.locator("#updatesCard").screenshot({ path: `${ARTIFACTS}/updates-${n}-${file}.png` }),
});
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

await finish();
