'use strict';
// The harness's own guard: a page may ask only the servers its test allows;
// another port on 127.0.0.1, another host or any WebSocket is refused, and
// the test fails naming them, also when it failed for another reason. A page
// whose Content-Security-Policy refused something fails the test too, while
// axe-core still runs under such a policy.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const b = require('../lib/browser');

let browser;
let allowed; // serves the page
let other; // a loopback server the page may not ask
const asked = [];

function serve(handler) {
  return new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.origin = `http://127.0.0.1:${server.address().port}`;
      resolve(server);
    });
  });
}

before(async () => {
  allowed = await serve((req, res) => {
    if (req.url === '/strict') {
      // A page under a policy like the learner page's, with an inline script
      // that the policy refuses.
      res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': "default-src 'self'; script-src 'self'" });
      res.end('<!doctype html><html lang="en"><title>t</title><main><h1>strict</h1></main><script>document.title = "ran"</script></html>');
      return;
    }
    if (req.url === '/assets/p.svg') {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Content-Security-Policy': "sandbox; default-src 'none'" });
      res.end('<svg xmlns="http://www.w3.org/2000/svg"><script>document.documentElement.setAttribute("data-ran", "1")</script></svg>');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>t</title><h1>guard</h1>');
  });
  other = await serve((req, res) => {
    asked.push(req.url);
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end('x');
  });
  other.on('upgrade', (req, socket) => {
    asked.push(`upgrade ${req.url}`);
    socket.destroy();
  });
  browser = await b.launch();
}, { timeout: 30000 });

after(async () => {
  await browser?.close().catch(() => {});
  for (const s of [allowed, other]) s?.closeAllConnections?.(), s?.close();
}, { timeout: 30000 });

test('a page asking anything but its allowed servers fails the test, naming what it asked', { timeout: 30000 }, async () => {
  const run = (fail) =>
    b.withContexts(browser, ['desktop'], { name: 'guard', allow: [allowed.origin] }, async (context) => {
      const page = await context.newPage();
      await page.goto(`${allowed.origin}/`);
      await page.evaluate(async (target) => {
        await fetch(`${target}/other-port`).catch(() => {});
        await fetch('http://192.0.2.1/off-machine').catch(() => {});
        await new Promise((resolve) => {
          const ws = new WebSocket(`${target.replace('http', 'ws')}/socket`);
          ws.onclose = resolve;
          ws.onerror = resolve;
          setTimeout(resolve, 3000);
        });
      }, other.origin);
      if (fail) throw new Error('failed for another reason');
    });

  for (const fail of [false, true]) {
    const e = await run(fail).then(
      () => assert.fail('the guard let it pass'),
      (error) => error,
    );
    if (fail) assert.match(e.message, /^failed for another reason/);
    for (const what of [`${other.origin}/other-port`, 'http://192.0.2.1/off-machine', `WebSocket ws://127.0.0.1:${other.address().port}/socket`]) {
      assert.ok(e.message.includes(what), `${what} named in:\n${e.message}`);
    }
  }
  assert.deepEqual(asked, [], 'nothing reached the other server');
});

test('a page whose policy refused something fails the test; axe-core runs under the policy', { timeout: 30000 }, async () => {
  const e = await b
    .withContexts(browser, ['desktop'], { name: 'guard-policy', allow: [allowed.origin] }, async (context) => {
      const page = await context.newPage();
      await page.goto(`${allowed.origin}/strict`);
      assert.equal(await page.title(), 't', 'the inline script did not run');
      await b.assertAccessible(page, 'strict');
      for (let i = 0; i < 50 && context.policyRefusals.length === 0; i++) await page.waitForTimeout(100);
    })
    .then(
      () => assert.fail('the guard let a refused inline script pass'),
      (error) => error,
    );
  assert.match(e.message, /Content-Security-Policy refuses/);
  assert.ok(e.message.includes(`${allowed.origin}/strict`), e.message);

  // A picture opened as a page is sandboxed on purpose: no failure.
  await b.withContexts(browser, ['desktop'], { name: 'guard-picture', allow: [allowed.origin] }, async (context) => {
    const page = await context.newPage();
    await page.goto(`${allowed.origin}/assets/p.svg`);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-ran')), null);
  });
});
