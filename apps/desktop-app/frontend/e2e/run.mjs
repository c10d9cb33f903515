// The page in a real browser: Debian's Chromium loads it from the agent's own embedded table, served
// with the page policy by the C++ asset server, against the fake shell. Screenshots and the timing
// figures go to the artifacts folder.
//
// usage: node e2e/run.mjs --server <asset server executable> [--artifacts <dir>] [--chromium <path>]
//        [--only <part of a step's name>]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake-bridge.js';
import { translations } from '../src/i18n/catalogue.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { artifacts: path.resolve(here, '..', 'e2e-artifacts'), chromium: '/usr/bin/chromium' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!options.server) {
  console.error('usage: node e2e/run.mjs --server <asset server> [--artifacts <dir>]');
  process.exit(2);
}
fs.mkdirSync(options.artifacts, { recursive: true });

const fixtureDir = path.resolve(here, '../../testing/fixtures/app-status');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(fixtureDir, `${name}.json`), 'utf8'));
const unconfigured = { value: { ...fixture('no-supervisor'), is_configured: false, credential_store_state: 'EMPTY' } };

function startServer() {
  const child = spawn(options.server, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, port: Number(line.trim()) }));
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`asset server ended with ${code}`)));
  });
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

async function eventually(read, expected, what) {
  const deadline = Date.now() + 30000;
  let last;
  while (Date.now() < deadline) {
    last = await read();
    if (JSON.stringify(last) === JSON.stringify(expected)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(last)}`);
}

const { child: server, port } = await startServer();
const base = `http://127.0.0.1:${port}`;
const browser = await chromium.launch({
  executablePath: options.chromium,
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-dev-shm-usage',
  ],
});
const context = await browser.newContext({ locale: 'en-US', viewport: { width: 460, height: 640 }, colorScheme: 'dark' });
context.setDefaultTimeout(60000);

// Every page but the one that tries the policy on purpose must stay free of errors and violations.
const problems = [];
async function openPage(bridgeOptions, { watch = true } = {}) {
  const page = await context.newPage();
  if (watch) {
    page.on('console', (message) => {
      const text = message.text();
      if (message.type() === 'error' || /Content Security Policy|Refused to/i.test(text)) problems.push(`${message.type()}: ${text}`);
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  }
  await page.addInitScript({ content: `(${installFakeBridge.toString()})(window, ${JSON.stringify(bridgeOptions)});` });
  await page.addInitScript({ content: `window.__layoutOf = ${layoutOf.toString()};` });
  // When the first dashboard appears, measured from the navigation's start.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector('[data-view="dashboard"]')) {
        window.__firstDashboard = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  return page;
}

const bridge = (page, body) => page.evaluate(body);
const metrics = {};
const results = [];
async function step(name, body) {
  if (options.only && !name.includes(options.only)) return;
  try {
    await body();
    results.push([name, null]);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push([name, error]);
    console.log(`not ok - ${name}\n  ${String(error && error.stack ? error.stack : error).split('\n').join('\n  ')}`);
  }
}

await step('setup view: browser enrolment ends on the dashboard', async () => {
  const page = await openPage({
    responses: {
      check_status: unconfigured,
      legacy_raw_enrollment_available: { value: false },
      begin_browser_enrollment: { value: { phase: 'AWAITING_BROWSER', message: 'Complete endpoint authorization in your browser.' } },
    },
  });
  await page.goto(`${base}/`);
  await page.getByRole('button', { name: 'Continue in browser' }).click();
  await page.getByText('Complete endpoint authorization in your browser.').waitFor();
  await page.screenshot({ path: path.join(options.artifacts, 'setup-dark.png') });
  const locale = await bridge(page, () => window.__fakeBridge.callsOf('begin_browser_enrollment')[0].args.locale);
  assert(locale === 'en', `locale ${locale}`);
  await bridge(page, (full) => {
    window.__fakeBridge.respond('check_status', { value: full });
    window.__fakeBridge.emit('endpoint-enrollment-status', { phase: 'ACTIVE', message: 'This device is enrolled.' });
  }, fixture('full'));
  await page.locator('[data-view="dashboard"]').waitFor();
  await eventually(() => bridge(page, () => window.__fakeBridge.state.autostart.enableCalls), 1, 'launch at login enabled');
  await page.close();
});

await step('dashboard renders from the embedded table in both themes', async () => {
  const page = await openPage({ responses: { check_status: { value: fixture('blocked-applications') } } });
  const started = Date.now();
  await page.goto(`${base}/`);
  await page.getByText('Policy synchronized').waitFor();
  metrics.firstNavigationToDashboardMs = await page.evaluate(() => Math.round(window.__firstDashboard));
  metrics.firstWallClockToDashboardMs = Date.now() - started;
  // A few more loads of the same page (nothing is cached: the server says no-store) for a steadier figure.
  const repeats = [];
  for (let i = 0; i < 5; i++) {
    await page.reload();
    await page.getByText('Policy synchronized').waitFor();
    repeats.push(await page.evaluate(() => Math.round(window.__firstDashboard)));
  }
  metrics.navigationToDashboardMs = repeats.sort((a, b) => a - b)[2];
  metrics.navigationToDashboardRuns = repeats;
  const logo = await page.getByRole('img', { name: 'Tessaryn' }).first().evaluate((img) => img.naturalWidth);
  assert(logo === 256, `logo width ${logo}`);
  const rows = await page.locator('[data-testid="recent"] li').count();
  assert(rows === 4, `${rows} recent rows`);
  await page.getByText('DeepChat, FileDrop <Beta>, Notes AI').waitFor();
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert(background === 'rgb(10, 10, 10)', `dark body ${background}`);
  await page.screenshot({ path: path.join(options.artifacts, 'dashboard-dark.png'), fullPage: false });
  await page.getByRole('button', { name: 'Appearance' }).click();
  await eventually(() => page.evaluate(() => document.documentElement.className), 'light', 'root class');
  await page.waitForTimeout(300); // let the 0.2 s colour fade finish before the picture
  await page.screenshot({ path: path.join(options.artifacts, 'dashboard-light.png'), fullPage: false });
  await page.close();
});

await step('a language chosen on the dashboard shows in a later notice', async () => {
  const page = await openPage({ responses: { check_status: { value: fixture('full') } } });
  await page.goto(`${base}/`);
  await page.getByText('Policy synchronized').waitFor();
  await page.getByRole('button', { name: 'Agent Settings' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('combobox', { name: 'Language' }).selectOption('de');
  await page.getByText('Richtlinie synchronisiert').waitFor();
  await page.screenshot({ path: path.join(options.artifacts, 'settings-light-de.png') });
  await dialog.getByRole('button', { name: 'Einstellungen schließen' }).click();
  await page.screenshot({ path: path.join(options.artifacts, 'dashboard-light-de.png') });
  await page.close();

  const notice = await openPage({ mode: 'blocked-app' });
  await notice.goto(`${base}/?view=blocked&app=ChatGPT&reason=upload&message=%3Cb%3Ex%3C%2Fb%3E&alternative=Visual+Studio+Code`);
  const text = await notice.getByTestId('notice-text').textContent();
  assert(text === 'Das Hochladen von Dateien in ChatGPT ist von Ihrer Organisation blockiert, deshalb wurde ChatGPT geschlossen.', text);
  assert((await notice.getByTestId('notice-message').textContent()) === '<b>x</b>', 'message shown as text');
  assert((await notice.getByTestId('notice-alternative').textContent()) === 'Verwenden Sie stattdessen Visual Studio Code.', 'alternative');
  const rootClass = await notice.evaluate(() => document.documentElement.className);
  assert(rootClass === 'dark', `the notice keeps its dark colours, got ${rootClass}`);
  assert((await notice.evaluate(() => document.documentElement.lang)) === 'de', 'document language');
  await notice.screenshot({ path: path.join(options.artifacts, 'blocked-notice.png') });
  await notice.getByRole('button', { name: 'OK' }).click();
  await eventually(() => bridge(notice, () => window.__fakeBridge.state.closeCalls), 1, 'close calls');
  await notice.close();
});

// Widths that must hold in every language at the window's fixed size: nothing in the header is cut
// off or pushed out, the view never scrolls sideways, and the settings' start-at-login description
// keeps most of its row.
const LANGUAGES = ['en', 'es', 'de', 'fr', 'it', 'pl'];

async function openInLanguage(language, bridgeOptions) {
  const page = await openPage(bridgeOptions);
  await page.addInitScript((code) => window.localStorage.setItem('tessaryn_lang', code), language);
  return page;
}

// Elements whose content is wider than their box (cut off by overflow or ellipsis) or that reach past
// the right edge of the window.
function overflowing(page, selector) {
  return page.evaluate((selector) => {
    const found = [];
    for (const root of document.querySelectorAll(selector)) {
      for (const element of [root, ...root.querySelectorAll('*')]) {
        if (element.closest('svg') && element.tagName.toLowerCase() !== 'svg') continue;
        const box = element.getBoundingClientRect();
        const cut = element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).display !== 'inline';
        if (cut || box.right > window.innerWidth + 0.5) {
          found.push(`${element.tagName.toLowerCase()} "${element.textContent.slice(0, 40)}" ${element.scrollWidth}/${element.clientWidth} right ${Math.round(box.right)}`);
        }
      }
    }
    return found;
  }, selector);
}

function fitsSideways(page, view) {
  return page.evaluate((view) => {
    const main = document.querySelector(`[data-view="${view}"]`);
    return main.scrollWidth <= main.clientWidth && document.documentElement.scrollWidth <= window.innerWidth;
  }, view);
}

await step('every language: the header title and the view keep within the window', async () => {
  // Every language is tried, and every width that does not hold is reported together.
  const failures = [];
  const check = (condition, message) => {
    if (!condition) failures.push(message);
  };
  for (const language of LANGUAGES) {
    const setup = await openInLanguage(language, {
      responses: { check_status: unconfigured, legacy_raw_enrollment_available: { value: false } },
    });
    await setup.goto(`${base}/`);
    await setup.locator('[data-view="setup"]').waitFor();
    const setupCut = await overflowing(setup, '[data-view="setup"] header');
    check(setupCut.length === 0, `${language} setup header: ${setupCut.join('; ')}`);
    check(await fitsSideways(setup, 'setup'), `${language} setup scrolls sideways`);
    await setup.screenshot({ path: path.join(options.artifacts, `setup-${language}.png`) });
    await setup.close();

    const page = await openInLanguage(language, { responses: { check_status: { value: fixture('blocked-applications') } } });
    await page.goto(`${base}/`);
    await page.locator('[data-view="dashboard"]').waitFor();
    const title = await page.locator('[data-view="dashboard"] h1').textContent();
    check(title.includes('Tessaryn'), `${language} title ${title}`);
    const cut = await overflowing(page, '[data-view="dashboard"] header');
    check(cut.length === 0, `${language} dashboard header: ${cut.join('; ')}`);
    check(await fitsSideways(page, 'dashboard'), `${language} dashboard scrolls sideways`);
    await page.screenshot({ path: path.join(options.artifacts, `dashboard-${language}.png`) });

    await page.locator('[data-view="dashboard"] header button').last().click();
    const row = page.getByTestId('start-at-login');
    await row.waitFor();
    const share = await row.evaluate((section) => {
      const description = section.querySelector('p:nth-of-type(2)') ?? section.querySelectorAll('p')[1];
      const inner = section.clientWidth - parseFloat(getComputedStyle(section).paddingLeft) - parseFloat(getComputedStyle(section).paddingRight);
      return description.getBoundingClientRect().width / inner;
    });
    check(share > 0.9, `${language} start-at-login description has ${Math.round(share * 100)}% of its row`);
    const dialogCut = await overflowing(page, '[role="dialog"]');
    check(dialogCut.length === 0, `${language} settings: ${dialogCut.join('; ')}`);
    await page.screenshot({ path: path.join(options.artifacts, `settings-${language}.png`) });
    await page.close();

    const longName = 'Desktop'.repeat(14);
    const notice = await openInLanguage(language, { mode: 'blocked-app' });
    const query = new URLSearchParams({ view: 'blocked', app: longName, reason: 'upload', message: longName, alternative: longName });
    await notice.goto(`${base}/?${query}`);
    await notice.getByTestId('notice-text').waitFor();
    const noticeCut = await overflowing(notice, '[data-view="blocked"]');
    check(noticeCut.length === 0, `${language} notice: ${noticeCut.join('; ')}`);
    check(await fitsSideways(notice, 'blocked'), `${language} notice scrolls sideways`);
    await notice.screenshot({ path: path.join(options.artifacts, `blocked-notice-${language}.png`) });
    await notice.close();
  }
  assert(failures.length === 0, failures.join('\n  '));
});

await step('the notice isolates every inserted name from our own sentence', async () => {
  const notice = await openInLanguage('en', { mode: 'blocked-app' });
  const query = new URLSearchParams({ view: 'blocked', app: 'Chat\u202e', reason: 'launch', alternative: 'Notes\u202e' });
  await notice.goto(`${base}/?${query}`);
  await notice.getByTestId('notice-text').waitFor();
  // Our text after an inserted value still runs left to right: its first letter lies left of its last.
  const order = await notice.evaluate(() => {
    const direction = (testId, word) => {
      const element = document.querySelector(`[data-testid="${testId}"]`);
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(word);
        if (at < 0) continue;
        const rect = (offset) => {
          const range = document.createRange();
          range.setStart(node, offset);
          range.setEnd(node, offset + 1);
          return range.getBoundingClientRect();
        };
        return rect(at).left < rect(at + word.length - 1).left ? 'ltr' : 'rtl';
      }
      return 'missing';
    };
    return [direction('notice-text', 'organization'), direction('notice-alternative', 'instead')];
  });
  assert(order.join() === 'ltr,ltr', `our words run ${order}`);
  await notice.screenshot({ path: path.join(options.artifacts, 'blocked-notice-bidi.png') });
  await notice.close();
});

// Values from outside in right-to-left script, one with an override it never closes: none of them may
// move our own words, counts or punctuation.
const RTL_APP = 'مساعد الكتابة.exe';
const RTL_DETECTOR = 'سر_خاص\u202e';
const RTL_POLICY = 'سياسة المالية\u202e';
const rtlRecord = () => {
  const record = fixture('full');
  record.desktop_service.activity.recent[0] = {
    occurred_at: '2025-03-14T09:30:00.000Z',
    decision: 'BLOCKED',
    app_domain: RTL_APP,
    detector_types: [RTL_DETECTOR, 'EMAIL'],
  };
  return { ...record, organization_id: 'منظمة_1', policy_sync_error: 'فشل المزامنة' };
};

// Where pieces of a line are drawn: the box of each isolated value, and of the first character of each
// of our words. Run in the page.
function layoutOf(element, words) {
  const plain = (box) => box && { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
  const charBox = (word) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest('bdi')) continue;
      const at = node.data.indexOf(word);
      if (at < 0) continue;
      const box = (offset) => {
        const range = document.createRange();
        range.setStart(node, offset);
        range.setEnd(node, offset + 1);
        return range.getBoundingClientRect();
      };
      return { start: plain(box(at)), end: plain(box(at + word.length - 1)) };
    }
    return null;
  };
  return {
    // A value that wraps has a box on each line: where it starts and where it ends.
    values: [...element.querySelectorAll('bdi')].map((bdi) => {
      const boxes = bdi.getClientRects();
      return { start: plain(boxes[0]), end: plain(boxes[boxes.length - 1]), text: bdi.textContent };
    }),
    words: Object.fromEntries(words.map((word) => [word, charBox(word)])),
  };
}

// Whether piece a starts after piece b ends in a left-to-right paragraph: further right on the same line,
// or on a later line.
const after = (a, b) =>
  Boolean(a && b) && (a.start.top >= b.end.bottom - 1 || (Math.abs(a.start.top - b.end.top) < 4 && a.start.left >= b.end.right - 0.5));
// Whether a word of ours runs left to right (its last letter right of its first, on one line).
const forwards = (word) => Boolean(word) && (word.end.top > word.start.top + 4 || word.start.left < word.end.left);

await step('every language: names in the banner and the recent rows cannot reorder our sentences', async () => {
  const failures = [];
  for (const language of LANGUAGES) {
    const t = translations[language];
    const page = await openInLanguage(language, { responses: { check_status: { value: rtlRecord() } } });
    await page.goto(`${base}/`);
    await page.locator('[data-testid="recent"]').waitFor();
    await eventually(() => bridge(page, () => window.__fakeBridge.listenerCount('desktop-interception')), 1, 'listening');
    await page.evaluate(([app, detector, policy]) => window.__fakeBridge.emit('desktop-interception', {
      action: 'redact', target_app: app, detector_types: [detector, 'EMAIL'], policy_name: policy, policy_version: 7,
    }), [RTL_APP, RTL_DETECTOR, RTL_POLICY]);
    const banner = page.getByTestId('banner');
    await banner.waitFor();
    const [title, detail] = await banner.locator('p').evaluateAll((lines, words) => lines.map((line, i) => window.__layoutOf(line, words[i])),
      [['·'], ['+1', t.matchedPolicy, '.']]);
    const name = detail.values;
    // "<detector> +1 matched policy "<name>"." left to right: the count after the detector, our words
    // in order, the full stop after the policy's name.
    if (!after(title.values[0], title.words['·'])) failures.push(`${language} banner title: ${JSON.stringify(title)}`);
    if (!after(detail.words['+1'], name[0])) failures.push(`${language} banner count: ${JSON.stringify(detail)}`);
    const policyWords = detail.words[t.matchedPolicy];
    if (!(forwards(policyWords) && after(name[1], policyWords))) failures.push(`${language} banner words: ${JSON.stringify(detail)}`);
    if (!after(detail.words['.'], name[1])) failures.push(`${language} banner full stop: ${JSON.stringify(detail)}`);

    const row = page.locator('[data-testid="recent"] li').first();
    const [what, where] = await row.locator('p').evaluateAll((lines) => [window.__layoutOf(lines[0], ['+1']), window.__layoutOf(lines[1], ['·'])]);
    if (!after(what.words['+1'], what.values[0])) failures.push(`${language} row count: ${JSON.stringify(what)}`);
    if (!after(where.values[0], where.words['·'])) failures.push(`${language} row application: ${JSON.stringify(where)}`);

    // Values shown as a paragraph of their own take their direction from their own text.
    const warning = await page.getByText('فشل المزامنة').first().getAttribute('dir');
    if (warning !== 'auto') failures.push(`${language} sync warning dir ${warning}`);
    await page.getByRole('button', { name: t.settingsTitle }).click();
    const organization = await page.getByTestId('organization').getAttribute('dir');
    const dialogWarning = await page.getByRole('dialog').getByText('فشل المزامنة').getAttribute('dir');
    if (organization !== 'auto' || dialogWarning !== 'auto') failures.push(`${language} settings dir ${organization} ${dialogWarning}`);
    if (language === 'en') await page.screenshot({ path: path.join(options.artifacts, 'dashboard-rtl-names.png') });
    await page.close();
  }
  const notice = await openInLanguage('en', { mode: 'blocked-app' });
  await notice.goto(`${base}/?${new URLSearchParams({ view: 'blocked', app: 'Chat', message: 'رسالة المسؤول' })}`);
  const messageDir = await notice.getByTestId('notice-message').getAttribute('dir');
  if (messageDir !== 'auto') failures.push(`notice message dir ${messageDir}`);
  await notice.close();
  assert(failures.length === 0, failures.join('\n  '));
});

const UNBROKEN = 'W'.repeat(300);
function longRecord() {
  const record = fixture('full');
  record.desktop_service.activity.recent[0] = { ...record.desktop_service.activity.recent[0], app_domain: UNBROKEN, detector_types: [UNBROKEN, 'EMAIL'] };
  return {
    ...record,
    policy_sync_error: UNBROKEN,
    organization_id: UNBROKEN,
    paste_protection: { ...record.paste_protection, last_error: UNBROKEN },
  };
}

await step('every language: 300-character unbroken texts and long translations keep within the window', async () => {
  const failures = [];
  const check = async (page, view, selector, what) => {
    const cut = await overflowing(page, selector);
    if (cut.length) failures.push(`${what}: ${cut.join('; ')}`);
    if (!(await fitsSideways(page, view))) failures.push(`${what} scrolls sideways`);
  };
  for (const language of LANGUAGES) {
    const t = translations[language];
    // The ordinary record: no count or line of it is cut off with an ellipsis.
    const plain = await openInLanguage(language, { responses: { check_status: { value: fixture('full') } } });
    await plain.goto(`${base}/`);
    await plain.locator('[data-testid="recent"]').waitFor();
    await check(plain, 'dashboard', '[data-view="dashboard"]', `${language} dashboard`);
    await plain.close();

    const page = await openInLanguage(language, {
      responses: {
        check_status: { value: longRecord() },
        enable_mcp_protection: { error: UNBROKEN },
        open_service_management: { error: UNBROKEN },
      },
    });
    await page.goto(`${base}/`);
    await page.locator('[data-testid="recent"]').waitFor();
    await eventually(() => bridge(page, () => window.__fakeBridge.listenerCount('desktop-interception')), 1, 'listening');
    await page.evaluate((long) => window.__fakeBridge.emit('desktop-interception', {
      action: 'block', target_app: long, detector_types: [long, 'EMAIL'], policy_name: long,
    }), UNBROKEN);
    await page.getByTestId('banner').waitFor();
    await page.getByRole('button', { name: t.enableMcpProtection }).click();
    await page.getByRole('button', { name: t.manageServicesBrowser }).click();
    await eventually(() => page.getByRole('alert').count(), 3, `${language} warning and two error lines`);
    await check(page, 'dashboard', '[data-view="dashboard"] > div > :not(header)', `${language} dashboard with long texts`);
    if (language === 'en') await page.screenshot({ path: path.join(options.artifacts, 'dashboard-long-texts.png') });

    // Settings: the sync error and a refused sign-out.
    await page.evaluate((long) => window.__fakeBridge.respond('remove_configuration', { error: long }), UNBROKEN);
    await page.getByRole('button', { name: t.settingsTitle }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: t.disconnectButton }).click();
    await dialog.getByRole('alert').getByRole('button', { name: t.disconnectButton }).click();
    await dialog.getByRole('button', { name: t.signOutLocally }).waitFor();
    await check(page, 'dashboard', '[role="dialog"] section:not([data-testid="start-at-login"]) p', `${language} settings`);
    const dialogWide = await dialog.evaluate((box) => box.scrollWidth > box.clientWidth);
    if (dialogWide) failures.push(`${language} settings dialog scrolls sideways`);
    await page.close();

    const setup = await openInLanguage(language, {
      responses: { check_status: unconfigured, legacy_raw_enrollment_available: { value: false }, begin_browser_enrollment: { error: UNBROKEN } },
    });
    await setup.goto(`${base}/`);
    await setup.getByRole('button', { name: t.continueBrowser }).click();
    await setup.getByRole('alert').waitFor();
    await check(setup, 'setup', '[data-view="setup"]', `${language} setup error`);
    await setup.close();
  }
  assert(failures.length === 0, failures.join('\n  '));
});

