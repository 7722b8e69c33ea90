'use strict';
// The learner page when things go wrong: a sign-in that ends while an
// answer waits, a device clock that jumps, refused answers, an answer left
// on a device the learner walked away from, texts of a refused exam on home,
// storage that is blocked or full, the submit box on a browser without
// <dialog>, and a seat being given to another student while its learner is
// signed in. One seeded centre for the file; each test has learners of its
// own.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { seededCentreForFile } = require('../lib/suite');
const { PACKS } = require('../lib/fixtures');

const LEARNERS = [
  ['ada', 'Ada Obi'],
  ['bola', 'Bola Ade'],
  ['chidi', 'Chidi Eze'],
  ['dayo', 'Dayo Bello'],
  ['emeka', 'Emeka Nwosu'],
  ['funmi', 'Funmi Alade'],
  ['gbenga', 'Gbenga Ojo'],
  ['hauwa', 'Hauwa Sani'],
  ['jide', 'Jide Cole'],
  ['kemi', 'Kemi Lawal'],
  ['lola', 'Lola Bakare'],
  ['musa', 'Musa Bello'],
].map(([username, fullName]) => ({ username, fullName }));
const NAME = Object.fromEntries(LEARNERS.map((l) => [l.username, l.fullName]));

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: LEARNERS }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 90000 });

function withContexts(t, profiles, fn) {
  return b.withContexts(browser, profiles, t.name.split(' ').slice(0, 4).join('-'), fn);
}

const SAVED = 'All answers saved';
const SAVING = 'Saving…';
const RETRYING = 'Not saved yet — retrying…';
// Answers given while the centre cannot be reached.
const KEPT = 'Answers kept on this phone';
const OFFLINE = "Can't reach the centre computer. Trying again…";

function saveText(page) {
  return page.getByRole('status').filter({ hasText: /saved|Saving|kept/ }).first().innerText();
}

async function waitForSaveText(page, text, ms = 10000) {
  await L.eventually(`the save indicator saying "${text}"`, async () => (await saveText(page)) === text, ms);
}

// Signs in on a page whose learner may be signed in elsewhere (taking over), then home.
async function signInHere(page, username) {
  if (new URL(page.url()).pathname !== '/signin') await page.goto(`${centre.driver.origin}/signin`);
  await L.waitForScreen(page, centre.name);
  await L.fillSignIn(page, username, centre.pins[username]);
  const takeOver = page.getByRole('button', { name: 'Use this device instead', exact: true });
  await Promise.race([takeOver.waitFor(), L.h1(page, `Hello, ${NAME[username]}`).waitFor()]);
  if (await takeOver.isVisible()) await takeOver.click();
  await L.waitForScreen(page, `Hello, ${NAME[username]}`);
}

async function resume(page, title) {
  await page.getByRole('button', { name: 'Resume your exam', exact: true }).click();
  await L.waitForScreen(page, title);
}

async function sessionView(page, id) {
  const r = await api(centre, 'GET', `/api/sessions/${id}`, { token: await L.pageToken(page) });
  assert.equal(r.status, 200, r.text);
  return r.json;
}

function storedKeys(page, id) {
  return page.evaluate((prefix) => Object.keys(localStorage).filter((k) => k.startsWith(prefix)), `vellix.exam.${id}.q.`);
}

