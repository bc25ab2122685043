// The reference pages: extractors, the API reference, adding a page by hand,
// about and help.
import { APIError, ClientConfig, getJSON, postJSON, routeURL } from '../api';
import { clear, h } from '../dom';
import { hotkeyActionLabels } from '../hotkeys';

function infoPage(title: string, ...children: (Node | null)[]): HTMLElement {
  return h('div', { class: 'simple-page' }, h('h1', null, title), children);
}

function infoFailed(el: HTMLElement, what: string, err: unknown): void {
  clear(el);
  el.append(h('p', { class: 'error' }, `${what} failed: ${(err as Error).message}`));
}

interface ExtractorInfo {
  name: string;
  description?: string;
  enabled?: boolean;
  capabilities?: Record<string, boolean>;
  options?: Record<string, unknown> | { name: string; value?: unknown; description?: string }[];
}

function optionText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function extractorsPage(): HTMLElement {
  const list = h('div', { class: 'extractor-list' }, h('p', { class: 'muted' }, 'Loading…'));
  void getJSON<ExtractorInfo[]>('/extractors').then((items) => {
    clear(list);
    for (const x of items ?? []) {
      const caps = Object.entries(x.capabilities ?? {}).filter(([, on]) => on).map(([k]) => k);
      const card = h('section', { class: 'extractor', 'data-name': x.name },
        h('h2', null, x.name, ' ', h('span', { class: 'badge' }, x.enabled === false ? 'disabled' : 'enabled')),
        x.description ? h('p', null, x.description) : null,
        caps.length ? h('p', { class: 'muted' }, `Can ${caps.join(', ')}`) : null);
      // Options appear only when the server shows them.
      const opts = x.options;
      const rows: [string, string][] = Array.isArray(opts)
        ? opts.map((o) => [o.name, optionText(o.value ?? '')])
        : Object.entries(opts ?? {}).map(([k, v]) => [k, optionText(v)]);
      if (rows.length) {
        card.append(h('dl', { class: 'facts extractor-options' }, rows.flatMap(([k, v]) => [h('dt', null, k), h('dd', null, v)])));
      }
      list.append(card);
    }
    if (!items?.length) list.append(h('p', { class: 'muted' }, 'No extractors.'));
  }).catch((err) => infoFailed(list, 'Loading the extractors', err));
  return infoPage('Extractors', h('p', { class: 'muted' }, 'Extractors turn fetched pages into the text that is indexed, in this order.'), list);
}

interface APIField { name: string; type: string; required: boolean; description: string; fields?: APIField[] }
interface APIEntry {
  name: string; path: string; method: string; csrf_required: boolean; public: boolean; requires_auth: boolean;
  mutates: boolean; description: string; args?: APIField[]; json_schema?: APIField[];
}

function apiFieldRows(fields: APIField[], depth = 0): HTMLElement[] {
  const rows: HTMLElement[] = [];
  for (const f of fields) {
    rows.push(h('tr', null,
      h('td', null, h('code', null, `${'· '.repeat(depth)}${f.name}`)),
      h('td', null, f.type),
      h('td', null, f.required ? 'required' : ''),
      h('td', null, f.description)));
    if (f.fields?.length) rows.push(...apiFieldRows(f.fields, depth + 1));
  }
  return rows;
}

function apiFieldTable(caption: string, fields: APIField[]): HTMLElement {
  return h('table', { class: 'api-fields' }, h('caption', null, caption),
    h('thead', null, h('tr', null, h('th', null, 'Name'), h('th', null, 'Type'), h('th', null, ''), h('th', null, 'Description'))),
    h('tbody', null, apiFieldRows(fields)));
}

export function apiDocsPage(): HTMLElement {
  const list = h('div', { class: 'api-list' }, h('p', { class: 'muted' }, 'Loading…'));
  void getJSON<APIEntry[]>('').then((entries) => {
    clear(list);
    for (const e of entries ?? []) {
      const flags = [e.requires_auth ? 'sign-in required' : 'no sign-in', e.csrf_required ? 'CSRF token' : null,
        e.mutates ? 'changes data' : null].filter(Boolean).join(' · ');
      list.append(h('section', { class: 'api-entry', 'data-path': e.path, 'data-method': e.method },
        h('h2', null, h('span', { class: `method method-${e.method.toLowerCase()}` }, e.method), ' ', h('code', null, e.path), ' ',
          h('span', { class: 'muted' }, e.name)),
        h('p', null, e.description),
        h('p', { class: 'muted' }, flags),
        e.args?.length ? apiFieldTable('Arguments', e.args) : null,
        e.json_schema?.length ? apiFieldTable('JSON body', e.json_schema) : null));
    }
  }).catch((err) => infoFailed(list, 'Loading the API reference', err));
  return infoPage('API reference', h('p', { class: 'muted' }, 'Every path is below this server\'s base address.'), list);
}

