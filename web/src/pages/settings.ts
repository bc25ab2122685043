// The settings editor. Everything it shows comes from the catalog of
// GET /api/settings: categories, groups, labels, descriptions, schemas,
// effects, read-only reasons and sources. A draft of edits is validated and
// saved against the revision it was read from; sensitive changes show a
// review that must be acknowledged, and access changes run on trial until
// they are confirmed at their destination. Secret values never reach the
// page: such settings are edited as keep, replace or clear of a reference.
import { apiURL, request, routeURL } from '../api';
import { clear, h } from '../dom';

interface SettingSchema {
  type: string; control: string; collection: string; sensitivity: string;
  min?: number; max?: number; max_length?: number; choices?: string[]; choice_labels?: Record<string, string>;
}
interface FieldMetadata {
  path: string; category: string; group?: string; label: string; description: string; schema: SettingSchema;
  default?: unknown; effect: string; read_only_reason?: string; requires_confirmation: boolean;
}
interface FieldState {
  path: string; value?: unknown; source: { kind: string; locked?: boolean; web_selected?: boolean };
  editable: boolean; reason?: string; secret_present: boolean;
}
interface PendingAccess {
  revision: string; deadline: string; destination_url: string; confirmation_token?: string;
  authentication?: string; oauth_provider?: string;
}
interface SettingsRead {
  revision: string; fields: FieldMetadata[]; values: FieldState[];
  pending: { status: string } | null; pending_access: PendingAccess | null;
}
interface FieldError { path: string; code: string; message: string }
interface Review { mode: string; acknowledgment: string; changes: { path: string; before: string; after: string }[]; consequences: string[]; destination_url?: string }
interface SettingEdit { path: string; action: 'set' | 'reset'; value?: unknown }

// An answer of the settings API: its status and its JSON (null when empty).
async function settingsCall(path: string, body?: unknown): Promise<{ status: number; json: any; text: string }> {
  const res = await request(apiURL(path), body === undefined ? { own403: true } : { json: body, own403: true });
  const text = await res.text();
  let json: any = null;
  try {
    json = text.trim() ? JSON.parse(text) : null;
  } catch {
    json = null;
  }
  return { status: res.status, json, text: text.trim() };
}

function settingsError(answer: { status: number; json: any; text: string }): string {
  // A confirmation's own refusals say what to do; any other 403 is the
  // access check.
  if (answer.status === 403 && !['destination_required', 'fresh_authentication_required', 'confirmation_failed'].includes(answer.json?.code)) {
    return 'Administrator rights are needed to change settings.';
  }
  return answer.json?.error ?? (answer.text || `${answer.status}`);
}

// The sign-in page at a trial's destination (its base URL followed by
// "/settings"), returning to the settings there.
function trialSignInURL(destination: string): string {
  const base = destination.replace(/\/settings\/?$/, '');
  return `${base}/auth?${new URLSearchParams({ reason: 'confirm_access', return_to: '/settings' }).toString()}`;
}

const settingsSecret = (s: SettingSchema) => s.type === 'string' && (s.sensitivity === 'secret' || s.sensitivity === 'url');

export class SettingsPage {
  readonly element: HTMLElement;
  private readonly body = h('div', { class: 'settings-body' });
  private readonly status = h('div', { class: 'settings-status', role: 'status' });
  private readonly reviewEl = h('div', { class: 'settings-review' });
  private readonly trialEl = h('div', { class: 'settings-trial' });
  private read: SettingsRead | null = null;
  private readonly edits = new Map<string, SettingEdit>();
  private readonly errorEls = new Map<string, HTMLElement>();
  private countdown: number | undefined;

  constructor() {
    const reload = h('button', { type: 'button', class: 'reload-button' }, 'Reload configuration files');
    reload.addEventListener('click', () => void this.reloadServer());
    this.element = h('div', { class: 'settings-page' },
      h('div', { class: 'page-head' }, h('h1', null, 'Settings'), reload),
      this.trialEl, this.reviewEl,
      h('div', { class: 'settings-actions' },
        h('div', { class: 'buttons' },
          h('button', { type: 'button', onclick: () => void this.validate(false) }, 'Check'),
          h('button', { type: 'submit', class: 'save-settings', onclick: () => void this.validate(true) }, 'Save'),
          h('button', { type: 'button', onclick: () => void this.load(true) }, 'Discard changes')),
        this.status),
      this.body);
    void this.load(true);
  }

