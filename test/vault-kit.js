// What the vault service's tests share: devices of the program against the fixture vault
// server, signed in through the handoff, and devices whose answers can be lost.

import { signInAnswer } from './server/handoff.js';
import { memoryKeyStore } from './server/device.js';
import { Area, MemoryBackend } from '../page/src/lib/store.js';
import { Api } from '../page/src/lib/api.js';
import { IconStore } from '../page/src/lib/icons.js';
import { blankItem } from '../page/src/lib/items.js';
import { VaultService } from '../page/src/lib/vault.js';

export const PASSWORD = 'correct horse battery staple';

// A local backend that refuses every write while `full`, as a full disk does.
export class FullDiskBackend extends MemoryBackend {
  async set(values) {
    if (this.full) throw new DOMException('The disk is full.', 'QuotaExceededError');
    return super.set(values);
  }

  async remove(keys) {
    if (this.full) throw new DOMException('The disk is full.', 'QuotaExceededError');
    return super.remove(keys);
  }
}

/** A device of the program: its own areas and key store, talking to `server`. */
export async function newDevice(server, {
  backend = new MemoryBackend(), session = new MemoryBackend(), keyStore = memoryKeyStore(), fetch = server.fetch, limits,
} = {}) {
  const vault = new VaultService({
    local: new Area(backend),
    session: new Area(session),
    keyStore,
    makeApi: (origin, token) => new Api(origin, token, fetch, limits),
    icons: new IconStore(),
  });
  await vault.setServer(server.origin);
  vault.backend = backend;
  // What a page reload keeps: a new service over them is the same device after a reload.
  vault.areas = { backend, session, keyStore };
  return vault;
}

/** The answer address the sign-in page sends for `address`, split as the host hands it over. */
export async function answerFor(server, address, options) {
  const url = new URL(await signInAnswer(address, { fetch: server.fetch, ...options }));
  return { search: url.search, hash: url.hash };
}

export async function signIn(vault, server, email, options = {}) {
  const address = await vault.beginSignIn({ returnTo: 'app', device: 'Test PC', ...options.begin });
  return vault.completeSignIn(await answerFor(server, address, { email, password: PASSWORD, ...options }));
}

/** A new account with an unlocked device. */
export async function account(server, email, { organization = { name: 'Acme', can_share: true } } = {}) {
  server.addUser({ email, password: PASSWORD, organization });
  return anotherDevice(server, email);
}

/** One more unlocked device of an existing account. */
export async function anotherDevice(server, email) {
  const vault = await newDevice(server);
  await signIn(vault, server, email);
  return vault;
}

export const login = (title, username = 'ann', password = 'pw') => ({
  ...blankItem('login'), title, login: { ...blankItem('login').login, username, password, urls: [`https://${title}.example`] },
});

// How many item records the cache on disk holds (kept in columns, odd ones whole).
export const storedItemCount = (cache) => cache.columns.id.length + cache.others.length;

export const requests = (server, method, route) => server.log.filter((e) => e.method === method && e.route === route);

// The ways an answer is lost after the server did the work: cut off mid-body, later than
// the reply limit, or heard while this computer's disk is full, so the sync after it fails.
export const LOSSES = ['cut', 'late', 'disk'];
export const LOST = { cut: 'offline', late: 'offline', disk: 'disk-failed' };

/** A device whose next answer to `method path` can be lost in any of those ways. */
export async function lossyDevice(server, email) {
  const backend = new FullDiskBackend();
  let diskAfter = null;
  const fetch = async (url, init = {}) => {
    const reply = await server.fetch(url, init);
    const route = new URL(url).pathname.replace('/api/v1/', '');
    if (diskAfter && init.method === diskAfter.method && route === diskAfter.path && --diskAfter.nth === 0) {
      diskAfter = null;
      backend.full = true;
    }
    return reply;
  };
  const vault = await newDevice(server, { backend, fetch, limits: { reply: 1000, stall: 1000 } });
  await signIn(vault, server, email);
  vault.loseNext = (how, match) => {
    if (how === 'disk') diskAfter = { nth: 1, ...match };
    else server.loseAnswer({ ...match, how });
  };
  vault.disk = backend;
  return vault;
}

/** A new account of the Acme organization on a lossy device, with its personal vault and a shared "Team". */
export async function lossyTeam(server, email) {
  server.addUser({ email, password: PASSWORD, organization: { name: 'Acme', can_share: true } });
  const vault = await lossyDevice(server, email);
  return { vault, personal: await personalId(vault), team: await vault.createSharedVault('Team') };
}

/**
 * One Save as the editor sends it: the item saved where it is (or, new, where it goes),
 * then moved when that is not the vault chosen, or when a move was tried before, with the
 * id the editor chose for the copy there. `session` is { id, vault, revision, target, to };
 * it follows the item.
 */
export async function editorSave(vault, session, item) {
  const id = await vault.saveItem({ id: session.id, vault: session.vault, revision: session.revision, item });
  const saved = await vault.entry(id);
  Object.assign(session, { id, vault: saved.vault, revision: saved.revision });
  if (saved.vault === session.target && !session.moving) return id;
  session.moving = true;
  const moved = await vault.moveItem(id, session.target, session.to);
  Object.assign(session, { id: moved, vault: session.target, revision: (await vault.entry(moved)).revision });
  return moved;
}

/** What another device of the account opens: [vault, title, notes] of every item. */
export async function seen(server, email) {
  const other = await anotherDevice(server, email);
  return (await other.entries()).map((e) => [e.vault, e.item.title, e.item.notes]);
}

export async function personalId(vault) {
  return (await vault.vaults()).find((v) => v.kind === 'personal').id;
}

export async function titles(vault) {
  return (await vault.entries()).map((e) => e.item.title).sort();
}
