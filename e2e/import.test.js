// The Import page: choosing a file, the review, the import and its outcome, and the
// Advanced section that moves an imported field into the login detail it is.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ROOT, device, setup, signedIn } from './harness.js';
import { ACME } from './fixtures.js';

const run = setup();
const fixture = (name) => ({ name, mimeType: 'text/plain', buffer: readFileSync(new URL(`test/fixtures/import/${name}`, ROOT)) });
const nav = (page, name) => page.locator('#side').getByRole('button', { name, exact: true });
const panelText = (page) => page.locator('#detail .panel').first().locator('p').allTextContents();

async function choose(t, file) {
  await t.page.getByLabel('Exported file').setInputFiles(file);
}

test('choosing, reviewing and importing a file; duplicates the second time; Show them', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.createSharedVault('Team');
    await signedIn(t);
    await nav(page, 'Import').click();
    await page.locator('#detail h1', { hasText: 'Import passwords' }).waitFor();
    assert.match(await page.locator('#detail').innerText(), /From Chrome, Edge, Brave, Safari, Apple Passwords, Firefox, Bitwarden \(CSV or unencrypted JSON\), 1Password \(CSV\), LastPass, Dashlane, Proton Pass, NordPass, KeePass, or any CSV file with a header row\./);
    assert.equal(await page.getByLabel('Exported file').getAttribute('accept'), '.csv,.json,.txt,text/csv,application/json');
    await t.shot('import-choose');

    for (const [round, done] of [[1, ['Imported 4 items into Personal.']], [2, ['Imported 0 items into Personal.', '4 were already there.']]]) {
      await choose(t, fixture('chrome.csv'));
      await page.getByRole('button', { name: 'Import 4 items' }).waitFor();
      assert.deepEqual(await panelText(page), ['Found 4 logins from Chrome, Edge or Brave.']);
      assert.match(await page.locator('#detail .switch').innerText(), /^Add them to\nItems already in that vault aren't added twice\./);
      assert.deepEqual(await page.getByRole('combobox', { name: 'Vault' }).first().locator('option').allTextContents(), ['Personal', 'Team']);
      assert.equal(await page.getByRole('combobox', { name: 'Vault' }).inputValue(), (await ann.personal()));
      if (round === 1) await t.shot('import-review');
      await page.getByRole('button', { name: 'Import 4 items' }).click();
      await page.getByRole('button', { name: 'Show them' }).waitFor();
      assert.deepEqual(await panelText(page), done);
      assert.match(await page.locator('#detail').innerText(), /Delete the exported file now: it isn't encrypted, and anyone who opens it can read your passwords\./);
      if (round === 1) {
        await t.shot('import-done');
        await page.getByRole('button', { name: 'Import another file' }).click();
        assert.equal(await page.getByLabel('Exported file').inputValue(), '');
        assert.equal(await page.locator('#detail .error').count(), 0);
      }
    }
    assert.deepEqual((await t.sent('import-items')).map((m) => m.items.length), [4, 4]);
    await page.getByRole('button', { name: 'Show them' }).click();
    assert.equal(await page.locator('#side .nav.active').getAttribute('aria-label'), 'Personal');
    assert.equal(await page.locator('#list .item-row').count(), 4);
  });
});

test('skipped rows, a file with nothing to keep, a refused file, a failed upload', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await nav(page, 'Import').click();

    await choose(t, fixture('bitwarden.json'));
    await page.getByRole('button', { name: 'Import 5 items' }).waitFor();
    assert.deepEqual(await panelText(page), ['Found 2 logins, 1 secure note, 1 card and 1 identity from Bitwarden.', '1 row had nothing Tessary can keep, and will be left out.']);
    await page.getByRole('button', { name: 'Choose another file' }).click();

    await choose(t, { name: 'empty.csv', mimeType: 'text/csv', buffer: Buffer.from('name,url,username,password,note\nonly a name,,,,\nanother,,,,\n') });
    const none = page.getByRole('button', { name: 'Import 0 items' });
    await none.waitFor();
    assert.equal(await none.isDisabled(), true);
    const [found, skipped] = await panelText(page);
    assert.equal(found, 'Found nothing from Chrome, Edge or Brave.');
    assert.equal(skipped, '2 rows had nothing Tessary can keep, and will be left out.');
    await page.getByRole('button', { name: 'Choose another file' }).click();

    await choose(t, fixture('bitwarden-encrypted.json'));
    await page.locator('#detail .error[role=alert]').waitFor();
    assert.equal(await page.locator('#detail .error').textContent(), 'That Bitwarden export is encrypted. Export your vault again as .json, not the encrypted kind, then import that.');
    await t.shot('import-refused');
    assert.equal((await t.sent('import-items')).length, 0);

    // A failing second upload group: what went up stays, and is a duplicate next time.
    const rows = Array.from({ length: 10 }, (_, i) => `site${i},https://site${i}.example,user${i},pw${i}`);
    const ten = { name: 'ten.csv', mimeType: 'text/csv', buffer: Buffer.from(`name,url,username,password\n${rows.join('\n')}\n`) };
    t.vault.failNext({ method: 'POST', path: 'items', nth: 7, status: 500 });
    await choose(t, ten);
    await page.getByRole('button', { name: 'Import 10 items' }).click();
    await page.locator('#detail .error[role=alert]').waitFor();
    const [, done] = /^Imported (\d+) of 10 before this went wrong: /.exec(await page.locator('#detail .error').textContent());
    assert.ok(Number(done) >= 6 && Number(done) < 10);
    await page.getByRole('button', { name: 'Import 10 items' }).click();
    await page.getByRole('button', { name: 'Show them' }).waitFor();
    const rest = 10 - Number(done);
    assert.deepEqual(await panelText(page), [`Imported ${rest === 1 ? '1 item' : `${rest} items`} into Personal.`, `${done} were already there.`]);
    await page.getByRole('button', { name: 'Import another file' }).click();

    await page.evaluate(() => window.__messages.fake('import-items', { error: 'offline', message: 'Imported 2 of 4 before the connection failed.' }));
    await choose(t, fixture('chrome.csv'));
    await page.getByRole('button', { name: 'Import 4 items' }).click();
    await page.locator('#detail .error[role=alert]').waitFor();
    assert.equal(await page.locator('#detail .error').textContent(), 'Imported 2 of 4 before the connection failed.');
    assert.equal(await page.getByRole('button', { name: 'Import 4 items' }).isEnabled(), true);
  });
});

