'use strict';
// A centre with 40 seats in the window on a small screen (1024×680): the
// dashboard's counts (seats given, learners signed in and how many of them
// sit an exam, have finished or not started, results waiting), how
// learners join, no Fix firewall while the firewall lets learners in and no
// Stop centre (it is under Settings); the room with all 40 learners, their
// seat, class and standing (Sitting with progress and time left, "Finished
// at" a time with the score, also for one who finished and signed in again;
// Not started, also for a new student under the username of a seat's former
// owner, who finished today), "End exam" for those sitting one and "Sign out" for
// the others (a refusal of either in a line under its row, in view and
// focused, a store failure in plain words with its own text under Details;
// once a learner's exam is ended the focus goes on to the next learner's
// button), the table within the window's width, the results read again
// only when an exam ends; then the centre's results list with dates, a
// class column and filter, each cell on one line.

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
const SITTING = 20; // the first 20 learners start an exam
const FINISHED = 10; // the next 10 sit one and submit it
// The last learner finished an exam, signed out and in again: finished.
const AGAIN = SEATS - 1;
// The learner before finished an exam; then the cloud gave the seat to
// another student under the same username, who signed in: not started.
const HANDED = SEATS - 2;
const NEW_OWNER = 'Grace Newcomer';
const NEW_CLASS = 'JSS 1';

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
// username -> {seatId, number, className, token, sessionId, fullName, standing}
const seated = new Map();
// The student the cloud took seat HANDED from: {username, fullName}.
let formerOwner = null;

// The cloud gives the seat to another student who keeps the username (a
// new student id and name, no class); a check-in brings it here, and the
// new student signs in with a new PIN. Her token.
async function handOver(e, seatId) {
  const r = await fetch(`http://127.0.0.1:${e.cloud.port}/_control/state`);
  const centre = (await r.json()).centres[OWNER.userName];
  const seat = centre.seats.find((s) => s.id === seatId);
  seat.studentId = 'stu-newcomer';
  seat.fullName = NEW_OWNER;
  seat.className = NEW_CLASS;
  await S.cloudSet(e.cloud, { centres: { [OWNER.userName]: centre } });
  await e.driver.ok('check_in');
  const reset = await e.driver.ok('reset_pin', { seatId, website: false });
  assert.equal(reset.seat.owner.fullName, NEW_OWNER);
  const signedIn = await api(e, 'POST', '/api/sign-in', { body: { username: reset.seat.owner.username, pin: reset.pin } });
  assert.equal(signedIn.status, 200, signedIn.text);
  return signedIn.json.token;
}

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
        const signIn = async () => {
          const r = await api(e, 'POST', '/api/sign-in', { body: { username: owner.username, pin: g.pin } });
          assert.equal(r.status, 200, r.text);
          return r.json.token;
        };
        let token = await signIn();
        let sessionId = null;
        const sits = i < SITTING + FINISHED || i === AGAIN || i === HANDED;
        if (sits) {
          const started = await api(e, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: ['Mathematics'] } });
          assert.equal(started.status, 200, started.text);
          sessionId = started.json.id;
          if (i >= SITTING) {
            const id = encodeURIComponent(started.json.id);
            const done = await api(e, 'POST', `/api/sessions/${id}/submit`, { token });
            assert.equal(done.status, 200, done.text);
          }
          if (i === AGAIN) {
            assert.equal((await api(e, 'POST', '/api/sign-out', { token })).status < 300, true);
            token = await signIn();
          }
        }
        if (i === HANDED) {
          formerOwner = { username: owner.username, fullName: owner.fullName };
          token = await handOver(e, g.seat.id);
        }
        seated.set(owner.username, {
          seatId: g.seat.id,
          number: g.seat.number,
          className: i === HANDED ? NEW_CLASS : (owner.className ?? ''),
          token,
          sessionId,
          fullName: i === HANDED ? NEW_OWNER : owner.fullName,
          standing: i < SITTING ? 'Sitting' : i < SITTING + FINISHED || i === AGAIN ? 'Finished' : 'Not started',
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

function learnersOf(standing) {
  return [...seated.values()].filter((l) => l.standing === standing);
}

// "N results waiting to be sent" as the store counts them now.
async function waitingText() {
  const waiting = (await env.driver.ok('sync_info')).resultsWaiting;
  return (waiting === 1 ? '1 result' : `${waiting} results`) + ' waiting to be sent';
}

// Every text of `scope`'s table body that runs onto a second line: none
// when each cell keeps to one line.
function wrappedTexts(scope) {
  return scope.evaluate((root) => {
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1) out.push(n.textContent);
    }
    return out;
  });
}

