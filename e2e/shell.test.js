// The built program itself, on a virtual display: its window, a second start, the tray menu
// over D-Bus, the fallback without a session bus, a system that refuses the web engine's
// sandbox, and a start without any display. Every case
// runs in its own xvfb-run and dbus-run-session with a fresh HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { drawn, readXwd, writePng } from './xwd.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.BUILD_DIR ? path.resolve(root, process.env.BUILD_DIR) : path.join(root, 'build');
const program = path.join(build, 'shell/src/tessary');
const closer = path.join(build, 'shell/tests/x11_close');
const shots = path.join(root, 'e2e/screenshots');

// Shell helpers every case can use. `item` finds a tray menu item's id by its label in the
// menu's D-Bus layout; `click` sends it the event a tray host sends when it is chosen.
const prelude = String.raw`
set -u
MENU=/org/ayatana/NotificationItem/main/Menu
item() {
  gdbus call --session --dest app.tessary.desktop --object-path $MENU \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' | grep -o "(\([0-9]*\), {'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '('
}
click() {
  gdbus call --session --dest app.tessary.desktop --object-path $MENU \
    --method com.canonical.dbusmenu.Event -- "$(item "$1")" clicked '<0>' 0 >/dev/null
}
shown() { xdotool search --onlyvisible --name '^Tessary$' 2>/dev/null | head -1; }
wait_shown() { for _ in $(seq 300); do W=$(shown); [ -n "$W" ] && { echo "$W"; return 0; }; sleep 0.1; done; return 1; }
wait_hidden() { for _ in $(seq 50); do [ -z "$(shown)" ] && return 0; sleep 0.1; done; return 1; }
# Without a window manager a close request sent in the first moments after mapping can be
# lost by the toolkit; a person's click comes later. Ask again until it is hidden.
close_window() { for _ in $(seq 10); do "$CLOSE" "$1"; sleep 0.3; [ -z "$(shown)" ] && return 0; done; return 1; }
wait_menu() { for _ in $(seq 100); do [ -n "$(item 'Quit Tessary' 2>/dev/null)" ] && return 0; sleep 0.1; done; return 1; }
instances() { ps --ppid $$ -o comm= | grep -c '^tessary$'; }
`;

// Whether this machine lets a test give one command a mount namespace of its own (root).
const privateMounts = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;

