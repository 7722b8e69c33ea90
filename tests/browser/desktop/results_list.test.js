'use strict';
// The centre's results list with real four-subject JAMB results (full
// subject names, one of them very long), long full names (one of 53
// characters) and 30-character usernames: 40 results at 1024×680 and
// 1366×768, with no sideways scroll, Open inside the window on every row,
// every name and username read whole (the Name column takes the room the
// others leave, and a name wraps there rather than being cut short), and
// every subject's score read whole on a line of its own under the row,
// taking at most two lines.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const { api } = require('../lib/centre');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
const CENTRE_NAME = 'Government Secondary School Ikeja Computer-Based Test Centre';
const SUBJECTS = ['English Language', 'Christian Religious Knowledge and Moral Instruction', 'Literature in English', 'Agricultural Science'];
const PACKS = SUBJECTS.map((subject) => ({
  packId: `jamb:${subject}`,
  exam: 'jamb',
  subject,
  version: 'v1',
  years: '2023',
  questions: 4,
  pictures: 0,
  theory: 0,
  sizeBytes: 8192,
  items: [],
}));
const SEATS = 20;
const EXAMS_EACH = 2; // 40 results
const FIRST = ['Oluwadamilarewaju Chukwuemekaobinna', 'Chukwuemekaobinna', 'Folasade', 'Babatunde'];
const LAST = ['Nwachukwu-Okonkwo', 'Adeyemi', 'Balogun-Olaniyan', 'Okafor', 'Abdulrahman'];

function learners() {
  const list = [];
  for (let i = 0; i < SEATS; i++) {
    const username = `oluwadamilarewaju.chukwueme-${String(i).padStart(2, '0')}`;
    assert.equal(username.length, 30);
    list.push({ fullName: `${FIRST[i % FIRST.length]} ${LAST[i % LAST.length]}`, username, className: 'SS3 Diamond' });
  }
  return list;
}

let env;
let browser;

// Each learner sits the four subjects twice through the learner API,
// answering a different number of questions each time.
async function sitAll(e, given) {
  for (const [i, g] of given.entries()) {
    const signIn = await api(e, 'POST', '/api/sign-in', { body: { username: g.seat.owner.username, pin: g.pin } });
    assert.equal(signIn.status, 200, signIn.text);
    const token = signIn.json.token;
    for (let k = 0; k < EXAMS_EACH; k++) {
      const started = await api(e, 'POST', '/api/sessions', { token, body: { exam: 'jamb', subjects: SUBJECTS, year: null, withTheory: false } });
      assert.equal(started.status, 200, started.text);
      const id = encodeURIComponent(started.json.id);
      for (const [n, q] of started.json.questions.slice(0, (i + k) % 12).entries()) {
        const r = await api(e, 'POST', `/api/sessions/${id}/answer`, { token, body: { questionId: q.id, option: n % 4, typed: null, current: n } });
        assert.equal(r.status, 200, r.text);
      }
      assert.equal((await api(e, 'POST', `/api/sessions/${id}/submit`, { token })).status, 200);
    }
  }
}

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER], catalogue: PACKS, newCentreSeats: SEATS },
    basePort: 19600,
    timeout: 120000,
    prepare: async (e) => {
      await S.setUpCentre(e, OWNER, CENTRE_NAME);
      for (const p of PACKS) await e.driver.ok('download_pack', { packId: p.packId });
      const seats = await e.driver.ok('seats');
      const given = await e.driver.ok('assign_seats', { rows: learners().map((l, i) => ({ seatId: seats[i].id, ...l })) }, 120000);
      await sitAll(e, given);
    },
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

