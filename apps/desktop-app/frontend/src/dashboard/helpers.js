// Pure rules of the dashboard: labels, colours and the lists it shows, from the agent's status record.
import { NATIVE_APPLICATION_ID } from '../constants.js';

const DECISIONS = [
  [['BLOCKED', 'block'], 'actionBlocked', 'rose'],
  [['REDACTED', 'redact'], 'actionRedacted', 'amber'],
  [['COACHED_SENT', 'coach'], 'actionReviewRequired', 'blue'],
  [['APPROVAL_REQUESTED', 'requireApproval'], 'actionApprovalRequested', 'violet'],
];

export function formatDecision(decision) {
  for (const [values, key, tone] of DECISIONS) {
    if (values.includes(decision)) return { key, tone };
  }
  return { key: 'actionAllowed', tone: 'emerald' };
}

const DETECTORS = {
  API_TOKEN: 'detectorApiCredential',
  AWS_KEY: 'detectorAwsKey',
  GCP_KEY: 'detectorGcpKey',
  PRIVATE_KEY: 'detectorPrivateKey',
  PASSWORD: 'detectorPassword',
  US_SSN: 'detectorSsn',
  EMAIL: 'detectorEmail',
  SOURCE_CODE: 'detectorSourceCode',
  CREDIT_CARD: 'detectorCreditCard',
  IP_ADDRESS: 'detectorIpAddress',
  PROMPT_INJECTION: 'detectorPromptInjection',
};

// A detector id the catalogue does not know comes from policy: it is a value, not our word.
function detectorLabel(id, t) {
  if (Object.hasOwn(DETECTORS, id)) return t[DETECTORS[id]];
  return { value: String(id).replaceAll('_', ' ').toLowerCase() };
}

// Texts built of our words (strings) and values from outside ({ value }), which the views isolate.
export function joinPieces(pieces) {
  return pieces.map((piece) => (typeof piece === 'string' ? piece : piece.value)).join('');
}

export function detectorPieces(ids, t) {
  const list = Array.isArray(ids) ? ids : [];
  if (list.length === 0) return [t.sensitiveContent];
  const first = detectorLabel(list[0], t);
  return list.length === 1 ? [first] : [first, ` +${list.length - 1}`];
}

export function formatDetectors(ids, t) {
  return joinPieces(detectorPieces(ids, t));
}

const APPLICATIONS = {
  'net.whatsapp.WhatsApp': 'WhatsApp',
  'com.openai.chat': 'ChatGPT',
  'com.anthropic.claudefordesktop': 'Claude',
  'com.microsoft.VSCode': 'Visual Studio Code',
  'com.todesktop.230313mzl4w4u92': 'Cursor',
};

