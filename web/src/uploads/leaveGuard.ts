// The page asks before it closes or reloads while an upload would be lost: uploads run in the
// page, so leaving it ends them half done.

const checks: (() => boolean)[] = [];
let installed = false;

/** Whether leaving the page now would lose an upload under way. */
export function leavingWouldLoseUploads(): boolean {
  return checks.some((wouldLose) => wouldLose());
}

/** Adds a condition under which leaving the page must be confirmed first. */
export function guardLeaving(wouldLose: () => boolean): void {
  checks.push(wouldLose);
  if (installed || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
  installed = true;
  window.addEventListener('beforeunload', (event) => {
    if (!leavingWouldLoseUploads()) return;
    event.preventDefault();
    // Older engines only ask when a return value is set.
    event.returnValue = '';
  });
}
