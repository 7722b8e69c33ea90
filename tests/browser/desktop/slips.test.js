'use strict';
// Giving 40 seats in the window at its smallest (1024×680), with full names
// and usernames of 30 characters (the longest the rule allows): the form
// comes before the list of seats and shows such names whole; the slips
// keep each username, PIN and website password on one line, and print six
// to eight to an A4 page (40 on at most 7 pages) inside the page's margins;
// the seat list then fits the window, its classes on one line, the rarer
// action under More.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const b = require('../lib/browser');
const S = require('./steps');

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };
const CENTRE_NAME = 'Government Secondary School Ikeja Computer-Based Test Centre';
const SEATS = 40;
const CLASSES = ['SS3 Diamond', 'SS2 Emerald', 'SS3 Gold'];
const FIRST = ['Oluwadamilarewaju', 'Chukwuemekaobinna', 'Folasade', 'Babatunde'];
const LAST = ['Nwachukwu-Okonkwo', 'Adeyemi', 'Balogun-Olaniyan', 'Okafor', 'Abdulrahman', 'Eze', 'Ogunleye', 'Bello', 'Ibe', 'Uche'];

// 40 learners, every username 30 characters long, some full names longer.
function learners() {
  const list = [];
  for (let i = 0; i < SEATS; i++) {
    const fullName = `${FIRST[i % FIRST.length]} ${LAST[Math.floor(i / FIRST.length) % LAST.length]}`;
    const username = `oluwadamilarewaju.chukwueme-${String(i).padStart(2, '0')}`;
    assert.equal(username.length, 30);
    list.push({ fullName, username, className: CLASSES[i % CLASSES.length] });
  }
  return list;
}

let env;
let browser;

S.desktopForFile(
  {
    cloudState: { accounts: [OWNER], newCentreSeats: SEATS },
    basePort: 19600,
    prepare: (e) => S.setUpCentre(e, OWNER, CENTRE_NAME),
  },
  (e, br) => {
    env = e;
    browser = br;
  },
);

// Whether an element's content is wider than its box ("scroll > client" when it is).
function overflows(locator) {
  return locator.evaluate((el) => (el.scrollWidth > el.clientWidth ? `${el.scrollWidth} > ${el.clientWidth}` : false));
}

// The slips' codes (username, PIN, website password) as measured boxes:
// how many lines each text takes, and whether it stays inside its slip.
function codeBoxes(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.slip dd.slip-code')].map((dd) => {
      const range = document.createRange();
      range.selectNodeContents(dd);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      const slip = dd.closest('.slip').getBoundingClientRect();
      const text = range.getBoundingClientRect();
      return {
        text: dd.textContent,
        lines: new Set(rects.map((r) => Math.round(r.top))).size,
        inside: text.left >= slip.left && text.right <= slip.right - 2,
      };
    }),
  );
}

