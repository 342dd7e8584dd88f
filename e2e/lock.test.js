// The lock screens: signing in, the Server box, unlocking by password, the password-changed
// screen, Windows Hello, and the tray's Lock landing while a reply is still on its way.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, SIGNATURE, device, setup, signedIn } from './harness.js';

const run = setup();

const alertText = (page) => page.locator('#detail [role=alert]').allTextContents();
const heading = (page) => page.locator('#detail h1').textContent();
const focusedPlaceholder = (page) => page.evaluate(() => document.activeElement?.getAttribute('placeholder'));
// The address the page last asked the sign-in window to open, as the bridge took it.
const openedSignIn = (page) => page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'link_start').at(-1).args.url);

async function lockScreen(t, title) {
  await t.page.locator('#detail h1', { hasText: title }).waitFor();
}

async function typePassword(t, password) {
  const field = t.page.locator('#detail input[type=password]');
  await field.fill(password);
  await field.press('Enter');
}

test('sign-in screen: texts, the Server box refused and saved, sign-up and sign-in', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await t.goto();
    await lockScreen(t, 'Sign in to Tessary');
    assert.match(await page.locator('#detail').innerText(),
      /Your vault is encrypted with your Elvane password, on this device\. Sign in with your Elvane account, or create one to start\./);
    assert.deepEqual(await page.locator('#side').innerText(), 'Tessary');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Sign in with Elvane');
    await t.shot('lock-sign-in');

    await page.getByText('Server', { exact: true }).click();
    const server = page.getByRole('textbox', { name: 'Server' });
    assert.equal(await server.inputValue(), 'https://vault.tessary.app');
    await server.fill('http://vault.example');
    await server.press('Enter');
    await page.locator('#detail [role=alert]').waitFor();
    assert.match((await alertText(page))[0], /^Enter the server's address, like https:\/\/vault\.tessary\.app\.$/);
    await t.shot('lock-sign-in-error');

    // The box that failed is open again, its field focused.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Server');
    await page.getByRole('textbox', { name: 'Server' }).fill(t.server);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.toast', { hasText: 'Server saved' }).waitFor();
    assert.deepEqual((await t.sent('set-server')).map((m) => m.server), ['http://vault.example', t.server]);
    assert.equal((await t.rpc({ type: 'status' })).server, t.server);

    await page.getByRole('button', { name: 'Create an Elvane account' }).click();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'link_start'));
    assert.equal((await t.sent('sign-up')).length, 1);
    const signUp = await openedSignIn(page);
    assert.equal(new URL(signUp).searchParams.get('prompt'), 'signup');
    assert.ok(signUp.startsWith(`${t.server}/account/link/?`));

    t.vault.addUser({ email: 'ann@example.com', password: PASSWORD });
    t.signInAs = { email: 'ann@example.com', password: PASSWORD };
    await page.getByRole('button', { name: 'Sign in with Elvane' }).click();
    await page.locator('#side .nav', { hasText: 'All items' }).waitFor();
    assert.equal((await t.sent('sign-in')).length, 1);
  });
});

