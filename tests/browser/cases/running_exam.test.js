'use strict';
// A running exam is never ended by accident, on a 360×740 phone: Back from
// the exam lands on Home (which leads with "Resume your exam"), the start
// screen leads with the running exam, and starting another asks first in a
// box naming what ends, "Keep my exam" first and focused, which changes
// nothing at the centre (a start with no subject is refused without asking),
// then leads back to it: the focus on "Resume your
// exam", brought on screen (also on a 360×640 phone). An exam that opens
// while its screen's script is still on its way and the network drops
// shows its title, that it has started and its time left counting down,
// then the exam itself, with its answers, once the network is back.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const R = require('../lib/runner');
const { seededCentreForFile } = require('../lib/suite');
const { PACKS } = require('../lib/fixtures');

const PHONE = 'phone-360x740';
// In the catalogue's order, the order a start sends them in.
const SUBJECTS = ['Civic Education', 'Mathematics', 'Physics'];
const OFFLINE = "Can't reach the centre computer. Trying again…";
const LEARNERS = {
  back: { fullName: 'Kemi Okafor', username: 'kemi' },
  opening: { fullName: 'Tunde Bello', username: 'tunde' },
  'kept-phone-360': { fullName: 'Amaka Obi', username: 'amaka' },
  'kept-phone-360x740': { fullName: 'Femi Ade', username: 'femi' },
};

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: Object.values(LEARNERS) }, (c, br) => {
  centre = c;
  browser = br;
}, { timeout: 90000 });

function onPhone(name, fn, profile = PHONE) {
  return b.withContexts(browser, [profile], { name, allow: [centre.driver.origin] }, fn);
}

// The learner's running exam as the centre holds it (null when none).
async function running(page) {
  const r = await api(centre, 'GET', '/api/session', { token: await L.pageToken(page) });
  assert.equal(r.status, 200, r.text);
  return r.json;
}

// Answers the question shown and the next, from question 1.
async function answerTwo(page) {
  await L.answer(page, 'A');
  await L.next(page);
  await L.answer(page, 'B');
  await R.bar(page).getByText('2 answered', { exact: true }).waitFor();
}

