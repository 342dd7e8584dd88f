// The Import page in Debian's Chromium: another field chosen in Advanced at 10,000 logins
// with custom fields (change to painted preview, p95), and a 1,000-row CSV chosen (change to
// painted review). References from the same page and run: `reconcileFields` alone over the
// same items, and `parseImport` alone over the same text.

import { middle, p95, painted, printTable } from './harness.js';
import { device, launch, open, pageServer, signedIn } from '../e2e/harness.js';

const COUNT = 10_000;
const ROWS = 1_000;
const CHANGES = 60;
const RUNS = 7;

function logins(n) {
  return Array.from({ length: n }, (_, i) => ({
    type: 'login', title: `Site ${i}`,
    login: { username: i % 3 ? '' : `user${i}@example.com`, password: `pw-${i}`, urls: i % 4 ? [] : [`https://site${i % 400}.example`] },
    fields: [
      { name: 'Email', value: `user${i}@example.com` },
      { name: 'Login URI', value: `https://site${i % 400}.example/login` },
      ...(i % 5 ? [] : [{ name: 'PIN', value: String(1000 + i), hidden: true }]),
    ],
  }));
}

const pages = await pageServer();
const browser = await launch();
const t = await open(browser, pages);
const { page } = t;
try {
  const ann = await device(t, 'ann@example.com');
  await ann.importItems(await ann.personal(), logins(COUNT));
  await page.addInitScript(painted);
  await signedIn(t);
  await page.waitForFunction((n) => document.querySelector('#side .nav .count')?.textContent === String(n), COUNT);
  await page.locator('#side .nav', { hasText: 'Import' }).click();
  await page.getByText('Advanced').click();
  await page.locator('.advanced select[aria-label=Field]').waitFor();

  // Another field chosen: the preview worked out and painted.
  const fields = await page.evaluate(async (count) => {
    const choice = document.querySelector('.advanced select[aria-label=Field]');
    const names = [...choice.options].map((o) => o.value);
    const times = [];
    for (let i = 0; i < count; i++) {
      times.push(await window.__paintedAfter(() => {
        choice.value = names[(i + 1) % names.length];
        choice.dispatchEvent(new Event('change', { bubbles: true }));
      }, () => true));
    }
    return times;
  }, CHANGES);

  const reconcile = await page.evaluate(async (runs) => {
    const { state } = await import('/src/vault/vault.js');
    const { reconcileFields } = await import('/src/lib/importers.js');
    const items = state.entries.map((e) => e.item);
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      reconcileFields(items, { field: i % 2 ? 'Email' : 'Login URI', target: i % 2 ? 'username' : 'website', remove: true });
      times.push(performance.now() - start);
    }
    return times;
  }, RUNS);

  // A 1,000-row CSV chosen: read, parsed and the review painted.
  const csv = ['name,url,username,password,note',
    ...Array.from({ length: ROWS }, (_, i) => `Site ${i},https://site${i}.example/login,user${i}@example.com,pw-${i},note ${i}`)].join('\n');
  const choosing = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.locator('#side .nav', { hasText: 'Import' }).click();
    await page.getByLabel('Exported file').waitFor();
    choosing.push(await page.evaluate((text) => window.__paintedAfter(() => {
      const chooser = document.querySelector('#detail input[type=file]');
      const files = new DataTransfer();
      files.items.add(new File([text], 'export.csv', { type: 'text/csv' }));
      chooser.files = files.files;
      chooser.dispatchEvent(new Event('change', { bubbles: true }));
    }, () => document.querySelector('#detail')?.textContent.includes('Found 1000 logins')), csv));
  }
  choosing.shift();

  const parsing = await page.evaluate(async ({ text, runs }) => {
    const { parseImport } = await import('/src/lib/importers.js');
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      parseImport(text, 'export.csv');
      times.push(performance.now() - start);
    }
    return times;
  }, { text: csv, runs: RUNS });

  const rows = [
    { name: `Advanced: another field, change to painted preview, p95 of ${CHANGES} (budget 100 ms), ${COUNT} logins`, ms: p95(fields), reference: 'reconcileFields alone', refMs: middle(reconcile) },
    { name: 'Advanced: another field, change to painted preview, median', ms: middle(fields), reference: 'reconcileFields alone', refMs: middle(reconcile) },
    { name: `a ${ROWS}-row CSV chosen, change to painted review`, ms: middle(choosing), reference: 'parseImport alone', refMs: middle(parsing) },
  ];
  printTable(`Import page in Chromium, ${COUNT} logins with custom fields`, rows);
  const problems = await t.close();
  if (problems.length) throw new Error(problems.join('\n'));
} finally {
  await browser.close();
  await pages.close();
}
