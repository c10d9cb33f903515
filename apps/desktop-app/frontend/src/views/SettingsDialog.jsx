import { useEffect, useRef, useState } from 'react';
import { X } from 'lucide-react';
import { invoke } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { useTheme } from '../theme/ThemeProvider.jsx';
import { failureText } from '../common/text.js';
import { count } from '../dashboard/helpers.js';
import { busyButton, card, focusRing, iconButton, primaryButton, secondaryButton, selectClass } from '../common/ui.jsx';

const LANGUAGE_NAMES = [
  ['en', 'English'],
  ['es', 'Español'],
  ['de', 'Deutsch'],
  ['fr', 'Français'],
  ['it', 'Italiano'],
  ['pl', 'Polski'],
];

const FOCUSABLE = 'button:not([disabled]), select:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function SettingsDialog({ stats, onClose, onDisconnect, syncError, returnFocus }) {
  const { language, setLanguage, t } = useI18n();
  const { theme, setTheme } = useTheme();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [offerLocal, setOfferLocal] = useState(false);
  const dialog = useRef(null);
  const closeButton = useRef(null);
  const cancelButton = useRef(null);
  const errorLine = useRef(null);
  const opener = useRef(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const previous = document.activeElement;
    const fallback = returnFocus && returnFocus.current;
    closeButton.current?.focus();
    return () => {
      const target = previous && previous !== document.body && previous.isConnected ? previous : fallback;
      if (target && typeof target.focus === 'function') target.focus();
    };
    // The dialog remembers the focus of the moment it opened.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKeyDown = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        onCloseRef.current();
        return;
      }
      if (event.key !== 'Tab' || !dialog.current) return;
      const focusable = [...dialog.current.querySelectorAll(FOCUSABLE)];
      if (focusable.length === 0) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      const active = document.activeElement;
      const inside = dialog.current.contains(active);
      if (event.shiftKey && (active === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  useEffect(() => {
    if (confirming) cancelButton.current?.focus();
  }, [confirming]);

  // The local sign-out's button goes while its command runs (with the refusal it offered): the focus
  // stays in the dialog, on the sign-out's outcome or its first button.
  useEffect(() => {
    const box = dialog.current;
    if (!box || box.contains(document.activeElement)) return;
    (errorLine.current ?? opener.current ?? closeButton.current)?.focus();
  }, [busy, error]);

  const managed = stats?.mdm_managed === true;
  const organization = typeof stats?.organization_id === 'string' ? stats.organization_id : '';
  const policyVersion = stats?.policy_version;
  const queued = count(stats?.queued_offline_events);

  async function signOut(command) {
    setBusy(true);
    setError(null);
    try {
      await invoke(command);
      onDisconnect();
    } catch (failure) {
      setError(failureText(failure, t.localStatusError));
      setOfferLocal(true);
    } finally {
      setBusy(false);
    }
  }

  const themeButton = (value, label) => (
    <button
      type="button"
      aria-pressed={theme === value}
      onClick={() => setTheme(value)}
      className={`min-h-11 flex-1 rounded-lg border px-3 text-sm font-medium transition-colors motion-reduce:transition-none ${focusRing} ${
        theme === value
          ? 'border-red-600 bg-red-600 text-white'
          : 'border-slate-300 bg-white text-slate-800 hover:bg-slate-100 dark:border-white/15 dark:bg-[#141414] dark:text-slate-100 dark:hover:bg-[#1c1c1c]'
      }`}
    >
      {label}
    </button>
  );

  const heading = 'text-xs font-semibold uppercase tracking-wide text-slate-500 dark:text-slate-400';

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby="desktop-settings-title"
        className="flex max-h-[92vh] w-full max-w-md flex-col overflow-y-auto rounded-2xl border border-slate-200 bg-slate-50 p-5 shadow-2xl dark:border-white/10 dark:bg-[#101010]"
      >
        <div className="flex items-center justify-between gap-2">
          <h2 id="desktop-settings-title" className="text-lg font-semibold">
            {t.settingsTitle}
          </h2>
          <button ref={closeButton} type="button" className={iconButton} aria-label={t.closeSettings} title={t.closeSettings} onClick={onClose}>
            <X aria-hidden="true" className="h-5 w-5" />
          </button>
        </div>

        <div className="mt-4 flex flex-col gap-4">
          <section>
            <h3 className={heading}>{t.theme}</h3>
            <div className="mt-2 flex gap-2">
              {themeButton('dark', t.themeDark)}
              {themeButton('light', t.themeLight)}
              {themeButton('system', t.themeSystem)}
            </div>
          </section>

          <section>
            <h3 className={heading}>{t.language}</h3>
            <select
              aria-label={t.language}
              className={`${selectClass} mt-2 w-full`}
              value={language}
              onChange={(event) => setLanguage(event.target.value)}
            >
              {LANGUAGE_NAMES.map(([code, name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
          </section>

          <section className={card}>
            <h3 className={heading}>{t.activeEnrollment}</h3>
            <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
              <dt className="text-slate-500 dark:text-slate-400">{t.organization}</dt>
              <dd className="truncate font-mono" dir={organization !== '' ? 'auto' : undefined} data-testid="organization">
                {organization !== '' ? organization : t.enrolled}
              </dd>
              <dt className="text-slate-500 dark:text-slate-400">{t.credentialStorage}</dt>
              <dd>{managed ? t.managedConfiguration : t.keychainActive}</dd>
            </dl>
          </section>

          <section className={card}>
            <div className="flex items-center justify-between gap-2">
              <h3 className={heading}>{t.policySync}</h3>
              <span className="text-xs text-slate-500 dark:text-slate-400">{t.automatic}</span>
            </div>
            <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
              <dt className="text-slate-500 dark:text-slate-400">{t.policyVersion}</dt>
              <dd data-testid="policy-version">{policyVersion ? `v${policyVersion}` : t.notLoaded}</dd>
              {queued > 0 && (
                <>
                  <dt className="text-slate-500 dark:text-slate-400">{t.queuedOfflineEvents}</dt>
                  <dd className="font-bold text-amber-700 dark:text-amber-400" data-testid="queued">
                    {queued}
                  </dd>
                </>
              )}
            </dl>
            {syncError && (
              <p role="alert" dir="auto" className="mt-2 text-sm wrap-break-word text-amber-700 dark:text-amber-300">
                {syncError}
              </p>
            )}
          </section>

          {/* The badge goes below the description when both do not fit side by side. */}
          <section className={`${card} flex flex-wrap items-start justify-between gap-x-3 gap-y-2`} data-testid="start-at-login">
            <div className="min-w-0 flex-[1_1_16rem]">
              <p className="text-sm font-medium">{t.startAtLogin}</p>
              <p className="mt-0.5 text-xs text-slate-500 dark:text-slate-400">{t.startAtLoginDesc}</p>
            </div>
            <span className="shrink-0 rounded-full bg-slate-200 px-2.5 py-0.5 text-xs font-medium text-slate-700 dark:bg-white/10 dark:text-slate-200">
              {t.startAtLoginManaged}
            </span>
          </section>

          <section className="flex flex-col gap-3">
            {managed ? (
              <p className="text-sm text-slate-600 dark:text-slate-300">{t.managedEndpointDescription}</p>
            ) : (
              <button ref={opener} type="button" className={secondaryButton} {...busyButton(busy, () => setConfirming(true))}>
                {busy ? t.disconnecting : t.disconnectButton}
              </button>
            )}

            {confirming && !managed && (
              <div role="alert" className="rounded-xl border border-rose-300 bg-rose-50 p-3 dark:border-rose-500/30 dark:bg-rose-500/10">
                <p className="text-sm text-rose-900 dark:text-rose-100">{t.disconnectConfirm}</p>
                <div className="mt-3 flex gap-2">
                  <button ref={cancelButton} type="button" className={`${secondaryButton} flex-1`} onClick={() => setConfirming(false)}>
                    {t.cancel}
                  </button>
                  <button type="button" className={`${primaryButton} flex-1`} {...busyButton(busy, () => signOut('remove_configuration'))}>
                    {busy ? t.disconnecting : t.disconnectButton}
                  </button>
                </div>
              </div>
            )}

            {error && (
              <div className="flex flex-col gap-2">
                <p ref={errorLine} tabIndex={-1} role="alert" className="text-sm wrap-break-word text-rose-700 focus:outline-none dark:text-rose-300">
                  {error}
                </p>
                {offerLocal && !managed && (
                  <>
                    <p className="text-sm text-slate-600 dark:text-slate-300">{t.signOutLocallyExplanation}</p>
                    <button type="button" className={primaryButton} {...busyButton(busy, () => signOut('sign_out_on_this_device'))}>
                      {busy ? t.disconnecting : t.signOutLocally}
                    </button>
                  </>
                )}
              </div>
            )}
          </section>
        </div>
      </div>
    </div>
  );
}
