// The built program as a person runs it, driven by WebKitWebDriver: each session has its own
// virtual display (xvfb-run), its own session bus (dbus-run-session) with an unlocked keyring,
// fresh HOME and XDG folders, and a fixture vault server on 127.0.0.1. The program is the test
// build (automation compiled in) and accepts the driver only because the driver starts it with
// --automation. The update service address points at 127.0.0.1, so nothing reaches the network.
// A session for Windows Hello runs as a person of its own: a throwaway user with a password
// (shell/tests/polkit-session, which also starts the system bus and polkitd when none runs), and
// polkit's text agent in a terminal window on the display (shell/tests/polkit-agent), registered
// for the program before it starts, which the test answers as a person does.

import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createVaultServer } from '../test/server/index.js';
import { listen } from '../test/server/http.js';
import { HANG_LIMIT } from './harness.js';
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
// The screen of every virtual display (xvfb-run -s). -noreset: by default the display resets
// itself whenever its last client leaves and drops every client still connecting at that
// moment; probes (xdotool, xwd, the driver) come and go while the program connects, so on a
// loaded machine the program could be dropped and end with "cannot open a display".
export const VIRTUAL_SCREEN = '-screen 0 1400x900x24 -noreset';
const MENU = '/org/ayatana/NotificationItem/main/Menu';
const POLKIT_SESSION = path.join(ROOT, 'shell/tests/polkit-session');
const POLKIT_AGENT = path.join(ROOT, 'shell/tests/polkit-agent');

/** Whether the automation-enabled build is there; the tests skip with this reason otherwise. */
export function missingBuild() {
  return existsSync(PROGRAM) ? null : `the test build is missing (${PROGRAM}); run make test`;
}

/** Why a session with a person of its own cannot run here (it makes a user), or null. */
export function missingPerson() {
  return process.getuid() === 0 ? null : 'a person of its own needs root (polkit-session makes a user)';
}

