import { useCallback, useEffect, useRef, useState } from 'react';
import { CircleAlert, RefreshCw } from 'lucide-react';
import { invoke } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Spinner, card, primaryButton } from '../common/ui.jsx';
import { SetupView } from './SetupView.jsx';
import { DashboardView } from './DashboardView.jsx';
import { takeFirstStatus } from './firstStatus.js';

const STORE_FAILURES = {
  LOCKED: 'credentialStoreLocked',
  CORRUPT: 'credentialStoreCorrupt',
  UNAVAILABLE: 'credentialStoreUnavailable',
};

// Whether a status says the device is configured; a credential store it cannot use is a failure.
function configuredIn(status, t) {
  const state = status && status.credential_store_state;
  const failure = Object.hasOwn(STORE_FAILURES, state) ? STORE_FAILURES[state] : null;
  if (failure) throw new Error(t[failure]);
  return Boolean(status && status.is_configured === true);
}

function failureMessage(failure, t) {
  console.error('Status check failed:', failure);
  // A command's own sentence is not shown here: the card offers a retry, not a diagnosis.
  return failure instanceof Error ? failure.message : t.localStatusError;
}

// [configured, error] from the page's first check when it answered before the first frame, else null.
function firstOutcome(first, t) {
  if (!first?.settled) return null;
  try {
    if (!first.ok) throw first.value;
    return [configuredIn(first.value, t), null];
  } catch (failure) {
    return [null, failureMessage(failure, t)];
  }
}

export function StatusGate() {
  const { t } = useI18n();
  const [first] = useState(takeFirstStatus);
  const [initial] = useState(() => firstOutcome(first, t));
  const [configured, setConfigured] = useState(initial ? initial[0] : null);
  const [error, setError] = useState(initial ? initial[1] : null);
  // The dashboard's first frame shows the record that chose it, not an empty one.
  const [firstRecord, setFirstRecord] = useState(() => (initial?.[0] === true ? first.value : null));
  const latestCheck = useRef(0);
  // The first frame shows the first check's answer, or the first check is still to be awaited: decided
  // once, as the gate first renders (the answer may come in between).
  const firstShown = useRef(initial !== null);
  const firstPending = useRef(initial === null ? first : null);

  const check = useCallback(async () => {
    if (firstShown.current) {
      firstShown.current = false;
      return;
    }
    const run = ++latestCheck.current;
    const pending = firstPending.current;
    firstPending.current = null;
    setError(null);
    try {
      const status = await (pending ? pending.promise : invoke('check_status'));
      const isConfigured = configuredIn(status, t);
      if (run === latestCheck.current) setConfigured(isConfigured);
    } catch (failure) {
      const message = failureMessage(failure, t);
      if (run === latestCheck.current) setError(message);
    }
  }, [t]);

  // First show and every language change.
  useEffect(() => {
    check();
  }, [check]);

  const showSetup = useCallback(() => {
    setFirstRecord(null);
    setConfigured(false);
  }, []);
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
    <DashboardView initialRecord={firstRecord} onDisconnect={showSetup} onReconnect={showSetup} />
  ) : (
    <SetupView onConfigured={showDashboard} />
  );
}
