'use strict';
// The Seats page of a centre with 40 seats, in the window-sized context.
// Giving seats: a row whose username breaks the rule, one the cloud says is
// not available and one that repeats another row's are not sent; the form
// says which and why, and offers a username made from the full name; a check
// that could not reach the cloud holds nothing back. The slips, shown,
// printed and saved, carry the centre's name, the address learners open,
// its QR code, how to join and the class. Last, the cloud address form
// refuses an address that is not http(s) and goes back to the standard one.
// Then, at 1024×680, every refusal of Give seats (the form's own check, the
// cloud's, a seat being given already) and of a seat's Reset PIN shows
// beside its button, in view and with the focus. Last, a seat given (by a
// check-in) after the page opened, whose new owner sits an exam: giving it
// from the page is refused with her name, the list shows her, nothing
// offers to end her exam, and another seat chosen is given.
// A screenshot and axe-core on every screen.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { api } = require('../lib/centre');
const { PACKS } = require('../lib/fixtures');
const L = require('../lib/learner');
const S = require('./steps');

const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
// An account the cloud already has: its username is not available.
const TAKEN = { userName: 'bola.ade', password: 'bola-pw', firstName: 'Bola', lastName: 'Ade', email: null, id: 'stu-bola' };
const CENTRE_NAME = 'Ikeja Grammar CBT Hall';
const SEATS = 40;
const JOIN_HOW =
  "Join the centre's Wi-Fi, open this address on a phone or computer, and sign in with this username and PIN.";

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER, TAKEN], newCentreSeats: SEATS, catalogue: [MATHS] },
    basePort: 19400,
    prepare: (e) => S.setUpCentre(e, OWNER, CENTRE_NAME),
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

// The give-seats row of seat `n`.
function giveRow(page, n) {
  return page.locator('table.give-table tbody tr').nth(n - 1);
}

async function fillRow(page, n, { fullName, username, className }) {
  const row = giveRow(page, n);
  await S.field(row, 'Full name').fill(fullName);
  await S.field(row, 'Username').fill(username);
  if (className) await S.field(row, 'Class').fill(className);
}

// Waits until seat `n`'s username check reads `text` (a RegExp).
async function checkReads(page, n, text) {
  await L.eventually(`seat ${n}'s check ${text}`, async () => text.test(await giveRow(page, n).locator('.check').innerText()), 10000);
}

