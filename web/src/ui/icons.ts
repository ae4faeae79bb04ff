// The page's single-colour icon set, drawn in black; `iconMarkup` paints them in the
// current text colour.

const svg = (w: number, h: number, body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" width="100%" height="100%" aria-hidden="true">${body}</svg>`;

const SPEAKER = 'M48 176h96l128-112v384L144 336H48z';

const ARTWORK = {
  StepBackward: svg(512, 512, '<path fill="black" d="M96 64h64v384H96zM448 64v384L192 256z"/>'),
  BackFive: svg(512, 512, '<path fill="#000" d="M256 96v320L64 256zM448 96v320L256 256z"/>'),
  PrevFrame: svg(440, 512, '<path fill="black" d="M376 64v384L64 256z"/>'),
  Play: svg(512, 512, '<path fill="black" d="M112 48v416l336-208z"/>'),
  Pause: svg(512, 512, '<path fill="black" d="M112 64h96v384h-96zM304 64h96v384h-96z"/>'),
  NextFrame: svg(440, 512, '<path fill="black" d="M64 64v384l312-192z"/>'),
  ForwardFive: svg(512, 512, '<path fill="#000" d="M64 96v320l192-160zM256 96v320l192-160z"/>'),
  StepForward: svg(512, 512, '<path fill="black" d="M64 64v384l256-192zM352 64h64v384h-64z"/>'),
  VolumeUp: svg(
    512,
    512,
    `<path fill="black" d="${SPEAKER}M328 184l28-28a140 140 0 0 1 0 200l-28-28a100 100 0 0 0 0-144zM384 128l28-28a220 220 0 0 1 0 312l-28-28a180 180 0 0 0 0-256z"/>`,
  ),
  VolumeMute: svg(
    512,
    512,
    `<path fill="black" d="${SPEAKER}M320 192l28-28 64 64 64-64 28 28-64 64 64 64-28 28-64-64-64 64-28-28 64-64z"/>`,
  ),
  Download: svg(666, 666, '<path fill="#000000" d="M293 83h80v260h100L333 483 193 343h100zM83 523h500v60H83z"/>'),
  Settings: svg(
    512,
    512,
    '<path fill="black" fill-rule="evenodd" d="M402 223L454 230L454 282L402 289L383 336L415 378L378 415L336 383L289 402L282 454L230 454L223 402L176 383L134 415L97 378L129 336L110 289L58 282L58 230L110 223L129 176L97 134L134 97L176 129L223 110L230 58L282 58L289 110L336 129L378 97L415 134L383 176zM186 256a70 70 0 1 0 140 0a70 70 0 1 0 -140 0z"/>',
  ),
  Fullscreen: svg(24, 24, '<path fill="black" d="M3 3h7v2H5v5H3zM14 3h7v7h-2V5h-5zM3 14h2v5h5v2H3zM19 14h2v7h-7v-2h5z"/>'),
  ExitFullscreen: svg(
    512,
    512,
    '<path fill="black" d="M160 48h48v160H48v-48h112zM304 48h48v112h112v48H304zM48 304h160v160h-48V352H48zM304 304h160v48H352v112h-48z"/>',
  ),
  PopOut: svg(
    576,
    512,
    '<path fill="black" d="M64 96h224v48H112v272h304V272h48v192H64zM352 48h176v176l-64-64-144 144-48-48 144-144z"/>',
  ),
  Playhead: svg(429, 512, '<path fill="black" d="M64 32h301L214 160zM64 480h301L214 352zM198 32h32v448h-32z"/>'),
  Filter: svg(512, 374, '<path fill="black" d="M0 0h512L320 200v174l-128-64V200z"/>'),
  PaperPlane: svg(512, 512, '<path fill="#000" d="M16 224L496 16 400 496 272 336zM272 336l-16 144 64-96z"/>'),
  Folder: svg(512, 512, '<path fill="black" d="M32 80h160l48 48h240v304H32z"/>'),
  Grid: svg(512, 512, '<path fill="black" d="M48 48h176v176H48zM288 48h176v176H288zM48 288h176v176H48zM288 288h176v176H288z"/>'),
} as const;

export type IconName = keyof typeof ARTWORK;

const BLACK_FILL = /\bfill=(["'])(black|#000000|#000)\1/gi;

/** Replaces every black fill attribute by currentColor; other colours stay. */
export function recolour(markup: string): string {
  return markup.replace(BLACK_FILL, (_, quote: string, value: string) =>
    value === 'black' || value.startsWith('#') ? `fill=${quote}currentColor${quote}` : _,
  );
}

const READY = new Map<string, string>(
  Object.entries(ARTWORK).map(([name, markup]) => [name, recolour(markup)]),
);

/** The markup of a named icon, or "" for an unknown name. */
export function iconMarkup(name: string): string {
  return READY.get(name) ?? '';
}
