// Browser cases of the System tab, run by tests/system/test_system_page.py
// against a running System service and renderer on one data folder.
import assert from "node:assert/strict";
import { avTransport, openCases } from "./cases.mjs";

const { SYSTEM_URL, RENDERER_BASE, RENDERER_SETUP_URL, SYSTEM_PORT, SERVER_PORT, TRACK_URL, TRACK_DIDL,
  CHROMIUM, ARTIFACTS, CAPTURE_CHECK } = process.env;
const sleep = ms => new Promise(r => setTimeout(r, ms));

const soap = (action, args) => avTransport(RENDERER_BASE, action, args);

const { run, finish } = await openCases({ executablePath: CHROMIUM, artifacts: ARTIFACTS, prefix: "system-" });
async function loaded(page) {
  await page.goto(SYSTEM_URL);
  await page.waitForFunction(() => document.getElementById("computer").rows.length > 0);
}

await run("the System tab loads with tabs linking the other two pages", async page => {
  await loaded(page);
  assert.equal(await page.title(), "Orvik System");
  assert.equal(await page.getAttribute("#tabSystem", "class"), "active");
  const order = () => page.$$eval("#orvikTabs a", as => as.map(a => a.textContent));
  assert.deepEqual(await order(), ["System", "Server", "Renderer"]);
  await page.waitForFunction(() => !document.getElementById("tabRenderer").classList.contains("hidden"));
  assert.equal(await page.getAttribute("#tabRenderer", "href"), RENDERER_SETUP_URL);
  assert.equal(await page.getAttribute("#tabServer", "href"), `http://127.0.0.1:${SERVER_PORT}/setup`);
  assert.match(await page.textContent("#subtitle"), /^System tab · .+ · suite 0\.4\.0\.4$/);
  assert.equal(await page.textContent("#footVersion"), "Orvik System 0.4.0.4");
  const rows = await page.$$eval("#computer tr", trs => trs.map(t => t.cells[0].textContent));
  for (const k of ["Name", "CPU", "Memory", "Running for"]) assert.ok(rows.includes(k), `row ${k} in ${rows}`);
  assert.equal(await page.isVisible("#serverCard"), true, "the media server is installed");
  // The renderer's page links back to the System tab on its port.
  await page.goto(RENDERER_SETUP_URL);
  await page.waitForFunction(() => !document.getElementById("tabSystem").classList.contains("hidden") &&
    document.getElementById("tabSystem").getAttribute("href") !== "#" && document.getElementById("orvikTabs") &&
    !document.getElementById("orvikTabs").classList.contains("hidden"), null, { timeout: 15000 });
  assert.equal(await page.getAttribute("#tabSystem", "href"), `http://127.0.0.1:${SYSTEM_PORT}/`);
  assert.deepEqual(await order(), ["System", "Server", "Renderer"], "the same order on every page");
});

await run("the licence is accepted and the renderer then plays", async page => {
  const refused = await soap("SetAVTransportURI", { InstanceID: 0, CurrentURI: TRACK_URL, CurrentURIMetaData: TRACK_DIDL });
  assert.equal(refused.status, 500, "the renderer refuses before the agreement is accepted");
  assert.match(refused.text, /<errorCode>701<\/errorCode>/);
  await loaded(page);
  await page.waitForSelector("#eulaOpen:not(.hidden)");
  assert.match(await page.getAttribute("#eulaCard", "class"), /attention/);
  assert.match(await page.textContent("#eulaText"), /End-User Licence Agreement/);
  await page.click("#eulaDecline");
  assert.equal(await page.textContent("#eulaMsg"),
    "The Orvik Sorvane Network Renderer does not play until the agreement is accepted. You can accept it here at any time.");
  await page.click("#eulaAccept");
  await page.waitForSelector("#eulaDone:not(.hidden)");
  assert.equal(await page.textContent("#eulaMsg"), "Thank you - the agreement is accepted. The Renderer can play.");
  assert.match(await page.textContent("#eulaWhen"), /^The licence agreement was accepted on .+\.$/);
  assert.doesNotMatch(await page.getAttribute("#eulaCard", "class"), /attention/);
  await page.click("#eulaToggle");
  assert.equal(await page.isVisible("#eulaText2"), true);
  assert.equal(await page.getAttribute("a[href='/EULA.rtf']", "href"), "/EULA.rtf");
  const set = await soap("SetAVTransportURI", { InstanceID: 0, CurrentURI: TRACK_URL, CurrentURIMetaData: TRACK_DIDL });
  assert.equal(set.status, 200, set.text);
  const play = await soap("Play", { InstanceID: 0, Speed: 1 });
  assert.equal(play.status, 200, play.text);
  // The test program watches the virtual DAC's capture.
  const r = await fetch(CAPTURE_CHECK);
  assert.equal(await r.text(), "played");
});

