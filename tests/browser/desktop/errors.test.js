'use strict';
// Failures in plain words: a table of the texts the core answers (cloud
// codes, the cloud link's transport texts, local sentences, raw store
// texts, the refusal of a centre stop) and what the page shows for each, with the program's own
// text under "Details" where it is technical; then the same through the
// real fake cloud: a proxy's 502 page, and a taken username marking its
// field.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };

const UNREACHABLE = 'Vellix could not be reached. Check the internet connection and try again.';
const VERSION = 'This version of Vellix Desktop no longer matches the Vellix service. Install the latest version, then try again.';
const AT_VELLIX = 'Something went wrong at Vellix. Try again in a few minutes; if it keeps happening, contact Vellix support.';
const ENDED = 'Your session with Vellix has ended. Sign in again to go on.';
const LOCAL = 'Something went wrong on this computer. Try again; if it keeps happening, restart Vellix.';

// [the command's error text, what the page shows, whether the text itself is kept under Details]
const CASES = [
  ['BAD_LOGIN: Wrong user name or password.', 'Wrong username or password. Check them, or use Forgot password.', false],
  ['USERNAME_TAKEN: That user name is taken.', 'That username is taken. Choose another one.', false],
  ["Couldn't reach Vellix: no internet connection", UNREACHABLE, true],
  ["Couldn't reach Vellix: it took too long", UNREACHABLE, true],
  ['Vellix answered badly (502 Bad Gateway): expected value at line 1 column 1', UNREACHABLE, true],
  ['Vellix sent no data (200 OK)', UNREACHABLE, true],
  ['Vellix sent an unexpected answer: missing member "token"', VERSION, true],
  ['BAD_QUERY: query text of requestPasswordReset differs', VERSION, true],
  ['INTERNAL_SERVER_ERROR: boom', AT_VELLIX, true],
  ['SOMETHING_NEW: queue_depth exceeded', AT_VELLIX, true],
  ['NOT_FOUND: No corrections for that exam.', 'No corrections for that exam.', false],
  ['ERROR: The service is closed for maintenance until 14:00.', 'The service is closed for maintenance until 14:00.', false],
  ['NO_SEAT: No seat s-9 in this centre.', 'That seat is no longer in this centre. Check in (Sync) to bring the seats up to date, then try again.', false],
  ['BAD_DEVICE: The device timestamp is not recent.', 'Vellix did not recognise this computer. Check that its date and time are right, then try again.', true],
  ['NEEDS_PASSWORD', ENDED, false],
  ['UNAUTHENTICATED: Please sign in again.', ENDED, false],
  [
    "2 result(s) have not been sent to Vellix yet, and sending failed: Couldn't reach Vellix: no internet connection",
    `2 results have not been sent to Vellix yet, so the centre keeps running. ${UNREACHABLE}`,
    true,
  ],
  [
    '1 result(s) have not been sent to Vellix yet, and sending failed: Vellix did not accept them',
    `1 result has not been sent to Vellix yet, so the centre keeps running. Vellix did not take it. ${AT_VELLIX}`,
    true,
  ],
  // The program's own sentences stay as they are, a capital word first or
  // not, a username with "_" in them or not.
  ['Set a PIN first.', 'Set a PIN first.', false],
  ['WAEC practice is one subject at a time.', 'WAEC practice is one subject at a time.', false],
  ['Seat 3: ada_obi is sitting an exam. End it, then give the seat again.', 'Seat 3: ada_obi is sitting an exam. End it, then give the seat again.', false],
  // Raw text (a small letter first): what to do next, the text under Details.
  ['database is locked', LOCAL, true],
  ['read task join error: task cancelled', LOCAL, true],
];

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER] },
    basePort: 19400,
    prepare: (e) => e.driver.ok('set_api_endpoint', { endpoint: e.cloud.endpoint }),
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

