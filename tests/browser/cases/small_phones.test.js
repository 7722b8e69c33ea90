'use strict';
// The learner page on the smallest phones (320×568, and 360 px for
// formulas): a four-subject JAMB result's score table fits the width whole
// (no sideways scroll, the total "n / 400" on one line, subject names
// broken only between words); a display formula wider than its box is made
// smaller to fit while it stays readable, else scrolls inside its box with
// a shadow on the side that has more and a name saying it scrolls, in the
// question and in the corrections; time running out with the network gone
// says to keep the page open, in the words of the offline submission, and
// takes the submitting layout (no Submit, banner and bar at most a third of
// the screen as the exam scrolls under them); the
// submit box offline shows "Submit now" on screen; submitting offline, the
// time warning goes, banner and bar take at most a third of the screen,
// and the countdown is no longer a timer named "Time left". One seeded
// centre; a learner per test.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const Review = require('../lib/review');
const { seededCentreForFile } = require('../lib/suite');
const { FULL_JAMB_SUBJECTS, fullJambPacks, sitOnCentre } = require('../lib/full_exam');

const SUBMITTING = 'Submitting — keep this page open; it will finish when the centre computer is back.';
const KEPT = 'Answers kept on this phone';
const OFFLINE = "Can't reach the centre computer. Trying again…";
const WIDE_NAME = 'Wide formula, scrolls sideways';

// Two formula questions of a subject of their own: one a little wider than
// a phone's question box (made smaller, it fits), one far wider (it scrolls).
const FORMULAS = 'Further Mathematics';
const FITS = 'Evaluate $$\\int_0^3 x^2\\,dx + \\sum_{k=1}^{n} \\frac{k^2}{n^3} - \\frac{(n+1)(2n+1)}{6n^2}$$ for n = 3.';
const SCROLLS =
  'Find $$S = \\sum_{k=1}^{n} \\left( \\frac{k^3 + 2k^2 - 5k + 7}{(k+1)(k+2)(k+3)} + \\frac{\\sqrt{k^2+1}}{k!} - \\frac{\\ln(k+1)}{e^{k}} + \\binom{2k}{k} 2^{-k} \\right)$$ when n = 10.';
const PACKS = [
  ...fullJambPacks(),
  {
    packId: `jamb:${FORMULAS}`,
    exam: 'jamb',
    subject: FORMULAS,
    version: 'v1',
    years: '2023',
    questions: 2,
    pictures: 0,
    theory: 0,
    sizeBytes: 4096,
    items: [
      { question: FITS, options: ['\\(\\frac{27}{3}\\)', '9', '\\(\\sqrt{3}\\)', 'None of these'], answer: 'B', explanation: 'Work it out term by term.', examYear: '2023' },
      { question: SCROLLS, options: ['1', '2', '3', '4'], answer: 'C', explanation: 'Add the ten terms.', examYear: '2023' },
    ],
  },
];

const LEARNERS = {
  result: { fullName: 'Kemi Adebayo', username: 'kemi' },
  'formulas-phone-320x568': { fullName: 'Tunde Okafor', username: 'tunde' },
  'formulas-phone-360x740': { fullName: 'Amaka Obi', username: 'amaka' },
  timeup: { fullName: 'Femi Lawal', username: 'femi' },
  submit: { fullName: 'Ngozi Bello', username: 'ngozi' },
};

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: Object.values(LEARNERS) }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 120000 });

function withProfile(profile, name, fn) {
  return b.withContexts(browser, [profile], { name: `${name}-${profile}`, allow: [centre.driver.origin] }, fn);
}

async function signIn(page, key) {
  await L.signIn(page, centre, LEARNERS[key].username, LEARNERS[key].fullName);
}

async function assertNoSidewaysScroll(page, what) {
  const seen = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: document.documentElement.clientWidth }));
  assert.equal(seen.scroll, seen.width, `${what}: the page is ${seen.scroll} px wide in ${seen.width} px`);
}