export function addPage(): HTMLElement {
  const url = h('input', { type: 'url', name: 'url', required: true, 'aria-label': 'Address', placeholder: 'https://example.com/page' });
  const title = h('input', { type: 'text', name: 'title', 'aria-label': 'Title' });
  const text = h('textarea', { name: 'text', rows: 8, 'aria-label': 'Text' });
  const label = h('input', { type: 'text', name: 'label', 'aria-label': 'Label' });
  const message = h('div', { class: 'add-message', role: 'status' });
  const form = h('form', { class: 'add-form stacked' },
    h('label', null, 'Address', url),
    h('label', null, 'Title', title),
    h('label', null, 'Text', text),
    h('label', null, 'Label', label),
    h('div', { class: 'buttons' }, h('button', { type: 'submit' }, 'Add page')));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(message);
    const doc: Record<string, string> = { url: url.value.trim(), title: title.value, text: text.value };
    if (label.value.trim()) doc.label = label.value.trim();
    try {
      await postJSON('/add', doc);
      message.append(h('p', { class: 'notice' }, 'Added ', h('a', { href: `${routeURL('/preview')}?${new URLSearchParams({ url: doc.url })}`, 'data-route': '' }, doc.url), '.'));
      form.reset();
    } catch (err) {
      const msg = err instanceof APIError && err.status === 406 && !err.message.trim() ? 'url skipped by rules' : (err as Error).message;
      message.append(h('p', { class: 'error' }, `Not added: ${msg}`));
    }
  });
  return infoPage('Add a page', h('p', { class: 'muted' }, 'Add a page by hand; it is indexed as it is given here, without fetching it.'), form, message);
}

export function aboutPage(cfg: ClientConfig): HTMLElement {
  return infoPage('About',
    h('p', null, h('strong', null, cfg.title || 'Vesko'), cfg.subtitle ? ` — ${cfg.subtitle}` : ''),
    h('p', null, 'A personal search engine for the pages you visit and the files you keep: it indexes them on your own server and searches them as you type.'),
    cfg.version ? h('p', { class: 'muted about-version' }, `Version ${cfg.version}`) : null,
    h('p', null, h('a', { href: routeURL('/api-docs'), 'data-route': '' }, 'API reference'), ' · ',
      h('a', { href: routeURL('/extractors'), 'data-route': '' }, 'Extractors'), ' · ',
      h('a', { href: routeURL('/help'), 'data-route': '' }, 'Help')));
}

// The query forms the help page teaches, each one a working query: the
// browser tests search every one of them on a server holding matching pages.
// A text that begins with "!!" goes to the configured web search instead.
export const helpQueries: [string, string][] = [
  ['espresso machine', 'documents with both words'],
  ['"dual boiler"', 'the exact phrase'],
  ['espresso OR ristretto', 'either word (also |)'],
  ['espresso -decaf', 'leave out documents with a word (also NOT)'],
  ['(ristretto OR lungo) grinder', 'parentheses group words'],
  ['domain:example.com', 'documents of one domain'],
  ['site:example.com', 'a domain and its subdomains'],
  ['title:grinder', 'a word in the title'],
  ['url_re:"/docs/"', 'addresses matching a regular expression'],
  ['label:reading', 'documents with a label'],
  ['type:local', 'local files (also web and remote)'],
  ['metadata.type:pdf', 'PDF documents'],
  ['updated:<7d', 'changed in the last 7 days (also <24h, <30d, <365d and >365d; added: for the time first indexed)'],
  ['espresso sort:date', 'newest first (also sort:-date, sort:visits, sort:-visits, sort:domain)'],
  ['!!espresso', 'search the web instead'],
];

export function helpPage(cfg: ClientConfig): HTMLElement {
  const keys = Object.entries(cfg.hotkeys ?? {});
  return infoPage('Help',
    h('h2', null, 'Searching'),
    h('p', null, 'Results appear as you type. Filters beside the results (behind the Filters button on a narrow screen) narrow the query; choose a filter again, or its chip, to take it away. Opened results come first the next time you search for the same text.'),
    h('table', { class: 'help-table query-examples' }, h('tbody', null, helpQueries.map(([q, what]) => h('tr', { 'data-query': q },
      h('td', null, h('code', null, q)), h('td', null, what))))),
    h('p', null, 'The arrow keys walk the results from the search box, Enter opens the chosen one and Escape closes the preview.'),
    keys.length ? h('h2', null, 'Keyboard') : null,
    keys.length ? h('table', { class: 'help-table' }, h('tbody', null, keys.map(([k, action]) => h('tr', null, h('td', null, h('kbd', null, k)), h('td', null, hotkeyActionLabels[action] ?? action.replace(/_/g, ' ')))))) : null,
    h('h2', null, 'Rules'),
    h('p', null, 'Skip rules keep addresses out of the index, allow rules limit it, priority rules lift documents in the results and versioning rules keep earlier versions of pages.'),
    h('h2', null, 'History'),
    h('p', null, 'The history lists the pages you opened from your results and the pages indexed most recently, by day and month, with an RSS feed of each.'));
}
