// The identity provider: the one place that talks to its SDK. Sign-in is kept in memory only,
// so every start of the page begins signed out. Test builds point the SDK at the stand-in
// through its emulator hooks; production builds leave those settings empty.

import { initializeApp, type FirebaseApp } from 'firebase/app';
import {
  connectAuthEmulator,
  inMemoryPersistence,
  initializeAuth,
  onAuthStateChanged,
  onIdTokenChanged,
  signInWithEmailAndPassword,
  signOut,
  type Auth,
  type User,
} from 'firebase/auth';
import {
  collection,
  connectFirestoreEmulator,
  doc,
  documentId,
  getDoc,
  getDocs,
  getFirestore,
  query,
  where,
  type Firestore,
  type WhereFilterOp,
} from 'firebase/firestore/lite';
import { writable, type Readable } from 'svelte/store';
import { updateBrokerToken } from '../broker/client';
import { currentQrv2Session, setIdTokenWatchStop } from '../broker/session';
import { setCurrentUid } from '../core';
import { setGlobalState } from '../multiview/sessions';
import { settings } from '../settings';
import { mfaDemand } from './mfa';

export { MfaRequiredError, requestMfaCode, submitMfaCode, type MfaType, type MfaMethod } from './mfa';
export { jwtUserLabel } from './jwt';
export { openExternal } from './external';
export { signInWithAuth0, type Auth0Result } from './auth0';

/** The signed-in user as the page reads it. */
export interface SignedInUser {
  uid: string;
  email: string | null;
  displayName: string | null;
}

const userValue = writable<SignedInUser | null>(null);
const profileValue = writable<Record<string, unknown> | null>(null);
const loadingValue = writable<boolean>(true);

export const user: Readable<SignedInUser | null> = { subscribe: userValue.subscribe };
/** The signed-in user's document of the `users` collection, or null. */
export const userProfile: Readable<Record<string, unknown> | null> = { subscribe: profileValue.subscribe };
/** True until the first authentication state has been handled. */
export const authLoading: Readable<boolean> = { subscribe: loadingValue.subscribe };

interface Sdk {
  app: FirebaseApp;
  auth: Auth;
  db: Firestore;
}

let sdk: Sdk | null = null;

function provider(): Sdk {
  if (sdk) return sdk;
  const { apiKey, authDomain, projectId, appId, authEmulator } = settings.firebase;
  const app = initializeApp({ apiKey, authDomain, projectId, appId });
  const auth = initializeAuth(app, { persistence: inMemoryPersistence });
  if (authEmulator) connectAuthEmulator(auth, authEmulator, { disableWarnings: true });
  const db = getFirestore(app);
  const emulator = firestoreEmulatorAddress();
  if (emulator) connectFirestoreEmulator(db, emulator.host, emulator.port);
  sdk = { app, auth, db };
  return sdk;
}

function snapshot(u: User): SignedInUser {
  return { uid: u.uid, email: u.email, displayName: u.displayName };
}

let listening = false;

/** Follows the signed-in user: the stores, the core's user id and the user's profile. */
export function startAuthListener(): void {
  if (listening) return;
  listening = true;
  const { auth, db } = provider();
  onAuthStateChanged(auth, (u) => {
    userValue.set(u ? snapshot(u) : null);
    profileValue.set(null);
    setCurrentUid(u ? u.uid : null).catch(() => {});
    if (!u) {
      loadingValue.set(false);
      return;
    }
    getDoc(doc(db, 'users', u.uid))
      .then((found) => {
        if (found.exists() && auth.currentUser?.uid === u.uid) profileValue.set(found.data());
      })
      .catch(() => {})
      .finally(() => loadingValue.set(false));
  });
}

/** Fails with `MfaRequiredError` when the platform demands a second factor. */
export async function signInWithPassword(email: string, password: string): Promise<void> {
  try {
    await signInWithEmailAndPassword(provider().auth, email, password);
  } catch (err) {
    throw mfaDemand(err) ?? err;
  }
}

export async function signOutUser(): Promise<void> {
  setGlobalState({ lastProjectId: null });
  await signOut(provider().auth);
}

/** The signed-in user's ID token (a JWT), refreshed by the provider when it has expired. */
export async function currentIdToken(): Promise<string> {
  const current = provider().auth.currentUser;
  if (!current) throw new Error('Not authenticated');
  return current.getIdToken();
}

/** The signed-in user's e-mail, or null. */
export function currentUserEmail(): string | null {
  return provider().auth.currentUser?.email ?? null;
}

export function isSignedIn(): boolean {
  return provider().auth.currentUser !== null;
}

/** The signed-in user's id, or null. */
export function currentUid(): string | null {
  return provider().auth.currentUser?.uid ?? null;
}

/** The app, for a module that needs the document store's full SDK (live queries, batches). */
export function firebaseApp(): FirebaseApp {
  return provider().app;
}

/** Where test builds point the document store ("host:port" split), or null in production. */
export function firestoreEmulatorAddress(): { host: string; port: number } | null {
  const address = settings.firebase.firestoreEmulator;
  if (!address) return null;
  const at = address.lastIndexOf(':');
  return { host: address.slice(0, at), port: Number(address.slice(at + 1)) };
}

let stopWatch: (() => void) | null = null;

/**
 * Hands every new ID token to the broker client and to `onToken` with a 3600-second lifetime,
 * while the broker session is the identity provider's: a token that arrives once another
 * sign-in has taken its place is dropped.
 */
export function watchIdToken(onToken: (token: string, lifetimeSecs: number) => void): void {
  stopWatchingIdToken();
  let last: string | null = null;
  stopWatch = onIdTokenChanged(provider().auth, (u) => {
    if (!u) return;
    u.getIdToken()
      .then((token) => {
        if (token === last || currentQrv2Session()?.authSource !== 'firebase') return;
        last = token;
        updateBrokerToken(token);
        onToken(token, 3600);
      })
      .catch(() => {});
  });
  setIdTokenWatchStop(stopWatchingIdToken);
}

export function stopWatchingIdToken(): void {
  stopWatch?.();
  stopWatch = null;
}

// ---- document store -----------------------------------------------------------------------------

/** One condition of a query; the field `__name__` is the document id. */
export interface DocFilter {
  field: string;
  op: Extract<WhereFilterOp, '==' | 'array-contains' | 'in'>;
  value: unknown;
}

export interface FoundDoc {
  id: string;
  data: Record<string, unknown>;
}

export async function queryDocuments(collectionName: string, filters: DocFilter[]): Promise<FoundDoc[]> {
  const { db } = provider();
  const conditions = filters.map((f) => where(f.field === '__name__' ? documentId() : f.field, f.op, f.value));
  const found = await getDocs(query(collection(db, collectionName), ...conditions));
  return found.docs.map((d) => ({ id: d.id, data: d.data() }));
}

/** One document by id, or null when there is none. */
export async function readDocument(collectionName: string, id: string): Promise<Record<string, unknown> | null> {
  const found = await getDoc(doc(provider().db, collectionName, id));
  return found.exists() ? found.data() : null;
}
