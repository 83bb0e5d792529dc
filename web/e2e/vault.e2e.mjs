// The vault in a real browser: Debian's chromium, headless, driven by playwright-core.
//
//   node vault.e2e.mjs <address printed by marrow-vellum> <artifacts folder>
//
// Sets a password, locks by hiding the page, unlocks, imports an image and a PDF through the file
// input, sees their thumbnails, opens the previews, plays a video, opens the settings and a link,
// downloads a file through the share sheet, deletes one, and checks that the locked page holds no
// file name. Screenshots of the main screens
// go to the artifacts folder. tools/browser-test starts the app and runs this.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const [address, artifacts] = process.argv.slice(2);
if (!address || !artifacts) {
  console.error('usage: node vault.e2e.mjs <address> <artifacts folder>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });
const PASSWORD = 'correct horse battery';
const TIMEOUT = 15000;

// --- Files to import, made here ----------------------------------------------------------------

function crc32(buffer) {
  let c = ~0;
  for (const byte of buffer) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function png(width, height) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // truecolour
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = (x * 255) / width;
      row[2 + x * 3] = (y * 255) / height;
      row[3 + x * 3] = 160;
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function pdf() {
  const content = 'BT /F1 24 Tf 72 720 Td (Marrow Vellum test page) Tj ET\n' +
      '0.2 0.4 0.9 rg 72 400 300 200 re f\n';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R ' +
        '/Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'vault-e2e-'));
const imagePath = path.join(fixtures, 'holiday-photo.png');
const pdfPath = path.join(fixtures, 'tax-return-2026.pdf');
fs.writeFileSync(imagePath, png(96, 64));
fs.writeFileSync(pdfPath, pdf());
const videoPath = fileURLToPath(new URL('data/clip.webm', import.meta.url));
const FILE_NAMES = ['holiday-photo', 'tax-return-2026', 'clip.webm'];

// --- Helpers ------------------------------------------------------------------------------------

let step = 0;
async function shot(page, name) {
  step += 1;
  const file = path.join(artifacts, `${String(step).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file });
  if (process.env.VAULT_E2E_HTML) fs.writeFileSync(file.replace(/\.png$/, '.html'), await page.content());
  console.log(`  screenshot ${path.basename(file)}`);
}

function log(text) {
  console.log(`- ${text}`);
}

// Headless chromium never hides a tab, so the page is told it was hidden the way a browser tells
// it: visibilityState becomes "hidden" and visibilitychange fires. The page's own handler, the
// request it sends and the app's lock rule are the real ones.
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (h ? 'hidden' : 'visible'),
    });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

async function enterPassword(page) {
  const field = page.locator('input[type=password]');
  await field.fill(PASSWORD);
  await field.press('Enter');
}

async function assertNoFileNames(page, what) {
  const html = await page.content();
  for (const name of FILE_NAMES) {
    assert.ok(!html.includes(name), `${what}: the page names ${name}`);
  }
  assert.ok(!html.includes('/thumb/'), `${what}: the page holds a thumbnail`);
  assert.ok(!html.includes('/file/'), `${what}: the page holds a file`);
}

async function openContextMenu(page, name) {
  await page.locator(`[data-testid="cell:${name}"] .ctx-button`).click();
  await page.locator('.menu-panel').waitFor();
}

// --- The run ------------------------------------------------------------------------------------

// playwright starts the browser with a fresh profile of its own (a new --user-data-dir each run).
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});
let failed = false;
try {
  const context = await browser.newContext({
    viewport: { width: 430, height: 860 },
    acceptDownloads: true,
  });
  context.setDefaultTimeout(TIMEOUT);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  if (process.env.VAULT_E2E_DEBUG) {
    page.on('request', (r) => r.method() === 'POST' && console.log('  >', r.url(), r.postData()));
    page.on('response', (r) => r.request().method() === 'POST' && console.log('  <', r.status()));
  }

  log('the printed address signs in and leaves the address bar clean');
  await page.goto(address);
  assert.equal(new URL(page.url()).search, '', 'the token stays in the address bar');
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'mv_session');
  assert.ok(session && session.httpOnly && session.sameSite === 'Strict', 'session cookie');

  log('the introduction, then set a password');
  await page.getByText('Welcome to Marrow Vellum').waitFor();
  await shot(page, 'introduction');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByText('Your Privacy, Our Priority').waitFor();
  await page.getByRole('button', { name: 'Start' }).click();
  await page.getByText('Accessible Yet Secure').waitFor();
  await page.getByRole('button', { name: 'Start' }).click();
  await page.getByText('Accessible Yet Secure').waitFor({ state: 'detached' });
  await page.getByText('Set a password to lock the app').waitFor();
  await shot(page, 'set-password');
  await enterPassword(page);
  await page.getByText('Confirm the password').waitFor();
  await enterPassword(page);
  await page.getByText('Continue').click();
  await page.getByText('No Files').waitFor();
  await shot(page, 'empty-vault');

  log('hiding the page locks the vault; the password opens it again');
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await shot(page, 'locked');
  await enterPassword(page);
  await page.getByText('No Files').waitFor();

  log('import an image and a PDF through the file input');
  await page.locator('[data-testid="import"]').click();
  await page.getByText('Import from').waitFor();
  await shot(page, 'import-from');
  await page.locator('.action-sheet').getByRole('button', { name: 'Files' }).click();
  const input = page.locator('[data-testid="file-input"]');
  await input.waitFor({ state: 'attached' });
  await shot(page, 'file-chooser');
  await input.setInputFiles([imagePath, pdfPath]);
  for (const name of ['holiday-photo.png', 'tax-return-2026.pdf']) {
    await page.locator(`[data-testid="cell:${name}"]`).waitFor();
  }
  // The first import asks for a rating.
  await page.getByText('Enjoying Marrow Vellum?').waitFor();
  await shot(page, 'rating');
  await page.getByRole('button', { name: 'Yes' }).click();
  await page.getByText('Enjoying Marrow Vellum?').waitFor({ state: 'detached' });
  assert.equal(await page.getByText('Enter the password to continue').count(), 0,
               'choosing files locked the vault');

  log('both files show their thumbnails');
  await page.waitForFunction(() => {
    const images = [...document.querySelectorAll('[data-testid^="cell:"] img[src^="/thumb/"]')];
    return images.length === 2 && images.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: TIMEOUT });
  await shot(page, 'files');

  log('the preview shows the image');
  await page.locator('[data-testid="cell:holiday-photo.png"]').click();
  const preview = page.locator('img.preview-image');
  await preview.waitFor();
  await page.waitForFunction(() => {
    const i = document.querySelector('img.preview-image');
    return i && i.complete && i.naturalWidth === 96;
  });
  await shot(page, 'preview-image');
  await page.getByRole('button', { name: 'Done' }).click();
  await preview.waitFor({ state: 'detached' });

  log('the preview shows the PDF');
  await page.locator('[data-testid="cell:tax-return-2026.pdf"]').click();
  const frame = page.locator('iframe.preview-doc');
  await frame.waitFor();
  const src = await frame.getAttribute('src');
  const served = await page.request.get(new URL(src, page.url()).href);
  assert.equal(served.status(), 200);
  assert.equal(served.headers()['content-type'], 'application/pdf');
  assert.equal(served.headers()['cache-control'], 'no-store');
  assert.ok((await served.body()).equals(fs.readFileSync(pdfPath)), 'the PDF as imported');
  await shot(page, 'preview-pdf');
  await page.getByRole('button', { name: 'Done' }).click();
  await frame.waitFor({ state: 'detached' });

  log('a video imported through the photo picker plays, fetched by byte ranges');
  const ranges = [];
  page.on('request', (r) => {
    if (r.resourceType() === 'media' && r.headers().range) ranges.push(r.headers().range);
  });
  await page.locator('[data-testid="import"]').click();
  await page.locator('.action-sheet').getByRole('button', { name: 'Photos' }).click();
  const photoInput = page.locator('[data-testid="file-input"]');
  await photoInput.waitFor({ state: 'attached' });
  assert.equal(await photoInput.getAttribute('accept'), 'image/*,video/*');
  assert.equal(await photoInput.getAttribute('multiple'), null);
  await photoInput.setInputFiles(videoPath);
  await page.locator('[data-testid="cell:clip.webm"]').waitFor();
  await page.locator('[data-testid="cell:clip.webm"]').click();
  const video = page.locator('video.preview-media');
  await video.waitFor();
  await page.waitForFunction(() => {
    const v = document.querySelector('video.preview-media');
    return v && v.readyState >= 1 && v.duration > 0;
  });
  assert.ok(ranges.length > 0, 'the player asked for byte ranges');
  await shot(page, 'preview-video');
  await page.getByRole('button', { name: 'Done' }).click();
  await video.waitFor({ state: 'detached' });

  log('the settings screen, and a link the app opens goes to the browser');
  await page.getByRole('button', { name: 'settingsBtn' }).click();
  await page.getByText('Send usage data').waitFor();
  await shot(page, 'settings');
  const outside = [];
  context.on('request', (r) => {
    if (r.url().startsWith('https:')) outside.push(r.url());
  });
  const [popup] = await Promise.all([
    context.waitForEvent('page'),
    page.getByRole('button', { name: 'See more' }).click(),
  ]);
  // This machine reaches no outside site: the new tab asked for the link, whatever came back.
  await popup.waitForLoadState().catch(() => {});
  assert.ok(outside.length > 0, 'the privacy policy link was opened in a new tab');
  await popup.close();
  await page.getByRole('button', { name: 'Back' }).click();
  await page.locator('[data-testid="cell:holiday-photo.png"]').waitFor();

  log('sharing a file downloads it');
  await openContextMenu(page, 'holiday-photo.png');
  await shot(page, 'context-menu');
  await page.getByRole('button', { name: 'Share' }).click();
  const link = page.locator('a.share-item');
  await link.waitFor();
  await shot(page, 'share');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'holiday-photo.png');
  const saved = await download.path();
  assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(imagePath)), 'the download');
  await link.waitFor({ state: 'detached' });

  log('deleting a file removes it');
  await openContextMenu(page, 'tax-return-2026.pdf');
  await page.getByRole('button', { name: 'Delete' }).click();
  await page.locator('[data-testid="cell:tax-return-2026.pdf"]').waitFor({ state: 'detached' });
  await page.locator('[data-testid="cell:holiday-photo.png"]').waitFor();

  log('the locked page holds no file name, and files are refused');
  const thumb = await page.locator('img[src^="/thumb/"]').first().getAttribute('src');
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await assertNoFileNames(page, 'locked page');
  assert.equal((await page.request.get(new URL(thumb, page.url()).href)).status(), 403,
               'a thumbnail while locked');
  await shot(page, 'locked-with-files');

  log('closing the page locks the vault too');
  await enterPassword(page);
  await page.locator('[data-testid="cell:holiday-photo.png"]').waitFor();
  await page.close({ runBeforeUnload: true });
  const again = await context.newPage();
  await again.goto(new URL('/', address).href);
  await again.getByText('Enter the password to continue').waitFor();
  await assertNoFileNames(again, 'page after closing');

  assert.deepEqual(problems, [], 'errors on the page');
  console.log('browser test passed');
} catch (e) {
  failed = true;
  console.error(e);
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    await p.screenshot({ path: path.join(artifacts, 'failure.png') }).catch(() => {});
    const html = await p.content().catch(() => '');
    fs.writeFileSync(path.join(artifacts, 'failure.html'), html);
  }
} finally {
  await browser.close();
  fs.rmSync(fixtures, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
