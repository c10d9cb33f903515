import { describe, expect, it } from 'vitest';
import { translations, LANGUAGE_CODES } from '../src/i18n/catalogue.js';
import { ENROLMENT_TOKEN_PREFIX } from '../src/constants.js';

const KEYS = `appName tagline setupWelcome orgIdLabel orgIdPlaceholder sensorKeyLabel sensorKeyPlaceholder
ingestEndpointLabel ingestEndpointPlaceholder startAtLogin startAtLoginDesc startAtLoginManaged testConnection
testingConnection startProtection savingKeychain requiredFieldsError sensorKeyRequiredForTest activeAndProtected
activeProtectedServices desktopAgentTitle mcpAgentTitle aiGatewayTitle blockedNoticeTitle blockedNoticeLaunch
blockedNoticeUpload blockedNoticeAlternative blockedNoticeDismiss blockedAppsTitle running reqs tools routes
testSandboxTitle scanTextButton cleanNoViolations secretsRedacted settingsTitle activeEnrollment organization
credentialStorage keychainActive localEndpoints policySync policyVersion syncNow syncing promptCollection
promptCollectionEnabled promptCollectionDisabled queuedOfflineEvents disconnectButton disconnectConfirm disconnecting
signOutLocally signOutLocallyExplanation language theme themeDark themeLight themeSystem transparentTunnelTitle
transparentTunnelDesc ssoLoginTitle ssoLoginDesc ssoLoginButton ssoPromptUserCode mdmActiveBadge toggleTheme
connectAccountTitle connectAccountDescription waitingBrowser continueBrowser legacyAdminKey legacyAdminDescription
hideDesktopKey showDesktopKey managedConnectionDescription latency localControllerUnavailableTitle enrollmentUnchanged
retry statusUnavailable agentRestartRequired protectionStarting protectionDegraded protectionStopped policyLabel
notLoaded offlineQueued valuesOutOfDate endpointServices desktopTraffic agentUnavailable mcpInventory servers
discoveryOnly clients localServers remoteServers mcpProtected remoteInventoryOnly enableMcpProtection
disableMcpProtection updatingMcpProtection mcpProtectionError mcpProtectionEnabledNotice mcpProtectionDisabledNotice
gatewayRouting credentialReady serviceEnrollmentDescription manageServices inspectionInputLabel closeSettings enrolled
managedConfiguration automatic managedEndpointDescription cancel localStatusError inspectionError
serviceManagementError credentialStoreLocked credentialStoreCorrupt credentialStoreUnavailable dashboardPolicy
dashboardRecentBlocked dashboardRecentRedacted dashboardQueuedOffline protectedPasteTitle statusOff statusActive
permissionRequired statusUnavailableShort protectedPasteHeadline protectedPasteDescription enableProtectedPaste
openingSystemSettings recentEnforcement metadataOnly noPolicyActions noPolicyActionsDescription connectedServices
manageServicesBrowser actionBlocked actionRedacted actionReviewRequired actionApprovalRequested actionAllowed
sensitiveContent matchedPolicy protectionSummary desktopApplication agentVersion approvalRetryDescription dismiss
detectorApiCredential detectorAwsKey detectorGcpKey detectorPrivateKey detectorPassword detectorSsn detectorEmail
detectorSourceCode detectorCreditCard detectorIpAddress detectorPromptInjection promptEvidenceTitle
promptEvidenceEnabled promptEvidenceDisabled bootstrapEnrollmentOption bootstrapEnrollmentDescription
bootstrapTokenLabel bootstrapTokenPlaceholder enrollWithToken enrollingWithToken samplePrompt`.split(/\s+/);

const PRODUCT_NAMES = {
  en: 'Tessaryn AI Security',
  es: 'Seguridad de IA Tessaryn',
  de: 'Tessaryn KI-Sicherheit',
  fr: 'Sécurité IA Tessaryn',
  it: 'Sicurezza IA Tessaryn',
  pl: 'Bezpieczeństwo AI Tessaryn',
};

function occurrences(text, token) {
  return text.split(token).length - 1;
}

describe('message catalogue', () => {
  it('offers the six languages in their fixed order', () => {
    expect(LANGUAGE_CODES).toEqual(['en', 'es', 'de', 'fr', 'it', 'pl']);
    expect(KEYS).toHaveLength(177);
  });

  describe.each(LANGUAGE_CODES)('%s', (code) => {
    const texts = translations[code];

    it('has every key, in catalogue order, each with a non-empty text', () => {
      expect(Object.keys(texts)).toEqual(KEYS);
      for (const key of KEYS) {
        expect(typeof texts[key], key).toBe('string');
        expect(texts[key].trim(), key).not.toBe('');
      }
    });

    it('keeps the placeholders of English in every text', () => {
      for (const key of KEYS) {
        for (const token of ['{app}', '{alternative}']) {
          expect(occurrences(texts[key], token), `${key} ${token}`).toBe(occurrences(translations.en[key], token));
        }
      }
      expect(occurrences(texts.blockedNoticeUpload, '{app}')).toBe(2);
      expect(occurrences(texts.blockedNoticeLaunch, '{app}')).toBe(1);
      expect(occurrences(texts.blockedNoticeAlternative, '{alternative}')).toBe(1);
    });

    it('shows the token prefix as the token example and its own product name', () => {
      expect(texts.bootstrapTokenPlaceholder).toBe(`${ENROLMENT_TOKEN_PREFIX}…`);
      expect(texts.appName).toBe(PRODUCT_NAMES[code]);
    });
  });

  it('translates the texts the views show rather than copying English', () => {
    const same = (code) => KEYS.filter((key) => translations[code][key] === translations.en[key]);
    for (const code of LANGUAGE_CODES.filter((c) => c !== 'en')) {
      // a handful of words are the same across languages (OK, Agent, AI Gateway in some, the example URL)
      expect(same(code).length, `${code}: ${same(code).join(', ')}`).toBeLessThan(12);
    }
  });
});
