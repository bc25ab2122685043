// Browser checks of the search page as a new user meets it, against one
// server holding 200 documentation pages and a page for each query form the
// help page teaches: the filters on a phone, a filter taken away again, the
// server going away and coming back, the keyboard, an unfinished query typed
// letter by letter, the first screenful of results, and the help page's
// examples.
import fs from 'node:fs';
import { check, equal, failedLoad, noProblems, refusedLoad, viewports, waitFor } from './harness.mjs';
import { VeskoServer } from './server.mjs';

const docsCount = 200;
const docsDomains = ['docs.example.org', 'wiki.example.org', 'notes.test'];
const pad3 = (i) => String(i).padStart(3, '0');

// The pages the help page's examples find.
const helpPages = [
  {
    url: 'https://example.com/docs/grinder', title: 'Grinder guide', label: 'reading',
    text: 'Every espresso machine needs a good grinder. A dual boiler machine pulls a ristretto and a lungo ' +
      'with the same grinder setting, English notes for the home barista.',
  },
  {
    url: 'https://shop.example.com/decaf', title: 'Decaf beans',
    text: 'Espresso from decaf beans: the espresso machine stays the same, the grind gets finer.',
  },
  {
    url: 'https://papers.example.net/extraction.pdf', title: 'Extraction study',
    text: 'A study of extraction yield in espresso brewing.', metadata: { type: 'pdf' },
  },
];

// Console errors these cases provoke on purpose: the browser reports each
// refused connection of the search socket while the server is stopped.
const refusedSocket = /^WebSocket connection to .* failed/;

