// The host bridge: start-up and the shim, lock notifications and their order, the sign-in
// window's answer, Windows Hello, the timers, copying and web links. A scripted native
// bridge, a fake document and MemoryBackends; timers and Date are mocked in every test.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createDecipheriv, createHash } from 'node:crypto';
import { createVaultServer } from './server/index.js';
import { signInAnswer } from './server/handoff.js';
import { HELLO_AAD, deriveIdentity, newVaultKey, seal, sha256 } from '../page/src/lib/crypto.js';
import { HELLO_RESET } from '../page/host.js';
import { Area, MemoryBackend } from '../page/src/lib/store.js';
import {
  unlockedHost, startHost, send, until, idle, advance, answerLastSignIn, PASSWORD, LOCK, UNLOCK, FAILED_SIGN_IN, SIGNATURE, fakeClipboard, fakeBridge,
} from './host-kit.js';

const EMAIL = 'ann@example.com';

// A disk whose reads fail while `unreadable`.
class UnreadableBackend extends MemoryBackend {
  async get(key) {
    if (this.unreadable) throw new DOMException('The disk cannot be read.', 'UnknownError');
    return super.get(key);
  }
}

describe('start-up and the shim', () => {
  test('the shim has every member, and the handlers are in place', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    const { chrome } = kit.global;
    assert.equal(chrome.runtime.id, 'tessary-desktop');
    assert.equal(chrome.runtime.lastError, undefined);
    assert.equal(chrome.runtime.getURL('icons/mark.svg'), 'tessary-app://localhost/icons/mark.svg');
    assert.deepEqual(kit.document.listeners.map((l) => [l.type, l.options]), [
      ['click', true],
      ['mousedown', { capture: true, passive: true }],
      ['keydown', { capture: true, passive: true }],
      ['wheel', { capture: true, passive: true }],
    ]);
    assert.equal(kit.host.platform.name, 'desktop');
    assert.deepEqual(kit.host.platform.client, { returnTo: 'app', device: 'Linux PC' });
  });

  test('sendMessage answers later, never during the call, and without a callback too', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    const seen = [];
    kit.global.chrome.runtime.sendMessage({ type: 'no-such-type' }, (reply) => seen.push(reply));
    kit.global.chrome.runtime.sendMessage({ type: 'settings' });
    assert.deepEqual(seen, []);
    await until(() => seen.length === 1);
    assert.deepEqual(seen, [{ error: 'unknown' }]);
  });
});

describe('lock notifications', () => {
  test('the listener hears before the reply comes back; lock and sign-out always tell', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const order = [];
    kit.global.chrome.storage.onChanged.addListener(() => order.push('notified'));
    const reply = await new Promise((resolve) => {
      kit.global.chrome.runtime.sendMessage({ type: 'lock' }, (r) => { order.push('replied'); resolve(r); });
    });
    assert.equal(reply.locked, true);
    assert.deepEqual(order, ['notified', 'replied']);
    await send(kit, { type: 'lock' }); // locked already: told all the same
    await send(kit, { type: 'sign-out' });
    assert.deepEqual(kit.changes, [[LOCK, 'session'], [LOCK, 'session'], [LOCK, 'session']]);
  });

  test('unlocking by password tells the unlock; an unknown type tells nothing', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    await send(kit, { type: 'lock' });
    kit.changes.length = 0;
    assert.deepEqual(await send(kit, { type: 'no-such-type' }), { error: 'unknown' });
    assert.deepEqual(kit.changes, []);
    const status = await send(kit, { type: 'unlock-password', password: PASSWORD });
    assert.equal(status.locked, false);
    assert.equal('hello' in status || 'platform' in status, false);
    assert.deepEqual(kit.changes, [[UNLOCK, 'session']]);
  });

  test('a listener that throws is logged and the next one still runs', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const heard = [];
    kit.global.chrome.storage.onChanged.addListener(() => { throw new Error('listener broke'); });
    kit.global.chrome.storage.onChanged.addListener((change) => heard.push(change));
    await send(kit, { type: 'lock' });
    assert.deepEqual(heard, [LOCK]);
    assert.equal(kit.console.lines.filter((l) => l.includes('listener broke')).length, 1);
  });
});

/** A host of a signed-out device whose sign-in window is open, and the fixture account. */
async function signInOpened(t) {
  const server = createVaultServer();
  server.addUser({ email: EMAIL, password: PASSWORD });
  const kit = await startHost(t, server);
  await send(kit, { type: 'sign-in' });
  return { server, kit };
}

