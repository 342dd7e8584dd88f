// Runs every benchmark under bench/ in its own process, one after another, so one
// benchmark's garbage and JIT state do not colour the next one's figures.
import { readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv.slice(2);
const skip = new Set(['run.js', 'harness.js']);
const benches = readdirSync(here)
  .filter((f) => f.endsWith('.js') && !skip.has(f))
  .filter((f) => only.length === 0 || only.includes(f.replace(/\.js$/, '')))
  .sort();

let failed = 0;
for (const file of benches) {
  const r = spawnSync(process.execPath, [join(here, file)], { stdio: 'inherit' });
  if (r.status !== 0) { failed++; console.error(`bench/${file} failed (exit ${r.status})`); }
}
process.exit(failed ? 1 : 0);
