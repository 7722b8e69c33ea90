'use strict';
// The result of a full JAMB (180 questions) on a small phone (360×640) and
// at 390 px: the actions sit under the scores, above the corrections,
// which are folded by subject with wrong and unanswered first; the score
// table never breaks inside a word; one subject order throughout.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/review');
const { seededCentreForFile } = require('../lib/suite');
const { fullJambPacks, sitOnCentre } = require('../lib/full_exam');

const LEARNER = { fullName: 'Tunde Lawal', username: 'tunde' };

let centre;
let browser;

seededCentreForFile({ packs: fullJambPacks(), learners: [LEARNER] }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 90000 });

test('a full JAMB result on a 360 px phone: actions first, corrections folded by subject', { timeout: 120000 }, async () => {
  const context = await b.newContext(browser, 'phone', { viewport: { width: 360, height: 640 } });
  try {
    const page = await context.newPage();
    await L.signIn(page, centre, LEARNER.username, LEARNER.fullName);
    const id = await sitOnCentre(centre, await L.pageToken(page));

    await page.goto(`${centre.driver.origin}/results/${encodeURIComponent(id)}`);
    await L.waitForScreen(page, 'Your result');
    await page.getByRole('table', { name: 'Scores' }).waitFor();
    await R.assertActionsAboveCorrections(page, ['Back home', 'All results']);
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(height < 4 * 640, `the folded result is ${height} px tall`);
    await R.assertNoWrappedScores(page, '360 px');
    const order = await R.assertOneSubjectOrder(page, 'JAMB');
    assert.equal(order[0], 'English Language');
    await b.checkScreen(page, 'result-full-360');

    const statuses = await R.unfoldSubject(page, 'Mathematics');
    assert.equal(statuses.length, 40);
    assert.equal(statuses[0], 'Wrong');
    assert.equal(statuses[statuses.length - 1], 'Correct');
    await b.checkScreen(page, 'result-full-360-unfolded');
    // The unfolded subject as the phone shows it, from its heading down.
    await page.locator('details.vx-group[open] > summary').evaluate((s) => s.scrollIntoView());
    await page.screenshot({ path: path.join(b.SHOT_DIR, 'phone-result-full-360-unfolded-view.png'), timeout: 15000 });

    await page.setViewportSize({ width: 390, height: 844 });
    await R.assertNoWrappedScores(page, '390 px');

    await page.getByRole('button', { name: 'All results', exact: true }).click();
    await L.waitForScreen(page, 'All results');
    b.assertLoopbackOnly(context);
  } catch (e) {
    await b.screenshot(context.pages()[0], 'FAILED-result-full-360').catch(() => {});
    throw e;
  } finally {
    await context.close().catch(() => {});
  }
});
