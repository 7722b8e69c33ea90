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
    await checkReads(page, 4, /^Not checked$/);
    await S.cloudSet(env.cloud, { faults: { desktopUsernameCheck: null } });
    // The same username as seat 1, as it is sent; a check that got through
    // takes the note about the cloud away.
    await fillRow(page, 5, { fullName: 'Dayo Musa', username: ' AMAKA ' });
    await checkReads(page, 5, /^Free/);
    assert.equal(await page.locator('.give-check-down').innerText(), '');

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

    // After Done, the rows kept back wait in the form with their reasons
    // (checked again: seat 1 was given to the username Dayo's row repeated),
    // a username made from the full name is offered, and the focus is on
    // the first of them.
    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');
    await page.locator('table.give-table').waitFor();
    assert.equal(await page.locator('table.give-table tbody tr').count(), SEATS - 2);
    const held = page.locator('form .give-held');
    await held.waitFor();
    assert.match(await held.innerText(), /3 rows are not given until the username is changed/);
    const tunde = page.locator('table.give-table tbody tr').filter({ has: page.locator('th', { hasText: /^Seat 2$/ }) });
    assert.equal(await S.field(tunde, 'Username').inputValue(), 'tunde lawal');
    await S.eventually('the focus on the first row kept back', () =>
      S.field(tunde, 'Username').evaluate((el) => el === document.activeElement));
    const dayo = page.locator('table.give-table tbody tr').filter({ has: page.locator('th', { hasText: /^Seat 5$/ }) });
    const dayoReason = 'Seat 1 was given to this username (Amaka Obi).';
    assert.equal(await dayo.locator('.check').innerText(), dayoReason);
    assert.ok((await held.innerText()).includes(`Seat 5 (Dayo Musa): ${dayoReason}`));
    await b.checkScreen(page, 'seats-give-held');
    await S.button(tunde, 'Use tunde.lawal').click();
    assert.equal(await S.field(tunde, 'Username').inputValue(), 'tunde.lawal');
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
  const first = box.locator('p').first();
  await S.eventually(`the refusal "${text}" beside the action`, async () => (await box.count()) === 1 && (await first.innerText()).trim() === text, 30000);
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
    const before = gives();
    const giveBusy = page.locator('button[aria-busy="true"]', { hasText: 'Give seats' });
    const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

    // Typed with the keyboard while the cloud cannot be reached: Enter
    // goes on to the next field, row after row, and never gives; the
    // rows say "Not checked", and why is said once, above the form.
    await S.cloudSet(env.cloud, { faults: { desktopUsernameCheck: { status: 502, rawBody: '<html>down</html>' } } });
    const typed = [['Amina Yusuf', 'amina', 'SS 3'], ['Bayo Ogun', 'bayo', 'SS 3'], ['Chioma Nnadi', 'chioma', 'SS 2']];
    await S.field(rows.first(), 'Full name').focus();
    for (const [i, values] of typed.entries()) {
      for (const [j, value] of values.entries()) {
        await page.keyboard.type(value);
        await page.keyboard.press('Enter');
        const next = j < 2 ? S.field(rows.nth(i), ['Username', 'Class'][j]) : S.field(rows.nth(i + 1), 'Full name');
        assert.equal(await focused(next), true, `Enter after "${value}" goes on to the next field`);
        assert.equal(await giveBusy.count(), 0, 'Enter gives nothing');
      }
    }
    await S.field(rows.nth(2), 'Class').focus();
    await page.keyboard.press('Shift+Enter');
    assert.equal(await focused(S.field(rows.nth(2), 'Username')), true, 'Shift+Enter goes back');
    await S.field(last, 'Class').focus();
    await page.keyboard.press('Enter');
    assert.equal(await focused(S.field(last, 'Class')), true, 'Enter in the last field stays');
    assert.equal(await giveBusy.count(), 0);
    for (let i = 0; i < typed.length; i++) await checkReads(page, i + 1, /^Not checked$/);
    const down = page.locator('.give-check-down');
    assert.match(await down.innerText(), /^The usernames could not be checked\. Vellix could not be reached\. /);
    assert.equal(await page.locator('main').getByText(/Vellix could not be reached/).count(), 1, 'said once');
    const downBox = await down.boundingBox();
    assert.ok(downBox.y + downBox.height <= (await rows.first().boundingBox()).y, 'above the form');
    await b.checkScreen(page, 'seats-checks-cloud-down');
    await S.cloudSet(env.cloud, { faults: { desktopUsernameCheck: null } });
    for (let i = 0; i < typed.length; i++) {
      for (const label of ['Full name', 'Username', 'Class']) await S.field(rows.nth(i), label).fill('');
    }
    assert.equal(await down.innerText(), '', 'gone with the rows not checked');
    assert.equal(gives(), before, 'nothing sent');

    // A held row of a long name at 1024 px: its reason and its offer (the
    // name's whole words within 30 characters) wrap inside the table.
    const longRow = rows.nth(3);
    await S.field(longRow, 'Full name').fill('Oluwadamilare Chukwuemeka Adeyemi');
    await S.field(longRow, 'Username').fill('Oluwadamilare Chukwuemeka');
    await S.button(page, 'Give seats').last().click();
    const use = S.button(longRow, 'Use oluwadamilare.chukwuemeka');
    await use.waitFor();
    const formWrap = page.locator('.table-wrap').filter({ has: page.locator('table.give-table') });
    const fit = await formWrap.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, right: el.getBoundingClientRect().right }));
    assert.ok(fit.scroll <= fit.client, `the form is ${fit.scroll} px wide in ${fit.client} px`);
    for (const part of [use, longRow.locator('.check')]) {
      const box = await part.boundingBox();
      assert.ok(box.x + box.width <= fit.right, `${await part.innerText()} ends at ${box.x + box.width} px, the table at ${fit.right} px`);
    }
    assert.equal(gives(), before, 'a held row is not sent');
    await longRow.scrollIntoViewIfNeeded();
    await b.screenshot(page, 'seats-held-long-name', { fullPage: false });
    await S.field(longRow, 'Full name').fill('');
    await S.field(longRow, 'Username').fill('');

    // The form's own check: a row with a full name and no username, far
    // from the button. The row is marked and the refusal leads to it.
    const middle = rows.nth(20);
    const middleSeat = Number((await middle.locator('th').innerText()).replace(/\D+/g, ''));
    await S.field(middle, 'Full name').fill('Musa Bello');
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(page, `Seat ${middleSeat} needs a username.`);
    assert.equal(await S.field(middle, 'Username').getAttribute('aria-invalid'), 'true', 'the field is marked');
    assert.equal(await middle.evaluate((tr) => tr.classList.contains('give-missing')), true, 'the row is marked');
    const rowColour = await middle.locator('th').evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.notEqual(rowColour, await rows.nth(19).locator('th').evaluate((el) => getComputedStyle(el).backgroundColor), 'the row is drawn red');
    await b.screenshot(page, 'seats-refused-form', { fullPage: false });
    await b.assertAccessible(page, 'seats-refused-form');
    await S.button(page.locator('form .give-refusal'), `Go to seat ${middleSeat}`).click();
    const missing = S.field(middle, 'Username');
    assert.equal(await focused(missing), true, 'the link leads to the field');
    const at = await missing.boundingBox();
    assert.ok(at.y >= 0 && at.y + at.height <= page.viewportSize().height, `the field at ${at.y} px`);
    await b.screenshot(page, 'seats-refused-form-row', { fullPage: false });
    await missing.fill('musa.bello');
    assert.equal(await middle.evaluate((tr) => tr.classList.contains('give-missing')), false, 'typing takes the mark away');
    await S.field(middle, 'Full name').fill('');
    await missing.fill('');

    // The same check on the last row, naming only what is missing: the
    // full name, then the username.
    await S.field(last, 'Username').fill('musa.bello');
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(page, `Seat ${SEATS} needs a full name.`);
    assert.equal(await S.field(last, 'Full name').getAttribute('aria-invalid'), 'true', 'the full name is marked');
    assert.equal(await S.field(last, 'Username').getAttribute('aria-invalid'), null, 'the username is not');
    await b.screenshot(page, 'seats-refused-form-full-name', { fullPage: false });
    await S.field(last, 'Username').fill('');
    await S.field(last, 'Full name').fill('Musa Bello');
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(page, `Seat ${SEATS} needs a username.`);
    assert.equal(await S.field(last, 'Username').getAttribute('aria-invalid'), 'true', 'the row is marked');
    assert.equal(await S.field(last, 'Full name').getAttribute('aria-invalid'), null, 'the full name is not');
    assert.equal(gives(), before, 'nothing sent');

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

    // A failure of the store: what was not done and what to do, its own
    // words under Details.
    env.adapter.answerNext('assign_seats', { error: 'database is locked' });
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(page, 'The seats were not given. Try again; if it keeps happening, restart Vellix.');
    const giveDetails = page.locator('form .give-refusal details');
    await giveDetails.locator('summary').click();
    assert.equal((await giveDetails.locator('p').innerText()).trim(), 'database is locked');
    await b.screenshot(page, 'seats-refused-store', { fullPage: false });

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
    env.adapter.answerNext('reset_pin', { error: 'disk I/O error' });
    await S.button(listRow, 'Reset PIN').click();
    await S.confirm(page, 'Reset PIN');
    await refusedBeside(page, 'The PIN could not be reset. Try again; if it keeps happening, restart Vellix.', { seat: seat.id });

    // A spelling request with the name unchanged is refused in its form
    // (nothing sent); with the name changed it is sent, and the focus goes
    // back to the row's More.
    const spellings = () => env.adapter.callsOf('request_spelling').length;
    const asked = spellings();
    await S.button(listRow, `More actions for seat ${seat.number}`).click();
    await S.button(listRow, 'Request spelling change').click();
    const spell = S.dialog(page);
    const newName = S.field(spell, 'New name');
    assert.equal(await newName.inputValue(), seat.owner.fullName);
    await S.button(spell, 'Send request').click();
    const same = spell.getByRole('alert');
    await same.waitFor();
    assert.equal((await same.innerText()).trim(), 'This is the name as it is now. Change its spelling, or press Cancel.');
    assert.equal(await newName.getAttribute('aria-invalid'), 'true');
    assert.equal(await focused(newName), true);
    assert.equal(spellings(), asked, 'nothing sent');
    await b.checkScreen(page, 'seats-spelling-unchanged');
    await newName.fill(seat.owner.fullName + 'h');
    assert.equal(await same.count(), 0, 'typing takes the refusal away');
    await S.button(spell, 'Send request').click();
    await spell.waitFor({ state: 'detached' });
    await S.calledTimes(env, 'request_spelling', asked + 1);
    await page.getByText(`Spelling change requested for seat ${seat.number}.`, { exact: true }).waitFor();
    const more = S.button(page.locator(`table.seats-table tr[data-seat="${seat.id}"]`), `More actions for seat ${seat.number}`);
    await S.eventually('the focus on the row\'s More', () => focused(more));
    await b.screenshot(page, 'seats-spelling-requested', { fullPage: false });
  });
});

