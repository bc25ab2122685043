// Small DOM helpers. Text always goes in as text; the only HTML the
// application inserts is the server's highlight markup and sanitised
// preview content, both through sanitizeHTML below.

type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [name, value] of Object.entries(attrs)) {
      if (value === null || value === undefined || value === false) continue;
      // Links and image sources come from safeHref or from the
      // application's own routes; callers never pass outside text here.
      if (name.startsWith('on') && typeof value === 'function') {
        el.addEventListener(name.slice(2), value);
      } else if (value === true) {
        el.setAttribute(name, '');
      } else {
        el.setAttribute(name, String(value));
      }
    }
  }
  append(el, children);
  return el;
}

export function append(el: Node, children: (Child | Child[])[]): void {
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
}

export function clear(el: Element): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

// A URL worth a link: only http and https; anything else (javascript:,
// data:, file:, relative texts) is shown as text.
export function safeHref(url: string): string | null {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

// Tags kept by the sanitiser, with the attributes each may keep.
const allowedTags: Record<string, string[]> = {
  a: ['href', 'title'], abbr: ['title'], b: [], blockquote: [], br: [], caption: [], code: [], dd: [], del: [],
  details: [], div: [], dl: [], dt: [], em: [], figcaption: [], figure: [], h1: [], h2: [], h3: [], h4: [], h5: [],
  h6: [], hr: [], i: [], img: ['src', 'alt', 'title', 'width', 'height'], ins: [], kbd: [], li: [], mark: [],
  ol: ['start'], p: [], pre: [], q: [], s: [], section: [], article: [], header: [], footer: [], small: [],
  span: [], strong: [], sub: [], summary: [], sup: [], table: [], tbody: [], td: ['colspan', 'rowspan'],
  tfoot: [], th: ['colspan', 'rowspan'], thead: [], time: ['datetime'], tr: [], u: [], ul: [],
};
// Dropped with everything inside them.
const droppedTags = new Set(['script', 'style', 'iframe', 'object', 'embed', 'template', 'noscript', 'svg', 'math',
  'form', 'input', 'button', 'select', 'textarea', 'link', 'meta', 'base', 'frame', 'frameset', 'title', 'head']);

function safeImageSrc(src: string): string | null {
  if (/^data:image\/(png|gif|jpe?g|webp);/i.test(src)) return src;
  return safeHref(src);
}

// Copies only allowed elements and attributes of `source` into `target`.
function copySanitized(source: Node, target: Node, only: Set<string> | null): void {
  for (const node of Array.from(source.childNodes)) {
    if (node.nodeType === Node.TEXT_NODE) {
      target.appendChild(document.createTextNode(node.textContent ?? ''));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const el = node as Element;
    const tag = el.tagName.toLowerCase();
    if (droppedTags.has(tag)) continue;
    const attrs = allowedTags[tag];
    if (!attrs || (only && !only.has(tag))) {
      // Unknown wrapper: keep its content.
      copySanitized(el, target, only);
      continue;
    }
    // An image without a usable address would only show a broken icon.
    if (tag === 'img' && !safeImageSrc(el.getAttribute('src') ?? '')) continue;
    const out = document.createElement(tag);
    for (const name of attrs) {
      const value = el.getAttribute(name);
      if (value === null) continue;
      if (name === 'href') {
        const href = safeHref(value);
        if (href) {
          out.setAttribute('href', href);
          out.setAttribute('rel', 'noopener noreferrer nofollow');
          out.setAttribute('target', '_blank');
        }
      } else if (name === 'src') {
        const src = safeImageSrc(value);
        if (src) {
          out.setAttribute('src', src);
          out.setAttribute('loading', 'lazy');
          out.setAttribute('referrerpolicy', 'no-referrer');
        }
      } else {
        out.setAttribute(name, value);
      }
    }
    copySanitized(el, out, only);
    target.appendChild(out);
  }
}

// Parses `html` inertly (no script runs, no resource loads) and returns a
// fragment of the allowed elements only. With `only`, just those tags.
export function sanitizeHTML(html: string, only: string[] | null = null): DocumentFragment {
  const parsed = new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html');
  const fragment = document.createDocumentFragment();
  copySanitized(parsed.body, fragment, only ? new Set(only) : null);
  return fragment;
}

// Snippets carry the server's <mark> highlight and escaped text, nothing else.
export function highlighted(html: string): DocumentFragment {
  return sanitizeHTML(html, ['mark', 'b', 'em', 'strong']);
}

export function formatTime(seconds: number): string {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

export function formatDateTime(value: string | number): string {
  const d = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  return d.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// "1 document", "2 documents".
export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}
