// The rules page: the four pattern groups edited as lists (one pattern a
// line), a builder that makes a pattern from a domain, an exact address or a
// typed pattern and tests it against an address, the deletion of documents
// a new skip rule excludes, and the query aliases.
import { APIError, getJSON, postForm, postJSON } from '../api';
import { clear, h, plural } from '../dom';

type RuleGroup = 'allow' | 'skip' | 'priority' | 'versioning';
const ruleGroups: { name: RuleGroup; label: string; help: string }[] = [
  { name: 'skip', label: 'Skip', help: 'Addresses that are never indexed.' },
  { name: 'allow', label: 'Allow', help: 'When not empty, only matching addresses are indexed.' },
  { name: 'priority', label: 'Priority', help: 'Matching documents rank higher.' },
  { name: 'versioning', label: 'Versioning', help: 'Earlier versions of matching pages are kept.' },
];

interface RulesAnswer { allow?: string[]; skip?: string[]; priority?: string[]; versioning?: string[]; aliases?: Record<string, string> }

// A rule pattern as a query for the documents whose address it matches.
// Patterns hold no white space, so the raw form keeps every character; only
// a pattern that begins with a quote needs the quoted form (in which
// backslashes stay as they are).
export function ruleQuery(pattern: string): string {
  return pattern.startsWith('"') ? `url_re:"${pattern.replace(/"/g, '\\"')}"` : `url_re:${pattern}`;
}