test('locked screen: a wrong password, an empty one, the right one; the Lock button and the tray lock', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await page.getByRole('button', { name: 'Lock' }).click();
    await lockScreen(t, 'Tessary is locked');
    assert.match(await page.locator('#detail').innerText(), /ann@example\.com/);
    assert.equal(await page.getByRole('button', { name: /Windows Hello/ }).count(), 0);
    assert.match(await page.getByRole('button', { name: 'Unlock with Elvane' }).getAttribute('class'), /primary/);
    assert.equal(await focusedPlaceholder(page), 'Elvane password');
    await t.shot('lock-locked');

    await typePassword(t, '');
    assert.equal((await t.sent('unlock-password')).length, 0);
    await typePassword(t, 'not the password');
    await page.locator('#detail [role=alert]').waitFor();
    assert.deepEqual(await alertText(page), ["That isn't your Elvane password. If you changed it recently, use Unlock with Elvane."]);
    assert.equal(await focusedPlaceholder(page), 'Elvane password');
    await t.shot('lock-wrong-password');

    await typePassword(t, PASSWORD);
    await page.locator('#side .nav', { hasText: 'All items' }).waitFor();

    await page.evaluate(() => window.__bridge.emit('lock'));
    await lockScreen(t, 'Tessary is locked');
    assert.equal(await page.locator('#list').innerHTML(), '');

    // Locked while Settings was open: the unlock comes back to Settings, not to an empty
    // detail pane beside a marked Settings.
    await typePassword(t, PASSWORD);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('#detail h1', { hasText: 'Settings' }).waitFor();
    await page.evaluate(() => window.__bridge.emit('lock'));
    await lockScreen(t, 'Tessary is locked');
    await typePassword(t, PASSWORD);
    await page.locator('#detail h1', { hasText: 'Settings' }).waitFor();
    assert.match(await page.locator('#side .nav.active').innerText(), /Settings/);
    await t.shot('lock-unlocked-back-to-settings');
  });
});

test('password changed, Start over and its confirmation; needs-elvane opens the sign-in window', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await signedIn(t);
    await page.getByRole('button', { name: 'Lock' }).click();
    await lockScreen(t, 'Tessary is locked');

    await page.evaluate(() => window.__messages.fake('unlock-password', { error: 'needs-previous', message: 'Enter your previous password.' }));
    await typePassword(t, 'new password');
    await lockScreen(t, 'Your Elvane password changed');
    assert.deepEqual(await alertText(page), []);
    assert.equal(await focusedPlaceholder(page), 'Previous Elvane password');
    assert.match(await page.locator('#detail').innerText(), /forgot it\?[\s\S]*Starting over keeps your shared vaults/);
    await t.shot('lock-needs-previous');

    await page.evaluate(() => window.__messages.fake('previous-password', { error: 'wrong-password', message: "That isn't your previous Elvane password." }));
    await typePassword(t, 'old password');
    await page.locator('#detail [role=alert]').waitFor();
    assert.deepEqual(await alertText(page), ["That isn't your previous Elvane password."]);
    assert.deepEqual((await t.sent('previous-password')).map((m) => m.password), ['old password']);

    t.nextDialogs.push(false);
    await page.getByRole('button', { name: 'Start over' }).click();
    assert.deepEqual(t.dialogs, [{ type: 'confirm', message: 'Start over? Items in your personal vault will be lost for good.' }]);
    assert.equal((await t.sent('start-over')).length, 0);
    await page.evaluate(() => window.__messages.fake('start-over', {}));
    t.nextDialogs.push(true);
    await page.getByRole('button', { name: 'Start over' }).click();
    await lockScreen(t, 'Tessary is locked');
    assert.equal((await t.sent('start-over')).length, 1);

    await page.evaluate(() => window.__messages.fake('unlock-password', {
      error: 'needs-elvane', message: 'Unlock with Elvane the first time. After that, your Elvane password unlocks Tessary here too.',
    }));
    await typePassword(t, PASSWORD);
    await page.waitForFunction(() => window.__messages.log.some((m) => m.type === 'unlock-elvane'));
    assert.deepEqual(await alertText(page), ['Unlock with Elvane the first time. After that, your Elvane password unlocks Tessary here too.']);
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'link_start'));
    assert.equal(new URL(await openedSignIn(page)).searchParams.get('intent'), 'unlock');
  });
});

