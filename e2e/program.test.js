// The whole program as a person uses it: the test build in a real window on a virtual display,
// driven by WebKitWebDriver, with the tray reached over D-Bus menu events, the keyring of its
// own session and the fixture vault server on 127.0.0.1. Screens go to build/screenshots/e2e/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { HANG_LIMIT, device } from './harness.js';
import { ACME } from './fixtures.js';
import {
  BUILD, KEYRING_PASSWORD, NEXT_PROGRAM, NEXT_VERSION, PAGE_ORIGIN, PASSWORD, PROGRAM, ROOT, desktop, freePort, missingBuild, missingPerson,
  openSignIn, signIn, sleep, typeSignIn, until, vaultServer,
} from './program.js';
import { drawn } from './xwd.js';
import { sign, updateService } from './update-service.js';
import { signedInDevice } from '../test/server/device.js';

const skip = missingBuild();
// A whole flow's limit: it only stops a run that hangs between the waits of its steps.
const TEST_LIMIT = 3 * HANG_LIMIT;
// A failed flow shows what the program wrote to its log (never a secret) on the way.
const flow = (name, body, { timeout = TEST_LIMIT, skip: reason = skip } = {}) => test(name, { skip: reason ?? false, timeout }, async (t) => {
  try {
    await body(t);
  } catch (failure) {
    for (const session of t.desktops ?? []) console.error(`The program's log:
${session.log()}`);
    throw failure;
  }
});
// A flow of a person of its own (a throwaway user that polkit asks for its password).
const personFlow = (name, body) => flow(name, body, { skip: skip ?? missingPerson() });

const LOGIN = {
  type: 'login', title: 'Example', notes: 'first line of the secret note',
  login: { username: 'ann-the-user', password: 'pw-kept-in-the-vault', urls: ['example.com'] },
};
const NOTE = { type: 'note', title: 'Door codes', notes: 'front door 4711' };

/** Ann's account with two items made on another device before the program signs in. */
async function seeded(server) {
  const other = await device({ vault: server.vault }, 'ann@example.com');
  await other.importItems(await other.personal(), [LOGIN, NOTE]);
  return other;
}

/** The program on a fresh profile, signed in to Ann's seeded account through the sign-in window. */
async function seededProgram(t, signInOptions, desktopOptions) {
  const server = await vaultServer(t);
  await seeded(server);
  const session = await (await desktop(t, desktopOptions)).start();
  const { window } = await signIn(session, server, signInOptions);
  return { server, session, window };
}

async function unlockWithPassword(session) {
  await session.waitForText('Tessary is locked');
  await session.type('Elvane password', PASSWORD);
  await session.click('Unlock');
  await session.waitFor('the unlocked list', () => document.querySelector('#list .item-row, #list .empty-state') !== null
    && document.body.innerText.includes('All items'));
}

// Everything the document holds as text: markup, attribute values and field values.
const everything = () => document.documentElement.outerHTML
  + [...document.querySelectorAll('input, textarea')].map((field) => field.value).join('\n');

// What the seeded items hold: none of it may stay in the document once the vault is closed.
const SECRETS = ['ann-the-user', 'pw-kept-in-the-vault', 'first line of the secret note', 'front door 4711', 'Door codes'];

async function nothingOpened(session, when) {
  const left = await session.run(everything);
  for (const secret of SECRETS) assert.ok(!left.includes(secret), `"${secret}" is still in the document ${when}`);
}

flow('first start: the sign-in window takes e-mail and password and the page opens unlocked', async (t) => {
  const { session, window } = await seededProgram(t, { shots: 'flow1' });
  await session.waitFor('the seeded items', () => document.querySelectorAll('#list .item-row').length === 2);
  await session.shot('flow1-unlocked-list');
  assert.deepEqual(session.windows('^Sign in to Tessary$'), [], 'the sign-in window has closed');
  assert.ok(!session.sh(`xdotool search --name '^Sign in to Tessary$' 2>/dev/null || true`).split('\n').includes(window));
  assert.equal(await session.run(() => location.origin), PAGE_ORIGIN);
});

flow('tray Lock leaves no opened item text in the document; the password unlocks again', async (t) => {
  const { session } = await seededProgram(t);
  await session.openItem('Example');
  await session.waitForText('ann-the-user');
  await session.shot('flow3-item-open');
  await session.tray('Lock');
  await session.waitForText('Tessary is locked');
  await session.shot('flow3-locked');
  await nothingOpened(session, 'after the lock');
  await unlockWithPassword(session);
  await session.waitFor('the items again', () => document.querySelectorAll('#list .item-row').length === 2);
  await session.shot('flow3-unlocked-again');
});

flow('tray Lock while a Delete is asked: the box closes as Cancel, nothing is deleted, no item text is left', async (t) => {
  const { server, session } = await seededProgram(t);
  await session.openItem('Example');
  await session.click('Edit');
  await session.click('Delete');
  await session.waitFor('the question', () => document.querySelector('dialog[role=alertdialog]')?.open === true);
  await session.shot('flow10-delete-asked');
  await session.tray('Lock');
  await session.waitForText('Tessary is locked');
  assert.equal(await session.run(() => document.querySelectorAll('[role=alertdialog]').length), 0);
  await nothingOpened(session, 'after the lock');
  await session.shot('flow10-locked-after-asking');
  assert.deepEqual(server.vault.log.filter((request) => request.method === 'DELETE').map((request) => request.route), []);
  await unlockWithPassword(session);
  await session.waitFor('both items still there', () => document.querySelectorAll('#list .item-row').length === 2);
});

