// Window captures without extra tools: `xwd` (Debian's x11-apps) dumps a window, this reads
// the dump and writes it as a PNG with Node's own zlib.
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

/** Captures a window of the current display (see readXwd). */
export function capture(window) {
  const r = spawnSync('xwd', ['-silent', '-id', String(window)], { maxBuffer: 64 << 20 });
  return r.status === 0 ? readXwd(r.stdout) : null;
}

/** An xwd dump's pixels as { width, height, rgb } (3 bytes a pixel), or null. */
export function readXwd(b) {
  if (b.length < 100) return null;
  const headerSize = b.readUInt32BE(0);
  const width = b.readUInt32BE(16);
  const height = b.readUInt32BE(20);
  const byteOrder = b.readUInt32BE(28);  // 0: least significant byte first
  const bitsPerPixel = b.readUInt32BE(44);
  const bytesPerLine = b.readUInt32BE(48);
  const colours = b.readUInt32BE(76);
  // Four bytes a pixel: a window's dump says 32 bits, the root window's of a 24-bit screen 24.
  if (bitsPerPixel !== 32 && !(bitsPerPixel === 24 && bytesPerLine >= width * 4)) return null;
  const start = headerSize + colours * 12;
  if (b.length < start + bytesPerLine * height) return null;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * 4;
      const pixel = byteOrder === 0 ? b.readUInt32LE(at) : b.readUInt32BE(at);
      const out = (y * width + x) * 3;
      rgb[out] = (pixel >> 16) & 0xff;
      rgb[out + 1] = (pixel >> 8) & 0xff;
      rgb[out + 2] = pixel & 0xff;
    }
  }
  return { width, height, rgb };
}

/** Whether the capture shows more than one colour: something was drawn on the background. */
export function drawn(image) {
  if (!image) return false;
  const { rgb } = image;
  for (let i = 3; i < rgb.length; i += 3 * 7) {
    if (rgb[i] !== rgb[0] || rgb[i + 1] !== rgb[1] || rgb[i + 2] !== rgb[2]) return true;
  }
  return false;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** Writes the capture as an 8-bit RGB PNG. */
export function writePng(file, { width, height, rgb }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // truecolour
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  writeFileSync(file, Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0)),
  ]));
}
