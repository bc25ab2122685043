// The search page: results as the user types over the search WebSocket,
// facets, opened-link history with pins, labels, delete by query, the quick
// rule dialog and the preview panel.
import {
  ClientConfig, apiURL, basePath, faviconURL, getJSON, postForm, postJSON, request, webSearchURL,
} from '../api';
import { clear, formatTime, h, highlighted, plural, safeHref } from '../dom';
import { hotkeyFor } from '../hotkeys';
import { PreviewPanel } from '../preview';
import { ruleQuery } from './rules';
import { Doc, HistoryHit, SearchQuery, SearchResults, SearchSocket, socketURL } from '../socket';

const debounceMs = 100;
// Text that ends inside an open quote or group is not finished yet: it is
// searched (and its error shown) only after a longer pause than the
// debounce, since at a typist's pace of 150 to 250 ms a key every letter
// would otherwise flash the error and drop the results shown.
const unfinishedPauseMs = 700;
// Documents asked for at a time; the first screenful of them is drawn at
// once, the rest as the end of the list comes into view.
const pageSize = 20;
const drawBatch = 10;

interface FacetBucket { term: string; count: number; label?: string }
interface FacetAnswer { terms?: Record<string, { terms?: FacetBucket[]; other?: number }>; date_histogram?: { name: string; count: number }[] }
interface Stats { doc_count: number; file_count: number; rule_count: number; alias_count: number; recent_searches?: { query: string; title: string; url: string }[] }

// A query that asks for the configured web search: "!!" at its start or end.
export function webSearchText(text: string): string | null {
  if (text.length < 2) return null;
  if (text.startsWith('!!')) return text.slice(2).trim();
  if (text.endsWith('!!')) return text.slice(0, -2).trim();
  return null;
}

// A query for the documents stored under exactly one address: the address
// as one term, or, when it holds the wildcard "*", as an anchored pattern.
export function addressQuery(url: string): string {
  if (!url.includes('*')) return `url:"${url.replace(/["\\]/g, '\\$&')}"`;
  const pattern = url.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/"/g, '\\"');
  return `url_re:"^${pattern}$"`;
}

// The completion an earlier query offers for the typed text: it must begin
// with the text (in any case) and add something.
function completionOf(text: string, suggestion: string | undefined): string {
  if (!suggestion || suggestion.length <= text.length) return '';
  return suggestion.toLowerCase().startsWith(text.toLowerCase()) ? suggestion : '';
}

function quoteValue(value: string): string {
  return /^[\w.\-<>:]+$/.test(value) ? value : `"${value.replace(/(["\\])/g, '\\$1')}"`;
}

// Whether the text ends inside a quoted phrase or an open group.
export function unfinishedQuery(text: string): boolean {
  let quoted = false;
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') {
      i++;
    } else if (c === '"') {
      quoted = !quoted;
    } else if (!quoted && c === '(') {
      depth++;
    } else if (!quoted && c === ')') {
      depth = Math.max(0, depth - 1);
    }
  }
  return quoted || depth > 0;
}

// The words of a query: split at white space outside quoted phrases.
export function queryWords(text: string): string[] {
  const words: string[] = [];
  let word = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length) {
      word += c + text[++i];
      continue;
    }
    if (c === '"') quoted = !quoted;
    if (!quoted && /\s/.test(c)) {
      if (word) words.push(word);
      word = '';
    } else {
      word += c;
    }
  }
  if (word) words.push(word);
  return words;
}

// The text without one filter word; the other words keep their order.
export function withoutFilter(text: string, filter: string): string {
  return queryWords(text).filter((w) => w !== filter).join(' ');
}

interface ChosenFilter { word: string; field: string; value: string; label: string }

export class SearchPage {
  readonly element: HTMLElement;
  private readonly input: HTMLInputElement;
  private readonly resultsEl: HTMLElement;
  private readonly facetsEl: HTMLElement;
  private readonly statusEl: HTMLElement;
  private readonly toolsEl: HTMLElement;
  private readonly noticeEl: HTMLElement;
  private readonly offlineEl: HTMLElement;
  private readonly filterBar: HTMLElement;
  private readonly filterToggle: HTMLButtonElement;
  private readonly chipsEl: HTMLElement;
  private readonly endEl: HTMLElement;
  private readonly endObserver: IntersectionObserver | null;
  private readonly previewHost: HTMLElement;
  private readonly preview: PreviewPanel;
  private readonly socket: SearchSocket;
  private debounceTimer: number | undefined;
  private lastText = '';
  private facetGeneration = 0;
  private appendNext = false;
  // The completion of the shown query (the autocomplete hotkey takes it).
  private suggestion = '';
  // The position to select once the results are shown again.
  private reselect: number | null = null;
  // The text of the results shown, and the documents received for it but
  // not drawn yet, with the key of the next page.
  private shownText = '';
  private waitingDocs: Doc[] = [];
  private nextPageKey = '';
  private loadingMore = false;
  // The text whose facets are shown ('' when they failed or none were asked).
  private facetsText = '';
  private online = true;

