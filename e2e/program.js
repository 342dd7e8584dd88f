// The built program as a person runs it, driven by WebKitWebDriver: each session has its own
// virtual display (xvfb-run), its own session bus (dbus-run-session) with an unlocked keyring,
// fresh HOME and XDG folders, and a fixture vault server on 127.0.0.1. The program is the test
// build (automation compiled in) and accepts the driver only because the driver starts it with
// --automation. The update service address points at 127.0.0.1, so nothing reaches the network.

import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createVaultServer } from '../test/server/index.js';
import { listen } from '../test/server/http.js';
import { drawn, readXwd, writePng } from './xwd.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const BUILD = path.resolve(ROOT, process.env.E2E_BUILD_DIR ?? 'build-e2e');
export const PROGRAM = path.join(BUILD, 'shell/src/tessary');
// The same test build with a higher build number: the update the updates flow installs.
export const NEXT_PROGRAM = path.join(`${BUILD}-next`, 'shell/src/tessary');
export const NEXT_VERSION = '1.0.0-build.34';
export const SHOTS = path.join(ROOT, 'build/screenshots/e2e');
export const PASSWORD = 'correct horse battery staple';
export const PAGE_ORIGIN = 'tessary-app://localhost';

export const KEYRING_PASSWORD = 'e2e-keyring-password';
const MENU = '/org/ayatana/NotificationItem/main/Menu';

