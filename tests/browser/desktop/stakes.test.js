'use strict';
// A centre of 40 seats whose learners sit an exam, in a 1024×680 window
// (and 1366×768): what each action puts at stake is said before it is
// taken. Reset PIN of a seat whose learner sits an exam says she is signed
// out and needs the new slip to go on (her time running), in the words her
// screen shows; of a seat whose learner sits none, as before. Stop centre
// and Sign out name how many learners sit an exam (counted by the core:
// also one signed out meanwhile, whom the Room no longer lists) and that
// their exams end with no result unless ended in the Room first, with a
// link there that closes the question; with none sitting, Stop centre asks
// as before and Sign out asks nothing. A give, a PIN reset with a website
// password and a spelling request that Vellix keeps waiting say "Still
// trying to reach Vellix…" after 5 s of the page's clock, not at 4 s. A
// check-in counts the seats it checked. A screenshot and axe-core on each
// question.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { api } = require('../lib/centre');
const { PACKS } = require('../lib/fixtures');
const L = require('../lib/learner');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const SEATS = 40;
const SITTING = ['Amaka Obi', 'Bayo Ogun', 'Chioma Nnadi', 'Dayo Musa', 'Efe Okoro', 'Funke Ade'];
const NOT_SITTING = 'Gbenga Ojo';
const STILL_TRYING = 'Still trying to reach Vellix…';
const PHONE_SAYS = 'The centre reset your PIN. Ask your centre for your new slip.';
const STOP_TEXT =
  "Results waiting to be sent go to Vellix first. Then learners can no longer sign in here, you are signed out, and the centre's seats and PINs and every result on this computer, your own past results too, are removed from it. Results sent to Vellix are kept there.";

let env;
let browser;
// name → {seat, token, session}
const learners = new Map();

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER], catalogue: [MATHS], newCentreSeats: SEATS },
    basePort: 20000,
    prepare: async (e) => {
      await S.setUpCentre(e, OWNER, 'Agege Model CBT Centre');
      await e.driver.ok('download_pack', { packId: MATHS.packId });
      // Seven seats given; six of their learners sit Mathematics, the
      // seventh is signed in only.
      const seats = await e.driver.ok('seats');
      const names = [...SITTING, NOT_SITTING];
      const rows = names.map((fullName, i) => ({ seatId: seats[i].id, fullName, username: fullName.toLowerCase().replace(' ', '.') }));
      for (const g of await e.driver.ok('assign_seats', { rows })) {
        const signedIn = await api(e, 'POST', '/api/sign-in', { body: { username: g.seat.owner.username, pin: g.pin } });
        assert.equal(signedIn.status, 200, signedIn.text);
        const entry = { seat: g.seat, token: signedIn.json.token, session: null };
        if (SITTING.includes(g.seat.owner.fullName)) {
          const started = await api(e, 'POST', '/api/sessions', { token: entry.token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
          assert.equal(started.status, 200, started.text);
          entry.session = started.json.id;
        }
        learners.set(g.seat.owner.fullName, entry);
      }
    },
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

const listRow = (page, name) => page.locator(`table.seats-table tr[data-seat="${learners.get(name).seat.id}"]`);

// The open question, its paragraphs' texts, inside the window with its buttons.
async function question(page, title) {
  const d = S.dialog(page);
  await d.getByRole('heading', { name: title, exact: true }).waitFor();
  const box = await d.boundingBox();
  const view = page.viewportSize();
  assert.ok(box.y >= 0 && box.y + box.height <= view.height, `the question at ${box.y}..${box.y + box.height} px of ${view.height}`);
  for (const name of await d.locator('.dialog-actions button').allInnerTexts()) {
    const at = await S.button(d, name).boundingBox();
    assert.ok(at.y + at.height <= view.height, `"${name}" inside the window`);
  }
  return { dialog: d, lines: (await d.locator('.dialog-text p').allInnerTexts()).map((t) => t.trim()) };
}

test('Reset PIN says a sitting learner is signed out and needs the new slip to go on (1024×680)', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'stakes-reset', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/centre/seats');
    await S.waitForScreen(page, 'Seats');
    await page.getByRole('table', { name: 'All seats' }).waitFor();

    // Gbenga sits no exam: the question as it was.
    await S.button(listRow(page, NOT_SITTING), 'Reset PIN').click();
    const plain = await question(page, 'Reset PIN');
    const gbenga = learners.get(NOT_SITTING).seat.number;
    assert.deepEqual(plain.lines.slice(0, -1), [
      `Seat ${gbenga}, ${NOT_SITTING}: a new PIN replaces the old one, and the learner is signed out on every browser.`,
    ]);
    await b.checkScreen(page, 'seats-reset-pin-not-sitting');
    await S.confirm(page, 'Cancel');

    // Amaka sits Mathematics: she is signed out of it and needs the new
    // slip to go on, in the words her screen then shows.
    const amaka = learners.get('Amaka Obi');
    await S.button(listRow(page, 'Amaka Obi'), 'Reset PIN').click();
    const asked = await question(page, 'Reset PIN');
    assert.deepEqual(asked.lines, [
      `Seat ${amaka.seat.number}, Amaka Obi: a new PIN replaces the old one.`,
      'Amaka Obi is sitting an exam.',
      `The reset signs Amaka Obi out of it at once; their screen then says: "${PHONE_SAYS}" They need the new slip to go on with the exam, and their time keeps running meanwhile.`,
      'Also give a new website password',
    ]);
    await b.checkScreen(page, 'seats-reset-pin-sitting');
    await S.confirm(page, 'Reset PIN');
    const reset = await S.calledTimes(env, 'reset_pin', 1, 30000);
    await page.getByText(reset.reply.ok.pin, { exact: true }).first().waitFor();
    // As said: signed out, her exam still running.
    assert.equal((await api(env, 'GET', '/api/me', { token: amaka.token })).status, 401);
    const running = await env.driver.ok('app_status');
    assert.equal(running.learnerExams.running, SITTING.length);
    assert.ok(running.learnerExams.seatIds.includes(amaka.seat.id));
    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');
  });
});

