import { describe, expect, it } from 'vitest';
import en from '../src/i18n/en.js';
import {
  bannerDetail,
  componentStateText,
  fileAccessLine,
  formatApplication,
  formatDecision,
  formatDetectors,
  headline,
  mcpAction,
  mcpInventoryDetail,
  mergeRecent,
  pasteBadge,
} from '../src/dashboard/helpers.js';
import { fillPlaceholder, failureText } from '../src/common/text.js';
import { fixture } from './fixtures.js';

describe('formatDecision', () => {
  it.each([
    ['BLOCKED', 'actionBlocked', 'rose'],
    ['block', 'actionBlocked', 'rose'],
    ['REDACTED', 'actionRedacted', 'amber'],
    ['redact', 'actionRedacted', 'amber'],
    ['COACHED_SENT', 'actionReviewRequired', 'blue'],
    ['coach', 'actionReviewRequired', 'blue'],
    ['APPROVAL_REQUESTED', 'actionApprovalRequested', 'violet'],
    ['requireApproval', 'actionApprovalRequested', 'violet'],
    ['ALLOWED', 'actionAllowed', 'emerald'],
    ['Blocked', 'actionAllowed', 'emerald'],
    ['', 'actionAllowed', 'emerald'],
  ])('%s reads %s in %s', (decision, key, tone) => {
    expect(formatDecision(decision)).toEqual({ key, tone });
  });
});

describe('formatDetectors', () => {
  it.each([
    [[], 'Sensitive content'],
    [undefined, 'Sensitive content'],
    [['API_TOKEN'], 'API credential'],
    [['PASSWORD', 'EMAIL', 'US_SSN'], 'password +2'],
    [['PHI'], 'phi'],
    [['CUSTOM_SECRET_X', 'AWS_KEY'], 'custom secret x +1'],
    [['PROMPT_INJECTION'], 'prompt injection or jailbreak attempt'],
    [['constructor'], 'constructor'],
  ])('%j reads %s', (ids, text) => {
    expect(formatDetectors(ids, en)).toBe(text);
  });
});

describe('formatApplication', () => {
  it.each([
    ['net.whatsapp.WhatsApp', 'WhatsApp'],
    ['com.openai.chat', 'ChatGPT'],
    ['com.anthropic.claudefordesktop', 'Claude'],
    ['com.microsoft.VSCode', 'Visual Studio Code'],
    ['com.todesktop.230313mzl4w4u92', 'Cursor'],
    ['desktop-application.invalid', 'Desktop application'],
    ['unknown.desktop.application', 'application'],
    ['nodots', 'nodots'],
    // executable names from the paste guard keep their name, not their suffix
    ['chatgpt.exe', 'chatgpt'],
    ['Claude.EXE', 'Claude'],
    ['my.tool.exe', 'tool'],
    ['.exe', 'exe'],
    ['', ''],
  ])('%s shows as %s', (id, shown) => {
    expect(formatApplication(id, en)).toBe(shown);
  });
});

