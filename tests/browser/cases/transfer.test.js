'use strict';
// The learner sign-in screen as a phone in a busy hall meets it: chromium's
// CPU slowed four times and its network held to 400 kbit/s each way with a
// 400 ms round trip (through the DevTools protocol). The suite prints the
// bytes that crossed the wire and the time until the form could be used
// (username, PIN and "Sign in" shown and enabled), for the page as the
// centre sends it and, beside it, for a browser that takes no compression.
// The bytes are asserted (they do not depend on the machine's load); the
// time is printed only, for each load and as the median of three.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { seededCentreForFile } = require('../lib/suite');

// What the sign-in screen may cost a phone over the wire, in bytes.
const BYTES_GOAL = 25 * 1024;
const TIME_GOAL_MS = 2000;

let centre;
let browser;

seededCentreForFile({ packs: [], learners: [{ fullName: 'Femi Ade', username: 'femi' }] }, (c, br) => {
  centre = c;
  browser = br;
});

// A new small-phone context, watched rather than guarded (lib/browser.js).
function withWatchedPhone(name, fn) {
  return b.withWatchedContext(browser, 'phone-360', { name, origin: centre.driver.origin }, fn);
}

// Opens the sign-in screen in a fresh context (nothing cached) on a slowed
// phone: {bytes, usableMs, pageMs, filesMs, timeline, requests: [{url,
// bytes, encoding}]} (times in ms since the navigation began). `plain`
// asks the centre for uncompressed files, as a browser that takes no gzip.
async function measureSignIn({ plain = false } = {}) {
  let measured;
  await withWatchedPhone(plain ? 'transfer-plain' : 'transfer', async (phone) => {
    const page = await phone.newPage();
    const cdp = await phone.newCDPSession(page);
    const requests = new Map();
    cdp.on('Network.responseReceived', (e) => {
      const encoding = Object.entries(e.response.headers).find(([k]) => k.toLowerCase() === 'content-encoding');
      requests.set(e.requestId, { url: e.response.url, encoding: encoding ? encoding[1] : 'none', bytes: 0, done: false });
    });
    cdp.on('Network.loadingFinished', (e) => {
      const r = requests.get(e.requestId) || { url: '?', encoding: '?' };
      requests.set(e.requestId, { ...r, bytes: e.encodedDataLength, done: true });
    });
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    if (plain) await cdp.send('Network.setExtraHTTPHeaders', { headers: { 'Accept-Encoding': 'identity' } });
    await b.throttle(cdp);

    await page.goto(`${centre.driver.origin}/signin`, { waitUntil: 'commit', timeout: 30000 });
    // The first animation frame at which the form can be used, in ms since
    // the navigation began.
    const usable = await page.waitForFunction(
      () => {
        const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && el.matches(':enabled');
        const user = document.getElementById('signin-username');
        const pin = document.getElementById('signin-pin');
        const button = user && user.form && user.form.querySelector('button[type="submit"]');
        return shown(user) && shown(pin) && shown(button) && button.textContent.trim() === 'Sign in' && performance.now();
      },
      null,
      { polling: 'raf', timeout: 30000 },
    );
    const usableMs = await usable.jsonValue();
    // When the page, and the last of its script and style, had arrived: the
    // rest of the time went to running the script and laying the form out.
    // Each file's request, first byte and last byte, for the figures.
    const arrived = await page.evaluate(() => {
      const at = (r) => ({ path: new URL(r.name).pathname, start: r.startTime, first: r.responseStart, last: r.responseEnd });
      const files = performance.getEntriesByType('resource').map(at).filter((r) => /^\/app\/.*\.(js|css)$/.test(r.path));
      const nav = at(performance.getEntriesByType('navigation')[0]);
      return { pageMs: nav.last, filesMs: Math.max(0, ...files.map((r) => r.last)), timeline: [nav, ...files] };
    });
    // Whatever the screen asks for once it shows belongs to it as well.
    await page.waitForLoadState('networkidle', { timeout: 30000 });
    await page.getByRole('heading', { level: 1, name: centre.name, exact: true }).waitFor({ timeout: 30000 });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await b.screenshot(page, plain ? 'signin-throttled-plain' : 'signin-throttled');

    const list = [...requests.values()];
    assert.ok(list.every((r) => r.done), `every request finished: ${JSON.stringify(list)}`);
    measured = { bytes: list.reduce((n, r) => n + r.bytes, 0), usableMs, ...arrived, requests: list };
  });
  return measured;
}

