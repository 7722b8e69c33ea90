'use strict';
// Results in the desktop window at full size (a 180-question JAMB): Home
// before any pack is downloaded; the personal result with its actions above
// the folded corrections at 1280×820 and 1024×680; Print gives a one-page
// result sheet (checked in the PDF chromium prints), the corrections only
// when asked for; Save as text writes formulas as they read and pictures as
// "[picture]"; the password dialog after an ended session. Then a centre's
// view of a learner's full result: headed with the learner's name, with
// Print and Save as well.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/review');
const { api, seedCentre, stopCentre } = require('../lib/centre');
const { PACKS } = require('../lib/fixtures');
const { fullJambPacks, sitOnCentre, sitOnDesktop } = require('../lib/full_exam');
const { Adapter } = require('./adapter');
const S = require('./steps');

const ADA = { userName: 'ada', password: 'ada-pw-1', firstName: 'Ada', lastName: 'Obi', email: 'ada@example.invalid', id: 'stu-ada' };
const PICTURE = PACKS.find((p) => p.packId === 'jamb:Physics').items[0].picture;

// Questions set by hand in the Mathematics pack, and how each reads in the
// saved text: formulas as they read, one with no plain reading marked as a
// formula, and a picture.
const FORMULAS = [
  { question: 'What is \\(x^2\\) when x = 3?', reads: 'What is x² when x = 3?' },
  { question: 'Which decimal is $$\\frac{1}{2}$$ written another way?', reads: 'Which decimal is 1/2 written another way?' },
  { question: 'Simplify \\(\\sqrt{x+1} \\times 10^{-3}\\).', reads: 'Simplify √(x+1) × 10⁻³.' },
  { question: 'One angle of \\(\\triangle ABC\\) is \\(30^\\circ\\).', reads: 'One angle of △ABC is 30°.' },
  { question: 'Water is \\[H_2O\\] in short.', reads: 'Water is H₂O in short.' },
  { question: 'Find \\(\\int_0^1 x\\,dx\\).', reads: 'Find [formula: \\int_0^1 x\\,dx].' },
];
const ITEMS = [
  ...FORMULAS.map((f) => ({ question: f.question, options: ['\\(x^3\\)', '6', '3', '9'], answer: 'A', explanation: 'As \\(a^2\\) says.', examYear: '2023' })),
  { question: 'The picture shows a ray of light. What does it meet?', options: ['A mirror', 'A prism', 'A lens', 'Nothing'], answer: 'A', explanation: 'It is reflected.', examYear: '2023', picture: PICTURE },
];

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [ADA], catalogue: fullJambPacks({ Mathematics: ITEMS }) },
    basePort: 19400,
    prepare: async (e) => {
      await e.driver.ok('set_api_endpoint', { endpoint: e.cloud.endpoint });
      await e.driver.ok('personal_sign_in', { username: ADA.userName, password: ADA.password });
    },
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

async function printedPages(page) {
  return S.pdfPages(await page.pdf({ format: 'A4', printBackground: true, timeout: 60000 }));
}

// The facts the result sheet shows, as {label: value}.
async function facts(page) {
  return page.evaluate(() => {
    const out = {};
    for (const row of document.querySelectorAll('dl.vx-facts > div')) {
      out[row.querySelector('dt').textContent] = row.querySelector('dd').textContent;
    }
    return out;
  });
}

