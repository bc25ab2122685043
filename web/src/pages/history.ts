// The history page: the pages opened from search results and the pages
// indexed most recently, each paged by 100 through its cursor, narrowed by a
// filter and by a calendar of days and months in the browser's time zone.
import { apiURL, faviconURL, getJSON, postJSON } from '../api';
import { clear, formatDateTime, h, plural, safeHref } from '../dom';
import { PreviewPanel } from '../preview';

interface OpenedItem { id: number; url: string; title: string; query: string; added: number; add_count: number }
interface OpenedPage { documents: OpenedItem[]; last_id: number; last_updated_at?: string }
interface IndexedDoc { id?: string; url: string; title?: string; added?: number; updated?: number; add_count?: number; favicon_key?: string; type?: number }
interface IndexedPage { documents?: IndexedDoc[] | null; page_key?: string }
interface Bucket { key: string; from?: number; to: number; count: number }
interface Calendar { days?: { items?: Bucket[] } | Bucket[]; older?: Bucket; months?: { items?: Bucket[] } | Bucket[] }

// The longest range the server breaks down by day.
const historyMaxDrillSeconds = 32 * 24 * 3600;

function historyBuckets(list: Calendar['days']): Bucket[] {
  if (!list) return [];
  return Array.isArray(list) ? list : list.items ?? [];
}

function historyZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch {
    return '';
  }
}

// "day:2026-03-04" → "Wed 4 Mar", "month:2026-03" → "March 2026".
function historyBucketLabel(b: Bucket): string {
  const [kind, date] = b.key.split(':');
  if (kind === 'day' && date) {
    const [y, m, d] = date.split('-').map(Number);
    return new Date(y, m - 1, d).toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
  }
  if (kind === 'month' && date) {
    const [y, m] = date.split('-').map(Number);
    return new Date(y, m - 1, 1).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
  }
  return b.key === 'older' ? 'Older' : b.key;
}

interface Range { from: number; to: number; label: string }

export class HistoryPage {
  readonly element: HTMLElement;
  private opened = new URLSearchParams(location.search).get('opened') !== 'false';
  private filter = '';
  private range: Range | null = null;
  private drill: Range | null = null;
  private readonly filterInput: HTMLInputElement;
  private readonly tabs: HTMLElement;
  private readonly calendarEl: HTMLElement;
  private readonly listEl: HTMLElement;
  private readonly statusEl: HTMLElement;
  private readonly moreEl: HTMLElement;
  private readonly rssLink: HTMLAnchorElement;
  private readonly previewHost: HTMLElement;
  private readonly preview: PreviewPanel;
  private readonly deleteBox: HTMLElement;
  private generation = 0;
  private filterTimer: number | undefined;

  constructor(private readonly canWrite: boolean) {
    this.filterInput = h('input', { type: 'search', name: 'filter', placeholder: 'Filter by title or address', 'aria-label': 'Filter', class: 'history-filter' });
    this.filterInput.addEventListener('input', () => {
      window.clearTimeout(this.filterTimer);
      this.filterTimer = window.setTimeout(() => {
        this.filter = this.filterInput.value.trim();
        this.range = null;
        this.drill = null;
        this.reload();
      }, 200);
    });
    this.tabs = h('div', { class: 'tabs', role: 'tablist' });
    this.calendarEl = h('nav', { class: 'calendar', 'aria-label': 'Calendar' });
    this.listEl = h('ol', { class: 'history-list' });
    this.statusEl = h('p', { class: 'muted history-status', role: 'status' });
    this.moreEl = h('div', { class: 'history-more' });
    this.rssLink = h('a', { class: 'rss-link', href: '#', target: '_blank', rel: 'noopener' }, 'RSS feed');
    this.deleteBox = h('div', { class: 'delete-tool' });
    this.preview = new PreviewPanel({ onClose: () => this.closePreview(), pageLink: true });
    this.previewHost = h('div', { class: 'preview-host', hidden: true }, this.preview.element);
    this.element = h('div', { class: 'history-page' },
      h('div', { class: 'page-head' }, h('h1', null, 'History'), this.rssLink),
      this.tabs,
      h('div', { class: 'history-tools' }, this.filterInput, this.deleteBox),
      h('div', { class: 'history-body' },
        this.calendarEl,
        h('main', { class: 'history-main' }, this.statusEl, this.listEl, this.moreEl),
        this.previewHost));
    this.reload();
  }

  destroy(): void {
    window.clearTimeout(this.filterTimer);
    this.generation++;
  }

  private params(): Record<string, string | number | undefined> {
    return {
      opened: this.opened ? 'true' : undefined,
      filter: this.filter || undefined,
      date_from: this.range?.from || undefined,
      date_to: this.range?.to || undefined,
    };
  }

