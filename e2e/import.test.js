// The Import page: choosing a file, the review, the import with its duplicates and failures,
// and the Advanced section that moves a custom field into the login detail it really is.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { ROOT, device, setup, signedIn } from './harness.js';

const run = setup();

const screen = (t, name) => t.shot(name);
const FIXTURES = new URL('test/fixtures/import/', ROOT);
const fixture = (name) => fileURLToPath(new URL(name, FIXTURES));
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const ORG = { name: 'Acme', can_share: true };

const detailText = (page) => page.locator('#detail').innerText();
const csv = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });

async function openImport(t) {
  await t.page.locator('#side .nav', { hasText: 'Import' }).click();
  await t.page.locator('#detail h1', { hasText: 'Import passwords' }).waitFor();
}

async function choose(t, file) {
  await t.page.getByLabel('Exported file').setInputFiles(file);
}

const importButton = (page) => page.locator('#detail .toolbar .btn.primary');

test('choose, review, done: texts, duplicates on the second import, Show them and both "another file" buttons', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ORG });
    await ann.createSharedVault('Team');
    await signedIn(t);
    await openImport(t);
    assert.match(await detailText(page), /Export your passwords from the browser or password manager you used before, then choose the file here\. Tessary reads it on this device and encrypts each item before it leaves\./);
    assert.match(await detailText(page), /From Chrome, Edge, Brave, Safari, Apple Passwords, Firefox, Bitwarden \(CSV or unencrypted JSON\), 1Password \(CSV\), LastPass, Dashlane, Proton Pass, NordPass, KeePass, or any CSV file with a header row\./);
    assert.equal(await page.getByLabel('Exported file').getAttribute('accept'), '.csv,.json,.txt,text/csv,application/json');
    await screen(t, 'import-choose');
    // Nothing under the pointer is the file box, whose tooltip (the file's name) the web view
    // would leave over the next step; its button and the keyboard still open the chooser.
    const chooser = page.locator('#detail label.chooser');
    assert.equal(await chooser.innerText(), 'Choose file…');
    const box = await chooser.boundingBox();
    const hit = await page.evaluate(({ x, y, width, height }) => [[0.1, 0.5], [0.5, 0.5], [0.9, 0.5], [0.5, 0.1], [0.5, 0.9]]
      .map(([fx, fy]) => document.elementFromPoint(x + fx * width, y + fy * height))
      .map((element) => [element.tagName, element.closest('[title]')?.title ?? null]), box);
    assert.deepEqual(hit, Array(5).fill(['LABEL', null]));
    const [byPointer] = await Promise.all([page.waitForEvent('filechooser'), chooser.click()]);
    await byPointer.setFiles([]);
    await page.getByLabel('Exported file').focus();
    const [byKeyboard] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Space')]);
    await screen(t, 'import-choose-focused');
    await byKeyboard.setFiles(fixture('chrome.csv'));
    await page.getByText('Found 4 logins from Chrome, Edge or Brave.').waitFor();
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await page.getByLabel('Exported file').waitFor();

    await choose(t, fixture('chrome.csv'));
    await page.getByText('Found 4 logins from Chrome, Edge or Brave.').waitFor();
    assert.deepEqual(await page.locator('#detail .panel').first().locator('p').allTextContents(), ['Found 4 logins from Chrome, Edge or Brave.']);
    assert.match(await detailText(page), /Add them to\nItems already in that vault aren't added twice\./);
    const into = page.getByRole('combobox', { name: 'Vault' });
    assert.deepEqual(await into.locator('option').allTextContents(), ['Personal', 'Team']);
    assert.equal(await into.inputValue(), await ann.personal());
    await screen(t, 'import-review');
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await page.getByLabel('Exported file').waitFor();
    assert.equal(await page.getByLabel('Exported file').inputValue(), '');

    await choose(t, fixture('chrome.csv'));
    await page.evaluate(() => window.__messages.hold('import-items'));
    await page.getByRole('button', { name: 'Import 4 items' }).click();
    await page.getByRole('button', { name: 'Importing…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Importing…' }).isDisabled(), true);
    await page.evaluate(() => window.__messages.release('import-items'));
    await page.getByText('Imported 4 items into Personal.').waitFor();
    assert.doesNotMatch(await detailText(page), /already there/);
    assert.match(await detailText(page), /Delete the exported file now: it isn't encrypted, and anyone who opens it can read your passwords\./);
    await screen(t, 'import-done');

    await page.getByRole('button', { name: 'Import another file' }).click();
    assert.equal(await page.getByLabel('Exported file').inputValue(), '');
    assert.equal(await page.locator('#detail .error').count(), 0);
    await choose(t, fixture('chrome.csv'));
    await page.getByRole('button', { name: 'Import 4 items' }).click();
    await page.getByText('Imported 0 items into Personal.').waitFor();
    assert.match(await detailText(page), /4 were already there\./);
    // Both imports sent the whole file: the vault service leaves out what is already there.
    assert.deepEqual((await t.sent('import-items')).map((m) => m.items.length), [4, 4]);
    await page.getByRole('button', { name: 'Show them' }).click();
    await page.locator('#side .nav.active', { hasText: 'Personal' }).waitFor();
    assert.equal(await page.locator('#list .item-row').count(), 4);

    // One skipped row; then every row skipped.
    await openImport(t);
    await choose(t, fixture('nordpass.csv'));
    await page.getByText('Found 1 login, 1 secure note and 1 card from NordPass.').waitFor();
    assert.match(await detailText(page), /1 row had nothing Tessary can keep, and will be left out\./);
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await choose(t, csv('empty.csv', 'name,url,username,password\nx,,,\ny,,,\n'));
    await page.getByText('Found nothing from Chrome, Edge or Brave.').waitFor();
    assert.match(await detailText(page), /2 rows had nothing Tessary can keep, and will be left out\./);
    assert.equal(await importButton(page).textContent(), 'Import 0 items');
    assert.equal(await importButton(page).isDisabled(), true);
  });
});

