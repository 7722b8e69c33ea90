'use strict';
// The set-up a test file shares across its tests: the servers it drives and
// one browser, made before the file's first test and ended after its last.

const { before, after } = require('node:test');
const b = require('./browser');
const { seedCentre, stopCentre } = require('./centre');

// Before the file: `start()` makes the servers, then a browser is launched,
// and `ready(servers, browser)` hands both to the file (within `timeout` ms).
// After it: the browser is closed and `stop(servers)` ends the servers.
function forFile({ start, stop, ready, timeout = 60000 }) {
  let servers;
  let browser;
  before(async () => {
    servers = await start();
    browser = await b.launch();
    ready(servers, browser);
  }, { timeout });
  after(async () => {
    await browser?.close().catch(() => {});
    await stop(servers);
  }, { timeout: 60000 });
}

// A centre seeded with `packs` and `learners` for the file, and a browser:
// `ready(centre, browser)`.
function seededCentreForFile({ packs, learners }, ready, { timeout } = {}) {
  forFile({ start: () => seedCentre({ packs, learners }), stop: stopCentre, ready, timeout });
}

module.exports = { forFile, seededCentreForFile };
