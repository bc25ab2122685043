// Browser checks of the embedded web application against a real server:
//   VESKO_BIN=<vesko> [CHROMIUM=/usr/bin/chromium] [VESKO_SCREENSHOTS=<dir>] node tests/run.mjs [case…]
import fs from 'node:fs';
import { Browser, check, equal, failedLoad, noProblems, refusedLoad, viewports, waitFor } from './harness.mjs';
import { registerPageCases } from './pages.mjs';
import { registerSearchCases } from './search-ux.mjs';
import { VeskoServer } from './server.mjs';

const bin = process.env.VESKO_BIN;
if (!bin || !fs.existsSync(bin)) {
  console.error('VESKO_BIN must name the vesko program');
  process.exit(2);
}
const browser = new Browser({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  screenshotDir: process.env.VESKO_SCREENSHOTS || '',
});

const favicon = `data:image/png;base64,${fs.readFileSync(new URL('../public/logo.png', import.meta.url)).toString('base64')}`;
const espressoPage = {
  url: 'https://coffee.test/espresso',
  title: 'Espresso machines compared',
  html: '<html><head><title>Espresso machines compared</title></head><body><article><h1>Espresso machines</h1>' +
    '<p>The best espresso machines for home baristas, from lever machines to dual boilers.</p>' +
    '<p>Pressure, temperature and grind size matter most.</p>' +
    '<script>window.__injected = 1</script><img src="x" onerror="window.__injected = 2">' +
    '<a href="javascript:window.__injected=3">bad link</a></article></body></html>',
  favicon,
};
const teaPage = {
  url: 'https://tea.test/espresso-tea',
  title: 'Espresso tea fusion',
  text: 'Espresso tea fusion: a strong green tea brewed like espresso.',
};

// Typing faster than the debounce: one input event per character, all sent
// inside the page at once, so that a busy machine cannot stretch the pauses
// between keystrokes past the debounce.
async function typeQuickly(page, text) {
  const input = page.locator('input.search-input');
  await input.focus();
  await input.evaluate((el, chars) => {
    for (const ch of chars) {
      el.value += ch;
      el.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
    }
  }, text);
}

async function setQuery(page, text) {
  await page.locator('input.search-input').fill(text);
}

async function resultURLs(page) {
  return page.locator('article.result').evaluateAll((els) => els.map((e) => e.dataset.url));
}

