'use strict';
// A centre in the window at its smallest (1024x680) whose learners sit an
// exam on a pack: removing it is refused beside its row, naming their
// seats, with a way to end each learner's exam (her name in the question);
// with one exam ended only the other seat is named; with both ended the
// pack goes. A screenshot and axe-core on each screen.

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

test('centre packs: a pack learners sit is kept, their exams ended from its row, then it goes', { timeout: 120000 }, async () => {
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
    const [amaka, musa] = sitting;
    const numbers = sitting.map((s) => s.seat.number).sort((x, y) => x - y);

    const page = await S.openApp(context, env, '#/packs');
    await S.waitForScreen(page, 'Packs');
    const row = page.getByRole('row').filter({ hasText: 'Mathematics' });
    await S.button(row, 'Remove').click();
    await S.confirm(page, 'Remove');
    const alert = row.getByRole('alert');
    await alert.getByText(inUse(numbers), { exact: true }).waitFor();
    for (const s of sitting) await S.button(alert, `End ${s.name}'s exam`).waitFor();
    await b.checkScreen(page, 'packs-in-use-centre');
    assert.equal((await env.driver.ok('list_packs', { refresh: false }))[0].status, 'ready');

    // One exam ended from the row: the question names her.
    await S.button(alert, `End ${amaka.name}'s exam`).click();
    await S.dialog(page).getByText(`End ${amaka.name}'s exam now? It is marked as it stands, and ${amaka.name} is signed out.`, { exact: true }).waitFor();
    await S.confirm(page, 'End exam');
    await alert.getByText(`${amaka.name}'s exam has ended.`, { exact: true }).waitFor();
    const ended = await S.calledTimes(env, 'end_learner', 1);
    assert.deepEqual(ended.args, { seatId: amaka.seat.id, ownerEra: 0 });
    assert.equal((await api(env, 'GET', `/api/sessions/${encodeURIComponent(amaka.session)}`, { token: amaka.token })).status, 401);
    await b.checkScreen(page, 'packs-in-use-one-ended');

    // Still sat at the other seat: refused, naming it alone.
    await S.button(row, 'Remove').click();
    await S.confirm(page, 'Remove');
    await alert.getByText(inUse([musa.seat.number]), { exact: true }).waitFor();
    await S.button(alert, `End ${musa.name}'s exam`).waitFor();
    assert.equal(await alert.getByRole('button', { name: /^End / }).count(), 1);
    await S.button(alert, `End ${musa.name}'s exam`).click();
    await S.confirm(page, 'End exam');
    await alert.getByText(`${musa.name}'s exam has ended.`, { exact: true }).waitFor();
    await S.calledTimes(env, 'end_learner', 2);

    // No exam reads it now: it goes.
    await S.button(row, 'Remove').click();
    await S.confirm(page, 'Remove');
    await S.button(row, 'Download').waitFor({ timeout: 15000 });
    const removals = env.adapter.callsOf('remove_pack');
    assert.equal(removals.length, 3);
    assert.deepEqual(removals[2].reply, { ok: null });
    assert.equal((await env.driver.ok('list_packs', { refresh: false }))[0].status, 'download');
  });
});