test('Windows Hello: asks by itself once per open, waits after a later lock, silent on cancel, says other refusals', async () => {
  await run({ answers: { hello_available: true, hello_sign: SIGNATURE } }, async (t) => {
    const { page } = t;
    const prompts = async () => (await t.calls('hello_sign')).filter((c) => c.args.create === false).length;
    await signedIn(t);
    assert.deepEqual(await t.rpc({ type: 'hello-on' }), { available: true, on: true });

    // A later lock waits for a click.
    await page.evaluate(() => window.__bridge.emit('lock'));
    await lockScreen(t, 'Tessary is locked');
    const hello = page.getByRole('button', { name: 'Unlock with Windows Hello' });
    assert.match(await hello.getAttribute('class'), /primary/);
    assert.doesNotMatch(await page.getByRole('button', { name: 'Unlock with Elvane' }).getAttribute('class'), /primary/);
    await page.waitForTimeout(100);
    assert.equal(await prompts(), 0);
    await t.shot('lock-hello');

    // A new open asks by itself.
    await page.reload();
    await page.locator('#side .nav', { hasText: 'All items' }).waitFor();
    assert.equal(await prompts(), 1);

    // Canceled: the screen again, no error, no second prompt.
    await t.answer('hello_sign', { reject: 'canceled' });
    await page.reload();
    await lockScreen(t, 'Tessary is locked');
    await page.waitForFunction(() => window.__messages.log.some((m) => m.type === 'hello-unlock'));
    await page.waitForTimeout(150);
    assert.equal(await prompts(), 1);
    assert.deepEqual(await alertText(page), []);
    assert.equal(await hello.isEnabled(), true);

    // Waiting, then another refusal: its text, with a fresh status.
    await t.answer('hello_sign', { hold: true });
    await hello.click();
    const waiting = page.getByRole('button', { name: 'Waiting for Windows Hello…' });
    await waiting.waitFor();
    assert.equal(await waiting.isDisabled(), true);
    await t.shot('lock-hello-waiting');
    const before = (await t.sent('status')).length;
    await page.evaluate(() => window.__bridge.release('hello_sign', { reject: 'The security device is not ready.' }));
    await page.locator('#detail [role=alert]').waitFor();
    assert.deepEqual(await alertText(page), ['The security device is not ready.']);
    assert.equal((await t.sent('status')).length, before + 1);
    await t.shot('lock-hello-error');

    // Unavailable: no Windows Hello button, Unlock with Elvane is the main one.
    await t.answer('hello_available', false);
    await page.reload();
    await lockScreen(t, 'Tessary is locked');
    assert.equal(await page.getByRole('button', { name: /Windows Hello/ }).count(), 0);
    assert.match(await page.getByRole('button', { name: 'Unlock with Elvane' }).getAttribute('class'), /primary/);
    assert.equal(await prompts(), 0);
  });
});

test('the tray locks while a reply is on its way: the lock screen stays and no item is left', async () => {
  await run({}, async (t) => {
    const { page } = t;
    const seed = await device(t, 'ann@example.com');
    await seed.saveItem({ vault: await seed.personal(), item: { type: 'login', title: 'Bank of Secrets', login: { username: 'ann', password: 'hunter2' } } });
    await signedIn(t);
    await page.getByRole('button', { name: /Bank of Secrets/ }).click();
    await page.locator('#detail h1', { hasText: 'Bank of Secrets' }).waitFor();

    await page.evaluate(() => window.__messages.hold('vaults'));
    await page.evaluate(async () => { (await import('/src/vault/vault.js')).load(); });
    await page.waitForFunction(() => window.__messages.held('vaults') === 1);
    await page.evaluate(() => window.__bridge.emit('lock'));
    await lockScreen(t, 'Tessary is locked');
    await page.waitForFunction(() => window.__messages.held('vaults') >= 1);
    await page.evaluate(() => window.__messages.release('vaults'));
    await page.waitForTimeout(200);
    assert.equal(await heading(page), 'Tessary is locked');
    assert.doesNotMatch(await page.locator('body').innerText(), /Bank of Secrets|hunter2|ann\b(?!@)/);
    assert.equal(await page.locator('#side').innerText(), 'Tessary');
    const state = await page.evaluate(async () => {
      const { state: s } = await import('/src/vault/vault.js');
      return [s.entries.length, s.vaults.length, s.me, s.selected];
    });
    assert.deepEqual(state, [0, 0, null, null]);
  });
});
