// Browser checks of the history, rules, profile, add, extractors, API
// reference, about and help pages, against one server in user mode below the
// base path /search/, with a 250-entry history fixture.
import fs from 'node:fs';
import { check, equal, failedLoad, noProblems, viewports, waitFor } from './harness.mjs';
import { VeskoServer } from './server.mjs';

const pagesPassword = 'correct horse 42';
const pagesFixtureSize = 250;
const pagesZone = 'Asia/Tokyo';
const pad3 = (i) => String(i).padStart(3, '0');

// The database's stored form of a time, "2026-12-16 15:23:03.126007+00:00",
// here with 250001 µs past the second.
function pagesSQLTime(seconds) {
  return new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, '.250001+00:00');
}

export function registerPageCases({ test, browser, bin, favicon }) {
  let server = null;
  let token = '';
  let signedIn = null; // the browser's storage state after signing in

  async function pagesServer() {
    if (server) return server;
    server = await new VeskoServer(bin, {
      name: 'pages',
      basePath: '/search/',
      config: {
        app: { user_handling: true },
        sensitive_content_patterns: { private_key: 'BEGIN PRIVATE KEY' },
        server: { oauth: { github: { client_id: 'web-test-client', client_secret: 'github-secret-never-shown' } } },
      },
    }).start();
    token = server.addAdminToken();
    await server.api('/api/users/1', { method: 'PATCH', json: { revision: 1, password: pagesPassword }, token });

    // 250 indexed pages (the last ten about zebras, the first five with a
    // favicon) and 250 opened results.
    const docs = [];
    for (let i = 0; i < pagesFixtureSize; i++) {
      const zebra = i >= 240 ? ' zebra' : '';
      docs.push({ op: 'add', url: `https://hist.test/p/${pad3(i)}`, title: `Fixture page ${pad3(i)}${zebra}`,
        text: `Fixture text number ${i}${zebra}.`, favicon: i < 5 ? favicon : undefined });
    }
    for (let i = 0; i < docs.length; i += 100) await server.api('/api/batch', { json: { ops: docs.slice(i, i + 100) }, token });
    for (let i = 0; i < pagesFixtureSize; i += 25) {
      await Promise.all(Array.from({ length: 25 }, (_, k) => i + k).map((n) => server.api('/api/history', {
        json: { url: `https://hist.test/o/${pad3(n)}`, title: `Opened ${pad3(n)}${n >= 240 ? ' zebra' : ''}`, query: 'fixture', delete: false },
        token,
      })));
    }
    // Sixty opened links at one time 40 days ago (ties on the cursor's
    // time), twenty two days ago.
    const now = Math.floor(Date.now() / 1000);
    const old = Math.floor(now / 86400) * 86400 - 40 * 86400 + 3 * 3600; // 03:00 UTC, noon in Tokyo
    server.sql(`UPDATE history_links SET updated_at = '${pagesSQLTime(old)}' WHERE id <= 60;` +
      `UPDATE history_links SET updated_at = '${pagesSQLTime(now - 2 * 86400)}' WHERE id > 60 AND id <= 80;`);
    server.oldDay = old;
    await server.waitForSearch('zebra', 10, { token });
    return server;
  }

  // A context signed in as the administrator (the sign-in page once, its
  // cookies after that). `allow`: the console errors the case provokes.
  async function pagesContext(viewport = viewports.desktop, allow = []) {
    const s = await pagesServer();
    const opened = await browser.context(viewport,
      { allow, options: { timezoneId: pagesZone, storageState: signedIn ?? undefined } });
    if (!signedIn) {
      const page = await opened.ctx.newPage();
      await page.goto(`${s.url}auth`);
      await page.getByLabel('User name').fill('admin');
      await page.getByLabel('Password').fill(pagesPassword);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.waitForURL(s.url);
      signedIn = await opened.ctx.storageState();
      await page.close();
    }
    return opened;
  }

  async function listURLs(page) {
    return page.locator('.history-list > li.history-item').evaluateAll((els) => els.map((e) => e.dataset.url));
  }

  // Pages through a list with "More" and returns every address shown.
  async function pageThrough(page, want) {
    const seen = [];
    for (let pageNo = 1; ; pageNo++) {
      const shown = Math.min(pageNo * 100, want);
      await waitFor(async () => (await listURLs(page)).length === shown, `${shown} entries after page ${pageNo}`);
      const more = page.locator('.history-more button');
      if (shown === want) {
        equal(await more.count(), 0, 'a More button after the last page');
        break;
      }
      await more.click();
    }
    seen.push(...(await listURLs(page)));
    return seen;
  }

  test('history: visited and indexed pages of 100, filter, calendar, forget, delete, RSS, preview', async () => {
    const { ctx, problems } = await pagesContext();
    const s = server;
    const page = await ctx.newPage();
    const timelineRequests = [];
    page.on('request', (r) => { if (r.url().includes('/api/history/timeline')) timelineRequests.push(new URL(r.url())); });
    await page.goto(`${s.url}history`);

    // Visited: 250 entries without repeats or gaps, across tied times.
    const visited = await pageThrough(page, pagesFixtureSize);
    equal(new Set(visited).size, pagesFixtureSize, 'distinct visited entries');
    equal([...visited].sort(), Array.from({ length: pagesFixtureSize }, (_, i) => `https://hist.test/o/${pad3(i)}`), 'visited entries');
    await browser.shot(page, 'history-desktop');

    // The calendar: seven days, older, months, in the browser's zone.
    await waitFor(async () => (await page.locator('.calendar .buckets.days li').count()) === 7, 'seven day buckets');
    check(timelineRequests.every((u) => u.searchParams.get('timezone') === pagesZone), 'timeline requests carry the zone');
    await page.locator('.calendar .buckets.older button').waitFor();
    const twoDaysAgo = page.locator('.calendar .buckets.days li').nth(2).locator('button');
    equal(await twoDaysAgo.locator('.count').textContent(), '20', 'entries of two days ago');
    await twoDaysAgo.click();
    await waitFor(async () => (await listURLs(page)).length === 20, 'the entries of two days ago');
    // A month drills down to its days; the old day holds sixty entries.
    const month = page.locator('.calendar .buckets.months button:not([disabled])').first();
    await month.click();
    const oldKey = `day:${new Date((server.oldDay + 9 * 3600) * 1000).toISOString().slice(0, 10)}`;
    const oldDay = page.locator(`.calendar button[data-key="${oldKey}"]`);
    await waitFor(async () => (await oldDay.locator('.count').textContent()) === '60', `sixty entries on ${oldKey}`);
    await oldDay.click();
    await waitFor(async () => (await listURLs(page)).length === 60, 'the sixty entries of the old day');
    for (const u of timelineRequests) {
      const from = Number(u.searchParams.get('date_from') ?? 0);
      const to = Number(u.searchParams.get('date_to') ?? 0);
      check(!from || to - from <= 32 * 86400, `a timeline request over 32 days: ${u}`);
    }
    await page.getByRole('button', { name: 'All time' }).click();

    // The filter narrows both lists; the RSS link follows the list.
    await page.getByLabel('Filter').fill('zebra');
    await waitFor(async () => (await listURLs(page)).length === 10, 'ten visited zebras');
    const rss = new URL(await page.locator('a.rss-link').getAttribute('href'), s.origin);
    equal([rss.pathname, rss.searchParams.get('format'), rss.searchParams.get('opened'), rss.searchParams.get('filter')],
      ['/search/api/history', 'rss', 'true', 'zebra'], 'RSS link');
    const feed = await page.evaluate(async (href) => (await fetch(href)).text(), rss.href);
    check(feed.includes('<rss') && feed.includes('Opened 245 zebra'), 'the RSS feed lists the filtered entries');

    // Forget one visited entry.
    const forgotten = page.locator('.history-item[data-url="https://hist.test/o/249"]');
    await forgotten.getByRole('button', { name: 'Forget' }).click();
    await forgotten.waitFor({ state: 'detached' });
    const left = await s.api('/api/history?opened=true&filter=zebra', { token });
    equal(left.documents.length, 9, 'visited zebras after forgetting one');

    // Indexed: the same paging, the filter kept, then documents deleted by query.
    await page.getByRole('tab', { name: 'Indexed' }).click();
    await waitFor(async () => (await listURLs(page)).length === 10, 'ten indexed zebras');
    await page.locator('.delete-tool').getByRole('button').click();
    await waitFor(async () => (await page.locator('.delete-count').textContent())?.startsWith('10 documents match'), 'dry-run count');
    await page.getByRole('button', { name: 'Delete 10 documents' }).click();
    await waitFor(async () => (await listURLs(page)).length === 0, 'no zebras after the deletion');
    equal((await s.api('/search?format=json&q=zebra', { token })).total, 0, 'zebras left in the index');
    await page.getByLabel('Filter').fill('');
    const indexed = await pageThrough(page, pagesFixtureSize - 10);
    equal(new Set(indexed).size, pagesFixtureSize - 10, 'distinct indexed entries');

    // Favicons load; the preview opens beside the list.
    const icon = page.locator('.history-item[data-url="https://hist.test/p/001"] img.favicon');
    await icon.scrollIntoViewIfNeeded(); // loaded lazily
    await waitFor(() => icon.evaluate((img) => img.complete && img.naturalWidth > 0), 'the favicon loads');
    await page.locator('.history-item[data-url="https://hist.test/p/002"]').getByRole('button', { name: 'Preview' }).click();
    await waitFor(async () => (await page.locator('.preview-content').textContent())?.includes('Fixture text number 2'), 'preview');
    await browser.shot(page, 'history-preview-desktop');
    noProblems(problems, 'history');
    await ctx.close();

    const phone = await pagesContext(viewports.phone);
    const p2 = await phone.ctx.newPage();
    await p2.goto(`${s.url}history`);
    await waitFor(async () => (await listURLs(p2)).length === 100, 'history on the phone');
    await browser.shot(p2, 'history-phone');
    const overflow = await p2.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `history wider than the phone by ${overflow}px`);
    noProblems(phone.problems, 'history, phone');
    await phone.ctx.close();
  });

  test('rules: groups, the server\'s 400, builder, excluded documents, aliases', async () => {
    // Provoked here: the server's 400 of an invalid pattern, saved and previewed.
    const { ctx, problems } = await pagesContext(viewports.desktop,
      [failedLoad(400, '/search/api/rules'), failedLoad(400, '/search/api/rules/preview')]);
    const s = server;
    const page = await ctx.newPage();
    await page.goto(`${s.url}rules`);
    const area = (name) => page.locator(`textarea[name="${name}"]`);
    await area('skip').waitFor();

    // An invalid pattern: the server's text, the draft kept, nothing saved.
    await area('skip').fill('hist\\.test/p/00[0-9]');
    await area('priority').fill('a(b');
    await page.getByRole('button', { name: 'Save rules' }).click();
    await page.locator('.rules-message .error').filter({ hasText: 'priority: invalid pattern "a(b"' }).waitFor();
    equal(await area('priority').inputValue(), 'a(b', 'draft kept');
    equal((await s.api('/api/rules', { token })).skip, [], 'skip rules after the refusal');

    // Saved with line feeds between patterns; the new skip rule offers the
    // deletion of the ten documents it now excludes.
    await area('priority').fill('kettle\\.test   zebra\\.test\n\nkettle\\.test');
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/rules') && r.method() === 'POST');
    await page.getByRole('button', { name: 'Save rules' }).click();
    const body = new URLSearchParams((await posted).postData());
    equal(body.get('priority'), 'kettle\\.test\nzebra\\.test\nkettle\\.test', 'patterns joined by line feeds');
    equal([...body.keys()].sort(), ['allow', 'priority', 'skip', 'versioning'], 'the four groups');
    await page.getByText('Rules saved.').waitFor();
    const rules = await s.api('/api/rules', { token });
    equal([rules.skip, rules.priority], [['hist\\.test/p/00[0-9]'], ['kettle\\.test', 'zebra\\.test']], 'stored rules');
    await waitFor(async () => (await page.locator('.exclude-count').textContent())?.startsWith('10 indexed documents match'), 'excluded count');
    await page.getByRole('button', { name: 'Delete 10 documents' }).click();
    await page.getByText('Deleted 10 documents.').waitFor();
    equal((await s.api('/api/delete', { json: { query: 'url_re:hist\\.test/p/00[0-9]', dry_run: true }, token })).matched, 0, 'excluded documents left');

    // The builder.
    const kettle = '(?i)^https?://(?:[^/?#@]*@)?kettle\\.test\\.?(?::[0-9]+)?(?:[/?#]|$)';
    const cases = [
      { kind: 'domain', source: 'Kettle.Test.', sub: false, url: 'https://kettle.test/x', pattern: kettle, result: 'The test address matches.' },
      { kind: 'domain', source: 'kettle.test', sub: false, url: 'https://a.kettle.test/x', pattern: kettle, result: 'The test address does not match.' },
      { kind: 'domain', source: 'https://kettle.test:8080/a', sub: true, url: 'https://a.kettle.test/x', pattern: `(?i)^https?://(?:[^/?#@]*@)?(?:[^./:?#@]+\\.)*kettle\\.test\\.?(?::[0-9]+)?(?:[/?#]|$)`, result: 'The test address matches.' },
      { kind: 'exact_url', source: 'https://kettle.test/a?b=1', url: 'https://kettle.test/a?b=1&c=2', pattern: '^https://kettle\\.test/a\\?b=1$', result: 'The test address does not match.' },
      { kind: 'pattern', source: 'kettle\\.test/docs/', url: 'https://kettle.test/docs/x', pattern: 'kettle\\.test/docs/', result: 'The test address matches.' },
      { kind: 'pattern', source: 'two words', url: '', pattern: '', result: 'Enter one pattern without spaces. Use \\s to match whitespace.' },
      { kind: 'domain', source: 'ftp://kettle.test', url: '', pattern: '', result: /^enter a domain such as/ },
    ];
    const builder = page.locator('form.rule-builder');
    for (const c of cases) {
      await builder.locator('select[name="kind"]').selectOption(c.kind);
      await builder.locator('input[name="source"]').fill(c.source);
      if (c.kind === 'domain') await builder.locator('input[name="include_subdomains"]').setChecked(c.sub);
      await builder.locator('input[name="test_url"]').fill(c.url);
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/rules/preview'));
      await builder.getByRole('button', { name: 'Build and test' }).click();
      await answered;
      await waitFor(async () => {
        const text = await builder.locator('.builder-result').textContent();
        return c.result instanceof RegExp ? c.result.test(text) : text === c.result;
      }, `builder result for ${c.source}`);
      equal(await builder.locator('code.built-pattern').textContent(), c.pattern, `pattern for ${c.source}`);
    }
    await builder.locator('select[name="kind"]').selectOption('domain');
    await builder.locator('input[name="source"]').fill('kettle.test');
    await builder.locator('input[name="include_subdomains"]').setChecked(false);
    await builder.locator('input[name="test_url"]').fill('');
    await builder.getByRole('button', { name: 'Build and test' }).click();
    await waitFor(async () => (await builder.locator('code.built-pattern').textContent()) === kettle, 'built pattern');
    await builder.locator('select[name="group"]').selectOption('versioning');
    await builder.getByRole('button', { name: 'Add to list' }).click();
    equal(await area('versioning').inputValue(), kettle, 'built pattern in the versioning list');
    await browser.shot(page, 'rules-desktop');

    // Aliases.
    await page.getByLabel('Keyword').fill('k');
    await page.getByLabel('Expansion').fill('kettle descaling');
    await page.getByRole('button', { name: 'Add alias' }).click();
    await page.locator('li.alias[data-alias="k"]').waitFor();
    equal((await s.api('/api/rules', { token })).aliases, { k: 'kettle descaling' }, 'stored aliases');
    await page.getByRole('button', { name: 'Remove alias k' }).click();
    await page.locator('li.alias[data-alias="k"]').waitFor({ state: 'detached' });
    equal((await s.api('/api/rules', { token })).aliases, {}, 'aliases after the removal');
    noProblems(problems, 'rules');
    await ctx.close();

    const phone = await pagesContext(viewports.phone);
    const p2 = await phone.ctx.newPage();
    await p2.goto(`${s.url}rules`);
    await p2.locator('textarea[name="skip"]').waitFor();
    await browser.shot(p2, 'rules-phone');
    const overflow = await p2.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `rules wider than the phone by ${overflow}px`);
    noProblems(phone.problems, 'rules, phone');
    await phone.ctx.close();
  });

  test('profile: account, version, token rotation and its conflict', async () => {
    // Provoked here: the 409 of a token rotation with a stale revision.
    const { ctx, problems } = await pagesContext(viewports.desktop, [failedLoad(409, '/search/api/users/1/token')]);
    const s = server;
    const page = await ctx.newPage();
    await page.goto(`${s.url}profile`);
    await page.locator('.profile-username').filter({ hasText: 'admin' }).waitFor();
    check(((await page.locator('.profile-version').textContent()) ?? '').length > 0, 'the version shown to an administrator');
    await page.getByRole('button', { name: 'Create a new access token' }).click();
    const fresh = await page.locator('code.new-token').textContent();
    check(fresh && fresh !== token, 'a new token');
    await s.api('/api/profile', { token: fresh });
    let oldRefused = false;
    await s.api('/api/profile', { token }).catch(() => { oldRefused = true; });
    check(oldRefused, 'the old token still works');
    token = fresh;
    await browser.shot(page, 'profile-desktop');
    // A change elsewhere: the page's revision is stale.
    const profile = await s.api('/api/profile', { token });
    token = (await s.api(`/api/users/${profile.user_id}/token`, { json: { revision: profile.revision }, token })).token;
    await page.getByRole('button', { name: 'Create a new access token' }).click();
    await page.locator('.token-box .error').filter({ hasText: 'user has changed' }).waitFor();
    await s.api('/api/profile', { token });
    noProblems(problems, 'profile');
    await ctx.close();
  });

  test('add, extractors, API reference, about, help; web hotkeys; quick skip rule', async () => {
    // Provoked here: pages refused by a skip rule (406) and by the sensitive
    // content checks (422).
    const { ctx, problems } = await pagesContext(viewports.desktop,
      [failedLoad(406, '/search/api/add'), failedLoad(422, '/search/api/add')]);
    const s = server;
    const page = await ctx.newPage();

    await page.goto(`${s.url}add`);
    const add = async (url, text) => {
      await page.getByLabel('Address').fill(url);
      await page.getByLabel('Title').fill('Kettle notes');
      await page.getByLabel('Text').fill(text);
      const res = page.waitForResponse((r) => r.url().endsWith('/api/add'));
      await page.getByRole('button', { name: 'Add page' }).click();
      return res;
    };
    const ok = await add('https://kettle.test/notes', 'Descaling a kettle with citric acid.');
    equal(JSON.parse(ok.request().postData()).url, 'https://kettle.test/notes', 'submitted as JSON');
    await page.locator('.add-message .notice').waitFor();
    await s.waitForSearch('citric', 1, { token });
    // An address of this server itself is refused like a skipped one.
    await add(`${s.url}notes`, 'skipped');
    await page.locator('.add-message .error').filter({ hasText: 'url skipped by rules' }).waitFor();
    await add('https://kettle.test/key', '-----BEGIN PRIVATE KEY----- abc');
    await page.locator('.add-message .error').filter({ hasText: 'document contains sensitive data' }).waitFor();
    await browser.shot(page, 'add-desktop');

    await page.goto(`${s.url}extractors`);
    const extractors = await s.api('/api/extractors', { token });
    await waitFor(async () => (await page.locator('section.extractor').count()) === extractors.length, 'every extractor listed');
    const withOptions = extractors.filter((x) => x.options && Object.keys(x.options).length > 0).length;
    equal(await page.locator('.extractor-options').count(), withOptions, 'option lists shown');

    await page.goto(`${s.url}api-docs`);
    const entries = await s.api('/api', { token });
    await waitFor(async () => (await page.locator('section.api-entry').count()) === entries.length, 'every endpoint listed');
    const countFields = (fields = []) => fields.reduce((n, f) => n + 1 + countFields(f.fields), 0);
    const want = entries.reduce((n, e) => n + countFields(e.args) + countFields(e.json_schema), 0);
    equal(await page.locator('table.api-fields tbody tr').count(), want, 'argument and field rows');
    const rotate = page.locator('section.api-entry[data-path="/api/users/{id}/token"][data-method="POST"]');
    check((await rotate.textContent()).includes('revision'), 'the rotation entry names its field');
    await browser.shot(page, 'api-docs-desktop');

    for (const [route, heading] of [['about', 'About'], ['help', 'Help']]) {
      await page.goto(`${s.url}${route}`);
      await page.locator('h1').filter({ hasText: heading }).waitFor();
    }
    check(await page.locator('kbd').count() > 0, 'the configured hotkeys are listed');

    // The configured web hotkey "/" focuses the search box.
    await page.goto(s.url);
    await page.locator('input.search-input').waitFor();
    await page.locator('input.search-input').blur();
    await page.keyboard.press('/');
    check(await page.locator('input.search-input').evaluate((el) => el === document.activeElement), '"/" focuses the search box');
    // Result selection, preview and help from the keyboard.
    await page.locator('input.search-input').fill('fixture text');
    await waitFor(async () => (await page.locator('article.result').count()) >= 3, 'results for the hotkeys');
    const urls = await page.locator('article.result').evaluateAll((els) => els.map((e) => e.dataset.url));
    await page.keyboard.press('Alt+j');
    await page.keyboard.press('Alt+j');
    await page.keyboard.press('Alt+k');
    equal(await page.locator('article.result.selected').getAttribute('data-url'), urls[0], 'selected after alt+j, alt+j, alt+k');
    await page.keyboard.press('Alt+v');
    await waitFor(async () => (await page.locator('.preview-url').textContent()) === urls[0], 'alt+v previews the selection');

    // Tab completes the query with the earlier one that begins with it, and
    // moves on as usual once there is nothing to complete.
    const input = page.locator('input.search-input');
    const status = page.locator('.search-status');
    await input.fill('');
    await waitFor(async () => (await status.textContent()).includes('indexed'), 'the statistics for an empty query');
    await input.fill('fix');
    await waitFor(async () => /^\d+ results? in /.test(await status.textContent()), 'the answer for fix');
    await page.keyboard.press('Tab');
    equal(await input.inputValue(), 'fixture', 'query after tab');
    await page.locator('article.result.history').first().waitFor();
    check(await input.evaluate((el) => el === document.activeElement), 'the search box keeps the focus');
    await page.keyboard.press('Tab');
    check(await input.evaluate((el) => el !== document.activeElement), 'tab without a completion moves the focus');

    // alt+d on an opened link without a document offers to forget it.
    const opened = page.locator('article.result.history').first();
    const openedURL = await opened.getAttribute('data-url');
    await page.keyboard.press('Alt+j');
    equal(await page.locator('article.result.selected').getAttribute('data-url'), openedURL, 'first opened link selected');
    await page.keyboard.press('Alt+d');
    const deleting = page.locator('dialog.delete-dialog');
    await deleting.getByText('No indexed document has this address.', { exact: false }).waitFor();
    await deleting.getByRole('button', { name: 'Forget' }).click();
    await page.getByText(`Forgot ${openedURL}.`).waitFor();
    const stillOpened = await s.api(`/api/history?opened=true&filter=${encodeURIComponent(openedURL)}`, { token });
    equal(stillOpened?.documents ?? [], [], `opened links at ${openedURL}`);

    // alt+d on a result: its count, Escape keeps it, Enter deletes it and the
    // selection stays at its place.
    await input.fill('fixture text');
    await waitFor(async () => !(await page.locator('article.result.history').count()) && (await page.locator('article.result').count()) >= 3, 'results for the deletion');
    const before = await page.locator('article.result').evaluateAll((els) => els.map((e) => e.dataset.url));
    await page.keyboard.press('Alt+j');
    await page.keyboard.press('Alt+j');
    await page.keyboard.press('Alt+d');
    await deleting.getByText('1 indexed document has this address.').waitFor();
    await browser.shot(page, 'delete-result-desktop');
    await page.keyboard.press('Escape');
    await deleting.waitFor({ state: 'detached' });
    await page.keyboard.press('Alt+d');
    await deleting.getByText('1 indexed document has this address.').waitFor();
    await page.keyboard.press('Enter');
    await page.getByText('Deleted 1 document.').waitFor();
    const left = await s.api('/api/delete', { json: { query: `url:"${before[1]}"`, dry_run: true }, token });
    equal(left.matched, 0, `documents left at ${before[1]}`);
    await waitFor(async () => (await page.locator('article.result.selected').getAttribute('data-url')) === before[2], 'the selection after the deletion');
    await page.locator('body').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('?');
    await page.waitForURL(`${s.url}help`);

    // The quick rule dialog: a skip rule for a result's domain, then the
    // deletion of the documents it now excludes.
    await page.goto(s.url);
    await page.locator('input.search-input').fill('citric');
    const result = page.locator('article.result[data-url="https://kettle.test/notes"]');
    await result.getByRole('button', { name: 'Rule' }).click();
    const dialog = page.locator('dialog.rule-dialog');
    await waitFor(async () => ((await dialog.locator('code.rule-pattern').textContent()) ?? '').includes('kettle'), 'domain pattern');
    await dialog.locator('input[name="include_subdomains"]').setChecked(false);
    // The pattern is empty while the new one is being built: wait for it.
    await waitFor(async () => {
      const shown = (await dialog.locator('code.rule-pattern').textContent()) ?? '';
      return shown.includes('kettle') && !shown.includes('[^./:?#@]');
    }, 'pattern without subdomains');
    await dialog.locator('select[name="group"]').selectOption('skip');
    await dialog.getByRole('button', { name: 'Add rule' }).click();
    await waitFor(async () => (await page.locator('.exclude-offer .exclude-count').textContent())?.startsWith('1 indexed document matches'), 'excluded count on the search page');
    await page.getByRole('button', { name: 'Delete 1 document' }).click();
    await page.getByText('Deleted 1 document.').waitFor();
    equal((await s.api('/search?format=json&q=citric', { token })).total, 0, 'documents left after the quick skip rule');
    check((await s.api('/api/rules', { token })).skip.some((p) => p.includes('kettle')), 'the skip rule is stored');
    noProblems(problems, 'reference pages');
    await ctx.close();
  });

  test('settings: catalog groups, save, review, trial, stale revision, reload, secrets', async () => {
    // Provoked here: a refused value (422), the stale revision (409), the
    // confirmation before the fresh sign-in (403) and the failing reload (400).
    const { ctx, problems } = await pagesContext(viewports.desktop, [
      failedLoad(422, '/search/api/settings/validate'), failedLoad(409, '/search/api/settings/validate'),
      failedLoad(403, '/search/api/settings/confirm'), failedLoad(400, '/search/api/reload')]);
    const s = server;
    const secret = 'sk-web-test-secret-991';
    const bodies = [];
    ctx.on('response', async (r) => {
      if (r.url().includes('/api/')) bodies.push(await r.text().catch(() => ''));
    });
    const page = await ctx.newPage();
    await page.goto(`${s.url}settings`);
    const setting = (path) => page.locator(`.setting[data-path="${path}"]`);
    await setting('app.title').waitFor();

    // Fields appear as the catalog groups them.
    const catalog = await s.api('/api/settings', { token });
    equal(await page.locator('.setting').count(), catalog.fields.length, 'a row per catalog entry');
    const title = catalog.fields.find((f) => f.path === 'app.title');
    check(await page.locator(`section[data-category="${title.category}"] fieldset[data-group="${title.group}"] .setting[data-path="app.title"]`).count() === 1,
      'app.title in its category and group');
    const verify = new URL(await page.locator('a.oauth-verify[data-provider="github"]').getAttribute('href'), s.origin);
    equal([verify.pathname, verify.searchParams.get('provider'), verify.searchParams.get('return_to')], ['/search/api/oauth', 'github', '/settings'], 'OAuth verification link');
    await browser.shot(page, 'settings-desktop');

    // A refused value is marked at its field and the draft stays.
    const states = new Map(catalog.values.map((v) => [v.path, v]));
    const bounded = catalog.fields.find((f) => f.schema.type === 'integer' && f.schema.min !== undefined &&
      !f.requires_confirmation && !f.read_only_reason && states.get(f.path)?.editable);
    const boundedInput = setting(bounded.path).locator('input[type="number"]');
    await boundedInput.fill(String(bounded.schema.min - 1));
    await page.getByRole('button', { name: 'Check' }).click();
    await waitFor(async () => ((await setting(bounded.path).locator('.field-error').textContent()) ?? '').length > 0, `error at ${bounded.path}`);
    equal(await boundedInput.inputValue(), String(bounded.schema.min - 1), 'draft after a refusal');
    await page.getByRole('button', { name: 'Discard changes' }).click();
    await waitFor(async () => (await boundedInput.inputValue()) === String(states.get(bounded.path).value), 'value after discarding');

    // A plain change validates and saves.
    await setting('app.title').locator('input').fill('Kettle Search');
    await page.getByRole('button', { name: 'Check' }).click();
    await page.getByText('The draft is valid.').waitFor();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Settings saved.').waitFor();
    equal((await s.api('/api/config', { token })).title, 'Kettle Search', 'title after saving');

    // app.debug_sql needs the review's explicit acknowledgment.
    await setting('app.debug_sql').locator('input[type="checkbox"]').check();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const review = page.locator('.review[data-mode="acknowledge"]');
    await review.waitFor();
    check(((await review.locator('.consequences').textContent()) ?? '').length > 0, 'consequences shown');
    check(await review.getByRole('button', { name: 'Apply' }).isDisabled(), 'apply waits for the acknowledgment');
    await browser.shot(page, 'settings-review-desktop');
    await review.locator('input[name="acknowledge"]').check();
    await review.getByRole('button', { name: 'Apply' }).click();
    await page.getByText('Settings saved.').waitFor();
    equal((await s.api('/api/settings', { token })).values.find((v) => v.path === 'app.debug_sql').value, true, 'debug_sql after the review');

    // A secret is replaced without ever being shown back.
    await setting('semantic_search.api_key').locator('select.secret-action').selectOption('replace');
    await setting('semantic_search.api_key').locator('input.secret-value').fill(secret);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Settings saved.').waitFor();
    await setting('semantic_search.api_key').locator('.secret-state').filter({ hasText: 'Value stored (hidden)' }).waitFor();

    // A stale revision asks to read again and keeps the draft.
    await setting('app.subtitle').locator('input').fill('Notes about kettles');
    const current = await s.api('/api/settings', { token });
    await s.api('/api/settings/apply', { json: { revision: current.revision, edits: [{ path: 'app.title', action: 'set', value: 'Kettle Search 2' }] }, token });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: 'Read the settings again' }).click();
    await page.getByText('your changes are kept').waitFor();
    equal(await setting('app.subtitle').locator('input').inputValue(), 'Notes about kettles', 'draft after reading again');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Settings saved.').waitFor();
    equal((await s.api('/api/config', { token })).subtitle, 'Notes about kettles', 'subtitle after the stale revision');

    // An access change runs on trial: countdown, destination, cancel.
    await setting('app.public').locator('input[type="checkbox"]').check();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const access = page.locator('.review[data-mode="access"]');
    await access.locator('input[name="acknowledge"]').check();
    await access.getByRole('button', { name: 'Apply on trial' }).click();
    const trial = page.locator('.trial');
    await trial.waitFor();
    check(/^\d+:\d\d$/.test(await trial.locator('.trial-countdown').textContent()), 'countdown to the deadline');
    equal(await trial.locator('a.trial-destination').getAttribute('href'), `${s.origin}/search/settings`, 'destination link');
    await browser.shot(page, 'settings-trial-desktop');
    await trial.getByRole('button', { name: 'Cancel the change' }).click();
    await page.getByText('The access change was cancelled.').waitFor();
    equal((await s.api('/api/settings', { token })).values.find((v) => v.path === 'app.public').value, false, 'public after cancelling');

    // Again, confirmed this time: the server wants a sign-in made through
    // the new configuration, which the trial links to.
    await setting('app.public').locator('input[type="checkbox"]').check();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await access.locator('input[name="acknowledge"]').check();
    await access.getByRole('button', { name: 'Apply on trial' }).click();
    await trial.getByRole('button', { name: 'Confirm' }).click();
    await page.locator('.settings-status .error').filter({ hasText: 'Sign in again using the temporary configuration' }).waitFor();
    await trial.getByRole('link', { name: 'Sign in again' }).click();
    await page.waitForURL((u) => u.pathname === '/search/auth' && u.searchParams.get('return_to') === '/settings');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(pagesPassword);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${s.url}settings`);
    signedIn = await ctx.storageState(); // the sign-in replaced the session
    await trial.getByRole('button', { name: 'Confirm' }).click();
    await page.getByText('The access change is confirmed.').waitFor();
    const confirmed = await s.api('/api/settings', { token });
    equal([confirmed.values.find((v) => v.path === 'app.public').value, confirmed.pending_access ?? null], [true, null], 'public after confirming');

    // Reload shows the server's plain-text error.
    fs.writeFileSync(s.configPath, 'app: [');
    try {
      await page.getByRole('button', { name: 'Reload configuration files' }).click();
      await page.locator('.settings-status .error').filter({ hasText: 'Reload failed:' }).waitFor();
    } finally {
      fs.writeFileSync(s.configPath, s.configText);
    }

    await page.reload();
    await setting('semantic_search.api_key').waitFor();
    check(!(await page.content()).includes(secret), 'the secret in the page');
    check(!(await page.content()).includes('github-secret-never-shown'), 'the OAuth secret in the page');
    check(bodies.every((b) => !b.includes(secret) && !b.includes('github-secret-never-shown')), 'a secret in an API answer');
    noProblems(problems, 'settings');
    await ctx.close();

    const phone = await pagesContext(viewports.phone);
    const p2 = await phone.ctx.newPage();
    await p2.goto(`${s.url}settings`);
    await p2.locator('.setting[data-path="app.title"]').waitFor();
    await browser.shot(p2, 'settings-phone');
    const overflow = await p2.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `settings wider than the phone by ${overflow}px`);
    noProblems(phone.problems, 'settings, phone');
    await phone.ctx.close();
  });

  return {
    async stop() {
      await server?.stop();
    },
    log: () => server?.log ?? '',
  };
}
