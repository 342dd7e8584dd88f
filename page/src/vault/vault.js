// The vault page: its state, the lock screens, the side bar, the list, the item view and the
// item editor. Everything it shows comes from page messages; replies belong to the vault
// service and are only read here (an item is copied before it is edited).

import { append, ask, closeBoxes, copyText, countdownRing, h, icon, initial, readQr, rpc, toast } from '../ui/dom.js';
import { clearSiteIcons, itemAvatar, loadSiteIcons } from '../ui/site-icons.js';
import '../ui/device-unlock.js';
import {
  TYPES, blankItem, cardBrand, displayTitle, hasTotp, search, sortEntries, subtitle, withPasswordChange,
} from '../lib/items.js';
import { otpauthUri, totpFromInput } from '../lib/totp.js';
import { uuid } from '../lib/crypto.js';
import { estimateBits, generatePassword } from '../lib/generator.js';
import {
  FIELD_TARGETS, describeItems, fileText, guessTarget, loginFieldNames, parseImport, reconcileFields,
} from '../lib/importers.js';
import { PASSWORD_MOVED, SIGNED_OUT } from '../lib/vault.js';

export const state = {
  status: null,
  entries: [],
  vaults: [],
  me: null,
  filter: { kind: 'all' },
  query: '',
  selected: null,
  askedOnOpen: false,
};

/** The item view's one-time-code refresh, or null. */
export let timer = null;

export const TYPE_LABELS = Object.freeze({ login: 'Login', card: 'Card', identity: 'Identity', note: 'Secure note' });
export const ROLE_LABELS = Object.freeze({ owner: 'Owner', manager: 'Manager', editor: 'Editor', viewer: 'Viewer' });

const KINDS = [
  ['all', 'All items', 'key'],
  ['favorites', 'Favorites', 'star'],
  ['login', 'Logins', 'globe'],
  ['card', 'Cards', 'card'],
  ['identity', 'Identities', 'person'],
  ['note', 'Secure notes', 'note'],
];
const PAGES = [['import', 'Import', 'import'], ['devices', 'Devices', 'devices'], ['settings', 'Settings', 'gear']];

const MARK = new URL('../../icons/mark.svg', import.meta.url).href;
const LOGO = new URL('../../icons/logo.svg', import.meta.url).href;
const BULLETS = '••••••••••••';
const TOTP_INVALID = "That verification code setup isn't valid. Paste the otpauth:// link or the setup key.";

const side = document.getElementById('side');
const listPane = document.getElementById('list');
const detail = document.getElementById('detail');

// ---- moments ---------------------------------------------------------------------------
// Work that awaited a reply draws nothing once its moment has passed: `epoch` moves with
// every load and lock screen (the data shown belongs to it), `generation` with those and
// with whatever fills the detail pane (a late reply must not draw over another screen).

let epoch = 0;
let generation = 0;
// The generation of an editor whose item is gone (deleted elsewhere, or its vault): the next
// drawing of the side bar or of the list's rows closes it.
let orphaned = null;

// The editor in the detail pane while it is shown there. Its Save may move its item, or
// may have moved it, and not finish (`editor.unfinished`: { id, vault }, the item and the
// vault it is in, null when the page cannot tell). Leaving that editor any way but a
// finished Save (Cancel, another item, another screen) asks for the item to stay where it
// is, once a Save still running has ended: a copy the move left in another vault goes, and
// the service removes it only while it is exactly the move's own upload and the original
// is still there.
let shownEditor = null;

/** Gives up the unfinished move of the editor shown until now, if there is one. */
function leaveEditor() {
  const editor = shownEditor;
  if (!editor || editor.generation !== generation) return;
  shownEditor = null;
  const mine = epoch;
  (async () => {
    await editor.saving;
    const move = editor.unfinished;
    editor.unfinished = null;
    if (!move || mine !== epoch) return;
    if (!move.vault) await refresh();
    const vault = move.vault ?? state.entries.find((e) => e.id === move.id)?.vault;
    if (!vault || mine !== epoch) return;
    await rpc({ type: 'move-item', id: move.id, vault });
    await refresh();
  })().catch(() => {});
}

/** Closes the editor of a gone item, once the page is drawn again. */
function closeOrphaned() {
  if (orphaned !== generation) return;
  orphaned = null;
  emptyDetail();
}

function stopTimer() {
  clearInterval(timer);
  timer = null;
}

// Set when a focused button of the detail pane is disabled while its request runs: the
// browser then moves the focus to the body, and the next screen takes it back.
let focusDropped = false;

/** Disables a button (or enables it again), noting whether it held the focus. */
function setDisabled(button, disabled) {
  if (disabled && document.activeElement === button) focusDropped = true;
  button.disabled = disabled;
  if (!disabled && focusDropped && document.activeElement === document.body) {
    focusDropped = false;
    button.focus({ preventScroll: true });
  }
}

/** Fills the detail pane; returns the new generation. */
function fillDetail(...nodes) {
  stopTimer();
  leaveEditor();
  generation += 1;
  const hadFocus = detail.contains(document.activeElement) || (focusDropped && document.activeElement === document.body);
  focusDropped = false;
  detail.replaceChildren(...nodes);
  detail.scrollTop = 0;
  // An action that replaced the pane it came from leaves the focus at the new heading (or
  // the pane), never on the document's body.
  if (hadFocus) {
    const target = detail.querySelector('h1') ?? detail;
    target.tabIndex = -1;
    target.focus({ preventScroll: true });
  }
  return generation;
}

/**
 * Asks in the page's box for `control`, the control the person used; true only for OK
 * given while the screen that asked still shows. A control no longer on the page asks
 * nothing: its screen was taken away (by a lock, above all), and no question outlives it.
 */
async function confirmed(control, text) {
  if (!control?.isConnected) return false;
  const mine = generation;
  return (await ask(text)) && mine === generation;
}

// ---- small builders ----------------------------------------------------------------------

const str = (value) => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));
const plain = (value) => (value !== null && typeof value === 'object' ? value : {});
const markImage = (size) => h('img', { class: 'mark', src: MARK, alt: '', width: size, height: size });
const spacer = () => h('div', { class: 'spacer' });
const iconButton = (name, title, onclick) => h('button', { class: 'icon-btn', type: 'button', title, onclick }, icon(name));
const errorBox = (error) => error
  ? h('div', { class: 'error', role: 'alert' }, error.message ?? String(error))
  : null;

let nextId = 0;

/** A text box of class "input" holding `value`, with further attributes laid over. */
export function input(value, attributes = {}) {
  const box = h('input', { class: 'input', type: 'text', ...attributes });
  box.value = str(value);
  return box;
}

/** A label of class "label" above `node`, tied to the node's first control. */
export function labelled(label, node) {
  const control = node.matches?.('input, select, textarea') ? node : node.querySelector?.('input, select, textarea');
  let id = null;
  if (control) {
    if (!control.id) control.id = `field-${++nextId}`;
    id = control.id;
  }
  return h('div', null, h('label', { class: 'label', for: id }, label), node);
}

/** The name of the vault view with that id. */
export function vaultName(id) {
  return state.vaults.find((vault) => vault.id === id)?.name ?? 'Vault';
}

/** Http and https addresses only; anything else is shown as text, never followed. */
function webAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

// ---- start -----------------------------------------------------------------------------

function showStartFailure(error) {
  fillDetail(errorBox(error));
}

async function reload() {
  if (await load()) route();
}

/** Asks for the status and draws the lock screen or the unlocked page; true when unlocked. */
export async function load() {
  const mine = ++epoch;
  generation += 1;
  const status = await rpc({ type: 'status' });
  if (mine !== epoch) return false;
  state.status = status;
  if (!status.signedIn || status.locked || status.needsPrevious) {
    lockedPage(signedOutElsewhere(status) ?? passwordMoved(status));
    return false;
  }
  let entries;
  let vaults;
  try {
    [entries, vaults] = await Promise.all([rpc({ type: 'entries' }), rpc({ type: 'vaults' })]);
  } catch (error) {
    if (mine !== epoch) return false;
    if (error.code === 'locked') {
      lockedPage();
      return false;
    }
    throw error;
  }
  if (mine !== epoch) return false;
  keep(entries, vaults);
  state.askedOnOpen = true;
  drawSide();
  drawList();
  loadSiteIcons(state.entries.map((entry) => entry.item));
  return true;
}

// Not signed in, yet the account is still known: only the server's refusal of this device's
// token leaves that (signing out forgets the account), so the sign-in screen says why.
const signedOutElsewhere = (status) => (!status.signedIn && status.email ? new Error(SIGNED_OUT) : undefined);
// Locked because the keys moved to the new password's identity on another device.
const passwordMoved = (status) => (status.signedIn && status.passwordChanged === true ? new Error(PASSWORD_MOVED) : undefined);

function keep(entries, vaults) {
  opened = true;
  state.entries = Array.isArray(entries.entries) ? entries.entries : [];
  state.vaults = Array.isArray(vaults.vaults) ? vaults.vaults : [];
  state.me = vaults.me ?? null;
}

/**
 * After a change: sync, reload entries and vaults, redraw side bar and list. Answers whether
 * the sync went through; without it the list shows what this device last heard.
 */
export async function refresh() {
  const mine = epoch;
  const synced = await rpc({ type: 'sync' }).then(() => true, () => false);
  const [entries, vaults] = await Promise.all([rpc({ type: 'entries' }), rpc({ type: 'vaults' })]);
  if (mine !== epoch) return synced;
  keep(entries, vaults);
  drawSide();
  drawList();
  loadSiteIcons(state.entries.map((entry) => entry.item));
  return synced;
}

