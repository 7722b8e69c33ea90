'use strict';
// One student at home, in the window at its smallest (1024x680), shown the
// program as it is now, not as it was when the page opened: Home and Sync
// follow the program's own start-up check-in and a probe made behind them
// (every 15 s of the page's clock, reading only); the clock ending her exam
// online leaves no result said to wait once the probe after it sent it;
// Start exam shows an exam the clock ended as ended, with its result, Home
// then tells of it, and a start after it asks nothing; the form's own rule
// comes before the question about the running exam; Home shows the running
// exam's time left; Check for new packs and a result's corrections say they
// are still trying after 5 s; the sign-out and switch boxes say what is left
// after "Send them now"; an Update refused in use takes the focus. Each test
// first puts in place what it needs, so one failure does not fail the next.
// A screenshot and axe-core on each new state.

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
const ONLINE = {
  probe: { date: 'ok' },
  faults: { desktopCheckIn: null, desktopCatalogue: null },
  holds: { desktopCheckIn: false, desktopCatalogue: false, getExamCorrections: false },
};
// A result sat elsewhere whose corrections Vellix is slow to give.
const ELSEWHERE = {
  id: 'web-exam-slow-corrections',
  at: '2026-12-12T09:00:00Z',
  exam: 'jamb',
  year: null,
  subjects: [{ name: 'Mathematics', score: 50, right: 2, total: 4 }],
  total: 50,
  outOf: 100,
  minutes: 11,
  correct: 2,
  wrong: 1,
  unanswered: 1,
  theoryPending: 0,
  origin: 'website',
};
const STILL_TRYING = 'Still trying to reach Vellix…';
const TIME_RAN_OUT = 'Your time ran out, so your exam was submitted.';
const NOT_CHECKED =
  'Vellix could not be reached, so no new packs were looked for. This is the list as last seen; check the internet connection and try again.';
const RESULTS_LEAVE = 'Your past results leave this computer too; those sent to Vellix are kept there.';
const TIME_LEFT = /^(\d+):(\d\d) left: the clock runs while Vellix is open\.$/;
const PORT = 20100;

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [ADA], catalogue: [MATHS, ENGLISH] },
    basePort: PORT,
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

// No exam running (one left over is submitted), nothing waiting to be sent.
async function noExam() {
  const running = await env.driver.ok('exam_open');
  if (running) await env.driver.ok('exam_submit', { sessionId: running.id });
  await env.driver.ok('check_in');
  assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0, 'nothing waits before');
}

// One result waiting to be sent: one submitted while Vellix is out of reach.
async function oneResultWaits() {
  await ensureDownloaded(MATHS);
  await noExam();
  await S.cloudSet(env.cloud, OFFLINE);
  await env.driver.ok('probe_online');
  const exam = await env.driver.ok('exam_start', MATHS_EXAM);
  await env.driver.ok('exam_submit', { sessionId: exam.id });
  assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 1);
  await S.cloudSet(env.cloud, ONLINE);
}

// The driver stopped and started again on its data, as when the window is
// closed and opened again; the adapter passes calls to the new one.
async function restartDriver(change) {
  await env.driver.stop();
  if (change) change(storeFile(env.driver.dataDir));
  env.driver = await Driver.start(env.driver.dataDir, PORT);
  env.adapter.driver = env.driver;
}