test('give 40 seats at 1024 px, print their slips, and the list after', { timeout: 240000 }, async (t) => {
  await b.withContexts(browser, ['desktop-ui-small'], { name: 'slips-40', allow: S.ownServers(env) }, async (context) => {
    const page = await S.openApp(context, env, '#/centre/seats');
    await S.waitForScreen(page, 'Seats');
    const give = page.getByRole('heading', { level: 2, name: 'Give seats', exact: true });
    await give.waitFor();
    await page.getByRole('table', { name: 'All seats' }).waitFor();
    // The form first, in the first screen, before the forty rows of the list.
    const giveBox = await give.boundingBox();
    assert.ok(giveBox.y + giveBox.height < 680, `Give seats starts at ${giveBox.y} px`);
    const listBox = await page.getByRole('table', { name: 'All seats' }).boundingBox();
    assert.ok(giveBox.y < listBox.y, 'the form comes before the list');
    const formRows = page.locator('table.give-table tbody tr');
    assert.equal(await formRows.count(), SEATS);

    const list = learners();
    for (const [i, l] of list.entries()) {
      const row = formRows.nth(i);
      await S.field(row, 'Full name').fill(l.fullName);
      await S.field(row, 'Username').fill(l.username);
      await S.field(row, 'Class').fill(l.className);
    }
    // 30 characters show whole in the name boxes; the form fits the window.
    for (const label of ['Full name', 'Username']) {
      const box = S.field(formRows.first(), label);
      await box.fill('Oluwadamilarewaju Chukwuemekaa'.slice(0, 30));
      assert.equal(await overflows(box), false, `${label}: 30 characters fit`);
      await box.fill(label === 'Username' ? list[0].username : list[0].fullName);
    }
    for (let i = 0; i < SEATS; i++) {
      for (const label of ['Username', 'Class']) {
        assert.equal(await overflows(S.field(formRows.nth(i), label)), false, `seat ${i + 1}: ${label} shows whole`);
      }
    }
    const formWrap = page.locator('.table-wrap').filter({ has: page.locator('table.give-table') });
    assert.equal(await overflows(formWrap), false, 'the form fits the window');
    await S.eventually('every username checked', async () => {
      const checks = await page.locator('table.give-table .check').allInnerTexts();
      return checks.length === SEATS && checks.every((t) => t.startsWith('Free'));
    }, 60000);
    await give.scrollIntoViewIfNeeded();
    await b.checkScreen(page, 'seats-give-1024');

    await S.button(page, 'Give seats').click();
    const given = await S.calledTimes(env, 'assign_seats', 1, 120000);
    assert.ok(Array.isArray(given.reply.ok), JSON.stringify(given.reply));
    assert.equal(given.reply.ok.length, SEATS);
    const slips = page.getByRole('list', { name: 'Slips' }).getByRole('listitem');
    await slips.first().waitFor();
    assert.equal(await slips.count(), SEATS);
    await page.locator('.slip-qr').first().waitFor();

    // On screen: every username, PIN and website password on one line of its own.
    let boxes = await codeBoxes(page);
    assert.ok(boxes.length >= SEATS * 2);
    for (const box of boxes) assert.deepEqual([box.text, box.lines, box.inside], [box.text, 1, true], 'on screen');
    await b.checkScreen(page, 'seats-slips-1024');

    // In print, at an A4 page's width inside its margins (210 mm less 2 × 12 mm).
    await page.setViewportSize({ width: Math.floor((186 / 25.4) * 96), height: 1000 });
    await page.emulateMedia({ media: 'print' });
    boxes = await codeBoxes(page);
    for (const box of boxes) assert.deepEqual([box.text, box.lines, box.inside], [box.text, 1, true], 'in print');
    await b.screenshot(page, 'seats-slips-print-a4');
    // Back to the page's own media: page.pdf prints with the print rules then.
    await page.emulateMedia({ media: null });
    await page.setViewportSize({ width: 1024, height: 680 });

    // The PDF: six to eight slips to an A4 page.
    const pdf = await page.pdf({ format: 'A4', printBackground: true, timeout: 60000 });
    const pages = S.pdfPages(pdf);
    assert.ok(pages >= Math.ceil(SEATS / 8) && pages <= Math.ceil(SEATS / 6), `${SEATS} slips on ${pages} pages`);
    const margins = await S.pdfTextMargins(pdf);
    t.diagnostic(`${SEATS} slips on ${pages} A4 pages; text from ${margins.left} pt (left) and ${margins.top} pt (top) of the paper's edges`);
    assert.ok(margins.left >= 30 && margins.top >= 30, `text ${JSON.stringify(margins)} pt from the paper's edges`);

    await S.button(page, 'Done').click();
    await S.confirm(page, 'Leave');

    // The list of 40 at 1024 px: no sideways scrolling, a class on one line,
    // Reset PIN in the row and the rarer action under More.
    const table = page.getByRole('table', { name: 'All seats' });
    await table.waitFor();
    const listWrap = page.locator('.table-wrap').filter({ has: table });
    assert.equal(await overflows(listWrap), false, 'the seat list fits the window');
    const lines = await page.evaluate(() =>
      [...document.querySelectorAll('table.seats-table td.seat-class, table.seats-table td.seat-username')].map((td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      }),
    );
    assert.equal(lines.length, SEATS * 2);
    assert.ok(lines.every((n) => n === 1), `classes and usernames on one line: ${lines}`);
    const first = table.locator('tbody tr').first();
    const reset = S.button(first, 'Reset PIN');
    const more = first.getByRole('button', { name: 'More actions for seat 1' });
    for (const target of [reset, more]) {
      const box = await target.boundingBox();
      assert.ok(box.height >= 32 && box.x + box.width <= 1024, `${JSON.stringify(box)} within the window, 32 px high`);
    }
    assert.equal(await S.button(first, 'Request spelling change').isVisible(), false);
    await b.checkScreen(page, 'seats-list-1024');
    await more.click();
    const spell = S.button(first, 'Request spelling change');
    await spell.waitFor();
    const spellBox = await spell.boundingBox();
    assert.ok(spellBox.x >= 0 && spellBox.x + spellBox.width <= 1024, `the menu within the window: ${JSON.stringify(spellBox)}`);
    await b.screenshot(page, 'seats-more-menu');
    await spell.click();
    const ask = S.dialog(page);
    await ask.getByRole('heading', { name: 'Request spelling change', exact: true }).waitFor();
    await S.confirm(page, 'Cancel');
    assert.equal(await more.evaluate((el) => el === document.activeElement), true, 'focus back on More');
    // Escape closes the menu.
    await more.click();
    await spell.waitFor();
    await page.keyboard.press('Escape');
    await spell.waitFor({ state: 'hidden' });
  });
});
