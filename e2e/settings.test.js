// Settings and Signed-in devices.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG, SIGNATURE, device, setup, signedIn } from './harness.js';
import { ACME } from './fixtures.js';

const run = setup();
const nav = (page, name) => page.locator('#side').getByRole('button', { name, exact: true });
const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).waitFor();

async function openSettings(t) {
  await nav(t.page, 'Settings').click();
  await t.page.locator('#detail h1', { hasText: 'Settings' }).waitFor();
}

test('Settings: the auto-lock choices, website icons off and on, the version, updates and the account', async () => {
  await run({ answers: { check_for_updates: { hold: true } } }, async (t) => {
    const { page } = t;
    t.vault.setIcon('example.com', PNG);
    const ann = await device(t, 'ann@example.com', { organization: ACME });
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Example', login: { urls: ['https://example.com'] } } });
    await signedIn(t);
    await page.locator('#list .avatar img').waitFor();
    await openSettings(t);
    await t.shot('settings');

    const lock = page.getByRole('combobox', { name: 'Lock Tessary' });
    assert.equal(await lock.inputValue(), '30');
    const choices = [['After 1 minute', 1], ['After 5 minutes', 5], ['After 15 minutes', 15], ['After 30 minutes', 30],
      ['After 1 hour', 60], ['After 4 hours', 240], ['Only when you quit Tessary', 0]];
    assert.deepEqual(await lock.locator('option').allTextContents(), choices.map(([label]) => label));
    for (const [label, minutes] of choices.slice(0, -1).reverse().concat([choices.at(-1)])) {
      const before = (await t.sent('update-settings')).length;
      await lock.selectOption({ label });
      await page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'update-settings').length > n, before);
      assert.deepEqual((await t.sent('update-settings')).at(-1).changes, { autoLockMinutes: minutes });
    }
    await toastSeen(page, 'Saved');
    assert.equal((await t.rpc({ type: 'settings' })).autoLockMinutes, 0);
    await page.evaluate(() => window.__messages.fake('update-settings', { error: 'failed', message: 'Something went wrong. Try again.' }));
    await lock.selectOption({ label: 'After 1 hour' });
    await toastSeen(page, 'Something went wrong. Try again.');
    assert.equal(await lock.inputValue(), '0');
    await page.evaluate(() => window.__messages.fake('update-settings', null));

    // Icons off: letters at once; on: asked for again.
    const icons = page.getByRole('checkbox', { name: "Show websites' icons beside logins" });
    assert.equal(await icons.isChecked(), true);
    await icons.uncheck();
    await toastSeen(page, 'Saved');
    assert.deepEqual((await t.sent('update-settings')).at(-1).changes, { siteIcons: false });
    await nav(page, 'All items').click();
    assert.equal(await page.locator('#list .avatar img').count(), 0);
    assert.equal(await page.locator('#list .avatar').textContent(), 'E');
    await openSettings(t);
    const asked = (await t.sent('site-icons')).length;
    await icons.check();
    await toastSeen(page, 'Saved');
    await page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'site-icons').length > n, asked);
    await nav(page, 'All items').click();
    await page.locator('#list .avatar img').waitFor();
    await openSettings(t);

    assert.match(await page.locator('#detail').innerText(), /Tessary 1\.0\.0-test/);
    assert.match(await page.locator('#detail').innerText(), /SIGNED IN AS\s+ann@example\.com[\s\S]*ORGANIZATION\s+Acme[\s\S]*SERVER\s+http:\/\/127\.0\.0\.1:\d+/);

    const check = page.getByRole('button', { name: /Check for Updates|Checking…/ });
    await check.click();
    await page.getByRole('button', { name: 'Checking…' }).waitFor();
    assert.equal(await check.isDisabled(), true);
    await page.evaluate(() => window.__bridge.release('check_for_updates'));
    await page.getByRole('button', { name: 'Check for Updates' }).waitFor();
    assert.equal(await check.isEnabled(), true);
  });
});

test('Settings: Windows Hello on, canceled, failed and off', async () => {
  await run({ answers: { hello_available: true, hello_sign: SIGNATURE }, colorScheme: 'dark' }, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openSettings(t);
    const hello = page.getByRole('checkbox', { name: 'Unlock with Windows Hello' });
    assert.equal(await hello.isChecked(), false);
    await t.shot('settings-dark');
    await hello.check();
    await toastSeen(page, 'Windows Hello unlocks Tessary');
    assert.equal(await hello.isChecked(), true);
    await hello.uncheck();
    await toastSeen(page, 'Windows Hello turned off');

    await page.locator('.toast').waitFor({ state: 'detached' });
    await t.answer('hello_sign', { reject: 'canceled' });
    const statuses = (await t.sent('status')).length;
    await hello.click();
    await page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'status').length > n, statuses);
    await page.waitForFunction(() => !document.querySelector('input[aria-label="Unlock with Windows Hello"]').disabled);
    assert.equal(await hello.isChecked(), false);
    assert.equal(await page.locator('.toast').count(), 0);

    await t.answer('hello_sign', { reject: 'The security device is not ready.' });
    await hello.click();
    await toastSeen(page, 'The security device is not ready.');
    await page.waitForFunction(() => !document.querySelector('input[aria-label="Unlock with Windows Hello"]').disabled);
    assert.equal(await hello.isChecked(), false);
  });
});