// Records every search socket of a page and the order of its messages.
function watchSockets(page) {
  const log = { sockets: [], events: [] };
  page.on('websocket', (ws) => {
    const entry = { ws, url: ws.url(), opened: Date.now(), closed: 0 };
    log.sockets.push(entry);
    ws.on('framesent', (f) => log.events.push({ dir: 'sent', socket: entry, payload: f.payload }));
    ws.on('framereceived', (f) => log.events.push({ dir: 'received', socket: entry, payload: f.payload }));
    ws.on('close', () => { entry.closed = Date.now(); });
  });
  log.sent = () => log.events.filter((e) => e.dir === 'sent').map((e) => JSON.parse(e.payload));
  // At most one message without an answer at any time, per socket.
  log.maxInFlight = () => {
    let max = 0;
    const open = new Map();
    for (const e of log.events) {
      const n = (open.get(e.socket) ?? 0) + (e.dir === 'sent' ? 1 : -1);
      open.set(e.socket, Math.max(n, 0));
      max = Math.max(max, n);
    }
    return max;
  };
  return log;
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

let main; // the server in mode none shared by several cases

test('search page: one socket, one message per pause, facets, favicons', async () => {
  const { ctx, problems } = await browser.context();
  const page = await ctx.newPage();
  const sockets = watchSockets(page);
  await page.goto(main.url);
  await page.locator('input.search-input').waitFor();
  await typeQuickly(page, 'espresso');
  await waitFor(async () => (await resultURLs(page)).length === 2, 'two results for espresso');
  await page.waitForTimeout(250);
  equal(sockets.sockets.length, 1, 'search sockets');
  equal(sockets.sent().map((q) => q.text), ['espresso'], 'messages for one typing pause');
  equal(sockets.sent()[0].highlight, 'HTML', 'highlight of the query record');
  check(sockets.sockets[0].url === `ws://127.0.0.1:${main.port}/search`, `socket URL ${sockets.sockets[0].url}`);

  // Slow typing: a message per pause, never two in flight.
  await page.locator('input.search-input').pressSequentially(' machines', { delay: 130 });
  await waitFor(async () => (await resultURLs(page)).length === 1, 'one result for espresso machines');
  check(sockets.sent().length >= 2, 'a message per pause');
  equal(sockets.sent().at(-1).text, 'espresso machines', 'last message');
  check(sockets.maxInFlight() <= 1, `at most one message in flight, saw ${sockets.maxInFlight()}`);
  equal(sockets.sockets.length, 1, 'still one socket');

  const width = await page.locator('article.result[data-url="https://coffee.test/espresso"] img.favicon')
    .evaluate((img) => img.complete && img.naturalWidth);
  check(width > 0, 'the favicon loads');
  const snippetMarks = await page.locator('article.result .snippet mark').count();
  check(snippetMarks > 0, 'highlight markup shown');

  // Facets filter the query.
  await setQuery(page, 'espresso');
  const teaFacet = page.locator('button.facet-value[data-facet="domains"][data-value="tea.test"]');
  await teaFacet.waitFor();
  await browser.shot(page, 'search-desktop');
  await teaFacet.click();
  equal(await page.locator('input.search-input').inputValue(), 'espresso domain:tea.test', 'query after the facet');
  await waitFor(async () => JSON.stringify(await resultURLs(page)) === JSON.stringify([teaPage.url]), 'facet-filtered results');
  noProblems(problems, 'search page');
  await ctx.close();
});

test('search page: history beacon, pin, label, quick rule, delete by query', async () => {
  const { ctx, problems, outside } = await browser.context();
  const page = await ctx.newPage();
  await page.goto(`${main.url}?q=espresso`);
  await waitFor(async () => (await resultURLs(page)).length === 2, 'results for the q parameter');

  // Opening a result sends the beacon.
  const beacon = page.waitForRequest((r) => r.url().endsWith('/api/history') && r.method() === 'POST');
  await page.locator('article.result[data-url="https://coffee.test/espresso"] a.result-title').click();
  const sent = JSON.parse((await beacon).postData());
  equal(sent, { url: espressoPage.url, title: espressoPage.title, query: 'espresso', delete: false }, 'beacon body');
  await waitFor(() => outside.includes(espressoPage.url), 'the result opened');
  await page.goBack();
  const visited = page.locator('article.result.history[data-url="https://coffee.test/espresso"]');
  await visited.waitFor();

  // Pin the opened link.
  await visited.getByRole('button', { name: 'Pin' }).click();
  await page.locator('article.result.history.pinned').waitFor();

  // Label the other result.
  const tea = page.locator(`article.result[data-url="${teaPage.url}"]`);
  await tea.getByRole('button', { name: 'Label' }).click();
  await tea.locator('input.label-input').fill('brew');
  await tea.getByRole('button', { name: 'Save' }).click();
  await waitFor(async () => (await tea.locator('.label-chip').textContent()) === 'brew', 'label shown');
  const stored = await main.api(`/api/document?url=${encodeURIComponent(teaPage.url)}`);
  equal(stored.label, 'brew', 'stored label');

  // Quick rule: a priority rule for the result's domain.
  await tea.getByRole('button', { name: 'Rule' }).click();
  const dialog = page.locator('dialog.rule-dialog');
  await waitFor(async () => ((await dialog.locator('code.rule-pattern').textContent()) ?? '').length > 0, 'rule pattern');
  const pattern = await dialog.locator('code.rule-pattern').textContent();
  await dialog.locator('select[name="group"]').selectOption('priority');
  await browser.shot(page, 'rule-dialog-desktop');
  await dialog.getByRole('button', { name: 'Add rule' }).click();
  await dialog.waitFor({ state: 'detached' });
  const rules = await main.api('/api/rules');
  check(rules.priority.includes(pattern), `priority rules ${JSON.stringify(rules.priority)} hold ${pattern}`);

  // Delete by query: the dry run's count first, then the deletion.
  await setQuery(page, 'fusion');
  await waitFor(async () => (await resultURLs(page)).length === 1, 'one result for fusion');
  await page.getByRole('button', { name: 'Delete matching documents…' }).click();
  await waitFor(async () => (await page.locator('.delete-count').textContent())?.startsWith('1 document matches'), 'dry-run count');
  await page.getByRole('button', { name: 'Delete 1 document' }).click();
  await page.getByText('Deleted 1 document.').waitFor();
  equal((await main.api('/search?format=json&q=fusion')).total, 0, 'documents left after the deletion');
  noProblems(problems, 'search actions');
  await ctx.close();
});

test('search page: reconnects 1 s after the server closes the socket; "!!" goes to the web search', async () => {
  // Provoked here: each refused reconnection of the socket while the server
  // restarts, a facet request answered 503 while it stops or starts, the
  // facets and a result's favicon refused while it is away, and a request of
  // the page that the stopping server cuts off.
  const { ctx, problems, outside } = await browser.context(viewports.desktop, {
    allow: [/^WebSocket connection to .* failed/, failedLoad(503, '/api/facets'), refusedLoad('/api/facets'),
      refusedLoad('/api/favicon')],
    uncaught: [/^Failed to fetch$/],
  });
  const page = await ctx.newPage();
  const sockets = watchSockets(page);
  // The page's own clock times the reconnection: the events reach this
  // process late when the machine is busy.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__socketTimes = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__socketTimes.push({ created: performance.now() });
        this.addEventListener('close', () => window.__socketTimes.push({ closed: performance.now() }));
      }
    };
  });
  await page.goto(main.url);
  await typeQuickly(page, 'espresso');
  await waitFor(async () => (await resultURLs(page)).length >= 1, 'results before the reload');
  // The server goes away and comes back: the socket closes, and the page
  // tries again a second later (and every second until the server is back).
  await main.restart();
  await waitFor(() => sockets.sockets[0].closed > 0, 'the server closed the socket');
  await waitFor(() => sockets.sockets.length >= 2, 'a new socket');
  const times = await page.evaluate(() => window.__socketTimes);
  const closed = times.find((t) => t.closed !== undefined)?.closed ?? 0;
  const delay = Math.round((times.filter((t) => t.created !== undefined)[1]?.created ?? 0) - closed);
  // Not at once, and not only after a long back-off (a busy machine may
  // fire the page's timer late).
  check(closed > 0 && delay >= 990 && delay < 10000, `reconnected after ${delay} ms, not about 1 s: ${JSON.stringify(times)}`);
  await setQuery(page, 'boilers');
  await waitFor(async () => (await resultURLs(page)).length === 1, 'results over the new socket');

  await setQuery(page, '!!espresso machines');
  await page.locator('input.search-input').press('Enter');
  await waitFor(() => outside.includes('https://ws.test/?q=espresso%20machines'), `web search opened (${outside})`);
  noProblems(problems, 'reconnect');
  await ctx.close();
});

