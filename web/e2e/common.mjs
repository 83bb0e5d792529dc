// What the browser tests share: a vault started as a child process, the browser and its page, finding controls as a person does,
// choosing files, the password, hiding the page, the way through the introduction to a vault with
// a password, and waiting on a condition.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// The app lays its screens out for its device's screen: 390 by 844 points.
export const DEVICE = { width: 390, height: 844 };

// Debian's chromium, headless, with a fresh profile of its own (playwright makes a new
// --user-data-dir each run) and nothing that reaches outside this machine by itself.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A context of the device's size whose every wait ends after `timeout` ms.
export async function newDeviceContext(browser, timeout, options = {}) {
  const context = await browser.newContext({ viewport: DEVICE, ...options });
  context.setDefaultTimeout(timeout);
  return context;
}

export const button = (scope, name) => scope.getByRole('button', { name, exact: true });

export function log(text) {
  console.log(`- ${text}`);
}

// Chooses files the way a person does: the "Choose" button opens the browser's file chooser.
export async function chooseFiles(page, files) {
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    button(page, 'Choose').click(),
  ]);
  await chooser.setFiles(files);
}

export async function enterPassword(page, password) {
  const field = page.getByRole('textbox', { name: 'Password' });
  await field.fill(password);
  await field.press('Enter');
}

// Headless chromium never hides a tab, so the page is told it was hidden the way a browser tells
// it: visibilityState becomes "hidden" and visibilitychange fires. The page's own handler, the
// request it sends and the app's lock rule are the real ones.
export async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (h ? 'hidden' : 'visible'),
    });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// The three introduction pages, each left by its button. `onPage(title)` runs as each page is
// shown (a screenshot, a look at its layout).
export const INTRODUCTION = [
  { title: 'Welcome to Marrow Vellum', button: 'Continue' },
  { title: 'Your Privacy, Our Priority', button: 'Start' },
  { title: 'Accessible Yet Secure', button: 'Start' },
];
export async function throughIntroduction(page, onPage = async () => {}) {
  for (const [i, { title, button: label }] of INTRODUCTION.entries()) {
    const shown = page.getByText(title, { exact: true });
    await shown.waitFor();
    await onPage(i, shown);
    await button(page, label).click();
  }
  await page.getByText(INTRODUCTION[2].title).waitFor({ state: 'detached' });
}

// A first start: the introduction, then the password set twice and "Continue" on the success
// screen. `onStep(name)` runs at the introduction's pages ("introduction-N") and on the
// password screens ("set-password", "confirm-password", "password-set").
export async function firstStart(page, password, onStep = async () => {}) {
  await throughIntroduction(page, (i) => onStep(`introduction-${i + 1}`));
  await page.getByText('Set a password to lock the app').waitFor();
  await onStep('set-password');
  await enterPassword(page, password);
  await page.getByText('Confirm the password').waitFor();
  await onStep('confirm-password');
  await enterPassword(page, password);
  await page.getByText('The password was setup successfully').waitFor();
  await onStep('password-set');
  await button(page, 'Continue').click();
  await page.getByText('The password was setup successfully').waitFor({ state: 'detached' });
}

// `condition()` until it yields something true (which is returned), or throws after `ms`.
export async function until(condition, what, ms) {
  const start = Date.now();
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() - start > ms) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Numbered screenshots into `folder`: 01-name.png, 02-...
export function screenshots(folder) {
  let step = 0;
  return async (page, name) => {
    step += 1;
    const file = path.join(folder, `${String(step).padStart(2, '0')}-${name}.png`);
    await page.screenshot({ path: file });
    console.log(`  screenshot ${path.basename(file)}`);
    return file;
  };
}

// A child process whose output is kept line by line (and written to `logs`/<name>.log).
export function startProcess(logs, name, program, args, env) {
  const child = spawn(program, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { child, stdout: [], stderr: [], exited: null };
  const file = fs.createWriteStream(path.join(logs, `${name}.log`), { flags: 'a' });
  for (const stream of ['stdout', 'stderr']) {
    let rest = '';
    child[stream].on('data', (chunk) => {
      file.write(chunk);
      const lines = (rest + chunk.toString()).split('\n');
      rest = lines.pop();
      out[stream].push(...lines);
    });
  }
  out.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    out.exited = { code, signal };
    resolve(out.exited);
  }));
  return out;
}

// The address a vault started with startProcess prints, once it has.
export async function printedAddress(app, ms) {
  return until(() => {
    for (const line of app.stdout) {
      const m = line.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+/);
      if (m) return m[0];
    }
    if (app.exited) throw new Error(`the app exited: ${app.stderr.join('\n')}`);
    return null;
  }, 'the app to print its address', ms);
}
