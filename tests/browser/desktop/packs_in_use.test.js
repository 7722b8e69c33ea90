'use strict';
// A centre in the window at its smallest (1024x680) whose learners sit an
// exam on a pack: removing it is refused beside its row, focused and in
// view, in the program's words naming their seats, then their names and a
// link to the Room (no End exam button on Packs); the link opens the Room;
// with their exams ended the pack goes. A screenshot and axe-core on each
// screen.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { api } = require('../lib/centre');
const { PACKS } = require('../lib/fixtures');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const LEARNERS = [
  { fullName: 'Amaka Obi', username: 'amaka' },
  { fullName: 'Musa Bello', username: 'musa' },
];

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER], catalogue: [MATHS], newCentreSeats: 3 },
    basePort: 19800,
    prepare: async (e) => {
      await S.setUpCentre(e, OWNER, 'Yaba Tutorial Centre');
      await e.driver.ok('download_pack', { packId: MATHS.packId });
    },
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

function inUse(numbers, verb = 'remove') {
  return `Mathematics is in use by the exams of seats ${numbers.join(', ')}. End those exams, or ${verb} it once they have ended.`;
}

test('centre packs: a pack learners sit is kept, who sits it named with a link to the Room, then it goes', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'packs-in-use', allow: S.ownServers(env) }, async (context) => {
    // Two learners sit Mathematics.
    const seats = await env.driver.ok('seats');
    const rows = LEARNERS.map((l, i) => ({ seatId: seats[i].id, ...l }));
    const given = await env.driver.ok('assign_seats', { rows });
    const sitting = [];
    for (const g of given) {
      const signedIn = await api(env, 'POST', '/api/sign-in', { body: { username: g.seat.owner.username, pin: g.pin } });
      assert.equal(signedIn.status, 200, signedIn.text);
      const token = signedIn.json.token;
      const started = await api(env, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
      assert.equal(started.status, 200, started.text);
      sitting.push({ name: g.seat.owner.fullName, seat: g.seat, token, session: started.json.id });
    }
    const [amaka] = sitting;
    const numbers = sitting.map((s) => s.seat.number).sort((x, y) => x - y);

    const page = await S.openApp(context, env, '#/packs');
    await S.waitForScreen(page, 'Packs');
    const row = page.getByRole('row').filter({ hasText: 'Mathematics' });
    await S.button(row, 'Remove').click();
    await S.confirm(page, 'Remove');
    // The program's refusal as it words it, then who sits the pack and the
    // way to the Room; no exam is ended from here.
    const alert = page.getByRole('alert').filter({ hasText: inUse(numbers) });
    await alert.getByText(inUse(numbers), { exact: true }).waitFor();
    const names = sitting
      .slice()
      .sort((x, y) => x.seat.number - y.seat.number)
      .map((s) => `${s.name} (seat ${s.seat.number})`);
    await alert.getByText(`Sitting it now: ${names.join(', ')}.`, { exact: true }).waitFor();
    const room = alert.getByRole('link', { name: 'End their exams in the Room' });
    assert.equal(await room.getAttribute('href'), '#/centre/room');
    assert.equal(await page.getByRole('button', { name: /^End / }).count(), 0, 'no End exam button on Packs');
    // Focused and in view, as a refusal is on the other pages.
    assert.equal(await alert.evaluate((el) => el === document.activeElement), true, 'the refusal focused');
    const box = await alert.boundingBox();
    const view = page.viewportSize();
    assert.ok(box.y >= 0 && box.y + box.height <= view.height, `${JSON.stringify(box)} inside ${JSON.stringify(view)}`);
    await b.checkScreen(page, 'packs-in-use-centre');
    assert.equal((await env.driver.ok('list_packs', { refresh: false }))[0].status, 'ready');
    assert.equal(env.adapter.callsOf('end_learner').length, 0);

    // The link leads to the Room, where both sit.
    await room.click();
    await S.waitForScreen(page, 'Room');
    for (const s of sitting) await page.getByRole('row').filter({ hasText: s.name }).first().waitFor();

    // Their exams ended (as the Room does): the pack goes.
    for (const s of sitting) await env.driver.ok('end_learner', { seatId: s.seat.id });
    assert.equal((await api(env, 'GET', `/api/sessions/${encodeURIComponent(amaka.session)}`, { token: amaka.token })).status, 401);
    await S.go(page, 'Packs');
    await S.button(row, 'Remove').click();
    await S.confirm(page, 'Remove');
    await S.button(row, 'Download').waitFor({ timeout: 15000 });
    const removals = env.adapter.callsOf('remove_pack');
    assert.equal(removals.length, 2);
    assert.deepEqual(removals[1].reply, { ok: null });
    assert.equal((await env.driver.ok('list_packs', { refresh: false }))[0].status, 'download');
  });
});