// `config`'s exam started online with `seconds` left when the program
// starts again, its start-up probe through.
async function examWithSecondsLeft(config, seconds) {
  await ensureDownloaded(MATHS, ENGLISH);
  await noExam();
  const exam = await env.driver.ok('exam_start', config);
  const id = exam.id.replace(/'/g, "''");
  await restartDriver((store) => sql(store, `UPDATE Session SET timeUsedSec = durationSec - ${Number(seconds)} WHERE id = '${id}'`));
  await L.eventually('online after the start-up probe', async () => (await env.driver.ok('app_status')).online);
  return exam;
}

async function withPage(name, fn, { before } = {}) {
  await ensureSignedIn();
  if (before) await before();
  await b.withContexts(browser, SMALL, { name, allow: S.ownServers(env) }, async (context) => {
    await fn(context);
  });
}

function focused(locator) {
  return locator.evaluate((el) => el === document.activeElement);
}

// Sync's figure named `term`.
function syncFact(page, term) {
  return page.locator('dl.facts dt', { hasText: term }).locator('xpath=following-sibling::dd[1]');
}

// Pauses the clock of `page`'s context a second on from the page's now.
async function pauseClock(context, page) {
  await context.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

// Waits until every call the pages sent has its answer.
async function answered() {
  await L.eventually('every call answered', () => env.adapter.calls.every((c) => c.reply), 30000);
}

// Waits until the core has ended the running exam by its clock.
async function endedByClock(exam) {
  await L.eventually('the exam submitted by its clock', async () => (await env.driver.ok('app_status')).examInProgress === null, 60000);
  assert.equal((await env.driver.ok('exam_result', { sessionId: exam.id })).status, 'auto_submitted');
}

test('Home and Sync follow the program: its start-up check-in sends what waited, probes behind them find Vellix gone and back', { timeout: 120000 }, async () => {
  const probes = env.adapter.callsOf('probe_online').length;
  await withPage(
    'follows-the-program',
    async (context) => {
      await context.clock.install();
      const home = await S.openApp(context, env);
      await S.waitForScreen(home, `Hello, ${ADA.firstName}`);
      const sync = await S.openApp(context, env, '#/sync');
      await S.waitForScreen(sync, 'Sync');
      const card = home.getByRole('region', { name: 'This computer' });
      // As the pages open, the program's start-up check-in still waits on Vellix.
      await card.getByText('Online', { exact: true }).waitFor();
      await card.getByText('1 result waits to be sent.', { exact: true }).waitFor();
      await syncFact(sync, 'Results waiting to be sent').getByText('1', { exact: true }).waitFor();
      await pauseClock(context, home);

      // Vellix answers: the start-up check-in sends the result.
      await S.cloudSet(env.cloud, { holds: { desktopCheckIn: false } });
      await L.eventually('sent by the start-up check-in', async () => (await env.driver.ok('sync_info')).resultsWaiting === 0, 30000);
      assert.equal(await card.getByText('1 result waits to be sent.', { exact: true }).count(), 1, 'read again only by the clock');
      // Within 15 s the pages say so.
      await context.clock.fastForward(15000);
      await L.eventually('no result said to wait', async () => (await card.getByText(/waits? to be sent/).count()) === 0);
      await syncFact(sync, 'Results waiting to be sent').getByText('0', { exact: true }).waitFor();
      // axe-core waits on timers of its own: the clock runs again first.
      await context.clock.resume();
      await b.checkScreen(home, 'home-follows-start-up-check-in');
      await b.checkScreen(sync, 'sync-follows-start-up-check-in');

      // Vellix gone, found by a probe made behind the pages.
      await pauseClock(context, home);
      await S.cloudSet(env.cloud, OFFLINE);
      assert.equal((await env.driver.ok('probe_online')).online, false);
      await context.clock.fastForward(15000);
      await card.getByText('Offline', { exact: true }).waitFor();
      await syncFact(sync, 'Connection').getByText('Offline', { exact: true }).waitFor();
      assert.equal(await home.getByText('Online', { exact: true }).count(), 0);
      await context.clock.resume();
      await b.checkScreen(home, 'home-follows-probe-offline');
      await b.checkScreen(sync, 'sync-follows-probe-offline');

      // And back, found by another.
      await pauseClock(context, home);
      await S.cloudSet(env.cloud, ONLINE);
      assert.equal((await env.driver.ok('probe_online')).online, true);
      await context.clock.fastForward(15000);
      await card.getByText('Online', { exact: true }).waitFor();
      await syncFact(sync, 'Connection').getByText('Online', { exact: true }).waitFor();
      assert.equal(await sync.getByText('Offline', { exact: true }).count(), 0);
      // The pages only read: they probed nothing themselves.
      assert.equal(env.adapter.callsOf('probe_online').length, probes);
    },
    {
      // A result waits; the program starts again, and Vellix keeps its
      // start-up check-in waiting.
      before: async () => {
        await oneResultWaits();
        await S.cloudSet(env.cloud, { holds: { desktopCheckIn: true } });
        await restartDriver();
        await L.eventually('online after the start-up probe', async () => (await env.driver.ok('app_status')).online);
      },
    },
  );
});

test('the clock ends her exam online: once the probe after it has sent the result, Home says nothing waits', { timeout: 150000 }, async () => {
  let exam;
  await withPage(
    'home-time-up-online',
    async (context) => {
      await context.clock.install();
      const page = await S.openApp(context, env);
      await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
      await page.getByRole('region', { name: 'Exam in progress' }).waitFor();
      await pauseClock(context, page);
      await endedByClock(exam);
      const probes = env.adapter.callsOf('probe_online').length;

      // Past its time and a tick: Home reads that it ended, and probes.
      await context.clock.fastForward(30000);
      const ended = page.getByRole('status').filter({ hasText: TIME_RAN_OUT });
      await ended.waitFor();
      const probe = await S.calledTimes(env, 'probe_online', probes + 1);
      assert.equal(probe.reply.ok?.synced, true, JSON.stringify(probe.reply));
      // That probe's check-in sent it: Home says so without its clock moving.
      const card = page.getByRole('region', { name: 'This computer' });
      await L.eventually('no result said to wait', async () => (await card.getByText(/waits? to be sent/).count()) === 0);
      await card.getByText('Online', { exact: true }).waitFor();
      assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
      await context.clock.resume();
      await b.checkScreen(page, 'home-exam-ended-online-sent');
    },
    {
      before: async () => {
        exam = await examWithSecondsLeft(MATHS_EXAM, 30);
      },
    },
  );
});

test('Start exam: the exam the clock ended shows as ended with its result, Home tells of it, and a start asks nothing', { timeout: 180000 }, async () => {
  let exam;
  await withPage(
    'start-exam-ended',
    async (context) => {
      await context.clock.install();
      const page = await S.openApp(context, env, '#/start');
      await S.waitForScreen(page, 'Start exam');
      const running = page.getByRole('region', { name: 'Your running exam' });
      // Its subjects in the order the exam serves them.
      await running.getByText('JAMB · English Language, Mathematics', { exact: true }).waitFor();
      await running.getByText(/^0 of \d+ answered · 0:\d\d left$/).waitFor();
      await S.button(page, 'Resume your exam').focus();
      await pauseClock(context, page);
      await endedByClock(exam);

      // Its time up and a tick: the page reads that it ended; the focus
      // that was on Resume goes to its result.
      await context.clock.fastForward(30000);
      const ended = page.getByRole('status', { name: 'Exam ended' });
      await ended.getByText(TIME_RAN_OUT, { exact: true }).waitFor();
      await ended.getByText('JAMB · English Language, Mathematics', { exact: true }).waitFor();
      const link = ended.getByRole('link', { name: 'See your result' });
      assert.equal(await link.getAttribute('href'), `#/result/${encodeURIComponent(exam.id)}`);
      await L.eventually('the link focused', () => focused(link));
      assert.equal(await running.count(), 0);
      assert.equal(await S.button(page, 'Resume your exam').count(), 0);
      assert.equal(await page.getByText(/left$/).count(), 0, 'no time left shown');
      assert.equal(await page.getByText('Starting a new exam ends the one you have running.').count(), 0);
      assert.equal(await S.button(page, 'Start exam').evaluate((el) => el.classList.contains('primary')), true);
      await context.clock.resume();
      await b.checkScreen(page, 'start-exam-ended-by-clock');

      // Start exam learned of it first: Home tells of it all the same.
      await S.go(page, 'Home', `Hello, ${ADA.firstName}`);
      const told = page.getByRole('status', { name: 'Exam ended' });
      await told.getByText(TIME_RAN_OUT, { exact: true }).waitFor();
      assert.equal(await told.getByRole('link', { name: 'See your result' }).getAttribute('href'), `#/result/${encodeURIComponent(exam.id)}`);
      await b.checkScreen(page, 'home-told-exam-ended-elsewhere');

      // Another exam the clock ends while Start exam shows it, the page's
      // clock held so it reads nothing by itself: a start sent after asks
      // nothing.
      await pauseClock(context, page);
      await answered();
      exam = await examWithSecondsLeft(MATHS_EXAM, 30);
      await S.go(page, 'Start exam');
      await page.getByRole('region', { name: 'Your running exam' }).waitFor();
      await endedByClock(exam);
      const starts = env.adapter.callsOf('exam_start').length;
      await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
      await S.button(page, 'Start exam').click();
      const started = await S.calledTimes(env, 'exam_start', starts + 1);
      await L.eventually('the new exam open', async () => new URL(page.url()).hash === `#/exam/${encodeURIComponent(started.reply.ok.id)}`);
      assert.equal(await S.dialog(page).count(), 0, 'nothing asked');
    },
    {
      before: async () => {
        exam = await examWithSecondsLeft(TWO_EXAM, 20);
      },
    },
  );
});

test('Start exam: no subject picked is refused before the running exam is asked about', { timeout: 90000 }, async () => {
  await withPage(
    'start-form-first',
    async (context) => {
      const page = await S.openApp(context, env, '#/start');
      await S.waitForScreen(page, 'Start exam');
      await page.getByRole('region', { name: 'Your running exam' }).waitFor();
      const starts = env.adapter.callsOf('exam_start').length;
      await S.button(page, 'Start exam').click();
      await S.waitForAlertExactly(page, 'Pick at least one subject.');
      assert.equal(await S.dialog(page).count(), 0, 'nothing asked');
      assert.equal(env.adapter.callsOf('exam_start').length, starts);
      await b.checkScreen(page, 'start-refused-before-asking');
      // A form the engine takes: then the question.
      await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
      await S.button(page, 'Start exam').click();
      await S.dialog(page).getByRole('heading', { name: 'End your running exam?' }).waitFor();
      await S.confirm(page, 'Keep my exam');
      assert.equal(env.adapter.callsOf('exam_start').length, starts);
    },
    {
      before: async () => {
        await ensureDownloaded(MATHS);
        if (!(await env.driver.ok('exam_open'))) await env.driver.ok('exam_start', MATHS_EXAM);
      },
    },
  );
});

test('Home shows the running exam\'s time left after the program starts again, counting down', { timeout: 90000 }, async () => {
  await withPage(
    'home-time-left',
    async (context) => {
      await context.clock.install();
      const page = await S.openApp(context, env);
      // Held before Home reads anything again by itself.
      await pauseClock(context, page);
      await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
      const banner = page.getByRole('region', { name: 'Exam in progress' });
      const line = banner.getByText(TIME_LEFT);
      await line.waitFor();
      // Home's own read of the status on opening has come back.
      await answered();
      const seconds = async () => {
        const m = TIME_LEFT.exec((await line.innerText()).trim());
        return Number(m[1]) * 60 + Number(m[2]);
      };
      // What the program's clock says, to the second or so.
      const shown = await seconds();
      const core = (await env.driver.ok('app_status')).examInProgress.remainingSec;
      assert.ok(shown <= 29 * 60 + 1 && Math.abs(shown - core) <= 5, `shown ${shown} s, the program ${core} s`);
      await b.screenshot(page, 'home-exam-time-left');
      // Ten seconds of the page's clock later, ten seconds less (give or
      // take the second a snapshot read meanwhile may move it).
      await context.clock.fastForward(10000);
      await L.eventually('ten seconds less', async () => Math.abs((await seconds()) - (shown - 10)) <= 2);
      await context.clock.resume();
      await b.checkScreen(page, 'home-exam-time-left-counting');
    },
    {
      // Her exam with 29 minutes left when the program starts again.
      before: async () => {
        await ensureDownloaded(MATHS);
        await noExam();
        const exam = await env.driver.ok('exam_start', MATHS_EXAM);
        const id = exam.id.replace(/'/g, "''");
        await restartDriver((store) => sql(store, `UPDATE Session SET timeUsedSec = 60 WHERE id = '${id}'`));
      },
    },
  );
});

test('a wait on Vellix says so after 5 s: Check for new packs, and a result\'s corrections', { timeout: 120000 }, async () => {
  await withPage(
    'waits-say-so',
    async (context) => {
      await context.clock.install();
      const page = await S.openApp(context, env, '#/packs');
      await S.waitForScreen(page, 'Packs');
      const row = page.getByRole('row').filter({ hasText: 'Mathematics' });
      await row.waitFor();
      await pauseClock(context, page);

      // Vellix takes the question and keeps it.
      await S.cloudSet(env.cloud, { holds: { desktopCatalogue: true } });
      const asked = env.adapter.callsOf('list_packs').length;
      await S.button(page, 'Check for new packs').click();
      await L.eventually('the list asked for', () => env.adapter.callsOf('list_packs').length === asked + 1);
      await context.clock.fastForward(4000);
      assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'not before 5 s');
      await context.clock.fastForward(1000);
      const slow = page.getByRole('status').filter({ hasText: STILL_TRYING });
      await slow.waitFor();
      // Under the button.
      const [button, said] = await Promise.all([S.button(page, 'Check for new packs…').boundingBox(), slow.boundingBox()]);
      assert.ok(said.y >= button.y + button.height, `${JSON.stringify(said)} under ${JSON.stringify(button)}`);
      await context.clock.resume();
      await b.checkScreen(page, 'packs-check-still-trying');
      // The network goes meanwhile; the answer comes: the sentence of a check
      // that could not reach Vellix, the list kept.
      await S.cloudSet(env.cloud, { probe: { date: 'none' }, holds: { desktopCatalogue: false } });
      await S.waitForAlertExactly(page, NOT_CHECKED, 20000);
      assert.equal(await page.getByText(STILL_TRYING).count(), 0);
      await row.waitFor();
      await S.cloudSet(env.cloud, ONLINE);
      await env.driver.ok('probe_online');

      // A result sat elsewhere, its corrections held by Vellix.
      await S.go(page, 'Home', `Hello, ${ADA.firstName}`);
      await S.cloudSet(env.cloud, { holds: { getExamCorrections: true } });
      await pauseClock(context, page);
      const results = env.adapter.callsOf('exam_result').length;
      await page.evaluate((id) => {
        location.hash = `#/result/${encodeURIComponent(id)}`;
      }, ELSEWHERE.id);
      await S.waitForScreen(page, 'Your result');
      await L.eventually('the result asked for', () => env.adapter.callsOf('exam_result').length === results + 1);
      await page.getByText('Loading…', { exact: true }).waitFor();
      await context.clock.fastForward(4000);
      assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'not before 5 s');
      await context.clock.fastForward(1000);
      await page.getByRole('status').getByText(STILL_TRYING, { exact: true }).waitFor();
      await context.clock.resume();
      await b.checkScreen(page, 'result-corrections-still-trying');
      await S.cloudSet(env.cloud, { holds: { getExamCorrections: false } });
      await page.getByText('No corrections for this exam.', { exact: true }).first().waitFor({ timeout: 20000 });
      assert.equal(await page.getByText(STILL_TRYING).count(), 0);
    },
    {
      before: async () => {
        await ensureDownloaded(MATHS);
        if (!(await env.driver.ok('past_results')).some((r) => r.id === ELSEWHERE.id)) {
          await S.cloudSet(env.cloud, { checkIn: { otherResults: [ELSEWHERE] } });
          await env.driver.ok('check_in');
        }
      },
    },
  );
});

test('after Send them now the sign-out and switch boxes say what is left: all results are sent', { timeout: 120000 }, async () => {
  await withPage(
    'boxes-after-sending',
    async (context) => {
      const page = await S.openApp(context, env, '#/settings');
      await S.waitForScreen(page, 'Settings');
      const box = S.dialog(page);

      await S.button(page, 'Sign out').click();
      await box.getByRole('heading', { name: 'Results not sent yet' }).waitFor();
      await S.button(box, 'Send them now').click();
      const allSent = box.getByRole('status').filter({ hasText: 'All results are sent.' });
      await allSent.waitFor();
      // The plain question now: nothing said not to be sent.
      await box.getByRole('heading', { name: 'Sign out?' }).waitFor();
      await box.getByText(RESULTS_LEAVE, { exact: true }).waitFor();
      assert.equal(await box.getByText(/not been sent|not sent yet|^Sent\.$/).count(), 0);
      assert.equal(await S.button(box, 'Send them now').isVisible(), false);
      assert.equal(await focused(allSent), true, 'the focus on what came of it');
      assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
      await b.checkScreen(page, 'settings-sign-out-all-sent');
      await S.confirm(page, 'Cancel');
      assert.equal(env.adapter.callsOf('sign_out').length, 0);

      // The switch's box, a result waiting again.
      await oneResultWaits();
      await S.button(page, 'Use this computer as a centre').click();
      await box.getByText('1 result waits to be sent to Vellix.', { exact: true }).waitFor();
      await S.button(box, 'Send them now').click();
      await box.getByRole('status').filter({ hasText: 'All results are sent.' }).waitFor();
      await box.getByRole('heading', { name: 'Use this computer as a centre?' }).waitFor();
      assert.equal(await box.getByText(/waits? to be sent|^Sent\.$/).count(), 0);
      await b.checkScreen(page, 'settings-use-as-centre-all-sent');
      await S.confirm(page, 'Cancel');
      assert.equal((await env.driver.ok('app_status')).mode, 'personal');
    },
    { before: () => oneResultWaits() },
  );
});

test('an Update refused because her exam uses the pack takes the focus, as Remove does', { timeout: 90000 }, async () => {
  const refusal = 'Mathematics is in use by your running exam. Update it once that exam has ended.';
  await withPage(
    'packs-update-in-use',
    async (context) => {
      const page = await S.openApp(context, env, '#/packs');
      await S.waitForScreen(page, 'Packs');
      const row = page.getByRole('row').filter({ hasText: 'Mathematics' }).filter({ hasText: 'Update available' });
      await row.waitFor();
      await S.button(row, 'Update').click();
      const said = page.getByRole('alert').filter({ hasText: refusal });
      await said.waitFor();
      await L.eventually('the refusal focused', () => said.evaluate((el) => el.contains(document.activeElement)));
      await b.checkScreen(page, 'packs-update-in-use-focus');
    },
    {
      before: async () => {
        await ensureDownloaded(MATHS);
        if (!(await env.driver.ok('exam_open'))) await env.driver.ok('exam_start', MATHS_EXAM);
        await S.cloudSet(env.cloud, { catalogue: [{ ...MATHS, version: 'v2' }, ENGLISH] });
        const rows = await env.driver.ok('list_packs', { refresh: true });
        assert.equal(rows.find((r) => r.id === MATHS.packId).status, 'update');
      },
    },
  );
});
