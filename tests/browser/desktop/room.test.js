'use strict';
// A centre with 40 seats in the window on a small screen (1024×680): the
// dashboard's counts (seats given, learners signed in, results waiting),
// how learners join, no Fix firewall while the firewall lets learners in
// and no Stop centre (it is under Settings); the room with all 40 learners,
// their seat and class, "End exam" for those sitting one and "Sign out" for
// the others, and the table within the window's width.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { api } = require('../lib/centre');
const { PACKS } = require('../lib/fixtures');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
const MATHS = PACKS.find((p) => p.packId === 'jamb:Mathematics');
const CENTRE_NAME = 'Ikeja Grammar School CBT Centre';
const SEATS = 40;
const SITTING = 25; // the first 25 learners start an exam

const FIRST = ['Adaeze', 'Babatunde', 'Chinonso', 'Damilola', 'Ebuka', 'Folasade', 'Gbemisola', 'Ifeoluwa'];
const LAST = ['Okonkwo', 'Adeyemi', 'Balogun', 'Nwachukwu', 'Olaniyan'];

// The learners: full names, usernames and (for most) a class.
function learners() {
  const list = [];
  for (let i = 0; i < SEATS; i++) {
    const first = FIRST[i % FIRST.length];
    const last = LAST[Math.floor(i / FIRST.length) % LAST.length];
    const row = { fullName: `${first} ${last}`, username: `${first}.${last}`.toLowerCase() };
    if (i % 4 !== 3) row.className = ['SS3 Gold', 'SS3 Diamond', 'SS2 Emerald'][i % 3];
    list.push(row);
  }
  return list;
}

