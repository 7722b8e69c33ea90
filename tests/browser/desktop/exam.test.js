'use strict';
// The desktop interface's exam screen with a full JAMB paper (180
// questions, a long passage), at the window's smallest size (1024×680) and
// at its usual one (1280×820): the app's navigation is hidden while the
// exam runs, and leaving goes through one button that asks first and says
// the clock keeps running; every kind of move brings the question's number
// on screen with the focus; Previous and Next on the first screen; the
// countdown stays on screen while the passage is read; no palette number
// wraps. The exam is started from the interface and resumed from Home.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { FULL_JAMB, FULL_JAMB_SUBJECTS, PASSAGE_MARK } = require('../lib/fixtures');
const S = require('./steps');

const KEMI = { userName: 'kemi', password: 'kemi-pw-1', firstName: 'Kemi', lastName: 'Adeyemi', email: null, id: 'stu-kemi' };
const LEAVE = 'Leave exam (the clock keeps running)';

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
  await b.withContexts(browser, ['desktop-ui-1024', 'desktop-ui'], { name: 'desktop-exam', allow: S.ownServers(env) }, async (small, usual) => {
    const page = await S.openApp(small, env, '#/start');
    await S.waitForScreen(page, 'Start exam');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    for (const s of FULL_JAMB_SUBJECTS) await page.getByRole('checkbox', { name: s, exact: true }).check();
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
  });
});
