// The production browser's data for one signed-in user at a time. Every change of user starts
// from nothing, and every answer carries the generation it was asked for, so that one asked for
// an earlier user (or before a sign-out) never lands in the lists shown now.

import type { CompanyBrief, Production } from './companies';
import { errorText } from '../services/errorText';

/** Where the browser's data comes from; the root view passes the document-store loaders. */
export interface BrowserLoaders<Brief> {
  productions: (uid: string) => Promise<Production[]>;
  companyBriefs: (ids: string[]) => Promise<ReadonlyMap<string, CompanyBrief>>;
  memberBriefs: (uids: string[]) => Promise<ReadonlyMap<string, Brief>>;
  companiesByMember: (uid: string) => Promise<CompanyBrief[]>;
}

export class BrowserData<Brief> {
  productions = $state<Production[]>([]);
  briefs = $state<ReadonlyMap<string, CompanyBrief>>(new Map());
  memberBriefs = $state<ReadonlyMap<string, Brief>>(new Map());
  myCompanies = $state<CompanyBrief[]>([]);
  loading = $state(false);
  error = $state('');
  selectedCompany = $state<string | null>(null);
  selectedProject = $state<string | null>(null);

  #uid: string | null = null;
  #loadedFor: string | null = null;
  #generation = 0;

  constructor(private readonly loaders: BrowserLoaders<Brief>) {}

  /**
   * The signed-in user (null for none) and whether loading may start; loads once per user and
   * sign-in.
   */
  follow(uid: string | null, ready: boolean): void {
    if (uid !== this.#uid) {
      this.#uid = uid;
      this.#loadedFor = null;
      this.#generation++;
      this.#reset();
    }
    if (uid !== null && ready && this.#loadedFor !== uid) {
      this.#loadedFor = uid;
      void this.#load(uid, this.#generation);
    }
  }

  #reset(): void {
    this.productions = [];
    this.briefs = new Map();
    this.memberBriefs = new Map();
    this.myCompanies = [];
    this.loading = false;
    this.error = '';
    this.selectedCompany = null;
    this.selectedProject = null;
  }

  async #load(uid: string, generation: number): Promise<void> {
    const current = () => generation === this.#generation;
    this.loading = true;
    let found: Production[];
    try {
      found = await this.loaders.productions(uid);
    } catch (err) {
      if (current()) {
        this.loading = false;
        this.error = errorText(err);
      }
      return;
    }
    if (!current()) return;
    this.loading = false;
    this.productions = found;
    void this.loaders
      .companyBriefs(found.map((p) => p.companyId))
      .then((briefs) => current() && (this.briefs = briefs))
      .catch(() => {});
    void this.loaders
      .memberBriefs([...new Set(found.flatMap((p) => p.memberUids.slice(0, 4)))])
      .then((briefs) => current() && (this.memberBriefs = briefs))
      .catch(() => {});
    void this.loaders
      .companiesByMember(uid)
      .then((companies) => current() && (this.myCompanies = companies))
      .catch(() => {});
  }
}
