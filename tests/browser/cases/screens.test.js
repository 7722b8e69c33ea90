'use strict';
// Every screen of the learner page, on a phone and on a desktop: a
// screenshot of each (the test artefacts) and axe-core finding no serious
// or critical violation on it. The page must also never be wider than its
// window.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { seedCentre, stopCentre, Driver, scratchDir, api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/review');
const { PACKS } = require('../lib/fixtures');

const LEARNERS = [
  { fullName: 'Dayo Bello', username: 'dayo' },
  { fullName: 'Eko Nwosu', username: 'eko' },
];
// Whose PINs get locked, one per profile.
const LOCKED = [
  { fullName: 'Efe Oduya', username: 'efe' },
  { fullName: 'Funke Ojo', username: 'funke' },
];

let centre;
let idle; // a driver that is no centre
let idleDir;
let browser;

before(async () => {
  centre = await seedCentre({ packs: PACKS, learners: [...LEARNERS, ...LOCKED] });
  idleDir = scratchDir('idle');
  idle = await Driver.start(idleDir, 19100);
  browser = await b.launch();
}, { timeout: 60000 });

after(async () => {
  await browser?.close().catch(() => {});
  await idle?.stop().catch(() => {});
  if (idleDir) fs.rmSync(idleDir, { recursive: true, force: true });
  await stopCentre(centre);
}, { timeout: 60000 });

async function check(page, name) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(wide <= 0, `${name} (${page.context().profile}) scrolls sideways by ${wide} px`);
  await b.checkScreen(page, name);
}

function wrongPin(username) {
  return centre.pins[username] === '0000' ? '1111' : '0000';
}

for (const [profile, learner, locked] of [
  ['phone', LEARNERS[0], LOCKED[0]],
  ['desktop', LEARNERS[1], LOCKED[1]],
]) {
  test(`every screen is accessible (${profile})`, { timeout: 120000 }, async () => {
    const allow = [centre.driver.origin, idle.origin];
    // The second context stands for another learner's device.
    await b.withContexts(browser, [profile, profile], { name: 'screens', allow }, async (context, another) => {
      const page = await context.newPage();
      await page.goto(`${centre.driver.origin}/signin`);
      await L.waitForScreen(page, centre.name);
      await check(page, 'signin');

      await L.fillSignIn(page, learner.username, wrongPin(learner.username));
      await L.waitForAlert(page, 'Wrong PIN. 4 tries left.');
      await check(page, 'signin-wrong-pin');

      await L.fillSignIn(page, learner.username, centre.pins[learner.username]);
      await L.waitForScreen(page, `Hello, ${learner.fullName}`);
      await check(page, 'home');

      await L.startExam(page, {
        exam: 'jamb',
        subjects: ['Mathematics', 'Physics', 'Civic Education'],
        onStartScreen: () => check(page, 'start'),
      });
      await check(page, 'exam');
      // Every question once: formulas, the picture, hostile text.
      const shown = { half: 'exam-half', ray: 'exam-picture', hostile: 'exam-hostile-text' };
      for (let at = await L.position(page); ; at = await L.next(page)) {
        if (shown[at.key]) await check(page, shown[at.key]);
        if (at.n === at.total) break;
      }

      // Home with an exam running, then the start screen's warning.
      await page.goto(`${centre.driver.origin}/`);
      await L.waitForScreen(page, `Hello, ${learner.fullName}`);
      await page.getByRole('button', { name: 'Resume your exam', exact: true }).waitFor();
      await check(page, 'home-exam-running');
      await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
      await L.waitForScreen(page, 'Start an exam');
      await page.getByText('Starting a new exam ends the one you have running.').waitFor();
      await page.getByRole('radio', { name: 'WAEC', exact: true }).check();
      await page.getByRole('checkbox', { name: 'Include theory questions', exact: true }).waitFor();
      await check(page, 'start-exam-running');
      await page.goBack();
      await L.waitForScreen(page, `Hello, ${learner.fullName}`);
      await page.getByRole('button', { name: 'Resume your exam', exact: true }).click();
      await L.waitForScreen(page, 'JAMB practice');

      await page.getByRole('button', { name: 'Submit', exact: true }).click();
      await page.getByRole('dialog').waitFor();
      await check(page, 'exam-submit-dialog');
      await page.getByRole('dialog').getByRole('button', { name: 'Submit now', exact: true }).click();
      await L.waitForScreen(page, 'Your result');
      await R.assertActionsAboveCorrections(page, ['Back home', 'All results']);
      await check(page, 'result');

      await page.getByRole('button', { name: 'Back home', exact: true }).click();
      await L.waitForScreen(page, `Hello, ${learner.fullName}`);
      await page.getByRole('button', { name: 'All results', exact: true }).click();
      await L.waitForScreen(page, 'All results');
      await page.getByRole('link', { name: /^JAMB (?=.*Mathematics)(?=.*Physics)(?=.*Civic Education).+ — \d+\/\d+$/ }).waitFor();
      await check(page, 'results');

      // The seat taken over by an iPhone (outside the browser; a device of
      // another kind, or the centre takes it for this one): the
      // page learns it at its next request; signing in again meets that
      // device, and takes the seat back.
      const taken = await api(centre, 'POST', '/api/sign-in', {
        body: { username: learner.username, pin: centre.pins[learner.username], force: true },
        userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) VellixTest/1.0',
      });
      assert.equal(taken.status, 200, taken.text);
      await page.reload();
      await L.waitForScreen(page, centre.name);
      await L.waitForAlert(page, 'Your sign-in has ended. Sign in again.');
      await check(page, 'signin-ended');
      await L.fillSignIn(page, learner.username, centre.pins[learner.username]);
      await L.waitForAlert(page, `${learner.fullName} is already practising on another computer.`);
      await check(page, 'signin-active-elsewhere');
      await page.getByRole('button', { name: 'Use this device instead', exact: true }).click();
      await L.waitForScreen(page, `Hello, ${learner.fullName}`);

      // A theory question.
      await L.startExam(page, { exam: 'waec', subjects: ['Biology'], withTheory: true });
      for (let at = await L.position(page); at.key !== 'theory'; ) at = await L.next(page);
      await check(page, 'exam-theory');

      // Five wrong PINs on another learner's seat: the form locked.
      const other = await another.newPage();
      await other.goto(`${centre.driver.origin}/signin`);
      await L.waitForScreen(other, centre.name);
      for (let left = 4; left >= 1; left--) {
        await L.fillSignIn(other, locked.username, wrongPin(locked.username));
        await L.waitForAlert(other, `Wrong PIN. ${left} ${left === 1 ? 'try' : 'tries'} left.`);
      }
      await L.fillSignIn(other, locked.username, wrongPin(locked.username));
      await L.waitForAlert(other, 'Too many wrong PINs. Try again in 5 minutes.');
      await other.getByText(/You can try again in \d+:\d\d\./).waitFor();
      await check(other, 'signin-locked');

      // A computer that runs no centre: the page says so at once, with no
      // sign-in form to try first.
      await page.goto(`${idle.origin}/`);
      await L.waitForScreen(page, 'The centre is not running');
      await page.getByText('This computer is not running a CBT centre right now. This page will try again by itself.').waitFor();
      await page.getByText('Tell your teacher.', { exact: true }).waitFor();
      assert.equal(await page.getByLabel('PIN', { exact: true }).count(), 0);
      assert.equal(new URL(page.url()).pathname, '/not-a-centre');
      await check(page, 'not-a-centre');
    });
  });
}
