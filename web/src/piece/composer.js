// The page's one way into the WebAssembly build of Tombrel's composer,
// encoder and score writer: a clock goes in, the piece's bytes and file
// name, or its score, come out. The rest of the page never sees the module
// or its memory.

// The composer reads only the clock's low 16 bits: there are 65,536 pieces.
export const PIECE_COUNT = 65536;
const MILLISECONDS_PER_SECOND = 1000;

// The piece a clock (seconds since 1970, UTC) selects, 0 to 65,535, as the
// program takes the two's-complement low bits of its clock.
export function pieceNumber(clock) {
  return ((clock % PIECE_COUNT) + PIECE_COUNT) % PIECE_COUNT;
}

// Instantiates the module made by emscripten (its factory, so that node and
// the page each load it their own way) and returns { compose, score }:
// compose(clock) gives { clock, number, name, bytes } for a whole second of
// the clock, and score(clock) that piece's MusicXML as text.
export async function loadPieceWriters(createModule) {
  const module = await createModule();
  return { compose: (clock) => composeWith(module, clock), score: (clock) => scoreWith(module, clock) };
}

// compose(clock) alone.
export async function loadComposer(createModule) {
  return (await loadPieceWriters(createModule)).compose;
}

function composeWith(module, clock) {
  const size = module._tombrel_compose(...seedAndLocalTime(clock));
  if (size === 0) {
    throw new Error(`the piece of clock ${clock} could not be made`);
  }
  const at = module._tombrel_file_bytes();
  // A copy: the module's memory is reused by the next piece.
  const bytes = module.HEAPU8.slice(at, at + size);
  return { clock, number: pieceNumber(clock), name: cString(module.HEAPU8, module._tombrel_file_name()), bytes };
}

// The module writes the score of the piece it composed last, so the piece
// is composed again first: the page may have composed others since.
function scoreWith(module, clock) {
  composeWith(module, clock);
  const size = module._tombrel_score();
  if (size === 0) {
    throw new Error(`the score of clock ${clock} could not be written: ${cString(module.HEAPU8, module._tombrel_score_fault())}`);
  }
  const at = module._tombrel_score_text();
  return new TextDecoder().decode(module.HEAPU8.subarray(at, at + size));
}

// What the module takes for a clock: the piece's number and the local time's
// fields. This build's time_t is 32 bits and stops in 2038, so the local
// time comes from Date, which knows the zone and any year.
function seedAndLocalTime(clock) {
  const local = new Date(clock * MILLISECONDS_PER_SECOND);
  return [pieceNumber(clock), local.getFullYear(), local.getMonth(), local.getDate(),
    local.getHours(), local.getMinutes(), local.getSeconds(), local.getDay()];
}

function cString(memory, at) {
  return new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at)));
}