for (const profile of ['desktop-ui-small', 'desktop-1366']) {
  test(`Stop centre and Sign out name the exams they end, with the way to the Room (${profile})`, { timeout: 120000 }, async () => {
    await b.withContexts(browser, [profile], { name: 'stakes-stop', allow: S.ownServers(env) }, async (context) => {
      // Six sit an exam; Funke signs out (as Amaka was by her PIN reset):
      // the Room no longer lists her, the core counts all six.
      const funke = await api(env, 'POST', '/api/sign-out', { token: learners.get('Funke Ade').token });
      assert.ok([200, 204, 401].includes(funke.status), funke.text);
      const live = await env.driver.ok('live');
      assert.ok(!live.some((r) => r.fullName === 'Funke Ade'), 'the Room does not list Funke');
      assert.ok(live.filter((r) => r.exam).length < SITTING.length, JSON.stringify(live));
      const page = await S.openApp(context, env, '#/settings');
      await S.waitForScreen(page, 'Settings');

      const sittingLines = (action, then) => [
        '6 learners are sitting an exam.',
        `${action} ends their exams with no result. Ended in the Room first, they are marked and their results ${then}.`,
        'End their exams in the Room',
      ];
      await S.button(page, 'Stop centre').click();
      const stop = await question(page, 'Stop the centre on this computer?');
      assert.deepEqual(stop.lines, [...sittingLines('Stopping the centre', 'go to Vellix with the others'), STOP_TEXT]);
      assert.equal(await stop.dialog.getByRole('link', { name: 'End their exams in the Room', exact: true }).getAttribute('href'), '#/centre/room');
      await b.checkScreen(page, 'settings-stop-centre-six-sitting');
      await S.confirm(page, 'Cancel');

      // Sign out asks too, though no result waits.
      assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
      await S.button(page, 'Sign out').click();
      const out = await question(page, 'Learners are sitting an exam');
      assert.deepEqual(out.lines, [
        ...sittingLines('Signing out', 'can be sent to Vellix before you sign out'),
        "The centre's results leave this computer too; those sent to Vellix are kept there.",
      ]);
      await b.checkScreen(page, 'settings-sign-out-six-sitting');
      await S.confirm(page, 'Cancel');

      // The link closes the question and opens the Room.
      await S.button(page, 'Stop centre').click();
      await S.dialog(page).getByRole('link', { name: 'End their exams in the Room', exact: true }).click();
      await S.waitForScreen(page, 'Room');
      assert.equal(await S.dialog(page).count(), 0, 'the question is closed');
      for (const cmd of ['centre_stop', 'sign_out']) assert.equal(env.adapter.callsOf(cmd).length, 0, `no ${cmd}`);
      const status = await env.driver.ok('app_status');
      assert.equal(status.mode, 'centre');
      assert.equal(status.learnerExams.running, SITTING.length);
    });
  });
}

