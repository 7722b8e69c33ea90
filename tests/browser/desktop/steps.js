'use strict';
// The desktop interface under test: the fake cloud, one headless driver on a
// fresh data directory and the adapter in front of it; pages opened with the
// test bridge; steps found by the roles, labels and texts a person sees.
// Every wait is bounded.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { FakeCloud, Driver, scratchDir } = require('../lib/centre');
const { within } = require('../lib/processes');
const { forFile } = require('../lib/suite');
const { eventually, h1, waitForScreen, alertText } = require('../lib/learner');
const { Adapter, bridgeScript } = require('./adapter');

// {dir, cloud, driver, adapter}: the cloud holding `cloudState`, a driver
// (learner server from `basePort`) and the adapter serving the interface.
async function startDesktop(cloudState, { basePort = 19200 } = {}) {
  const env = { dir: scratchDir('desktop') };
  try {
    env.cloud = await FakeCloud.start(cloudState, env.dir);
    env.driver = await Driver.start(path.join(env.dir, 'data'), basePort);
    env.adapter = await Adapter.start(env.driver);
  } catch (e) {
    await stopDesktop(env);
    throw e;
  }
  return env;
}

async function stopDesktop(env) {
  if (!env) return;
  await env.adapter?.close().catch(() => {});
  await Promise.all([env.driver?.stop().catch(() => {}), env.cloud?.stop().catch(() => {})]);
  if (env.dir && !process.env.VELLIX_BROWSER_KEEP) fs.rmSync(env.dir, { recursive: true, force: true });
}

// The desktop (startDesktop's `cloudState` and `basePort`, then `prepare(env)`
// when given, all within `timeout` ms) and a browser for the whole test
// file: `ready(env, browser)`.
function desktopForFile({ cloudState, basePort, prepare, timeout }, ready) {
  forFile({
    start: async () => {
      const env = await startDesktop(cloudState, { basePort });
      try {
        if (prepare) await prepare(env);
      } catch (e) {
        await stopDesktop(env);
        throw e;
      }
      return env;
    },
    stop: stopDesktop,
    ready,
    timeout,
  });
}

// What the interface's pages may ask: the adapter, and the learner server
// for the pictures under /assets.
function ownServers(env) {
  return () => [env.adapter.origin, env.driver.origin];
}

// Applies a document to the fake cloud (its /_control/set route).
async function cloudSet(cloud, doc) {
  const r = await within(
    10000,
    fetch(`http://127.0.0.1:${cloud.port}/_control/set`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(doc),
    }),
    'fake cloud /_control/set',
  );
  assert.equal(r.status, 200, await r.text());
}

// A new page of `context` with the test bridge, on the interface at `hash`,
// once it has shown its first status (unless `ready` is false).
async function openApp(context, env, hash = '', { ready = true } = {}) {
  if (!context.bridgeAdded) {
    await context.addInitScript({ content: bridgeScript });
    context.bridgeAdded = true;
  }
  const page = await context.newPage();
  await page.goto(`${env.adapter.origin}/${hash}`);
  if (ready) await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 15000 });
  return page;
}

function button(scope, name) {
  return scope.getByRole('button', { name, exact: true });
}

function field(scope, label) {
  return scope.getByLabel(label, { exact: true });
}

// The open modal dialog.
function dialog(page) {
  return page.locator('dialog[open]');
}

// Clicks `name` in the open dialog and waits for the dialog to close.
async function confirm(page, name) {
  const d = dialog(page);
  await d.waitFor({ state: 'visible', timeout: 10000 });
  await button(d, name).click();
  await d.waitFor({ state: 'detached', timeout: 10000 }).catch(async () => {
    await d.waitFor({ state: 'hidden', timeout: 5000 });
  });
}

// A nav link of the page layout.
async function go(page, link, heading) {
  await page.getByRole('navigation').getByRole('link', { name: link, exact: true }).click();
  await waitForScreen(page, heading ?? link);
}

// Waits until the adapter has answered `count` calls of `cmd`; the last one.
async function calledTimes(env, cmd, count, ms = 15000) {
  return eventually(`${count} call(s) of ${cmd}`, () => {
    const calls = env.adapter.callsOf(cmd);
    return calls.length >= count && calls[count - 1].reply && calls[count - 1];
  }, ms);
}

// Waits until the page shows an alert whose text is exactly `text`.
async function waitForAlertExactly(page, text, ms = 10000) {
  return eventually(`the alert "${text}"`, async () => {
    const texts = (await page.getByRole('alert').allInnerTexts()).map((t) => t.trim());
    return texts.includes(text) || null;
  }, ms).catch(async (e) => {
    e.message += `\nalerts shown: ${JSON.stringify(await alertText(page))}`;
    throw e;
  });
}

