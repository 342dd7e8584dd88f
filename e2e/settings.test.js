// Settings and Signed-in devices: the auto-lock choices, Windows Hello, website icons,
// updates, the account, signing out; the device list and signing another device out.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG, SIGNATURE, device, setup, signedIn } from './harness.js';

const run = setup();

const screen = (t, name) => t.shot(name);
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const detailText = (page) => page.locator('#detail').innerText();
const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).waitFor();

async function openPage(t, label, heading) {
  await t.page.locator('#side .nav', { hasText: label }).click();
  await t.page.locator('#detail h1', { hasText: heading }).waitFor();
}

test('auto-lock: each choice stores its minutes, one key per request; a refusal puts the choice back', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openPage(t, 'Settings', 'Settings');
    const choice = page.getByRole('combobox', { name: 'Lock Tessary' });
    // A new account locks after 30 minutes.
    assert.equal((await t.rpc({ type: 'settings' })).autoLockMinutes, 30);
    assert.equal(await choice.inputValue(), '30');
    const table = [
      ['After 1 minute', 1], ['After 5 minutes', 5], ['After 15 minutes', 15], ['After 30 minutes', 30],
      ['After 1 hour', 60], ['After 4 hours', 240], ['Only when you quit Tessary', 0],
    ];
    assert.deepEqual(await choice.locator('option').allTextContents(), table.map(([label]) => label));
    for (const [label, minutes] of table) {
      await choice.selectOption({ label });
      await page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'update-settings').length === n,
        table.findIndex(([l]) => l === label) + 1);
      await toastSeen(page, 'Saved');
      assert.equal((await t.rpc({ type: 'settings' })).autoLockMinutes, minutes, label);
    }
    assert.deepEqual((await t.sent('update-settings')).map((m) => m.changes), table.map(([, autoLockMinutes]) => ({ autoLockMinutes })));

    await page.evaluate(() => window.__messages.fake('update-settings', { error: 'offline', message: "Tessary can't reach the server." }));
    await choice.selectOption({ label: 'After 1 hour' });
    await toastSeen(page, "Tessary can't reach the server.");
    assert.equal(await choice.inputValue(), '0');
    assert.match(await detailText(page), /When you haven't used it for this long\. It always locks when you quit Tessary\./);
    assert.match(await detailText(page), /Tessary fills logins in Chrome and Elvane Browser through the Tessary extension, which you sign in to separately\./);
    assert.doesNotMatch(await detailText(page), /Unlock with/);
    assert.doesNotMatch(await detailText(page), /Organization/i);
    assert.match(await detailText(page), new RegExp(`Signed in as\\s+ann@example\\.com[\\s\\S]*Server\\s+${t.server.replace(/\./g, '\\.')}`, 'i'));
    await screen(t, 'settings');
  });
});

test('Windows Hello: on, canceled, failed and off, each followed by a fresh status', async () => {
  await run({ answers: { hello_available: true, hello_sign: SIGNATURE } }, async (t) => {
    const { page } = t;
    await signedIn(t, { organization: { name: HOSTILE, can_share: true } });
    await openPage(t, 'Settings', 'Settings');
    const hello = page.getByRole('checkbox', { name: 'Unlock with Windows Hello' });
    assert.equal(await hello.isChecked(), false);
    assert.match(await detailText(page), /Your face, fingerprint or PIN unlocks Tessary on this computer\./);
    const statuses = async () => (await t.sent('status')).length;

    const cases = [
      // [answer of hello_sign, the switch clicked to, toast or null, the switch after]
      [SIGNATURE, 'hello-on', 'Windows Hello unlocks Tessary', true],
      [null, 'hello-off', 'Windows Hello turned off', false],
      [{ reject: 'canceled' }, 'hello-on', null, false],
      [{ reject: 'The security device is not ready.' }, 'hello-on', 'The security device is not ready.', false],
      // Here the vault is open: the lock screen's advice gives way to what to do in Settings.
      [{ reject: "Windows Hello can't ask for your password: no authentication agent is running. Unlock with your Elvane password." }, 'hello-on',
        "Windows Hello can't ask for your password: no authentication agent is running. Start your desktop's authentication agent, then turn this on again.", false],
    ];
    for (const [answer, type, said, after] of cases) {
      if (answer) await t.answer('hello_sign', answer);
      const before = await statuses();
      const sent = (await t.sent(type)).length;
      await page.evaluate(() => document.querySelector('.toast')?.remove());
      await hello.click();
      await page.waitForFunction((n) => window.__messages.log.filter((m) => m.type === 'status').length === n, before + 1);
      await page.waitForFunction(() => !document.querySelector('[type=checkbox][aria-label="Unlock with Windows Hello"]').disabled);
      assert.equal((await t.sent(type)).length, sent + 1, type);
      assert.equal(await hello.isChecked(), after, type);
      assert.deepEqual(await page.locator('.toast').allTextContents(), said ? [said] : [], type);
    }
    assert.match(await detailText(page), /Organization\s+<img src=x onerror="window.__pwned=1">/i);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screen(t, 'settings-hello');
  });
});