test('a four-subject JAMB result fits a 320×568 phone: the score table whole, no sideways scroll', { timeout: 120000 }, async () => {
  await withProfile('phone-320x568', 'result-320', async (context) => {
    const page = await context.newPage();
    await signIn(page, 'result');
    const id = await sitOnCentre(centre, await L.pageToken(page));
    await page.goto(`${centre.driver.origin}/results/${encodeURIComponent(id)}`);
    await L.waitForScreen(page, 'Your result');
    const table = page.getByRole('table', { name: 'Scores' });
    await table.waitFor();

    const seen = await table.evaluate((t) => {
      const wrap = t.parentElement.getBoundingClientRect();
      const r = t.getBoundingClientRect();
      const cells = [...t.querySelectorAll('th, td')];
      // Each word of a subject's name on one line: names wrap between words only.
      const brokenWords = [];
      for (const th of t.querySelectorAll('tbody th')) {
        const text = th.firstChild;
        for (const m of th.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, m.index);
          range.setEnd(text, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].map((x) => Math.round(x.top)));
          if (tops.size > 1) brokenWords.push(m[0]);
        }
      }
      const total = t.querySelector('tfoot td:last-child');
      const tr = total.getBoundingClientRect();
      return {
        tableRight: r.right,
        wrapRight: wrap.right,
        wrapScroll: t.parentElement.scrollWidth - t.parentElement.clientWidth,
        width: innerWidth,
        cut: cells.filter((c) => c.scrollWidth > c.clientWidth + 1 || c.getBoundingClientRect().right > innerWidth + 0.5).map((c) => c.textContent),
        brokenWords,
        subjects: [...t.querySelectorAll('tbody th')].map((th) => th.textContent),
        total: total.textContent,
        totalWhole: tr.left >= 0 && tr.right <= innerWidth,
      };
    });
    assert.deepEqual([...seen.subjects].sort(), ['Chemistry', 'English Language', 'Mathematics', 'Physics']);
    assert.ok(seen.tableRight <= seen.wrapRight + 0.5, `the table ends at ${seen.tableRight} px, its box at ${seen.wrapRight} px`);
    assert.equal(seen.wrapScroll, 0, 'the table scrolls sideways in its box');
    assert.deepEqual(seen.cut, [], 'cells cut or past the screen');
    assert.deepEqual(seen.brokenWords, [], 'subject names broken inside a word');
    assert.match(seen.total, /^\d+ \/ 400$/);
    assert.equal(seen.totalWhole, true, `the total "${seen.total}" inside the screen`);
    await assertNoSidewaysScroll(page, 'the result');
    // The heads, numbers and "Total" each on one line.
    await Review.assertNoWrappedScores(page, '320 px');
    await b.checkScreen(page, 'result-jamb-four-subjects');
  });
});

// The display formula in `scope` whose text holds `mark`, as laid out:
// its box, what it needs, its letters' size against the text's, and how
// it is named and marked.
function formulaIn(scope, mark) {
  return scope.evaluate((root, mark) => {
    const host = [...root.querySelectorAll('.vx-rich')].find((el) => el.textContent.includes(mark));
    const box = host && host.querySelector('.vx-math-display');
    const katex = box && box.querySelector('.katex');
    if (!katex) return null;
    const letters = parseFloat(getComputedStyle(katex).fontSize);
    const text = parseFloat(getComputedStyle(host).fontSize);
    return {
      width: box.clientWidth,
      need: box.scrollWidth,
      scale: letters / (1.21 * text),
      tabindex: box.getAttribute('tabindex'),
      role: box.getAttribute('role'),
      name: box.getAttribute('aria-label'),
      more: box.dataset.more || '',
    };
  }, mark);
}

// The formula that must fit: within its box, no smaller than seven
// tenths of its size, and no scroll stop of its own.
async function assertFitted(scope, mark, where) {
  const f = await L.eventually(`the formula "${mark}" fitted (${where})`, async () => {
    const seen = await formulaIn(scope, mark);
    return seen && seen.need <= seen.width ? seen : Promise.reject(new Error(JSON.stringify(seen)));
  }, 5000);
  assert.ok(f.scale >= 0.7 - 0.005, `${where}: made ${f.scale.toFixed(2)} of its size`);
  assert.deepEqual([f.tabindex, f.role, f.name], [null, null, null], `${where}: a formula that fits is no scroll stop`);
}

