// The page's one way into the WebAssembly build of Tombrel's composer and
// encoder: a clock goes in, the piece's bytes and file name come out. The
// rest of the page never sees the module or its memory.

// The composer reads only the clock's low 16 bits: there are 65,536 pieces.
export const PIECE_COUNT = 65536;
const MILLISECONDS_PER_SECOND = 1000;

// The piece a clock (seconds since 1970, UTC) selects, 0 to 65,535, as the
// program takes the two's-complement low bits of its clock.
export function pieceNumber(clock) {
  return ((clock % PIECE_COUNT) + PIECE_COUNT) % PIECE_COUNT;
}

// Instantiates the module made by emscripten (its factory, so that node and
// the page each load it their own way) and returns compose(clock), which
// gives { clock, number, name, bytes } for a whole second of the clock.
export async function loadComposer(createModule) {
  const module = await createModule();
  return (clock) => composeWith(module, clock);
}

function composeWith(module, clock) {
  // This build's time_t is 32 bits and stops in 2038, so the local time
  // comes from Date, which knows the zone and any year.
  const local = new Date(clock * MILLISECONDS_PER_SECOND);
  const number = pieceNumber(clock);
  const size = module._tombrel_compose(
    number,
    local.getFullYear(),
    local.getMonth(),
    local.getDate(),
    local.getHours(),
    local.getMinutes(),
    local.getSeconds(),
    local.getDay(),
  );
  if (size === 0) {
    throw new Error(`the piece of clock ${clock} could not be made`);
  }
  const at = module._tombrel_file_bytes();
  // A copy: the module's memory is reused by the next piece.
  const bytes = module.HEAPU8.slice(at, at + size);
  return { clock, number, name: cString(module.HEAPU8, module._tombrel_file_name()), bytes };
}

function cString(memory, at) {
  return new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at)));
}
