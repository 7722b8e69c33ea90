'use strict';
// The desktop interface outside its window, for the browser tests: a small
// HTTP server on 127.0.0.1 that serves the built interface (ui/desktop/dist)
// and answers POST /invoke {cmd, args} by passing the call to one headless
// driver (vellixctl) as a JSON line and sending its reply line back.
//
// The three window commands are answered here, as the window's doubles do:
// the driver checks their arguments first (it refuses what the window
// refuses), and when it answers that it needs the window, the call is
// recorded instead (opened links, saved texts, print requests) and answered
// as the window would (null, true, null).
//
// `bridgeScript` is the test-only init script that gives the page
// window.vellix.invoke over that route, rejecting with the bare error text
// as the window's bridge does. None of this ships in the interface.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { registerOrigin } = require('../lib/centre');

const DIST = path.resolve(__dirname, '..', '..', '..', 'ui', 'desktop', 'dist');
const NEEDS_WINDOW = 'This command needs the desktop window.';
const STARTING = 'The app is still starting.';
// Answered by the window itself, at any time.
const WINDOW_COMMANDS = new Set(['open_external', 'save_text_file', 'print_window']);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.json': 'application/json',
};

// Runs before the page's scripts: window.vellix.invoke(cmd, args) as a fetch
// to the adapter. Resolves with the result, rejects with the error text.
const bridgeScript = `(() => {
  "use strict";
  function invoke(cmd, args) {
    const body = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    return fetch("/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body })
      .then((r) => r.json())
      .then(
        (reply) => {
          if (reply && typeof reply === "object" && "error" in reply) throw String(reply.error);
          return reply.ok;
        },
        (error) => {
          throw error instanceof Error ? error.message : String(error);
        });
  }
  Object.defineProperty(window, "vellix", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();`;

class Adapter {
  // Serves `dist` and passes calls to `driver` (lib/centre.js's Driver).
  static start(driver, { dist = DIST } = {}) {
    if (!fs.existsSync(path.join(dist, 'index.html'))) {
      throw new Error(`${dist}/index.html is missing: build the desktop interface first (scripts/build)`);
    }
    const a = new Adapter();
    a.driver = driver;
    a.dist = dist;
    a.calls = []; // every command the page sent, in order: {cmd, args, reply}
    a.opened = []; // open_external's addresses
    a.saved = []; // save_text_file's {suggestedName, contents}
    a.printed = 0; // print_window calls
    a.starting = false;
    a.canned = new Map(); // cmd -> replies given instead of the driver's, in turn
    a.server = http.createServer((req, res) => {
      a.handle(req, res).catch((e) => {
        if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(e && e.stack ? e.stack : e));
      });
    });
    return new Promise((resolve, reject) => {
      a.server.once('error', reject);
      a.server.listen(0, '127.0.0.1', () => {
        a.origin = `http://127.0.0.1:${a.server.address().port}`;
        registerOrigin(a.origin);
        resolve(a);
      });
    });
  }

  // Until releaseStart(), every call but the window's own is answered as by
  // a core still starting (what the window's page meets before the
  // program's set-up is done). Released by the test once it has seen what
  // it wanted, never by a clock: a slow machine only makes the hold longer.
  holdStart() {
    this.starting = true;
  }

  releaseStart() {
    this.starting = false;
  }

  // The next call of `cmd` is answered with `reply` ({error} or {ok})
  // without reaching the driver: a core's answer that a test cannot bring
  // about through the core itself (a transport failure's exact text, a
  // cloud code the fake cloud never sends).
  answerNext(cmd, reply) {
    if (!this.canned.has(cmd)) this.canned.set(cmd, []);
    this.canned.get(cmd).push(reply);
  }

  // The commands the page sent so far named `cmd`.
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname === '/invoke') return this.invoke(req, res);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.resolve(this.dist, rel);
    if (!file.startsWith(this.dist + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : fs.readFileSync(file));
  }

  async invoke(req, res) {
    let body = '';
    req.setEncoding('utf8');
    for await (const chunk of req) body += chunk;
    const call = JSON.parse(body);
    const cmd = String(call.cmd);
    const args = call.args && typeof call.args === 'object' && !Array.isArray(call.args) ? call.args : {};
    const entry = { cmd, args, reply: null };
    this.calls.push(entry);
    if (this.starting && !WINDOW_COMMANDS.has(cmd)) {
      entry.reply = { error: STARTING };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(entry.reply));
      return;
    }
    const canned = this.canned.get(cmd);
    if (canned && canned.length > 0) {
      entry.reply = canned.shift();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(entry.reply));
      return;
    }
    let reply = await this.driver.command(cmd, args, 120000);
    if (reply.error === NEEDS_WINDOW) reply = this.windowCommand(cmd, args);
    entry.reply = reply;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(reply));
  }

  windowCommand(cmd, args) {
    switch (cmd) {
      case 'open_external':
        this.opened.push(args.url);
        return { ok: null };
      case 'save_text_file':
        this.saved.push({ suggestedName: args.suggestedName, contents: args.contents });
        return { ok: true };
      case 'print_window':
        this.printed += 1;
        return { ok: null };
      default:
        return { error: NEEDS_WINDOW };
    }
  }

  close() {
    return new Promise((resolve) => {
      this.server.closeAllConnections?.();
      this.server.close(() => resolve());
    });
  }
}

module.exports = { Adapter, bridgeScript, DIST };