/** Acts on the page address's fragment. */
export function route() {
  let fragment = location.hash.replace(/^#/, '');
  if (fragment.startsWith('new')) fragment = `new=1&${fragment.slice(fragment.startsWith('new&') ? 4 : 3)}`;
  const params = new URLSearchParams(fragment);
  if (params.has('settings')) return select({ page: 'settings' });
  if (params.has('devices')) return select({ page: 'devices' });
  if (params.has('import')) return select({ page: 'import' });
  if (params.has('item')) return showItem(params.get('item'));
  if (params.has('edit')) {
    const id = params.get('edit');
    showItem(id);
    const entry = state.entries.find((e) => e.id === id);
    const vault = entry && state.vaults.find((v) => v.id === entry.vault);
    if (vault?.canEdit) editItem(entry);
    return undefined;
  }
  if (params.has('new')) {
    return editItem(null, { totp: params.get('totp') ?? '', url: params.get('url') ?? '' });
  }
  // A page that was open when the vault locked is drawn again: the side bar still marks it,
  // and the list pane has nothing of its own to show beside an empty detail pane.
  if (state.filter?.page) return select(state.filter);
  return emptyDetail();
}

// ---- lock screens ------------------------------------------------------------------------

/** The Windows Hello descriptor, or null when it cannot be used. */
export function computerUnlock(status) {
  const hello = status?.hello;
  if (!hello || !hello.available) return null;
  return {
    name: 'Windows Hello',
    hint: 'Your face, fingerprint or PIN unlocks Tessary on this computer. Your keys are kept on it, sealed so only Windows Hello opens them; your Elvane password still works.',
    on: Boolean(hello.on),
    problem: '',
    canceled: 'hello-canceled',
    explain: (error) => error?.message ?? String(error),
    unlock: () => rpc({ type: 'hello-unlock' }),
    turnOn: () => rpc({ type: 'hello-on' }),
    turnOff: () => rpc({ type: 'hello-off' }),
  };
}

const SIGN_OUT_QUESTION = 'Sign out of Tessary on this computer? Your vault stays safe on the server.';

/** Draws the lock screen that fits `state.status`, with an optional error. */
export function lockedPage(error) {
  epoch += 1;
  const status = state.status ?? {};
  forgetOpened(!status.signedIn);
  side.replaceChildren(brand());
  const box = h('div', { class: 'empty-state entrance' }, markImage(48));
  const mine = fillDetail(h('div', { class: 'wrap' }, box));
  // Kept for the Server box: a saved address takes the sign-in screen's error away.
  const shownError = status.signedIn ? null : errorBox(error);
  let focus = null;

  if (!status.signedIn) {
    const server = input(status.server, { 'aria-label': 'Server' });
    const signIn = h('button', { class: 'btn primary block', type: 'button', onclick: () => act(rpc({ type: 'sign-in' })) }, 'Sign in with Elvane');
    append(box, [
      h('h1', null, 'Sign in to Tessary'),
      h('p', null, 'Your vault is encrypted with your Elvane password, on this device. Sign in with your Elvane account, or create one to start.'),
      shownError,
      signIn,
      spacer(),
      h('button', { class: 'btn block', type: 'button', onclick: () => act(rpc({ type: 'sign-up' })) }, 'Create an Elvane account'),
      h('details', { class: 'faint server' },
        h('summary', null, 'Server'),
        h('form', { class: 'field-row', onsubmit: (event) => { event.preventDefault(); saveServer(server.value); } },
          server,
          h('button', { class: 'btn', type: 'submit' }, 'Save'))),
    ]);
    focus = signIn;
  } else if (status.needsPrevious) {
    const form = passwordForm('Previous Elvane password', 'previous-password', 'Move my vault');
    append(box, [
      h('h1', null, 'Your Elvane password changed'),
      h('p', null, 'Your vault is still sealed to your previous Elvane password. Enter it once and Tessary moves everything over to the new one.'),
      errorBox(error),
      form,
      h('div', { class: 'divider' }, 'forgot it?'),
      h('p', { class: 'faint' }, "Starting over keeps your shared vaults (a teammate shares them again) but your personal items can't be recovered."),
      h('button', { class: 'btn danger block', type: 'button', onclick: startOver }, 'Start over'),
    ]);
    focus = form.querySelector('input');
  } else {
    const hello = computerUnlock(status);
    const form = passwordForm('Elvane password', 'unlock-password', 'Unlock');
    // The server lost this account's keys: signing out and in again is the only way on.
    const signOut = error?.code === 'identity-gone' ? h('button', {
      class: 'btn danger block', type: 'button', onclick: async (event) => { if (await confirmed(event.currentTarget, SIGN_OUT_QUESTION)) act(rpc({ type: 'sign-out' })); },
    }, 'Sign out of this computer') : null;
    let helloButton = null;
    if (hello?.on) {
      helloButton = h('button', { class: 'btn primary block', type: 'button', onclick: () => helloUnlock(helloButton, hello) }, `Unlock with ${hello.name}`);
    }
    append(box, [
      h('h1', null, 'Tessary is locked'),
      h('p', null, str(status.email)),
      errorBox(error),
      signOut,
      signOut && spacer(),
      helloButton,
      helloButton && spacer(),
      h('button', { class: helloButton ? 'btn block' : 'btn primary block', type: 'button', onclick: () => act(rpc({ type: 'unlock-elvane' })) }, 'Unlock with Elvane'),
      h('div', { class: 'divider' }, 'or'),
      form,
    ]);
    focus = form.querySelector('input');
    const ask = helloButton && !error && !state.askedOnOpen;
    state.askedOnOpen = true;
    if (ask) setTimeout(() => { if (mine === generation) helloUnlock(helloButton, hello); }, 0);
  }
  focus?.focus({ preventScroll: true });

  // A lock screen's action that fails draws the screen again with its error.
  function act(request) {
    request.catch((failure) => failed(failure, mine));
  }

  async function saveServer(text) {
    try {
      const reply = await rpc({ type: 'set-server', server: text });
      if (mine !== generation) return;
      state.status = reply;
      shownError?.remove();
      toast('Server saved');
    } catch (failure) {
      if (mine !== generation) return;
      lockedPage(failure);
      // The box that failed stays open with what was typed, ready to be put right.
      const again = detail.querySelector('details.server');
      if (again) {
        again.open = true;
        const field = again.querySelector('input');
        field.value = text;
        field.focus();
      }
    }
  }

  async function startOver(event) {
    if (!(await confirmed(event.currentTarget, 'Start over? Items in your personal vault will be lost for good.'))) return;
    try {
      await rpc({ type: 'start-over' });
      await reload();
    } catch (failure) {
      failed(failure, mine);
    }
  }

  function passwordForm(placeholder, type, label) {
    const field = h('input', {
      class: 'input', type: 'password', placeholder, 'aria-label': placeholder,
      autocomplete: type === 'unlock-password' ? 'current-password' : 'off',
    });
    const button = h('button', { class: 'btn primary block', type: 'submit' }, label);
    const submit = async (event) => {
      event.preventDefault();
      if (!field.value || button.disabled) return;
      setDisabled(button, true);
      button.textContent = 'Working…';
      try {
        await rpc({ type, password: field.value });
        if (mine === generation) await reload();
      } catch (failure) {
        if (mine !== generation) return;
        if (failure.code === 'needs-previous') {
          state.status = { ...state.status, needsPrevious: true };
          lockedPage();
          return;
        }
        failed(failure, mine);
        if (failure.code === 'needs-elvane') {
          const again = generation;
          rpc({ type: 'unlock-elvane' }).catch((next) => { if (again === generation) lockedPage(next); });
        }
      }
    };
    return h('form', { onsubmit: submit }, field, spacer(), button);
  }
}

/**
 * Draws the lock screen of generation `mine` again with a failure. A refused token has
 * signed this device out meanwhile: the fresh status then draws the sign-in screen.
 */
async function failed(failure, mine) {
  if (failure?.code === 'signed-out') {
    try {
      const status = await rpc({ type: 'status' });
      if (mine === generation) state.status = status;
    } catch {
      // The old status stays.
    }
  }
  if (mine === generation) lockedPage(failure);
}

async function helloUnlock(button, hello) {
  const mine = generation;
  if (button.disabled) return;
  setDisabled(button, true);
  button.textContent = `Waiting for ${hello.name}…`;
  try {
    await hello.unlock();
    if (mine === generation) await reload();
  } catch (error) {
    if (mine !== generation) return;
    if (error.code === hello.canceled) {
      lockedPage();
      return;
    }
    try {
      const status = await rpc({ type: 'status' });
      if (mine !== generation) return;
      state.status = status;
    } catch {
      // The old status stays.
    }
    if (mine === generation) lockedPage(error);
  }
}

// ---- side bar ----------------------------------------------------------------------------

function brand() {
  return h('div', { class: 'brand' },
    h('img', { class: 'mark', src: LOGO, alt: '', width: 22, height: 22 }),
    h('span', { class: 'name' }, 'Tessary'));
}

function counts() {
  const byKind = { all: 0, favorites: 0, login: 0, card: 0, identity: 0, note: 0 };
  const byVault = new Map();
  for (const entry of state.entries) {
    byKind.all += 1;
    if (entry.item?.favorite === true) byKind.favorites += 1;
    if (TYPES.includes(entry.item?.type)) byKind[entry.item.type] += 1;
    byVault.set(entry.vault, (byVault.get(entry.vault) ?? 0) + 1);
  }
  return { byKind, byVault };
}

function navButton(key, label, iconName, active, onclick, end) {
  const text = h('span', { class: 'label-text' }, label);
  // A tooltip only where the button does not show its name whole: its icon alone (a narrow
  // window) or the name cut short. One that repeats the label only covers the button below.
  const tooltip = (event) => {
    const whole = text.offsetWidth > 0 && text.scrollWidth <= text.clientWidth;
    if (whole) event.currentTarget.removeAttribute('title');
    else event.currentTarget.title = label;
  };
  return h('button', {
    class: active ? 'nav active' : 'nav', type: 'button', 'aria-label': label, dataset: { key }, onclick,
    onmouseenter: tooltip,
  }, icon(iconName), text, end);
}

const countBadge = (n) => h('span', { class: 'count' }, n);

/** Redraws the side bar from `state`. */
export function drawSide() {
  closeOrphaned();
  const focused = side.contains(document.activeElement) ? document.activeElement.dataset?.key : undefined;
  const { byKind, byVault } = counts();
  const filter = state.filter;
  const rows = [brand()];
  for (const [kind, label, iconName] of KINDS) {
    rows.push(navButton(`kind:${kind}`, label, iconName, filter.kind === kind, () => select({ kind }), countBadge(byKind[kind])));
  }
  rows.push(h('div', { class: 'section-title' }, 'Vaults'));
  for (const vault of state.vaults) {
    let end;
    if (!vault.open) {
      end = h('span', { class: 'pill warn', title: 'Waiting for a teammate to share this vault with you again' }, 'Locked');
    } else if (vault.canManage && Array.isArray(vault.members) && vault.members.some((m) => m?.needs_reshare)) {
      end = h('span', { class: 'pill warn' }, 'Action');
    } else {
      end = countBadge(byVault.get(vault.id) ?? 0);
    }
    rows.push(navButton(`vault:${vault.id}`, str(vault.name), vault.kind === 'personal' ? 'lock' : 'users',
      filter.vault === vault.id, () => select({ vault: vault.id }), end));
  }
  if (state.status?.organization?.can_share) {
    rows.push(navButton('new-vault', 'New shared vault', 'plus', false, () => newVault()));
  }
  rows.push(h('div', { class: 'grow' }));
  for (const [page, label, iconName] of PAGES) {
    rows.push(navButton(`page:${page}`, label, iconName, filter.page === page, () => select({ page })));
  }
  rows.push(navButton('lock', 'Lock', 'lock', false, lockNow));
  side.replaceChildren(...rows);
  if (focused) side.querySelector(`[data-key="${CSS.escape(focused)}"]`)?.focus({ preventScroll: true });
}

async function lockNow() {
  try {
    await rpc({ type: 'lock' });
    await load();
  } catch (error) {
    toast(error.message);
  }
}

/** Chooses a filter or page and draws the list and the detail pane. */
export function select(filter) {
  // A vault gone from the views (deleted, left or removed elsewhere) is never drawn.
  if (filter.vault !== undefined && !state.vaults.some((v) => v.id === filter.vault)) filter = { kind: 'all' };
  state.filter = filter;
  state.selected = null;
  stopTimer();
  drawSide();
  if (filter.page) {
    dropList();
    if (filter.page === 'settings') settingsPage();
    else if (filter.page === 'devices') devicesPage();
    else importPage();
    return;
  }
  drawList();
  const vault = filter.vault ? state.vaults.find((v) => v.id === filter.vault) : null;
  if (vault && vault.kind !== 'personal') vaultPage(vault);
  else emptyDetail();
}

// ---- list --------------------------------------------------------------------------------
// Rows have one fixed height; a long list draws only the rows in view and 100 on either
// side, with spacers that keep the scroll height.

const ROW_HEIGHT = 48;
const ROW_MARGIN = 100;
const DRAW_WHOLE = 200;

let listView = null;
// Whether the page holds opened items (kept since the last time it forgot them).
let opened = false;
// Each filter's sorted entries, kept while the entries stay the same list.
let sorted = { entries: null, lists: new Map() };

/** Empties the list pane: its rows, and the frames still to draw into them. */
function dropList() {
  if (listView) {
    cancelAnimationFrame(listView.pending);
    cancelAnimationFrame(listView.scrolling);
  }
  listView = null;
  listPane.replaceChildren();
}

/**
 * Forgets everything this module holds of opened items, in one place, for every lock
 * screen: the entries, the vaults with their members, the account, the selection, the
 * sorted lists, the list pane and the one-time-code refresh; and, when it held any, every
 * open box, as Cancel (a question over the vault may name an item or a vault; a lock
 * screen drawn again keeps the box told on it). Signed out, the next sign-in may be
 * another account's: the chosen vault or page and the search go too, and the pictures of
 * the items' sites, as the vault service forgets them.
 */
function forgetOpened(signedOut) {
  if (opened) closeBoxes();
  opened = false;
  state.entries = [];
  state.vaults = [];
  state.me = null;
  state.selected = null;
  sorted = { entries: null, lists: new Map() };
  dropList();
  stopTimer();
  if (signedOut) {
    state.filter = { kind: 'all' };
    state.query = '';
    clearSiteIcons();
  }
  // The legacy RegExp statics (RegExp.input, lastMatch and the rest) keep the last text a
  // regular expression matched, such as the password the strength meter read: a match of
  // the empty text puts the empty text in their place.
  /(?:)/.exec('');
}

function sortedFor(filter) {
  if (sorted.entries !== state.entries) sorted = { entries: state.entries, lists: new Map() };
  const key = JSON.stringify(filter);
  let list = sorted.lists.get(key);
  if (!list) {
    let shown = state.entries;
    if (filter.vault !== undefined) shown = shown.filter((e) => e.vault === filter.vault);
    else if (filter.kind === 'favorites') shown = shown.filter((e) => e.item?.favorite === true);
    else if (TYPES.includes(filter.kind)) shown = shown.filter((e) => e.item?.type === filter.kind);
    list = sortEntries(shown);
    sorted.lists.set(key, list);
  }
  return list;
}

function itemRow(entry) {
  const title = displayTitle(entry.item);
  const open = () => showItem(entry.id);
  return h('div', {
    class: entry.id === state.selected ? 'item-row active' : 'item-row',
    role: 'button',
    tabindex: '0',
    dataset: { id: entry.id },
    onclick: open,
    onkeydown: (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        open();
      }
    },
  }, itemAvatar(entry.item, title), h('div', { class: 'text' },
    h('div', { class: 'title' }, title),
    h('div', { class: 'sub' }, subtitle(entry.item))));
}