test('seats: rows kept back, and slips that say where to go', { timeout: 180000 }, async () => {
  await b.withContexts(browser, ['desktop-ui'], { name: 'seats', allow: S.ownServers(env) }, async (context) => {
    const address = (await env.driver.ok('app_status')).centre.address;
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+/);
    const page = await S.openApp(context, env, '#/centre/seats');
    await S.waitForScreen(page, 'Seats');
    await page.getByRole('table', { name: 'All seats' }).waitFor();
    assert.equal(await page.locator('table.give-table tbody tr').count(), SEATS);
    await b.checkScreen(page, 'seats-40');

    await fillRow(page, 1, { fullName: 'Amaka Obi', username: 'amaka' });
    await checkReads(page, 1, /^Free/);
    // Broken before the cloud is asked.
    await fillRow(page, 2, { fullName: 'Tunde Lawal', username: 'tunde lawal' });
    await checkReads(page, 2, /^Use 3 to 30 small letters/);
    await fillRow(page, 3, { fullName: 'Bola Ade', username: 'Bola.Ade' });
    await checkReads(page, 3, /\(not available\)$/);
    // A check that cannot reach the cloud holds nothing back.
    await S.cloudSet(env.cloud, { faults: { desktopUsernameCheck: { status: 502, rawBody: '<html>down</html>' } } });
    await fillRow(page, 4, { fullName: 'Chidi Eze', username: 'chidi', className: 'JSS 2' });
    await checkReads(page, 4, /^Not checked: /);
    await S.cloudSet(env.cloud, { faults: { desktopUsernameCheck: null } });
    // The same username as seat 1, as it is sent.
    await fillRow(page, 5, { fullName: 'Dayo Musa', username: ' AMAKA ' });
    await checkReads(page, 5, /^Free/);

    await S.button(page, 'Give seats').last().click();
    const given = await S.calledTimes(env, 'assign_seats', 1, 30000);
    assert.deepEqual(
      given.args.rows.map((r) => [r.username, r.className ?? null]),
      [['amaka', null], ['chidi', 'JSS 2']],
      'only the rows that can work are sent',
    );
    assert.ok(Array.isArray(given.reply.ok), JSON.stringify(given.reply));
    assert.equal(given.reply.ok.length, 2);

    // The slips: each with the centre, the address, its QR code, how to
    // join, and the class where one was given.
    const slips = page.getByRole('list', { name: 'Slips' }).getByRole('listitem');
    await slips.first().waitFor();
    assert.equal(await slips.count(), 2);
    for (let i = 0; i < 2; i++) {
      const slip = slips.nth(i);
      const text = await slip.innerText();
      assert.ok(text.includes(CENTRE_NAME), text);
      assert.ok(text.includes(address), text);
      assert.ok(text.includes(JOIN_HOW), text);
      assert.ok(text.includes(given.reply.ok[i].pin), text);
      const qr = slip.getByRole('img', { name: 'QR code to join', exact: true });
      await qr.waitFor();
      assert.match(await qr.getAttribute('src'), /^data:image\/svg\+xml/);
      assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR code is drawn');
    }
    assert.ok((await slips.nth(1).innerText()).includes('JSS 2'));
    assert.ok(!(await slips.nth(0).innerText()).includes('Class'));
    // What was not given, and why.
    const notGiven = page.locator('.slips-controls .give-held');
    assert.match(await notGiven.innerText(), /3 rows were not given/);
    for (const line of ['Seat 2 (Tunde Lawal): Use 3 to 30', 'Seat 3 (Bola Ade): Vellix says', 'Seat 5 (Dayo Musa): Seat 1 has this username too.']) {
      assert.ok((await notGiven.innerText()).includes(line), line);
    }
    await b.checkScreen(page, 'seats-slips-40');
    await page.emulateMedia({ media: 'print' });
    await b.screenshot(page, 'seats-slips-print');
    await page.emulateMedia({ media: 'screen' });

    await S.button(page, 'Save slips').click();
    await L.eventually('the saved slips', () => env.adapter.saved.length === 1);
    const saved = env.adapter.saved[0].contents;
    for (const part of [CENTRE_NAME, `Address: ${address}`, JOIN_HOW, 'Class: JSS 2', given.reply.ok[1].pin]) {
      assert.ok(saved.includes(part), `the saved slips hold ${part}`);
    }
    assert.equal(saved.split(JOIN_HOW).length - 1, 2, 'every saved slip says how to join');
    await S.button(page, 'Print slips').click();
    await L.eventually('the print request', () => env.adapter.printed === 1);

    // After Done, the rows kept back wait in the form with their reasons,
    // and a username made from the full name is offered.
    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');
    await page.locator('table.give-table').waitFor();
    assert.equal(await page.locator('table.give-table tbody tr').count(), SEATS - 2);
    const held = page.locator('form .give-held');
    await held.waitFor();
    assert.match(await held.innerText(), /3 rows are not given until the username is changed/);
    const tunde = page.locator('table.give-table tbody tr').filter({ has: page.locator('th', { hasText: /^Seat 2$/ }) });
    assert.equal(await S.field(tunde, 'Username').inputValue(), 'tunde lawal');
    await b.checkScreen(page, 'seats-give-held');
    await S.button(tunde, 'Use tunde.lawal').click();
    assert.equal(await S.field(tunde, 'Username').inputValue(), 'tunde.lawal');
    const dayo = page.locator('table.give-table tbody tr').filter({ has: page.locator('th', { hasText: /^Seat 5$/ }) });
    await S.button(dayo, 'Use dayo.musa').click();
    await L.eventually('the new checks', async () => {
      const texts = await Promise.all([tunde, dayo].map((r) => r.locator('.check').innerText()));
      return texts.every((t) => t.startsWith('Free'));
    });

    await S.button(page, 'Give seats').last().click();
    const again = await S.calledTimes(env, 'assign_seats', 2, 30000);
    assert.deepEqual(
      again.args.rows.map((r) => r.username),
      ['tunde.lawal', 'dayo.musa'],
      'the not-available row stays back',
    );
    await slips.first().waitFor();
    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');

    // The cloud address: one that is not http(s) is refused in the form;
    // the standard address is one click away.
    await S.go(page, 'Settings');
    const before = env.adapter.callsOf('set_api_endpoint').length;
    await S.field(page, 'Cloud address').fill('ftp://vellix.example/graphql');
    await S.button(page, 'Save address').click();
    await S.waitForAlertExactly(page, 'The cloud address begins with http:// or https://.');
    assert.equal(env.adapter.callsOf('set_api_endpoint').length, before, 'nothing sent');
    await b.checkScreen(page, 'settings-endpoint-refused');
    await S.button(page, 'Use the standard address').click();
    const standard = await S.calledTimes(env, 'set_api_endpoint', before + 1);
    assert.deepEqual(standard.args, { endpoint: '' });
    const inUse = (await env.driver.ok('app_status')).apiEndpoint;
    assert.notEqual(inUse, env.cloud.endpoint);
    await page.getByText(`Saved. Vellix now uses the standard address, ${inUse}.`, { exact: true }).waitFor();
    assert.equal(await S.field(page, 'Cloud address').inputValue(), inUse);
  });
});

