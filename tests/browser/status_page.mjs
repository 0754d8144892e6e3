// Drives Debian's Chromium (headless) through the node's status page:
// enters the token, waits until the connection of user IMNODE_UID shows,
// reads the count of online connections, presses that user's disconnect
// button and waits until the row is gone. Prints one JSON line with what it
// saw; exits non-zero when a step fails. Everything is bounded in time.
//   IMNODE_URL=https://127.0.0.1:15086/ IMNODE_TOKEN=... IMNODE_UID=10001 node status_page.mjs
// IMNODE_SCREENSHOT=<file.png> keeps a picture of the page before the click.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const url = process.env.IMNODE_URL;
const token = process.env.IMNODE_TOKEN;
const uid = process.env.IMNODE_UID;
const browserPath = process.env.IMNODE_CHROMIUM || '/usr/bin/chromium';
const kStepMs = 15000;

const profile = mkdtempSync(join(tmpdir(), 'imnode-chromium-'));
const seen = { online_before: null, online_after: null, row_shown: false, row_gone: false, errors: [] };
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    ignoreHTTPSErrors: true,  // the test's self-signed certificate
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: kStepMs,
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(kStepMs);
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  // Nothing but the node itself is ever asked for.
  const origin = new URL(url).origin;
  await page.route('**/*', (route) =>
      route.request().url().startsWith(origin) ? route.continue() : route.abort());

  await page.goto(url);
  await page.fill('#token', token);
  await page.click('#token-submit');
  const row = page.locator(`#connections tbody tr[data-user="${uid}"]`);
  await row.waitFor({ state: 'visible' });
  seen.row_shown = true;
  const onlineCount = async () =>
      page.locator('#listener-counts tr', { hasText: 'online' }).locator('td').nth(1).textContent();
  seen.online_before = Number(await onlineCount());
  seen.session_token_kept = await page.evaluate(() => sessionStorage.getItem('imnode-api-token') !== null);
  seen.charts = await page.evaluate(() => typeof Chart !== 'undefined');
  if (process.env.IMNODE_SCREENSHOT) {
    await page.waitForTimeout(2500);  // one more refresh: the charts have two points
    await page.screenshot({ path: process.env.IMNODE_SCREENSHOT, fullPage: true });
  }
  await row.locator('button.disconnect').click();
  await row.waitFor({ state: 'detached' });
  seen.row_gone = true;
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#listener-counts tr')];
    const online = rows.find((r) => r.cells[0].textContent === 'online');
    return online && online.cells[1].textContent === '0';
  });
  seen.online_after = Number(await onlineCount());
  seen.action = await page.locator('#action-result').textContent();
} catch (e) {
  seen.errors.push(String(e));
} finally {
  if (context) await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(seen));
process.exit(seen.row_gone && seen.errors.length === 0 ? 0 : 1);