  destroy(): void {
    window.clearInterval(this.countdown);
  }

  private say(text: string, kind: 'notice' | 'error' = 'notice', ...extra: Node[]): void {
    clear(this.status);
    if (text) this.status.append(h('p', { class: kind }, text, extra.length ? ' ' : null, extra));
  }

  // Reads the settings; the draft is kept unless `fresh`.
  private async load(fresh: boolean): Promise<void> {
    const answer = await settingsCall('/settings');
    if (answer.status !== 200) {
      clear(this.body);
      this.say(`Reading the settings failed: ${settingsError(answer)}`, 'error');
      return;
    }
    this.read = answer.json as SettingsRead;
    if (fresh) this.edits.clear();
    clear(this.reviewEl);
    this.say(this.read.pending ? this.pendingText(this.read.pending.status) : '');
    this.drawTrial(this.read.pending_access);
    this.draw();
  }

  private pendingText(status: string): string {
    if (status === 'changed') return 'The configuration files describe changes that the server does not run yet: reload to apply them.';
    if (status === 'invalid') return 'The configuration files have changed but are not valid; the server keeps running the last good configuration.';
    return 'The configuration files cannot be read.';
  }

  private draw(): void {
    const read = this.read!;
    clear(this.body);
    this.errorEls.clear();
    const states = new Map(read.values.map((v) => [v.path, v]));
    const categories = new Map<string, Map<string, FieldMetadata[]>>();
    for (const f of read.fields) {
      const groups = categories.get(f.category) ?? new Map<string, FieldMetadata[]>();
      categories.set(f.category, groups);
      const g = f.group ?? '';
      groups.set(g, [...(groups.get(g) ?? []), f]);
    }
    const nav = h('nav', { class: 'settings-nav', 'aria-label': 'Setting categories' });
    const sections = h('div', { class: 'settings-sections' });
    for (const [category, groups] of categories) {
      const id = `settings-${category.replace(/[^a-z0-9_-]/gi, '-')}`;
      nav.append(h('a', { href: `#${id}` }, category.replace(/_/g, ' ')));
      const section = h('section', { class: 'settings-category', id, 'data-category': category },
        h('h2', null, category.replace(/_/g, ' ')));
      for (const [group, fields] of groups) {
        section.append(h('fieldset', { class: 'settings-group', 'data-group': group },
          group ? h('legend', null, group) : null,
          fields.map((f) => this.field(f, states.get(f.path)))));
      }
      sections.append(section);
    }
    this.body.append(nav, sections);
  }

  private setEdit(path: string, edit: SettingEdit | null): void {
    if (edit) this.edits.set(path, edit);
    else this.edits.delete(path);
    this.errorEls.get(path)?.replaceChildren();
  }

  private field(f: FieldMetadata, state: FieldState | undefined): HTMLElement {
    const readOnly = f.read_only_reason || (state && !state.editable ? state.reason || 'This setting cannot be edited here.' : '');
    const id = `setting-${f.path.replace(/[^a-z0-9_-]/gi, '-')}`;
    const error = h('div', { class: 'field-error error', role: 'alert' });
    this.errorEls.set(f.path, error);
    const facts = [
      f.effect !== 'runtime' && f.effect !== 'unknown' ? `needs a ${f.effect}` : '',
      state?.source?.kind ? `from ${state.source.kind.replace(/_/g, ' ')}` : '',
      f.requires_confirmation ? 'asks for confirmation' : '',
    ].filter(Boolean).join(' · ');
    const control = readOnly ? this.readOnlyValue(f, state) : this.control(f, state, id);
    const row = h('div', { class: 'setting', 'data-path': f.path },
      h('label', { class: 'setting-label', for: id }, f.label),
      h('div', { class: 'setting-control' }, control, this.oauthVerifyLink(f, state),
        state && state.source?.web_selected && !readOnly ? h('button', {
          type: 'button', class: 'link', title: 'Use the value from the configuration file or the default',
          onclick: (ev: Event) => {
            this.setEdit(f.path, { path: f.path, action: 'reset' });
            (ev.target as HTMLButtonElement).textContent = 'Resets when saved';
          },
        }, 'Reset') : null),
      h('div', { class: 'setting-help muted' }, f.description, facts ? h('span', { class: 'setting-facts' }, ` (${facts})`) : null),
      readOnly ? h('div', { class: 'setting-help muted' }, readOnly) : null,
      error);
    return row;
  }

