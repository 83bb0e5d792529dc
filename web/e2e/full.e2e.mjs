// A vault whose disk fills up during an import, in a real browser: the upload is answered, but the
// vault's file system has room for two of its three files, so the third one's copy fails after the
// answer. The page tells the person which file was not imported and why, as an alert on the main
// screen; the locked page holds no word of it, and once unlocked it is there still, until "OK".
//
//   node full.e2e.mjs <address printed by marrow-vellum> <artifacts folder>
//
// tools/browser-test starts the app with a small file system of its own mounted on the storage
// folder (room for about 2.5 MiB, seen by the app alone) and runs this.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  button, chooseFiles, enterPassword, firstStart, launchBrowser, log, newDeviceContext, screenshots,
  setHidden,
} from './common.mjs';

const [address, artifacts] = process.argv.slice(2);
if (!address || !artifacts) {
  console.error('usage: node full.e2e.mjs <address> <artifacts folder>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });
const PASSWORD = 'correct horse battery';
const TIMEOUT = 60000;
const NAMES = ['first.bin', 'second.bin', 'third.bin'];
const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'vault-full-'));
const files = NAMES.map((name) => {
  const file = path.join(fixtures, name);
  fs.writeFileSync(file, crypto.randomBytes(1 << 20));
  return file;
});
const screenshot = screenshots(artifacts);

const browser = await launchBrowser();
let failed = false;
try {
  const context = await newDeviceContext(browser, TIMEOUT);
  const page = await context.newPage();
  await page.goto(address);
  await firstStart(page, PASSWORD);

  log('three files of 1 MiB into a vault with room for two and a half');
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  await chooseFiles(page, files);
  // The first import asks for a rating.
  await page.getByText('Enjoying Marrow Vellum?').waitFor();
  await button(page, 'Yes').click();
  await page.getByText('Enjoying Marrow Vellum?').waitFor({ state: 'detached' });

  log('the page names the file that was not imported, and why');
  const alert = page.getByRole('alert');
  // The copy moves the bytes in the kernel where it can, else by reading and writing them.
  const told = /^"third\.bin": cannot (copy|write): No space left on device\.$/;
  await alert.getByText('A file was not imported').waitFor();
  await alert.getByText(told).waitFor();
  for (const name of ['first.bin', 'second.bin']) {
    await page.getByTestId(`cell:${name}`).waitFor();
  }
  assert.equal(await page.getByTestId('cell:third.bin').count(), 0, 'third.bin is not listed');
  await screenshot(page, 'not-imported');

  log('the locked page holds no word of it; unlocked, it is there still');
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  const locked = await page.content();
  assert.ok(!locked.includes('third.bin'), 'the locked page names third.bin');
  assert.equal(await page.getByRole('alert').count(), 0, 'an alert on the locked page');
  await enterPassword(page, PASSWORD);
  await page.getByText('Enter the password to continue').waitFor({ state: 'detached' });
  await alert.getByText(told).waitFor();

  log('"OK" puts it away, once read');
  await button(alert, 'OK').click();
  await alert.waitFor({ state: 'detached' });
  await page.getByTestId('cell:first.bin').waitFor();
  console.log('full-disk browser test passed');
} catch (e) {
  failed = true;
  console.error(e);
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    await p.screenshot({ path: path.join(artifacts, 'failure.png') }).catch(() => {});
    fs.writeFileSync(path.join(artifacts, 'failure.html'), await p.content().catch(() => ''));
  }
} finally {
  await browser.close();
  fs.rmSync(fixtures, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
