// Browser cases of the renderer's setup page, run by
// tests/system/test_renderer_setup_page.py against a running renderer.
import assert from "node:assert/strict";
import { avTransport, openCases } from "./cases.mjs";

const { SETUP_URL, RENDERER_BASE, TRACK_URL, TRACK_DIDL, CHROMIUM, ARTIFACTS } = process.env;
const sleep = ms => new Promise(r => setTimeout(r, ms));

async function soap(action, args) {
  const r = await avTransport(RENDERER_BASE, action, args);
  assert.equal(r.status, 200, `${action}: ${r.text}`);
}

const { run, finish } = await openCases({ executablePath: CHROMIUM, artifacts: ARTIFACTS });

async function loaded(page) {
  await page.goto(SETUP_URL);
  await page.waitForFunction(() => !document.getElementById("save").disabled || document.getElementById("udn").textContent !== "");
  await page.waitForFunction(() => document.getElementById("devSel").options.length > 1);
  await page.waitForFunction(() => document.getElementById("stState").textContent !== "Connecting\u2026");
}
async function openAdvanced(page) {
  await page.evaluate(() => { document.getElementById("adv").open = true; });
}

await run("page loads with Connecting then the state", async page => {
  // Hold the event stream back for a moment, so the first text can be seen.
  await page.route("**/renderer/api/events", async route => { await sleep(1200); await route.continue(); });
  await page.goto(SETUP_URL);
  assert.equal(await page.textContent("#stState"), "Connecting\u2026");
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Stopped", null, { timeout: 15000 });
  assert.match(await page.title(), /^Orvik Browser Renderer - Setup$/);
  assert.match(await page.textContent("#hSub"), /^Renderer · .*version 0\.8\.1\.2$/);
  await page.waitForFunction(() => document.getElementById("devSel").options.length === 3);
  assert.equal(await page.inputValue("#devSel"), "Test USB DAC");
  assert.equal(await page.isHidden("#bar"), true, "nothing unsaved: the bar is hidden");
  // The DAC tops out at 96 kHz: the upsampler offers 2x and 96 kHz only.
  const options = sel => page.$$eval(sel + " option", os => os.map(o => o.textContent));
  assert.deepEqual(await options("#upsampleRatio"), ["As high as allowed", "2x"]);
  assert.deepEqual(await options("#upsampleMaxRate"), ["No limit", "96 kHz"]);
  assert.equal(await page.textContent("#devCaps"), "16/24/32-bit \u00b7 44.1 kHz \u2013 96 kHz");
});

await run("a device is chosen and saved", async page => {
  await loaded(page);
  await page.selectOption("#devSel", "Second DAC");
  assert.equal(await page.textContent("#playTitle"), "Playback \u2013 Second DAC");
  assert.match(await page.textContent("#barMsg"), /^Unsaved changes\. Saving restarts the audio engine/);
  await page.click("#save");
  // An engine restart: the page waits for the renderer and reloads itself.
  await page.waitForFunction(() => document.getElementById("ovMsg").textContent.startsWith("Saved. Audio engine restarted"), null, { timeout: 30000 });
  await page.waitForLoadState("load");
  await page.waitForFunction(() => document.getElementById("overlay").classList.contains("hidden") &&
    document.getElementById("devSel").value === "Second DAC", null, { timeout: 30000 });
  // A live setting is then saved and applied at once.
  await openAdvanced(page);
  await page.fill("#idleTimeoutSec", "5");
  assert.equal(await page.textContent("#barMsg"), "Unsaved changes. These are saved without a restart.");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("barMsg").textContent.startsWith("Saved and applied"), null, { timeout: 20000 });
  assert.equal(await page.isDisabled("#save"), true);
});

await run("a validation error shows its line", async page => {
  await loaded(page);
  await openAdvanced(page);
  await page.fill("#httpPort", "80");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("err-httpPort").textContent !== "", null, { timeout: 10000 });
  assert.equal(await page.textContent("#err-httpPort"), "must be between 1024 and 65535");
  assert.equal(await page.isVisible("#err-httpPort"), true);
  assert.equal(await page.textContent("#barMsg"), "Some settings are not valid.");
  assert.equal(await page.getAttribute("#barMsg", "class"), "error");
  await page.click("#undo");
  assert.notEqual(await page.inputValue("#httpPort"), "80");
});

