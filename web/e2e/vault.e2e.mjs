// The vault in a real browser: Debian's chromium, headless, driven by playwright-core.
//
//   node vault.e2e.mjs <address printed by marrow-vellum> <artifacts folder> <the vault's data folder>
//
// Goes through the vault as a person would: every control is found by its role and accessible name
// and pressed with Playwright's actionability checks on (never forced, no events dispatched by
// hand except the page's visibility, which headless chromium cannot change), and what each did is
// checked. Sets a password, locks by hiding the page, unlocks, switches tabs, imports an image and
// a PDF through the file chooser, sees their thumbnails, sorts, searches, opens the previews,
// plays a video, shares and deletes through the context menu, changes a setting, opens a link,
// and checks that the locked page holds no file name: after hiding the page, after it went quiet
// while shown (the presence timeout), after closing it,
// and after its renderer crashed without a word. Screenshots of the main screens go to the
// artifacts folder. Every file of a 300-file import is compared, byte for byte, with what the
// storage folder holds. tools/browser-test starts the app and runs this.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import {
  button, chooseFiles, DEVICE, enterPassword as typePassword, firstStart, INTRODUCTION,
  launchBrowser, log, newDeviceContext, screenshots, setHidden, until,
} from './common.mjs';

const [address, artifacts, dataFolder] = process.argv.slice(2);
if (!address || !artifacts || !dataFolder) {
  console.error('usage: node vault.e2e.mjs <address> <artifacts folder> <data folder>');
  process.exit(2);
}
// Where the vault keeps the files it imported.
const storage = path.join(dataFolder, 'Library', 'Storage', 'Outputs');
fs.mkdirSync(artifacts, { recursive: true });
const PASSWORD = 'correct horse battery';
const IMAGE_WIDTH = 200;
const TIMEOUT = 60000;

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
  // A gradient with noise, so the picture is by far the largest file (the size order differs
  // from the name order).
  const rows = [];
  let seed = 12345;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed & 31;
  };
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = ((x * 223) / width + noise()) & 255;
      row[2 + x * 3] = ((y * 223) / height + noise()) & 255;
      row[3 + x * 3] = 140 + noise();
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
fs.writeFileSync(imagePath, png(IMAGE_WIDTH, 150));
fs.writeFileSync(pdfPath, pdf());
const videoPath = fileURLToPath(new URL('data/clip.webm', import.meta.url));
const FILE_NAMES = ['holiday-photo', 'tax-return-2026', 'clip.webm'];
const SESSION_KEY = 'marrow-vellum-session';

// --- Helpers ------------------------------------------------------------------------------------

const screenshot = screenshots(artifacts);
async function shot(page, name) {
  const file = await screenshot(page, name);
  if (process.env.VAULT_E2E_HTML) fs.writeFileSync(file.replace(/\.png$/, '.html'), await page.content());
}

const enterPassword = (page) => typePassword(page, PASSWORD);

async function unlock(page) {
  await page.getByText('Enter the password to continue').waitFor();
  await enterPassword(page);
  await page.getByText('Enter the password to continue').waitFor({ state: 'detached' });
}

// Every name a file had in this test: the fixtures' own, and each file picked.
const usedNames = new Set(FILE_NAMES);
async function choose(page, files) {
  for (const file of [].concat(files)) usedNames.add(path.basename(file));
  await chooseFiles(page, files);
}

// Where a locked page may show something: `text` must name no file of the test, nor hold a
// thumbnail or a file.
function assertNamesNone(text, where, what) {
  for (const name of usedNames) {
    assert.ok(!text.includes(name), `${what}: ${where} names ${name}`);
  }
  assert.ok(!text.includes('/thumb/'), `${what}: ${where} holds a thumbnail`);
  assert.ok(!text.includes('/file/'), `${what}: ${where} holds a file`);
}