test('an organization without a name leaves the Organization field out', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t, { organization: { name: '', can_share: true } });
    const status = await t.rpc({ type: 'status' });
    assert.deepEqual(status.organization, { name: '', can_share: true });
    for (const name of ['', '   ']) {
      await page.evaluate((reply) => window.__messages.fake('status', reply), { ...status, organization: { name, can_share: true } });
      await page.evaluate(async () => { await (await import('/src/vault/vault.js')).load(); });
      await openPage(t, 'Settings', 'Settings');
      await page.getByText('Signed in as').waitFor();
      assert.doesNotMatch(await detailText(page), /Organization/i, JSON.stringify(name));
    }
    for (const width of [1120, 820]) {
      await page.setViewportSize({ width, height: 740 });
      await page.getByRole('button', { name: 'Sign out of this computer' }).scrollIntoViewIfNeeded();
      await screen(t, `settings-no-organization-${width}`);
    }
  });
});

test('website icons: off puts the letters back at once, on asks for the icons again', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const ann = await device(t, 'ann@example.com');
    await ann.saveItem({ vault: await ann.personal(), item: { type: 'login', title: 'Example', login: { urls: ['https://example.com'] } } });
    t.vault.setIcon('example.com', PNG);
    await signedIn(t);
    await page.locator('#list .avatar.site img').waitFor();
    await openPage(t, 'Settings', 'Settings');
    const icons = page.getByRole('checkbox', { name: "Show websites' icons beside logins" });
    assert.equal(await icons.isChecked(), true);
    assert.match(await detailText(page), /like wikipedia\.org but never the full address/);

    // The list pane is empty on a page: an item square elsewhere shows the effect.
    await page.evaluate(async () => {
      const { itemAvatar } = await import('/src/ui/site-icons.js');
      const square = itemAvatar({ type: 'login', login: { urls: ['https://example.com'] } }, 'Example');
      square.id = 'probe';
      document.body.append(square);
    });
    assert.equal(await page.locator('#probe img').count(), 1);
    await icons.click();
    await toastSeen(page, 'Saved');
    assert.deepEqual((await t.sent('update-settings')).at(-1).changes, { siteIcons: false });
    assert.equal(await page.locator('#probe img').count(), 0);
    assert.equal(await page.locator('#probe').textContent(), 'E');
    assert.equal((await t.rpc({ type: 'settings' })).siteIcons, false);

    const asked = (await t.sent('site-icons')).length;
    await icons.click();
    await toastSeen(page, 'Saved');
    await page.locator('#probe img').waitFor();
    assert.equal((await t.sent('site-icons')).length, asked + 1);
  });
});

test('updates: the version and "Checking…" while held; "Tessary" alone and the refusal as a toast', async () => {
  await run({ answers: { check_for_updates: { hold: true } } }, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openPage(t, 'Settings', 'Settings');
    assert.match(await detailText(page), /Tessary 1\.0\.0-test\nTessary checks for updates on its own every few hours\. Check now to get a new version straight away\./);
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    const checking = page.getByRole('button', { name: 'Checking…' });
    await checking.waitFor();
    assert.equal(await checking.isDisabled(), true);
    await page.evaluate(() => window.__bridge.release('check_for_updates', null));
    await page.getByRole('button', { name: 'Check for Updates' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Check for Updates' }).isEnabled(), true);
    assert.equal(await page.locator('.toast').count(), 0);
  });
  // Without the native bridge the host answers no version and the "unsupported" refusal
  // (the host's own tests cover that); the page shows them so.
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await page.evaluate(() => {
      window.__messages.fake('app-version', { error: 'failed', message: 'Something went wrong. Try again.' });
      window.__messages.fake('check-for-updates', { error: 'unsupported', message: 'Updates come with the Tessary app.' });
    });
    await openPage(t, 'Settings', 'Settings');
    assert.match(await detailText(page), /\nTessary\nTessary checks/);
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await toastSeen(page, 'Updates come with the Tessary app.');
    await page.getByRole('button', { name: 'Check for Updates' }).waitFor();
  });
});

