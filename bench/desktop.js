// The desktop program beside the floor of its design and KeePassXC (Debian's `keepassxc`), all
// started the same way on the same virtual display, in turn: the time to the window being
// mapped, to its first frame and to its content settled, and the memory of the
// program and everything it started (every physical page counted once, and PSS) once the
// window has been still for a second, at least 5 seconds after the start. The floor is
// bench/native/floor.cpp: the smallest WebKitGTK program, set up like the program's web view.
// BENCH_BASELINE=path/to/tessary adds another build of the program to the same run;
// BENCH_DESKTOP_STARTS_ONLY=1 leaves out the vault page figures that follow the start-up table.
import { spawn, spawnSync } from 'node:child_process';
import {
  closeSync, existsSync, mkdtempSync, mkdirSync, chmodSync, openSync, readFileSync, readSync, readdirSync, rmSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pbkdf2Sync } from 'node:crypto';
import { middle, printTable, searchKeystrokes } from './harness.js';
import { PASSWORD, VIRTUAL_SCREEN, desktop, missingBuild, signIn, vaultServer } from '../e2e/program.js';
import { device, launch, open, pageServer, signedIn } from '../e2e/harness.js';
import { manyLogins } from '../e2e/fixtures.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.BUILD_DIR ?? 'build');
const program = path.join(build, 'shell/src/tessary');
const FLOOR = path.join(build, 'bench/native/webview_floor');
const FRAMES = path.join(build, 'bench/native/frames');
const RUNS = 9;
// The window is watched for at least 5 seconds, then until its picture has been still for a
// second (at most 20 seconds); the memory is read right after.
const WATCH_MS = [5000, 20_000];

const VIEW_ENTRIES = Number(process.env.BENCH_PAGE_ENTRIES) || 10_000;
const KEYSTROKES = 120;
const UNLOCKS = 3;

// In the page: from the password submitted on the lock screen to the painted list.
async function unlockToList(password) {
  const field = document.querySelector('input[aria-label="Elvane password"]');
  field.value = password;
  const start = performance.now();
  field.form.requestSubmit();
  await new Promise((resolve) => {
    const wait = () => (document.querySelectorAll('#list .item-row').length > 0 ? resolve() : requestAnimationFrame(wait));
    wait();
  });
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return performance.now() - start;
}

// In the page: the password unlock's key derivation alone (PBKDF2-SHA-256, 600,000 rounds).
async function derive(runs) {
  const salt = new TextEncoder().encode('bench-salt-ann@example.com');
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode('correct horse battery staple'), 'PBKDF2', false, ['deriveBits']);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600_000 }, base, 256);
    times.push(performance.now() - start);
  }
  return times;
}

const percentile = (values, share) => [...values].sort((a, b) => a - b)[Math.ceil(values.length * share) - 1];

