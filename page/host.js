// The host bridge: the first module of the vault page's document. It builds the storage
// areas and the one vault service, puts the `chrome` shim through which the page sends its
// page messages on the global object, connects the page side to the native shell (sign-in
// window, Windows Hello, updates, the version, web links, the tray's Lock) and runs the
// page side's timers: the activity stamp, the idle lock, the periodic sync and the
// clearing of a copied text.
//
// Lock changes reach the page in one way only: the storage-change notification for the
// session key `keys`, one side empty. Nothing here ever writes a page message, a reply,
// a session key or a sign-in answer address to the console.

import { Area, DEFAULT_SETTINGS, IdbBackend, MemoryBackend, keyStore as defaultKeyStore } from './src/lib/store.js';
import { VaultService, VaultError } from './src/lib/vault.js';
import { HELLO_AAD, seal, open, sha256 } from './src/lib/crypto.js';
import { handlePageMessage, failure, logError } from './src/lib/pages.js';
import { tell } from './src/ui/dom.js';

export const HELLO_RESET =
  'Windows Hello was reset on this computer. Unlock with your Elvane password, then turn it on again in Settings.';
const HELLO_APP_ONLY = 'Windows Hello comes with the Tessary app.';
// Windows Hello's own failure texts end with what to do on the lock screen. Turning it on in
// Settings the vault is open already, so that advice gives way to what to do there.
const UNLOCK_ADVICE = ' Unlock with your Elvane password.';
const NO_AGENT = 'no authentication agent is running.';

function turningOnText(text) {
  if (!text.endsWith(UNLOCK_ADVICE)) return text;
  const problem = text.slice(0, -UNLOCK_ADVICE.length);
  if (problem.endsWith(NO_AGENT)) return `${problem} Start your desktop's authentication agent, then turn this on again.`;
  return `${problem} Try turning it on again later.`;
}
const HELLO_OFF = "Windows Hello isn't on for Tessary.";
const UPDATES_APP_ONLY = 'Updates come with the Tessary app.';
const LOCKED = 'Tessary is locked.';

export const STAMP_MS = 10_000;
export const IDLE_CHECK_MS = 15_000;
export const SYNC_MS = 5 * 60_000;
export const CLEAR_COPY_MS = 90_000;

const HELLO_TYPES = new Set(['hello-on', 'hello-off', 'hello-unlock']);