test('typed text left unsent when the sign-in ends is kept and sent after signing in again', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone', 'desktop'], async (phoneContext, pcContext) => {
    const page = await phoneContext.newPage();
    await L.signIn(page, centre, 'ada', NAME.ada);
    const id = await L.startExam(page, { exam: 'waec', subjects: ['Biology'], withTheory: true });
    for (let i = 0; i < 3 && (await L.position(page)).key !== 'theory'; i++) await L.next(page);
    assert.equal((await L.position(page)).key, 'theory');
    await L.typeTheory(page, 'First line, saved.');

    // The wifi stutters while the learner goes on writing.
    await page.route('**/api/sessions/*/answer', (route) => route.abort('internetdisconnected'));
    const full = 'First line, saved.\nA paragraph written while the wifi stuttered.';
    await page.getByLabel('Your answer', { exact: true }).fill(full);
    assert.ok([SAVING, KEPT].includes(await saveText(page)), 'typed text waiting to be sent is not shown as saved');
    await waitForSaveText(page, KEPT);

    // The learner signs in on a computer meanwhile: the phone's sign-in ends.
    const pc = await pcContext.newPage();
    await signInHere(pc, 'ada');
    await page.unroute('**/api/sessions/*/answer');
    await L.waitForScreen(page, centre.name, 30000);
    assert.equal((await storedKeys(page, id)).length, 1, 'the unsent text is still kept');

    // Back on the phone: the text is there and reaches the centre.
    await signInHere(page, 'ada');
    await resume(page, 'WAEC practice');
    await L.eventually('the typed text restored', async () => (await page.getByLabel('Your answer', { exact: true }).inputValue()) === full);
    await waitForSaveText(page, SAVED);
    const view = await sessionView(page, id);
    assert.deepEqual(Object.values(view.typed), [full]);
    assert.deepEqual(await storedKeys(page, id), []);
  });
});

test('the countdown ignores the device clock, and time the centre still gives opens the inputs again', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone', 'desktop'], async (skewed, faked) => {
    // The device clock is put an hour forward mid-exam (network time).
    await skewed.addInitScript(() => {
      window.__skew = 0;
      const now = Date.now.bind(Date);
      Date.now = () => now() + window.__skew;
    });
    const page = await skewed.newPage();
    await L.signIn(page, centre, 'bola', NAME.bola);
    await L.startExam(page, { exam: 'jamb', subjects: ['Physics'] });
    await L.position(page);
    const timer = page.getByRole('timer', { name: 'Time left' });
    const seconds = async (p) => (await p.getByRole('timer', { name: 'Time left' }).innerText()).split(':').reduce((a, x) => a * 60 + Number(x), 0);
    const before = await seconds(page);
    await page.evaluate(() => {
      window.__skew = 3600 * 1000;
    });
    await page.waitForTimeout(1500);
    const after = await seconds(page);
    assert.ok(after <= before && after >= before - 5, `time left ${before} s, then ${after} s (${await timer.innerText()})`);
    assert.equal(await page.getByText('Time is up.', { exact: true }).isVisible(), false);
    await L.answer(page, 'A');

    // Both clocks of the page run ten hours on while the centre cannot be
    // asked: the countdown runs out here; once the centre answers with time
    // left, the exam goes on.
    const other = await faked.newPage();
    await other.clock.install();
    await L.signIn(other, centre, 'chidi', NAME.chidi);
    const id = await L.startExam(other, { exam: 'jamb', subjects: ['Physics'] });
    await L.position(other);
    const ask = (route) => (route.request().method() === 'GET' ? route.abort('internetdisconnected') : route.fallback());
    await other.route('**/api/sessions/*', ask);
    await other.route('**/api/heartbeat', (route) => route.abort('internetdisconnected'));
    await other.clock.fastForward(10 * 3600 * 1000);
    await other.getByText('Time is up.', { exact: true }).waitFor();
    assert.equal(await L.option(other, 'A').isDisabled(), true);
    await other.waitForTimeout(300);
    assert.equal(await other.locator('.vx-runner [aria-live]').innerText(), '', 'time up is shown, not spoken');

    await other.unroute('**/api/sessions/*', ask);
    await other.unroute('**/api/heartbeat');
    await other.clock.fastForward(3000);
    await L.eventually('the inputs open again', async () => !(await L.option(other, 'A').isDisabled()));
    assert.equal(await other.getByText('Time is up.', { exact: true }).isVisible(), false);
    assert.ok((await seconds(other)) > 600, await other.getByRole('timer').innerText());
    await L.answer(other, 'B');
    const view = await sessionView(other, id);
    assert.equal(view.status, 'in_progress');
    assert.deepEqual(Object.values(view.answers), [1]);
  });
});