// The same figures in the program's real web view (the test build, driven by WebKitWebDriver)
// and in headless Chromium with the browser tests' page server; OpenSSL's PBKDF2 (through
// node:crypto, which calls PKCS5_PBKDF2_HMAC) in the same run.
async function webView() {
  const missing = missingBuild();
  if (missing) {
    console.log(`\nVault page in the web view: ${missing}; skipped`);
    return;
  }
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const figures = {};
  try {
    const server = await vaultServer(t);
    const other = await device({ vault: server.vault }, 'ann@example.com');
    await other.importItems(await other.personal(), manyLogins(VIEW_ENTRIES, 'Site'));
    const session = await (await desktop(t)).start();
    await signIn(session, server);
    await session.waitFor('every item', (n) => document.querySelector('#side .nav .count')?.textContent === String(n),
      { args: [VIEW_ENTRIES], timeout: 120_000 });
    const unlocks = [];
    for (let i = 0; i < UNLOCKS; i++) {
      await session.tray('Lock');
      await session.waitForText('Tessary is locked');
      unlocks.push(await session.runAsync(unlockToList, PASSWORD));
    }
    figures.webkit = { unlocks, keys: await session.runAsync(searchKeystrokes, KEYSTROKES), derive: await session.runAsync(derive, 3) };
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }

  const pages = await pageServer();
  const browser = await launch();
  try {
    const c = await open(browser, pages, {});
    const ann = await device(c, 'ann@example.com');
    await ann.importItems(await ann.personal(), manyLogins(VIEW_ENTRIES, 'Site'));
    await signedIn(c);
    await c.page.waitForFunction((n) => document.querySelector('#side .nav .count')?.textContent === String(n), VIEW_ENTRIES, { timeout: 120_000 });
    const unlocks = [];
    for (let i = 0; i < UNLOCKS; i++) {
      await c.page.evaluate(() => window.__bridge.emit('lock'));
      await c.page.getByText('Tessary is locked').waitFor();
      unlocks.push(await c.page.evaluate(unlockToList, PASSWORD));
    }
    figures.chromium = { unlocks, keys: await c.page.evaluate(searchKeystrokes, KEYSTROKES), derive: await c.page.evaluate(derive, 3) };
    await c.close();
  } finally {
    await browser.close();
    await pages.close();
  }

  const openssl = [];
  for (let i = 0; i < 3; i++) {
    const start = performance.now();
    pbkdf2Sync(PASSWORD, 'bench-salt-ann@example.com', 600_000, 32, 'sha256');
    openssl.push(performance.now() - start);
  }
  const { webkit, chromium } = figures;
  printTable(`Vault page in the program's web view (WebKitGTK), ${VIEW_ENTRIES} entries`, [
    { name: 'unlock with the password to painted list (goal < 1000 ms)', ms: middle(webkit.unlocks), reference: 'headless Chromium', refMs: middle(chromium.unlocks) },
    { name: `search keystroke to paint, p50 of ${KEYSTROKES}`, ms: middle(webkit.keys), reference: 'headless Chromium', refMs: middle(chromium.keys) },
    { name: `search keystroke to paint, p95 of ${KEYSTROKES} (goal < 100 ms)`, ms: percentile(webkit.keys, 0.95), reference: 'headless Chromium', refMs: percentile(chromium.keys, 0.95) },
    { name: 'PBKDF2-SHA-256, 600,000 rounds, in the web view', ms: middle(webkit.derive), reference: 'OpenSSL PKCS5_PBKDF2_HMAC', refMs: middle(openssl), target: 1.2 },
    { name: 'PBKDF2-SHA-256, 600,000 rounds, in Chromium', ms: middle(chromium.derive), reference: 'OpenSSL PKCS5_PBKDF2_HMAC', refMs: middle(openssl), target: 1.2 },
  ]);
}

// Everything runs inside one virtual display with its own session bus.
if (!process.env.TESSARY_BENCH_SESSION) {
  const missing = [program, FLOOR, FRAMES].find((file) => !existsSync(file));
  if (missing) {
    console.error(`bench/desktop.js: build the program first (${missing})`);
    process.exit(1);
  }
  const r = spawnSync('xvfb-run', ['-a', '-s', VIRTUAL_SCREEN, 'dbus-run-session', '--',
    process.execPath, fileURLToPath(import.meta.url)], {
    stdio: ['ignore', 'inherit', 'ignore'],
    env: { ...process.env, TESSARY_BENCH_SESSION: '1' },
  });
  // The vault page in the program's own web view, beside headless Chromium and OpenSSL.
  const viewed = process.env.BENCH_DESKTOP_STARTS_ONLY ? 0 : await webView().then(() => 0, (error) => {
    console.error(`bench/desktop.js: the web view figures failed: ${error.stack ?? error}`);
    return 1;
  });
  process.exit((r.status ?? 1) || viewed);
}

function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch { /* gone meanwhile */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    for (const [child, parent] of parents) if (parent === all[i]) all.push(child);
  }
  return all;
}

const PAGE = 4096;
// Above this the addresses are the kernel's ([vsyscall]), which pagemap does not describe.
const USER_SPACE_END = 2 ** 47;

