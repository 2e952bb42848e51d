// The update card's line after the online check, run by
// tests/system/test_system_check.py once for each CASE: "unset" (no update
// website set), "failed" (the check at start-up failed) and "ok" (the website
// answered without an update).
import assert from "node:assert/strict";
import { openCases } from "./cases.mjs";

const { SYSTEM_URL, CHROMIUM, ARTIFACTS, CASE, CHECK_ERROR } = process.env;
const { run, finish } = await openCases({
  executablePath: CHROMIUM, artifacts: ARTIFACTS,
  shot: (page, n, name, file) => page.locator("#updatesCard").screenshot({ path: `${ARTIFACTS}/check-${CASE}-${n}-${file}.png` }),
});
const text = (page, sel) => page.textContent(sel);
const stateIs = (page, want) => page.waitForFunction(w => document.getElementById("updState").textContent === w, want)
  .catch(async e => { throw new Error(`update line ${JSON.stringify(await text(page, "#updState"))}, not ${JSON.stringify(want)}`); });

if (CASE === "unset") {
  await run("no update website: the card says so and offers no check", async page => {
    await page.goto(SYSTEM_URL);
    await stateIs(page, "No update website is set – no check is made");
    assert.equal(await page.isDisabled("#updCheck"), true);
    assert.equal(await page.isVisible("#updOffer"), false);
  });
}

if (CASE === "failed") {
  await run("a failed check is never up to date", async page => {
    await page.goto(SYSTEM_URL);
    await stateIs(page, "Not known – the last check failed: " + CHECK_ERROR);
    assert.equal(await text(page, "#updMsg"), "");
    // Asked for again: the message line holds the error, the update line does not repeat it.
    await page.click("#updCheck");
    await page.waitForFunction(w => document.getElementById("updMsg").textContent === w, "check failed: " + CHECK_ERROR);
    await stateIs(page, "Not known – the last check failed");
  });
}

if (CASE === "ok") {
  await run("an answered check with no update is up to date", async page => {
    await page.goto(SYSTEM_URL);
    await stateIs(page, "Up to date");
    assert.equal(await page.isDisabled("#updCheck"), false);
  });
}

await finish();