describe('the sign-in window and its answer', () => {
  test('the three sign-in types open their addresses through link_start', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    for (const type of ['sign-in', 'sign-up', 'unlock-elvane']) {
      assert.deepEqual(await send(kit, { type }), {});
    }
    const addresses = kit.bridge.called('link_start').map((c) => new URL(c.args.url));
    assert.deepEqual(addresses.map((a) => [a.origin + a.pathname, a.searchParams.get('intent'), a.searchParams.get('prompt')]), [
      [`${server.origin}/account/link/`, null, null],
      [`${server.origin}/account/link/`, null, 'signup'],
      [`${server.origin}/account/link/`, 'unlock', null],
    ]);
    for (const address of addresses) {
      assert.equal(address.searchParams.get('return'), 'app');
      assert.equal(address.searchParams.get('device'), 'Linux PC');
    }
    assert.deepEqual(kit.changes, []);
  });

  test('the answer unlocks and tells the unlock', async (t) => {
    const { kit } = await signInOpened(t);
    kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL }));
    await until(() => kit.changes.length === 1);
    assert.deepEqual(kit.changes, [[UNLOCK, 'session']]);
    assert.equal((await send(kit, { type: 'status' })).locked, false);
    assert.deepEqual(kit.alerts, []);
  });

  test('an answer without the key opens a second window, telling nothing', async (t) => {
    const { server, kit } = await signInOpened(t);
    server.rememberConsole(EMAIL);
    kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL, remembered: true }));
    await until(() => kit.bridge.called('link_start').length === 2);
    await idle();
    assert.equal(new URL(kit.bridge.called('link_start')[1].args.url).searchParams.get('prompt'), 'login');
    assert.deepEqual(kit.changes, []);
    assert.deepEqual(kit.alerts, []);
  });
});

describe('another server saved while a sign-in window is open', () => {
  const moves = (kit) => kit.bridge.called('link_start').filter((c) => c.args.replace === true).map((c) => new URL(c.args.url));

  test('the sign-in moves to it, as what it was; the answer from there signs in', async (t) => {
    const server = createVaultServer();
    server.addUser({ email: EMAIL, password: PASSWORD });
    const kit = await startHost(t, server);
    await send(kit, { type: 'set-server', server: 'https://old.example' });
    await send(kit, { type: 'sign-up' });
    await send(kit, { type: 'set-server', server: 'https://old.example/' }); // the same server: nothing moves
    assert.deepEqual(moves(kit), []);

    const reply = await send(kit, { type: 'set-server', server: server.origin });
    assert.equal(reply.server, server.origin);
    const [moved] = moves(kit);
    assert.equal(`${moved.origin}${moved.pathname}`, `${server.origin}/account/link/`);
    assert.equal(moved.searchParams.get('prompt'), 'signup');
    kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL }));
    await until(() => kit.changes.length === 1);
    assert.deepEqual([kit.changes, kit.alerts], [[[UNLOCK, 'session']], []]);
  });

  test('with no sign-in in flight nothing moves; a window that cannot move leaves the server saved', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    await send(kit, { type: 'set-server', server: 'https://other.example' });
    assert.deepEqual(kit.bridge.calls.filter((c) => c.command === 'link_start'), []);

    await send(kit, { type: 'sign-in' });
    kit.bridge.answers.link_start = () => Promise.reject('The window could not be made.');
    const reply = await send(kit, { type: 'set-server', server: 'https://third.example' });
    assert.equal(reply.server, 'https://third.example');
    assert.equal(moves(kit).length, 1);
    assert.equal(kit.console.lines.length, 1);
    assert.match(kit.console.lines[0], /did not move.*The window could not be made\./);
  });
});