/**
 * Every physical page mapped by any of the processes, counted once: the frame numbers of their
 * present pages, read from /proc/PID/pagemap (bits 0-54 the frame, bit 63 present). Unlike
 * PSS this does not depend on what else runs on the machine: a library page counts whole
 * whether or not another program maps it too. Reading frame numbers needs CAP_SYS_ADMIN;
 * without it the kernel answers 0 for every frame and this answers null. Only mappings with
 * resident pages are read (the engine reserves many gigabytes it never touches).
 */
function uniqueMemory(pids) {
  const frames = new Set();
  let present = 0;
  const chunk = Buffer.alloc(8 * 65536);
  const words = new Uint32Array(chunk.buffer, chunk.byteOffset, chunk.length / 4);
  for (const pid of pids) {
    let smaps, fd;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;  // gone meanwhile
    }
    try {
      let range = null;
      for (const line of smaps.split('\n')) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) {
          range = [parseInt(head[1], 16), parseInt(head[2], 16)];
          continue;
        }
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (!rss || Number(rss[1]) === 0 || !range || range[1] > USER_SPACE_END) continue;
        const first = range[0] / PAGE, pages = (range[1] - range[0]) / PAGE;
        for (let at = 0; at < pages; at += 65536) {
          const read = readSync(fd, chunk, 0, Math.min(65536, pages - at) * 8, (first + at) * 8);
          for (let w = 0; w < read / 4; w += 2) {
            const high = words[w + 1];
            if ((high & 0x80000000) === 0) continue;
            present++;
            const frame = (high & 0x7fffff) * 2 ** 32 + words[w];
            if (frame !== 0) frames.add(frame);
          }
        }
      }
    } finally {
      closeSync(fd);
    }
  }
  return present > 0 && frames.size === 0 ? null : frames.size * PAGE / 2 ** 20;
}

function memory(pid) {
  let pss = 0, rss = 0;
  const processes = descendants(pid);
  const each = [];
  for (const p of processes) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      pss += kb('Pss'); rss += kb('Rss');
      each.push({ name, pss: kb('Pss') / 1024 });
    } catch { /* gone meanwhile */ }
  }
  return { pss: pss / 1024, rss: rss / 1024, unique: uniqueMemory(processes), count: processes.length, each };
}

/**
 * What `frames` saw of the program's window: when it was mapped, its first frame (the first
 * capture with more than one colour) and when its content settled (the first capture of the
 * picture it still shows at the end: every later capture is identical to the final one).
 */
function readFrames(text) {
  let mapped = null, first = null, settled = null, end = null;
  for (const line of text.split('\n')) {
    const [word, ...values] = line.trim().split(' ');
    if (word === 'mapped') mapped = Number(values[0]);
    if (word === 'frame') {
      const [at, drawn] = values.map(Number);
      if (drawn && first == null) first = at;
      settled = drawn ? at : null;
    }
    if (word === 'end') end = Number(values[0]);
  }
  // Still changing when the watch ended: an animation or a blinking caret, not a settled
  // screen.
  const still = settled != null && end != null && end - settled < 1000;
  return { mapped, first, settled: still ? null : settled };
}

function run(command, args, options) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (data) => { out += data; });
    child.once('close', () => resolve(out));
  });
}

async function measure({ command, args = [], env: extra = {} }) {
  const home = mkdtempSync(path.join(tmpdir(), 'tessary-bench-'));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const env = {
    ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config'), ...extra,
  };
  // process.hrtime and `frames` both read CLOCK_MONOTONIC.
  const since = process.hrtime.bigint();
  const child = spawn(command, args, { env, stdio: 'ignore' });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const frames = readFrames(await run(FRAMES, [String(child.pid), String(since), ...WATCH_MS.map(String)]));
  const mem = memory(child.pid);
  for (const p of descendants(child.pid).reverse()) try { process.kill(p, 'SIGTERM'); } catch { /* gone */ }
  await ended;
  rmSync(home, { recursive: true, force: true });
  return { ...frames, ...mem };
}

