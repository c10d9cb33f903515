import { closeWindow } from '../bridge/index.js';
import { useI18n } from '../i18n/I18nProvider.jsx';
import { fillPlaceholder } from '../common/text.js';
import { Logo, primaryButton } from '../common/ui.jsx';

function param(params, name) {
  const value = params.get(name);
  return value === null ? '' : value;
}

// Every value comes from policy: it is shown as text, never as markup.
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
        <h1 className="text-lg font-semibold">{t.blockedNoticeTitle}</h1>
      </div>
      <p className="text-sm text-slate-700 dark:text-slate-200" data-testid="notice-text">
        {fillPlaceholder(template, '{app}', app)}
      </p>
      {message && (
        <p className="whitespace-pre-wrap break-words rounded-lg border border-slate-300 p-3 text-sm dark:border-white/15" data-testid="notice-message">
          {message}
        </p>
      )}
      {alternative && (
        <p className="text-sm text-slate-700 dark:text-slate-200" data-testid="notice-alternative">
          {fillPlaceholder(t.blockedNoticeAlternative, '{alternative}', alternative)}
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