test('Back from the exam lands on Home; the start screen leads with the running exam and a new start asks first (phone)', { timeout: 120000 }, async () => {
  await onPhone('running-exam', async (context) => {
    const page = await context.newPage();
    const { username, fullName } = LEARNERS.back;
    await L.signIn(page, centre, username, fullName);
    const id = await L.startExam(page, { exam: 'jamb', subjects: SUBJECTS });
    await answerTwo(page);

    // The phone's Back: Home, with the way back into the exam first.
    await page.goBack();
    await L.waitForScreen(page, `Hello, ${fullName}`);
    assert.equal(new URL(page.url()).pathname, '/');
    const resumeHome = page.getByRole('button', { name: 'Resume your exam', exact: true });
    assert.equal(await R.onScreen(resumeHome), true, 'Resume your exam on the first screen');
    await b.checkScreen(page, 'back-from-exam-home');

    // The start screen leads with the running exam, Resume first and filled.
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await L.waitForScreen(page, 'Start an exam');
    const block = page.getByRole('region', { name: 'Your running exam' });
    await block.getByText(`JAMB · ${SUBJECTS.join(', ')}`, { exact: true }).waitFor();
    assert.match(await block.innerText(), /2 of 7 answered · \d:\d\d:\d\d left/);
    const buttons = page.locator('main button');
    assert.equal(await buttons.first().innerText(), 'Resume your exam');
    const resume = page.getByRole('button', { name: 'Resume your exam', exact: true });
    assert.equal(await R.onScreen(resume), true, 'Resume your exam on the first screen');
    const filled = await R.colours(resume);
    const plain = await R.colours(page.getByRole('button', { name: 'Start exam', exact: true }));
    assert.ok(R.luminance(filled.fill) < 0.3 && R.luminance(plain.fill) > 0.8, `Resume ${JSON.stringify(filled)}, Start exam ${JSON.stringify(plain)}`);
    await page.getByText('Starting a new exam ends the one you have running.').waitFor();

    // The time allowed shows once a subject is picked.
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    const time = page.getByText(/^Time allowed:/);
    assert.equal(await time.count(), 0, 'no time allowed before a subject is picked');
    await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
    await page.getByText('Time allowed: 30 minutes.', { exact: true }).waitFor();
    await b.checkScreen(page, 'start-with-exam-running');

    // Start: the question first, naming what ends; nothing sent meanwhile.
    const starts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/sessions') starts.push(r.url());
    });
    await page.getByRole('button', { name: 'Start exam', exact: true }).click();
    const box = page.getByRole('dialog', { name: 'End your running exam?' });
    await box.waitFor();
    assert.match(
      await box.locator('p').innerText(),
      /^This ends your running JAMB exam: 2 of 7 answered, \d:\d\d:\d\d left\. Start a new exam anyway\?$/,
    );
    assert.deepEqual(await box.getByRole('button').allInnerTexts(), ['Keep my exam', 'Start new exam']);
    assert.deepEqual(await R.focused(page), { role: 'button', name: 'Keep my exam' });
    const keepLook = await R.colours(box.getByRole('button', { name: 'Keep my exam', exact: true }));
    const goLook = await R.colours(box.getByRole('button', { name: 'Start new exam', exact: true }));
    assert.ok(R.luminance(keepLook.fill) < 0.3 && R.luminance(goLook.fill) > 0.8, `Keep ${JSON.stringify(keepLook)}, Start new ${JSON.stringify(goLook)}`);
    await b.screenshot(page, 'start-ask-end-running', { fullPage: false });
    await b.assertAccessible(page, 'start-ask-end-running');

    // Keep my exam: nothing changed at the centre.
    await box.getByRole('button', { name: 'Keep my exam', exact: true }).click();
    await box.waitFor({ state: 'detached' });
    assert.deepEqual(starts, []);
    const kept = await running(page);
    assert.equal(kept.id, id);
    assert.equal(kept.status, 'in_progress');
    assert.equal(Object.keys(kept.answers).length, 2);

    // No subject picked: the refusal, and nothing asked about the running exam.
    await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).uncheck();
    await page.getByRole('button', { name: 'Start exam', exact: true }).click();
    await L.waitForAlert(page, 'Pick at least one subject.');
    assert.equal(await page.getByRole('dialog').count(), 0, 'nothing asked');
    assert.deepEqual(starts, []);
    await b.checkScreen(page, 'start-refused-before-asking');

    // The running exam goes on with its answers.
    await resume.click();
    await L.waitForScreen(page, 'JAMB practice');
    await R.bar(page).getByText('2 answered', { exact: true }).waitFor();
    assert.equal(new URL(page.url()).pathname, `/exam/${encodeURIComponent(id)}`);

    // Asked and told to go on, a new start ends it and opens the new exam.
    await page.goBack();
    await L.waitForScreen(page, `Hello, ${fullName}`);
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await L.waitForScreen(page, 'Start an exam');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
    await page.getByRole('button', { name: 'Start exam', exact: true }).click();
    await box.getByRole('button', { name: 'Start new exam', exact: true }).click();
    await L.waitForScreen(page, 'JAMB practice');
    await R.bar(page).getByText('0 answered', { exact: true }).waitFor();
    assert.notEqual((await running(page)).id, id);
    const ended = await api(centre, 'GET', `/api/sessions/${encodeURIComponent(id)}`, { token: await L.pageToken(page) });
    assert.equal(ended.json.status, 'auto_submitted');
  });
});

// "Keep my exam" leads back to the kept exam: the focus on "Resume your
// exam", on screen, however far down the form Start exam was; Esc, the
// same answer, the same.
for (const profile of ['phone-360', PHONE]) {
  test(`after Keep my exam the focus is on Resume your exam, on screen (${profile})`, { timeout: 90000 }, async () => {
    await onPhone(`kept-${profile}`, async (context) => {
      const page = await context.newPage();
      const { username, fullName } = LEARNERS[`kept-${profile}`];
      await L.signIn(page, centre, username, fullName);
      const id = await L.startExam(page, { exam: 'jamb', subjects: SUBJECTS });
      await L.answer(page, 'A');
      await page.goBack();
      await L.waitForScreen(page, `Hello, ${fullName}`);
      await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
      await L.waitForScreen(page, 'Start an exam');
      const resume = page.getByRole('button', { name: 'Resume your exam', exact: true });
      await resume.waitFor();
      await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
      for (const s of SUBJECTS) await page.getByRole('checkbox', { name: s, exact: true }).check();
      const start = page.getByRole('button', { name: 'Start exam', exact: true });
      const box = page.getByRole('dialog', { name: 'End your running exam?' });

      for (const [how, answer] of [
        ['Keep my exam', () => box.getByRole('button', { name: 'Keep my exam', exact: true }).click()],
        ['Esc', () => page.keyboard.press('Escape')],
      ]) {
        await start.click();
        await box.waitFor();
        assert.equal(await R.onScreen(resume), false, `Resume your exam off screen as Start exam is pressed (${how})`);
        await answer();
        await box.waitFor({ state: 'detached' });
        assert.deepEqual(await R.focused(page), { role: 'button', name: 'Resume your exam' }, how);
        assert.equal(await R.onScreen(resume), true, `Resume your exam on screen after ${how}`);
        if (how === 'Keep my exam') {
          await b.screenshot(page, 'start-kept-resume-focused', { fullPage: false });
          await b.assertAccessible(page, 'start-kept-resume-focused');
        }
      }
      assert.equal((await running(page)).id, id, 'the exam kept');
      await page.keyboard.press('Enter');
      await L.waitForScreen(page, 'JAMB practice');
      await R.bar(page).getByText('1 answered', { exact: true }).waitFor();
    }, profile);
  });
}

