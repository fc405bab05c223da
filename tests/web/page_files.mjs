// The files the page offers, read out of it by a test.

const READ_BYTES = 1 << 21;

// The bytes of the file a link of the page offers (its id), brought out of
// the page a piece at a time, as base64, which every engine's driver
// carries: the browser's own, a data: URL's, which costs it a fraction of
// what building the text in script does.
export async function pageFileBytes(page, id) {
  const size = await page.evaluate(async (linkId) => {
    window.fileBytes = new Uint8Array(await (await fetch(document.getElementById(linkId).href)).arrayBuffer());
    return window.fileBytes.length;
  }, id);
  const bytes = Buffer.alloc(size);
  for (let from = 0; from < size; from += READ_BYTES) {
    const base64 = await page.evaluate((start, end) => new Promise((done, failed) => {
      const reader = new FileReader();
      reader.onload = () => done(reader.result.slice(reader.result.indexOf(",") + 1));
      reader.onerror = () => failed(reader.error);
      reader.readAsDataURL(new Blob([window.fileBytes.subarray(start, end)]));
    }), from, Math.min(size, from + READ_BYTES));
    Buffer.from(base64, "base64").copy(bytes, from);
  }
  return bytes;
}
