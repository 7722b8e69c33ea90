'use strict';
// Debian's chromium through playwright-core (no browser of its own), with
// the two screen profiles, a guard that fails the test on any request to
// anything but the test's own servers on 127.0.0.1 (and on any WebSocket),
// screenshots into BUILD_DIR/browser-screenshots/, axe-core checks, and a
// check that no page's Content-Security-Policy refused anything.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { BUILD_DIR, ownOrigins } = require('./centre');

const CHROMIUM = process.env.VELLIX_CHROMIUM || '/usr/bin/chromium';
const SHOT_DIR = path.join(BUILD_DIR, 'browser-screenshots');
// Evaluated in the page rather than added as a script tag: the learner
// page's policy refuses inline scripts, and evaluation from the test is
// not the page's own.
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// A user agent with none of the words the centre reads a device kind from
// ("Computer at 127.0.0.1"), and one of an Android phone.
const PLAIN_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) VellixTest/1.0 Safari/537.36';
const ANDROID_UA =
  'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Mobile Safari/537.36';

const PROFILES = {
  phone: { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2, userAgent: ANDROID_UA },
  // A small phone.
  'phone-360': { viewport: { width: 360, height: 640 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2, userAgent: ANDROID_UA },
  // The smallest phone a hall still meets.
  'phone-320x568': { viewport: { width: 320, height: 568 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2, userAgent: ANDROID_UA },
  // The phone of the usability review.
  'phone-360x740': { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2, userAgent: ANDROID_UA },
  desktop: { viewport: { width: 1280, height: 800 }, userAgent: PLAIN_UA },
  // A wide laptop screen.
  'desktop-1366': { viewport: { width: 1366, height: 768 }, userAgent: PLAIN_UA },
  // A small laptop screen.
  'desktop-1024': { viewport: { width: 1024, height: 680 }, userAgent: PLAIN_UA },
  // The desktop interface, at the window's size, and at its smallest.
  'desktop-ui': { viewport: { width: 1280, height: 820 }, userAgent: PLAIN_UA },
  // The window on a small screen.
  'desktop-ui-small': { viewport: { width: 1024, height: 680 }, userAgent: PLAIN_UA },
  'desktop-ui-1024': { viewport: { width: 1024, height: 680 }, userAgent: PLAIN_UA },
};

async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
    timeout: 30000,
  });
}

// The origins a context may ask: `allow` (a list, or a function giving one
// at each request, for servers that move) or by default every server the
// test started (drivers' learner servers, adapters), never the fake cloud.
function allowedOrigins(allow) {
  if (typeof allow === 'function') return new Set(allow());
  if (allow) return new Set(allow);
  return new Set(ownOrigins());
}

// A new context of `profile` whose requests to anything but the allowed
// origins, and whose WebSockets, are refused and recorded in
// context.offLoopback (checked by assertLoopbackOnly).
async function newContext(browser, profile = 'phone', { allow, ...extra } = {}) {
  const context = await browser.newContext({ ...PROFILES[profile], ...extra });
  context.profile = profile;
  context.offLoopback = [];
  context.setDefaultTimeout(10000);
  context.setDefaultNavigationTimeout(15000);
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || !allowedOrigins(allow).has(url.origin)) {
      context.offLoopback.push(url.href);
      return route.abort('blockedbyclient');
    }
    // A route of the page's own may have answered the request already (one
    // taken away as the request came): then there is nothing left to do.
    return route.continue().catch((e) => {
      if (!/already handled/.test(String(e && e.message))) throw e;
    });
  });
  // No page of this system opens a WebSocket: any one is answered here
  // (never reaching a server) and closed.
  await context.routeWebSocket(/.*/, (ws) => {
    context.offLoopback.push(`WebSocket ${ws.url()}`);
    ws.close({ code: 1008, reason: 'not in these tests' }).catch(() => {});
  });
  context.on('weberror', (e) => {
    (context.pageErrors ||= []).push(String(e.error()));
  });
  // What a page's Content-Security-Policy refused (the browser says so on
  // the console), except on question pictures opened as pages: those are
  // sandboxed on purpose.
  context.policyRefusals = [];
  context.on('console', (m) => {
    const url = m.page()?.url() || '';
    if (/Content Security Policy/.test(m.text()) && !/\/assets\//.test(new URL(url, 'http://x').pathname)) {
      context.policyRefusals.push(`${url}: ${m.text()}`);
    }
  });
  return context;
}

function assertLoopbackOnly(context) {
  assert.deepEqual(context.offLoopback, [], "the page asked for something other than the test's own servers");
}

// The pages ran under their policies without anything refused.
function assertNothingRefusedByPolicy(context) {
  assert.deepEqual(context.policyRefusals, [], 'a page did something its Content-Security-Policy refuses');
}