function listHead() {
  if (listView?.head && listPane.contains(listView.head)) {
    if (listView.search.value !== state.query) listView.search.value = state.query;
    return listView.head;
  }
  const field = input(state.query, { type: 'search', placeholder: 'Search', 'aria-label': 'Search' });
  field.addEventListener('input', () => {
    state.query = field.value;
    const view = listView;
    if (!view || view.pending) return;
    // One redraw per frame, however fast the typing; none into a list that is gone by then.
    view.pending = requestAnimationFrame(() => {
      view.pending = 0;
      if (view !== listView) return;
      view.list = search(sortedFor(state.filter), state.query);
      view.body.scrollTop = 0;
      paintRows(view, true);
    });
  });
  const head = h('div', { class: 'list-head' }, field,
    h('button', { class: 'btn primary', type: 'button', onclick: () => editItem(null, {}) }, icon('plus'), 'New'));
  head.search = field;
  return head;
}

/** Redraws the list pane from `state`. */
export function drawList() {
  if (state.filter.page) return;
  const key = JSON.stringify(state.filter);
  const same = listView !== null && listView.key === key && listPane.contains(listView.body);
  const scrollTop = same ? listView.body.scrollTop : 0;
  const hadFocus = same && listView.body.contains(document.activeElement);
  const head = listHead();
  const body = same ? listView.body : h('div', { class: 'list-body' });
  if (listView?.pending) cancelAnimationFrame(listView.pending);
  if (listView?.scrolling) cancelAnimationFrame(listView.scrolling);
  listView = {
    key, head, search: head.search, body, list: search(sortedFor(state.filter), state.query),
    first: 0, last: 0, nodes: [], top: h('div'), bottom: h('div'), pending: 0, scrolling: 0,
  };
  if (!same) {
    // The body outlives a redraw of the same list in place: the view it scrolls is the one
    // drawn last into it, read at each scroll.
    body.addEventListener('scroll', () => {
      const view = listView;
      if (view?.body !== body || view.scrolling || view.list.length <= DRAW_WHOLE) return;
      view.scrolling = requestAnimationFrame(() => {
        view.scrolling = 0;
        if (view === listView) paintRows(view, false);
      });
    });
    listPane.replaceChildren(head, body);
  }
  body.scrollTop = scrollTop;
  paintRows(listView, true);
  body.scrollTop = scrollTop;
  if (hadFocus) {
    const active = body.querySelector('.item-row.active') ?? body.querySelector('.item-row');
    (active ?? head.search).focus({ preventScroll: true });
  }
}

function paintRows(view, whole) {
  closeOrphaned();
  const { list, body } = view;
  const n = list.length;
  if (n === 0) {
    view.nodes = [];
    const query = state.query.trim();
    const text = query && sortedFor(state.filter).length ? `No items match “${query}”.` : 'Nothing here yet.';
    body.replaceChildren(h('div', { class: 'empty-state' }, text));
    return;
  }
  let first = 0;
  let last = n;
  if (n > DRAW_WHOLE) {
    const height = body.clientHeight || window.innerHeight;
    first = Math.max(0, Math.floor(body.scrollTop / ROW_HEIGHT) - ROW_MARGIN);
    last = Math.min(n, Math.ceil((body.scrollTop + height) / ROW_HEIGHT) + ROW_MARGIN);
  }
  if (!whole && first === view.first && last === view.last) return;
  if (whole || last <= view.first || first >= view.last) {
    view.nodes = list.slice(first, last).map(itemRow);
    body.replaceChildren(view.top, ...view.nodes, view.bottom);
  } else {
    // Rows still in range stay where they are, so a focused row keeps its focus.
    const keep = view.nodes.slice(Math.max(0, first - view.first), Math.max(0, last - view.first));
    for (const node of view.nodes) if (!keep.includes(node)) node.remove();
    const before = list.slice(first, Math.max(first, view.first)).map(itemRow);
    const after = list.slice(Math.min(last, view.last), last).map(itemRow);
    view.top.after(...before);
    view.bottom.before(...after);
    view.nodes = [...before, ...keep, ...after];
  }
  view.first = first;
  view.last = last;
  view.top.style.height = `${first * ROW_HEIGHT}px`;
  view.bottom.style.height = `${(n - last) * ROW_HEIGHT}px`;
}

// ---- item view ---------------------------------------------------------------------------

function fieldRow(label, value, { secret = false, mono = false } = {}) {
  const text = str(value);
  if (!text) return null;
  const shown = h('span', { class: secret || mono ? 'grow mono' : 'grow' }, secret ? BULLETS : text);
  const parts = [shown];
  if (secret) {
    let visible = false;
    const toggle = iconButton('eye', 'Show', () => {
      visible = !visible;
      shown.textContent = visible ? text : BULLETS;
      toggle.replaceChildren(icon(visible ? 'eyeOff' : 'eye'));
    });
    parts.push(toggle);
  }
  parts.push(iconButton('copy', `Copy ${label.toLowerCase()}`, () => copyOut(text, `${label} copied`)));
  return h('div', { class: 'detail-field' }, h('div', { class: 'label' }, label), h('div', { class: 'value' }, parts));
}

function copyOut(text, label) {
  copyText(text, label).catch((error) => toast(error.message));
}

const plainRow = (label, ...value) => h('div', { class: 'detail-field' },
  h('div', { class: 'label' }, label), h('div', { class: 'value' }, h('span', { class: 'grow' }, value)));

function websiteRow(address) {
  const text = str(address);
  if (!text) return null;
  const url = webAddress(text.includes('://') ? text : `https://${text}`);
  return plainRow('Website', url
    ? h('a', { href: url.href, target: '_blank', rel: 'noopener noreferrer' }, text)
    : text);
}

const joined = (parts, separator) => parts.map(str).filter(Boolean).join(separator);

function itemRows(item, codeRow) {
  const rows = [];
  const type = item.type;
  if (type === 'login') {
    const login = plain(item.login);
    rows.push(fieldRow('Username', login.username), fieldRow('Password', login.password, { secret: true }));
    if (codeRow) rows.push(codeRow);
    for (const address of Array.isArray(login.urls) ? login.urls : []) rows.push(websiteRow(address));
    for (const passkey of Array.isArray(login.passkeys) ? login.passkeys : []) {
      const key = plain(passkey);
      rows.push(plainRow('Passkey', `${str(key.userName) || str(key.userDisplayName) || 'Passkey'} · ${str(key.rpId)}`));
    }
  } else if (type === 'card') {
    const card = plain(item.card);
    const month = str(card.expMonth);
    const year = str(card.expYear);
    rows.push(
      fieldRow('Cardholder', card.cardholder),
      fieldRow('Number', card.number, { secret: true }),
      fieldRow('Expires', month && year ? `${month}/${year}` : ''),
      fieldRow('Security code', card.cvv, { secret: true }),
    );
  } else if (type === 'identity') {
    const who = plain(item.identity);
    rows.push(
      fieldRow('Name', joined([who.firstName, who.middleName, who.lastName], ' ')),
      fieldRow('Email', who.email),
      fieldRow('Phone', who.phone),
      fieldRow('Company', who.company),
      fieldRow('Address', joined([who.address1, who.address2], ', ')),
      fieldRow('City', joined([who.city, who.state, who.postalCode], ' ')),
      fieldRow('Country', who.country),
    );
  }
  for (const field of Array.isArray(item.fields) ? item.fields : []) {
    const f = plain(field);
    rows.push(fieldRow(str(f.name) || 'Field', f.value, { secret: f.hidden === true }));
  }
  if (str(item.notes)) rows.push(plainRow('Notes', h('span', { class: 'notes-text' }, str(item.notes))));
  return rows.filter(Boolean);
}