  constructor(private readonly cfg: ClientConfig) {
    this.input = h('input', {
      type: 'search', name: 'q', class: 'search-input', placeholder: 'Search your pages…', autocomplete: 'off',
      spellcheck: 'false', 'aria-label': 'Search',
    });
    this.input.addEventListener('input', () => {
      this.suggestion = '';
      this.reselect = null;
      this.typed();
    });
    this.input.addEventListener('keydown', (ev) => {
      // Enter on a selected result opens it (the configured hotkey).
      const opens = this.cfg.hotkeys?.enter === 'open_result' && this.resultsEl.querySelector('article.result.selected');
      if (ev.key === 'Enter' && !opens) this.enter();
    });
    this.statusEl = h('div', { class: 'search-status muted', role: 'status' });
    this.toolsEl = h('div', { class: 'search-tools' });
    // Outcomes of actions stay until the query changes.
    this.noticeEl = h('div', { class: 'search-notice', role: 'status' });
    this.offlineEl = h('div', { class: 'offline-notice', role: 'alert', hidden: true },
      h('strong', null, 'Cannot reach the server.'), ' ', h('span', { class: 'muted' }, 'Retrying…'));
    this.resultsEl = h('div', { class: 'results', 'aria-live': 'polite' });
    this.endEl = h('div', { class: 'results-end' });
    this.facetsEl = h('aside', { class: 'facets', id: 'search-filters', 'aria-label': 'Filters' });
    // On narrow screens the filters open above the results from this bar;
    // the chosen ones show as chips on every screen.
    this.filterToggle = h('button', {
      type: 'button', class: 'filters-toggle', 'aria-expanded': 'false', 'aria-controls': 'search-filters',
      onclick: () => this.toggleFilters(),
    }, 'Filters');
    this.chipsEl = h('div', { class: 'filter-chips', role: 'group', 'aria-label': 'Chosen filters' });
    this.filterBar = h('div', { class: 'filter-bar', hidden: true }, this.filterToggle, this.chipsEl);
    this.preview = new PreviewPanel({
      onClose: () => this.closePreview(),
      pageLink: true,
      findOpener: (target) => this.resultsEl.querySelector<HTMLElement>(`article.result[data-url="${CSS.escape(target.url)}"] .result-title`),
    });
    this.previewHost = h('div', { class: 'preview-host', hidden: true }, this.preview.element);

    const form = h('form', { class: 'search-form', role: 'search', onsubmit: (ev: Event) => ev.preventDefault() },
      h('img', { src: `${basePath}/static/logo.png`, alt: '', class: 'search-logo', width: 40, height: 40 }),
      this.input);
    this.element = h('div', { class: 'search-page' },
      form,
      this.filterBar,
      h('div', { class: 'search-body' },
        this.facetsEl,
        h('main', { class: 'search-main' }, this.offlineEl, this.statusEl, this.noticeEl, this.toolsEl, this.resultsEl, this.endEl),
        this.previewHost));
    this.element.addEventListener('keydown', (ev) => this.walk(ev));

    // The rest of the list is drawn, or the next page asked for, when its
    // end comes within a screen of the bottom of the screen.
    this.endObserver = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => {
        if (entries.at(-1)?.isIntersecting) this.drawMore();
      }, { rootMargin: '0px 0px 100% 0px' })
      : null;
    this.endObserver?.observe(this.endEl);

    this.socket = new SearchSocket(socketURL(cfg.wsUrl, basePath), (q, r) => this.showResults(q, r),
      (connected) => this.connection(connected));

