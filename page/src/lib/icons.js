// Site icons beside logins. Only a login's site (its registrable domain) ever leaves the
// device; the server's answers are kept here so the page draws icons without asking again
// until they grow old.

import { exactHost, parseSaved, registrableDomain } from './domains.js';
import { withStore } from './store.js';

export const ICON_TTL = 30 * 86_400_000;
export const NONE_TTL = 86_400_000;
export const BATCH = 50;

const ICONS = 'icons';

export function iconDomain(item) {
  if (!item || item.type !== 'login') return '';
  const login = item.login ?? {};
  const urls = Array.isArray(login.urls) ? login.urls : [];
  const passkeys = Array.isArray(login.passkeys) ? login.passkeys : [];
  for (const candidate of [...urls, ...passkeys.map((passkey) => passkey?.rpId)]) {
    const url = typeof candidate === 'string' ? parseSaved(candidate) : null;
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || exactHost(url)) continue;
    return registrableDomain(url.hostname);
  }
  return '';
}

// A site without an icon is asked about again sooner: it may have gained one.
export function isFresh(record, now = Date.now()) {
  if (!record || record.at == null) return false;
  return now - record.at < (record.icon == null ? NONE_TTL : ICON_TTL);
}

export class IconStore {
  constructor(name = 'tessary-icons') {
    this.name = name;
    // Used only where the platform has no IndexedDB; lives as long as the page.
    this.memory = new Map();
  }

  async getMany(sites) {
    const found = new Map();
    if (!globalThis.indexedDB) {
      for (const site of sites) {
        if (this.memory.has(site)) found.set(site, structuredClone(this.memory.get(site)));
      }
      return found;
    }
    return withStore(this.name, ICONS, 'readonly', (store) => {
      const requests = sites.map((site) => [site, store.get(site)]);
      return () => {
        for (const [site, request] of requests) {
          if (request.result !== undefined) found.set(site, request.result);
        }
        return found;
      };
    });
  }

  async putMany(records) {
    const sites = Object.keys(records);
    if (sites.length === 0) return;
    if (!globalThis.indexedDB) {
      const copies = sites.map((site) => [site, structuredClone(records[site])]);
      for (const [site, record] of copies) this.memory.set(site, record);
      return;
    }
    await withStore(this.name, ICONS, 'readwrite', (store) => {
      for (const site of sites) store.put(records[site], site);
    });
  }

  async clear() {
    if (!globalThis.indexedDB) {
      this.memory.clear();
      return;
    }
    await withStore(this.name, ICONS, 'readwrite', (store) => {
      store.clear();
    });
  }
}
