import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';

// Debian's Chromium (or CHROMIUM), headless, with nothing of its own reaching the network. It starts through a
// launcher that joins our feature lists with Playwright's.
const kLauncher = fileURLToPath(new URL('./chromium_launcher.sh', import.meta.url));

// Each browser context opens a window of its own, and each window would start the address bar's pop-up pages
// (two web UI documents in renderers of their own) and keep a spare renderer warm: none of them is part of the
// page under test, and together they cost as much CPU as the page itself.
const kDisabledFeatures = ['WebUIOmniboxPopup', 'WebUIOmniboxAimPopup', 'SpareRendererForSitePerProcess'];

export const kChromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-features=' + kDisabledFeatures.join(','),
];

export function launchChromium() {
  return chromium.launch({ executablePath: kLauncher, args: kChromiumArgs });
}
