'use strict';
// One student at home, in the window at its smallest (1024x680), told only
// what is true: Welcome's "Forgot password?" checks the address's form; a
// wrong password is typed again in an emptied, focused box, with one
// message at a time (and "Wrong password." in the "Sign in again" box); an
// exam the clock ends while Home is open shows as ended, with its result
// ("Time ran out: …"), and Home lists its subjects as the exam does with
// Start exam plain beside Resume; a submission whose check-in failed shows
// Offline on Sync and Home, and Home says it was submitted, never first
// that the time ran out; "Check for new packs" says when Vellix could not be reached;
// corrections Vellix does not have read "No corrections for this exam.";
// a check-in Vellix keeps waiting says it is still trying (Sync and Home);
// and the questions before switching to a centre, stopping it and signing
// out say what leaves this computer. Each test first puts in place what it
// needs, so one failure does not fail the next. A screenshot and axe-core
// on each new state.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { Driver, storeFile, sql } = require('../lib/centre');
const { PACKS, FULL_JAMB } = require('../lib/fixtures');
const S = require('./steps');

const ADA = { userName: 'ada', password: 'ada-pw-1', firstName: 'Adaeze', lastName: 'Obi', email: 'ada@example.invalid', id: 'stu-ada' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const ENGLISH = FULL_JAMB.find((p) => p.packId === 'jamb:English Language');
const MATHS_EXAM = { config: { surface: 'me', exam: 'jamb', subjects: ['Mathematics'], year: null, withTheory: false } };
// Chosen Mathematics first; the exam serves English Language first.
const TWO_EXAM = { config: { surface: 'me', exam: 'jamb', subjects: ['Mathematics', 'English Language'], year: null, withTheory: false } };
const CHECK_IN_DOWN = { status: 502, rawBody: '<html><body>Bad Gateway</body></html>' };
const OFFLINE = { probe: { date: 'none' }, faults: { desktopCheckIn: CHECK_IN_DOWN, desktopCatalogue: CHECK_IN_DOWN } };
const ONLINE = { probe: { date: 'ok' }, faults: { desktopCheckIn: null, desktopCatalogue: null }, holds: { desktopCheckIn: false } };
// A result sat elsewhere, whose corrections Vellix does not have.
const ELSEWHERE = {
  id: 'web-exam-no-corrections',
  at: '2026-12-11T09:00:00Z',
  exam: 'jamb',
  year: null,
  subjects: [{ name: 'Mathematics', score: 50, right: 2, total: 4 }],
  total: 50,
  outOf: 100,
  minutes: 14,
  correct: 2,
  wrong: 1,
  unanswered: 1,
  theoryPending: 0,
  origin: 'website',
};
const STILL_TRYING = 'Still trying to reach Vellix…';
const NEEDS_INTERNET = 'Corrections for this exam need the internet. Connect and open it again.';

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [ADA], catalogue: [MATHS, ENGLISH] },
    basePort: 19900,
    prepare: (e) => e.driver.ok('set_api_endpoint', { endpoint: e.cloud.endpoint }),
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

const SMALL = ['desktop-ui-small'];

async function ensureSignedIn() {
  await S.cloudSet(env.cloud, ONLINE);
  if ((await env.driver.ok('app_status')).mode !== 'personal') {
    await env.driver.ok('sign_out');
    await env.driver.ok('personal_sign_in', { username: ADA.userName, password: ADA.password });
  }
  await env.driver.ok('probe_online');
}

async function ensureDownloaded(...packs) {
  const rows = await env.driver.ok('list_packs', { refresh: true });
  for (const p of packs) {
    if (rows.find((r) => r.id === p.packId).status === 'download') await env.driver.ok('download_pack', { packId: p.packId });
  }
}

// No exam running (one left over is submitted).
async function noExam() {
  const running = await env.driver.ok('exam_open');
  if (running) await env.driver.ok('exam_submit', { sessionId: running.id });
}

