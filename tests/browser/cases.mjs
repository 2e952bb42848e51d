// What the browser case scripts share: one headless Chromium (Debian's, no
// download), each case in a context of its own where a script error on the
// page fails the case, a screenshot after every case, and an exit code of 1
// when any case failed. Also the AVTransport SOAP call the renderer cases use.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

// shot(page, n, name) takes the screenshot after case n; by default the full
// page as "<artifacts>/<prefix>NN-<name>.png".
export async function openCases({ executablePath, artifacts, prefix = "", viewport = { width: 1000, height: 1400 }, shot }) {
  const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
  const failures = [];
  let count = 0;
  const fileName = name => name.replace(/\W+/g, "-");
  const takeShot = shot || ((page, n, name) =>
    page.screenshot({ path: `${artifacts}/${prefix}${String(n).padStart(2, "0")}-${fileName(name)}.png`, fullPage: true }));
  async function run(name, fn, caseViewport = viewport) {
    const context = await browser.newContext({ viewport: caseViewport });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", e => errors.push(String(e)));
    try {
      await fn(page, context);
      assert.deepEqual(errors, [], "script errors on the page");
      console.log("ok   " + name);
    } catch (e) {
      failures.push(name);
      console.log("FAIL " + name + "\n" + (e.stack || e));
    } finally {
      await Promise.resolve(takeShot(page, ++count, name, fileName(name))).catch(() => {});
      await context.close();
    }
  }
  async function finish() {
    await browser.close();
    if (failures.length) {
      console.log(`${failures.length} failed: ${failures.join(", ")}`);
      process.exit(1);
    }
  }
  return { browser, run, finish };
}

export function xmlEscape(s) {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// One AVTransport action on the renderer at base; its status and body.
export async function avTransport(base, action, args) {
  const body = `<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ` +
    `s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>` +
    `<u:${action} xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">` +
    Object.entries(args).map(([k, v]) => `<${k}>${xmlEscape(String(v))}</${k}>`).join("") +
    `</u:${action}></s:Body></s:Envelope>`;
  const r = await fetch(base + "/renderer/AVTransport", {
    method: "POST", body,
    headers: { "Content-Type": 'text/xml; charset="utf-8"', SOAPACTION: `"urn:schemas-upnp-org:service:AVTransport:1#${action}"` },
  });
  return { status: r.status, text: await r.text() };
}
