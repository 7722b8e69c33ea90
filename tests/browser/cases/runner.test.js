'use strict';
// A full JAMB paper (English Language 60 with a long passage, then
// Mathematics, Physics and Chemistry 40 each: 180 questions) on the learner
// page at the sizes students meet: a 360×640 and a 390×844 phone, a
// 1024×680 laptop and a 1280×800 desktop. After every kind of move the new
// question's number is on screen and holds the focus; the countdown stays
// on screen while a passage is read; no palette number wraps; phones show
// one subject's numbers at a time; on wide screens Previous and Next are on
// the first screen; the bar stays below the offline banner. One seeded
// centre; one learner per size.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { seededCentreForFile } = require('../lib/suite');
const { FULL_JAMB, FULL_JAMB_SUBJECTS, PASSAGE_MARK } = require('../lib/fixtures');

const SIZES = [
  { profile: 'phone-360', learner: { fullName: 'Kemi Adeyemi', username: 'kemi' } },
  { profile: 'phone', learner: { fullName: 'Tunde Bello', username: 'tunde' } },
  { profile: 'desktop-1024', learner: { fullName: 'Amaka Nwosu', username: 'amaka' } },
  { profile: 'desktop', learner: { fullName: 'Femi Ojo', username: 'femi' } },
];

let centre;
let browser;

seededCentreForFile({ packs: FULL_JAMB, learners: SIZES.map((s) => s.learner) }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 120000 });

// The session as the centre holds it: the subject of each number (1-based),
// in the order served, and the number of the passage question.
async function paper(page, id) {
  const token = await L.pageToken(page);
  const view = await api(centre, 'GET', `/api/sessions/${id}`, { token });
  assert.equal(view.status, 200, view.text);
  const subjects = view.json.questions.map((q) => q.subject);
  let passage = 0;
  for (const [i, q] of view.json.questions.entries()) {
    if (q.subject !== FULL_JAMB_SUBJECTS[0]) continue;
    const shown = await api(centre, 'GET', `/api/sessions/${id}/q/${encodeURIComponent(q.id)}`, { token });
    assert.equal(shown.status, 200, shown.text);
    if (shown.json.text.includes(PASSAGE_MARK)) passage = i + 1;
  }
  assert.ok(passage > 0, 'the passage question in the paper');
  return { subjectOf: (n) => subjects[n - 1], order: [...new Set(subjects)], passage };
}