describe('more of the sign-in answer', () => {
  test('a payload that is no address, or no text, changes nothing', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    await send(kit, { type: 'sign-in' });
    for (const payload of ['not an address', '', 42, undefined, null, { toString: () => 'tessary://link?x' }]) {
      kit.bridge.emit('link', payload);
    }
    await idle();
    assert.deepEqual([kit.changes, kit.alerts, kit.console.lines], [[], [], []]);
  });

  test('a failed answer tells the failed form and alerts its text, without logging the address', async (t) => {
    const { kit } = await signInOpened(t);
    const answer = await answerLastSignIn(kit, { email: EMAIL });
    kit.bridge.emit('link', answer);
    await until(() => kit.changes.length === 1);
    kit.bridge.emit('link', answer); // used up: the same answer never completes twice
    await until(() => kit.changes.length === 2);
    assert.deepEqual(kit.changes[1], [FAILED_SIGN_IN, 'session']);
    assert.deepEqual(kit.alerts, ['That sign-in has expired. Start again from Tessary.']);
    assert.equal(kit.console.lines.some((l) => l.includes(new URL(answer).search)), false);
  });

  test('a retry that cannot open its window ends in the failed form and the general alert', async (t) => {
    const { server, kit } = await signInOpened(t);
    server.rememberConsole(EMAIL);
    kit.bridge.answers.link_start = () => Promise.reject('That address is not allowed.');
    kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL, remembered: true }));
    await until(() => kit.alerts.length === 1);
    assert.deepEqual(kit.changes, [[FAILED_SIGN_IN, 'session']]);
    assert.deepEqual(kit.alerts, ['Something went wrong. Try again.']);
  });

  test('"needs-previous" alerts nothing; the tray Lock and the idle lock end that wait', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    await send(kit, { type: 'lock' });
    // Two changes: the key handed over as "previous" is not the one the vault is under.
    server.changePassword(EMAIL, 'second password');
    server.changePassword(EMAIL, 'third password');
    const waiting = async () => {
      kit.changes.length = 0;
      await send(kit, { type: 'unlock-elvane' });
      kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL, password: 'third password' }));
      await until(() => kit.changes.length === 1);
      assert.deepEqual(kit.changes, [[FAILED_SIGN_IN, 'session']]);
      assert.equal((await send(kit, { type: 'status' })).needsPrevious, true);
      kit.changes.length = 0;
    };

    await waiting();
    assert.deepEqual(kit.alerts, []);
    kit.bridge.emit('lock');
    await idle();
    assert.deepEqual(kit.changes, [[LOCK, 'session']]);
    assert.equal((await send(kit, { type: 'status' })).needsPrevious, false);

    await waiting();
    kit.document.dispatch('keydown'); // stamps while waiting, too
    await idle();
    assert.equal(await kit.host.vault.session.get('activity'), Date.now());
    await advance(t, 30 * 60_000 + 15_000, 15_000);
    assert.deepEqual(kit.changes, [[LOCK, 'session']]);
    assert.equal((await send(kit, { type: 'status' })).needsPrevious, false);
  });
});

/** The Windows Hello copy opened independently: AES-256-GCM under SHA-256 of the signature. */
function openHelloCopy(sealed, signature = SIGNATURE) {
  const blob = Buffer.from(sealed, 'base64');
  const key = createHash('sha256').update(Buffer.from(signature)).digest();
  const decipher = createDecipheriv('aes-256-gcm', key, blob.subarray(0, 12));
  decipher.setAAD(Buffer.from(HELLO_AAD));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  return JSON.parse(Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]).toString());
}

