// The desktop program beside KeePassXC (Debian's `keepassxc`), started the same way on the same
// virtual display: time to the window being mapped, time to its content being drawn, and
// after 5 seconds idle the memory (PSS and RSS) and number of processes of the program and
// everything it started. Median of 5 runs each, fresh HOME per run, taken alternately.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, chmodSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pbkdf2Sync } from 'node:crypto';
import { middle, printTable, searchKeystrokes } from './harness.js';
import { capture, drawn } from '../e2e/xwd.js';
import { PASSWORD, desktop, missingBuild, signIn, vaultServer } from '../e2e/program.js';
import { device, launch, open, pageServer, signedIn } from '../e2e/harness.js';
import { manyLogins } from '../e2e/fixtures.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const program = path.join(path.resolve(root, process.env.BUILD_DIR ?? 'build'), 'shell/src/tessary');
const RUNS = 5;
const IDLE_MS = 5000;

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
  if (!existsSync(program)) {
    console.error(`bench/desktop.js: build the program first (${program})`);
    process.exit(1);
  }
  const r = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', '--',
    process.execPath, fileURLToPath(import.meta.url)], {
    stdio: ['ignore', 'inherit', 'ignore'],
    env: { ...process.env, TESSARY_BENCH_SESSION: '1' },
  });
  // The vault page in the program's own web view, beside headless Chromium and OpenSSL.
  const viewed = await webView().then(() => 0, (error) => {
    console.error(`bench/desktop.js: the web view figures failed: ${error.stack ?? error}`);
    return 1;
  });
  process.exit((r.status ?? 1) || viewed);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function visibleWindow(pid) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
  return r.stdout.split('\n').map((s) => s.trim()).find(Boolean) ?? null;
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
  return { pss: pss / 1024, rss: rss / 1024, count: processes.length, each };
}

async function measure(command, args) {
  const home = mkdtempSync(path.join(tmpdir(), 'tessary-bench-'));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const env = {
    ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  const start = performance.now();
  const child = spawn(command, args, { env, stdio: 'ignore' });
  let mapped = null, painted = null, window = null;
  while (performance.now() - start < 20000 && painted == null) {
    if (window == null) {
      window = visibleWindow(child.pid);
      if (window != null) mapped = performance.now() - start;
    } else if (drawn(capture(window))) {
      painted = performance.now() - start;
    }
    await sleep(10);
  }
  await sleep(IDLE_MS);
  const mem = memory(child.pid);
  const ended = new Promise((resolve) => child.once('exit', resolve));
  for (const p of descendants(child.pid).reverse()) try { process.kill(p, 'SIGTERM'); } catch { /* gone */ }
  await ended;
  rmSync(home, { recursive: true, force: true });
  return { mapped, painted, ...mem };
}

const subjects = [
  { name: 'Tessary', command: program, args: [] },
  { name: 'KeePassXC', command: 'keepassxc', args: [] },
];
if (spawnSync('sh', ['-c', 'command -v keepassxc']).status !== 0) {
  console.log('\nDesktop program: keepassxc is not installed (make bench installs it); reference skipped');
  subjects.pop();
}

const results = Object.fromEntries(subjects.map((s) => [s.name, []]));
for (let run = 0; run < RUNS; run++) {
  for (const s of subjects) results[s.name].push(await measure(s.command, s.args));
}

const med = (name, key) => {
  const values = results[name].map((r) => r[key]).filter((v) => v != null);
  return values.length ? middle(values) : null;
};
const fmt = (v, unit) => (v == null ? 'n/a' : unit ? `${v.toFixed(v >= 100 ? 0 : 1)} ${unit}` : String(Math.round(v)));
const rows = [
  ['spawn → window mapped', 'mapped', 'ms', null],
  ['spawn → content drawn', 'painted', 'ms', 1],
  ['PSS after 5 s idle (all processes)', 'pss', 'MiB', 2],
  ['RSS after 5 s idle (all processes)', 'rss', 'MiB', null],
  ['processes', 'count', '', null],
];
const reference = subjects[1]?.name;
const table = rows.map(([label, key, unit, target]) => {
  const mine = med('Tessary', key);
  const theirs = reference ? med(reference, key) : null;
  return [label, fmt(mine, unit), reference ? fmt(theirs, unit) : '', mine != null && theirs ? (mine / theirs).toFixed(2) + '×' : '',
    target == null ? '' : `≤ ${target}×`];
});
const head = ['measure', 'Tessary', reference ?? '', 'ratio', 'goal'];
const widths = head.map((h, i) => Math.max(h.length, ...table.map((r) => r[i].length)));
const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd();
console.log(`\nDesktop program (median of ${RUNS} runs, fresh HOME each, Xvfb)`);
console.log(line(head));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const row of table) console.log(line(row));

// Where Tessary's memory goes: PSS by process name, from the median run.
const byName = new Map();
const sorted = [...results.Tessary].sort((a, b) => a.pss - b.pss);
for (const { name, pss } of sorted[sorted.length >> 1].each) byName.set(name, (byName.get(name) ?? 0) + pss);
console.log('Tessary PSS by process: ' + [...byName].map(([n, v]) => `${n} ${v.toFixed(1)} MiB`).join(', '));
