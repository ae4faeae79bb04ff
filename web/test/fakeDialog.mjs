// The framework's file dialogs for the journeys' fake core, scripted by the test: what the next
// pick or save answers (a path, null for a cancel, or a failure), and whether it stays open until
// the test closes it. Every opening is kept with its options.

/**
 * @typedef {{ title?: string, directory?: boolean, multiple?: boolean, defaultPath?: string,
 *   filters?: { name: string, extensions: string[] }[] }} DialogOptions
 * @typedef {{ path: string | null } | { fail: string }} DialogAnswer
 */

export function scriptedDialog() {
  /** @type {DialogAnswer} */
  let next = { path: null };
  let held = false;
  /** @type {DialogOptions[]} */
  const opened = [];
  /** @type {((answer: DialogAnswer) => void)[]} */
  const open = [];
  /** @type {(() => void)[]} */
  const watchers = [];

  /** @param {DialogAnswer} answer */
  function settle(answer) {
    if ('fail' in answer) throw answer.fail;
    return answer.path;
  }

  /** @param {DialogOptions} options */
  async function show(options) {
    opened.push(options);
    for (const watch of watchers.splice(0)) watch();
    if (!held) return settle(next);
    return settle(await new Promise((resolve) => open.push(resolve)));
  }

  return {
    handlers: { 'plugin:dialog|open': show, 'plugin:dialog|save': show },
    /** What the next pick answers. @param {DialogAnswer} answer */
    answer(answer) {
      next = answer;
    },
    /** From now on a dialog stays open until `close`. */
    hold() {
      held = true;
    },
    /** Closes every open dialog with `answer` and stops holding. @param {DialogAnswer} answer */
    close(answer) {
      held = false;
      for (const resolve of open.splice(0)) resolve(answer);
    },
    /** Every opening so far, with its options. */
    opened,
    /** Settles once the dialog has been opened `count` times in all. @param {number} count */
    openedTimes(count) {
      return new Promise((resolve) => {
        const check = () => (opened.length >= count ? resolve(undefined) : watchers.push(check));
        check();
      });
    },
  };
}
