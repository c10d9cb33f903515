import en from './en.js';
import es from './es.js';
import de from './de.js';
import fr from './fr.js';
import it from './it.js';
import pl from './pl.js';

// Every language carries the same keys in the same order.
export const translations = { en, es, de, fr, it, pl };

export const LANGUAGE_CODES = Object.keys(translations);

export function hasLanguage(code) {
  return typeof code === 'string' && Object.hasOwn(translations, code);
}
