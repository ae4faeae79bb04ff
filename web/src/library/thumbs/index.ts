// Small pictures that stand for media in the page's lists: file thumbnails from sprite sheets
// and hover thumbnails decoded from the clip itself.

export { default as FileThumbnail } from './FileThumbnail.svelte';
export { default as HoverThumbnail } from './HoverThumbnail.svelte';
export { FrameThumbnailer, type FrameThumbnailerDeps, type ThumbnailDecoder } from './frameThumbnailer';
export { spriteLoader, SpriteLoader } from './spriteLoader';
export { suppressThumbnails } from './suppress';