flow('signed out from another device while an item shows: the next request ends on the sign-in screen, and one sign-in opens the vault', async (t) => {
  const server = await vaultServer(t);
  const other = await seeded(server);
  const session = await (await desktop(t)).start();
  await signIn(session, server);
  await session.openItem('Example');
  await session.click('Show');
  await session.waitForText('pw-kept-in-the-vault');
  // Once the list shows, the page asks for the sites' icons by itself. That request is
  // answered before the sign-out; otherwise it, and not the Save, can be the next request.
  await until('the icons asked for', () => server.vault.log.some((request) => request.method === 'POST' && request.route === 'icons' && request.status !== 0));
  const here = (await other.devices()).find((d) => d.name === 'Linux PC');
  await other.signOutDevice(here.key_id);

  const before = server.vault.log.length;
  await session.click('Edit');
  await session.click('Save');
  await session.waitForText('This device was signed out of Tessary. Sign in again.');
  const next = server.vault.log.slice(before).find((request) => request.method !== 'OPTIONS');
  assert.equal(`${next?.method} ${next?.status}`, 'PUT 401', 'the Save is the next request');
  await session.waitForText('Sign in to Tessary');
  await nothingOpened(session, 'after the sign-out');
  await session.shot('flow11-signed-out-elsewhere');
  await signIn(session, server);
  await session.waitFor('the items again', () => document.querySelectorAll('#list .item-row').length === 2);
  await session.shot('flow11-signed-in-again');
});

flow('Quit from the tray ends with 0; the next start unlocks offline with the password', async (t) => {
  const { server, session } = await seededProgram(t);
  await session.waitFor('the seeded items', () => document.querySelectorAll('#list .item-row').length === 2);
  await session.tray('Quit Tessary');
  assert.equal(await session.waitForExit(), 0);
  await session.dropSession();
  await server.close();

  await session.start();
  await session.waitForText('Tessary is locked');
  await session.waitForText('ann@example.com');
  await session.shot('flow4-locked-offline');
  await unlockWithPassword(session);
  await session.waitFor('the items, offline', () => [...document.querySelectorAll('#list .item-row .title')]
    .map((title) => title.textContent).sort().join('|') === 'Door codes|Example');
  await session.shot('flow4-unlocked-offline');
});

/** On the sign-in screen: the server's address saved, nothing asked for yet. */
async function serverSaved(session, origin) {
  await session.waitForText('Sign in to Tessary');
  await session.run(() => { document.querySelector('details.server').open = true; });
  await session.type('Server', origin);
  await session.click('Save');
  await session.waitForText('Server saved');
}

// Quit as soon as the sign-in has been asked for: whether the sign-in window is still on its
// way (its step waiting for the event loop) or already open, the program ends.
flow('Sign in, then Quit at once: the program ends with 0', async (t) => {
  const server = await vaultServer(t);
  const session = await (await desktop(t)).start();
  await serverSaved(session, server.origin);
  await session.run(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Sign in with Elvane').click());
  await session.tray('Quit Tessary');
  assert.equal(await session.waitForExit(), 0);
});

flow('a second start brings the first window forward and ends with 0', async (t) => {
  const session = await (await desktop(t)).start();
  const [window] = session.windows('^Tessary$');
  assert.ok(window, 'the main window is shown');
  // Closed to the tray as a person closes it; asked again while the toolkit settles.
  const closer = path.join(BUILD, 'shell/tests/x11_close');
  await until('the window closed to the tray', () => {
    session.sh(`"${closer}" ${window}; sleep 0.3`, { check: false });
    return session.windows('^Tessary$').length === 0;
  });
  const second = spawnSync(path.join(BUILD, 'shell/src/tessary'), [], { env: session.env, timeout: HANG_LIMIT });
  assert.equal(second.status, 0);
  assert.deepEqual(await session.waitForWindow('^Tessary$'), window, 'the first window is shown again');
  assert.equal(session.exitCode(), null, 'the first program still runs');
  assert.equal(session.programs(), 1);
  await session.shot('flow5-first-window-forward');
});

// A stand-in for the account console's sign-in page that reports what a remote page can reach.
async function probeServer(t) {
  const reports = [];
  const http = createServer((request, response) => {
    if (request.url.startsWith('/account/link/')) {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(`<!doctype html><title>probe</title><script>
        const handlers = window.webkit && window.webkit.messageHandlers;
        const report = { bridge: typeof window.__TESSARY_NATIVE__, handler: typeof (handlers && handlers.tessary), wasm: typeof WebAssembly };
        let sent = 'no channel';
        try { if (handlers && handlers.tessary) { handlers.tessary.postMessage({ command: 'hello_forget', args: {} }); sent = 'sent'; } }
        catch (error) { sent = String(error); }
        report.sent = sent;
        fetch('/report', { method: 'POST', body: JSON.stringify(report) });
      </script>`);
      return;
    }
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      if (request.url === '/report') reports.push(JSON.parse(body));
      response.writeHead(204).end();
    });
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { http.closeAllConnections(); http.close(resolve); }));
  return { origin: `http://127.0.0.1:${http.address().port}`, reports };
}