export function freePort() {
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

export async function until(what, probe, { timeout = HANG_LIMIT, every = 100 } = {}) {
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

// Inside the display and the bus: a system bus without polkit for the program when asked,
// note where they are, start the keyring (unless the session has none), then the driver.
const INSIDE = String.raw`
set -eu
if [ "$E2E_BARE_SYSTEM_BUS" = 1 ]; then
  dbus-daemon --config-file="$E2E_DIR/bare-bus.conf" --nofork --print-address=3 3>"$E2E_DIR/system-bus" &
  until [ -s "$E2E_DIR/system-bus" ]; do sleep 0.05; done
  export DBUS_SYSTEM_BUS_ADDRESS="$(head -n 1 "$E2E_DIR/system-bus")"
fi
printf '%s\n%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$(printenv XAUTHORITY || true)" > "$E2E_DIR/session.part"
mv "$E2E_DIR/session.part" "$E2E_DIR/session"
[ "$E2E_KEYRING" = 1 ] || exec WebKitWebDriver --port="$E2E_DRIVER_PORT" >"$E2E_DIR/driver.log" 2>&1
printf '%s' "$E2E_KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$E2E_DIR/keyring.log" 2>&1 &
for _ in $(seq 6000); do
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

  /**
   * `keyring: false` gives a session bus with no Secret Service on it and none to start;
   * `polkit: false` gives the program a system bus with no polkit on it; `person: true` runs the
   * session as a person of its own, with an authentication agent for the program.
   */
  async open({ updatesUrl = 'https://127.0.0.1:9/', keyring = true, polkit = true, person = false } = {}) {
    this.port = await freePort();
    if (person) this.becomePerson();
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
      E2E_BARE_SYSTEM_BUS: polkit ? '0' : '1',
    };
    if (this.person) {
      Object.assign(env, {
        USER: this.person.name,
        LOGNAME: this.person.name,
        PATH: `${path.join(this.dir, 'bin')}:${env.PATH}`,
        TESSARY_POLKIT_AGENT_DIR: path.join(this.dir, 'agent'),
        TESSARY_POLKIT_AGENT_WINDOW: '1',
      });
    }
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    rmSync(path.join(this.dir, 'session'), { force: true });
    const bus = [];
    const bareBus = path.join(this.dir, 'bare-bus.conf');
    writeFileSync(bareBus, BARE_BUS, { mode: 0o644 });
    if (!keyring) bus.push(`--config-file=${bareBus}`);
    this.process = spawn('xvfb-run', ['-a', '-s', VIRTUAL_SCREEN, 'dbus-run-session', ...bus, '--', 'bash', '-c', INSIDE], {
      env, detached: true, stdio: 'ignore', ...this.ids(),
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

  /**
   * Starts the program through the driver; its exit code lands in `exit-code` of the session.
   * `args` go to the program after --automation (a test build's settings for tests).
   * A person's program runs from a copy the person can read, under an authentication agent
   * registered for it before it starts (it may ask at once).
   */
  async start({ program = PROGRAM, args = [] } = {}) {
    const wrapper = path.join(this.dir, 'run-program');
    rmSync(path.join(this.dir, 'exit-code'), { force: true });
    let launch = `"${program}" "$@"`;
    if (this.person) {
      const copy = path.join(this.dir, 'bin', 'tessary');
      copyFileSync(program, copy);
      chmodSync(copy, 0o755);
      launch = `polkit-agent exec "${copy}" "$@"`;
    }
    // The program's own log (never a secret in it) goes to `program.log` of the session.
    writeFileSync(wrapper, `#!/bin/sh\n${launch} 2>>"${this.dir}/program.log"\necho $? > "${this.dir}/exit-code"\n`, { mode: 0o755 });
    const reply = await this.wd('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation', ...args] },
          timeouts: { script: HANG_LIMIT, pageLoad: HANG_LIMIT },
        },
      },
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

  async waitForExit() {
    return until('the program to end', () => this.exitCode() !== null).then(() => this.exitCode());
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
    // A person leaves with every process it still has (its agents among them).
    if (this.person) spawnSync(POLKIT_SESSION, ['down', this.person.name], { stdio: 'inherit' });
    if (this.ownsDir) rmSync(this.dir, { recursive: true, force: true });
  }

  // ---- a person of its own, with polkit's authentication agent

  /** Makes the throwaway user and hands it the session's folders and the agent's script. */
  becomePerson() {
    const made = spawnSync(POLKIT_SESSION, ['up', String(process.pid)], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`polkit-session up: ${made.status} ${made.stderr}`);
    const [name, password, folder] = made.stdout.trim().split(' ');
    const { uid, gid } = statSync(folder);
    this.person = { name, password, uid, gid };
    mkdirSync(path.join(this.dir, 'bin'));
    copyFileSync(POLKIT_AGENT, path.join(this.dir, 'bin', 'polkit-agent'));
    chmodSync(path.join(this.dir, 'bin', 'polkit-agent'), 0o755);
    const own = (file) => {
      chownSync(file, uid, gid);
      if (statSync(file).isDirectory()) for (const entry of readdirSync(file)) own(path.join(file, entry));
    };
    own(this.dir);
  }

  /** The user and group that the session's processes run as: the person's, or this process's. */
  ids() {
    return this.person ? { uid: this.person.uid, gid: this.person.gid } : {};
  }

  /** Runs a shell command as the session does, without blocking this process (its servers). */
  shAsync(command, { input } = {}) {
    return new Promise((resolve, reject) => {
      const child = spawn('bash', ['-c', command], { env: this.env, ...this.ids() });
      let out = '';
      let err = '';
      child.stdout.on('data', (chunk) => { out += chunk; });
      child.stderr.on('data', (chunk) => { err += chunk; });
      child.once('error', reject);
      child.once('close', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`${command}: ${code} ${err}`))));
      child.stdin.end(input ?? '');
    });
  }

  /** Waits until the agent asks; its window comes to the front. */
  agentAsks() {
    return this.shAsync('polkit-agent wait');
  }

  /** Types the person's password (or `text`) into the agent once it asks. */
  agentAnswer(text = this.person.password) {
    return this.shAsync('polkit-agent answer', { input: text });
  }

  /** Closes the agent once it asks, as a person closes the prompt; it asks nothing more. */
  agentDismiss() {
    return this.shAsync('polkit-agent dismiss');
  }

  /** A new agent for the running program (after one was closed). */
  agentAgain() {
    const pid = this.sh(`pgrep -g ${this.process.pid} -x tessary`);
    return this.shAsync(`polkit-agent attach ${pid}`);
  }

  /** The action of every question the agents have asked so far. */
  agentRequests() {
    const out = this.sh('polkit-agent requests');
    return out ? out.split('\n') : [];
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

  waitFor(what, fn, { timeout = HANG_LIMIT, args = [] } = {}) {
    return until(what, () => this.run(fn, ...args), { timeout });
  }

  async element(xpath, { timeout = HANG_LIMIT } = {}) {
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
    const result = spawnSync('bash', ['-c', command], { env: this.env, encoding: 'utf8', timeout: HANG_LIMIT, ...this.ids() });
    if (check && result.status !== 0) throw new Error(`${command}: ${result.status} ${result.stderr}`);
    return result.stdout.trim();
  }

  /** The ids of visible top-level windows whose title matches `name` (a regular expression). */
  windows(name) {
    const out = this.sh(`xdotool search --onlyvisible --name '${name}' 2>/dev/null || true`);
    return out ? out.split('\n') : [];
  }

  async waitForWindow(name, { timeout = HANG_LIMIT } = {}) {
    return until(`a window "${name}"`, () => this.windows(name)[0], { timeout });
  }

  /** The whole X window, caption-less as the virtual display has no window manager. */
  capture(window) {
    const target = window === 'root' ? ['-root'] : ['-id', String(window)];
    const dump = spawnSync('xwd', ['-silent', ...target], { env: this.env, maxBuffer: 64 << 20, ...this.ids() });
    return dump.status === 0 ? readXwd(dump.stdout) : null;
  }

  windowShot(window, name) {
    const image = this.capture(window);
    if (image) writePng(path.join(SHOTS, `${name}.png`), image);
    return image;
  }

  /** The whole screen: every window on it, as a person sees them. */
  screenShot(name) {
    return this.windowShot('root', name);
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

/** A fixture vault server on 127.0.0.1 (on `port`, if given) for one test; closed when the test ends. */
export async function vaultServer(t, { port } = {}) {
  const vault = createVaultServer();
  const listening = await vault.listen({ port });
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await listening.close();
  };
  t.after(close);
  // How many sign-in pages have said that they take input.
  const pagesReady = () => vault.log.filter((entry) => entry.path === '/account/link/ready').length;
  return { vault, origin: listening.origin, close, pagesReady };
}

/** A desktop session for one test, ended when the test ends (screens saved under `name`). */
export async function desktop(t, options) {
  const session = new Desktop(t, options);
  (t.desktops ??= []).push(session);
  t.after(() => session.stop());
  return session.open(options);
}

/** On the sign-in screen: the server's address saved, then "Sign in with Elvane"; answers the sign-in window. */
export async function openSignIn(session, origin) {
  await session.run(() => { document.querySelector('details.server').open = true; });
  await session.type('Server', origin);
  await session.click('Save');
  await session.waitForText('Server saved');
  // A sign-in window still open closes while the new one opens: the answer is the new one.
  const before = session.windows('^Sign in to Tessary$');
  await session.click('Sign in with Elvane');
  return until('a new sign-in window', () => session.windows('^Sign in to Tessary$').find((id) => !before.includes(id)));
}

/**
 * From the sign-in screen of a fresh profile: the server set, "Sign in with Elvane" opens the
 * sign-in window, e-mail and password typed there, and the answer reaches the page.
 */
export async function signIn(session, server, { email = 'ann@example.com', shots = null } = {}) {
  await session.waitForText('Sign in to Tessary');
  if (shots) await session.shot(`${shots}-sign-in-screen`);
  const ready = server.pagesReady();
  const window = await openSignIn(session, server.origin);
  return typeSignIn(session, server, window, { email, shots, ready });
}

/**
 * In the sign-in window, once the fixture's sign-in page there takes input (`ready`: how many
 * pages had said so before): e-mail and password typed, and the answer reaches the page.
 */
export async function typeSignIn(session, server, window, { email = 'ann@example.com', shots = null, ready = 0 } = {}) {
  if (!server.vault.user(email)) server.vault.addUser({ email, password: PASSWORD });
  // The sign-in page is remote content in a window of its own: typed into as a person types.
  await until('the sign-in page ready', () => server.pagesReady() > ready);
  await until('the sign-in page drawn', () => {
    const image = session.capture(window);
    return image && drawn(image);
  });
  session.sh(`xdotool windowfocus --sync ${window} && xdotool key --window ${window} Tab`);
  session.sh(`xdotool type --delay 5 --window ${window} '${email}' && xdotool key --window ${window} Tab`);
  session.sh(`xdotool type --delay 5 --window ${window} '${PASSWORD}'`);
  if (shots) session.windowShot(window, `${shots}-sign-in-window`);
  session.sh(`xdotool key --window ${window} Return`);
  try {
    await session.waitFor('the unlocked list', () => document.querySelector('#side .nav') !== null
      && document.body.innerText.includes('All items'));
  } catch (failure) {
    // What the sign-in reached: the window (if still open) and the server's answers.
    session.windowShot(window, 'sign-in-window-at-failure');
    const asked = server.vault.log.map((entry) => `${entry.method} ${entry.path} ${entry.status}`).join(', ');
    failure.message += ` (the server was asked: ${asked})`;
    throw failure;
  }
  return { window, email };
}