// Whether the keyboard focus is on the element, or inside it.
const focusedIn = (locator) => locator.evaluate((element) => element === document.activeElement || element.contains(document.activeElement));

await step('every language: a button keeps the focus while its command runs, and a refused sign-out keeps it in the dialog', async () => {
  const failures = [];
  for (const language of LANGUAGES) {
    const t = translations[language];
    const setup = await openInLanguage(language, {
      responses: {
        check_status: unconfigured,
        legacy_raw_enrollment_available: { value: false },
        begin_browser_enrollment: 'deferred',
        enroll_with_token: 'deferred',
      },
    });
    await setup.goto(`${base}/`);
    const browserButton = setup.locator('[data-view="setup"] section button').first();
    await browserButton.click();
    if (!(await focusedIn(browserButton))) failures.push(`${language}: continue in browser`);
    await setup.getByRole('button', { name: t.bootstrapEnrollmentOption }).click();
    await setup.getByLabel(t.bootstrapTokenLabel).fill('tse_token');
    const submit = setup.locator('#tessaryn-bootstrap-form button[type="submit"]');
    await submit.click();
    if (!(await focusedIn(submit))) failures.push(`${language}: enrol with token`);
    await setup.close();

    const page = await openInLanguage(language, {
      responses: {
        check_status: { value: { ...fixture('full'), paste_protection: { ...fixture('full').paste_protection, active: false } } },
        enable_paste_protection: 'deferred',
        enable_mcp_protection: 'deferred',
        remove_configuration: { error: 'Refused.' },
        sign_out_on_this_device: { error: 'Refused again.' },
      },
    });
    await page.goto(`${base}/`);
    for (const name of [t.enableProtectedPaste, t.enableMcpProtection]) {
      const button = page.getByRole('button', { name });
      const handle = await button.elementHandle();
      await button.click();
      const kept = await handle.evaluate((element) => element === document.activeElement);
      if (!kept) failures.push(`${language}: ${name}`);
    }
    await page.getByRole('button', { name: t.settingsTitle }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: t.disconnectButton }).click();
    await dialog.getByRole('alert').getByRole('button', { name: t.disconnectButton }).click();
    await dialog.getByText('Refused.').waitFor();
    if (!(await focusedIn(dialog))) failures.push(`${language}: focus after a refused sign-out`);
    await dialog.getByRole('button', { name: t.signOutLocally }).click();
    await dialog.getByText('Refused again.').waitFor();
    if (!(await focusedIn(dialog))) failures.push(`${language}: focus after a refused local sign-out`);
    await page.close();
  }
  assert(failures.length === 0, failures.join('\n  '));
});

