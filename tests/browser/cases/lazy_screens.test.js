'use strict';
// The learner page loads the script of most screens when they are first
// opened: the sign-in screen fetches its own script alone, a signed-in
// page fetches the exam screen at once and the start screen while idle,
// and a screen whose script cannot be fetched (no connection) says the
// centre cannot be reached and opens once it can, instead of a blank page.
// The page loads itself again only when the centre's program changed (its
// page names another entry script), never for a script lost just before
// the connection came back.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { seededCentreForFile } = require('../lib/suite');
const { PACKS } = require('../lib/fixtures');

const LEARNERS = [
  { fullName: 'Ada Obi', username: 'ada' },
  { fullName: 'Bola Ade', username: 'bola' },
  { fullName: 'Chidi Eze', username: 'chidi' },
];
const SUBJECTS = ['Mathematics', 'Physics', 'Civic Education'];
const OFFLINE = "Can't reach the centre computer. Trying again…";

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: LEARNERS }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 90000 });

// The scripts a page fetched (their names without the hash: "learner", "exam"…).
function scriptsOf(page) {
  const names = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/app\/([A-Za-z_]+)-[^/]*\.js$/);
    if (m) names.push(m[1]);
  });
  return names;
}

test('the sign-in screen fetches its own script alone; once signed in the exam and start screens come in the background', { timeout: 90000 }, async () => {
  await b.withContexts(browser, ['phone'], 'lazy-first-load', async (phone) => {
    const page = await phone.newPage();
    const scripts = scriptsOf(page);
    await page.goto(`${centre.driver.origin}/signin`);
    await L.waitForScreen(page, centre.name);
    await page.waitForLoadState('networkidle', { timeout: 15000 });
    assert.deepEqual(scripts, ['learner'], 'the sign-in screen fetched the entry script only');

    await L.fillSignIn(page, 'ada', centre.pins.ada);
    await L.waitForScreen(page, 'Hello, Ada Obi');
    // Nothing opened yet: the start and exam screens are fetched in the background.
    await L.eventually('the start and exam screens fetched while home shows', () => scripts.includes('start') && scripts.includes('exam'), 15000);
    await page.waitForLoadState('networkidle', { timeout: 15000 });
    const fetched = scripts.length;
    await L.startExam(page, { exam: 'jamb', subjects: SUBJECTS });
    await L.position(page);
    // KaTeX comes with the first formula, as before.
    const again = scripts.slice(fetched).filter((name) => name !== 'katex');
    assert.deepEqual(again, [], 'the start screen and the runner opened without fetching their scripts again');
  });
});

test('a screen whose script cannot be fetched says the centre is out of reach and opens once it is back', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['phone'], 'lazy-offline', async (phone) => {
    const page = await phone.newPage();
    // Every script but the page's own gets no connection (the fetch while
    // idle after sign-in too).
    const lost = [];
    const cut = (route) => {
      lost.push(new URL(route.request().url()).pathname);
      return route.abort('internetdisconnected');
    };
    const later = /\/app\/(?!learner-)[^/]*\.js$/;
    await page.route(later, cut);
    await L.signIn(page, centre, 'bola', 'Bola Ade');
    // A fetch in the background that fails troubles no one.
    await L.eventually('the background fetch tried', () => lost.length > 0, 15000);
    assert.equal(await page.getByText(OFFLINE).count(), 0, 'no offline banner for a failed background fetch');

    // The connection goes: nothing of the centre gets a reply (but the
    // exam's start, below, which the test lets through). One route does it
    // all, so that no request is passed on from one route to another while
    // a route is taken away.
    const api = '**/*';
    const noApi = (route) => {
      const r = route.request();
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/sessions') return route.fallback();
      if (later.test(r.url())) lost.push(new URL(r.url()).pathname);
      return route.abort('internetdisconnected');
    };
    await page.unroute(later, cut);
    await page.route(api, noApi);
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await L.waitForAlert(page, OFFLINE);
    await page.getByRole('status').filter({ hasText: 'Loading…' }).waitFor({ timeout: 5000 });
    await b.screenshot(page, 'lazy-screen-offline', { fullPage: false });
    // Still trying: a later attempt fails as well and the banner stays.
    const tried = lost.length;
    await L.eventually('the script asked again', () => lost.length > tried, 15000);
    await page.unrouteAll({ behavior: 'wait' });
    await L.waitForScreen(page, 'Start an exam', 20000);
    await L.eventually('the offline banner gone', async () => (await page.getByText(OFFLINE).count()) === 0);

    // The runner (the exam screen and the shared runner it imports) likewise.
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    for (const s of SUBJECTS) await page.getByRole('checkbox', { name: s, exact: true }).check();
    await page.route(api, noApi);
    await page.getByRole('button', { name: 'Start exam', exact: true }).click();
    await page.waitForURL(/\/exam\/[^/]+$/, { timeout: 10000 });
    await L.waitForAlert(page, OFFLINE);
    // Before its script: the exam the start began, not the runner.
    await page.getByRole('status').filter({ hasText: 'Opening your exam…' }).waitFor({ timeout: 5000 });
    await L.waitForScreen(page, 'JAMB practice');
    assert.equal(await page.getByRole('navigation', { name: 'Questions' }).count(), 0, 'no runner before its script arrived');
    await page.unrouteAll({ behavior: 'wait' });
    await L.waitForScreen(page, 'JAMB practice', 20000);
    await L.position(page);
    await L.eventually('the offline banner gone', async () => (await page.getByText(OFFLINE).count()) === 0);
    await b.checkScreen(page, 'lazy-exam-after-offline');
  });
});

