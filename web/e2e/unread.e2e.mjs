// Every file an upload did not bring into the vault reaches the person or the console, in a real
// browser, through to the stop.
//
//   node unread.e2e.mjs <marrow-vellum program> <artifacts folder>
//
// Starts the vault over a temporary data folder whose storage already holds files of the names
// the person then uploads, and drives it in Debian's chromium (headless; every control found by
// role and name and clicked with Playwright's actionability checks):
//   - a refused file whose message is shown for its whole time is read: the stop does not name it;
//   - an upload of 30 refused files: the message names five and says where the others are; the
//     console names all 30 at once, and the stop names the 25 the message did not show;
//   - an upload refused whole (the vault locked before its answer), one whose connection fails, and
//     one cut off whole (the page hidden while a slow upload is under way): each is a message that
//     names its file, held through the lock and a reload and shown after the unlock; the stop names
//     the one never shown whole;
//   - an upload of 3,000 files refused whole: the page tells the app their names in pieces, each
//     request within the bytes the server takes (it tells the page), and keeps every number the
//     app answers; the console has one line a piece, counting its names.
// Last the vault is stopped (SIGTERM) and its last words read. Every wait is on a condition.
// tools/browser-test runs this.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  button, chooseFiles, enterPassword, firstStart, launchBrowser, log, newDeviceContext,
  printedAddress, setHidden, startProcess, until as untilFor,
} from './common.mjs';

