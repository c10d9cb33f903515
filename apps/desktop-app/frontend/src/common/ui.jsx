import { Fragment } from 'react';
import { LoaderCircle, Moon, Sun } from 'lucide-react';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { splitAtPlaceholder } from './text.js';

export const focusRing =
  'focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-red-500 focus-visible:ring-offset-2 focus-visible:ring-offset-slate-50 dark:focus-visible:ring-offset-[#0a0a0a]';

export const primaryButton = `inline-flex min-h-11 items-center justify-center gap-2 rounded-lg bg-red-600 px-4 text-sm font-semibold text-white transition-colors hover:bg-red-700 disabled:cursor-not-allowed disabled:opacity-60 aria-disabled:cursor-not-allowed aria-disabled:opacity-60 motion-reduce:transition-none ${focusRing}`;

export const secondaryButton = `inline-flex min-h-11 items-center justify-center gap-2 rounded-lg border border-slate-300 bg-white px-4 text-sm font-medium text-slate-800 transition-colors hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-60 motion-reduce:transition-none dark:border-white/15 dark:bg-[#141414] dark:text-slate-100 dark:hover:bg-[#1c1c1c] aria-disabled:cursor-not-allowed aria-disabled:opacity-60 ${focusRing}`;

export const iconButton = `inline-flex h-11 w-11 shrink-0 items-center justify-center rounded-lg text-slate-600 transition-colors hover:bg-slate-200 hover:text-slate-900 motion-reduce:transition-none dark:text-slate-300 dark:hover:bg-white/10 dark:hover:text-white ${focusRing}`;

// The product name heads each view; it wraps rather than being cut off in the longer languages.
export const viewTitle = 'text-base font-semibold leading-snug wrap-break-word';

export const card = 'rounded-xl border border-slate-200 bg-white p-4 dark:border-white/10 dark:bg-[#121212]';

export const selectClass = `select-chevron min-h-11 appearance-none rounded-lg border border-slate-300 bg-white pl-2 pr-7 text-sm text-slate-800 dark:border-white/15 dark:bg-[#141414] dark:text-slate-100 ${focusRing}`;

export const TONE_DOT = {
  emerald: 'bg-emerald-500',
  amber: 'bg-amber-500',
  rose: 'bg-rose-500',
  blue: 'bg-blue-500',
  violet: 'bg-violet-500',
  grey: 'bg-slate-400 dark:bg-slate-600',
};

// Small coloured text: the light shades keep 4.5:1 against the light page.
export const TONE_TEXT = {
  emerald: 'text-emerald-700 dark:text-emerald-400',
  amber: 'text-amber-700 dark:text-amber-400',
  rose: 'text-rose-600 dark:text-rose-400',
  blue: 'text-blue-600 dark:text-blue-400',
  violet: 'text-violet-600 dark:text-violet-400',
};

// A value from outside (an application's name from policy) set into one of our sentences: each
// occurrence is isolated, so that direction marks inside it cannot reorder the sentence around it.
export function Isolated({ value }) {
  return <bdi>{String(value)}</bdi>;
}

// A text made of our words (strings) and values from outside ({ value }), each value isolated.
export function Pieces({ pieces }) {
  return pieces.map((piece, index) => (
    <Fragment key={index}>{typeof piece === 'string' ? piece : <Isolated value={piece.value} />}</Fragment>
  ));
}

// A button whose command is running: a disabled button would drop the keyboard focus to the page, so
// it stays focusable, is marked unavailable, and ignores activation until the command ends.
export function busyButton(busy, action) {
  return { 'aria-disabled': busy ? 'true' : undefined, onClick: busy ? undefined : action };
}

// Like fillPlaceholder, with every inserted value isolated.
export function fillIsolated(text, placeholder, value) {
  return splitAtPlaceholder(text, placeholder).map((part, index) => (
    <Fragment key={index}>
      {index > 0 && <Isolated value={value} />}
      {part}
    </Fragment>
  ));
}

export function Spinner({ className = 'h-4 w-4' }) {
  return <LoaderCircle aria-hidden="true" className={`${className} animate-spin motion-reduce:animate-none`} />;
}

export function Logo({ className = 'h-9 w-9' }) {
  return <img src="/tessaryn-logo.png" alt="Tessaryn" className={`${className} shrink-0`} draggable="false" />;
}

const SHORT_CODES = [
  ['en', 'EN'],
  ['es', 'ES'],
  ['de', 'DE'],
  ['fr', 'FR'],
  ['it', 'IT'],
  ['pl', 'PL'],
];

export function LanguageSelect() {
  const { language, setLanguage, t } = useI18n();
  return (
    <select
      aria-label={t.language}
      className={selectClass}
      value={language}
      onChange={(event) => setLanguage(event.target.value)}
    >
      {SHORT_CODES.map(([code, label]) => (
        <option key={code} value={code}>
          {label}
        </option>
      ))}
    </select>
  );
}

export function ThemeToggle() {
  const { t } = useI18n();
  const { isDark, setTheme } = useTheme();
  return (
    <button
      type="button"
      className={iconButton}
      aria-label={t.theme}
      title={t.toggleTheme}
      onClick={() => setTheme(isDark ? 'light' : 'dark')}
    >
      {isDark ? <Sun aria-hidden="true" className="h-5 w-5" /> : <Moon aria-hidden="true" className="h-5 w-5" />}
    </button>
  );
}

// Starts a subscription that a view ends when it goes; one that resolves after that is ended at once,
// and its handler never runs once the view is gone.
export function subscribe(listen, event, handler) {
  let removed = false;
  let unlisten = null;
  listen(event, (message) => {
    if (!removed) handler(message.payload);
  }).then(
    (end) => {
      if (removed) end();
      else unlisten = end;
    },
    () => {},
  );
  return () => {
    removed = true;
    if (unlisten) unlisten();
  };
}