describe('Windows Hello', () => {
  test('on seals exactly the identity; lock, then unlock with it', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const { identity } = await kit.host.vault.session.get('keys');

    assert.deepEqual(await send(kit, { type: 'hello-on' }), { available: true, on: true });
    const first = await kit.local.get('hello');
    assert.deepEqual(Object.keys(first), ['sealed']);
    assert.deepEqual(openHelloCopy(first.sealed), { ecdh: identity.ecdh, sign: identity.sign, pkcs8: identity.pkcs8 });
    assert.deepEqual(await send(kit, { type: 'hello-on' }), { available: true, on: true });
    const second = await kit.local.get('hello');
    assert.notEqual(second.sealed, first.sealed); // replaced, under a fresh IV
    assert.deepEqual(openHelloCopy(second.sealed), openHelloCopy(first.sealed));

    await send(kit, { type: 'lock' });
    assert.deepEqual((await send(kit, { type: 'status' })).hello, { available: true, on: true });
    kit.changes.length = 0;
    const status = await send(kit, { type: 'hello-unlock' });
    assert.equal(status.locked, false);
    assert.equal('hello' in status || 'platform' in status, false);
    assert.deepEqual(kit.changes, [[UNLOCK, 'session']]);
    assert.deepEqual(kit.bridge.called('hello_sign').map((c) => c.args), [{ create: true }, { create: true }, { create: false }]);
    assert.deepEqual((await kit.host.vault.session.get('keys')).identity, identity);
  });

  test('unlock failures: which refusal, and which keep the copy', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const { identity } = await kit.host.vault.session.get('keys');
    const stranger = await deriveIdentity(newVaultKey());
    const copyOf = async (who) => ({
      sealed: await seal(await sha256(Uint8Array.from(SIGNATURE)), HELLO_AAD, { ecdh: who.ecdh, sign: who.sign, pkcs8: who.pkcs8 }),
    });
    await send(kit, { type: 'lock' });
    const reset = { error: 'hello-reset', message: HELLO_RESET };
    const rows = [
      ['canceled', { sign: () => Promise.reject('canceled') }, { error: 'hello-canceled', message: '' }, true],
      ['missing credential', { sign: () => Promise.reject('missing') }, reset, false],
      ['another signature', { sign: () => SIGNATURE.map((b) => 255 - b) }, reset, false],
      ['stale keys', { copy: stranger }, { error: 'stale-keys' }, false],
      ['native failure text', { sign: () => Promise.reject(new Error('The key store is closed.')) },
        { error: 'hello-failed', message: 'The key store is closed.' }, true],
      ['server refusal', { server: () => server.failNext({ method: 'GET', path: 'me', status: 403, body: { error: 'forbidden' } }) }, { error: 'forbidden' }, true],
    ];
    for (const [name, { sign = () => SIGNATURE, copy = identity, server: arrange }, refusal, kept] of rows) {
      const stored = await copyOf(copy);
      await kit.local.set('hello', stored);
      kit.bridge.answers.hello_sign = sign;
      arrange?.();
      const reply = await send(kit, { type: 'hello-unlock' });
      for (const [key, value] of Object.entries(refusal)) assert.equal(reply[key], value, `${name}: ${key}`);
      assert.deepEqual(await kit.local.get('hello'), kept ? stored : null, name);
      assert.equal((await send(kit, { type: 'status' })).hello.on, kept, name);
      assert.equal(await kit.host.vault.session.get('keys'), null, name);
    }
    assert.deepEqual(kit.changes, [[LOCK, 'session']]);
  });

  test('a failure while turning on says what to do in Settings; the lock screen keeps the native words', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const NO_AGENT = "Windows Hello can't ask for your password: no authentication agent is running.";
    const LOCKED_OUT = 'Windows Hello is locked after too many tries.';
    const UNLOCK = ' Unlock with your Elvane password.';
    const rows = [
      [NO_AGENT + UNLOCK, `${NO_AGENT} Start your desktop's authentication agent, then turn this on again.`],
      [LOCKED_OUT + UNLOCK, `${LOCKED_OUT} Try turning it on again later.`],
      ['The key store is closed.', 'The key store is closed.'],
    ];
    for (const [native, settings] of rows) {
      kit.bridge.answers.hello_sign = () => Promise.reject(native);
      const reply = await send(kit, { type: 'hello-on' });
      assert.deepEqual([reply.error, reply.message], ['hello-failed', settings], native);
    }
    kit.bridge.answers.hello_sign = () => SIGNATURE;
    await send(kit, { type: 'hello-on' });
    await send(kit, { type: 'lock' });
    kit.bridge.answers.hello_sign = () => Promise.reject(NO_AGENT + UNLOCK);
    assert.equal((await send(kit, { type: 'hello-unlock' })).message, NO_AGENT + UNLOCK);
  });

  test('off and sign-out remove the copy and forget the credential', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    await send(kit, { type: 'hello-on' });
    assert.deepEqual(await send(kit, { type: 'hello-off' }), { available: true, on: false });
    assert.equal(await kit.local.get('hello'), null);
    assert.equal(kit.bridge.called('hello_forget').length, 1);

    await send(kit, { type: 'hello-on' });
    kit.bridge.answers.hello_forget = () => Promise.reject('no credential'); // ignored
    server.offline = true; // signing out here matters more than the server hearing of it
    const status = await send(kit, { type: 'sign-out' });
    assert.equal(status.signedIn, false);
    assert.equal(await kit.local.get('hello'), null);
    assert.equal(kit.bridge.called('hello_forget').length, 2);
  });

  test('"hello_available" decides availability, asked once per status', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    await kit.local.set('hello', { sealed: 'x' });
    for (const [answer, expected] of [[true, { available: true, on: true }], [false, { available: false, on: false }],
      ['true', { available: false, on: false }], [() => Promise.reject('no'), { available: false, on: false }]]) {
      kit.bridge.answers.hello_available = answer;
      const before = kit.bridge.called('hello_available').length;
      assert.deepEqual((await send(kit, { type: 'status' })).hello, expected);
      assert.equal(kit.bridge.called('hello_available').length, before + 1);
    }
  });

  test('a status asks "hello_available" beside the vault\'s own answer, not after it', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    const { vault } = kit.host;
    const own = vault.status.bind(vault);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    vault.status = async () => {
      await held;
      return own();
    };
    const before = kit.bridge.called('hello_available').length;
    const answer = send(kit, { type: 'status' });
    await until(() => kit.bridge.called('hello_available').length > before, 'the keyring check while the vault answers');
    release();
    assert.deepEqual((await answer).hello, { available: true, on: false });

    // The vault's failure is still the answer, with the check beside it failing too.
    vault.status = async () => { throw new Error('the disk went away'); };
    kit.bridge.answers.hello_available = () => Promise.reject('no keyring');
    assert.equal((await send(kit, { type: 'status' })).error, 'failed');
  });

  test('a lock or another unlock during the prompt leaves nothing sealed', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const stranger = await deriveIdentity(newVaultKey());
    const { session } = kit.host.vault;
    const rows = [
      ['locked meanwhile', () => kit.host.vault.lock()],
      ['another identity meanwhile', async () => {
        const keys = await session.get('keys');
        await session.set('keys', { ...keys, identity: { ...stranger, version: 9 } });
      }],
    ];
    const keys = await session.get('keys');
    for (const [name, during] of rows) {
      await session.set('keys', keys);
      kit.bridge.answers.hello_sign = async () => {
        await during();
        return SIGNATURE;
      };
      assert.deepEqual(await send(kit, { type: 'hello-on' }), { error: 'locked', message: 'Tessary is locked.' }, name);
      assert.equal(await kit.local.get('hello'), null, name);
    }
  });

  test('a signature that is not at least 32 bytes seals and opens nothing', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    await send(kit, { type: 'hello-on' });
    const stored = await kit.local.get('hello');
    const failed = { error: 'failed', message: 'Something went wrong. Try again.' };
    const answers = [[], SIGNATURE.slice(0, 31), [...SIGNATURE.slice(1), 256], [...SIGNATURE.slice(1), 1.5],
      SIGNATURE.map(String), null, 'signature', { length: 32 }];
    for (const answer of answers) {
      kit.bridge.answers.hello_sign = answer;
      assert.deepEqual(await send(kit, { type: 'hello-on' }), failed);
      assert.deepEqual(await kit.local.get('hello'), stored);
    }
    await send(kit, { type: 'lock' });
    for (const answer of answers) {
      kit.bridge.answers.hello_sign = answer;
      assert.deepEqual(await send(kit, { type: 'hello-unlock' }), failed);
      assert.deepEqual(await kit.local.get('hello'), stored);
      assert.equal(await kit.host.vault.session.get('keys'), null);
    }
  });
});

