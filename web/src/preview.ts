// The preview panel: the readable content of one document, an earlier
// version of it, another extractor's view, and the file download for local
// files. Used by the search page and the "/preview" page.
import { apiURL, getJSON, routeURL } from './api';
import { clear, formatDateTime, formatTime, h, plural, safeHref, sanitizeHTML } from './dom';

interface PreviewAnswer {
  title: string;
  content: string;
  template: string;
  added: number;
  updated: number;
  details: { type: string; language: string; label: string; visits: number; user_id: number; metadata: Record<string, unknown> };
  meta?: Record<string, unknown>;
  version_id?: number;
  version_created_at?: string;
  version_count?: number;
}

interface VersionEntry {
  id: number;
  created_at: string;
}

interface ExtractorEntry {
  name: string;
  description?: string;
}

export interface PreviewTarget {
  url: string;
  id?: string;
}

export interface PreviewOptions {
  // Hides the panel; without it the panel cannot be closed.
  onClose?: () => void;
  // Whether the panel links to the full-page preview.
  pageLink?: boolean;
  // The control that stands for the previewed document once the one that
  // opened the panel was drawn again (the results were refreshed).
  findOpener?: (target: PreviewTarget) => HTMLElement | null;
}

export class PreviewPanel {
  readonly element: HTMLElement;
  private target: PreviewTarget | null = null;
  private version = '';
  private extractor = '';
  private generation = 0;
  // What opened the panel: it gets the focus back when the panel closes.
  private opener: HTMLElement | null = null;
  // Escape closes the panel, unless a dialog above it takes the key.
  private readonly escape = (ev: KeyboardEvent) => {
    if (ev.key !== 'Escape' || ev.defaultPrevented) return;
    if (!this.element.isConnected) {
      document.removeEventListener('keydown', this.escape);
      return;
    }
    if (document.querySelector('dialog[open]')) return;
    ev.preventDefault();
    this.close();
  };

  constructor(private readonly options: PreviewOptions = {}) {
    this.element = h('section', { class: 'preview', 'aria-label': 'Preview' });
  }

  show(target: PreviewTarget, opener: HTMLElement | null = null): void {
    this.target = target;
    this.version = '';
    this.extractor = '';
    this.opener = opener;
    if (this.options.onClose) document.addEventListener('keydown', this.escape);
    void this.load();
  }

  // Hides the panel and returns the focus to the result it came from.
  close(): void {
    document.removeEventListener('keydown', this.escape);
    this.generation++;
    this.options.onClose?.();
    const target = this.target;
    let back = this.opener;
    this.opener = null;
    if (!back?.isConnected && target) back = this.options.findOpener?.(target) ?? null;
    back?.focus();
  }

  private async load(): Promise<void> {
    const target = this.target;
    if (!target) return;
    const generation = ++this.generation;
    const el = this.element;
    clear(el);
    el.append(h('p', { class: 'muted' }, 'Loading preview…'));
    const params = {
      url: target.url,
      document_id: target.id || undefined,
      extractor: this.extractor || undefined,
      version: this.version || undefined,
    };
    let preview: PreviewAnswer;
    try {
      preview = await getJSON<PreviewAnswer>('/preview', params);
    } catch (err) {
      if (generation !== this.generation) return;
      clear(el);
      el.append(this.header(null), h('p', { class: 'error' }, `Preview failed: ${(err as Error).message}`));
      return;
    }
    const [versions, extractors] = await Promise.all([
      getJSON<VersionEntry[]>('/versions', { url: target.url }).catch(() => [] as VersionEntry[]),
      getJSON<ExtractorEntry[]>('/extractors', { url: target.url, document_id: target.id || undefined }).catch(
        () => [] as ExtractorEntry[],
      ),
    ]);
    if (preview.details.type === 'local' && !target.id) {
      // The download needs the document's id.
      const doc = await getJSON<{ id?: string }>('/document', { url: target.url }).catch(() => null);
      if (doc?.id) target.id = doc.id;
    }
    if (generation !== this.generation) return;
    clear(el);
    el.append(this.header(preview), this.controls(preview, versions, extractors), this.body(preview));
  }

  private header(preview: PreviewAnswer | null): HTMLElement {
    const target = this.target!;
    const href = safeHref(target.url);
    const title = preview?.title || target.url;
    const actions = h('div', { class: 'preview-actions' });
    if (href) actions.append(h('a', { href, target: '_blank', rel: 'noopener noreferrer', class: 'button' }, 'Open'));
    if (preview?.details.type === 'local' && target.id) {
      actions.append(h('a', { href: apiURL('/file', { id: target.id }), class: 'button', download: '' }, 'Download file'));
    }
    if (this.options.pageLink) {
      const q = new URLSearchParams({ url: target.url });
      if (target.id) q.set('id', target.id);
      actions.append(h('a', { href: `${routeURL('/preview')}?${q}`, class: 'button', 'data-route': '' }, 'Full page'));
    }
    if (this.options.onClose) {
      actions.append(h('button', { type: 'button', class: 'close', 'aria-label': 'Close preview', onclick: () => this.close() }, '×'));
    }
    return h('header', { class: 'preview-header' },
      h('h2', null, title),
      h('div', { class: 'preview-url' }, target.url),
      actions);
  }

  private controls(preview: PreviewAnswer, versions: VersionEntry[], extractors: ExtractorEntry[]): HTMLElement {
    const bar = h('div', { class: 'preview-controls' });
    const facts: string[] = [];
    if (preview.updated) facts.push(`updated ${formatTime(preview.updated)}`);
    if (preview.added && preview.added !== preview.updated) facts.push(`added ${formatTime(preview.added)}`);
    if (preview.details.type) facts.push(preview.details.type);
    if (preview.details.language) facts.push(preview.details.language);
    if (preview.details.visits) facts.push(plural(preview.details.visits, 'visit'));
    if (preview.details.label) facts.push(`label: ${preview.details.label}`);
    bar.append(h('span', { class: 'muted' }, facts.join(' · ')));

    if (versions.length > 0) {
      const select = h('select', { 'aria-label': 'Version', class: 'version-select' },
        h('option', { value: '' }, 'Current version'),
        versions.map((v) => h('option', { value: String(v.id), selected: String(v.id) === this.version }, `Version of ${formatDateTime(v.created_at)}`)));
      select.addEventListener('change', () => {
        this.version = select.value;
        void this.load();
      });
      bar.append(h('label', null, 'Version ', select));
    }
    if (extractors.length > 1 || this.extractor) {
      const select = h('select', { 'aria-label': 'Extractor', class: 'extractor-select' },
        h('option', { value: '' }, 'Default view'),
        extractors.map((x) => h('option', { value: x.name, selected: x.name === this.extractor, title: x.description ?? '' }, x.name)));
      select.addEventListener('change', () => {
        this.extractor = select.value;
        void this.load();
      });
      bar.append(h('label', null, 'Extractor ', select));
    }
    if (preview.version_id) {
      bar.append(h('div', { class: 'notice version-notice' },
        `Showing the version of ${formatDateTime(preview.version_created_at ?? '')}`));
    }
    return bar;
  }

  private body(preview: PreviewAnswer): HTMLElement {
    // Plain-text previews arrive as escaped text; both forms go through the
    // sanitiser, so only allowed markup reaches the page.
    const html = preview.template !== '' || /^\s*</.test(preview.content);
    const template = preview.template.replace(/[^a-z0-9_-]/gi, '');
    const content = h('div', { class: `preview-content${html ? '' : ' plain'}${template ? ` template-${template}` : ''}` });
    content.append(sanitizeHTML(preview.content));
    return content;
  }
}
