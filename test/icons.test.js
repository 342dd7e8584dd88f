import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { BATCH, ICON_TTL, NONE_TTL, IconStore, iconDomain, isFresh } from '../page/src/lib/icons.js';

const DAY = 86_400_000;
let opens = 0;

beforeEach(() => {
  const factory = new IDBFactory();
  const open = factory.open.bind(factory);
  opens = 0;
  factory.open = (...args) => {
    opens += 1;
    return open(...args);
  };
  globalThis.indexedDB = factory;
});

const login = (urls, passkeys) => ({ type: 'login', login: { urls, passkeys } });

test('iconDomain names the site of the first usable web address, then of a passkey', () => {
  const cases = [
    [undefined, ''],
    [{ type: 'card', card: {}, login: { urls: ['https://bank.example'] } }, ''],
    [{ type: 'note' }, ''],
    [{ type: 'identity' }, ''],
    [{ type: 'login' }, ''],
    [login('not a list', null), ''],
    [login(['https://192.168.1.1/admin', 'http://localhost:8080', 'intranet', 'printer.local', '[::1]']), ''],
    [login(['ftp://files.example.com', 'javascript://x.example.com/%0Aalert(1)', '', 'https://', 42]), ''],
    [login(['http://10.0.0.1', 'Accounts.Example.CO.UK/login']), 'example.co.uk'],
    [login(['https://www.example.com.']), 'example.com'],
    [login(['router'], [{ rpId: 'localhost' }, {}, null, { rpId: 'id.shop.example.org' }]), 'example.org'],
    [login(['https://a.example.net'], [{ rpId: 'b.example.org' }]), 'example.net'],
  ];
  for (const [item, site] of cases) assert.equal(iconDomain(item), site, JSON.stringify(item));
});

test('isFresh: an icon for 30 days, an answer without one for a day, nothing without a time', () => {
  const now = 1_700_000_000_000;
  assert.equal(ICON_TTL, 30 * DAY);
  assert.equal(NONE_TTL, DAY);
  assert.equal(BATCH, 50);
  const icon = 'data:image/png;base64,AAAA';
  const cases = [
    [{ icon, at: now - ICON_TTL }, false],
    [{ icon, at: now - ICON_TTL + 1 }, true],
    [{ icon: null, at: now - NONE_TTL }, false],
    [{ icon: null, at: now - NONE_TTL + 1 }, true],
    [{ at: now - 2 * DAY }, false],
    [{ icon }, false],
    [{ icon, at: null }, false],
    [null, false],
    [undefined, false],
  ];
  for (const [record, fresh] of cases) assert.equal(isFresh(record, now), fresh, JSON.stringify(record));
  assert.equal(isFresh({ icon, at: Date.now() - 1000 }), true);
});

for (const [kind, setUp] of [['idb', () => {}], ['memory', () => { delete globalThis.indexedDB; }]]) {
  test(`${kind}: getMany answers the kept records in the order asked; putMany replaces; clear empties`, async () => {
    setUp();
    const store = new IconStore();
    const a = { icon: 'data:image/png;base64,AA', at: 1 };
    await store.putMany({ 'a.com': a, 'b.com': { icon: null, at: 2 }, __proto__site: { icon: null, at: 3 } });
    await store.putMany({ 'b.com': { icon: 'data:image/svg+xml,<svg/>', at: 5 } });

    const found = await store.getMany(['c.com', 'b.com', 'a.com']);
    assert.deepEqual([...found], [['b.com', { icon: 'data:image/svg+xml,<svg/>', at: 5 }], ['a.com', a]]);
    found.get('a.com').icon = 'changed';
    assert.equal((await store.getMany(['a.com'])).get('a.com').icon, a.icon);
    assert.deepEqual([...await new IconStore().getMany(['nothing.com'])], []);

    const proto = Object.defineProperty({}, '__proto__', { value: { icon: null, at: 9 }, enumerable: true });
    await store.putMany(proto);
    assert.deepEqual((await store.getMany(['__proto__'])).get('__proto__'), { icon: null, at: 9 });

    await store.clear();
    assert.equal((await store.getMany(['a.com', 'b.com', '__proto__'])).size, 0);
  });
}

test('idb: one connection per operation, none for an empty write, and records outlive the store object', async () => {
  const sites = Array.from({ length: BATCH * 2 + 1 }, (_, i) => `site${i}.example`);
  const records = Object.fromEntries(sites.map((site, i) => [site, { icon: null, at: i }]));
  await new IconStore().putMany({});
  assert.equal(opens, 0);
  await new IconStore().putMany(records);
  const found = await new IconStore().getMany(sites);
  assert.equal(opens, 2);
  assert.deepEqual([...found.keys()], sites);
  // Another name is another cache.
  assert.equal((await new IconStore('other-icons').getMany(sites)).size, 0);
});
