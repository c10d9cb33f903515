import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ChevronRight, Settings, X } from 'lucide-react';
import { invoke, listen } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { failureText } from '../common/text.js';
import {
  Isolated,
  LanguageSelect,
  Logo,
  Pieces,
  Spinner,
  TONE_DOT,
  TONE_TEXT,
  ThemeToggle,
  busyButton,
  card,
  focusRing,
  iconButton,
  primaryButton,
  subscribe,
  viewTitle,
} from '../common/ui.jsx';
import {
  bannerDetailPieces,
  componentStateText,
  count,
  detectorPieces,
  fileAccessLine,
  formatApplication,
  formatDecision,
  formatTime,
  headline,
  isProtected,
  mcpAction,
  mcpInventoryDetail,
  mergeRecent,
  pasteBadge,
} from '../dashboard/helpers.js';
import { SettingsDialog } from './SettingsDialog.jsx';

// A load that failed with a sentence shows the catalogue's fallback in whatever language is current.
const FALLBACK = Symbol('localStatusError');

function Dot({ tone }) {
  return <span aria-hidden="true" className={`inline-block h-2.5 w-2.5 shrink-0 rounded-full ${TONE_DOT[tone]}`} />;
}

export function DashboardView({ initialRecord = null, onDisconnect, onReconnect }) {
  const { language, t } = useI18n();
  const [record, setRecord] = useState(initialRecord);
  const [loadFailure, setLoadFailure] = useState(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [banner, setBanner] = useState(null);
  const [pasteBusy, setPasteBusy] = useState(false);
  const [mcpBusy, setMcpBusy] = useState(false);
  const [mcpError, setMcpError] = useState(null);
  const [mcpNotice, setMcpNotice] = useState(null);
  const [serviceError, setServiceError] = useState(null);
  const settingsButton = useRef(null);

  const load = useCallback(async () => {
    try {
      const status = await invoke('check_status');
      setRecord(status);
      setLoadFailure(null);
    } catch (failure) {
      setLoadFailure(failure instanceof Error ? failure.message : FALLBACK);
    }
  }, []);

  const loadRef = useRef(load);
  loadRef.current = load;

  // When shown and on every language change: subscribe again and reload.
  useEffect(() => {
    const endStatus = subscribe(listen, 'app-status', (payload) => {
      setRecord(payload);
      setLoadFailure(null);
    });
    const endInterception = subscribe(listen, 'desktop-interception', (payload) => setBanner(payload));
    loadRef.current();
    return () => {
      endStatus();
      endInterception();
    };
  }, [language]);

  useEffect(() => {
    const refresh = () => {
      if (document.visibilityState === 'visible') loadRef.current();
    };
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', refresh);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', refresh);
    };
  }, []);

  const recent = useMemo(() => mergeRecent(record), [record]);
  const loadError = loadFailure === FALLBACK ? t.localStatusError : loadFailure;
  const protectedNow = isProtected(record, loadError);
  const title = headline(record, loadError);
  const service = record?.desktop_service;
  const activity = service?.activity;
  const paste = record?.paste_protection;
  const coverage = paste?.file_observation;
  const blocked = Array.isArray(service?.blocked_applications) ? service.blocked_applications : [];
  const components = Array.isArray(paste?.components) ? paste.components : [];
  const badge = pasteBadge(paste);
  const syncError = record?.policy_sync_error || null;
  const warning = syncError ? syncError : loadError ? `${loadError} ${t.valuesOutOfDate}` : null;
  const mcp = mcpAction(record);
  const policyVersion = record?.policy_version;

  async function enablePaste() {
    setPasteBusy(true);
    try {
      await invoke('enable_paste_protection');
      loadRef.current();
    } catch {
      // the section keeps showing what the agent reports, its last error included
    } finally {
      setPasteBusy(false);
    }
  }

  async function changeMcp() {
    setMcpError(null);
    setMcpNotice(null);
    setMcpBusy(true);
    const removing = count(record?.mcp_servers_managed) > 0;
    try {
      await invoke(removing ? 'disable_mcp_protection' : 'enable_mcp_protection');
      loadRef.current();
      setMcpNotice(removing ? t.mcpProtectionDisabledNotice : t.mcpProtectionEnabledNotice);
    } catch (failure) {
      setMcpError(failureText(failure, t.mcpProtectionError));
    } finally {
      setMcpBusy(false);
    }
  }

  async function manageServices() {
    setServiceError(null);
    try {
      await invoke('open_service_management');
    } catch (failure) {
      setServiceError(failureText(failure, t.serviceManagementError));
    }
  }

  const bannerDecision = banner ? formatDecision(banner.action) : null;

  const environment = [
    {
      title: t.desktopAgentTitle,
      detail: service?.version ? `${t.agentVersion} ${service.version}` : t.agentUnavailable,
      ready: protectedNow,
    },
    { title: t.mcpInventory, detail: mcpInventoryDetail(record, t), ready: count(record?.mcp_servers_managed) > 0 },
    {
      title: t.aiGatewayTitle,
      detail: record?.gateway_service_connected ? t.credentialReady : t.manageServices,
      ready: record?.gateway_service_connected === true,
    },
    {
      title: t.promptEvidenceTitle,
      detail: service?.prompt_evidence_enabled ? t.promptEvidenceEnabled : t.promptEvidenceDisabled,
      ready: service?.prompt_evidence_enabled === true,
    },
  ];

  const tiles = [
    [t.dashboardPolicy, policyVersion ? `v${policyVersion}` : '—'],
    [t.dashboardRecentBlocked, String(count(activity?.blocked))],
    [t.dashboardRecentRedacted, String(count(activity?.redacted))],
    [t.dashboardQueuedOffline, String(count(record?.queued_offline_events))],
  ];

  const rowButton = `flex min-h-11 w-full items-center justify-between gap-2 rounded-lg px-3 text-left text-sm font-medium text-slate-800 transition-colors hover:bg-slate-100 disabled:cursor-not-allowed disabled:opacity-60 aria-disabled:cursor-not-allowed aria-disabled:opacity-60 motion-reduce:transition-none dark:text-slate-100 dark:hover:bg-white/5 ${focusRing}`;

  return (
    <main className="h-full overflow-y-auto" data-view="dashboard">
      <div className="mx-auto flex max-w-xl flex-col gap-4 p-5">
        <header className="flex items-center gap-3">
          <Logo />
          <div className="min-w-0 flex-1">
            <h1 className={viewTitle}>{t.appName}</h1>
            <p className={`text-xs font-medium wrap-break-word ${TONE_TEXT[title.tone]}`} data-testid="headline">
              {t[title.key]}
            </p>
          </div>
          <LanguageSelect />
          <ThemeToggle />
          <button
            ref={settingsButton}
            type="button"
            className={iconButton}
            aria-label={t.settingsTitle}
            title={t.settingsTitle}
            onClick={() => setSettingsOpen(true)}
          >
            <Settings aria-hidden="true" className="h-5 w-5" />
          </button>
        </header>

        {/* Mounted from the start: a banner that appears together with its region may go unannounced. */}
        <div aria-live="polite" className="empty:-mt-4">
          {banner && (
            <section className={`${card} flex items-start gap-3`} data-testid="banner">
              <span className="mt-1.5">
                <Dot tone={bannerDecision.tone} />
              </span>
              <div className="min-w-0 flex-1 wrap-break-word">
                <p className="text-sm font-semibold">
                  {`${t[bannerDecision.key]} · `}
                  <Isolated value={formatApplication(banner.target_app, t)} />
                </p>
                <p className="mt-0.5 text-sm text-slate-600 dark:text-slate-300">
                  <Pieces pieces={bannerDetailPieces(banner, t)} />
                </p>
              </div>
              <button type="button" className={iconButton} aria-label={t.dismiss} title={t.dismiss} onClick={() => setBanner(null)}>
                <X aria-hidden="true" className="h-4 w-4" />
              </button>
            </section>
          )}
        </div>

        {warning && (
          <section role="alert" className="rounded-xl border border-amber-300 bg-amber-50 p-3 text-sm wrap-break-word text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-100">
            <p dir={syncError ? 'auto' : undefined}>{warning}</p>
            {record?.requires_sign_in === true && record?.mdm_managed !== true && (
              <button type="button" className={`${primaryButton} mt-3 w-full`} onClick={onReconnect}>
                {t.connectAccountTitle}
              </button>
            )}
          </section>
        )}

        <section aria-label={t.protectionSummary} className="grid grid-cols-2 gap-3">
          {tiles.map(([label, value]) => (
            <div key={label} className={card}>
              <p className="text-xs text-slate-500 dark:text-slate-400">{label}</p>
              <p className="mt-1 truncate text-xl font-semibold tabular-nums">{value}</p>
            </div>
          ))}
        </section>

        {blocked.length > 0 && (
          <section className={card}>
            <h2 className="text-sm font-semibold">{t.blockedAppsTitle}</h2>
            <p className="mt-1 text-sm wrap-break-word text-slate-600 dark:text-slate-300" data-testid="blocked-apps">
              {blocked.map((item, index) => (
                <Fragment key={index}>
                  {index > 0 && ', '}
                  <Isolated value={typeof item?.appName === 'string' ? item.appName : ''} />
                </Fragment>
              ))}
            </p>
          </section>
        )}

        <section className={card}>
          <div className="flex items-center justify-between gap-2">
            <h2 className="text-sm font-semibold">{t.protectedPasteTitle}</h2>
            <span
              className={`rounded-full px-2.5 py-0.5 text-xs font-medium ${
                badge.tone === 'emerald'
                  ? 'bg-emerald-100 text-emerald-800 dark:bg-emerald-500/15 dark:text-emerald-300'
                  : 'bg-amber-100 text-amber-800 dark:bg-amber-500/15 dark:text-amber-300'
              }`}
              data-testid="paste-badge"
            >
              {badge.text ?? t[badge.key]}
            </span>
          </div>
          <p className="mt-2 text-sm font-medium">{t.protectedPasteHeadline}</p>
          <p className="mt-1 text-sm text-slate-600 dark:text-slate-300">{t.protectedPasteDescription}</p>
          {paste?.supported === true && paste?.active !== true && (
            <button type="button" className={`${primaryButton} mt-3 w-full`} {...busyButton(pasteBusy, enablePaste)}>
              {pasteBusy ? (
                <>
                  <Spinner />
                  {t.openingSystemSettings}
                </>
              ) : (
                t.enableProtectedPaste
              )}
            </button>
          )}
          {paste?.starting ? (
            <p className="mt-3 text-sm text-slate-600 dark:text-slate-300">
              Starting protection services. Observations are discarded until the local inspection channel is ready.
            </p>
          ) : (
            paste?.last_error && <p className="mt-3 text-sm wrap-break-word text-amber-700 dark:text-amber-300">{paste.last_error}</p>
          )}
          {components.length > 0 && (
            <ul className="mt-3 divide-y divide-slate-200 text-sm dark:divide-white/10">
              {components.map((component, index) => (
                <li key={`${component?.id}-${index}`} className="flex items-center justify-between gap-2 py-1.5">
                  <span className="min-w-0 truncate">{component?.label}</span>
                  <span className="shrink-0 text-slate-500 dark:text-slate-400">{componentStateText(component?.state)}</span>
                </li>
              ))}
            </ul>
          )}
          {coverage?.supported === true && (
            <p className="mt-3 text-xs text-slate-500 dark:text-slate-400" data-testid="file-access">
              {fileAccessLine(coverage)}
            </p>
          )}
        </section>

        <section className={card}>
          <div className="flex items-center justify-between gap-2">
            <h2 className="text-sm font-semibold">{t.recentEnforcement}</h2>
            <span className="text-xs text-slate-500 dark:text-slate-400">{t.metadataOnly}</span>
          </div>
          {recent.length === 0 ? (
            <div className="mt-2">
              <p className="text-sm font-medium">{t.noPolicyActions}</p>
              <p className="mt-1 text-sm text-slate-600 dark:text-slate-300">{t.noPolicyActionsDescription}</p>
            </div>
          ) : (
            <ul className="mt-2 divide-y divide-slate-200 dark:divide-white/10" data-testid="recent">
              {recent.map((item, index) => {
                const decision = formatDecision(item.decision);
                return (
                  <li key={`${item.occurredAt}-${index}`} className="flex items-center gap-3 py-2">
                    <Dot tone={decision.tone} />
                    <div className="min-w-0 flex-1">
                      <p className="text-sm font-medium wrap-break-word">
                        <Pieces pieces={detectorPieces(item.detectorTypes, t)} />
                      </p>
                      <p className="text-xs wrap-break-word text-slate-500 dark:text-slate-400">
                        {`${t[decision.key]} · `}
                        <Isolated value={formatApplication(item.application, t)} />
                      </p>
                    </div>
                    <time className="shrink-0 text-xs tabular-nums text-slate-500 dark:text-slate-400" dateTime={item.occurredAt}>
                      {formatTime(item.occurredAt, language)}
                    </time>
                  </li>
                );
              })}
            </ul>
          )}
        </section>

        <section className={card}>
          <h2 className="text-sm font-semibold">{t.activeProtectedServices}</h2>
          <ul className="mt-2 divide-y divide-slate-200 dark:divide-white/10">
            {environment.map((row) => (
              <li key={row.title} className="flex items-center gap-3 py-2">
                <div className="min-w-0 flex-1">
                  <p className="text-sm font-medium">{row.title}</p>
                  <p className="text-xs wrap-break-word text-slate-500 dark:text-slate-400">{row.detail}</p>
                </div>
                <Dot tone={row.ready ? 'emerald' : 'grey'} />
              </li>
            ))}
          </ul>
          <div className="mt-2 flex flex-col gap-1 border-t border-slate-200 pt-2 dark:border-white/10">
            {mcp && (
              <button type="button" className={rowButton} {...busyButton(mcpBusy, changeMcp)}>
                <span className="flex items-center gap-2">
                  {mcpBusy && <Spinner />}
                  {mcpBusy ? t.updatingMcpProtection : mcp === 'disable' ? t.disableMcpProtection : t.enableMcpProtection}
                </span>
                <ChevronRight aria-hidden="true" className="h-4 w-4 shrink-0" />
              </button>
            )}
            <button type="button" className={rowButton} onClick={manageServices}>
              <span>{t.manageServicesBrowser}</span>
              <ChevronRight aria-hidden="true" className="h-4 w-4 shrink-0" />
            </button>
          </div>
          {/* Mounted from the start, like the banner's region, so that the notice is announced. */}
          <p aria-live="polite" className="mt-2 px-3 text-sm wrap-break-word text-slate-700 empty:mt-0 dark:text-slate-200" data-testid="mcp-notice">
            {mcpNotice ?? ''}
          </p>
        </section>

        {(mcpError || serviceError) && (
          <div className="flex flex-col gap-2 text-sm wrap-break-word">
            {mcpError && (
              <p role="alert" className="text-rose-700 dark:text-rose-300">
                {mcpError}
              </p>
            )}
            {serviceError && (
              <p role="alert" className="text-rose-700 dark:text-rose-300">
                {serviceError}
              </p>
            )}
          </div>
        )}
      </div>

      {settingsOpen && (
        <SettingsDialog
          stats={record}
          syncError={syncError}
          onClose={() => setSettingsOpen(false)}
          onDisconnect={onDisconnect}
          returnFocus={settingsButton}
        />
      )}
    </main>
  );
}
