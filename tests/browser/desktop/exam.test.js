'use strict';
// The desktop interface's exam screen with a full JAMB paper (180
// questions, a long passage), at the window's smallest size (1024×680) and
// at its usual one (1280×820): the app's navigation is hidden while the
// exam runs, and leaving goes through one button that asks first and says
// the clock keeps running; every kind of move brings the question's number
// on screen with the focus; Previous and Next on the first screen; the
// countdown stays on screen while the passage is read; no palette number
// wraps; at 1366 px the exam is wider and its palette has more columns.
// The exam is started from the interface (the time allowed shown once a
// subject is picked) and resumed from Home; while it runs, the start page
// leads with it and a new start asks first ("Keep my exam" changes
// nothing and puts the focus on "Resume your exam", on screen). Then, on
// the window's smallest size: Tab ends at Submit and then Leave exam (no
// larger than Submit), the submit box, the countdown's warnings in words,
// and the result from its top.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { FULL_JAMB, FULL_JAMB_SUBJECTS, PASSAGE_MARK } = require('../lib/fixtures');
const S = require('./steps');

const KEMI = { userName: 'kemi', password: 'kemi-pw-1', firstName: 'Kemi', lastName: 'Adeyemi', email: null, id: 'stu-kemi' };
const LEAVE = 'Leave exam';

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [KEMI], catalogue: FULL_JAMB },
    basePort: 19400,
    prepare: async (e) => {
      await e.driver.ok('set_api_endpoint', { endpoint: e.cloud.endpoint });
      await e.driver.ok('personal_sign_in', { username: KEMI.userName, password: KEMI.password });
      for (const p of FULL_JAMB) await e.driver.ok('download_pack', { packId: p.packId });
    },
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

// The number of the passage question, from the exam commands.
async function passageNumber(id) {
  const view = await env.driver.ok('exam_result', { sessionId: id });
  for (const [i, q] of view.questions.entries()) {
    const shown = await env.driver.ok('exam_question', { sessionId: id, questionId: q.id });
    if (shown.text.includes(PASSAGE_MARK)) return i + 1;
  }
  throw new Error('no passage question in the paper');
}

