'use strict';
// A full JAMB paper (180 questions) on the learner page as a student meets
// it on a 360×740 phone and a 1024×680 laptop (the palette also at
// 1366×768): the countdown warns in words at 5 and at 1 minute left; the
// submit box names what is unanswered by subject, offers the first of it
// (its subject's palette shown, and a word when it is the question shown
// already) and keeps going as its main choice; submitting with no
// connection says what happens (kept on this phone, or on this device),
// the box saying the time left itself, the countdown reading "Submitting…"
// meanwhile; the result opens at its top; Tab runs the question, its
// options, Previous and Next, then the palette as one stop moved with the
// arrow keys, then Submit; targets are big enough; a disabled button is
// lighter than an enabled one; a long subject name keeps its tab on one
// line, and its fold in the result keeps the arrow beside it with the
// figures in the order of the line under the scores. One seeded centre; a
// learner per test and size.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { seededCentreForFile } = require('../lib/suite');
const { FULL_JAMB_SUBJECTS, fullJambPacks } = require('../lib/full_exam');

const SIZES = ['phone-360x740', 'desktop-1024'];
const LONG_SUBJECT = 'Christian Religious Knowledge and Moral Instruction';
// What the submit box says offline: a phone is called a phone, a laptop a device.
const offlineBox = (profile) =>
  `You are offline. Your answers are kept on this ${profile.startsWith('phone') ? 'phone' : 'device'} and the exam will be submitted when the centre computer is back.`;
const SUBMITTING = 'Submitting — keep this page open; it will finish when the centre computer is back.';

const PACKS = [
  ...fullJambPacks(),
  {
    packId: `jamb:${LONG_SUBJECT}`,
    exam: 'jamb',
    subject: LONG_SUBJECT,
    version: 'v1',
    years: '2023',
    questions: 10,
    pictures: 0,
    theory: 0,
    sizeBytes: 16384,
    items: [],
  },
];

// One learner per test and size: "{what}-{size}".
const WHAT = ['countdown', 'submitbox', 'offline', 'tab', 'locked'];
const NAMES = ['Kemi', 'Tunde', 'Amaka', 'Femi', 'Ngozi', 'Bayo', 'Chioma', 'Dapo', 'Efe', 'Funmi'];
const learners = new Map();
WHAT.forEach((what, i) =>
  SIZES.forEach((size, j) => {
    const first = NAMES[i * 2 + j];
    learners.set(`${what}-${size}`, { fullName: `${first} Okafor`, username: first.toLowerCase() });
  }),
);
learners.set('wide', { fullName: 'Gbenga Musa', username: 'gbenga' });
learners.set('tabs', { fullName: 'Hadiza Bello', username: 'hadiza' });

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: [...learners.values()] }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 120000 });

function withProfile(profile, name, fn) {
  return b.withContexts(browser, [profile], { name: `${name}-${profile}`, allow: [centre.driver.origin] }, fn);
}

// Signs in `key`'s learner and starts the full JAMB (or `subjects`); the
// session as the centre holds it.
async function startFull(page, key, subjects = FULL_JAMB_SUBJECTS) {
  const learner = learners.get(key);
  await L.signIn(page, centre, learner.username, learner.fullName);
  const id = await L.startExam(page, { exam: 'jamb', subjects });
  await R.questionHeading(page, 1).waitFor();
  const view = await api(centre, 'GET', `/api/sessions/${encodeURIComponent(id)}`, { token: await L.pageToken(page) });
  assert.equal(view.status, 200, view.text);
  return view.json;
}

const minTarget = (profile) => (profile.startsWith('phone') ? 44 : 32);

async function assertTargets(locators, min, where) {
  for (const [name, locator] of locators) {
    const box = await locator.boundingBox();
    assert.ok(box, `${name} shown (${where})`);
    assert.ok(box.height >= min - 0.5, `${name} is ${box.width}×${box.height} px, under ${min} px high (${where})`);
  }
}