flow('security in the real web view: policy, command grant, remote window, navigation', async (t) => {
  const session = await (await desktop(t)).start();
  await session.waitForText('Sign in to Tessary');

  // An injected inline script without a hash in the policy does not run.
  const inline = await session.runAsync(() => new Promise((resolve) => {
    const seen = [];
    document.addEventListener('securitypolicyviolation', (event) => seen.push(event.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__injected = true;';
    document.head.append(script);
    // The refusal is reported as an event of its own, once the script has been refused.
    const reported = () => (seen.length ? resolve({ ran: window.__injected === true, seen }) : setTimeout(reported, 20));
    reported();
  }));
  assert.equal(inline.ran, false);
  assert.ok(inline.seen.some((directive) => directive.startsWith('script-src')), JSON.stringify(inline.seen));

  // Fetches to schemes the policy does not list are refused before anything is read.
  const fetches = await session.runAsync(async () => {
    const out = {};
    for (const address of ['file:///etc/hostname', 'data:text/plain,x', 'ftp://127.0.0.1/x']) {
      out[address] = await fetch(address).then(() => 'read', (error) => error.name);
    }
    return out;
  });
  assert.deepEqual(fetches, { 'file:///etc/hostname': 'TypeError', 'data:text/plain,x': 'TypeError', 'ftp://127.0.0.1/x': 'TypeError' });

  // The smallest WebAssembly module does not compile in the page: the engine has none.
  const wasm = await session.runAsync(async () => {
    const module = new Uint8Array([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);
    try {
      await WebAssembly.compile(module);
      return 'compiled';
    } catch (error) {
      return error.name;
    }
  });
  assert.equal(wasm, 'ReferenceError');

  // A command outside the page's grant is refused by name.
  const refused = await session.runAsync(() => window.__TESSARY_NATIVE__.invoke('plugin:window|close', {}).then(
    () => 'allowed', (failure) => String(failure)));
  assert.equal(refused, 'Command plugin:window|close not allowed by ACL');

  // The sign-in window's page has no channel to the program at all.
  const probe = await probeServer(t);
  const window = await openSignIn(session, probe.origin);
  await until('the probe page\'s report', () => probe.reports.length > 0);
  session.windowShot(window, 'flow9-sign-in-window-probe');
  // Remote content has no policy of the program's, and still no WebAssembly.
  assert.deepEqual(probe.reports, [{ bridge: 'undefined', handler: 'undefined', wasm: 'undefined', sent: 'no channel' }]);

  // Every web process, the page's and the sign-in window's, runs in the sandbox: a process-id
  // namespace of its own and a system-call filter.
  const confined = session.webProcesses();
  assert.ok(confined.length >= 1, 'the program has web processes');
  for (const web of confined) assert.ok(web.namespaces > 1 && web.seccomp === 2, JSON.stringify(confined));

  // The main view stays on the page origin: a navigation elsewhere is refused.
  const before = await session.run(() => location.href);
  await session.run((target) => { location.href = target; }, `${probe.origin}/elsewhere`);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await session.run(() => location.href), before);
  await session.shot('flow9-after-refused-navigation');
});

// The sign-in window's own pages hold no channel a test could read: they are told apart by what
// is drawn. A failure is noted in the program's log before its page is shown.
const failuresNoted = (session, host) => session.log().split('\n')
  .filter((line) => line.startsWith(`the sign-in page did not load from ${host}: `));
// The failure page's one control, reached by the keyboard.
const tryAgain = (session, window) => session.sh(`xdotool windowfocus --sync ${window} && xdotool key --window ${window} Tab Return`);
const samePicture = (a, b) => Boolean(a && b && a.width === b.width && a.height === b.height && a.rgb.equals(b.rgb));
// What the window shows once it is drawn and keeps still (two captures alike), or null.
function stillPicture(session, window) {
  const first = session.capture(window);
  return drawn(first) && samePicture(first, session.capture(window)) ? first : null;
}

flow('a sign-in page that cannot load: the window\'s own page names the host and what went wrong; Try again', async (t) => {
  const session = await (await desktop(t)).start();
  await session.waitForText('Sign in to Tessary');
  const noted = (host) => failuresNoted(session, host);
  const failed = async (window, host, times, shot) => {
    await until(`the failure from ${host} noted`, () => noted(host).length === times);
    await until('the failure page drawn', () => drawn(session.capture(window)));
    session.windowShot(window, shot);
    assert.deepEqual(session.windows('^Sign in to Tessary$'), [window], 'the sign-in window stays open');
  };

  // A host that never resolves (.invalid is reserved for that): Try again asks for it again.
  const unknown = await openSignIn(session, 'https://tessary-e2e.invalid');
  await failed(unknown, 'tessary-e2e.invalid', 1, 'sign-in-unknown-host');
  assert.match(noted('tessary-e2e.invalid')[0], /tessary-e2e\.invalid/);
  tryAgain(session, unknown);
  await failed(unknown, 'tessary-e2e.invalid', 2, 'sign-in-unknown-host-again');

  // A server whose certificate no authority of this machine vouches for (the update service's
  // test authority is the updater's alone): a failed TLS check.
  // Saving it moves the open sign-in window there.
  const tls = await updateService(t);
  const moved = async (from, origin) => {
    await serverSaved(session, origin);
    return until('the sign-in window moved', () => session.windows('^Sign in to Tessary$').find((id) => id !== from));
  };
  const untrusted = await moved(unknown, tls.origin);
  const tlsHost = tls.origin.replace('https://', '');
  await failed(untrusted, tlsHost, 1, 'sign-in-tls');
  assert.match(noted(tlsHost)[0], /certificate|TLS/i);

  // Nothing listens on the port: refused. Once the server is up there, Try again loads the very
  // address the page asked for (its state and handoff key included) and the sign-in goes through.
  const port = await freePort();
  const refused = await moved(untrusted, `http://127.0.0.1:${port}`);
  await failed(refused, `127.0.0.1:${port}`, 1, 'sign-in-refused');
  const server = await vaultServer(t, { port });
  tryAgain(session, refused);
  await typeSignIn(session, server, refused);
  assert.deepEqual(session.windows('^Sign in to Tessary$'), []);
});

flow('a slow sign-in page: the window shows the program\'s own loading text until the server\'s page comes', async (t) => {
  const server = await vaultServer(t);
  const session = await (await desktop(t)).start();
  await session.waitForText('Sign in to Tessary');
  const gate = server.vault.hold({ method: 'GET', path: '/account/link/' });
  const ready = server.pagesReady();
  const window = await openSignIn(session, server.origin);
  await gate.arrived();
  // The server has not answered yet: what the window shows is the program's own.
  await until('the loading text drawn', () => drawn(session.capture(window)));
  session.windowShot(window, 'sign-in-loading');
  gate.release();
  await typeSignIn(session, server, window, { ready });
});

// The test build's setting for how long a sign-in window waits for a server's reply, in seconds:
// the program's own limit is longer than a test should take.
const replyLimit = (seconds) => ({ args: [`--sign-in-reply-limit=${seconds}`] });

/** A server on 127.0.0.1 that takes every connection and never answers, as a hung proxy does. */
async function silentServer(t) {
  const sockets = new Set();
  const server = createNetServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    for (const socket of sockets) socket.destroy();
    server.close(resolve);
  }));
  return { origin: `http://127.0.0.1:${server.address().port}`, connections: () => sockets.size };
}