  private reload(): void {
    const generation = ++this.generation;
    this.drawTabs();
    clear(this.listEl);
    clear(this.moreEl);
    this.drawDeleteTool();
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(this.params())) if (v !== undefined) q.set(k, String(v));
    q.set('format', 'rss');
    this.rssLink.href = `${apiURL('/history')}?${q}`;
    this.statusEl.textContent = 'Loading…';
    void this.loadPage(generation, {});
    void this.loadCalendar(generation);
  }

  private drawTabs(): void {
    clear(this.tabs);
    const tab = (opened: boolean, label: string) => h('button', {
      type: 'button', role: 'tab', class: this.opened === opened ? 'tab active' : 'tab', 'aria-selected': this.opened === opened ? 'true' : 'false',
      onclick: () => {
        if (this.opened === opened) return;
        this.opened = opened;
        this.range = null;
        this.drill = null;
        this.reload();
      },
    }, label);
    this.tabs.append(tab(true, 'Visited'), tab(false, 'Indexed'));
  }

  // Documents can be deleted by the filter's text as a query (indexed list).
  private drawDeleteTool(): void {
    clear(this.deleteBox);
    if (!this.canWrite || this.opened || !this.filter) return;
    const query = this.filter;
    const start = h('button', { type: 'button', class: 'link danger' }, 'Delete documents matching the filter…');
    start.addEventListener('click', async () => {
      clear(this.deleteBox);
      try {
        const dry = await postJSON<{ matched: number }>('/delete', { query, dry_run: true });
        const matched = dry?.matched ?? 0;
        clear(this.deleteBox);
        this.deleteBox.append(h('span', { class: 'delete-count' }, `${plural(matched, 'document')} ${matched === 1 ? 'matches' : 'match'} “${query}”. `),
          h('button', {
            type: 'button', class: 'danger', onclick: async () => {
              try {
                const done = await postJSON<{ deleted: number }>('/delete', { query });
                this.reload();
                this.statusEl.textContent = `Deleted ${plural(done?.deleted ?? 0, 'document')}.`;
              } catch (err) {
                this.deleteBox.append(h('span', { class: 'error' }, (err as Error).message));
              }
            },
          }, `Delete ${plural(matched, 'document')}`),
          h('button', { type: 'button', onclick: () => this.drawDeleteTool() }, 'Cancel'));
      } catch (err) {
        this.deleteBox.append(start, h('span', { class: 'error' }, (err as Error).message));
      }
    });
    this.deleteBox.append(start);
  }

  private async loadPage(generation: number, cursor: Record<string, string | number | undefined>): Promise<void> {
    const params = { ...this.params(), ...cursor };
    try {
      if (this.opened) {
        const page = await getJSON<OpenedPage>('/history', params);
        if (generation !== this.generation) return;
        for (const item of page.documents ?? []) this.listEl.append(this.openedRow(item));
        this.finishPage(generation, (page.documents?.length ?? 0) >= 100 ? { last_id: page.last_id, last_updated_at: page.last_updated_at } : null);
      } else {
        const page = await getJSON<IndexedPage | null>('/history', params);
        if (generation !== this.generation) return;
        for (const doc of page?.documents ?? []) this.listEl.append(this.indexedRow(doc));
        this.finishPage(generation, page?.page_key && (page.documents?.length ?? 0) >= 100 ? { last: page.page_key } : null);
      }
    } catch (err) {
      if (generation !== this.generation) return;
      this.statusEl.textContent = '';
      this.listEl.append(h('li', { class: 'error' }, (err as Error).message));
    }
  }

  private finishPage(generation: number, next: Record<string, string | number | undefined> | null): void {
    const n = this.listEl.children.length;
    const where = this.range ? ` in ${this.range.label}` : '';
    this.statusEl.textContent = n === 0 ? `Nothing here${where}.` : `${plural(n, 'entry', 'entries')} shown${where}`;
    clear(this.moreEl);
    if (!next) return;
    const more = h('button', { type: 'button', class: 'more' }, 'More');
    more.addEventListener('click', () => {
      more.disabled = true;
      void this.loadPage(generation, next);
    });
    this.moreEl.append(more);
  }

  private favicon(key?: string): HTMLElement {
    if (key) return h('img', { class: 'favicon', src: faviconURL(key), alt: '', width: 16, height: 16, loading: 'lazy' });
    return h('span', { class: 'favicon blank', 'aria-hidden': 'true' });
  }

  private titleLink(url: string, title: string): HTMLElement {
    const href = safeHref(url);
    return href ? h('a', { href, class: 'history-title', rel: 'noopener noreferrer', target: '_blank' }, title || url)
      : h('span', { class: 'history-title' }, title || url);
  }

  private openedRow(item: OpenedItem): HTMLElement {
    const row = h('li', { class: 'history-item', 'data-url': item.url, 'data-id': String(item.id) });
    row.append(
      h('div', { class: 'result-head' }, this.favicon(), this.titleLink(item.url, item.title)),
      h('div', { class: 'result-url' }, item.url),
      h('div', { class: 'result-meta' },
        h('span', { class: 'muted' }, `for “${item.query}”`),
        h('time', { class: 'muted', datetime: new Date(item.added * 1000).toISOString() }, formatDateTime(item.added)),
        h('span', { class: 'actions' },
          h('button', { type: 'button', class: 'link', onclick: (ev: Event) => this.openPreview(item.url, undefined, ev.currentTarget as HTMLElement) }, 'Preview'),
          h('button', {
            type: 'button', class: 'link', onclick: async () => {
              try {
                await postJSON('/history', { url: item.url, query: item.query, delete: true });
                row.remove();
              } catch (err) {
                row.append(h('p', { class: 'error' }, (err as Error).message));
              }
            },
          }, 'Forget'))));
    return row;
  }

  private indexedRow(doc: IndexedDoc): HTMLElement {
    const row = h('li', { class: 'history-item', 'data-url': doc.url });
    row.append(
      h('div', { class: 'result-head' }, this.favicon(doc.favicon_key), this.titleLink(doc.url, doc.title ?? '')),
      h('div', { class: 'result-url' }, doc.url),
      h('div', { class: 'result-meta' },
        doc.updated ? h('time', { class: 'muted', datetime: new Date(doc.updated * 1000).toISOString() }, formatDateTime(doc.updated)) : null,
        doc.add_count && doc.add_count > 1 ? h('span', { class: 'muted' }, `added ${doc.add_count}×`) : null,
        h('span', { class: 'actions' },
          h('button', { type: 'button', class: 'link', onclick: (ev: Event) => this.openPreview(doc.url, doc.id, ev.currentTarget as HTMLElement) }, 'Preview'))));
    return row;
  }

  private async loadCalendar(generation: number): Promise<void> {
    const params: Record<string, string | number | undefined> = {
      opened: this.opened ? 'true' : undefined,
      filter: this.filter || undefined,
      timezone: historyZone() || undefined,
    };
    let cal: Calendar;
    try {
      if (this.drill) {
        cal = await getJSON<Calendar>('/history/timeline', { ...params, date_from: this.drill.from, date_to: this.drill.to });
      } else {
        cal = await getJSON<Calendar>('/history/timeline', params);
      }
    } catch (err) {
      if (generation !== this.generation) return;
      clear(this.calendarEl);
      this.calendarEl.append(h('p', { class: 'error' }, (err as Error).message));
      return;
    }
    if (generation !== this.generation) return;
    clear(this.calendarEl);
    const bucketButton = (b: Bucket, onPick: () => void) => {
      const active = this.range && this.range.from === (b.from ?? 0) && this.range.to === b.to;
      return h('li', null, h('button', {
        type: 'button', class: active ? 'bucket active' : 'bucket', 'data-key': b.key, disabled: b.count === 0,
        onclick: onPick,
      }, h('span', null, historyBucketLabel(b)), h('span', { class: 'count' }, b.count)));
    };
    const pick = (b: Bucket, drill: boolean) => {
      this.range = { from: b.from ?? 0, to: b.to, label: historyBucketLabel(b) };
      // Months break down by day; a range longer than the server allows does not.
      if (drill && b.from && b.to - b.from <= historyMaxDrillSeconds) this.drill = { from: b.from, to: b.to, label: historyBucketLabel(b) };
      this.reload();
    };
    const head = h('div', { class: 'calendar-head' });
    if (this.range || this.drill) {
      head.append(h('button', {
        type: 'button', class: 'link', onclick: () => { this.range = null; this.drill = null; this.reload(); },
      }, 'All time'));
    }
    if (this.drill) head.append(h('strong', null, ` ${this.drill.label}`));
    this.calendarEl.append(head);
    const days = historyBuckets(cal.days);
    this.calendarEl.append(h('ul', { class: 'buckets days' }, days.map((b) => bucketButton(b, () => pick(b, false)))));
    if (!this.drill) {
      if (cal.older) this.calendarEl.append(h('ul', { class: 'buckets older' }, bucketButton(cal.older, () => pick(cal.older!, false))));
      const months = historyBuckets(cal.months);
      if (months.length) this.calendarEl.append(h('ul', { class: 'buckets months' }, months.map((b) => bucketButton(b, () => pick(b, true)))));
    }
  }

  private openPreview(url: string, id: string | undefined, opener: HTMLElement): void {
    this.previewHost.hidden = false;
    this.element.classList.add('with-preview');
    this.preview.show({ url, id }, opener);
  }

  private closePreview(): void {
    this.previewHost.hidden = true;
    this.element.classList.remove('with-preview');
  }
}
