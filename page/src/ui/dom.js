// Element helpers every screen of the vault page uses. Nothing here parses markup: elements
// are made node by node and every text goes in as a text node, so nothing read from a vault
// can ever become an element.

const SVG = 'http://www.w3.org/2000/svg';

/**
 * A new element: `h(tag, attributes, ...children)`.
 * Attributes: null, missing and false are skipped; "class" sets the class name; "on…" adds
 * an event listener and must be a function; "dataset" copies its entries; true gives an
 * empty attribute; anything else is set as text. Children are flattened one level; null,
 * missing and false are skipped; nodes go in as they are, anything else as text.
 */
export function h(tag, attributes, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') {
      element.className = value;
    } else if (key.startsWith('on')) {
      // A text here would be a handler written as markup; it never becomes code.
      if (typeof value !== 'function') throw new TypeError(`The ${key} handler must be a function.`);
      element.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      for (const [name, data] of Object.entries(value)) element.dataset[name] = String(data);
    } else {
      element.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(element, children);
  return element;
}

// Appends each child that is present (null, undefined and false are skipped; the DOM's own
// append would write them out as text), texts as text nodes.
export function append(parent, children) {
  for (const child of children.flat(1)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

function svgNode(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

// Line drawings in a 24 × 24 box, stroked in the text colour. Each is a list of shapes.
export const ICONS = Object.freeze({
  copy: [['rect', { x: 8.5, y: 8.5, width: 12, height: 12, rx: 2 }], ['path', { d: 'M15.5 5.5V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v8.5a2 2 0 0 0 2 2h.5' }]],
  eye: [['path', { d: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z' }], ['circle', { cx: 12, cy: 12, r: 3 }]],
  eyeOff: [['path', { d: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z' }], ['circle', { cx: 12, cy: 12, r: 3 }], ['path', { d: 'M3 3l18 18' }]],
  lock: [['rect', { x: 4.5, y: 10.5, width: 15, height: 10, rx: 2 }], ['path', { d: 'M8 10.5V7a4 4 0 0 1 8 0v3.5' }]],
  plus: [['path', { d: 'M12 5v14M5 12h14' }]],
  import: [['path', { d: 'M12 3v11M7.5 9.5 12 14l4.5-4.5' }], ['path', { d: 'M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4' }]],
  key: [['circle', { cx: 8, cy: 15, r: 4 }], ['path', { d: 'M10.8 12.2 20 3M16 7l3 3M13.5 9.5l2 2' }]],
  dice: [['rect', { x: 3.5, y: 3.5, width: 17, height: 17, rx: 3 }], ['circle', { cx: 8.5, cy: 8.5, r: 0.6 }], ['circle', { cx: 15.5, cy: 8.5, r: 0.6 }], ['circle', { cx: 8.5, cy: 15.5, r: 0.6 }], ['circle', { cx: 15.5, cy: 15.5, r: 0.6 }]],
  qr: [['rect', { x: 3.5, y: 3.5, width: 6, height: 6, rx: 1 }], ['rect', { x: 14.5, y: 3.5, width: 6, height: 6, rx: 1 }], ['rect', { x: 3.5, y: 14.5, width: 6, height: 6, rx: 1 }], ['path', { d: 'M14.5 14.5h2v2M20.5 14.5v0M14.5 20.5h6v-3M18 17.5h-1.5' }]],
  trash: [['path', { d: 'M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4.5A1.5 1.5 0 0 1 10.5 3h3A1.5 1.5 0 0 1 15 4.5V7' }]],
  star: [['path', { d: 'm12 3 2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3l-5.6 2.9 1.1-6.2L3 9.6l6.2-.9z' }]],
  users: [['circle', { cx: 9, cy: 8, r: 3.5 }], ['path', { d: 'M2.5 20a6.5 6.5 0 0 1 13 0' }], ['path', { d: 'M16 4.6a3.5 3.5 0 0 1 0 6.8M18 14.2a6.5 6.5 0 0 1 3.5 5.8' }]],
  gear: [['circle', { cx: 12, cy: 12, r: 3 }], ['path', { d: 'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z' }]],
  card: [['rect', { x: 2.5, y: 5, width: 19, height: 14, rx: 2 }], ['path', { d: 'M2.5 10h19M6 15h4' }]],
  person: [['circle', { cx: 12, cy: 8, r: 4 }], ['path', { d: 'M4.5 21a7.5 7.5 0 0 1 15 0' }]],
  note: [['path', { d: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z' }], ['path', { d: 'M14 3v6h6M8 13h8M8 17h5' }]],
  globe: [['circle', { cx: 12, cy: 12, r: 9 }], ['path', { d: 'M3 12h18M12 3a13.8 13.8 0 0 1 0 18M12 3a13.8 13.8 0 0 0 0 18' }]],
  devices: [['rect', { x: 2.5, y: 4, width: 14, height: 10, rx: 1.5 }], ['path', { d: 'M6 18h6M9.5 14v4' }], ['rect', { x: 16.5, y: 9, width: 5, height: 11, rx: 1.2 }]],
});

/** An inline icon: a span holding the drawing named `name`, or an empty picture. */
export function icon(name) {
  const picture = svgNode('svg', {
    viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8,
    'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false',
  });
  // Only the table's own entries: a name such as "constructor" draws nothing.
  const shapes = Object.hasOwn(ICONS, name) ? ICONS[name] : [];
  for (const [tag, attributes] of shapes) picture.append(svgNode(tag, attributes));
  const span = document.createElement('span');
  span.className = 'icon';
  span.append(picture);
  return span;
}

/** Sends a page message; resolves with the reply, rejects with the refusal's code and text. */
export function rpc(message) {
  return new Promise((resolve, reject) => {
    globalThis.chrome.runtime.sendMessage(message, (reply) => {
      if (reply && reply.error) {
        const error = new Error(reply.message || "That didn't work.");
        error.code = reply.error;
        if (reply.details !== undefined) error.details = reply.details;
        reject(error);
      } else {
        resolve(reply ?? {});
      }
    });
  });
}

const TOAST_MS = 1800;
let shown = null;

/** A passing message at the bottom of the page; a new one replaces the old at once. */
export function toast(text) {
  if (shown) {
    shown.element.remove();
    clearTimeout(shown.timer);
  }
  const element = h('div', { class: 'toast', role: 'status' }, text);
  document.body.append(element);
  const current = {
    element,
    timer: setTimeout(() => {
      element.remove();
      if (shown === current) shown = null;
    }, TOAST_MS),
  };
  shown = current;
}

// ---- questions ---------------------------------------------------------------------------
// The page asks in boxes of its own, drawn in the page. The web view's alert and OK/Cancel
// boxes would block the page's only thread, and with it every lock: an answer given after a
// lock would still be carried out with the vault's keys.

/** The answer functions of the boxes open now. */
const asked = new Set();
let boxes = 0;

/**
 * Asks `text` in a modal box with "Cancel" then "OK" (with `cancel` false, "OK" alone);
 * resolves true for OK and false for Cancel, Escape, or a box closed by `closeBoxes`.
 * The focus starts on the first button, goes round the buttons only, and goes back to
 * where it was once the box is answered.
 */
export function ask(text, { cancel = true } = {}) {
  return new Promise((resolve) => {
    const id = `box-text-${++boxes}`;
    const before = document.activeElement;
    const no = cancel ? h('button', { class: 'btn', type: 'button' }, 'Cancel') : null;
    const yes = h('button', { class: 'btn primary', type: 'button' }, 'OK');
    const buttons = [no, yes].filter(Boolean);
    const box = h('dialog', { class: 'box', role: 'alertdialog', 'aria-label': 'Tessary', 'aria-describedby': id },
      h('p', { id }, text),
      h('div', { class: 'box-buttons' }, buttons));
    const answer = (value) => {
      if (!asked.delete(answer)) return;
      box.close();
      box.remove();
      if (before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
      resolve(value);
    };
    asked.add(answer);
    no?.addEventListener('click', () => answer(false));
    yes.addEventListener('click', () => answer(true));
    box.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        answer(false);
      } else if (event.key === 'Tab') {
        event.preventDefault();
        const at = buttons.indexOf(document.activeElement);
        buttons[(at + (event.shiftKey ? buttons.length - 1 : 1) + buttons.length) % buttons.length].focus();
      }
    });
    // The web view's own close request (Escape where the key never reached the box).
    box.addEventListener('cancel', (event) => {
      event.preventDefault();
      answer(false);
    });
    document.body.append(box);
    box.showModal();
    buttons[0].focus();
  });
}

/** Tells `text` in the box with "OK" alone; resolves once it is closed. */
export async function tell(text) {
  await ask(text, { cancel: false });
}

/** Closes every open box as Cancel: nothing asked before a lock is carried out after it. */
export function closeBoxes() {
  for (const answer of [...asked]) answer(false);
}

/**
 * Copies a text. The page's own write is never cleared; when it fails, the host copies it
 * instead and clears the clipboard later. A failure of that too goes to the caller.
 */
export async function copyText(text, label = 'Copied') {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await rpc({ type: 'copy', text });
  }
  toast(label);
}

/** The ring around a one-time code: the arc covers the share of the period left. */
export function countdownRing(remaining, period) {
  const ring = svgNode('svg', { viewBox: '0 0 24 24', class: 'ring', 'aria-hidden': 'true' });
  const circle = (colour) => {
    const node = svgNode('circle', { cx: 12, cy: 12, r: 9, fill: 'none', 'stroke-width': 3 });
    node.style.stroke = colour;
    return node;
  };
  const arc = circle(remaining <= 5 ? 'var(--danger)' : 'var(--text)');
  arc.setAttribute('stroke-dasharray', `${(2 * Math.PI * 9 * remaining) / period} 999`);
  arc.setAttribute('transform', 'rotate(-90 12 12)');
  ring.append(circle('var(--bg-inset)'), arc);
  return ring;
}

/** The letter of an avatar: the first character of the trimmed text, upper-cased, or "?". */
export function initial(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return '?';
  // By code point, so a character outside the basic plane is never cut in half.
  return String.fromCodePoint(trimmed.codePointAt(0)).toUpperCase();
}

// A data address read here, never fetched: the page's policy refuses such fetches, and any
// other address would reach the network.
function dataBlob(address) {
  const match = /^data:([^,]*?)(;base64)?,(.*)$/is.exec(address);
  if (!match) throw new Error("That picture couldn't be read.");
  const type = match[1] || 'text/plain';
  let bytes;
  if (match[2]) {
    const binary = atob(match[3].replace(/\s+/g, ''));
    bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(match[3]));
  }
  return new Blob([bytes], { type });
}

const OTPAUTH = /^(?:apple-)?otpauth(?:-migration)?:/i;

/**
 * The text of a QR code in a picture (a data address, a blob or a file): the first
 * one-time-code address, else the first code, else the empty text. Without the platform's
 * barcode detector, the empty text.
 */
export async function readQr(source) {
  const Detector = globalThis.BarcodeDetector;
  if (typeof Detector !== 'function') return '';
  let blob = source;
  if (typeof source === 'string') {
    if (!/^data:/i.test(source)) throw new Error('Only a picture given as a data address can be read.');
    blob = dataBlob(source);
  }
  const codes = await new Detector({ formats: ['qr_code'] }).detect(blob);
  const values = codes.map((code) => String(code?.rawValue ?? ''));
  return values.find((value) => OTPAUTH.test(value)) ?? values[0] ?? '';
}