test('a script the centre no longer has (its program updated since the page loaded) loads the page again', { timeout: 90000 }, async () => {
  await b.withContexts(browser, ['phone'], 'lazy-stale', async (phone) => {
    const page = await phone.newPage();
    // Until the page loads again after sign-in, the start screen's script
    // (the fetch while idle too) is answered as the centre answers a path
    // it does not know: with its page.
    // The page itself, asked for meanwhile, names another entry script.
    let stale = true;
    const start = /\/app\/start-[^/]*\.js$/;
    await page.route(start, (route) =>
      stale ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>Vellix</title>' }) : route.fallback(),
    );
    await page.route(`${centre.driver.origin}/`, async (route) => {
      if (!stale || route.request().isNavigationRequest()) return route.fallback();
      const reply = await route.fetch();
      const body = (await reply.text()).replace(/\/app\/learner-[^"']*\.js/, '/app/learner-NEWBUILD.js');
      assert.match(body, /learner-NEWBUILD/);
      return route.fulfill({ response: reply, body });
    });
    await L.signIn(page, centre, 'chidi', 'Chidi Eze');
    let reloads = 0;
    page.on('request', (r) => {
      if (r.isNavigationRequest() && r.frame() === page.mainFrame()) {
        stale = false;
        reloads += 1;
      }
    });
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await L.waitForScreen(page, 'Start an exam', 20000);
    assert.equal(reloads, 1, 'the page loaded once more');
    assert.equal(new URL(page.url()).pathname, '/start');
    assert.equal(await page.getByText(OFFLINE).count(), 0, 'no offline banner: the centre answers');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).waitFor({ timeout: 5000 });
  });
});

test('a script lost just before the connection came back is asked for again, without loading the page again', { timeout: 90000 }, async () => {
  await b.withContexts(browser, ['phone'], 'lazy-lost', async (phone) => {
    const page = await phone.newPage();
    // The start screen's script gets no reply until the test lets it; the
    // centre answers everything else (its page too: the same program).
    let lost = true;
    const tried = [];
    const start = /\/app\/start-[^/]*\.js$/;
    await page.route(start, (route) => {
      tried.push(route.request().url());
      return lost ? route.abort('internetdisconnected') : route.fallback();
    });
    await L.signIn(page, centre, 'ada', 'Ada Obi');
    let reloads = 0;
    page.on('request', (r) => {
      if (r.isNavigationRequest() && r.frame() === page.mainFrame()) reloads += 1;
    });
    const pageChecked = page.waitForResponse((r) => new URL(r.url()).pathname === '/' && r.request().resourceType() === 'fetch', { timeout: 15000 });
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Loading…' }).waitFor({ timeout: 5000 });
    assert.equal((await pageChecked).status(), 200);
    const before = tried.length;
    lost = false;
    await L.waitForScreen(page, 'Start an exam', 20000);
    assert.ok(tried.length > before, 'the script asked for again');
    assert.equal(reloads, 0, 'the page was not loaded again');
    assert.equal(await page.getByText(OFFLINE).count(), 0, 'no offline banner: the centre answers');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).waitFor({ timeout: 5000 });
  });
});
