// Another device of an account, in Node, on a fixture vault server: the vault service signed
// in through the fixture's own sign-in page code, with storage and keys in memory. What tests
// and `make demo` use to make an account's vaults and items before the program signs in.

import { Area, MemoryBackend } from '../../page/src/lib/store.js';
import { Api } from '../../page/src/lib/api.js';
import { VaultService } from '../../page/src/lib/vault.js';
import { signInAnswer } from './handoff.js';

/** A key store in memory, as the program's platform key store behaves. */
export function memoryKeyStore() {
  const entries = new Map();
  return {
    async put(name, value) { entries.set(name, value); },
    async get(name) { return entries.get(name) ?? null; },
    async delete(name) { entries.delete(name); },
  };
}

/** The account is made first when the server does not know it. */
export async function signedInDevice(server, email, password, { organization = null } = {}) {
  if (!server.user(email)) server.addUser({ email, password, organization });
  const service = new VaultService({
    local: new Area(new MemoryBackend()),
    session: new Area(new MemoryBackend()),
    keyStore: memoryKeyStore(),
    makeApi: (origin, token) => new Api(origin, token, server.fetch),
  });
  await service.setServer(server.origin);
  const address = await service.beginSignIn({ returnTo: 'app', device: 'Seed PC' });
  const url = new URL(await signInAnswer(address, { email, password, fetch: server.fetch }));
  await service.completeSignIn({ search: url.search, hash: url.hash });
  service.personal = async () => (await service.vaults()).find((v) => v.kind === 'personal').id;
  return service;
}
