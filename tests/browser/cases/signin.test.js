'use strict';
// Sign-in and its endings: a takeover from another device, the PIN lock
// with a wrong browser clock, the centre ending a learner, and the limits
// one device meets (exams started in a minute, wrong PINs over all seats;
// last, since the second holds this machine's address back for minutes).
// Heartbeat waits move the page's clock instead of waiting.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { api } = require('../lib/centre');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { seededCentreForFile } = require('../lib/suite');
const { PACKS } = require('../lib/fixtures');

const LEARNERS = [
  { fullName: 'Femi Ade', username: 'femi' },
  { fullName: 'Gbenga Musa', username: 'gbenga' },
  { fullName: 'Hauwa Sani', username: 'hauwa' },
  { fullName: 'Ikenna Obi', username: 'ikenna' },
  { fullName: 'Jumoke Bello', username: 'jumoke' },
  { fullName: 'Kemi Lawal', username: 'kemi' },
];
const SIGNED_OUT = 'Your sign-in has ended. Sign in again.';
const EXAM_ENDED = 'The centre ended your exam. It was marked as it stood; sign in to see your result.';

let centre;
let browser;

seededCentreForFile({ packs: PACKS, learners: LEARNERS }, (c, br) => {
  centre = c;
  browser = br;
});

// The pages may ask the centre alone.
function withContexts(profiles, name, fn) {
  return b.withContexts(browser, profiles, { name, allow: () => [centre.driver.origin] }, fn);
}

async function fieldsDisabled(page) {
  return (
    (await page.getByLabel('Username', { exact: true }).isDisabled()) &&
    (await page.getByLabel('PIN', { exact: true }).isDisabled()) &&
    (await page.getByRole('button', { name: 'Sign in', exact: true }).isDisabled())
  );
}

test('a sign-in on another device takes over after "Use this device instead"', { timeout: 60000 }, async () => {
  // The phone has an Android user agent, the desktop one with none of the
  // words a device kind is read from.
  await withContexts(['phone', 'desktop'], 'takeover', async (phone, desktop) => {
    const first = await phone.newPage();
    await first.clock.install();
    await L.signIn(first, centre, 'femi', 'Femi Ade');
    await L.startExam(first, { exam: 'jamb', subjects: ['Physics'] });

    const second = await desktop.newPage();
    await second.goto(`${centre.driver.origin}/signin`);
    await L.waitForScreen(second, centre.name);
    await L.fillSignIn(second, 'femi', centre.pins.femi);
    const text = await L.waitForAlert(second, 'Femi Ade is already practising on another computer.');
    assert.match(text, /Signed in on Android phone at 127\.0\.0\.1 since .+\./);
    await b.checkScreen(second, 'signin-active-elsewhere');
    await second.getByRole('button', { name: 'Use this device instead', exact: true }).click();
    await L.waitForScreen(second, 'Hello, Femi Ade');
    await second.getByRole('button', { name: 'Resume your exam', exact: true }).waitFor();

    // The first device learns it at its next request: the heartbeat.
    await first.clock.fastForward('00:25');
    await L.waitForScreen(first, centre.name);
    await L.waitForAlert(first, SIGNED_OUT);
    assert.equal(await L.pageToken(first), null);
    await b.checkScreen(first, 'signin-ended');

    // Signing in there again meets the other device: a computer, by its
    // user agent.
    await L.fillSignIn(first, 'femi', centre.pins.femi);
    const back = await L.waitForAlert(first, 'Femi Ade is already practising on another computer.');
    assert.match(back, /Signed in on Computer at 127\.0\.0\.1 since .+\./);
    assert.doesNotMatch(back, /Android/);
  });
});

test('five wrong PINs lock the form with a countdown by the centre clock, two hours off the browser clock', { timeout: 60000 }, async () => {
  await withContexts(['phone'], 'pin-lock', async (context) => {
    const page = await context.newPage();
    await page.clock.install({ time: Date.now() + 2 * 3600 * 1000 });
    let signIns = 0;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/sign-in') signIns++;
    });
    await page.goto(`${centre.driver.origin}/signin`);
    await L.waitForScreen(page, centre.name);
    const wrong = centre.pins.gbenga === '0000' ? '1111' : '0000';
    for (let left = 4; left >= 1; left--) {
      await L.fillSignIn(page, 'gbenga', wrong);
      await L.waitForAlert(page, `Wrong PIN. ${left} ${left === 1 ? 'try' : 'tries'} left.`);
    }
    await L.fillSignIn(page, 'gbenga', wrong);
    await L.waitForAlert(page, 'Too many wrong PINs. Try again in 5 minutes.');
    await L.eventually('the form disabled', () => fieldsDisabled(page));
    const line = await L.eventually('the countdown', async () => (await page.locator('body').innerText()).match(/You can try again in (\d+):(\d\d)\./));
    const seconds = Number(line[1]) * 60 + Number(line[2]);
    // Five minutes by the centre clock (give or take the clock sync and rounding).
    assert.ok(seconds > 240 && seconds <= 302, `countdown ${line[0]}`);
    await b.checkScreen(page, 'signin-locked');

    // The page's clock past lockedUntil: the form opens by itself.
    const asked = signIns;
    await page.clock.fastForward('05:10');
    await L.eventually('the form enabled', async () => !(await page.getByLabel('PIN', { exact: true }).isDisabled()));
    assert.equal(signIns, asked, 'the form opened without asking the centre');

    // The centre's lock still holds: even the right PIN is refused.
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sign-in');
    await L.fillSignIn(page, 'gbenga', centre.pins.gbenga);
    assert.equal((await refused).status(), 423);
    await L.waitForAlert(page, 'Too many wrong PINs. Try again in a few minutes.');
    await L.eventually('the form disabled again', () => fieldsDisabled(page));
  });
});