test('a give, a new website password and a spelling request that Vellix holds say it is still trying (1024×680)', { timeout: 120000 }, async () => {
  const release = () =>
    S.cloudSet(env.cloud, { holds: { desktopSeatsAssign: false, desktopSeatWebsitePassword: false, desktopSeatChangeRequest: false } });
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'stakes-slow', allow: S.ownServers(env) }, async (context) => {
    try {
      const page = await S.openApp(context, env, '#/centre/seats');
      await S.waitForScreen(page, 'Seats');
      await page.getByRole('table', { name: 'All seats' }).waitFor();
      await page.clock.install();
      // The page's clock stopped a second ahead of its own time.
      const pause = async () => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      // Nothing said for 5 s by the page's clock after `sent` calls of
      // `cmd`, then the words in `where`.
      const saysAfterFive = async (cmd, sent, where) => {
        await L.eventually(`${cmd} sent`, () => env.adapter.callsOf(cmd).length === sent + 1);
        await page.clock.fastForward(4000);
        assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'not before 5 s');
        await page.clock.fastForward(1000);
        await where.getByRole('status').getByText(STILL_TRYING, { exact: true }).waitFor();
        await page.clock.fastForward(15000);
        assert.equal(await where.getByText(STILL_TRYING, { exact: true }).count(), 1, 'still said at 20 s');
      };

      // Giving a seat.
      await S.cloudSet(env.cloud, { holds: { desktopSeatsAssign: true } });
      await pause();
      const row = page.locator('table.give-table tbody tr').first();
      await S.field(row, 'Full name').fill('Halima Yusuf');
      await S.field(row, 'Username').fill('halima.yusuf');
      const gives = env.adapter.callsOf('assign_seats').length;
      await S.button(page, 'Give seats').last().click();
      const form = page.locator('form').filter({ has: page.locator('table.give-table') });
      await saysAfterFive('assign_seats', gives, form);
      const busy = S.button(page, 'Give seats…');
      assert.equal(await busy.isDisabled(), true);
      const under = await form.locator('.give-slow').boundingBox();
      const button = await busy.boundingBox();
      assert.ok(under.y > button.y && under.y - (button.y + button.height) < 40, 'right under Give seats');
      await page.clock.resume();
      await busy.scrollIntoViewIfNeeded();
      await b.screenshot(page, 'seats-give-still-trying', { fullPage: false });
      await b.assertAccessible(page, 'seats-give-still-trying');
      await S.cloudSet(env.cloud, { holds: { desktopSeatsAssign: false } });
      await page.getByRole('heading', { name: 'Slip for the seat given', exact: true }).waitFor({ timeout: 30000 });
      assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'gone with the reply');
      await S.button(page, 'Done').click();
      await S.confirm(page, 'Leave');
      await page.getByRole('table', { name: 'All seats' }).waitFor();

      // A PIN reset with a new website password: said under the seat's row.
      await S.cloudSet(env.cloud, { holds: { desktopSeatWebsitePassword: true } });
      await pause();
      const gbenga = listRow(page, NOT_SITTING);
      await S.button(gbenga, 'Reset PIN').click();
      await S.dialog(page).getByLabel('Also give a new website password', { exact: true }).check();
      const resets = env.adapter.callsOf('reset_pin').length;
      await S.confirm(page, 'Reset PIN');
      const line = page.locator(`tr[data-seat="${learners.get(NOT_SITTING).seat.id}"] + tr.row-slow`);
      await saysAfterFive('reset_pin', resets, line);
      await page.clock.resume();
      await gbenga.scrollIntoViewIfNeeded();
      await b.screenshot(page, 'seats-reset-pin-still-trying', { fullPage: false });
      await b.assertAccessible(page, 'seats-reset-pin-still-trying');
      await S.cloudSet(env.cloud, { holds: { desktopSeatWebsitePassword: false } });
      await page.getByRole('heading', { name: 'New PIN', exact: true }).waitFor({ timeout: 30000 });
      await S.button(page, 'Done').click();
      await S.confirm(page, 'Leave');
      await page.getByRole('table', { name: 'All seats' }).waitFor();

      // A spelling request.
      await S.cloudSet(env.cloud, { holds: { desktopSeatChangeRequest: true } });
      await pause();
      const number = learners.get(NOT_SITTING).seat.number;
      await S.button(listRow(page, NOT_SITTING), `More actions for seat ${number}`).click();
      await S.button(listRow(page, NOT_SITTING), 'Request spelling change').click();
      await S.field(S.dialog(page), 'New name').fill('Gbenga Ojo-Ade');
      const spellings = env.adapter.callsOf('request_spelling').length;
      await S.button(S.dialog(page), 'Send request').click();
      await saysAfterFive('request_spelling', spellings, page.locator(`tr[data-seat="${learners.get(NOT_SITTING).seat.id}"] + tr.row-slow`));
      await page.clock.resume();
      await b.screenshot(page, 'seats-spelling-still-trying', { fullPage: false });
      await S.cloudSet(env.cloud, { holds: { desktopSeatChangeRequest: false } });
      await page.getByText(`Spelling change requested for seat ${number}.`, { exact: true }).waitFor({ timeout: 30000 });
      assert.equal(await page.getByText(STILL_TRYING).count(), 0, 'gone with the reply');
    } finally {
      // A failure above leaves nothing held for the tests after it.
      await release();
    }
  });
});

