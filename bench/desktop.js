// The desktop program beside KeePassXC (Debian's `keepassxc`), started the same way on the same
// virtual display: time to the window being mapped, time to its content being drawn, and
// after 5 seconds idle the memory (PSS and RSS) and number of processes of the program and
// everything it started. Median of 5 runs each, fresh HOME per run, taken alternately.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, chmodSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { middle } from './harness.js';
import { capture, drawn } from '../e2e/xwd.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const program = path.join(path.resolve(root, process.env.BUILD_DIR ?? 'build'), 'shell/src/tessary');
const RUNS = 5;
const IDLE_MS = 5000;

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
  process.exit(r.status ?? 1);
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