const groupedCode = (code) => (/^\d{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code);

/** Shows one item in the detail pane. */
export function showItem(id) {
  stopTimer();
  const entry = state.entries.find((e) => e.id === id);
  if (!entry) return;
  state.selected = id;
  drawList();
  const item = plain(entry.item);
  const title = displayTitle(item);
  const vault = state.vaults.find((v) => v.id === entry.vault);

  let codeValue = null;
  let codeRow = null;
  if (hasTotp(item)) {
    codeValue = h('div', { class: 'value' });
    codeRow = h('div', { class: 'detail-field' }, h('div', { class: 'label' }, 'Verification code'), codeValue);
  }
  const rows = itemRows(item, codeRow);
  const meta = `${TYPE_LABELS[item.type] ?? TYPE_LABELS.note} in ${vaultName(entry.vault)}`
    + (entry.updatedBy ? ` · last changed by ${str(entry.updatedBy)}` : '');
  const mine = fillDetail(h('div', { class: 'wrap' },
    h('div', { class: 'detail-top' },
      itemAvatar(item, title),
      h('h1', null, title),
      item.favorite === true ? h('span', { title: 'Favorite' }, icon('star')) : null),
    h('div', { class: 'panel' }, rows.length ? rows : h('p', { class: 'muted' }, 'No details yet.')),
    h('p', { class: 'faint' }, meta),
    vault?.canEdit
      ? h('div', { class: 'toolbar' }, h('button', { class: 'btn primary', type: 'button', onclick: () => editItem(entry) }, 'Edit'))
      : h('p', { class: 'faint' }, "You can view this vault but not change it.")));

  if (codeValue) {
    // The row is made at the first reading and changed in place at every later one, so the
    // copy button keeps the keyboard focus and copies the code shown at the moment.
    let code = '';
    const shown = h('span', { class: 'grow code' });
    let ring = null;
    const copy = iconButton('copy', 'Copy code', () => copyOut(code, 'Code copied'));
    const tick = async () => {
      let reply;
      try {
        reply = await rpc({ type: 'totp', id });
      } catch {
        return;
      }
      const reading = reply?.code;
      if (mine !== generation || !reading || typeof reading.code !== 'string') return;
      code = reading.code;
      shown.textContent = groupedCode(code);
      const next = countdownRing(reading.remaining, reading.period);
      if (ring) ring.replaceWith(next);
      else codeValue.append(shown, next, copy);
      ring = next;
    };
    tick();
    timer = setInterval(tick, 1000);
  }
}

/** The detail pane's empty state. */
export function emptyDetail() {
  fillDetail(h('div', { class: 'empty-state' }, markImage(40), h('p', null, 'Choose an item, or make a new one.')));
}

// ---- item editor -------------------------------------------------------------------------
// One opening of the editor is one `editor` object: what it edits (`entry`, `item`, the
// chosen vault), its controls, and the readers of the kind's fields as last drawn. The
// parts below each build or read one piece of it; `saveEditor` is the Save.

const IDENTITY_FIELDS = [
  [['First name', 'firstName'], ['Middle name', 'middleName'], ['Last name', 'lastName']],
  [['Email', 'email', { type: 'email' }], ['Phone', 'phone', { type: 'tel' }]],
  [['Company', 'company']],
  [['Address', 'address1']],
  [['Apartment, suite, etc.', 'address2']],
  [['City', 'city'], ['State or region', 'state'], ['Postal code', 'postalCode']],
  [['Country', 'country']],
];

const grid = (cells) => (cells.length === 1 ? cells[0] : h('div', { class: cells.length === 2 ? 'grid2' : 'grid3' }, cells));

/** The item the editor opens with: a copy of the entry's, or a blank one of the preset's kind. */
function startingItem(entry, preset) {
  if (entry) return structuredClone(entry.item);
  const item = blankItem(TYPES.includes(preset.type) ? preset.type : 'login');
  if (item.type === 'login') {
    if (preset.totp) item.login.totp = preset.totp;
    const url = preset.url ? webAddress(preset.url) : null;
    if (url) item.login.urls = [url.origin];
  }
  return item;
}

/** Opens the editor on an entry, or on a new item with an optional preset. */
export function editItem(entry, preset = {}) {
  stopTimer();
  const editable = state.vaults.filter((v) => v.open && v.canEdit);
  if (editable.length === 0) {
    toast("There's no vault you can add to.");
    return;
  }
  const current = entry ?? null;
  const chosen = state.filter.vault;
  const editor = {
    current,
    // A new item's id, chosen once: a Save tried again after a failure it cannot see through
    // (the upload went through, the answer or the write here did not) makes no second item.
    newId: current ? null : uuid(),
    item: startingItem(current, preset),
    vaultId: current ? current.vault : (editable.some((v) => v.id === chosen) ? chosen : editable[0].id),
    shownTitle: current ? displayTitle(current.item) : '',
    moveIds: new Map(),
    unfinished: null,
    saving: null,
    readers: null,
    generation: 0,
  };
  editorControls(editor, editable);
  editor.generation = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, current ? `Edit ${editor.shownTitle}` : 'New item'),
    editor.error,
    h('div', { class: 'grid2' }, editor.kindChoice && labelled('Kind', editor.kindChoice), labelled('Vault', editor.vaultChoice)),
    labelled('Title', editor.title),
    editor.kindFields,
    labelled('Notes', editor.notes),
    h('label', { class: 'switch' }, h('span', null, 'Favorite'), editor.favorite),
    h('div', { class: 'toolbar' }, editor.save, editor.cancel, editor.remove)));
  drawKind(editor);
  shownEditor = editor;
  editor.title.focus();
}

/** The controls every kind has: the error box, kind and vault, title, notes, favourite and the toolbar. */
function editorControls(editor, editable) {
  const { current, item } = editor;
  editor.error = h('div', { class: 'error hidden', role: 'alert' });
  editor.title = input(item.title, { placeholder: 'Title' });
  editor.notes = h('textarea', { class: 'input', placeholder: 'Notes' });
  editor.notes.value = str(item.notes);
  editor.favorite = h('input', { type: 'checkbox' });
  editor.favorite.checked = item.favorite === true;
  editor.kindFields = h('div');
  editor.vaultChoice = vaultChoice(editor, editable);
  editor.kindChoice = current ? null : kindChoice(editor);
  editor.save = h('button', { class: 'btn primary', type: 'button', onclick: () => saveEditor(editor) }, 'Save');
  editor.cancel = h('button', { class: 'btn', type: 'button', onclick: () => cancelEditor(editor) }, 'Cancel');
  editor.remove = current
    ? h('button', { class: 'btn danger', type: 'button', onclick: () => deleteEditor(editor) }, icon('trash'), 'Delete')
    : null;
}

/** The vault drop-down: the editable vaults by name; choosing one sets where the item goes. */
function vaultChoice(editor, editable) {
  const choice = h('select', { class: 'input', onchange: () => { editor.vaultId = choice.value; } },
    editable.map((v) => h('option', { value: v.id, selected: v.id === editor.vaultId }, str(v.name))));
  return choice;
}

/** The kind drop-down of a new item: another kind starts from a blank item of it. */
function kindChoice(editor) {
  const choice = h('select', {
    class: 'input',
    onchange: () => {
      editor.item = blankItem(choice.value);
      drawKind(editor);
    },
  }, TYPES.map((type) => h('option', { value: type, selected: type === editor.item.type }, TYPE_LABELS[type])));
  return choice;
}

/**
 * Draws the kind's fields and the custom fields from `editor.item`, replacing the readers.
 * `typed`: what the controls held, when they are drawn again for the same kind.
 */
function drawKind(editor, typed = null) {
  const { item } = editor;
  const own = item.type === 'login' ? loginFields(editor, typed) : item.type === 'card' ? cardFields(item)
    : item.type === 'identity' ? identityFields(item) : { nodes: [], read: () => structuredClone(item) };
  const custom = customFields(item, typed?.fields);
  editor.readers = { read: own.read, fields: custom.read, typed: () => ({ ...own.typed?.(), fields: custom.rows() }) };
  editor.kindFields.replaceChildren(...own.nodes, custom.node);
}

/** The password box with Show, Generate and the strength meter. */
function passwordField(value) {
  const password = input(value, { type: 'password', class: 'input mono', autocomplete: 'new-password' });
  const bar = h('div');
  const meter = () => { bar.style.width = `${Math.min(100, (estimateBits(password.value) / 128) * 100)}%`; };
  password.addEventListener('input', meter);
  meter();
  const show = iconButton('eye', 'Show', () => {
    password.type = password.type === 'password' ? 'text' : 'password';
    show.replaceChildren(icon(password.type === 'password' ? 'eye' : 'eyeOff'));
  });
  const generate = iconButton('dice', 'Generate', () => {
    password.value = generatePassword({ length: 20, lower: true, upper: true, digits: true, symbols: true });
    password.type = 'text';
    show.replaceChildren(icon('eyeOff'));
    meter();
  });
  return { password, node: h('div', null, h('div', { class: 'field-row' }, password, show, generate), h('div', { class: 'meter' }, bar)) };
}

/** The website rows, one box each, with Remove, and Add website under them. */
function websiteFields(urls) {
  const rows = h('div', { class: 'urls' });
  const urlRow = (value) => {
    const row = h('div', { class: 'field-row' },
      input(value, { placeholder: 'https://example.com', 'aria-label': 'Website' }),
      iconButton('trash', 'Remove', () => row.remove()));
    return row;
  };
  rows.append(...(Array.isArray(urls) && urls.length ? urls : ['']).map(urlRow));
  return {
    node: h('div', null, rows,
      h('button', { class: 'btn ghost', type: 'button', onclick: () => rows.append(urlRow('')) }, icon('plus'), 'Add website')),
    values: () => [...rows.querySelectorAll('input')].map((box) => box.value),
  };
}

/** The code-setup box with its reader of setup QR pictures. */
function codeField(editor, value) {
  const code = input(value, { class: 'input mono', placeholder: 'otpauth://… or setup key', autocomplete: 'off' });
  const chooser = h('input', { type: 'file', accept: 'image/*', class: 'hidden', tabindex: '-1', 'aria-hidden': 'true' });
  chooser.addEventListener('change', async () => {
    const file = chooser.files?.[0];
    chooser.value = '';
    let text = '';
    try {
      text = file ? await readQr(file) : '';
    } catch {
      text = '';
    }
    if (editor.generation !== generation) return;
    if (totpFromInput(text)) {
      code.value = text;
      toast('Setup code read');
    } else {
      toast('No setup QR code in that image.');
    }
  });
  return {
    code,
    node: h('div', { class: 'field-row' }, code, chooser,
      h('button', { class: 'btn', type: 'button', title: 'Read a setup QR code from an image', onclick: () => chooser.click() }, icon('qr'), 'QR image')),
  };
}