const subjects = [
  { name: 'Tessary', command: program },
  { name: 'floor', command: FLOOR },
  // The same floor with the engine's DMA-BUF renderer off, as the program runs its web view.
  { name: 'floor, no DMA-BUF', command: FLOOR, env: { WEBKIT_DISABLE_DMABUF_RENDERER: '1' } },
  { name: 'KeePassXC', command: 'keepassxc' },
];
// Another build of the program in the same interleaved run, to measure a change.
if (process.env.BENCH_BASELINE) subjects.splice(1, 0, { name: 'baseline', command: path.resolve(process.env.BENCH_BASELINE) });
if (spawnSync('sh', ['-c', 'command -v keepassxc']).status !== 0) {
  console.log('\nDesktop program: keepassxc is not installed (make bench installs it); reference skipped');
  subjects.pop();
}

// One round unmeasured (cold files, the session's services started on first use), then the
// subjects in turn, so that the machine's load falls on all of them alike.
const results = Object.fromEntries(subjects.map((s) => [s.name, []]));
for (const s of subjects) await measure(s);
for (let round = 0; round < RUNS; round++) {
  for (const s of subjects) results[s.name].push(await measure(s));
}

const quartile = (xs, q) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  return sorted[Math.floor(at)] + (sorted[Math.ceil(at)] - sorted[Math.floor(at)]) * (at - Math.floor(at));
};
const values = (name, key) => results[name].map((r) => r[key]).filter((v) => v != null);
const med = (name, key) => {
  const xs = values(name, key);
  return xs.length ? middle(xs) : null;
};
const num = (v, digits) => (v >= 100 ? v.toFixed(0) : v.toFixed(digits));
const cell = (name, key, digits) => {
  const xs = values(name, key);
  if (!xs.length) return 'n/a';
  const missing = results[name].length - xs.length;
  return `${num(middle(xs), digits)} (${num(quartile(xs, 0.25), digits)}–${num(quartile(xs, 0.75), digits)})`
    + (missing ? ` [${missing} n/a]` : '');
};
const ratio = (key, other) => {
  const mine = med('Tessary', key), theirs = results[other] ? med(other, key) : null;
  return mine != null && theirs ? `${(mine / theirs).toFixed(2)}×` : '';
};
const rows = [
  // label, key, digits, goal against KeePassXC, goal against the floor
  ['spawn → window mapped, ms', 'mapped', 0],
  ['spawn → first frame, ms', 'first', 0, 1.7, 0.9],
  ['spawn → content settled, ms', 'settled', 0, 2.2, 1.15],
  ['unique memory of the process tree, MiB', 'unique', 1, null, 1.15],
  ['PSS of the process tree, MiB', 'pss', 1],
  ['RSS summed over the tree, MiB', 'rss', 1],
  ['processes', 'count', 0],
];
const goal = (target, key, other) => {
  if (target == null || !results[other]) return '';
  const mine = med('Tessary', key), theirs = med(other, key);
  const met = mine != null && theirs ? (mine / theirs <= target ? 'met' : 'not met') : 'n/a';
  return `≤ ${target}× ${met}`;
};
const head = ['measure', ...subjects.map((s) => s.name), '÷ KeePassXC', 'goal', '÷ floor', 'goal'];
const table = rows.map(([label, key, digits, vsKeePassXC, vsFloor]) => [
  label, ...subjects.map((s) => cell(s.name, key, digits)),
  ratio(key, 'KeePassXC'), goal(vsKeePassXC, key, 'KeePassXC'), ratio(key, 'floor'), goal(vsFloor, key, 'floor'),
]);
const widths = head.map((h, i) => Math.max(h.length, ...table.map((r) => r[i].length)));
const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd();
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`\nDesktop program started ${RUNS} times each, interleaved, fresh HOME each, Xvfb: median (quartiles); load average ${load}`);
console.log('floor: the smallest WebKitGTK program (one window, one web view, a small page from a custom scheme), set up like the program');
console.log(line(head));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const row of table) console.log(line(row));

// Where Tessary's memory goes: PSS by process name, from the median run.
const byName = new Map();
const sorted = [...results.Tessary].sort((a, b) => a.pss - b.pss);
for (const { name, pss } of sorted[sorted.length >> 1].each) byName.set(name, (byName.get(name) ?? 0) + pss);
console.log('Tessary PSS by process: ' + [...byName].map(([n, v]) => `${n} ${v.toFixed(1)} MiB`).join(', '));
