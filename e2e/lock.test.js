// The lock screens: signing in, the Server box, unlocking by password, the password-changed
// screen, Windows Hello, and the tray's Lock landing while a reply is still on its way; a lock
// that closes an open question, this device signed out from another one, and what of the
// opened items is left in the page (and its memory) after a lock.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, SIGNATURE, device, setup, signedIn } from './harness.js';
import { ACME } from './fixtures.js';

const run = setup();

const SIGNED_OUT = 'This device was signed out of Tessary. Sign in again.';
// One opened item's texts: none of them may be left in a locked page.
const SECRET = {
  title: 'Bank of Secrets', username: 'ann-at-the-bank', password: 'hunter2-kept-in-the-vault',
  notes: 'the strong room opens with 4711',
};

/** Ann's account (sharing allowed) with the secret login, made on another device first. */
async function seeded(t) {
  const seed = await device(t, 'ann@example.com', { organization: ACME });
  await seed.saveItem({
    vault: await seed.personal(),
    item: { type: 'login', title: SECRET.title, notes: SECRET.notes, login: { username: SECRET.username, password: SECRET.password } },
  });
  return seed;
}

/** Fails when the document holds any text of the opened item: markup, attributes, field values. */
async function nothingOpened(page) {
  const text = await page.evaluate(() => document.documentElement.outerHTML
    + [...document.querySelectorAll('input, textarea')].map((field) => field.value).join('\n'));
  for (const [what, secret] of Object.entries(SECRET)) assert.ok(!text.includes(secret), `the item's ${what} is still in the document`);
  const state = await page.evaluate(async () => {
    const { state: s } = await import('/src/vault/vault.js');
    return [s.entries.length, s.vaults.length, s.me, s.selected];
  });
  assert.deepEqual(state, [0, 0, null, null]);
}

const openSecret = async (page) => {
  await page.getByRole('button', { name: new RegExp(SECRET.title) }).click();
  await page.locator('#detail h1', { hasText: SECRET.title }).waitFor();
};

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
    assert.deepEqual(await alertText(page),
      ["Enter the server's address, like https://vault.tessary.app. Plain http is accepted only on this computer (127.0.0.1)."]);
    for (const width of [1120, 820]) {
      await page.setViewportSize({ width, height: 740 });
      await t.shot(`lock-sign-in-error-${width}`);
    }

    // The box that failed is open again, its field focused, holding what was typed.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Server');
    assert.equal(await page.getByRole('textbox', { name: 'Server' }).inputValue(), 'http://vault.example');
    await page.getByRole('textbox', { name: 'Server' }).fill(t.server);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.toast', { hasText: 'Server saved' }).waitFor();
    // Saved: the refusal's error goes.
    assert.deepEqual(await alertText(page), []);
    await t.shot('lock-sign-in-saved-820');
    await page.setViewportSize({ width: 1120, height: 740 });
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
    await t.asked(page.getByRole('button', { name: 'Start over' }));
    assert.deepEqual(t.dialogs, [{ type: 'confirm', message: 'Start over? Items in your personal vault will be lost for good.' }]);
    assert.equal((await t.sent('start-over')).length, 0);
    await page.evaluate(() => window.__messages.fake('start-over', {}));
    t.nextDialogs.push(true);
    await t.asked(page.getByRole('button', { name: 'Start over' }));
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

test('the tray locks while a load or a refresh waits for its replies: the lock screen stays and no item is left', async (t) => {
  for (const step of ['load', 'refresh']) {
    await t.test(step, () => run({}, async (tt) => {
      const { page } = tt;
      await seeded(tt);
      await signedIn(tt);
      await openSecret(page);

      await page.evaluate(() => { window.__messages.hold('entries'); window.__messages.hold('vaults'); });
      await page.evaluate(async (name) => { (await import('/src/vault/vault.js'))[name](); }, step);
      await page.waitForFunction(() => window.__messages.held('entries') === 1 && window.__messages.held('vaults') === 1);
      await page.evaluate(() => window.__bridge.emit('lock'));
      await lockScreen(tt, 'Tessary is locked');
      // The step's replies, answered while the vault was open, arrive after the lock.
      await page.evaluate(() => { window.__messages.release('entries'); window.__messages.release('vaults'); });
      assert.equal(await heading(page), 'Tessary is locked');
      assert.equal(await page.locator('#side').innerText(), 'Tessary');
      await nothingOpened(page);
    }));
  }
});

