'use strict';
// The learner sign-in screen as a phone in a busy hall meets it: chromium's
// CPU slowed four times and its network held to 400 kbit/s each way with a
// 400 ms round trip (through the DevTools protocol). The suite prints the
// bytes that crossed the wire and the time until the form could be used
// (username, PIN and "Sign in" shown and enabled), for the page as the
// centre sends it and, beside it, for a browser that takes no compression.
// The bytes are asserted (they do not depend on the machine's load); the
// time is printed only.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { seededCentreForFile } = require('../lib/suite');

// What the sign-in screen may cost a phone over the wire, in bytes.
const BYTES_GOAL = 25 * 1024;
const TIME_GOAL_MS = 2000;
const PHONE_NETWORK = {
  offline: false,
  latency: 400, // ms, round trip
  downloadThroughput: (400 * 1024) / 8, // bytes a second
  uploadThroughput: (400 * 1024) / 8,
};

let centre;
let browser;

seededCentreForFile({ packs: [], learners: [{ fullName: 'Femi Ade', username: 'femi' }] }, (c, br) => {
  centre = c;
  browser = br;
});

// Opens the sign-in screen in a fresh context (nothing cached) on a slowed
// phone: {bytes, usableMs, requests: [{url, bytes, encoding}]}. `plain`
// asks the centre for uncompressed files, as a browser that takes no gzip.
async function measureSignIn({ plain = false } = {}) {
  let measured;
  await b.withContexts(browser, ['phone-360'], { name: plain ? 'transfer-plain' : 'transfer', allow: () => [centre.driver.origin] }, async (phone) => {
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
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await cdp.send('Network.emulateNetworkConditions', PHONE_NETWORK);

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
    // Whatever the screen asks for once it shows belongs to it as well.
    await page.waitForLoadState('networkidle', { timeout: 30000 });
    await page.getByRole('heading', { level: 1, name: centre.name, exact: true }).waitFor({ timeout: 30000 });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await b.screenshot(page, plain ? 'signin-throttled-plain' : 'signin-throttled');

    const list = [...requests.values()];
    assert.ok(list.every((r) => r.done), `every request finished: ${JSON.stringify(list)}`);
    measured = { bytes: list.reduce((n, r) => n + r.bytes, 0), usableMs, requests: list };
  });
  return measured;
}

function report(t, label, m) {
  t.diagnostic(`${label}: ${(m.bytes / 1024).toFixed(1)} KB over the wire in ${m.requests.length} requests, form usable after ${(m.usableMs / 1000).toFixed(2)} s (CPU x4, 400 kbit/s, 400 ms round trip)`);
  for (const r of m.requests) t.diagnostic(`  ${(r.bytes / 1024).toFixed(1).padStart(6)} KB  ${r.encoding.padEnd(5)}  ${new URL(r.url).pathname}`);
}

test('the sign-in screen reaches a slow phone compressed: bytes over the wire and time until usable', { timeout: 180000 }, async (t) => {
  const gzip = await measureSignIn();
  report(t, 'sign-in screen (gzip)', gzip);
  const plain = await measureSignIn({ plain: true });
  report(t, 'sign-in screen (no compression asked)', plain);

  // The page, its script and its style came compressed.
  const byPath = (m, re) => m.requests.filter((r) => re.test(new URL(r.url).pathname));
  for (const re of [/^\/signin$/, /^\/app\/.*\.js$/, /^\/app\/.*\.css$/]) {
    const got = byPath(gzip, re);
    assert.ok(got.length > 0, `a request for ${re}`);
    for (const r of got) assert.equal(r.encoding, 'gzip', r.url);
    for (const r of byPath(plain, re)) assert.equal(r.encoding, 'none', r.url);
  }
  assert.ok(gzip.bytes <= BYTES_GOAL, `the sign-in screen crossed the wire in ${gzip.bytes} bytes, above ${BYTES_GOAL}`);
  assert.ok(plain.bytes > 2 * gzip.bytes, `uncompressed ${plain.bytes} bytes against ${gzip.bytes} compressed`);
  if (gzip.usableMs > TIME_GOAL_MS) t.diagnostic(`usable after ${gzip.usableMs.toFixed(0)} ms: above the ${TIME_GOAL_MS} ms goal`);
});