function session(script, { display = true, bus = true, refuseSandbox = false } = {}) {
  assert.ok(existsSync(program), `build the program first (${program})`);
  const home = mkdtempSync(path.join(tmpdir(), 'tessary-e2e-'));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  mkdirSync(shots, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: runtime,
    TESSARY: program,
    CLOSE: closer,
    SHOTS: shots,
    XWD: path.join(root, 'e2e/xwd.js'),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const bash = ['bash', '-c', prelude + script];
  let command;
  if (!display) command = bash;
  else if (bus) command = ['xvfb-run', '-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', '--', ...bash];
  // A bus address that leads nowhere: the program must not find any session bus. The socket
  // would be in a folder of the test's own: the engine's sandbox binds the socket's folder
  // into its bus proxy's sandbox, which for a socket directly under / is the whole machine
  // (and, run as root, leaves a file of the sandbox's in /).
  else command = ['xvfb-run', '-a', '-s', '-screen 0 1400x900x24', 'env', `DBUS_SESSION_BUS_ADDRESS=unix:path=${path.join(home, 'no-bus')}`, ...bash];
  if (refuseSandbox) {
    // A system that refuses the namespaces the web engine's sandbox needs, for this command
    // only: its bubblewrap fails as it does there.
    const refusing = path.join(home, 'bwrap');
    writeFileSync(refusing, '#!/bin/sh\necho "bwrap: Creating new namespace failed: Operation not permitted" >&2\nexit 1\n', { mode: 0o755 });
    command = ['unshare', '-m', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" /usr/bin/bwrap && exec "$@"', refusing, ...command];
  }
  let result;
  // xvfb-run -a picks a free display number by looking; on a busy machine another virtual
  // display can take it first, and the server fails to start. That is the harness, not the
  // program: try again.
  for (let attempt = 0; attempt < 3; attempt++) {
    result = spawnSync(command[0], command.slice(1), { env, encoding: 'utf8', timeout: 120_000 });
    if (!/Xvfb failed to start|Cannot establish any listening sockets|server already running/i.test(result.stderr)) break;
  }
  const dump = path.join(home, 'window.xwd');
  const image = existsSync(dump) ? readXwd(readFileSync(dump)) : null;
  rmSync(home, { recursive: true, force: true });
  const facts = {};
  for (const line of result.stdout.split('\n')) {
    const match = /^(\w+)=(.*)$/.exec(line);
    if (match) facts[match[1]] = match[2];
  }
  if (process.env.E2E_DEBUG) console.error(result.stdout, result.stderr);
  return { status: result.status, stdout: result.stdout, stderr: result.stderr, facts, image };
}

test('the main window maps as "Tessary" at its configured size and draws the page', () => {
  const { facts, stderr, image } = session(String.raw`
    "$TESSARY" & P=$!
    W=$(wait_shown) && echo mapped=yes
    # Until something is drawn on the window's plain background, for up to 10 seconds.
    for _ in $(seq 50); do
      node --input-type=module -e "import { capture, drawn } from '$XWD'; process.exit(drawn(capture('$W')) ? 0 : 1)" && break
      sleep 0.2
    done
    xdotool getwindowgeometry "$W" | grep -o 'Geometry: .*' | sed 's/Geometry: /size=/'
    xwd -silent -id "$W" > "$HOME/window.xwd" && echo shot=yes
    kill $P; wait $P
  `);
  assert.equal(facts.mapped, 'yes', stderr);
  assert.equal(facts.size, '1120x740');
  assert.equal(facts.shot, 'yes');
  assert.ok(image, 'the window can be captured');
  writePng(path.join(shots, 'shell-main-window.png'), image);
  assert.equal(image.width, 1120);
  assert.ok(drawn(image), 'the page is drawn in the window');
  assert.doesNotMatch(stderr, /sandbox/, 'the web engine runs in its sandbox');
});

test('where the system refuses the web engine\'s sandbox, the program draws its page without it and says so', { skip: privateMounts ? false : 'needs a mount namespace of its own (root)' }, () => {
  const { facts, stderr, image } = session(String.raw`
    "$TESSARY" & P=$!
    W=$(wait_shown) && echo mapped=yes
    for _ in $(seq 50); do
      node --input-type=module -e "import { capture, drawn } from '$XWD'; process.exit(drawn(capture('$W')) ? 0 : 1)" && break
      sleep 0.2
    done
    xwd -silent -id "$W" > "$HOME/window.xwd"
    kill -0 $P && echo running=yes
    kill $P; wait $P
  `, { refuseSandbox: true });
  assert.deepEqual({ mapped: facts.mapped, running: facts.running }, { mapped: 'yes', running: 'yes' }, stderr);
  assert.ok(image && drawn(image), 'the page is drawn in the window');
  writePng(path.join(shots, 'shell-main-window-without-sandbox.png'), image);
  assert.match(stderr, /^Tessary: this system does not allow the web engine's sandbox/m);
});

test('a second start, with or without arguments, shows the first window and ends with 0', () => {
  const { facts, stderr } = session(String.raw`
    "$TESSARY" & P=$!
    W=$(wait_shown) || exit 1
    close_window "$W" && echo hidden=yes
    kill -0 $P && echo running=yes
    "$TESSARY" --help --version /etc/passwd 'tessary://link?x#y'; echo second=$?
    wait_shown >/dev/null && echo shown=yes
    "$TESSARY"; echo third=$?
    echo instances=$(instances)
    kill $P; wait $P
  `);
  assert.deepEqual(
    { hidden: facts.hidden, running: facts.running, second: facts.second, shown: facts.shown, third: facts.third, instances: facts.instances },
    { hidden: 'yes', running: 'yes', second: '0', shown: 'yes', third: '0', instances: '1' },
    stderr,
  );
});

test('the tray menu reopens a closed window and Quit ends with 0, taking the web processes along', () => {
  const { facts, stderr } = session(String.raw`
    "$TESSARY" & P=$!
    W=$(wait_shown) || exit 1
    wait_menu && echo menu=yes
    close_window "$W" && echo hidden=yes
    click 'Open Tessary'
    wait_shown >/dev/null && echo reopened=yes
    click 'Lock'
    CHILDREN=$(pgrep -P $P | tr '\n' ' ')
    echo children=$(echo $CHILDREN | wc -w)
    click 'Quit Tessary'
    wait $P; echo code=$?
    for _ in $(seq 50); do
      left=0; for c in $CHILDREN; do kill -0 "$c" 2>/dev/null && left=$((left + 1)); done
      [ $left = 0 ] && break; sleep 0.1
    done
    echo left=$left
  `);
  assert.equal(facts.menu, 'yes', stderr);
  assert.equal(facts.hidden, 'yes');
  assert.equal(facts.reopened, 'yes');
  assert.ok(Number(facts.children) >= 1, 'the web view runs in processes of its own');
  assert.equal(facts.code, '0');
  assert.equal(facts.left, '0');
});

test('without a session bus a second start still reaches the first through the fallback', () => {
  const { facts, stderr } = session(String.raw`
    "$TESSARY" 2>/dev/null & P=$!
    W=$(wait_shown) || exit 1
    close_window "$W" && echo hidden=yes
    "$TESSARY" --anything 2>/dev/null; echo second=$?
    wait_shown >/dev/null && echo shown=yes
    echo instances=$(instances)
    ls -ld "$XDG_RUNTIME_DIR/app.tessary.desktop" | cut -c1-10 | sed 's/^/mode=/'
    kill $P; wait $P
  `, { bus: false });
  assert.deepEqual(
    { hidden: facts.hidden, second: facts.second, shown: facts.shown, instances: facts.instances, mode: facts.mode },
    { hidden: 'yes', second: '0', shown: 'yes', instances: '1', mode: 'drwx------' },
    stderr,
  );
});

test('without a display it says so in one line and ends with 1', () => {
  const { facts, stderr } = session(String.raw`"$TESSARY"; echo code=$?`, { display: false });
  assert.equal(facts.code, '1');
  const lines = stderr.trim().split('\n');
  assert.equal(lines.length, 1, stderr);
  assert.match(lines[0], /^error while running Tessary: .*display/);
});
