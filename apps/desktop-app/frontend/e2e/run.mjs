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