await run("live status over the event stream while a track plays", async page => {
  await loaded(page);
  let statusPolls = 0;
  page.on("request", r => { if (r.url().includes("/renderer/api/status")) statusPolls++; });
  await soap("SetAVTransportURI", { InstanceID: 0, CurrentURI: TRACK_URL, CurrentURIMetaData: TRACK_DIDL });
  await soap("Play", { InstanceID: 0, Speed: 1 });
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Playing", null, { timeout: 20000 });
  assert.equal(await page.textContent("#npTitle"), "Browser Test Track");
  assert.equal(await page.isVisible("#np"), true);
  assert.match(await page.textContent("#npFmt"), /44\.1 kHz/);
  assert.match(await page.getAttribute("#stDot", "class"), /PLAYING/);
  const first = await page.textContent("#npPos");
  await sleep(2500);
  assert.notEqual(await page.textContent("#npPos"), first, "the clock runs between events");
  assert.equal(statusPolls, 0, "no polling: the status arrives on the stream");
  await page.screenshot({ path: `${ARTIFACTS}/playing.png`, fullPage: true });
  await soap("Stop", { InstanceID: 0 });
  await page.waitForFunction(() => document.getElementById("stState").textContent === "Stopped", null, { timeout: 20000 });
  assert.equal(await page.isHidden("#np"), true);
});

await run("EQ editor draws two bands and the level note", async page => {
  await loaded(page);
  await page.click("#addBand");
  await page.click("#addBand");
  for (const row of [1, 2]) {
    const r = `#bandRows tr:nth-child(${row})`;
    await page.fill(`${r} [data-k=freq]`, "1000");
    await page.fill(`${r} [data-k=gain]`, "4");
    await page.fill(`${r} [data-k=q]`, "1");
  }
  assert.equal(await page.locator("#eqGraph polyline.curve").count(), 1);
  assert.equal(await page.locator("#eqGraph g.mark").count(), 2);
  assert.equal(await page.textContent("#bandCount"), "2 of 20 bands");
  const note = await page.textContent("#eqLevel");
  assert.match(note, /^The bands together reach \+8\.0 dB at 1000 Hz\. /);
  assert.ok(note.endsWith("Save refuses this curve."), note);
  // The curve rises to about +8 dB at 1 kHz: y of +8 dB on the 220-unit graph.
  const peakY = await page.evaluate(() => Math.min(...document.querySelector("#eqGraph polyline").getAttribute("points").split(" ").map(p => Number(p.split(",")[1]))));
  assert.ok(Math.abs(peakY - (10 + (15 - 8) / 40 * 186)) < 1.5, "peak drawn at +8 dB: " + peakY);
  await page.screenshot({ path: `${ARTIFACTS}/eq-two-bands.png`, fullPage: true });
  // The renderer refuses the same curve.
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("err-eqBands").textContent !== "", null, { timeout: 10000 });
  assert.match(await page.textContent("#err-eqBands"), /the bands together reach \+8\.0 dB at 1000 Hz/);
  // One band at +4 dB with the EQ on and the preamp at -3 dB asks for -4 dB.
  await page.click("#bandRows tr:nth-child(2) [data-k=rm]");
  await page.evaluate(() => { const e = document.getElementById("eqEnabled"); e.checked = true; e.dispatchEvent(new Event("change")); });
  await page.fill("#eqPreamp", "-3");
  assert.match(await page.textContent("#eqLevel"), /A preamp of \u22124 dB covers this curve\.$/);
  await page.fill("#eqPreamp", "-4");
  assert.equal(await page.textContent("#eqLevel"), "");
});

await run("EQ filter file import", async page => {
  await loaded(page);
  await page.click("#eqImport");
  await page.waitForFunction(() => document.getElementById("pkTitle").textContent === "Choose a drive");
  await page.click("#pkList div:has-text('EQ')");
  await page.waitForFunction(() => document.getElementById("pkTitle").textContent === "Choose a filter file");
  await page.click("#pkList div:has-text('AutoEq ParametricEQ.txt')");
  await page.waitForFunction(() => document.getElementById("eqFileMsg").textContent !== "");
  assert.equal(await page.textContent("#eqFileMsg"),
    "Imported 2 filters from AutoEq ParametricEQ.txt. The file's preamp line was ignored. Check them, switch the EQ on, and Save.");
  assert.equal(await page.locator("#bandRows tr").count(), 2);
  assert.equal(await page.inputValue("#bandRows tr:nth-child(2) [data-k=type]"), "lowshelf");
  assert.equal(await page.inputValue("#bandRows tr:nth-child(1) [data-k=q]"), "0.7");
  await page.screenshot({ path: `${ARTIFACTS}/eq-imported.png`, fullPage: true });
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("barMsg").textContent.startsWith("Saved"), null, { timeout: 20000 });
  // Exported again: the chooser opens at the folder used last, the renderer picks the name.
  await page.click("#eqExport");
  await page.waitForFunction(() => document.getElementById("pkTitle").textContent === "Choose a folder to save in");
  assert.match(await page.textContent("#pkPath"), /\/EQ$/);
  await page.click("#pkHere");
  await page.waitForFunction(() => document.getElementById("eqFileMsg").textContent.startsWith("Exported"));
  assert.match(await page.textContent("#eqFileMsg"), /^Exported 2 bands to .*\/EQ\/Orvik-Sorvane-EQ\.txt\.$/);
});

