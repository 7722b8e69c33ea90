'use strict';
// Formulas on a 360×740 phone. An exam that holds formulas fetches the
// renderer (script, style and the common fonts) as it opens; until it has
// them a formula says it is loading (an option is never blank, and raw TeX
// never shows). Files that fail while the centre answers (answers are
// saved) raise no offline banner: a quiet line by the question says the
// formulas are still loading, and the files are asked for again within
// 3 s of each failure (counted on the page's own clock, moved by the
// test). With the whole connection gone the offline banner shows. Either
// way every formula on screen is drawn once the files come, without the
// learner moving. On the throttled phone (CPU ×4, 400 kbit/s, 400 ms round
// trip) a Maths exam opened straight after sign-in: the time from question
// 1's text to its formula drawn with its fonts is printed (the median of
// three), never asserted.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { seededCentreForFile } = require('../lib/suite');

const PHONE = 'phone-360x740';
const OFFLINE = "Can't reach the centre computer. Trying again…";
const LOADING = 'formula loading…';
const LATE = 'Formulas are still loading.';
// Every question holds a formula in its text and in an option, so question
// 1 has one whatever the order served.
const MATHS = {
  packId: 'jamb:Mathematics',
  exam: 'jamb',
  subject: 'Mathematics',
  version: 'v1',
  years: '2023',
  questions: 3,
  pictures: 0,
  theory: 0,
  sizeBytes: 4096,
  items: [
    { question: 'What is \\(x^2\\) when x = 3?', options: ['9', '6', '3', '\\(x^3\\)'], answer: 'A', explanation: 'Nine.', examYear: '2023' },
    { question: 'Simplify \\(\\frac{6x}{2}\\) for any x.', options: ['\\(3x\\)', '\\(4x\\)', '\\(12x\\)', '8'], answer: 'A', explanation: 'Three x.', examYear: '2023' },
    { question: 'Which x solves \\(2x + 1 = 7\\)?', options: ['\\(x = 3\\)', '\\(x = 4\\)', '2', '5'], answer: 'A', explanation: 'Three.', examYear: '2023' },
  ],
};
const LEARNERS = [
  { fullName: 'Amaka Eze', username: 'amaka' },
  { fullName: 'Femi Ade', username: 'femi' },
  { fullName: 'Ngozi Obi', username: 'ngozi' },
  { fullName: 'Bayo Musa', username: 'bayo' },
  { fullName: 'Chidi Nwosu', username: 'chidi' },
];
// What the test reads of the formulas on screen: drawn (KaTeX's markup),
// waiting (the placeholder), and the TeX source shown raw.
const RENDERER = /\/app\/(katex[^/]*\.(js|css)|KaTeX_[^/]*)$/;

let centre;
let browser;

seededCentreForFile({ packs: [MATHS], learners: LEARNERS }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 90000 });

// Whether the formula fonts are in: regular and italic letters loaded, and
// no formula font still loading (text in a font on its way is blank).
const FONTS_IN = `() => {
  const faces = [...document.fonts].filter((f) => /^"?KaTeX_/.test(f.family));
  const loaded = (family) => faces.some((f) => f.family.replace(/"/g, '') === family && f.status === 'loaded');
  return loaded('KaTeX_Main') && loaded('KaTeX_Math') && !faces.some((f) => f.status === 'loading');
}`;

// The formulas of the question shown: how many are drawn, how many wait,
// whether any TeX shows raw, and whether any option reads blank.
function formulas(page) {
  return page.locator('.vx-question').evaluate((q) => ({
    drawn: q.querySelectorAll('.vx-math .katex').length,
    waiting: q.querySelectorAll('.vx-math-wait').length,
    raw: /\\\(|\\\)|\$\$/.test(q.innerText),
    blankOption: [...q.querySelectorAll('.vx-option-text')].some((o) => o.innerText.replace(/^[A-E]\.\s*/, '').trim() === ''),
  }));
}

async function startMaths(page, learner) {
  await L.signIn(page, centre, learner.username, learner.fullName);
  return L.startExam(page, { exam: 'jamb', subjects: ['Mathematics'] });
}

// Stops the page's clock a moment ahead of its time now (it cannot be
// stopped in its past, which a loaded machine may reach before the call).
async function pauseClock(page) {
  for (let i = 0; ; i++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (i >= 5 || !/to the past/.test(String(e && e.message))) throw e;
    }
  }
}

