// The one command only the test profile's executable (velkora_test_profile) answers.

import { invoke } from '../bridge';
import type { PageSettings } from '../../settings';

export type * from '../map/testProfile';

export function testProfilePageSettings(): Promise<Partial<PageSettings> | null> {
  return invoke('test_profile_page_settings', {});
}