/** Whether the automation-enabled build is there; the tests skip with this reason otherwise. */
export function missingBuild() {
  return existsSync(PROGRAM) ? null : `the test build is missing (${PROGRAM}); run make test`;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, probe, { timeout = 15_000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

// A session bus that starts nothing on demand: with no keyring daemon running, no Secret
// Service can appear on it.
const BARE_BUS = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

// Inside the display and the bus: note where they are, start the keyring (unless the session
// has none), then the driver.
const INSIDE = String.raw`
set -eu
printf '%s\n%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$(printenv XAUTHORITY || true)" > "$E2E_DIR/session.part"
mv "$E2E_DIR/session.part" "$E2E_DIR/session"
[ "$E2E_KEYRING" = 1 ] || exec WebKitWebDriver --port="$E2E_DRIVER_PORT" >"$E2E_DIR/driver.log" 2>&1
printf '%s' "$E2E_KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$E2E_DIR/keyring.log" 2>&1 &
for _ in $(seq 200); do
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
exec WebKitWebDriver --port="$E2E_DRIVER_PORT" >"$E2E_DIR/driver.log" 2>&1
`;

/**
 * One desktop session: display, bus, keyring, driver. `start()` launches the program through
 * the driver on this session's profile; `stop()` ends the whole session.
 */
export class Desktop {
  constructor(t, { dir } = {}) {
    this.t = t;
    this.dir = dir ?? mkdtempSync(path.join(tmpdir(), 'tessary-e2e-'));
    this.ownsDir = !dir;
    this.home = path.join(this.dir, 'home');
    for (const sub of ['home', 'data', 'config', 'cache', 'runtime']) mkdirSync(path.join(this.dir, sub), { recursive: true });
    chmodSync(path.join(this.dir, 'runtime'), 0o700);
    mkdirSync(SHOTS, { recursive: true });
  }

  /** `keyring: false` gives a session bus with no Secret Service on it and none to start. */
  async open({ updatesUrl = 'https://127.0.0.1:9/', keyring = true } = {}) {
    this.port = await freePort();
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
      // A fixed language: the page's collation and texts do not depend on this machine.
      LANG: 'C.UTF-8',
      NO_AT_BRIDGE: '1',
      ELVANE_UPDATES_URL: updatesUrl,
      E2E_DIR: this.dir,
      E2E_DRIVER_PORT: String(this.port),
      E2E_KEYRING_PASSWORD: KEYRING_PASSWORD,
      E2E_KEYRING: keyring ? '1' : '0',
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    rmSync(path.join(this.dir, 'session'), { force: true });
    const bus = [];
    if (!keyring) {
      const config = path.join(this.dir, 'bare-bus.conf');
      writeFileSync(config, BARE_BUS);
      bus.push(`--config-file=${config}`);
    }
    this.process = spawn('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', ...bus, '--', 'bash', '-c', INSIDE], {
      env, detached: true, stdio: 'ignore',
    });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
    const lines = await until('the virtual display', () => {
      const file = path.join(this.dir, 'session');
      return existsSync(file) && readFileSync(file, 'utf8').split('\n');
    });
    this.env = { ...env, DISPLAY: lines[0], DBUS_SESSION_BUS_ADDRESS: lines[1] };
    if (lines[2]) this.env.XAUTHORITY = lines[2];
    await until('the WebDriver service', async () => (await fetch(`http://127.0.0.1:${this.port}/status`)).ok);
    return this;
  }

  /** Starts the program through the driver; its exit code lands in `exit-code` of the session. */
  async start({ program = PROGRAM } = {}) {
    const wrapper = path.join(this.dir, 'run-program');
    rmSync(path.join(this.dir, 'exit-code'), { force: true });
    // The program's own log (never a secret in it) goes to `program.log` of the session.
    writeFileSync(wrapper, `#!/bin/sh\n"${program}" "$@" 2>>"${this.dir}/program.log"\necho $? > "${this.dir}/exit-code"\n`, { mode: 0o755 });
    const reply = await this.wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation'] } } },
    });
    this.session = reply.sessionId;
    await this.waitFor('the vault page', () => document.readyState === 'complete' && document.querySelector('#detail') !== null);
    return this;
  }

  /** What the program has written to its log so far. */
  log() {
    const file = path.join(this.dir, 'program.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  /** The program's exit code once it has ended (null while it runs). */
  exitCode() {
    const file = path.join(this.dir, 'exit-code');
    return existsSync(file) ? Number(readFileSync(file, 'utf8').trim()) : null;
  }

  /** How many copies of the program run in this session (the driver starts them in its group). */
  programs() {
    return Number(this.sh(`pgrep -c -g ${this.process.pid} -x tessary || true`));
  }

  /**
   * The web processes of the program running in this session, each with the depth of its
   * process-id namespace (1: the machine's own) and its seccomp mode (2: a system-call filter).
   */
  webProcesses() {
    const program = this.sh(`pgrep -g ${this.process.pid} -x tessary || true`).split('\n')[0];
    if (!program) return [];
    const tree = [program];
    for (let i = 0; i < tree.length; i++) {
      tree.push(...this.sh(`pgrep -P ${tree[i]} || true`).split('\n').filter(Boolean));
    }
    return tree.filter((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces').map((pid) => {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      return {
        pid: Number(pid),
        namespaces: /^NSpid:\s+(.*)$/m.exec(status)[1].trim().split(/\s+/).length,
        seccomp: Number(/^Seccomp:\s+(\d+)$/m.exec(status)[1]),
      };
    });
  }

  async waitForExit(timeout = 15_000) {
    return until('the program to end', () => this.exitCode() !== null, { timeout }).then(() => this.exitCode());
  }

  /** Forgets the driver's session without closing anything (after the program has quit). */
  async dropSession() {
    if (!this.session) return;
    await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = null;
  }

  async stop() {
    await this.dropSession();
    if (this.process && this.process.exitCode === null) {
      try { process.kill(-this.process.pid, 'SIGTERM'); } catch { /* already gone */ }
      await Promise.race([this.exited, sleep(3000)]);
      try { process.kill(-this.process.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    // The program and its web processes were started by the driver, in the same group.
    if (this.ownsDir) rmSync(this.dir, { recursive: true, force: true });
  }

  // ---- WebDriver

  async wd(method, route, body) {
    // Only what was asked, never its body: typed passwords travel in it.
    if (process.env.E2E_DEBUG) console.error(new Date().toISOString(), method, route);
    const response = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      const failure = new Error(`${method} ${route}: ${answer.value?.error ?? response.status} ${answer.value?.message ?? ''}`);
      failure.code = answer.value?.error;
      throw failure;
    }
    return answer.value;
  }

  /** Runs a function in the main view's page and answers its (awaited) value. */
  run(fn, ...args) {
    return this.wd('POST', `/session/${this.session}/execute/sync`, {
      script: `return (${fn}).apply(null, arguments);`, args,
    });
  }

  /** Runs an async function in the page and answers what it resolves to. */
  runAsync(fn, ...args) {
    return this.wd('POST', `/session/${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
          .then((value) => done({ value }), (error) => done({ error: String(error && error.message || error) }));`,
      args,
    }).then((answer) => {
      if (answer?.error !== undefined) throw new Error(answer.error);
      return answer?.value;
    });
  }

  waitFor(what, fn, { timeout = 15_000, args = [] } = {}) {
    return until(what, () => this.run(fn, ...args), { timeout });
  }

  async element(xpath, { timeout = 15_000 } = {}) {
    return until(`element ${xpath}`, async () => {
      const found = await this.wd('POST', `/session/${this.session}/elements`, { using: 'xpath', value: xpath });
      return found[0];
    }, { timeout });
  }

  /** Clicks the button (or link) whose text or label is `name`, once it is there. */
  click(name) {
    const literal = xpathLiteral(name);
    return this.clickAt(`//*[(self::button or self::a or @role='button') and (normalize-space()=${literal} or @aria-label=${literal} or @title=${literal})]`);
  }

  async clickAt(xpath) {
    const element = await this.element(xpath);
    await this.wd('POST', `/session/${this.session}/element/${elementId(element)}/click`, {});
  }

  /** Opens the item titled `title` from the list. */
  async openItem(title) {
    const literal = xpathLiteral(title);
    await this.clickAt(`//*[@id='list']//*[contains(@class,'item-row')][.//*[contains(@class,'title') and normalize-space()=${literal}]]`);
    await this.waitFor(`the item ${title}`, (wanted) => document.querySelector('#detail h1')?.textContent === wanted, { args: [title] });
  }

  /** Types into the field labelled `label` (its aria-label, placeholder or its label's text). */
  async type(label, text, { clear = true } = {}) {
    const literal = xpathLiteral(label);
    const element = await this.element(`(//input|//textarea)[@aria-label=${literal} or @placeholder=${literal} or @id=//label[normalize-space()=${literal}]/@for or ancestor::label[normalize-space()=${literal}]]`);
    const id = elementId(element);
    // Emptying a field is typed (Ctrl+A, Backspace), so the page hears its input event.
    if (clear && text !== '') await this.wd('POST', `/session/${this.session}/element/${id}/clear`, {});
    const keys = text === '' ? '\uE009a\uE000\uE003' : text;
    await this.wd('POST', `/session/${this.session}/element/${id}/value`, { text: keys });
  }

  /** Chooses `value` in the select labelled `label`, as a person's choice does. */
  choose(label, value) {
    return this.run((wanted, choice) => {
      const target = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === wanted);
      const select = target && document.getElementById(target.htmlFor);
      select.value = choice;
      select.dispatchEvent(new Event('input', { bubbles: true }));
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }, label, value);
  }

  /** What the desktop clipboard holds, read by a paste into a scratch field of the page. */
  clipboard() {
    return this.run(() => {
      const scratch = document.createElement('textarea');
      document.body.append(scratch);
      scratch.focus();
      document.execCommand('paste');
      const text = scratch.value;
      scratch.remove();
      return text;
    });
  }

  /** The visible text of the page's document. */
  text() {
    return this.run(() => document.body.innerText);
  }

  waitForText(text, { timeout } = {}) {
    return this.waitFor(`the text "${text}"`, (wanted) => document.body.innerText.includes(wanted), { timeout, args: [text] });
  }

  /**
   * The main window as drawn on the display. (The driver's own screenshot waits for the next
   * drawing of the view, which a page at rest never makes.)
   */
  async shot(name) {
    const window = await this.waitForWindow('^Tessary$');
    // Two animation frames: what the last step changed is on the screen.
    await this.runAsync(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    this.windowShot(window, name);
    // A missing value drawn as text is a fault on any screen.
    const stray = await this.run(() => /\b(?:null|undefined|NaN)\b|\[object Object\]/.exec(document.body.innerText)?.[0] ?? null);
    if (stray) throw new Error(`the screen ${name} shows "${stray}" as text`);
  }

  // ---- the desktop around the view

  /** Runs a shell command on this session's display and bus; answers its standard output. */
  sh(command, { check = true } = {}) {
    const result = spawnSync('bash', ['-c', command], { env: this.env, encoding: 'utf8', timeout: 30_000 });
    if (check && result.status !== 0) throw new Error(`${command}: ${result.status} ${result.stderr}`);
    return result.stdout.trim();
  }

  /** The ids of visible top-level windows whose title matches `name` (a regular expression). */
  windows(name) {
    const out = this.sh(`xdotool search --onlyvisible --name '${name}' 2>/dev/null || true`);
    return out ? out.split('\n') : [];
  }

  async waitForWindow(name, { timeout = 15_000 } = {}) {
    return until(`a window "${name}"`, () => this.windows(name)[0], { timeout });
  }

  /** The whole X window, caption-less as the virtual display has no window manager. */
  capture(window) {
    const dump = spawnSync('xwd', ['-silent', '-id', String(window)], { env: this.env, maxBuffer: 64 << 20 });
    return dump.status === 0 ? readXwd(dump.stdout) : null;
  }

  windowShot(window, name) {
    const image = this.capture(window);
    if (image) writePng(path.join(SHOTS, `${name}.png`), image);
    return image;
  }

  /** Chooses a tray menu item by its label, as a tray host does over D-Bus. */
  async tray(label) {
    const id = await until(`the tray item "${label}"`, () => {
      const layout = this.sh(`gdbus call --session --dest app.tessary.desktop --object-path ${MENU} --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'`, { check: false });
      const found = new RegExp(`\\((\\d+), \\{'label': <'${label}'>`).exec(layout);
      return found?.[1];
    });
    this.sh(`gdbus call --session --dest app.tessary.desktop --object-path ${MENU} --method com.canonical.dbusmenu.Event -- ${id} clicked '<0>' 0`);
  }
}

function elementId(element) {
  return element['element-6066-11e4-a52e-4f735466cecf'] ?? element.ELEMENT;
}

function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

/** A fixture vault server on 127.0.0.1 for one test; closed when the test ends. */
export async function vaultServer(t) {
  const vault = createVaultServer();
  const listening = await vault.listen();
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await listening.close();
  };
  t.after(close);
  return { vault, origin: listening.origin, close };
}