// At least one result waiting to be sent: one submitted while Vellix is out of reach.
async function ensureResultWaits() {
  if ((await env.driver.ok('sync_info')).resultsWaiting > 0) return;
  await ensureDownloaded(MATHS);
  await noExam();
  await S.cloudSet(env.cloud, OFFLINE);
  await env.driver.ok('probe_online');
  const exam = await env.driver.ok('exam_start', MATHS_EXAM);
  await env.driver.ok('exam_submit', { sessionId: exam.id });
  assert.ok((await env.driver.ok('sync_info')).resultsWaiting > 0);
  await S.cloudSet(env.cloud, ONLINE);
}

// The driver stopped and started again on its data, as when the window is
// closed and opened again; the adapter passes calls to the new one.
async function restartDriver(change) {
  await env.driver.stop();
  change(storeFile(env.driver.dataDir));
  env.driver = await Driver.start(env.driver.dataDir, 19900);
  env.adapter.driver = env.driver;
}

async function withPage(name, fn, { signedIn = true, before } = {}) {
  if (signedIn) await ensureSignedIn();
  if (before) await before();
  await b.withContexts(browser, SMALL, { name, allow: S.ownServers(env) }, async (context) => {
    await fn(context);
  });
}

async function alerts(page) {
  return (await page.getByRole('alert').allInnerTexts()).map((t) => t.trim()).filter(Boolean);
}

function focused(locator) {
  return locator.evaluate((el) => el === document.activeElement);
}

test('sign-in: the address checked before a reset link, a wrong password typed again, one message at a time', { timeout: 90000 }, async () => {
  await withPage(
    'home-signin',
    async (context) => {
      const page = await S.openApp(context, env);
      await S.waitForScreen(page, 'Welcome to Vellix');
      // An address without its domain is not sent.
      await S.button(page, 'Forgot password?').click();
      await S.field(page, 'Email').fill('ada@example');
      await S.button(page, 'Send reset link').click();
      await S.waitForAlertExactly(page, 'Type a whole e-mail address, like name@example.com.');
      assert.equal(await focused(S.field(page, 'Email')), true);
      assert.equal(await S.field(page, 'Email').getAttribute('aria-invalid'), 'true');
      assert.equal(env.adapter.callsOf('forgot_password').length, 0);
      await b.checkScreen(page, 'welcome-forgot-bad-address');
      await S.field(page, 'Email').fill(ADA.email);
      await S.button(page, 'Send reset link').click();
      await S.calledTimes(env, 'forgot_password', 1);
      assert.equal(env.adapter.callsOf('forgot_password')[0].args.email, ADA.email);

      // A wrong password: the box emptied and focused, the refusal once.
      await S.button(page, 'Practise on my own').click();
      await S.waitForScreen(page, 'Sign in');
      await S.field(page, 'Username').fill(ADA.userName);
      await S.field(page, 'Password').fill('not-the-password');
      await S.button(page, 'Sign in').click();
      await S.waitForAlertExactly(page, 'Wrong username or password. Check them, or use Forgot password.');
      await L.eventually('the password focused', () => focused(S.field(page, 'Password')));
      assert.equal(await S.field(page, 'Password').inputValue(), '');
      assert.equal(await S.field(page, 'Username').inputValue(), ADA.userName);
      await b.checkScreen(page, 'signin-wrong-password-focus');

      // Sent again with the password blank: that one message alone.
      await S.button(page, 'Sign in').click();
      await S.waitForAlertExactly(page, 'Type your password.');
      assert.deepEqual(await alerts(page), ['Type your password.']);
      assert.equal(await page.locator('[aria-invalid="true"]').count(), 0);
      await b.checkScreen(page, 'signin-one-message');

      await S.field(page, 'Password').fill(ADA.password);
      await S.button(page, 'Sign in').click();
      await S.waitForScreen(page, `Hello, ${ADA.firstName}`, 30000);
    },
    { signedIn: false, before: () => S.cloudSet(env.cloud, ONLINE) },
  );
});