  private readOnlyValue(f: FieldMetadata, state: FieldState | undefined): HTMLElement {
    if (f.schema.sensitivity !== 'none') return h('span', { class: 'muted' }, state?.secret_present ? 'Value stored (hidden)' : 'No stored value');
    return h('code', { class: 'setting-readonly' }, state?.value === undefined ? '' : JSON.stringify(state.value));
  }

  private control(f: FieldMetadata, state: FieldState | undefined, id: string): HTMLElement {
    const s = f.schema;
    const current = state?.value;
    // A draft kept across a re-read shows its own values.
    const pending = this.edits.get(f.path);
    const shown = pending?.action === 'set' && pending.value !== undefined ? pending.value : current;
    const set = (value: unknown, same: boolean) => this.setEdit(f.path, same ? null : { path: f.path, action: 'set', value });
    if (settingsSecret(s)) return this.secretControl(f, state, id);
    if (s.control === 'switch' || s.type === 'boolean') {
      const box = h('input', { type: 'checkbox', id, name: f.path, checked: shown === true });
      box.addEventListener('change', () => set(box.checked, box.checked === (current === true)));
      return box;
    }
    if (s.control === 'select' && s.choices) {
      const select = h('select', { id, name: f.path },
        s.choices.map((c) => h('option', { value: c, selected: c === shown }, s.choice_labels?.[c] ?? c)));
      select.addEventListener('change', () => set(select.value, select.value === current));
      return select;
    }
    if (s.type === 'integer' || s.type === 'number') {
      const input = h('input', { type: 'number', id, name: f.path, value: shown === undefined || shown === null ? '' : String(shown),
        min: s.min ?? null, max: s.max ?? null, step: s.type === 'integer' ? 1 : 'any' });
      input.addEventListener('input', () => set(input.value === '' ? null : Number(input.value), String(current ?? '') === input.value));
      return input;
    }
    if (s.type === 'string' && s.sensitivity === 'none') {
      const input = h('input', { type: s.control === 'url' ? 'url' : 'text', id, name: f.path, value: typeof shown === 'string' ? shown : '',
        maxlength: s.max_length || null });
      input.addEventListener('input', () => set(input.value, input.value === (current ?? '')));
      return input;
    }
    if (s.type === 'list' && s.sensitivity === 'none' && Array.isArray(current) && current.every((x) => typeof x === 'string')) {
      const area = h('textarea', { id, name: f.path, rows: Math.min(8, Math.max(2, current.length + 1)), spellcheck: 'false' });
      area.value = (Array.isArray(shown) ? shown as string[] : current as string[]).join('\n');
      area.addEventListener('input', () => {
        const items = area.value.split('\n').map((x) => x.trim()).filter(Boolean);
        set(items, JSON.stringify(items) === JSON.stringify(current));
      });
      return area;
    }
    // Collections are edited as JSON; secret members inside them appear as
    // reference forms and go back as they are unless replaced.
    const area = h('textarea', { id, name: f.path, rows: 4, spellcheck: 'false', class: 'json' });
    const original = current === undefined ? '' : JSON.stringify(current, null, 2);
    area.value = shown === current ? original : JSON.stringify(shown, null, 2);
    area.addEventListener('input', () => {
      if (area.value === original) return set(null, true);
      try {
        set(JSON.parse(area.value), false);
      } catch {
        this.errorEls.get(f.path)?.replaceChildren('Enter one valid JSON value.');
        this.edits.set(f.path, { path: f.path, action: 'set', value: undefined });
      }
    });
    return area;
  }

