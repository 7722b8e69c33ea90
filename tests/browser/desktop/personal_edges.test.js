'use strict';
// One student practising at home, in the window at its smallest (1024x680),
// where things go other than planned: a wrong password with "Forgot
// password?" on the same page; a sign-in the cloud leaves hanging says
// after 5 s (the page's clock) that it is still trying; a pack her running
// exam reads is not removed (the refusal beside its row, at once, nothing
// asked); a download that got through ends the offline note; Home sends
// waiting results ("Send now") and then says Online; a personal check-in's
// summary counts no seats; a result sat elsewhere tells its own minutes, as
// Past results does, on the page and in its text; the "Sign in again" box
// carries "Forgot password?"; and "Use this computer as a centre" asks
// first (Cancel first and focused, "Send them now" while results wait), is
// refused at once while her exam runs (nothing asked), and then goes
// through. The tests go on one from another, each first putting in place
// what the one before leaves, so a failure of one does not fail the next.
// A screenshot and axe-core on each screen.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { PACKS } = require('../lib/fixtures');
const S = require('./steps');

const ADA = { userName: 'ada', password: 'ada-pw-1', firstName: 'Adaeze', lastName: 'Obi-Okonkwo', email: 'ada@example.invalid', id: 'stu-ada' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const PHYSICS = PACKS.find((p) => p.packId === 'jamb:Physics');
const MATHS_EXAM = { config: { surface: 'me', exam: 'jamb', subjects: ['Mathematics'], year: null, withTheory: false } };
// A result sat elsewhere: the cloud keeps the minutes it took.
const ELSEWHERE = {
  id: 'web-exam-12',
  at: '2026-12-10T09:00:00Z',
  exam: 'jamb',
  year: null,
  subjects: [{ name: 'Mathematics', score: 50, right: 2, total: 4 }],
  total: 50,
  outOf: 100,
  minutes: 12,
  correct: 2,
  wrong: 1,
  unanswered: 1,
  theoryPending: 0,
  origin: 'website',
};
const CHECK_IN_DOWN = { status: 502, rawBody: '<html><body>Bad Gateway</body></html>' };
const STILL_TRYING = 'Still trying to reach Vellix…';
const FINISH_FIRST = 'Finish your running exam first: submit it, then use this computer as a centre.';

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [ADA], catalogue: [MATHS, PHYSICS] },
    basePort: 19700,
    prepare: (e) => e.driver.ok('set_api_endpoint', { endpoint: e.cloud.endpoint }),
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

const SMALL = ['desktop-ui-small'];

function fact(page, label) {
  return page.locator('.vx-facts > div').filter({ has: page.locator('dt', { hasText: label }) }).locator('dd');
}

// The page of this file, kept from one test to the next (each test goes on
// where the one before stopped).
let context;
let page;

// Signed in as Ada, as the first test leaves the computer (so each later
// test stands on its own should that one fail).
async function ensureSignedIn() {
  if ((await env.driver.ok('app_status')).mode === 'personal') return;
  await S.cloudSet(env.cloud, { holds: { desktopLogin: false } });
  await env.driver.ok('personal_sign_in', { username: ADA.userName, password: ADA.password });
  await env.driver.ok('probe_online');
}

// Mathematics downloaded and an exam of it running, as the packs test leaves them.
async function ensureMathsExam() {
  const maths = (await env.driver.ok('list_packs', { refresh: true })).find((p) => p.id === MATHS.packId);
  if (maths.status === 'download') await env.driver.ok('download_pack', { packId: MATHS.packId });
  return (await env.driver.ok('exam_open')) ?? (await env.driver.ok('exam_start', MATHS_EXAM));
}

// `before` runs first, so the page opens on what it left; every test but
// the first begins signed in.
async function withPage(name, fn, before) {
  if (name !== 'personal-signin') await ensureSignedIn();
  if (before) await before();
  await b.withContexts(browser, SMALL, { name, allow: S.ownServers(env) }, async (c) => {
    context = c;
    page = await S.openApp(c, env);
    await fn();
  });
}

