// A big vault in a real browser: what reaches the page when one thing changes, and how soon the
// first screen arrives after unlocking.
//
//   node big.e2e.mjs <address printed by marrow-vellum> <artifacts folder> <file count>
//
// tools/browser-test fills the vault's storage folder with <file count> small files before the app
// starts. Every byte of every event the page receives is counted (the page's own EventSource,
// wrapped before its script runs); importing one file, deleting one and locking must each send
// less than 50 KB. The time from pressing Enter on the lock screen to the first file shown is
// printed (a figure for the closing note, never a pass or fail: machines differ).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { button, firstStart, launchBrowser, log, newDeviceContext, setHidden } from './common.mjs';

const [address, artifacts, countText] = process.argv.slice(2);
if (!address || !artifacts || !countText) {
  console.error('usage: node big.e2e.mjs <address> <artifacts folder> <file count>');
  process.exit(2);
}
const COUNT = Number(countText);
fs.mkdirSync(artifacts, { recursive: true });
const PASSWORD = 'correct horse battery';
const BUDGET = 50 * 1024;
const TIMEOUT = 60000;
const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'vault-big-'));

// The bytes of events received since the last call.
async function received(page) {
  return page.evaluate(() => {
    const n = window.__eventBytes;
    window.__eventBytes = 0;
    return n;
  });
}

// Waits until the events stop for a moment: every render a change causes has arrived.
async function settled(page) {
  await page.waitForFunction(() => Date.now() - window.__lastEvent > 700, null,
                             { timeout: TIMEOUT, polling: 100 });
}

const browser = await launchBrowser();
let failed = false;
try {
  const context = await newDeviceContext(browser, TIMEOUT);
  // Counts what every event stream of the page receives, as the page's script opens them.
  await context.addInitScript(() => {
    window.__eventBytes = 0;
    window.__lastEvent = Date.now();
    const Real = window.EventSource;
    window.EventSource = class extends Real {
      constructor(...args) {
        super(...args);
        for (const type of ['render', 'edit', 'hello', 'link']) {
          this.addEventListener(type, (e) => {
            window.__eventBytes += new TextEncoder().encode(e.data).length;
            window.__lastEvent = Date.now();
          });
        }
      }
    };
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(address);

  log(`set a password over a vault of ${COUNT} files`);
  await firstStart(page, PASSWORD);
  const firstCell = page.locator('[data-testid^="cell:"]').first();
  await firstCell.waitFor();
  await settled(page);
  const shown = await page.locator('[data-testid^="cell:"]').count();
  console.log(`  the first screen shows ${shown} of ${COUNT} files; it took ${await received(page)} bytes`);
  assert.ok(shown < COUNT, 'a lazy grid shows what is looked at, not every file');
  await page.screenshot({ path: path.join(artifacts, 'big-vault.png') });

  // The first import asks for a rating: answered before anything is counted.
  log('a first import, and the rating question it brings');
  const warmUp = path.join(fixtures, 'aaa-first.txt');
  fs.writeFileSync(warmUp, 'first\n');
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  const [first] = await Promise.all([page.waitForEvent('filechooser'),
                                     button(page, 'Choose').click()]);
  await first.setFiles(warmUp);
  await page.getByText('Enjoying Marrow Vellum?').waitFor();
  await button(page, 'Yes').click();
  await page.getByText('Enjoying Marrow Vellum?').waitFor({ state: 'detached' });
  await page.getByTestId('cell:aaa-first.txt').waitFor();
  await settled(page);

  const figures = {};
  log('import one file');
  const file = path.join(fixtures, 'aaa-new.txt');
  fs.writeFileSync(file, 'new\n');
  await received(page);
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
                                       button(page, 'Choose').click()]);
  await chooser.setFiles(file);
  await page.getByTestId('cell:aaa-new.txt').waitFor();
  await settled(page);
  figures.import = await received(page);

  log('delete one file');
  await button(page.getByTestId('cell:aaa-new.txt'), 'More').click();
  await button(page.getByRole('menu'), 'Delete').click();
  await page.getByTestId('cell:aaa-new.txt').waitFor({ state: 'detached' });
  await settled(page);
  figures.delete = await received(page);

  log('lock');
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await settled(page);
  figures.lock = await received(page);

  log('unlock: the first screen after the password');
  const field = page.getByRole('textbox', { name: 'Password' });
  await field.fill(PASSWORD);
  const started = Date.now();
  await field.press('Enter');
  await firstCell.waitFor();
  figures.unlockMs = Date.now() - started;
  await settled(page);
  figures.unlock = await received(page);

  console.log(`  bytes to the page: import ${figures.import}, delete ${figures.delete}, ` +
              `lock ${figures.lock}, unlock ${figures.unlock}; first screen after unlock ` +
              `${figures.unlockMs} ms`);
  for (const what of ['import', 'delete', 'lock']) {
    assert.ok(figures[what] < BUDGET, `${what} sent ${figures[what]} bytes`);
  }
  assert.deepEqual(problems, [], 'errors on the page');
  console.log('big vault test passed');
} catch (e) {
  failed = true;
  console.error(e);
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    await p.screenshot({ path: path.join(artifacts, 'big-failure.png') }).catch(() => {});
  }
} finally {
  await browser.close();
  fs.rmSync(fixtures, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