describe('mergeRecent', () => {
  const agentItem = (occurred_at, decision, app_domain, detector_types = []) => ({ occurred_at, decision, app_domain, detector_types });
  const guardItem = (occurred_at, action, target_app) => ({
    occurred_at, action, target_app, detector_types: ['EMAIL'], reason_code: 'R', policy_version: 1, policy_name: null,
  });
  const record = (agent, guard) => ({ desktop_service: { activity: { recent: agent } }, paste_protection: { recent: guard } });
  const view = (items) => items.map((i) => [i.occurredAt, i.decision, i.application]);

  it.each([
    [
      'newest first across both sources',
      record([agentItem('2025-01-01T10:00:00Z', 'BLOCKED', 'a')], [guardItem('2025-01-01T11:00:00Z', 'redact', 'b.exe')]),
      [['2025-01-01T11:00:00Z', 'redact', 'b.exe'], ['2025-01-01T10:00:00Z', 'BLOCKED', 'a']],
    ],
    [
      'the same decision from both sources is listed once',
      record([agentItem('T1', 'block', 'x')], [guardItem('T1', 'block', 'x')]),
      [['T1', 'block', 'x']],
    ],
    [
      'equal times keep their order; different decisions both stay',
      record([agentItem('T1', 'BLOCKED', 'x'), agentItem('T1', 'REDACTED', 'x')], [guardItem('T1', 'coach', 'y')]),
      [['T1', 'BLOCKED', 'x'], ['T1', 'REDACTED', 'x'], ['T1', 'coach', 'y']],
    ],
    [
      'a sixth item is dropped',
      record(['1', '2', '3', '4'].map((s) => agentItem(`T${s}`, 'BLOCKED', 'a')), ['5', '6'].map((s) => guardItem(`T${s}`, 'block', 'b'))),
      [['T6', 'block', 'b'], ['T5', 'block', 'b'], ['T4', 'BLOCKED', 'a'], ['T3', 'BLOCKED', 'a'], ['T2', 'BLOCKED', 'a']],
    ],
    ['no record', null, []],
  ])('%s', (_, input, expected) => {
    expect(view(mergeRecent(input))).toEqual(expected);
  });

  it('reads the full fixture into four rows', () => {
    const items = mergeRecent(fixture('full'));
    expect(view(items)).toEqual([
      ['2025-03-14T09:26:53.000Z', 'BLOCKED', 'com.openai.chat'],
      ['2025-03-14T09:24:02.000Z', 'redact', 'chatgpt.exe'],
      ['2025-03-14T09:20:11.000Z', 'REDACTED', 'com.anthropic.claudefordesktop'],
      ['2025-03-14T09:12:40.000Z', 'COACHED_SENT', 'desktop-application.invalid'],
    ]);
    expect(items[1].detectorTypes).toEqual(['PASSWORD', 'EMAIL', 'US_SSN']);
  });
});

describe('headline', () => {
  const withService = (state, protection) => ({ desktop_service: { state, protection } });
  it.each([
    ['before the first record', null, null, 'protectionStopped', 'amber'],
    ['protected', withService('RUNNING', 'protected'), null, 'activeAndProtected', 'emerald'],
    ['running, not protected', withService('RUNNING', 'unprotected'), null, 'protectionStopped', 'amber'],
    ['a load error wins', withService('RUNNING', 'protected'), 'x', 'statusUnavailable', 'amber'],
    ['crash loop', withService('CRASH_LOOP', null), null, 'agentRestartRequired', 'amber'],
    ['starting', withService('STARTING', null), null, 'protectionStarting', 'amber'],
    ['degraded', withService('DEGRADED', null), null, 'protectionDegraded', 'amber'],
    ['stopped', withService('STOPPED', null), null, 'protectionStopped', 'amber'],
  ])('%s', (_, record, loadError, key, tone) => {
    expect(headline(record, loadError)).toEqual({ key, tone });
  });
});

