// Typing in the web application, measured in the browser: the time from a
// keystroke (its input event) to the frame that draws the results of the
// text typed so far, for the first letter typed into an empty search box
// and for the letters after it.
//
//   VESKO_BIN=<vesko of a release build> [CHROMIUM=/usr/bin/chromium] \
//     node bench/web_typing_bench.mjs [rounds]
//
// One `vesko listen` on a loopback port holds 200 generated documentation
// pages; headless Chromium (through web/node_modules/playwright-core, so run
// `npm ci` in web/ first) types eight queries letter by letter at a
// typist's pace of one key every 250 ms, each from an empty box, `rounds`
// times (default 5). A letter whose results were overtaken by the next
// letter's is not counted. Reported: count, median, 95th percentile and
// maximum in milliseconds, for first letters and for later letters. The
// later letters include the page's typing pause (its debounce), the first
// letter too.
import fs from 'node:fs';
import { Browser, viewports } from '../web/tests/harness.mjs';
import { VeskoServer } from '../web/tests/server.mjs';

const bin = process.env.VESKO_BIN;
if (!bin || !fs.existsSync(bin)) {
  console.error('VESKO_BIN must name the vesko program');
  process.exit(2);
}
const rounds = Number(process.argv[2] ?? 5);
const paceMs = 250;
const queries = ['configure widget', 'install service', 'error logs', 'network settings', 'backup schedule',
  'upgrade guide', 'cache options', 'api tokens'];

// 200 pages of documentation from a small vocabulary, so that a first
// letter matches most of them, as in a real manual.
const vocabulary = ['configure', 'widget', 'service', 'install', 'error', 'logs', 'network', 'settings', 'backup',
  'schedule', 'upgrade', 'guide', 'cache', 'options', 'api', 'tokens', 'server', 'client', 'release', 'notes',
  'storage', 'index', 'query', 'search', 'limits', 'memory', 'threads', 'queue', 'retry', 'timeout', 'proxy',
  'certificate', 'account', 'users', 'roles', 'plugin', 'module', 'command', 'line', 'reference'];
function docsPages() {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const words = (n) => Array.from({ length: n }, () => vocabulary[Math.floor(random() * vocabulary.length)]).join(' ');
  return Array.from({ length: 200 }, (_, i) => ({
    op: 'add',
    url: `https://docs.example.org/manual/${String(i).padStart(3, '0')}`,
    title: `${words(3)} (${i})`,
    text: `${words(60)}. ${words(60)}. ${words(60)}.`,
  }));
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return { count: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted.at(-1) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = await new VeskoServer(bin, { name: 'typing-bench' }).start();
const browser = new Browser({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' });
try {
  const ops = docsPages();
  for (let i = 0; i < ops.length; i += 100) await server.api('/api/batch', { json: { ops: ops.slice(i, i + 100) } });
  await server.waitForSearch('widget', 20);
  await browser.launch();
  const { ctx } = await browser.context(viewports.desktop);
  const page = await ctx.newPage();
  // Keystroke times by the text they made, and the first frame after the
  // results of a text were drawn. The page draws only the results of the
  // text in the box, so a new first entry of the list under a result count
  // is the drawing of that text's results.
  await page.addInitScript(() => {
    window.__typed = new Map();
    window.__drawn = [];
    document.addEventListener('input', (ev) => {
      if (!ev.target?.classList?.contains('search-input')) return;
      window.__typed.set(ev.target.value, { at: performance.now(), first: document.querySelector('.results')?.firstElementChild });
    }, true);
    new MutationObserver(() => {
      const input = document.querySelector('input.search-input');
      const results = document.querySelector('.results');
      const typed = input && window.__typed.get(input.value);
      if (!typed || !results?.firstElementChild || results.firstElementChild === typed.first) return;
      if (!/^\d+ results? in /.test(document.querySelector('.search-status')?.textContent ?? '')) return;
      const text = input.value;
      window.__typed.delete(text);
      requestAnimationFrame(() => window.__drawn.push({ text, ms: performance.now() - typed.at }));
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  await page.goto(server.url);
  const input = page.locator('input.search-input');
  await page.locator('.search-status').filter({ hasText: 'documents indexed' }).waitFor({ timeout: 60000 });
  const first = [];
  const later = [];
  for (let round = 0; round < rounds; round++) {
    for (const q of queries) {
      await input.fill('');
      await page.locator('.search-status').filter({ hasText: 'documents indexed' }).waitFor({ timeout: 60000 });
      await page.evaluate(() => { window.__drawn = []; window.__typed.clear(); });
      await input.focus();
      for (const ch of q) {
        const t0 = Date.now();
        await page.keyboard.type(ch);
        await sleep(Math.max(0, paceMs - (Date.now() - t0)));
      }
      // The results of the whole query, then the frames noted.
      await page.waitForFunction((text) => window.__drawn.some((d) => d.text === text), q, { timeout: 60000 });
      const drawn = await page.evaluate(() => window.__drawn);
      for (const d of drawn) (d.text.length === 1 ? first : later).push(d.ms);
    }
  }
  const fmt = (name, s) => `${name.padEnd(14)} n=${String(s.count).padStart(4)}  p50 ${s.p50.toFixed(1).padStart(7)} ms` +
    `  p95 ${s.p95.toFixed(1).padStart(7)} ms  max ${s.max.toFixed(1).padStart(7)} ms`;
  console.log(`keystroke to results drawn, 200 pages, one key every ${paceMs} ms, ${rounds} rounds of ${queries.length} queries`);
  console.log(fmt('first letter', summary(first)));
  console.log(fmt('later letters', summary(later)));
  await ctx.close();
} finally {
  await browser.close();
  await server.stop();
}