test('Advanced: the field, what it is, the preview, a run and its outcome', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    const login = (title, username, email) => ({ type: 'login', title, login: { username, password: title }, fields: [{ name: 'Email', value: email }] });
    await ann.importItems(await ann.personal(), [
      login('One', '', 'one@example.com'), login('Two', '', 'two@example.com'),
      login('Three', 'three@example.com', 'three@example.com'), login('Four', 'someone', 'four@example.com'),
      { type: 'login', title: 'Five', login: { username: 'five' }, fields: [{ name: 'PIN', value: '1234' }] },
    ]);
    await signedIn(t);
    await nav(page, 'Import').click();
    await page.getByText('Advanced', { exact: true }).click();
    const vault = page.locator('#detail .advanced').getByRole('combobox', { name: 'Vault' });
    assert.deepEqual(await vault.locator('option').allTextContents(), ['Personal']);
    const field = page.getByRole('combobox', { name: 'Field' });
    assert.deepEqual(await field.locator('option').allTextContents(), ['Email (4)', 'PIN (1)']);
    assert.equal(await page.getByRole('combobox', { name: 'What it is' }).inputValue(), 'username');
    const preview = async () => (await page.locator('#detail .advanced .toolbar').locator('xpath=preceding-sibling::div[1]').locator('p').allTextContents()).join('\n');
    assert.equal(await preview(), 'Two logins without a username will take it from Email.'.replace('Two', '2')
      + '\n1 login already has the same username, so its Email field goes.\n1 login is left as it is: it has a different username.');
    const remove = page.getByRole('checkbox', { name: "Remove the field once it's moved" });
    await remove.uncheck();
    assert.match(await preview(), /^2 logins without a username will take it from Email\.\n1 login already has the same username\.\n/);
    await page.getByRole('combobox', { name: 'What it is' }).selectOption('totp');
    assert.equal(await preview(), "4 logins are left as they are: they have a different verification code, or their Email field doesn't hold one.");
    assert.equal(await page.getByRole('button', { name: 'Nothing to update' }).isDisabled(), true);
    await page.getByRole('combobox', { name: 'What it is' }).selectOption('username');
    await remove.check();
    await t.shot('import-advanced');

    await page.getByRole('button', { name: 'Update 3 logins' }).click();
    await page.locator('#detail .notice[role=status]').waitFor();
    assert.equal(await page.locator('#detail .notice').textContent(), 'Updated 3 logins.');
    assert.deepEqual((await t.sent('reconcile-fields')).map((m) => [m.vaults, m.options]),
      [[[await ann.personal()], { field: 'Email', target: 'username', remove: true }]]);
    assert.equal(await page.locator('#detail .advanced').getAttribute('open'), '');
    assert.deepEqual(await field.locator('option').allTextContents(), ['Email (1)', 'PIN (1)']);
    const nothing = page.getByRole('button', { name: 'Nothing to update' });
    assert.equal(await nothing.isDisabled(), true);

    for (const [reply, text] of [
      [{ updated: 1, changedElsewhere: 1 }, 'Updated 1 login. 1 was changed on another device meanwhile and left as it is; run this again to include it.'],
      [{ updated: 0, changedElsewhere: 2 }, 'Updated 0 logins. 2 were changed on another device meanwhile and left as they are; run this again to include them.'],
    ]) {
      await page.evaluate((r) => window.__messages.fake('reconcile-fields', r), reply);
      await field.selectOption({ label: 'PIN (1)' });
      await page.getByRole('combobox', { name: 'What it is' }).selectOption('password');
      await page.getByRole('button', { name: 'Update 1 login' }).click();
      await page.locator('#detail .notice', { hasText: text }).waitFor();
    }
    await page.evaluate(() => window.__messages.fake('reconcile-fields', { error: 'offline', message: 'Updated 1 before the connection failed.' }));
    await page.getByRole('button', { name: 'Update 1 login' }).click();
    await page.locator('#detail .advanced .error[role=alert]', { hasText: 'Updated 1 before the connection failed.' }).waitFor();
    assert.equal(await page.locator('#detail .notice').count(), 0);
  });
});

test('Advanced with no extra fields; no vault to import into', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await nav(page, 'Import').click();
    await page.getByText('Advanced', { exact: true }).click();
    await page.getByText('No logins here have extra fields.').waitFor();
    assert.equal(await page.getByRole('button', { name: /Update|Nothing to update/ }).count(), 0);

    const vaults = await t.rpc({ type: 'vaults' });
    await page.evaluate((reply) => window.__messages.fake('vaults', reply), { ...vaults, vaults: vaults.vaults.map((v) => ({ ...v, canEdit: false })) });
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    await nav(page, 'Import').click();
    assert.deepEqual(await page.locator('#detail .wrap > *').allTextContents(), ['Import passwords', "There's no vault you can add to."]);
  });
});