flow('a server that takes the connection and never answers: the failure page with Try again, and each Try again shows the loading page', async (t) => {
  const silent = await silentServer(t);
  const session = await (await desktop(t)).start(replyLimit(15));
  await session.waitForText('Sign in to Tessary');
  const host = silent.origin.replace('http://', '');
  const noted = () => failuresNoted(session, host).length;
  const window = await openSignIn(session, silent.origin);
  await until('the program connected', () => silent.connections() > 0);
  // Captured while nothing has failed yet: the loading page.
  const loading = await until('the loading page drawn', () => stillPicture(session, window));
  assert.equal(noted(), 0, 'the loading page was captured before the reply limit passed');
  session.windowShot(window, 'sign-in-no-answer-loading');

  await until('no answer noted', () => noted() === 1);
  assert.match(failuresNoted(session, host)[0], /no reply/);
  await until('the failure page drawn', () => {
    const picture = stillPicture(session, window);
    return picture && !samePicture(picture, loading) ? picture : null;
  });
  session.windowShot(window, 'sign-in-no-answer');
  assert.deepEqual(session.windows('^Sign in to Tessary$'), [window], 'the sign-in window stays open');

  // Every Try again, not every other one, shows the loading page until the next failure.
  for (const attempt of [2, 3]) {
    tryAgain(session, window);
    const shown = await until('the loading page, or the next failure', () => {
      if (samePicture(session.capture(window), loading)) return 'loading page';
      return noted() >= attempt ? 'failure first' : null;
    });
    assert.equal(shown, 'loading page', `Try again ${attempt - 1} shows the loading page`);
    // Whatever ends this attempt (the limit, or on a loaded machine now and then a failure of
    // the engine's own), it ends on a failure page.
    await until('the next failure noted', () => noted() === attempt);
    await until('a failure page again', () => {
      const picture = stillPicture(session, window);
      return picture && !samePicture(picture, loading);
    });
  }
  assert.deepEqual(session.windows('^Sign in to Tessary$'), [window]);

  // Quit from the tray while the window waits for the server: the program ends as ever.
  tryAgain(session, window);
  await until('the loading page once more', () => samePicture(session.capture(window), loading));
  await session.tray('Quit Tessary');
  assert.equal(await session.waitForExit(), 0);
});

flow('a sign-in page that has begun to arrive is never cut off by the reply limit', async (t) => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let asked = 0;
  const slow = createServer(async (request, response) => {
    asked += 1;
    // The page begins at once (more of it than the engine reads before it takes a response as
    // begun); the rest follows long after the limit.
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    response.write(`<!doctype html><html><head><title>Slow</title><!-- ${'.'.repeat(4096)} --></head>`);
    await held;
    response.end('<body style="margin:0;height:100vh;background:#22aa77"></body></html>');
  });
  await new Promise((resolve) => slow.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    release();
    slow.closeAllConnections();
    return new Promise((resolve) => slow.close(resolve));
  });
  const origin = `http://127.0.0.1:${slow.address().port}`;
  const limit = 2;
  const session = await (await desktop(t)).start(replyLimit(limit));
  await session.waitForText('Sign in to Tessary');
  const window = await openSignIn(session, origin);
  await until('the request arrived', () => asked > 0);
  // Nothing shows that a limit has passed: only waiting it out, thrice over, shows that nothing
  // cuts the page off.
  await sleep(3 * limit * 1000);
  release();
  const green = (image) => {
    if (!image) return false;
    const at = (Math.floor(image.height / 2) * image.width + Math.floor(image.width / 2)) * 3;
    return image.rgb[at] === 0x22 && image.rgb[at + 1] === 0xaa && image.rgb[at + 2] === 0x77;
  };
  await until('the server\'s page drawn', () => green(session.capture(window)));
  session.windowShot(window, 'sign-in-slow-body');
  assert.deepEqual(failuresNoted(session, origin.replace('http://', '')), []);
});