test('preview panel: sanitised content, earlier version, extractor, file download', async () => {
  const { ctx, problems } = await browser.context();
  const page = await ctx.newPage();
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); void d.dismiss(); });
  await page.goto(`${main.url}?q=grinder`);
  const result = page.locator('article.result[data-url="https://coffee.test/grinders"]');
  await result.getByRole('button', { name: 'Preview' }).click();
  const content = page.locator('.preview-content');
  await waitFor(async () => (await content.textContent())?.includes('conical'), 'current version shown');
  await page.locator('select.version-select').selectOption({ index: 1 });
  await waitFor(async () => (await content.textContent())?.includes('burr'), 'earlier version shown');
  await page.locator('.version-notice').waitFor();
  await browser.shot(page, 'preview-desktop');

  // Another extractor's view.
  const chosen = page.waitForRequest((r) => r.url().includes('/api/preview') && r.url().includes('extractor=Basic'));
  await page.locator('select.extractor-select').selectOption('Basic');
  await chosen;
  // The chosen version stays.
  await waitFor(async () => (await content.textContent())?.includes('burr grinder notes'), 'preview by the chosen extractor');

  // Sanitised content: nothing of the page's script or handlers survives.
  await setQuery(page, 'boilers');
  await page.locator(`article.result[data-url="${espressoPage.url}"]`).getByRole('button', { name: 'Preview' }).click();
  await waitFor(async () => (await content.textContent())?.includes('dual boilers'), 'espresso preview');
  equal(await content.locator('script, [onerror], a[href^="javascript"]').count(), 0, 'unsafe markup in the preview');
  await page.waitForTimeout(100);
  equal(await page.evaluate(() => window.__injected ?? 0), 0, 'page script ran');

  // The full-page preview of a local file offers the download.
  await setQuery(page, 'brewing');
  const local = page.locator('article.result[data-url^="file://"]');
  await local.waitFor();
  const fileHref = await local.locator('a.result-title').getAttribute('href');
  check(fileHref?.includes('/api/file?id='), `a local file opens through /api/file, not ${fileHref}`);
  await local.getByRole('button', { name: 'Preview' }).click();
  await page.getByRole('link', { name: 'Full page' }).click();
  await page.waitForURL((u) => u.pathname === '/preview');
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download file' }).click();
  const file = await download;
  equal(fs.readFileSync(await file.path(), 'utf8'), fs.readFileSync(main.localFile, 'utf8'), 'downloaded bytes');
  noProblems(problems, 'preview');
  await ctx.close();
});