// What the page's alert shows: its first line, and the Details text (opened) or null.
async function shownError(page) {
  const alert = page.getByRole('alert');
  await alert.waitFor({ timeout: 10000 });
  const text = (await alert.locator('p').first().innerText()).trim();
  const toggle = alert.locator('summary', { hasText: 'Details' });
  if ((await toggle.count()) === 0) return { text, details: null };
  assert.equal(await alert.locator('details').getAttribute('open'), null, 'Details starts folded');
  await toggle.click();
  return { text, details: (await alert.locator('details p').innerText()).trim() };
}

// Sends the forgot-password form (a command whose failure its own form shows).
async function sendForgot(page) {
  await S.button(page, 'Send reset link').click();
  await page.locator('button[aria-busy="true"]').waitFor({ state: 'detached', timeout: 15000 });
}

test('errors: each kind of failure in plain words, the technical text under Details', { timeout: 90000 }, async () => {
  await b.withContexts(browser, ['desktop-ui'], { name: 'errors', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env);
    await S.waitForScreen(page, 'Welcome to Vellix');
    await S.button(page, 'Forgot password?').click();
    await S.field(page, 'Email').fill('owner@example.com');

    for (const [raw, text, technical] of CASES) {
      env.adapter.answerNext('forgot_password', { error: raw });
      await sendForgot(page);
      const shown = await shownError(page);
      assert.deepEqual(shown, { text, details: technical ? raw : null }, raw);
      if (raw.startsWith('Vellix answered badly')) await b.checkScreen(page, 'error-details');
    }
    assert.equal(env.adapter.callsOf('forgot_password').length, CASES.length);

    // Through the cloud itself: a proxy's error page instead of Vellix's reply.
    await S.cloudSet(env.cloud, {
      faults: { requestPasswordReset: { status: 502, rawBody: '<html><body>Bad Gateway</body></html>' } },
    });
    await sendForgot(page);
    const proxied = await shownError(page);
    assert.equal(proxied.text, UNREACHABLE);
    assert.match(proxied.details, /^Vellix answered badly \(502 Bad Gateway\): /);
    await S.cloudSet(env.cloud, { faults: { requestPasswordReset: null } });
  });
});

test('errors: a taken username marks the Username field', { timeout: 60000 }, async () => {
  await b.withContexts(browser, ['desktop-ui'], { name: 'errors-taken', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/account/new');
    await S.waitForScreen(page, 'Create a centre account');
    // Creating an account needs the internet: this computer may not have
    // reached the cloud yet.
    const probe = S.button(page, 'Check connection');
    if (await probe.isVisible()) await probe.click();
    const create = S.button(page, 'Create account');
    await S.eventually('online', async () => !(await create.isDisabled()));

    await S.field(page, 'Full name').fill('Hall Owner');
    await S.field(page, 'Username').fill(OWNER.userName);
    await S.field(page, 'Email').fill('owner@example.com');
    await S.field(page, 'Phone number').fill('08012345678');
    await S.field(page, 'School or centre name').fill('Surulere Hall');
    await S.field(page, 'Password').fill('a-long-password');
    await create.click();
    const refused = await S.calledTimes(env, 'centre_create_account', 1);
    assert.match(refused.reply.error, /^USERNAME_TAKEN: /);
    assert.deepEqual(await shownError(page), { text: 'That username is taken. Choose another one.', details: null });
    const username = S.field(page, 'Username');
    assert.equal(await username.getAttribute('aria-invalid'), 'true');
    assert.equal(await username.evaluate((el) => el === document.activeElement), true, 'focus on the field refused');
    for (const other of ['Full name', 'Email', 'Password']) {
      assert.equal(await S.field(page, other).getAttribute('aria-invalid'), null, other);
    }
    // The refusal's words under the field, which describe it.
    const note = page.locator('.field-error');
    assert.equal(await note.count(), 1);
    assert.equal((await note.innerText()).trim(), 'That username is taken. Choose another one.');
    assert.ok((await username.getAttribute('aria-describedby')).split(' ').includes(await note.getAttribute('id')));
    await b.checkScreen(page, 'account-username-taken');
    // Typing a new name clears the mark.
    await username.fill('hallowner2');
    assert.equal(await username.getAttribute('aria-invalid'), null);
    assert.equal(await note.count(), 0);
  });
});