function rulesLines(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

export class RulesPage {
  readonly element: HTMLElement;
  private readonly areas = new Map<RuleGroup, HTMLTextAreaElement>();
  private readonly messageEl = h('div', { class: 'rules-message', role: 'status' });
  private readonly excludeEl = h('div', { class: 'exclude-tool' });
  private readonly aliasList = h('ul', { class: 'alias-list' });
  private saved: Record<RuleGroup, string[]> = { allow: [], skip: [], priority: [], versioning: [] };
  // The lists stay read-only until the stored rules are in them: typing
  // earlier would be overwritten when they arrive, and saving earlier would
  // replace every stored group with empty lists.
  private loaded = false;
  private readonly saveButton = h('button', { type: 'submit', disabled: true }, 'Save rules');

  constructor() {
    const form = h('form', { class: 'rules-form' });
    for (const g of ruleGroups) {
      const area = h('textarea', { name: g.name, rows: 5, spellcheck: 'false', 'aria-label': `${g.label} rules`, disabled: true });
      this.areas.set(g.name, area);
      form.append(h('fieldset', { class: 'rule-group' },
        h('legend', null, g.label), h('p', { class: 'muted' }, g.help), area));
    }
    form.append(h('div', { class: 'buttons' }, this.saveButton));
    form.addEventListener('submit', (ev) => { ev.preventDefault(); void this.save(); });
    this.element = h('div', { class: 'rules-page' },
      h('h1', null, 'Rules and aliases'),
      h('p', { class: 'muted' }, 'One pattern a line; patterns are regular expressions searched anywhere in the address.'),
      this.messageEl, this.excludeEl,
      h('div', { class: 'rules-columns' },
        form,
        h('div', null, this.builder(), this.aliases())));
    void this.load();
  }

  private async load(): Promise<void> {
    try {
      const rules = await getJSON<RulesAnswer>('/rules');
      for (const g of ruleGroups) {
        this.saved[g.name] = rules[g.name] ?? [];
        const area = this.areas.get(g.name)!;
        area.value = this.saved[g.name].join('\n');
        area.disabled = false;
      }
      this.loaded = true;
      this.saveButton.disabled = false;
      this.drawAliases(rules.aliases ?? {});
    } catch (err) {
      this.say(`Loading the rules failed: ${(err as Error).message}`, true);
    }
  }

  private say(text: string, error = false): void {
    clear(this.messageEl);
    if (text) this.messageEl.append(h('p', { class: error ? 'error' : 'notice' }, text));
  }

  private async save(): Promise<void> {
    if (!this.loaded) return;
    const form: Record<string, string> = {};
    for (const g of ruleGroups) form[g.name] = rulesLines(this.areas.get(g.name)!.value).join('\n');
    const before = this.saved.skip;
    try {
      await postForm('/rules', form);
    } catch (err) {
      // The draft stays as typed so that it can be mended.
      this.say(err instanceof APIError ? err.message : `Saving failed: ${(err as Error).message}`, true);
      return;
    }
    for (const g of ruleGroups) this.saved[g.name] = rulesLines(form[g.name]);
    this.say('Rules saved.');
    const added = this.saved.skip.filter((p) => !before.includes(p));
    clear(this.excludeEl);
    if (added.length > 0) void this.offerExclusion(added);
  }

  // Documents indexed before a new skip rule stay until deleted; count them
  // and offer the deletion.
  private async offerExclusion(patterns: string[]): Promise<void> {
    const query = patterns.map(ruleQuery).join(' OR ');
    let matched = 0;
    try {
      matched = (await postJSON<{ matched: number }>('/delete', { query, dry_run: true }))?.matched ?? 0;
    } catch (err) {
      this.excludeEl.append(h('p', { class: 'error' }, `Counting excluded documents failed: ${(err as Error).message}`));
      return;
    }
    if (matched === 0) return;
    const box = h('div', { class: 'notice exclude-offer' },
      h('span', { class: 'exclude-count' }, `${plural(matched, 'indexed document')} ${matched === 1 ? 'matches' : 'match'} the new skip ${patterns.length === 1 ? 'rule' : 'rules'}. `));
    box.append(
      h('button', {
        type: 'button', class: 'danger', onclick: async () => {
          try {
            const done = await postJSON<{ deleted: number }>('/delete', { query });
            clear(box);
            box.append(`Deleted ${plural(done?.deleted ?? 0, 'document')}.`);
          } catch (err) {
            box.append(h('span', { class: 'error' }, (err as Error).message));
          }
        },
      }, `Delete ${plural(matched, 'document')}`),
      ' ',
      h('button', { type: 'button', onclick: () => box.remove() }, 'Keep them'));
    this.excludeEl.append(box);
  }

  private builder(): HTMLElement {
    const kind = h('select', { name: 'kind', 'aria-label': 'Build from' },
      h('option', { value: 'domain' }, 'Domain'),
      h('option', { value: 'exact_url' }, 'Exact address'),
      h('option', { value: 'pattern' }, 'Pattern'));
    const input = h('input', { type: 'text', name: 'source', 'aria-label': 'Domain, address or pattern', placeholder: 'example.com', spellcheck: 'false' });
    const subdomains = h('input', { type: 'checkbox', name: 'include_subdomains' });
    const subLabel = h('label', null, subdomains, ' include subdomains');
    const testURL = h('input', { type: 'url', name: 'test_url', 'aria-label': 'Test address', placeholder: 'https://example.com/page' });
    const group = h('select', { name: 'group', 'aria-label': 'Rule list' }, ruleGroups.map((g) => h('option', { value: g.name }, g.label)));
    const patternEl = h('code', { class: 'built-pattern' });
    const result = h('p', { class: 'builder-result', role: 'status' });
    const addButton = h('button', { type: 'button', disabled: true }, 'Add to list');
    let pattern = '';
    kind.addEventListener('change', () => {
      subLabel.hidden = kind.value !== 'domain';
      input.placeholder = kind.value === 'domain' ? 'example.com' : kind.value === 'exact_url' ? 'https://example.com/page' : '(?i)example\\.com/docs/';
    });
    const build = async () => {
      pattern = '';
      patternEl.textContent = '';
      addButton.disabled = true;
      result.className = 'builder-result';
      const body: Record<string, unknown> = { [kind.value]: input.value };
      if (kind.value === 'domain') body.include_subdomains = subdomains.checked;
      if (testURL.value.trim()) body.url = testURL.value;
      try {
        const answer = await postJSON<{ pattern: string; matches?: boolean }>('/rules/preview', body);
        pattern = answer?.pattern ?? '';
        patternEl.textContent = pattern;
        addButton.disabled = !pattern;
        result.textContent = answer?.matches === undefined ? '' : answer.matches ? 'The test address matches.' : 'The test address does not match.';
        result.classList.add(answer?.matches === false ? 'no-match' : 'match');
      } catch (err) {
        result.textContent = (err as Error).message;
        result.classList.add('error');
      }
    };
    addButton.addEventListener('click', () => {
      if (!pattern || !this.loaded) return;
      const area = this.areas.get(group.value as RuleGroup)!;
      const lines = rulesLines(area.value);
      if (!lines.includes(pattern)) lines.push(pattern);
      area.value = lines.join('\n');
      this.say(`Added to ${group.value}; save the rules to keep it.`);
    });
    const form = h('form', { class: 'rule-builder' },
      h('h2', null, 'Rule builder'),
      h('div', { class: 'field' }, kind, input),
      h('div', { class: 'field' }, subLabel),
      h('div', { class: 'field' }, testURL),
      h('div', { class: 'field' }, h('button', { type: 'submit' }, 'Build and test')),
      h('div', { class: 'field' }, 'Pattern: ', patternEl),
      result,
      h('div', { class: 'field' }, group, addButton));
    form.addEventListener('submit', (ev) => { ev.preventDefault(); void build(); });
    return form;
  }

  private aliases(): HTMLElement {
    const keyword = h('input', { type: 'text', name: 'alias-keyword', 'aria-label': 'Keyword', placeholder: 'keyword' });
    const value = h('input', { type: 'text', name: 'alias-value', 'aria-label': 'Expansion', placeholder: 'expands to' });
    const form = h('form', { class: 'alias-form' }, keyword, value, h('button', { type: 'submit' }, 'Add alias'));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (!keyword.value || !value.value) return;
      try {
        await postForm('/add_alias', { 'alias-keyword': keyword.value, 'alias-value': value.value });
        keyword.value = '';
        value.value = '';
        await this.reloadAliases();
      } catch (err) {
        this.say(`Adding the alias failed: ${(err as Error).message}`, true);
      }
    });
    return h('section', { class: 'aliases' }, h('h2', null, 'Aliases'),
      h('p', { class: 'muted' }, 'A keyword at the start of a query expands into its text.'), this.aliasList, form);
  }

  private async reloadAliases(): Promise<void> {
    const rules = await getJSON<RulesAnswer>('/rules');
    this.drawAliases(rules.aliases ?? {});
  }

  private drawAliases(aliases: Record<string, string>): void {
    clear(this.aliasList);
    const names = Object.keys(aliases).sort();
    if (names.length === 0) this.aliasList.append(h('li', { class: 'muted' }, 'No aliases.'));
    for (const name of names) {
      this.aliasList.append(h('li', { class: 'alias', 'data-alias': name },
        h('code', null, name), ' → ', h('span', null, aliases[name]), ' ',
        h('button', {
          type: 'button', class: 'link danger', 'aria-label': `Remove alias ${name}`, onclick: async () => {
            try {
              await postForm('/delete_alias', { alias: name });
              await this.reloadAliases();
            } catch (err) {
              this.say(`Removing the alias failed: ${(err as Error).message}`, true);
            }
          },
        }, 'Remove')));
    }
  }
}
