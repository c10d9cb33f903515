import { useCallback, useEffect, useRef, useState } from 'react';
import { CircleAlert, RefreshCw } from 'lucide-react';
import { invoke } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Spinner, card, primaryButton } from '../common/ui.jsx';
import { SetupView } from './SetupView.jsx';
import { DashboardView } from './DashboardView.jsx';

const STORE_FAILURES = {
  LOCKED: 'credentialStoreLocked',
  CORRUPT: 'credentialStoreCorrupt',
  UNAVAILABLE: 'credentialStoreUnavailable',
};

export function StatusGate() {
  const { t } = useI18n();
  const [configured, setConfigured] = useState(null);
  const [error, setError] = useState(null);
  const latestCheck = useRef(0);

  const check = useCallback(async () => {
    const run = ++latestCheck.current;
    setError(null);
    try {
      const status = await invoke('check_status');
      const state = status && status.credential_store_state;
      const failure = Object.hasOwn(STORE_FAILURES, state) ? STORE_FAILURES[state] : null;
      if (failure) throw new Error(t[failure]);
      if (run === latestCheck.current) setConfigured(Boolean(status && status.is_configured === true));
    } catch (failure) {
      console.error('Status check failed:', failure);
      // A command's own sentence is not shown here: the card offers a retry, not a diagnosis.
      if (run === latestCheck.current) setError(failure instanceof Error ? failure.message : t.localStatusError);
    }
  }, [t]);

  // First show and every language change.
  useEffect(() => {
    check();
  }, [check]);

  const showSetup = useCallback(() => setConfigured(false), []);
  const showDashboard = useCallback(() => setConfigured(true), []);

  if (configured === null && error === null) {
    return (
      <div className="flex h-full items-center justify-center text-red-500" data-view="loading">
        <Spinner className="h-10 w-10" />
      </div>
    );
  }

  if (error !== null) {
    return (
      <div className="flex h-full items-center justify-center p-6" data-view="error">
        <div role="alert" className={`${card} w-full max-w-sm text-center`}>
          <CircleAlert aria-hidden="true" className="mx-auto h-10 w-10 text-amber-500" />
          <h1 className="mt-3 text-lg font-semibold">{t.localControllerUnavailableTitle}</h1>
          <p className="mt-2 text-sm text-slate-600 dark:text-slate-300">{`${error} ${t.enrollmentUnchanged}`}</p>
          <button type="button" className={`${primaryButton} mt-4 w-full`} onClick={check}>
            <RefreshCw aria-hidden="true" className="h-4 w-4" />
            {t.retry}
          </button>
        </div>
      </div>
    );
  }

  return configured ? (
    <DashboardView onDisconnect={showSetup} onReconnect={showSetup} />
  ) : (
    <SetupView onConfigured={showDashboard} />
  );
}
