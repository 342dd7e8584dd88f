// The built program itself, on a virtual display: its window, a second start, the tray menu
// over D-Bus, the fallback without a session bus, a system that refuses the web engine's
// sandbox, and a start without any display. Every case
// runs in its own xvfb-run and dbus-run-session with a fresh HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { VIRTUAL_SCREEN } from './program.js';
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
# Until the window shows; given the program's pid, no longer than the program runs.
wait_shown() {
  for _ in $(seq 3000); do
    W=$(shown); [ -n "$W" ] && { echo "$W"; return 0; }
    [ $# -gt 0 ] && ! kill -0 "$1" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}
wait_hidden() { for _ in $(seq 3000); do [ -z "$(shown)" ] && return 0; sleep 0.1; done; return 1; }
# Without a window manager a close request sent in the first moments after mapping can be
# lost by the toolkit; a person's click comes later. Ask again until it is hidden.
close_window() { for _ in $(seq 1000); do "$CLOSE" "$1"; sleep 0.3; [ -z "$(shown)" ] && return 0; done; return 1; }
wait_menu() { for _ in $(seq 3000); do [ -n "$(item 'Quit Tessary' 2>/dev/null)" ] && return 0; sleep 0.1; done; return 1; }
instances() { ps --ppid $$ -o comm= | grep -c '^tessary$'; }
# Until something is drawn on the window's plain background.
wait_drawn() {
  for _ in $(seq 1500); do
    node --input-type=module -e "import { capture, drawn } from '$XWD'; process.exit(drawn(capture('$1')) ? 0 : 1)" && return 0
    sleep 0.2
  done
  return 1
}
`;

// Whether this machine lets a test give one command a mount namespace of its own (root).
const privateMounts = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;

// Whether this machine lets a test lay a writable layer over the machine's root folder in a
// mount namespace of its own (root, with overlayfs): the test sees every file a command writes
// there, and the machine's own root is never written.
const rootLayer = privateMounts && spawnSync('sh', ['-c', `
  d=$(mktemp -d) && mkdir "$d/upper" "$d/work" "$d/merged" &&
  unshare -m --propagation private mount -t overlay overlay -o "lowerdir=/,upperdir=$d/upper,workdir=$d/work" "$d/merged";
  s=$?; rm -rf "$d"; exit $s`]).status === 0;

// Folders of the machine that the root layer below covers with empty ones of its own.
const COVERED = ['/tmp', '/var/lib/xkb'];
const within = (folder, parent) => folder === parent || folder.startsWith(`${parent}/`);
// The checkout and the build folder, wherever they lie (a clone under /tmp is common): the
// command runs the program, its helpers and the capture script from there. Only the outermost
// of each nested pair, and only those the layer would cover.
const READ_FROM = [...new Set([root, build])]
  .filter((folder, _, all) => !all.some((other) => other !== folder && within(folder, other)))
  .filter((folder) => COVERED.some((covered) => within(folder, covered)));

// Runs the command inside a mount namespace of its own whose root folder is the machine's root
// with a writable layer over it, kept in `layer`; the virtual display's own folders and `home`
// (the program's profile, cache and runtime folders) are the ones the command may write. When
// the namespace ends, so does the layer: nothing of it reaches the machine, even when the
// program goes wrong. A folder of READ_FROM that the display's folders would cover gets a
// writable layer of its own over it, kept beside the first, so what is written there is seen
// as well.
function inRootLayer(command, layer, home) {
  const setup = String.raw`
    set -eu
    layer="$1" home="$2" kept="$3"; shift 3
    merged="$layer/merged"
    mkdir -p "$layer/upper" "$layer/work" "$merged"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$merged"
    for d in proc sys dev; do mount --rbind "/$d" "$merged/$d"; done
    # The virtual display's sockets, its authority file and its compiled keymaps.
    mount -t tmpfs tmpfs "$merged/tmp"
    mount -t tmpfs tmpfs "$merged/var/lib/xkb"
    i=0
    while [ "$i" -lt "$kept" ]; do
      i=$((i + 1))
      mkdir -p "$layer/kept-$i/upper" "$layer/kept-$i/work" "$merged$1"
      mount -t overlay overlay -o "lowerdir=$2,upperdir=$layer/kept-$i/upper,workdir=$layer/kept-$i/work" "$merged$1"
      shift 2
    done
    mkdir -p "$merged$home"
    mount --bind "$home" "$merged$home"
    cd /
    exec chroot "$merged" "$@"`;
  // Overlay options are separated by commas and list lower folders separated by colons.
  const escaped = (folder) => folder.replace(/[\\,:]/g, (c) => `\\${c}`);
  const kept = READ_FROM.flatMap((folder) => [folder, escaped(folder)]);
  return ['unshare', '-m', '--propagation', 'private', 'sh', '-c', setup, 'sh', layer, home, String(READ_FROM.length), ...kept, ...command];
}

// Every file and folder written on the machine's root filesystem under the layer, the layers
// over READ_FROM included.
function writtenUnder(layer) {
  const found = (upper, at) => spawnSync('find', [upper, '-mindepth', '1'], { encoding: 'utf8' }).stdout
    .split('\n').filter(Boolean).map((file) => at + file.slice(upper.length));
  return [
    ...found(path.join(layer, 'upper'), ''),
    ...READ_FROM.flatMap((folder, i) => found(path.join(layer, `kept-${i + 1}`, 'upper'), folder)),
  ];
}

function session(script, {
  display = true, bus = true, busAddress = null, refuseSandbox = false, watchRoot = false, person = null, extraEnv = {},
} = {}) {
  assert.ok(existsSync(program), `build the program first (${program})`);
  const home = mkdtempSync(path.join(tmpdir(), 'tessary-e2e-'));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  mkdirSync(shots, { recursive: true });
  const env = {
    ...process.env,
    ...extraEnv,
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
  else if (bus) command = ['xvfb-run', '-a', '-s', VIRTUAL_SCREEN, 'dbus-run-session', '--', ...bash];
  // A bus address that leads nowhere: the program must not find any session bus. The socket
  // would be in a folder of the test's own: the engine's sandbox binds the socket's folder
  // into its bus proxy's sandbox, which for a socket directly under / is the whole machine
  // (and, run as root, leaves a file of the sandbox's in /).
  else command = ['xvfb-run', '-a', '-s', VIRTUAL_SCREEN, 'env', `DBUS_SESSION_BUS_ADDRESS=${busAddress ?? `unix:path=${path.join(home, 'no-bus')}`}`, ...bash];
  const layer = watchRoot ? mkdtempSync(path.join(tmpdir(), 'tessary-root-layer-')) : null;
  if (watchRoot) command = inRootLayer(command, layer, home);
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
  const ids = {};
  if (person) {
    // The person runs copies in a folder of their own: the build folder may be one they cannot
    // enter.
    const { uid, gid } = statSync(person.folder);
    Object.assign(ids, { uid, gid });
    for (const [name, file] of [['TESSARY', program], ['XWD', path.join(root, 'e2e/xwd.js')]]) {
      env[name] = path.join(home, path.basename(file));
      copyFileSync(file, env[name]);
    }
    spawnSync('chown', ['-R', `${uid}:${gid}`, home]);
  }
  let written = null;
  try {
    for (let attempt = 0; attempt < 3; attempt++) {
      result = spawnSync(command[0], command.slice(1), { env, encoding: 'utf8', timeout: 15 * 60_000, ...ids });
      if (!/Xvfb failed to start|Cannot establish any listening sockets|server already running/i.test(result.stderr)) break;
    }
    if (layer) written = writtenUnder(layer);
  } finally {
    if (layer) rmSync(layer, { recursive: true, force: true });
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
  return { status: result.status, stdout: result.stdout, stderr: result.stderr, facts, image, written };
}

// The program's own lines about the web engine's sandbox: there is never more than one.
const sandboxLines = (stderr) => stderr.split('\n').filter((line) => line.startsWith('Tessary: '));

// Starts the program, waits until its page is drawn, notes that it still runs, and ends it.
const DRAWN = String.raw`
  "$TESSARY" & P=$!
  if W=$(wait_shown $P); then
    echo mapped=yes
    wait_drawn "$W" && echo drawn=yes
    xwd -silent -id "$W" > "$HOME/window.xwd"
  fi
  kill -0 $P && echo running=yes
  kill $P; wait $P
`;
const drawnAndRunning = (facts) => ({ mapped: facts.mapped, drawn: facts.drawn, running: facts.running });
const DRAWN_AND_RUNNING = { mapped: 'yes', drawn: 'yes', running: 'yes' };

test('the main window maps as "Tessary" at its configured size and draws the page', () => {
  const { facts, stderr, image } = session(String.raw`
    "$TESSARY" & P=$!
    W=$(wait_shown) && echo mapped=yes
    wait_drawn "$W"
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
  const { facts, stderr, image } = session(DRAWN, { refuseSandbox: true });
  assert.deepEqual(drawnAndRunning(facts), DRAWN_AND_RUNNING, stderr);
  assert.ok(image && drawn(image), 'the page is drawn in the window');
  writePng(path.join(shots, 'shell-main-window-without-sandbox.png'), image);
  assert.deepEqual(sandboxLines(stderr), ["Tessary: this system does not allow the web engine's sandbox (bubblewrap ended "
    + 'with status 1: bwrap: Creating new namespace failed: Operation not permitted); web content runs without it']);
});

