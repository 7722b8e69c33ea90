'use strict';
// A seeded centre for the browser tests: the fake cloud with an owner's
// account and a catalogue of small fixture packs, and the headless driver
// set up as that owner's centre through its commands, the packs
// downloaded and seats given to learners (their PINs kept).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProcess, stopProcess, waitForStderr, lineReader, within } = require('./processes');

const BUILD_DIR = path.resolve(process.env.VELLIX_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build'));

function program(...candidates) {
  for (const c of candidates) {
    const p = path.join(BUILD_DIR, c);
    if (fs.existsSync(p) && fs.statSync(p).isFile()) return p;
  }
  return path.join(BUILD_DIR, candidates[0]);
}

const FAKE_CLOUD = program('tests/fake_cloud', 'tests/fake_cloud/fake_cloud');
const VELLIXCTL = program('tools/vellixctl', 'tools/vellixctl/vellixctl');

// The origins of the servers this test file started for its pages (the
// drivers' learner servers, the desktop adapters); the fake cloud is none.
const origins = new Set();

function ownOrigins() {
  return [...origins];
}

function registerOrigin(origin) {
  origins.add(origin);
}

function scratchDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vellix-browser-${prefix}-`));
}

class FakeCloud {
  static async start(state, dir) {
    const stateFile = path.join(dir, 'cloud-state.json');
    fs.writeFileSync(stateFile, JSON.stringify(state));
    const child = startProcess([FAKE_CLOUD, '--state', stateFile], { name: 'fake_cloud' });
    const first = await lineReader(child)(10000, 'fake cloud port');
    const port = Number(first.trim());
    if (!port) throw new Error(`fake cloud printed ${JSON.stringify(first)}:\n${child.stderrText}`);
    const cloud = new FakeCloud();
    cloud.child = child;
    cloud.port = port;
    cloud.endpoint = `http://127.0.0.1:${port}/graphql`;
    return cloud;
  }

  stop() {
    return stopProcess(this.child);
  }
}

// The driver on a data directory: one JSON line per command, one line back.
class Driver {
  static async start(dataDir, basePort = 19000) {
    const child = startProcess([VELLIXCTL, '--data-dir', dataDir, '--port', String(basePort)], {
      name: 'vellixctl',
      env: { VELLIX_FILE_KEYS: '1', VELLIX_TEST_OFFLINE_NETWORK: '1', VELLIX_LOG: 'info' },
    });
    const d = new Driver();
    d.child = child;
    d.dataDir = dataDir;
    d.nextLine = lineReader(child);
    d.queue = Promise.resolve();
    const m = await waitForStderr(child, /ready; local server [0-9.]+:(\d+)/, 30000, 'driver ready line');
    d.port = Number(m[1]);
    d.origin = `http://127.0.0.1:${d.port}`;
    registerOrigin(d.origin);
    return d;
  }

  // The command's reply: {ok: ...} or {error: "..."}.
  command(cmd, args = {}, ms = 60000) {
    const run = async () => {
      this.child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      const line = await this.nextLine(ms, `driver command ${cmd}`);
      return JSON.parse(line);
    };
    const reply = this.queue.then(run, run);
    this.queue = reply.catch(() => {});
    return reply;
  }

  async ok(cmd, args = {}, ms) {
    const reply = await this.command(cmd, args, ms);
    if (!('ok' in reply)) throw new Error(`driver command ${cmd} ${JSON.stringify(args)}: ${JSON.stringify(reply)}`);
    return reply.ok;
  }

  stop() {
    return stopProcess(this.child, 20000);
  }
}

const OWNER = { userName: 'hallowner', password: 'owner-pw', firstName: 'Hall', lastName: 'Owner', email: null, id: 'stu-owner' };

// Starts the fake cloud with `packs` in its catalogue and a driver on a
// fresh data directory, sets the centre up, downloads every pack and gives
// one seat to each of `learners` ({fullName, username}). The centre's
// {cloud, driver, dir, pins: {username: pin}, seats: {username: seatId}}.
async function seedCentre({ packs, learners, name = 'Lekki Study Hall' }) {
  const dir = scratchDir('centre');
  const cloud = await FakeCloud.start(
    { accounts: [OWNER], catalogue: packs, newCentreSeats: Math.max(3, learners.length) },
    dir,
  );
  const centre = { cloud, dir, name };
  try {
    centre.driver = await Driver.start(path.join(dir, 'data'));
    const d = centre.driver;
    await d.ok('set_api_endpoint', { endpoint: cloud.endpoint });
    await d.ok('centre_sign_in', { username: OWNER.userName, password: OWNER.password });
    await d.ok('centre_setup', { name, state: 'Lagos', phone: '08000000000' });
    for (const p of packs) await d.ok('download_pack', { packId: p.packId });
    const seats = await d.ok('seats');
    const rows = learners.map((l, i) => ({ seatId: seats[i].id, fullName: l.fullName, username: l.username }));
    const given = await d.ok('assign_seats', { rows });
    centre.pins = {};
    centre.seats = {};
    for (const g of given) {
      centre.pins[g.seat.owner.username] = g.pin;
      centre.seats[g.seat.owner.username] = g.seat.id;
    }
  } catch (e) {
    await stopCentre(centre);
    throw e;
  }
  return centre;
}

async function stopCentre(centre) {
  if (!centre) return;
  const stops = [];
  if (centre.driver) stops.push(centre.driver.stop().catch(() => {}));
  if (centre.cloud) stops.push(centre.cloud.stop().catch(() => {}));
  await Promise.all(stops);
  if (centre.dir && !process.env.VELLIX_BROWSER_KEEP) fs.rmSync(centre.dir, { recursive: true, force: true });
}

// Restarts the centre's driver on the same data directory.
async function restartDriver(centre) {
  await centre.driver.stop();
  centre.driver = await Driver.start(path.join(centre.dir, 'data'));
  return centre.driver;
}

// The SQLite store of a data directory (the one file holding a Session table).
function storeFile(dataDir) {
  const files = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(db|sqlite3?)$/.test(e.name)) files.push(p);
    }
  };
  walk(dataDir);
  for (const f of files) {
    const tables = execFileSync('sqlite3', [f, "SELECT name FROM sqlite_master WHERE type='table' AND name='Session'"], {
      encoding: 'utf8',
      timeout: 10000,
    });
    if (tables.trim() === 'Session') return f;
  }
  throw new Error(`no store with a Session table under ${dataDir}: ${files.join(', ')}`);
}

function sql(file, statement) {
  return execFileSync('sqlite3', [file, statement], { encoding: 'utf8', timeout: 10000 });
}

// A learner's call to the centre's API, outside the browser.
async function api(centre, method, target, { token, body, userAgent } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (userAgent) headers['User-Agent'] = userAgent;
  const r = await within(
    15000,
    fetch(centre.driver.origin + target, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) }),
    `${method} ${target}`,
  );
  const text = await r.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: r.status, json, text };
}

module.exports = {
  BUILD_DIR, FakeCloud, Driver, seedCentre, stopCentre, restartDriver, storeFile, sql, api, scratchDir, ownOrigins, registerOrigin };