test('personal: home before a pack, a full JAMB result, its one-page sheet, its text, a renewed session', { timeout: 180000 }, async () => {
  await b.withContexts(browser, ['desktop-ui'], { name: 'result', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/home');
    await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
    const main = page.getByRole('main');
    await main.getByText('Download a pack to start practising', { exact: true }).waitFor();
    await b.checkScreen(page, 'home-no-pack');
    await main.getByRole('link', { name: 'Packs', exact: true }).click();
    await S.waitForScreen(page, 'Packs');

    for (const p of fullJambPacks()) await env.driver.ok('download_pack', { packId: p.packId });
    const listed = env.adapter.callsOf('list_packs').length;
    await S.go(page, 'Home', `Hello, ${ADA.firstName}`);
    await S.calledTimes(env, 'list_packs', listed + 1);
    await page.getByText(/^Last check-in: /).first().waitFor();
    assert.equal(await main.getByText('Download a pack to start practising').count(), 0);

    const id = await sitOnDesktop(env.driver);
    await page.evaluate((hash) => {
      location.hash = hash;
    }, `#/result/${encodeURIComponent(id)}`);
    await S.waitForScreen(page, 'Your result');
    await page.getByRole('table', { name: 'Scores' }).waitFor();
    await R.assertActionsAboveCorrections(page, ['Print', 'Save as text', 'All results']);
    await R.assertNoWrappedScores(page, 'window');
    assert.equal((await R.assertOneSubjectOrder(page, 'JAMB'))[0], 'English Language');
    const shown = await facts(page);
    assert.deepEqual(Object.keys(shown), ['Name', 'Username', 'Date', 'Time used']);
    assert.equal(shown.Name, `${ADA.firstName} ${ADA.lastName}`);
    assert.equal(shown.Username, ADA.userName);
    assert.match(shown['Time used'], /^(under 1 min|\d+ min) of 2 h 00 min$/);
    await b.checkScreen(page, 'result-full');

    await page.setViewportSize({ width: 1024, height: 680 });
    await R.assertActionsAboveCorrections(page, ['Print', 'Save as text', 'All results']);
    await R.assertNoWrappedScores(page, '1024 px');
    await b.screenshot(page, 'result-full-1024');

    // Print: the result sheet alone, on one page.
    await S.button(page, 'Print').click();
    await L.eventually('the print request', () => env.adapter.printed === 1);
    assert.equal(await printedPages(page), 1, 'the printed result sheet');
    await page.emulateMedia({ media: 'print' });
    await b.screenshot(page, 'result-print-sheet');
    await page.emulateMedia({ media: 'screen' });

    // With the corrections asked for: every one of them, every subject unfolded.
    await page.getByLabel('Print the corrections too', { exact: true }).check();
    await S.button(page, 'Print').click();
    await L.eventually('the second print request', () => env.adapter.printed === 2);
    assert.equal(await page.locator('details.vx-group[open]').count(), 4);
    assert.equal(await page.locator('.vx-correction').count(), 180);
    const pages = await printedPages(page);
    assert.ok(pages >= 10, `the result with its corrections printed on ${pages} page(s)`);

    // Save as text: formulas as they read, a picture as "[picture]".
    await S.button(page, 'Save as text').click();
    await L.eventually('the saved text', () => env.adapter.saved.length === 1);
    const { suggestedName, contents } = env.adapter.saved[0];
    assert.match(suggestedName, /^vellix-jamb-result-\d{4}-\d{2}-\d{2}\.txt$/);
    for (const f of FORMULAS) assert.ok(contents.includes(`   ${f.reads}\n`), `the saved text reads "${f.reads}"`);
    assert.match(contents, /^ {3}A\. x³ {2}<- (your answer, )?correct answer$/m);
    assert.match(contents, /Explanation: As a² says\./);
    assert.match(contents, /^ {3}\[picture\]$/m);
    assert.doesNotMatch(contents, /127\.0\.0\.1|\/assets\/|\\\(|\\\[|\$\$/);
    assert.match(contents, /^Subjects: English Language, Mathematics, Physics, Chemistry$/m);
    assert.match(contents, new RegExp(`^Name: ${ADA.firstName} ${ADA.lastName}$`, 'm'));
    assert.match(contents, /^Time used: /m);

    // The cloud ends the session: the password dialog says the sign-in is
    // renewed, and names only what the check-in changed.
    await S.cloudSet(env.cloud, { expireTokens: true });
    await S.go(page, 'Sync');
    await S.button(page, 'Check in now').click();
    const ask = page.getByRole('dialog');
    await ask.getByText('Your session with Vellix has ended. Enter your password to continue.').waitFor();
    await S.field(ask, 'Password').fill(ADA.password);
    await S.button(ask, 'Continue').click();
    await S.button(ask, 'Close').waitFor();
    const said = (await ask.getByRole('status').innerText()).trim();
    assert.match(said, /^You are signed in again\./);
    assert.doesNotMatch(said, /\b0 (result|exam|seat|pack)/);
    await b.checkScreen(page, 'password-dialog-renewed');
    await S.button(ask, 'Close').click();
    await ask.waitFor({ state: 'hidden' });
  });
});

test("a centre's view of a learner's full JAMB result: the learner's name, Print and Save", { timeout: 180000 }, async () => {
  const learner = { fullName: 'Ngozi Eze', username: 'ngozi' };
  const centre = await seedCentre({ packs: fullJambPacks(), learners: [learner] });
  let adapter;
  try {
    const signed = await api(centre, 'POST', '/api/sign-in', {
      body: { username: learner.username, pin: centre.pins[learner.username], force: false },
    });
    assert.equal(signed.status, 200, signed.text);
    const id = await sitOnCentre(centre, signed.json.token);
    adapter = await Adapter.start(centre.driver);
    const allow = [adapter.origin, centre.driver.origin];
    await b.withContexts(browser, ['desktop-ui'], { name: 'centre-result', allow }, async (context) => {
      const page = await S.openApp(context, { adapter }, `#/centre/result/${encodeURIComponent(id)}`);
      await S.waitForScreen(page, learner.fullName);
      await page.getByRole('table', { name: 'Scores' }).waitFor();
      assert.equal(await L.h1(page, 'Your result').count(), 0);
      await R.assertActionsAboveCorrections(page, ['Print', 'Save as text', 'Back to results']);
      await R.assertOneSubjectOrder(page, 'JAMB');
      const shown = await facts(page);
      assert.equal(shown.Centre, centre.name);
      assert.equal(shown.Username, learner.username);
      await b.checkScreen(page, 'centre-result-full');

      await S.button(page, 'Print').click();
      await L.eventually('the print request', () => adapter.printed === 1);
      assert.equal(await printedPages(page), 1, 'the printed result sheet');

      await S.button(page, 'Save as text').click();
      await L.eventually('the saved text', () => adapter.saved.length === 1);
      const { suggestedName, contents } = adapter.saved[0];
      assert.match(suggestedName, /^vellix-jamb-result-ngozi-\d{4}-\d{2}-\d{2}\.txt$/);
      assert.match(contents, /^Name: Ngozi Eze$/m);
      assert.match(contents, /^Username: ngozi$/m);
      assert.match(contents, new RegExp(`^Centre: ${centre.name}$`, 'm'));

      await S.button(page, 'Back to results').click();
      await S.waitForScreen(page, 'Results');
    });
  } finally {
    await adapter?.close().catch(() => {});
    await stopCentre(centre);
  }
});