// Sets `env`'s driver up as `owner`'s centre named `name`, on the test's cloud.
async function setUpCentre(env, owner, name) {
  await env.driver.ok('set_api_endpoint', { endpoint: env.cloud.endpoint });
  await env.driver.ok('centre_sign_in', { username: owner.userName, password: owner.password });
  await env.driver.ok('centre_setup', { name, state: 'Lagos', phone: '08012345678' });
}

// The pages of a PDF as chromium writes it.
function pdfPages(pdf) {
  return (pdf.toString('latin1').match(/\/Type\s*\/Page\b(?!s)/g) || []).length;
}

// The relative luminance of a computed colour ("rgb(r, g, b)"), and the
// contrast of two such colours, as WCAG reckons them.
function luminance(color) {
  const [r, g, b] = color.match(/[\d.]+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// A button's face as drawn: {background, color}.
function buttonColours(locator) {
  return locator.evaluate((el) => {
    const cs = getComputedStyle(el);
    return { background: cs.backgroundColor, color: cs.color };
  });
}

// How close a PDF's text comes to the paper's edges, in points: the
// smallest distance of any text's origin from a page's left edge, and of a
// line's baseline from its top, over every page of `pdf` as chromium writes
// it (content streams with their Flate filter, text placed by Tm/Td/TD/T*
// under the q/Q/cm transforms).
function pdfTextMargins(pdf) {
  const raw = pdf.toString('latin1');
  const box = /\/MediaBox\s*\[\s*([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s*\]/.exec(raw);
  assert.ok(box, 'the PDF names its page size');
  const height = Number(box[4]);
  const mul = (a, m) => [
    a[0] * m[0] + a[1] * m[2], a[0] * m[1] + a[1] * m[3],
    a[2] * m[0] + a[3] * m[2], a[2] * m[1] + a[3] * m[3],
    a[4] * m[0] + a[5] * m[2] + m[4], a[4] * m[1] + a[5] * m[3] + m[5],
  ];
  let left = Infinity;
  let top = Infinity;
  let texts = 0;
  const streams = /(?<!end)stream\r?\n/g;
  for (let m = streams.exec(raw); m; m = streams.exec(raw)) {
    const start = m.index + m[0].length;
    const end = raw.indexOf('endstream', start);
    let content;
    try {
      content = zlib.inflateSync(pdf.subarray(start, end)).toString('latin1');
    } catch {
      continue;
    }
    if (!/\bBT\b/.test(content)) continue;
    let ctm = [1, 0, 0, 1, 0, 0];
    const stack = [];
    let tm = [1, 0, 0, 1, 0, 0];
    let line = tm;
    let leading = 0;
    const nums = [];
    const tokens = content.match(/\((?:\\.|[^\\)])*\)|<[^>]*>|\[|\]|\/[^\s/\[\]()<>]+|[-+]?\d*\.?\d+|[A-Za-z'"*]+/g) || [];
    const moveTo = (tx, ty) => {
      line = mul([1, 0, 0, 1, tx, ty], line);
      tm = line;
    };
    for (const t of tokens) {
      if (/^[-+]?\d*\.?\d+$/.test(t)) {
        nums.push(Number(t));
        continue;
      }
      const n = nums.splice(0);
      if (t === 'q') stack.push(ctm);
      else if (t === 'Q') ctm = stack.pop() || [1, 0, 0, 1, 0, 0];
      else if (t === 'cm' && n.length === 6) ctm = mul(n, ctm);
      else if (t === 'BT') tm = line = [1, 0, 0, 1, 0, 0];
      else if (t === 'Tm' && n.length === 6) tm = line = n;
      else if (t === 'Td' && n.length === 2) moveTo(n[0], n[1]);
      else if (t === 'TD' && n.length === 2) {
        leading = -n[1];
        moveTo(n[0], n[1]);
      } else if (t === 'TL' && n.length === 1) leading = n[0];
      else if (t === 'T*') moveTo(0, -leading);
      else if (t === 'Tj' || t === 'TJ' || t === "'" || t === '"') {
        const at = mul(tm, ctm);
        left = Math.min(left, at[4]);
        top = Math.min(top, height - at[5]);
        texts++;
      }
    }
  }
  assert.ok(texts > 0, 'the PDF holds text');
  return { left: Math.round(left), top: Math.round(top), texts };
}

module.exports = {
  setUpCentre,
  pdfPages,
  pdfTextMargins,
  luminance,
  contrast,
  buttonColours,
  startDesktop,
  stopDesktop,
  desktopForFile,
  ownServers,
  cloudSet,
  openApp,
  button,
  field,
  dialog,
  confirm,
  go,
  calledTimes,
  waitForAlertExactly,
  h1,
  waitForScreen,
  eventually,
};