for (const profile of SIZES) {
  test(`the countdown warns in words at 5 and at 1 minute left (${profile})`, { timeout: 90000 }, async () => {
    await withProfile(profile, 'countdown', async (context) => {
      const page = await context.newPage();
      await page.clock.install();
      // The time left as the centre's heartbeat tells it, once the test says.
      const tell = await L.tellTimeLeft(page);
      await startFull(page, `countdown-${profile}`);
      const timer = R.timer(page);
      const bar = R.bar(page);
      const calm = await R.colours(timer);
      assert.doesNotMatch(await bar.innerText(), /minutes? left/);

      tell(299);
      await page.clock.fastForward(20000); // the next heartbeat
      const five = bar.getByText('5 minutes left', { exact: true });
      await five.waitFor();
      assert.match(await timer.innerText(), /^4:[45]\d$/);
      assert.equal(await R.onScreen(five), true, 'the warning on screen');
      const warned = await R.colours(timer);
      assert.notDeepEqual(warned, calm, 'the countdown changes colour at 5 minutes');
      assert.ok(R.contrast(warned.text, warned.fill) >= 4.5, JSON.stringify(warned));
      await b.screenshot(page, 'exam-5-minutes-left', { fullPage: false });

      // Scrolled down, the warning and the countdown stay in view.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      tell(59);
      await page.clock.fastForward(20000);
      const one = bar.getByText('1 minute left', { exact: true });
      await one.waitFor();
      assert.equal(await five.count(), 0);
      assert.equal(await R.onScreen(one), true, 'the last warning on screen, scrolled down');
      assert.equal(await R.onScreen(timer), true);
      const urgent = await R.colours(timer);
      assert.notDeepEqual(urgent, warned, 'the countdown changes colour again at 1 minute');
      assert.ok(R.luminance(urgent.fill) < R.luminance(warned.fill), 'a stronger fill at 1 minute');
      assert.ok(R.contrast(urgent.text, urgent.fill) >= 4.5, JSON.stringify(urgent));
      const line = await R.colours(one);
      assert.ok(R.contrast(line.text, line.fill) >= 4.5, JSON.stringify(line));
      await b.screenshot(page, 'exam-1-minute-left', { fullPage: false });
      await b.assertAccessible(page, 'exam-1-minute-left');
      // Spoken too (a live region of its own).
      await L.eventually('the warning spoken', async () => (await page.locator('.vx-runner [aria-live]').innerText()) === '1 minute left.', 3000);
    });
  });

  test(`the submit box: a title, unanswered by subject, the way to the first of them, Keep going first; the result at its top (${profile})`, { timeout: 90000 }, async () => {
    await withProfile(profile, 'submit-box', async (context) => {
      const page = await context.newPage();
      const min = minTarget(profile);
      const view = await startFull(page, `submitbox-${profile}`);
      await L.answer(page, 'A');
      await R.MOVES.next(page);
      await R.assertQuestionInView(page, 2, 'Next');
      await L.answer(page, 'B');
      await R.bar(page).getByText('2 answered', { exact: true }).waitFor();
      await assertTargets(
        [
          ['Submit', R.button(page, 'Submit')],
          ['Previous', R.button(page, 'Previous')],
          ['Next', R.button(page, 'Next')],
          ['option A', L.options(page).locator('label').first()],
          ['palette number 2', R.cell(page, 2)],
        ],
        min,
        profile,
      );

      // Unanswered by subject, in the order the paper has them.
      const expected = new Map();
      view.questions.slice(2).forEach((q) => expected.set(q.subject, (expected.get(q.subject) || 0) + 1));
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await R.button(page, 'Submit').click();
      const box = page.getByRole('dialog', { name: 'Submit your exam?' });
      await box.waitFor();
      await box.getByRole('heading', { name: 'Submit your exam?' }).waitFor();
      await box.getByText('You have 178 unanswered questions.', { exact: true }).waitFor();
      assert.deepEqual(
        await box.getByRole('listitem').allInnerTexts(),
        [...expected].map(([subject, n]) => `${subject}: ${n}`),
      );
      assert.equal(await box.getByText(offlineBox(profile)).count(), 0, 'no offline note while online');
      // Keep going is the filled, focused choice; Submit now is one tap away.
      const stay = box.getByRole('button', { name: 'Keep going', exact: true });
      const go = box.getByRole('button', { name: 'Submit now', exact: true });
      const first = box.getByRole('button', { name: 'Go to first unanswered', exact: true });
      assert.deepEqual(await R.focused(page), { role: 'button', name: 'Keep going' });
      const [stayLook, goLook] = [await R.colours(stay), await R.colours(go)];
      assert.ok(R.luminance(stayLook.fill) < 0.3 && R.luminance(goLook.fill) > 0.8, `Keep going ${JSON.stringify(stayLook)}, Submit now ${JSON.stringify(goLook)}`);
      await assertTargets([['Keep going', stay], ['Submit now', go], ['Go to first unanswered', first]], min, profile);
      for (const button of [stay, go, first]) assert.equal(await R.onScreen(button), true);
      await b.screenshot(page, 'exam-submit-box', { fullPage: false });
      await b.assertAccessible(page, 'exam-submit-box');

      // The first unanswered: the box closes and question 3 is shown.
      await first.click();
      await box.waitFor({ state: 'detached' });
      await R.assertQuestionInView(page, 3, 'Go to first unanswered');
      assert.deepEqual(await R.shownNumber(page), { n: 3, total: 180 });
      await R.button(page, 'Submit').click();
      await stay.click();
      await box.waitFor({ state: 'detached' });
      assert.deepEqual(await R.shownNumber(page), { n: 3, total: 180 });

      // Another subject's palette shown, the first unanswered asked for
      // while it is the question shown: its subject's palette comes back,
      // and a word says this is it.
      const here = page.getByRole('status').filter({ hasText: 'This is the first unanswered question.' });
      assert.equal(await here.count(), 0);
      const otherTab = R.palette(page).getByRole('tab', { name: view.questions[179].subject, exact: true });
      if (await otherTab.isVisible()) {
        await otherTab.click();
        assert.equal(await otherTab.getAttribute('aria-selected'), 'true');
      }
      await R.button(page, 'Submit').click();
      await first.click();
      await box.waitFor({ state: 'detached' });
      await here.waitFor();
      await R.assertQuestionInView(page, 3, 'Go to first unanswered, already there');
      assert.equal(await R.onScreen(here), true, 'the word on screen');
      if (profile.startsWith('phone')) {
        const shownTab = R.palette(page).getByRole('tab', { selected: true });
        assert.equal(await shownTab.innerText(), view.questions[2].subject, "the palette on question 3's subject");
        assert.equal(await R.cell(page, 3).isVisible(), true, 'question 3 in the palette shown');
      }
      await b.screenshot(page, 'exam-first-unanswered-here', { fullPage: false });
      await R.MOVES.next(page);
      await R.assertQuestionInView(page, 4, 'Next');
      assert.equal(await here.count(), 0, 'the word goes with the next move');

      // Submitted from far down the exam: the result opens at its top.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      if (profile.startsWith('phone')) assert.ok((await R.scrollY(page)) > 300, 'the exam scrolled down');
      await R.button(page, 'Submit').click();
      await go.click();
      await L.waitForScreen(page, 'Your result');
      await page.getByRole('table', { name: 'Scores' }).waitFor();
      assert.equal(await R.scrollY(page), 0, 'the result opens at its top');
      assert.equal(await R.onScreen(L.h1(page, 'Your result')), true);
      await b.screenshot(page, 'result-after-submit', { fullPage: false });
      await assertTargets(
        [
          ['Back home', page.getByRole('button', { name: 'Back home', exact: true })],
          ['All results', page.getByRole('button', { name: 'All results', exact: true })],
          ['a subject fold', page.locator('details.vx-group > summary').first()],
        ],
        min,
        profile,
      );
      await page.getByRole('button', { name: 'All results', exact: true }).click();
      await L.waitForScreen(page, 'All results');
      const link = page.getByRole('link', { name: /^JAMB / });
      await assertTargets([['the result link', link]], min, profile);
      await page.getByRole('button', { name: 'Back home', exact: true }).click();
      await L.waitForScreen(page, `Hello, ${learners.get(`submitbox-${profile}`).fullName}`);
      await assertTargets(
        ['Start an exam', 'All results', 'Sign out'].map((name) => [name, page.getByRole('button', { name, exact: true })]),
        min,
        profile,
      );
    });
  });

  test(`submitting with no connection says the exam will be submitted and to keep the page open (${profile})`, { timeout: 90000 }, async () => {
    await withProfile(profile, 'submit-offline', async (context) => {
      const page = await context.newPage();
      const view = await startFull(page, `offline-${profile}`);
      const token = await L.pageToken(page);
      await L.answer(page, 'A');

      // The network goes: an answer given now gets no reply.
      await page.route('**/api/**', (route) => route.abort('internetdisconnected'));
      await L.option(page, 'B').check();
      await page.getByRole('alert').filter({ hasText: "Can't reach the centre computer" }).waitFor();
      await R.button(page, 'Submit').click();
      const box = page.getByRole('dialog', { name: 'Submit your exam?' });
      await box.getByText(offlineBox(profile), { exact: true }).waitFor();
      // The box may cover the bar: it says the time left itself, as the countdown does.
      const times = await page.evaluate(() => ({
        box: document.querySelector('dialog[open] .vx-dialog-time').textContent,
        bar: document.querySelector('.vx-timer').textContent,
      }));
      assert.match(times.box, /^Time left: \d:\d\d:\d\d$/);
      assert.equal(times.box, `Time left: ${times.bar}`);
      assert.equal(await R.onScreen(box.getByText(/^Time left: /)), true, 'the time left on screen');
      await b.screenshot(page, 'exam-submit-box-offline', { fullPage: false });
      await box.getByRole('button', { name: 'Submit now', exact: true }).click();

      // The submission under way: the countdown stops and says so.
      const note = page.getByText(SUBMITTING, { exact: true });
      await note.waitFor();
      assert.equal(await R.countdown(page).innerText(), 'Submitting…');
      assert.equal(await R.timer(page).count(), 0, 'no "Time left" timer reading "Submitting…"');
      assert.equal(await R.onScreen(note), true, 'the note on screen');
      assert.equal(await L.option(page, 'A').isDisabled(), true, 'the exam is closed to changes');
      await page.evaluate(() => window.scrollBy(0, 400));
      assert.equal(await R.onScreen(note), true, 'the note stays on screen, scrolled');
      assert.equal(await R.countdown(page).innerText(), 'Submitting…', 'the countdown still stopped');
      await b.screenshot(page, 'exam-submitting-offline', { fullPage: false });
      await b.assertAccessible(page, 'exam-submitting-offline');
      const held = await api(centre, 'GET', `/api/sessions/${encodeURIComponent(view.id)}`, { token });
      assert.equal(held.json.status, 'in_progress', 'nothing reached the centre yet');

      // The network back: the answer and the submission go through, and
      // the result replaces the note.
      await page.unroute('**/api/**');
      await L.waitForScreen(page, 'Your result', 30000);
      assert.equal(await note.count(), 0);
      const done = await api(centre, 'GET', `/api/results/${encodeURIComponent(view.id)}`, { token });
      assert.equal(done.status, 200, done.text);
      assert.equal(done.json.status, 'submitted');
      assert.deepEqual(Object.values(done.json.answers), [1]);
    });
  });

  test(`Tab runs the question, its options, Previous and Next, the palette as one stop, then Submit (${profile})`, { timeout: 90000 }, async () => {
    await withProfile(profile, 'tab-order', async (context) => {
      const page = await context.newPage();
      const view = await startFull(page, `tab-${profile}`);
      await R.MOVES.next(page);
      await R.assertQuestionInView(page, 2, 'Next');
      await L.option(page, 'A').waitFor();

      // From the question's number (where a move leaves the focus).
      const stops = await R.tabStops(page, 5);
      assert.equal(stops[0].role, 'radio');
      assert.match(stops[0].name, /^A\. /);
      assert.deepEqual(stops.slice(1), [
        { role: 'button', name: 'Previous' },
        { role: 'button', name: 'Next' },
        { role: 'button', name: 'Question 2' },
        { role: 'button', name: 'Submit' },
      ]);
      const tabbable = await R.palette(page).locator('button:not([tabindex="-1"])').count();
      assert.equal(tabbable, 1, 'the palette is one Tab stop');

      // Back into the palette: the arrow keys move its focus, not the question.
      assert.deepEqual(await R.tabStops(page, 1, { back: true }), [{ role: 'button', name: 'Question 2' }]);
      await page.keyboard.press('ArrowRight');
      assert.deepEqual(await R.focused(page), { role: 'button', name: 'Question 3' });
      const columns = await R.paletteColumns(page);
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await R.focused(page), { role: 'button', name: `Question ${3 + columns}` });
      assert.deepEqual(await R.shownNumber(page), { n: 2, total: 180 }, 'arrows in the palette do not move the question');
      await b.screenshot(page, 'exam-palette-focus', { fullPage: false });
      await page.keyboard.press('Enter');
      await R.assertQuestionInView(page, 3 + columns, 'Enter on a palette number');
      await L.option(page, 'A').waitFor();

      // End reaches the last number, in the last subject (its tab chosen on phones).
      const again = await R.tabStops(page, 4);
      assert.deepEqual(again[3], { role: 'button', name: `Question ${3 + columns}` }, 'the current number takes the stop');
      await page.keyboard.press('End');
      assert.deepEqual(await R.focused(page), { role: 'button', name: 'Question 180' });
      const tab = R.palette(page).getByRole('tab', { selected: true });
      if (profile.startsWith('phone')) assert.equal(await tab.innerText(), view.questions[179].subject);
      await page.keyboard.press('Tab');
      assert.deepEqual(await R.focused(page), { role: 'button', name: 'Submit' });
    });
  });

  test(`a disabled Sign in on a locked seat is lighter than the enabled one, and readable (${profile})`, { timeout: 60000 }, async () => {
    await withProfile(profile, 'locked', async (context) => {
      const page = await context.newPage();
      const { username } = learners.get(`locked-${profile}`);
      await page.goto(`${centre.driver.origin}/signin`);
      await L.waitForScreen(page, centre.name);
      const signIn = page.getByRole('button', { name: 'Sign in', exact: true });
      await assertTargets([['Sign in', signIn]], minTarget(profile), profile);
      const enabled = await R.colours(signIn);
      const wrong = centre.pins[username] === '0000' ? '1111' : '0000';
      for (let i = 0; i < 5; i++) {
        await L.fillSignIn(page, username, wrong);
        await L.waitForAlert(page, i < 4 ? 'Wrong PIN.' : 'Too many wrong PINs.');
      }
      await L.eventually('the form disabled', () => signIn.isDisabled());
      // As a finger or pointer left it: still over the button.
      await signIn.hover();
      const disabled = await R.colours(signIn);
      assert.ok(R.luminance(disabled.fill) > R.luminance(enabled.fill), `disabled ${JSON.stringify(disabled)} against enabled ${JSON.stringify(enabled)}`);
      assert.ok(R.contrast(disabled.text, disabled.fill) >= 4.5, `disabled text contrast ${R.contrast(disabled.text, disabled.fill).toFixed(2)}`);
      await b.checkScreen(page, 'signin-locked-disabled');
    });
  });
}

