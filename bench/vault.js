// The vault service against the fixture vault server, in-process and over node:http on
// 127.0.0.1 with 0, 5 and 50 ms added to every request: a first sync with the listing of
// 1,000 and 10,000 items, a sync that changes one item of 10,000 with the listing after
// it, an import of 1,000 items and the rotation of a vault of 1,000 items. Each figure
// stands beside node:crypto doing the same cryptography (aes-256-gcm and JSON) in the
// same run, so the ratio is what the service adds to the bare cryptography; a first sync
// with its listing also stands beside the same openings through WebCrypto alone, the
// floor the page itself cannot go below.

import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { time, middle, printTable } from './harness.js';
import { createVaultServer } from '../test/server/index.js';
import { Area, MemoryBackend } from '../page/src/lib/store.js';
import { Api } from '../page/src/lib/api.js';
import { IconStore } from '../page/src/lib/icons.js';
import { blankItem } from '../page/src/lib/items.js';
import { itemAad, open, random, seal } from '../page/src/lib/crypto.js';
import { VaultService } from '../page/src/lib/vault.js';

const TRANSPORTS = [
  { name: 'in-process', http: false, latency: 0, runs: 5 },
  { name: 'http 0 ms', http: true, latency: 0, runs: 5 },
  { name: 'http 5 ms', http: true, latency: 5, runs: 3 },
  { name: 'http 50 ms', http: true, latency: 50, runs: 3 },
];

const keyStore = { async put() {}, async get() { return null; }, async delete() {} };

function sampleItem(n) {
  const item = blankItem('login');
  item.title = `Site ${n}`;
  item.notes = `Account notes for site ${n}. `.repeat(8);
  item.login.username = `user${n}@example.com`;
  item.login.password = randomBytes(12).toString('base64');
  item.login.urls = [`https://site${n}.example/login`];
  return item;
}

/** A device of one account with its keys set and nothing cached: what a first sync meets. */
async function newDevice(world) {
  const vault = new VaultService({
    local: new Area(new MemoryBackend()), session: new Area(new MemoryBackend()), keyStore,
    makeApi: world.makeApi, icons: new IconStore(),
  });
  await vault.setServer(world.origin);
  await vault.local.set('device', { token: world.token });
  await vault.refreshAccount();
  await vault.setKeys(world.identity, world.identityVersion);
  return vault;
}

/** A server with one account whose personal vault holds `count` items. */
async function world(count) {
  const server = createVaultServer();
  server.addUser({ email: 'bench@example.com', password: 'unused' });
  const { token } = server.signInDevice('bench@example.com');
  const owner = new VaultService({
    local: new Area(new MemoryBackend()), session: new Area(new MemoryBackend()), keyStore,
    makeApi: (origin, t) => new Api(origin, t, server.fetch), icons: new IconStore(),
  });
  await owner.setServer(server.origin);
  await owner.local.set('device', { token });
  await owner.adoptVaultKey(random(32), null); // registers an identity, makes the personal vault
  const vaultId = (await owner.vaults())[0].id;
  const held = await owner.vaultKey(vaultId);
  const key = await crypto.subtle.importKey('raw', held.key, 'AES-GCM', false, ['encrypt']);
  const api = await owner.api();
  for (let start = 0; start < count; start += 200) {
    await Promise.all(Array.from({ length: Math.min(200, count - start) }, async (_, i) => {
      const id = crypto.randomUUID();
      const ciphertext = await seal(key, itemAad(vaultId, held.version, id), sampleItem(start + i));
      await api.createItem({ id, vault: vaultId, key_version: held.version, ciphertext });
    }));
  }
  const { identity } = await owner.keys();
  return {
    server, owner, token, vaultId, vaultKey: Buffer.from(held.key), identity, identityVersion: identity.version,
    origin: server.origin, makeApi: (origin, t) => new Api(origin, t, server.fetch), close: async () => {},
  };
}

