// Draws the program's own images into public/: the logo (a ring of twelve
// coloured segments around a "Z") and the maker's white mark. Run with
// `node tools/make-images.mjs`; the PNG files are committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

function crc32(buf) {
  let c;
  const table = [];
  for (let n = 0; n < 256; n++) {
    c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  let crc = 0xffffffff;
  for (const b of buf) crc = table[(crc ^ b) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** Encodes an RGBA image (size × size) as PNG. */
function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Renders shade(x, y) → [r, g, b, a] over the unit square, 4×4 supersampled. */
function render(size, shade) {
  const out = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++)
    for (let px = 0; px < size; px++) {
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < n; sy++)
        for (let sx = 0; sx < n; sx++) {
          const [r, g, b, a] = shade((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size);
          acc[0] += r * a;
          acc[1] += g * a;
          acc[2] += b * a;
          acc[3] += a;
        }
      const i = (py * size + px) * 4;
      const a = acc[3] / (n * n);
      out[i] = a ? Math.round(acc[0] / acc[3]) : 0;
      out[i + 1] = a ? Math.round(acc[1] / acc[3]) : 0;
      out[i + 2] = a ? Math.round(acc[2] / acc[3]) : 0;
      out[i + 3] = Math.round(a * 255);
    }
  return out;
}

const WHEEL = ['#F5C842', '#C9D35E', '#7BC67E', '#5CCBA4', '#4DD0C4', '#62C4DA', '#7EB8F0', '#A6A6E2', '#CE93D8', '#DE97B8', '#EF9A9A', '#F2B16E'];
const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

function inPolygon(x, y, pts) {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// The "Z": top bar, diagonal, bottom bar.
const Z = [
  [0.34, 0.33], [0.66, 0.33], [0.66, 0.40], [0.44, 0.60], [0.66, 0.60], [0.66, 0.67],
  [0.34, 0.67], [0.34, 0.60], [0.56, 0.40], [0.34, 0.40],
];

function logo(x, y) {
  const dx = x - 0.5;
  const dy = y - 0.5;
  const r = Math.hypot(dx, dy);
  if (r > 0.48) return [0, 0, 0, 0];
  if (r > 0.33) {
    const turn = (Math.atan2(dx, -dy) / (2 * Math.PI) + 1) % 1;
    const seg = Math.floor(turn * 12);
    const gap = Math.abs(turn * 12 - Math.round(turn * 12)) < 0.06;
    if (gap) return [10, 10, 14, 1];
    return [...hex(WHEEL[seg]), 1];
  }
  if (inPolygon(x, y, Z)) return [0, 230, 118, 1];
  return [10, 10, 14, 1];
}

// The maker's mark: a white ring with a dot.
function mark(x, y) {
  const r = Math.hypot(x - 0.5, y - 0.5);
  if ((r > 0.34 && r < 0.48) || r < 0.14) return [255, 255, 255, 1];
  return [0, 0, 0, 0];
}

writeFileSync(new URL('../public/logo.png', import.meta.url), png(288, render(288, logo)));
writeFileSync(new URL('../public/dorvik-logo-white.png', import.meta.url), png(18, render(18, mark)));
writeFileSync(new URL('../public/dorvik-logo-white@2x.png', import.meta.url), png(36, render(36, mark)));
