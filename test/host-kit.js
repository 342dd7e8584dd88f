// What the host tests share: a scripted native bridge, a small fake document and clipboard,
// and a host started on MemoryBackends against the fixture vault server. Every host is
// built with setInterval, setTimeout and Date mocked, so timers move only when a test ticks.

import { signInAnswer } from './server/handoff.js';
import { memoryKeyStore } from './server/device.js';
import { Area, MemoryBackend } from '../page/src/lib/store.js';
import { Api } from '../page/src/lib/api.js';
import { createHost } from '../page/host.js';

export const PASSWORD = 'correct horse battery staple';
// A real epoch, so that dates in the fixture's records read as dates.
export const NOW = Date.UTC(2026, 11, 17, 9, 0, 0);
// What the fake key credential signs with: the same bytes every time, as a real one does.
export const SIGNATURE = Array.from({ length: 64 }, (_, i) => (i * 37 + 11) % 256);

/**
 * A native bridge whose commands answer from `answers` (a value, or a function of the
 * arguments; a thrown value or rejected promise is the command's failure text). Every
 * invocation is recorded in `calls`; `emit` delivers a native event.
 */
export function fakeBridge(answers = {}) {
  const handlers = new Map();
  const bridge = {
    calls: [],
    answers: {
      hello_available: true,
      hello_sign: () => SIGNATURE,
      hello_forget: null,
      link_start: null,
      open_external: null,
      check_for_updates: null,
      ...answers,
    },
    version: async () => '1.4.2',
    async invoke(command, args) {
      bridge.calls.push({ command, args });
      const answer = bridge.answers[command];
      return typeof answer === 'function' ? answer(args) : answer;
    },
    async listen(event, handler) {
      handlers.set(event, handler);
    },
    emit(event, payload) {
      handlers.get(event)?.({ event, payload });
    },
    called: (command) => bridge.calls.filter((c) => c.command === command),
  };
  return bridge;
}