for (const { profile, learner } of SIZES) {
  test(`a 180-question JAMB on ${profile}: moves, the bar, the palette`, { timeout: 120000 }, async () => {
    await b.withContexts(browser, [profile], { name: `runner-${profile}`, allow: [centre.driver.origin] }, async (context) => {
      const page = await context.newPage();
      const { width } = b.PROFILES[profile].viewport;
      const narrow = width < 900;
      await L.signIn(page, centre, learner.username, learner.fullName);
      const id = await L.startExam(page, { exam: 'jamb', subjects: FULL_JAMB_SUBJECTS });
      const { subjectOf, order, passage } = await paper(page, id);
      assert.equal(order.length, 4);

      // The bar: countdown, position, answered count, save state, Submit;
      // Submit sits there, smaller than Next.
      assert.deepEqual(await R.shownNumber(page), { n: 1, total: 180 });
      const bar = R.bar(page);
      await bar.getByText('0 answered', { exact: true }).waitFor();
      await bar.getByRole('status').filter({ hasText: 'All answers saved' }).waitFor();
      const submit = bar.getByRole('button', { name: 'Submit', exact: true });
      const [submitBox, nextBox] = [await submit.boundingBox(), await R.button(page, 'Next').boundingBox()];
      assert.ok(submitBox.width * submitBox.height < nextBox.width * nextBox.height, `Submit ${JSON.stringify(submitBox)} is smaller than Next ${JSON.stringify(nextBox)}`);
      await b.screenshot(page, 'runner', { fullPage: false });
      await b.assertAccessible(page, 'runner');

      // A move while the number is on screen does not scroll.
      await page.evaluate(() => window.scrollTo(0, 20));
      const before = await R.scrollY(page);
      await R.MOVES.right(page);
      await R.assertQuestionInView(page, 2, 'the right arrow key');
      assert.equal(await R.scrollY(page), before, 'no jump when the number was on screen');

      // Every kind of move, from wherever the page is scrolled to.
      await R.MOVES.next(page);
      await R.assertQuestionInView(page, 3, 'Next');
      await R.MOVES.previous(page);
      await R.assertQuestionInView(page, 2, 'Previous');
      await R.MOVES.left(page);
      await R.assertQuestionInView(page, 1, 'the left arrow key');
      await R.paletteMove(page, 150, subjectOf(150));
      await R.assertQuestionInView(page, 150, 'a palette tap');
      assert.deepEqual(await R.shownNumber(page), { n: 150, total: 180 });

      // Phones: one subject's numbers under subject tabs, following the
      // question shown; wide screens: every number, no tabs.
      const tabs = R.palette(page).getByRole('tab');
      if (narrow) {
        assert.deepEqual(await tabs.allInnerTexts(), order);
        assert.equal(await R.palette(page).getByRole('tab', { selected: true }).innerText(), subjectOf(150));
        assert.equal((await R.paletteCells(page)).length, 40);
      } else {
        assert.equal(await tabs.count(), 0);
        assert.equal((await R.paletteCells(page)).length, 180);
      }

      // Answered numbers of one to three digits stay on one line.
      for (const n of [10, 90, 100, 180]) {
        await R.paletteMove(page, n, subjectOf(n));
        await R.assertQuestionInView(page, n, 'a palette tap');
        await L.option(page, 'A').waitFor();
        await L.answer(page, 'A', { byKey: true });
      }
      await bar.getByText('4 answered', { exact: true }).waitFor();
      if (narrow) {
        for (const subject of order) {
          await R.palette(page).getByRole('tab', { name: subject, exact: true }).click();
          const cells = await R.assertPaletteUnwrapped(page);
          assert.equal(cells.length, subject === FULL_JAMB_SUBJECTS[0] ? 60 : 40, subject);
        }
      } else {
        await R.assertPaletteUnwrapped(page);
      }
      await R.palette(page).scrollIntoViewIfNeeded();
      await b.screenshot(page, 'runner-palette', { fullPage: false });
      // The current number tapped: back to its question.
      await R.cell(page, 180).click();
      await R.assertQuestionInView(page, 180, 'a tap on the current number');

      // Wide screens: Previous and Next on the first screen with 180 numbers.
      if (!narrow) {
        await R.paletteMove(page, 61, subjectOf(61));
        await page.evaluate(() => window.scrollTo(0, 0));
        assert.equal(await R.onScreen(R.button(page, 'Previous')), true, 'Previous on the first screen');
        assert.equal(await R.onScreen(R.button(page, 'Next')), true, 'Next on the first screen');
      }

      // The passage: the countdown stays on screen while its options are
      // read, and Next below it brings the next number up.
      await R.paletteMove(page, passage, subjectOf(passage));
      await R.assertQuestionInView(page, passage, 'a palette tap to the passage');
      await page.getByText(PASSAGE_MARK).waitFor();
      await b.screenshot(page, 'runner-passage', { fullPage: false });
      await L.option(page, 'E').scrollIntoViewIfNeeded();
      assert.equal(await R.onScreen(R.timer(page)), true, 'the countdown on screen below the passage');
      assert.equal(await R.onScreen(submit), true, 'Submit on screen below the passage');
      const gone = await R.underBar(R.questionHeading(page, passage));
      assert.ok(gone || !narrow, 'the passage is longer than a phone screen');
      await b.screenshot(page, 'runner-passage-scrolled', { fullPage: false });
      await R.MOVES.next(page);
      await R.assertQuestionInView(page, passage + 1, 'Next below the passage');
      await b.screenshot(page, 'runner-whole');

      // While the centre gives no reply the offline banner stands at the
      // top of the screen, and the bar stays on screen below it.
      await page.route('**/api/**', (route) => route.abort('connectionrefused'));
      await L.option(page, 'B').check();
      const banner = page.getByRole('alert').filter({ hasText: "Can't reach the centre computer" });
      await banner.waitFor();
      await page.evaluate(() => window.scrollBy(0, 400));
      await L.eventually('the bar below the banner', async () => {
        const [over, under] = [await banner.boundingBox(), await R.bar(page).boundingBox()];
        return over.y >= 0 && under.y >= over.y + over.height - 1;
      }, 3000);
      assert.equal(await R.onScreen(R.timer(page)), true, 'the countdown on screen under the banner');
      await b.screenshot(page, 'runner-offline', { fullPage: false });
      await page.unroute('**/api/**');
      await L.waitForSaved(page);
    });
  });
}
