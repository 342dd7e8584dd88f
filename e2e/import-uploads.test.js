// The Import page against the fixture vault server when rows look alike, when an import is
// tried again after a failure and a tidy-up, and when the list cannot be refreshed after
// work that went through.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { device, setup, signedIn } from './harness.js';

const run = setup();
const ORG = { name: 'Acme', can_share: true };

const detailText = (page) => page.locator('#detail').innerText();
const file = (name, text, mimeType = 'text/csv') => ({ name, mimeType, buffer: Buffer.from(text) });
const busy = { status: 503, body: { error: 'busy', message: 'Something went wrong on our side. Try again in a moment.' } };

async function openImport(t) {
  await t.page.locator('#side .nav', { hasText: 'Import' }).click();
  await t.page.locator('#detail h1', { hasText: 'Import passwords' }).waitFor();
}

async function choose(t, chosen) {
  await t.page.getByLabel('Exported file').setInputFiles(chosen);
}

/** How many items the list shows for a vault of the side bar. */
async function listed(t, name) {
  await t.page.locator('#side .nav', { hasText: name }).first().click();
  await t.page.locator('#side .nav.active', { hasText: name }).waitFor();
  return t.page.locator('#list .item-row').count();
}

/** Lets `method` requests to `path` wait until the first is there, fails the next `n` syncs, then lets them go. */
async function failSyncsAfterFirst(t, method, path, n, start) {
  const gate = t.vault.hold({ method, path });
  await start();
  await gate.arrived(1);
  for (let i = 0; i < n; i++) t.vault.failNext({ method: 'GET', path: 'sync', ...busy });
  gate.release();
}

test('routers, one-time codes and one bank: five kept, one already there, in a personal and a shared vault', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await (await device(t, 'ann@example.com', { organization: ORG })).createSharedVault('Team');
    await signedIn(t);
    const six = file('six.csv', [
      'name,url,username,password,totp,notes',
      'Router upstairs,,admin,admin,,ssid home',
      'Router garage,,admin,admin,,ssid garage',
      'Mail codes,,,,JBSWY3DPEHPK3PXP,',
      'Bank codes,,,,KRSXG5CTMVRXEZLU,',
      'Bank,https://bank.example/personal,ann,pw-bank,,',
      'Bank business,https://www.bank.example/business,Ann,pw-bank,,',
    ].join('\n'));
    for (const vault of ['Personal', 'Team']) {
      await openImport(t);
      await choose(t, six);
      await page.getByText('Found 6 logins from a CSV file.').waitFor();
      await page.getByRole('combobox', { name: 'Vault' }).selectOption({ label: vault });
      await page.getByRole('button', { name: 'Import 6 items' }).click();
      await page.getByText(`Imported 5 items into ${vault}.`).waitFor();
      assert.match(await detailText(page), /\b1 was already there\./);
      if (vault === 'Personal') await t.shot('import-uploads-six');
      await page.getByRole('button', { name: 'Import another file' }).click();
      await choose(t, six);
      await page.getByRole('combobox', { name: 'Vault' }).selectOption({ label: vault });
      await page.getByRole('button', { name: 'Import 6 items' }).click();
      await page.getByText(`Imported 0 items into ${vault}.`).waitFor();
      assert.match(await detailText(page), /6 were already there\./);
      assert.equal(await listed(t, vault), 5);
    }
  });
});