flow('Save of another server moves an open sign-in window there: no "Try again" is left on the old one', async (t) => {
  const session = await (await desktop(t)).start();
  await session.waitForText('Sign in to Tessary');
  const port = await freePort();
  const refused = await openSignIn(session, `http://127.0.0.1:${port}`);
  await until('the refusal noted', () => session.log().includes(`the sign-in page did not load from 127.0.0.1:${port}: `));
  const server = await vaultServer(t);
  const ready = server.pagesReady();
  await serverSaved(session, server.origin);
  const moved = await until('a sign-in window on the saved server', () => session.windows('^Sign in to Tessary$').find((id) => id !== refused));
  await until('the old sign-in window closed', () => !session.windows('^Sign in to Tessary$').includes(refused));
  await typeSignIn(session, server, moved, { ready, shots: 'sign-in-moved' });
  assert.deepEqual(session.windows('^Sign in to Tessary$'), []);
});

flow('the default build, the one make run starts, refuses a WebDriver session', async (t) => {
  const shipped = path.join(ROOT, process.env.BUILD_DIR ?? 'build', 'shell/src/tessary');
  if (!existsSync(shipped)) return t.skip(`the default build is missing (${shipped})`);
  const session = await desktop(t);
  let outcome = 'waiting';
  session.start({ program: shipped }).then(() => { outcome = 'accepted'; }, () => { outcome = 'refused'; });
  // The program starts as usual, with its window; the driver's session never begins.
  const window = await session.waitForWindow('^Tessary$');
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.notEqual(outcome, 'accepted');
  assert.equal(session.programs(), 1);
  // Neither the program nor the web view's helper processes it started ever write a core file.
  const program = session.sh(`pgrep -g ${session.process.pid} -x tessary`).trim();
  const helpers = session.sh(`pgrep -P ${program} || true`).split('\n').filter(Boolean);
  assert.ok(helpers.length > 0, 'the web view runs helper processes');
  for (const pid of [program, ...helpers]) {
    assert.match(readFileSync(`/proc/${pid}/limits`, 'utf8'), /^Max core file size\s+0\s+0\s/m, `process ${pid}`);
  }
  session.windowShot(window, 'default-build-without-automation');
}, { timeout: TEST_LIMIT });

