// The vault page in Debian's Chromium with 10,000 entries: "All items" chosen after another
// filter (click to painted frame), a search keystroke (input to painted list, p95 of 120),
// and an unlock by Windows Hello (click to painted list). References from the same page and
// run: `search` + `sortEntries` over the same entries, and 10,000 WebCrypto AES-GCM opens
// with JSON.parse, the bare work an unlock cannot avoid.

import { middle, printTable } from './harness.js';
import { device, launch, open, pageServer, signedIn } from '../e2e/harness.js';

const COUNT = 10_000;
const RUNS = 7;
const KEYSTROKES = 120;
const SIGNATURE = Array.from({ length: 64 }, (_, i) => (i * 37 + 11) % 256);

function items(n) {
  return Array.from({ length: n }, (_, i) => (i % 2
    ? { type: 'note', title: `Note ${i}`, notes: `Remember ${i}. `.repeat(4) }
    : { type: 'login', title: `Site ${i}`, login: { username: `user${i}@example.com`, password: `pw-${i}`, urls: [`https://site${i % 400}.example/login`] } }));
}

const p95 = (values) => [...values].sort((a, b) => a - b)[Math.ceil(values.length * 0.95) - 1];

// In the page: milliseconds from `act()` to the frame painted after `done()` holds.
function painted() {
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

const pages = await pageServer();
const browser = await launch();
const t = await open(browser, pages, { answers: { hello_available: true, hello_sign: SIGNATURE } });
const { page } = t;
try {
  const ann = await device(t, 'ann@example.com');
  await ann.importItems(await ann.personal(), items(COUNT));
  await page.addInitScript(painted);
  await signedIn(t);
  await page.waitForFunction((n) => document.querySelector('#side .nav .count')?.textContent === String(n), COUNT);
  await t.rpc({ type: 'hello-on' });

  // "All items" after "Logins".
  const allItems = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.locator('#side .nav', { hasText: 'Logins' }).click();
    allItems.push(await page.evaluate(() => window.__paintedAfter(
      () => document.querySelector('#side .nav[data-key="kind:all"]').click(),
      () => document.querySelector('#list .item-row .title')?.textContent.startsWith('Note'))));
  }
  allItems.shift();

  // Keystrokes: a query typed and taken back, each measured to its painted list.
  const keys = await page.evaluate(async (count) => {
    const field = document.querySelector('#list input[type=search]');
    field.focus();
    const word = 'site 12';
    const times = [];
    for (let i = 0; i < count; i++) {
      const step = i % (2 * word.length);
      const next = step < word.length ? word.slice(0, step + 1) : word.slice(0, 2 * word.length - step - 1);
      times.push(await window.__paintedAfter(() => {
        field.value = next;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }, () => true));
    }
    field.value = '';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return times;
  }, KEYSTROKES);

  // References in the same page.
  const reference = await page.evaluate(async ({ runs, count }) => {
    const { state } = await import('/src/vault/vault.js');
    const { search, sortEntries } = await import('/src/lib/items.js');
    const entries = state.entries;
    const sorting = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      sortEntries(search(entries, `site ${i}`));
      sortEntries(entries.slice());
      sorting.push(performance.now() - start);
    }
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    const sealed = await Promise.all(entries.slice(0, count).map(async (entry) => {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const data = new TextEncoder().encode(JSON.stringify(entry.item));
      return { iv, data: await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, data) };
    }));
    const opening = [];
    for (let i = 0; i < Math.min(runs, 3); i++) {
      const start = performance.now();
      await Promise.all(sealed.map(async ({ iv, data }) => JSON.parse(new TextDecoder().decode(
        await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, data)))));
      opening.push(performance.now() - start);
    }
    return { sorting, opening };
  }, { runs: RUNS, count: COUNT });

  // Unlock by Windows Hello after the tray's Lock.
  const unlocks = [];
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.__bridge.emit('lock'));
    await page.getByRole('button', { name: 'Unlock with Windows Hello' }).waitFor();
    unlocks.push(await page.evaluate(() => window.__paintedAfter(
      () => [...document.querySelectorAll('#detail button')].find((b) => b.textContent === 'Unlock with Windows Hello').click(),
      () => document.querySelectorAll('#list .item-row').length > 0)));
  }

  const rows = [
    { name: `"All items" after "Logins", click to paint (budget 1000 ms), ${COUNT} entries`, ms: middle(allItems), reference: 'search + sortEntries', refMs: middle(reference.sorting) },
    { name: `search keystroke, input to paint, p95 of ${KEYSTROKES} (budget 100 ms)`, ms: p95(keys), reference: 'search + sortEntries', refMs: middle(reference.sorting) },
    { name: 'search keystroke, input to paint, median', ms: middle(keys), reference: 'search + sortEntries', refMs: middle(reference.sorting) },
    { name: 'unlock (Windows Hello) to painted list', ms: middle(unlocks), reference: `${COUNT} AES-GCM opens + JSON.parse`, refMs: middle(reference.opening) },
  ];
  printTable(`Vault page in Chromium, ${COUNT} entries (drawn rows ≤ ${await page.locator('#list .item-row').count()})`, rows);
  const problems = await t.close();
  if (problems.length) throw new Error(problems.join('\n'));
} finally {
  await browser.close();
  await pages.close();
}