test('a Delete asked and not answered: the tray Lock and the idle lock close the box as Cancel, nothing is deleted', async (t) => {
  for (const via of ['tray', 'idle']) {
    await t.test(via, () => run({ clock: true }, async (tt) => {
      const { page } = tt;
      await seeded(tt);
      await signedIn(tt);
      if (via === 'idle') await tt.rpc({ type: 'update-settings', changes: { autoLockMinutes: 1 } });
      await openSecret(page);
      await page.locator('#detail').getByRole('button', { name: 'Edit' }).click();
      await page.locator('#detail').getByRole('button', { name: 'Delete' }).click();
      const box = page.getByRole('alertdialog');
      await box.waitFor();
      await tt.shot(`lock-${via}-delete-asked`);

      if (via === 'tray') await page.evaluate(() => window.__bridge.emit('lock'));
      else await page.clock.runFor(90_000);
      await lockScreen(tt, 'Tessary is locked');
      assert.equal(await box.count(), 0);
      await nothingOpened(page);
      await tt.shot(`lock-${via}-locked-after-asking`);
      assert.deepEqual(tt.vault.log.filter((request) => request.method === 'DELETE'), []);

      await typePassword(tt, PASSWORD);
      await page.getByRole('button', { name: new RegExp(SECRET.title) }).waitFor();
      assert.deepEqual(await tt.sent('delete-item'), []);
    }));
  }
});

// Runs in the page before anything else: IndexedDB reads throw while `window.__unreadable`.
function unreadableStorage() {
  const openCursor = IDBObjectStore.prototype.openCursor;
  IDBObjectStore.prototype.openCursor = function unreadable(...args) {
    if (window.__unreadable) throw new DOMException('The disk cannot be read.', 'UnknownError');
    return openCursor.apply(this, args);
  };
}

test('a lock while this computer\'s storage cannot be read: the lock screen at once, nothing opened left, the failure said there', async (t) => {
  for (const via of ['tray', 'idle']) {
    await t.test(via, () => run({ clock: true }, async (tt) => {
      const { page } = tt;
      await page.addInitScript(unreadableStorage);
      await seeded(tt);
      await signedIn(tt);
      if (via === 'idle') {
        await tt.rpc({ type: 'update-settings', changes: { autoLockMinutes: 1 } });
        // An idle check reads the choice while the disk still answers.
        await page.clock.runFor(15_000);
      }
      await openSecret(page);
      await page.locator('#detail').getByRole('button', { name: 'Show' }).click();
      await page.locator('#detail', { hasText: SECRET.password }).waitFor();

      await page.evaluate(() => { window.__unreadable = true; });
      if (via === 'tray') await page.evaluate(() => window.__bridge.emit('lock'));
      else await page.clock.runFor(90_000);
      await lockScreen(tt, 'Tessary is locked');
      await page.locator('#detail [role=alert]').waitFor();
      assert.deepEqual(await alertText(page), ['Something went wrong. Try again.']);
      assert.equal(await page.locator('#side').innerText(), 'Tessary');
      await nothingOpened(page);
      await tt.shot(`lock-${via}-storage-unreadable`);

      await page.evaluate(() => { window.__unreadable = false; });
      await typePassword(tt, PASSWORD);
      await page.getByRole('button', { name: new RegExp(SECRET.title) }).waitFor();
    }));
  }
});

test('a Delete clicked between the lock notice and the status answer asks nothing: the lock screen is already there, and works', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seeded(t);
    await signedIn(t);
    await openSecret(page);
    await page.locator('#detail').getByRole('button', { name: 'Edit' }).click();
    const remove = await page.locator('#detail').getByRole('button', { name: 'Delete' }).elementHandle();

    await page.evaluate(() => window.__messages.hold('status'));
    await page.evaluate(() => window.__bridge.emit('lock'));
    // A click already on its way to the Delete button when the notice came.
    await remove.evaluate((button) => button.click());
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    assert.equal(await heading(page), 'Tessary is locked');
    await nothingOpened(page);
    await t.shot('lock-tray-before-status');

    // What the person began on that screen goes on when the status comes: it only refines.
    await page.evaluate(() => window.__messages.hold('unlock-password'));
    await typePassword(t, 'not the password');
    await page.waitForFunction(() => window.__messages.held('unlock-password') === 1);
    await page.evaluate(() => window.__messages.release('status'));
    await page.evaluate(() => window.__messages.release('unlock-password'));
    await page.locator('#detail [role=alert]').waitFor();
    assert.deepEqual(await alertText(page), ["That isn't your Elvane password. If you changed it recently, use Unlock with Elvane."]);
    await typePassword(t, PASSWORD);
    await page.getByRole('button', { name: new RegExp(SECRET.title) }).waitFor();
    assert.equal(await page.getByRole('alertdialog').count(), 0);
    assert.deepEqual(await t.sent('delete-item'), []);
  });
});