// Without a session bus to reach, the engine's sandbox cannot work: the sandbox of its bus proxy
// binds the folder of the bus's socket, which for this address is the machine's root, and puts a
// file of its own there (from then on the engine believes every program on the machine runs in
// Flatpak, and starts their web content without the sandbox). The program runs without the
// sandbox and says so, and writes nothing outside its own folders.
test('without a session bus to reach the program runs without the sandbox, says so, and writes nothing outside its own folders', { skip: rootLayer ? false : 'needs root and overlayfs to watch the root folder' }, () => {
  const { facts, stderr, written, image } = session(DRAWN, { bus: false, busAddress: 'unix:path=/nonexistent', watchRoot: true });
  assert.deepEqual(drawnAndRunning(facts), DRAWN_AND_RUNNING, stderr);
  writePng(path.join(shots, 'shell-main-window-without-session-bus.png'), image);
  assert.deepEqual(written, [], 'written on the machine outside the program\'s folders');
  assert.deepEqual(sandboxLines(stderr), ["Tessary: the web engine's sandbox needs a session bus, and none can be reached; "
    + 'web content runs without it']);
});

test('as an ordinary user without a session bus to reach the program runs without the sandbox and says so', { skip: process.getuid() === 0 ? false : 'needs root to make a user' }, () => {
  const made = spawnSync(path.join(root, 'shell/tests/polkit-session'), ['up', String(process.pid)], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const [name, , folder] = made.stdout.trim().split(' ');
  try {
    const { facts, stderr } = session(DRAWN, { bus: false, busAddress: 'unix:path=/nonexistent', person: { folder } });
    assert.deepEqual(drawnAndRunning(facts), DRAWN_AND_RUNNING, stderr);
    assert.deepEqual(sandboxLines(stderr), ["Tessary: the web engine's sandbox needs a session bus, and none can be reached; "
      + 'web content runs without it']);
  } finally {
    spawnSync(path.join(root, 'shell/tests/polkit-session'), ['down', name], { stdio: 'inherit' });
  }
});

// The engine may decide by itself to start web content without the sandbox the program asked
// for (here because it is told to; elsewhere because it believes it runs inside Flatpak): the
// program looks at what its web processes got and says so.
test('when the engine starts the web content without its sandbox on its own, the program says so', () => {
  const { facts, stderr } = session(DRAWN, { extraEnv: { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' } });
  assert.deepEqual(drawnAndRunning(facts), DRAWN_AND_RUNNING, stderr);
  assert.deepEqual(sandboxLines(stderr), ['Tessary: the web engine started its web content without its sandbox '
    + '(no process-id namespace of its own, no system-call filter); web content runs without it']);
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
    for _ in $(seq 3000); do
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