// The quiet line by the question while the formulas wait.
function lateLine(page) {
  return page.locator('.vx-question').getByRole('status').filter({ hasText: LATE });
}

test('only the formula files fail while answers save: no centre banner, a quiet line by the question, each file asked for again within 3 s, then drawn in place (phone)', { timeout: 90000 }, async () => {
  await b.withContexts(browser, [PHONE], { name: 'formulas-late', allow: [centre.driver.origin] }, async (context) => {
    const page = await context.newPage();
    // The page's clock runs as usual, then only as the test moves it: the
    // waits before a file is asked for again are counted in the page's own
    // time, never timed here.
    await page.clock.install();
    // Every renderer file fails (a large file timing out on a busy
    // network); the centre answers everything else.
    const rounds = []; // each load of the renderer asks for its first font once
    const lose = (route) => {
      if (/KaTeX_Main-Regular/.test(route.request().url())) rounds.push(rounds.length + 1);
      return route.abort('timedout');
    };
    await page.route(RENDERER, lose);
    // A failed load asks the centre for its page (is it there, is its
    // program the same?) and sets its next try in the same turn.
    const checks = [];
    page.on('request', (r) => {
      if (r.resourceType() === 'fetch' && new URL(r.url()).pathname === '/') checks.push(r);
    });

    await L.signIn(page, centre, LEARNERS[0].username, LEARNERS[0].fullName);
    await L.startExam(page, { exam: 'jamb', subjects: ['Mathematics'] });
    await R.questionHeading(page, 1).waitFor();
    await L.options(page).waitFor();
    await page.locator('.vx-qtext').getByText(LOADING, { exact: true }).waitFor();
    await L.eventually('a failed load looked into', () => checks.length >= 1);
    assert.equal((await checks[0].response()).status(), 200, 'the centre answered with its page');

    // The exam goes on: an answer is saved, no banner says the centre is
    // lost, and one quiet line by the question says why the formulas wait.
    await L.answer(page, 'B');
    await L.waitForSaved(page);
    await lateLine(page).waitFor();
    assert.equal(await page.getByText(OFFLINE).count(), 0, 'no offline banner while the centre answers');
    assert.equal(await lateLine(page).count(), 1, 'one line');
    assert.equal(await R.onScreen(lateLine(page)), true, 'the line on screen');
    const waiting = await formulas(page);
    assert.ok(waiting.waiting >= 2, `the text's formula and an option's wait: ${JSON.stringify(waiting)}`);
    assert.deepEqual({ drawn: waiting.drawn, raw: waiting.raw, blankOption: waiting.blankOption }, { drawn: 0, raw: false, blankOption: false });
    await b.checkScreen(page, 'formula-files-late');

    // Asked for again within 3 s of each failure, however many: the clock
    // stopped, every load under way failed and looked into (each sets its
    // next try as it fails), then moved 3 s at a time.
    await pauseClock(page);
    await L.eventually('the loads under way handled', () => checks.length >= rounds.length);
    for (let i = 0; i < 3; i++) {
      const before = rounds.length;
      await page.clock.runFor(3000);
      await L.eventually(`the files asked for again within 3 s (try ${i + 2})`, () => rounds.length > before);
      await L.eventually('that try handled', () => checks.length >= rounds.length);
    }
    assert.equal(await page.getByText(OFFLINE).count(), 0, 'still no offline banner');
    await L.waitForSaved(page);

    // The files come: drawn where they stand, with their fonts, the learner
    // not moving; the line goes.
    await page.unroute(RENDERER, lose);
    await page.clock.runFor(3000);
    const drawn = await L.eventually('every formula drawn', async () => {
      const f = await formulas(page);
      return f.waiting === 0 && f.drawn >= 2 && f;
    }, 20000);
    assert.equal(drawn.raw, false);
    assert.deepEqual(await R.shownNumber(page), { n: 1, total: 3 });
    assert.equal(await page.evaluate(`(${FONTS_IN})()`), true, 'the fonts are in');
    await lateLine(page).waitFor({ state: 'hidden' });
    assert.equal(await page.getByText(OFFLINE).count(), 0);
    assert.equal(await L.option(page, 'B').isChecked(), true, 'the answer kept');
    await page.clock.resume();
    await b.checkScreen(page, 'formula-drawn-after-late');
  });
});

