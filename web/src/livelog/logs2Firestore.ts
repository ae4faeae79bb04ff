// The shared log on the document store's full SDK: live queries and write batches need it (the
// light SDK the sign-in uses has neither). It shares the signed-in app with the sign-in.

import {
  addDoc,
  collection,
  connectFirestoreEmulator,
  doc,
  getDocs,
  getFirestore,
  onSnapshot,
  query,
  serverTimestamp,
  setDoc,
  updateDoc,
  where,
  writeBatch,
  type Firestore,
  type Query,
} from 'firebase/firestore';
import { currentUid, firebaseApp, firestoreEmulatorAddress } from '../signin/firebase';
import { createLogs2, LOGS2, type Eq, type Logs2, type Logs2Adapter } from './logs2';

let db: Firestore | null = null;

function store(): Firestore {
  if (db) return db;
  db = getFirestore(firebaseApp());
  const emulator = firestoreEmulatorAddress();
  if (emulator) connectFirestoreEmulator(db, emulator.host, emulator.port);
  return db;
}

const logs = () => collection(store(), LOGS2);

function matching(filters: readonly Eq[]): Query {
  return query(logs(), ...filters.map((f) => where(f.field, '==', f.value)));
}

export const firestoreLogs2Adapter: Logs2Adapter = {
  uid: currentUid,
  set: (id, data) => setDoc(doc(logs(), id), data),
  add: async (data) => (await addDoc(logs(), data)).id,
  update: (id, fields) => updateDoc(doc(logs(), id), fields),
  async query(filters) {
    const found = await getDocs(matching(filters));
    return found.docs.map((d) => ({ id: d.id, data: d.data() }));
  },
  watch: (filters, onDocs, onError) =>
    onSnapshot(
      matching(filters),
      (snap) => onDocs(snap.docs.map((d) => ({ id: d.id, data: d.data() }))),
      onError,
    ),
  async batch(writes) {
    const batch = writeBatch(store());
    for (const w of writes) {
      if (w.kind === 'add') batch.set(doc(logs()), w.data);
      else batch.update(doc(logs(), w.id), w.fields);
    }
    await batch.commit();
  },
  serverTime: serverTimestamp,
};

/** The page's shared log. */
export const logs2: Logs2 = createLogs2(firestoreLogs2Adapter);