// The cloud gives the seats of `owners` ({seatId: fullName}) to students of
// its own (usernames from the names); a check-in brings them here.
async function cloudGives(owners) {
  const state = await (await fetch(`http://127.0.0.1:${env.cloud.port}/_control/state`)).json();
  const centre = state.centres[OWNER.userName];
  for (const [seatId, fullName] of Object.entries(owners)) {
    const username = fullName.toLowerCase().replace(/\W+/g, '.');
    Object.assign(centre.seats.find((s) => s.id === seatId), {
      username, fullName, studentId: `stu-${username}`, assignedAt: '2026-03-01T08:00:00.000Z', assignedBy: OWNER.userName,
    });
  }
  await S.cloudSet(env.cloud, { centres: { [OWNER.userName]: centre } });
  await env.driver.ok('check_in');
}

test('seats: a seat given after the page opened is not taken from its new owner', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'seats-given-meanwhile', allow: S.ownServers(env) }, async (context) => {
    await env.driver.ok('download_pack', { packId: MATHS.packId });
    const page = await S.openApp(context, env, '#/centre/seats');
    await S.waitForScreen(page, 'Seats');
    const rows = page.locator('table.give-table tbody tr');
    const row = rows.first();
    await row.waitFor();
    const second = rows.nth(1);
    const seatOf = async (r) => {
      const n = Number((await r.locator('th').innerText()).replace(/\D+/g, ''));
      return (await env.driver.ok('seats')).find((s) => s.number === n);
    };
    const seat = await seatOf(row);
    const number = seat.number;
    const secondSeat = await seatOf(second);

    // Meanwhile the cloud gives the seat to Ngozi and the next to Emeka; a
    // check-in brings them here, and Ngozi signs in and starts an exam.
    await cloudGives({ [seat.id]: 'Ngozi Eze', [secondSeat.id]: 'Emeka Obi' });
    const pin = (await env.driver.ok('reset_pin', { seatId: seat.id, website: false })).pin;
    const signedIn = await api(env, 'POST', '/api/sign-in', { body: { username: 'ngozi.eze', pin } });
    assert.equal(signedIn.status, 200, signedIn.text);
    const token = signedIn.json.token;
    const started = await api(env, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
    assert.equal(started.status, 200, started.text);

    // This page still offers both seats: giving them is refused with both
    // new owners named (the core names the first), before anything is
    // sent to the cloud.
    await S.field(row, 'Full name').fill('Musa Bello');
    await S.field(row, 'Username').fill('musa');
    await S.field(second, 'Full name').fill('Kemi Ojo');
    await S.field(second, 'Username').fill('kemi');
    const gives = env.adapter.callsOf('assign_seats').length;
    await S.button(page, 'Give seats').last().click();
    await refusedBeside(
      page,
      `Seats ${number} and ${secondSeat.number} were given after this page opened ` +
        `(seat ${number} to Ngozi Eze and seat ${secondSeat.number} to Emeka Obi). Choose other seats for Musa Bello and Kemi Ojo.`,
    );
    const refusal = `Seat ${number} was given to Ngozi Eze after this page opened. Choose another seat for Musa Bello.`;
    const sent = await S.calledTimes(env, 'assign_seats', gives + 1);
    assert.equal(sent.args.emptyOnly, true);
    assert.equal(await page.getByRole('button', { name: /^End .*exam/ }).count(), 0, 'nothing offers to end her exam');
    // The list shows her; the row keeps what was typed and names her.
    const listed = page.locator(`table.seats-table tr[data-seat="${seat.id}"]`);
    await S.eventually('the list showing the new owner', async () => (await listed.innerText()).includes('Ngozi Eze'));
    assert.equal(await S.field(row, 'Full name').inputValue(), 'Musa Bello');
    assert.equal(await S.field(row, 'Username').inputValue(), 'musa');
    assert.equal(await row.locator('.check').innerText(), refusal);
    assert.equal(
      await second.locator('.check').innerText(),
      `Seat ${secondSeat.number} was given to Emeka Obi after this page opened. Choose another seat for Kemi Ojo.`,
    );
    assert.equal((await api(env, 'GET', '/api/me', { token })).status, 200, 'she is still signed in');
    const running = await api(env, 'GET', `/api/sessions/${encodeURIComponent(started.json.id)}`, { token });
    assert.equal(running.status, 200, 'her exam runs on');
    await b.screenshot(page, 'seats-refused-given-meanwhile', { fullPage: false });
    await b.assertAccessible(page, 'seats-refused-given-meanwhile');

    // The next press of Give seats: their rows leave the form, nothing is
    // sent, and what was typed in them is offered, each with a blank row.
    const third = rows.nth(2);
    const otherNumber = Number((await third.locator('th').innerText()).replace(/\D+/g, ''));
    const fourthNumber = Number((await rows.nth(3).locator('th').innerText()).replace(/\D+/g, ''));
    await S.button(page, 'Give seats').last().click();
    const moved = page.locator('form .give-moved');
    await moved.waitFor();
    assert.equal(
      (await moved.locator('p').innerText()).trim(),
      `Seats ${number} and ${secondSeat.number} were given after this page opened ` +
        `(seat ${number} to Ngozi Eze and seat ${secondSeat.number} to Emeka Obi). Choose other seats for Musa Bello and Kemi Ojo. ` +
        'Their rows have left the form.',
    );
    assert.deepEqual(
      (await moved.locator('li').allInnerTexts()).map((t) => t.trim()),
      [`Musa Bello (musa) Put in seat ${otherNumber}`, `Kemi Ojo (kemi) Put in seat ${fourthNumber}`],
    );
    const formSeats = async () => (await page.locator('table.give-table tbody th').allInnerTexts()).map((t) => Number(t.replace(/\D+/g, '')));
    assert.ok(!(await formSeats()).includes(number) && !(await formSeats()).includes(secondSeat.number), 'their rows left the form');
    assert.equal(await page.locator('table.give-table tbody tr.give-missing, table.give-table .check.bad').count(), 0, 'no red row left');
    assert.equal(env.adapter.callsOf('assign_seats').length, gives + 1, 'nothing sent');
    await S.eventually('the focus on the first offer', () =>
      S.button(moved, `Put in seat ${otherNumber}`).evaluate((el) => el === document.activeElement));
    await b.screenshot(page, 'seats-given-rows-left-form', { fullPage: false });
    await b.assertAccessible(page, 'seats-given-rows-left-form');

    // Musa put in another seat: the give goes through.
    await S.button(moved, `Put in seat ${otherNumber}`).click();
    const other = rows.first();
    assert.equal(await S.field(other, 'Full name').inputValue(), 'Musa Bello');
    assert.equal(await S.field(other, 'Username').inputValue(), 'musa');
    assert.deepEqual((await moved.locator('li').allInnerTexts()).map((t) => t.trim()), [`Kemi Ojo (kemi) Put in seat ${fourthNumber}`]);
    await S.button(page, 'Give seats').last().click();
    const again = await S.calledTimes(env, 'assign_seats', gives + 2, 30000);
    assert.ok(Array.isArray(again.reply.ok), JSON.stringify(again.reply));
    assert.equal(again.reply.ok[0].seat.number, otherNumber);
    assert.equal(again.reply.ok[0].seat.owner.username, 'musa');
    await page.getByRole('list', { name: 'Slips' }).getByRole('listitem').first().waitFor();
    assert.equal((await api(env, 'GET', '/api/me', { token })).status, 200, 'she is still signed in');
    // After Done the focus is on the form's first field.
    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');
    await S.eventually('the focus on the form', () => S.field(rows.first(), 'Full name').evaluate((el) => el === document.activeElement));

    // Meanwhile the cloud gives every seat left: a give from this page
    // says no seat is free.
    const emptySeats = (await env.driver.ok('seats')).filter((s) => !s.owner);
    assert.ok(emptySeats.length > 0);
    const last = rows.last();
    const lastSeat = await seatOf(last);
    await cloudGives(Object.fromEntries(emptySeats.map((s, i) => [s.id, `Ada Student${String.fromCharCode(65 + (i % 26))}${i}`])));
    await S.field(last, 'Full name').fill('Musa Bello');
    await S.field(last, 'Username').fill('musa.bello');
    await S.button(page, 'Give seats').last().click();
    const owner = (await env.driver.ok('seats')).find((s) => s.id === lastSeat.id).owner.fullName;
    const noneFree = `No seat is free: seat ${lastSeat.number} was given to ${owner} after this page opened, and every other seat has a student.`;
    await refusedBeside(page, noneFree);
    await b.screenshot(page, 'seats-refused-none-free', { fullPage: false });

    // Pressed again: every row leaves the form, which says so; Musa's name
    // is kept in the note, with no row to put it in.
    await S.button(page, 'Give seats').last().click();
    const left = page.locator('form .give-moved');
    await left.waitFor();
    assert.equal((await left.locator('p').innerText()).trim(), `${noneFree} Their rows have left the form.`);
    assert.deepEqual((await left.locator('li').allInnerTexts()).map((t) => t.trim()), ['Musa Bello (musa.bello)']);
    assert.equal(await page.locator('table.give-table').isVisible(), false, 'no rows left');
    await page.getByText('Every seat has a student. A seat\'s PIN can be reset from the list below.', { exact: true }).waitFor();
    await b.screenshot(page, 'seats-given-rows-left-none-free', { fullPage: false });
  });
});
