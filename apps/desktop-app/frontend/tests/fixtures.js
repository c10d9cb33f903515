import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const directory = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../testing/fixtures/app-status');

// A fresh copy per call, so that a test may change it.
export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(directory, `${name}.json`), 'utf8'));
}

export function setNavigatorLanguage(language) {
  Object.defineProperty(window.navigator, 'language', { value: language, configurable: true });
}