function report(t, label, m) {
  t.diagnostic(`${label}: ${(m.bytes / 1024).toFixed(1)} KB over the wire in ${m.requests.length} requests, form usable after ${(m.usableMs / 1000).toFixed(2)} s (CPU x4, 400 kbit/s, 400 ms round trip)`);
  t.diagnostic(`  page arrived after ${m.pageMs.toFixed(0)} ms, its script and style after ${m.filesMs.toFixed(0)} ms; ${(m.usableMs - m.filesMs).toFixed(0)} ms more to run the script and show the form`);
  for (const r of m.timeline) t.diagnostic(`  ${r.path}: asked at ${r.start.toFixed(0)} ms, first byte ${r.first.toFixed(0)} ms, last ${r.last.toFixed(0)} ms`);
  for (const r of m.requests) t.diagnostic(`  ${(r.bytes / 1024).toFixed(1).padStart(6)} KB  ${r.encoding.padEnd(5)}  ${new URL(r.url).pathname}`);
}

// How often each form is loaded: the time depends on the machine's load,
// so the median of a few loads is the figure printed.
const LOADS = 3;
const { median } = b;

test('the sign-in screen reaches a slow phone compressed: bytes over the wire and time until usable', { timeout: 240000 }, async (t) => {
  const runs = { gzip: [], plain: [] };
  for (let i = 0; i < LOADS; ++i) {
    runs.gzip.push(await measureSignIn());
    report(t, `sign-in screen (gzip), load ${i + 1}`, runs.gzip[i]);
    runs.plain.push(await measureSignIn({ plain: true }));
    report(t, `sign-in screen (no compression asked), load ${i + 1}`, runs.plain[i]);
  }
  for (const [form, list] of Object.entries(runs)) {
    const ms = (key) => median(list.map((m) => m[key])).toFixed(0);
    t.diagnostic(
      `sign-in screen (${form}): ${(list[0].bytes / 1024).toFixed(1)} KB over the wire; median of ${LOADS} loads: usable after ${ms('usableMs')} ms, ` +
        `page in ${ms('pageMs')} ms, script and style in ${ms('filesMs')} ms, script run ${median(list.map((m) => m.usableMs - m.filesMs)).toFixed(0)} ms`,
    );
  }

  // The page, its script and its style came compressed; the bytes are the
  // same at every load.
  const byPath = (m, re) => m.requests.filter((r) => re.test(new URL(r.url).pathname));
  for (const re of [/^\/signin$/, /^\/app\/.*\.js$/, /^\/app\/.*\.css$/]) {
    for (const m of runs.gzip) {
      const got = byPath(m, re);
      assert.ok(got.length > 0, `a request for ${re}`);
      for (const r of got) assert.equal(r.encoding, 'gzip', r.url);
    }
    for (const m of runs.plain) for (const r of byPath(m, re)) assert.equal(r.encoding, 'none', r.url);
  }
  for (const m of runs.gzip) assert.ok(m.bytes <= BYTES_GOAL, `the sign-in screen crossed the wire in ${m.bytes} bytes, above ${BYTES_GOAL}`);
  assert.ok(runs.plain[0].bytes > 2 * runs.gzip[0].bytes, `uncompressed ${runs.plain[0].bytes} bytes against ${runs.gzip[0].bytes} compressed`);
  const usable = median(runs.gzip.map((m) => m.usableMs));
  if (usable > TIME_GOAL_MS) t.diagnostic(`usable after ${usable.toFixed(0)} ms (median): above the ${TIME_GOAL_MS} ms goal`);
});