// Requests in flight as the program sees them (a fast server may finish each one before
// the next reaches it, so its own count says less).
const flight = { now: 0, most: 0 };
const counted = (send) => async (...args) => {
  flight.now += 1;
  flight.most = Math.max(flight.most, flight.now);
  try {
    return await send(...args);
  } finally {
    flight.now -= 1;
  }
};

/** Points the world's devices at the transport: the fetch adapter, or a socket on 127.0.0.1. */
async function useTransport(w, transport) {
  await w.close();
  w.server.latency = transport.latency;
  if (!transport.http) {
    w.origin = w.server.origin;
    w.makeApi = (origin, t) => new Api(origin, t, counted(w.server.fetch));
    w.close = async () => {};
    return;
  }
  const listening = await w.server.listen();
  w.origin = listening.origin;
  w.makeApi = (origin, t) => new Api(origin, t, counted((...args) => fetch(...args)));
  w.close = listening.close;
}

// ---- node:crypto references -------------------------------------------------------------

function openAll(key, parts) {
  for (const { iv, data, tag, aad } of parts) {
    const decipher = createDecipheriv('aes-256-gcm', key, iv);
    decipher.setAAD(aad);
    decipher.setAuthTag(tag);
    JSON.parse(Buffer.concat([decipher.update(data), decipher.final()]).toString('utf8'));
  }
}

function sealAll(key, values, aad) {
  for (const value of values) {
    const cipher = createCipheriv('aes-256-gcm', key, randomBytes(12));
    cipher.setAAD(aad);
    Buffer.concat([cipher.update(JSON.stringify(value), 'utf8'), cipher.final(), cipher.getAuthTag()]);
  }
}

// ---- measuring --------------------------------------------------------------------------

/**
 * Median ms of `subject`, `reference` and, when given, `floor`, run alternately; `prepare`
 * runs untimed before each subject run.
 */
async function measure({ runs, prepare = async () => null, subject, reference, floor }) {
  const a = [];
  const b = [];
  const c = [];
  for (let i = 0; i <= runs; i++) {
    const prepared = await prepare();
    const ms = await time(() => subject(prepared));
    const refMs = await time(reference);
    const floorMs = floor ? await time(floor) : 0;
    if (i > 0) { a.push(ms); b.push(refMs); c.push(floorMs); } // the first round warms up
  }
  return { ms: middle(a), refMs: middle(b), floorMs: middle(c) };
}

/** The platform's own opening of every item of the world's vault, as the server now holds them. */
async function webCryptoFloor(w) {
  const records = (await (await w.owner.api()).sync(0)).items.filter((r) => r.vault === w.vaultId && r.ciphertext);
  const key = await crypto.subtle.importKey('raw', w.vaultKey, 'AES-GCM', false, ['decrypt']);
  return () => Promise.all(records.map((r) => open(key, itemAad(w.vaultId, r.key_version, r.id), r.ciphertext)));
}