test('the centre out of reach with the formulas: each says it is loading under the offline banner, and all are drawn in place once it is back (phone)', { timeout: 90000 }, async () => {
  await b.withContexts(browser, [PHONE], { name: 'formulas-cut', allow: [centre.driver.origin] }, async (context) => {
    const page = await context.newPage();
    const lose = (route) => route.abort('internetdisconnected');
    await page.route(RENDERER, lose);
    await startMaths(page, LEARNERS[4]);
    await R.questionHeading(page, 1).waitFor();
    await L.options(page).waitFor();
    await page.locator('.vx-qtext').getByText(LOADING, { exact: true }).waitFor();

    // The rest of the connection goes too: the next try of the files finds
    // the centre gone.
    await page.route('**/*', lose);
    await L.waitForAlert(page, OFFLINE, 15000);
    const waiting = await formulas(page);
    assert.ok(waiting.waiting >= 2, JSON.stringify(waiting));
    assert.deepEqual({ drawn: waiting.drawn, raw: waiting.raw, blankOption: waiting.blankOption }, { drawn: 0, raw: false, blankOption: false });
    await b.checkScreen(page, 'formula-renderer-cut');

    // Back: drawn where they stand, the banner gone.
    await page.unroute('**/*', lose);
    await page.unroute(RENDERER, lose);
    await L.eventually('every formula drawn', async () => {
      const f = await formulas(page);
      return f.waiting === 0 && f.drawn >= 2 && !f.raw;
    }, 20000);
    assert.deepEqual(await R.shownNumber(page), { n: 1, total: 3 });
    await L.eventually('the offline banner gone', async () => (await page.getByText(OFFLINE).count()) === 0);
    assert.equal(await lateLine(page).isVisible(), false);
    await b.checkScreen(page, 'formula-drawn-after-cut');
  });
});

// In the page, from its first script on: when question 1's text showed,
// and when its formula was drawn with the fonts it uses (ms since the page
// loaded).
const WATCH_FORMULA = `(() => {
  const seen = (window.__vxFormula = { text: null, drawn: null });
  const fontsIn = ${FONTS_IN};
  const look = () => {
    const q = document.querySelector('.vx-qtext');
    const now = performance.now();
    if (seen.text === null && q && q.textContent && q.textContent !== 'Loading question…') seen.text = now;
    if (seen.text !== null && q && q.querySelector('.katex') && fontsIn()) seen.drawn = now;
    if (seen.drawn === null) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})();`;

const OPENS = 3;

test('on the throttled phone a Maths exam opened straight after sign-in draws question 1\'s formula: the time after its text, printed', { timeout: 240000 }, async (t) => {
  const gaps = [];
  for (let i = 0; i < OPENS; i++) {
    const learner = LEARNERS[1 + i];
    await b.withWatchedContext(browser, PHONE, { name: `formula-throttled-${i + 1}`, origin: centre.driver.origin }, async (context) => {
      const page = await context.newPage();
      await page.addInitScript({ content: WATCH_FORMULA });
      const cdp = await context.newCDPSession(page);
      await page.goto(`${centre.driver.origin}/signin`);
      await L.waitForScreen(page, centre.name);
      await b.throttle(cdp);
      await L.fillSignIn(page, learner.username, centre.pins[learner.username]);
      await L.waitForScreen(page, `Hello, ${learner.fullName}`, 60000);
      await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
      await L.waitForScreen(page, 'Start an exam', 60000);
      await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
      await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
      await page.getByRole('button', { name: 'Start exam', exact: true }).click();
      const seen = await (
        await page.waitForFunction(() => window.__vxFormula.drawn !== null && window.__vxFormula, null, { timeout: 60000 })
      ).jsonValue();
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      const f = await formulas(page);
      assert.ok(f.drawn >= 1 && !f.raw, JSON.stringify(f));
      gaps.push(seen.drawn - seen.text);
      t.diagnostic(`open ${i + 1}: question 1's text at ${seen.text.toFixed(0)} ms, its formula drawn with its fonts ${(seen.drawn - seen.text).toFixed(0)} ms later`);
      if (i === 0) await b.screenshot(page, 'formula-throttled', { fullPage: false });
    });
  }
  t.diagnostic(`question 1's formula drawn with its fonts ${b.median(gaps).toFixed(0)} ms after its text (median of ${OPENS}; CPU x4, 400 kbit/s, 400 ms round trip)`);
});
