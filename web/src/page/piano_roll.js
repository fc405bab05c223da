// The piece drawn as a piano roll, time across and pitch up, one colour a
// track in the colours of docs/piano-roll.png (matplotlib's tab10, in track
// order), with the C of every octave marked. Its grid and labels take the
// page's colours for them (style.css's --roll-grid and --roll-label), light
// or dark.

export const TRACK_COLOURS = [
  "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
  "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
];

const MARGIN = { left: 34, right: 6, top: 6, bottom: 20 };
const SEMITONES = 12;
const C = 0;
const PADDING_PITCHES = 1;
const NOTE_FILL = 0.8;  // of a pitch's row, so neighbours stay apart
const SECONDS_PER_MINUTE = 60;
const FONT = "11px system-ui, sans-serif";
const LABEL_GAP = 4;  // between a label and the line it names

export function trackColour(index) {
  return TRACK_COLOURS[index % TRACK_COLOURS.length];
}

// Where a second and a pitch fall, in CSS pixels of a roll this size.
export function rollLayout(width, height, piece) {
  const pitches = piece.tracks.flatMap((track) => track.notes.map((note) => note.pitch));
  const low = Math.min(...pitches) - PADDING_PITCHES;
  const high = Math.max(...pitches) + PADDING_PITCHES;
  const plotWidth = width - MARGIN.left - MARGIN.right;
  const row = (height - MARGIN.top - MARGIN.bottom) / (high - low + 1);
  return {
    low,
    high,
    row,
    left: MARGIN.left,
    right: width - MARGIN.right,
    top: MARGIN.top,
    bottom: height - MARGIN.bottom,
    x: (seconds) => MARGIN.left + (plotWidth * seconds) / piece.duration,
    y: (pitch) => MARGIN.top + (high - pitch) * row,
  };
}

// Draws the piece to fill the canvas's CSS box, sharp on any screen.
export function drawRoll(canvas, piece) {
  const { width, height } = canvas.getBoundingClientRect();
  const scale = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * scale);
  canvas.height = Math.round(height * scale);
  const context = canvas.getContext("2d");
  context.setTransform(scale, 0, 0, scale, 0, 0);
  context.clearRect(0, 0, width, height);
  const layout = rollLayout(width, height, piece);
  const style = getComputedStyle(canvas);
  const colours = { grid: style.getPropertyValue("--roll-grid").trim(), label: style.getPropertyValue("--roll-label").trim() };
  context.font = FONT;
  drawOctaves(context, layout, colours);
  drawMinutes(context, layout, piece.duration, colours, width);
  piece.tracks.forEach((track, index) => drawNotes(context, layout, track, trackColour(index)));
}

function drawOctaves(context, layout, colours) {
  context.textAlign = "right";
  context.textBaseline = "middle";
  for (let pitch = layout.low; pitch <= layout.high; pitch++) {
    if (pitch % SEMITONES !== C) continue;
    const y = layout.y(pitch) + layout.row / 2;
    context.fillStyle = colours.grid;
    context.fillRect(layout.left, Math.round(y), layout.right - layout.left, 1);
    context.fillStyle = colours.label;
    context.fillText(`C${pitch / SEMITONES - 1}`, layout.left - LABEL_GAP, y);
  }
}

// Each minute's label is centred under its line, but kept whole inside
// the roll: a piece of exactly 3:00 ends on its last line.
function drawMinutes(context, layout, duration, colours, width) {
  context.textAlign = "left";
  context.textBaseline = "top";
  for (let minute = 0; minute * SECONDS_PER_MINUTE <= duration; minute++) {
    const x = layout.x(minute * SECONDS_PER_MINUTE);
    context.fillStyle = colours.grid;
    context.fillRect(Math.round(x), layout.top, 1, layout.bottom - layout.top);
    const label = `${minute}:00`;
    const labelWidth = context.measureText(label).width;
    context.fillStyle = colours.label;
    context.fillText(label, Math.min(Math.max(x - labelWidth / 2, 0), width - labelWidth), layout.bottom + LABEL_GAP);
  }
}

function drawNotes(context, layout, track, colour) {
  context.fillStyle = colour;
  const height = Math.max(1, layout.row * NOTE_FILL);
  for (const note of track.notes) {
    const x = layout.x(note.start);
    const width = Math.max(1, layout.x(note.start + note.length) - x - 1);
    context.fillRect(x, layout.y(note.pitch), width, height);
  }
}
