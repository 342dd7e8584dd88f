// The vault page: its state, the lock screens, the side bar, the list, the item view and the
// item editor. Everything it shows comes from page messages; replies belong to the vault
// service and are only read here (an item is copied before it is edited).

import { copyText, countdownRing, h, icon, initial, readQr, rpc, toast } from '../ui/dom.js';
import { clearSiteIcons, itemAvatar, loadSiteIcons } from '../ui/site-icons.js';
import '../ui/device-unlock.js';
import {
  TYPES, blankItem, cardBrand, displayTitle, hasTotp, search, sortEntries, subtitle, withPasswordChange,
} from '../lib/items.js';
import { otpauthUri, totpFromInput } from '../lib/totp.js';
import { estimateBits, generatePassword } from '../lib/generator.js';
import { FIELD_TARGETS, describeItems, guessTarget, loginFieldNames, parseImport, reconcileFields } from '../lib/importers.js';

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
    button.focus();
  }
}

/** Fills the detail pane; returns the new generation. */
function fillDetail(...nodes) {
  stopTimer();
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
    lockedPage();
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

function keep(entries, vaults) {
  state.entries = Array.isArray(entries.entries) ? entries.entries : [];
  state.vaults = Array.isArray(vaults.vaults) ? vaults.vaults : [];
  state.me = vaults.me ?? null;
}

/** After a change: sync, reload entries and vaults, redraw side bar and list. */
export async function refresh() {
  const mine = epoch;
  await rpc({ type: 'sync' }).catch(() => {});
  const [entries, vaults] = await Promise.all([rpc({ type: 'entries' }), rpc({ type: 'vaults' })]);
  if (mine !== epoch) return;
  keep(entries, vaults);
  drawSide();
  drawList();
  loadSiteIcons(state.entries.map((entry) => entry.item));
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

/** Draws the lock screen that fits `state.status`, with an optional error. */
export function lockedPage(error) {
  epoch += 1;
  state.entries = [];
  state.vaults = [];
  state.me = null;
  state.selected = null;
  listView = null;
  side.replaceChildren(brand());
  listPane.replaceChildren();
  const status = state.status ?? {};
  const box = h('div', { class: 'empty-state entrance' }, markImage(48));
  const mine = fillDetail(h('div', { class: 'wrap' }, box));
  let focus = null;

  if (!status.signedIn) {
    const server = input(status.server, { 'aria-label': 'Server' });
    const signIn = h('button', { class: 'btn primary block', type: 'button', onclick: () => act(rpc({ type: 'sign-in' })) }, 'Sign in with Elvane');
    box.append(
      h('h1', null, 'Sign in to Tessary'),
      h('p', null, 'Your vault is encrypted with your Elvane password, on this device. Sign in with your Elvane account, or create one to start.'),
      errorBox(error),
      signIn,
      spacer(),
      h('button', { class: 'btn block', type: 'button', onclick: () => act(rpc({ type: 'sign-up' })) }, 'Create an Elvane account'),
      h('details', { class: 'faint server' },
        h('summary', null, 'Server'),
        h('form', { class: 'field-row', onsubmit: (event) => { event.preventDefault(); saveServer(server.value); } },
          server,
          h('button', { class: 'btn', type: 'submit' }, 'Save'))),
    );
    focus = signIn;
  } else if (status.needsPrevious) {
    const form = passwordForm('Previous Elvane password', 'previous-password', 'Move my vault');
    box.append(
      h('h1', null, 'Your Elvane password changed'),
      h('p', null, 'Your vault is still sealed to your previous Elvane password. Enter it once and Tessary moves everything over to the new one.'),
      errorBox(error),
      form,
      h('div', { class: 'divider' }, 'forgot it?'),
      h('p', { class: 'faint' }, "Starting over keeps your shared vaults (a teammate shares them again) but your personal items can't be recovered."),
      h('button', { class: 'btn danger block', type: 'button', onclick: startOver }, 'Start over'),
    );
    focus = form.querySelector('input');
  } else {
    const hello = computerUnlock(status);
    const form = passwordForm('Elvane password', 'unlock-password', 'Unlock');
    let helloButton = null;
    if (hello?.on) {
      helloButton = h('button', { class: 'btn primary block', type: 'button', onclick: () => helloUnlock(helloButton, hello) }, `Unlock with ${hello.name}`);
    }
    box.append(
      h('h1', null, 'Tessary is locked'),
      h('p', null, str(status.email)),
      errorBox(error),
      helloButton,
      helloButton && spacer(),
      h('button', { class: helloButton ? 'btn block' : 'btn primary block', type: 'button', onclick: () => act(rpc({ type: 'unlock-elvane' })) }, 'Unlock with Elvane'),
      h('div', { class: 'divider' }, 'or'),
      form,
    );
    focus = form.querySelector('input');
    const ask = helloButton && !error && !state.askedOnOpen;
    state.askedOnOpen = true;
    if (ask) setTimeout(() => { if (mine === generation) helloUnlock(helloButton, hello); }, 0);
  }
  focus?.focus({ preventScroll: true });

  // A lock screen's action that fails draws the screen again with its error.
  function act(request) {
    request.catch((failure) => { if (mine === generation) lockedPage(failure); });
  }

  async function saveServer(text) {
    try {
      const reply = await rpc({ type: 'set-server', server: text });
      if (mine !== generation) return;
      state.status = reply;
      toast('Server saved');
    } catch (failure) {
      if (mine !== generation) return;
      lockedPage(failure);
      // The box that failed stays open, ready to be put right.
      const again = detail.querySelector('details.server');
      if (again) {
        again.open = true;
        again.querySelector('input')?.focus();
      }
    }
  }

  async function startOver() {
    if (!confirm('Start over? Items in your personal vault will be lost for good.')) return;
    try {
      await rpc({ type: 'start-over' });
      await reload();
    } catch (failure) {
      if (mine === generation) lockedPage(failure);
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
        lockedPage(failure);
        if (failure.code === 'needs-elvane') {
          const again = generation;
          rpc({ type: 'unlock-elvane' }).catch((next) => { if (again === generation) lockedPage(next); });
        }
      }
    };
    return h('form', { onsubmit: submit }, field, spacer(), button);
  }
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
  return h('button', {
    class: active ? 'nav active' : 'nav', type: 'button', 'aria-label': label, dataset: { key }, onclick,
  }, icon(iconName), h('span', { class: 'label-text' }, label), end);
}

const countBadge = (n) => h('span', { class: 'count' }, n);

/** Redraws the side bar from `state`. */
export function drawSide() {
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
    listView = null;
    listPane.replaceChildren();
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
// Each filter's sorted entries, kept while the entries stay the same list.
let sorted = { entries: null, lists: new Map() };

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
    if (listView?.pending) return;
    // One redraw per frame, however fast the typing.
    listView.pending = requestAnimationFrame(() => {
      listView.pending = 0;
      listView.list = search(sortedFor(state.filter), state.query);
      listView.body.scrollTop = 0;
      paintRows(listView, true);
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
  listView = {
    key, head, search: head.search, body, list: search(sortedFor(state.filter), state.query),
    first: 0, last: 0, nodes: [], top: h('div'), bottom: h('div'), pending: 0, scrolling: 0,
  };
  if (!same) {
    const view = listView;
    body.addEventListener('scroll', () => {
      if (view !== listView || view.scrolling || view.list.length <= DRAW_WHOLE) return;
      view.scrolling = requestAnimationFrame(() => {
        view.scrolling = 0;
        paintRows(view, false);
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
  const { list, body } = view;
  const n = list.length;
  if (n === 0) {
    view.nodes = [];
    body.replaceChildren(h('div', { class: 'empty-state' }, 'Nothing here yet.'));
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
    const tick = async () => {
      let reply;
      try {
        reply = await rpc({ type: 'totp', id });
      } catch {
        return;
      }
      const reading = reply?.code;
      if (mine !== generation || !reading || typeof reading.code !== 'string') return;
      codeValue.replaceChildren(
        h('span', { class: 'grow code' }, groupedCode(reading.code)),
        countdownRing(reading.remaining, reading.period),
        iconButton('copy', 'Copy code', () => copyOut(reading.code, 'Code copied')));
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

/** Opens the editor on an entry, or on a new item with an optional preset. */
export function editItem(entry, preset = {}) {
  stopTimer();
  const editable = state.vaults.filter((v) => v.open && v.canEdit);
  if (editable.length === 0) {
    toast("There's no vault you can add to.");
    return;
  }
  let current = entry ?? null;
  let item;
  if (current) {
    item = structuredClone(current.item);
  } else {
    item = blankItem(TYPES.includes(preset.type) ? preset.type : 'login');
    if (item.type === 'login') {
      if (preset.totp) item.login.totp = preset.totp;
      const url = preset.url ? webAddress(preset.url) : null;
      if (url) item.login.urls = [url.origin];
    }
  }
  const chosen = state.filter.vault;
  let vaultId = current ? current.vault : (editable.some((v) => v.id === chosen) ? chosen : editable[0].id);
  const shownTitle = current ? displayTitle(current.item) : '';

  const error = h('div', { class: 'error hidden', role: 'alert' });
  const title = input(item.title, { placeholder: 'Title' });
  const notes = h('textarea', { class: 'input', placeholder: 'Notes' });
  notes.value = str(item.notes);
  const favorite = h('input', { type: 'checkbox' });
  favorite.checked = item.favorite === true;
  const kindFields = h('div');
  let readers = null;

  const vaultChoice = h('select', { class: 'input', onchange: () => { vaultId = vaultChoice.value; } },
    editable.map((v) => h('option', { value: v.id, selected: v.id === vaultId }, str(v.name))));
  let kindChoice = null;
  if (!current) {
    kindChoice = h('select', {
      class: 'input',
      onchange: () => {
        item = blankItem(kindChoice.value);
        drawKind();
      },
    }, TYPES.map((type) => h('option', { value: type, selected: type === item.type }, TYPE_LABELS[type])));
  }

  const save = h('button', { class: 'btn primary', type: 'button', onclick: () => saveNow() }, 'Save');
  const cancel = h('button', {
    class: 'btn', type: 'button', onclick: () => (current ? showItem(current.id) : emptyDetail()),
  }, 'Cancel');
  const remove = current
    ? h('button', { class: 'btn danger', type: 'button', onclick: () => deleteNow() }, icon('trash'), 'Delete')
    : null;

  const mine = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, current ? `Edit ${shownTitle}` : 'New item'),
    error,
    h('div', { class: 'grid2' }, kindChoice && labelled('Kind', kindChoice), labelled('Vault', vaultChoice)),
    labelled('Title', title),
    kindFields,
    labelled('Notes', notes),
    h('label', { class: 'switch' }, h('span', null, 'Favorite'), favorite),
    h('div', { class: 'toolbar' }, save, cancel, remove)));
  drawKind();
  title.focus();

  // `typed`: what the controls held, when they are drawn again for the same kind.
  function drawKind(typed = null) {
    const own = item.type === 'login' ? loginFields(typed) : item.type === 'card' ? cardFields()
      : item.type === 'identity' ? identityFields() : { nodes: [], read: () => structuredClone(item) };
    const custom = customFields(typed?.fields);
    readers = { read: own.read, fields: custom.read, typed: () => ({ ...own.typed?.(), fields: custom.rows() }) };
    kindFields.replaceChildren(...own.nodes, custom.node);
  }

  function loginFields(typed) {
    const login = { ...plain(item.login), ...typed?.login };
    const username = input(login.username, { autocomplete: 'off' });
    const password = input(login.password, { type: 'password', class: 'input mono', autocomplete: 'new-password' });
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

    const urls = h('div', { class: 'urls' });
    const urlRow = (value) => {
      const row = h('div', { class: 'field-row' },
        input(value, { placeholder: 'https://example.com', 'aria-label': 'Website' }),
        iconButton('trash', 'Remove', () => row.remove()));
      return row;
    };
    const saved = Array.isArray(login.urls) && login.urls.length ? login.urls : [''];
    urls.append(...saved.map(urlRow));

    const code = input(login.totp, { class: 'input mono', placeholder: 'otpauth://… or setup key', autocomplete: 'off' });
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
      if (mine !== generation) return;
      if (totpFromInput(text)) {
        code.value = text;
        toast('Setup code read');
      } else {
        toast('No setup QR code in that image.');
      }
    });

    const nodes = [
      labelled('Username or email', username),
      labelled('Password', h('div', null, h('div', { class: 'field-row' }, password, show, generate), h('div', { class: 'meter' }, bar))),
      labelled('Websites', h('div', null, urls,
        h('button', { class: 'btn ghost', type: 'button', onclick: () => urls.append(urlRow('')) }, icon('plus'), 'Add website'))),
      labelled('Verification code (TOTP)', h('div', { class: 'field-row' }, code, chooser,
        h('button', { class: 'btn', type: 'button', title: 'Read a setup QR code from an image', onclick: () => chooser.click() }, icon('qr'), 'QR image'))),
    ];
    const passkeys = Array.isArray(login.passkeys) ? login.passkeys : [];
    if (passkeys.length) {
      nodes.push(h('div', null, h('div', { class: 'label' }, 'Passkeys'), passkeys.map((passkey, index) => {
        const key = plain(passkey);
        return h('div', { class: 'member' },
          h('span', { class: 'text' }, `${str(key.userName) || 'Passkey'} · ${str(key.rpId)}`),
          h('button', {
            class: 'btn danger', type: 'button',
            onclick: () => {
              if (!confirm("Remove this passkey? You won't be able to sign in with it.")) return;
              const kept = readers.typed();
              item = { ...item, login: { ...plain(item.login), passkeys: passkeys.filter((_, i) => i !== index) } };
              drawKind(kept);
            },
          }, 'Remove'));
      })));
    }
    return {
      nodes,
      typed: () => ({
        login: {
          username: username.value, password: password.value, totp: code.value,
          urls: [...urls.querySelectorAll('input')].map((box) => box.value),
        },
      }),
      read(titleText) {
        const setup = code.value.trim();
        const parsed = setup ? totpFromInput(setup) : null;
        if (setup && !parsed) throw new Error(TOTP_INVALID);
        const next = withPasswordChange(item, password.value);
        next.login.username = username.value.trim();
        next.login.urls = [...urls.querySelectorAll('input')].map((box) => box.value.trim()).filter(Boolean);
        next.login.totp = !setup ? '' : setup.startsWith('otpauth') ? setup : otpauthUri({ ...parsed, issuer: titleText });
        return next;
      },
    };
  }

  function cardFields() {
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

  function identityFields() {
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

  function customFields(typed) {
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

  function nextItem() {
    const titleText = title.value.trim();
    const next = readers.read(titleText);
    next.title = titleText;
    next.favorite = favorite.checked;
    next.notes = notes.value;
    next.fields = readers.fields();
    return next;
  }

  function busy(on) {
    setDisabled(save, on);
    if (remove) setDisabled(remove, on);
  }

  async function saveNow() {
    if (save.disabled) return;
    error.classList.add('hidden');
    busy(true);
    try {
      const next = nextItem();
      let id;
      if (current && vaultId !== current.vault) {
        await rpc({ type: 'save-item', entry: { id: current.id, vault: current.vault, revision: current.revision, item: next } });
        await refresh();
        // The save went through: the entry now stands at the vault's newer revision.
        const saved = state.entries.find((e) => e.id === current.id);
        if (saved) current = { ...current, revision: saved.revision };
        ({ id } = await rpc({ type: 'move-item', id: current.id, vault: vaultId }));
      } else {
        const sent = current ? { id: current.id, vault: vaultId, revision: current.revision, item: next } : { vault: vaultId, item: next };
        ({ id } = await rpc({ type: 'save-item', entry: sent }));
      }
      await refresh();
      if (mine !== generation) return;
      toast('Saved');
      showItem(id);
    } catch (failure) {
      if (mine !== generation) return;
      const revision = failure.details?.revision;
      if (failure.code === 'conflict' && current && Number.isInteger(revision)) current = { ...current, revision };
      error.textContent = failure.message;
      error.classList.remove('hidden');
      if (failure.code === 'conflict') refresh().catch(() => {});
    } finally {
      if (mine === generation) busy(false);
    }
  }

  async function deleteNow() {
    if (remove.disabled) return;
    if (!confirm(`Delete ${shownTitle}? Everyone with access to ${vaultName(current.vault)} loses it too.`)) return;
    busy(true);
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
      if (mine === generation) busy(false);
    }
  }
}

// ---- shared-vault pages ------------------------------------------------------------------

const editableVaults = () => state.vaults.filter((v) => v.open && v.canEdit);
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const panel = (...children) => h('div', { class: 'panel' }, ...children);
const toolbar = (...children) => h('div', { class: 'toolbar' }, ...children);
const switchRow = (text, hint, control) => h('div', { class: 'switch' },
  h('div', null, h('div', null, text), hint ? h('div', { class: 'faint' }, hint) : null), control);

// Claims the detail pane for a screen that asks before it draws: an earlier screen's late
// replies then draw nothing, and so does this one's once something else is chosen.
function claim() {
  stopTimer();
  generation += 1;
  return generation;
}

function hiddenError(role) {
  const box = h('div', { class: 'error hidden', role });
  box.show = (error) => {
    box.textContent = error?.message ?? String(error);
    box.classList.remove('hidden');
  };
  box.hide = () => box.classList.add('hidden');
  return box;
}

/** Draws the page that creates a shared vault. */
export function newVault() {
  state.filter = { kind: 'new-vault' };
  state.selected = null;
  drawSide();
  listView = null;
  listPane.replaceChildren();
  const name = input('', { placeholder: 'Engineering, Finance, Marketing…' });
  const description = input('', { placeholder: "What it's for (optional)" });
  const error = hiddenError(null);
  const organization = str(state.status?.organization?.name) || 'your organization';
  const create = h('button', { class: 'btn primary', type: 'button', onclick: () => createNow() }, 'Create vault');
  const mine = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, 'New shared vault'),
    h('p', { class: 'muted' }, `Share logins with teammates in ${organization}. Each person you add gets their own copy of the vault's key, wrapped to them; the server can't open it.`),
    error,
    labelled('Name', name),
    labelled('Description', description),
    toolbar(create)));
  name.focus();

  async function createNow() {
    const text = name.value.trim();
    if (!text) {
      name.focus();
      return;
    }
    if (create.disabled) return;
    error.hide();
    setDisabled(create, true);
    try {
      const { id } = await rpc({ type: 'create-vault', name: text, description: description.value.trim() });
      await refresh();
      if (mine === generation) select({ vault: id });
    } catch (failure) {
      if (mine === generation) error.show(failure);
    } finally {
      if (mine === generation) setDisabled(create, false);
    }
  }
}

/** Draws one shared vault's page from its vault view. */
export function vaultPage(vault) {
  const meId = state.me?.id;
  const owner = vault.role === 'owner';
  const manage = vault.canManage === true;
  const open = vault.open === true;
  const members = Array.isArray(vault.members) ? vault.members : [];
  const error = hiddenError('alert');
  let mine = 0;

  const again = () => {
    const fresh = state.vaults.find((v) => v.id === vault.id);
    if (fresh) vaultPage(fresh);
    else select({ kind: 'all' });
  };
  // One accepted change: its message, `refresh`, then what follows; a refusal (or a failed
  // refresh) goes into the error box.
  async function change(button, message, after) {
    if (button?.disabled) return;
    error.hide();
    if (button) setDisabled(button, true);
    try {
      await rpc(message);
      await refresh();
      if (mine === generation) after();
    } catch (failure) {
      if (mine === generation) error.show(failure);
    } finally {
      if (button && mine === generation) setDisabled(button, false);
    }
  }
  const confirmed = (text) => confirm(text);

  const memberRow = (member) => {
    const user = plain(member.user);
    const name = str(user.name) || str(user.email);
    const email = str(user.email);
    const isMe = user.id !== undefined && user.id === meId;
    const memberOwner = member.role === 'owner';
    const roles = Object.keys(ROLE_LABELS).filter((r) => r !== 'owner' || owner || memberOwner);
    const role = h('select', {
      class: 'input', 'aria-label': `Role of ${name}`,
      disabled: !manage || isMe || (!owner && memberOwner),
    }, roles.map((r) => h('option', { value: r, selected: r === member.role }, ROLE_LABELS[r])));
    // The role the member holds now: a refused change puts the drop-down back to it.
    let held = member.role;
    role.addEventListener('change', async () => {
      error.hide();
      const wanted = role.value;
      try {
        await rpc({ type: 'set-role', id: vault.id, userId: user.id, role: wanted });
        held = wanted;
        await refresh();
        if (mine === generation) toast('Role changed');
      } catch (failure) {
        if (mine !== generation) return;
        error.show(failure);
        role.value = held;
        refresh().catch(() => {});
      }
    });
    let reshare = null;
    if (member.needs_reshare) {
      reshare = manage && open
        ? h('button', {
          class: 'btn', type: 'button', title: 'They changed their Elvane password', 'aria-label': `Share again with ${name}`,
          onclick: (event) => {
            if (!confirmed(`${email} reset their Elvane password. Share this vault with their new key?`)) return;
            change(event.currentTarget, { type: 'reshare', id: vault.id, member }, () => { toast('Shared again'); again(); });
          },
        }, 'Share again')
        : h('span', { class: 'pill warn' }, 'Needs re-share');
    }
    const removable = !isMe && (owner || (vault.role === 'manager' && !memberOwner));
    const remove = removable
      ? h('button', {
        class: 'icon-btn', type: 'button', title: 'Remove', 'aria-label': `Remove ${name}`,
        onclick: (event) => {
          if (!confirmed(`Remove ${email} from ${str(vault.name)}? Tessary then moves the vault to a new key.`)) return;
          change(event.currentTarget, { type: 'remove-member', id: vault.id, userId: user.id }, () => { toast('Removed'); again(); });
        },
      }, icon('trash'))
      : null;
    return h('div', { class: 'member' },
      h('span', { class: 'avatar soft' }, initial(name)),
      h('div', { class: 'text' }, h('div', null, isMe ? `${name} (you)` : name), h('div', { class: 'muted' }, email)),
      reshare, role, remove);
  };

  const parts = [
    h('div', { class: 'detail-top' },
      h('span', { class: 'avatar' }, icon('users')),
      h('h1', null, str(vault.name)),
      h('span', { class: 'pill' }, ROLE_LABELS[vault.role] ?? str(vault.role))),
    open ? null : h('div', { class: 'notice warn' }, "You changed your Elvane password and this vault's key was sealed to the old one. A manager or owner of the vault needs to share it with you again."),
    error,
    h('h2', null, 'People'),
    panel(members.map(memberRow)),
  ];

  let search = null;
  if (manage && open) {
    const box = input('', { type: 'search', placeholder: 'Search teammates by name or email', 'aria-label': 'Search teammates by name or email' });
    const newRole = h('select', { class: 'input', 'aria-label': 'Role for new people' },
      ['editor', 'viewer', 'manager', ...(owner ? ['owner'] : [])].map((r) => h('option', { value: r }, ROLE_LABELS[r])));
    newRole.style.flex = 'none';
    newRole.style.width = 'auto';
    const results = h('div', { class: 'results' });
    let wait = 0;
    let latest = 0;
    search = async (q) => {
      const asked = ++latest;
      try {
        const { people } = await rpc({ type: 'candidates', id: vault.id, q });
        // Only the answer to the latest search replaces the results.
        if (mine !== generation || asked !== latest) return;
        const list = Array.isArray(people) ? people : [];
        results.replaceChildren(...(list.length ? list.map((person) => {
          const user = plain(person?.user);
          const name = str(user.name) || str(user.email);
          return h('div', { class: 'member' },
            h('span', { class: 'avatar soft' }, initial(name)),
            h('div', { class: 'text' }, h('div', null, name), h('div', { class: 'muted' }, str(user.email))),
            h('button', {
              class: 'btn', type: 'button', 'aria-label': `Add ${name}`,
              onclick: (event) => change(event.currentTarget, { type: 'add-member', id: vault.id, person, role: newRole.value },
                () => { toast(`${name} added`); again(); }),
            }, 'Add'));
        }) : [h('p', { class: 'faint' }, "No one else yet. Teammates appear here once they've opened Tessary with your organization's Elvane account.")]));
      } catch (failure) {
        if (mine === generation && asked === latest) error.show(failure);
      }
    };
    box.addEventListener('input', () => {
      clearTimeout(wait);
      wait = setTimeout(() => { if (mine === generation) search(box.value); }, 200);
    });
    parts.push(h('h2', { class: 'spaced' }, 'Add people'), h('div', { class: 'field-row' }, box, newRole), results);

    const name = input(vault.name, {});
    const description = input(vault.description, { placeholder: "What it's for" });
    parts.push(
      h('h2', { class: 'spaced' }, 'Name'),
      labelled('Name', name),
      labelled('Description', description),
      toolbar(
        h('button', {
          class: 'btn', type: 'button',
          onclick: (event) => change(event.currentTarget, {
            type: 'rename-vault', id: vault.id, name: name.value.trim() || str(vault.name), description: description.value.trim(),
          }, () => toast('Saved')),
        }, 'Save name'),
        h('button', {
          class: 'btn', type: 'button', title: 'Re-seal everything under a fresh key',
          onclick: (event) => {
            if (!confirmed("Move this vault to a new key now? Everyone keeps access; anyone who copied the old key loses it.")) return;
            change(event.currentTarget, { type: 'rotate-vault', id: vault.id }, () => toast('Vault moved to a new key'));
          },
        }, 'Change key')));
  }
  parts.push(toolbar(owner
    ? h('button', {
      class: 'btn danger', type: 'button',
      onclick: (event) => {
        if (!confirmed(`Delete ${str(vault.name)} and everything in it, for everyone? This can't be undone.`)) return;
        change(event.currentTarget, { type: 'delete-vault', id: vault.id }, () => select({ kind: 'all' }));
      },
    }, icon('trash'), 'Delete vault')
    : h('button', {
      class: 'btn danger', type: 'button',
      onclick: (event) => {
        if (!confirmed(`Leave ${str(vault.name)}?`)) return;
        change(event.currentTarget, { type: 'leave-vault', id: vault.id }, () => select({ kind: 'all' }));
      },
    }, 'Leave vault')));
  mine = fillDetail(h('div', { class: 'wrap' }, parts));
  search?.('');
}

// ---- settings and devices ----------------------------------------------------------------

const AUTO_LOCK = [
  [1, 'After 1 minute'], [5, 'After 5 minutes'], [15, 'After 15 minutes'], [30, 'After 30 minutes'],
  [60, 'After 1 hour'], [240, 'After 4 hours'], [0, 'Only when you quit Tessary'],
];
const ICON_EXAMPLE = 'wikipedia.org';

const infoRow = (label, value) => h('div', { class: 'detail-field' },
  h('div', { class: 'label' }, label), h('div', { class: 'value' }, h('span', { class: 'grow' }, value)));

/** Asks for the settings and the version, then draws Settings. */
export async function settingsPage() {
  const claimed = claim();
  let settings;
  try {
    settings = await rpc({ type: 'settings' });
  } catch (error) {
    if (claimed === generation) fillDetail(errorBox(error));
    return;
  }
  let version = '';
  try {
    version = str((await rpc({ type: 'app-version' })).version);
  } catch {
    // No version: the row names the product alone.
  }
  if (claimed !== generation) return;
  const status = state.status ?? {};
  let stored = { ...settings };
  let mine = 0;

  // One key per request; a refusal puts the control back to what is stored.
  async function saveSetting(key, value, control, after) {
    try {
      await rpc({ type: 'update-settings', changes: { [key]: value } });
      stored = { ...stored, [key]: value };
      if (mine !== generation) return;
      toast('Saved');
      after?.();
    } catch (error) {
      if (mine !== generation) return;
      toast(error.message);
      if (control.type === 'checkbox') control.checked = stored[key] === true;
      else control.value = String(stored[key]);
    }
  }

  const lock = h('select', { class: 'input', 'aria-label': 'Lock Tessary' },
    AUTO_LOCK.map(([minutes, label]) => h('option', { value: minutes, selected: minutes === settings.autoLockMinutes }, label)));
  lock.style.width = 'auto';
  lock.addEventListener('change', () => saveSetting('autoLockMinutes', Number(lock.value), lock));

  const hello = computerUnlock(status);
  let helloRow = null;
  if (hello) {
    const toggle = h('input', { type: 'checkbox', 'aria-label': `Unlock with ${hello.name}` });
    toggle.checked = hello.on;
    toggle.addEventListener('change', async () => {
      const on = toggle.checked;
      setDisabled(toggle, true);
      try {
        await (on ? hello.turnOn() : hello.turnOff());
        if (mine === generation) toast(on ? `${hello.name} unlocks Tessary` : `${hello.name} turned off`);
      } catch (error) {
        if (mine === generation && error.code !== hello.canceled && error.message) toast(error.message);
      }
      try {
        state.status = await rpc({ type: 'status' });
      } catch {
        // The status it had stays.
      }
      if (mine !== generation) return;
      toggle.checked = Boolean(computerUnlock(state.status)?.on);
      setDisabled(toggle, false);
    });
    helloRow = switchRow(`Unlock with ${hello.name}`, hello.hint, toggle);
  }

  const icons = h('input', { type: 'checkbox', 'aria-label': "Show websites' icons beside logins" });
  icons.checked = settings.siteIcons === true;
  icons.addEventListener('change', () => {
    const on = icons.checked;
    saveSetting('siteIcons', on, icons, () => {
      if (on) loadSiteIcons(state.entries.map((entry) => entry.item));
      else clearSiteIcons();
    });
  });

  const check = h('button', { class: 'btn', type: 'button' }, 'Check for Updates');
  check.addEventListener('click', async () => {
    if (check.disabled) return;
    setDisabled(check, true);
    check.textContent = 'Checking…';
    try {
      await rpc({ type: 'check-for-updates' });
    } catch (error) {
      if (mine === generation) toast(error.message);
    } finally {
      check.textContent = 'Check for Updates';
      setDisabled(check, false);
    }
  });

  const signOut = async () => {
    if (!confirm('Sign out of Tessary on this computer? Your vault stays safe on the server.')) return;
    try {
      await rpc({ type: 'sign-out' });
      await load();
    } catch (error) {
      toast(error.message);
    }
  };

  const organization = status.organization;
  mine = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, 'Settings'),
    h('h2', { class: 'spaced' }, 'Locking'),
    panel(
      switchRow('Lock Tessary', "When you haven't used it for this long. It always locks when you quit Tessary.", lock),
      helloRow),
    h('p', { class: 'faint' }, 'Tessary fills logins in Chrome and Elvane Browser through the Tessary extension, which you sign in to separately.'),
    h('h2', { class: 'spaced' }, 'Website icons'),
    panel(switchRow("Show websites' icons beside logins",
      `Tessary sends each login's site, like ${ICON_EXAMPLE} but never the full address, to its server, which fetches the icon once and keeps it for everyone. Turned off, nothing is sent and logins show their first letter.`,
      icons)),
    h('h2', { class: 'spaced' }, 'Updates'),
    panel(switchRow(version ? `Tessary ${version}` : 'Tessary',
      'Tessary checks for updates on its own every few hours. Check now to get a new version straight away.', check)),
    h('h2', { class: 'spaced' }, 'Account'),
    panel(
      infoRow('Signed in as', str(status.email)),
      organization ? infoRow('Organization', str(organization.name)) : null,
      infoRow('Server', str(status.server))),
    toolbar(h('button', { class: 'btn danger', type: 'button', onclick: signOut }, 'Sign out of this computer'))));
}

function lastUsed(time) {
  const at = time ? new Date(time) : null;
  return at && !Number.isNaN(at.getTime()) ? `Last used ${at.toLocaleString()}` : 'Not used yet';
}

/** Asks for the account's devices and draws them. */
export async function devicesPage() {
  const claimed = claim();
  let reply;
  try {
    reply = await rpc({ type: 'devices' });
  } catch (error) {
    if (claimed === generation) fillDetail(errorBox(error));
    return;
  }
  if (claimed !== generation) return;
  const devices = Array.isArray(reply.devices) ? reply.devices : [];
  let mine = 0;
  const row = (device) => {
    const d = plain(device);
    const name = str(d.name);
    const signOut = d.current ? null : h('button', {
      class: 'btn danger', type: 'button', 'aria-label': `Sign out ${name}`,
      onclick: async (event) => {
        if (!confirm(`Sign ${name} out of Tessary?`)) return;
        const button = event.currentTarget;
        setDisabled(button, true);
        try {
          await rpc({ type: 'sign-out-device', keyId: d.key_id });
          if (mine === generation) devicesPage();
        } catch (error) {
          if (mine !== generation) return;
          toast(error.message);
          setDisabled(button, false);
        }
      },
    }, 'Sign out');
    return h('div', { class: 'member' },
      h('span', { class: 'avatar soft' }, icon('devices')),
      h('div', { class: 'text' }, h('div', null, d.current ? `${name} (this one)` : name), h('div', { class: 'muted' }, lastUsed(d.last_seen_at))),
      signOut);
  };
  mine = fillDetail(h('div', { class: 'wrap' },
    h('h1', null, 'Signed-in devices'),
    h('p', { class: 'muted' }, 'Signing a device out stops it syncing at once. What it already has stays encrypted on it, so change your Elvane password if one was lost.'),
    panel(devices.map(row))));
}

// ---- import ------------------------------------------------------------------------------

export const IMPORT_SOURCES = 'Chrome, Edge, Brave, Safari, Apple Passwords, Firefox, Bitwarden (CSV or unencrypted JSON), 1Password (CSV), LastPass, Dashlane, Proton Pass, NordPass, KeePass, or any CSV file with a header row';

const importHeading = () => h('h1', null, 'Import passwords');
const itemCount = (n) => (n === 1 ? '1 item' : `${n} items`);

/** Draws the first step of Import, or the notice that there is no vault to import into. */
export function importPage() {
  if (editableVaults().length === 0) {
    fillDetail(h('div', { class: 'wrap' }, importHeading(), h('p', { class: 'muted' }, "There's no vault you can add to.")));
    return;
  }
  choose();
}

function choose(error) {
  const file = h('input', { type: 'file', class: 'input', accept: '.csv,.json,.txt,text/csv,application/json', 'aria-label': 'Exported file' });
  const mine = fillDetail(h('div', { class: 'wrap' },
    importHeading(),
    h('p', { class: 'muted' }, 'Export your passwords from the browser or password manager you used before, then choose the file here. Tessary reads it on this device and encrypts each item before it leaves.'),
    panel(labelled('Exported file', file), h('p', { class: 'faint' }, `From ${IMPORT_SOURCES}.`)),
    errorBox(error),
    tidyFields()));
  file.addEventListener('change', async () => {
    const chosen = file.files?.[0];
    if (!chosen) return;
    let result;
    try {
      result = parseImport(await chosen.text(), chosen.name);
    } catch (failure) {
      if (mine === generation) choose(failure);
      return;
    }
    if (mine === generation) review(result);
  });
}

function review(result, error) {
  const items = Array.isArray(result.items) ? result.items : [];
  const vaults = editableVaults();
  const preferred = (vaults.find((v) => v.kind === 'personal') ?? vaults[0]).id;
  const vault = h('select', { class: 'input', 'aria-label': 'Vault' },
    vaults.map((v) => h('option', { value: v.id, selected: v.id === preferred }, str(v.name))));
  vault.style.width = 'auto';
  const skipped = Number(result.skipped) || 0;
  const go = h('button', { class: 'btn primary', type: 'button', disabled: items.length === 0 }, `Import ${itemCount(items.length)}`);
  const mine = fillDetail(h('div', { class: 'wrap' },
    importHeading(),
    panel(
      h('p', null, `Found ${describeItems(items)} from ${str(result.source)}.`),
      skipped > 0 ? h('p', { class: 'faint' }, `${skipped === 1 ? '1 row' : `${skipped} rows`} had nothing Tessary can keep, and will be left out.`) : null,
      switchRow('Add them to', "Items already in that vault aren't added twice.", vault)),
    errorBox(error),
    toolbar(go, h('button', { class: 'btn ghost', type: 'button', onclick: () => choose() }, 'Choose another file'))));
  go.addEventListener('click', async () => {
    if (go.disabled) return;
    setDisabled(go, true);
    go.textContent = 'Importing…';
    const target = state.vaults.find((v) => v.id === vault.value) ?? null;
    try {
      const reply = await rpc({ type: 'import-items', vault: vault.value, items });
      await refresh();
      if (mine === generation) done(reply, target);
    } catch (failure) {
      if (mine === generation) review(result, failure);
    }
  });
}

function done(reply, vault) {
  const imported = Number(reply.imported) || 0;
  const duplicates = Number(reply.duplicates) || 0;
  fillDetail(h('div', { class: 'wrap' },
    importHeading(),
    panel(
      h('p', null, `Imported ${itemCount(imported)} into ${vault ? str(vault.name) : 'your vault'}.`),
      duplicates > 0 ? h('p', { class: 'faint' }, `${duplicates === 1 ? '1 was' : `${duplicates} were`} already there.`) : null),
    h('p', { class: 'muted' }, "Delete the exported file now: it isn't encrypted, and anyone who opens it can read your passwords."),
    toolbar(
      h('button', { class: 'btn primary', type: 'button', onclick: () => select(vault ? { vault: vault.id } : { kind: 'all' }) }, 'Show them'),
      h('button', { class: 'btn ghost', type: 'button', onclick: () => choose() }, 'Import another file')),
    tidyFields(vault?.id)));
}

/** The Advanced section: moves a custom field of imported logins into the detail it is. */
function tidyFields(preferred) {
  const vaults = editableVaults();
  if (vaults.length === 0) return null;
  const all = vaults.length > 1;
  const chosen = {
    vault: preferred && vaults.some((v) => v.id === preferred) ? preferred : all ? '' : vaults[0].id,
    field: null, target: 'username', remove: true, outcome: null, failure: null,
  };
  const body = h('div');
  const block = h('details', { class: 'advanced' }, h('summary', null, 'Advanced'), body);
  let items = null;
  const vaultIds = () => (chosen.vault === '' ? vaults.map((v) => v.id) : [chosen.vault]);
  const considered = () => {
    if (!items || items.entries !== state.entries || items.vault !== chosen.vault) {
      const ids = new Set(vaultIds());
      items = { entries: state.entries, vault: chosen.vault, list: state.entries.filter((e) => ids.has(e.vault)).map((e) => e.item) };
    }
    return items.list;
  };
  draw();
  return block;

  function draw() {
    const names = loginFieldNames(considered());
    const before = chosen.field;
    if (!names.some((n) => n.name === chosen.field)) chosen.field = names[0]?.name ?? null;
    if (chosen.field !== null && chosen.field !== before) chosen.target = guessTarget(chosen.field);

    const vaultChoice = h('select', { class: 'input', 'aria-label': 'Vault' },
      all ? h('option', { value: '', selected: chosen.vault === '' }, 'All your vaults') : null,
      vaults.map((v) => h('option', { value: v.id, selected: v.id === chosen.vault }, str(v.name))));
    vaultChoice.addEventListener('change', () => {
      chosen.vault = vaultChoice.value;
      chosen.outcome = null;
      chosen.failure = null;
      draw();
    });
    const rows = [labelled('In', vaultChoice)];
    const preview = h('div');
    const run = h('button', { class: 'btn primary', type: 'button' }, 'Nothing to update');
    if (names.length) {
      const field = h('select', { class: 'input', 'aria-label': 'Field' },
        names.map((n) => h('option', { value: n.name, selected: n.name === chosen.field }, `${n.name} (${n.count})`)));
      const target = h('select', { class: 'input', 'aria-label': 'What it is' },
        FIELD_TARGETS.map((t) => h('option', { value: t.target, selected: t.target === chosen.target }, t.label)));
      const remove = h('input', { type: 'checkbox', 'aria-label': "Remove the field once it's moved" });
      remove.checked = chosen.remove;
      field.addEventListener('change', () => {
        chosen.field = field.value;
        chosen.target = guessTarget(field.value);
        target.value = chosen.target;
        showPreview();
      });
      target.addEventListener('change', () => { chosen.target = target.value; showPreview(); });
      remove.addEventListener('change', () => { chosen.remove = remove.checked; showPreview(); });
      rows.push(labelled('The field', field), labelled("Is the login's", target),
        switchRow("Remove the field once it's moved", 'And where the login already has the same. A field with something different is kept.', remove));
    } else {
      rows.push(h('p', { class: 'faint' }, 'No logins here have extra fields.'));
    }
    run.addEventListener('click', () => runNow(run));

    let notice = null;
    if (chosen.outcome) {
      const updated = Number(chosen.outcome.updated) || 0;
      const elsewhere = Number(chosen.outcome.changedElsewhere) || 0;
      const one = elsewhere === 1;
      notice = h('div', { class: 'notice', role: 'status' }, `Updated ${plural(updated, 'login', 'logins')}.`
        + (elsewhere ? ` ${plural(elsewhere, 'was', 'were')} changed on another device meanwhile and left as ${one ? 'it is' : 'they are'}; run this again to include ${one ? 'it' : 'them'}.` : ''));
    }
    body.replaceChildren(
      h('h2', null, 'Tidy up imported fields'),
      h('p', { class: 'muted' }, "Some apps export the username as a separate field, like Email, so it comes in as an extra field and the login has no username. Choose the field and what it really is, and Tessary fills it in on every login that's missing it, on this device."),
      panel(rows),
      notice,
      errorBox(chosen.failure),
      names.length ? preview : null,
      names.length ? toolbar(run) : null);
    if (names.length) showPreview();

    function showPreview() {
      const plan = reconcileFields(considered(), { field: chosen.field, target: chosen.target, remove: chosen.remove });
      const what = (FIELD_TARGETS.find((t) => t.target === chosen.target)?.label ?? '').toLowerCase();
      const name = chosen.field;
      const either = chosen.target === 'website' || chosen.target === 'totp';
      const lines = [];
      if (plan.filled) lines.push(h('p', null, `${plural(plan.filled, 'login', 'logins')} without a ${what} will take it from ${name}.`));
      if (plan.same) {
        lines.push(h('p', { class: 'muted' }, `${plural(plan.same, 'login already has', 'logins already have')} the same ${what}`
          + (chosen.remove ? `, so ${plan.same === 1 ? 'its' : 'their'} ${name} field goes` : '') + '.'));
      }
      if (plan.left === 1) {
        lines.push(h('p', { class: 'muted' }, `1 login is left as it is: it has a different ${what}${either ? `, or its ${name} field doesn't hold one` : ''}.`));
      } else if (plan.left > 1) {
        lines.push(h('p', { class: 'muted' }, `${plan.left} logins are left as they are: they have a different ${what}${either ? `, or their ${name} field doesn't hold one` : ''}.`));
      }
      preview.replaceChildren(...lines);
      const changes = plan.changes.length;
      run.textContent = changes ? `Update ${plural(changes, 'login', 'logins')}` : 'Nothing to update';
      run.disabled = changes === 0;
    }
  }

  async function runNow(run) {
    if (run.disabled) return;
    const mine = generation;
    setDisabled(run, true);
    run.textContent = 'Updating…';
    chosen.outcome = null;
    chosen.failure = null;
    try {
      chosen.outcome = await rpc({
        type: 'reconcile-fields', vaults: vaultIds(), options: { field: chosen.field, target: chosen.target, remove: chosen.remove },
      });
    } catch (failure) {
      chosen.failure = failure;
    }
    await refresh().catch(() => {});
    if (mine === generation) draw();
  }
}

// ---- start -------------------------------------------------------------------------------

globalThis.chrome.storage.onChanged.addListener((changes, area) => {
  if (area !== 'session' || !changes || !Object.hasOwn(changes, 'keys')) return;
  const { oldValue, newValue } = changes.keys ?? {};
  if (oldValue != null && newValue != null) return;
  reload().catch(() => {});
});

reload().catch(showStartFailure);
