// Where the page side keeps things: the on-disk values store, the in-memory session area,
// the key store for the handoff key of a sign-in in flight, and the settings defaults.
//
// Every on-disk operation opens its own connection and closes it whatever happens, so no
// connection outlives the page's own asynchronous step and nothing needs tearing down.
// `indexedDB` is looked up at call time: the host may install it after this module loads,
// and tests swap it between cases.

const VALUES = 'values';
const KEYS_DB = 'tessary';
const KEYS = 'keys';

// Frozen, array included, so that a settings object merged over it can never change the
// defaults when a caller edits what it got back.
export const DEFAULT_SETTINGS = Object.freeze({
  autoLockMinutes: 30,
  lockWhenComputerLocks: true,
  deviceUnlock: true,
  inlineMenu: true,
  smartDetection: true,
  copyTotpAfterFill: true,
  offerToSave: true,
  neverSave: Object.freeze([]),
  siteIcons: true,
});

function platformDb() {
  const factory = globalThis.indexedDB;
  if (!factory) throw new Error('IndexedDB is not available here.');
  return factory;
}

function openDb(name, storeName) {
  return new Promise((resolve, reject) => {
    const request = platformDb().open(name, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(storeName)) db.createObjectStore(storeName);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Runs one transaction on one object store of a database opened for this call alone.
// `work(store)` issues the requests and returns a function that reads their results; it
// is called once the transaction has committed, so a read never sees a half-done write.
export async function withStore(name, storeName, mode, work) {
  const db = await openDb(name, storeName);
  return new Promise((resolve, reject) => {
    let tx;
    let collect;
    try {
      tx = db.transaction(storeName, mode);
      collect = work(tx.objectStore(storeName));
    } catch (error) {
      // A request that throws at once (a value that cannot be cloned) must not commit
      // the requests issued before it.
      try { tx?.abort(); } catch { /* already finished */ }
      db.close();
      reject(error);
      return;
    }
    tx.oncomplete = () => {
      db.close();
      try { resolve(collect?.()); } catch (error) { reject(error); }
    };
    tx.onabort = () => {
      db.close();
      reject(tx.error ?? new DOMException('The transaction was aborted.', 'AbortError'));
    };
  });
}

function emptyRecord() {
  return Object.create(null);
}

export class MemoryBackend {
  constructor() {
    this.values = new Map();
  }

  async get(key) {
    const found = emptyRecord();
    if (this.values.has(key)) found[key] = structuredClone(this.values.get(key));
    return found;
  }

  async set(values) {
    // Copy everything first: a value that cannot be copied fails the whole set.
    const copies = Object.keys(values).map((key) => [key, structuredClone(values[key])]);
    for (const [key, value] of copies) this.values.set(key, value);
  }

  async remove(keys) {
    for (const key of keys) this.values.delete(key);
  }

  async clear() {
    this.values.clear();
  }
}

export class IdbBackend {
  constructor(name) {
    this.name = name;
  }

  get(key) {
    return withStore(this.name, VALUES, 'readonly', (store) => {
      // A cursor tells a stored undefined apart from an absent key; a plain get cannot.
      const request = store.openCursor(key);
      let found = false;
      let value;
      request.onsuccess = () => {
        if (request.result) {
          found = true;
          value = request.result.value;
        }
      };
      return () => {
        const record = emptyRecord();
        if (found) record[key] = value;
        return record;
      };
    });
  }

  set(values) {
    return withStore(this.name, VALUES, 'readwrite', (store) => {
      for (const key of Object.keys(values)) store.put(values[key], key);
    });
  }

  remove(keys) {
    return withStore(this.name, VALUES, 'readwrite', (store) => {
      for (const key of keys) store.delete(key);
    });
  }

  clear() {
    return withStore(this.name, VALUES, 'readwrite', (store) => {
      store.clear();
    });
  }
}

export class Area {
  constructor(backend) {
    this.backend = backend;
  }

  async get(key, fallback = null) {
    const found = await this.backend.get(key);
    return Object.hasOwn(found, key) ? found[key] : fallback;
  }

  async set(key, value) {
    const values = emptyRecord();
    values[key] = value;
    await this.backend.set(values);
  }

  async remove(...keys) {
    await this.backend.remove(keys);
  }

  async clear() {
    await this.backend.clear();
  }
}

// Where the platform has no IndexedDB the handoff key lives for the page's life only.
const memoryKeys = new Map();

export const keyStore = {
  async put(name, value) {
    if (!globalThis.indexedDB) {
      memoryKeys.set(name, value);
      return;
    }
    await withStore(KEYS_DB, KEYS, 'readwrite', (store) => {
      store.put(value, name);
    });
  },

  async get(name) {
    if (!globalThis.indexedDB) return memoryKeys.get(name) || null;
    const value = await withStore(KEYS_DB, KEYS, 'readonly', (store) => {
      const request = store.get(name);
      return () => request.result;
    });
    return value || null;
  },

  async delete(name) {
    if (!globalThis.indexedDB) {
      memoryKeys.delete(name);
      return;
    }
    await withStore(KEYS_DB, KEYS, 'readwrite', (store) => {
      store.delete(name);
    });
  },
};