/** A desktop session for one test, ended when the test ends (screens saved under `name`). */
export async function desktop(t, options) {
  const session = new Desktop(t, options);
  t.after(() => session.stop());
  return session.open(options);
}

/** On the sign-in screen: the server's address saved, then "Sign in with Elvane"; answers the sign-in window. */
export async function openSignIn(session, origin) {
  await session.run(() => { document.querySelector('details.server').open = true; });
  await session.type('Server', origin);
  await session.click('Save');
  await session.waitForText('Server saved');
  await session.click('Sign in with Elvane');
  return session.waitForWindow('^Sign in to Tessary$');
}

/**
 * From the sign-in screen of a fresh profile: the server set, "Sign in with Elvane" opens the
 * sign-in window, e-mail and password typed there, and the answer reaches the page.
 */
export async function signIn(session, server, { email = 'ann@example.com', shots = null } = {}) {
  if (!server.vault.user(email)) server.vault.addUser({ email, password: PASSWORD });
  await session.waitForText('Sign in to Tessary');
  if (shots) await session.shot(`${shots}-sign-in-screen`);
  const window = await openSignIn(session, server.origin);
  // The sign-in page is remote content in a window of its own: typed into as a person types.
  await until('the sign-in page drawn', () => {
    const image = session.capture(window);
    return image && drawn(image);
  });
  await sleep(500);
  session.sh(`xdotool windowfocus --sync ${window} && xdotool key --window ${window} Tab`);
  session.sh(`xdotool type --delay 5 --window ${window} '${email}' && xdotool key --window ${window} Tab`);
  session.sh(`xdotool type --delay 5 --window ${window} '${PASSWORD}'`);
  if (shots) session.windowShot(window, `${shots}-sign-in-window`);
  session.sh(`xdotool key --window ${window} Return`);
  await session.waitFor('the unlocked list', () => document.querySelector('#side .nav') !== null
    && document.body.innerText.includes('All items'), { timeout: 30_000 });
  return { window, email };
}