describe('a refused unlock', () => {
  test('leaves nothing in the session area, for every way of unlocking and every refusal after the keys were derived', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    await send(kit, { type: 'hello-on' });
    const { identity } = await kit.host.vault.session.get('keys');
    await send(kit, { type: 'lock' });
    const ways = {
      password: () => send(kit, { type: 'unlock-password', password: PASSWORD }),
      'sign-in answer': async () => {
        await send(kit, { type: 'unlock-elvane' });
        kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL }));
        await until(() => kit.changes.length > 0, 'the sign-in answer to end');
      },
      'Windows Hello copy': () => send(kit, { type: 'hello-unlock' }),
      'kept identity keys': () => kit.host.vault.unlockWithIdentity(identity).catch(() => {}),
    };
    const refusals = {
      'GET me 403': ['me', 403],
      'GET me 410': ['me', 410],
      'first sync 403': ['sync', 403],
      'first sync 410': ['sync', 410],
    };
    for (const [way, unlock] of Object.entries(ways)) {
      for (const [point, [path, status]] of Object.entries(refusals)) {
        const name = `${way}, ${point}`;
        kit.changes.length = 0;
        server.failNext({ method: 'GET', path, status, body: { error: 'refused', message: 'This account is closed.' } });
        await unlock();
        const { session } = kit.host.vault;
        assert.deepEqual([await session.get('keys'), await session.get('activity')], [null, null], name);
        assert.equal((await send(kit, { type: 'status' })).locked, true, name);
        await assert.rejects(kit.host.vault.entries(), { code: 'locked' }, name);
        assert.deepEqual(kit.changes, way === 'sign-in answer' ? [[FAILED_SIGN_IN, 'session']] : [], name);
      }
    }
    assert.equal(await send(kit, { type: 'hello-unlock' }).then((s) => s.locked), false, 'the refusals were the server\'s alone');
  });

  test('an unlock the page heard of, refused afterwards: the page hears of the lock', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    await send(kit, { type: 'lock' });
    kit.changes.length = 0;
    // A message begun while locked and answered while the unlock's keys are stored.
    let open;
    kit.bridge.answers.link_start = () => new Promise((resolve) => { open = resolve; });
    const opening = send(kit, { type: 'unlock-elvane' });
    await until(() => open, 'the sign-in window to be opening');
    const gate = server.hold({ method: 'GET', path: 'sync' });
    server.failNext({ method: 'GET', path: 'sync', status: 403, body: { error: 'refused', message: 'This account is closed.' } });
    const unlocking = send(kit, { type: 'unlock-password', password: PASSWORD });
    await gate.arrived(1);
    open(null);
    await opening;
    assert.deepEqual(kit.changes, [[UNLOCK, 'session']]);
    gate.release();
    assert.equal((await unlocking).error, 'refused');
    assert.deepEqual(kit.changes, [[UNLOCK, 'session'], [LOCK, 'session']]);
    assert.equal(await kit.host.vault.session.get('keys'), null);
  });
});