test('at 1366 px the exam is wider and its palette has more columns', { timeout: 90000 }, async () => {
  await withProfile('desktop-1366', 'wide', async (context) => {
    const page = await context.newPage();
    await startFull(page, 'wide');
    const runner = await page.locator('.vx-runner').boundingBox();
    assert.ok(runner.width > 1100, `the exam is ${runner.width} px wide (910 px before)`);
    const columns = await R.paletteColumns(page);
    assert.ok(columns >= 8, `${columns} palette columns`);
    const cells = await R.assertPaletteUnwrapped(page);
    assert.equal(cells.length, 180);
    assert.equal(await R.onScreen(R.button(page, 'Next')), true, 'Next on the first screen');
    const question = await page.locator('.vx-question').boundingBox();
    assert.ok(question.width >= 600, `the question is ${question.width} px wide`);
    await b.screenshot(page, 'exam-wide', { fullPage: false });
    await b.assertAccessible(page, 'exam-wide');
  });
});

test('a long subject name keeps its tab on one line, whole in its name; in the result its fold keeps the arrow beside it (phone-360x740)', { timeout: 60000 }, async () => {
  await withProfile('phone-360x740', 'subject-tabs', async (context) => {
    const page = await context.newPage();
    await startFull(page, 'tabs', ['Mathematics', LONG_SUBJECT]);
    const tabs = R.palette(page).getByRole('tab');
    assert.equal(await tabs.count(), 2);
    const long = R.palette(page).getByRole('tab', { name: LONG_SUBJECT, exact: true });
    const maths = R.palette(page).getByRole('tab', { name: 'Mathematics', exact: true });
    const [longBox, mathsBox] = [await long.boundingBox(), await maths.boundingBox()];
    assert.ok(longBox.height <= mathsBox.height + 0.5, `the long tab is ${longBox.height} px high, Mathematics ${mathsBox.height} px`);
    const name = await long.evaluate((el) => {
      const text = el.firstElementChild;
      const line = parseFloat(getComputedStyle(text).lineHeight);
      return { lines: Math.round(text.getBoundingClientRect().height / line), cut: text.scrollWidth > text.clientWidth };
    });
    assert.deepEqual(name, { lines: 1, cut: true }, 'one line, cut short');
    assert.ok(longBox.x + longBox.width <= 360, 'within the screen');
    await long.click();
    assert.equal(await long.getAttribute('aria-selected'), 'true');
    await b.screenshot(page, 'exam-long-subject-tab', { fullPage: false });
    await b.assertAccessible(page, 'exam-long-subject-tab');

    // One right (option A of a generated question) and one wrong in the
    // long subject (first: the start sends the subjects in the catalogue's
    // order), the rest left; then the result's folds.
    await L.answer(page, 'A');
    await R.MOVES.next(page);
    await R.assertQuestionInView(page, 2, 'Next');
    await L.answer(page, 'B');
    await R.button(page, 'Submit').click();
    await page.getByRole('dialog', { name: 'Submit your exam?' }).getByRole('button', { name: 'Submit now', exact: true }).click();
    await L.waitForScreen(page, 'Your result');
    assert.equal(await page.locator('.vx-review-counts').innerText(), '1 correct · 1 wrong · 48 unanswered');
    const folds = await page.locator('details.vx-group > summary').evaluateAll((summaries) =>
      summaries.map((s) => {
        const name = s.querySelector('.vx-group-name');
        const box = s.getBoundingClientRect();
        const top = parseFloat(getComputedStyle(s).paddingTop);
        const line = parseFloat(getComputedStyle(name).lineHeight);
        const r = name.getBoundingClientRect();
        return {
          subject: name.textContent,
          tally: s.querySelector('.vx-group-tally').textContent,
          // The name starts on the summary's first line, after the arrow.
          besideArrow: r.top - box.top - top < line / 2 && r.left > box.left + top,
        };
      }),
    );
    assert.deepEqual(folds, [
      { subject: LONG_SUBJECT, tally: '1 correct · 1 wrong · 8 unanswered', besideArrow: true },
      { subject: 'Mathematics', tally: '40 unanswered', besideArrow: true },
    ]);
    await page.locator('details.vx-group > summary').first().scrollIntoViewIfNeeded();
    await b.screenshot(page, 'result-long-subject-folds', { fullPage: false });
  });
});
