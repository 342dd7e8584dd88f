// `make demo`: the test vault server of test/server on 127.0.0.1 (in memory, never part of the
// product) with one account and a few items, and the built program beside it on a profile of
// its own under the build folder, so that a person's own profile is never touched. Ctrl-C
// stops both; so does quitting the program.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createVaultServer } from '../test/server/index.js';
import { signedInDevice } from '../test/server/device.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = path.resolve(ROOT, process.env.BUILD_DIR ?? 'build');
const PROGRAM = path.join(BUILD, 'shell/src/tessary');
const PROFILE = path.join(BUILD, 'demo');
const SESSION_LOG = path.join(BUILD, 'demo-session.log');
const EMAIL = 'demo@example.com';
const PASSWORD = 'tessary demo';

const ITEMS = [
  {
    type: 'login', title: 'Example mail', favorite: true, notes: 'The account the demo signs in with elsewhere.',
    login: { username: 'demo', password: 'correct-horse-battery', urls: ['https://mail.example.com'], totp: 'JBSWY3DPEHPK3PXP' },
  },
  { type: 'login', title: 'Example shop', login: { username: 'demo@example.com', password: 'shop-pass-42', urls: ['shop.example.com'] } },
  {
    type: 'card', title: 'Demo card',
    card: { cardholder: 'Demo Person', number: '4111 1111 1111 1111', expMonth: '07', expYear: '2030', cvv: '123', brand: 'Visa' },
  },
  { type: 'note', title: 'Wi-Fi at home', notes: 'Network: demo-net\nPassword: not-a-real-one' },
];

if (!existsSync(PROGRAM)) {
  console.error(`make demo: the program is not built (${PROGRAM}).`);
  process.exit(1);
}

const server = createVaultServer();
const listening = await server.listen();
const seeder = await signedInDevice(server, EMAIL, PASSWORD);
await seeder.importItems(await seeder.personal(), ITEMS);
// The items are on the server now: the device that made them signs out again, so that Devices
// shows the person only the computer they signed in on.
await seeder.signOut();

// A fresh profile each time: the server forgets everything when it stops.
rmSync(PROFILE, { recursive: true, force: true });
const env = { ...process.env };
for (const [name, sub] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
  env[name] = path.join(PROFILE, sub);
  mkdirSync(env[name], { recursive: true, mode: 0o700 });
}
// The X server's cookie stays where it was found when HOME moves.
const cookie = path.join(process.env.HOME ?? '', '.Xauthority');
if (!env.XAUTHORITY && process.env.HOME && existsSync(cookie)) env.XAUTHORITY = cookie;

console.log(`Tessary demo: a test vault server at ${listening.origin}`);
console.log(`  e-mail:   ${EMAIL}`);
console.log(`  password: ${PASSWORD}`);
if (process.env.DISPLAY || process.env.WAYLAND_DISPLAY) {
  console.log('On the sign-in screen, open "Server", enter the address above and Save; then "Sign in with Elvane".');
} else {
  // scripts/run-program then starts a virtual display: nothing of it reaches a screen.
  console.log('No display found (no DISPLAY, no WAYLAND_DISPLAY): Tessary runs on a virtual display (xvfb-run) that '
    + 'nobody can see, so there is no window to sign in on. To try Tessary, run make demo from a desktop session; '
    + 'meanwhile the test vault server answers at the address above.');
}
console.log(`The program's profile: ${PROFILE}; its display's and session bus's messages: ${SESSION_LOG}. Ctrl-C stops both.`);

// The program and everything it starts in a process group of their own: one signal ends all.
const program = spawn(path.join(ROOT, 'scripts/run-program'), [PROGRAM, SESSION_LOG, '--own-bus'], {
  env, stdio: ['ignore', 'inherit', 'inherit'], detached: true,
});
const ended = new Promise((resolve) => program.once('exit', (code, signal) => resolve(code ?? (signal ? 0 : 1))));

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  if (program.exitCode === null && program.signalCode === null) {
    try { process.kill(-program.pid, 'SIGTERM'); } catch { /* already gone */ }
  }
  await ended;
  await listening.close();
  console.log('Tessary demo stopped.');
  process.exit(code);
}
process.on('SIGINT', () => stop(0));
process.on('SIGTERM', () => stop(0));
ended.then((code) => stop(code));