describe('without the native bridge', () => {
  test('the browser fall-backs', async (t) => {
    const server = createVaultServer();
    server.addUser({ email: EMAIL, password: PASSWORD });
    const kit = await startHost(t, server, { bridge: null });
    const unavailable = { error: 'hello-unavailable', message: 'Windows Hello comes with the Tessary app.' };
    const locked = [
      [{ type: 'status' }, (r) => assert.deepEqual(r.hello, { available: false, on: false })],
      [{ type: 'hello-on' }, (r) => assert.deepEqual(r, { error: 'locked', message: 'Tessary is locked.' })],
      [{ type: 'hello-unlock' }, (r) => assert.deepEqual(r, { error: 'hello-off', message: "Windows Hello isn't on for Tessary." })],
      [{ type: 'check-for-updates' }, (r) => assert.deepEqual(r, { error: 'unsupported', message: 'Updates come with the Tessary app.' })],
      [{ type: 'app-version' }, (r) => assert.deepEqual(r, { version: '' })],
    ];
    for (const [message, check] of locked) check(await send(kit, message));

    // The sign-in page opens in a browser window; its answer never comes back by itself.
    assert.deepEqual(await send(kit, { type: 'sign-in' }), {});
    assert.equal(kit.opened.length, 1);
    const [address, target, features] = kit.opened[0];
    assert.equal(new URL(address).pathname, '/account/link/');
    assert.deepEqual([target, features], ['_blank', 'noopener,noreferrer']);
    await kit.host.finishSignIn(await signInAnswer(address, { fetch: server.fetch, email: EMAIL, password: PASSWORD }));
    assert.deepEqual(kit.changes, [[UNLOCK, 'session']]);

    assert.deepEqual(await send(kit, { type: 'hello-on' }), unavailable);
    await kit.local.set('hello', { sealed: 'kept from before' });
    await send(kit, { type: 'lock' });
    assert.deepEqual(await send(kit, { type: 'hello-unlock' }), unavailable);
    assert.deepEqual(await send(kit, { type: 'hello-off' }), { available: false, on: false });
    assert.equal(await kit.local.get('hello'), null);
  });
});

describe('native commands that fail', () => {
  test('check-for-updates and app-version', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    kit.bridge.answers.check_for_updates = () => Promise.reject('The update service is unreachable.');
    kit.bridge.version = () => Promise.reject(new Error('no version'));
    assert.deepEqual(await send(kit, { type: 'check-for-updates' }), { error: 'failed', message: 'Something went wrong. Try again.' });
    assert.deepEqual(await send(kit, { type: 'app-version' }), { version: '' });
    kit.bridge.answers.check_for_updates = { found: true };
    assert.deepEqual(await send(kit, { type: 'check-for-updates' }), { ok: true });
    assert.deepEqual(kit.changes, []);
  });
});

