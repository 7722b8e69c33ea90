'use strict';
// The exam's bar on the smallest phones (320×568 and 360×740) with a full
// JAMB paper (180 questions), at question 1 and at question 180, in each
// state it goes through: running, the 5-minute and 1-minute warnings, and
// a submission waiting for the centre with the network gone. In each the
// page is no wider than the screen (nothing scrolls sideways) and every
// part of the bar (the countdown or "Submitting…", "Question n of 180",
// the answered count and save state, Submit, the warning and the
// submitting note) lies whole inside the width; waiting to submit, the bar
// says the answers are kept on this phone, as the submit box does. One
// seeded centre; a learner per size and question.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { seededCentreForFile } = require('../lib/suite');
const { FULL_JAMB_SUBJECTS, fullJambPacks } = require('../lib/full_exam');

const SIZES = ['phone-320x568', 'phone-360x740'];
const QUESTIONS = [1, 180];
const SUBMITTING = 'Submitting — keep this page open; it will finish when the centre computer is back.';
const KEPT = 'Answers kept on this phone';
const OFFLINE = "Can't reach the centre computer. Trying again…";

const NAMES = ['Kemi', 'Tunde', 'Amaka', 'Femi'];
const learners = new Map();
SIZES.forEach((size, i) =>
  QUESTIONS.forEach((n, j) => {
    const first = NAMES[i * 2 + j];
    learners.set(`${size}-q${n}`, { fullName: `${first} Adebayo-Oluwaseun`, username: first.toLowerCase() });
  }),
);

let centre;
let browser;

seededCentreForFile({ packs: fullJambPacks(), learners: [...learners.values()] }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 120000 });

// What lies outside the screen's width: the page's own scroll width, and
// each part of the bar shown that reaches past an edge or is cut inside
// its own box.
function overflow(page) {
  return page.evaluate(() => {
    const parts = {
      countdown: '.vx-timer',
      position: '.vx-bar-position',
      state: '.vx-bar-state',
      submit: '.vx-submit',
      warning: '.vx-time-warning',
      submitting: '.vx-submitting',
    };
    const out = [];
    for (const [name, selector] of Object.entries(parts)) {
      const el = document.querySelector(`.vx-runner-bar ${selector}`);
      if (!el || el.hidden || el.offsetParent === null) continue;
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.right > innerWidth + 0.5 || el.scrollWidth > el.clientWidth + 1) {
        out.push(`${name} "${el.textContent}" at ${Math.round(r.left)}..${Math.round(r.right)} (scroll ${el.scrollWidth} in ${el.clientWidth})`);
      }
    }
    const doc = document.documentElement;
    return { scrollWidth: doc.scrollWidth, width: doc.clientWidth, innerWidth, out };
  });
}

async function assertFits(page, what) {
  const seen = await overflow(page);
  assert.equal(seen.scrollWidth, seen.width, `${what}: the page is ${seen.scrollWidth} px wide in ${seen.width} px`);
  assert.equal(seen.width, seen.innerWidth, `${what}: the page's width is the screen's`);
  assert.deepEqual(seen.out, [], `${what}: parts of the bar outside the width`);
}

for (const profile of SIZES) {
  for (const n of QUESTIONS) {
    test(`the bar fits the width at question ${n}: running, at 5 and 1 minute left, submitting offline (${profile})`, { timeout: 120000 }, async () => {
      await b.withContexts(browser, [profile], { name: `exam-bar-q${n}-${profile}`, allow: [centre.driver.origin] }, async (context) => {
        const page = await context.newPage();
        await page.clock.install();
        // The time left as the centre's heartbeat tells it, once the test says.
        const tell = await L.tellTimeLeft(page);
        const learner = learners.get(`${profile}-q${n}`);
        await L.signIn(page, centre, learner.username, learner.fullName);
        const id = await L.startExam(page, { exam: 'jamb', subjects: FULL_JAMB_SUBJECTS });
        await R.questionHeading(page, 1).waitFor();
        if (n !== 1) {
          const view = await api(centre, 'GET', `/api/sessions/${encodeURIComponent(id)}`, { token: await L.pageToken(page) });
          assert.equal(view.status, 200, view.text);
          await R.paletteMove(page, n, view.json.questions[n - 1].subject);
          await R.assertQuestionInView(page, n, 'a palette tap');
        }
        const position = R.bar(page).getByText(`Question ${n} of 180`, { exact: true });
        await position.waitFor();
        await L.option(page, 'A').waitFor();
        const shot = (state) => b.screenshot(page, `exam-bar-q${n}-${state}`, { fullPage: false });

        await assertFits(page, 'running');
        await shot('running');

        tell(299);
        await page.clock.fastForward(20000); // the next heartbeat
        await R.bar(page).getByText('5 minutes left', { exact: true }).waitFor();
        await assertFits(page, '5 minutes left');
        await shot('5-minutes-left');

        tell(59);
        await page.clock.fastForward(20000);
        await R.bar(page).getByText('1 minute left', { exact: true }).waitFor();
        await assertFits(page, '1 minute left');
        await shot('1-minute-left');

        // The network goes: an answer waits, then Submit now waits with it.
        await page.route('**/api/**', (route) => route.abort('internetdisconnected'));
        await L.option(page, 'B').check();
        await page.getByRole('alert').filter({ hasText: OFFLINE }).waitFor();
        await R.button(page, 'Submit').click();
        const box = page.getByRole('dialog', { name: 'Submit your exam?' });
        await box.getByRole('button', { name: 'Submit now', exact: true }).click();
        await box.waitFor({ state: 'detached' });
        await page.getByText(SUBMITTING, { exact: true }).waitFor();
        assert.equal(await R.countdown(page).innerText(), 'Submitting…');
        assert.equal(await R.timer(page).count(), 0, 'no "Time left" timer reading "Submitting…"');
        assert.equal(await position.isVisible(), true, 'the position still shown');
        await assertFits(page, 'submitting offline');
        // The same word for the device as the submit box's.
        await R.bar(page).getByRole('status').filter({ hasText: KEPT }).waitFor();
        await shot('submitting-offline');
      });
    });
  }
}
