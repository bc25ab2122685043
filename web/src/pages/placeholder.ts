// The page of an unknown route.
import { routeURL } from '../api';
import { h } from '../dom';

export function notFoundPage(): HTMLElement {
  return h('div', { class: 'simple-page' }, h('h1', null, 'Page not found'),
    h('p', null, h('a', { href: routeURL('/'), 'data-route': '' }, 'Back to search')));
}
