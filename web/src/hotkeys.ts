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