test('signing this computer out asks first, then shows the sign-in screen', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await openPage(t, 'Settings', 'Settings');
    t.nextDialogs.push(false);
    await t.asked(page.getByRole('button', { name: 'Sign out of this computer' }));
    assert.equal(t.dialogs.at(-1).message, 'Sign out of Tessary on this computer? Your vault stays safe on the server.');
    assert.equal((await t.sent('sign-out')).length, 0);
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Sign out of this computer' }));
    await page.locator('#detail h1', { hasText: 'Sign in to Tessary' }).waitFor();
    assert.equal((await t.rpc({ type: 'status' })).signedIn, false);
  });
});

test('devices: this one, never used, signing another out and a refusal; a late settings reply draws nothing', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    const never = t.vault.signInDevice('ann@example.com', HOSTILE);
    const other = t.vault.signInDevice('ann@example.com', 'Old laptop');
    await openPage(t, 'Devices', 'Signed-in devices');
    assert.match(await detailText(page), /Signing a device out stops it syncing at once\. What it already has stays encrypted on it, so change your Elvane password if one was lost\./);
    const rows = page.locator('#detail .member');
    assert.equal(await rows.count(), 3);
    assert.match(await rows.nth(0).innerText(), /^Linux PC \(this one\)\nLast used \S/);
    assert.equal(await rows.nth(0).getByRole('button').count(), 0);
    assert.equal(await rows.nth(1).innerText(), `${HOSTILE}\nNot used yet\nSign out`);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screen(t, 'devices');

    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Sign out Old laptop' }));
    await page.getByRole('button', { name: 'Sign out Old laptop' }).waitFor({ state: 'detached' });
    assert.equal(t.dialogs.at(-1).message, 'Sign Old laptop out of Tessary?');
    assert.deepEqual((await t.sent('sign-out-device')).map((m) => m.keyId), [other.keyId]);

    t.vault.failNext({ method: 'DELETE', path: /^devices\//, status: 500 });
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: `Sign out ${HOSTILE}` }));
    await toastSeen(page, 'Something went wrong on our side. Try again in a moment.');
    assert.equal(await rows.count(), 2);
    assert.ok(never.keyId);

    // Settings asked for, Devices chosen before its reply: the reply leaves Devices alone.
    await page.evaluate(() => window.__messages.hold('settings'));
    await page.locator('#side .nav', { hasText: 'Settings' }).click();
    await page.waitForFunction(() => window.__messages.held('settings') === 1);
    await page.locator('#side .nav', { hasText: 'Devices' }).click();
    await page.waitForFunction(() => window.__messages.log.filter((m) => m.type === 'devices').length === 3);
    await page.locator('#detail h1', { hasText: 'Signed-in devices' }).waitFor();
    await page.evaluate(() => window.__messages.release('settings'));
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#detail h1').textContent(), 'Signed-in devices');
    assert.equal((await t.sent('app-version')).length, 0);

    // Devices refused: an error block alone.
    await page.evaluate(() => window.__messages.fake('devices', { error: 'offline', message: "Tessary can't reach the server." }));
    await page.locator('#side .nav', { hasText: 'Import' }).click();
    await page.locator('#side .nav', { hasText: 'Devices' }).click();
    await page.locator('#detail .error', { hasText: "Tessary can't reach the server." }).waitFor();
    assert.equal(await detailText(page), "Tessary can't reach the server.");
  });
});

test('settings and devices in the dark, with an organization', async () => {
  await run({ colorScheme: 'dark', answers: { hello_available: true, hello_sign: SIGNATURE } }, async (t) => {
    await signedIn(t, { organization: { name: 'Acme', can_share: true } });
    await openPage(t, 'Settings', 'Settings');
    await screen(t, 'settings-dark');
    await openPage(t, 'Devices', 'Signed-in devices');
    await screen(t, 'devices-dark');
  });
});
