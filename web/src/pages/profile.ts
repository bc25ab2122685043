// The profile page: the signed-in account, the rotation of its access token
// (with the account's current revision, so a change made elsewhere shows as
// a conflict) and, for administrators, the server's version.
import { APIError, ClientConfig, apiURL, postJSON, request } from '../api';
import { clear, h } from '../dom';

interface Profile { user_id: number; username: string; is_admin: boolean; revision: number; version?: string }

export function profilePage(cfg: ClientConfig): HTMLElement {
  const body = h('div', { class: 'profile-body' }, h('p', { class: 'muted' }, 'Loading…'));
  const page = h('div', { class: 'simple-page profile-page' }, h('h1', null, 'Profile'), body);
  void (async () => {
    let profile: Profile | null = null;
    try {
      const res = await request(apiURL('/profile'));
      const text = res.ok ? (await res.text()).trim() : '';
      if (!res.ok) throw new APIError(res.status, `${res.status} ${res.statusText}`);
      profile = text ? (JSON.parse(text) as Profile) : null;
    } catch (err) {
      clear(body);
      body.append(h('p', { class: 'error' }, `Loading the profile failed: ${(err as Error).message}`));
      return;
    }
    clear(body);
    if (!profile) {
      body.append(h('p', null, cfg.authMode === 'token'
        ? 'This server has no user accounts; you are signed in with its access token.'
        : 'This server has no user accounts.'));
      return;
    }
    const p = profile;
    body.append(h('dl', { class: 'facts' },
      h('dt', null, 'User name'), h('dd', { class: 'profile-username' }, p.username),
      h('dt', null, 'Role'), h('dd', null, p.is_admin ? 'Administrator' : 'User'),
      p.version ? [h('dt', null, 'Server version'), h('dd', { class: 'profile-version' }, p.version)] : null));

    const tokenEl = h('div', { class: 'token-box' });
    const rotate = h('button', { type: 'button' }, 'Create a new access token');
    rotate.addEventListener('click', async () => {
      clear(tokenEl);
      try {
        const answer = await postJSON<{ token: string; revision: number }>(`/users/${p.user_id}/token`, { revision: p.revision });
        if (answer) p.revision = answer.revision;
        tokenEl.append(h('p', null, 'Your new access token (the old one no longer works):'),
          h('code', { class: 'new-token' }, answer?.token ?? ''),
          h('p', { class: 'muted' }, 'It is shown only now; keep it somewhere safe.'));
      } catch (err) {
        const conflict = err instanceof APIError && err.status === 409;
        tokenEl.append(h('p', { class: 'error' }, conflict
          ? `${err.message}. Reload the page to see the account as it is now.`
          : `Creating a new token failed: ${(err as Error).message}`));
      }
    });
    body.append(h('section', null, h('h2', null, 'Access token'),
      h('p', { class: 'muted' }, 'Programs and browser extensions sign in with the account\'s access token.'),
      rotate, tokenEl));
  })();
  return page;
}