test('a refused file, and a second upload group that fails, then the same file again', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openImport(t);
    await choose(t, fixture('bitwarden-encrypted.json'));
    await page.locator('#detail [role=alert]').waitFor();
    assert.equal(await page.locator('#detail [role=alert]').textContent(),
      'That Bitwarden export is encrypted. Export your vault again as .json, not the encrypted kind, then import that.');
    await screen(t, 'import-choose-error');
    await choose(t, csv('blank.csv', '  \n'));
    await page.locator('#detail [role=alert]', { hasText: 'That file is empty.' }).waitFor();
    assert.equal((await t.sent('import-items')).length, 0);

    const rows = Array.from({ length: 8 }, (_, i) => `Site ${i},https://site${i}.example,user${i},pass${i}`);
    const eight = csv('eight.csv', `name,url,username,password\n${rows.join('\n')}\n`);
    await choose(t, eight);
    t.vault.failNext({ method: 'POST', path: 'items', nth: 7, status: 500 });
    await page.getByRole('button', { name: 'Import 8 items' }).click();
    const alert = page.locator('#detail [role=alert]');
    await alert.waitFor();
    const [, done] = /^Imported (\d) of 8 before this went wrong: /.exec(await alert.textContent());
    assert.match(await detailText(page), /Found 8 logins from Chrome, Edge or Brave\./);
    assert.equal(await importButton(page).isEnabled(), true);
    await screen(t, 'import-review-error');

    await page.getByRole('button', { name: 'Import 8 items' }).click();
    const rest = 8 - Number(done);
    await page.getByText(`Imported ${rest} ${rest === 1 ? 'item' : 'items'} into Personal.`).waitFor();
    assert.match(await detailText(page), new RegExp(`${done} were already there\\.`));
  });
});

test('files in other encodings: Windows-1252 and UTF-16 keep every character; a broken UTF-16 file is refused', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openImport(t);
    const text = 'name,url,username,password\nOld forum,https://forum.example.de,jürgen,pässwörd€1\n';
    const cp1252 = Buffer.from([...text].map((c) => (c === '€' ? 0x80 : c.charCodeAt(0))));
    const utf16 = Buffer.from(`\uFEFF${text}`, 'utf16le');
    await choose(t, { name: 'forum-1252.csv', mimeType: 'text/csv', buffer: cp1252 });
    await page.getByRole('button', { name: 'Import 1 item' }).click();
    await page.getByText('Imported 1 item into Personal.').waitFor();
    const [entry] = (await t.rpc({ type: 'entries' })).entries;
    assert.deepEqual([entry.item.login.username, entry.item.login.password], ['jürgen', 'pässwörd€1']);
    await page.getByRole('button', { name: 'Show them' }).click();
    await page.locator('#list .item-row', { hasText: 'jürgen' }).waitFor();
    await screen(t, 'import-windows-1252');

    // The same in UTF-16 is the same login: already there.
    await openImport(t);
    await choose(t, { name: 'forum-utf16.csv', mimeType: 'text/csv', buffer: utf16 });
    await page.getByRole('button', { name: 'Import 1 item' }).click();
    await page.getByText('1 was already there.').waitFor();
    await page.getByRole('button', { name: 'Import another file' }).click();
    await choose(t, { name: 'broken.csv', mimeType: 'text/csv', buffer: utf16.subarray(0, utf16.length - 1) });
    await page.locator('#detail [role=alert]', { hasText: "Tessary couldn't read that file, so nothing was imported." }).waitFor();
  });
});

