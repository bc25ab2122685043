// "/preview": one document's preview on a page of its own.
import { h } from '../dom';
import { PreviewPanel } from '../preview';

export function previewPage(): HTMLElement {
  const params = new URLSearchParams(location.search);
  const url = params.get('url') ?? '';
  const page = h('div', { class: 'preview-page' });
  if (!url) {
    page.append(h('p', { class: 'error' }, 'No document named: the address needs a url parameter.'));
    return page;
  }
  const panel = new PreviewPanel();
  page.append(panel.element);
  panel.show({ url, id: params.get('id') ?? undefined });
  return page;
}
