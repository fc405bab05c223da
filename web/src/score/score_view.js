// The score view: a piece's MusicXML engraved by OpenSheetMusicDisplay
// (VexFlow), with the bar being played marked and kept in view, and a tap
// on a bar reported as a seek there. Loaded only when the score is first
// opened: the notation library is a download of its own.

import { OpenSheetMusicDisplay } from "opensheetmusicdisplay";

const BEATS_PER_BAR = 4;
// The systems drawn before the rest: the library's incremental rendering
// shows them without waiting for the whole score. Of four staves or more
// (a piece has four to eight tracks), two fill the box.
const FIRST_SYSTEMS = 2;
const SECONDS_PER_MINUTE = 60;
// How far past the marked bar's edge the box scrolls, so that the next
// system shows before it is reached.
const SCROLL_MARGIN_PX = 24;

// A view in `box`, which it fills: show(xml, piece) engraves a piece,
// mark(seconds) marks the bar sounding then, and onSeek(seconds) is called
// with the start of a bar tapped or clicked. The score is ink on paper in
// either of the page's themes, as a printed part is.
export function createScoreView(box, { onSeek }) {
  const sheet = document.createElement("div");
  const marker = document.createElement("div");
  marker.className = "score-bar";
  marker.hidden = true;
  box.replaceChildren(sheet, marker);
  const osmd = new OpenSheetMusicDisplay(sheet, {
    autoResize: false,
    backend: "svg",
    drawTitle: false,
    drawCredits: false,
    drawPartNames: true,
    drawMeasureNumbers: true,
  });
  let bars = [];  // each drawn bar's box in the sheet's pixels, per bar index
  let secondsPerBar = 0;
  let marked = -1;
  let wanted = -1;  // the bar last asked to be marked, drawn yet or not
  let laidOutFor;  // the box's width when the score was last laid out
  let turn = 0;  // a newer layout takes over from one still drawing

  const barAt = (seconds) => Math.floor(seconds / secondsPerBar + 1e-9);
  const placeBars = () => {
    bars = barBoxes(osmd, sheet);
    marked = -1;
    if (wanted >= 0) markBar(wanted);
  };
  // The first systems at once; then, once they have been painted and
  // `shown` called, the rest. Resolves when the whole score is drawn, or
  // when a newer layout took over.
  const layOut = async (shown = () => {}) => {
    const mine = ++turn;
    laidOutFor = box.clientWidth;
    osmd.resetIncrementalRendering();
    osmd.renderNext({ systems: FIRST_SYSTEMS });
    placeBars();
    await afterPaint();
    shown();
    await nextTask();
    if (mine !== turn) return;
    osmd.renderRemaining();
    placeBars();
  };
  const markBar = (bar) => {
    wanted = bar;
    if (bar === marked || !bars[bar]) return;
    marked = bar;
    marker.dataset.bar = String(bar);
    const { x, y, width, height } = bars[bar];
    Object.assign(marker.style, { left: `${x}px`, top: `${y}px`, width: `${width}px`, height: `${height}px` });
    marker.hidden = false;
    keepInView(box, y, height);
  };
  // Laid out again when the box's width changes, as when a phone turns;
  // not when only its height does.
  new ResizeObserver(() => {
    if (laidOutFor !== undefined && box.clientWidth !== laidOutFor) layOut();
  }).observe(box);
  sheet.addEventListener("click", (event) => {
    const origin = sheet.getBoundingClientRect();
    const bar = bars.findIndex((b) => b && contains(b, event.clientX - origin.left, event.clientY - origin.top));
    if (bar >= 0) onSeek(bar * secondsPerBar);
  });
  return {
    // Resolves once the score's first systems show, to { whole }, a
    // promise of the whole score drawn.
    async show(xml, piece) {
      secondsPerBar = (BEATS_PER_BAR * SECONDS_PER_MINUTE) / piece.tempo;
      marked = -1;
      wanted = -1;
      bars = [];
      marker.hidden = true;
      turn++;  // a layout of the piece before stops, while this one loads
      await osmd.load(xml);
      let shown;
      const first = new Promise((done) => {
        shown = done;
      });
      const whole = layOut(shown);
      await Promise.race([first, whole]);
      return { whole };
    },
    mark(seconds) {
      markBar(barAt(seconds));
    },
  };
}

// Resolves once the page has painted what was drawn before it was called.
function afterPaint() {
  return new Promise((done) => requestAnimationFrame(() => setTimeout(done)));
}

function nextTask() {
  return new Promise((done) => setTimeout(done));
}

// Every drawn bar's box, from its first staff's top to its last staff's
// bottom, in pixels of the sheet, from the library's layout of its measures.
function barBoxes(osmd, sheet) {
  const graphic = osmd.GraphicSheet;
  const progress = osmd.IncrementalRenderProgress;
  const drawn = progress.done ? graphic.MeasureList.length
    : progress.nextUnrenderedMeasure[0]?.parentSourceMeasure.measureListIndex ?? 0;
  const svg = sheet.querySelector("svg");
  const page = graphic.MusicPages[0].PositionAndShape;
  const sheetBox = sheet.getBoundingClientRect();
  const svgBox = svg.getBoundingClientRect();
  const scale = svgBox.width / page.Size.width;
  const offsetX = svgBox.left - sheetBox.left;
  const offsetY = svgBox.top - sheetBox.top;
  return graphic.MeasureList.slice(0, drawn).map((staves) => {
    const shapes = staves.filter(Boolean).map((measure) => measure.PositionAndShape);
    if (shapes.length === 0) return undefined;
    const left = Math.min(...shapes.map((s) => s.AbsolutePosition.x));
    const right = Math.max(...shapes.map((s) => s.AbsolutePosition.x + s.Size.width));
    const top = Math.min(...shapes.map((s) => s.AbsolutePosition.y));
    const bottom = Math.max(...shapes.map((s) => s.AbsolutePosition.y + s.Size.height));
    return {
      x: offsetX + left * scale,
      y: offsetY + top * scale,
      width: (right - left) * scale,
      height: (bottom - top) * scale,
    };
  });
}

function contains(box, x, y) {
  return x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
}

// Scrolls the box, never the page, so that a bar from `top` to `top + height` shows.
function keepInView(box, top, height) {
  if (top < box.scrollTop) {
    box.scrollTop = Math.max(0, top - SCROLL_MARGIN_PX);
  } else if (top + height > box.scrollTop + box.clientHeight) {
    box.scrollTop = top + height + SCROLL_MARGIN_PX - box.clientHeight;
  }
}