test('desktop: a 180-question exam without the app navigation, its moves, and leaving it', { timeout: 150000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-1024', 'desktop-ui', 'desktop-1366'], { name: 'desktop-exam', allow: S.ownServers(env) }, async (small, usual, wider) => {
    const page = await S.openApp(small, env, '#/start');
    await S.waitForScreen(page, 'Start exam');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    assert.equal(await page.getByText(/^Time allowed:/).count(), 0, 'no time allowed before a subject is picked');
    for (const s of FULL_JAMB_SUBJECTS) await page.getByRole('checkbox', { name: s, exact: true }).check();
    await page.getByText('Time allowed: 2 hours.', { exact: true }).waitFor();
    await S.button(page, 'Start exam').click();
    await S.waitForScreen(page, 'JAMB practice');
    const id = decodeURIComponent(new URL(page.url()).hash.replace(/^#\/exam\//, ''));

    // No way out but the one that asks.
    assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
    assert.equal(await page.getByRole('link').count(), 0);
    assert.deepEqual(await R.shownNumber(page), { n: 1, total: 180 });
    assert.equal(await R.onScreen(R.button(page, 'Previous')), true, 'Previous on the first screen');
    assert.equal(await R.onScreen(R.button(page, 'Next')), true, 'Next on the first screen');
    await b.screenshot(page, 'exam-full', { fullPage: false });
    await b.assertAccessible(page, 'exam-full');

    // Every kind of move.
    await page.evaluate(() => window.scrollTo(0, 10));
    const before = await R.scrollY(page);
    await R.MOVES.next(page);
    await R.assertQuestionInView(page, 2, 'Next');
    assert.equal(await R.scrollY(page), before, 'no jump when the number was on screen');
    await R.MOVES.right(page);
    await R.assertQuestionInView(page, 3, 'the right arrow key');
    await R.MOVES.left(page);
    await R.assertQuestionInView(page, 2, 'the left arrow key');
    await R.MOVES.previous(page);
    await R.assertQuestionInView(page, 1, 'Previous');
    let answered = 0;
    for (const n of [100, 180, 61]) {
      await R.paletteMove(page, n);
      await R.assertQuestionInView(page, n, 'a palette click');
      await L.option(page, 'B').waitFor();
      await page.keyboard.press('B');
      await S.calledTimes(env, 'exam_answer', ++answered);
    }
    await R.bar(page).getByText('3 answered', { exact: true }).waitFor();
    await R.assertPaletteUnwrapped(page);
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.equal(await R.onScreen(R.button(page, 'Next')), true, 'Next on the first screen');

    // The passage: the countdown stays on screen under it.
    const passage = await passageNumber(id);
    await R.paletteMove(page, passage);
    await R.assertQuestionInView(page, passage, 'a palette click to the passage');
    await L.option(page, 'E').scrollIntoViewIfNeeded();
    assert.equal(await R.onScreen(R.timer(page)), true, 'the countdown on screen below the passage');
    assert.equal(await R.underBar(R.questionHeading(page, passage)), true, 'the passage is longer than the window');
    await b.screenshot(page, 'exam-passage-scrolled', { fullPage: false });
    await R.MOVES.next(page);
    await R.assertQuestionInView(page, passage + 1, 'Next below the passage');

    // Leaving asks first; staying changes nothing.
    await S.button(page, LEAVE).click();
    const ask = S.dialog(page);
    await ask.getByText(/clock keeps running/).waitFor();
    await b.checkScreen(page, 'exam-leave');
    await S.confirm(page, 'Stay in the exam');
    await R.questionHeading(page, passage + 1).waitFor();
    assert.equal(new URL(page.url()).hash, `#/exam/${encodeURIComponent(id)}`);
    await S.button(page, LEAVE).click();
    await S.confirm(page, 'Leave exam');
    await S.waitForScreen(page, `Hello, ${KEMI.firstName}`);
    await page.getByText('You have an exam running').waitFor();
    assert.equal((await env.driver.ok('exam_result', { sessionId: id })).status, 'in_progress');

    // The start page leads with the running exam; a new start asks first,
    // naming what ends, and Keep my exam changes nothing.
    await S.go(page, 'Start exam');
    const running = page.getByRole('region', { name: 'Your running exam' });
    await running.getByText(/^3 of 180 answered · \d:\d\d:\d\d left$/).waitFor();
    assert.equal(await page.locator('main button').first().innerText(), 'Resume your exam');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    await page.getByRole('checkbox', { name: 'English Language', exact: true }).check();
    await S.button(page, 'Start exam').click();
    const asked = S.dialog(page);
    await asked.getByRole('heading', { name: 'End your running exam?' }).waitFor();
    assert.match(
      await asked.locator('p').innerText(),
      /^This ends your running JAMB exam: 3 of 180 answered, \d:\d\d:\d\d left\. Start a new exam anyway\?$/,
    );
    assert.equal(await asked.getByRole('button', { name: 'Keep my exam', exact: true }).evaluate((el) => el === document.activeElement), true);
    await b.checkScreen(page, 'start-ask-end-running');
    const resume = S.button(page, 'Resume your exam');
    assert.equal(await R.onScreen(resume), false, 'Resume your exam out of sight as Start exam is pressed');
    await S.confirm(page, 'Keep my exam');
    // Kept: the way back into it takes the focus, on screen, however far
    // down the form Start exam was.
    assert.equal(await resume.evaluate((el) => el === document.activeElement), true, 'the focus on Resume your exam');
    assert.equal(await R.onScreen(resume), true, 'Resume your exam on screen');
    await b.screenshot(page, 'start-kept-resume-focused', { fullPage: false });
    await b.assertAccessible(page, 'start-kept-resume-focused');
    assert.equal(env.adapter.callsOf('exam_start').length, 1, 'no new start');
    const kept = await env.driver.ok('exam_result', { sessionId: id });
    assert.equal(kept.status, 'in_progress');
    assert.equal(Object.keys(kept.answers).length, 3);

    // The usual window size: resumed from Home where it was left.
    const wide = await S.openApp(usual, env, '#/home');
    await S.waitForScreen(wide, `Hello, ${KEMI.firstName}`);
    await S.button(wide, 'Resume exam').click();
    await S.waitForScreen(wide, 'JAMB practice');
    await R.questionHeading(wide, passage + 1).waitFor();
    assert.equal(await wide.getByRole('navigation', { name: 'Main' }).count(), 0);
    assert.equal(await R.onScreen(R.button(wide, 'Next')), true, 'Next on the first screen');
    await R.paletteMove(wide, 120);
    await R.assertQuestionInView(wide, 120, 'a palette click');
    await R.assertPaletteUnwrapped(wide);
    await b.checkScreen(wide, 'exam-full');

    // A wide screen: the exam takes more of it, its palette more columns.
    const widest = await S.openApp(wider, env, '#/home');
    await S.button(widest, 'Resume exam').click();
    await S.waitForScreen(widest, 'JAMB practice');
    await R.questionHeading(widest, 120).waitFor();
    const runner = await widest.locator('.vx-runner').boundingBox();
    assert.ok(runner.width > 1100, `the exam is ${runner.width} px wide (910 px before)`);
    const columns = await R.paletteColumns(widest);
    assert.ok(columns >= 8, `${columns} palette columns`);
    assert.equal((await R.assertPaletteUnwrapped(widest)).length, 180);
    await b.checkScreen(widest, 'window-exam-wide');
  });
});