describe('timers', () => {
  test('presses 5 s apart stamp the activity once per 10 s, and only while unlocked', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const stamps = [];
    const touch = kit.host.vault.touch.bind(kit.host.vault);
    kit.host.vault.touch = () => {
      stamps.push(Date.now() - t0);
      return touch();
    };
    const t0 = Date.now();
    for (let i = 0; i < 5; i++) {
      kit.document.dispatch(['keydown', 'mousedown', 'wheel'][i % 3]);
      await idle();
      await advance(t, 5_000);
    }
    assert.deepEqual(stamps, [0, 10_000, 20_000]);
    assert.equal(await kit.host.vault.session.get('activity'), t0 + 20_000);

    // Locked at 25 s: a press at 30 s stamps nothing, yet the clock moves on, so that after
    // an unlock at 32 s the press at 35 s is still within 10 s of it; the one at 40 s stamps.
    const keys = await kit.host.vault.session.get('keys');
    await send(kit, { type: 'lock' });
    for (const at of [30_000, 32_000, 35_000, 40_000]) {
      await advance(t, at - (Date.now() - t0), 1_000);
      if (at === 32_000) await kit.host.vault.session.set('keys', keys);
      else kit.document.dispatch('keydown');
      await idle();
    }
    assert.deepEqual(stamps, [0, 10_000, 20_000, 40_000]);
  });

  test('the idle lock: 0 never, 1 between 60 and 75 s, never without a stamp', async (t) => {
    const server = createVaultServer();
    const rows = [
      ['autoLockMinutes 0', { autoLockMinutes: 0 }, true, null],
      ['autoLockMinutes 1', { autoLockMinutes: 1 }, true, 75_000],
      ['no activity stamped', { autoLockMinutes: 1 }, false, null],
    ];
    for (const [name, changes, stamped, lockedAt] of rows) {
      await t.test(name, async (tt) => {
        const kit = await unlockedHost(tt, server, EMAIL);
        await send(kit, { type: 'update-settings', changes });
        if (!stamped) await kit.host.vault.session.remove('activity');
        const start = Date.now();
        let at = null;
        kit.global.chrome.storage.onChanged.addListener(() => { at ??= Date.now() - start; });
        await advance(tt, 20 * 60_000);
        assert.equal(at, lockedAt);
        assert.deepEqual(kit.changes, lockedAt ? [[LOCK, 'session']] : []);
        assert.equal((await kit.host.vault.status()).locked, Boolean(lockedAt));
      });
    }
  });

  test('a storage read that fails: the idle lock still comes, the periodic sync tries again later', async (t) => {
    const server = createVaultServer();
    const backend = new UnreadableBackend();
    const kit = await unlockedHost(t, server, EMAIL, { local: new Area(backend) });
    await send(kit, { type: 'update-settings', changes: { autoLockMinutes: 10 } });
    const syncs = () => server.log.filter((e) => e.method === 'GET' && e.route === 'sync').length;
    server.clearLog();
    // The settings were read once; then the disk stops answering, before the periodic sync
    // (at 5 minutes) and the idle lock (between 10 and 10¼).
    await advance(t, 15_000);
    backend.unreadable = true;
    await advance(t, 9 * 60_000 + 45_000);
    assert.deepEqual(kit.changes, []);
    await advance(t, 15_000);
    assert.deepEqual(kit.changes, [[LOCK, 'session']], 'locked by the last auto-lock choice read');
    assert.equal(syncs(), 0, 'the periodic sync could not read the device record');
    assert.deepEqual(kit.console.lines, [], 'both are expected to fail now and then, and try again');

    backend.unreadable = false;
    await kit.host.vault.unlockWithPassword(PASSWORD);
    await send(kit, { type: 'update-settings', changes: { autoLockMinutes: 0 } });
    server.clearLog();
    await advance(t, 5 * 60_000, 60_000);
    await until(() => syncs() === 1, 'the next periodic sync');
  });

  test('the tray Lock locks once; while locked it does nothing', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    kit.bridge.emit('lock');
    await idle();
    assert.equal((await kit.host.vault.status()).locked, true);
    kit.bridge.emit('lock');
    await idle();
    assert.deepEqual(kit.changes, [[LOCK, 'session']]);
  });

  test('a sync every 5 minutes, only while unlocked, telling nothing', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const syncs = () => server.log.filter((e) => e.method === 'GET' && e.route === 'sync').length;
    server.clearLog();
    await advance(t, 299_000, 299_000);
    assert.equal(syncs(), 0);
    t.mock.timers.tick(1_000);
    await until(() => syncs() === 1);
    await advance(t, 300_000, 300_000);
    await until(() => syncs() === 2);
    await send(kit, { type: 'lock' });
    kit.changes.length = 0;
    await advance(t, 600_000, 300_000);
    assert.equal(syncs(), 2);
    assert.deepEqual(kit.changes, []);
  });

  test('a refused device token: the "sync" message and the periodic sync both tell the lock', async (t) => {
    const server = createVaultServer();
    for (const via of ['message', 'timer']) {
      await t.test(via, async (tt) => {
        const kit = await unlockedHost(tt, server, EMAIL);
        server.revokeDevice((await kit.local.get('device')).keyId);
        if (via === 'message') {
          const reply = await send(kit, { type: 'sync' });
          assert.equal(reply.error, 'signed-out');
        } else {
          tt.mock.timers.tick(300_000);
          await until(() => kit.changes.length > 0);
        }
        assert.deepEqual(kit.changes, [[LOCK, 'session']]);
        const status = await kit.host.vault.status();
        assert.deepEqual([status.locked, status.signedIn], [true, false]);
      });
    }
  });
});

describe('the server signs this device out in the middle of something', () => {
  test('a "sync" whose automatic key change is refused 401 tells the page the lock', async (t) => {
    const server = createVaultServer();
    const kit = await unlockedHost(t, server, EMAIL);
    const team = await kit.host.vault.createSharedVault('Team');
    server.markRotation(team);
    const gate = server.hold({ method: 'POST', path: `vaults/${team}/rotate` });
    const replied = send(kit, { type: 'sync' });
    await gate.arrived(1);
    server.revokeDevice((await kit.local.get('device')).token);
    gate.release();
    const reply = await replied;
    assert.deepEqual([reply.error, reply.message], ['signed-out', 'This device was signed out of Tessary. Sign in again.']);
    assert.deepEqual(kit.changes, [[LOCK, 'session']]);
    const status = await kit.host.vault.status();
    assert.deepEqual([status.locked, status.signedIn], [true, false]);
  });
});