test('home: an exam the clock ends while Home is open shows as ended, with its result', { timeout: 150000 }, async () => {
  let exam;
  await withPage(
    'home-time-up',
    async (context) => {
      // Home's own timers on the page's clock, which runs until paused.
      await context.clock.install();
      const resumeHere = await S.openApp(context, env);
      const waitHere = await S.openApp(context, env);
      for (const page of [resumeHere, waitHere]) {
        await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
        const banner = page.getByRole('region', { name: 'Exam in progress' });
        await banner.getByText('You have an exam running').waitFor();
        // Its subjects as the exam shows them; Resume the one main action.
        await banner.getByText('JAMB · English Language, Mathematics', { exact: true }).waitFor();
        assert.equal(await S.button(page, 'Start exam').evaluate((el) => el.classList.contains('primary')), false, 'Start exam plain');
        assert.equal(await S.button(page, 'Resume exam').evaluate((el) => el.classList.contains('primary')), true);
      }
      await b.checkScreen(resumeHere, 'home-exam-running');
      await context.clock.pauseAt(Date.now() + 500);

      // The core's clock ends the exam: Home still shows what it read.
      await L.eventually('the exam submitted by its clock', async () => (await env.driver.ok('app_status')).examInProgress === null, 60000);
      assert.equal((await env.driver.ok('exam_result', { sessionId: exam.id })).status, 'auto_submitted');

      // Resume says it ended and where its result is.
      await S.button(resumeHere, 'Resume exam').click();
      const ended = resumeHere.getByRole('status').filter({ hasText: 'Your time ran out, so your exam was submitted.' });
      await ended.waitFor();
      const link = ended.getByRole('link', { name: 'See your result' });
      assert.equal(await link.getAttribute('href'), `#/result/${encodeURIComponent(exam.id)}`);
      await L.eventually('the link focused', () => focused(link));
      assert.deepEqual(await alerts(resumeHere), []);

      // Left open: once its time is up and a tick has passed, Home reads
      // the status again; the result waits to be sent, and Home is Offline.
      const card = waitHere.getByRole('region', { name: 'This computer' });
      assert.equal(await card.getByText(/waits? to be sent/).count(), 0);
      await context.clock.fastForward(60000);
      await waitHere.getByRole('status').getByText('Your time ran out, so your exam was submitted.').waitFor();
      await card.getByText('1 result waits to be sent.', { exact: true }).waitFor();
      await card.getByText('Offline', { exact: true }).waitFor();
      assert.equal(await waitHere.getByRole('region', { name: 'Exam in progress' }).count(), 0);
      assert.equal(await S.button(waitHere, 'Start exam').evaluate((el) => el.classList.contains('primary')), true);
      // axe-core waits on timers of its own: the clock runs again first.
      await context.clock.resume();
      await b.checkScreen(resumeHere, 'home-resume-time-up');
      await b.checkScreen(waitHere, 'home-exam-ended-by-clock');

      // Its result says the clock submitted it, and so does its text.
      await waitHere.getByRole('link', { name: 'See your result' }).click();
      await S.waitForScreen(waitHere, 'Your result');
      await waitHere.getByText('Time ran out: submitted when the time was up.', { exact: true }).waitFor();
      await b.checkScreen(waitHere, 'result-time-ran-out');
      const saves = env.adapter.saved.length;
      await S.button(waitHere, 'Save as text').click();
      await L.eventually('the saved text', () => env.adapter.saved.length === saves + 1);
      assert.match(env.adapter.saved[saves].contents, /^Time ran out: submitted when the time was up\.$/m);
    },
    {
      // Her exam with 30 s left when the program starts again, offline.
      before: async () => {
        await ensureDownloaded(MATHS, ENGLISH);
        await noExam();
        // Whatever waits is sent first; then the network goes.
        await env.driver.ok('check_in');
        assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0, 'nothing waits before');
        await S.cloudSet(env.cloud, OFFLINE);
        exam = await env.driver.ok('exam_start', TWO_EXAM);
        assert.deepEqual([...new Set(exam.questions.map((q) => q.subject))], ['English Language', 'Mathematics']);
        const id = exam.id.replace(/'/g, "''");
        await restartDriver((store) => sql(store, `UPDATE Session SET timeUsedSec = durationSec - 30 WHERE id = '${id}'`));
        assert.equal((await env.driver.ok('app_status')).online, false);
      },
    },
  );
});

