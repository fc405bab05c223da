// What differs in the single file, tombrel.html: its sounds are inside it,
// and it keeps no offline copy, since from disk it needs none.

import soundFont from "tombrel:soundfont";
import workletSource from "tombrel:worklet";

// From a file:// page a worklet loads from a data: URL, not from a blob:.
const WORKLET_URL = `data:text/javascript;charset=utf-8,${encodeURIComponent(workletSource)}`;

// The synthesizer's parts: the SoundFont's bytes and the URL of its worklet.
export async function loadSounds() {
  return { soundFont, workletUrl: WORKLET_URL };
}

export function keepOffline() {}