await run("log view and clear", async page => {
  await loaded(page);
  await openAdvanced(page);
  await page.click("#logShow");
  await page.waitForFunction(() => document.getElementById("log").textContent.includes("Show log request received from"));
  assert.equal(await page.textContent("#logShow"), "Refresh log");
  await page.click("#logClear");
  assert.equal(await page.isVisible("#clearAsk"), true);
  await page.click("#clearYes");
  await page.waitForFunction(() => document.getElementById("logClear").textContent === "Log cleared", null, { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById("log").textContent.startsWith("["));
  const text = await page.textContent("#log");
  assert.match(text.split("\n")[0], /log cleared from the setup page by 127\.0\.0\.1/);
  assert.ok(!text.includes("device scan:"), "the older lines are gone");
  await page.click("#logHide");
  assert.equal(await page.isHidden("#log"), true);
});

await run("the page at phone width shows its layout whole", async page => {
  await page.setViewportSize({ width: 375, height: 812 });
  await loaded(page);
  await openAdvanced(page);
  await page.click("#addBand");
  const r = "#bandRows tr:nth-child(1)";
  await page.fill(`${r} [data-k=freq]`, "1000");
  await page.fill(`${r} [data-k=gain]`, "4");
  await page.fill(`${r} [data-k=q]`, "1");
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: `${ARTIFACTS}/phone-375.png`, fullPage: true });
  // The cards one by one, without the save bar over them.
  await page.evaluate(() => { document.getElementById("bar").style.visibility = "hidden"; });
  for (const card of ["devCard", "playCard", "eqCard", "upsCard"])
    await page.locator("#" + card).screenshot({ path: `${ARTIFACTS}/phone-375-${card}.png` });
  await page.evaluate(() => { document.getElementById("bar").style.visibility = ""; });
  const layout = await page.evaluate(() => {
    const visible = el => el.offsetParent !== null && el.getClientRects().length > 0;
    const box = el => el.getBoundingClientRect();
    const out = { width: document.documentElement.scrollWidth, split: [], outside: [], cut: [], tiny: [], clipped: [] };
    // A label and the control it names share a line.
    for (const label of document.querySelectorAll(".row > label[for]:first-child")) {
      const control = document.getElementById(label.htmlFor);
      if (!control || !visible(label) || !visible(control)) continue;
      const a = box(label), b = box(control);
      if (b.top >= a.bottom - 1 || a.top >= b.bottom - 1) out.split.push(label.htmlFor);
    }
    // Nothing reaches past the right edge of its card.
    for (const card of document.querySelectorAll("main .card")) {
      if (!visible(card)) continue;
      const edge = box(card).right;
      for (const el of card.querySelectorAll("input, select, button, label, table, svg, code"))
        if (visible(el) && box(el).right > edge + 0.5) out.outside.push(el.id || el.htmlFor || el.tagName);
    }
    // A select box shows its chosen text whole: the text, the box's padding and its arrow fit.
    const ctx = document.createElement("canvas").getContext("2d");
    for (const sel of document.querySelectorAll("main .card select")) {
      if (!visible(sel) || sel.selectedIndex < 0 || sel.closest("table")) continue;
      const cs = getComputedStyle(sel);
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const text = sel.options[sel.selectedIndex].text;
      const need = ctx.measureText(text).width + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + 20;
      if (box(sel).width < need) out.clipped.push(`${sel.id} ("${text}": ${box(sel).width.toFixed(0)} of ${need.toFixed(0)} px)`);
    }
    // The graph's labels lie inside the graph and can be read.
    const svg = document.getElementById("eqGraph");
    const vb = svg.viewBox.baseVal, frame = box(svg);
    for (const t of svg.querySelectorAll("text")) {
      const b = t.getBBox(), r = box(t);
      if (b.x < vb.x - 0.5 || b.y < vb.y - 0.5 || b.x + b.width > vb.x + vb.width + 0.5 || b.y + b.height > vb.y + vb.height + 0.5 ||
          r.left < frame.left - 0.5 || r.right > frame.right + 0.5)
        out.cut.push(t.textContent);
      if (!t.closest(".mark") && r.height < 9) out.tiny.push(t.textContent + " " + r.height.toFixed(1) + "px");
    }
    return out;
  });
  const faults = [];
  if (layout.width > 375) faults.push("the page is wider than the phone: " + layout.width + " px");
  if (layout.split.length) faults.push("labels on a line of their own, away from their controls: " + layout.split.join(", "));
  if (layout.outside.length) faults.push("controls past the edge of their card: " + layout.outside.join(", "));
  if (layout.cut.length) faults.push("graph labels cut at the graph's edge: " + layout.cut.join(", "));
  if (layout.tiny.length) faults.push("graph labels too small to read: " + layout.tiny.join(", "));
  if (layout.clipped.length) faults.push("select boxes that cut their text: " + layout.clipped.join(", "));
  assert.deepEqual(faults, [], faults.join("\n"));
});

await finish();