for (const profile of ['desktop-ui-small', 'desktop-1366']) {
  test(`40 four-subject JAMB results fit the window, Open on every row (${profile})`, { timeout: 60000 }, async () => {
    await b.withContexts(browser, [profile], { name: `results-list-${profile}`, allow: S.ownServers(env) }, async (context) => {
      const page = await S.openApp(context, env, '#/centre/results');
      await S.waitForScreen(page, 'Results');
      const rows = page.locator('table.results-table tbody tr:has(a.results-open)');
      await S.eventually('the 40 results', async () => (await rows.count()) === SEATS * EXAMS_EACH);

      const fit = await page.evaluate(() => {
        const wrap = document.querySelector('table.results-table').closest('.table-wrap');
        return {
          page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
          table: [wrap.scrollWidth, wrap.clientWidth],
        };
      });
      assert.ok(fit.page[0] <= fit.page[1], `the page is ${fit.page[0]} px wide in ${fit.page[1]} px`);
      assert.ok(fit.table[0] <= fit.table[1], `the results table is ${fit.table[0]} px wide in ${fit.table[1]} px`);

      // Every row: Open inside the window, and under it each subject with
      // its score, none cut short, in two lines at most.
      const seen = await rows.evaluateAll((trs) =>
        trs.map((tr) => {
          const open = tr.querySelector('a.results-open').getBoundingClientRect();
          const subjects = tr.nextElementSibling.querySelector('td.results-subjects');
          const range = document.createRange();
          range.selectNodeContents(subjects.lastChild); // the line's text, after its label
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
          return {
            open: [Math.round(open.left), Math.round(open.right)],
            subjects: subjects.innerText.replace(/\s+/g, ' ').trim().replace(/^Subjects: /, ''),
            cut: subjects.scrollWidth > subjects.clientWidth,
            lines,
          };
        }),
      );
      const width = await page.evaluate(() => window.innerWidth);
      const results = await env.driver.ok('centre_results');
      for (const [i, row] of seen.entries()) {
        assert.ok(row.open[0] >= 0 && row.open[1] <= width, `row ${i + 1}: Open at ${row.open} in a window ${width} px wide`);
        assert.equal(row.cut, false, `row ${i + 1}: subjects cut short`);
        assert.ok(row.lines <= 2, `row ${i + 1}: subjects in ${row.lines} lines`);
        const r = results.find((x) => x.subjects.map((s) => `${s.name} ${s.score}`).join(' · ') === row.subjects);
        assert.ok(r, `row ${i + 1}: every subject with its score, read whole: ${row.subjects}`);
      }
      // Every name and username whole: wrapped where it must, never cut.
      const names = await rows.evaluateAll((trs) =>
        trs.map((tr) => {
          const cell = tr.querySelector('th[scope="row"]');
          const parts = [...cell.children].map((el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            return {
              text: el.textContent,
              cut: el.scrollWidth > el.clientWidth + 1,
              lines: new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size,
            };
          });
          return { parts, right: cell.getBoundingClientRect().right };
        }),
      );
      for (const [i, row] of names.entries()) {
        const [name, username] = row.parts;
        assert.ok(results.some((r) => r.displayName === name.text && r.username === username.text), `row ${i + 1}: ${name.text} (${username.text})`);
        assert.deepEqual([name.cut, username.cut], [false, false], `row ${i + 1}: ${name.text} or its username cut short`);
        assert.ok(name.lines <= 2 && username.lines === 1, `row ${i + 1}: the name in ${name.lines} lines, the username in ${username.lines}`);
        assert.ok(row.right <= width, `row ${i + 1}: the name cell ends at ${row.right} in ${width} px`);
      }
      const longest = names.map((r) => r.parts[0]).find((n) => n.text.length > 50);
      assert.ok(longest, 'a name of more than 50 characters in the list');
      await page.locator('table.results-table th[scope="row"]').filter({ hasText: longest.text }).first().scrollIntoViewIfNeeded();
      await b.screenshot(page, 'results-40-long-name', { fullPage: false });
      await page.evaluate(() => window.scrollTo(0, 0));
      await b.screenshot(page, 'results-40-four-subjects-first-screen', { fullPage: false });
      await b.checkScreen(page, 'results-40-four-subjects');
    });
  });
}