// A learner's Status cell: the word, then the detail under it.
async function statusOf(row) {
  const cell = row.locator('td.room-status');
  return [(await cell.locator('.room-standing').innerText()).trim(), (await cell.locator('.sub').innerText()).trim()];
}

test('dashboard and room with 40 seats in a 1024×680 window: who sits, who has finished', { timeout: 150000 }, async () => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'room-40', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/centre');
    await S.waitForScreen(page, CENTRE_NAME);

    // Dashboard: the counts first, how learners join, no needless buttons.
    const standings = `${SITTING} sitting, ${FINISHED + 1} finished, ${SEATS - SITTING - FINISHED - 1} not started`;
    await S.eventually('the counts', async () =>
      (await counts(page)) === `40 seats given · 40 learners signed in (${standings}) · ${await waitingText()}`);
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

    // Room: every learner, with seat, class and standing; the table fits the window.
    const resultsReads = () => env.adapter.callsOf('centre_results').length;
    const readsBefore = resultsReads();
    await S.go(page, 'Room');
    const rows = page.locator('table.room-table tbody tr');
    await S.eventually('40 rows', async () => (await rows.count()) === SEATS, 15000);
    const head = await page.locator('table.room-table thead th').allInnerTexts();
    assert.deepEqual(head, ['Seat', 'Name', 'Class', 'Since', 'Last seen', 'Exam', 'Status', 'Actions']);
    const summary = page.getByRole('status').filter({ hasText: 'signed in' });
    assert.match(await summary.innerText(), new RegExp(`^40 learners signed in: ${standings} · updated `));
    const results = await env.driver.ok('centre_results');
    for (const [username, l] of seated) {
      const row = rows.filter({ has: page.getByRole('rowheader', { name: l.fullName }) });
      assert.equal(await row.count(), 1, l.fullName);
      const cells = await row.locator('td, th').allInnerTexts();
      assert.equal(cells[0].trim(), String(l.number), `${l.fullName}: seat`);
      assert.equal(cells[2].trim(), l.className, `${l.fullName}: class`);
      assert.match(cells[1], /Computer at 127\.0\.0\.1/, `${l.fullName}: the machine under the name`);
      const [word, detail] = await statusOf(row);
      assert.equal(word, l.standing, `${l.fullName}: standing`);
      if (l.standing === 'Sitting') {
        assert.equal(cells[5].trim(), 'JAMB');
        assert.match(detail, /^0 of \d+, [\d:]+ left$/, `${l.fullName}: progress and time left`);
      } else if (l.standing === 'Finished') {
        const mine = results.find((r) => r.username === username);
        assert.equal(cells[5].trim(), 'JAMB');
        assert.match(detail, new RegExp(`^at \\d\\d:\\d\\d( [AP]M)? \\(${mine.total} / ${mine.outOf}\\)$`), `${l.fullName}: time and score`);
      } else {
        assert.equal(cells[5].trim(), '—');
        assert.equal(detail, '');
      }
      const sitting = l.standing === 'Sitting';
      const label = sitting ? 'End exam' : 'Sign out';
      const action = S.button(row, label);
      assert.equal(await action.count(), 1, `${l.fullName}: ${label}`);
      assert.equal(await S.button(row, sitting ? 'Sign out' : 'End exam').count(), 0);
      assert.equal(/\bdanger\b/.test(await action.getAttribute('class')), sitting, `${l.fullName}: red only for End exam`);
      const box = await action.boundingBox();
      assert.ok(box.height >= 32, `${l.fullName}: ${label} is ${box.height} px high`);
    }
    // The one who finished and signed in again has finished (checked above);
    // the new student of a seat whose former owner, under the same username,
    // finished today has not started.
    const again = [...seated.values()][AGAIN];
    assert.ok(results.some((r) => r.username === [...seated.keys()][AGAIN]), 'the earlier result is there');
    assert.equal(again.standing, 'Finished');
    const handed = seated.get(formerOwner.username);
    assert.ok(results.some((r) => r.seatId === handed.seatId && r.displayName === formerOwner.fullName), 'the former owner\'s result is there');
    assert.equal(handed.standing, 'Not started');
    const wrap = page.locator('.table-wrap').filter({ has: page.locator('table.room-table') });
    const { scrollWidth, clientWidth } = await wrap.evaluate((el) => ({ scrollWidth: el.scrollWidth, clientWidth: el.clientWidth }));
    assert.ok(scrollWidth <= clientWidth, `the room table is ${scrollWidth} px wide in ${clientWidth} px`);
    await b.checkScreen(page, 'room-40');

    // The results are read when the room opens, not on every refresh ...
    assert.equal(resultsReads(), readsBefore + 1, 'the results read once on opening');
    const lives = env.adapter.callsOf('live').length;
    await S.calledTimes(env, 'live', lives + 2, 15000);
    assert.equal(resultsReads(), readsBefore + 1, 'not on every refresh');
    // ... but when a running exam ends: a learner submits, and shows Finished.
    const submitter = learnersOf('Sitting')[1];
    const sessionId = encodeURIComponent(submitter.sessionId);
    assert.equal((await api(env, 'POST', `/api/sessions/${sessionId}/submit`, { token: submitter.token })).status, 200);
    const submitterRow = rows.filter({ has: page.getByRole('rowheader', { name: submitter.fullName }) });
    await S.eventually('Finished after submitting', async () => (await statusOf(submitterRow))[0] === 'Finished', 15000);
    await S.button(submitterRow, 'Sign out').waitFor();
    assert.equal(resultsReads(), readsBefore + 2, 'read again once the exam ended');
    submitter.standing = 'Finished';
    await b.checkScreen(page, 'room-finished');

    // A learner without an exam is signed out, not "ended": the newcomer on
    // the seat handed over, whose owner era is not the first.
    const idle = seated.get(formerOwner.username);
    assert.equal(idle.standing, 'Not started');
    const idleRow = rows.filter({ has: page.getByRole('rowheader', { name: idle.fullName }) });
    await S.button(idleRow, 'Sign out').click();
    const ask = S.dialog(page);
    await ask.getByRole('heading', { name: 'Sign out', exact: true }).waitFor();
    await ask.getByText(`Sign ${idle.fullName} out? No exam is running for this seat.`).waitFor();
    await b.checkScreen(page, 'room-sign-out');
    await S.confirm(page, 'Sign out');
    await idleRow.waitFor({ state: 'detached', timeout: 12000 });
    assert.equal((await api(env, 'GET', '/api/me', { token: idle.token })).status, 401);
    // It names the owner the row showed, so a seat given meanwhile is refused.
    const ends = env.adapter.callsOf('end_learner');
    const idleSeat = (await env.driver.ok('seats')).find((s) => s.id === idle.seatId);
    assert.ok(idleSeat.ownerEra > 0, `the handed seat's era is ${idleSeat.ownerEra}`);
    assert.deepEqual(ends[ends.length - 1].args, { seatId: idle.seatId, ownerEra: idleSeat.ownerEra });

    // A refused End exam (or Sign out) shows in a line under its row, in
    // view and with the focus: the row at the foot of the room.
    const lastName = (await rows.last().getByRole('rowheader').locator('span').first().innerText()).trim();
    const lastRow = rows.filter({ has: page.getByRole('rowheader', { name: lastName }) });
    const lastAction = (await lastRow.getByRole('button').innerText()).trim();
    // A failure of the store reads as what could not be done and what to
    // do next, its own words under Details.
    env.adapter.answerNext('end_learner', { error: 'disk I/O error' });
    await S.button(lastRow, lastAction).click();
    await S.confirm(page, lastAction);
    const refusal = page.locator('table.room-table tr.row-refusal').getByRole('alert');
    await S.eventually('the refusal under the row', async () => (await refusal.count()) === 1, 15000);
    const lead = lastAction === 'End exam' ? 'The exam could not be ended.' : `${lastName} could not be signed out.`;
    assert.equal((await refusal.locator('p').first().innerText()).trim(), `${lead} Try again; if it keeps happening, restart Vellix.`);
    assert.equal(await refusal.locator('details').getAttribute('open'), null, 'Details starts folded');
    assert.equal((await refusal.locator('details p').textContent()).trim(), 'disk I/O error');
    assert.ok(
      (await refusal.evaluate((el) => el.closest('tr').previousElementSibling.querySelector('th').innerText)).includes(lastName),
      `under ${lastName}'s row`,
    );
    await S.eventually('the focus on the refusal', () => refusal.evaluate((el) => el === document.activeElement));
    const at = await refusal.boundingBox();
    assert.ok(at.y >= 0 && at.y + at.height <= page.viewportSize().height, `the refusal at ${at.y} px`);
    assert.equal(await page.locator('main > .alert-slot').innerText(), '', 'nothing at the top of the page');
    await b.screenshot(page, 'room-refused', { fullPage: false });

    // One sitting an exam has it ended; the focus goes on to the next
    // learner's button, in view.
    const sitting = learnersOf('Sitting')[0];
    const sittingRow = rows.filter({ has: page.getByRole('rowheader', { name: sitting.fullName }) });
    const nextName = await sittingRow.evaluate((tr) => {
      let next = tr.nextElementSibling;
      while (next && next.classList.contains('row-refusal')) next = next.nextElementSibling;
      return next.querySelector('th span').textContent;
    });
    await S.button(sittingRow, 'End exam').click();
    await S.dialog(page).getByRole('heading', { name: 'End exam', exact: true }).waitFor();
    await S.confirm(page, 'End exam');
    await sittingRow.waitFor({ state: 'detached', timeout: 12000 });
    assert.equal(await rows.count(), SEATS - 2);
    const nextButton = rows.filter({ has: page.getByRole('rowheader', { name: nextName }) }).getByRole('button');
    await S.eventually('the focus on the next learner\'s button', () => nextButton.evaluate((el) => el === document.activeElement));
    const nextAt = await nextButton.boundingBox();
    assert.ok(nextAt.y >= 0 && nextAt.y + nextAt.height <= page.viewportSize().height, `the focused button at ${nextAt.y} px`);
    await b.screenshot(page, 'room-ended-focus-next', { fullPage: false });

    // The dashboard counts them; the waiting results are the store's.
    await S.go(page, 'Dashboard', CENTRE_NAME);
    const after = `${SITTING - 2} sitting, ${FINISHED + 2} finished, ${SEATS - SITTING - FINISHED - 2} not started`;
    await S.eventually('the counts after', async () =>
      (await counts(page)) === `40 seats given · 38 learners signed in (${after}) · ${await waitingText()}`, 15000);
    await b.checkScreen(page, 'dashboard-40-after');

    // The results list: every result with its date and time, the class of
    // its learner, each cell on one line; a class filter.
    await S.go(page, 'Results');
    const all = await env.driver.ok('centre_results');
    assert.ok(all.length >= FINISHED + 3, `${all.length} results`);
    const resultRows = page.locator('table.results-table tbody tr.result-row');
    await S.eventually('the results', async () => (await resultRows.count()) === all.length);
    const resultHead = await page.locator('table.results-table thead th').allInnerTexts();
    assert.deepEqual(resultHead, ['Date', 'Name', 'Class', 'Exam', 'Score', 'Sent', 'Open']);
    const today = await page.evaluate(() => new Date().toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' }));
    for (const r of all) {
      const name = r.displayName;
      const row = resultRows.filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${name}`) }) }).first();
      const cells = await row.locator('td, th').allInnerTexts();
      assert.match(cells[0], new RegExp(`^${today}, \\d\\d:\\d\\d`), `${name}: date and time`);
      assert.ok(cells[1].includes(r.username), `${name}: the username under the name`);
    }
    // The class: the one given with the seat to the one who sat the exam,
    // blank where none was; the seat's former owner has none, whatever the
    // new owner's under the same username.
    const classes = await resultRows.evaluateAll((trs) => trs.map((tr) => tr.cells[2].textContent));
    const wanted = all.map((r) => (r.displayName === formerOwner.fullName ? '' : seated.get(r.username).className));
    const formerRow = resultRows.filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${formerOwner.fullName}`) }) });
    assert.equal((await formerRow.locator('td, th').allInnerTexts())[2].trim(), '', 'no class for a former owner');
    assert.deepEqual(classes.slice().sort(), wanted.slice().sort());
    assert.deepEqual(await wrappedTexts(page.locator('table.results-table tbody')), [], 'no cell wraps');
    const resultWrap = page.locator('.table-wrap').filter({ has: page.locator('table.results-table') });
    const fit = await resultWrap.evaluate((el) => ({ scrollWidth: el.scrollWidth, clientWidth: el.clientWidth }));
    assert.ok(fit.scrollWidth <= fit.clientWidth, `the results table is ${fit.scrollWidth} px wide in ${fit.clientWidth} px`);
    const rowHeight = (await resultRows.first().boundingBox()).height;
    assert.ok(rowHeight <= 64, `a result row is ${rowHeight} px high`);
    const open = resultRows.first().getByRole('link', { name: 'Open' });
    assert.ok((await open.boundingBox()).height >= 32, 'Open is a target of 32 px');
    await b.checkScreen(page, 'results-1024');
    await S.field(page, 'Class').selectOption('SS3 Gold');
    const gold = wanted.filter((c) => c === 'SS3 Gold').length;
    assert.ok(gold > 0);
    await S.eventually('SS3 Gold alone', async () => (await resultRows.count()) === gold);
    assert.deepEqual(
      [...new Set(await resultRows.evaluateAll((trs) => trs.map((tr) => tr.cells[2].textContent)))],
      ['SS3 Gold'],
    );
    await page.getByText(`Showing ${gold} of ${all.length} results.`).waitFor();
    await b.checkScreen(page, 'results-class-filter');

    // Stop centre is under Settings.
    await S.go(page, 'Settings');
    await S.button(page, 'Stop centre').waitFor();
    await b.checkScreen(page, 'settings-centre');
  });
});

test('room on a phone-wide window: End exam and Sign out are 44 px targets', { timeout: 60000 }, async () => {
  await b.withContexts(browser, ['phone-360'], { name: 'room-phone', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/centre/room');
    await S.waitForScreen(page, 'Room');
    const buttons = page.locator('table.room-table tbody button');
    await S.eventually('the rows', async () => (await buttons.count()) >= SEATS - 2, 15000);
    for (const name of ['End exam', 'Sign out']) {
      const box = await S.button(page, name).first().boundingBox();
      assert.ok(box.height >= 44, `${name} is ${box.height} px high`);
    }
    await b.checkScreen(page, 'room-phone-360');
  });
});