test('an exam opened as its script is held and the network drops shows its title, that it started and its time left; then the exam with its answers (phone)', { timeout: 120000 }, async () => {
  await onPhone('exam-opening', async (context) => {
    const page = await context.newPage();
    // The exam screen's scripts (fetched once signed in) are held here
    // until the network drops.
    const held = [];
    const scripts = /\/app\/(exam|result)-[^/]*\.js$/;
    const hold = (route) => held.push(route);
    await page.route(scripts, hold);
    const { username, fullName } = LEARNERS.opening;
    await L.signIn(page, centre, username, fullName);
    await L.eventually('the exam scripts asked for', () => held.length > 0, 15000);
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await L.waitForScreen(page, 'Start an exam');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    for (const s of SUBJECTS) await page.getByRole('checkbox', { name: s, exact: true }).check();
    await page.getByRole('button', { name: 'Start exam', exact: true }).click();
    await page.waitForURL(/\/exam\/[^/]+$/, { timeout: 10000 });
    const id = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());

    // The network goes: the held scripts fail, and so does everything else.
    const cut = (route) => route.abort('internetdisconnected');
    await page.route('**/*', cut);
    for (const route of held.splice(0)) await route.abort('internetdisconnected').catch(() => {});
    await L.waitForAlert(page, OFFLINE);
    await L.waitForScreen(page, 'JAMB practice');
    await page.getByText('Your exam has started.', { exact: false }).waitFor();
    await page.getByText(SUBJECTS.join(', '), { exact: true }).waitFor();
    const timer = page.getByRole('timer', { name: 'Time left' });
    const first = await timer.innerText();
    assert.match(first, /^1:(29|30):\d\d$/);
    await L.eventually('the time left counting down', async () => (await timer.innerText()) !== first, 5000);
    assert.equal(await page.getByText('Loading…', { exact: true }).count(), 0, 'no bare Loading…');
    await b.checkScreen(page, 'exam-opening-offline');

    // Back: the exam itself, where answers are given and kept. The hold
    // goes first: a script asked for in between would be held for good.
    await page.unroute(scripts, hold);
    await page.unroute('**/*', cut);
    await R.questionHeading(page, 1).waitFor({ timeout: 20000 });
    await L.eventually('the offline banner gone', async () => (await page.getByText(OFFLINE).count()) === 0);
    await answerTwo(page);

    // From Home again, its scripts held and the network gone: the exam and
    // its time, then the exam with its two answers.
    await page.goBack();
    await L.waitForScreen(page, `Hello, ${fullName}`);
    await page.route(scripts, hold);
    await page.reload();
    await L.waitForScreen(page, `Hello, ${fullName}`);
    await L.eventually('the exam scripts asked for', () => held.length > 0, 15000);
    await page.getByRole('button', { name: 'Resume your exam', exact: true }).click();
    await page.route('**/*', cut);
    for (const route of held.splice(0)) await route.abort('internetdisconnected').catch(() => {});
    await L.waitForAlert(page, OFFLINE);
    await L.waitForScreen(page, 'JAMB practice');
    assert.match(await timer.innerText(), /^1:(29|30):\d\d$/);
    await page.unroute(scripts, hold);
    await page.unroute('**/*', cut);
    await R.bar(page).getByText('2 answered', { exact: true }).waitFor({ timeout: 20000 });
    assert.equal(Object.keys((await running(page)).answers).length, 2);
    assert.equal((await running(page)).id, id);
  });
});