    const initial = new URLSearchParams(location.search).get('q') ?? '';
    this.input.value = initial;
    if (initial) this.typed(true);
    else void this.showStats();
  }

  destroy(): void {
    window.clearTimeout(this.debounceTimer);
    this.endObserver?.disconnect();
    this.socket.close();
  }

  focus(): void {
    this.input.focus();
  }

  // A configured hotkey's action; false when it does not apply here (the
  // key then does what it does anyway).
  hotkey(action: string): boolean {
    const items = this.resultItems();
    const selected = this.resultsEl.querySelector<HTMLElement>('article.result.selected');
    const select = (el: HTMLElement | undefined) => this.select(el);
    switch (action) {
      case 'focus_search_input':
        this.input.focus();
        this.input.select();
        return true;
      case 'select_next_result':
        select(selected ? this.itemAfter(selected) : items[0]);
        return items.length > 0;
      case 'select_previous_result':
        select(selected ? items[items.indexOf(selected) - 1] : items[items.length - 1]);
        return items.length > 0;
      case 'open_result':
      case 'open_result_in_new_tab': {
        const title = selected?.querySelector<HTMLElement>('.result-title');
        if (!title) return false;
        const href = title instanceof HTMLAnchorElement ? title.href : '';
        if (action === 'open_result_in_new_tab' && href) {
          title.dispatchEvent(new MouseEvent('auxclick', { button: 1 }));
          window.open(href, '_blank', 'noopener');
        } else {
          title.click();
        }
        return true;
      }
      case 'view_result_popup': {
        const preview = Array.from(selected?.querySelectorAll<HTMLButtonElement>('.actions button') ?? []).find((b) => b.textContent === 'Preview');
        if (!preview) return false;
        preview.click();
        return true;
      }
      case 'open_query_in_search_engine':
        if (!this.cfg.searchUrl || !this.input.value.trim()) return false;
        location.assign(webSearchURL(this.cfg.searchUrl, this.input.value.trim()));
        return true;
      case 'autocomplete': {
        // Only in the search box: elsewhere the key keeps its own meaning.
        if (!this.suggestion || document.activeElement !== this.input) return false;
        const text = this.suggestion;
        this.suggestion = '';
        this.input.value = text;
        this.input.setSelectionRange(text.length, text.length);
        this.typed(true);
        return true;
      }
      case 'delete_result': {
        if (!selected) return false;
        const isHistory = selected.classList.contains('history');
        if (!this.cfg.canWrite && !(isHistory && this.cfg.historyEnabled)) return false;
        this.deleteDialog(selected, items.indexOf(selected));
        return true;
      }
      default:
        return false;
    }
  }

  private resultItems(): HTMLElement[] {
    return Array.from(this.resultsEl.querySelectorAll<HTMLElement>('article.result'));
  }

  // The result after `item`, drawing the next waiting ones when it is the
  // last drawn.
  private itemAfter(item: HTMLElement): HTMLElement | undefined {
    let items = this.resultItems();
    if (items.indexOf(item) === items.length - 1 && this.waitingDocs.length > 0) {
      this.drawWaiting(false);
      items = this.resultItems();
    }
    return items[items.indexOf(item) + 1];
  }

  private select(el: HTMLElement | undefined, focus = false): void {
    if (!el) return;
    this.resultsEl.querySelector('article.result.selected')?.classList.remove('selected');
    el.classList.add('selected');
    if (focus) el.querySelector<HTMLElement>('.result-title')?.focus();
    el.scrollIntoView({ block: 'nearest' });
  }

  // The arrow keys walk the results: down from the search box to the first
  // (or the selected) result, up from the first back to the box. The focus
  // goes to the result's title, so Enter opens it.
  private walk(ev: KeyboardEvent): void {
    if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
    const target = ev.target as HTMLElement;
    const down = ev.key === 'ArrowDown';
    const items = this.resultItems();
    if (target === this.input) {
      if (!down || items.length === 0) return;
      ev.preventDefault();
      this.select(this.resultsEl.querySelector<HTMLElement>('article.result.selected') ?? items[0], true);
      return;
    }
    // Fields and lists inside a result (the label editor) keep their keys.
    if (['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) return;
    const item = target.closest<HTMLElement>('article.result');
    if (!item || !this.resultsEl.contains(item)) return;
    ev.preventDefault();
    const index = items.indexOf(item);
    if (down) {
      this.select(this.itemAfter(item), true);
    } else if (index > 0) {
      this.select(items[index - 1], true);
    } else {
      this.input.focus();
    }
  }

  private typed(now = false): void {
    window.clearTimeout(this.debounceTimer);
    const run = () => {
      const text = this.input.value;
      if (text === this.lastText && !now) return;
      if (text !== this.lastText) clear(this.noticeEl);
      this.lastText = text;
      const q = new URLSearchParams(location.search);
      if (text) q.set('q', text);
      else q.delete('q');
      const search = q.toString();
      history.replaceState(history.state, '', `${location.pathname}${search ? `?${search}` : ''}${location.hash}`);
      this.drawChips();
      if (!text.trim()) {
        this.facetGeneration++;
        this.facetsText = '';
        this.shownText = '';
        this.resetList();
        clear(this.facetsEl);
        clear(this.toolsEl);
        this.setFiltersOpen(false);
        void this.showStats();
        return;
      }
      const web = webSearchText(text);
      if (web !== null) {
        this.resetList();
        this.statusEl.textContent = `Press Enter to search the web for “${web}”`;
        return;
      }
      this.appendNext = false;
      this.socket.send(this.query(text));
    };
    if (now) run();
    else this.debounceTimer = window.setTimeout(run, unfinishedQuery(this.input.value) ? unfinishedPauseMs : debounceMs);
  }

  private query(text: string, pageKey?: string): SearchQuery {
    const q: SearchQuery = { text, highlight: 'HTML', limit: pageSize };
    if (pageKey) q.page_key = pageKey;
    if (this.cfg.semanticEnabled) q.semantic_enabled = true;
    return q;
  }

  private enter(): void {
    const web = webSearchText(this.input.value);
    if (web !== null && this.cfg.searchUrl) {
      location.assign(webSearchURL(this.cfg.searchUrl, web));
      return;
    }
    window.clearTimeout(this.debounceTimer);
    this.typed(true);
  }

  private async showStats(): Promise<void> {
    this.statusEl.textContent = '';
    let stats: Stats;
    try {
      stats = await getJSON<Stats>('/stats');
    } catch {
      return;
    }
    if (this.input.value.trim()) return;
    this.resetList();
    this.statusEl.textContent = `${plural(stats.doc_count, 'document')} indexed, ${plural(stats.file_count, 'file')}, ${plural(stats.rule_count, 'rule')}, ${plural(stats.alias_count, 'alias', 'aliases')}`;
    if (stats.recent_searches && stats.recent_searches.length > 0) {
      this.resultsEl.append(h('section', { class: 'recent' },
        h('h2', null, 'Recent searches'),
        h('ul', null, stats.recent_searches.map((r) => h('li', null,
          h('button', { type: 'button', class: 'link', onclick: () => { this.input.value = r.query; this.typed(true); } }, r.query),
          ' ', h('span', { class: 'muted' }, r.title))))));
    }
  }

  // Empties the result list and forgets the documents not drawn yet.
  private resetList(): void {
    clear(this.resultsEl);
    clear(this.endEl);
    this.resultsEl.classList.remove('stale');
    delete this.resultsEl.dataset.query;
    this.waitingDocs = [];
    this.nextPageKey = '';
    this.loadingMore = false;
  }

  private showResults(query: SearchQuery, res: SearchResults): void {
    if (query.text !== this.input.value) return; // an older answer; the newest is on its way
    const page = !!query.page_key;
    if (page && !this.appendNext) return; // a page of a list drawn anew since
    this.appendNext = false;
    this.loadingMore = false;
    if (res.error) {
      this.showQueryError(res.error);
      return;
    }
    if (!page) {
      this.resetList();
      this.shownText = query.text;
      clear(this.toolsEl);
      this.statusEl.textContent = `${plural(res.total, 'result')} in ${res.search_duration}`;
      if (this.cfg.canWrite && res.total > 0) this.toolsEl.append(this.deleteTool(query.text));
      this.suggestion = completionOf(query.text, res.query_suggestion);
      if (this.suggestion && this.cfg.showSuggestions) {
        const suggestion = this.suggestion;
        const key = hotkeyFor(this.cfg.hotkeys, 'autocomplete');
        this.toolsEl.append(h('button', {
          type: 'button', class: 'link query-suggestion', onclick: () => { this.input.value = suggestion; this.typed(true); },
        }, `Did you mean ${suggestion}?`, key ? h('kbd', { title: 'Autocomplete query' }, key) : null));
      }
      for (const hit of res.history ?? []) this.resultsEl.append(this.historyItem(query.text, hit));
    }
    const docs = res.documents ?? [];
    this.waitingDocs.push(...docs);
    this.nextPageKey = docs.length > 0 ? res.page_key ?? '' : '';
    // The first screenful now, the rest when scrolled to.
    this.drawWaiting(!page);
    if (!page) {
      if (docs.length === 0 && (res.history?.length ?? 0) === 0) {
        const none = h('p', { class: 'muted' }, 'No results.');
        if (this.cfg.searchUrl) {
          none.append(' ', h('a', { href: webSearchURL(this.cfg.searchUrl, query.text), rel: 'noopener noreferrer' }, 'Search the web'));
        }
        this.resultsEl.append(none);
      }
      if (this.reselect !== null) {
        const items = this.resultItems();
        this.select(items[Math.min(this.reselect, items.length - 1)]);
        this.reselect = null;
      }
      this.resultsEl.dataset.query = query.text;
      // Facets only for text that parsed, after its results are drawn.
      void this.loadFacets(query.text);
    }
  }

  // An invalid query: its message above the last good results, which stay
  // (dimmed) until the text parses again.
  private showQueryError(message: string): void {
    this.statusEl.textContent = '';
    clear(this.toolsEl);
    this.resultsEl.querySelector('.query-error')?.remove();
    this.resultsEl.prepend(h('p', { class: 'error query-error' }, message));
    this.resultsEl.classList.add('stale');
  }

  // Draws waiting documents: with `screen`, as many as fill the screen
  // below the list's top; else one batch. Then the end of the list: the
  // button for the next page when all are drawn.
  private drawWaiting(screen: boolean): void {
    const limit = window.innerHeight;
    let drawn = 0;
    let last: HTMLElement | null = null;
    while (this.waitingDocs.length > 0) {
      if (screen) {
        // Stop once the last card reaches the bottom of the screen (the gap
        // before the next counted), or at a page's worth when the list
        // is out of view.
        if (last && last.getBoundingClientRect().bottom + 24 >= limit) break;
        if (drawn >= pageSize) break;
      } else if (drawn >= drawBatch) {
        break;
      }
      last = this.resultItem(this.shownText, this.waitingDocs.shift()!);
      this.resultsEl.append(last);
      drawn++;
    }
    clear(this.endEl);
    if (this.waitingDocs.length === 0 && this.nextPageKey) {
      this.endEl.append(h('button', { type: 'button', class: 'more', onclick: () => this.drawMore() }, 'More results'));
    }
    // Observing anew reports whether the end is still near (after the
    // frame that shows what was drawn), so that a batch that did not reach
    // a screen below is followed by the next one.
    if (this.endObserver) {
      this.endObserver.unobserve(this.endEl);
      this.endObserver.observe(this.endEl);
    }
  }

  // The end of the list came into view: draw more, or ask for the next page.
  private drawMore(): void {
    if (this.waitingDocs.length > 0) {
      this.drawWaiting(false);
      return;
    }
    if (!this.nextPageKey || this.loadingMore || !this.shownText || this.shownText !== this.input.value) return;
    this.loadingMore = true;
    this.appendNext = true;
    clear(this.endEl);
    this.endEl.append(h('p', { class: 'muted' }, 'Loading more…'));
    this.socket.send(this.query(this.shownText, this.nextPageKey));
  }

  // The socket's state: while it is down the results are of an earlier
  // query or stale, so a notice covers them until it is back.
  private connection(connected: boolean): void {
    const was = this.online;
    this.online = connected;
    this.element.classList.toggle('offline', !connected);
    this.offlineEl.hidden = connected;
    if (!connected) {
      this.resultsEl.setAttribute('aria-busy', 'true');
      return;
    }
    this.resultsEl.removeAttribute('aria-busy');
    if (was) return;
    // A page request lost with the socket is asked again by the socket;
    // facets and statistics that failed meanwhile are fetched again here.
    const text = this.input.value;
    if (!text.trim()) void this.showStats();
    else if (this.shownText === text && this.facetsText !== text) void this.loadFacets(text);
  }

  private favicon(doc: { favicon_key?: string; favicon?: string }): HTMLElement {
    if (doc.favicon_key) return h('img', { class: 'favicon', src: faviconURL(doc.favicon_key), alt: '', width: 16, height: 16, loading: 'lazy' });
    return h('span', { class: 'favicon blank', 'aria-hidden': 'true' });
  }

  // A title that opens the document: a link for http and https URLs, the file
  // download for local files, else the preview.
  private titleLink(query: string, url: string, title: string, id: string | undefined, type: number | undefined): HTMLElement {
    const text = title || url;
    const href = safeHref(url);
    if (href) {
      const a = h('a', { href, class: 'result-title', rel: 'noopener noreferrer', target: this.cfg.openResultsOnNewTab ? '_blank' : null }, text);
      const beacon = () => this.beacon(query, url, text);
      a.addEventListener('click', beacon);
      a.addEventListener('auxclick', beacon);
      return a;
    }
    if (type === 1 && id) {
      const a = h('a', { href: apiURL('/file', { id }), class: 'result-title' }, text);
      a.addEventListener('click', () => this.beacon(query, url, text));
      return a;
    }
    return h('button', { type: 'button', class: 'link result-title', onclick: (ev: Event) => this.openPreview(url, id, ev.currentTarget as HTMLElement) }, text);
  }

  // Records an opened result; keepalive lets it outlive the page.
  private beacon(query: string, url: string, title: string): void {
    if (!this.cfg.historyEnabled) return;
    void request(apiURL('/history'), { json: { url, title, query, delete: false }, keepalive: true, own403: true }).catch(() => {});
  }

  private resultItem(query: string, doc: Doc): HTMLElement {
    const item = h('article', { class: 'result', 'data-url': doc.url });
    const snippet = h('div', { class: 'snippet' });
    snippet.append(highlighted(doc.text ?? ''));
    const label = h('span', { class: 'label-chip', hidden: !doc.label }, doc.label ?? '');
    item.append(
      h('div', { class: 'result-head' }, this.favicon(doc), this.titleLink(query, doc.url, doc.title ?? '', doc.id, doc.type)),
      h('div', { class: 'result-url' }, doc.url),
      snippet,
      h('div', { class: 'result-meta' },
        label,
        doc.updated ? h('span', { class: 'muted' }, formatTime(doc.updated)) : null,
        this.actions(query, doc.url, doc.title ?? '', doc.id, false, label)));
    return item;
  }

  private historyItem(query: string, hit: HistoryHit): HTMLElement {
    const item = h('article', { class: hit.pinned ? 'result history pinned' : 'result history', 'data-url': hit.url });
    const snippet = h('div', { class: 'snippet' });
    if (hit.text) snippet.append(highlighted(hit.text));
    item.append(
      h('div', { class: 'result-head' }, this.favicon({}), this.titleLink(query, hit.url, hit.title, hit.id, undefined),
        h('span', { class: 'badge', title: `Opened ${hit.count} times for this query` }, hit.pinned ? 'pinned' : `opened ${hit.count}×`)),
      h('div', { class: 'result-url' }, hit.url),
      snippet,
      h('div', { class: 'result-meta' }, this.actions(query, hit.url, hit.title, hit.id, true, null, hit.pinned)));
    return item;
  }

  private actions(query: string, url: string, title: string, id: string | undefined, isHistory: boolean,
    label: HTMLElement | null, pinned = false): HTMLElement {
    const bar = h('span', { class: 'actions' });
    if (!this.cfg.disablePreviews) bar.append(h('button', { type: 'button', class: 'link', onclick: (ev: Event) => this.openPreview(url, id, ev.currentTarget as HTMLElement) }, 'Preview'));
    if (this.cfg.historyEnabled) {
      bar.append(h('button', { type: 'button', class: 'link', onclick: () => this.pin(query, url, title, !pinned) }, pinned ? 'Unpin' : 'Pin'));
      if (isHistory) bar.append(h('button', { type: 'button', class: 'link', onclick: () => this.forget(query, url) }, 'Forget'));
    }
    if (this.cfg.canWrite && label) bar.append(h('button', { type: 'button', class: 'link', onclick: () => this.editLabel(url, label) }, 'Label'));
    if (this.cfg.canWrite) bar.append(h('button', { type: 'button', class: 'link', onclick: () => this.ruleDialog(url) }, 'Rule'));
    return bar;
  }

  private refresh(): void {
    this.socket.send(this.query(this.input.value));
  }

  private async pin(query: string, url: string, title: string, pin: boolean): Promise<void> {
    try {
      await postJSON('/history', { url, title: title || url, query, pin });
      this.refresh();
    } catch (err) {
      this.flash(`Pinning failed: ${(err as Error).message}`);
    }
  }

  private async forget(query: string, url: string): Promise<void> {
    try {
      await postJSON('/history', { url, query, delete: true });
      this.refresh();
    } catch (err) {
      this.flash(`Forgetting failed: ${(err as Error).message}`);
    }
  }

  private editLabel(url: string, chip: HTMLElement): void {
    const row = chip.parentElement!;
    const input = h('input', { type: 'text', class: 'label-input', value: chip.textContent ?? '', 'aria-label': 'Label' });
    const save = async () => {
      try {
        await postJSON('/label', { url, label: input.value.trim() });
        chip.textContent = input.value.trim();
        chip.hidden = !input.value.trim();
        form.remove();
      } catch (err) {
        this.flash(`Saving the label failed: ${(err as Error).message}`);
      }
    };
    const opener = document.activeElement as HTMLElement | null;
    const cancel = () => {
      form.remove();
      opener?.focus();
    };
    const form = h('form', { class: 'label-form', onsubmit: (ev: Event) => { ev.preventDefault(); void save(); } },
      input, h('button', { type: 'submit' }, 'Save'), h('button', { type: 'button', onclick: cancel }, 'Cancel'));
    // Escape leaves the editor as Cancel does (and not the preview behind it).
    form.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      ev.preventDefault();
      ev.stopPropagation();
      cancel();
    });
    row.append(form);
    input.focus();
  }

  // The delete_result hotkey: the selected result's indexed document is
  // counted, then deleted once confirmed; an opened link without a document
  // can only be forgotten.
  private deleteDialog(item: HTMLElement, index: number): void {
    const url = item.dataset.url ?? '';
    const title = item.querySelector('.result-title')?.textContent || url;
    const isHistory = item.classList.contains('history');
    const query = this.lastText;
    const returnFocus = document.activeElement as HTMLElement | null;
    const message = h('p', { class: 'delete-message muted' }, 'Counting…');
    const confirm = h('button', { type: 'button', class: 'danger', hidden: true });
    const dialog = h('dialog', { class: 'delete-dialog', 'aria-labelledby': 'delete-dialog-title' },
      h('h2', { id: 'delete-dialog-title' }, 'Delete result'),
      h('p', { class: 'delete-title' }, title),
      h('p', { class: 'result-url' }, url),
      message,
      h('div', { class: 'buttons' }, confirm, h('button', { type: 'button', onclick: () => dialog.close() }, 'Cancel')));
    dialog.addEventListener('close', () => {
      dialog.remove();
      returnFocus?.focus();
    });
    document.body.append(dialog);
    dialog.showModal();

    const failed = (err: unknown) => {
      message.className = 'delete-message error';
      message.textContent = (err as Error).message;
    };
    const offer = (label: string, text: string, act: () => Promise<string>) => {
      message.className = 'delete-message';
      message.textContent = text;
      confirm.textContent = label;
      confirm.hidden = false;
      confirm.onclick = async () => {
        confirm.disabled = true;
        try {
          const done = await act();
          dialog.close();
          this.flash(done);
          this.reselect = index;
          this.refresh();
        } catch (err) {
          confirm.disabled = false;
          failed(err);
        }
      };
      confirm.focus();
    };
    const forget = () => offer('Forget', `No indexed document has this address. Forget it as an opened result for “${query}”?`, async () => {
      await postJSON('/history', { url, query, delete: true });
      return `Forgot ${url}.`;
    });
    if (!this.cfg.canWrite) {
      forget();
      return;
    }
    const selectQuery = addressQuery(url);
    void (async () => {
      let matched: number;
      try {
        matched = (await postJSON<{ matched: number }>('/delete', { query: selectQuery, dry_run: true }))?.matched ?? 0;
      } catch (err) {
        failed(err);
        return;
      }
      if (!dialog.open) return;
      if (matched > 0) {
        offer(`Delete ${plural(matched, 'document')}`,
          `${plural(matched, 'indexed document')} ${matched === 1 ? 'has' : 'have'} this address.`, async () => {
            const done = await postJSON<{ deleted: number }>('/delete', { query: selectQuery });
            return `Deleted ${plural(done?.deleted ?? 0, 'document')}.`;
          });
      } else if (isHistory && this.cfg.historyEnabled) {
        forget();
      } else {
        message.className = 'delete-message';
        message.textContent = 'No indexed document has this address.';
      }
    })();
  }

  private deleteTool(query: string): HTMLElement {
    const box = h('div', { class: 'delete-tool' });
    const start = h('button', { type: 'button', class: 'link danger' }, 'Delete matching documents…');
    start.addEventListener('click', async () => {
      clear(box);
      box.append(h('span', { class: 'muted' }, 'Counting…'));
      try {
        const dry = await postJSON<{ matched: number }>('/delete', { query, dry_run: true });
        const matched = dry?.matched ?? 0;
        clear(box);
        const confirm = h('button', { type: 'button', class: 'danger' }, `Delete ${plural(matched, 'document')}`);
        confirm.addEventListener('click', async () => {
          try {
            const done = await postJSON<{ deleted: number }>('/delete', { query });
            this.flash(`Deleted ${plural(done?.deleted ?? 0, 'document')}.`);
            this.refresh();
          } catch (err) {
            this.flash(`Deleting failed: ${(err as Error).message}`);
          }
        });
        box.append(h('span', { class: 'delete-count' }, `${plural(matched, 'document')} ${matched === 1 ? 'matches' : 'match'} “${query}”. `), confirm,
          h('button', { type: 'button', onclick: () => { clear(box); box.append(start); } }, 'Cancel'));
      } catch (err) {
        clear(box);
        box.append(start, h('span', { class: 'error' }, (err as Error).message));
      }
    });
    box.append(start);
    return box;
  }

  private async loadFacets(text: string): Promise<void> {
    const generation = ++this.facetGeneration;
    let facets: FacetAnswer;
    try {
      facets = await getJSON<FacetAnswer>('/facets', { q: text });
    } catch {
      // A refused query shows its error with the results; an unreachable
      // server shows the notice of the socket. The filters shown stay.
      if (generation === this.facetGeneration) this.facetsText = '';
      return;
    }
    if (generation !== this.facetGeneration) return;
    this.facetsText = text;
    clear(this.facetsEl);
    const chosen = new Set(this.chosenFilters(text).map((f) => `${f.field}:${f.value}`));
    const schema = this.cfg.search?.facets ?? [];
    for (const facet of schema) {
      const values = facet.valueSet ? this.cfg.search?.valueSets?.[facet.valueSet] ?? [] : [];
      let buckets: FacetBucket[];
      if (facet.kind === 'date_ranges') {
        // Date ranges come as a histogram of named buckets; shown in the
        // order of their value set.
        const counts = new Map((facets.date_histogram ?? []).map((b) => [b.name, b.count]));
        buckets = values.map((v) => ({ term: v.facetBucket || v.value, count: counts.get(v.facetBucket || v.value) ?? 0 }));
      } else {
        buckets = facets.terms?.[facet.name]?.terms ?? [];
      }
      buckets = buckets.filter((b) => b.count > 0);
      if (buckets.length === 0) continue;
      const list = h('ul', null);
      for (const b of buckets) {
        const known = values.find((v) => (v.facetBucket || v.value) === b.term);
        const value = known ? known.value : b.term;
        const label = b.label || known?.label || b.term;
        const word = `${facet.queryField}:${quoteValue(value)}`;
        const on = chosen.has(`${facet.queryField}:${value}`);
        // A chosen value is pressed; pressing it again takes the filter away.
        list.append(h('li', null, h('button', {
          type: 'button', class: on ? 'facet-value chosen' : 'facet-value', 'data-facet': facet.name, 'data-value': value,
          'aria-pressed': on ? 'true' : 'false',
          onclick: () => (on ? this.removeFilter(word) : this.addFilter(word)),
        }, h('span', null, label), h('span', { class: 'count' }, b.count))));
      }
      this.facetsEl.append(h('section', { class: 'facet' }, h('h3', null, facet.label), list));
    }
  }

  // The facet filters in the text: its words of the form field:value for a
  // facet's field (negated words and groups are the user's own).
  private chosenFilters(text: string): ChosenFilter[] {
    const schema = this.cfg.search?.facets ?? [];
    const chosen: ChosenFilter[] = [];
    for (const word of queryWords(text)) {
      const colon = word.indexOf(':');
      if (colon <= 0) continue;
      const field = word.slice(0, colon);
      const facet = schema.find((f) => f.queryField === field);
      if (!facet) continue;
      let value = word.slice(colon + 1);
      if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1).replace(/\\(.)/g, '$1');
      if (!value || `${field}:${quoteValue(value)}` !== word) continue;
      const known = facet.valueSet ? this.cfg.search?.valueSets?.[facet.valueSet]?.find((v) => v.value === value) : undefined;
      chosen.push({ word, field, value, label: `${facet.label}: ${known?.label || value}` });
    }
    return chosen;
  }

  // The bar above the results: the chosen filters as chips (a chip takes
  // its filter away) and, on narrow screens, the button that opens the
  // filters.
  private drawChips(): void {
    const text = this.input.value;
    const chosen = this.chosenFilters(text);
    clear(this.chipsEl);
    for (const f of chosen) {
      this.chipsEl.append(h('button', {
        type: 'button', class: 'filter-chip', 'data-filter': f.word, 'aria-label': `Remove filter ${f.label}`,
        onclick: () => this.removeFilter(f.word),
      }, h('span', null, f.label), h('span', { class: 'chip-x', 'aria-hidden': 'true' }, '×')));
    }
    this.filterToggle.textContent = chosen.length ? `Filters (${chosen.length})` : 'Filters';
    this.filterBar.classList.toggle('has-chips', chosen.length > 0);
    this.filterBar.hidden = !text.trim() || webSearchText(text) !== null;
  }

  private setFiltersOpen(open: boolean): void {
    this.element.classList.toggle('filters-open', open);
    this.filterToggle.setAttribute('aria-expanded', String(open));
  }

  private toggleFilters(): void {
    const open = !this.element.classList.contains('filters-open');
    this.setFiltersOpen(open);
    if (open) this.facetsEl.querySelector<HTMLElement>('.facet-value')?.focus({ preventScroll: true });
  }

  private addFilter(filter: string): void {
    const text = this.input.value.trim();
    if (queryWords(text).includes(filter)) return;
    this.input.value = text ? `${text} ${filter}` : filter;
    this.typed(true);
  }

  private removeFilter(filter: string): void {
    this.input.value = withoutFilter(this.input.value, filter);
    this.typed(true);
  }

  private openPreview(url: string, id: string | undefined, opener: HTMLElement | null): void {
    this.previewHost.hidden = false;
    this.element.classList.add('with-preview');
    this.preview.show({ url, id }, opener);
    // On narrow screens the panel sits above the results.
    if (window.matchMedia('(max-width: 760px)').matches) this.previewHost.scrollIntoView({ block: 'start' });
  }

  private closePreview(): void {
    this.previewHost.hidden = true;
    this.element.classList.remove('with-preview');
  }

  // Documents indexed before a new skip rule stay until deleted: count them
  // and offer the deletion.
  private async offerExclusion(pattern: string): Promise<void> {
    const query = ruleQuery(pattern);
    let matched = 0;
    try {
      matched = (await postJSON<{ matched: number }>('/delete', { query, dry_run: true }))?.matched ?? 0;
    } catch (err) {
      this.noticeEl.append(h('p', { class: 'error' }, `Counting excluded documents failed: ${(err as Error).message}`));
      return;
    }
    if (matched === 0) return;
    const box = h('p', { class: 'notice exclude-offer' },
      h('span', { class: 'exclude-count' }, `${plural(matched, 'indexed document')} ${matched === 1 ? 'matches' : 'match'} the new skip rule. `));
    box.append(h('button', {
      type: 'button', class: 'danger', onclick: async () => {
        try {
          const done = await postJSON<{ deleted: number }>('/delete', { query });
          this.flash(`Deleted ${plural(done?.deleted ?? 0, 'document')}.`);
          this.refresh();
        } catch (err) {
          box.append(h('span', { class: 'error' }, (err as Error).message));
        }
      },
    }, `Delete ${plural(matched, 'document')}`), ' ', h('button', { type: 'button', onclick: () => box.remove() }, 'Keep them'));
    this.noticeEl.append(box);
  }

  private flash(message: string): void {
    clear(this.noticeEl);
    this.noticeEl.append(h('p', { class: 'notice' }, message));
  }

  // Adds a rule for a result's domain or address to one of the rule lists.
  private ruleDialog(url: string): void {
    let host = '';
    try {
      host = new URL(url).hostname;
    } catch {
      /* no domain choice then */
    }
    const dialog = h('dialog', { class: 'rule-dialog' });
    const kind = h('select', { name: 'kind', 'aria-label': 'Match' },
      host ? h('option', { value: 'domain' }, `Domain ${host}`) : null,
      h('option', { value: 'exact_url' }, 'This exact address'));
    const subdomains = h('input', { type: 'checkbox', name: 'include_subdomains', checked: true });
    const group = h('select', { name: 'group', 'aria-label': 'Rule list' },
      h('option', { value: 'skip' }, 'Skip (do not index)'),
      h('option', { value: 'priority' }, 'Priority (rank higher)'),
      h('option', { value: 'allow' }, 'Allow (index only these)'),
      h('option', { value: 'versioning' }, 'Versioning (keep versions)'));
    const patternEl = h('code', { class: 'rule-pattern' });
    const message = h('p', { class: 'muted' });
    let pattern = '';
    // The latest preview: "Add rule" waits for it, so a click while the
    // pattern is being rebuilt (after a change of the match or of the
    // subdomain choice) saves the new pattern instead of doing nothing, and
    // an earlier, slower answer never replaces a later one.
    let previewSeq = 0;
    let previewing: Promise<void> = Promise.resolve();
    const previewRule = (): Promise<void> => {
      const seq = ++previewSeq;
      pattern = '';
      patternEl.textContent = '';
      const body: Record<string, unknown> = { url };
      if (kind.value === 'domain') {
        body.domain = host;
        body.include_subdomains = subdomains.checked;
      } else {
        body.exact_url = url;
      }
      previewing = (async () => {
        try {
          const answer = await postJSON<{ pattern: string; matches?: boolean }>('/rules/preview', body);
          if (seq !== previewSeq) return;
          pattern = answer?.pattern ?? '';
          patternEl.textContent = pattern;
          message.textContent = answer?.matches === false ? 'The pattern does not match this result.' : '';
        } catch (err) {
          if (seq === previewSeq) message.textContent = (err as Error).message;
        }
      })();
      return previewing;
    };
    kind.addEventListener('change', () => void previewRule());
    subdomains.addEventListener('change', () => void previewRule());
    const save = async () => {
      for (let waited: Promise<void> | null = null; waited !== previewing;) {
        waited = previewing;
        await waited;
      }
      // Without a pattern the preview's error is already shown.
      if (!pattern) return;
      try {
        const rules = await getJSON<Record<string, unknown>>('/rules');
        const current = Array.isArray(rules[group.value]) ? (rules[group.value] as unknown[]).map(String) : [];
        if (!current.includes(pattern)) current.push(pattern);
        await postForm('/rules', { [group.value]: current.join('\n') });
        dialog.close();
        this.flash(`Rule added to ${group.value}: ${pattern}`);
        if (group.value === 'skip') void this.offerExclusion(pattern);
      } catch (err) {
        message.textContent = `Saving failed: ${(err as Error).message}`;
      }
    };
    dialog.append(h('form', { method: 'dialog', onsubmit: (ev: Event) => { ev.preventDefault(); void save(); } },
      h('h2', null, 'Add a rule'),
      h('div', { class: 'field' }, h('label', null, 'Match ', kind), h('label', null, subdomains, ' include subdomains')),
      h('div', { class: 'field' }, h('label', null, 'List ', group)),
      h('div', { class: 'field' }, 'Pattern: ', patternEl),
      message,
      h('div', { class: 'buttons' }, h('button', { type: 'submit' }, 'Add rule'),
        h('button', { type: 'button', onclick: () => dialog.close() }, 'Cancel'))));
    const returnFocus = document.activeElement as HTMLElement | null;
    dialog.addEventListener('close', () => {
      dialog.remove();
      returnFocus?.focus();
    });
    document.body.append(dialog);
    dialog.showModal();
    void previewRule();
  }
}