// Windows names applications by their executable ("chatgpt.exe"); without the suffix dropped every
// one of them would read "exe".
export function formatApplication(id, t) {
  const text = typeof id === 'string' ? id : '';
  if (Object.hasOwn(APPLICATIONS, text)) return APPLICATIONS[text];
  if (text === NATIVE_APPLICATION_ID) return t.desktopApplication;
  const name = /\.exe$/i.test(text) && text.length > 4 ? text.slice(0, -4) : text;
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(dot + 1);
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

export function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// The supervisor's recent items, then the paste guard's; newest first by time as text (ties keep
// their order), repeats of an earlier (time, decision, application) dropped, at most five.
export function mergeRecent(record) {
  const fromAgent = list(record?.desktop_service?.activity?.recent).map((item) => ({
    occurredAt: text(item?.occurred_at),
    decision: text(item?.decision),
    application: text(item?.app_domain),
    detectorTypes: list(item?.detector_types),
  }));
  const fromGuard = list(record?.paste_protection?.recent).map((item) => ({
    occurredAt: text(item?.occurred_at),
    decision: text(item?.action),
    application: text(item?.target_app),
    detectorTypes: list(item?.detector_types),
  }));
  const sorted = [...fromAgent, ...fromGuard]
    .map((item, index) => ({ item, index }))
    .sort((a, b) => {
      if (a.item.occurredAt !== b.item.occurredAt) return a.item.occurredAt < b.item.occurredAt ? 1 : -1;
      return a.index - b.index;
    })
    .map(({ item }) => item);
  const seen = new Set();
  const result = [];
  for (const item of sorted) {
    const key = JSON.stringify([item.occurredAt, item.decision, item.application]);
    if (seen.has(key)) continue;
    seen.add(key);
    result.push(item);
    if (result.length === 5) break;
  }
  return result;
}

export function isProtected(record, loadError) {
  return (
    !loadError && record?.desktop_service?.state === 'RUNNING' && record?.desktop_service?.protection === 'protected'
  );
}

export function headline(record, loadError) {
  if (loadError) return { key: 'statusUnavailable', tone: 'amber' };
  if (isProtected(record, loadError)) return { key: 'activeAndProtected', tone: 'emerald' };
  const state = record?.desktop_service?.state;
  if (state === 'CRASH_LOOP') return { key: 'agentRestartRequired', tone: 'amber' };
  if (state === 'STARTING') return { key: 'protectionStarting', tone: 'amber' };
  if (state === 'DEGRADED') return { key: 'protectionDegraded', tone: 'amber' };
  return { key: 'protectionStopped', tone: 'amber' };
}

// The badge of the paste-protection section: { key } from the catalogue or { text } fixed in English.
export function pasteBadge(paste) {
  const tone = paste?.active ? 'emerald' : 'amber';
  if (paste?.starting) return { text: 'Starting…', tone };
  // Degraded takes the warning colour, like every other degraded state.
  if (paste?.active) return paste.last_error ? { key: 'protectionDegraded', tone: 'amber' } : { key: 'statusActive', tone };
  if (paste?.permission === 'REQUIRED') return { key: 'permissionRequired', tone };
  if (paste?.supported) return { key: 'statusOff', tone };
  return { key: 'statusUnavailableShort', tone };
}

export function componentStateText(state) {
  if (state === 'HEALTHY') return 'OK';
  if (state === 'STARTING') return 'Starting';
  if (state === 'STALLED') return 'Not running';
  return 'Degraded';
}

const SCOPE_SENTENCES = {
  metadata: 'Background file activity is counted, not read. Tessaryn does not hold or prevent native uploads.',
  off: 'Background file activity is not recorded.',
};
const INSPECT_SENTENCE = 'Background file activity is inspected. Tessaryn still does not hold or prevent native uploads.';

export function fileAccessLine(coverage) {
  let line = `File-access discovery: ${count(coverage?.observed)} observed, ${count(coverage?.inspected)} inspected`;
  const dropped = count(coverage?.droppedBeforeReady);
  if (dropped > 0) line += `, ${dropped} discarded before the inspection channel was ready`;
  const scope = coverage?.scope;
  const sentence = Object.hasOwn(SCOPE_SENTENCES, scope) ? SCOPE_SENTENCES[scope] : INSPECT_SENTENCE;
  return `${line}. ${sentence}`;
}

export function mcpInventoryDetail(record, t) {
  const managed = count(record?.mcp_servers_managed);
  const remote = count(record?.mcp_remote_servers_discovered);
  if (managed > 0) return `${managed} ${t.mcpProtected} · ${remote} ${t.remoteInventoryOnly}`;
  const clients = count(record?.mcp_clients_discovered);
  const local = count(record?.mcp_local_servers_discovered);
  return `${clients} ${t.clients} · ${local} ${t.localServers} · ${remote} ${t.remoteServers}`;
}

// Which MCP change the button offers, or null when it is not shown.
export function mcpAction(record) {
  if (record?.mcp_service_connected !== true) return null;
  const managed = count(record?.mcp_servers_managed);
  if (managed > 0) return 'disable';
  return count(record?.mcp_local_servers_discovered) > 0 ? 'enable' : null;
}

export function bannerDetailPieces(event, t) {
  if (event?.action === 'requireApproval') return [t.approvalRetryDescription];
  const name = text(event?.policy_name);
  const policy = name !== '' ? ['"', { value: name }, '"'] : ['v', { value: String(event?.policy_version ?? '') }];
  return [...detectorPieces(event?.detector_types, t), ` ${t.matchedPolicy} `, ...policy, '.'];
}

export function bannerDetail(event, t) {
  return joinPieces(bannerDetailPieces(event, t));
}

export function formatTime(occurredAt, language) {
  const date = new Date(occurredAt);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit' });
}
