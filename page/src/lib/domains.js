// Which site a saved web address belongs to: the registrable domain of its host
// (a public suffix plus one more label), from a compact set of suffixes rather
// than the whole public list, so the page carries no large table.

// Country second levels that people actually meet, by country code.
const COUNTRY_SECOND_LEVELS = [
  'co.uk', 'org.uk', 'ac.uk', 'gov.uk', 'ltd.uk', 'plc.uk', 'me.uk', 'net.uk', 'nhs.uk', 'sch.uk',
  'com.au', 'net.au', 'org.au', 'edu.au', 'gov.au', 'asn.au', 'id.au',
  'co.nz', 'net.nz', 'org.nz', 'govt.nz', 'ac.nz',
  'co.jp', 'ne.jp', 'or.jp', 'ac.jp', 'go.jp', 'gr.jp',
  'co.kr', 'or.kr', 'ne.kr', 'go.kr', 'ac.kr',
  'com.br', 'net.br', 'org.br', 'gov.br', 'edu.br',
  'com.mx', 'org.mx', 'gob.mx', 'edu.mx',
  'com.ar', 'com.co', 'com.pe', 'com.ve', 'com.uy', 'com.ec', 'cl.cl',
  'co.in', 'net.in', 'org.in', 'gov.in', 'ac.in', 'firm.in', 'gen.in', 'ind.in',
  'com.cn', 'net.cn', 'org.cn', 'gov.cn', 'edu.cn',
  'com.hk', 'org.hk', 'net.hk', 'edu.hk', 'gov.hk',
  'com.tw', 'org.tw', 'net.tw', 'edu.tw', 'gov.tw',
  'com.sg', 'org.sg', 'net.sg', 'edu.sg', 'gov.sg',
  'com.my', 'org.my', 'net.my', 'edu.my', 'gov.my',
  'co.id', 'or.id', 'go.id', 'ac.id', 'web.id',
  'co.th', 'or.th', 'go.th', 'ac.th', 'in.th',
  'com.ph', 'org.ph', 'net.ph', 'gov.ph', 'edu.ph',
  'com.vn', 'net.vn', 'org.vn', 'gov.vn', 'edu.vn',
  'co.za', 'org.za', 'gov.za', 'ac.za', 'net.za', 'web.za',
  'com.ng', 'org.ng', 'gov.ng', 'edu.ng',
  'co.ke', 'or.ke', 'go.ke', 'ac.ke',
  'com.eg', 'org.eg', 'gov.eg', 'edu.eg',
  'com.tr', 'org.tr', 'net.tr', 'gov.tr', 'edu.tr', 'gen.tr',
  'co.il', 'org.il', 'net.il', 'ac.il', 'gov.il',
  'com.sa', 'org.sa', 'gov.sa', 'edu.sa',
  'co.ae', 'gov.ae', 'ac.ae',
  'com.pk', 'org.pk', 'gov.pk', 'edu.pk',
  'com.ua', 'org.ua', 'net.ua', 'gov.ua', 'in.ua',
  'com.pl', 'net.pl', 'org.pl', 'gov.pl',
  'co.at', 'or.at', 'gv.at', 'ac.at',
  'com.es', 'org.es', 'nom.es', 'gob.es', 'edu.es',
  'com.pt', 'org.pt', 'gov.pt', 'edu.pt',
  'com.gr', 'org.gr', 'gov.gr', 'edu.gr',
  'co.hu', 'org.hu', 'gov.hu',
  'com.ru', 'org.ru', 'net.ru', 'msk.ru', 'spb.ru',
  'co.it', 'gov.it', 'edu.it',
  'com.be', 'co.no', 'priv.no', 'com.se', 'org.se', 'co.dk', 'com.fi',
];

// Shared hosting, taken from the private section of the public suffix list:
// strangers each get a subdomain under these, so every subdomain is a site.
export const SHARED_HOSTING_SUFFIXES = [
  // static sites and applications
  'github.io', 'gitlab.io', 'netlify.app', 'vercel.app', 'pages.dev', 'herokuapp.com',
  'onrender.com', 'fly.dev', 'glitch.me', 'azurewebsites.net', 'azurestaticapps.net',
  'web.app', 'firebaseapp.com', 'appspot.com', 'readthedocs.io', 'repl.co',
  'pythonanywhere.com', 'eu.pythonanywhere.com',
  // serverless platforms
  'workers.dev', 'deno.dev',
  // cloud storage and content delivery
  's3.amazonaws.com', 'r2.dev', 'cloudfront.net', 'githubusercontent.com',
  // blog, site and shop builders
  'blogspot.com', 'wixsite.com', 'myshopify.com', 'carrd.co', 'ghost.io',
  // tunnels
  'ngrok.io', 'trycloudflare.com',
];

/** Every listed suffix of two or three labels; a host's suffix is looked up whole. */
export const MULTI_PART_SUFFIXES = new Set([...COUNTRY_SECOND_LEVELS, ...SHARED_HOSTING_SUFFIXES]);

// Dotted digit groups are not range-checked: 999.1.1.1 is no domain either.
function isIp(host) {
  return /^\d{1,3}(?:\.\d{1,3}){3}$/.test(host) || host.includes(':') || host.startsWith('[');
}

/** The registrable domain of `hostname`, or the host itself when it has none. */
export function registrableDomain(hostname) {
  const host = String(hostname ?? '').toLowerCase().replace(/\.$/, '');
  if (!host || isIp(host)) return host;
  const labels = host.split('.');
  if (labels.length < 2) return host;
  // The host's first label is never part of the tested suffix, so a host that
  // is itself a listed suffix falls through to a shorter one.
  for (let take = Math.min(4, labels.length - 1); take >= 2; take--) {
    if (MULTI_PART_SUFFIXES.has(labels.slice(-take).join('.'))) return labels.slice(-take - 1).join('.');
  }
  return labels.slice(-2).join('.');
}

/** A saved address as typed, parsed as a URL (https when it names no scheme), or null. */
export function parseSaved(value) {
  const text = String(value ?? '').trim();
  if (!text) return null;
  try {
    return new URL(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text) ? text : `https://${text}`);
  } catch {
    return null;
  }
}

/** Whether the URL's host is compared whole rather than by registrable domain. */
export function exactHost(url) {
  const host = String(url?.hostname ?? '').toLowerCase();
  return isIp(host) || host === 'localhost' || !host.includes('.') || host.endsWith('.local');
}
