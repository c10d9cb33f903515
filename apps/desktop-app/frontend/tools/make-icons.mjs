// Writes the page images into public/; run by hand when the mark changes, and commit the result.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodeIco, encodePng, renderMark } from './icon-art.mjs';

const publicDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public');
fs.mkdirSync(publicDir, { recursive: true });
fs.writeFileSync(path.join(publicDir, 'icon.png'), encodePng(renderMark(512), 512));
fs.writeFileSync(path.join(publicDir, 'tessaryn-logo.png'), encodePng(renderMark(256), 256));
fs.writeFileSync(path.join(publicDir, 'favicon.ico'), encodeIco([16, 32, 48]));