test('Settings without the native bridge: no Windows Hello, no version, updates refused; signing out', async () => {
  await run({ bridge: false }, async (t) => {
    const { page } = t;
    t.vault.addUser({ email: 'ann@example.com', password: 'correct horse battery staple' });
    await t.goto();
    await page.getByRole('button', { name: 'Sign in with Elvane' }).waitFor();
    await t.rpc({ type: 'set-server', server: t.server });
    await page.evaluate(() => window.__messages.fake('status', {
      signedIn: true, locked: false, needsPrevious: false, email: 'ann@example.com', organization: null, server: 'http://127.0.0.1', platform: 'desktop', hello: { available: false, on: false },
    }));
    await page.evaluate(() => window.__messages.fake('entries', { entries: [] }));
    await page.evaluate(() => window.__messages.fake('vaults', { vaults: [], me: null }));
    await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
    await openSettings(t);
    assert.equal(await page.getByRole('checkbox', { name: /Windows Hello/ }).count(), 0);
    assert.equal(await page.locator('#detail .switch', { hasText: 'Tessary checks for updates' }).locator('div div').first().textContent(), 'Tessary');
    assert.doesNotMatch(await page.locator('#detail').innerText(), /ORGANIZATION/);
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await toastSeen(page, 'Updates come with the Tessary app.');

    for (const type of ['status', 'entries', 'vaults']) await page.evaluate((m) => window.__messages.fake(m, null), type);
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Sign out of this computer' }));
    await page.locator('#detail h1', { hasText: 'Sign in to Tessary' }).waitFor();
    assert.deepEqual(t.dialogs.map((d) => d.message), ['Sign out of Tessary on this computer? Your vault stays safe on the server.']);
    assert.equal((await t.sent('sign-out')).length, 1);
  });
});

test('Devices: this one, another signed out, a refusal; a late Settings reply draws nothing', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const other = await device(t, 'ann@example.com');
    await other.sync();
    await signedIn(t);
    await nav(page, 'Devices').click();
    await page.locator('#detail h1', { hasText: 'Signed-in devices' }).waitFor();
    const rows = () => page.locator('#detail .member').evaluateAll((list) => list.map((r) => [
      r.querySelector('.text div').textContent, /^Last used \S|^Not used yet$/.test(r.querySelector('.muted').textContent), Boolean(r.querySelector('button'))]));
    assert.deepEqual(await rows(), [['Seed PC', true, true], ['Windows PC (this one)', true, false]]);
    await t.shot('devices');

    await page.evaluate(() => window.__messages.fake('sign-out-device', { error: 'offline', message: "Tessary can't reach its server." }));
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Sign out Seed PC' }));
    await toastSeen(page, "Tessary can't reach its server.");
    await page.evaluate(() => window.__messages.fake('sign-out-device', null));
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Sign out Seed PC' }));
    await page.waitForFunction(() => document.querySelectorAll('#detail .member').length === 1);
    assert.deepEqual(t.dialogs.map((d) => d.message), Array(2).fill('Sign Seed PC out of Tessary?'));
    const keyId = (await t.sent('sign-out-device')).at(-1).keyId;
    assert.match(keyId, /^dev-/);

    await page.evaluate(() => window.__messages.fake('devices', { devices: [{ key_id: 'k', name: '<b>Old laptop</b>', current: false, last_seen_at: null }] }));
    await nav(page, 'Settings').click();
    await nav(page, 'Devices').click();
    await page.getByText('Not used yet').waitFor();
    assert.equal(await page.locator('#detail .member .text div').first().textContent(), '<b>Old laptop</b>');
    await page.evaluate(() => window.__messages.fake('devices', { error: 'offline', message: "Tessary can't reach its server." }));
    await nav(page, 'Settings').click();
    await nav(page, 'Devices').click();
    await page.locator('#detail .error').waitFor();
    assert.equal(await page.locator('#detail').innerText(), "Tessary can't reach its server.");
    await page.evaluate(() => window.__messages.fake('devices', null));

    // Settings' reply arrives after Devices was chosen: Devices stays.
    await page.evaluate(() => window.__messages.hold('settings'));
    await nav(page, 'Settings').click();
    await page.waitForFunction(() => window.__messages.held('settings') === 1);
    await nav(page, 'Devices').click();
    await page.locator('#detail h1', { hasText: 'Signed-in devices' }).waitFor();
    await page.evaluate(() => window.__messages.release('settings'));
    await page.waitForTimeout(150);
    assert.equal(await page.locator('#detail h1').textContent(), 'Signed-in devices');
  });
});
