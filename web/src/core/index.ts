export { invoke, listen, invokeWithEvents, withId, reportReady, type EventHandler } from './bridge';
export { convertFileSrc, assetUrlPath, mediaUrl, setMediaSource, type MediaOrigin } from './media';
export * from './commands';