test('sign-in: Forgot password beside a wrong password, and a hanging sign-in says it is still trying', { timeout: 90000 }, async () => {
  await withPage('personal-signin', async () => {
    await S.waitForScreen(page, 'Welcome to Vellix');
    await S.button(page, 'Practise on my own').click();
    await S.waitForScreen(page, 'Sign in');
    await S.field(page, 'Username').fill(ADA.userName);
    await S.field(page, 'Password').fill('not-the-password');
    await S.button(page, 'Sign in').click();
    await S.waitForAlertExactly(page, 'Wrong username or password. Check them, or use Forgot password.');
    // What the advice names is on this page.
    await S.button(page, 'Forgot password?').click();
    await S.field(page, 'Email').fill(ADA.email);
    await S.button(page, 'Send reset link').click();
    const reset = await S.calledTimes(env, 'forgot_password', 1);
    assert.ok('ok' in reset.reply, JSON.stringify(reset.reply));
    await page.getByText(`If ${ADA.email} belongs to an account, a reset link is on its way. Check your e-mail.`).waitFor();
    await b.checkScreen(page, 'signin-forgot-password');

    // Vellix takes the sign-in and does not answer: nothing is said for
    // 5 s by the page's clock, then that it is still trying.
    await S.cloudSet(env.cloud, { holds: { desktopLogin: true } });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const sent = env.adapter.callsOf('personal_sign_in').length;
    await S.field(page, 'Password').fill(ADA.password);
    await S.button(page, 'Sign in').click();
    await L.eventually('the sign-in sent', () => env.adapter.callsOf('personal_sign_in').length === sent + 1);
    await page.clock.fastForward(4000);
    assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'not before 5 s');
    await page.clock.fastForward(1000);
    await page.getByRole('status').getByText(STILL_TRYING, { exact: true }).waitFor();
    assert.equal(await S.button(page, 'Sign in…').isDisabled(), true);
    // axe-core waits on timers of its own: the clock runs again first.
    await page.clock.resume();
    await b.checkScreen(page, 'signin-still-trying');

    await S.cloudSet(env.cloud, { holds: { desktopLogin: false } });
    await S.waitForScreen(page, `Hello, ${ADA.firstName}`, 30000);
    await page.getByText('Online', { exact: true }).first().waitFor();
  });
});

test('packs: a pack the running exam reads stays, said beside its row; a download ends the offline note', { timeout: 90000 }, async () => {
  await withPage('personal-packs', async () => {
    await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
    await S.go(page, 'Packs');
    const mathsRow = page.getByRole('row').filter({ hasText: 'Mathematics' });
    const physicsRow = page.getByRole('row').filter({ hasText: 'Physics' });
    await S.button(mathsRow, 'Download').click();
    await S.button(mathsRow, 'Remove').waitFor({ timeout: 15000 });

    const started = await env.driver.ok('exam_start', MATHS_EXAM);
    // Said at once, nothing asked first; focused.
    await S.button(mathsRow, 'Remove').click();
    const refusal = 'Mathematics is in use by your running exam. Remove it once that exam has ended.';
    const said = page.getByRole('alert').filter({ hasText: refusal });
    await said.getByText(refusal, { exact: true }).waitFor();
    assert.equal(await S.dialog(page).count(), 0, 'nothing asked');
    assert.equal(await said.evaluate((el) => el === document.activeElement), true, 'the refusal focused');
    assert.equal(env.adapter.callsOf('remove_pack').length, 0);
    assert.equal(await page.getByRole('button', { name: /^End / }).count(), 0, 'nothing to end from here');
    assert.equal(await S.button(mathsRow, 'Remove').isEnabled(), true);
    await b.checkScreen(page, 'packs-remove-in-use');
    const running = await env.driver.ok('exam_open');
    assert.equal(running.id, started.id);
    assert.equal(running.questions.length, started.questions.length);
    assert.equal((await env.driver.ok('list_packs', { refresh: false })).find((p) => p.id === MATHS.packId).status, 'ready');

    // Vellix out of reach: the page says so, and keeps saying it when the
    // network comes back, until a download gets through.
    await S.cloudSet(env.cloud, { probe: { date: 'none' } });
    await S.go(page, 'Sync');
    await S.button(page, 'Check connection').click();
    await page.locator('dd.offline').getByText('Offline', { exact: true }).waitFor();
    await S.go(page, 'Packs');
    await page.getByText('You are offline: this is the list as last seen. Downloads need the internet.').waitFor();
    await S.cloudSet(env.cloud, { probe: { date: 'ok' } });
    const probes = env.adapter.callsOf('probe_online').length;
    await S.button(physicsRow, 'Download').click();
    await S.button(physicsRow, 'Remove').waitFor({ timeout: 15000 });
    await S.calledTimes(env, 'probe_online', probes + 1);
    await page.getByText('Download a pack to practise its questions without the internet.').waitFor();
    assert.equal(await page.getByText(/You are offline/).count(), 0);
    assert.equal((await env.driver.ok('app_status')).online, true);
    await b.checkScreen(page, 'packs-online-after-download');
  });
});

