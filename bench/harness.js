// Shared measuring helpers for the benchmarks: medians over several runs, and a
// plain-text table that puts each figure beside its reference from the same run.

/** The median of a list of numbers. */
export function middle(values) {
  const xs = [...values].sort((a, b) => a - b);
  const m = xs.length >> 1;
  return xs.length % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

/** Milliseconds one call of `fn` takes (awaited). */
export async function time(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

/** Runs `fn` `runs` times (after `warmup` unmeasured runs) and returns the median in ms. */
export async function median(fn, { runs = 7, warmup = 1 } = {}) {
  for (let i = 0; i < warmup; i++) await fn();
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await time(fn));
  return middle(times);
}

/** Measures a subject and its reference alternately, so machine noise hits both alike. */
export async function compare(subject, reference, { runs = 7, warmup = 1 } = {}) {
  for (let i = 0; i < warmup; i++) { await subject(); await reference(); }
  const a = [], b = [];
  for (let i = 0; i < runs; i++) {
    a.push(await time(subject));
    b.push(await time(reference));
  }
  const ms = middle(a), refMs = middle(b);
  return { ms, refMs, ratio: ms / refMs };
}

const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));

/**
 * Prints rows of { name, ms, reference, refMs, target } as an aligned table.
 * `target` is the largest acceptable ratio, shown beside the measured one.
 */
export function printTable(title, rows) {
  const head = ['measure', 'median ms', 'reference', 'ref ms', 'ratio', 'target'];
  const body = rows.map((r) => [
    r.name,
    fmt(r.ms),
    r.reference ?? '',
    r.refMs == null ? '' : fmt(r.refMs),
    r.refMs == null ? '' : (r.ms / r.refMs).toFixed(2) + '×',
    r.target == null ? '' : '≤ ' + r.target + '×',
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...body.map((row) => String(row[i]).length)));
  const line = (cells) => cells.map((c, i) => String(c).padEnd(widths[i])).join('  ').trimEnd();
  console.log(`\n${title}`);
  console.log(line(head));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const row of body) console.log(line(row));
}

/** The 95th percentile of the values. */
export const p95 = (values) => [...values].sort((a, b) => a - b)[Math.ceil(values.length * 0.95) - 1];

/**
 * An init script for browser benchmarks: `window.__paintedAfter(act, done)` resolves with
 * the milliseconds from `act()` to the frame painted after `done()` holds.
 */
export function painted() {
  window.__paintedAfter = (act, done) => new Promise((resolve) => {
    const start = performance.now();
    act();
    const wait = () => {
      if (!done()) {
        requestAnimationFrame(wait);
        return;
      }
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
    };
    wait();
  });
}

/**
 * In the page (self-contained, so it can be sent to any browser): a query typed and taken back
 * in the vault page's search field, each keystroke timed from its input event to the frame
 * painted after it. The page redraws its list in the next animation frame.
 */
export async function searchKeystrokes(count) {
  const field = document.querySelector('#list input[type=search]');
  field.focus();
  const word = 'site 12';
  const times = [];
  for (let i = 0; i < count; i++) {
    const step = i % (2 * word.length);
    field.value = step < word.length ? word.slice(0, step + 1) : word.slice(0, 2 * word.length - step - 1);
    const start = performance.now();
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    times.push(performance.now() - start);
  }
  field.value = '';
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return times;
}
