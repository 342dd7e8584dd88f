// Update packages: the signature check of 10 and 100 MB packages (the prehashed "ED" form, the
// only one the updater accepts) over the package in memory, as the updater runs it on a
// download, beside `minisign -V` on the same files (a whole process that also reads the file);
// and one full check of the 100 MB package from a local HTTPS update service, whose peak memory
// growth should stay near one copy of the package.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, printTable } from './harness.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const build = join(root, process.env.BUILD_DIR || 'build');

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  if (r.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout.toString();
}

// The measuring aid is built here, so the benchmark needs nothing beyond `make bench`.
if (!existsSync(join(build, 'CMakeCache.txt'))) run('cmake', ['-S', root, '-B', build, '-G', 'Ninja']);
run('cmake', ['--build', build, '--target', 'update_bench', '--parallel', '3']);
const bench = join(build, 'shell', 'tests', 'update_bench');

const dir = mkdtempSync(join(tmpdir(), 'tessary-bench-updates-'));
try {
  const pub = join(dir, 'key.pub');
  const sec = join(dir, 'key.sec');
  run('minisign', ['-G', '-W', '-p', pub, '-s', sec]);

  const rows = [];
  for (const mb of [10, 100]) {
    const file = join(dir, `package-${mb}`);
    writeFileSync(file, randomBytes(mb << 20));
    const sig = `${file}.minisig`;
    run('minisign', ['-S', '-s', sec, '-m', file, '-x', sig, '-t', 'version:1.0.1']);
    const { ms } = JSON.parse(run(bench, ['verify', pub, file, sig, '5']));
    const refMs = await median(() => run('minisign', ['-V', '-q', '-p', pub, '-m', file, '-x', sig]), { runs: 5 });
    rows.push({ name: `verify ${mb} MB`, ms, reference: 'minisign -V', refMs });
  }
  printTable('updates: signature check (package in memory; minisign -V reads its file too)', rows);

  const check = JSON.parse(run(bench, ['check', join(dir, 'pki'), join(dir, 'package-100')], {
    env: { ...process.env, https_proxy: '', HTTPS_PROXY: '', all_proxy: '', ALL_PROXY: '' },
  }));
  const mib = (n) => (n / (1 << 20)).toFixed(1);
  console.log('\nupdates: full check with download of the 100 MB package from the local service');
  console.log('package MiB  kept MiB  peak RSS growth MiB  growth / package  target');
  console.log('-----------  --------  -------------------  ----------------  ------');
  console.log([
    mib(check.package).padEnd(11), mib(check.kept).padEnd(8), mib(check.growth).padEnd(19),
    (check.growth / check.package).toFixed(2).padEnd(16), '≈ 1 (one copy)',
  ].join('  '));
} finally {
  rmSync(dir, { recursive: true, force: true });
}