/** The absolute address of an http or https address, else null (nothing else leaves the page). */
function webAddress(value) {
  try {
    const url = new URL(String(value));
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

/**
 * What `hello_sign` answered, as bytes: at least 32 integers 0 to 255. Anything less would
 * make the key the digest of a guessable value (that of no bytes is public), so it fails.
 */
function signatureBytes(value) {
  const usable = Array.isArray(value) && value.length >= 32
    && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255);
  if (!usable) throw new Error('Windows Hello answered without a usable signature.');
  return Uint8Array.from(value);
}

const sameKeys = (a, b) => a.ecdh === b?.ecdh && a.sign === b?.sign;

/**
 * Builds the host and starts it. Every outside thing is an option:
 *   bridge       the window's native bridge, or null
 *   local        the on-disk area; session the in-memory area; keyStore the handoff keys
 *   makeApi      the server-client maker (the vault service's default when absent)
 *   document     the page's document (link clicks, activity, the fall-back copy)
 *   clipboard    the Clipboard API object, or none
 *   alert        tells a text (the page's own box); openWindow the window opener (window.open)
 *   console      where failures are written; origin the page's own origin
 *   global       the object the `chrome` shim is put on
 * Timers come from the globals.
 */
export function createHost({
  bridge = null, local, session, keyStore, makeApi, document, clipboard, alert,
  openWindow, console: out = globalThis.console, origin = '', global = globalThis,
}) {
  // 1, 2: the bridge, the areas and the vault service.
  const vault = new VaultService({ local, session, keyStore, makeApi });
  const listeners = [];
  let lastTouch = 0;
  // How many unlock notifications went out: a request that fails with the vault locked
  // after the page heard of an unlock while it ran (a refused unlock takes its keys away
  // again) must tell the page the lock, or the vault it drew stays on its screen.
  let unlocksTold = 0;

  const keysNow = async () => Boolean(await session.get('keys'));

  function notify(oldValue, newValue) {
    const change = {};
    if (oldValue !== undefined) change.oldValue = oldValue;
    if (newValue !== undefined) change.newValue = newValue;
    const changes = { keys: change };
    for (const listener of listeners) {
      try {
        const result = listener(changes, 'session');
        if (typeof result?.then === 'function') {
          result.then(undefined, (error) => logError(out, 'a lock listener failed', error));
        }
      } catch (error) {
        logError(out, 'a lock listener failed', error);
      }
    }
  }
  const notifyLocked = () => notify({}, undefined);
  const notifyUnlocked = () => {
    unlocksTold += 1;
    notify(undefined, {});
  };

  /** Whether a request that failed must tell the page the lock: it locked while it ran. */
  async function lockedWhileRunning(hadKeys, toldBefore) {
    return !(await keysNow()) && (hadKeys || unlocksTold !== toldBefore);
  }

  function openBrowserWindow(url) {
    const address = webAddress(url);
    if (address) openWindow?.(address, '_blank', 'noopener,noreferrer');
  }

  // ---- copying ------------------------------------------------------------------------

  function copyCommand(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    try {
      area.select();
      return document.execCommand('copy') === true;
    } catch {
      return false;
    } finally {
      area.remove();
    }
  }

  async function clearIfUnchanged(text) {
    // Where reading is not offered, nothing is cleared: it might be someone else's text.
    if (typeof clipboard?.readText !== 'function') return;
    if ((await clipboard.readText()) === text) await clipboard.writeText('');
  }

  async function copy(text) {
    let written = false;
    try {
      await clipboard.writeText(text);
      written = true;
    } catch {
      written = copyCommand(text);
    }
    if (!written) throw new Error('Neither the clipboard nor the copy command took the text.');
    setTimeout(() => {
      clearIfUnchanged(text).catch(() => {});
    }, CLEAR_COPY_MS);
  }

  const platform = {
    name: 'desktop',
    // The name the server keeps for this computer, shown under Signed-in devices.
    client: { returnTo: 'app', device: 'Linux PC' },
    openUrl(url) {
      if (bridge) return bridge.invoke('link_start', { url });
      openBrowserWindow(url);
      return undefined;
    },
    // Puts a sign-in window that is still open on another address; opens none otherwise. A
    // browser window this page opened is out of its reach.
    moveSignIn(url) {
      if (bridge) return bridge.invoke('link_start', { url, replace: true });
      return undefined;
    },
    copy,
  };

  // ---- Windows Hello ------------------------------------------------------------------

  async function helloStatus() {
    let available = false;
    if (bridge) {
      try {
        available = (await bridge.invoke('hello_available', {})) === true;
      } catch {
        available = false;
      }
    }
    const on = available && (await local.get('hello')) != null;
    return { available, on };
  }

  async function forgetHello() {
    await local.remove('hello');
    if (bridge) {
      try {
        await bridge.invoke('hello_forget', {});
      } catch {
        // The local copy is gone; a credential left behind opens nothing.
      }
    }
  }

  async function helloKey(create) {
    if (!bridge) throw new VaultError('hello-unavailable', HELLO_APP_ONLY);
    let answer;
    try {
      answer = await bridge.invoke('hello_sign', { create });
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      if (text === 'canceled') throw new VaultError('hello-canceled', '');
      if (text === 'missing') {
        await local.remove('hello');
        throw new VaultError('hello-reset', HELLO_RESET);
      }
      throw new VaultError('hello-failed', create ? turningOnText(text) : text);
    }
    return sha256(signatureBytes(answer));
  }

  async function helloOn() {
    const keys = await session.get('keys');
    if (!keys) throw new VaultError('locked', LOCKED);
    const { ecdh, sign, pkcs8 } = keys.identity;
    const key = await helloKey(true);
    // The prompt can take a while: a lock, a sign-out or another unlock meanwhile means
    // these keys are no longer this session's to keep.
    const after = await session.get('keys');
    if (!after || !sameKeys({ ecdh, sign }, after.identity)) throw new VaultError('locked', LOCKED);
    await local.set('hello', { sealed: await seal(key, HELLO_AAD, { ecdh, sign, pkcs8 }) });
    return helloStatus();
  }

  async function helloUnlock() {
    const copyKept = await local.get('hello');
    if (copyKept == null) throw new VaultError('hello-off', HELLO_OFF);
    const key = await helloKey(false);
    let identity;
    try {
      identity = await open(key, HELLO_AAD, copyKept.sealed);
    } catch {
      // A credential made again since signs differently: this copy never opens again.
      await local.remove('hello');
      throw new VaultError('hello-reset', HELLO_RESET);
    }
    try {
      await vault.unlockWithIdentity(identity);
    } catch (error) {
      if (error instanceof VaultError && error.code === 'stale-keys') await local.remove('hello');
      throw error;
    }
    return vault.status();
  }

  async function helloMessage(message) {
    switch (message?.type) {
      case 'hello-on': return helloOn();
      case 'hello-off':
        await forgetHello();
        return helloStatus();
      case 'hello-unlock': return helloUnlock();
      default: return undefined;
    }
  }

  // ---- the dispatcher -----------------------------------------------------------------

  async function answer(message, type) {
    if (HELLO_TYPES.has(type)) return helloMessage(message);
    return handlePageMessage(message, { vault, local, platform, console: out });
  }

  async function handle(message) {
    const type = message !== null && typeof message === 'object' ? message.type : undefined;
    if (type === 'check-for-updates') {
      if (!bridge) return { error: 'unsupported', message: UPDATES_APP_ONLY };
      await bridge.invoke('check_for_updates', {});
      return { ok: true };
    }
    if (type === 'app-version') {
      let version = '';
      try {
        const given = bridge ? await bridge.version() : '';
        if (typeof given === 'string') version = given;
      } catch {
        // Shown as no version.
      }
      return { version };
    }

    // The status answer's Windows Hello part asks the native side; it runs beside the vault's
    // own answer instead of after it. Awaited below; when the vault's answer fails first, its
    // failure is not left unhandled.
    const hello = type === 'status' ? helloStatus() : null;
    hello?.catch(() => {});
    const toldBefore = unlocksTold;
    const hadKeys = await keysNow();
    let reply;
    try {
      reply = await answer(message, type);
    } catch (error) {
      // The vault service locks by itself when the server refuses this device, and a
      // refused unlock takes its keys away again: the page must hear of it, or opened
      // items stay on its screen.
      if (await lockedWhileRunning(hadKeys, toldBefore)) notifyLocked();
      throw error;
    }
    if (reply === undefined) return { error: 'unknown' };
    if (type === 'sign-out') await forgetHello();
    const hasKeys = await keysNow();
    if (type === 'lock' || type === 'sign-out' || (hadKeys && !hasKeys)) notifyLocked();
    else if (!hadKeys && hasKeys) notifyUnlocked();
    if (type === 'status') return { ...reply, hello: await hello };
    return reply;
  }

  // ---- the sign-in window's answer ----------------------------------------------------

  async function finishSignIn(payload) {
    const toldBefore = unlocksTold;
    let url;
    try {
      // The address is data: its query holds the code, its fragment the wrapped key.
      url = new URL(typeof payload === 'string' ? payload : '');
    } catch {
      return;
    }
    try {
      const result = await vault.completeSignIn({ search: url.search, hash: url.hash });
      if (result?.retry) {
        await platform.openUrl(result.retry);
        return;
      }
      notifyUnlocked();
    } catch (error) {
      if (await lockedWhileRunning(false, toldBefore)) notifyLocked();
      else notify(undefined, undefined);
      if (!(error instanceof VaultError && error.code === 'needs-previous')) {
        alert?.(failure(error, { console: out, type: 'link' }).message);
      }
    }
  }

  // ---- locking and the timers ---------------------------------------------------------

  // Unlocked, or waiting for the previous password: either way a lock has something to end.
  async function lockable() {
    const [keys, rekey] = await Promise.all([session.get('keys'), session.get('rekey')]);
    return Boolean(keys || rekey);
  }

  async function lockAndTell() {
    await vault.lock();
    notifyLocked();
  }

  async function trayLock() {
    if (await lockable()) await lockAndTell();
  }

  // The auto-lock choice as last read: a disk that cannot be read now must not keep the
  // vault open for good.
  let autoLockMinutes = DEFAULT_SETTINGS.autoLockMinutes;

  async function idleCheck() {
    if (!(await lockable())) return;
    const [settings, activity] = await Promise.all([vault.settings().catch(() => null), session.get('activity')]);
    // Unread, the last choice read holds, the default until one was.
    if (settings) autoLockMinutes = settings.autoLockMinutes;
    if (autoLockMinutes > 0 && activity != null && Date.now() - activity > autoLockMinutes * 60_000) await lockAndTell();
  }

  async function periodicSync() {
    if (!(await keysNow())) return;
    try {
      await vault.sync();
    } catch {
      // Tried again in five minutes; the page learns of a refusal from its next request.
    }
    if (!(await keysNow())) notifyLocked();
  }

  function onActivity() {
    const now = Date.now();
    if (now - lastTouch < STAMP_MS) return;
    lastTouch = now;
    (async () => {
      if (await lockable()) await vault.touch();
    })().catch((error) => logError(out, 'noting activity failed', error));
  }

  function onClick(event) {
    if (!bridge) return;
    let node = event.target;
    while (node && !(node.tagName === 'A' && node.getAttribute?.('href')?.startsWith('http'))) {
      node = node.parentNode;
    }
    const address = node && webAddress(node.href);
    if (!address) return;
    event.preventDefault();
    bridge.invoke('open_external', { url: address }).catch(() => {});
  }

  const chrome = {
    runtime: {
      id: 'tessary-desktop',
      sendMessage(message, callback) {
        const type = message !== null && typeof message === 'object' ? message.type : undefined;
        handle(message)
          .then((reply) => reply, (error) => failure(error, { console: out, type }))
          .then((reply) => {
            if (typeof callback === 'function') callback(reply);
          })
          .catch((error) => logError(out, 'a reply handler failed', error));
      },
      getURL(path) {
        return `${origin}/${path}`;
      },
    },
    storage: {
      onChanged: {
        addListener(listener) {
          listeners.push(listener);
        },
      },
    },
    tabs: {
      create({ url } = {}) {
        if (!bridge) {
          openBrowserWindow(url);
          return;
        }
        const address = webAddress(url);
        if (address) bridge.invoke('open_external', { url: address }).catch(() => {});
      },
    },
  };

  // A bridge that cannot listen leaves the page working without that event.
  const listen = (event, handler) => {
    new Promise((resolve) => { resolve(bridge.listen(event, handler)); })
      .catch((error) => logError(out, `listening for "${event}" failed`, error));
  };

  // 3. The shim, before anything that could wait: the page's module runs next.
  global.chrome = chrome;
  // 4. Web links, ahead of the page's own handlers.
  document.addEventListener('click', onClick, true);
  // 5. The sign-in window's answer.
  if (bridge) {
    listen('link', (event) => {
      finishSignIn(event?.payload).catch((error) => logError(out, 'finishing a sign-in failed', error));
    });
  }
  // 6. Activity.
  for (const kind of ['mousedown', 'keydown', 'wheel']) {
    document.addEventListener(kind, onActivity, { capture: true, passive: true });
  }
  // 7. The tray's Lock.
  if (bridge) {
    listen('lock', () => {
      trayLock().catch((error) => logError(out, 'locking from the tray failed', error));
    });
  }
  // 8. The timers.
  setInterval(() => {
    idleCheck().catch((error) => logError(out, 'the idle check failed', error));
  }, IDLE_CHECK_MS);
  setInterval(() => {
    periodicSync().catch((error) => logError(out, 'the periodic sync failed', error));
  }, SYNC_MS);

  return {
    chrome, handle, notify, platform, vault, helloMessage, helloStatus, forgetHello, finishSignIn,
  };
}

// In the page's document, start at once; imported anywhere else (Node), start nothing.
if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  createHost({
    bridge: window.__TESSARY_NATIVE__ ?? null,
    local: new Area(new IdbBackend('tessary-desktop')),
    session: new Area(new MemoryBackend()),
    keyStore: defaultKeyStore,
    document,
    clipboard: navigator.clipboard,
    // The page's own box: the web view's alert would block the thread that locks.
    alert: (text) => tell(text),
    openWindow: (url, target, features) => window.open(url, target, features),
    console,
    origin: location.origin,
    global: window,
  });
}
