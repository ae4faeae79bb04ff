// The core's AAF export for the journeys' fake core: every call's document text and output path
// kept in order, answered with the export script's output or a failure chosen by the test.

/** @typedef {{ output: string } | { fail: string }} AafExportAnswer */

export function aafExportCore() {
  /** @type {{ jsonData: string, outputPath: string }[]} */
  const exports = [];
  /** @type {AafExportAnswer} */
  let next = { output: '' };
  return {
    handlers: {
      /** @param {{ jsonData: string, outputPath: string }} args */
      export_aaf: ({ jsonData, outputPath }) => {
        exports.push({ jsonData, outputPath });
        if ('fail' in next) throw next.fail;
        return next.output;
      },
    },
    /** Every export asked for, oldest first. */
    exports,
    /** What the next exports answer. @param {AafExportAnswer} answer */
    answer(answer) {
      next = answer;
    },
  };
}
