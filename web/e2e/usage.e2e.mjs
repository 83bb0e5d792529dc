// The vault's usage events, from a click in a real browser to the measurement services.
//
//   node usage.e2e.mjs <marrow-vellum program> <collector program> <artifacts folder>
//
// Starts the loopback collector (tools/collector) and the vault against it, over a temporary data
// folder, with an app bundle that carries an app ID, so the real measurement library starts and
// uploads. The collector serves a configuration that makes the upload schedule short. Then, in
// Debian's chromium (headless, every control found by role and name and clicked with Playwright's
// actionability checks), a person sets a password, answers the rating question, taps "More apps",
// and turns usage data off and on again. The collector must receive the app's events with their
// exact names and parameters, the first-open and session events the library adds, and nothing
// while usage data is off. Last, the app is killed (SIGKILL) while the collector holds the answer
// to an upload, and started again over the same folder: every event still arrives, and nothing
// that was acknowledged is sent again.
//
// Every wait is on a condition, with a generous limit. tools/browser-test runs this.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  button, enterPassword as typePassword, firstStart, launchBrowser, log, newDeviceContext,
  printedAddress, startProcess, until as untilFor,
} from './common.mjs';

const [appProgram, collectorProgram, artifacts] = process.argv.slice(2);
if (!appProgram || !collectorProgram || !artifacts) {
  console.error('usage: node usage.e2e.mjs <marrow-vellum> <collector> <artifacts folder>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });
const PASSWORD = 'usage data test';
const APP_ID = '1:1024:ios:cafe';
const BUNDLE_ID = 'com.example.marrow-vellum';
const TIMEOUT = 60000;
// Uploads follow the schedule of the library: the first one 15 seconds after the first event (the
// default, before any configuration is fetched), later ones at least 15 seconds apart (the
// shortest interval the configuration may set). A loaded machine adds to both.
const UPLOAD_TIMEOUT = 90000;

// --- The configuration the collector serves, encoded by hand -----------------------------------

// A MeasurementConfig message: app_id (field 2, string) and settings (field 4, repeated Setting
// {name = 1, value = 2}). Every length here is below 128, so each fits one varint byte.
function field(number, bytes) {
  assert.ok(bytes.length < 128);
  return Buffer.concat([Buffer.from([(number << 3) | 2, bytes.length]), bytes]);
}
function measurementConfig(appId, settings) {
  const parts = [field(2, Buffer.from(appId))];
  for (const [name, value] of Object.entries(settings)) {
    const setting = Buffer.concat([field(1, Buffer.from(name)), field(2, Buffer.from(value))]);
    parts.push(field(4, setting));
  }
  return Buffer.concat(parts);
}

// --- Processes ---------------------------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vault-usage-e2e-'));
const home = path.join(work, 'container');
const bundle = path.join(work, 'bundle');
fs.mkdirSync(bundle);
fs.writeFileSync(path.join(bundle, 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>${BUNDLE_ID}</string>
  <key>CFBundleShortVersionString</key><string>1.0</string>
  <key>ZEZUVIZO_APP_ID</key><string>${APP_ID}</string>
</dict></plist>
`);
const configFile = path.join(work, 'config.bin');
// Intervals are given in milliseconds.
fs.writeFileSync(configFile, measurementConfig(APP_ID, {
  'measurement.upload.interval': '15000',
  'measurement.upload.initial_upload_delay_time': '1000',
}));

const start = (name, program, args, env) => startProcess(artifacts, name, program, args, env);

const until = (condition, what, ms = TIMEOUT) => untilFor(condition, what, ms);

const collector = start('collector', collectorProgram, ['--port', '0', '--config', configFile], {});
const services = await until(() => {
  for (const line of collector.stderr) {
    const m = line.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
    if (m) return m[1];
  }
  if (collector.exited) throw new Error('the collector exited');
  return null;
}, 'the collector to listen');

let run = 0;
async function startApp() {
  run += 1;
  // The library logs every step, into app-N.log of the artifacts.
  const args = ['--port', '0', '-ZOZOvuzadudiVerboseLoggingEnabled'];
  const app = start(`app-${run}`, appProgram, args, {
    MARROW_VELLUM_HOME: home,
    MARROW_VELLUM_BUNDLE: bundle,
    MARROW_VELLUM_MEASUREMENT_SERVICES: services,
  });
  app.address = await printedAddress(app, TIMEOUT);
  return app;
}

// --- What the collector received ----------------------------------------------------------------

// Its JSON lines: one per bundle ({upload, bundle, ...fields}) and one per event ({upload, bundle,
// event, name, timestamp_millis, params}).
function received() {
  const uploads = new Map();
  for (const text of collector.stdout) {
    if (!text.startsWith('{')) continue;
    const line = JSON.parse(text);
    if (!uploads.has(line.upload)) uploads.set(line.upload, { number: line.upload, bundles: [] });
    const upload = uploads.get(line.upload);
    if (line.event === undefined) {
      upload.bundles[line.bundle] = { ...line, eventList: [] };
    } else {
      upload.bundles[line.bundle].eventList.push(line);
    }
  }
  return [...uploads.values()];
}

// Uploads whose answer the collector held (the sender was cut off before it was acknowledged).
function heldUploads() {
  return collector.stderr.flatMap((line) => {
    const m = line.match(/^collector: upload (\d+), \d+ bytes, answer held$/);
    return m ? [Number(m[1])] : [];
  });
}

function acknowledgedEvents() {
  const held = new Set(heldUploads());
  return received().filter((u) => !held.has(u.number))
      .flatMap((u) => u.bundles.flatMap((b) => b.eventList));
}

const named = (events, name) => events.filter((e) => e.name === name);

// The parameters an app's own event carries: those the library adds start with "_".
function ownParams(event) {
  return Object.fromEntries(Object.entries(event.params).filter(([k]) => !k.startsWith('_')));
}

// An event as sent, for telling repeats apart: its name, time and parameters.
const identity = (e) => JSON.stringify([e.name, e.timestamp_millis, e.params]);

// --- The run -----------------------------------------------------------------------------------

const enterPassword = (page) => typePassword(page, PASSWORD);

const fixtures = path.join(work, 'files');
fs.mkdirSync(fixtures);
const files = ['notes.txt', 'list.txt'].map((name) => {
  const file = path.join(fixtures, name);
  fs.writeFileSync(file, `${name}\n`);
  return file;
});

let app = await startApp();
const browser = await launchBrowser();
let failed = false;
let page;
try {
  const context = await newDeviceContext(browser, TIMEOUT);
  page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));

  log('the introduction, then set a password');
  await page.goto(app.address);
  await firstStart(page, PASSWORD);
  await page.getByText('No Files').waitFor();

  log('import two files; the rating question follows, and the answer is yes');
  await button(page, 'Import').click();
  await button(page.getByRole('dialog', { name: 'Import from' }), 'Files').click();
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    button(page, 'Choose').click(),
  ]);
  await chooser.setFiles(files);
  await page.getByText('Enjoying Marrow Vellum?').waitFor();
  await button(page, 'Yes').click();
  await page.getByText('Enjoying Marrow Vellum?').waitFor({ state: 'detached' });

  log('"More apps" with usage data on, off, and on again');
  await button(page, 'Settings').click();
  const usage = page.getByRole('switch', { name: 'Send usage data' });
  const moreApps = button(page, 'More apps');
  assert.equal(await usage.isChecked(), true, 'usage data is on by default');
  // The page sends its actions one after the other, and the app says when the switch has stored
  // its value: once it says "true" again, the tap made while it was off has been handled.
  const toggled = (value) => app.stdout.filter((l) => l === `Toggled: ${value}`).length;
  await moreApps.click();
  await usage.click();
  await until(() => toggled(false) === 1, 'the app to store "usage data off"');
  await moreApps.click();
  await usage.click();
  await until(() => toggled(true) === 1, 'the app to store "usage data on"');
  assert.equal(await usage.isChecked(), true);
  await moreApps.click();
  await page.screenshot({ path: path.join(artifacts, 'settings.png') });

  log('the collector receives the events: the library\'s first open and session, the app\'s own');
  // Three taps, the middle one while usage data was off: two events.
  await until(() => named(acknowledgedEvents(), 'developer_tapped').length >= 2,
              'both "developer_tapped" events to be uploaded', UPLOAD_TIMEOUT);
  let events = acknowledgedEvents();
  for (const name of ['_f', '_s', 'positive_review']) {
    assert.equal(named(events, name).length, 1, `one "${name}" event`);
  }
  for (const name of ['_f', '_s']) {
    assert.equal(named(events, name)[0].params._o, 'auto', `"${name}" comes from the library`);
    assert.equal(named(events, name)[0].params._sno, 1, `"${name}" in the first session`);
  }
  // The app's events come from the app ("_o"), with no parameter of their own; the library adds
  // the screen they were sent from ("_sc", "_si").
  const appEvents = events.filter((e) => e.params._o === 'app');
  assert.deepEqual(appEvents.map((e) => e.name),
                   ['positive_review', 'developer_tapped', 'developer_tapped'],
                   'the app\'s events, in order');
  for (const e of appEvents) {
    assert.deepEqual(Object.keys(e.params).sort(), ['_o', '_sc', '_si'], `"${e.name}" parameters`);
  }
  const first = received()[0].bundles[0];
  assert.equal(first.zmp_app_id, APP_ID);
  assert.equal(first.app_id, BUNDLE_ID);

  // A bundle leaves the app's queue only once an upload of it is answered with success. The
  // answer to this one never comes: the same bundle goes again after the restart, as it was (same
  // indexes, same events, same retry count, which grows only with an answer that says failure).
  log('the app is killed while an upload waits for its answer, and started again');
  collector.child.kill('SIGUSR1');
  await until(() => collector.stderr.some((l) => l.includes('next upload will be held')),
              'the collector to hold the next upload');
  await moreApps.click();
  // The collector prints an upload's bundles (stdout) before it says it holds the answer
  // (stderr), but the two pipes may be read here in either order: wait for both.
  const held = await until(() => {
    const number = heldUploads()[0];
    return number !== undefined && received().some((u) => u.number === number) && number;
  }, 'an upload to be held, with its bundles', UPLOAD_TIMEOUT);
  const heldBundles = received().find((u) => u.number === held).bundles;
  const heldEvents = heldBundles.flatMap((b) => b.eventList);
  assert.equal(named(heldEvents, 'developer_tapped').length, 1, 'the held upload has the last tap');
  app.child.kill('SIGKILL');
  assert.equal((await app.exit).signal, 'SIGKILL');
  await page.close();
  app = await startApp();
  page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(app.address);
  await page.getByText('Enter the password to continue').waitFor();
  await enterPassword(page);
  await page.getByText('Enter the password to continue').waitFor({ state: 'detached' });
  await page.getByText('notes.txt').first().waitFor();

  log('the held events arrive again, and nothing acknowledged is sent twice');
  await until(() => {
    const sent = new Set(acknowledgedEvents().map(identity));
    return heldEvents.every((e) => sent.has(identity(e)));
  }, 'the held events in an acknowledged upload', UPLOAD_TIMEOUT);
  events = acknowledgedEvents();
  const counts = new Map();
  for (const e of events) counts.set(identity(e), (counts.get(identity(e)) || 0) + 1);
  const twice = [...counts].filter(([, n]) => n > 1).map(([k]) => k);
  assert.deepEqual(twice, [], 'events acknowledged twice');
  assert.deepEqual(events.filter((e) => e.params._o === 'app').map((e) => e.name),
                   ['positive_review', 'developer_tapped', 'developer_tapped', 'developer_tapped'],
                   'the app\'s events, each once');
  assert.equal(named(events, '_f').length, 1, 'one first open');
  const later = received().filter((u) => u.number > held).flatMap((u) => u.bundles);
  for (const b of heldBundles) {
    const resent = later.filter((r) => r.bundle_index === b.bundle_index);
    assert.equal(resent.length, 1, `bundle ${b.bundle_index} sent again once`);
    // As it was, but for the time of the upload (and its place in the collector's numbering).
    const fields = ({ upload, bundle, upload_timestamp_millis, eventList, ...rest }) =>
      ({ ...rest, eventList: eventList.map(({ upload, bundle, ...event }) => event) });
    assert.deepEqual(fields(resent[0]), fields(b), `bundle ${b.bundle_index} sent again as it was`);
  }
  await page.screenshot({ path: path.join(artifacts, 'after-restart.png') });

  assert.deepEqual(problems, [], 'errors on the page');
  console.log('usage test passed');
} catch (e) {
  failed = true;
  console.error(e);
  if (page) await page.screenshot({ path: path.join(artifacts, 'failure.png') }).catch(() => {});
  console.error('collector stderr:\n' + collector.stderr.join('\n'));
} finally {
  await browser.close();
  for (const p of [app, collector]) {
    if (!p.exited) {
      p.child.kill('SIGTERM');
      await p.exit;
    }
  }
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