  // Keep, replace or clear: the stored value is never shown.
  private secretControl(f: FieldMetadata, state: FieldState | undefined, id: string): HTMLElement {
    const form = (state?.value ?? {}) as { action?: string; ref?: string };
    const stored = form.action === 'keep' || !!state?.secret_present;
    const choice = h('select', { id, name: f.path, 'aria-label': `${f.label}: action`, class: 'secret-action' },
      h('option', { value: 'keep' }, stored ? 'Keep the stored value' : 'Leave empty'),
      h('option', { value: 'replace' }, 'Replace'),
      stored ? h('option', { value: 'clear' }, 'Clear') : null);
    const input = h('input', { type: 'password', autocomplete: 'new-password', 'aria-label': `${f.label}: new value`, hidden: true, class: 'secret-value' });
    const update = () => {
      input.hidden = choice.value !== 'replace';
      const ref = form.ref ? { ref: form.ref } : {};
      if (choice.value === 'keep') this.setEdit(f.path, null);
      else if (choice.value === 'clear') this.setEdit(f.path, { path: f.path, action: 'set', value: { action: 'clear', ...ref } });
      else this.setEdit(f.path, { path: f.path, action: 'set', value: { action: 'replace', value: input.value, ...ref } });
    };
    const pending = this.edits.get(f.path)?.value as { action?: string; value?: string } | undefined;
    if (pending?.action === 'replace' || (pending?.action === 'clear' && stored)) {
      choice.value = pending.action;
      input.value = pending.value ?? '';
      update();
    }
    choice.addEventListener('change', update);
    input.addEventListener('input', update);
    return h('span', { class: 'secret-control' },
      h('span', { class: 'muted secret-state' }, stored ? 'Value stored (hidden)' : 'No stored value'), ' ', choice, input);
  }

  // A configured OAuth provider can be tried through its sign-in, which
  // returns to this page.
  private oauthVerifyLink(f: FieldMetadata, state: FieldState | undefined): HTMLElement | null {
    const m = /^server\.oauth\.([a-z0-9_-]+)\.client_id$/.exec(f.path);
    if (!m || typeof state?.value !== 'string' || !state.value) return null;
    return h('a', { class: 'oauth-verify', 'data-provider': m[1], href: apiURL('/oauth', { provider: m[1], return_to: '/settings' }) }, `Verify ${m[1]} sign-in`);
  }

  private draft(acknowledgment?: string): Record<string, unknown> {
    const body: Record<string, unknown> = { revision: this.read?.revision ?? '', edits: [...this.edits.values()] };
    if (acknowledgment !== undefined) body.acknowledgment = acknowledgment;
    return body;
  }

  private showFieldErrors(errors: FieldError[]): void {
    const loose: string[] = [];
    for (const e of errors) {
      const el = this.errorEls.get(e.path);
      if (el) el.replaceChildren(e.message);
      else loose.push(e.path ? `${e.path}: ${e.message}` : e.message);
    }
    this.say(`The draft was not accepted${loose.length ? `: ${loose.join('; ')}` : '; see the marked settings.'}`, 'error');
  }

  // A refusal that keeps the draft; a stale revision asks to read again.
  private refused(answer: { status: number; json: any; text: string }): void {
    const code = answer.json?.code;
    if (answer.status === 422 && Array.isArray(answer.json?.errors)) {
      this.showFieldErrors(answer.json.errors);
    } else if (code === 'stale_revision' || code === 'sources_changed') {
      this.say(settingsError(answer), 'error',
        h('button', { type: 'button', class: 'reread', onclick: () => void this.load(false).then(() => this.say('Settings read again; your changes are kept.')) }, 'Read the settings again'));
    } else {
      this.say(settingsError(answer), 'error');
    }
  }

  private async validate(save: boolean): Promise<void> {
    clear(this.reviewEl);
    if ([...this.edits.values()].some((e) => e.action === 'set' && e.value === undefined)) {
      this.say('Some settings hold invalid JSON.', 'error');
      return;
    }
    for (const el of this.errorEls.values()) el.replaceChildren();
    const answer = await settingsCall('/settings/validate', this.draft());
    if (answer.status !== 200) return this.refused(answer);
    if (answer.json?.requires_confirmation && answer.json.review) {
      this.say('');
      this.showReview(answer.json.review as Review);
      return;
    }
    if (!save) {
      this.say(this.edits.size ? 'The draft is valid.' : 'Nothing changed.');
      return;
    }
    await this.apply();
  }