/** The login's passkeys, each with Remove, which asks first and draws the fields again without it. */
function passkeyRows(editor, passkeys) {
  return h('div', null, h('div', { class: 'label' }, 'Passkeys'), passkeys.map((passkey, index) => {
    const key = plain(passkey);
    return h('div', { class: 'member' },
      h('span', { class: 'text' }, `${str(key.userName) || 'Passkey'} · ${str(key.rpId)}`),
      h('button', {
        class: 'btn danger', type: 'button',
        onclick: async (event) => {
          if (!(await confirmed(event.currentTarget, "Remove this passkey? You won't be able to sign in with it."))) return;
          const kept = editor.readers.typed();
          editor.item = { ...editor.item, login: { ...plain(editor.item.login), passkeys: passkeys.filter((_, i) => i !== index) } };
          drawKind(editor, kept);
        },
      }, 'Remove'));
  }));
}

function loginFields(editor, typed) {
  const { item } = editor;
  const login = { ...plain(item.login), ...typed?.login };
  const username = input(login.username, { autocomplete: 'off' });
  const { password, node: passwordNode } = passwordField(login.password);
  const websites = websiteFields(login.urls);
  const { code, node: codeNode } = codeField(editor, login.totp);
  const nodes = [
    labelled('Username or email', username),
    labelled('Password', passwordNode),
    labelled('Websites', websites.node),
    labelled('Verification code (TOTP)', codeNode),
  ];
  const passkeys = Array.isArray(login.passkeys) ? login.passkeys : [];
  if (passkeys.length) nodes.push(passkeyRows(editor, passkeys));
  return {
    nodes,
    typed: () => ({ login: { username: username.value, password: password.value, totp: code.value, urls: websites.values() } }),
    read(titleText) {
      const setup = code.value.trim();
      const parsed = setup ? totpFromInput(setup) : null;
      if (setup && !parsed) throw new Error(TOTP_INVALID);
      const next = withPasswordChange(item, password.value);
      next.login.username = username.value.trim();
      next.login.urls = websites.values().map((text) => text.trim()).filter(Boolean);
      next.login.totp = !setup ? '' : setup.startsWith('otpauth') ? setup : otpauthUri({ ...parsed, issuer: titleText });
      return next;
    },
  };
}

function cardFields(item) {
  const card = plain(item.card);
  const numeric = { inputmode: 'numeric' };
  const holder = input(card.cardholder, { autocomplete: 'off' });
  const number = input(card.number, { class: 'input mono', ...numeric, autocomplete: 'off' });
  const month = input(card.expMonth, { placeholder: 'MM', ...numeric, maxlength: 2 });
  const year = input(card.expYear, { placeholder: 'YYYY', ...numeric, maxlength: 4 });
  const cvv = input(card.cvv, { type: 'password', ...numeric, maxlength: 4, autocomplete: 'off' });
  return {
    nodes: [
      labelled('Cardholder name', holder),
      labelled('Card number', number),
      h('div', { class: 'grid3' }, labelled('Month', month), labelled('Year', year), labelled('Security code', cvv)),
    ],
    read() {
      const next = structuredClone(item);
      next.card = {
        ...plain(item.card),
        cardholder: holder.value.trim(),
        number: number.value.replace(/\s+/g, ' ').trim(),
        expMonth: month.value ? month.value.padStart(2, '0') : '',
        expYear: year.value.length === 2 ? `20${year.value}` : year.value,
        cvv: cvv.value.trim(),
        brand: cardBrand(number.value),
      };
      return next;
    },
  };
}

function identityFields(item) {
  const who = plain(item.identity);
  const boxes = {};
  const nodes = IDENTITY_FIELDS.map((cells) => grid(cells.map(([label, key, extra]) => {
    boxes[key] = input(who[key], extra ?? {});
    return labelled(label, boxes[key]);
  })));
  return {
    nodes,
    read() {
      const next = structuredClone(item);
      next.identity = { ...plain(item.identity) };
      for (const [key, box] of Object.entries(boxes)) next.identity[key] = box.value.trim();
      return next;
    },
  };
}

/** "More fields": one row per custom field (or per row as typed), and Add field. */
function customFields(item, typed) {
  const rows = h('div');
  const customRow = (field) => {
    const f = plain(field);
    const name = input(f.name, { placeholder: 'Name', 'aria-label': 'Name' });
    const value = input(f.value, { placeholder: 'Value', 'aria-label': 'Value', type: f.hidden === true ? 'password' : 'text' });
    const hidden = h('input', { type: 'checkbox', title: 'Hidden', 'aria-label': 'Hidden' });
    hidden.checked = f.hidden === true;
    hidden.addEventListener('change', () => { value.type = hidden.checked ? 'password' : 'text'; });
    const row = h('div', { class: 'custom' }, name, value, hidden, iconButton('trash', 'Remove', () => row.remove()));
    row.read = () => ({ name: name.value.trim(), value: value.value, hidden: hidden.checked });
    return row;
  };
  rows.append(...(typed ?? (Array.isArray(item.fields) ? item.fields : [])).map(customRow));
  const all = () => [...rows.children].map((row) => row.read());
  return {
    node: h('div', null, h('div', { class: 'label' }, 'More fields'), rows,
      h('button', { class: 'btn ghost', type: 'button', onclick: () => rows.append(customRow({})) }, icon('plus'), 'Add field')),
    rows: all,
    read: () => all().filter((f) => f.name !== '' || f.value !== ''),
  };
}

/** The item Save sends: the kind's reader, then the fields every kind has. */
function nextItem(editor) {
  const titleText = editor.title.value.trim();
  const next = editor.readers.read(titleText);
  next.title = titleText;
  next.favorite = editor.favorite.checked;
  next.notes = editor.notes.value;
  next.fields = editor.readers.fields();
  return next;
}

function setBusy(editor, on) {
  setDisabled(editor.save, on);
  if (editor.remove) setDisabled(editor.remove, on);
}

/** The id the item gets in `vaultId` when it moves there: chosen once for each vault, like a new item's. */
function moveId(editor, vaultId) {
  if (!editor.moveIds.has(vaultId)) editor.moveIds.set(vaultId, uuid());
  return editor.moveIds.get(vaultId);
}

async function saveEditor(editor) {
  if (editor.save.disabled) return;
  const mine = editor.generation;
  editor.error.classList.add('hidden');
  setBusy(editor, true);
  let ended;
  editor.saving = new Promise((resolve) => { ended = resolve; });
  try {
    const next = nextItem(editor);
    const { current, vaultId } = editor;
    // Saved where the item is (a new one, where it goes). The answer names where it was
    // saved, which is another vault than the chosen one for an entry being moved, and for
    // an item an earlier Save put elsewhere, its answer lost: the move follows. Once a move
    // was tried, it is asked for even into the vault the item is in, so that a copy the
    // try left behind, its answer lost, goes.
    const entry = current ? { id: current.id, vault: current.vault, revision: current.revision, item: next }
      : { id: editor.newId, vault: vaultId, item: next };
    // A Save of a new item, or into another vault, may leave a copy behind when it fails
    // half-way; one into the vault the item is in, with no move tried before, cannot.
    if (!current || vaultId !== current.vault || editor.moveIds.size > 0) editor.unfinished = { id: entry.id, vault: null };
    let { id } = await rpc({ type: 'save-item', entry });
    await refresh();
    const saved = state.entries.find((e) => e.id === id);
    // The save went through: a Save tried again starts from it, at its newer revision.
    if (saved && current) editor.current = { ...current, id: saved.id, vault: saved.vault, revision: saved.revision };
    if (saved && (saved.vault !== vaultId || editor.moveIds.size > 0)) {
      editor.unfinished = { id, vault: saved.vault };
      ({ id } = await rpc({ type: 'move-item', id, vault: vaultId, to: moveId(editor, vaultId) }));
      await refresh();
    }
    editor.unfinished = null;
    if (mine !== generation) return;
    toast('Saved');
    showItem(id);
  } catch (failure) {
    if (mine !== generation) return;
    const revision = failure.details?.revision;
    // A new item that another device changed after its first Save went through unheard is
    // that item now: the next Save goes on top of the synced revision.
    if (failure.code === 'conflict' && Number.isInteger(revision)) {
      editor.current = editor.current ? { ...editor.current, revision } : { id: editor.newId, vault: editor.vaultId, revision };
    }
    showError(editor.error, failure);
    if (failure.code === 'conflict' || failure.code === 'item-gone' || failure.code === 'gone') {
      refresh().then(() => {
        // What was typed stays to be read; the next drawing of the page, or Cancel, takes it away.
        if (failure.code !== 'conflict' && mine === generation) orphaned = mine;
      }).catch(() => {});
    }
  } finally {
    ended();
    if (mine === generation) setBusy(editor, false);
  }
}

/** Cancel: the item as it is, or the empty detail when there is none (new, or gone). */
function cancelEditor(editor) {
  const { current } = editor;
  if (current && state.entries.some((e) => e.id === current.id)) showItem(current.id);
  else emptyDetail();
}

async function deleteEditor(editor) {
  const { current, remove } = editor;
  if (remove.disabled) return;
  if (!(await confirmed(remove, `Delete ${editor.shownTitle}? Everyone with access to ${vaultName(current.vault)} loses it too.`))) return;
  const mine = editor.generation;
  setBusy(editor, true);
  try {
    await rpc({ type: 'delete-item', id: current.id });
    if (state.selected === current.id) state.selected = null;
    await refresh();
    if (mine !== generation) return;
    emptyDetail();
    toast('Deleted');
  } catch (failure) {
    if (mine !== generation) return;
    toast(failure.message);
  } finally {
    if (mine === generation) setBusy(editor, false);
  }
}

// ---- start -------------------------------------------------------------------------------

globalThis.chrome.storage.onChanged.addListener((changes, area) => {
  if (area !== 'session' || !changes || !Object.hasOwn(changes, 'keys')) return;
  const { oldValue, newValue } = changes.keys ?? {};
  if (oldValue != null && newValue != null) return;
  if (oldValue != null) {
    lockNoticed().catch(() => {});
    return;
  }
  // Unlocked: nothing asked before is carried out after. (A failed sign-in, with neither
  // side, is told in a box of its own right after this.)
  if (newValue != null) closeBoxes();
  reload().catch(() => {});
});

/**
 * The vault locked (or signed out). The notice alone draws the lock screen, from what the
 * page knows, forgetting every opened thing and closing every box, before any answer and
 * whatever the answer: the page's storage may fail to answer at all. The status then only
 * refines it: the screen is drawn again only when the status asks for another one (the
 * sign-in screen after a sign-out, other unlock ways), so what the person began on it
 * meanwhile goes on. A status that cannot be had is said on the lock screen.
 */