// The refusal of the action just taken: in the slot under Give seats (or
// the line under seat `seat`'s row), reading exactly `text`, inside the
// window, with the focus on it, and the page's top slot empty.
async function refusedBeside(page, text, { seat = null } = {}) {
  const slot = seat === null ? page.locator('form .give-refusal') : page.locator(`tr[data-seat="${seat}"] + tr.row-refusal`);
  const box = slot.getByRole('alert');
  await S.eventually(`the refusal "${text}" beside the action`, async () => (await box.count()) === 1 && (await box.innerText()).trim() === text, 30000);
  await S.eventually('the focus on the refusal', () => box.evaluate((el) => el === document.activeElement));
  const at = await box.boundingBox();
  const view = page.viewportSize();
  assert.ok(at.y >= 0 && at.y + at.height <= view.height, `the refusal at ${at.y}..${at.y + at.height} px of ${view.height}`);
  assert.equal(await page.locator('main > .alert-slot').innerText(), '', 'nothing in the slot at the top of the page');
  if (seat === null) {
    const button = await S.button(page, 'Give seats').last().boundingBox();
    assert.ok(at.y - (button.y + button.height) < 40, 'right under Give seats');
  }
}

test('seats: every refusal shows beside its button, in view, with the focus (1024×680)', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'seats-refusals', allow: S.ownServers(env) }, async (context) => {
    // The test before went back to the standard cloud address.
    await env.driver.ok('set_api_endpoint', { endpoint: env.cloud.endpoint });
    const page = await S.openApp(context, env, '#/centre/seats');
    await S.waitForScreen(page, 'Seats');
    await page.getByRole('table', { name: 'All seats' }).waitFor();
    const rows = page.locator('table.give-table tbody tr');
    const last = rows.last();
    const number = Number((await last.locator('th').innerText()).replace(/\D+/g, ''));
    assert.equal(number, SEATS);
    const gives = () => env.adapter.callsOf('assign_seats').length;

    // The form's own check: a row with a full name and no username.
    await S.field(last, 'Full name').fill('Musa Bello');
    const before = gives();
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(page, `Seat ${SEATS} needs a full name and a username.`);
    assert.equal(await S.field(last, 'Username').getAttribute('aria-invalid'), 'true', 'the row is marked');
    assert.equal(gives(), before, 'nothing sent');
    await b.screenshot(page, 'seats-refused-form', { fullPage: false });
    await b.assertAccessible(page, 'seats-refused-form');

    // The cloud's refusal.
    await S.field(last, 'Username').fill('musa.bello');
    await S.cloudSet(env.cloud, { faults: { desktopSeatsAssign: { errors: [{ message: 'No such seat', extensions: { code: 'NO_SEAT' } }] } } });
    await S.button(page, 'Give seats').last().click();
    const refused = await S.calledTimes(env, 'assign_seats', before + 1, 30000);
    assert.equal(refused.args.emptyOnly, true, 'the page gives empty seats only');
    await refusedBeside(page, 'That seat is no longer in this centre. Check in (Sync) to bring the seats up to date, then try again.');
    await S.cloudSet(env.cloud, { faults: { desktopSeatsAssign: null } });
    await b.screenshot(page, 'seats-refused-cloud', { fullPage: false });
    await b.assertAccessible(page, 'seats-refused-cloud');

    // The seat being given already by another give (its core's own words,
    // answered for the window that asked second).
    env.adapter.answerNext('assign_seats', { error: `Seat ${SEATS} is being given already. Try again when that has finished.` });
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(page, `Seat ${SEATS} is being given already. Try again when that has finished.`);
    assert.equal(await S.field(last, 'Username').inputValue(), 'musa.bello', 'what was typed stays');
    await b.screenshot(page, 'seats-refused-being-given', { fullPage: false });

    // A seat's Reset PIN: under its row of the list, far below the form.
    const seat = (await env.driver.ok('seats')).filter((s) => s.owner).at(-1);
    env.adapter.answerNext('reset_pin', { error: 'Seat not found.' });
    const listRow = page.locator(`table.seats-table tr[data-seat="${seat.id}"]`);
    await S.button(listRow, 'Reset PIN').click();
    await S.confirm(page, 'Reset PIN');
    await refusedBeside(page, 'Seat not found.', { seat: seat.id });
    assert.equal(await page.locator('form .give-refusal').innerText(), '', 'one refusal at a time');
    await b.screenshot(page, 'seats-refused-reset-pin', { fullPage: false });
    await b.assertAccessible(page, 'seats-refused-reset-pin');
  });
});