  private showReview(review: Review): void {
    clear(this.reviewEl);
    const ack = h('input', { type: 'checkbox', name: 'acknowledge' });
    const apply = h('button', { type: 'button', class: 'danger', disabled: true }, review.mode === 'access' ? 'Apply on trial' : 'Apply');
    ack.addEventListener('change', () => { apply.disabled = !ack.checked; });
    apply.addEventListener('click', () => void this.apply(review.acknowledgment));
    this.reviewEl.append(h('section', { class: 'notice review', 'data-mode': review.mode },
      h('h2', null, review.mode === 'access' ? 'Review an access change' : 'Review sensitive changes'),
      h('ul', { class: 'consequences' }, review.consequences.map((c) => h('li', null, c))),
      h('table', { class: 'api-fields review-changes' },
        h('thead', null, h('tr', null, h('th', null, 'Setting'), h('th', null, 'Before'), h('th', null, 'After'))),
        h('tbody', null, review.changes.map((c) => h('tr', null, h('td', null, h('code', null, c.path)), h('td', null, c.before), h('td', null, c.after))))),
      review.mode === 'access' ? h('p', null, 'The change runs on trial and must be confirmed at ', h('code', null, review.destination_url ?? ''), ' before its deadline, or it is rolled back.') : null,
      h('label', null, ack, ' I have read the consequences and want to apply these changes.'),
      h('div', { class: 'buttons' }, apply, h('button', { type: 'button', onclick: () => clear(this.reviewEl) }, 'Back to the draft'))));
    this.reviewEl.scrollIntoView({ block: 'start' });
  }

  private async apply(acknowledgment?: string): Promise<void> {
    const answer = await settingsCall('/settings/apply', this.draft(acknowledgment));
    clear(this.reviewEl);
    if (answer.status === 202) {
      this.edits.clear();
      this.say('The access change runs on trial.');
      this.drawTrial(answer.json as PendingAccess);
      return;
    }
    if (answer.status !== 200) return this.refused(answer);
    await this.load(true);
    this.say('Settings saved.');
  }

  private drawTrial(trial: PendingAccess | null): void {
    window.clearInterval(this.countdown);
    clear(this.trialEl);
    if (!trial) return;
    const left = h('strong', { class: 'trial-countdown' });
    const deadline = new Date(trial.deadline).getTime();
    const tick = () => {
      const s = Math.max(0, Math.round((deadline - Date.now()) / 1000));
      left.textContent = `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
      if (s === 0) window.clearInterval(this.countdown);
    };
    tick();
    this.countdown = window.setInterval(tick, 1000);
    const here = new URL(routeURL('/settings'), location.origin).href;
    const atDestination = trial.destination_url.replace(/\/$/, '') === here.replace(/\/$/, '');
    const body = { revision: trial.revision, confirmation_token: trial.confirmation_token ?? null };
    const decide = async (path: string, done: string) => {
      const answer = await settingsCall(path, body);
      if (answer.status !== 200) {
        this.say(settingsError(answer), 'error');
        return;
      }
      window.clearInterval(this.countdown);
      clear(this.trialEl);
      // The outcome shows once the editor holds the settings now in force.
      await this.load(true);
      this.say(done);
    };
    this.trialEl.append(h('section', { class: 'notice trial' },
      h('h2', null, 'Access change on trial'),
      h('p', null, 'Time left to confirm: ', left, '. Without a confirmation the previous configuration returns.'),
      trial.authentication ? h('p', { class: 'muted' }, `Confirming needs a fresh sign-in (${trial.authentication}${trial.oauth_provider ? ` with ${trial.oauth_provider}` : ''}) through the new configuration. `,
        h('a', { href: trialSignInURL(trial.destination_url), class: 'trial-sign-in' }, 'Sign in again')) : null,
      h('p', null, atDestination ? 'Confirm here, at ' : 'Confirm at the new address: ', h('a', { href: trial.destination_url, class: 'trial-destination' }, trial.destination_url)),
      h('div', { class: 'buttons' },
        h('button', { type: 'button', class: 'confirm-trial', onclick: () => void decide('/settings/confirm', 'The access change is confirmed.') }, 'Confirm'),
        h('button', { type: 'button', class: 'cancel-trial', onclick: () => void decide('/settings/cancel', 'The access change was cancelled.') }, 'Cancel the change'))));
    this.trialEl.scrollIntoView({ block: 'start' });
  }

  private async reloadServer(): Promise<void> {
    const res = await request(apiURL('/reload'), { method: 'POST', own403: true });
    if (res.ok) {
      await this.load(false);
      this.say('The configuration files were read again.');
      return;
    }
    const text = (await res.text()).trim();
    this.say(`Reload failed: ${text || res.status}`, 'error');
  }
}

