// Debian's Chromium, headless, with the flags a closed network needs (no
// background connections, no component updates), driven by playwright-core.
// Never downloads a browser; playwright gives every launch a fresh empty
// profile directory of its own.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
export const DESKTOP = { viewport: { width: 1366, height: 860 } };
