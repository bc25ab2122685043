// Application entry: the layout (header, navigation, theme, sign-out), the
// client router below the base path and the check for a newer build.
import './style.css';
import { ClientConfig, basePath, currentRoute, loadConfig, logout, routeURL, signInURL } from './api';
import { clear, h } from './dom';
import { hotkeyActsInFields, hotkeyOf } from './hotkeys';
import { authPage } from './pages/auth';
import { HistoryPage } from './pages/history';
import { aboutPage, addPage, apiDocsPage, extractorsPage, helpPage } from './pages/info';
import { notFoundPage } from './pages/placeholder';
import { previewPage } from './pages/preview-page';
import { profilePage } from './pages/profile';
import { RulesPage } from './pages/rules';
import { SearchPage } from './pages/search';
import { SettingsPage } from './pages/settings';

const root = document.getElementById('app')!;
let current: { destroy?: () => void } | null = null;
let cfg: ClientConfig | null = null;

function routePath(): string {
  const route = currentRoute();
  const end = route.search(/[?#]/);
  const path = end < 0 ? route : route.slice(0, end);
  return path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path;
}

function setTheme(theme: 'light' | 'dark'): void {
  document.documentElement.dataset.theme = theme;
  try {
    localStorage.setItem('theme', theme);
  } catch {
    /* private mode: only this page */
  }
}

function applyConfiguredScheme(c: ClientConfig): void {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem('theme');
  } catch {
    stored = null;
  }
  if (!stored && (c.colorScheme === 'light' || c.colorScheme === 'dark')) document.documentElement.dataset.theme = c.colorScheme;
}

function navLink(route: string, label: string): HTMLElement {
  const active = routePath() === route;
  return h('a', { href: routeURL(route), 'data-route': '', class: active ? 'active' : null, 'aria-current': active ? 'page' : null }, label);
}

function layout(c: ClientConfig, content: HTMLElement): HTMLElement {
  const themeButton = h('button', { type: 'button', class: 'link theme-toggle', 'aria-label': 'Switch colour scheme' },
    document.documentElement.dataset.theme === 'dark' ? 'Light' : 'Dark');
  themeButton.addEventListener('click', () => {
    const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    setTheme(next);
    themeButton.textContent = next === 'dark' ? 'Light' : 'Dark';
  });
  const account = h('span', { class: 'account' });
  if (c.authMode !== 'none') {
    if (c.authenticated) {
      if (c.username) account.append(h('a', { href: routeURL('/profile'), 'data-route': '' }, c.username));
      account.append(h('button', {
        type: 'button', class: 'link sign-out',
        onclick: async () => {
          await logout().catch(() => {});
          location.assign(routeURL('/auth'));
        },
      }, 'Sign out'));
    } else {
      account.append(h('a', { href: signInURL('auth_required') }, 'Sign in'));
    }
  }
  const nav = h('nav', { class: 'nav', 'aria-label': 'Main' },
    navLink('/', 'Search'),
    c.historyEnabled ? navLink('/history', 'History') : null,
    c.canWrite ? navLink('/rules', 'Rules') : null,
    c.canWrite ? navLink('/add', 'Add') : null,
    c.canConfigure ? navLink('/settings', 'Settings') : null,
    navLink('/help', 'Help'));
  return h('div', { class: 'layout' },
    h('header', { class: 'topbar' },
      h('a', { href: routeURL('/'), 'data-route': '', class: 'brand' },
        h('img', { src: `${basePath}/static/logo.png`, alt: '', width: 24, height: 24 }),
        h('span', null, c.title || 'Vesko')),
      nav,
      h('span', { class: 'spacer' }),
      themeButton,
      account),
    h('div', { class: 'content' }, content));
}

async function render(): Promise<void> {
  current?.destroy?.();
  current = null;
  const route = routePath();
  if (!cfg) cfg = await loadConfig();
  if (!cfg) return; // on the way to the sign-in page
  applyConfiguredScheme(cfg);

  // Every page but the sign-in page needs a signed-in caller unless the
  // server is public.
  const needsSignIn = route !== '/auth' && !cfg.authenticated && !cfg.public;
  if (needsSignIn) {
    location.assign(signInURL(cfg.authMode === 'token' ? 'invalid_token' : 'auth_required'));
    return;
  }

  let content: HTMLElement;
  let title = cfg.title || 'Vesko';
  if (route === '/' || route === '') {
    const page = new SearchPage(cfg);
    current = page;
    content = page.element;
  } else if (route === '/auth') {
    content = authPage(cfg);
    title = `Sign in · ${title}`;
  } else if (route === '/preview') {
    content = previewPage();
    title = `Preview · ${title}`;
  } else if (route === '/history') {
    const page = new HistoryPage(cfg.canWrite);
    current = page;
    content = page.element;
    title = `History · ${title}`;
  } else if (route === '/rules') {
    content = new RulesPage().element;
    title = `Rules · ${title}`;
  } else if (route === '/profile') {
    content = profilePage(cfg);
    title = `Profile · ${title}`;
  } else if (route === '/add') {
    content = addPage();
    title = `Add a page · ${title}`;
  } else if (route === '/extractors') {
    content = extractorsPage();
    title = `Extractors · ${title}`;
  } else if (route === '/api-docs') {
    content = apiDocsPage();
    title = `API reference · ${title}`;
  } else if (route === '/about') {
    content = aboutPage(cfg);
    title = `About · ${title}`;
  } else if (route === '/help') {
    content = helpPage(cfg);
    title = `Help · ${title}`;
  } else if (route === '/settings') {
    const page = new SettingsPage();
    current = page;
    content = page.element;
    title = `Settings · ${title}`;
  } else {
    content = notFoundPage();
  }
  document.title = title;
  clear(root);
  root.append(route === '/auth' ? h('div', { class: 'layout bare' }, content) : layout(cfg, content));
  if (current instanceof SearchPage) current.focus();
}

function navigate(href: string): void {
  history.pushState(null, '', href);
  void render();
}

document.addEventListener('click', (ev) => {
  if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const a = (ev.target as Element | null)?.closest?.('a[data-route]') as HTMLAnchorElement | null;
  if (!a || a.target) return;
  const url = new URL(a.href);
  if (url.origin !== location.origin) return;
  ev.preventDefault();
  navigate(url.pathname + url.search + url.hash);
});
window.addEventListener('popstate', () => void render());

// The configured web hotkeys: the page in view acts on them; the search
// page knows most actions, and "show_hotkeys" opens the help page.
document.addEventListener('keydown', (ev) => {
  if (ev.defaultPrevented || !cfg?.hotkeys) return;
  // An open dialog keeps its keys (Enter on its buttons, Escape).
  if (document.querySelector('dialog[open]')) return;
  const combo = hotkeyOf(ev);
  const action = cfg.hotkeys[combo];
  if (!action) return;
  const target = ev.target as HTMLElement | null;
  const inField = !!target && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
  const inSearch = !!target?.classList?.contains('search-input');
  if (inField && !(inSearch && hotkeyActsInFields(combo))) return;
  // Enter on a focused link or button presses that control.
  if (combo === 'enter' && target?.closest?.('a, button')) return;
  let done = false;
  if (action === 'show_hotkeys') {
    navigate(routeURL('/help'));
    done = true;
  } else if (current instanceof SearchPage) {
    done = current.hotkey(action);
  }
  if (done) ev.preventDefault();
});

// A newer build on the server shows a reload hint.
let loadedVersion = '';
async function checkVersion(): Promise<void> {
  try {
    const res = await fetch(`${basePath}/_app/version.json`, { cache: 'no-cache', credentials: 'same-origin' });
    if (!res.ok) return;
    const { version } = (await res.json()) as { version: string };
    if (!loadedVersion) {
      loadedVersion = version;
    } else if (version !== loadedVersion && !document.querySelector('.update-banner')) {
      document.body.append(h('div', { class: 'update-banner', role: 'status' }, 'A new version of the application is available. ',
        h('button', { type: 'button', onclick: () => location.reload() }, 'Reload')));
    }
  } catch {
    /* offline; try again later */
  }
}

void render().catch((err) => {
  clear(root);
  root.append(h('div', { class: 'simple-page' }, h('h1', null, 'Something went wrong'), h('p', { class: 'error' }, String(err))));
});
void checkVersion();
window.setInterval(() => void checkVersion(), 5 * 60 * 1000);