test('desktop: Tab ends at Submit then Leave exam, the submit box, the countdown warnings, the result from its top', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-1024'], { name: 'desktop-exam-end', allow: S.ownServers(env) }, async (context) => {
    await context.clock.install();
    const page = await S.openApp(context, env, '#/home');
    await S.waitForScreen(page, `Hello, ${KEMI.firstName}`);
    await S.button(page, 'Resume exam').click();
    await S.waitForScreen(page, 'JAMB practice');
    const { n } = await L.eventually('the question shown', () => R.shownNumber(page));

    // Leave exam is no larger than Submit, and comes after it.
    const submit = R.button(page, 'Submit');
    const leave = R.button(page, LEAVE);
    const [s, l] = [await submit.boundingBox(), await leave.boundingBox()];
    assert.ok(s.height >= 32 && l.height >= 32, `Submit ${s.height} px, Leave exam ${l.height} px high`);
    assert.ok(l.height <= s.height && l.width * l.height <= s.width * s.height, `Leave exam ${JSON.stringify(l)} against Submit ${JSON.stringify(s)}`);
    const note = await leave.getAttribute('aria-describedby');
    assert.equal(await page.locator(`#${note}`).innerText(), 'The clock keeps running.');
    await R.MOVES.next(page);
    await R.assertQuestionInView(page, n + 1, 'Next');
    await L.option(page, 'A').waitFor();
    const stops = await R.tabStops(page, 6);
    assert.equal(stops[0].role, 'radio');
    assert.deepEqual(stops.slice(1).map((x) => x.name), ['Previous', 'Next', `Question ${n + 1}`, 'Submit', LEAVE]);
    await b.screenshot(page, 'exam-leave-focused', { fullPage: false });

    // The submit box: three answered in the first test.
    await submit.click();
    const box = page.getByRole('dialog', { name: 'Submit your exam?' });
    await box.getByText('You have 177 unanswered questions.', { exact: true }).waitFor();
    const counts = await box.getByRole('listitem').allInnerTexts();
    assert.equal(counts.length, 4);
    assert.equal(counts.reduce((sum, t) => sum + Number(t.match(/: (\d+)$/)[1]), 0), 177);
    assert.deepEqual(await R.focused(page), { role: 'button', name: 'Keep going' });
    await b.checkScreen(page, 'exam-submit-box');
    await box.getByRole('button', { name: 'Go to first unanswered', exact: true }).click();
    await R.assertQuestionInView(page, 1, 'Go to first unanswered');

    // The countdown at 5 minutes left, then at 1 (the page's clock moved).
    const bar = R.bar(page);
    assert.doesNotMatch(await bar.innerText(), /minutes? left/);
    const left = (await R.timer(page).innerText()).split(':').reduce((a, x) => a * 60 + Number(x), 0);
    const calm = await R.colours(R.timer(page));
    await page.clock.fastForward((left - 290) * 1000);
    await bar.getByText('5 minutes left', { exact: true }).waitFor();
    const warned = await R.colours(R.timer(page));
    assert.notDeepEqual(warned, calm);
    await b.screenshot(page, 'exam-5-minutes-left', { fullPage: false });
    await page.clock.fastForward(240 * 1000);
    await bar.getByText('1 minute left', { exact: true }).waitFor();
    assert.equal(await bar.getByText('5 minutes left', { exact: true }).count(), 0);
    const urgent = await R.colours(R.timer(page));
    assert.ok(R.luminance(urgent.fill) < R.luminance(warned.fill), 'a stronger fill at 1 minute');
    await b.checkScreen(page, 'exam-1-minute-left');

    // Submitted from far down: the result opens at its top.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await submit.click();
    await S.confirm(page, 'Submit now');
    await S.waitForScreen(page, 'Your result', 15000);
    assert.equal(await R.scrollY(page), 0);
    await b.screenshot(page, 'result-after-submit', { fullPage: false });
  });
});
