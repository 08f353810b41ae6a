// Generated media files for the end-to-end clients: PNG files of any pixels, a 448 x 448
// picture as PNG and as BMP, and a WAV clip.
import { deflateSync } from "node:zlib";

// A 448 x 448 picture of eight flat colours in 56-pixel blocks, as R, G, B per pixel.
const side = 448;
function pixel(x, y) {
  const colours = [0xd03020, 0x20a040, 0x3050e0, 0xf0e040, 0x202020, 0xf0f0f0, 0x9040c0, 0x40c0c0];
  const c = colours[(Math.floor(x / 56) + Math.floor(y / 56) * 3) % 8];
  return [(c >> 16) & 255, (c >> 8) & 255, c & 255];
}
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
// A PNG file of 8-bit RGB pixels made at test time: pixel(x, y) gives [r, g, b].
export function rgbPng(width, height, pixel) {
  const raw = Buffer.alloc(height * (width * 3 + 1));
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) raw.set(pixel(x, y), y * (width * 3 + 1) + 1 + x * 3);
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}
export function pngOf() {
  return rgbPng(side, side, pixel);
}
export function bmpOf() {
  const row = side * 3; // a multiple of 4 already
  const out = Buffer.alloc(54 + row * side);
  out.write("BM", 0, "latin1");
  out.writeUInt32LE(out.length, 2);
  out.writeUInt32LE(54, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(side, 18);
  out.writeInt32LE(side, 22); // bottom-up
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(24, 28);
  out.writeUInt32LE(row * side, 34);
  for (let y = 0; y < side; y++)
    for (let x = 0; x < side; x++) {
      const [r, g, b] = pixel(x, y);
      out.set([b, g, r], 54 + (side - 1 - y) * row + x * 3);
    }
  return out;
}

// Half a second of a gliding 16-bit mono tone at 16 kHz.
export function wavOf(seconds = 0.5, rate = 16000) {
  const n = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + 2 * n);
  out.write("RIFF", 0, "latin1");
  out.writeUInt32LE(36 + 2 * n, 4);
  out.write("WAVE", 8, "latin1");
  out.write("fmt ", 12, "latin1");
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20); // PCM
  out.writeUInt16LE(1, 22); // mono
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36, "latin1");
  out.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    out.writeInt16LE(Math.round(9000 * Math.sin(2 * Math.PI * (300 + 400 * t) * t)), 44 + 2 * i);
  }
  return out;
}