async function lockNoticed() {
  closeBoxes();
  const known = state.status ?? {};
  state.status = { ...known, signedIn: known.signedIn ?? true, locked: true, needsPrevious: false };
  lockedPage();
  const mine = generation;
  let status;
  try {
    status = await rpc({ type: 'status' });
  } catch (failure) {
    if (mine === generation) lockedPage(failure);
    return;
  }
  if (mine !== generation) return;
  if (status.signedIn && !status.locked && !status.needsPrevious) {
    // Unlocked again meanwhile: the whole page, as after an unlock.
    reload().catch(() => {});
    return;
  }
  const drawn = lockScreenOf(state.status);
  state.status = status;
  const error = signedOutElsewhere(status) ?? passwordMoved(status);
  if (error || lockScreenOf(status) !== drawn) lockedPage(error);
}

/** What the lock screen drawn for `status` shows of it. */
function lockScreenOf(status) {
  return JSON.stringify([Boolean(status.signedIn), Boolean(status.needsPrevious), str(status.email), str(status.server),
    Boolean(computerUnlock(status)?.on)]);
}

reload().catch(showStartFailure);

// =========================================================================================
// Shared-vault pages, Settings, Devices and Import.
//
// Each page notes the generation it drew (or, for a page that asks before it draws, the one
// it claimed when it was chosen) and an action notes the generation at its start: a reply
// that comes back after another screen took the detail pane, or after a lock, draws nothing.

// ---- shared pieces -----------------------------------------------------------------------

/** "1 login", "3 logins": the number, a space, then the words for one or for many. */
export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

const hiddenError = (alert = true) => h('div', { class: 'error hidden', role: alert ? 'alert' : null });

/** Shows a failure in its box, brought into view: the button that failed may be far below it. */
function showError(box, error) {
  box.textContent = error?.message || String(error);
  box.classList.remove('hidden');
  box.scrollIntoView({ block: 'nearest' });
}

const faint = (text) => h('div', { class: 'faint' }, text);
const sectionTitle = (text) => h('h2', { class: 'page-section' }, text);
const fieldBlock = (label, value) => h('div', { class: 'detail-field' },
  h('div', { class: 'label' }, label), h('div', { class: 'value' }, h('span', { class: 'grow' }, value)));

/** A row of class "switch": its caption (with an optional faint line) at the left, the control at the right. */
const switchRow = (caption, hint, control) => h('div', { class: 'switch' },
  h('div', { class: 'text' }, h('div', null, caption), hint ? faint(hint) : null), control);

function toggle(label, on) {
  const box = h('input', { type: 'checkbox', 'aria-label': label });
  box.checked = Boolean(on);
  return box;
}

/** Runs one request of a button at a time: the button is disabled until it settles. */
async function oneAtATime(button, work) {
  if (button.disabled) return;
  setDisabled(button, true);
  try {
    await work();
  } finally {
    setDisabled(button, false);
  }
}

/** The account's organization's name, or the empty text when it has none (or one of spaces). */
const organizationName = () => str(state.status?.organization?.name).trim();

const memberName = (user) => str(user?.name) || str(user?.email);
const personText = (user, suffix = '') => h('div', { class: 'text' },
  h('div', { class: 'name' }, memberName(user) + suffix),
  h('div', { class: 'muted' }, str(user?.email)));

// ---- new shared vault --------------------------------------------------------------------

/** Draws the page that creates a shared vault. */
export function newVault() {
  state.filter = { kind: 'new-vault' };
  state.selected = null;
  drawSide();
  dropList();

  const organization = organizationName() || 'your organization';
  const error = hiddenError(false);
  const name = input('', { placeholder: 'Engineering, Finance, Marketing…' });
  const description = input('', { placeholder: "What it's for (optional)" });
  const create = h('button', { class: 'btn primary', type: 'submit' }, 'Create vault');
  fillDetail(h('form', { class: 'wrap', onsubmit: (event) => { event.preventDefault(); createNow(); } },
    h('h1', null, 'New shared vault'),
    h('p', { class: 'muted' }, `Share logins with teammates in ${organization}. Each person you add gets their own copy of the vault's key, wrapped to them; the server can't open it.`),
    error,
    labelled('Name', name),
    labelled('Description', description),
    h('div', { class: 'toolbar' }, create)));
  name.focus();

  function createNow() {
    const text = name.value.trim();
    if (!text) {
      name.focus();
      return undefined;
    }
    const mine = generation;
    return oneAtATime(create, async () => {
      error.classList.add('hidden');
      try {
        const { id } = await rpc({ type: 'create-vault', name: text, description: description.value.trim() });
        await refresh();
        if (mine === generation) select({ vault: id });
      } catch (failure) {
        if (mine === generation) showError(error, failure);
      }
    });
  }
}

// ---- one shared vault's page -------------------------------------------------------------

const NOT_OPEN = "You changed your Elvane password and this vault's key was sealed to the old one. A manager or owner of the vault needs to share it with you again.";
const NOBODY = "No one else yet. Teammates appear here once they've opened Tessary with your organization's Elvane account.";
const SEARCH_WAIT_MS = 200;

const KEY_CHANGE_OWED = 'The move of this vault to a new key after a removal is still to come. Tessary tries it again at every sync.';

/** Draws the page of one shared vault view; `failure`, when given, shows in its error box. */
export function vaultPage(vault, failure = null) {
  const id = vault.id;
  const meId = state.me?.id;
  const owner = vault.role === 'owner';
  const manage = vault.canManage === true;
  const active = manage && vault.open === true;
  const members = Array.isArray(vault.members) ? vault.members : [];
  const error = hiddenError();
  let mine = 0;

  const stale = () => mine !== generation;
  // The page is not drawn again after a rename: questions name the vault as it is called now.
  const currentName = () => str((state.vaults.find((v) => v.id === id) ?? vault).name);
  const fail = (reason) => { if (!stale()) showError(error, reason); };
  /**
   * Where every action of the page ends, accepted or refused: `refresh` (after a refusal a
   * whole sync first, since it may mean the vault is gone from this account; when that
   * fails, the refusal shows on the page as it is), then, while
   * this page shows, All items when the vault is gone from the views (deleted, or this
   * account removed from it), saying so; else the page drawn again from the refreshed view,
   * so her role, the members' roles and the buttons are what the server now says, with the
   * refusal in its error box or the toast `said`. `redraw` false: a refusal that leaves the
   * view as it was keeps the page (the search's own, which runs again at every drawing).
   */
  async function settle({ refusal = null, owed = null, said = '', end = false, redraw = true } = {}) {
    try {
      if (refusal) await rpc({ type: 'sync', full: true });
      await refresh();
    } catch (failed) {
      fail(refusal ?? owed ?? failed);
      return;
    }
    if (stale()) return;
    const fresh = state.vaults.find((v) => v.id === id);
    if (end || !fresh) {
      select({ kind: 'all' });
      if (!end) toast(`You're no longer in ${currentName()}: it was deleted, or you were removed from it.`);
      return;
    }
    if (!redraw && JSON.stringify(fresh) === JSON.stringify(vault)) {
      fail(refusal);
      return;
    }
    // The sync of the refresh tries an owed key change again, and may have made it.
    if (owed && fresh.keyChangeOwed === true) {
      vaultPage(fresh, owed);
      return;
    }
    vaultPage(fresh, refusal);
    if (said) toast(said);
  }
  // One action of a button: sent, then settled. `refused` runs first when it is refused.
  const act = (button, message, said, { end = false, refused = null } = {}) => oneAtATime(button, async () => {
    try {
      await rpc(message);
    } catch (refusal) {
      // Done, but not all of it (a member removed, the key change still to come): the page
      // shows the vault as it now is, and says what is left.
      if (refusal?.code === 'key-change-owed') {
        await settle({ owed: refusal, said, end });
        return;
      }
      refused?.();
      if (!stale()) await settle({ refusal });
      return;
    }
    await settle({ said, end });
  });

  function roleChoice(member) {
    const user = member.user ?? {};
    const isMe = user.id === meId;
    const roles = Object.keys(ROLE_LABELS).filter((role) => role !== 'owner' || owner || member.role === 'owner');
    const choice = h('select', {
      class: 'input', 'aria-label': `Role of ${memberName(user)}`,
      disabled: !manage || isMe || (!owner && member.role === 'owner'),
    }, roles.map((role) => h('option', { value: role, selected: role === member.role }, ROLE_LABELS[role])));
    // Until the page is drawn again, a refused change shows the role the vault had.
    choice.addEventListener('change', () => act(choice, { type: 'set-role', id, userId: user.id, role: choice.value }, 'Role changed', {
      refused: () => { choice.value = member.role; },
    }));
    return choice;
  }

  function memberRow(member) {
    const user = member.user ?? {};
    const isMe = user.id === meId;
    const who = memberName(user);
    let reshare = null;
    if (member.needs_reshare) {
      reshare = active
        ? h('button', {
          class: 'btn', type: 'button', title: 'They changed their Elvane password', 'aria-label': `Share again with ${who}`,
          onclick: (event) => shareAgain(event.currentTarget, member),
        }, 'Share again')
        : h('span', { class: 'pill warn' }, 'Needs re-share');
    }
    const removable = manage && !isMe && (owner || member.role !== 'owner');
    return h('div', { class: 'member' },
      h('span', { class: 'avatar soft' }, initial(who)),
      personText(user, isMe ? ' (you)' : ''),
      reshare,
      roleChoice(member),
      removable
        ? h('button', {
          class: 'icon-btn', type: 'button', title: 'Remove', 'aria-label': `Remove ${who}`,
          onclick: (event) => removeMember(event.currentTarget, member),
        }, icon('trash'))
        : null);
  }

  async function shareAgain(button, member) {
    if (!(await confirmed(button, `${str(member.user?.email)} reset their Elvane password. Share this vault with their new key?`))) return undefined;
    return act(button, { type: 'reshare', id, member }, 'Shared again');
  }

  async function removeMember(button, member) {
    const question = `Remove ${str(member.user?.email)} from ${currentName()}? Tessary then moves the vault to a new key.`;
    if (!(await confirmed(button, question))) return undefined;
    return act(button, { type: 'remove-member', id, userId: member.user?.id }, 'Removed');
  }

  // Adding people: the search runs 200 ms after the last change of the box; only the answer
  // to the latest search may replace the results.
  const newRole = h('select', { class: 'input', 'aria-label': 'Role for new people' },
    ['editor', 'viewer', 'manager', ...(owner ? ['owner'] : [])]
      .map((role) => h('option', { value: role, selected: role === 'editor' }, ROLE_LABELS[role])));
  const searchBox = input('', {
    type: 'search', placeholder: 'Search teammates by name or email', 'aria-label': 'Search teammates by name or email',
  });
  const results = h('div', { class: 'results' });
  let wait = null;
  let searches = 0;
  searchBox.addEventListener('input', () => {
    clearTimeout(wait);
    wait = setTimeout(() => {
      if (!stale()) find(searchBox.value);
    }, SEARCH_WAIT_MS);
  });

  async function find(q) {
    const asked = ++searches;
    try {
      const { people } = await rpc({ type: 'candidates', id, q });
      if (stale() || asked !== searches) return;
      const found = Array.isArray(people) ? people : [];
      results.replaceChildren(...(found.length ? found.map(candidateRow) : [h('p', { class: 'faint nobody' }, NOBODY)]));
    } catch (refusal) {
      if (asked === searches && !stale()) await settle({ refusal, redraw: false });
    }
  }

  function candidateRow(person) {
    const who = memberName(person?.user);
    return h('div', { class: 'member' },
      h('span', { class: 'avatar soft' }, initial(who)),
      personText(person?.user),
      h('button', {
        class: 'btn', type: 'button', 'aria-label': `Add ${who}`,
        onclick: (event) => act(event.currentTarget, { type: 'add-member', id, person, role: newRole.value }, `${who} added`),
      }, 'Add'));
  }

  // Name and key.
  const nameBox = input(vault.name);
  const descriptionBox = input(vault.description, { placeholder: "What it's for" });
  const saveName = h('button', {
    class: 'btn primary', type: 'button',
    onclick: () => {
      const name = nameBox.value.trim() || currentName();
      return act(saveName, { type: 'rename-vault', id, name, description: descriptionBox.value.trim() }, 'Saved');
    },
  }, 'Save name');
  const changeKey = h('button', {
    class: 'btn', type: 'button', title: 'Re-seal everything under a fresh key',
    onclick: async () => {
      if (!(await confirmed(changeKey, "Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it."))) return undefined;
      return act(changeKey, { type: 'rotate-vault', id }, 'Vault moved to a new key');
    },
  }, 'Change key');

  const ending = (type, question) => async (event) => {
    const button = event.currentTarget;
    if (!(await confirmed(button, question(currentName())))) return undefined;
    return act(button, { type, id }, '', { end: true });
  };
  const last = owner
    ? h('button', {
      class: 'btn danger', type: 'button',
      onclick: ending('delete-vault', (name) => `Delete ${name} and everything in it, for everyone? This can't be undone.`),
    }, icon('trash'), 'Delete vault')
    : h('button', { class: 'btn danger', type: 'button', onclick: ending('leave-vault', (name) => `Leave ${name}?`) }, 'Leave vault');

  mine = fillDetail(h('div', { class: 'wrap' },
    h('div', { class: 'detail-top' },
      h('span', { class: 'avatar' }, icon('users')),
      h('h1', null, str(vault.name)),
      h('span', { class: 'pill' }, ROLE_LABELS[vault.role] ?? str(vault.role))),
    vault.open === true ? null : h('div', { class: 'notice warn' }, NOT_OPEN),
    error,
    sectionTitle('People'),
    h('div', { class: 'panel' }, members.map(memberRow)),
    active ? [
      sectionTitle('Add people'),
      h('div', { class: 'field-row add-row' }, searchBox, newRole),
      results,
      h('h2', { class: 'page-section spaced' }, 'Name'),
      labelled('Name', nameBox),
      labelled('Description', descriptionBox),
      h('div', { class: 'toolbar' }, saveName, changeKey),
      vault.keyChangeOwed === true ? h('p', { class: 'notice warn owed' }, KEY_CHANGE_OWED) : null,
    ] : null,
    h('div', { class: 'toolbar' }, last)));
  if (failure) showError(error, failure);
  if (active) find('');
}