// The formula that must scroll: at its full size, named, focusable, and
// shadowed on the right at first, on the left once scrolled to its end.
async function assertScrolls(scope, mark, where, shot) {
  const f = await L.eventually(`the formula "${mark}" marked as scrolling (${where})`, async () => {
    const seen = await formulaIn(scope, mark);
    return seen && seen.role === 'group' ? seen : Promise.reject(new Error(JSON.stringify(seen)));
  }, 5000);
  assert.ok(f.need > f.width + 1, `${where}: ${f.need} px in ${f.width} px`);
  assert.ok(f.scale > 0.99, `${where}: not made smaller (${f.scale.toFixed(2)})`);
  assert.equal(f.tabindex, '0');
  assert.equal(f.name, WIDE_NAME);
  assert.equal(f.more, 'right', `${where}: the cue at its right edge`);
  const group = scope.getByRole('group', { name: WIDE_NAME, exact: true });
  assert.equal(await group.count(), 1);
  const shadow = await group.evaluate((el) => getComputedStyle(el).boxShadow);
  assert.match(shadow, /inset/, `${where}: a shadow inside its right edge`);
  if (shot) await shot('formula-scrolls');
  // It takes the focus (keys scroll it); scrolled to its end, the cue is on the left.
  await group.focus();
  assert.equal(await group.evaluate((el) => document.activeElement === el), true, `${where}: focusable`);
  await group.evaluate((el) => { el.scrollLeft = el.scrollWidth; });
  await L.eventually(`the cue on the left once scrolled (${where})`, async () => (await formulaIn(scope, mark)).more === 'left', 3000);
  if (shot) await shot('formula-scrolled-to-end');
}

for (const profile of ['phone-320x568', 'phone-360x740']) {
  test(`a wide display formula fits made smaller, a wider one scrolls with a cue and a name, in the question and the corrections (${profile})`, { timeout: 90000 }, async () => {
    await withProfile(profile, 'formulas', async (context) => {
      const page = await context.newPage();
      await signIn(page, `formulas-${profile}`);
      await L.startExam(page, { exam: 'jamb', subjects: [FORMULAS] });
      const question = page.locator('.vx-question');
      for (let n = 1; n <= 2; n++) {
        await R.questionHeading(page, n).waitFor();
        await question.locator('.vx-qtext .katex').first().waitFor();
        const text = await question.locator('.vx-qtext').innerText();
        if (text.includes('Evaluate')) {
          await assertFitted(question, 'Evaluate', `question ${n}`);
          await b.screenshot(page, 'formula-fitted', { fullPage: false });
        } else {
          await assertScrolls(question, 'Find', `question ${n}`, (name) => b.screenshot(page, name, { fullPage: false }));
        }
        await assertNoSidewaysScroll(page, `question ${n}`);
        await b.assertAccessible(page, `formula question ${n}`);
        await L.answer(page, 'A');
        if (n === 1) await R.button(page, 'Next').click();
      }

      await R.button(page, 'Submit').click();
      const box = page.getByRole('dialog', { name: 'Submit your exam?' });
      await box.getByRole('button', { name: 'Submit now', exact: true }).click();
      await L.waitForScreen(page, 'Your result', 20000);
      await page.locator('details.vx-group > summary').click();
      const corrections = page.locator('.vx-correction-list');
      await corrections.locator('.vx-correction .katex').first().waitFor();
      await assertFitted(corrections, 'Evaluate', 'corrections');
      await assertScrolls(corrections, 'Find', 'corrections');
      await assertNoSidewaysScroll(page, 'corrections');
      await b.checkScreen(page, 'formula-corrections');
    });
  });
}

test('time up with the network gone says to keep the page open, as the offline submission does, and keeps to a third of the screen (phone-320x568)', { timeout: 90000 }, async () => {
  await withProfile('phone-320x568', 'timeup-offline', async (context) => {
    const page = await context.newPage();
    await page.clock.install();
    const tell = await L.tellTimeLeft(page);
    await signIn(page, 'timeup');
    await L.startExam(page, { exam: 'jamb', subjects: ['Physics'] });
    await R.questionHeading(page, 1).waitFor();
    await L.option(page, 'A').waitFor();
    tell(4);
    await page.clock.fastForward(20000); // the next heartbeat: 4 s left
    await L.eventually('4 s left', async () => /^0:0[1-4]$/.test(await R.timer(page).innerText()), 5000);

    // The network goes with an answer waiting; then the countdown runs out.
    await page.route('**/api/**', (route) => route.abort('internetdisconnected'));
    await L.option(page, 'B').check();
    await page.getByRole('alert').filter({ hasText: OFFLINE }).waitFor();
    await page.clock.fastForward(6000);
    const note = R.bar(page).locator('.vx-timeup');
    await note.getByText('Time is up.', { exact: true }).waitFor();
    assert.equal(await note.innerText(), `Time is up. ${SUBMITTING}`);
    await R.bar(page).getByRole('status').filter({ hasText: KEPT }).waitFor();
    assert.equal(await page.getByText(/result will show in a moment/).count(), 0);
    assert.equal(await R.timer(page).innerText(), '0:00');
    assert.equal(await R.onScreen(note), true, 'the note on screen');
    await b.screenshot(page, 'time-up-offline', { fullPage: false });
    await b.assertAccessible(page, 'time-up-offline');

    // Scrolled, as the submitting layout: no Submit to press, and the
    // banner and the bar take at most a third of the screen.
    assert.equal(await R.button(page, 'Submit').isVisible(), false, 'no Submit while time up waits');
    await page.evaluate(() => window.scrollBy(0, 400));
    const taken = await page.evaluate(() => {
      const [banner, bar] = [document.getElementById('banner'), document.querySelector('.vx-runner-bar')].map((el) => el.getBoundingClientRect());
      return { banner: banner.height, bar: bar.height, barBottom: bar.bottom, height: innerHeight, scrolled: scrollY };
    });
    assert.ok(taken.scrolled > 0, 'the exam scrolls');
    assert.ok(taken.banner > 0, 'the offline banner shows');
    assert.ok(taken.banner + taken.bar <= taken.height / 3, `banner and bar take ${taken.banner} + ${taken.bar} of ${taken.height} px`);
    assert.ok(taken.barBottom <= taken.height / 3, `the bar ends ${taken.barBottom} px down the screen`);
    assert.equal(await R.onScreen(note), true, 'the note on screen');
    await b.screenshot(page, 'time-up-offline-scrolled', { fullPage: false });
  });
});