await run("the core-load chart draws one graph per CPU", async page => {
  await loaded(page);
  await page.waitForFunction(() => document.querySelectorAll("#cpuGrid canvas").length > 0, null, { timeout: 10000 });
  await sleep(4500);  // a few samples, 2 s apart
  const drawn = await page.$$eval("#cpuGrid canvas", cs => cs.map(c => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    // Pixels of the load line (not of the pale 50 % grid line).
    let ink = 0;
    for (let i = 0; i < d.length; i += 4)
      if (d[i + 3] > 200 && Math.abs(d[i] - 216) + Math.abs(d[i + 1] - 218) + Math.abs(d[i + 2] - 223) > 90) ink++;
    return ink;
  }));
  assert.ok(drawn.length >= 1);
  assert.ok(drawn.every(n => n > 0), "every graph has a line: " + drawn);
  assert.match(await page.textContent("#cpuSummary"), /(All cores|Other cores) \d+ %/);
  const columns = await page.$eval("#cpuGrid", g => getComputedStyle(g).gridTemplateColumns.split(" ").length);
  assert.equal(columns, 4);
});

await run("two graphs to a row on a narrow page", async page => {
  await loaded(page);
  await page.waitForFunction(() => document.querySelectorAll("#cpuGrid canvas").length > 0, null, { timeout: 10000 });
  const columns = await page.$eval("#cpuGrid", g => getComputedStyle(g).gridTemplateColumns.split(" ").length);
  assert.equal(columns, 2);
}, { width: 600, height: 1400 });

await run("tuning is applied and shown", async page => {
  await loaded(page);
  await page.waitForSelector("#cpuRow:not(.hidden)");
  // The test's data folder has the simulated providers: the card says that nothing here changes.
  assert.match(await page.textContent("#tuningSimulated"), /^Simulated here: .*changes nothing on this machine\.$/);
  assert.equal(await page.isVisible("#tuningSimulated"), true);
  await page.click("#tuningSave");
  assert.equal(await page.textContent("#tuningMsg"), "No changes made.");
  await page.fill("#cpuPct", "120");
  await page.click("#tuningSave");
  assert.equal(await page.textContent("#tuningMsg"), "CPU speed: choose 50 to 100 %.");
  await page.fill("#cpuPct", "70");
  await page.check("input[name=level][value=regular]");
  if (await page.isVisible("#aspmRow")) await page.check("#aspmOff");
  await page.click("#tuningSave");
  await page.waitForFunction(() => !document.getElementById("tuningSave").disabled &&
    !/^Saving/.test(document.getElementById("tuningMsg").textContent), null, { timeout: 60000 });
  const msg = await page.textContent("#tuningMsg");
  assert.match(msg, /CPU speed fixed at 70 %/, msg);
  assert.doesNotMatch(await page.getAttribute("#tuningMsg", "class"), /error/, msg);
  await page.reload();
  await page.waitForFunction(() => document.getElementById("cpuPct").value === "70", null, { timeout: 10000 });
  assert.equal(await page.isChecked("input[name=level][value=regular]"), true);
  if (await page.isVisible("#aspmRow")) assert.equal(await page.isChecked("#aspmOff"), true);
  // Back to the system's own settings.
  await page.fill("#cpuPct", "100");
  await page.check("input[name=level][value=none]");
  if (await page.isVisible("#aspmRow")) await page.uncheck("#aspmOff");
  await page.click("#tuningSave");
  await page.waitForFunction(() => /CPU speed uses/.test(document.getElementById("tuningMsg").textContent), null, { timeout: 60000 });
});

await run("page link, media server switch and power refusals are shown", async page => {
  await loaded(page);
  await page.check("input[name=link][value=name]");
  await page.waitForFunction(() => document.getElementById("linkMsg").textContent === "Saved.");
  await page.reload();
  await page.waitForFunction(() => document.querySelector("input[name=link][value=name]").checked);
  await page.uncheck("#serverOn");
  await page.waitForFunction(() => document.getElementById("serverMsg").textContent !== "");
  assert.equal(await page.textContent("#serverMsg"), "the Media Server is not installed as a service");
  assert.match(await page.getAttribute("#serverMsg", "class"), /error/);
  await page.click("#reboot");
  assert.equal(await page.textContent("#powerAskText"), "Restart the computer now?");
  await page.click("#powerAskNo");
  await page.click("#poweroff");
  assert.equal(await page.textContent("#powerAskText"), "Shut the computer down now? To start it again, use its power button.");
  await page.click("#powerAskYes");
  await page.waitForFunction(() => document.getElementById("powerMsg").textContent !== "");
  assert.match(await page.textContent("#powerMsg"), /not allowed on this computer/);
  assert.equal(await page.isVisible("#overlay"), false);
});

await finish();
