'use strict';
// Time running out while the centre was stopped: the stored session is set
// 5 s short of its time, the centre restarts, the learner signs in again,
// the runner resumes and shows the result once the centre's timekeeper
// submits; on a phone and on a desktop at once. A centre of its own (it is
// restarted).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { restartDriver, storeFile, sql, api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { seededCentreForFile } = require('../lib/suite');
const { PACKS } = require('../lib/fixtures');

// The two learners, one on a phone, one on a desktop.
const SITTERS = [
  { fullName: 'Ifeoma Okafor', username: 'ifeoma' },
  { fullName: 'Jide Lawal', username: 'jide' },
];

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: SITTERS }, (c, br) => {
  centre = c;
  browser = br;
});

// From the sign-in after the restart to the result the centre submitted.
async function sitOut(page, { fullName, username }, id) {
  // The old token died with the centre: sign in again and resume.
  await L.signIn(page, centre, username, fullName);
  await page.getByRole('button', { name: 'Resume your exam', exact: true }).click();
  await L.waitForScreen(page, 'JAMB practice');
  assert.equal(new URL(page.url()).pathname, `/exam/${id}`);
  const left = await page.getByRole('timer', { name: 'Time left' }).innerText();
  const [m, s] = left.trim().split(':').map(Number);
  assert.ok(m === 0 && s <= 5, `time left ${left}`);

  await page.getByText('Time is up.', { exact: true }).filter({ visible: true }).first().waitFor({ timeout: 15000 });
  // What happens next is said until the result shows, beside the countdown.
  const next = page.getByText('Submitting your answers… your result will show in a moment.', { exact: true });
  await next.waitFor();
  assert.equal(await page.getByRole('timer', { name: 'Time left' }).innerText(), '0:00');
  assert.equal(await L.option(page, 'A').isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Submit', exact: true }).isDisabled(), true);
  await b.checkScreen(page, 'exam-time-up');
  const token = await L.pageToken(page);
  const view = await L.eventually(
    'the centre submitting the exam',
    async () => {
      const r = await api(centre, 'GET', `/api/sessions/${id}`, { token });
      return r.json && r.json.status !== 'in_progress' && r.json;
    },
    20000,
  );
  assert.equal(view.status, 'auto_submitted');
  assert.equal(view.result.correct, 1);
  // The page polls every 2 s, then shows the result.
  await L.waitForScreen(page, 'Your result', 10000);
  assert.equal(await next.count(), 0);
  await b.checkScreen(page, 'result-time-up');
}

test('an exam whose time runs out after a restart is submitted by the centre and its result shown', { timeout: 90000 }, async () => {
  const allow = () => [centre.driver.origin];
  await b.withContexts(browser, ['phone', 'desktop'], { name: 'time-up', allow }, async (...contexts) => {
    const pages = [];
    const ids = [];
    for (const [i, learner] of SITTERS.entries()) {
      const page = await contexts[i].newPage();
      await L.signIn(page, centre, learner.username, learner.fullName);
      ids.push(await L.startExam(page, { exam: 'jamb', subjects: ['Mathematics'] }));
      const at = await L.position(page);
      await L.answerRight(page, at.key);
      await page.goto('about:blank');
      pages.push(page);
    }

    await centre.driver.stop();
    const store = storeFile(centre.driver.dataDir);
    for (const id of ids) {
      const quoted = id.replace(/'/g, "''");
      sql(store, `UPDATE Session SET timeUsedSec = durationSec - 5 WHERE id = '${quoted}' AND status = 'in_progress'`);
      assert.equal(sql(store, `SELECT durationSec - timeUsedSec FROM Session WHERE id = '${quoted}'`).trim(), '5.0');
    }
    await restartDriver(centre);

    // Each exam is timed again from the learner's first look at it.
    await Promise.all(SITTERS.map((learner, i) => sitOut(pages[i], learner, ids[i])));
  });
});
