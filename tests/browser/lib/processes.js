'use strict';
// The programs a browser test starts: the fake cloud and the headless
// driver. Each runs in a process group of its own, so a stop takes its
// children along; every one still running when the test file's process
// ends is killed then, also after a failure.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const live = new Set();

process.on('exit', () => {
  for (const child of live) killGroup(child);
});

function killGroup(child, signal = 'SIGKILL') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// Resolves with `promise`, or rejects with "WHAT: no answer within MS ms".
function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts argv[0] with its arguments in a group of its own; standard error
// is kept (the last 256 KiB) for failure messages and ready lines.
function startProcess(argv, { env = {}, name = path.basename(argv[0]) } = {}) {
  if (!fs.existsSync(argv[0])) throw new Error(`${name}: ${argv[0]} is missing (build first)`);
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
    detached: true,
  });
  live.add(child);
  child.label = name;
  child.stderrText = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    child.stderrText = (child.stderrText + chunk).slice(-256 * 1024);
    if (process.env.VELLIX_BROWSER_VERBOSE) process.stderr.write(`[${name}] ${chunk}`);
  });
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      live.delete(child);
      resolve({ code, signal });
    });
  });
  child.on('error', () => live.delete(child));
  child.stdin.on('error', () => {});
  return child;
}

// Closes its input (both programs stop in order then), waits up to
// `graceMs`, then kills the group.
async function stopProcess(child, graceMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child && child.exited;
  child.stdin.end();
  try {
    return await within(graceMs, child.exited, `${child.label} stopping`);
  } catch {
    killGroup(child, 'SIGKILL');
    return within(5000, child.exited, `${child.label} killed`);
  }
}

// Waits until standard error holds a match of `pattern`; the match.
async function waitForStderr(child, pattern, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const m = child.stderrText.match(pattern);
    if (m) return m;
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${what}: ${child.label} ended first:\n${child.stderrText}`);
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms:\n${child.stderrText}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Lines of standard output, one promise at a time. A read that times out
// ends the reader for good: its line may still come, and would then be
// taken for the answer to the next read.
function lineReader(child) {
  let buffer = '';
  const lines = [];
  const waiting = [];
  let broken = null;
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (broken) continue;
      if (waiting.length) waiting.shift().resolve(line);
      else lines.push(line);
    }
  });
  child.exited.then(() => {
    for (const w of waiting.splice(0)) w.reject(new Error(`${child.label} ended:\n${child.stderrText}`));
  });
  return async (ms, what) => {
    if (broken) throw new Error(`${what}: ${child.label} no longer answers in order (${broken})`);
    let waiter;
    const line = new Promise((resolve, reject) => {
      if (lines.length) resolve(lines.shift());
      else if (child.exitCode !== null) reject(new Error(`${child.label} ended:\n${child.stderrText}`));
      else waiting.push((waiter = { resolve, reject }));
    });
    try {
      return await within(ms, line, what);
    } catch (e) {
      const i = waiting.indexOf(waiter);
      if (i >= 0) {
        waiting.splice(i, 1);
        broken = e.message;
        lines.length = 0;
      }
      throw e;
    }
  };
}

module.exports = { startProcess, stopProcess, killGroup, waitForStderr, lineReader, within };
