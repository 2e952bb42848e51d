// Browser case of the media server's untagged-albums page, run by
// tests/system/test_server_untagged.py against a running server whose
// MusicBrainz is a local fake.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const { PAGE_URL, CHROMIUM, ARTIFACTS } = process.env;
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
let failed = false;
const context = await browser.newContext({ viewport: { width: 1000, height: 1200 } });
const page = await context.newPage();
const errors = [];
page.on("pageerror", e => errors.push(String(e)));
// Questions are drawn in the page: a browser dialog is a fault.
const dialogs = [];
page.on("dialog", d => { dialogs.push(d.message()); d.dismiss(); });
try {
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => document.getElementById("count").textContent === "1");
  // The tab bar leads back to the setup page (no System service here: Server alone), the page
  // is centred like the others and has its icon.
  await page.waitForSelector("#orvikTabs:not([hidden])");
  assert.deepEqual(await page.$$eval("#orvikTabs a", as => as.map(a => a.textContent)), ["System", "Server", "Renderer"]);
  assert.equal(await page.getAttribute("#tabServer", "href"), "/setup");
  assert.equal(await page.getAttribute("#tabServer", "class"), "active");
  assert.equal(await page.isVisible("#tabServer"), true);
  const main = await page.locator("main").boundingBox();
  assert.ok(main.width <= 860 && Math.abs(main.x - (1000 - main.width) / 2) < 2, JSON.stringify(main));
  assert.match(await page.getAttribute("link[rel=icon]", "href"), /^data:image\/png;base64,/);
  const line = page.locator(".album .line");
  assert.equal(await line.locator(".name").textContent(), "The Band - First Light");
  assert.equal(await line.locator(".badge").textContent(), "Not looked up");
  await line.click();
  await page.click("button.lookup");
  // The page polls while the lookup waits or runs, then shows the candidates.
  await page.waitForSelector("select.cands", { timeout: 30000 });
  const options = await page.locator("select.cands option").allTextContents();
  assert.deepEqual(options, ["The Band \u2013 First Light (2004-03-01, NO, North)",
                             "The Band \u2013 First Light (Live) (2006), 4 tracks"]);
  assert.equal(await line.locator(".badge").textContent(), "Choose a release");
  await page.selectOption("select.cands", { index: 0 });
  await page.click("button.show");
  await page.waitForSelector("table.preview", { timeout: 30000 });
  const titles = await page.locator("table.preview tr td:nth-child(2)").allTextContents();
  assert.deepEqual(titles, ["Dawn", "Noon", "Dusk"]);
  assert.equal(await page.locator("button.write").textContent(), "Write into files (3)");
  // Writing asks first, in the page; Cancel sends nothing.
  await page.click("button.write");
  await page.waitForSelector("#ask:not([hidden])");
  assert.equal(await page.textContent("#askText"),
    "Write the tags into these 3 WAV files? Only their tag area changes, never the audio.");
  assert.equal(await page.textContent("#askYes"), "Confirm write");
  await page.click("#askNo");
  assert.equal(await page.isHidden("#ask"), true);
  assert.equal(await line.locator(".badge").textContent(), "Check the tags");
  await page.click("button.use");
  await page.waitForFunction(() => document.querySelector(".album .badge").textContent === "Kept in server");
  assert.match(await page.textContent("#bar"), /^in use for browsing/);
  assert.deepEqual(errors, [], "script errors on the page");
  assert.deepEqual(dialogs, [], "browser dialogs");
  console.log("ok   the untagged page lists an album, looks it up, shows the candidates and applies a choice");
} catch (e) {
  failed = true;
  console.log("FAIL untagged page\n" + (e.stack || e));
} finally {
  await page.screenshot({ path: `${ARTIFACTS}/server-untagged.png`, fullPage: true }).catch(() => {});
  await browser.close();
}
process.exit(failed ? 1 : 0);
