// What the page tells the browser's media controls (a phone's lock screen
// and notification, a keyboard's media keys, a headset's buttons) through
// the Media Session API: the piece's name, the site's icon, where it is
// and whether it plays, and what each of their buttons does.

import { SAMPLE_RATE } from "../wav/frames.js";
import { wavHeader } from "../wav/pcm.js";

const ARTIST = "Tombrel";
const ALBUM = "Pieces for pitched percussion from the clock";
const PLAYBACK_RATE = 1;
// A browser shows a page's media controls only while one of its media
// elements plays (Android's Chrome among them), and not for a clip of
// under 5 s: a longer silence, looped, plays beside the synthesizer.
const SILENT_SECONDS = 6;
const WAV_BYTES_PER_FRAME = 4;

// `actions` maps the session's actions (play, pause, seekto, nexttrack,
// previoustrack...) to what the page does for each. Where the browser has
// no Media Session, what this returns does nothing.
export function createMediaSession(actions) {
  const session = navigator.mediaSession;
  if (!session || typeof MediaMetadata !== "function") return { start() {}, show() {}, update() {} };
  let silence;  // made at the first Play
  for (const [action, handler] of Object.entries(actions)) {
    try {
      session.setActionHandler(action, handler);
    } catch {
      // An action this browser does not offer.
    }
  }
  return {
    // Called in a user's gesture, as Play starts: a media element may
    // start to play only in one. One that is refused only leaves the
    // controls unshown.
    start() {
      silence ??= silentElement();
      silence.play().catch(() => {});
    },
    // The piece the page shows.
    show(piece) {
      session.metadata = new MediaMetadata({ title: piece.name, artist: ARTIST, album: ALBUM, artwork: artwork() });
    },
    // state: "playing", "paused" or "none"; where the piece is, in seconds.
    update(state, position, duration) {
      session.playbackState = state;
      if (state !== "playing") silence?.pause();
      if (!(duration > 0)) return;
      session.setPositionState({ duration, playbackRate: PLAYBACK_RATE, position: Math.min(Math.max(position, 0), duration) });
    },
  };
}

function silentElement() {
  const frames = SILENT_SECONDS * SAMPLE_RATE;
  const wav = new Blob([wavHeader(frames), new Uint8Array(frames * WAV_BYTES_PER_FRAME)], { type: "audio/wav" });
  const element = new Audio(URL.createObjectURL(wav));
  element.loop = true;
  return element;
}

// The icons the page declares, as the controls show a piece's picture.
function artwork() {
  return [...document.querySelectorAll('link[rel~="icon"], link[rel="apple-touch-icon"]')].map((link) => ({
    src: link.href,
    ...(link.sizes.value ? { sizes: link.sizes.value } : {}),
    ...(link.type ? { type: link.type } : {}),
  }));
}