test('home: a result waiting is sent from Home, which then says Online', { timeout: 90000 }, async () => {
  await withPage(
    'personal-home',
    async () => {
      await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
      const card = page.getByRole('region', { name: 'This computer' });
      await card.getByText('1 result waits to be sent.', { exact: true }).waitFor();
      await card.getByText('Offline', { exact: true }).waitFor();
      await b.checkScreen(page, 'home-result-waits');

      // The network back; nothing probes by itself. Send now checks in.
      await S.cloudSet(env.cloud, { probe: { date: 'ok' }, faults: { desktopCheckIn: null } });
      await S.button(card, 'Send now').click();
      const sent = await S.calledTimes(env, 'check_in', 1);
      assert.equal(sent.reply.ok?.resultsSent, 1, JSON.stringify(sent.reply));
      await card.getByText('Online', { exact: true }).waitFor();
      await L.eventually('the waiting line gone', async () => (await card.getByText(/waits? to be sent/).count()) === 0);
      assert.equal(await S.button(card, 'Send now').isVisible(), false);
      assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
      await b.checkScreen(page, 'home-results-sent');
    },
    // Offline when the exam is submitted: its result waits.
    async () => {
      const running = await ensureMathsExam();
      await S.cloudSet(env.cloud, { probe: { date: 'none' }, faults: { desktopCheckIn: CHECK_IN_DOWN } });
      assert.equal((await env.driver.ok('probe_online')).online, false);
      await env.driver.ok('exam_submit', { sessionId: running.id });
      assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 1);
    },
  );
});

test('sync: a personal check-in says nothing of seats', { timeout: 60000 }, async () => {
  await withPage('personal-sync', async () => {
    await S.cloudSet(env.cloud, { checkIn: { otherResults: [ELSEWHERE] } });
    await S.go(page, 'Sync');
    await S.button(page, 'Check in now').click();
    await page.getByText('Checked in: 0 results sent, 0 exams with new theory marks, 0 packs with updates.', { exact: true }).waitFor();
    assert.equal(await page.getByRole('status').filter({ hasText: /seat/ }).count(), 0);
    await b.checkScreen(page, 'sync-personal-summary');
  });
});

test('results: a result sat elsewhere tells its own minutes, as Past results does, on the page and in its text', { timeout: 60000 }, async () => {
  await withPage(
    'personal-time-used',
    async () => {
      await S.go(page, 'Results', 'Past results');
      const elsewhere = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'elsewhere', exact: true }) });
      await elsewhere.getByRole('cell', { name: '12 minutes', exact: true }).waitFor();
      const here = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'here', exact: true }) }).first();
      const hereMinutes = Number((await here.locator('td.num').nth(1).innerText()).replace(/\D+/g, ''));
      await elsewhere.getByRole('link').click();
      await S.waitForScreen(page, 'Your result');
      assert.equal((await fact(page, 'Time used').innerText()).trim(), '12 min');
      await b.checkScreen(page, 'result-elsewhere-time-used');
      const saves = env.adapter.saved.length;
      await S.button(page, 'Save as text').click();
      await L.eventually('the saved text', () => env.adapter.saved.length === saves + 1);
      assert.match(env.adapter.saved[saves].contents, /^Time used: 12 min$/m);

      // The one sat here: the minutes its clock counted, as Past results
      // counts them, of the time allowed.
      await S.go(page, 'Results', 'Past results');
      await here.getByRole('link').click();
      await S.waitForScreen(page, 'Your result');
      const used = (await fact(page, 'Time used').innerText()).trim();
      assert.match(used, new RegExp(`^${hereMinutes} min of (\\d+ min|\\d+ h \\d\\d min)$`));
    },
    // The result sat elsewhere came with a check-in; one sat here is done.
    async () => {
      const past = await env.driver.ok('past_results');
      if (!past.some((r) => r.id === ELSEWHERE.id)) {
        await S.cloudSet(env.cloud, { checkIn: { otherResults: [ELSEWHERE] } });
        await env.driver.ok('check_in');
      }
      if (!past.some((r) => r.origin === 'here')) {
        const exam = await ensureMathsExam();
        await env.driver.ok('exam_submit', { sessionId: exam.id });
      }
    },
  );
});