test('Advanced: one vault, no fields, nothing to update; the preview and outcome wordings', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    const personal = await ann.personal();
    const login = (title, username, fields, urls = []) => ann.saveItem({
      vault: personal, item: { type: 'login', title, login: { username, urls }, fields },
    });
    await signedIn(t);
    await openImport(t);
    await page.getByText('Advanced').click();
    assert.equal(await page.getByRole('combobox', { name: 'Vault' }).locator('option').allTextContents().then((o) => o.join()), 'Personal');
    assert.match(await detailText(page), /No logins here have extra fields\./);
    assert.doesNotMatch(await detailText(page), /null|undefined/);
    assert.equal(await page.locator('.advanced .toolbar').count(), 0);
    await screen(t, 'import-advanced-empty');

    // Three logins, each with an Email field: one without a username, one the same, one another.
    await login('A', '', [{ name: 'Email', value: 'a@example.com' }]);
    await login('B', 'b@example.com', [{ name: 'E-mail', value: 'B@example.com' }]);
    await login('C', 'c', [{ name: 'email', value: 'other@example.com' }, { name: 'Pin', value: '1234' }]);
    await page.evaluate(async () => (await import('/src/vault/vault.js')).refresh());
    await openImport(t);
    await page.getByText('Advanced').click();
    const field = page.getByRole('combobox', { name: 'Field' });
    assert.deepEqual(await field.locator('option').allTextContents(), ['Email (3)', 'Pin (1)']);
    assert.equal(await page.getByRole('combobox', { name: 'What it is' }).inputValue(), 'username');
    assert.deepEqual(await page.getByRole('combobox', { name: 'What it is' }).locator('option').allTextContents(),
      ['Username', 'Password', 'Website', 'Verification code']);
    const preview = async () => (await page.locator('.advanced .preview p').allTextContents()).join('\n');
    const run1 = page.locator('.advanced .toolbar .btn');
    const cases = [
      // [field, target, remove, preview, run button]
      ['Email', 'username', true,
        '1 login without a username will take it from Email.\n1 login already has the same username, so its Email field goes.\n1 login is left as it is: it has a different username.',
        'Update 2 logins'],
      ['Email', 'username', false,
        '1 login without a username will take it from Email.\n1 login already has the same username.\n1 login is left as it is: it has a different username.',
        'Update 1 login'],
      ['Email', 'website', false,
        '3 logins without a website will take it from Email.', 'Update 3 logins'],
      ['Pin', 'totp', true,
        "1 login is left as it is: it has a different verification code, or its Pin field doesn't hold one.", 'Nothing to update'],
      ['Email', 'totp', true,
        "3 logins are left as they are: they have a different verification code, or their Email field doesn't hold one.", 'Nothing to update'],
    ];
    for (const [name, target, remove, text, button] of cases) {
      await field.selectOption(name);
      await page.getByRole('combobox', { name: 'What it is' }).selectOption(target);
      const toggle = page.getByRole('checkbox', { name: "Remove the field once it's moved" });
      if ((await toggle.isChecked()) !== remove) await toggle.click();
      assert.equal(await preview(), text, `${name} ${target}`);
      assert.equal(await run1.textContent(), button);
      assert.equal(await run1.isDisabled(), button === 'Nothing to update');
    }
    await page.locator('.advanced .toolbar').scrollIntoViewIfNeeded();
    await screen(t, 'import-advanced');

    // The run: the outcome notice, the block still open, the logins changed.
    await field.selectOption('Email');
    await page.getByRole('combobox', { name: 'What it is' }).selectOption('username');
    assert.equal(await page.getByRole('checkbox', { name: "Remove the field once it's moved" }).isChecked(), true);
    await run1.click();
    await page.locator('.advanced [role=status]').waitFor();
    assert.equal(await page.locator('.advanced [role=status]').textContent(), 'Updated 2 logins.');
    assert.deepEqual((await t.sent('reconcile-fields')).map((m) => [m.vaults, m.options]),
      [[[personal], { field: 'Email', target: 'username', remove: true }]]);
    assert.doesNotMatch(await detailText(page), /null|undefined/);
    assert.equal(await page.locator('details.advanced').getAttribute('open'), '');
    assert.deepEqual(await page.getByRole('combobox', { name: 'Field' }).locator('option').allTextContents(), ['email (1)', 'Pin (1)']);
    // The name chosen before is gone (only C's spelling is left): the first name is chosen.
    assert.equal(await preview(), '1 login is left as it is: it has a different username.');

    // The changed-elsewhere forms, from scripted replies.
    const outcomes = [
      [{ updated: 1, changedElsewhere: 0 }, 'Updated 1 login.'],
      [{ updated: 3, changedElsewhere: 1 }, 'Updated 3 logins. 1 was changed on another device meanwhile and left as it is; run this again to include it.'],
      [{ updated: 0, changedElsewhere: 2 }, 'Updated 0 logins. 2 were changed on another device meanwhile and left as they are; run this again to include them.'],
    ];
    await page.getByRole('combobox', { name: 'What it is' }).selectOption('website');
    for (const [reply, text] of outcomes) {
      await page.evaluate((r) => window.__messages.fake('reconcile-fields', { filled: 0, same: 0, left: 0, ...r }), reply);
      await page.locator('.advanced .toolbar .btn').click();
      await page.locator('.advanced [role=status]', { hasText: text }).waitFor();
    }
    await page.evaluate(() => window.__messages.fake('reconcile-fields', { error: 'failed', message: 'Updated 1 of 3 logins before this went wrong.' }));
    await page.locator('.advanced .toolbar .btn').click();
    await page.locator('.advanced [role=alert]', { hasText: 'Updated 1 of 3 logins before this went wrong.' }).waitFor();
    assert.equal(await page.locator('.advanced [role=status]').count(), 0);
  });
});

