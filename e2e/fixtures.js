// The accounts and items the page tests open: made by other devices of the fixture before
// the page signs in, so the page draws them at its first load.

import { device } from './harness.js';

export const ACME = { name: 'Acme', can_share: true };
export const TOTP_KEY = 'JBSWY3DPEHPK3PXP';

export const ITEMS = {
  login: {
    type: 'login', title: 'Example', favorite: true, notes: 'first line\nsecond line',
    login: {
      username: 'ann', password: 'pw-123', totp: TOTP_KEY,
      urls: ['example.com', 'http://plain.example/x'],
      passkeys: [{ userName: 'ann', rpId: 'example.com' }, { userDisplayName: 'Ann D', rpId: 'ex.org' }, { rpId: 'x.org' }],
    },
    fields: [{ name: 'PIN', value: '1234', hidden: true }, { name: '', value: 'plain' }],
  },
  card: {
    type: 'card', title: 'Visa card',
    card: { cardholder: 'Ann Example', number: '4111 1111 1111 1111', expMonth: '07', expYear: '2027', cvv: '123', brand: 'Visa' },
  },
  identity: {
    type: 'identity', title: 'Me',
    identity: {
      firstName: 'Ann', middleName: '', lastName: 'Example', email: 'ann@example.com', phone: '555-0100', company: 'Acme',
      address1: 'Main St 1', address2: 'Apt 2', city: 'Springfield', state: 'IL', postalCode: '12345', country: 'US',
    },
  },
  note: { type: 'note', title: 'Empty note' },
};

/**
 * Ann's account (organization Acme, sharing allowed) with one item of each kind in her
 * personal vault, a shared vault "Team" of hers with one login, and Bob's vault
 * "Read only" in which Ann is a viewer, with one note.
 */
export async function seedAccounts(t, { personal = Object.values(ITEMS), team = true, viewer = true } = {}) {
  const ann = await device(t, 'ann@example.com', { organization: ACME });
  const ids = {};
  const own = await ann.personal();
  ids.personal = own;
  if (personal.length) await ann.importItems(own, personal);
  if (team) {
    ids.team = await ann.createSharedVault('Team');
    await ann.saveItem({ vault: ids.team, item: { type: 'login', title: 'Team wiki', login: { username: 'team' } } });
  }
  if (viewer) {
    const bob = await device(t, 'bob@example.com', { organization: ACME });
    ids.readOnly = await bob.createSharedVault('Read only');
    const [person] = await bob.candidates(ids.readOnly, 'ann@example.com');
    await bob.addMember(ids.readOnly, person, 'viewer');
    await bob.saveItem({ vault: ids.readOnly, item: { type: 'note', title: "Bob's note", notes: 'read me' } });
  }
  await ann.sync();
  return { ann, ids };
}

/** `n` logins named "Item 000"… with one address each. */
export function manyLogins(n, prefix = 'Item') {
  return Array.from({ length: n }, (_, i) => ({
    type: 'login', title: `${prefix} ${String(i).padStart(String(n).length, '0')}`,
    login: { username: `user${i}`, password: `pw${i}`, urls: [`https://site${i % 50}.example.org`] },
  }));
}
