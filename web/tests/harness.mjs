// A small test runner for the browser checks: one Chromium for the whole
// run, a fresh browser context per case, console watching, screenshots.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export class Failure extends Error {}

export function check(cond, message) {
  if (!cond) throw new Failure(message);
}

export function equal(actual, expected, message) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Failure(`${message}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}

// Polls `fn` until it returns a truthy value. The default deadline leaves
// room for a small, busy machine; a passing case never waits that long.
export async function waitFor(fn, message, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Failure(`${message} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// The console error of a load of `path` (any query after it) on the test
// server, after the browser's own words for how it failed.
function loadError(how, path) {
  const escaped = path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`^Failed to load resource: ${how} http://127\\.0\\.0\\.1:\\d+${escaped}(\\?.*)?$`);
}

// A load a case makes fail on purpose, named by the answer's status and the
// resource's path, e.g. failedLoad(401, '/api/login') for a wrong password.
export function failedLoad(status, path) {
  return loadError(`the server responded with a status of ${status} \\(.*\\)`, path);
}

// A request to `path` that found no server listening, e.g. while a case has
// stopped it.
export function refusedLoad(path) {
  return loadError('net::ERR_CONNECTION_REFUSED', path);
}

export const viewports = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844 },
};

export class Browser {
  constructor({ executablePath, screenshotDir }) {
    this.executablePath = executablePath;
    this.screenshotDir = screenshotDir;
  }

  async launch() {
    this.browser = await chromium.launch({
      executablePath: this.executablePath,
      headless: true,
      args: ['--disable-background-networking', '--disable-component-update', '--disable-default-apps',
        '--disable-sync', '--no-first-run', '--metrics-recording-only', '--disable-features=Translate,MediaRouter'],
    });
  }

  async close() {
    await this.browser?.close();
  }

  // A context whose pages report console errors, uncaught errors and CSP
  // violations into `problems`. Requests that leave the test server (result
  // links, the web search) are answered here: no test reaches another host.
  // `allow`: console errors a case expects, each named (a refused
  // connection while its server is down; a failed load, see failedLoad).
  // `uncaught`: uncaught errors a case provokes on purpose, each named by
  // its whole message (a request of the page cut off by a server that the
  // case stops under it).
  // `options`: more context options (timezoneId, storageState).
  async context(viewport = viewports.desktop, { allow = [], uncaught = [], options = {} } = {}) {
    const ctx = await this.browser.newContext({ viewport, acceptDownloads: true, serviceWorkers: 'block', ...options });
    const problems = [];
    const outside = [];
    await ctx.route((url) => !['127.0.0.1', 'localhost'].includes(url.hostname), (route) => {
      outside.push(route.request().url());
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>outside</title>outside' });
    });
    await ctx.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    ctx.on('page', (page) => watch(page, problems, allow, uncaught));
    return { ctx, problems, outside };
  }

  async shot(page, name) {
    if (!this.screenshotDir) return;
    fs.mkdirSync(this.screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(this.screenshotDir, `${name}.png`), fullPage: false });
  }
}

function watch(page, problems, allow, uncaught) {
  page.on('pageerror', (err) => {
    if (uncaught.some((re) => re.test(err.message))) return;
    problems.push(`uncaught: ${err.message}`);
  });
  page.on('console', (msg) => {
    let text = msg.text();
    // The browser logs a network answer the case asks for (the 401 of a
    // wrong password, the 404 of a missing document) as an error that names
    // only the status; the resource it was for is added, so that a case can
    // name each one it provokes and any other still counts.
    if (/^Failed to load resource/.test(text)) text += ` ${msg.location()?.url ?? ''}`;
    if (allow.some((re) => re.test(text))) return;
    if (msg.type() === 'error') problems.push(`console: ${text}`);
    if (/Content Security Policy|Refused to (execute|load|apply)/i.test(text)) problems.push(`csp: ${text}`);
  });
}

// Fails with the collected problems, if any.
export function noProblems(problems, where) {
  check(problems.length === 0, `${where}: ${problems.join('\n')}`);
}
