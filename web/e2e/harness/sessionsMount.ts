// A sessions module of its own over the core's session file, for the real-window journeys that
// run it inside the application's own page: they change sessions as the workspaces would and
// then close the window or read the file.
import { createSessions, flushOnLeave, type SessionsModule } from '../../src/multiview/sessions';

/** A module whose start-up read is under way, writing a waiting change when the page goes. */
export function openSessions(): SessionsModule {
  const module = createSessions();
  module.start();
  flushOnLeave(module, { window, document });
  return module;
}
