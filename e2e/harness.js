// The browser harness: Debian's Chromium driven by playwright-core, the page served from
// page/ as the desktop shell serves it (the page-file lookup, the completed policy), the
// fixture vault server on another port, a scripted native bridge and a log of the page's
// messages. One browser per test file, a fresh context per test.

import http from 'node:http';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { createVaultServer } from '../test/server/index.js';
import { signInAnswer } from '../test/server/handoff.js';
import { signedInDevice } from '../test/server/device.js';

export const ROOT = new URL('../', import.meta.url);
const PAGE = new URL('page/', ROOT);
const SHOTS = new URL('e2e/screenshots/', ROOT);

// The configured policy, kept equal to the shell's by a test.
export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
  + "connect-src 'self' ipc: http://ipc.localhost https: http://localhost:* http://127.0.0.1:*";

export const PAGE_PATH = '/src/vault/vault.html';

/**
 * How long a test waits for what the page or the program shows before it calls the run hung.
 * Only a hung run reaches it: a loaded machine or a slow virtual display takes seconds where a
 * quiet machine takes milliseconds, never minutes.
 */
export const HANG_LIMIT = 5 * 60_000;
/** A small real picture as a data address (the 16-pixel product icon). */
export const PNG = `data:image/png;base64,${readFileSync(new URL('page/icons/icon-16.png', ROOT)).toString('base64')}`;
export const PASSWORD = 'correct horse battery staple';
// What the fake key credential signs with: the same bytes every time, as a real one does.
// What the page says when the server cannot be reached, and the organization of shared-vault tests.
export const OFFLINE = "Tessary can't reach its server. Check your connection.";
export const ACME = { name: 'Acme', can_share: true };
// The list's item titles, the detail pane's shown alert, and a detail-pane button by its exact name.
export const rowTitles = (page) => page.locator('#list .item-row .title').allTextContents();
export const alert = (page) => page.locator('#detail [role=alert]:not(.hidden)');
export const button = (page, name) => page.locator('#detail').getByRole('button', { name, exact: true });
export const SIGNATURE = Array.from({ length: 64 }, (_, i) => (i * 37 + 11) % 256);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

/** The page files' keys, as the shell's table lists them. */
export function pageKeys() {
  return readFileSync(new URL('shell/config/page-files.txt', ROOT), 'utf8').split(/\r?\n/)
    .map((line) => line.trim()).filter((line) => line.startsWith('/'));
}

/** One policy source per script file: its SHA-256 after line ends are normalised, sorted. */
export function scriptHashes() {
  return pageKeys().filter((key) => key.endsWith('.js')).map((key) => {
    const text = readFileSync(new URL(`.${key}`, PAGE), 'utf8').replace(/\r\n?/g, '\n');
    return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
  }).sort();
}

/** The policy with the script hashes added to script-src, as the shell sends it. */
export function completedPolicy(policy = POLICY, hashes = scriptHashes()) {
  return policy.split(';').map((part) => part.trim()).filter(Boolean)
    .map((directive) => (directive.split(/\s+/)[0] === 'script-src' ? [directive, ...hashes].join(' ') : directive))
    .join('; ');
}

/** The page-file key a request path names, or null: the shell's lookup. */
export function lookup(pathname, keys) {
  let path = pathname.endsWith('/') ? pathname.slice(0, -1) : pathname;
  try {
    path = decodeURIComponent(path);
  } catch {
    return null;
  }
  if (path.startsWith('/')) path = path.slice(1);
  if (path === '') path = 'index.html';
  const key = `/${path}`;
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
    if (keys.has(candidate)) return candidate;
  }
  return null;
}

/** Serves page/ on 127.0.0.1 by the page-file lookup, documents with the completed policy. */
export function pageServer() {
  const keys = new Set(pageKeys());
  const policy = completedPolicy();
  const server = http.createServer((request, response) => {
    const key = lookup(new URL(request.url, 'http://127.0.0.1').pathname, keys);
    if (!key || request.method !== 'GET') {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('Not found');
      return;
    }
    const type = TYPES[key.slice(key.lastIndexOf('.'))];
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type === 'text/html') headers['content-security-policy'] = policy;
    response.writeHead(200, headers);
    response.end(readFileSync(new URL(`.${key}`, PAGE)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({ origin, policy, close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }) });
    });
  });
}

/** Debian's Chromium, headless. */
export function launch() {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: HANG_LIMIT,
    args: [...(root ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage', '--lang=en-US'],
  });
}