await step('every language: the banner and the MCP notice are announced, hover and degraded colours', async () => {
  const failures = [];
  for (const language of LANGUAGES) {
    const t = translations[language];
    const page = await openInLanguage(language, {
      responses: { check_status: { value: fixture('full') }, enable_mcp_protection: { value: null } },
    });
    await page.goto(`${base}/`);
    await page.locator('[data-testid="recent"]').waitFor();
    // The live regions are there before their text: a region that appears with its text may go unannounced.
    await page.evaluate(() => {
      window.__regions = [...document.querySelectorAll('[aria-live]')];
    });
    await eventually(() => bridge(page, () => window.__fakeBridge.listenerCount('desktop-interception')), 1, 'listening');
    await bridge(page, () => window.__fakeBridge.emit('desktop-interception', { action: 'block', target_app: 'chatgpt.exe', detector_types: ['EMAIL'], policy_version: 3 }));
    await page.getByTestId('banner').waitFor();
    await page.getByRole('button', { name: t.enableMcpProtection }).click();
    await page.getByText(t.mcpProtectionEnabledNotice).waitFor();
    const announced = await page.evaluate((notice) => {
      const inRegion = (element) => element && window.__regions.some((region) => region.contains(element));
      const noticeLine = [...document.querySelectorAll('p')].find((p) => p.textContent === notice);
      return { banner: inRegion(document.querySelector('[data-testid="banner"]')), notice: inRegion(noticeLine) };
    }, t.mcpProtectionEnabledNotice);
    if (!announced.banner || !announced.notice) failures.push(`${language} announced ${JSON.stringify(announced)}`);

    // The primary button under the pointer keeps 4.5:1 for its white text.
    await page.getByRole('button', { name: t.settingsTitle }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: t.disconnectButton }).click();
    const primary = dialog.getByRole('alert').getByRole('button', { name: t.disconnectButton });
    await primary.hover();
    await page.waitForTimeout(300); // the colour transition
    const hovered = await contrastOf(primary);
    if (hovered < 4.5) failures.push(`${language} hovered primary button ${hovered.toFixed(2)}`);
    await page.keyboard.press('Escape');

    // Degraded paste protection takes the warning colour of the other states that are not healthy.
    const badgeColour = () => page.getByTestId('paste-badge').evaluate((badge) => getComputedStyle(badge).color);
    const paste = fixture('full').paste_protection;
    await page.evaluate((record) => window.__fakeBridge.emit('app-status', record), { ...fixture('full'), paste_protection: { ...paste, active: false } });
    await page.getByTestId('paste-badge').getByText(t.statusOff).waitFor();
    const warningColour = await badgeColour();
    await page.evaluate((record) => window.__fakeBridge.emit('app-status', record), { ...fixture('full'), paste_protection: { ...paste, last_error: 'Clipboard watch stalled.' } });
    await page.getByTestId('paste-badge').getByText(t.protectionDegraded).waitFor();
    const degradedColour = await badgeColour();
    if (degradedColour !== warningColour) failures.push(`${language} degraded badge ${degradedColour}, warning ${warningColour}`);
    await page.close();
  }
  assert(failures.length === 0, failures.join('\n  '));
});

