'use strict';
// The desktop interface under test: the fake cloud, one headless driver on a
// fresh data directory and the adapter in front of it; pages opened with the
// test bridge; steps found by the roles, labels and texts a person sees.
// Every wait is bounded.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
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

module.exports = {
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
