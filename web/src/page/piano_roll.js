// The piece drawn as a piano roll, time across and pitch up, one colour a
// track in the colours of docs/piano-roll.png (matplotlib's tab10, in track
// order), with the C of every octave marked.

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
const GRID_COLOUR = "#d9d9d9";
const LABEL_COLOUR = "#444";
const FONT = "11px system-ui, sans-serif";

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
  drawOctaves(context, layout);
  drawMinutes(context, layout, piece.duration);
  piece.tracks.forEach((track, index) => drawNotes(context, layout, track, trackColour(index)));
}

function drawOctaves(context, layout) {
  context.font = FONT;
  context.textAlign = "right";
  context.textBaseline = "middle";
  for (let pitch = layout.low; pitch <= layout.high; pitch++) {
    if (pitch % SEMITONES !== C) continue;
    const y = layout.y(pitch) + layout.row / 2;
    context.fillStyle = GRID_COLOUR;
    context.fillRect(layout.left, Math.round(y), layout.right - layout.left, 1);
    context.fillStyle = LABEL_COLOUR;
    context.fillText(`C${pitch / SEMITONES - 1}`, layout.left - 4, y);
  }
}

function drawMinutes(context, layout, duration) {
  context.textAlign = "center";
  context.textBaseline = "top";
  for (let minute = 0; minute * SECONDS_PER_MINUTE <= duration; minute++) {
    const x = layout.x(minute * SECONDS_PER_MINUTE);
    context.fillStyle = GRID_COLOUR;
    context.fillRect(Math.round(x), layout.top, 1, layout.bottom - layout.top);
    context.fillStyle = LABEL_COLOUR;
    context.fillText(`${minute}:00`, x, layout.bottom + 4);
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
