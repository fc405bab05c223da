// The page's score: a Download the score link for every piece shown, and a
// Score view, engraved by a notation library that is loaded only when the
// view is first opened. The view follows the sound, and a tap on a bar
// seeks there.

import { measureLatest, timed } from "../timing.js";

const MUSICXML_TYPE = "application/vnd.recordare.musicxml+xml";
const NO_VIEW = "This one-file page leaves the score view out, to stay small: download the score and open it " +
  "in MuseScore or any notation program, or open Tombrel's site, where Score shows it beside the sound.";

// ui: { toggle, box, file, note }; writeScore(piece) gives the piece's
// MusicXML; loadView() resolves to the view's module, or to nothing
// where this build has none; offer(link, blob, name) points a link at a
// file; seek(seconds) moves the player and position() tells where it is;
// say(text) tells the user.
export function createScorePanel({ ui, writeScore, loadView, offer, seek, position, say }) {
  let piece;
  let xml;  // the piece's MusicXML, written when first wanted
  let view;  // once loaded and made
  let loading;
  let open = false;
  let shown;  // the piece the view shows

  const scoreOf = () => {
    xml ??= timed("tombrel:musicxml", () => writeScore(piece));
    return xml;
  };
  // Engraves the piece shown, if the view does not show it yet, and records
  // the time from `since` (the press of Score, or now) to its first systems
  // shown, and to the whole score drawn.
  const draw = async (since = performance.now()) => {
    if (!view || shown === piece) return;
    const drawing = piece;
    const { whole } = await view.show(scoreOf(), drawing);
    shown = drawing;
    view.mark(position());
    measureLatest("tombrel:score", since);
    whole.then(() => {
      if (shown === drawing) measureLatest("tombrel:score-whole", since);
    }, (error) => say(`The score could not be shown: ${error.message}`));
  };
  const openView = async () => {
    const pressed = performance.now();
    open = true;
    ui.toggle.setAttribute("aria-expanded", "true");
    ui.box.parentElement.hidden = false;
    try {
      loading ??= loadView();
      const module = await loading;
      if (!module) {
        ui.note.textContent = NO_VIEW;
        ui.note.hidden = false;
        return;
      }
      view ??= module.createScoreView(ui.box, { onSeek: seek });
      await draw(pressed);
    } catch (error) {
      loading = undefined;  // a later press tries again
      say(`The score could not be shown: ${error.message}`);
    }
  };
  const closeView = () => {
    open = false;
    ui.toggle.setAttribute("aria-expanded", "false");
    ui.box.parentElement.hidden = true;
  };
  ui.toggle.addEventListener("click", () => (open ? closeView() : openView()));

  return {
    show(next) {
      piece = next;
      xml = undefined;
      ui.file.hidden = true;
      // Written just after the piece is shown, so that showing it waits
      // for nothing more than it did.
      setTimeout(() => {
        if (piece !== next) return;
        try {
          offer(ui.file, new Blob([scoreOf()], { type: MUSICXML_TYPE }), next.name.replace(/\.mid$/, ".musicxml"));
          ui.file.textContent = "Download the score";
        } catch (error) {
          say(`${error.message[0].toUpperCase()}${error.message.slice(1)}.`);
        }
      });
      ui.toggle.disabled = false;
      if (open) draw().catch((error) => say(`The score could not be shown: ${error.message}`));
    },
    // The bar sounding at `seconds` is marked, once the view shows this piece.
    follow(seconds) {
      if (open && view && shown === piece) view.mark(seconds);
    },
  };
}