test('online means reached: a submission whose check-in failed leaves Sync and Home saying Offline, Home that it was submitted', { timeout: 90000 }, async () => {
  await withPage(
    'home-offline-after-submit',
    async (context) => {
      const page = await S.openApp(context, env);
      await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
      const card = page.getByRole('region', { name: 'This computer' });
      await card.getByText('Online', { exact: true }).waitFor();
      // Every line Home's banners write, kept as written: the ended one is
      // a status, read aloud as it changes.
      await page.evaluate(() => {
        window.bannerLines = [];
        new MutationObserver(() => {
          for (const el of document.querySelectorAll('.resume-title')) window.bannerLines.push(el.textContent);
        }).observe(document.body, { childList: true, subtree: true, characterData: true });
      });
      // The network goes; nothing probes by itself.
      await S.cloudSet(env.cloud, OFFLINE);
      await S.button(page, 'Resume exam').click();
      await S.button(page, 'Submit').click();
      await S.confirm(page, 'Submit now');
      await S.waitForScreen(page, 'Your result', 15000);
      // The check-in behind the submission failed: the page checks the
      // connection, so Sync says Offline before Home is opened.
      await S.go(page, 'Sync');
      await page.locator('dd.offline').getByText('Offline', { exact: true }).waitFor();
      await S.go(page, 'Home', `Hello, ${ADA.firstName}`);
      await card.getByText('Offline', { exact: true }).waitFor();
      await card.getByText('1 result waits to be sent.', { exact: true }).waitFor();
      assert.equal(await card.getByText('Online', { exact: true }).count(), 0);
      assert.equal((await env.driver.ok('app_status')).online, false);
      // Submitted by hand: said so, and never that the time ran out.
      await page.getByRole('status', { name: 'Exam ended' }).getByText('Your exam was submitted.', { exact: true }).waitFor();
      const lines = await page.evaluate(() => window.bannerLines);
      assert.ok(!lines.includes('Your time ran out, so your exam was submitted.'), JSON.stringify(lines));
      await b.checkScreen(page, 'home-offline-after-submit');
    },
    {
      before: async () => {
        await ensureDownloaded(MATHS);
        await noExam();
        await env.driver.ok('check_in');
        await env.driver.ok('exam_start', MATHS_EXAM);
        assert.equal((await env.driver.ok('app_status')).online, true);
      },
    },
  );
});

test('packs: Check for new packs says when Vellix could not be reached, the list kept', { timeout: 60000 }, async () => {
  await withPage('packs-check-offline', async (context) => {
    const page = await S.openApp(context, env, '#/packs');
    await S.waitForScreen(page, 'Packs');
    const row = page.getByRole('row').filter({ hasText: 'Mathematics' });
    await row.waitFor();
    await S.cloudSet(env.cloud, OFFLINE);
    const refused = 'Vellix could not be reached, so no new packs were looked for. This is the list as last seen; check the internet connection and try again.';
    await S.button(page, 'Check for new packs').click();
    await S.waitForAlertExactly(page, refused, 20000);
    await row.waitFor();
    // Under the button.
    const [button, said] = await Promise.all([
      S.button(page, 'Check for new packs').boundingBox(),
      page.getByRole('alert').filter({ hasText: refused }).boundingBox(),
    ]);
    assert.ok(said.y >= button.y + button.height, `${JSON.stringify(said)} under ${JSON.stringify(button)}`);
    await b.checkScreen(page, 'packs-check-offline');

    // Vellix back: checked, and the line goes.
    await S.cloudSet(env.cloud, ONLINE);
    await S.button(page, 'Check for new packs').click();
    await L.eventually('the line gone', async () => (await page.getByText(refused).count()) === 0, 20000);
    await S.button(page, 'Check for new packs').waitFor();
    assert.equal(await S.button(page, 'Check for new packs').isEnabled(), true);
  });
});

