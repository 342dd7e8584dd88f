import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { Area, MemoryBackend, IdbBackend, keyStore, DEFAULT_SETTINGS } from '../page/src/lib/store.js';

// A fresh factory per test, counting the connections that are open right now, so a test
// can tell that every operation closed the connection it opened.
let openConnections = 0;
beforeEach(() => {
  const factory = new IDBFactory();
  const open = factory.open.bind(factory);
  openConnections = 0;
  factory.open = (...args) => {
    const request = open(...args);
    request.addEventListener('success', () => {
      const db = request.result;
      const close = db.close.bind(db);
      let closed = false;
      openConnections += 1;
      db.close = () => {
        if (!closed) openConnections -= 1;
        closed = true;
        close();
      };
    });
    return request;
  };
  globalThis.indexedDB = factory;
});

const backends = {
  memory: () => new MemoryBackend(),
  idb: () => new IdbBackend('tessary-desktop'),
};

for (const [kind, make] of Object.entries(backends)) {
  test(`${kind}: absent keys give the fallback, stored falsy values come back as stored`, async () => {
    const area = new Area(make());
    assert.equal(await area.get('config'), null);
    assert.equal(await area.get('config', 'fallback'), 'fallback');
    for (const value of [null, false, 0, '', undefined, []]) {
      await area.set('v', value);
      assert.deepEqual(await area.get('v', 'fallback'), value);
    }
  });

  test(`${kind}: set replaces the whole value; remove takes present and absent keys; clear empties`, async () => {
    const area = new Area(make());
    await area.set('config', { server: 'https://a.example', extra: 1 });
    await area.set('config', { server: 'https://b.example' });
    assert.deepEqual(await area.get('config'), { server: 'https://b.example' });
    await area.set('device', { token: 't' });
    await area.set('account', { user: { id: 1 } });
    await area.remove('device', 'cache', 'account', 'nothing');
    assert.equal(await area.get('device'), null);
    assert.equal(await area.get('account'), null);
    assert.deepEqual(await area.get('config'), { server: 'https://b.example' });
    await area.clear();
    assert.equal(await area.get('config'), null);
  });

  test(`${kind}: stored values are copies and a key named __proto__ is an ordinary key`, async () => {
    const area = new Area(make());
    const value = { vaults: { a: { v: 1, k: 'AAAA' } } };
    await area.set('keys', value);
    value.vaults.a.v = 99;
    const read = await area.get('keys');
    read.vaults.b = { v: 2 };
    assert.deepEqual(await area.get('keys'), { vaults: { a: { v: 1, k: 'AAAA' } } });

    assert.equal(await area.get('__proto__', 'none'), 'none');
    await area.set('__proto__', { polluted: true });
    assert.deepEqual(await area.get('__proto__'), { polluted: true });
    assert.equal(await area.get('toString', 'none'), 'none');
    assert.equal({}.polluted, undefined);
  });

  test(`${kind}: a value that cannot be copied fails the set and leaves the stored value`, async () => {
    const area = new Area(make());
    await area.set('settings', { siteIcons: true });
    await assert.rejects(area.backend.set({ settings: { siteIcons: false }, bad: () => 1 }));
    assert.deepEqual(await area.get('settings'), { siteIcons: true });
    assert.equal(await area.get('bad'), null);
  });
}

test('idb: a restart sees what was stored, and every operation closes its connection', async () => {
  const first = new Area(new IdbBackend('tessary-desktop'));
  await first.set('cache', { cursor: 'c1', vaults: [], items: { x: { id: 'x' } } });
  await first.set('settings', { autoLockMinutes: 0 });
  await first.remove('settings');
  assert.deepEqual(await first.get('nothing', 7), 7);
  await assert.rejects(first.set('bad', () => 1));

  const restarted = new Area(new IdbBackend('tessary-desktop'));
  assert.deepEqual(await restarted.get('cache'), { cursor: 'c1', vaults: [], items: { x: { id: 'x' } } });
  assert.equal(await restarted.get('settings'), null);
  // Other databases are other stores.
  assert.equal(await new Area(new IdbBackend('other')).get('cache'), null);

  await restarted.clear();
  assert.equal(openConnections, 0);
});

test('idb: a database that cannot be opened at version 1 fails with the open error', async () => {
  await new Promise((resolve, reject) => {
    const request = indexedDB.open('newer', 2);
    request.onupgradeneeded = () => request.result.createObjectStore('values');
    request.onsuccess = () => { request.result.close(); resolve(); };
    request.onerror = () => reject(request.error);
  });
  await assert.rejects(new Area(new IdbBackend('newer')).get('config'), { name: 'VersionError' });
});

test('keyStore keeps a non-extractable key across a restart and reads falsy entries as null', async () => {
  const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  await keyStore.put('handoff', { key: pair.privateKey, state: 's1' });
  const other = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  await keyStore.put('handoff', { key: other.privateKey, state: 's2' });

  const entry = await keyStore.get('handoff');
  assert.equal(entry.state, 's2');
  assert.ok(entry.key instanceof CryptoKey);
  assert.equal(entry.key.extractable, false);
  // The stored key still agrees with its public half: it is the same key, not a husk.
  const peer = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const ours = await crypto.subtle.deriveBits({ name: 'ECDH', public: peer.publicKey }, entry.key, 256);
  const theirs = await crypto.subtle.deriveBits({ name: 'ECDH', public: other.publicKey }, peer.privateKey, 256);
  assert.deepEqual(new Uint8Array(ours), new Uint8Array(theirs));

  for (const value of [false, 0, '']) {
    await keyStore.put('odd', value);
    assert.equal(await keyStore.get('odd'), null);
  }
  await keyStore.delete('handoff');
  assert.equal(await keyStore.get('handoff'), null);
  assert.equal(await keyStore.get('never'), null);
  assert.equal(openConnections, 0);
});

test('keyStore works in memory where the platform has no IndexedDB', async () => {
  delete globalThis.indexedDB;
  const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  await keyStore.put('handoff', { key: pair.privateKey, state: 's' });
  assert.equal((await keyStore.get('handoff')).key, pair.privateKey);
  await keyStore.delete('handoff');
  assert.equal(await keyStore.get('handoff'), null);
  // IndexedDB appearing later is looked up afresh: the memory entries do not leak into it.
  globalThis.indexedDB = new IDBFactory();
  await keyStore.put('handoff', { state: 'disk' });
  delete globalThis.indexedDB;
  assert.equal(await keyStore.get('handoff'), null);
});

test('DEFAULT_SETTINGS cannot be changed through a merged settings object', () => {
  const merged = { ...DEFAULT_SETTINGS, ...{ autoLockMinutes: 5 } };
  assert.equal(merged.autoLockMinutes, 5);
  assert.throws(() => merged.neverSave.push('example.com'), TypeError);
  assert.throws(() => { DEFAULT_SETTINGS.siteIcons = false; }, TypeError);
  assert.deepEqual(DEFAULT_SETTINGS, {
    autoLockMinutes: 30, lockWhenComputerLocks: true, deviceUnlock: true, inlineMenu: true,
    smartDetection: true, copyTotpAfterFill: true, offerToSave: true, neverSave: [], siteIcons: true,
  });
});