// The whole page, or with {fullPage: false} what the screen shows now.
async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  const profile = page.context().profile || 'page';
  await page.screenshot({ path: path.join(SHOT_DIR, `${profile}-${name}.png`), fullPage, timeout: 15000 });
}

// axe-core over the whole page: serious and critical violations fail.
async function assertAccessible(page, screen) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }));
  });
  assert.deepEqual(violations, [], `axe-core on ${screen} (${page.context().profile})`);
}

// Both at once: the screenshot and the accessibility check of one screen.
async function checkScreen(page, name) {
  await screenshot(page, name);
  await assertAccessible(page, name);
}

// Saves every open page of a failed test's context as
// FAILED-{name}-{profile}-{i}.png.
async function saveFailedPages(context, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  let i = 0;
  for (const page of context.pages()) {
    const file = path.join(SHOT_DIR, `FAILED-${name}-${context.profile}-${i++}.png`);
    await page.screenshot({ path: file, fullPage: true, timeout: 5000 }).catch(() => {});
  }
}

// Runs `fn` with a new context per profile; on a failure every open page
// is saved as FAILED-{name}-{profile}-{i}.png; the contexts are checked for
// requests off their servers (see newContext) and closed in any case.
// `options` is the name, or {name, allow} (see allowedOrigins).
async function withContexts(browser, profiles, options, fn) {
  const { name, allow } = typeof options === 'string' ? { name: options } : options;
  const contexts = [];
  try {
    for (const p of profiles) contexts.push(await newContext(browser, p, { allow }));
    await fn(...contexts);
    for (const c of contexts) {
      assertLoopbackOnly(c);
      assertNothingRefusedByPolicy(c);
    }
  } catch (e) {
    for (const c of contexts) {
      await saveFailedPages(c, name);
      if (c.pageErrors) e.message += `\npage errors (${c.profile}): ${c.pageErrors.join('; ')}`;
      if (c.offLoopback.length) e.message += `\nrefused requests (${c.profile}): ${c.offLoopback.join(' ')}`;
      if (c.policyRefusals.length) e.message += `\nrefused by policy (${c.profile}): ${c.policyRefusals.join('; ')}`;
    }
    throw e;
  } finally {
    for (const c of contexts) await c.close().catch(() => {});
  }
}

// Runs `fn` with a new context of `profile` that is watched rather than
// guarded: the guard holds every request until the test lets it go on,
// which on a loaded machine adds tenths of a second to each request and so
// to any time measured. A request to anything but `origin`, or anything
// the page's policy refused, fails the test all the same (and the run's
// namespace has no network but loopback). On a failure the pages are saved
// as FAILED-{name}-{profile}-{i}.png.
async function withWatchedContext(browser, profile, { name, origin }, fn) {
  const context = await browser.newContext({ ...PROFILES[profile] });
  context.profile = profile;
  const offCentre = [];
  const refused = [];
  context.on('request', (r) => {
    const url = new URL(r.url());
    if (url.protocol !== 'data:' && url.origin !== origin) offCentre.push(url.href);
  });
  context.on('page', (page) => page.on('websocket', (ws) => offCentre.push(`WebSocket ${ws.url()}`)));
  context.on('console', (m) => {
    if (/Content Security Policy/.test(m.text())) refused.push(m.text());
  });
  try {
    await fn(context);
    assert.deepEqual(offCentre, [], 'the page asked for something other than the centre');
    assert.deepEqual(refused, [], "the page did something its Content-Security-Policy refuses");
  } catch (e) {
    await saveFailedPages(context, name);
    if (offCentre.length) e.message += `\nasked off the centre: ${offCentre.join(' ')}`;
    throw e;
  } finally {
    await context.close().catch(() => {});
  }
}

// A phone in a busy hall, through the DevTools protocol: the CPU slowed
// four times, the network held to 400 kbit/s each way with a 400 ms round
// trip.
const PHONE_NETWORK = {
  offline: false,
  latency: 400, // ms, round trip
  downloadThroughput: (400 * 1024) / 8, // bytes a second
  uploadThroughput: (400 * 1024) / 8,
};

async function throttle(cdp) {
  await cdp.send('Network.enable');
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  await cdp.send('Network.emulateNetworkConditions', PHONE_NETWORK);
}

function median(values) {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

module.exports = {
  withWatchedContext, throttle, median, PHONE_NETWORK,
  withContexts, launch, newContext, assertLoopbackOnly, assertNothingRefusedByPolicy, screenshot, assertAccessible, checkScreen, PROFILES, PLAIN_UA, ANDROID_UA, SHOT_DIR };