test('corrections: a result sat elsewhere that Vellix has none for says so, on the page and in its text', { timeout: 60000 }, async () => {
  await withPage(
    'result-no-corrections',
    async (context) => {
      const page = await S.openApp(context, env, `#/result/${encodeURIComponent(ELSEWHERE.id)}`);
      await S.waitForScreen(page, 'Your result');
      await page.getByText('No corrections for this exam.', { exact: true }).first().waitFor();
      assert.equal(await page.getByText(NEEDS_INTERNET).count(), 0);
      await b.checkScreen(page, 'result-no-corrections');
      const saves = env.adapter.saved.length;
      await S.button(page, 'Save as text').click();
      await L.eventually('the saved text', () => env.adapter.saved.length === saves + 1);
      assert.match(env.adapter.saved[saves].contents, /^No corrections for this exam\.$/m);
      assert.doesNotMatch(env.adapter.saved[saves].contents, /need the internet/);
    },
    {
      before: async () => {
        if (!(await env.driver.ok('past_results')).some((r) => r.id === ELSEWHERE.id)) {
          await S.cloudSet(env.cloud, { checkIn: { otherResults: [ELSEWHERE] } });
          await env.driver.ok('check_in');
        }
        assert.equal((await env.driver.ok('app_status')).online, true);
      },
    },
  );
});

test('a check-in Vellix keeps waiting says it is still trying, on Sync and on Home', { timeout: 90000 }, async () => {
  await withPage(
    'check-in-hanging',
    async (context) => {
      const page = await S.openApp(context, env, '#/sync');
      await S.waitForScreen(page, 'Sync');
      await S.cloudSet(env.cloud, { holds: { desktopCheckIn: true } });
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);

      const sent = env.adapter.callsOf('check_in').length;
      await S.button(page, 'Check in now').click();
      await L.eventually('the check-in sent', () => env.adapter.callsOf('check_in').length === sent + 1);
      await page.clock.fastForward(4000);
      assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'not before 5 s');
      await page.clock.fastForward(1000);
      await page.getByRole('status').getByText(STILL_TRYING, { exact: true }).waitFor();
      await page.clock.resume();
      await b.checkScreen(page, 'sync-check-in-still-trying');
      await S.cloudSet(env.cloud, { holds: { desktopCheckIn: false } });
      await S.calledTimes(env, 'check_in', sent + 1, 30000);
      await L.eventually('the line gone', async () => (await page.getByText(STILL_TRYING).count()) === 0);

      // Home's Send now: the same.
      await ensureResultWaits();
      await S.go(page, 'Home', `Hello, ${ADA.firstName}`);
      const card = page.getByRole('region', { name: 'This computer' });
      await card.getByText(/waits? to be sent\.$/).waitFor();
      await S.cloudSet(env.cloud, { holds: { desktopCheckIn: true } });
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await S.button(card, 'Send now').click();
      await L.eventually('the check-in sent', () => env.adapter.callsOf('check_in').length === sent + 2);
      await page.clock.fastForward(4000);
      assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'not before 5 s');
      await page.clock.fastForward(1000);
      await card.getByRole('status').getByText(STILL_TRYING, { exact: true }).waitFor();
      await page.clock.resume();
      await b.checkScreen(page, 'home-send-now-still-trying');
      await S.cloudSet(env.cloud, { holds: { desktopCheckIn: false } });
      await L.eventually('sent', async () => (await card.getByText(/waits? to be sent/).count()) === 0, 30000);
      assert.equal(await page.getByText(STILL_TRYING).count(), 0);
    },
    { before: () => noExam() },
  );
});