test('an import cut off at row 30, then the fields tidied up, then tried again: one item per row', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    const items = Array.from({ length: 120 }, (_, i) => ({
      type: 1, name: `Site ${i}`, login: { password: `pw-${i}`, uris: [{ uri: `https://site${i}.example/login` }] },
      fields: [{ name: 'E-mail', value: `u${i}@mail.example`, type: 0 }],
    }));
    const exported = file('export.json', JSON.stringify({ encrypted: false, items }), 'application/json');
    await openImport(t);
    await choose(t, exported);
    t.vault.failNext({ method: 'POST', path: 'items', nth: 30, ...busy });
    await page.getByRole('button', { name: 'Import 120 items' }).click();
    const alert = page.locator('#detail [role=alert]');
    await alert.waitFor();
    const [, done] = /^Imported (\d+) of 120 before this went wrong: Something went wrong on our side\./.exec(await alert.textContent());

    // The Import page's own tidy-up moves E-mail into the username of every login that went up.
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await page.getByText('Advanced').click();
    assert.equal(await page.getByRole('combobox', { name: 'Field' }).inputValue(), 'E-mail');
    await page.getByRole('button', { name: `Update ${done} logins` }).click();
    await page.locator('.advanced [role=status]', { hasText: `Updated ${done} logins.` }).waitFor();

    await choose(t, exported);
    await page.getByRole('button', { name: 'Import 120 items' }).click();
    await page.getByText(`Imported ${120 - Number(done)} items into Personal.`).waitFor();
    assert.match(await detailText(page), new RegExp(`\\n${done} were already there\\.\\n`));
    await t.shot('import-uploads-retried');
    assert.equal(await listed(t, 'Personal'), 120);
  });
});

test('the list cannot be refreshed after an import or a tidy-up that went through: both are reported as done', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    const rows = Array.from({ length: 30 }, (_, i) => `Row ${i},https://row${i}.example,ann,pw${i}`);
    const thirty = file('thirty.csv', `name,url,username,password\n${rows.join('\n')}\n`);
    await openImport(t);
    await choose(t, thirty);
    // The sync after the uploads fails, and so does the page's own refresh after it.
    await failSyncsAfterFirst(t, 'POST', 'items', 2, () => page.getByRole('button', { name: 'Import 30 items' }).click());
    await page.getByText('Imported 30 items into Personal.').waitFor();
    assert.match(await detailText(page), /\nTessary couldn't refresh the list just now, so they may not show in it yet\.\n/);
    assert.equal(await page.locator('#detail [role=alert]').count(), 0);
    await t.shot('import-uploads-not-refreshed');

    await page.getByRole('button', { name: 'Import another file' }).click();
    await choose(t, thirty);
    await page.getByRole('button', { name: 'Import 30 items' }).click();
    await page.getByText('Imported 0 items into Personal.').waitFor();
    assert.match(await detailText(page), /30 were already there\./);
    assert.doesNotMatch(await detailText(page), /couldn't refresh/);
    assert.equal(await listed(t, 'Personal'), 30);
  });

  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    const rows = Array.from({ length: 8 }, (_, i) => ({
      type: 1, name: `Row ${i}`, login: { password: `pw${i}`, uris: [{ uri: `https://row${i}.example` }] },
      fields: [{ name: 'E-mail', value: `r${i}@mail.example`, type: 0 }],
    }));
    await openImport(t);
    await choose(t, file('eight.json', JSON.stringify({ items: rows }), 'application/json'));
    await page.getByRole('button', { name: 'Import 8 items' }).click();
    await page.getByText('Imported 8 items into Personal.').waitFor();
    await page.getByText('Advanced').click();
    await failSyncsAfterFirst(t, 'PUT', /^items\//, 2, () => page.getByRole('button', { name: 'Update 8 logins' }).click());
    const outcome = page.locator('.advanced [role=status]');
    await outcome.waitFor();
    assert.equal(await outcome.textContent(),
      "Updated 8 logins. Tessary couldn't refresh the list just now, so the changes may not show in it yet.");
    assert.equal(await page.locator('.advanced [role=alert]').count(), 0);
    await page.locator('.advanced [role=status]').scrollIntoViewIfNeeded();
    await t.shot('import-uploads-tidy-not-refreshed');

    // Run again from the list as it was: this device's own updates are not blamed on another.
    await page.getByRole('button', { name: 'Update 8 logins' }).click();
    await page.locator('.advanced [role=status]', { hasText: /^Updated 0 logins\.$/ }).waitFor();
    assert.equal(await page.locator('.advanced .toolbar').count(), 0);
  });
});
