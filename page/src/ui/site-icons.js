// The squares beside items: a letter at once, the site's icon once the page has it.

import { iconDomain } from '../lib/icons.js';
import { h, initial, rpc } from './dom.js';

/** The page's copy of site icons: site → data address, or null for a site without one. */
export const known = new Map();
/** Sites whose icons are being asked for right now. */
export const asking = new Set();

const WAIT_MS = 3000;
const MAX_WAITS = 3;

// Items are values (a changed item is a new object), so an item's site is worked out once.
const sites = new WeakMap();

function siteOf(item) {
  if (item === null || typeof item !== 'object') return '';
  let site = sites.get(item);
  if (site === undefined) {
    site = iconDomain(item);
    sites.set(item, site);
  }
  return site;
}

function showPicture(square, src) {
  const picture = h('img', { src, alt: '', draggable: 'false' });
  // A picture that will not draw gives its square back to the letter, once and for good.
  picture.addEventListener('error', () => {
    square.dataset.broken = '';
    square.classList.remove('site');
    square.replaceChildren(square.dataset.letter ?? '');
  }, { once: true });
  square.replaceChildren(picture);
  square.classList.add('site');
}

function paint() {
  for (const square of document.querySelectorAll('.avatar[data-site]')) {
    if (square.dataset.broken !== undefined || square.querySelector('img')) continue;
    const src = known.get(square.dataset.site);
    if (src) showPicture(square, src);
  }
}

/** The square beside an item, with its letter, or its site's icon when the page has it. */
export function itemAvatar(item, title) {
  const letter = initial(title);
  const site = siteOf(item);
  if (!site) return h('span', { class: 'avatar' }, letter);
  const square = h('span', { class: 'avatar', dataset: { site, letter } }, letter);
  const src = known.get(site);
  if (src) showPicture(square, src);
  return square;
}

/** Asks for the icons of the items' sites that the page lacks; never fails. */
export async function loadSiteIcons(items) {
  const wanted = [];
  const seen = new Set();
  for (const item of items) {
    const site = siteOf(item);
    if (!site || seen.has(site) || known.has(site) || asking.has(site)) continue;
    seen.add(site);
    wanted.push(site);
  }
  if (wanted.length === 0) return;
  for (const site of wanted) asking.add(site);
  try {
    let ask = wanted;
    let waits = 0;
    while (ask.length > 0) {
      const reply = await rpc({ type: 'site-icons', domains: ask });
      const icons = reply.icons ?? {};
      const missing = Array.isArray(reply.missing) ? reply.missing : [];
      for (const [site, src] of Object.entries(icons)) known.set(site, typeof src === 'string' ? src : null);
      paint();
      if (missing.length >= ask.length) {
        // Nothing new came back: the server is still fetching them, or cannot be reached.
        waits += 1;
        if (waits > MAX_WAITS) break;
        await new Promise((resolve) => setTimeout(resolve, WAIT_MS * waits));
      }
      ask = missing;
    }
  } catch {
    // The letters stay.
  } finally {
    for (const site of wanted) asking.delete(site);
  }
}

/** Forgets every icon and turns every square that shows one back to its letter. */
export function clearSiteIcons() {
  known.clear();
  for (const square of document.querySelectorAll('.avatar[data-site]')) {
    delete square.dataset.broken;
    if (!square.querySelector('img')) continue;
    square.classList.remove('site');
    square.replaceChildren(square.dataset.letter ?? '');
  }
}
