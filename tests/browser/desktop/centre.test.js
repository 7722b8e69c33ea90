'use strict';
// The desktop interface running a centre: sign-in (a wrong password said
// once, under the field; a disabled button drawn lighter than an enabled
// one) and set-up, seats given
// (a session the cloud ended meanwhile: the line under Give seats says the
// seats were not given; a slip's PIN then signs a learner in through the
// learner API), the room
// (the learner appears; End exam removes them), the results, the admin PIN
// and the lock, and Stop centre (under Settings) refused while a result
// waits and the cloud is down. The learner's name holds markup, which shows as text. A
// screenshot and axe-core on every screen.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { api } = require('../lib/centre');
const { PACKS } = require('../lib/fixtures');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const CENTRE_NAME = 'Surulere Study Hall';
const MARKUP_NAME = '<b>Ngozi</b> <img src=x onerror="window.__pwned=1"> Eze';
const USERNAME = 'ngozi';
const ADMIN_PIN = '4826';

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER], catalogue: [MATHS], newCentreSeats: 3 },
    basePort: 19300,
    prepare: (e) => e.driver.ok('set_api_endpoint', { endpoint: e.cloud.endpoint }),
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);


async function noMarkupRan(page) {
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null, 'markup in a name ran');
}

test('centre: set-up, seats, room, results, lock, and a refused stop', { timeout: 180000 }, async () => {
  await b.withContexts(browser, ['desktop-ui'], { name: 'centre', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env);
    await S.waitForScreen(page, 'Welcome to Vellix');
    await S.button(page, 'Run a CBT centre').click();
    await S.waitForScreen(page, 'Sign in to run a centre');
    await b.checkScreen(page, 'signin-centre');
    // A new account needs the internet; this computer has not reached the
    // cloud yet.
    await page.getByRole('link', { name: 'Create an account', exact: true }).click();
    await S.waitForScreen(page, 'Create a centre account');
    await page.getByText(/^Creating an account needs the internet\./).waitFor();
    assert.equal(await S.button(page, 'Create account').isDisabled(), true);
    await b.checkScreen(page, 'account-new');
    const off = await S.buttonColours(S.button(page, 'Create account'));
    await page.getByRole('link', { name: 'Sign in', exact: true }).click();
    await S.waitForScreen(page, 'Sign in to run a centre');
    // A button that cannot be pressed is lighter than one that can (the
    // same main button), and its words still read.
    const on = await S.buttonColours(S.button(page, 'Sign in'));
    assert.ok(S.luminance(off.background) > S.luminance(on.background), `disabled ${off.background}, enabled ${on.background}`);
    assert.ok(S.contrast(off.color, off.background) >= 4.5, `disabled words ${off.color} on ${off.background}`);
    // A wrong password: its sentence once, under the field, which is marked.
    await S.field(page, 'Username').fill(OWNER.userName);
    await S.field(page, 'Password').fill('not-the-password');
    await S.button(page, 'Sign in').click();
    const wrong = 'Wrong username or password. Check them, or use Forgot password.';
    await S.waitForAlertExactly(page, wrong);
    assert.equal(await page.getByText(wrong).count(), 1, 'the sentence shows once');
    assert.equal(await page.locator('.field-error').count(), 1);
    assert.equal(await S.field(page, 'Password').getAttribute('aria-invalid'), 'true');
    await b.checkScreen(page, 'signin-centre-refused');
    await S.field(page, 'Password').fill(OWNER.password);
    await S.button(page, 'Sign in').click();

    await S.waitForScreen(page, 'Set up your centre');
    await b.checkScreen(page, 'centre-setup');
    await S.field(page, 'Centre name').fill('Surulere Hall');
    await S.field(page, 'State').selectOption('Lagos');
    await S.field(page, 'Phone').fill('08012345678');
    await S.button(page, 'Set up centre').click();
    await S.waitForScreen(page, 'Surulere Hall', 30000);
    const qr = page.getByRole('img', { name: 'QR code to join', exact: true });
    await qr.waitFor();
    assert.match(await qr.getAttribute('src'), /^data:image\/svg\+xml/);
    await b.checkScreen(page, 'dashboard');

    // Edit the centre (sent with Enter): the page redraws from the reply.
    await S.button(page, 'Edit centre').click();
    await S.waitForScreen(page, 'Edit centre');
    await b.checkScreen(page, 'centre-edit');
    await S.field(page, 'Centre name').fill(CENTRE_NAME);
    await page.keyboard.press('Enter');
    await S.waitForScreen(page, CENTRE_NAME, 15000);
    assert.equal(env.adapter.callsOf('centre_update').length, 1);

    // The centre's learners need a pack: the centre has its own Packs page.
    await S.go(page, 'Packs');
    const mathsRow = page.getByRole('row').filter({ hasText: 'Mathematics' });
    await S.button(mathsRow, 'Download').click();
    await S.button(mathsRow, 'Remove').waitFor({ timeout: 15000 });
    await S.calledTimes(env, 'download_pack', 1);
    await b.checkScreen(page, 'packs-centre');

    // Seats: give the first one to a learner whose name holds markup.
    await S.go(page, 'Seats');
    await page.getByRole('table').first().waitFor();
    await b.checkScreen(page, 'seats');
    await S.field(page, 'Full name').first().fill(MARKUP_NAME);
    await S.field(page, 'Username').first().fill(USERNAME);
    await S.calledTimes(env, 'username_check', 1);
    await b.checkScreen(page, 'seats-give');

    // The cloud has ended the session when the seats are given: the
    // password dialog answers (no bare code beside the form), and closing
    // it keeps what is typed. The give did not happen, and the line under
    // Give seats says so: the check-in's summary in the dialog is not its
    // outcome.
    await S.cloudSet(env.cloud, { expireTokens: true });
    await S.button(page, 'Give seats').last().click();
    const ask = page.getByRole('dialog');
    await ask.getByText('Your session with Vellix has ended. Enter your password to continue.').waitFor();
    assert.ok((await S.calledTimes(env, 'assign_seats', 1)).reply.error);
    await S.field(ask, 'Password').fill(OWNER.password);
    await S.button(ask, 'Continue').click();
    // The dialog says first that the seats were not given, above what the
    // check-in brought.
    await ask.getByText('You are signed in again.', { exact: true }).waitFor();
    const saidFirst = await ask.getByRole('status').locator('p').allInnerTexts();
    assert.deepEqual(saidFirst.slice(0, 2), ['You are signed in again.', 'The seats were not given. Press Give seats again.']);
    // What the check-in did to the seats: it checked them (none was given).
    const brought = await ask.getByRole('status').locator('li').allInnerTexts();
    assert.ok(brought.includes('3 seats checked'), JSON.stringify(brought));
    assert.equal(brought.filter((line) => /seats? updated/.test(line)).length, 0, JSON.stringify(brought));
    await b.checkScreen(page, 'seats-give-signed-in-again');
    await S.button(ask, 'Close').click();
    await ask.waitFor({ state: 'hidden' });
    assert.equal(await S.field(page, 'Full name').first().inputValue(), MARKUP_NAME);
    assert.equal(await S.field(page, 'Username').first().inputValue(), USERNAME);
    assert.equal(await page.getByText(/NEEDS_PASSWORD|UNAUTHENTICATED/).count(), 0);
    const notGiven = page.locator('form .give-refusal').getByRole('alert');
    await notGiven.waitFor();
    assert.equal((await notGiven.innerText()).trim(), 'The seats were not given. Press Give seats again.');
    assert.equal(await page.getByText(/Checked in|seats? (updated|checked)/).count(), 0, 'no check-in summary on the page');
    const giveButton = S.button(page, 'Give seats').last();
    await S.eventually('the focus back on Give seats', () => giveButton.evaluate((el) => el === document.activeElement));
    const under = await notGiven.boundingBox();
    const button = await giveButton.boundingBox();
    assert.ok(under.y > button.y && under.y - (button.y + button.height) < 40, 'right under Give seats');
    await b.checkScreen(page, 'seats-give-not-given');

    // Giving seats takes a while (the cloud holds the reply 5 s): leaving
    // meanwhile asks first, and the slips show when Seats opens again.
    await S.cloudSet(env.cloud, { faults: { desktopSeatsAssign: { delayMs: 5000 } } });
    await S.button(page, 'Give seats').last().click();
    await page.locator('button[aria-busy="true"]', { hasText: 'Give seats' }).waitFor();
    await page.getByRole('navigation').getByRole('link', { name: 'Dashboard', exact: true }).click();
    await S.confirm(page, 'Leave');
    await S.waitForScreen(page, CENTRE_NAME);
    await S.go(page, 'Seats');
    const given = await S.calledTimes(env, 'assign_seats', 2, 30000);
    await S.cloudSet(env.cloud, { faults: { desktopSeatsAssign: null } });
    assert.ok(Array.isArray(given.reply.ok), JSON.stringify(given.reply));
    const slip = given.reply.ok[0];
    assert.equal(slip.seat.owner.username, USERNAME);
    await page.getByText(slip.pin, { exact: true }).first().waitFor();
    assert.equal(env.adapter.callsOf('assign_seats').length, 2);
    await page.getByText(MARKUP_NAME, { exact: true }).first().waitFor();
    assert.equal(await page.locator('main b, main img:not([alt="QR code to join"])').count(), 0);
    await noMarkupRan(page);
    await b.checkScreen(page, 'seats-slips');

    await S.button(page, 'Save slips').click();
    await L.eventually('the saved slips', () => env.adapter.saved.length === 1);
    assert.ok(env.adapter.saved[0].contents.includes(slip.pin), 'the saved slips hold the PIN');
    await S.button(page, 'Print slips').click();
    await L.eventually('the print request', () => env.adapter.printed === 1);

    // The slip's PIN signs the learner in; an exam starts.
    const signedIn = await api(env, 'POST', '/api/sign-in', { body: { username: USERNAME, pin: slip.pin } });
    assert.equal(signedIn.status, 200, signedIn.text);
    const token = signedIn.json.token;
    assert.ok(token, signedIn.text);
    const started = await api(env, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
    assert.equal(started.status, 200, started.text);

    // Leaving the slips asks first (their PINs show only once).
    await page.getByRole('navigation').getByRole('link', { name: 'Room', exact: true }).click();
    const leave = S.dialog(page);
    await leave.waitFor();
    await b.checkScreen(page, 'seats-leave');
    await S.confirm(page, 'Leave');
    await S.waitForScreen(page, 'Room');

    // The room: the learner, by the name as typed.
    const learnerRow = page.getByRole('row').filter({ hasText: MARKUP_NAME });
    await learnerRow.waitFor({ timeout: 12000 });
    await noMarkupRan(page);
    await b.checkScreen(page, 'room');

    // From here on the cloud is down: the result of the exam ended now
    // cannot be sent.
    await env.cloud.stop();
    await S.button(learnerRow, 'End exam').click();
    await b.checkScreen(page, 'room-end');
    await S.confirm(page, 'End exam');
    await learnerRow.waitFor({ state: 'detached', timeout: 12000 });
    const refusedToken = await api(env, 'GET', '/api/me', { token });
    assert.equal(refusedToken.status, 401, refusedToken.text);

    // Results: the ended exam; open it; save the list.
    await S.go(page, 'Results');
    const resultRow = page.getByRole('row').filter({ hasText: MARKUP_NAME });
    await resultRow.first().waitFor({ timeout: 10000 });
    await b.checkScreen(page, 'centre-results');
    await S.button(page, 'Save list').click();
    await L.eventually('the saved list', () => env.adapter.saved.length === 2);
    assert.ok(env.adapter.saved[1].contents.includes(MARKUP_NAME), 'the saved list names the learner');
    await resultRow.first().getByRole('link').or(resultRow.first().getByRole('button')).first().click();
    // Headed with the learner's name (as text), not "Your result".
    await S.waitForScreen(page, MARKUP_NAME);
    await noMarkupRan(page);
    await b.checkScreen(page, 'centre-result');

    // A seat's PIN reset asks first, with the website-password choice.
    await S.go(page, 'Seats');
    const seatRow = page.getByRole('row').filter({ hasText: MARKUP_NAME });
    await S.button(seatRow, 'Reset PIN').click();
    await S.dialog(page).getByLabel('Also give a new website password', { exact: true }).waitFor();
    await b.checkScreen(page, 'seats-reset-pin');
    await page.keyboard.press('Escape');
    await S.dialog(page).waitFor({ state: 'hidden' });
    assert.equal(env.adapter.callsOf('reset_pin').length, 0);

    await S.go(page, 'Sync');
    await b.checkScreen(page, 'sync-centre');

    // The admin PIN, then lock now.
    await S.go(page, 'Settings');
    await b.checkScreen(page, 'settings-centre');
    await S.field(page, 'Admin PIN').fill(ADMIN_PIN);
    await S.button(page, 'Set PIN').click();
    await S.calledTimes(env, 'set_admin_pin', 1);
    await S.button(page, 'Lock now').click();
    await S.waitForScreen(page, 'Vellix is locked');
    await b.checkScreen(page, 'lock');
    assert.equal(await page.getByRole('navigation').count(), 0, 'no page reachable while locked');

    // A wrong PIN on the pad: still locked, the pad cleared.
    for (const digit of '1111') await S.button(page, digit).click();
    await S.button(page, 'Unlock').click();
    await S.waitForAlertExactly(page, 'Wrong PIN.');
    assert.equal(await S.field(page, 'Admin PIN').inputValue(), '');
    await S.waitForScreen(page, 'Vellix is locked');
    await b.checkScreen(page, 'lock-wrong');

    await S.field(page, 'Admin PIN').fill(ADMIN_PIN);
    await page.keyboard.press('Enter');
    await L.eventually('the lock gone', async () => (await L.h1(page, 'Vellix is locked').count()) === 0);
    assert.equal((await env.driver.ok('app_status')).locked, false);

    // Stop centre (under Settings) with the result unsent and the cloud
    // down: refused, said in plain words with the program's text under
    // Details; nothing changed.
    await S.go(page, 'Settings');
    await S.button(page, 'Stop centre').click();
    await b.checkScreen(page, 'settings-stop');
    await S.confirm(page, 'Stop centre');
    const stop = await S.calledTimes(env, 'centre_stop', 1, 60000);
    assert.ok(stop.reply.error, JSON.stringify(stop.reply));
    assert.ok(
      stop.reply.error.startsWith("1 result(s) have not been sent to Vellix yet, and sending failed: Couldn't reach Vellix: "),
      stop.reply.error,
    );
    const refusal =
      '1 result has not been sent to Vellix yet, so the centre keeps running. ' +
      'Vellix could not be reached. Check the internet connection and try again.';
    await S.eventually('the refusal in plain words', async () =>
      (await page.getByRole('alert').locator('p').first().innerText()).trim() === refusal);
    await page.getByRole('alert').locator('summary', { hasText: 'Details' }).click();
    await page.getByRole('alert').getByText(stop.reply.error, { exact: true }).waitFor();
    await S.waitForScreen(page, 'Settings');
    await b.checkScreen(page, 'settings-stop-refused');
    const after = await env.driver.ok('app_status');
    assert.equal(after.mode, 'centre');
    assert.equal(after.setupDone, true);

    // Five wrong admin PINs in a row: the next try waits, and the lock
    // screen shows the core's refusal and counts the wait down (on the
    // page's clock) with Unlock off.
    await S.go(page, 'Settings');
    await S.button(page, 'Lock now').click();
    await S.waitForScreen(page, 'Vellix is locked');
    await page.clock.install();
    const unlocks = env.adapter.callsOf('unlock_app').length;
    for (let i = 1; i <= 5; i++) {
      await S.field(page, 'Admin PIN').fill('0000');
      await S.button(page, 'Unlock').click();
      const call = await S.calledTimes(env, 'unlock_app', unlocks + i);
      assert.equal(call.reply.ok, false, JSON.stringify(call.reply));
      await L.eventually('Unlock usable again', async () => !(await S.button(page, 'Unlock').isDisabled()));
    }
    await S.field(page, 'Admin PIN').fill(ADMIN_PIN);
    await S.button(page, 'Unlock').click();
    const refused = await S.calledTimes(env, 'unlock_app', unlocks + 6);
    assert.match(refused.reply.error || '', /^Too many wrong PINs\. Try again in (9|10) s\.$/, JSON.stringify(refused.reply));
    await S.waitForAlertExactly(page, refused.reply.error);
    const line = await L.eventually('the countdown', async () => (await page.locator('.lock-wait').innerText()).match(/^You can try again in 0:(\d\d)\.$/));
    assert.ok(Number(line[1]) >= 8 && Number(line[1]) <= 10, line[0]);
    assert.equal(await S.button(page, 'Unlock').isDisabled(), true);
    await b.checkScreen(page, 'lock-wait');
    assert.equal((await env.driver.ok('app_status')).locked, true);

    // The wait over by the page's clock: Unlock is offered again.
    await page.clock.fastForward(11000);
    await L.eventually('Unlock usable after the wait', async () => !(await S.button(page, 'Unlock').isDisabled()));
    assert.equal(await page.locator('.lock-wait').isVisible(), false);
    assert.equal(env.adapter.callsOf('unlock_app').length, unlocks + 6, 'no try made while waiting');
  });
});