export function registerSearchCases({ test, browser, bin }) {
  let server = null;

  async function docsServer() {
    if (server) return server;
    server = await new VeskoServer(bin, {
      name: 'docs',
      config: (s) => ({ indexer: { directories: [{ path: s.filesDir }] } }),
    }).start();
    const ops = [];
    for (let i = 0; i < docsCount; i++) {
      const domain = docsDomains[i % docsDomains.length];
      ops.push({
        op: 'add', url: `https://${domain}/guide/${pad3(i)}`, title: `Widget guide ${pad3(i)}`,
        text: `Widget guide number ${i}: how to configure the widget service, set its options and read its logs. ` +
          'Each section explains one widget setting with an example configuration and the errors it prevents.',
      });
    }
    for (let i = 0; i < ops.length; i += 100) await server.api('/api/batch', { json: { ops: ops.slice(i, i + 100) } });
    for (const page of helpPages) await server.addPage(page);
    fs.writeFileSync(`${server.filesDir}/brewing-notes.txt`, 'Local brewing notes: ratio 1:2, 25 seconds.\n');
    await server.waitForSearch('widget', docsCount);
    await server.waitForSearch('type:local', 1);
    await server.waitForSearch('espresso', 3);
    return server;
  }

  const input = (page) => page.locator('input.search-input');
  const cards = (page) => page.locator('.results article.result');
  // Waits until the results of exactly `text` are drawn.
  const resultsOf = (page, text) => waitFor(async () => (await page.locator('.results').getAttribute('data-query')) === text,
    `results of ${JSON.stringify(text)}`, 30000);

  async function typeQuery(page, text) {
    await input(page).fill(text);
    await resultsOf(page, text);
  }

  test('search ux: filters within one phone screen, chosen filters as chips, a facet toggled off', async () => {
    const s = await docsServer();
    for (const [name, viewport] of Object.entries(viewports)) {
      const { ctx, problems } = await browser.context(viewport);
      const page = await ctx.newPage();
      await page.goto(s.url);
      await typeQuery(page, 'widget');
      // (Not chosen: the filters are drawn again after each search.)
      const facet = page.locator('button.facet-value:not(.chosen)[data-facet="domains"][data-value="wiki.example.org"]');
      if (name === 'phone') {
        // The filters are closed; their button is on the first screen.
        const toggle = page.getByRole('button', { name: 'Filters', exact: true });
        await toggle.waitFor();
        const box = await toggle.boundingBox();
        check(box && box.y + box.height <= viewport.height, `the Filters button at ${JSON.stringify(box)} is off the first screen`);
        check(!(await facet.isVisible()), 'filters shown before the button opens them');
        await toggle.click();
        equal(await toggle.getAttribute('aria-expanded'), 'true', 'the button tells the filters are open');
      }
      await facet.waitFor({ state: 'visible', timeout: 30000 });
      const box = await facet.boundingBox();
      check(box && box.y + box.height <= viewport.height, `${name}: the facet value at ${JSON.stringify(box)} is off the first screen`);
      await facet.click();
      equal(await input(page).inputValue(), 'widget domain:wiki.example.org', `${name}: query after the facet`);
      await resultsOf(page, 'widget domain:wiki.example.org');
      const chip = page.locator('button.filter-chip[data-filter="domain:wiki.example.org"]');
      await chip.waitFor();
      equal(await chip.getAttribute('aria-label'), 'Remove filter Domains: wiki.example.org', `${name}: chip label`);
      const urls = await cards(page).evaluateAll((els) => els.map((e) => e.dataset.url));
      check(urls.length > 0 && urls.every((u) => u.startsWith('https://wiki.example.org/')), `${name}: filtered results ${urls}`);
      await browser.shot(page, `search-filters-${name}`);

      // The chosen value, pressed again, takes its filter away.
      const chosen = page.locator('button.facet-value.chosen[data-value="wiki.example.org"]');
      await chosen.waitFor({ timeout: 30000 });
      equal(await chosen.getAttribute('aria-pressed'), 'true', `${name}: the chosen value is pressed`);
      await chosen.click();
      equal(await input(page).inputValue(), 'widget', `${name}: query after the facet was pressed again`);
      await resultsOf(page, 'widget');
      equal(await page.locator('button.filter-chip').count(), 0, `${name}: chips without a filter`);

      // So does its chip.
      await facet.click();
      await resultsOf(page, 'widget domain:wiki.example.org');
      await chip.click();
      equal(await input(page).inputValue(), 'widget', `${name}: query after the chip`);
      await resultsOf(page, 'widget');
      noProblems(problems, `filters (${name})`);
      await ctx.close();
    }
  });

  test('search ux: the server stopped and started again: notice, query kept, notice cleared', async () => {
    const s = await docsServer();
    // Provoked here: the refused reconnections while the server is away, a
    // facet request answered 503 while it stops or starts, and the facets and
    // a result's favicon refused while it is away.
    const { ctx, problems } = await browser.context(viewports.desktop,
      { allow: [refusedSocket, failedLoad(503, '/api/facets'), refusedLoad('/api/facets'), refusedLoad('/api/favicon')] });
    const page = await ctx.newPage();
    const facetAnswers = [];
    page.on('response', (r) => { if (r.url().includes('/api/facets')) facetAnswers.push(r.status()); });
    await page.goto(s.url);
    await typeQuery(page, 'widget');
    const notice = page.locator('.offline-notice');
    check(!(await notice.isVisible()), 'the notice shows while connected');

    await s.stop({ keep: true });
    await notice.waitFor({ state: 'visible', timeout: 30000 });
    const text = await notice.textContent();
    check(/Cannot reach the server/.test(text) && /Retrying/.test(text), `notice text: ${text}`);
    check(await page.locator('.search-page.offline').count() === 1, 'the page is marked offline');
    // A query typed meanwhile stays in the box and is searched once the
    // server is back.
    await input(page).fill('widget guide 042');
    await browser.shot(page, 'search-offline-desktop');

    await s.launch();
    await notice.waitFor({ state: 'hidden', timeout: 60000 });
    equal(await input(page).inputValue(), 'widget guide 042', 'the query typed while the server was away');
    await resultsOf(page, 'widget guide 042');
    await page.locator('button.facet-value').first().waitFor({ timeout: 30000 });
    // A request that reaches the server while it stops or starts is answered
    // 503 (retry later), which is right; the page must then ask again and
    // get its facets.
    check(facetAnswers.every((status) => status === 200 || status === 503) && facetAnswers.at(-1) === 200,
      `facet answers ${facetAnswers}`);
    noProblems(problems, 'server away');
    await ctx.close();
  });

  test('search ux: arrow keys walk the results, Enter opens one, Escape closes the preview and dialogs', async () => {
    const s = await docsServer();
    const { ctx, problems, outside } = await browser.context();
    const page = await ctx.newPage();
    await page.goto(s.url);
    await typeQuery(page, 'widget');
    const urls = await cards(page).evaluateAll((els) => els.map((e) => e.dataset.url));
    const focusedURL = () => page.evaluate(() => document.activeElement?.closest('article.result')?.dataset.url ?? '');
    const inSearchBox = () => page.evaluate(() => document.activeElement?.classList.contains('search-input'));

    await input(page).press('ArrowDown');
    equal(await focusedURL(), urls[0], 'ArrowDown from the search box');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    equal(await focusedURL(), urls[2], 'two results further');
    await page.keyboard.press('ArrowUp');
    equal(await focusedURL(), urls[1], 'one back');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    check(await inSearchBox(), 'ArrowUp from the first result returns to the search box');

    // The preview: Escape closes it and the focus goes back to its result.
    const second = page.locator(`article.result[data-url="${urls[1]}"]`);
    await second.getByRole('button', { name: 'Preview' }).click();
    const host = page.locator('.preview-host');
    await host.locator('.preview-content').waitFor({ timeout: 30000 });
    await page.keyboard.press('Escape');
    await host.waitFor({ state: 'hidden' });
    equal(await focusedURL(), urls[1], 'focus after Escape closed the preview');

    // A dialog over the preview takes the first Escape, the preview the second.
    await second.getByRole('button', { name: 'Preview' }).click();
    await host.locator('.preview-content').waitFor({ timeout: 30000 });
    await second.getByRole('button', { name: 'Rule' }).click();
    const dialog = page.locator('dialog.rule-dialog');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    check(await host.isVisible(), 'the preview stays when Escape closes the dialog');
    equal(await focusedURL(), urls[1], 'focus after Escape closed the dialog');
    await page.keyboard.press('Escape');
    await host.waitFor({ state: 'hidden' });
    equal(await focusedURL(), urls[1], 'focus after the second Escape');

    // Enter opens the result the arrows chose.
    await input(page).focus();
    await input(page).press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await waitFor(() => outside.includes(urls[1]), `Enter opened ${urls[1]} (opened: ${outside})`, 30000);
    noProblems(problems, 'keyboard');
    await ctx.close();
  });

  test('search ux: an open quote typed letter by letter keeps the results, without console errors or failed facet requests', async () => {
    const s = await docsServer();
    const { ctx, problems } = await browser.context();
    const page = await ctx.newPage();
    const facetRequests = [];
    page.on('requestfinished', async (r) => {
      if (!r.url().includes('/api/facets')) return;
      const res = await r.response();
      facetRequests.push({ q: new URL(r.url()).searchParams.get('q'), status: res?.status() ?? 0 });
    });
    page.on('requestfailed', (r) => { if (r.url().includes('/api/facets')) facetRequests.push({ q: r.url(), status: 0 }); });
    await page.goto(s.url);
    await typeQuery(page, 'widget');

    // Letter by letter, as a person types.
    await input(page).press('End');
    await input(page).pressSequentially(' "configure the wid', { delay: 40 });
    // Once the typing pauses the error shows above the results of the
    // last query that parsed, which stay.
    const error = page.locator('.results .query-error');
    await error.waitFor({ timeout: 30000 });
    check(/unclosed quote/.test(await error.textContent()), `error: ${await error.textContent()}`);
    // (A pause after the blank may have searched "widget " first.)
    equal((await page.locator('.results').getAttribute('data-query')).trim(), 'widget', 'the results kept');
    // The 200 guides tie on "widget", and ties may come back in another
    // order once a merge has replaced segments between two searches: what
    // must hold is that the cards are still those of "widget".
    const kept = await cards(page).evaluateAll((all) => all.map((c) => c.getAttribute('data-url')));
    check(kept.length > 0 && kept.every((u) => /^https:\/\/[a-z.]+\/guide\/\d{3}$/.test(u)),
      `result cards kept under the error: ${JSON.stringify(kept)}`);

    await input(page).pressSequentially('get"', { delay: 40 });
    await resultsOf(page, 'widget "configure the widget"');
    equal(await error.count(), 0, 'the error after the quote was closed');
    await page.locator('button.facet-value').first().waitFor({ timeout: 30000 });
    await waitFor(() => facetRequests.some((r) => r.q === 'widget "configure the widget"'), 'facets of the finished query', 30000);
    check(facetRequests.every((r) => r.status === 200), `facet requests ${JSON.stringify(facetRequests)}`);
    check(facetRequests.every((r) => (r.q.match(/"/g) ?? []).length % 2 === 0), `facet requests for unfinished text: ${JSON.stringify(facetRequests)}`);
    noProblems(problems, 'unfinished query');
    await ctx.close();
  });

  test('search ux: the first paint draws at most one screenful of cards, the rest while scrolling', async () => {
    const s = await docsServer();
    for (const [name, viewport] of Object.entries(viewports)) {
      const { ctx, problems } = await browser.context(viewport);
      const page = await ctx.newPage();
      // Notes the cards of the first drawing: the observer runs right after
      // the task that drew them, before anything else can add more.
      await page.addInitScript(() => {
        window.__firstDraw = null;
        new MutationObserver(() => {
          if (window.__firstDraw) return;
          const drawn = Array.from(document.querySelectorAll('.results article.result'));
          if (drawn.length === 0) return;
          window.__firstDraw = {
            count: drawn.length,
            below: drawn.filter((c) => c.getBoundingClientRect().top >= window.innerHeight).length,
            height: window.innerHeight,
          };
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(s.url);
      await page.locator('.search-status').filter({ hasText: 'documents indexed' }).waitFor({ timeout: 30000 });
      await input(page).pressSequentially('w');
      await resultsOf(page, 'w');
      await input(page).pressSequentially('idget');
      await resultsOf(page, 'widget');
      const first = await page.evaluate(() => window.__firstDraw);
      check(first && first.count > 0 && first.below === 0, `${name}: first drawing ${JSON.stringify(first)} goes past one screen`);
      await browser.shot(page, `search-docs-${name}`);

      // Scrolling draws the rest and asks for the next pages.
      const want = 45;
      await waitFor(async () => {
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        return (await cards(page).count()) >= want;
      }, `${name}: ${want} results after scrolling`, 60000);
      const urls = await cards(page).evaluateAll((els) => els.map((e) => e.dataset.url));
      equal(new Set(urls).size, urls.length, `${name}: distinct results`);
      noProblems(problems, `first paint (${name})`);
      await ctx.close();
    }
  });

  test('help page: every example query finds documents', async () => {
    const s = await docsServer();
    const { ctx, problems } = await browser.context();
    const page = await ctx.newPage();
    await page.goto(`${s.url}help`);
    const rows = page.locator('table.query-examples tr[data-query]');
    await rows.first().waitFor();
    const examples = await rows.locator('code').allTextContents();
    check(examples.length >= 10, `examples on the help page: ${examples}`);
    const found = [];
    for (const q of examples) {
      if (q.startsWith('!!')) {
        // The web-search shortcut goes to the configured search.
        const res = await fetch(`${s.url}?q=${encodeURIComponent(q)}`, { redirect: 'manual' });
        equal([res.status, res.headers.get('location')], [302, `https://ws.test/?q=${encodeURIComponent(q.slice(2))}`], q);
        continue;
      }
      const res = await s.api(`/search?format=json&q=${encodeURIComponent(q)}`);
      found.push(`${q}: ${res.total}`);
      check(res.total > 0, `the help example ${q} finds nothing (${found.join('; ')})`);
    }
    noProblems(problems, 'help examples');
    await ctx.close();
  });

  return {
    log: () => server?.log ?? '',
    // A promise even when no case here ran (the runner awaits and catches it).
    stop: async () => { await server?.stop(); },
  };
}
