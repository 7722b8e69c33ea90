'use strict';
// Time running out while the centre was stopped: the stored session is set
// 5 s short of its time, the centre restarts, the learner signs in again,
// the runner resumes and shows the result once the centre's timekeeper
// submits. A centre of its own (it is restarted).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { seedCentre, stopCentre, restartDriver, storeFile, sql, api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { PACKS } = require('../lib/fixtures');

let centre;
let browser;

before(async () => {
  centre = await seedCentre({ packs: PACKS, learners: [{ fullName: 'Ifeoma Okafor', username: 'ifeoma' }] });
  browser = await b.launch();
}, { timeout: 60000 });

after(async () => {
  await browser?.close().catch(() => {});
  await stopCentre(centre);
}, { timeout: 60000 });

test('an exam whose time runs out after a restart is submitted by the centre and its result shown', { timeout: 90000 }, async () => {
  await b.withContexts(browser, ['phone'], 'time-up', async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'ifeoma', 'Ifeoma Okafor');
    const id = await L.startExam(page, { exam: 'jamb', subjects: ['Mathematics'] });
    const at = await L.position(page);
    await L.answerRight(page, at.key);
    await page.goto('about:blank');

    await centre.driver.stop();
    const store = storeFile(centre.driver.dataDir);
    const quoted = id.replace(/'/g, "''");
    sql(store, `UPDATE Session SET timeUsedSec = durationSec - 5 WHERE id = '${quoted}' AND status = 'in_progress'`);
    assert.equal(sql(store, `SELECT durationSec - timeUsedSec FROM Session WHERE id = '${quoted}'`).trim(), '5.0');
    await restartDriver(centre);

    // The old token died with the centre: sign in again and resume.
    await L.signIn(page, centre, 'ifeoma', 'Ifeoma Okafor');
    await page.getByRole('button', { name: 'Resume your exam', exact: true }).click();
    await L.waitForScreen(page, 'JAMB practice');
    assert.equal(new URL(page.url()).pathname, `/exam/${id}`);
    const left = await page.getByRole('timer', { name: 'Time left' }).innerText();
    const [m, s] = left.trim().split(':').map(Number);
    assert.ok(m === 0 && s <= 5, `time left ${left}`);

    await page.getByText('Time is up.', { exact: true }).filter({ visible: true }).first().waitFor({ timeout: 15000 });
    assert.equal(await L.option(page, 'A').isDisabled(), true);
    await b.screenshot(page, 'exam-time-up');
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
    await b.checkScreen(page, 'result-time-up');
  });
});
