// The vault page in Debian's Chromium with 10,000 logins: "All items" chosen after another
// filter (click to painted frame), a search keystroke (input to painted list, p95 of 120),
// an unlock by Windows Hello (click to painted list), another field chosen in Import's
// Advanced section (change to painted preview, p95) and a 1,000-row CSV chosen (to the
// painted review). References from the same page and run: `search` + `sortEntries` over the
// same entries; 10,000 WebCrypto AES-GCM opens with JSON.parse, the bare work an unlock
// cannot avoid; `reconcileFields` alone; `parseImport` alone.

import { middle, p95, painted, printTable, searchKeystrokes } from './harness.js';
import { SIGNATURE, device, launch, open, pageServer, signedIn } from '../e2e/harness.js';

const COUNT = Number(process.env.BENCH_PAGE_ENTRIES) || 10_000;
const RUNS = 7;
const KEYSTROKES = 120;

// Logins, one in ten a favourite, every other one with custom fields the Import page's
// Advanced section offers to tidy up.
function items(n) {
  return Array.from({ length: n }, (_, i) => ({
    type: 'login', title: `Site ${i}`, favorite: i % 10 === 0,
    login: { username: i % 4 ? `user${i}@example.com` : '', password: `pw-${i}`, urls: [`https://site${i % 400}.example/login`] },
    fields: i % 2 ? [] : [{ name: i % 6 ? 'Email' : 'E-mail', value: `user${i}@example.com` }, { name: 'PIN', value: String(1000 + (i % 9000)) }],
  }));
}

function csv(rows) {
  const lines = ['name,url,username,password,note'];
  for (let i = 0; i < rows; i++) lines.push(`site${i}.example,https://site${i}.example/login,user${i}@example.com,"pw,${i}",note ${i}`);
  return `${lines.join('\n')}\n`;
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
    await page.locator('#side .nav', { hasText: 'Favorites' }).click();
    allItems.push(await page.evaluate(() => window.__paintedAfter(
      () => document.querySelector('#side .nav[data-key="kind:all"]').click(),
      () => document.querySelector('#side .nav.active')?.dataset.key === 'kind:all')));
  }
  allItems.shift();

  // Keystrokes: a query typed and taken back, each measured to its painted list.
  const keys = await page.evaluate(searchKeystrokes, KEYSTROKES);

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

  // Import: another field chosen in Advanced, and a CSV file chosen.
  await page.locator('#side .nav', { hasText: 'Import' }).click();
  await page.getByText('Advanced', { exact: true }).click();
  const tidy = await page.evaluate(async ({ runs, text }) => {
    const field = document.querySelector('select[aria-label="Field"]');
    const names = [...field.options].map((o) => o.value);
    const changes = [];
    for (let i = 0; i < runs; i++) {
      changes.push(await window.__paintedAfter(() => {
        field.value = names[(i + 1) % names.length];
        field.dispatchEvent(new Event('change', { bubbles: true }));
      }, () => true));
    }
    const { state } = await import('/src/vault/vault.js');
    const { reconcileFields, parseImport } = await import('/src/lib/importers.js');
    const items = state.entries.map((e) => e.item);
    const planning = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      reconcileFields(items, { field: names[(i + 1) % names.length], target: 'username', remove: true });
      planning.push(performance.now() - start);
    }
    const reading = [];
    const parsing = [];
    for (let i = 0; i < 5; i++) {
      const chooser = document.querySelector('input[aria-label="Exported file"]');
      const files = new DataTransfer();
      files.items.add(new File([text], 'export.csv', { type: 'text/csv' }));
      reading.push(await window.__paintedAfter(() => {
        chooser.files = files.files;
        chooser.dispatchEvent(new Event('change', { bubbles: true }));
      }, () => [...document.querySelectorAll('#detail button')].some((b) => b.textContent === 'Import 1000 items')));
      [...document.querySelectorAll('#detail button')].find((b) => b.textContent === 'Choose another file').click();
      const start = performance.now();
      parseImport(text, 'export.csv');
      parsing.push(performance.now() - start);
    }
    return { changes, planning, reading, parsing };
  }, { runs: 40, text: csv(1000) });

  // Unlock by Windows Hello after the tray's Lock, from the list of all items.
  await page.locator('#side .nav', { hasText: 'All items' }).click();
  const unlocks = [];
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.__bridge.emit('lock'));
    await page.getByRole('button', { name: 'Unlock with Windows Hello' }).waitFor();
    unlocks.push(await page.evaluate(() => window.__paintedAfter(
      () => [...document.querySelectorAll('#detail button')].find((b) => b.textContent === 'Unlock with Windows Hello').click(),
      () => document.querySelectorAll('#list .item-row').length > 0)));
  }

  const rows = [
    { name: `"All items" after "Favorites", click to paint (budget 1000 ms), ${COUNT} entries`, ms: middle(allItems), reference: 'search + sortEntries', refMs: middle(reference.sorting) },
    { name: `search keystroke, input to paint, p95 of ${KEYSTROKES} (budget 100 ms)`, ms: p95(keys), reference: 'search + sortEntries', refMs: middle(reference.sorting) },
    { name: 'search keystroke, input to paint, median', ms: middle(keys), reference: 'search + sortEntries', refMs: middle(reference.sorting) },
    { name: 'Advanced: another field, change to painted preview, p95 of 40 (budget 100 ms)', ms: p95(tidy.changes), reference: 'reconcileFields alone', refMs: middle(tidy.planning) },
    { name: 'Import: a 1,000-row CSV chosen, to the painted review', ms: middle(tidy.reading), reference: 'parseImport alone', refMs: middle(tidy.parsing) },
    { name: 'unlock (Windows Hello) to painted list', ms: middle(unlocks), reference: `${COUNT} AES-GCM opens + JSON.parse`, refMs: middle(reference.opening) },
  ];
  printTable(`Vault page in Chromium, ${COUNT} entries (drawn rows ≤ ${await page.locator('#list .item-row').count()})`, rows);
  const problems = await t.close();
  if (problems.length) throw new Error(problems.join('\n'));
} finally {
  await browser.close();
  await pages.close();
}