test('a refused answer shows the centre\'s value again; one the centre failed to store is kept and sent later', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone'], async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'dayo', NAME.dayo);
    const id = await L.startExam(page, { exam: 'jamb', subjects: ['Physics'] });
    await L.position(page);
    await L.answer(page, 'A');

    let reply = { status: 400, body: { code: 'BAD_REQUEST', error: 'That answer cannot be stored.' } };
    const refuse = (route) => route.fulfill({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.body) });
    await page.route('**/api/sessions/*/answer', refuse);

    // Refused for good: A again, and the page says B was not saved.
    await L.option(page, 'B').click();
    await L.waitForAlert(page, 'That answer cannot be stored.');
    await waitForSaveText(page, 'Last answer not saved');
    assert.equal(await L.option(page, 'A').isChecked(), true);
    assert.equal(await L.option(page, 'B').isChecked(), false);
    assert.equal(await L.paletteButton(page, 1).getAttribute('aria-label'), 'Question 1, answered');
    assert.deepEqual(await storedKeys(page, id), []);

    // A failure of the centre's: C stays chosen and kept, not saved yet.
    reply = { status: 500, body: { code: 'ERROR', error: 'database is locked' } };
    await L.next(page);
    await L.option(page, 'C').check();
    await L.waitForAlert(page, 'database is locked');
    await waitForSaveText(page, RETRYING);
    assert.equal(await L.option(page, 'C').isChecked(), true);
    assert.equal(await L.paletteButton(page, 2).getAttribute('aria-label'), 'Question 2, answered');
    assert.equal((await storedKeys(page, id)).length, 1);

    // Submitting while C is kept back is refused here: the exam stays open.
    await page.getByRole('button', { name: 'Submit', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Submit now', exact: true }).click();
    await L.waitForAlert(page, 'Some answers are not saved yet. Try again in a moment.');
    assert.equal((await sessionView(page, id)).status, 'in_progress');
    await L.eventually('the inputs open again', async () => L.option(page, 'C').isEnabled());
    assert.equal(await L.option(page, 'C').isChecked(), true);
    assert.equal((await storedKeys(page, id)).length, 1);

    // The next answer the centre takes sends C along.
    await page.unroute('**/api/sessions/*/answer', refuse);
    await L.paletteButton(page, 1).click();
    await L.eventually('question 1 shown', async () => (await L.position(page)).n === 1);
    await L.answer(page, 'D');
    await waitForSaveText(page, SAVED);
    const view = await sessionView(page, id);
    const [q1, q2] = view.questions.map((q) => q.id);
    assert.deepEqual(view.answers, { [q1]: 3, [q2]: 2 });
    assert.deepEqual(await storedKeys(page, id), []);
  });
});

test('an answer changed while the earlier one\'s reply was lost is the one kept after a reload', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone'], async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'kemi', NAME.kemi);
    const id = await L.startExam(page, { exam: 'jamb', subjects: ['Physics'] });
    await L.position(page);
    await L.waitForSaved(page);
    // The centre stores A but its reply is lost; later sends meet no network.
    let first = true;
    const lose = async (route) => {
      if (first) {
        first = false;
        await route.fetch().catch(() => {});
      }
      await route.abort('internetdisconnected');
    };
    await page.route('**/api/sessions/*/answer', lose);
    await L.option(page, 'A').check();
    await L.eventually('A stored by the centre', async () => {
      const answers = Object.values((await sessionView(page, id)).answers);
      return answers.length === 1 && answers[0] === 0;
    });
    await L.option(page, 'B').check();
    await waitForSaveText(page, KEPT);
    await page.unroute('**/api/sessions/*/answer', lose);

    await page.reload();
    await L.waitForScreen(page, 'JAMB practice');
    await L.position(page);
    await waitForSaveText(page, SAVED);
    assert.equal(await L.option(page, 'B').isChecked(), true);
    assert.deepEqual(Object.values((await sessionView(page, id)).answers), [1]);
    assert.deepEqual(await storedKeys(page, id), []);
  });
});