test('offline on a 320×568 phone: the submit box shows Submit now; submitting, no warning, banner and bar a third of the screen, no "Time left" timer', { timeout: 120000 }, async () => {
  await withProfile('phone-320x568', 'submit-offline-320', async (context) => {
    const page = await context.newPage();
    await page.clock.install();
    const tell = await L.tellTimeLeft(page);
    await signIn(page, 'submit');
    await L.startExam(page, { exam: 'jamb', subjects: FULL_JAMB_SUBJECTS });
    await R.questionHeading(page, 1).waitFor();
    await L.option(page, 'A').waitFor();
    tell(59);
    await page.clock.fastForward(20000);
    const warning = R.bar(page).getByText('1 minute left', { exact: true });
    await warning.waitFor();

    await page.route('**/api/**', (route) => route.abort('internetdisconnected'));
    await L.option(page, 'B').check();
    await page.getByRole('alert').filter({ hasText: OFFLINE }).waitFor();
    await R.button(page, 'Submit').click();
    const box = page.getByRole('dialog', { name: 'Submit your exam?' });
    await box.getByText(/^You are offline\./).waitFor();
    const submitNow = box.getByRole('button', { name: 'Submit now', exact: true });
    for (const name of ['Keep going', 'Go to first unanswered', 'Submit now']) {
      assert.equal(await R.onScreen(box.getByRole('button', { name, exact: true })), true, `"${name}" on screen`);
    }
    const inBox = await submitNow.evaluate((el) => {
      const d = el.closest('dialog').getBoundingClientRect();
      return el.getBoundingClientRect().bottom <= d.bottom + 0.5;
    });
    assert.equal(inBox, true, '"Submit now" inside the box');
    await b.screenshot(page, 'submit-box-offline', { fullPage: false });
    await b.assertAccessible(page, 'submit-box-offline');
    await submitNow.click();
    await box.waitFor({ state: 'detached' });

    await page.getByText(SUBMITTING, { exact: true }).waitFor();
    assert.equal(await warning.count(), 0, 'the time warning gone');
    assert.equal(await R.bar(page).locator('.vx-timer').innerText(), 'Submitting…');
    assert.equal(await page.getByRole('timer').count(), 0, 'no timer reads "Time left, Submitting…"');
    // What stays at the top as the question scrolls under it: the banner
    // and the bar, stacked.
    await page.evaluate(() => window.scrollBy(0, 400));
    const taken = await page.evaluate(() => {
      const [banner, bar] = [document.getElementById('banner'), document.querySelector('.vx-runner-bar')].map((el) => el.getBoundingClientRect());
      return { banner: banner.height, bar: bar.height, barBottom: bar.bottom, height: innerHeight };
    });
    assert.ok(taken.banner > 0, 'the offline banner shows');
    assert.ok(taken.banner + taken.bar <= taken.height / 3, `banner and bar take ${taken.banner} + ${taken.bar} of ${taken.height} px`);
    assert.ok(taken.barBottom <= taken.height / 3, `the bar ends ${taken.barBottom} px down the screen`);
    await R.bar(page).getByRole('status').filter({ hasText: KEPT }).waitFor();
    await b.screenshot(page, 'submitting-offline-third', { fullPage: false });
    await b.assertAccessible(page, 'submitting-offline-third');
  });
});
