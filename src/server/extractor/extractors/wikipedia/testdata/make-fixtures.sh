#!/bin/sh
# Renders the article bodies of the fixtures with Debian's MediaWiki and
# wraps them in the hand-written page chrome. Run by hand once; the output is
# committed. Needs: apt-get install mediawiki php-cli php-sqlite3 php-mbstring
# php-xml php-intl. Uses a throw-away SQLite wiki under a temporary directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mw=/usr/share/mediawiki
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 24 /dev/urandom | base64 > "$work/pass"
php "$mw/maintenance/install.php" --quiet --dbtype sqlite --dbpath "$work/db" --dbname fixtures \
  --confpath "$work" --scriptpath "" --server "https://en.wikipedia.org" --passfile "$work/pass" \
  --extensions Cite Fixtures Admin
cat >> "$work/LocalSettings.php" <<'PHP'
$wgArticlePath = "/wiki/$1";
$wgParserEnableLegacyMediaDOM = false;
$wgUseImageResize = false;
$wgEnableUploads = true;
PHP
cat >> "$work/LocalSettings.php" <<PHP
\$wgUploadDirectory = "$work/images";
\$wgUploadPath = "/images";
\$wgLockManagers = [['name' => 'fsLockManager', 'class' => 'FSLockManager', 'lockDirectory' => "$work/lock"]];
PHP
# Small images so that figures and the gallery render real img elements.
python3 - "$work/dot.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
raw = b"".join(b"\0" + b"\xff\x00\x00" * 4 for _ in range(3))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 2, 0, 0, 0)) + \
    chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
mkdir "$work/img"
for f in Veskobrook Mill Bridge Square Boat Fish; do cp "$work/dot.png" "$work/img/$f.png"; done
php "$mw/maintenance/importImages.php" --conf "$work/LocalSettings.php" --quiet "$work/img" png
for name in article; do
  body=$(php "$mw/maintenance/parse.php" --conf "$work/LocalSettings.php" --title Veskobrook \
    < "$here/$name.wikitext")
  {
    cat "$here/$name.head.html"
    printf '%s\n' "$body"
    cat "$here/$name.tail.html"
  } > "$here/$name.html"
done
