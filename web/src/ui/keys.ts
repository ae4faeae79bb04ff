// Which key presses a workspace may take for itself.

/** The part of a key press a workspace reads. */
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  target: EventTarget | null;
}

/** Inputs that take no text: a slider or a box keeps the workspace's keys working. */
const NON_TEXT_INPUTS = new Set(['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file', 'image']);

/** Where typing goes to the element rather than to the workspace. */
export function takesTyping(target: EventTarget | null): boolean {
  if (typeof Element === 'undefined' || !(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  if (target instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(target.type);
  return target.tagName === 'TEXTAREA' || target.tagName === 'SELECT';
}

/**
 * A key with Ctrl, Alt or Meta held belongs to the system or the web view (a shortcut that
 * ends in a workspace's letter must not also act there), and a key typed into a field to the
 * field.
 */
export function workspaceMayTake(press: KeyPress): boolean {
  return !(press.ctrlKey || press.altKey || press.metaKey || takesTyping(press.target));
}
