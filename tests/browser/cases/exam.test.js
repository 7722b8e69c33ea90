'use strict';
// Sitting exams on the learner page: a whole exam on a phone, a reload in
// the middle, formulas, pictures and hostile text, and pictures holding
// script opened as pages. One seeded centre for the file; each test has a
// learner of its own.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { seededCentreForFile } = require('../lib/suite');
const { PACKS, QUESTIONS, RIGHT, HOSTILE_TEXT, BOLD_OPTION } = require('../lib/fixtures');

const LEARNERS = [
  { fullName: 'Ada Obi', username: 'ada' },
  { fullName: 'Bola Ade', username: 'bola' },
  { fullName: 'Chidi Eze', username: 'chidi' },
  { fullName: 'Dayo Bello', username: 'dayo' },
];

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: LEARNERS }, (c, br) => {
  centre = c;
  browser = br;
});

function withContext(t, profile, fn) {
  return b.withContexts(browser, [profile], { name: t.name.split(' ').slice(0, 4).join('-'), allow: [centre.driver.origin] }, fn);
}

async function bodyText(page) {
  return page.locator('body').innerText();
}

test('a whole exam on a phone, from sign-in to sign-out', { timeout: 90000 }, async (t) => {
  await withContext(t, 'phone', async (context) => {
    const page = await context.newPage();
    await page.goto(`${centre.driver.origin}/`);
    // No token: the sign-in screen, named after the centre.
    await L.waitForScreen(page, centre.name);
    await L.fillSignIn(page, 'ada', centre.pins.ada);
    await L.waitForScreen(page, 'Hello, Ada Obi');
    assert.match(await bodyText(page), /Seat 1\b/);

    const id = await L.startExam(page, { exam: 'waec', subjects: ['Biology'], withTheory: true });
    let at = await L.position(page);
    assert.equal(at.n, 1);
    assert.equal(at.total, 3);

    // Question 1 answered right with its letter key; the palette marks it.
    const firstKey = at.key;
    assert.ok(['cell', 'leaf'].includes(firstKey), firstKey);
    const firstLetter = await L.answerRight(page, firstKey, { byKey: true });
    assert.equal(await L.option(page, firstLetter).isChecked(), true);
    await page.getByRole('button', { name: 'Question 1, answered', exact: true }).waitFor();

    // Question 2 left unanswered; question 3 is the theory question.
    at = await L.next(page);
    const skippedKey = at.key;
    at = await L.next(page);
    assert.equal(at.key, 'theory');
    await L.typeTheory(page, 'It takes in light, water and carbon dioxide, and makes sugar in its leaves.');
    await L.waitForSaved(page);
    await page.getByRole('button', { name: 'Question 3, answered', exact: true }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Question 3, answered' }).getAttribute('aria-current'), 'true');
    await b.checkScreen(page, 'exam-theory');

    // Back to the unanswered one through the palette.
    await L.paletteButton(page, 2).click();
    await L.eventually('question 2 shown', async () => (await L.position(page)).n === 2);
    assert.equal(await page.getByRole('button', { name: 'Question 2', exact: true }).getAttribute('aria-current'), 'true');

    // Submit asks first, naming the unanswered count.
    await page.getByRole('button', { name: 'Submit', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /You have 1 unanswered question/);
    await dialog.getByRole('button', { name: 'Submit now', exact: true }).click();
    await L.waitForScreen(page, 'Your result');

    // The review: scores, theory pending, corrections by status.
    const stored = await api(centre, 'GET', `/api/results/${id}`, { token: await L.pageToken(page) });
    assert.equal(stored.status, 200, stored.text);
    const result = stored.json.result;
    assert.deepEqual([result.correct, result.unanswered, result.theoryPending], [1, 1, 1]);
    const scores = page.getByRole('table', { name: 'Scores' });
    const totalRow = scores.getByRole('row').filter({ hasText: 'Total' });
    const totalText = await totalRow.innerText();
    assert.ok(totalText.includes(String(result.total)) && totalText.includes(String(result.outOf)), totalText);
    assert.match(await scores.getByRole('row').filter({ hasText: 'Biology' }).innerText(), /1\s*\/\s*2/);
    assert.match(await bodyText(page), /1 theory answer\S* waiting for marks/);

    // The corrections come folded by subject.
    await page.locator('details.vx-group > summary').filter({ hasText: 'Biology' }).click();
    const show = page.getByLabel('Show', { exact: true });
    await show.selectOption({ label: 'Unanswered' });
    await L.eventually('only the unanswered question', async () => {
      const text = await bodyText(page);
      return text.includes(L.MARKS[skippedKey]) && !text.includes(L.MARKS[firstKey]) && !text.includes(L.MARKS.theory);
    });
    await show.selectOption({ label: 'Correct' });
    await L.eventually('only the right answer', async () => {
      const text = await bodyText(page);
      return text.includes(L.MARKS[firstKey]) && !text.includes(L.MARKS[skippedKey]);
    });
    const review = await bodyText(page);
    assert.match(review, /Your answer/);
    assert.match(review, /Correct answer/);
    await show.selectOption({ label: 'All' });
    await b.screenshot(page, 'result');

    // Home, all results, the review again, then sign out.
    await page.getByRole('button', { name: 'Back home', exact: true }).click();
    await L.waitForScreen(page, 'Hello, Ada Obi');
    await page.getByRole('button', { name: 'All results', exact: true }).click();
    await L.waitForScreen(page, 'All results');
    const link = page.getByRole('link', { name: `WAEC Biology — ${result.total}/${result.outOf}` });
    await link.click();
    await L.waitForScreen(page, 'Your result');
    assert.equal(new URL(page.url()).pathname, `/results/${id}`);
    await page.getByRole('button', { name: 'Back home', exact: true }).click();
    await L.waitForScreen(page, 'Hello, Ada Obi');
    await page.getByRole('button', { name: 'Sign out', exact: true }).click();
    await L.waitForScreen(page, centre.name);
    assert.equal(await L.pageToken(page), null);
  });
});

test('a reload in the middle of an exam restores it, and every acknowledged answer is stored', { timeout: 60000 }, async (t) => {
  await withContext(t, 'phone', async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'bola', 'Bola Ade');
    const id = await L.startExam(page, { exam: 'waec', subjects: ['Biology'], withTheory: true });

    const first = await L.position(page);
    const firstLetter = await L.answerRight(page, first.key);
    const second = await L.next(page);
    await L.answer(page, 'A');
    await L.next(page);
    const typed = 'Chlorophyll in the leaves takes in light;\nthe plant makes glucose.';
    await L.typeTheory(page, typed);
    // Back to question 2: the move is stored before the reload.
    const moved = page.waitForResponse((r) => /\/goto$/.test(r.url()) && r.status() === 200);
    await L.paletteButton(page, 2).click();
    await moved;
    await L.waitForSaved(page);

    await page.reload();
    await L.waitForScreen(page, 'WAEC practice');
    const back = await L.position(page);
    assert.deepEqual([back.n, back.key], [2, second.key]);
    assert.equal(await L.option(page, 'A').isChecked(), true);
    await L.paletteButton(page, 1).click();
    await L.eventually('question 1 shown', async () => (await L.position(page)).n === 1);
    assert.equal(await L.option(page, firstLetter).isChecked(), true);
    await L.paletteButton(page, 3).click();
    await L.eventually('the theory answer restored', async () => (await page.getByLabel('Your answer').inputValue()) === typed);

    const view = await api(centre, 'GET', `/api/sessions/${id}`, { token: await L.pageToken(page) });
    assert.equal(view.status, 200, view.text);
    const [q1, q2, q3] = view.json.questions.map((q) => q.id);
    assert.deepEqual(view.json.answers, { [q1]: firstLetter.charCodeAt(0) - 65, [q2]: 0 });
    assert.deepEqual(view.json.typed, { [q3]: typed });
    assert.equal(view.json.status, 'in_progress');
  });
});

