// The uploads as one script for the desktop journeys: the broker upload queue, the rushes
// upload manager, and the broker session and identity provider they need.
export * as brokerUploads from '../src/uploads/broker';
export * as rushes from '../src/uploads/rushes';
export * as session from '../src/broker/session';
export * as signin from '../src/signin/firebase';