test('several vaults, hostile names, a late import reply and no vault to add to', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ORG });
    const shared = await ann.createSharedVault(HOSTILE);
    await ann.saveItem({ vault: shared, item: { type: 'login', title: 'S', login: { username: '' }, fields: [{ name: HOSTILE, value: 'x@example.com' }] } });
    await signedIn(t);
    await openImport(t);
    await page.getByText('Advanced').click();
    const vaults = page.getByRole('combobox', { name: 'Vault' });
    assert.deepEqual(await vaults.locator('option').allTextContents(), ['All your vaults', 'Personal', HOSTILE]);
    assert.deepEqual(await page.getByRole('combobox', { name: 'Field' }).locator('option').allTextContents(), [`${HOSTILE} (1)`]);
    await vaults.selectOption({ label: 'Personal' });
    await page.getByText('No logins here have extra fields.').waitFor();

    const bitwarden = {
      encrypted: false,
      items: [{ type: 1, name: HOSTILE, login: { username: 'u', password: 'p' }, fields: [{ name: HOSTILE, value: 'v', type: 0 }] }],
    };
    await choose(t, { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bitwarden)) });
    await page.getByText('Found 1 login from Bitwarden.').waitFor();
    await page.getByRole('combobox', { name: 'Vault' }).selectOption({ label: HOSTILE });
    await page.getByRole('button', { name: 'Import 1 item' }).click();
    await page.getByText(`Imported 1 item into ${HOSTILE}.`).waitFor();
    assert.equal(await page.locator('details.advanced select[aria-label=Vault]').inputValue(), shared);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#detail img').count(), 0);

    // An import whose reply comes after Settings was chosen leaves Settings alone.
    await page.getByRole('button', { name: 'Import another file' }).click();
    await choose(t, fixture('chrome.csv'));
    await page.evaluate(() => window.__messages.hold('import-items'));
    await page.getByRole('button', { name: 'Import 4 items' }).click();
    await page.locator('#side .nav', { hasText: 'Settings' }).click();
    await page.locator('#detail h1', { hasText: 'Settings' }).waitFor();
    const syncs = (await t.sent('sync')).length;
    await page.evaluate(() => window.__messages.release('import-items'));
    await page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'vaults').length > n, (await t.sent('vaults')).length);
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#detail h1').textContent(), 'Settings');
    assert.equal((await t.sent('sync')).length, syncs + 1);
  });

  await run({ colorScheme: 'dark' }, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openImport(t);
    await screen(t, 'import-choose-dark');
    await choose(t, fixture('bitwarden.json'));
    await page.getByText('Found 2 logins, 1 secure note, 1 card and 1 identity from Bitwarden.').waitFor();
    await screen(t, 'import-review-dark');
    await page.getByRole('button', { name: 'Import 5 items' }).click();
    await page.getByText('Imported 5 items into Personal.').waitFor();
    await page.getByText('Advanced').click();
    await screen(t, 'import-done-dark');
    // Without an open vault with edit rights there is nothing to add to: a vault one may only
    // read, or one not open on this device.
    for (const change of [{ canEdit: false }, { open: false }]) {
      await page.evaluate(async (changed) => {
        const vault = await import('/src/vault/vault.js');
        await vault.load();
        vault.state.vaults = vault.state.vaults.map((v) => ({ ...v, ...changed }));
        vault.select({ page: 'import' });
      }, change);
      await page.getByText("There's no vault you can add to.").waitFor();
      assert.deepEqual(await page.locator('#detail .wrap > *').allTextContents(), ['Import passwords', "There's no vault you can add to."]);
    }
    await screen(t, 'import-no-vault-dark');
  });
});