// ---- settings ----------------------------------------------------------------------------

const AUTO_LOCK = [
  [1, 'After 1 minute'],
  [5, 'After 5 minutes'],
  [15, 'After 15 minutes'],
  [30, 'After 30 minutes'],
  [60, 'After 1 hour'],
  [240, 'After 4 hours'],
  [0, 'Only when you quit Tessary'],
];
const ICONS_HINT = "Tessary sends each login's site, like wikipedia.org but never the full address, to its server, which fetches the icon once and keeps it for everyone. Turned off, nothing is sent and logins show their first letter.";

/** Asks for the settings and the version, then fills the detail pane. */
export async function settingsPage() {
  const claimed = ++generation;
  let settings;
  try {
    settings = await rpc({ type: 'settings' });
  } catch (failure) {
    if (claimed === generation) fillDetail(h('div', { class: 'wrap' }, h('h1', null, 'Settings'), errorBox(failure)));
    return;
  }
  if (claimed !== generation) return;
  let version = '';
  try {
    version = str((await rpc({ type: 'app-version' })).version);
  } catch {
    // No version: the Updates row names the product alone.
  }
  if (claimed !== generation) return;

  const stored = { autoLockMinutes: settings.autoLockMinutes, siteIcons: settings.siteIcons === true };
  const lockChoice = h('select', { class: 'input', 'aria-label': 'Lock Tessary' },
    AUTO_LOCK.map(([minutes, label]) => h('option', { value: String(minutes), selected: minutes === Number(stored.autoLockMinutes) }, label)));
  const iconSwitch = toggle("Show websites' icons beside logins", stored.siteIcons);
  const hello = computerUnlock(state.status);
  const helloSwitch = hello ? toggle(`Unlock with ${hello.name}`, hello.on) : null;
  const check = h('button', { class: 'btn', type: 'button' }, 'Check for Updates');
  const signOut = h('button', { class: 'btn danger', type: 'button' }, 'Sign out of this computer');
  const organization = organizationName();
  const mine = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, 'Settings'),
    sectionTitle('Locking'),
    h('div', { class: 'panel' },
      switchRow('Lock Tessary', 'When you haven\'t used it for this long. It always locks when you quit Tessary.', lockChoice),
      hello ? switchRow(`Unlock with ${hello.name}`, hello.hint, helloSwitch) : null),
    h('p', { class: 'faint' }, 'Tessary fills logins in Chrome and Elvane Browser through the Tessary extension, which you sign in to separately.'),
    sectionTitle('Website icons'),
    h('div', { class: 'panel' }, switchRow("Show websites' icons beside logins", ICONS_HINT, iconSwitch)),
    sectionTitle('Updates'),
    h('div', { class: 'panel' },
      switchRow(version ? `Tessary ${version}` : 'Tessary', 'Tessary checks for updates on its own every few hours. Check now to get a new version straight away.', check)),
    sectionTitle('Account'),
    h('div', { class: 'panel' },
      fieldBlock('Signed in as', str(state.status?.email)),
      organization ? fieldBlock('Organization', organization) : null,
      fieldBlock('Server', str(state.status?.server))),
    h('div', { class: 'toolbar' }, signOut)));
  const current = () => mine === generation;
  const here = epoch;

  // One key per request; a refusal puts the control back to what is stored.
  async function change(key, value, putBack) {
    try {
      await rpc({ type: 'update-settings', changes: { [key]: value } });
    } catch (failure) {
      if (current()) {
        putBack();
        toast(failure.message);
      }
      return false;
    }
    stored[key] = value;
    if (current()) toast('Saved');
    return true;
  }

  lockChoice.addEventListener('change', () => {
    change('autoLockMinutes', Number(lockChoice.value), () => { lockChoice.value = String(stored.autoLockMinutes); });
  });

  iconSwitch.addEventListener('change', async () => {
    const on = iconSwitch.checked;
    if (!(await change('siteIcons', on, () => { iconSwitch.checked = stored.siteIcons; }))) return;
    if (here !== epoch) return;
    if (on) loadSiteIcons(state.entries.map((entry) => entry.item));
    else clearSiteIcons();
  });

  helloSwitch?.addEventListener('change', async () => {
    const on = helloSwitch.checked;
    setDisabled(helloSwitch, true);
    try {
      await (on ? hello.turnOn() : hello.turnOff());
      if (current()) toast(on ? `${hello.name} unlocks Tessary` : `${hello.name} turned off`);
    } catch (failure) {
      if (current() && failure.code !== hello.canceled && failure.message) toast(hello.explain(failure));
    }
    try {
      const status = await rpc({ type: 'status' });
      if (here === epoch) state.status = status;
    } catch {
      // The status stays as it was.
    }
    if (!current()) return;
    helloSwitch.checked = Boolean(computerUnlock(state.status)?.on);
    setDisabled(helloSwitch, false);
  });

  check.addEventListener('click', () => oneAtATime(check, async () => {
    check.textContent = 'Checking…';
    try {
      await rpc({ type: 'check-for-updates' });
    } catch (failure) {
      if (current()) toast(failure.message);
    } finally {
      check.textContent = 'Check for Updates';
    }
  }));

  signOut.addEventListener('click', async () => {
    if (!(await confirmed(signOut, SIGN_OUT_QUESTION))) return undefined;
    return oneAtATime(signOut, async () => {
      try {
        await rpc({ type: 'sign-out' });
        await load();
      } catch (failure) {
        if (current()) toast(failure.message);
      }
    });
  });
}

// ---- signed-in devices -------------------------------------------------------------------

function lastUsed(when) {
  if (when === null || when === undefined || when === '') return 'Not used yet';
  const date = new Date(when);
  return `Last used ${Number.isNaN(date.getTime()) ? str(when) : date.toLocaleString()}`;
}

/** Asks for the account's devices and fills the detail pane. */
export async function devicesPage() {
  const claimed = ++generation;
  let devices;
  try {
    ({ devices } = await rpc({ type: 'devices' }));
  } catch (failure) {
    if (claimed === generation) fillDetail(errorBox(failure));
    return;
  }
  if (claimed !== generation) return;
  const rows = (Array.isArray(devices) ? devices : []).map((device) => {
    const name = str(device?.name);
    return h('div', { class: 'member' },
      h('span', { class: 'avatar soft' }, icon('devices')),
      h('div', { class: 'text' },
        h('div', { class: 'name' }, device?.current ? `${name} (this one)` : name),
        h('div', { class: 'muted' }, lastUsed(device?.last_seen_at))),
      device?.current ? null : h('button', {
        class: 'btn danger', type: 'button', 'aria-label': `Sign out ${name}`,
        onclick: (event) => signOutDevice(event.currentTarget, device, name),
      }, 'Sign out'));
  });
  const mine = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, 'Signed-in devices'),
    h('p', { class: 'muted' }, 'Signing a device out stops it syncing at once. What it already has stays encrypted on it, so change your Elvane password if one was lost.'),
    h('div', { class: 'panel' }, rows)));

  async function signOutDevice(button, device, name) {
    if (!(await confirmed(button, `Sign ${name} out of Tessary?`))) return undefined;
    return oneAtATime(button, async () => {
      try {
        await rpc({ type: 'sign-out-device', keyId: device.key_id });
        if (mine === generation) devicesPage();
      } catch (failure) {
        if (mine === generation) toast(failure.message);
      }
    });
  }
}

// ---- import ------------------------------------------------------------------------------

export const IMPORT_SOURCES = 'Chrome, Edge, Brave, Safari, Apple Passwords, Firefox, Bitwarden (CSV or unencrypted JSON), 1Password (CSV), LastPass, Dashlane, Proton Pass, NordPass, KeePass, or any CSV file with a header row';
const IMPORT_ACCEPT = '.csv,.json,.txt,text/csv,application/json';

const editableVaults = () => state.vaults.filter((v) => v.open && v.canEdit);
const importHeading = () => h('h1', null, 'Import passwords');
const importError = (error) => (error ? h('div', { class: 'error', role: 'alert' }, error.message || String(error)) : null);