const [appProgram, artifacts] = process.argv.slice(2);
if (!appProgram || !artifacts) {
  console.error('usage: node unread.e2e.mjs <marrow-vellum> <artifacts folder>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });
const PASSWORD = 'unread messages';
const TIMEOUT = 60000;
const until = (condition, what, ms = TIMEOUT) => untilFor(condition, what, ms);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vault-unread-e2e-'));
const home = path.join(work, 'container');
const storage = path.join(home, 'Library', 'Storage', 'Outputs');
const staging = path.join(home, 'tmp', 'Uploads');
const fixtures = path.join(work, 'files');
fs.mkdirSync(storage, { recursive: true });
fs.mkdirSync(fixtures);
fs.chmodSync(home, 0o700);

// taken-00 .. taken-30 are in the vault already; the person picks files of the same names.
const taken = Array.from({ length: 31 }, (_, i) => `taken-${String(i).padStart(2, '0')}.txt`);
for (const name of taken) {
  fs.writeFileSync(path.join(storage, name), `the vault's own ${name}\n`);
  fs.writeFileSync(path.join(fixtures, name), `another ${name}\n`);
}
const fixture = (name) => path.join(fixtures, name);
// Big enough that, sent slowly, it is still arriving when the page hides.
fs.writeFileSync(fixture('slow.bin'), Buffer.alloc(4 << 20, 7));

const app = startProcess(artifacts, 'app', appProgram, ['--port', '0'],
                         { MARROW_VELLUM_HOME: home });
const browser = await launchBrowser();
let failed = false;
try {
  const address = await printedAddress(app, TIMEOUT);
  const context = await newDeviceContext(browser, TIMEOUT);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(address);
  await firstStart(page, PASSWORD);

  // What the page told the app, once the app has answered: that it showed a message ("read"), and
  // the names of an upload the vault did not take ("hold").
  const readAnswers = [];
  const holdAnswers = [];
  page.on('response', (r) => {
    const body = r.request().postData() || '';
    if (!r.url().endsWith('/told') || r.status() !== 200) return;
    if (body.includes('"read"')) readAnswers.push(JSON.parse(body));
    if (body.includes('"hold"')) {
      r.json().then((answer) => holdAnswers.push({ ...JSON.parse(body), told: answer.told }));
    }
  });
  // A hold the page has taken in: its number is among those a reload asks for again.
  const keeps = (name) => until(async () => {
    const hold = holdAnswers.find((h) => h.hold.includes(name));
    if (!hold) return false;
    const kept = await page.evaluate(() => sessionStorage.getItem('marrow-vellum-unread'));
    return JSON.parse(kept || '[]').includes(hold.told);
  }, `the page to keep the number of ${name}`);
  const status = () => page.getByRole('status');
  async function importFiles(files) {
    await button(page, 'Import').click();
    await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
    await page.getByText('Choose files to import').waitFor();
    await chooseFiles(page, files);
  }
  async function unlock() {
    await page.getByText('Enter the password to continue').waitFor();
    await enterPassword(page, PASSWORD);
    await page.getByText('Enter the password to continue').waitFor({ state: 'detached' });
  }
  // Shown for its whole time while open: gone, and the app told.
  async function readInFull(text, reads) {
    await status().getByText(text).waitFor();
    await status().getByText(text).waitFor({ state: 'detached' });
    await until(() => readAnswers.length >= reads, `the page to say it showed "${text}"`);
  }

  log('a refused file whose message was shown whole is read');
  await importFiles(fixture('taken-00.txt'));
  await readInFull(
    '"taken-00.txt" was not imported: a file of that name is already in the vault.', 1);

  log('30 refused files: five named, the rest on the console and at the stop');
  const thirty = taken.slice(1);
  const printed = (name) =>
    app.stdout.some((line) => line.startsWith(`Import skipped "${name}": `));
  await importFiles(thirty.map(fixture));
  const message = status().getByText('30 files were not imported:');
  await message.waitFor();
  const shownText = await status().textContent();
  for (const [i, name] of thirty.entries()) {
    assert.equal(shownText.includes(`"${name}"`), i < 5, `${name} in the message: ${shownText}`);
  }
  assert.ok(shownText.includes('and 25 more, named on the vault app\'s console'), shownText);
  await until(() => thirty.every(printed), 'every refused file on the console');
  await message.waitFor({ state: 'detached' });
  await until(() => readAnswers.length >= 2, 'the page to say it showed the 30 files\' message');

  // An upload held on its way until the page is hidden and the vault locked, then let through
  // (the vault refuses it) or failed as a network fails: either way its file is told after a
  // reload and the unlock.
  const refusedWhole = [
    {
      name: 'held.txt',
      how: 'refused by the lock',
      on: (route) => route.continue(),
      why: 'the vault was locked',
    },
    {
      name: 'lost.txt',
      how: 'failed as a network fails',
      on: (route) => route.abort('connectionreset'),
      why: 'the upload was cut off before the vault app answered',
    },
  ];
  for (const [i, row] of refusedWhole.entries()) {
    log(`an upload ${row.how}: told after a reload and the unlock`);
    fs.writeFileSync(fixture(row.name), `${row.name}\n`);
    let held;
    const heldUpload = new Promise((resolve) => { held = resolve; });
    await page.route('**/upload?*', (route) => held(route));
    await importFiles(fixture(row.name));
    const route = await heldUpload;
    await setHidden(page, true);
    await setHidden(page, false);
    await page.getByText('Enter the password to continue').waitFor();
    await row.on(route);
    await keeps(row.name);
    await page.unroute('**/upload?*');
    await page.reload();
    await page.getByText('Enter the password to continue').waitFor();
    assert.equal(await status().textContent(), '', 'the locked page names no file');
    await unlock();
    await readInFull(`"${row.name}" was not imported: ${row.why}.`, 3 + i);
    assert.ok(printed(row.name), `${row.name} on the console`);
  }

  log('3,000 names of an upload refused whole: held in pieces within a request, every number kept');
  // Names long enough that they take several requests of the most bytes the server takes.
  const many = Array.from({ length: 3000 },
                          (_, i) => `many-${String(i).padStart(4, '0')}-${'n'.repeat(90)}.txt`);
  const manyFolder = path.join(work, 'many');
  fs.mkdirSync(manyFolder);
  for (const name of many) fs.writeFileSync(path.join(manyFolder, name), 'x');
  const requestBytes = Number(await page.evaluate(
    () => document.querySelector('meta[name="vault-request-bytes"]').content));
  assert.ok(requestBytes > 0, 'the page is told the most bytes a request may have');
  const pieces = [];
  page.on('request', (r) => {
    const body = r.postData() || '';
    if (r.url().endsWith('/told') && body.includes('"hold"') && body.includes('many-')) {
      pieces.push(Buffer.byteLength(body));
    }
  });
  // Cut off as the vault locks: the message waits, so the numbers stay kept until the unlock.
  let cutOff;
  const cutOffUpload = new Promise((resolve) => { cutOff = resolve; });
  await page.route('**/upload?*', (route) => cutOff(route));
  await importFiles(many.map((name) => path.join(manyFolder, name)));
  const manyRoute = await cutOffUpload;
  await setHidden(page, true);
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await manyRoute.abort('connectionreset');
  const manyHeld = () => holdAnswers.filter((h) => h.hold.some((n) => n.startsWith('many-')));
  await until(() => manyHeld().reduce((sum, h) => sum + h.hold.length, 0) === many.length,
              'every name to be held, each piece answered');
  await page.unroute('**/upload?*');
  assert.ok(pieces.length > 1, `${pieces.length} pieces`);
  assert.equal(manyHeld().length, pieces.length, 'every piece held');
  assert.ok(pieces.every((bytes) => bytes <= requestBytes), `pieces of ${pieces} bytes`);
  assert.deepEqual(manyHeld().flatMap((h) => h.hold), many, 'every name once, in order');
  const numbers = [...new Set(manyHeld().map((h) => h.told))];
  assert.ok(numbers.every((n) => Number.isSafeInteger(n) && n > 0), `numbers ${numbers}`);
  await until(async () => {
    const kept = JSON.parse(await page.evaluate(
      () => sessionStorage.getItem('marrow-vellum-unread')) || '[]');
    return numbers.every((n) => kept.includes(n));
  }, 'the page to keep every number its pieces were held under');
  // One console line a piece, which counts its names.
  const manyLines = () => app.stdout.filter((line) => line.startsWith('Import skipped ') &&
                                                     line.includes('"many-'));
  await until(() => manyLines().length === pieces.length, 'one console line a piece');
  const counted = manyLines().reduce(
    (sum, line) => sum + Number((/^Import skipped (\d+) files: /.exec(line) || [0, 1])[1]), 0);
  assert.equal(counted, many.length, manyLines().join('\n'));
  await page.reload();
  await unlock();
  // After a reload the message names what the app kept by name of them.
  const manyMessage = status().getByText(/^\d+ files were not imported:\n"many-0000-/);
  await manyMessage.waitFor();
  await manyMessage.waitFor({ state: 'detached' });
  // Read whole, so that the unread list has room again for the rows after this one.
  await page.evaluate(async (told) => {
    const session = sessionStorage.getItem('marrow-vellum-session');
    for (const read of told) {
      await fetch('/told', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Vault-Session': session },
        body: JSON.stringify({ read }),
      });
    }
  }, numbers);

  log('an upload cut off whole by a hide midway is told after a reload and the unlock');
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 64 * 1024,
  });
  await importFiles(fixture('slow.bin'));
  // Hidden once the vault has some of it, and not all.
  const stagedBytes = () => {
    let total = 0;
    const walk = (dir) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p); else total += fs.statSync(p).size;
      }
    };
    try { walk(staging); } catch (e) { return 0; }
    return total;
  };
  await until(() => stagedBytes() > 0, 'the slow upload to be under way');
  await setHidden(page, true);
  await keeps('slow.bin');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
  });
  await setHidden(page, false);
  await page.getByText('Enter the password to continue').waitFor();
  await page.reload();
  await page.getByText('Enter the password to continue').waitFor();
  assert.equal(await status().textContent(), '', 'the locked page names no file');
  await unlock();
  // Cut off as the vault locks; a browser may send it again on a new connection, which the
  // locked vault refuses.
  const cut = new RegExp('^"slow\\.bin" was not imported: (the upload was cut off before the ' +
                         'vault app answered|the vault was locked)\\.$');
  await status().getByText(cut).waitFor();
  assert.ok(!fs.existsSync(path.join(storage, 'slow.bin')), 'slow.bin is not in the vault');
  assert.ok(printed('slow.bin'), 'slow.bin on the console');
  assert.deepEqual(problems, [], 'errors on the page');

  log('the stop names what the person did not read, and nothing read');
  app.child.kill('SIGTERM');
  await app.exit;
  const last = app.stderr.find((line) => line.includes('These files were not imported')) || '';
  const named = (name) => last.includes(`"${name}"`);
  const expected = [...thirty.slice(5), 'slow.bin'];
  const unexpected = ['taken-00.txt', ...thirty.slice(0, 5), 'held.txt', 'lost.txt'];
  assert.deepEqual(expected.filter((n) => !named(n)), [], `named at the stop: ${last}`);
  assert.deepEqual(unexpected.filter(named), [], `not named at the stop: ${last}`);
  console.log('unread messages test passed');
} catch (e) {
  failed = true;
  console.error(e);
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    await p.screenshot({ path: path.join(artifacts, 'failure.png') }).catch(() => {});
  }
} finally {
  await browser.close();
  if (!app.exited) {
    app.child.kill('SIGKILL');
    await app.exit;
  }
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