// The locked page: its whole DOM (hidden and faded text, attributes, every frame), its title, and
// every accessible name, description and value of its accessibility tree.
async function assertNoFileNames(page, what) {
  for (const frame of page.frames()) {
    assertNamesNone(await frame.content(), 'the DOM', what);
  }
  assertNamesNone(await page.evaluate(() => document.documentElement.textContent), 'the text', what);
  assertNamesNone(await page.title(), 'the title', what);
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    assert.ok(nodes.length > 0, `${what}: an accessibility tree`);
    for (const node of nodes) {
      for (const field of ['name', 'description', 'value']) {
        const value = node[field] && node[field].value;
        if (value != null) assertNamesNone(String(value), `an accessible ${field}`, what);
      }
    }
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// What the server sends a page while the vault is locked: from the first screen it draws locked
// (its event says so) until `stop()`, every event of the stream and every response body.
async function watchLockedResponses(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const bodies = [];
  const reading = [];
  let locked = false;
  cdp.on('Network.eventSourceMessageReceived', (e) => {
    if (!locked) {
      try {
        locked = JSON.parse(e.data).locked === true;
      } catch (err) {
        // Not a screen.
      }
    }
    if (locked) bodies.push({ where: `the event ${e.eventName}`, text: e.data });
  });
  cdp.on('Network.loadingFinished', (e) => {
    if (!locked) return;
    reading.push(cdp.send('Network.getResponseBody', { requestId: e.requestId }).then((b) => {
      bodies.push({
        where: `a response (${e.requestId})`,
        text: b.base64Encoded ? Buffer.from(b.body, 'base64').toString('latin1') : b.body,
      });
    }, () => {}));
  });
  return {
    locked: () => locked,
    async stop(what) {
      await Promise.all(reading);
      await cdp.detach().catch(() => {});
      assert.ok(locked, `${what}: the server drew the locked screen`);
      assert.ok(bodies.length > 0, `${what}: the locked screen's event was read`);
      for (const { where, text } of bodies) assertNamesNone(text, where, what);
      return bodies.length;
    },
  };
}

const cell = (page, name) => page.getByTestId(`cell:${name}`);

// The names of the files the grid shows, in its order.
async function shownFiles(page) {
  return page.locator('[data-testid^="cell:"]').evaluateAll(
      (cells) => cells.map((c) => c.dataset.testid.slice('cell:'.length)));
}

async function expectFiles(page, names, what) {
  await page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('[data-testid^="cell:"]')]
        .map((c) => c.dataset.testid.slice('cell:'.length));
    return JSON.stringify(got) === JSON.stringify(want);
  }, names, { timeout: TIMEOUT }).catch(async () => {
    assert.deepEqual(await shownFiles(page), names, what);
  });
}

async function openContextMenu(page, name) {
  await button(cell(page, name), 'More').click();
  await page.getByRole('menu').waitFor();
}

// The selected tab carries the underline.
async function selectedTab(page) {
  return page.locator('[data-testid^="tab-"]:has([data-testid="tab-underline"])')
      .getAttribute('data-testid');
}

// Scrolls the file grid down, as a person does with the wheel, until `locator` is there: the grid
// shows its first files and more as its end comes into view.
async function scrollTo(page, locator) {
  await page.locator('[data-testid^="cell:"]').first().hover();
  for (let i = 0; i < 600; i++) {
    if (await locator.count()) {
      await locator.scrollIntoViewIfNeeded();
      return;
    }
    await page.mouse.wheel(0, 1500);
    await page.waitForTimeout(100);
  }
  await locator.waitFor({ timeout: 1 });
}