describe('paste protection', () => {
  it.each([
    ['starting wins', { starting: true, active: true, supported: true }, { text: 'Starting…', tone: 'emerald' }],
    ['active', { active: true, supported: true }, { key: 'statusActive', tone: 'emerald' }],
    ['active with an error', { active: true, last_error: 'e' }, { key: 'protectionDegraded', tone: 'amber' }],
    ['permission required', { permission: 'REQUIRED', supported: true }, { key: 'permissionRequired', tone: 'amber' }],
    ['supported, off', { supported: true, permission: 'GRANTED' }, { key: 'statusOff', tone: 'amber' }],
    ['unsupported', { supported: false }, { key: 'statusUnavailableShort', tone: 'amber' }],
    ['no record', undefined, { key: 'statusUnavailableShort', tone: 'amber' }],
  ])('badge: %s', (_, paste, badge) => {
    expect(pasteBadge(paste)).toEqual(badge);
  });

  const intro = (o, i, d) =>
    `File-access discovery: ${o} observed, ${i} inspected${d ? `, ${d} discarded before the inspection channel was ready` : ''}. `;
  it.each([
    [{ scope: 'metadata', observed: 128, inspected: 0, droppedBeforeReady: 0 },
      `${intro(128, 0)}Background file activity is counted, not read. Tessaryn does not hold or prevent native uploads.`],
    [{ scope: 'off', observed: 1, inspected: 0, droppedBeforeReady: 2 },
      `${intro(1, 0, 2)}Background file activity is not recorded.`],
    [{ scope: 'inspect', observed: 9, inspected: 3, droppedBeforeReady: 2 },
      `${intro(9, 3, 2)}Background file activity is inspected. Tessaryn still does not hold or prevent native uploads.`],
    [{ scope: 'something', observed: 0, inspected: 0 },
      `${intro(0, 0)}Background file activity is inspected. Tessaryn still does not hold or prevent native uploads.`],
  ])('file-access line %j', (coverage, line) => {
    expect(fileAccessLine(coverage)).toBe(line);
  });

  it.each([
    ['HEALTHY', 'OK'],
    ['STARTING', 'Starting'],
    ['STALLED', 'Not running'],
    ['DEGRADED', 'Degraded'],
    ['ANYTHING', 'Degraded'],
  ])('component state %s shows %s', (state, text) => {
    expect(componentStateText(state)).toBe(text);
  });
});

describe('MCP rows', () => {
  it.each([
    ['connected, nothing local or managed', { mcp_service_connected: true }, null],
    ['not connected', { mcp_service_connected: false, mcp_local_servers_discovered: 3 }, null],
    ['local servers', { mcp_service_connected: true, mcp_local_servers_discovered: 3 }, 'enable'],
    ['managed servers', { mcp_service_connected: true, mcp_servers_managed: 2 }, 'disable'],
  ])('button: %s', (_, record, action) => {
    expect(mcpAction(record)).toBe(action);
  });

  it('describes the inventory by the managed count when there is one', () => {
    expect(mcpInventoryDetail(fixture('full'), en)).toBe('2 clients · 4 local · 1 remote');
    expect(mcpInventoryDetail(fixture('mcp-managed'), en)).toBe('4 local servers protected · 2 remote inventory only');
    expect(mcpInventoryDetail(null, en)).toBe('0 clients · 0 local · 0 remote');
  });
});

describe('banner detail', () => {
  const event = { action: 'redact', target_app: 'chatgpt.exe', detector_types: ['PASSWORD', 'EMAIL'], policy_version: 7 };
  it.each([
    ['named policy', { ...event, policy_name: 'Finance' }, 'password +1 matched policy "Finance".'],
    ['unnamed policy', { ...event, policy_name: null }, 'password +1 matched policy v7.'],
    ['empty name', { ...event, policy_name: '' }, 'password +1 matched policy v7.'],
    ['approval', { ...event, action: 'requireApproval' }, en.approvalRetryDescription],
  ])('%s', (_, payload, text) => {
    expect(bannerDetail(payload, en)).toBe(text);
  });
});

describe('texts', () => {
  it.each([
    ['{app} and {app}', '{app}', 'Visual Studio', 'Visual Studio and Visual Studio'],
    ['use {app}', '{app}', '$& $1', 'use $& $1'],
    ['{app}', '{app}', '{alternative}', '{alternative}'],
  ])('fills %s literally', (text, token, value, result) => {
    expect(fillPlaceholder(text, token, value)).toBe(result);
  });

  it.each([
    [new Error('from an error'), 'from an error'],
    ['a sentence', 'a sentence'],
    ['', 'fallback'],
    [null, 'fallback'],
    [undefined, 'fallback'],
    [new Error(''), 'fallback'],
  ])('failure %j shows %s', (failure, text) => {
    expect(failureText(failure, 'fallback')).toBe(text);
  });
});
