// The configured keyboard shortcuts of the web application: a map from key
// combinations such as "alt+j", "/" or "enter" to action names.

const hotkeyNames: Record<string, string> = {
  ' ': 'space', arrowup: 'up', arrowdown: 'down', arrowleft: 'left', arrowright: 'right', escape: 'esc',
};

// The combination of a key event in the configured form: at most one of
// ctrl+, alt+ and meta+ in front of the lower-case key name. Shift only
// counts for named keys; for characters it is part of the character ("?").
export function hotkeyOf(ev: KeyboardEvent): string {
  let key = ev.key.toLowerCase();
  key = hotkeyNames[key] ?? key;
  // With alt held, some layouts turn letters into other characters; the
  // physical key names the letter then.
  if (ev.altKey && /^Key[A-Z]$/.test(ev.code)) key = ev.code.slice(3).toLowerCase();
  const prefix = ev.ctrlKey ? 'ctrl+' : ev.altKey ? 'alt+' : ev.metaKey ? 'meta+' : '';
  return prefix + key;
}

// Whether a combination may act while the user types in a field: plain
// characters belong to the field.
export function hotkeyActsInFields(combo: string): boolean {
  return combo.includes('+') || ['enter', 'tab', 'esc', 'up', 'down'].includes(combo);
}

// How the help page names the actions.
export const hotkeyActionLabels: Record<string, string> = {
  select_previous_result: 'Select previous result',
  select_next_result: 'Select next result',
  focus_search_input: 'Focus search input',
  open_result: 'Open result',
  open_result_in_new_tab: 'Open result in a new tab',
  open_query_in_search_engine: 'Open query in search engine',
  view_result_popup: 'Preview result',
  autocomplete: 'Autocomplete query',
  show_hotkeys: 'Show keyboard shortcuts',
  delete_result: 'Delete selected result',
};

// The key bound to an action, for hints; empty when none is.
export function hotkeyFor(hotkeys: Record<string, string> | undefined, action: string): string {
  return Object.entries(hotkeys ?? {}).find(([, a]) => a === action)?.[0] ?? '';
}