// Runs in the page before anything else: the frozen native bridge with scripted answers,
// a log of its calls and events on demand; a record of policy violations.
function bridgeScript({ answers, bridge }) {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  if (!bridge) return;
  const handlers = new Map();
  const held = new Map();
  // Answers changed by a test outlive a reload of the page (sessionStorage is per tab).
  const saved = sessionStorage.getItem('__bridgeAnswers');
  const control = {
    calls: [],
    answers: saved ? JSON.parse(saved) : answers,
    set(command, value) {
      control.answers[command] = value;
      sessionStorage.setItem('__bridgeAnswers', JSON.stringify(control.answers));
    },
    emit(event, payload) {
      handlers.get(event)?.({ event, payload });
    },
    release(command, value) {
      for (const settle of held.get(command) ?? []) settle(value);
      held.delete(command);
    },
    waiting: (command) => (held.get(command) ?? []).length,
  };
  window.__bridge = control;
  const answer = (command, args) => {
    const scripted = control.answers[command];
    if (scripted && typeof scripted === 'object' && !Array.isArray(scripted)) {
      if (scripted.hold) {
        return new Promise((resolve, reject) => {
          if (!held.has(command)) held.set(command, []);
          held.get(command).push((value) => (value?.reject !== undefined ? reject(value.reject) : resolve(value ?? null)));
        });
      }
      if (scripted.reject !== undefined) return Promise.reject(scripted.reject);
    }
    return Promise.resolve(scripted === undefined ? null : scripted);
  };
  Object.defineProperty(window, '__TESSARY_NATIVE__', {
    value: Object.freeze({
      invoke(command, args) {
        control.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        if (command === 'link_start') window.__tessaryLinkStart(args?.url ?? '');
        return answer(command, args);
      },
      listen(event, handler) {
        handlers.set(event, handler);
        return Promise.resolve();
      },
      version: () => Promise.resolve('1.0.0-test'),
    }),
    writable: false,
    configurable: false,
  });
}

// Runs in the page before anything else: wraps the shim's sendMessage as host.js installs
// it, logs every message, and can hold the replies of a type until released.
function messageScript() {
  const log = [];
  const holding = new Set();
  const held = new Map();
  const fakes = new Map();
  window.__messages = {
    log,
    // Answers a type instead of the host (for states the fixture cannot reach): a fixed
    // reply or a function of the message; null gives the type back to the host.
    fake(type, reply) {
      if (reply === null) fakes.delete(type);
      else fakes.set(type, reply);
    },
    hold(type) {
      holding.add(type);
    },
    // Delivers the held replies of a type in the order given (arrival order by default).
    release(type, order) {
      holding.delete(type);
      const waiting = held.get(type) ?? [];
      held.delete(type);
      for (const index of order ?? waiting.keys()) waiting[index]();
    },
    held: (type) => (held.get(type) ?? []).length,
  };
  let shim;
  Object.defineProperty(window, 'chrome', {
    configurable: true,
    get: () => shim,
    set(value) {
      const runtime = value?.runtime;
      if (runtime && typeof runtime.sendMessage === 'function') {
        const send = runtime.sendMessage.bind(runtime);
        runtime.sendMessage = (message, callback) => {
          log.push(JSON.parse(JSON.stringify(message ?? null)));
          const answer = (reply) => {
            const deliver = () => callback?.(reply);
            if (!holding.has(message?.type)) return deliver();
            if (!held.has(message.type)) held.set(message.type, []);
            held.get(message.type).push(deliver);
            return undefined;
          };
          if (fakes.has(message?.type)) {
            const fake = fakes.get(message.type);
            const reply = typeof fake === 'function' ? fake(message) : structuredClone(fake);
            Promise.resolve().then(() => answer(reply));
          } else {
            send(message, answer);
          }
        };
      }
      shim = value;
    },
  });
}

/**
 * A fresh context and page against a fresh fixture vault server.
 *   bridge      false for a page without the native bridge
 *   answers     the native commands' scripted answers (a value, { reject: text }, { hold: true })
 *   clipboard   false to leave the clipboard permission out
 *   colorScheme, viewport, clock (install page.clock before load)
 */