test('a check-in counts the seats it checked (1024×680)', { timeout: 60000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'stakes-sync', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/sync');
    await S.waitForScreen(page, 'Sync');
    await S.button(page, 'Check in now').click();
    const outcome = page.locator('.outcome');
    await S.eventually('the check-in outcome', async () => (await outcome.innerText()).startsWith('Checked in:'), 30000);
    assert.equal(await outcome.innerText(), `Checked in: 0 results sent, 0 exams with new theory marks, ${SEATS} seats checked, 0 packs with updates.`);
    assert.equal(await page.getByText(/seats? updated/).count(), 0);
    await b.checkScreen(page, 'sync-seats-checked');
  });
});

test('with no exam running, Stop centre asks as before and Sign out asks nothing (1024×680)', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'stakes-none', allow: S.ownServers(env) }, async (context) => {
    // Their exams ended in the Room, and their results sent.
    for (const name of SITTING) await env.driver.ok('end_learner', { seatId: learners.get(name).seat.id });
    await env.driver.ok('check_in');
    assert.equal((await env.driver.ok('sync_info')).resultsWaiting, 0);
    assert.equal((await env.driver.ok('app_status')).learnerExams.running, 0);

    const page = await S.openApp(context, env, '#/settings');
    await S.waitForScreen(page, 'Settings');
    await S.button(page, 'Stop centre').click();
    const stop = await question(page, 'Stop the centre on this computer?');
    assert.deepEqual(stop.lines, [STOP_TEXT]);
    assert.equal(await stop.dialog.getByRole('link').count(), 0);
    await b.checkScreen(page, 'settings-stop-centre-none-sitting');
    await S.confirm(page, 'Cancel');

    await S.button(page, 'Sign out').click();
    await S.waitForScreen(page, 'Welcome to Vellix', 30000);
    assert.equal(env.adapter.callsOf('sign_out').length, 1);
    assert.equal(env.adapter.callsOf('centre_stop').length, 0);
  });
});