// The contrast of a text against the first opaque background behind it, both read through a canvas so
// that any colour syntax the style sheet uses comes out as sRGB.
function contrastOf(locator) {
  return locator.evaluate((element) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const rgb = (colour) => {
      context.clearRect(0, 0, 1, 1);
      context.fillStyle = '#000';
      context.fillStyle = colour;
      context.fillRect(0, 0, 1, 1);
      return [...context.getImageData(0, 0, 1, 1).data];
    };
    let background = null;
    for (let node = element; node && !background; node = node.parentElement) {
      const colour = rgb(getComputedStyle(node).backgroundColor);
      if (colour[3] === 255) background = colour;
    }
    background ??= rgb(getComputedStyle(document.body).backgroundColor);
    const luminance = ([r, g, b]) => {
      const channel = (v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const a = luminance(rgb(getComputedStyle(element).color));
    const b = luminance(background);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
}

await step('light theme: small coloured texts keep 4.5:1 contrast', async () => {
  const low = [];
  for (const [name, record] of [['protected', fixture('full')], ['starting', fixture('paste-starting')], ['no supervisor', fixture('no-supervisor')]]) {
    const page = await openInLanguage('en', { responses: { check_status: { value: { ...record, queued_offline_events: 3 } } } });
    await page.addInitScript(() => window.localStorage.setItem('tessaryn_theme', 'light'));
    await page.goto(`${base}/`);
    await page.locator('[data-view="dashboard"]').waitFor();
    await page.waitForTimeout(300); // the colour fade
    const headline = await contrastOf(page.getByTestId('headline'));
    if (headline < 4.5) low.push(`${name}: headline contrast ${headline.toFixed(2)}`);
    await page.getByRole('button', { name: 'Agent Settings' }).click();
    const queued = await contrastOf(page.getByTestId('queued'));
    if (queued < 4.5) low.push(`${name}: queued count contrast ${queued.toFixed(2)}`);
    await page.close();
  }
  assert(low.length === 0, low.join('\n  '));
});

await step('the page policy blocks an injected inline script and style', async () => {
  const page = await openPage({ responses: { check_status: { value: fixture('full') } } }, { watch: false });
  await page.goto(`${base}/`);
  await page.locator('[data-view="dashboard"]').waitFor();
  const outcome = await page.evaluate(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    const style = document.createElement('style');
    style.textContent = 'body { background: rgb(1, 2, 3) !important; }';
    document.head.appendChild(style);
    await new Promise((r) => setTimeout(r, 100));
    return { ran: window.__inlineRan === true, background: getComputedStyle(document.body).backgroundColor, violations };
  });
  assert(!outcome.ran, 'inline script ran');
  assert(outcome.background !== 'rgb(1, 2, 3)', 'inline style applied');
  assert(outcome.violations.some((d) => d.startsWith('script-src')), `violations ${outcome.violations}`);
  assert(outcome.violations.some((d) => d.startsWith('style-src')), `violations ${outcome.violations}`);
  await page.close();
});

await step('no policy violation or error on any page', async () => {
  assert(problems.length === 0, problems.join('\n'));
});

await browser.close();
server.stdin.end();
fs.writeFileSync(path.join(options.artifacts, 'metrics.json'), `${JSON.stringify(metrics, null, 2)}\n`);
console.log(`first dashboard ${metrics.navigationToDashboardMs} ms after navigation (median of five; first load ${metrics.firstNavigationToDashboardMs} ms); screenshots in ${options.artifacts}`);
const failed = results.filter(([, error]) => error).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