test('the Sign in again box carries Forgot password', { timeout: 60000 }, async () => {
  await withPage('personal-password-box', async () => {
    await S.cloudSet(env.cloud, { expireTokens: true });
    await S.go(page, 'Sync');
    await S.button(page, 'Check in now').click();
    const ask = page.getByRole('dialog');
    await ask.getByText('Your session with Vellix has ended. Enter your password to continue.').waitFor();
    await S.button(ask, 'Forgot password?').click();
    await S.field(ask, 'Email').waitFor();
    await b.checkScreen(page, 'password-dialog-forgot');
    await S.field(ask, 'Email').fill(ADA.email);
    await S.button(ask, 'Send reset link').click();
    await ask.getByText(`If ${ADA.email} belongs to an account, a reset link is on its way. Check your e-mail.`).waitFor();
    await S.field(ask, 'Password').fill(ADA.password);
    await S.button(ask, 'Continue').click();
    await S.button(ask, 'Close').click();
    await ask.waitFor({ state: 'hidden' });
  });
});

test('use as a centre: asked first, Cancel changes nothing, refused at once while the exam runs, then done', { timeout: 90000 }, async () => {
  await withPage('personal-to-centre', async () => {
    // A result waits (the check-in after it could not get through).
    await S.cloudSet(env.cloud, { faults: { desktopCheckIn: CHECK_IN_DOWN } });
    const exam = await ensureMathsExam();
    await env.driver.ok('exam_submit', { sessionId: exam.id });
    assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 1);
    await S.cloudSet(env.cloud, { faults: { desktopCheckIn: null } });

    await S.go(page, 'Settings');
    await S.button(page, 'Use this computer as a centre').click();
    const box = S.dialog(page);
    await box.getByText('Personal practice on this computer stops until the centre is stopped (Settings, Stop centre).').waitFor();
    await box.getByText('1 result waits to be sent to Vellix.', { exact: true }).waitFor();
    const order = await box.locator('.dialog-actions button').allInnerTexts();
    assert.deepEqual(order.map((t) => t.trim()), ['Cancel', 'Use as a centre']);
    assert.equal(await S.button(box, 'Cancel').evaluate((el) => el === document.activeElement), true, 'Cancel has the focus');
    await b.checkScreen(page, 'settings-use-as-centre');
    await S.confirm(page, 'Cancel');
    assert.equal(env.adapter.callsOf('switch_to_centre').length, 0);
    assert.equal((await env.driver.ok('app_status')).mode, 'personal');
    assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 1);

    // Asked again: the waiting result is sent from the box, which stays.
    await S.button(page, 'Use this computer as a centre').click();
    await S.button(box, 'Send them now').click();
    await box.getByText('All results are sent.', { exact: true }).waitFor();
    assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
    await S.confirm(page, 'Cancel');

    // An exam runs: the switch is refused at once, nothing asked, and the
    // exam goes on.
    const running = await env.driver.ok('exam_start', MATHS_EXAM);
    await S.button(page, 'Use this computer as a centre').click();
    await S.waitForAlertExactly(page, FINISH_FIRST);
    assert.equal(await S.dialog(page).count(), 0, 'nothing asked');
    assert.equal(
      await page.getByRole('alert').filter({ hasText: FINISH_FIRST }).evaluate((el) => el === document.activeElement),
      true,
      'the refusal focused',
    );
    assert.equal(env.adapter.callsOf('switch_to_centre').length, 0);
    assert.equal((await env.driver.ok('app_status')).mode, 'personal');
    assert.equal((await env.driver.ok('exam_open')).id, running.id);
    await b.checkScreen(page, 'settings-centre-refused-exam-running');

    // Submitted: the computer becomes a centre and goes on to its set-up.
    await env.driver.ok('exam_submit', { sessionId: running.id });
    await S.button(page, 'Use this computer as a centre').click();
    await S.confirm(page, 'Use as a centre');
    await S.waitForScreen(page, 'Set up your centre', 30000);
    assert.equal((await env.driver.ok('app_status')).mode, 'centre');
  });
});
