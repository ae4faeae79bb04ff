// The public briefs of users that the header and the cards show. Until they are read, none is
// found.

export interface UserBrief {
  uid: string;
  name: string;
  imageUrl: string | null;
}

/** Public briefs of users by uid; the ones it cannot find are left out. */
export async function readUserBriefs(_uids: string[]): Promise<Map<string, UserBrief>> {
  return new Map();
}