test('make demo without a display: the test server answers at the printed address with no other device signed in, the program runs on its own profile on a virtual display it names, Ctrl-C stops both', { timeout: TEST_LIMIT }, async (t) => {
  const build = path.resolve(ROOT, process.env.BUILD_DIR ?? 'build');
  if (!existsSync(path.join(build, 'shell/src/tessary'))) return t.skip(`the default build is missing (${build})`);
  const home = path.join(build, 'demo/home');
  // The demo's processes, known by the profile they run on.
  const running = () => readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home}`);
    } catch {
      return false;
    }
  });
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[name];
  const demo = spawn('make', ['--no-print-directory', 'demo'], { cwd: ROOT, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  demo.stdout.on('data', (chunk) => { out += chunk; });
  demo.stderr.on('data', (chunk) => { out += chunk; });
  const ended = new Promise((resolve) => demo.once('exit', resolve));
  t.after(() => {
    // The program runs in a process group of its own: after a failed step it is ended by its
    // own pid too, with whatever else still runs on the demo's profile.
    for (const pid of [-demo.pid, ...running().map(Number)]) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
    }
  });

  const address = await until('the printed address', () => /test vault server at (http:\/\/127\.0\.0\.1:\d+)/.exec(out)?.[1]);
  await until('the account printed', () => /e-mail: +demo@example\.com\n +password: +(.+)\n/.test(out));
  const password = /password: +(.+)\n/.exec(out)[1];
  const page = await fetch(`${address}/account/link/`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Sign in to Elvane/);
  // Nobody sees a virtual display: no steps on a sign-in screen, but what that means.
  await until('the demo\'s words to the person', () => /Ctrl-C stops both/.test(out));
  assert.match(out, /virtual display/);
  assert.doesNotMatch(out, /On the sign-in screen/);
  // The items were made by a device that signed out again: one that signs in now is the only
  // device of the account, as this computer is once it has signed in.
  const demoServer = { origin: address, user: () => true, fetch: (...args) => fetch(...args) };
  const here = await signedInDevice(demoServer, 'demo@example.com', password);
  assert.deepEqual((await here.devices()).map((d) => d.current), [true]);
  await until('the program on the demo profile', () => existsSync(path.join(build, 'demo/data/app.tessary.desktop')));
  const program = (pid) => { try { return readlinkSync(`/proc/${pid}/exe`).endsWith('/tessary'); } catch { return false; } };
  await until('the program running', () => running().some(program));

  process.kill(-demo.pid, 'SIGINT');  // Ctrl-C in its terminal
  await ended;
  assert.match(out, /Tessary demo stopped\./);
  await assert.rejects(fetch(`${address}/account/link/`));
  await until('every demo process ended', () => running().length === 0);
});

flow('items: a login with a generated password and a one-time code, a card, a note; copy, search, a conflicting edit', async (t) => {
  const server = await vaultServer(t);
  const other = await device({ vault: server.vault }, 'ann@example.com');
  const session = await (await desktop(t)).start();
  await signIn(session, server);
  const saved = async () => {
    await session.click('Save');
    await session.waitFor('the saved item', () => document.querySelector('#detail h1') && !document.querySelector('#detail form, #detail .editor')
      && [...document.querySelectorAll('#detail button')].some((b) => b.textContent.trim() === 'Edit'));
  };

  await session.click('New');
  await session.type('Title', 'Bank');
  await session.type('Username or email', 'ann');
  await session.click('Generate');
  const generated = await session.run(() => document.querySelector('#detail input[autocomplete="new-password"]').value);
  assert.ok(generated.length >= 12, 'a generated password fills the field');
  await session.type('Verification code (TOTP)', 'otpauth://totp/Bank:ann?secret=JBSWY3DPEHPK3PXP&issuer=Bank');
  await session.shot('flow2-new-login');
  await saved();
  await session.waitFor('the one-time code', () => /^\d{3}\s?\d{3}$/.test(document.querySelector('#detail .code')?.textContent.trim() ?? ''));
  await session.shot('flow2-login-saved');

  await session.click('Copy password');
  await session.waitForText('Password copied');
  assert.equal(await session.clipboard(), generated);

  await session.click('New');
  await session.choose('Kind', 'card');
  await session.type('Title', 'Visa');
  await session.type('Card number', '4111 1111 1111 1111');
  await saved();
  await session.click('New');
  await session.choose('Kind', 'note');
  await session.type('Title', 'Wifi');
  await session.type('Notes', 'the guest network');
  await saved();
  await session.shot('flow2-three-items');
  const titles = () => [...document.querySelectorAll('#list .item-row .title')].map((title) => title.textContent).sort().join('|');
  assert.equal(await session.run(titles), 'Bank|Visa|Wifi');

  await session.type('Search', 'vis');
  await session.waitFor('the search result', (wanted) => [...document.querySelectorAll('#list .item-row .title')]
    .map((title) => title.textContent).join('|') === wanted, { args: ['Visa'] });
  await session.shot('flow2-search');
  await session.type('Search', '');

  // Another device changes the login while this one edits it: what was typed stays, and
  // Save again wins.
  await session.openItem('Bank');
  await session.click('Edit');
  await other.sync();
  const entry = (await other.entries()).find((e) => e.item.title === 'Bank');
  await other.saveItem({ id: entry.id, vault: entry.vault, revision: entry.revision, item: { ...entry.item, notes: 'changed elsewhere' } });
  await session.type('Username or email', 'mine');
  await session.click('Save');
  await session.waitFor('the conflict', () => {
    const alert = document.querySelector('#detail [role=alert]:not(.hidden), #detail .error:not(.hidden)');
    return alert && alert.textContent.trim() !== '';
  });
  await session.shot('flow2-conflict');
  assert.equal(await session.run(() => [...document.querySelectorAll('#detail input')].some((field) => field.value === 'mine')), true);
  await saved();
  await other.sync();
  assert.equal((await other.entries()).find((e) => e.id === entry.id).item.login.username, 'mine');
});

// The page writes the clipboard itself and leaves that copy; only when its own write fails
// does it ask the host to copy, and the host clears its copy 90 s later if it is still there.
// The web view's own write never fails here, so the host's copy is asked for directly, as the
// page would.
flow('the host\'s copy is cleared 90 s later only while the clipboard still holds it', async (t) => {
  const session = await (await desktop(t)).start();
  const copy = (text) => session.runAsync((message) => new Promise((resolve, reject) => {
    chrome.runtime.sendMessage(message, (reply) => (reply?.error ? reject(new Error(reply.error)) : resolve(reply ?? null)));
  }), { type: 'copy', text });

  await copy('first-copied-secret');
  const first = Date.now();
  assert.equal(await session.clipboard(), 'first-copied-secret');
  await sleep(10_000);
  await copy('second-copied-secret');
  const second = Date.now();
  // The first copy's 90 s are over: the clipboard holds other text since, which stays.
  await sleep(first + 94_000 - Date.now());
  assert.equal(await session.clipboard(), 'second-copied-secret');
  // The second copy is still there when its own 90 s end, so it goes.
  await until('the second copy to be cleared', async () => (await session.clipboard()) === '');
  assert.ok(Date.now() - second >= 89_000, `cleared ${Date.now() - second} ms after the copy`);
}, { timeout: TEST_LIMIT });

flow('an exported CSV imported through the Import page into a shared vault reaches its other member', async (t) => {
  const server = await vaultServer(t);
  const ann = await device({ vault: server.vault }, 'ann@example.com', { organization: ACME });
  const team = await ann.createSharedVault('Team');
  const bob = await device({ vault: server.vault }, 'bob@example.com', { organization: ACME });
  const [person] = await ann.candidates(team, 'bob@example.com');
  await ann.addMember(team, person, 'editor');
  const session = await (await desktop(t)).start();
  await signIn(session, server);

  await session.click('Import');
  await session.waitForText('Import passwords');
  await session.type('Exported file', path.join(ROOT, 'test/fixtures/import/chrome.csv'), { clear: false });
  await session.element("//button[normalize-space()='Import 4 items']");
  await session.run((id) => {
    const select = document.querySelector('#detail select');
    select.value = id;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }, team);
  await session.shot('flow8-import-review');
  await session.click('Import 4 items');
  await session.waitForText('Imported 4 items into Team.');
  await session.shot('flow8-imported');

  await bob.sync();
  const seen = (await bob.entries()).filter((entry) => entry.vault === team);
  assert.equal(seen.length, 4);
});

// Windows Hello here is the person's own password, asked by the system's authentication agent
// (polkit's text agent in a terminal window on this display) before every use of the key.
const UNLOCK_ACTION = 'app.tessary.desktop.unlock';
const TOGGLE = "//input[@aria-label='Unlock with Windows Hello']";
const unlocked = () => document.querySelector('#side .nav') !== null && !document.body.innerText.includes('Tessary is locked');
// The lock screen at rest: its Windows Hello button ready again, the password form there, no error.
const lockScreenAtRest = () => document.body.innerText.includes('Tessary is locked')
  && [...document.querySelectorAll('button')].some((b) => b.textContent === 'Unlock with Windows Hello' && !b.disabled)
  && document.querySelector("input[placeholder='Elvane password']") !== null
  && document.querySelector('.error') === null && document.querySelector('#side .nav') === null;
const switchOn = (xpath) => document.evaluate(xpath, document, null, 9, null).singleNodeValue?.checked === true;

/** Windows Hello turned on in Settings: the agent asks once, the person answers. */
async function turnHelloOn(session, shots) {
  await session.click('Settings');
  await session.clickAt(TOGGLE);
  await session.agentAsks();
  if (shots) session.screenShot(`${shots}-asked-turning-on`);
  await session.agentAnswer();
  await session.waitForText('Windows Hello unlocks Tessary');
}

personFlow('Windows Hello asks the person every time: on in Settings, a dismissed prompt leaves the lock screen, the password opens, a locked keyring asks too, off', async (t) => {
  const { session } = await seededProgram(t, {}, { person: true });
  await turnHelloOn(session, 'flow6');
  await session.shot('flow6-settings-on');
  assert.deepEqual(session.agentRequests(), [UNLOCK_ACTION]);

  // After a Lock the lock screen waits for a click (only the first one after a start asks by
  // itself); the click asks the person.
  await session.tray('Lock');
  await session.waitFor('the lock screen', lockScreenAtRest);
  await session.shot('flow6-locked');
  await session.click('Unlock with Windows Hello');
  await session.agentAsks();
  await session.waitForText('Waiting for Windows Hello');
  session.screenShot('flow6-asked-over-the-lock-screen');
  await session.agentDismiss();
  await session.waitFor('the lock screen again, without an error', lockScreenAtRest);
  await session.shot('flow6-dismissed');

  await session.agentAgain();
  await session.click('Unlock with Windows Hello');
  await session.agentAsks();
  await session.agentAnswer('not the password');
  await session.waitFor('the lock screen again after a wrong password', lockScreenAtRest);
  await session.click('Unlock with Windows Hello');
  await session.agentAnswer();
  await session.waitFor('the page, unlocked by the key', unlocked);
  await session.click('All items');
  await session.waitFor('the items', () => document.querySelectorAll('#list .item-row').length === 2);
  await session.shot('flow6-unlocked-list');
  assert.deepEqual(session.agentRequests(), Array(4).fill(UNLOCK_ACTION));

  // A locked keyring is still there to ask: Settings keeps the switch, and after the person's
  // check the keyring's own prompt comes, brought to the front, whose password opens the key.
  session.sh(`gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']"`);
  await session.click('Settings');
  await session.waitFor('the switch on', switchOn, { args: [TOGGLE] });
  await session.tray('Lock');
  await session.click('Unlock with Windows Hello');
  await session.agentAnswer();
  const prompt = await until('the keyring prompt', () => session.sh('xdotool search --onlyvisible --class Gcr-prompter 2>/dev/null || true').split('\n').filter(Boolean)[0]);
  await until('the prompt in front', () => session.sh('xdotool getwindowfocus') === prompt);
  session.windowShot(prompt, 'flow6-keyring-prompt');
  session.sh(`xdotool type --delay 5 --window ${prompt} '${KEYRING_PASSWORD}' && xdotool key --window ${prompt} Return`);
  await session.waitFor('the page, unlocked through the keyring prompt', unlocked);
  assert.equal(session.agentRequests().length, 5);

  // Turning it off uses no key: nobody is asked.
  await session.waitFor('the switch on', switchOn, { args: [TOGGLE] });
  await session.clickAt(TOGGLE);
  await session.waitForText('Windows Hello turned off');
  await session.shot('flow6-settings-off');
  assert.equal(session.agentRequests().length, 5);
});

