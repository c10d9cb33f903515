// Turns the front end's build output into the C++ table the agent serves the page from: the six files,
// Brotli-compressed here so that the program carries only compressed bytes, with the SHA-256 of each
// file, the script hash source recorded for the entry page, and the shell's default window icon.
//
// usage: node embed-frontend.mjs <dist directory> <output .cpp>
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { renderMark } from './icon-art.mjs';

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: node embed-frontend.mjs <dist> <out.cpp>');
  process.exit(2);
}

function walk(dir, prefix = '') {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue; // build stamps
    const relative = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) found.push(...walk(path.join(dir, entry.name), relative));
    else found.push(relative);
  }
  return found;
}

function fail(message) {
  console.error(`embed-frontend: ${message}`);
  process.exit(1);
}

const files = walk(distDir).sort();
const scripts = files.filter((f) => /^\/assets\/[^/]+\.js$/.test(f));
const styles = files.filter((f) => /^\/assets\/[^/]+\.css$/.test(f));
const fixed = ['/favicon.ico', '/icon.png', '/index.html', '/tessaryn-logo.png'];
if (files.length !== 6 || scripts.length !== 1 || styles.length !== 1 || !fixed.every((f) => files.includes(f))) {
  fail(`expected index.html, one script, one stylesheet and three images; found ${files.join(', ')}`);
}

const indexHtml = fs.readFileSync(path.join(distDir, 'index.html'), 'utf8');
// The page policy allows no inline style and no inline script beyond the recorded hash.
if (/<style[\s>]/i.test(indexHtml) || /\sstyle\s*=/i.test(indexHtml)) fail('index.html carries inline style');
const inlineScripts = [...indexHtml.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)]
  .filter((m) => !/\bsrc\s*=/i.test(m[1]))
  .map((m) => m[2]);
if (inlineScripts.length > 1) fail('index.html carries more than one inline script');
if (!indexHtml.includes(`src="${scripts[0]}"`) || !indexHtml.includes(`href="${styles[0]}"`)) {
  fail('index.html does not load the built script and stylesheet');
}
const hashSource = `'sha256-${crypto.createHash('sha256').update(inlineScripts[0] ?? '', 'utf8').digest('base64')}'`;

const order = ['/index.html', scripts[0], styles[0], '/icon.png', '/favicon.ico', '/tessaryn-logo.png'];
const entries = order.map((file) => {
  const raw = fs.readFileSync(path.join(distDir, file));
  const compressed = zlib.brotliCompressSync(raw, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  return { file, raw, compressed, sha256: crypto.createHash('sha256').update(raw).digest('hex') };
});

function literal(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 48) {
    let line = '';
    for (const b of bytes.subarray(i, i + 48)) line += `\\x${b.toString(16).padStart(2, '0')}`;
    lines.push(`    "${line}"`);
  }
  return lines.length ? lines.join('\n') : '    ""';
}

const icon = renderMark(32);
const blob = Buffer.concat(entries.map((e) => e.compressed));
let offset = 0;
const offsets = entries.map((e) => {
  const at = offset;
  offset += e.compressed.length;
  return at;
});

const cpp = `// Generated from the front end's build output by frontend/tools/embed-frontend.mjs. Do not edit.
#include <cstddef>

namespace tessaryn::generated_frontend {

extern const std::size_t asset_count = ${entries.length};
extern const char* const asset_paths[] = {${entries.map((e) => `"${e.file}"`).join(', ')}};
extern const std::size_t asset_offsets[] = {${offsets.join(', ')}};
extern const std::size_t asset_compressed_sizes[] = {${entries.map((e) => e.compressed.length).join(', ')}};
extern const std::size_t asset_sizes[] = {${entries.map((e) => e.raw.length).join(', ')}};
extern const char* const asset_sha256[] = {
${entries.map((e) => `    "${e.sha256}"`).join(',\n')}};
extern const char entry_page_hash_source[] = "${hashSource}";

extern const unsigned char asset_bytes[${blob.length + 1}] =
${literal(blob)};

extern const unsigned char default_window_icon_rgba[${icon.length + 1}] =
${literal(icon)};

}  // namespace tessaryn::generated_frontend
`;

const temporary = `${outFile}.tmp`;
fs.mkdirSync(path.dirname(outFile), { recursive: true });
fs.writeFileSync(temporary, cpp);
fs.renameSync(temporary, outFile);
const total = entries.reduce((sum, e) => sum + e.raw.length, 0);
console.log(`embed-frontend: ${entries.length} files, ${total} bytes, ${blob.length} compressed`);
