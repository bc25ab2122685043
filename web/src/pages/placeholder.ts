// Pages that are still plain: they name themselves and point back.
import { ClientConfig, routeURL } from '../api';
import { h } from '../dom';

const titles: Record<string, string> = {
  '/history': 'History',
  '/rules': 'Rules and aliases',
  '/settings': 'Settings',
  '/profile': 'Profile',
  '/about': 'About',
  '/add': 'Add a page',
  '/api-docs': 'API reference',
  '/extractors': 'Extractors',
  '/help': 'Help',
};

export function isPlaceholderRoute(route: string): boolean {
  return route in titles;
}

export function placeholderPage(route: string, cfg: ClientConfig): HTMLElement {
  const page = h('div', { class: 'simple-page' }, h('h1', null, titles[route] ?? 'Vesko'));
  if (route === '/about') {
    page.append(h('p', null, `${cfg.title} — ${cfg.subtitle}`));
    if (cfg.version) page.append(h('p', { class: 'muted' }, `Version ${cfg.version}`));
  } else if (route === '/profile' && cfg.username) {
    page.append(h('p', null, `Signed in as ${cfg.username}.`));
  } else {
    page.append(h('p', { class: 'muted' }, 'This page is not available in this version of the web application yet.'));
  }
  page.append(h('p', null, h('a', { href: routeURL('/'), 'data-route': '' }, 'Back to search')));
  return page;
}

export function notFoundPage(): HTMLElement {
  return h('div', { class: 'simple-page' }, h('h1', null, 'Page not found'),
    h('p', null, h('a', { href: routeURL('/'), 'data-route': '' }, 'Back to search')));
}
