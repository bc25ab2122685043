#!/usr/bin/env bash
# Regenerates the sitemap and feed fixtures of the import tests with Debian's
# site generators, then checks each feed's article links against Debian's
# python3-feedparser and writes them, one per line, to <feed>.links.
# Needs: apt-get install hugo pelican jekyll ruby-jekyll-feed python3-feedparser
# The tests read only the committed outputs (and mkdocs-doc's sitemaps from
# /usr/share/doc/mkdocs/html/).
set -euo pipefail

out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# hugo: a two-language site; its /sitemap.xml is an index of one sitemap per
# language, each language has an RSS feed.
mkdir -p "$work/hugo/content/posts"
cd "$work/hugo"
cat > hugo.toml <<'CONF'
baseURL = "https://hugo.example/"
title = "Orchard notes"
defaultContentLanguage = "en"
defaultContentLanguageInSubdir = true
disableKinds = ["taxonomy", "term"]
[languages.en]
languageName = "English"
weight = 1
[languages.de]
languageName = "Deutsch"
weight = 2
CONF
post() { printf -- '---\ntitle: "%s"\ndate: %s\n---\n%s\n' "$2" "$3" "$4" > "content/posts/$1"; }
post pruning.en.md "Pruning apple trees" 2024-01-05 "Cut in late winter."
post pruning.de.md "Apfelbäume schneiden" 2024-01-05 "Im Spätwinter schneiden."
post kiwi.en.md "Kiwi vines" 2024-02-10 "Kiwi need a male plant."
post quince.en.md "Quince jelly" 2024-03-15 "Boil slowly."
post quince.de.md "Quittengelee" 2024-03-15 "Langsam kochen."
hugo --quiet
mkdir -p "$out/hugo/en" "$out/hugo/de"
cp public/sitemap.xml "$out/hugo/sitemap.xml"
cp public/en/sitemap.xml "$out/hugo/en/sitemap.xml"
cp public/de/sitemap.xml "$out/hugo/de/sitemap.xml"
cp public/en/index.xml "$out/hugo/en/index.xml"

# pelican: Atom and RSS feeds of every article.
mkdir -p "$work/pelican/content"
cd "$work/pelican"
cat > pelicanconf.py <<'CONF'
AUTHOR = "Orchard"
SITENAME = "Orchard journal"
SITEURL = "https://pelican.example"
TIMEZONE = "UTC"
DEFAULT_LANG = "en"
FEED_DOMAIN = SITEURL
FEED_ALL_ATOM = "feeds/all.atom.xml"
FEED_ALL_RSS = "feeds/all.rss.xml"
CATEGORY_FEED_ATOM = None
TRANSLATION_FEED_ATOM = None
AUTHOR_FEED_ATOM = None
AUTHOR_FEED_RSS = None
RELATIVE_URLS = False
CONF
printf 'Title: Grafting pears\nDate: 2024-04-01 10:00\nSlug: grafting-pears\n\nWhip and tongue grafts take best in spring.\n' > content/grafting.md
printf 'Title: Cider pressing\nDate: 2024-05-02 10:00\nSlug: cider-pressing\n\nWash & mill the apples first.\n' > content/cider.md
printf 'Title: Netting cherries\nDate: 2024-06-03 10:00\nSlug: netting-cherries\n\nBirds find them <em>first</em>.\n' > content/cherries.md
pelican -s pelicanconf.py -o output content -q
mkdir -p "$out/pelican"
cp output/feeds/all.atom.xml output/feeds/all.rss.xml "$out/pelican/"

# jekyll with jekyll-feed: an Atom feed.
mkdir -p "$work/jekyll/_posts"
cd "$work/jekyll"
cat > _config.yml <<'CONF'
title: Orchard diary
url: "https://jekyll.example"
baseurl: ""
plugins:
  - jekyll-feed
CONF
printf -- '---\nlayout: post\ntitle: "Planting plums"\n---\nPlums like deep soil.\n' > _posts/2024-07-01-planting-plums.md
printf -- '---\nlayout: post\ntitle: "Storing walnuts"\n---\nDry them for two weeks.\n' > _posts/2024-08-02-storing-walnuts.md
jekyll build --quiet -d _site
mkdir -p "$out/jekyll"
cp _site/feed.xml "$out/jekyll/feed.xml"

# The JSON Feed (json/feed.json) is written by hand and kept as it is.

# The expected article links, as a reference parser reads them.
cd "$out"
for f in hugo/en/index.xml pelican/all.atom.xml pelican/all.rss.xml jekyll/feed.xml json/feed.json; do
  /usr/bin/python3 - "$f" > "$f.links" <<'PY'
import json, sys
import feedparser
path = sys.argv[1]
if path.endswith(".json"):
    # feedparser reads no JSON Feed: its items' url in document order.
    links = [i["url"] for i in json.load(open(path)).get("items", []) if isinstance(i.get("url"), str)]
else:
    d = feedparser.parse(path)
    if d.bozo:
        sys.exit(f"{path}: {d.bozo_exception}")
    links = [e.link for e in d.entries if e.get("link")]
for l in links:
    print(l)
PY
done
