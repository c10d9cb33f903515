import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { failureText } from '../common/text.js';
import {
  LanguageSelect,
  Logo,
  Spinner,
  ThemeToggle,
  busyButton,
  card,
  focusRing,
  primaryButton,
  subscribe,
  viewTitle,
} from '../common/ui.jsx';
import { ensureLaunchAtLogin } from './launchAtLogin.js';

export function SetupView({ onConfigured }) {
  const { language, t } = useI18n();
  const [waiting, setWaiting] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [token, setToken] = useState('');
  const [running, setRunning] = useState(false);
  const [info, setInfo] = useState(null);
  const [error, setError] = useState(null);

  const configuredRef = useRef(onConfigured);
  configuredRef.current = onConfigured;

  useEffect(() => {
    invoke('legacy_raw_enrollment_available').catch(() => {});
  }, []);

  useEffect(
    () =>
      subscribe(listen, 'endpoint-enrollment-status', (status) => {
        setWaiting(false);
        const phase = status && status.phase;
        const message = status && typeof status.message === 'string' ? status.message : '';
        if (phase === 'ACTIVE') {
          setInfo(message);
          ensureLaunchAtLogin();
          configuredRef.current();
        } else if (phase === 'ERROR') {
          setInfo(null);
          setError(message);
        } else {
          setInfo(message);
        }
      }),
    [],
  );

  async function continueInBrowser() {
    setError(null);
    setInfo(null);
    setWaiting(true);
    try {
      const result = await invoke('begin_browser_enrollment', { locale: language });
      setInfo(result && typeof result.message === 'string' ? result.message : null);
      setWaiting(false);
      if (result && result.phase === 'ACTIVE') {
        ensureLaunchAtLogin();
        configuredRef.current();
      }
    } catch (failure) {
      setWaiting(false);
      setError(failureText(failure, t.localStatusError));
    }
  }

  async function enrollWithToken(event) {
    event.preventDefault();
    const trimmed = token.trim();
    if (running || trimmed === '') return;
    setError(null);
    setInfo(null);
    setRunning(true);
    try {
      const result = await invoke('enroll_with_token', { token: trimmed });
      setToken('');
      setInfo(result && typeof result.message === 'string' ? result.message : null);
      ensureLaunchAtLogin();
      configuredRef.current();
    } catch (failure) {
      setError(failureText(failure, t.localStatusError));
    } finally {
      setRunning(false);
    }
  }

  // Only an empty token disables the button: while enrolling it keeps the focus (busyButton).
  const tokenMissing = token.trim() === '';

  return (
    <main className="h-full overflow-y-auto" data-view="setup">
      <div className="mx-auto flex max-w-xl flex-col gap-4 p-5">
        <header className="flex items-center gap-3">
          <Logo />
          <div className="min-w-0 flex-1">
            <h1 className={viewTitle}>{t.appName}</h1>
            <p className="text-xs leading-snug text-slate-500 dark:text-slate-400">{t.tagline}</p>
          </div>
          <LanguageSelect />
          <ThemeToggle />
        </header>

        <section className={`${card} text-sm text-slate-700 dark:text-slate-200`}>{t.setupWelcome}</section>

        {error && (
          <p role="alert" className="rounded-lg border border-rose-300 bg-rose-50 p-3 text-sm wrap-break-word text-rose-800 dark:border-rose-500/40 dark:bg-rose-500/10 dark:text-rose-200">
            {error}
          </p>
        )}

        <section className={card}>
          <h2 className="text-base font-semibold">{t.connectAccountTitle}</h2>
          <p className="mt-1 text-sm text-slate-600 dark:text-slate-300">{t.connectAccountDescription}</p>
          <button type="button" className={`${primaryButton} mt-4 w-full`} {...busyButton(waiting, continueInBrowser)}>
            {waiting ? (
              <>
                <Spinner />
                {t.waitingBrowser}
              </>
            ) : (
              t.continueBrowser
            )}
          </button>
          {/* Mounted from the start: a region that appears together with its text may go unannounced. */}
          <p aria-live="polite" className="mt-3 text-sm wrap-break-word text-slate-600 empty:mt-0 dark:text-slate-300" data-testid="setup-info">
            {info ?? ''}
          </p>
        </section>

        <section>
          <button
            type="button"
            className={`min-h-11 text-sm font-medium text-red-600 underline-offset-4 hover:underline dark:text-red-400 ${focusRing}`}
            aria-expanded={formOpen}
            aria-controls="tessaryn-bootstrap-form"
            onClick={() => setFormOpen((open) => !open)}
          >
            {t.bootstrapEnrollmentOption}
          </button>
          {formOpen && (
            <form id="tessaryn-bootstrap-form" className={`${card} mt-2 flex flex-col gap-3`} onSubmit={enrollWithToken}>
              <p className="text-sm text-slate-600 dark:text-slate-300">{t.bootstrapEnrollmentDescription}</p>
              <label htmlFor="tessaryn-bootstrap-token" className="text-sm font-medium">
                {t.bootstrapTokenLabel}
              </label>
              <input
                id="tessaryn-bootstrap-token"
                type="password"
                autoComplete="off"
                spellCheck={false}
                className={`min-h-11 rounded-lg border border-slate-300 bg-white px-3 font-mono text-sm text-slate-900 dark:border-white/15 dark:bg-[#0e0e0e] dark:text-slate-100 ${focusRing}`}
                placeholder={t.bootstrapTokenPlaceholder}
                value={token}
                onChange={(event) => setToken(event.target.value)}
              />
              <button type="submit" className={primaryButton} disabled={!running && tokenMissing} {...busyButton(running)}>
                {running ? (
                  <>
                    <Spinner />
                    {t.enrollingWithToken}
                  </>
                ) : (
                  t.enrollWithToken
                )}
              </button>
            </form>
          )}
        </section>
      </div>
    </main>
  );
}