test('an answer left unsent on one device does not overwrite a newer one given on another', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone', 'desktop'], async (phoneContext, pcContext) => {
    let phone = await phoneContext.newPage();
    await L.signIn(phone, centre, 'emeka', NAME.emeka);
    const id = await L.startExam(phone, { exam: 'jamb', subjects: ['Physics'] });
    await L.position(phone);
    await L.waitForSaved(phone);
    // The phone loses the network as B is chosen, and is put away.
    await phone.route('**/api/**', (route) => route.abort('internetdisconnected'));
    await L.option(phone, 'B').check();
    await waitForSaveText(phone, KEPT);
    await phone.close();

    // On a computer the learner answers the same question with D.
    const pc = await pcContext.newPage();
    await signInHere(pc, 'emeka');
    await resume(pc, 'JAMB practice');
    assert.equal((await L.position(pc)).n, 1);
    await L.answer(pc, 'D');
    await pc.close();

    // Back on the phone, D stays.
    phone = await phoneContext.newPage();
    await phone.goto(`${centre.driver.origin}/`);
    await signInHere(phone, 'emeka');
    await resume(phone, 'JAMB practice');
    await L.position(phone);
    await waitForSaveText(phone, SAVED);
    assert.equal(await L.option(phone, 'D').isChecked(), true);
    let view = await sessionView(phone, id);
    const [q1, q2] = view.questions.map((q) => q.id);
    assert.deepEqual(view.answers, { [q1]: 3 });
    assert.deepEqual(await storedKeys(phone, id), []);

    // An answer unsent before a reload, with nothing newer given, is sent.
    await L.next(phone);
    await L.waitForSaved(phone);
    await phone.route('**/api/sessions/*/answer', (route) => route.abort('internetdisconnected'));
    await L.option(phone, 'A').check();
    await waitForSaveText(phone, KEPT);
    await phone.unrouteAll();
    await phone.reload();
    await L.waitForScreen(phone, 'JAMB practice');
    await L.position(phone);
    await waitForSaveText(phone, SAVED);
    view = await sessionView(phone, id);
    assert.deepEqual(view.answers, { [q1]: 3, [q2]: 0 });
  });
});

test('answers given with the centre out of reach read as kept on the phone; a centre that fails reads as not saved (360×640)', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone-360'], async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'musa', NAME.musa);
    const id = await L.startExam(page, { exam: 'jamb', subjects: ['Physics'] });
    await L.position(page);
    await L.waitForSaved(page);
    const state = page.locator('.vx-runner-bar .vx-save');
    const colour = () => state.evaluate((el) => getComputedStyle(el).color);
    const saved = await colour();

    // The network goes: each answer given reads as kept on this phone, in
    // the bar's usual colour, not as a failure.
    await page.route('**/api/**', (route) => route.abort('internetdisconnected'));
    await L.option(page, 'B').check();
    await page.getByRole('alert').filter({ hasText: OFFLINE }).waitFor();
    await waitForSaveText(page, KEPT);
    assert.equal(await state.getAttribute('data-state'), 'kept');
    assert.equal(await colour(), saved, 'kept reads as plainly as saved');
    await L.next(page);
    await L.option(page, 'C').check();
    await waitForSaveText(page, KEPT);
    assert.equal(await page.getByText(RETRYING).count(), 0);
    await b.screenshot(page, 'answered-offline-kept', { fullPage: false });
    await b.assertAccessible(page, 'answered-offline-kept');

    // Back: both reach the centre.
    await page.unrouteAll();
    await waitForSaveText(page, SAVED, 30000);
    const [q1, q2] = (await sessionView(page, id)).questions.map((q) => q.id);
    assert.deepEqual((await sessionView(page, id)).answers, { [q1]: 1, [q2]: 2 });

    // A centre that answers with a failure: not saved, in red.
    await page.route('**/api/sessions/*/answer', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 'ERROR', error: 'database is locked' }) }));
    await L.option(page, 'D').check();
    await waitForSaveText(page, RETRYING);
    assert.equal(await state.getAttribute('data-state'), 'retrying');
    assert.notEqual(await colour(), saved, 'a failure stands out');
    await b.screenshot(page, 'answered-centre-failing', { fullPage: false });
    await page.unrouteAll();
  });
});