let env;
let browser;
// username -> {seatId, number, className, token, fullName, sitting}
const seated = new Map();

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER], catalogue: [MATHS], newCentreSeats: SEATS },
    basePort: 19500,
    timeout: 120000,
    prepare: async (e) => {
      const d = e.driver;
      await d.ok('set_api_endpoint', { endpoint: e.cloud.endpoint });
      await d.ok('centre_sign_in', { username: OWNER.userName, password: OWNER.password });
      await d.ok('centre_setup', { name: CENTRE_NAME, state: 'Lagos', phone: '08012345678' });
      await d.ok('download_pack', { packId: MATHS.packId });
      const seats = await d.ok('seats');
      const rows = learners().map((l, i) => ({ seatId: seats[i].id, ...l }));
      const given = await d.ok('assign_seats', { rows }, 120000);
      for (const [i, g] of given.entries()) {
        const owner = g.seat.owner;
        const signedIn = await api(e, 'POST', '/api/sign-in', { body: { username: owner.username, pin: g.pin } });
        assert.equal(signedIn.status, 200, signedIn.text);
        const token = signedIn.json.token;
        if (i < SITTING) {
          const started = await api(e, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
          assert.equal(started.status, 200, started.text);
        }
        seated.set(owner.username, {
          seatId: g.seat.id,
          number: g.seat.number,
          className: owner.className ?? '',
          token,
          fullName: owner.fullName,
          sitting: i < SITTING,
        });
      }
    },
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

// The dashboard's line of counts.
async function counts(page) {
  return (await page.getByLabel('At a glance', { exact: true }).innerText()).replace(/\s+/g, ' ').trim();
}

test('dashboard and room with 40 seats in a 1024×680 window', { timeout: 120000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'room-40', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/centre');
    await S.waitForScreen(page, CENTRE_NAME);

    // Dashboard: the counts first, how learners join, no needless buttons.
    await S.eventually('the counts', async () =>
      (await counts(page)) === '40 seats given · 40 learners signed in · 0 results waiting to be sent');
    await page.getByRole('heading', { level: 2, name: 'How learners join', exact: true }).waitFor();
    const centre = (await env.driver.ok('app_status')).centre;
    assert.equal(await S.button(page, 'Fix firewall').count(), centre.firewallOk ? 0 : 1, 'Fix firewall only while learners may be kept out');
    assert.equal(await S.button(page, 'Stop centre').count(), 0, 'Stop centre is under Settings');
    assert.equal(centre.hostname, null);
    assert.equal(await page.getByText(/Host name|Not announced|find this centre by name/).count(), 0);
    const countsBox = await page.getByLabel('At a glance', { exact: true }).boundingBox();
    const joinBox = await page.getByRole('heading', { level: 2, name: 'How learners join', exact: true }).boundingBox();
    assert.ok(countsBox.y < joinBox.y, 'the counts come first');
    await b.checkScreen(page, 'dashboard-40');

    // Room: every learner, with seat and class; the table fits the window.
    await S.go(page, 'Room');
    const rows = page.locator('table.room-table tbody tr');
    await S.eventually('40 rows', async () => (await rows.count()) === SEATS, 15000);
    const head = await page.locator('table.room-table thead th').allInnerTexts();
    assert.deepEqual(head.slice(0, 3), ['Seat', 'Name', 'Class']);
    for (const [, l] of seated) {
      const row = rows.filter({ has: page.getByRole('rowheader', { name: l.fullName }) });
      assert.equal(await row.count(), 1, l.fullName);
      const cells = await row.locator('td, th').allInnerTexts();
      assert.equal(cells[0].trim(), String(l.number), `${l.fullName}: seat`);
      assert.equal(cells[2].trim(), l.className, `${l.fullName}: class`);
      assert.match(cells[1], /Computer at 127\.0\.0\.1/, `${l.fullName}: the machine under the name`);
      const label = l.sitting ? 'End exam' : 'Sign out';
      const action = S.button(row, label);
      assert.equal(await action.count(), 1, `${l.fullName}: ${label}`);
      assert.equal(await S.button(row, l.sitting ? 'Sign out' : 'End exam').count(), 0);
      assert.equal(/\bdanger\b/.test(await action.getAttribute('class')), l.sitting, `${l.fullName}: red only for End exam`);
    }
    const wrap = page.locator('.table-wrap').filter({ has: page.locator('table.room-table') });
    const { scrollWidth, clientWidth } = await wrap.evaluate((el) => ({ scrollWidth: el.scrollWidth, clientWidth: el.clientWidth }));
    assert.ok(scrollWidth <= clientWidth, `the room table is ${scrollWidth} px wide in ${clientWidth} px`);
    await b.checkScreen(page, 'room-40');

    // A learner without an exam is signed out, not "ended".
    const idle = [...seated.values()].find((l) => !l.sitting);
    const idleRow = rows.filter({ has: page.getByRole('rowheader', { name: idle.fullName }) });
    await S.button(idleRow, 'Sign out').click();
    const ask = S.dialog(page);
    await ask.getByRole('heading', { name: 'Sign out', exact: true }).waitFor();
    await ask.getByText(`Sign ${idle.fullName} out? No exam is running for this seat.`).waitFor();
    await b.checkScreen(page, 'room-sign-out');
    await S.confirm(page, 'Sign out');
    await idleRow.waitFor({ state: 'detached', timeout: 12000 });
    assert.equal((await api(env, 'GET', '/api/me', { token: idle.token })).status, 401);

    // One sitting an exam has it ended.
    const sitting = [...seated.values()].find((l) => l.sitting);
    const sittingRow = rows.filter({ has: page.getByRole('rowheader', { name: sitting.fullName }) });
    await S.button(sittingRow, 'End exam').click();
    await S.dialog(page).getByRole('heading', { name: 'End exam', exact: true }).waitFor();
    await S.confirm(page, 'End exam');
    await sittingRow.waitFor({ state: 'detached', timeout: 12000 });
    assert.equal(await rows.count(), SEATS - 2);

    // The dashboard counts them; the waiting results are the store's.
    await S.go(page, 'Dashboard', CENTRE_NAME);
    await S.eventually('the counts after', async () => {
      const waiting = (await env.driver.ok('sync_info')).resultsWaiting;
      const results = waiting === 1 ? '1 result' : `${waiting} results`;
      return (await counts(page)) === `40 seats given · 38 learners signed in · ${results} waiting to be sent`;
    }, 15000);

    // Stop centre is under Settings.
    await S.go(page, 'Settings');
    await S.button(page, 'Stop centre').waitFor();
    await b.checkScreen(page, 'settings-centre');
  });
});