class FakeElement {
  constructor(tagName, document) {
    this.tagName = tagName.toUpperCase();
    this.document = document;
    this.attributes = new Map();
    this.style = {};
    this.parentNode = null;
    this.children = [];
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  // A link's absolute address, resolved against the page's origin as a browser does.
  get href() {
    return new URL(this.getAttribute('href') ?? '', `${this.document.origin}/`).href;
  }

  appendChild(child) {
    child.parentNode = this;
    this.children.push(child);
    return child;
  }

  remove() {
    if (!this.parentNode) return;
    this.parentNode.children = this.parentNode.children.filter((c) => c !== this);
    this.parentNode = null;
  }

  select() {
    this.document.selected = this.value;
  }
}

/** Just enough of a document for the host: listeners, elements, a body and the copy command. */
export function fakeDocument({ origin = 'tessary-app://localhost' } = {}) {
  const document = {
    origin,
    listeners: [],
    selected: null,
    copyCommand: true,
    commands: [],
    addEventListener(type, listener, options) {
      document.listeners.push({ type, listener, options });
    },
    createElement(tag) {
      return new FakeElement(tag, document);
    },
    execCommand(command) {
      document.commands.push({ command, text: document.selected });
      const result = typeof document.copyCommand === 'function' ? document.copyCommand() : document.copyCommand;
      if (result === true) document.clipboard?.put(document.selected);
      return result;
    },
    /** Runs the listeners of `type` as a browser would: capture-phase ones first. */
    dispatch(type, event = {}) {
      const full = { defaultPrevented: false, preventDefault() { full.defaultPrevented = true; }, ...event };
      for (const { listener, options } of document.listeners.filter((l) => l.type === type)) listener(full);
      return full;
    },
  };
  document.body = new FakeElement('body', document);
  return document;
}

/** A clipboard: `writes` fail while `refuseWrites`, reading is left out with `readable` false. */
export function fakeClipboard({ readable = true } = {}) {
  const clipboard = {
    text: '',
    refuseWrites: false,
    put(text) {
      clipboard.text = text;
    },
    async writeText(text) {
      if (clipboard.refuseWrites) throw new DOMException('Write permission denied.', 'NotAllowedError');
      clipboard.text = text;
    },
  };
  if (readable) clipboard.readText = async () => clipboard.text;
  return clipboard;
}

/** A console that keeps its lines. */
export function recordingConsole() {
  const lines = [];
  return { lines, error: (...parts) => lines.push(parts.map(String).join(' ')) };
}

const mocked = new WeakSet();

/** Mocks setInterval, setTimeout and Date for the test `t` (once, however many hosts it starts). */
export function mockTimers(t) {
  if (mocked.has(t)) return;
  mocked.add(t);
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'], now: NOW });
}

/**
 * A started host against `server`, with timers mocked for the test `t`. `bridge: null`
 * builds a host without the native bridge. Lock notifications land in `kit.changes`.
 */
export async function startHost(t, server, {
  bridge = fakeBridge(), local = new Area(new MemoryBackend()), clipboard = fakeClipboard(),
} = {}) {
  mockTimers(t);
  const document = fakeDocument();
  document.clipboard = clipboard;
  const out = recordingConsole();
  const alerts = [];
  const opened = [];
  const global = {};
  const host = createHost({
    bridge,
    local,
    session: new Area(new MemoryBackend()),
    keyStore: memoryKeyStore(),
    makeApi: (origin, token) => new Api(origin, token, server.fetch),
    document,
    clipboard,
    alert: (text) => alerts.push(text),
    openWindow: (...args) => opened.push(args),
    console: out,
    origin: 'tessary-app://localhost',
    global,
  });
  const changes = [];
  global.chrome.storage.onChanged.addListener((change, area) => changes.push([change, area]));
  await host.vault.setServer(server.origin);
  return { host, bridge, document, clipboard, console: out, alerts, opened, global, changes, local, server };
}

/** Sends a page message through the shim, as the page does; resolves with what the callback got. */
export function send(kit, message) {
  return new Promise((resolve) => {
    kit.global.chrome.runtime.sendMessage(message, resolve);
  });
}

/** Lets the host's asynchronous work run until `done()` holds (timers stay mocked). */
export async function until(done, what = 'the host to finish') {
  const started = performance.now();
  while (!(await done())) {
    if (performance.now() - started > 20_000) throw new Error(`Waited too long for ${what}`);
    await new Promise((resolve) => { setImmediate(resolve); });
  }
}

/** A few turns of the event loop: enough for work that touches only memory areas. */
export async function idle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => { setImmediate(resolve); });
}

export const LOCK = { keys: { oldValue: {} } };
export const UNLOCK = { keys: { newValue: {} } };
export const FAILED_SIGN_IN = { keys: {} };

/** What the sign-in page answers for the address `link_start` was last given. */
export async function answerLastSignIn(kit, { email, password = PASSWORD, ...options } = {}) {
  const address = kit.bridge.called('link_start').at(-1).args.url;
  return signInAnswer(address, { fetch: kit.server.fetch, email, password, ...options });
}

/** Signs the host's device in through the sign-in window and its answer: unlocked after. */
export async function signIn(kit, email) {
  const started = kit.changes.length;
  const reply = await send(kit, { type: 'sign-in' });
  if (reply.error) throw new Error(`sign-in refused: ${reply.error}`);
  kit.bridge.emit('link', await answerLastSignIn(kit, { email }));
  await until(() => kit.changes.length > started, 'the sign-in to end');
  if (!(await kit.host.vault.session.get('keys'))) throw new Error('the sign-in did not unlock');
}

/** A fixture account and a host signed in to it. */
export async function unlockedHost(t, server, email, options) {
  if (!server.user(email)) server.addUser({ email, password: PASSWORD, organization: { name: 'Acme', can_share: true } });
  const kit = await startHost(t, server, options);
  await signIn(kit, email);
  kit.changes.length = 0;
  return kit;
}

/** Moves the mocked clock on by `ms` in `step`s, letting the host's work run after each. */
export async function advance(t, ms, step = 5_000) {
  for (let gone = 0; gone < ms; gone += step) {
    t.mock.timers.tick(Math.min(step, ms - gone));
    await idle();
  }
}