/** Draws the first step of the import, or the notice that there is no vault to import into. */
export function importPage() {
  if (editableVaults().length === 0) {
    fillDetail(h('div', { class: 'wrap' }, importHeading(), h('p', { class: 'muted' }, "There's no vault you can add to.")));
    return;
  }
  choose();
}

function choose(error) {
  // The file box itself is out of sight under a button of its own: the web view's tooltip for
  // a file box (its file's name) would otherwise show over the next step once a file is chosen,
  // and stay there until the mouse moves.
  const chooser = h('input', { type: 'file', accept: IMPORT_ACCEPT, 'aria-label': 'Exported file', class: 'out-of-sight' });
  chooser.addEventListener('change', async () => {
    const file = chooser.files?.[0];
    if (!file) return;
    const mine = generation;
    let result;
    try {
      result = parseImport(fileText(await file.arrayBuffer()), file.name);
    } catch (failure) {
      if (mine === generation) choose(failure);
      return;
    }
    if (mine === generation) review(result);
  });
  fillDetail(h('div', { class: 'wrap' },
    importHeading(),
    h('p', { class: 'muted' }, 'Export your passwords from the browser or password manager you used before, then choose the file here. Tessary reads it on this device and encrypts each item before it leaves.'),
    h('div', { class: 'panel import-panel' },
      labelled('Exported file', h('label', { class: 'btn chooser' }, chooser, 'Choose file…')),
      faint(`From ${IMPORT_SOURCES}.`)),
    importError(error),
    tidyFields()));
}

function review(result, error, chosen) {
  const items = result.items;
  const editable = editableVaults();
  const preferred = editable.find((v) => v.id === chosen) ?? editable.find((v) => v.kind === 'personal') ?? editable[0];
  const vaultChoice = h('select', { class: 'input', 'aria-label': 'Vault' },
    editable.map((v) => h('option', { value: v.id, selected: v === preferred }, str(v.name))));
  const go = h('button', { class: 'btn primary', type: 'button', disabled: items.length === 0 },
    `Import ${plural(items.length, 'item', 'items')}`);
  go.addEventListener('click', async () => {
    if (go.disabled) return;
    setDisabled(go, true);
    go.textContent = 'Importing…';
    const mine = generation;
    const vaultId = vaultChoice.value;
    let reply;
    try {
      reply = await rpc({ type: 'import-items', vault: vaultId, items });
    } catch (failure) {
      // What went up before the failure stays in the vault: the list shows it.
      await refresh().catch(() => {});
      if (mine === generation) review(result, failure, vaultId);
      return;
    }
    // The items are in the vault whatever becomes of the list: a refresh that fails only
    // leaves it showing what it showed, and the import is reported as done all the same.
    const stale = await refresh().then((synced) => !synced && reply?.unsynced === true, () => true);
    if (mine === generation) done(reply, state.vaults.find((v) => v.id === vaultId), stale);
  });
  const skipped = Number(result.skipped) || 0;
  fillDetail(h('div', { class: 'wrap' },
    importHeading(),
    h('div', { class: 'panel import-panel' },
      h('p', null, `Found ${describeItems(items)} from ${str(result.source)}.`),
      skipped ? h('p', { class: 'faint' }, `${plural(skipped, 'row', 'rows')} had nothing Tessary can keep, and will be left out.`) : null,
      switchRow('Add them to', "Items already in that vault aren't added twice.", vaultChoice)),
    importError(error),
    h('div', { class: 'toolbar' }, go,
      h('button', { class: 'btn ghost', type: 'button', onclick: () => choose() }, 'Choose another file'))));
}

// Said after work that went through when the list could not be brought up to date after it.
const NOT_REFRESHED = "Tessary couldn't refresh the list just now, so";

function done(reply, vault, stale = false) {
  const imported = Number(reply?.imported) || 0;
  const duplicates = Number(reply?.duplicates) || 0;
  fillDetail(h('div', { class: 'wrap' },
    importHeading(),
    h('div', { class: 'panel import-panel' },
      h('p', null, `Imported ${plural(imported, 'item', 'items')} into ${vault ? str(vault.name) : 'your vault'}.`),
      duplicates ? h('p', { class: 'faint' }, `${duplicates === 1 ? '1 was' : `${duplicates} were`} already there.`) : null,
      stale && imported ? h('p', { class: 'faint' }, `${NOT_REFRESHED} ${imported === 1 ? 'it' : 'they'} may not show in it yet.`) : null),
    h('p', { class: 'muted' }, "Delete the exported file now: it isn't encrypted, and anyone who opens it can read your passwords."),
    h('div', { class: 'toolbar' },
      h('button', { class: 'btn primary', type: 'button', onclick: () => select(vault ? { vault: vault.id } : { kind: 'all' }) }, 'Show them'),
      h('button', { class: 'btn ghost', type: 'button', onclick: () => choose() }, 'Import another file')),
    tidyFields(vault?.id)));
}

// The Advanced section: moves a custom field of logins into the login detail it really is.

function previewLines(plan, what, field, target, remove) {
  const lines = [];
  if (plan.filled) lines.push(h('p', null, `${plural(plan.filled, 'login', 'logins')} without a ${what} will take it from ${field}.`));
  if (plan.same) {
    const goes = remove ? `, so ${plan.same === 1 ? 'its' : 'their'} ${field} field goes` : '';
    lines.push(h('p', { class: 'muted' }, `${plural(plan.same, 'login already has', 'logins already have')} the same ${what}${goes}.`));
  }
  if (plan.left) {
    const loose = target === 'website' || target === 'totp';
    lines.push(h('p', { class: 'muted' }, plan.left === 1
      ? `1 login is left as it is: it has a different ${what}${loose ? `, or its ${field} field doesn't hold one` : ''}.`
      : `${plan.left} logins are left as they are: they have a different ${what}${loose ? `, or their ${field} field doesn't hold one` : ''}.`));
  }
  return lines;
}

function outcomeText({ updated = 0, changedElsewhere = 0 }, stale) {
  const count = Number(updated) || 0;
  let text = `Updated ${plural(count, 'login', 'logins')}.`;
  const n = Number(changedElsewhere) || 0;
  if (n > 0) {
    text += ` ${plural(n, 'was', 'were')} changed on another device meanwhile and left as ${n === 1 ? 'it is' : 'they are'}; run this again to include ${n === 1 ? 'it' : 'them'}.`;
  }
  if (stale && count > 0) text += ` ${NOT_REFRESHED} the changes may not show in it yet.`;
  return text;
}

/** The Advanced section as a closed collapsible block, or null without an editable vault. */
export function tidyFields(preferred) {
  const editable = editableVaults();
  if (editable.length === 0) return null;
  const several = editable.length > 1;
  let vaultId = editable.some((v) => v.id === preferred) ? preferred : several ? '' : editable[0].id;
  let field = null;
  let target = 'username';
  let remove = true;
  let outcome = null;
  let stale = false; // the list could not be brought up to date after the outcome's run
  let failure = null;
  const body = h('div');
  const block = h('details', { class: 'advanced' }, h('summary', null, 'Advanced'), body);

  const chosenIds = () => (vaultId ? [vaultId] : editableVaults().map((v) => v.id));

  function draw() {
    const ids = new Set(chosenIds());
    const items = state.entries.filter((entry) => ids.has(entry.vault)).map((entry) => entry.item);
    const names = loginFieldNames(items);
    const before = field;
    field = names.some((n) => n.name === field) ? field : names[0]?.name ?? null;
    if (field !== null && field !== before) target = guessTarget(field);

    const vaultChoice = h('select', { class: 'input', 'aria-label': 'Vault' },
      several ? h('option', { value: '', selected: vaultId === '' }, 'All your vaults') : null,
      editableVaults().map((v) => h('option', { value: v.id, selected: v.id === vaultId }, str(v.name))));
    vaultChoice.addEventListener('change', () => {
      vaultId = vaultChoice.value;
      outcome = null;
      failure = null;
      draw();
    });

    const rows = [labelled('In', vaultChoice)];
    let preview = null;
    let toolbar = null;
    let paint = null;
    if (names.length) {
      const fieldChoice = h('select', { class: 'input', 'aria-label': 'Field' },
        names.map((n) => h('option', { value: n.name, selected: n.name === field }, `${n.name} (${n.count})`)));
      const targetChoice = h('select', { class: 'input', 'aria-label': 'What it is' },
        FIELD_TARGETS.map((t) => h('option', { value: t.target, selected: t.target === target }, t.label)));
      const removeSwitch = toggle("Remove the field once it's moved", remove);
      fieldChoice.addEventListener('change', () => {
        field = fieldChoice.value;
        target = guessTarget(field);
        targetChoice.value = target;
        paint();
      });
      targetChoice.addEventListener('change', () => { target = targetChoice.value; paint(); });
      removeSwitch.addEventListener('change', () => { remove = removeSwitch.checked; paint(); });
      rows.push(labelled('The field', fieldChoice), labelled("Is the login's", targetChoice),
        switchRow("Remove the field once it's moved", 'And where the login already has the same. A field with something different is kept.', removeSwitch));
      preview = h('div', { class: 'preview' });
      const run = h('button', { class: 'btn primary', type: 'button' });
      run.addEventListener('click', () => runNow(run));
      toolbar = h('div', { class: 'toolbar' }, run);
      paint = () => {
        const plan = reconcileFields(items, { field, target, remove });
        const what = (FIELD_TARGETS.find((t) => t.target === target)?.label ?? '').toLowerCase();
        preview.replaceChildren(...previewLines(plan, what, field, target, remove));
        const n = plan.changes.length;
        run.textContent = n ? `Update ${plural(n, 'login', 'logins')}` : 'Nothing to update';
        run.disabled = n === 0;
      };
    } else {
      rows.push(h('p', { class: 'faint' }, 'No logins here have extra fields.'));
    }
    body.replaceChildren(...[
      h('h2', null, 'Tidy up imported fields'),
      h('p', { class: 'muted' }, "Some apps export the username as a separate field, like Email, so it comes in as an extra field and the login has no username. Choose the field and what it really is, and Tessary fills it in on every login that's missing it, on this device."),
      h('div', { class: 'panel tidy-panel' }, rows),
      outcome ? h('div', { class: 'notice', role: 'status' }, outcomeText(outcome, stale)) : null,
      failure ? h('div', { class: 'error', role: 'alert' }, failure.message || String(failure)) : null,
      preview,
      toolbar,
    ].filter(Boolean));
    if (preview) paint();
  }

  async function runNow(run) {
    if (run.disabled) return;
    setDisabled(run, true);
    run.textContent = 'Updating…';
    outcome = null;
    failure = null;
    const mine = generation;
    try {
      outcome = await rpc({ type: 'reconcile-fields', vaults: chosenIds(), options: { field, target, remove } });
    } catch (refusal) {
      failure = refusal;
    }
    const synced = await refresh().catch(() => false);
    stale = !synced && outcome?.unsynced === true;
    if (mine === generation && block.isConnected) draw();
  }

  draw();
  return block;
}
