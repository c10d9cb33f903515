import { I18nProvider } from './i18n/I18nProvider.jsx';
import { ThemeProvider } from './theme/ThemeProvider.jsx';
import { StatusGate } from './views/StatusGate.jsx';
import { BlockedNoticeView } from './views/BlockedNoticeView.jsx';

// The window decides nothing here: the page picks its view from its own address.
export function App({ search }) {
  const params = new URLSearchParams(search);
  if (params.get('view') === 'blocked') {
    return (
      <I18nProvider>
        <BlockedNoticeView params={params} />
      </I18nProvider>
    );
  }
  return (
    <ThemeProvider>
      <I18nProvider>
        <StatusGate />
      </I18nProvider>
    </ThemeProvider>
  );
}