test('formulas, pictures and hostile text show as text and run nothing', { timeout: 90000 }, async (t) => {
  await withContext(t, 'desktop', async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'chidi', 'Chidi Eze');
    await L.startExam(page, { exam: 'jamb', subjects: ['Mathematics', 'Physics', 'Civic Education'] });
    const seen = new Set();
    let at = await L.position(page);
    assert.equal(at.total, 7);
    for (;;) {
      seen.add(at.key);
      const body = await bodyText(page);
      if (at.key === 'square') {
        await page.locator('.katex').first().waitFor();
        assert.ok(!body.includes('\\(') && !body.includes('x^2'), 'the inline formula is typeset');
      } else if (at.key === 'half') {
        await page.locator('.katex-display').first().waitFor();
        assert.ok(!body.includes('$$') && !body.includes('\\frac'), 'the display formula is typeset');
      } else if (at.key === 'money') {
        assert.ok(body.includes('A pen costs $5 and a ruler costs 3 naira.'), 'a lone $ stays text');
      } else if (at.key === 'ray') {
        const img = page.getByRole('img', { name: `Picture for question ${at.n}`, exact: true });
        await img.waitFor();
        assert.match(await img.getAttribute('src'), /^\/assets\//);
        await L.eventually('the picture decoded', () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
        await b.checkScreen(page, 'exam-picture');
      } else if (at.key === 'hostile') {
        await page.getByText(HOSTILE_TEXT, { exact: true }).first().waitFor();
        await L.options(page).getByRole('radio', { name: `A. ${BOLD_OPTION}`, exact: true }).waitFor();
        await L.options(page).getByRole('radio', { name: 'C. <script>window.__pwned=2</script>', exact: true }).waitFor();
        assert.equal(await page.locator('img[src="x"], b:text("bold"), main script').count(), 0);
        await L.answerRight(page, 'hostile');
        await b.checkScreen(page, 'exam-hostile-text');
      }
      if (at.n === at.total) break;
      at = await L.next(page);
    }
    assert.equal(seen.size, 7);

    await page.getByRole('button', { name: 'Submit', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Submit now', exact: true }).click();
    await L.waitForScreen(page, 'Your result');
    await page.locator('details.vx-group > summary').filter({ hasText: 'Civic Education' }).click();
    await page.getByText(HOSTILE_TEXT, { exact: true }).first().waitFor();
    await page.getByText('<i>not italic</i>').first().waitFor();
    assert.equal(await page.locator('img[src="x"], i:text("not italic")').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

// A picture comes from outside (a pack's picture address) and is served from
// the origin whose storage holds the learner's sign-in. One holding script,
// opened as a page of its own, runs nothing: an SVG is a sandboxed document,
// anything that is not an image only a download.
test('pictures holding script, opened as pages, run nothing and read no sign-in', { timeout: 60000 }, async (t) => {
  const pictures = path.join(centre.dir, 'data', 'pictures');
  const script =
    "document.documentElement.setAttribute('data-ran', '1');" +
    "fetch('/api/health?stolen=' + encodeURIComponent(JSON.stringify(localStorage)));" +
    "localStorage.setItem('stolen', '1');";
  fs.writeFileSync(
    path.join(pictures, 'drawn.svg'),
    `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#246"/><script>${script}</script></svg>`,
  );
  fs.writeFileSync(path.join(pictures, 'drawn.html'), `<!doctype html><html><body><p>picture</p><script>${script}</script></body></html>`);

  await withContext(t, 'phone', async (context) => {
    const stolen = [];
    context.on('request', (r) => {
      if (r.url().includes('stolen')) stolen.push(r.url());
    });
    const page = await context.newPage();
    await L.signIn(page, centre, 'dayo', 'Dayo Bello');
    const signedIn = await page.evaluate(() => JSON.stringify(localStorage));

    const svg = await page.goto(`${centre.driver.origin}/assets/drawn.svg`);
    assert.equal(svg.status(), 200);
    assert.equal(svg.headers()['content-type'], 'image/svg+xml');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-ran')), null, 'the SVG ran its script');
    assert.equal(await page.evaluate(() => self.origin), 'null', 'the SVG is a document of no origin');

    const other = await context.newPage();
    const [download, opened] = await Promise.all([
      other.waitForEvent('download', { timeout: 10000 }),
      other.goto(`${centre.driver.origin}/assets/drawn.html`).then(() => 'shown as a page', (e) => String(e)),
    ]);
    assert.match(opened, /Download is starting/);
    assert.equal(download.suggestedFilename(), 'drawn.html');
    await download.cancel().catch(() => {});
    assert.equal(other.url(), 'about:blank');

    await page.goto(`${centre.driver.origin}/`);
    await L.waitForScreen(page, 'Hello, Dayo Bello');
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage)), signedIn, 'storage as the learner page left it');
    assert.deepEqual(stolen, [], 'a picture sent the sign-in away');
  });
});