test('the centre ending a learner signs the page out', { timeout: 60000 }, async () => {
  await withContexts(['desktop'], 'end-learner', async (context) => {
    const page = await context.newPage();
    await page.clock.install();
    await L.signIn(page, centre, 'hauwa', 'Hauwa Sani');
    const id = await L.startExam(page, { exam: 'jamb', subjects: ['Mathematics'] });
    const token = await L.pageToken(page);

    assert.deepEqual(await centre.driver.command('end_learner', { seatId: centre.seats.hauwa }), { ok: 1 });
    await page.clock.fastForward('00:25');
    await L.waitForScreen(page, centre.name);
    const refused = await api(centre, 'GET', '/api/me', { token });
    assert.equal(refused.status, 401);
    assert.equal(refused.json.code, 'SIGNED_OUT');
    assert.equal(refused.json.error, EXAM_ENDED);
    await L.waitForAlert(page, EXAM_ENDED);

    // Its exam was submitted for it.
    const again = await context.newPage();
    await L.signIn(again, centre, 'hauwa', 'Hauwa Sani');
    const view = await api(centre, 'GET', `/api/results/${id}`, { token: await L.pageToken(again) });
    assert.equal(view.status, 200, view.text);
    assert.notEqual(view.json.status, 'in_progress');
  });
});

test('a seventh exam started within a minute is refused, and the start form says so', { timeout: 60000 }, async () => {
  await withContexts(['phone'], 'too-many-starts', async (context) => {
    const page = await context.newPage();
    await L.signIn(page, centre, 'ikenna', 'Ikenna Obi');
    const token = await L.pageToken(page);
    let last;
    for (let i = 0; i < 6; i++) {
      const r = await api(centre, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Physics'], year: null } });
      assert.equal(r.status, 200, r.text);
      last = r.json.id;
    }
    await page.reload();
    await L.waitForScreen(page, 'Hello, Ikenna Obi');
    await page.getByRole('button', { name: 'Start an exam', exact: true }).click();
    await L.waitForScreen(page, 'Start an exam');
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    await page.getByRole('checkbox', { name: 'Physics', exact: true }).check();
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sessions' && r.request().method() === 'POST');
    await page.getByRole('button', { name: 'Start exam', exact: true }).click();
    // The sixth runs: the start asks before ending it.
    await page.getByRole('dialog', { name: 'End your running exam?' }).getByRole('button', { name: 'Start new exam', exact: true }).click();
    assert.equal((await reply).status(), 429);
    await L.waitForAlert(page, 'Too many exams started. Wait a minute, then try again.');
    await L.waitForScreen(page, 'Start an exam');
    await b.checkScreen(page, 'start-too-many');
    // The running exam is the sixth, still running.
    const running = await api(centre, 'GET', '/api/session', { token });
    assert.equal(running.json && running.json.id, last);
    assert.equal(running.json.status, 'in_progress');
  });
});

test('a device past its wrong PINs over all seats is told to wait, its PIN unchecked', { timeout: 60000 }, async () => {
  // Wrong PINs from this machine (the gbenga lock of an earlier test may
  // have counted five already), at most four a seat so that no seat locks.
  const seats = ['femi', 'hauwa', 'ikenna', 'jumoke', 'kemi'];
  let refused = null;
  for (let i = 0; i < 20 && !refused; i++) {
    const username = seats[i % seats.length];
    const wrong = centre.pins[username] === '0000' ? '1111' : '0000';
    const r = await api(centre, 'POST', '/api/sign-in', { body: { username, pin: wrong } });
    if (r.status === 429) refused = r;
    else assert.equal(r.status, 401, r.text);
  }
  assert.ok(refused, 'no refusal after twenty wrong PINs');
  assert.equal(refused.json.code, 'TOO_MANY_TRIES');
  assert.equal(refused.json.error, 'Too many wrong PINs from this device. Wait a few minutes.');

  await withContexts(['phone'], 'too-many-tries', async (context) => {
    const page = await context.newPage();
    await page.goto(`${centre.driver.origin}/signin`);
    await L.waitForScreen(page, centre.name);
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sign-in');
    await L.fillSignIn(page, 'kemi', centre.pins.kemi);
    assert.equal((await reply).status(), 429);
    await L.waitForAlert(page, 'Too many wrong PINs from this device. Wait a few minutes.');
    assert.equal(await L.pageToken(page), null);
    await b.checkScreen(page, 'signin-too-many-tries');
  });
});
