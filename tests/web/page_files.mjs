// The files the page offers, read out of it by a test.

const READ_BYTES = 1 << 21;

// The bytes of the file a link of the page offers (its id), brought out of
// the page a piece at a time, as base64, which every engine's driver carries.
export async function pageFileBytes(page, id) {
  const size = await page.evaluate(async (linkId) => {
    window.fileBytes = new Uint8Array(await (await fetch(document.getElementById(linkId).href)).arrayBuffer());
    return window.fileBytes.length;
  }, id);
  const bytes = Buffer.alloc(size);
  for (let from = 0; from < size; from += READ_BYTES) {
    const base64 = await page.evaluate((start, end) => {
      const part = window.fileBytes.subarray(start, end);
      let text = "";
      for (let i = 0; i < part.length; i += 0x8000) text += String.fromCharCode(...part.subarray(i, i + 0x8000));
      return btoa(text);
    }, from, Math.min(size, from + READ_BYTES));
    Buffer.from(base64, "base64").copy(bytes, from);
  }
  return bytes;
}