personFlow('with Windows Hello on, a start asks the person before the vault opens', async (t) => {
  const { session } = await seededProgram(t, {}, { person: true });
  await turnHelloOn(session);
  await session.tray('Quit Tessary');
  assert.equal(await session.waitForExit(), 0);
  await session.dropSession();

  // The first lock screen after the start asks by itself; until the person answers, the page
  // is locked (the key that opens the vault comes only with the answer).
  await session.start();
  await session.agentAsks();
  await session.waitForText('Waiting for Windows Hello');
  assert.equal(await session.run(unlocked), false);
  assert.ok(!(await session.text()).includes('Door codes'));
  session.screenShot('flow10-asked-at-start');
  await session.agentAnswer();
  await session.waitFor('the page, unlocked by the key', unlocked);
  await session.waitFor('the items', () => document.querySelectorAll('#list .item-row').length === 2);
  await session.shot('flow10-unlocked-list');
  assert.deepEqual(session.agentRequests(), [UNLOCK_ACTION, UNLOCK_ACTION]);
});

for (const [name, options] of [['a keyring on the session bus', { keyring: false }], ['polkit on the system bus', { polkit: false }]]) {
  const shots = options.keyring === false ? 'flow6-no-keyring' : 'flow6-no-polkit';
  flow(`without ${name}, neither Settings nor the lock screen offers Windows Hello`, async (t) => {
    const server = await vaultServer(t);
    await seeded(server);
    const session = await desktop(t, options);
    if (options.keyring === false) {
      const activatable = session.sh('gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListActivatableNames');
      assert.ok(!activatable.includes('org.freedesktop.secrets'), activatable);
    }
    await session.start();
    await signIn(session, server);

    await session.click('Settings');
    await session.waitForText('Check for Updates');
    await session.waitForText('Lock Tessary');
    assert.ok(!(await session.text()).includes('Windows Hello'));
    assert.equal(await session.run(() => document.querySelectorAll('[aria-label*="Windows Hello"]').length), 0);
    await session.shot(`${shots}-settings`);

    await session.tray('Lock');
    await session.waitForText('Tessary is locked');
    assert.ok(!(await session.text()).includes('Windows Hello'));
    await session.shot(`${shots}-locked`);
    await session.type('Elvane password', PASSWORD);
    await session.click('Unlock');
    // Locked on Settings, unlocked back to Settings.
    await session.waitFor('Settings again', () => document.querySelector('#detail h1')?.textContent === 'Settings'
      && document.querySelector('#side .nav.active')?.textContent.includes('Settings'));
    assert.ok(!(await session.text()).includes('Windows Hello'));
    await session.shot(`${shots}-unlocked`);
  });
}