test('seats: a seat given after the page opened is not taken from its new owner', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'seats-given-meanwhile', allow: S.ownServers(env) }, async (context) => {
    await env.driver.ok('download_pack', { packId: MATHS.packId });
    const page = await S.openApp(context, env, '#/centre/seats');
    await S.waitForScreen(page, 'Seats');
    const rows = page.locator('table.give-table tbody tr');
    const row = rows.first();
    await row.waitFor();
    const number = Number((await row.locator('th').innerText()).replace(/\D+/g, ''));
    const seat = (await env.driver.ok('seats')).find((s) => s.number === number);

    // Meanwhile the cloud gives the seat to Ngozi; a check-in brings it
    // here, and she signs in and starts an exam.
    const state = await (await fetch(`http://127.0.0.1:${env.cloud.port}/_control/state`)).json();
    const centre = state.centres[OWNER.userName];
    Object.assign(centre.seats.find((s) => s.id === seat.id), {
      username: 'ngozi', fullName: 'Ngozi Eze', studentId: 'stu-ngozi', assignedAt: '2026-03-01T08:00:00.000Z', assignedBy: OWNER.userName,
    });
    await S.cloudSet(env.cloud, { centres: { [OWNER.userName]: centre } });
    await env.driver.ok('check_in');
    const pin = (await env.driver.ok('reset_pin', { seatId: seat.id, website: false })).pin;
    const signedIn = await api(env, 'POST', '/api/sign-in', { body: { username: 'ngozi', pin } });
    assert.equal(signedIn.status, 200, signedIn.text);
    const token = signedIn.json.token;
    const started = await api(env, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
    assert.equal(started.status, 200, started.text);

    // This page still offers the seat: giving it is refused with her name,
    // before anything is sent to the cloud.
    await S.field(row, 'Full name').fill('Musa Bello');
    await S.field(row, 'Username').fill('musa');
    const gives = env.adapter.callsOf('assign_seats').length;
    await S.button(page, 'Give seats').last().click();
    const refusal = `Seat ${number} was given to Ngozi Eze after this page opened. Choose another seat for Musa Bello.`;
    await refusedBeside(page, refusal);
    const sent = await S.calledTimes(env, 'assign_seats', gives + 1);
    assert.equal(sent.args.emptyOnly, true);
    assert.equal(await page.getByRole('button', { name: /^End .*exam/ }).count(), 0, 'nothing offers to end her exam');
    // The list shows her; the row keeps what was typed and names her.
    const listed = page.locator(`table.seats-table tr[data-seat="${seat.id}"]`);
    await S.eventually('the list showing the new owner', async () => (await listed.innerText()).includes('Ngozi Eze'));
    assert.equal(await S.field(row, 'Full name').inputValue(), 'Musa Bello');
    assert.equal(await S.field(row, 'Username').inputValue(), 'musa');
    assert.equal(await row.locator('.check').innerText(), refusal);
    assert.equal((await api(env, 'GET', '/api/me', { token })).status, 200, 'she is still signed in');
    const running = await api(env, 'GET', `/api/sessions/${encodeURIComponent(started.json.id)}`, { token });
    assert.equal(running.status, 200, 'her exam runs on');
    await b.screenshot(page, 'seats-refused-given-meanwhile', { fullPage: false });
    await b.assertAccessible(page, 'seats-refused-given-meanwhile');

    // Another seat chosen: the give goes through.
    await S.field(row, 'Full name').fill('');
    await S.field(row, 'Username').fill('');
    const other = rows.nth(1);
    const otherNumber = Number((await other.locator('th').innerText()).replace(/\D+/g, ''));
    await S.field(other, 'Full name').fill('Musa Bello');
    await S.field(other, 'Username').fill('musa');
    await S.button(page, 'Give seats').last().click();
    const again = await S.calledTimes(env, 'assign_seats', gives + 2, 30000);
    assert.ok(Array.isArray(again.reply.ok), JSON.stringify(again.reply));
    assert.equal(again.reply.ok[0].seat.number, otherNumber);
    assert.equal(again.reply.ok[0].seat.owner.username, 'musa');
    await page.getByRole('list', { name: 'Slips' }).getByRole('listitem').first().waitFor();
    assert.equal((await api(env, 'GET', '/api/me', { token })).status, 200, 'she is still signed in');
    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');
  });
});