describe('copying', () => {
  test('cleared after 90 s only when the clipboard still holds exactly the text', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    await send(kit, { type: 'copy', text: 'pw-1' });
    assert.equal(kit.clipboard.text, 'pw-1');
    await advance(t, 89_000);
    assert.equal(kit.clipboard.text, 'pw-1');
    await advance(t, 1_000);
    assert.equal(kit.clipboard.text, '');

    await send(kit, { type: 'copy', text: 'pw-2' });
    kit.clipboard.put('copied since');
    await advance(t, 90_000);
    assert.equal(kit.clipboard.text, 'copied since');
  });

  test('where the clipboard cannot be read, nothing is cleared', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server, { clipboard: fakeClipboard({ readable: false }) });
    await send(kit, { type: 'copy', text: 'pw' });
    await advance(t, 120_000);
    assert.equal(kit.clipboard.text, 'pw');
  });

  test('the copy command stands in for a refused write; its text area always goes', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    kit.clipboard.refuseWrites = true;
    const failed = { error: 'failed', message: 'Something went wrong. Try again.' };
    const rows = [
      ['copy command works', true, {}],
      ['copy command refused', false, failed],
      ['copy command throws', () => { throw new Error('not allowed'); }, failed],
    ];
    for (const [name, result, reply] of rows) {
      kit.document.copyCommand = result;
      kit.document.commands.length = 0;
      assert.deepEqual(await send(kit, { type: 'copy', text: name }), reply, name);
      assert.deepEqual(kit.document.commands, [{ command: 'copy', text: name }], name);
      assert.deepEqual(kit.document.body.children, [], name);
    }
    assert.equal(kit.clipboard.text, 'copy command works');
    // No clear was set up for the failed copies: only the first one's check runs.
    let reads = 0;
    kit.clipboard.readText = async () => { reads++; return kit.clipboard.text; };
    await advance(t, 90_000);
    assert.equal(reads, 1);
  });
});

describe('web links and new tabs', () => {
  function link(kit, href) {
    const anchor = kit.document.createElement('a');
    anchor.setAttribute('href', href);
    const inner = kit.document.createElement('span');
    anchor.appendChild(inner);
    return inner;
  }

  test('with the bridge, http and https links open outside; anything else is the page\'s', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server);
    const rows = [
      ['https://example.com/help?x=1', 'https://example.com/help?x=1'],
      ['http://example.com', 'http://example.com/'],
      ['http-guide.html', null], // begins "http" but is a page of this origin
      ['mailto:ann@example.com', null],
      ['#top', null],
    ];
    for (const [href, opened] of rows) {
      const before = kit.bridge.called('open_external').length;
      const event = kit.document.dispatch('click', { target: link(kit, href) });
      assert.equal(event.defaultPrevented, opened !== null, href);
      const calls = kit.bridge.called('open_external').slice(before).map((c) => c.args.url);
      assert.deepEqual(calls, opened ? [opened] : [], href);
    }
    const plain = kit.document.dispatch('click', { target: kit.document.createElement('button') });
    assert.equal(plain.defaultPrevented, false);
  });

  test('without the bridge links are left alone', async (t) => {
    const server = createVaultServer();
    const kit = await startHost(t, server, { bridge: null });
    const event = kit.document.dispatch('click', { target: link(kit, 'https://example.com/') });
    assert.equal(event.defaultPrevented, false);
    assert.deepEqual(kit.opened, []);
  });

  test('tabs.create opens only web addresses, through the bridge or a browser window', async (t) => {
    const server = createVaultServer();
    const addresses = ['https://example.com/a', 'javascript:alert(1)', 'file:///etc/passwd', 'relative/page', 42];
    const withBridge = await startHost(t, server);
    withBridge.bridge.answers.open_external = () => Promise.reject('refused'); // ignored
    for (const url of addresses) withBridge.global.chrome.tabs.create({ url });
    await idle();
    assert.deepEqual(withBridge.bridge.called('open_external').map((c) => c.args.url), ['https://example.com/a']);
    assert.deepEqual(withBridge.console.lines, []);

    const without = await startHost(t, server, { bridge: null });
    for (const url of addresses) without.global.chrome.tabs.create({ url });
    assert.deepEqual(without.opened, [['https://example.com/a', '_blank', 'noopener,noreferrer']]);
  });
});

describe('a bridge that cannot listen', () => {
  test('start-up goes on and says so in the console', async (t) => {
    const server = createVaultServer();
    const bridge = fakeBridge();
    bridge.listen = (event) => {
      if (event === 'link') throw new Error('no events here');
      return Promise.reject(new Error('refused'));
    };
    const kit = await startHost(t, server, { bridge });
    await idle();
    assert.equal(kit.global.chrome.runtime.id, 'tessary-desktop');
    assert.equal(kit.document.listeners.length, 4);
    assert.equal(kit.console.lines.length, 2);
    assert.deepEqual(await send(kit, { type: 'app-version' }), { version: '1.4.2' });
  });
});