test('home shows why an exam or a result could not be opened', { timeout: 60000 }, async (t) => {
  await withContexts(t, ['desktop'], async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'funmi', NAME.funmi);
    const token = await L.pageToken(page);
    for (const path of ['/exam/no-such-exam', '/results/no-such-exam']) {
      const refused = await api(centre, 'GET', path.replace('/exam/', '/api/sessions/').replace('/results/', '/api/results/'), { token });
      assert.equal(refused.status, 404, refused.text);
      await page.goto(`${centre.driver.origin}${path}`);
      await L.waitForScreen(page, `Hello, ${NAME.funmi}`);
      await L.waitForAlert(page, refused.json.error);
      assert.equal(new URL(page.url()).pathname, '/');
    }
  });
});

test('with storage blocked or full, signing in still reaches home and stays signed in', { timeout: 60000 }, async (t) => {
  const CASES = [
    {
      username: 'gbenga',
      init: () => {
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new DOMException('The operation is insecure.', 'SecurityError');
          },
        });
      },
    },
    {
      username: 'hauwa',
      init: () => {
        Storage.prototype.setItem = function () {
          throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        };
      },
    },
  ];
  for (const c of CASES) {
    await withContexts(t, ['desktop'], async (context) => {
      await context.addInitScript(c.init);
      const page = await context.newPage();
      await page.goto(`${centre.driver.origin}/signin`);
      await L.waitForScreen(page, centre.name);
      await L.fillSignIn(page, c.username, centre.pins[c.username]);
      await L.waitForScreen(page, `Hello, ${NAME[c.username]}`);
      await page.getByRole('button', { name: 'All results', exact: true }).click();
      await L.waitForScreen(page, 'All results');
      assert.equal(await L.alertText(page), '', c.username);
    });
  }
});