test('the Sign in again box: a wrong password says "Wrong password.", emptied and focused', { timeout: 60000 }, async () => {
  await withPage('password-box-wrong', async (context) => {
    const page = await S.openApp(context, env, '#/sync');
    await S.waitForScreen(page, 'Sync');
    await S.cloudSet(env.cloud, { expireTokens: true });
    await S.button(page, 'Check in now').click();
    const ask = page.getByRole('dialog');
    await ask.getByText('Your session with Vellix has ended. Enter your password to continue.').waitFor();
    await S.field(ask, 'Password').fill('not-the-password');
    await S.button(ask, 'Continue').click();
    await ask.getByRole('alert').getByText('Wrong password.', { exact: true }).waitFor();
    assert.deepEqual(await alerts(page), ['Wrong password.']);
    await L.eventually('the password focused', () => focused(S.field(ask, 'Password')));
    assert.equal(await S.field(ask, 'Password').inputValue(), '');
    assert.equal(await S.field(ask, 'Password').getAttribute('aria-invalid'), 'true');
    await b.checkScreen(page, 'password-dialog-wrong-password');
    await S.button(ask, 'Continue').click();
    await L.eventually('one message', async () => JSON.stringify(await alerts(page)) === JSON.stringify(['Type your password.']));
    await S.field(ask, 'Password').fill(ADA.password);
    await S.button(ask, 'Continue').click();
    await S.button(ask, 'Close').click();
    await ask.waitFor({ state: 'hidden' });
  });
});

test('what leaves this computer: the switch, Stop centre and sign-out questions say it', { timeout: 120000 }, async () => {
  await withPage(
    'leaves-this-computer',
    async (context) => {
      const page = await S.openApp(context, env, '#/settings');
      await S.waitForScreen(page, 'Settings');
      const box = S.dialog(page);

      // Signing out while a result waits: what leaves, and a way to send it.
      await S.button(page, 'Sign out').click();
      await box.getByText('1 result has not been sent to Vellix yet. Signing out deletes it from this computer.', { exact: true }).waitFor();
      await box.getByText('Your past results leave this computer too; those sent to Vellix are kept there.', { exact: true }).waitFor();
      await b.checkScreen(page, 'settings-sign-out-results-leave');
      await S.button(box, 'Send them now').click();
      await box.getByText('All results are sent.', { exact: true }).waitFor();
      assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
      await S.confirm(page, 'Cancel');
      assert.equal(env.adapter.callsOf('sign_out').length, 0);

      // The switch: what stopping the centre later takes.
      await S.button(page, 'Use this computer as a centre').click();
      await box
        .getByText("Stopping the centre later signs you out and clears this computer's results, your past results too; those sent to Vellix are kept there.", { exact: true })
        .waitFor();
      await b.checkScreen(page, 'settings-use-as-centre-results-leave');
      await S.confirm(page, 'Use as a centre');
      await S.waitForScreen(page, 'Set up your centre', 30000);

      // Stop centre's question says the same.
      await S.go(page, 'Settings');
      await S.button(page, 'Stop centre').click();
      await box
        .getByText(
          "Results waiting to be sent go to Vellix first. Then learners can no longer sign in here, you are signed out, and the centre's seats and PINs and every result on this computer, your own past results too, are removed from it. Results sent to Vellix are kept there.",
          { exact: true },
        )
        .waitFor();
      await b.checkScreen(page, 'settings-stop-centre-results-leave');
      await S.confirm(page, 'Cancel');
      assert.equal(env.adapter.callsOf('centre_stop').length, 0);
      assert.equal((await env.driver.ok('app_status')).mode, 'centre');
    },
    {
      before: async () => {
        await noExam();
        await ensureResultWaits();
        assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 1);
      },
    },
  );
});