flow('update: a tampered package and a wrong signed version refused, then the newer build installed and restarted into', async (t) => {
  const server = await vaultServer(t);
  await seeded(server);
  const service = await updateService(t);
  const session = await desktop(t, { updatesUrl: service.origin });
  // The program runs from a copy of the test build: that file is what an update replaces.
  const installed = path.join(session.dir, 'app', 'tessary');
  mkdirSync(path.dirname(installed));
  copyFileSync(PROGRAM, installed);
  chmodSync(installed, 0o755);
  const old = readFileSync(installed);
  const next = readFileSync(NEXT_PROGRAM);
  const packageFile = path.join(session.dir, 'package');
  writeFileSync(packageFile, next);
  await session.start({ program: installed });
  await signIn(session, server);
  await session.click('Settings');
  const pid = Number(session.sh(`pgrep -g ${session.process.pid} -x tessary`));

  const answer = (window) => session.sh(`xdotool windowfocus --sync ${window} && xdotool key --window ${window} Return`);
  const tampered = Buffer.from(next);
  tampered[tampered.length >> 1] ^= 1;
  const refusals = [
    ['tampered', { version: NEXT_VERSION, signature: sign(packageFile, NEXT_VERSION, session.dir), body: tampered },
      'the update signature is not valid: the signature does not match the package'],
    ['wrong-version', { version: NEXT_VERSION, signature: sign(packageFile, '1.0.0-build.35', session.dir), body: next },
      'The update was signed for version 1.0.0-build.35 but the update endpoint announced version 1.0.0-build.34. '
        + 'The endpoint response may have been tampered with to force installing a different release.'],
  ];
  for (const [name, release, text] of refusals) {
    service.offer(release);
    await session.click('Check for Updates');
    const window = await session.waitForWindow('^Update check failed$');
    session.windowShot(window, `flow7-refused-${name}`);
    await until(`the log line "${text}"`, () => session.log().includes(text));
    answer(window);
    await until('the dialog to close', () => !session.windows('^Update check failed$').includes(window));
    // The old executable is untouched and still the one running.
    assert.ok(readFileSync(installed).equals(old), name);
    assert.equal(statSync(`/proc/${pid}/exe`).ino, statSync(installed).ino, name);
    await session.waitForText('Check for Updates');
  }

  service.offer({ version: NEXT_VERSION, signature: sign(packageFile, NEXT_VERSION, session.dir), body: next });
  await session.click('Check for Updates');
  const ready = await session.waitForWindow('^Update ready$');
  session.windowShot(ready, 'flow7-update-ready');
  // Restart Now as a sign-in window is on its way: the restart happens all the same.
  await session.tray('Lock');
  await session.waitForText('Tessary is locked');
  await session.run(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Unlock with Elvane').click());
  answer(ready);
  // The same process, started again from the same path, now runs the newer build's file.
  await until('the newer build running from the same path', () => readFileSync(installed).equals(next)
    && statSync(`/proc/${pid}/exe`).ino === statSync(installed).ino);
  assert.equal(readlinkSync(`/proc/${pid}/exe`), installed);
  const window = await session.waitForWindow('^Tessary$');
  // No driver follows the process into its new build; the screen shows what it drew: the lock
  // screen of the remembered account (dark text and buttons on the blank window of the start).
  await until('the newer build to draw its page', () => {
    const image = session.capture(window);
    return image && image.rgb.some((value) => value < 64);
  });
  session.windowShot(window, 'flow7-restarted');
  assert.equal(session.programs(), 1);
  assert.equal(session.exitCode(), null);

  // Quit from the tray and started again from the same path, as a person would: the newer
  // build, on the same profile, says its own version.
  await session.tray('Quit Tessary');
  assert.equal(await session.waitForExit(), 0);
  await session.dropSession();
  await session.start({ program: installed });
  await unlockWithPassword(session);
  await session.click('Settings');
  await session.waitForText(`Tessary ${NEXT_VERSION}`);
  await session.shot('flow7-newer-build-settings');
});
