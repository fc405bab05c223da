// What the page tells the browser's media controls (a phone's lock screen
// and notification, a keyboard's media keys, a headset's buttons) through
// the Media Session API: the piece's name, the site's icon, where it is
// and whether it plays, and what each of their buttons does.

const ARTIST = "Tombrel";
const ALBUM = "Pieces for pitched percussion from the clock";
const PLAYBACK_RATE = 1;

// `actions` maps the session's actions (play, pause, seekto, nexttrack,
// previoustrack...) to what the page does for each. Where the browser has
// no Media Session, what this returns does nothing.
export function createMediaSession(actions) {
  const session = navigator.mediaSession;
  if (!session || typeof MediaMetadata !== "function") return { show() {}, update() {} };
  for (const [action, handler] of Object.entries(actions)) {
    try {
      session.setActionHandler(action, handler);
    } catch {
      // An action this browser does not offer.
    }
  }
  return {
    // The piece the page shows.
    show(piece) {
      session.metadata = new MediaMetadata({ title: piece.name, artist: ARTIST, album: ALBUM, artwork: artwork() });
    },
    // state: "playing", "paused" or "none"; where the piece is, in seconds.
    update(state, position, duration) {
      session.playbackState = state;
      if (!(duration > 0)) return;
      session.setPositionState({ duration, playbackRate: PLAYBACK_RATE, position: Math.min(Math.max(position, 0), duration) });
    },
  };
}

// The icons the page declares, as the controls show a piece's picture.
function artwork() {
  return [...document.querySelectorAll('link[rel~="icon"], link[rel="apple-touch-icon"]')].map((link) => ({
    src: link.href,
    ...(link.sizes.value ? { sizes: link.sizes.value } : {}),
    ...(link.type ? { type: link.type } : {}),
  }));
}
