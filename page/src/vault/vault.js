// The vault page: its state, the lock screens, the side bar, the list, the item view and the
// item editor. Everything it shows comes from page messages; replies belong to the vault
// service and are only read here (an item is copied before it is edited).

import { copyText, countdownRing, h, icon, readQr, rpc, toast } from '../ui/dom.js';
import { itemAvatar, loadSiteIcons } from '../ui/site-icons.js';
import '../ui/device-unlock.js';
import {
  TYPES, blankItem, cardBrand, displayTitle, hasTotp, search, sortEntries, subtitle, withPasswordChange,
} from '../lib/items.js';
import { otpauthUri, totpFromInput } from '../lib/totp.js';
import { estimateBits, generatePassword } from '../lib/generator.js';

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

// Shared-vault pages, Settings, Devices and Import come with their own screens.
function newVault() {
  select({ kind: 'new-vault' });
}
function vaultPage() {
  emptyDetail();
}
function settingsPage() {
  emptyDetail();
}
function devicesPage() {
  emptyDetail();
}
function importPage() {
  emptyDetail();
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

// ---- start -------------------------------------------------------------------------------

globalThis.chrome.storage.onChanged.addListener((changes, area) => {
  if (area !== 'session' || !changes || !Object.hasOwn(changes, 'keys')) return;
  const { oldValue, newValue } = changes.keys ?? {};
  if (oldValue != null && newValue != null) return;
  reload().catch(() => {});
});

reload().catch(showStartFailure);