test('phone width: search and preview', async () => {
  const { ctx, problems } = await browser.context(viewports.phone);
  const page = await ctx.newPage();
  await page.goto(`${main.url}?q=espresso`);
  await waitFor(async () => (await resultURLs(page)).length >= 1, 'results on the phone');
  await browser.shot(page, 'search-phone');
  await page.locator('article.result').first().getByRole('button', { name: 'Preview' }).click();
  await page.locator('.preview-content').waitFor();
  await browser.shot(page, 'preview-phone');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `page wider than the phone by ${overflow}px`);
  // The stored colour scheme applies before the application draws.
  await page.evaluate(() => localStorage.setItem('theme', 'dark'));
  await page.reload();
  equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark', 'stored colour scheme');
  await waitFor(async () => (await resultURLs(page)).length >= 1, 'results after the reload');
  await browser.shot(page, 'search-phone-dark');
  noProblems(problems, 'phone');
  await ctx.close();
});

test('every page renders without errors', async () => {
  const { ctx, problems } = await browser.context();
  const page = await ctx.newPage();
  const routes = ['/history', '/rules?x=1', '/settings', '/profile', '/about', '/add', '/api-docs', '/extractors',
    '/help', `/preview?url=${encodeURIComponent(espressoPage.url)}`, '/auth', '/no-such-page'];
  for (const route of routes) {
    await page.goto(`${main.origin}${route}`);
    await page.locator('h1, h2').first().waitFor({ timeout: 30000 }).catch(() => {
      throw new Error(`${route} shows no heading`);
    });
  }
  await page.goto(`${main.origin}/?q=${encodeURIComponent('title:(')}`);
  await page.locator('.results .error, .results p').first().waitFor();
  noProblems(problems, 'pages');
  await ctx.close();
});