export async function open(browser, pages, {
  bridge = true, answers = {}, clipboard = true, colorScheme = 'light', viewport = { width: 1120, height: 740 },
  clock = false,
} = {}) {
  const vault = createVaultServer();
  const listening = await vault.listen();
  const context = await browser.newContext({ colorScheme, viewport, locale: 'en-US' });
  context.setDefaultTimeout(HANG_LIMIT);
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: pages.origin });
  const problems = [];
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    offsite.push(url.href);
    return route.abort();
  });
  const t = {
    vault, server: listening.origin, context, problems, offsite,
    signInAs: null, // { email, password, signup, remembered } for the next link_start
    dialogs: [],
    nextDialogs: [],
  };
  await context.exposeBinding('__tessaryLinkStart', async (_source, url) => {
    if (!t.signInAs) return;
    const answer = await signInAnswer(url, { ...t.signInAs, fetch: globalThis.fetch });
    await t.page.evaluate((address) => window.__bridge.emit('link', address), answer);
  });
  await context.addInitScript(bridgeScript, {
    bridge, answers: { hello_available: false, hello_forget: null, link_start: null, open_external: null, ...answers },
  });
  await context.addInitScript(messageScript);
  const page = await context.newPage();
  t.page = page;
  if (clock) await page.clock.install();
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  // The page asks in boxes of its own: the web view's alert and OK/Cancel boxes would block
  // its thread, and with it every lock. One of those is a fault.
  page.on('dialog', (dialog) => {
    problems.push(`the web view's ${dialog.type()} box: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  t.goto = (hash = '') => page.goto(`${pages.origin}${PAGE_PATH}${hash}`);
  t.messages = () => page.evaluate(() => window.__messages.log);
  t.sent = async (type) => (await t.messages()).filter((m) => m?.type === type);
  t.answer = (command, value) => page.evaluate(([c, v]) => window.__bridge.set(c, v), [command, value]);
  t.calls = async (command) => (await page.evaluate(() => window.__bridge.calls)).filter((c) => c.command === command);
  t.rpc = (message) => page.evaluate((m) => new Promise((resolve) => window.chrome.runtime.sendMessage(m, resolve)), message);
  t.shot = (name) => shot(page, name);
  // Clicks what asks a question, then answers the page's box (role alertdialog) with the next
  // of `nextDialogs` (true: OK; false or none: Cancel) and records { type, message } in
  // `dialogs`, the type "confirm" for a box with Cancel and "alert" for one with OK alone.
  t.asked = async (target) => {
    await target.click();
    const box = page.getByRole('alertdialog').last();
    await box.waitFor();
    const { message, cancel } = await box.evaluate((node) => ({
      message: document.getElementById(node.getAttribute('aria-describedby'))?.textContent ?? '',
      cancel: [...node.querySelectorAll('button')].some((button) => button.textContent === 'Cancel'),
    }));
    t.dialogs.push({ type: cancel ? 'confirm' : 'alert', message });
    const ok = !cancel || t.nextDialogs.shift() === true;
    const handle = await box.elementHandle();
    await box.getByRole('button', { name: ok ? 'OK' : 'Cancel', exact: true }).click();
    await handle.waitForElementState('hidden');
    return message;
  };
  t.close = async () => {
    const violations = await page.evaluate(() => window.__violations).catch(() => []);
    await context.close();
    await listening.close();
    return [...problems, ...violations.map((v) => `violation: ${v}`), ...offsite.map((u) => `off-site request: ${u}`)];
  };
  return t;
}

// Every screen is shot; none may show a missing value as text.
export async function shot(page, name) {
  assert.doesNotMatch(await page.locator('body').innerText(), /\bnull\b|\bundefined\b|\[object /, `screen ${name}`);
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: new URL(`${name}.png`, SHOTS).pathname });
}

/**
 * Opens the page signed in and unlocked as a new account: the server set through the
 * page's own message, the sign-in answered by the fixture's sign-in page code.
 */
export async function signedIn(t, { email = 'ann@example.com', organization = null, hash = '' } = {}) {
  if (!t.vault.user(email)) t.vault.addUser({ email, password: PASSWORD, organization });
  await t.goto(hash);
  await t.page.getByRole('button', { name: 'Sign in with Elvane' }).waitFor();
  await t.rpc({ type: 'set-server', server: t.server });
  t.signInAs = { email, password: PASSWORD };
  await t.page.getByRole('button', { name: 'Sign in with Elvane' }).click();
  await t.page.locator('#side .nav', { hasText: 'All items' }).waitFor();
  t.email = email;
  return email;
}

/**
 * Another device of an account, in Node: makes the account's vaults and items before the
 * page signs in (the account is made first when it does not exist).
 */
export function device(t, email, { organization = null } = {}) {
  return signedInDevice(t.vault, email, PASSWORD, { organization });
}


/**
 * Registers one browser and one page server for the test file; answers `run(options, body)`,
 * which gives `body` a fresh context and fails when the page threw, broke the policy or
 * asked for anything off 127.0.0.1.
 */
export function setup() {
  let browser;
  let pages;
  before(async () => {
    pages = await pageServer();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await pages?.close();
  });
  const run = async (options, body) => {
    const t = await open(browser, pages, options);
    let problems;
    try {
      await body(t);
    } finally {
      problems = await t.close();
    }
    assert.deepEqual(problems, [], 'the page stayed clean');
  };
  run.pages = () => pages;
  return run;
}
