'use strict';
// The desktop interface for someone practising on their own: the whole way
// from a fresh install (cloud address, a wrong password said once, sign-in,
// after which Home says Online at once; with the cloud down a failed
// check-in leaves Sync saying Offline) through packs (the fake
// cloud holds a pack 3 s, so the busy row shows), an exam run to its
// result, saving it as text and the past results; then a session the cloud
// has ended (the password dialog and its check-in summary). A screenshot
// and axe-core on every screen.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const L = require('../lib/learner');
const { PACKS, RIGHT, QUESTIONS } = require('../lib/fixtures');
const S = require('./steps');

const ADA = { userName: 'ada', password: 'ada-pw-1', firstName: 'Ada', lastName: 'Obi', email: 'ada@example.invalid', id: 'stu-ada' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const PHYSICS = PACKS.find((p) => p.packId === 'jamb:Physics');

let env;
let browser;

S.desktopForFile(
  { cloudState: { accounts: [ADA], catalogue: [MATHS, PHYSICS], faults: { desktopPack: { delayMs: 3000 } } } },
  (e, br) => {
    env = e;
    browser = br;
  },
);

// The question the runner shows, by the fixtures' marks.
async function shown(page) {
  return L.position(page);
}

test('personal: sign in, packs, an exam to its result, save as text, past results, an ended session', { timeout: 150000 }, async () => {
  await b.withContexts(browser, ['desktop-ui'], { name: 'personal', allow: S.ownServers(env) }, async (context) => {
    // A core still starting: the start-up screen, until a status comes.
    env.adapter.holdStart();
    const page = await S.openApp(context, env, '', { ready: false });
    await S.waitForScreen(page, 'Vellix is starting');
    await b.checkScreen(page, 'startup');
    env.adapter.releaseStart();
    await S.waitForScreen(page, 'Welcome to Vellix', 10000);
    await b.checkScreen(page, 'welcome');

    // Help opens outside the window; the page stays.
    await page.getByRole('link', { name: 'Help pages', exact: true }).click();
    await L.eventually('the link opened outside', () => env.adapter.opened.length === 1);
    assert.match(env.adapter.opened[0], /^https:\/\//);
    await S.waitForScreen(page, 'Welcome to Vellix');

    // The cloud address, under Advanced.
    await page.locator('summary', { hasText: 'Advanced' }).click();
    await S.field(page, 'Cloud address').fill(env.cloud.endpoint);
    await S.button(page, 'Save address').click();
    await S.calledTimes(env, 'set_api_endpoint', 1);
    assert.equal((await env.driver.ok('app_status')).apiEndpoint, env.cloud.endpoint);

    // A reset link for a forgotten password.
    await S.button(page, 'Forgot password?').click();
    await S.field(page, 'Email').fill(ADA.email);
    await S.button(page, 'Send reset link').click();
    const reset = await S.calledTimes(env, 'forgot_password', 1);
    assert.ok('ok' in reset.reply, JSON.stringify(reset.reply));
    // Sent: the shared green notice (no screen's sheet recolours it).
    const sent = page.getByText(/^If .+ belongs to an account, a reset link is on its way\./);
    assert.deepEqual(await sent.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]), [
      'rgb(29, 107, 53)',
      'rgb(230, 244, 234)',
    ]);
    await b.checkScreen(page, 'welcome-forgot');

    await S.button(page, 'Practise on my own').click();
    await S.waitForScreen(page, 'Sign in');
    await b.checkScreen(page, 'signin-personal');

    // A wrong password: in plain words beside the form, both fields marked.
    await S.field(page, 'Username').fill(ADA.userName);
    await S.field(page, 'Password').fill('not-the-password');
    await S.button(page, 'Sign in').click();
    const refused = await S.calledTimes(env, 'personal_sign_in', 1);
    assert.match(refused.reply.error, /^BAD_LOGIN: /);
    await S.waitForAlertExactly(page, 'Wrong username or password. Check them, or use Forgot password.');
    assert.equal(await page.getByText('Wrong username or password. Check them, or use Forgot password.').count(), 1, 'said once');
    for (const label of ['Username', 'Password']) {
      assert.equal(await S.field(page, label).getAttribute('aria-invalid'), 'true', label);
    }
    await b.checkScreen(page, 'signin-refused');

    await S.field(page, 'Password').fill(ADA.password);
    await page.keyboard.press('Enter');
    await S.waitForScreen(page, `Hello, ${ADA.firstName}`);
    // Signed in means Vellix was reached: the interface checks the
    // connection at once, and Home says Online with the check-in it made.
    const signedInProbe = await S.calledTimes(env, 'probe_online', 1);
    assert.equal(signedInProbe.reply.ok?.online, true, JSON.stringify(signedInProbe.reply));
    await page.getByText('Online', { exact: true }).first().waitFor();
    await S.eventually('a check-in shown', async () => {
      const line = (await page.getByText(/^Last check-in: /).first().innerText()).trim();
      return line !== 'Last check-in: never' && !/unknown/.test(line);
    });
    assert.equal(await page.getByText('Offline', { exact: true }).count(), 0);
    // The status card reads down, one line under the other.
    const [onlineBox, checkInBox] = await Promise.all([
      page.getByText('Online', { exact: true }).first().boundingBox(),
      page.getByText(/^Last check-in: /).first().boundingBox(),
    ]);
    assert.equal(checkInBox.x, onlineBox.x);
    assert.ok(checkInBox.y > onlineBox.y);
    await b.checkScreen(page, 'home');

    // The cloud down: a check-in that cannot reach it has the connection
    // checked again, so Sync says Offline under "could not be reached".
    await S.go(page, 'Sync');
    await page.locator('dd.online').getByText('Online', { exact: true }).waitFor();
    const probesBefore = env.adapter.callsOf('probe_online').length;
    await S.cloudSet(env.cloud, {
      probe: { date: 'none' },
      faults: { desktopCheckIn: { status: 502, rawBody: '<html><body>Bad Gateway</body></html>' } },
    });
    await S.button(page, 'Check in now').click();
    await S.eventually('could not be reached', async () =>
      (await page.getByRole('alert').locator('p').first().innerText()).trim() ===
        'Vellix could not be reached. Check the internet connection and try again.');
    await S.calledTimes(env, 'probe_online', probesBefore + 1);
    await page.locator('dd.offline').getByText('Offline', { exact: true }).waitFor();
    assert.equal(await page.getByText('Online', { exact: true }).count(), 0, 'no "Online" under "could not be reached"');
    assert.equal((await env.driver.ok('app_status')).online, false);
    await b.checkScreen(page, 'sync-cloud-down');
    await S.cloudSet(env.cloud, { probe: { date: 'ok' }, faults: { desktopCheckIn: null } });
    await S.button(page, 'Check connection').click();
    const probe = await S.calledTimes(env, 'probe_online', probesBefore + 2);
    assert.ok('ok' in probe.reply, JSON.stringify(probe.reply));
    assert.equal((await env.driver.ok('app_status')).online, true);
    await page.locator('dd.online').getByText('Online', { exact: true }).waitFor();
    await b.checkScreen(page, 'sync');
    await S.go(page, 'Home', `Hello, ${ADA.firstName}`);
    await page.getByText('Online', { exact: true }).first().waitFor();

    // Packs: the download is held 3 s; meanwhile its row is busy and the
    // other rows stay usable.
    const listedBefore = env.adapter.callsOf('list_packs').length;
    await S.go(page, 'Packs');
    const mathsRow = page.getByRole('row').filter({ hasText: 'Mathematics' });
    const physicsRow = page.getByRole('row').filter({ hasText: 'Physics' });
    await S.button(mathsRow, 'Download').waitFor();
    // Online with no pack known yet: Vellix was asked at once.
    assert.deepEqual(env.adapter.callsOf('list_packs').slice(listedBefore).map((c) => c.args.refresh), [true]);
    assert.equal(await page.getByText(/You are offline/).count(), 0);
    await b.checkScreen(page, 'packs');
    await S.button(mathsRow, 'Download').click();
    await mathsRow.getByRole('progressbar').waitFor({ timeout: 2000 });
    await mathsRow.getByText(/Downloading…/).waitFor({ timeout: 2000 });
    assert.equal(await mathsRow.getByRole('button', { name: /Download|Update/ }).isDisabled(), true);
    assert.equal(await S.button(physicsRow, 'Download').isEnabled(), true);
    await b.screenshot(page, 'packs-downloading');
    await S.button(mathsRow, 'Remove').waitFor({ timeout: 15000 });
    assert.equal(await mathsRow.getByRole('progressbar').count(), 0);

    // Another pack, at once this time; Remove asks first.
    await S.cloudSet(env.cloud, { faults: { desktopPack: null } });
    await S.button(physicsRow, 'Download').click();
    await S.button(physicsRow, 'Remove').waitFor({ timeout: 15000 });
    await S.button(physicsRow, 'Remove').click();
    await S.dialog(page).waitFor();
    await b.checkScreen(page, 'packs-remove');
    // Esc cancels, and the focus goes back to the button.
    await page.keyboard.press('Escape');
    await S.dialog(page).waitFor({ state: 'hidden' });
    assert.equal(await S.button(physicsRow, 'Remove').evaluate((el) => el === document.activeElement), true);
    assert.equal(env.adapter.callsOf('remove_pack').length, 0);
    await S.button(physicsRow, 'Remove').click();
    await S.confirm(page, 'Remove');
    await S.button(physicsRow, 'Download').waitFor({ timeout: 15000 });
    assert.equal(env.adapter.callsOf('remove_pack').length, 1);

    // An exam: start, answer, move, submit.
    await S.go(page, 'Start exam', /^Start/);
    await page.getByRole('radio', { name: 'JAMB', exact: true }).check();
    await page.getByRole('checkbox', { name: 'Mathematics', exact: true }).check();
    // A subject reads at the page's size, not smaller than the hints above it.
    const subjectSize = await page.locator('label').filter({ hasText: /^Mathematics$/ }).evaluate((el) => getComputedStyle(el).fontSize);
    assert.equal(subjectSize, await page.evaluate(() => getComputedStyle(document.body).fontSize));
    await b.checkScreen(page, 'start');
    await S.button(page, 'Start exam').click();
    await S.waitForScreen(page, 'JAMB practice');
    assert.match(new URL(page.url()).hash, /^#\/exam\/[^/]+$/);
    const first = await shown(page);
    assert.equal(first.n, 1);
    assert.equal(first.total, 3);
    await b.checkScreen(page, 'exam');

    await L.option(page, RIGHT[QUESTIONS[first.key]]).check();
    await S.calledTimes(env, 'exam_answer', 1);
    await S.button(page, 'Next').click();
    const second = await L.eventually('question 2', async () => {
      const p = await shown(page);
      return p.n === 2 && p;
    });
    // A wrong answer to the second question; the third is left out.
    const right = RIGHT[QUESTIONS[second.key]];
    await L.option(page, right === 'A' ? 'B' : 'A').check();
    await S.calledTimes(env, 'exam_answer', 2);

    await S.button(page, 'Submit').click();
    await S.dialog(page).waitFor();
    await b.checkScreen(page, 'exam-submit');
    await S.confirm(page, 'Submit now');
    await S.waitForScreen(page, 'Your result', 15000);
    assert.equal(env.adapter.callsOf('exam_submit').length, 1);
    await b.checkScreen(page, 'result');

    await S.button(page, 'Save as text').click();
    await L.eventually('the saved text', () => env.adapter.saved.length === 1);
    const saved = env.adapter.saved[0];
    assert.match(saved.suggestedName, /\.txt$/);
    assert.match(saved.contents, /Mathematics/);
    await S.button(page, 'Print').click();
    await L.eventually('the print request', () => env.adapter.printed === 1);

    // Past results: this one, written here.
    await S.go(page, 'Results', 'Past results');
    const row = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'here', exact: true }) });
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    await row.getByRole('cell', { name: /^(sent|not sent)$/ }).waitFor();
    await b.checkScreen(page, 'history');

    // Signing out with a result not yet sent (the check-in after the
    // submission came too soon after the last one) warns first.
    await S.go(page, 'Settings');
    await b.checkScreen(page, 'settings');
    assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 1);
    await S.button(page, 'Sign out').click();
    await S.dialog(page).waitFor();
    await b.checkScreen(page, 'settings-sign-out');
    await S.confirm(page, 'Cancel');
    assert.equal(env.adapter.callsOf('sign_out').length, 0);

    // The cloud ends the session: the next check-in opens the password
    // dialog; the right password renews it and shows the summary.
    await S.cloudSet(env.cloud, { expireTokens: true });
    await S.go(page, 'Sync');
    await S.button(page, 'Check in now').click();
    const ask = page.getByRole('dialog');
    await ask.getByText('Your session with Vellix has ended. Enter your password to continue.').waitFor();
    await b.checkScreen(page, 'password-dialog');
    await S.field(ask, 'Password').fill(ADA.password);
    await S.button(ask, 'Continue').click();
    const reauth = await S.calledTimes(env, 'reauth', 1);
    assert.ok('ok' in reauth.reply, JSON.stringify(reauth.reply));
    await S.button(ask, 'Close').waitFor();
    await b.checkScreen(page, 'password-dialog-summary');
    await S.button(ask, 'Close').click();
    await ask.waitFor({ state: 'hidden' });
    await S.waitForScreen(page, 'Sync');
    // The dialog answered the ended session: no bare code beside the action.
    assert.equal(await page.getByText('NEEDS_PASSWORD').count(), 0);

    // Nor beside a pack whose download met an ended session.
    await S.cloudSet(env.cloud, { expireTokens: true });
    await S.go(page, 'Packs');
    await S.button(physicsRow, 'Download').click();
    await ask.waitFor();
    await L.eventually('the download over', () => S.button(physicsRow, 'Download').isEnabled());
    assert.equal(await page.getByText(/NEEDS_PASSWORD|UNAUTHENTICATED/).count(), 0);
    await S.field(ask, 'Password').fill(ADA.password);
    await S.button(ask, 'Continue').click();
    await S.button(ask, 'Close').click();
    await ask.waitFor({ state: 'hidden' });
    assert.equal(await page.getByText(/NEEDS_PASSWORD|UNAUTHENTICATED/).count(), 0);

    // Everything sent: signing out goes straight back to Welcome.
    await S.go(page, 'Settings');
    await S.button(page, 'Sign out').click();
    await S.waitForScreen(page, 'Welcome to Vellix');
    assert.equal((await env.driver.ok('app_status')).mode, 'none');
  });
});
