// The shape of one entry of the command map.

/** A command's arguments and its answer. */
export interface Command<Args extends object, Answer> {
  args: Args;
  answer: Answer;
}

/** The arguments of a command that takes none: only `{}` fits. */
export type NoArgs = Record<string, never>;
