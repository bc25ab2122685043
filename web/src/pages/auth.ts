// The sign-in page: password sign-in in user mode, the access token in token
// mode, and a button per configured OAuth provider.
import { APIError, ClientConfig, apiURL, basePath, forgetConfig, postJSON, safeReturnTo } from '../api';
import { h } from '../dom';

const reasons: Record<string, string> = {
  auth_required: 'Please sign in to continue.',
  invalid_token: 'The access token is missing or no longer valid. Please sign in again.',
  session_expired: 'Your session has ended. Please sign in again.',
  confirm_access: 'Sign in again to confirm the access change.',
};

export function authPage(cfg: ClientConfig): HTMLElement {
  const params = new URLSearchParams(location.search);
  const reason = params.get('reason') ?? '';
  const returnTo = safeReturnTo(params.get('return_to'));
  const message = h('p', { class: 'error', role: 'alert', hidden: true });
  const fail = (err: unknown) => {
    message.hidden = false;
    message.textContent = err instanceof APIError && err.status === 401
      ? (cfg.authMode === 'token' ? 'The token is not valid.' : 'Wrong user name or password.')
      : `Sign-in failed: ${(err as Error).message}`;
  };
  const done = () => {
    forgetConfig();
    location.assign(returnTo);
  };

  const page = h('div', { class: 'auth-page' },
    h('img', { src: `${basePath}/static/logo.png`, alt: '', class: 'auth-logo', width: 64, height: 64 }),
    h('h1', null, `Sign in to ${cfg.title || 'Vesko'}`));
  if (reason) page.append(h('p', { class: 'notice' }, reasons[reason] ?? 'Please sign in.'));
  page.append(message);

  if (cfg.authMode === 'user' && !cfg.oauthOnly) {
    const username = h('input', { type: 'text', name: 'username', autocomplete: 'username', required: true, 'aria-label': 'User name' });
    const password = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true, 'aria-label': 'Password' });
    const form = h('form', { class: 'auth-form', 'data-form': 'password' },
      h('label', null, 'User name', username),
      h('label', null, 'Password', password),
      h('button', { type: 'submit' }, 'Sign in'));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      try {
        await postJSON('/login', { username: username.value, password: password.value }, { own403: true });
        done();
      } catch (err) {
        fail(err);
      }
    });
    page.append(form);
  } else if (cfg.authMode === 'token') {
    const token = h('input', { type: 'password', name: 'token', autocomplete: 'current-password', required: true, 'aria-label': 'Access token' });
    const form = h('form', { class: 'auth-form', 'data-form': 'token' },
      h('label', null, 'Access token', token),
      h('button', { type: 'submit' }, 'Sign in'));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      try {
        await postJSON('/token-login', { token: token.value }, { own403: true });
        done();
      } catch (err) {
        fail(err);
      }
    });
    page.append(form);
  } else if (cfg.authMode === 'none') {
    page.append(h('p', null, 'This server needs no sign-in. ', h('a', { href: returnTo }, 'Continue')));
  }

  const providers = cfg.oauthProviders ?? [];
  if (providers.length > 0) {
    // The return address goes to the server as a route below the base path.
    const route = new URL(returnTo, location.origin);
    const ret = route.pathname + route.search + route.hash;
    page.append(h('div', { class: 'oauth' },
      cfg.authMode === 'user' && !cfg.oauthOnly ? h('p', { class: 'muted' }, 'or') : null,
      [...providers].sort().map((name) => h('a', {
        class: 'button oauth-button', 'data-provider': name,
        href: apiURL('/oauth', { provider: name, return_to: ret }),
      }, `Sign in with ${name.charAt(0).toUpperCase()}${name.slice(1)}`))));
  }
  return page;
}