test('this device signed out from another one: each way the page meets it ends on the sign-in screen, and one sign-in opens the vault', async (t) => {
  const ways = {
    'a Save': async (page) => {
      await page.locator('#detail').getByRole('button', { name: 'Edit' }).click();
      await page.locator('#detail').getByRole('button', { name: 'Save' }).click();
    },
    'the Devices page': (page) => page.getByRole('button', { name: 'Devices' }).click(),
    'a shared vault\'s page': (page) => page.locator('#side .nav', { hasText: 'Team' }).click(),
    'the periodic sync': (page) => page.clock.runFor(300_000),
    'a password unlock': (page, tt) => typePassword(tt, PASSWORD),
  };
  for (const [way, meet] of Object.entries(ways)) {
    await t.test(way, () => run({ clock: true }, async (tt) => {
      const { page } = tt;
      const seed = await seeded(tt);
      await seed.createSharedVault('Team');
      await signedIn(tt);
      await openSecret(page);
      await page.locator('#detail').getByRole('button', { name: 'Show' }).click();
      await page.locator('#detail', { hasText: SECRET.password }).waitFor();
      if (way === 'a password unlock') {
        await page.evaluate(() => window.__bridge.emit('lock'));
        await lockScreen(tt, 'Tessary is locked');
      }
      const here = (await seed.devices()).find((d) => d.name === 'Linux PC');
      await seed.signOutDevice(here.key_id);

      await meet(page, tt);
      await lockScreen(tt, 'Sign in to Tessary');
      assert.deepEqual(await alertText(page), [SIGNED_OUT]);
      assert.equal(await page.locator('#side').innerText(), 'Tessary');
      await nothingOpened(page);
      await tt.shot(`lock-signed-out-${way.replace(/\W+/g, '-')}`);

      const signIns = (await tt.calls('link_start')).length;
      tt.signInAs = { email: 'ann@example.com', password: PASSWORD };
      await page.getByRole('button', { name: 'Sign in with Elvane' }).click();
      await page.getByRole('button', { name: new RegExp(SECRET.title) }).waitFor();
      assert.equal((await tt.calls('link_start')).length, signIns + 1, 'one sign-in');
    }));
  }
});

/** The strings of the page's heap, taken through the browser's debugging protocol (a full collection first). */
async function heapStrings(t) {
  const cdp = await t.context.newCDPSession(t.page);
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', ({ chunk }) => chunks.push(chunk));
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await cdp.detach();
  return JSON.parse(chunks.join('')).strings;
}

test('after a tray Lock no opened password or note is left in the page\'s memory, nor in RegExp.input', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seeded(t);
    await signedIn(t);
    const left = async () => {
      const strings = await heapStrings(t);
      const found = ['password', 'notes'].filter((what) => strings.some((text) => text.includes(SECRET[what])));
      const input = await page.evaluate(() => RegExp.input);
      return { found, regExpInput: [SECRET.password, SECRET.notes].some((secret) => input.includes(secret)) };
    };

    // The editor open: the strength meter has read the password.
    await openSecret(page);
    await page.locator('#detail').getByRole('button', { name: 'Edit' }).click();
    await page.locator('#detail input[type=password]').waitFor();
    await page.evaluate(() => window.__bridge.emit('lock'));
    await lockScreen(t, 'Tessary is locked');
    assert.deepEqual(await left(), { found: [], regExpInput: false }, 'after the editor');

    // The list open, the item shown with its password.
    await typePassword(t, PASSWORD);
    await openSecret(page);
    await page.locator('#detail').getByRole('button', { name: 'Show' }).click();
    await page.locator('#detail', { hasText: SECRET.password }).waitFor();
    await page.evaluate(() => window.__bridge.emit('lock'));
    await lockScreen(t, 'Tessary is locked');
    assert.deepEqual(await left(), { found: [], regExpInput: false }, 'after the list');
  });
});

test('a search keystroke whose frame comes after a lock or after another page draws nothing', async () => {
  await run({}, async (t) => {
    const { page } = t;
    await seeded(t);
    await signedIn(t);
    // Frames wait until the test runs them; what they throw is answered.
    await page.evaluate(() => {
      window.__frames = [];
      window.requestAnimationFrame = (frame) => window.__frames.push(frame);
      window.cancelAnimationFrame = (id) => { window.__frames[id - 1] = null; };
    });
    const runFrames = () => page.evaluate(() => window.__frames.splice(0).filter(Boolean).flatMap((frame) => {
      try {
        frame(performance.now());
        return [];
      } catch (error) {
        return [String(error)];
      }
    }));
    const away = {
      lock: async () => {
        await page.evaluate(() => window.__bridge.emit('lock'));
        await lockScreen(t, 'Tessary is locked');
      },
      Settings: () => page.getByRole('button', { name: 'Settings' }).click(),
      Devices: () => page.getByRole('button', { name: 'Devices' }).click(),
      Import: () => page.getByRole('button', { name: 'Import' }).click(),
      'New shared vault': () => page.getByRole('button', { name: 'New shared vault' }).click(),
    };
    for (const [name, go] of Object.entries(away)) {
      await page.getByRole('searchbox', { name: 'Search' }).fill('bank');
      await go();
      assert.deepEqual(await runFrames(), [], name);
      assert.equal(await page.locator('#list .item-row').count(), 0, name);
      if (name === 'lock') await typePassword(t, PASSWORD);
      await page.locator('#side .nav', { hasText: 'All items' }).click();
      await page.getByRole('searchbox', { name: 'Search' }).fill('');
      await runFrames();
    }
  });
});