// Asks the server for `url` until it answers `status` (or `ms` pass); the time it took.
async function untilStatus(request, url, status, ms) {
  const start = Date.now();
  for (;;) {
    const got = (await request.get(url)).status();
    if (got === status) return Date.now() - start;
    if (Date.now() - start > ms) throw new Error(`${url} still answers ${got} after ${ms} ms`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The address of the first thumbnail the page shows.
async function firstThumbnailUrl(page) {
  return new URL(await page.locator('img[src^="/thumb/"]').first().getAttribute('src'), page.url())
    .href;
}

// --- The screens as drawn ----------------------------------------------------------------------

async function boxOf(locator, what) {
  const box = await locator.boundingBox();
  assert.ok(box, `${what} is on screen`);
  return box;
}

function near(got, want, what, tolerance = 1) {
  assert.ok(Math.abs(got - want) <= tolerance, `${what}: ${got}, not ${want}`);
}

function within(inner, outer, what, tolerance = 0.5) {
  assert.ok(inner.x >= outer.x - tolerance && inner.y >= outer.y - tolerance &&
            inner.x + inner.width <= outer.x + outer.width + tolerance &&
            inner.y + inner.height <= outer.y + outer.height + tolerance,
            `${what}: ${JSON.stringify(inner)} is not inside ${JSON.stringify(outer)}`);
}

// The page's screen: the device's width, all of the window's height.
async function screenBox(page) {
  const box = await boxOf(page.locator('#screen'), 'the screen');
  near(box.width, DEVICE.width, 'the screen\'s width');
  return box;
}

// A text shown whole: its letters take no more room than its element has (a one-line text that
// does not fit is cut with an ellipsis), and the number of lines it takes.
async function textLayout(locator) {
  return locator.evaluate((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const style = getComputedStyle(e);
    const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.25;
    return {
      text: range.getBoundingClientRect().width,
      room: e.getBoundingClientRect().width,
      lines: Math.round(e.getBoundingClientRect().height / lineHeight),
    };
  });
}
async function assertShownWhole(locator, what, lines = null) {
  const l = await textLayout(locator);
  assert.ok(l.text <= l.room + 0.5, `${what} is cut: ${l.text} px of text in ${l.room} px`);
  if (lines !== null) assert.equal(l.lines, lines, `${what} takes ${l.lines} lines`);
}

// A page of the introduction: the picture covers the page, the card sits at the bottom with its
// padding, its title and text stay inside it, and its button is a gradient of at most 250 by 60
// with the label centred in it.
async function checkIntroductionPage(page, number) {
  const screen = await screenBox(page);
  const { title, button: label } = INTRODUCTION[number - 1];
  // The card's content: 16 of the card's padding and 16 of the column's on each side.
  const card = { x: screen.x + 32, y: screen.y, width: screen.width - 64, height: screen.height };
  const titleText = page.getByText(title, { exact: true });
  within(await boxOf(titleText, title), card, `the title "${title}"`);
  await assertShownWhole(titleText, `the title "${title}"`, 1);
  assert.equal(await titleText.evaluate((e) => getComputedStyle(e).fontWeight), '900',
               'the title is black');
  const pictures = page.locator('.picture-page');
  const picture = await boxOf(pictures.last(), `the picture of page ${number}`);
  for (const side of ['x', 'y', 'width', 'height']) {
    near(picture[side], screen[side], `the picture of page ${number} (${side})`);
  }
  const pressed = await boxOf(button(page, label), `the button "${label}"`);
  near(pressed.width, 250, 'the button\'s width');
  assert.ok(pressed.height <= 60 + 0.5, `the button is ${pressed.height} high`);
  within(pressed, card, 'the button');
  near(pressed.y + pressed.height, screen.y + screen.height - 16, 'the card\'s bottom padding');
  const text = await boxOf(button(page, label).getByText(label, { exact: true }), 'the label');
  near(text.x + text.width / 2, pressed.x + pressed.width / 2, 'the label across its button');
  near(text.y + text.height / 2, pressed.y + pressed.height / 2, 'the label down its button');
  assert.ok(text.y - pressed.y >= 6, 'the label has room above it in its button');
}

// The password form: the lock badge (90 by 90 with its symbol inside the padding, the lock
// filling its box), the title and the field of 250.
async function checkPasswordForm(page, symbolSize) {
  const lock = page.getByRole('img', { name: 'lock.fill' });
  const box = await boxOf(lock, 'the lock');
  near(box.width, symbolSize, 'the lock\'s width');
  near(box.height, symbolSize, 'the lock\'s height');
  const drawn = await lock.evaluate((e) => e.querySelector('svg').getBBox().height);
  assert.ok(drawn >= 20, `the lock is drawn ${drawn} of 24 high`);
  near((await boxOf(page.getByRole('textbox', { name: 'Password' }), 'the field')).width, 250,
       'the password field\'s width');
}

// The main screen (its first tab selected): the settings button leads the bar and the sort menu
// trails it, the three tabs share a row of 50, and the round import button of 60 sits 16 above the bottom.
async function checkMainScreen(page) {
  const screen = await screenBox(page);
  const title = await boxOf(page.getByText('Marrow Vellum', { exact: true }), 'the title');
  const settings = await boxOf(button(page, 'Settings'), 'the settings button');
  const sort = await boxOf(button(page, 'Sort'), 'the sort menu');
  assert.ok(settings.x + settings.width <= title.x, 'the settings button leads the bar');
  assert.ok(sort.x >= title.x + title.width, 'the sort menu trails the bar');
  const tabs = [];
  for (const name of ['All Files', 'Photos', 'Videos']) {
    tabs.push(await boxOf(page.getByTestId(`tab-${name}`), `the tab ${name}`));
  }
  // The selected tab, with its underline at the bottom, is as high as the row.
  near(tabs[0].height, 50, 'the selected tab\'s height');
  for (const [i, tab] of tabs.entries()) {
    near(tab.width, (screen.width - 32) / 3, `tab ${i}'s width`);
    near(tab.y + tab.height / 2, tabs[0].y + 25, `tab ${i}'s middle`);
  }
  const plus = await boxOf(button(page, 'Import'), 'the import button');
  near(plus.width, 60, 'the import button\'s width');
  near(plus.height, 60, 'the import button\'s height');
  near(plus.x + plus.width / 2, screen.x + screen.width / 2, 'the import button\'s centre');
  near(plus.y + plus.height, screen.y + screen.height - 16, 'the import button\'s bottom');
}

// The grid: two columns of the screen's half less 30 (165), each cell 120 high with 2 around,
// its thumbnail at most 80 by 80 and its name on one line.
async function checkGrid(page, names) {
  const column = DEVICE.width / 2 - 30;
  const boxes = [];
  for (const name of names) {
    const box = await boxOf(cell(page, name), `the cell of ${name}`);
    near(box.width, column, `the cell of ${name}'s width`);
    near(box.height, 124, `the cell of ${name}'s height`);
    const thumbnail = await boxOf(cell(page, name).locator('img'), `the thumbnail of ${name}`);
    assert.ok(thumbnail.width <= 80.5 && thumbnail.height <= 80.5, `the thumbnail of ${name}`);
    assert.ok(Math.max(thumbnail.width, thumbnail.height) >= 79.5, `the thumbnail of ${name} fits`);
    await assertShownWhole(cell(page, name).getByText(name, { exact: true }), name, 1);
    boxes.push(box);
  }
  near(Math.abs(boxes[1].x - boxes[0].x), column + 8, 'the columns and their spacing');
  near(boxes[1].y, boxes[0].y, 'the first row');
}

// The settings list: the usage-data title keeps its line beside its switch.
async function checkSettings(page) {
  const title = page.getByText('Send usage data', { exact: true });
  await assertShownWhole(title, 'the usage-data title', 1);
  const text = await boxOf(title, 'the usage-data title');
  const toggle = await boxOf(page.getByRole('switch', { name: 'Send usage data' }), 'the switch');
  assert.ok(toggle.x >= text.x + text.width, 'the switch follows its title');
  near(toggle.x + toggle.width, (await screenBox(page)).width - 32, 'the switch ends the row', 1);
}

// --- The run ------------------------------------------------------------------------------------

const browser = await launchBrowser();
let failed = false;
try {
  const context = await newDeviceContext(browser, TIMEOUT, { acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  const watch = (p) => p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  watch(page);
  if (process.env.VAULT_E2E_DEBUG) {
    page.on('request', (r) => r.method() === 'POST' && console.log('  >', r.url(), r.postData()));
    page.on('response', (r) => r.request().method() === 'POST' && console.log('  <', r.status()));
  }

  log('the printed address hands the page its session, and the address bar is cleaned');
  await page.goto(address);
  assert.equal(new URL(page.url()).search, '', 'the token stays in the address bar');
  assert.deepEqual(await context.cookies(), [], 'a cookie would reach every port of 127.0.0.1');
  const secret = await page.evaluate((k) => sessionStorage.getItem(k), SESSION_KEY);
  assert.match(secret || '', /^[A-Za-z0-9_-]{43}$/, 'the session in this tab\'s storage');
  assert.equal(await page.locator('meta[name="vault-session"]').count(), 0, 'the secret left the DOM');

  log('the introduction, then set a password: each screen as drawn');
  await firstStart(page, PASSWORD, async (step) => {
    await shot(page, step);
    if (step.startsWith('introduction-')) await checkIntroductionPage(page, Number(step.at(-1)));
    if (step === 'set-password') await checkPasswordForm(page, 50);
  });
  await page.getByText('No Files').waitFor();
  await shot(page, 'empty-vault');
  await checkMainScreen(page);
  const empty = await boxOf(page.getByRole('img', { name: 'lock.square' }), 'the empty-state lock');
  near(empty.width, 60, 'the empty-state lock\'s width');
  near(empty.height, 60, 'the empty-state lock\'s height');

  log('the tabs take a click');
  assert.equal(await selectedTab(page), 'tab-All Files');
  await button(page, 'Photos').click();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="tab-Photos"] [data-testid="tab-underline"]'));
  await button(page, 'Videos').click();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="tab-Videos"] [data-testid="tab-underline"]'));
  await button(page, 'All Files').click();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="tab-All Files"] [data-testid="tab-underline"]'));

  log('hiding the page locks the vault; the password opens it again');
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await shot(page, 'locked');
  await checkPasswordForm(page, 24);
  await unlock(page);
  await page.getByText('No Files').waitFor();

  log('the import choice can be cancelled');
  await button(page, 'Import').click();
  const importFrom = page.getByRole('dialog', { name: 'Import from' });
  await importFrom.waitFor();
  await shot(page, 'import-from');
  await button(importFrom, 'Cancel').click();
  await importFrom.waitFor({ state: 'detached' });

  log('import an image and a PDF through the file chooser');
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  await shot(page, 'file-chooser');
  await choose(page, [imagePath, pdfPath]);
  for (const name of ['holiday-photo.png', 'tax-return-2026.pdf']) await cell(page, name).waitFor();
  // The first import asks for a rating.
  await page.getByText('Enjoying Marrow Vellum?').waitFor();
  await shot(page, 'rating');
  await button(page, 'Yes').click();
  await page.getByText('Enjoying Marrow Vellum?').waitFor({ state: 'detached' });
  assert.equal(await page.getByText('Enter the password to continue').count(), 0,
               'choosing files locked the vault');

  log('both files show their thumbnails');
  await page.waitForFunction(() => {
    const images = [...document.querySelectorAll('[data-testid^="cell:"] img[src^="/thumb/"]')];
    return images.length === 2 && images.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: TIMEOUT });
  await shot(page, 'files');
  await checkGrid(page, ['tax-return-2026.pdf', 'holiday-photo.png']);
  await checkMainScreen(page);

  log('the tabs filter the files');
  await button(page, 'Photos').click();
  await expectFiles(page, ['holiday-photo.png'], 'the Photos tab');
  await button(page, 'Videos').click();
  await expectFiles(page, [], 'the Videos tab');
  await button(page, 'All Files').click();
  await cell(page, 'tax-return-2026.pdf').waitFor();

  log('the preview shows the image');
  await button(page, 'holiday-photo.png').click();
  const preview = page.locator('img.preview-image');
  await preview.waitFor();
  await page.waitForFunction((w) => {
    const i = document.querySelector('img.preview-image');
    return i && i.complete && i.naturalWidth === w;
  }, IMAGE_WIDTH);
  await shot(page, 'preview-image');
  await button(page, 'Done').click();
  await preview.waitFor({ state: 'detached' });

  log('the preview shows the PDF; its share button offers it, and the share sheet cancels');
  await button(page, 'tax-return-2026.pdf').click();
  const frame = page.locator('iframe.preview-doc');
  await frame.waitFor();
  const src = await frame.getAttribute('src');
  const served = await page.request.get(new URL(src, page.url()).href);
  assert.equal(served.status(), 200);
  assert.equal(served.headers()['content-type'], 'application/pdf');
  assert.equal(served.headers()['cache-control'], 'no-store');
  assert.ok((await served.body()).equals(fs.readFileSync(pdfPath)), 'the PDF as imported');
  // Without the page's secret the same file is refused.
  const bare = new URL(src, page.url());
  bare.search = '';
  assert.equal((await page.request.get(bare.href)).status(), 403, 'a file without the secret');
  await shot(page, 'preview-pdf');
  await button(page, 'Share').click();
  await frame.waitFor({ state: 'detached' });
  const shareSheet = page.getByRole('dialog', { name: 'Share' });
  await shareSheet.getByRole('link', { name: 'Download tax-return-2026.pdf' }).waitFor();
  await button(shareSheet, 'Cancel').click();
  await page.getByRole('link', { name: 'Download tax-return-2026.pdf' })
      .waitFor({ state: 'detached' });

  log('the photo chooser can be cancelled');
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Photos').click();
  await page.getByText('Choose a photo or video to import').waitFor();
  await button(page, 'Cancel').click();
  await page.getByText('Choose a photo or video to import').waitFor({ state: 'detached' });

  log('a video imported through the photo picker plays, fetched by byte ranges');
  const ranges = [];
  page.on('request', (r) => {
    if (r.resourceType() === 'media' && r.headers().range) ranges.push(r.headers().range);
  });
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Photos').click();
  await page.getByText('Choose a photo or video to import').waitFor();
  const photoInput = page.getByRole('button', { name: 'Choose' });
  assert.equal(await photoInput.getAttribute('accept'), 'image/*,video/*');
  assert.equal(await photoInput.getAttribute('multiple'), null);
  await choose(page, videoPath);
  await cell(page, 'clip.webm').waitFor();
  await button(page, 'clip.webm').click();
  const video = page.locator('video.preview-media');
  await video.waitFor();
  await page.waitForFunction(() => {
    const v = document.querySelector('video.preview-media');
    return v && v.readyState >= 1 && v.duration > 0;
  });
  assert.ok(ranges.length > 0, 'the player asked for byte ranges');
  await shot(page, 'preview-video');
  await button(page, 'Done').click();
  await video.waitFor({ state: 'detached' });
  await button(page, 'Videos').click();
  await expectFiles(page, ['clip.webm'], 'the Videos tab');
  await button(page, 'All Files').click();

  log('the sort menu orders the files');
  const sizes = Object.fromEntries([
    ['holiday-photo.png', imagePath], ['tax-return-2026.pdf', pdfPath], ['clip.webm', videoPath],
  ].map(([name, file]) => [name, fs.statSync(file).size]));
  const byName = Object.keys(sizes).sort();
  const bySize = Object.keys(sizes).sort((a, b) => sizes[b] - sizes[a]);
  assert.notDeepEqual(byName, bySize, 'the fixtures tell the two orders apart');
  await button(page, 'Sort').click();
  const menu = page.getByRole('menu');
  await menu.waitFor();
  await shot(page, 'sort-menu');
  assert.equal(await menu.getByRole('menuitemradio', { name: 'Added' }).getAttribute('aria-checked'),
               'true');
  await menu.getByRole('menuitemradio', { name: 'Size' }).click();
  await menu.waitFor({ state: 'detached' });
  await expectFiles(page, bySize, 'sorted by size');
  await button(page, 'Sort').click();
  await menu.getByRole('menuitemradio', { name: 'Name' }).click();
  await expectFiles(page, byName, 'sorted by name');
  await button(page, 'Sort').click();
  assert.equal(await menu.getByRole('menuitemradio', { name: 'Name' }).getAttribute('aria-checked'),
               'true');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });

  log('the search field narrows the files as it is typed, key by key');
  const search = page.getByRole('searchbox', { name: 'Search' });
  await search.click();
  await search.pressSequentially('tax', { delay: 40 });
  await expectFiles(page, ['tax-return-2026.pdf'], 'searching "tax"');
  assert.equal(await search.inputValue(), 'tax', 'every key typed stays in the field');
  assert.ok(await search.evaluate((e) => e === document.activeElement), 'the field keeps focus');
  for (let i = 0; i < 3; i++) await search.press('Backspace', { delay: 40 });
  await expectFiles(page, byName, 'the search cleared');
  assert.equal(await search.inputValue(), '');
  assert.ok(await search.evaluate((e) => e === document.activeElement), 'the field keeps focus');

  log('the settings screen: a switch, a pushed screen, and a link the app opens in the browser');
  await button(page, 'Settings').click();
  await page.getByText('Send usage data').waitFor();
  await shot(page, 'settings');
  await checkSettings(page);
  const usage = page.getByRole('switch', { name: 'Send usage data' });
  const wasOn = await usage.isChecked();
  await usage.click();
  await page.waitForFunction((on) =>
    document.querySelector('input[role=switch]').checked === on, !wasOn);
  await usage.click();
  await page.waitForFunction((on) =>
    document.querySelector('input[role=switch]').checked === on, wasOn);
  await button(page, 'Change Password').click();
  await page.getByRole('textbox', { name: 'Password' }).waitFor();
  await button(page, 'Back').click();
  await page.getByRole('switch', { name: 'Send usage data' }).waitFor();
  const outside = [];
  context.on('request', (r) => {
    if (r.url().startsWith('https:')) outside.push(r.url());
  });
  const [popup] = await Promise.all([
    context.waitForEvent('page'),
    button(page, 'See more').click(),
  ]);
  // This machine reaches no outside site: the new tab asked for the link, whatever came back.
  await popup.waitForLoadState().catch(() => {});
  assert.ok(outside.length > 0, 'the privacy policy link was opened in a new tab');
  await popup.close();
  await button(page, 'Back').click();
  await cell(page, 'holiday-photo.png').waitFor();

  log('the context menu: a right click opens it, Escape closes it');
  await button(page, 'holiday-photo.png').click({ button: 'right' });
  await page.getByRole('menu').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });

  log('sharing a file from its context menu downloads it');
  await openContextMenu(page, 'holiday-photo.png');
  await shot(page, 'context-menu');
  await button(page.getByRole('menu'), 'Share').click();
  const link = page.getByRole('link', { name: 'Download holiday-photo.png' });
  await link.waitFor();
  await shot(page, 'share');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'holiday-photo.png');
  const saved = await download.path();
  assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(imagePath)), 'the download');
  await link.waitFor({ state: 'detached' });

  log('deleting a file removes it');
  await openContextMenu(page, 'tax-return-2026.pdf');
  await button(page.getByRole('menu'), 'Delete').click();
  await cell(page, 'tax-return-2026.pdf').waitFor({ state: 'detached' });
  await cell(page, 'holiday-photo.png').waitFor();

  log('a vault of 300 files: the chooser opens every time, and imports');
  const bulk = [];
  for (let i = 0; i < 300; i++) {
    const file = path.join(fixtures, `bulk-${String(i).padStart(4, '0')}.txt`);
    fs.writeFileSync(file, `note ${i}\n`);
    bulk.push(file);
  }
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  await choose(page, bulk);
  await cell(page, 'bulk-0000.txt').waitFor({ timeout: 60000 });
  const firstShown = await page.locator('[data-testid^="cell:"]').count();
  assert.ok(firstShown < 300, `the grid shows its first files, not all (${firstShown})`);
  await scrollTo(page, cell(page, 'bulk-0299.txt'));
  // Each imported file holds exactly what was picked: however the browser cut the upload into
  // network reads, no file is stored empty or short.
  await until(() => bulk.every((file) => fs.existsSync(path.join(storage, path.basename(file)))),
              'the 300 files in the storage folder', TIMEOUT);
  for (const file of bulk) {
    const stored = path.join(storage, path.basename(file));
    assert.ok(fs.readFileSync(stored).equals(fs.readFileSync(file)),
              `${path.basename(file)} holds what was picked (${fs.statSync(stored).size} bytes)`);
  }
  for (const [choice, file] of [['Files', 'late-1.txt'], ['Photos', null], ['Files', 'late-2.txt']]) {
    await button(page, 'Import').click();
    await button(page.getByRole('dialog', { name: 'Import from' }), choice).click();
    const title = choice === 'Files' ? 'Choose files to import' : 'Choose a photo or video to import';
    await page.getByText(title).waitFor();
    if (file) {
      const made = path.join(fixtures, file);
      fs.writeFileSync(made, `${file}\n`);
      await choose(page, made);
      await scrollTo(page, cell(page, file));
    } else {
      await button(page, 'Cancel').click();
      await page.getByText(title).waitFor({ state: 'detached' });
    }
  }

  log('a file whose name the vault holds is not imported, and the page says why');
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  const twice = path.join(fixtures, 'late-1.txt');
  fs.writeFileSync(twice, 'another late-1\n');
  await choose(page, twice);
  await page.getByRole('status')
    .getByText('"late-1.txt" was not imported: a file of that name is already in the vault.')
    .waitFor();
  assert.equal(fs.readFileSync(path.join(storage, 'late-1.txt'), 'utf8'), 'late-1.txt\n',
               'the vault keeps its own late-1.txt');

  log('a refused file the page was hidden from at once is shown after the unlock, after a reload too');
  const refusedText = '"late-1.txt" was not imported: a file of that name is already in the vault.';
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  await choose(page, twice);
  await page.getByRole('status').getByText(refusedText).waitFor();
  // The page empties its message the moment it is hidden, not when the lock screen comes.
  const hideNow = () => page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
    return document.getElementById('toast').textContent;
  });
  assert.equal(await hideNow(), '', 'the message left in the page as it hides');
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await assertNoFileNames(page, 'locked page holding an unread message');
  await unlock(page);
  await page.getByRole('status').getByText(refusedText).waitFor();
  // Cut short again, then the page reloads while locked.
  assert.equal(await hideNow(), '', 'the message left in the page as it hides again');
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await page.reload();
  await page.getByText('Enter the password to continue').waitFor();
  await assertNoFileNames(page, 'locked page reloaded');
  await unlock(page);
  await page.getByRole('status').getByText(refusedText).waitFor();
  // Shown for its whole time, it goes (read: the app no longer names it at a stop).
  await page.getByRole('status').getByText(refusedText).waitFor({ state: 'detached', timeout: TIMEOUT });

  log('the locked page holds no file name, not even the message shown just before; files are refused');
  const thumb = await firstThumbnailUrl(page);
  const sent = await watchLockedResponses(page);
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await until(sent.locked, 'the locked screen\'s event', TIMEOUT);
  await assertNoFileNames(page, 'locked page');
  const refused = await page.request.get(thumb);
  assert.equal(refused.status(), 403, 'a thumbnail while locked');
  assertNamesNone(await refused.text(), 'the refusal of a thumbnail', 'locked page');
  await shot(page, 'locked-with-files');
  console.log(`  ${await sent.stop('locked page')} events and responses read while locked`);

  log('a lock that does not hide the page empties the message shown before it');
  await unlock(page);
  await cell(page, 'bulk-0000.txt').waitFor();
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  await page.getByText('Choose files to import').waitFor();
  await choose(page, twice);
  await page.getByRole('status')
    .getByText('"late-1.txt" was not imported: a file of that name is already in the vault.')
    .waitFor();
  // The app leaves the foreground while the page stays shown (as when the system takes it away):
  // the phase is told as the page tells it, but not by the page.
  const elsewhere = await watchLockedResponses(page);
  const told = await context.request.post(new URL('/scene', page.url()).href, {
    headers: { 'X-Vault-Session': secret, Origin: new URL(page.url()).origin },
    data: { phase: 'inactive' },
  });
  assert.equal(told.status(), 200, 'the phase was taken');
  await page.getByText('Enter the password to continue').waitFor();
  await until(elsewhere.locked, 'the locked screen\'s event', TIMEOUT);
  assert.equal(await page.evaluate(() => document.visibilityState), 'visible');
  await assertNoFileNames(page, 'page locked while shown');
  await elsewhere.stop('page locked while shown');

  log('a page shown but gone quiet (its script stopped, its stream open) locks by the presence timeout');
  await unlock(page);
  await cell(page, 'bulk-0000.txt').waitFor();
  const shownThumb = await firstThumbnailUrl(page);
  assert.equal((await context.request.get(shownThumb)).status(), 200, 'the thumbnail while open');
  const quiet = await watchLockedResponses(page);
  // The page's script stops at its next statement (its next heartbeat): the page says nothing more,
  // while the browser keeps its event stream open.
  const debug = await context.newCDPSession(page);
  await debug.send('Debugger.enable');
  await debug.send('Debugger.pause');
  let quietFor;
  try {
    quietFor = await untilStatus(context.request, shownThumb, 403, TIMEOUT);
  } finally {
    // Never left stopped: a failure must still be able to read the page.
    await debug.send('Debugger.resume').catch(() => {});
    await debug.detach().catch(() => {});
  }
  await page.getByText('Enter the password to continue').waitFor();
  await until(quiet.locked, 'the locked screen\'s event', TIMEOUT);
  assert.equal(await page.evaluate(() => document.visibilityState), 'visible');
  await assertNoFileNames(page, 'page gone quiet');
  await quiet.stop('page gone quiet');
  console.log(`  locked ${quietFor} ms after the script stopped`);

  log('closing the page locks the vault too');
  await unlock(page);
  await cell(page, 'bulk-0000.txt').waitFor();  // the grid starts again at its top
  await page.close({ runBeforeUnload: true });
  const again = await context.newPage();
  watch(again);
  await again.goto(address);
  await again.getByText('Enter the password to continue').waitFor();
  await assertNoFileNames(again, 'page after closing');

  log('a page that dies without a word (its renderer crashed) leaves the vault locked');
  await unlock(again);
  await cell(again, 'bulk-0000.txt').waitFor();
  const shown = await firstThumbnailUrl(again);
  assert.equal((await context.request.get(shown)).status(), 200, 'the thumbnail while open');
  const said = [];
  again.on('request', (r) => {
    if (r.url().endsWith('/scene') && !(r.postData() || '').includes('active')) said.push(r.postData());
  });
  const cdp = await context.newCDPSession(again);
  cdp.send('Page.crash').catch(() => {});
  const took = await untilStatus(context.request, shown, 403, TIMEOUT);
  assert.deepEqual(said, [], 'the crashed page said nothing');
  console.log(`  locked ${took} ms after the crash`);
  const after = await context.newPage();
  watch(after);
  await after.goto(address);
  await after.getByText('Enter the password to continue').waitFor();
  await assertNoFileNames(after, 'page after the crash');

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
