// The host bridge: start-up and the shim, lock notifications and their order, the sign-in
// window's answer, Windows Hello, the timers, copying and web links. A scripted native
// bridge, a fake document and MemoryBackends; timers and Date are mocked in every test.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultServer } from './server/index.js';
import {
  unlockedHost, startHost, send, until, idle, answerLastSignIn, PASSWORD, LOCK, UNLOCK, FAILED_SIGN_IN,
} from './host-kit.js';

const EMAIL = 'ann@example.com';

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
    assert.deepEqual(kit.host.platform.client, { returnTo: 'app', device: 'Windows PC' });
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
      assert.equal(address.searchParams.get('device'), 'Windows PC');
    }
    assert.deepEqual(kit.changes, []);
  });

  test('the answer unlocks and tells the unlock', async (t) => {
    const server = createVaultServer();
    server.addUser({ email: EMAIL, password: PASSWORD });
    const kit = await startHost(t, server);
    await send(kit, { type: 'sign-in' });
    kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL }));
    await until(() => kit.changes.length === 1);
    assert.deepEqual(kit.changes, [[UNLOCK, 'session']]);
    assert.equal((await send(kit, { type: 'status' })).locked, false);
    assert.deepEqual(kit.alerts, []);
  });

  test('an answer without the key opens a second window, telling nothing', async (t) => {
    const server = createVaultServer();
    server.addUser({ email: EMAIL, password: PASSWORD });
    const kit = await startHost(t, server);
    await send(kit, { type: 'sign-in' });
    server.rememberConsole(EMAIL);
    kit.bridge.emit('link', await answerLastSignIn(kit, { email: EMAIL, remembered: true }));
    await until(() => kit.bridge.called('link_start').length === 2);
    await idle();
    assert.equal(new URL(kit.bridge.called('link_start')[1].args.url).searchParams.get('prompt'), 'login');
    assert.deepEqual(kit.changes, []);
    assert.deepEqual(kit.alerts, []);
  });
});
