#!/bin/sh
# Regenerates the DOCX and Org fixtures made by outside writers. Run once by
# hand from this directory (needs pandoc, LibreOffice Writer and python3-docx);
# the tests read the committed outputs and need none of these programs.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# pandoc: the title from the metadata block, headings, emphasis.
pandoc -s -f markdown -t docx -o pandoc.docx writers/pandoc.md

# LibreOffice: no document title, so the first Heading 1 names it.
cp writers/libreoffice.html "$tmp/libreoffice.html"
soffice --headless --convert-to docx:"MS Word 2007 XML" --outdir "$tmp" "$tmp/libreoffice.html" >/dev/null
cp "$tmp/libreoffice.docx" libreoffice.docx

# python3-docx: no title and no heading, so the first paragraph names it.
/usr/bin/python3 writers/python-docx.py python-docx.docx

# pandoc's Org writer, from an Org source.
pandoc -s -f org -t org -o pandoc-tasks.org writers/tasks.org
