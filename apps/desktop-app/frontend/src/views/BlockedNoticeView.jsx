import { closeWindow } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Logo, fillIsolated, primaryButton } from '../common/ui.jsx';

function param(params, name) {
  const value = params.get(name);
  return value === null ? '' : value;
}

// Every value comes from policy: it is shown as text, never as markup, isolated from our sentence, and
// broken where a name without spaces is wider than the window.
export function BlockedNoticeView({ params }) {
  const { t } = useI18n();
  const app = param(params, 'app') || 'This application';
  const template = param(params, 'reason') === 'upload' ? t.blockedNoticeUpload : t.blockedNoticeLaunch;
  const message = param(params, 'message');
  const alternative = param(params, 'alternative');

  return (
    <main className="flex h-full flex-col gap-4 overflow-y-auto p-6" data-view="blocked">
      <div className="flex items-center gap-3">
        <Logo className="h-10 w-10" />
        <h1 className="min-w-0 text-lg font-semibold wrap-break-word">{t.blockedNoticeTitle}</h1>
      </div>
      <p className="text-sm wrap-break-word text-slate-700 dark:text-slate-200" data-testid="notice-text">
        {fillIsolated(template, '{app}', app)}
      </p>
      {message && (
        <p dir="auto" className="whitespace-pre-wrap wrap-break-word rounded-lg border border-slate-300 p-3 text-sm dark:border-white/15" data-testid="notice-message">
          {message}
        </p>
      )}
      {alternative && (
        <p className="text-sm wrap-break-word text-slate-700 dark:text-slate-200" data-testid="notice-alternative">
          {fillIsolated(t.blockedNoticeAlternative, '{alternative}', alternative)}
        </p>
      )}
      <div className="mt-auto flex justify-end">
        <button type="button" className={`${primaryButton} min-w-24`} onClick={() => closeWindow().catch(() => {})}>
          {t.blockedNoticeDismiss}
        </button>
      </div>
    </main>
  );
}