test('the submit box of a browser without <dialog> stands in view with its buttons apart', { timeout: 60000 }, async (t) => {
  await withContexts(t, ['phone'], async (context) => {
    await context.addInitScript(() => {
      delete HTMLDialogElement.prototype.showModal;
    });
    const page = await context.newPage();
    await L.signIn(page, centre, 'jide', NAME.jide);
    await L.startExam(page, { exam: 'jamb', subjects: ['Mathematics', 'Physics', 'Civic Education'] });
    await L.position(page);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.getByRole('button', { name: 'Submit', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    const view = page.viewportSize();
    assert.ok(box.y >= 0 && box.y + box.height <= view.height && box.x >= 0 && box.x + box.width <= view.width, JSON.stringify({ box, view }));
    const stay = await dialog.getByRole('button', { name: 'Keep going' }).boundingBox();
    const go = await dialog.getByRole('button', { name: 'Submit now' }).boundingBox();
    const apart = Math.max(go.x - (stay.x + stay.width), go.y - (stay.y + stay.height));
    assert.ok(apart >= 8, `the buttons are ${apart} px apart`);
    await b.screenshot(page, 'exam-submit-box-fallback');

    // What the page ships holds no layout rule older phones lack.
    const css = await page.evaluate(async () => {
      const hrefs = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.href);
      return (await Promise.all(hrefs.map((h) => fetch(h).then((r) => r.text())))).join('\n');
    });
    assert.ok(css.length > 0);
    assert.doesNotMatch(css, /(^|[;{\s])inset(-inline|-block)?\s*:|aspect-ratio\s*:/);
    await dialog.getByRole('button', { name: 'Keep going' }).click();
  });
});

// Applies a document to the fake cloud (its /_control/set route).
async function cloudSet(doc) {
  const r = await fetch(`http://127.0.0.1:${centre.cloud.port}/_control/set`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(doc),
  });
  assert.equal(r.status, 200, await r.text());
}

// The operations the fake cloud has received so far.
async function cloudOperations() {
  const r = await fetch(`http://127.0.0.1:${centre.cloud.port}/_control/requests`);
  return (await r.json()).map((q) => q.operation);
}

const SEAT_CHANGING = 'This seat is being given to another student. Ask the centre.';
const WAITING = 'Waiting for the centre…';

// The centre gives Lola's seat away while she is signed in: while the cloud
// is asked, the page says so and the start screen waits in words, starting
// nothing; a give the cloud refuses leaves her signed in, the start screen
// goes on by itself and her exam goes ahead; once a give has gone through,
// the start screen finds by itself that her sign-in has ended.
test('a seat being given to another student: its learner is told, and signed out once it is given', { timeout: 90000 }, async (t) => {
  await withContexts(t, ['phone'], async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'lola', NAME.lola);
    const give = (username) =>
      centre.driver.command('assign_seats', { rows: [{ seatId: centre.seats.lola, fullName: 'Musa Bello', username }] }, 60000);
    const gives = async () => (await cloudOperations()).filter((op) => op === 'desktopSeatsAssign').length;

    for (const refused of [true, false]) {
      const before = await gives();
      await cloudSet({
        holds: { desktopSeatsAssign: true },
        faults: {
          desktopSeatsAssign: refused ? { errors: [{ message: 'Not now.', extensions: { code: 'BUSY' } }] } : null,
        },
      });
      const giving = give(refused ? 'musa' : 'musa.b');
      await L.eventually('the give at the cloud', async () => (await gives()) > before, 15000);

      // The start screen asks the centre for its exams: refused for now,
      // and it says it waits for the centre.
      await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
      await L.waitForScreen(page, 'Start an exam');
      const banner = page.locator('#banner .seat-changing');
      await banner.waitFor({ timeout: 15000 });
      assert.equal((await banner.innerText()).trim(), SEAT_CHANGING);
      assert.equal(await banner.getAttribute('role'), 'alert');
      const waiting = page.getByRole('status').filter({ hasText: WAITING });
      await waiting.waitFor();
      assert.equal((await waiting.innerText()).trim(), WAITING);
      assert.equal(await page.getByText('Loading…', { exact: true }).count(), 0, 'no bare Loading…');
      if (refused) await b.checkScreen(page, 'seat-changing');

      await cloudSet({ holds: { desktopSeatsAssign: false } });
      const reply = await giving;
      if (refused) {
        assert.ok('error' in reply, JSON.stringify(reply));
        // Nothing changed: the start screen goes on by itself, and she
        // starts an exam there and answers it.
        const jamb = page.getByRole('radio', { name: 'JAMB', exact: true });
        await jamb.waitFor({ timeout: 15000 });
        assert.equal(await banner.count(), 0, 'the banner goes with the refusals');
        assert.equal(await waiting.count(), 0, 'the waiting line goes');
        await b.screenshot(page, 'seat-changing-ended-start', { fullPage: false });
        await jamb.check();
        await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
        await page.getByRole('button', { name: 'Start exam', exact: true }).click();
        await L.waitForScreen(page, 'JAMB practice');
        const id = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
        await L.answer(page, 'A');
        await L.waitForSaved(page);
        const submitted = await api(centre, 'POST', `/api/sessions/${id}/submit`, { token: await L.pageToken(page) });
        assert.equal(submitted.status, 200, submitted.text);
        await page.goto(`${centre.driver.origin}/`);
        await L.waitForScreen(page, `Hello, ${NAME.lola}`);
      } else {
        assert.ok('ok' in reply, JSON.stringify(reply));
        // The start screen's next request finds her sign-in ended, and
        // why: her seat is another student's now.
        await L.waitForScreen(page, centre.name);
        assert.equal(
          await L.alertText(page),
          'Your seat was given to another student. Ask your centre which seat is yours now.',
        );
        assert.equal(await banner.count(), 0);
        await b.checkScreen(page, 'seat-given-away');
      }
    }
  });
});