async function main() {
  const small = await world(1_000);
  const large = await world(10_000);
  const importing = await world(0);
  const rows = [];
  const row = (transport, name, reference, figures) => {
    rows.push({ name: `${transport.name}: ${name}`, reference, ...figures });
  };

  // The floor under every listing: the platform's own cryptography, which the page must use.
  const records = (await (await large.owner.api()).sync(0)).items.filter((item) => item.ciphertext);
  const key = await crypto.subtle.importKey('raw', large.vaultKey, 'AES-GCM', false, ['decrypt']);
  const allParts = await openedParts(large);
  row({ name: 'WebCrypto' }, 'open 10,000 items, no service', '10,000 decrypts + JSON.parse', await measure({
    runs: 5,
    subject: () => Promise.all(records.map((r) => open(key, itemAad(large.vaultId, r.key_version, r.id), r.ciphertext))),
    reference: () => openAll(large.vaultKey, allParts),
  }));

  for (const transport of TRANSPORTS) {
    const { runs } = transport;
    for (const w of [small, large]) {
      await useTransport(w, transport);
      const parts = await openedParts(w);
      const count = parts.length.toLocaleString('en');
      const figures = await measure({
        runs,
        prepare: () => newDevice(w),
        subject: async (device) => { await device.sync(); await device.entries(); },
        reference: () => openAll(w.vaultKey, parts),
        floor: await webCryptoFloor(w),
      });
      row(transport, `first sync + entries, ${count} items`, `${count} decrypts + JSON.parse`, figures);
      // What the service adds to the cryptography the page cannot do without.
      row(transport, `first sync + entries, ${count} items`, `${count} WebCrypto opens alone`,
        { ms: figures.ms, refMs: figures.floorMs, target: w === large ? 1.2 : undefined });
    }

    // One item of 10,000 changes on another device between syncs.
    const device = await newDevice(large);
    await device.sync();
    await device.entries();
    const parts = await openedParts(large);
    const changed = (await device.entries())[0];
    row(transport, 'sync changing 1 of 10,000 + entries', 'reopening all 10,000', await measure({
      runs,
      prepare: async () => {
        const current = await large.owner.entry(changed.id) ?? changed;
        const revision = large.server.item(changed.id).revision;
        await large.owner.saveItem({ id: changed.id, vault: large.vaultId, revision, item: { ...current.item, notes: String(revision) } });
        return device;
      },
      subject: async (d) => { await d.sync(); await d.entries(); },
      reference: () => openAll(large.vaultKey, parts),
    }));

    // Import: a new set of 1,000 items each run, so none is a duplicate.
    await useTransport(importing, transport);
    const importer = await newDevice(importing);
    await importer.sync();
    let batch = 0;
    let maxInFlight = 0;
    const sample = Array.from({ length: 1_000 }, (_, i) => sampleItem(i));
    const aad = Buffer.from(itemAad(importing.vaultId, 1, crypto.randomUUID()));
    const imported = await measure({
      runs,
      prepare: async () => {
        batch += 1;
        flight.most = 0;
        return sample.map((item) => ({ ...item, login: { ...item.login, username: `${batch}.${item.login.username}` } }));
      },
      subject: async (items) => {
        await importer.importItems(importing.vaultId, items);
        maxInFlight = Math.max(maxInFlight, flight.most);
      },
      reference: () => sealAll(importing.vaultKey, sample, aad),
    });
    row(transport, `import 1,000 items (most in flight: ${maxInFlight})`, '1,000 JSON + encrypts', imported);

    // Rotation of the 1,000-item vault, by its owner.
    await useTransport(small, transport);
    const rotator = await newDevice(small);
    await rotator.sync();
    const smallParts = await openedParts(small);
    const values = smallParts.map(() => sample[0]);
    row(transport, 'rotate a vault of 1,000 items', '1,000 decrypts + encrypts', await measure({
      runs,
      subject: () => rotator.rotateVault(small.vaultId),
      reference: () => { openAll(small.vaultKey, smallParts); sealAll(small.vaultKey, values, aad); },
    }));
    // The rotation moved the key on: later rounds read the new one.
    small.vaultKey = Buffer.from((await rotator.vaultKey(small.vaultId)).key);
  }
  for (const w of [small, large, importing]) await w.close();
  printTable('vault service (medians; reference: node:crypto in the same run)', rows);
}

/** The sealed parts of every item of the world's vault, as the server now holds them. */
async function openedParts(w) {
  const reply = await (await w.owner.api()).sync(0);
  return reply.items.filter((item) => item.vault === w.vaultId && item.ciphertext).map((item) => {
    const bytes = Buffer.from(item.ciphertext, 'base64');
    return {
      iv: bytes.subarray(0, 12), data: bytes.subarray(12, bytes.length - 16), tag: bytes.subarray(bytes.length - 16),
      aad: Buffer.from(itemAad(w.vaultId, item.key_version, item.id)),
    };
  });
}

await main();