test('user mode: sign-in with a password, return_to, OAuth buttons', async () => {
  const server = await new VeskoServer(bin, {
    name: 'user',
    config: {
      // The query of the return address finds nothing for an anonymous caller.
      app: { user_handling: true, redirect_on_no_results: false },
      server: { oauth: { github: { client_id: 'id', client_secret: 'secret' } } },
    },
  }).start();
  try {
    const admin = server.addAdminToken();
    await server.api('/api/users', { json: { username: 'alice', password: 'correct horse 42' }, token: admin });
    // Provoked here: the 401 of the wrong password, and the refusal (401 or
    // 403) of a request of the page still in flight when the session ends.
    const { ctx, problems } = await browser.context(viewports.desktop, {
      allow: [failedLoad(401, '/api/login'),
        /^Failed to load resource: the server responded with a status of 40[13] \(.*\) http:\/\/127\.0\.0\.1:\d+\/api\//],
    });
    const page = await ctx.newPage();
    await page.goto(`${server.url}?q=espresso`);
    await page.waitForURL((u) => u.pathname === '/auth');
    const params = new URL(page.url()).searchParams;
    equal([params.get('reason'), params.get('return_to')], ['auth_required', '/?q=espresso'], 'sign-in parameters');
    const oauth = page.locator('a[data-provider="github"]');
    await oauth.waitFor();
    const oauthURL = new URL(await oauth.getAttribute('href'), server.origin);
    equal([oauthURL.pathname, oauthURL.searchParams.get('provider'), oauthURL.searchParams.get('return_to')],
      ['/api/oauth', 'github', '/?q=espresso'], 'OAuth button');
    await browser.shot(page, 'auth-desktop');

    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill('wrong');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Wrong user name or password.').waitFor();
    await page.getByLabel('Password').fill('correct horse 42');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${server.url}?q=espresso`);
    equal(await page.locator('input.search-input').inputValue(), 'espresso', 'query after signing in');
    await page.locator('.account').getByText('alice').waitFor();

    // Signing out, then a return_to of another host returns to search.
    await page.getByRole('button', { name: 'Sign out' }).click();
    // A request still in flight when the session ends is refused and sends
    // the page to the sign-in page too; either navigation may cut the other
    // short, so wait for where the page ends rather than for one navigation.
    await waitFor(() => new URL(page.url()).pathname === '/auth', 'the sign-in page after signing out');
    await page.getByLabel('User name').waitFor();
    await page.goto(`${server.url}auth?return_to=${encodeURIComponent('//evil.test/x')}`);
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill('correct horse 42');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(server.url);
    noProblems(problems, 'user mode');
    await ctx.close();

    const phone = await browser.context(viewports.phone);
    const p2 = await phone.ctx.newPage();
    await p2.goto(`${server.url}auth?reason=auth_required`);
    await p2.getByLabel('User name').waitFor();
    await browser.shot(p2, 'auth-phone');
    noProblems(phone.problems, 'user mode, phone');
    await phone.ctx.close();
  } finally {
    await server.stop();
  }
});

// The server in token mode, shared by the token cases.
let tokenServer = null;
const firstAccessToken = 'web-test-access-token-7';
async function tokenModeServer() {
  if (!tokenServer) {
    // The token comes from the web-managed settings, so that the settings
    // page may change it.
    tokenServer = await new VeskoServer(bin, { name: 'token', webConfig: { app: { access_token: firstAccessToken } } }).start();
    await tokenServer.addPage(espressoPage, { token: firstAccessToken });
  }
  return tokenServer;
}

test('token mode: invalid_token, token sign-in, a later 403', async () => {
  const token = firstAccessToken;
  const server = await tokenModeServer();
  // Provoked here: the 401 of the wrong token, and the 403 of the page's
  // requests (the facets, a result's favicon) once the server has forgotten
  // the session.
  const { ctx, problems } = await browser.context(viewports.desktop, {
    allow: [failedLoad(401, '/api/token-login'), failedLoad(403, '/api/facets'), failedLoad(403, '/api/favicon')],
  });
  const page = await ctx.newPage();
  await page.goto(server.url);
  await page.waitForURL((u) => u.pathname === '/auth');
  equal(new URL(page.url()).searchParams.get('reason'), 'invalid_token', 'reason in token mode');
  await page.getByLabel('Access token').fill('not-the-token');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('The token is not valid.').waitFor();
  await page.getByLabel('Access token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(server.url);
  await typeQuickly(page, 'espresso');
  await waitFor(async () => (await resultURLs(page)).length === 1, 'search after the token sign-in');

  // The server forgets the session: the next API call is refused with 403,
  // which leads to the sign-in page.
  server.sql('DELETE FROM web_sessions;');
  // The next query meets the forgotten session, unless a request of the page
  // still under way (the facets of the first search, on a busy machine)
  // meets it first and the page is on its way to the sign-in page already.
  const signInPage = page.waitForURL((u) => u.pathname === '/auth');
  if (new URL(page.url()).pathname !== '/auth') {
    await Promise.race([setQuery(page, 'machines').catch(() => {}), signInPage]);
  }
  await signInPage;
  equal(new URL(page.url()).searchParams.get('reason'), 'invalid_token', 'reason after a 403');
  noProblems(problems, 'token mode');
  await ctx.close();
});

test('token mode: a new access token on trial, confirmed at its destination', async () => {
  const server = await tokenModeServer();
  const fresh = 'web-test-access-token-8';
  // Provoked here: the 401 of the old token while the new one is on trial.
  const { ctx, problems } = await browser.context(viewports.desktop, { allow: [failedLoad(401, '/api/token-login')] });
  const page = await ctx.newPage();
  const signIn = async (token) => {
    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
  };
  await page.goto(`${server.url}auth`);
  await signIn(firstAccessToken);
  await page.waitForURL(server.url);

  await page.goto(`${server.url}settings`);
  const key = page.locator('.setting[data-path="app.access_token"]');
  await key.locator('select.secret-action').selectOption('replace');
  await key.locator('input.secret-value').fill(fresh);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const access = page.locator('.review[data-mode="access"]');
  await access.locator('input[name="acknowledge"]').check();
  await access.getByRole('button', { name: 'Apply on trial' }).click();
  const trial = page.locator('.trial');
  await trial.waitFor();
  check(((await trial.textContent()) ?? '').includes('fresh sign-in (credentials)'), 'the trial asks for a fresh sign-in');

  // The session of the old token no longer counts: the destination leads
  // through the sign-in with the new token and back to the settings, which
  // still show the trial.
  await trial.locator('a.trial-destination').click();
  await page.waitForURL((u) => u.pathname === '/auth');
  equal(new URL(page.url()).searchParams.get('return_to'), '/settings', 'return_to of the destination');
  await signIn(firstAccessToken);
  await page.getByText('The token is not valid.').waitFor();
  await signIn(fresh);
  await page.waitForURL(`${server.url}settings`);
  await trial.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('The access change is confirmed.').waitFor();
  equal(await trial.count(), 0, 'trial panels after confirming');

  // Committed: the new token reads the settings without a pending trial,
  // the old one is refused, and the web-managed file holds the new one.
  const read = await server.api('/api/settings', { token: fresh });
  equal(read.pending_access ?? null, null, 'pending access after confirming');
  const state = read.values.find((v) => v.path === 'app.access_token');
  check(state.secret_present && state.source.web_selected, `the access token comes from the web settings: ${JSON.stringify(state)}`);
  let refused = '';
  await server.api('/api/settings', { token: firstAccessToken }).catch((e) => { refused = e.message; });
  check(/: 403 /.test(refused), `the old token after confirming: ${refused || 'accepted'}`);
  check(fs.readFileSync(`${server.dataDir}/config.web.yml`, 'utf8').includes(fresh), 'the new token in config.web.yml');
  noProblems(problems, 'token trial');
  await ctx.close();
});

test('base path /search/: modules, shell and socket below it', async () => {
  const server = await new VeskoServer(bin, { name: 'base', basePath: '/search/' }).start();
  try {
    await server.addPage(espressoPage);
    await server.waitForSearch('espresso');
    const shell = await (await fetch(`${server.origin}/search`)).text();
    check(shell.includes('/search/_app/immutable/'), 'GET /search serves the shell with prefixed module URLs');
    const { ctx, problems } = await browser.context();
    const page = await ctx.newPage();
    const modules = [];
    page.on('request', (r) => { if (r.url().includes('/_app/immutable/')) modules.push(r.url()); });
    const sockets = watchSockets(page);
    await page.goto(`${server.origin}/search/`);
    await typeQuickly(page, 'espresso');
    await waitFor(async () => (await resultURLs(page)).length === 1, 'search below the base path');
    check(modules.length > 0 && modules.every((u) => u.startsWith(`${server.origin}/search/_app/immutable/`)), `module URLs ${modules}`);
    equal(sockets.sockets.map((s) => s.url), [`ws://127.0.0.1:${server.port}/search/search`], 'socket URL');
    await page.goto(`${server.origin}/search/auth?return_to=${encodeURIComponent('/search/history')}`);
    await page.locator('h1').waitFor();
    await page.getByRole('link', { name: 'Continue' }).click();
    await page.waitForURL(`${server.origin}/search/history`);
    noProblems(problems, 'base path');
    await ctx.close();
  } finally {
    await server.stop();
  }
});

const pageCases = registerPageCases({ test, browser, bin, favicon });
const searchCases = registerSearchCases({ test, browser, bin });

async function startMain() {
  main = new VeskoServer(bin, {
    name: 'main',
    config: (s) => ({ indexer: { directories: [{ path: s.filesDir }] } }),
  });
  await main.start();
  await main.api('/api/rules', { form: { versioning: 'coffee\\.test/grinders' } });
  await main.addPage(espressoPage);
  await main.addPage(teaPage);
  // Two captures of one page under a versioning rule: one earlier version.
  const grinders = (words) => ({
    url: 'https://coffee.test/grinders',
    title: 'Grinders',
    html: `<html><head><title>Grinders</title></head><body><article><h1>Grinders</h1><p>${words} grinder notes for ` +
      'coffee at home, in a paragraph long enough for the article extractor to take it as the content.</p>' +
      '</article></body></html>',
  });
  await main.addPage(grinders('Old burr'));
  await main.addPage(grinders('New conical'));
  main.localFile = `${main.filesDir}/brewing.txt`;
  fs.writeFileSync(main.localFile, 'Brewing notes: ratio 1:2, 25 seconds.\n');
  await main.waitForSearch('espresso', 2);
  await main.waitForSearch('brewing', 1);
}

const only = process.argv.slice(2);
let passed = 0;
let failed = 0;
const started = Date.now();
await browser.launch();
try {
  await startMain();
  for (const c of cases) {
    if (only.length && !only.some((o) => c.name.includes(o))) continue;
    const t0 = Date.now();
    try {
      await c.fn();
      passed++;
      console.log(`ok - ${c.name} (${Date.now() - t0} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL - ${c.name}\n  ${String(err.stack ?? err).split('\n').slice(0, 6).join('\n  ')}`);
    }
  }
} catch (err) {
  failed++;
  console.log(`FAIL - setting up: ${err.stack ?? err}`);
} finally {
  if (failed && main?.log) console.log(`--- main server log (tail) ---\n${main.log.slice(-3000)}`);
  if (failed && pageCases.log()) console.log(`--- pages server log (tail) ---\n${pageCases.log().slice(-3000)}`);
  if (failed && searchCases.log()) console.log(`--- docs server log (tail) ---\n${searchCases.log().slice(-3000)}`);
  await pageCases.stop().catch(() => {});
  await searchCases.stop().catch(() => {});
  await tokenServer?.stop().catch(() => {});
  await main?.stop().catch(() => {});
  await browser.close();
}
console.log(`browser tests took ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
