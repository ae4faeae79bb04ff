// The one command only the test profile's executable (velkora_test_profile) answers; its wrapper
// is `commands/testProfile.ts`.

import type { PageSettings } from '../../settings';
import type { Command, NoArgs } from './command';

export interface TestProfileCommands {
  /**
   * The page settings this run of the executable was started with (the stand-in platform's
   * addresses when it listens on ports chosen at start), each member whole; null when the built
   * ones hold.
   */
  test_profile_page_settings: Command<NoArgs, Partial<PageSettings> | null>;
}
