#!/usr/bin/python3
"""Writes the small hand-made PDFs that check how the reader keeps words
apart and decodes fonts, and beside each one the text pdftotext gives for it
(fixture.pdf -> fixture.pdftotext.txt, with `pdftotext -enc UTF-8`).

Run from this directory: /usr/bin/python3 make_fixtures.py
"""
import subprocess
import zlib

COURIER_WIDTHS = "/FirstChar 32 /LastChar 126 /Widths [%s]" % " ".join(["600"] * 95)


def build(objects, header=b"%PDF-1.7\n", tail=b""):
    """objects: {id: bytes body or (dict entries, stream data)}; object 1 is the catalog."""
    out = bytearray(header + b"%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for oid in sorted(objects):
        offsets[oid] = len(out)
        body = objects[oid]
        if isinstance(body, tuple):
            entries, data = body
            data = zlib.compress(data)
            body = b"<<" + entries + b" /Filter /FlateDecode /Length %d>>\nstream\n" % len(data) + data + b"\nendstream"
        out += b"%d 0 obj\n" % oid + body + b"\nendobj\n"
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f\r\n" % size
    for oid in range(1, size):
        out += (b"%010d 00000 n\r\n" % offsets[oid]) if oid in offsets else b"0000000000 65535 f\r\n"
    out += b"trailer\n<</Size %d /Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return bytes(out) + tail


def page_doc(content, fonts, extra=None, xobjects=b""):
    objs = {
        1: b"<</Type /Catalog /Pages 2 0 R>>",
        2: b"<</Type /Pages /Count 1 /Kids [3 0 R]>>",
        3: b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources <</Font <<"
           + fonts + b">>" + xobjects + b">>>>",
        4: (b"", content),
    }
    objs.update(extra or {})
    return objs


def courier(base=b"Courier", encoding=b"/Encoding /WinAnsiEncoding"):
    return b"<</Type /Font /Subtype /Type1 /BaseFont /" + base + b" " + encoding + b" " + COURIER_WIDTHS.encode() + b">>"


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)
    text = subprocess.run(["pdftotext", "-q", "-enc", "UTF-8", name, "-"], check=True, capture_output=True).stdout
    with open(name[:-4] + ".pdftotext.txt", "wb") as f:
        f.write(text)


# Words placed only by position: lines set with Tm, a font change after a
# sideways Td, table cells set with Tm, and kerning that must not split.
write("words-apart.pdf", build(page_doc(
    b"BT /F1 12 Tf 1 0 0 1 72 700 Tm (first) Tj 1 0 0 1 72 686 Tm (second) Tj 1 0 0 1 72 672 Tm (third) Tj ET\n"
    b"BT /F1 12 Tf 72 640 Td (alpha) Tj /F2 12 Tf 50 0 Td (beta) Tj /F1 12 Tf 50 0 Td (gamma) Tj ET\n"
    b"BT /F1 10 Tf 1 0 0 1 72 600 Tm (Cabbage) Tj 1 0 0 1 200 600 Tm (17) Tj 1 0 0 1 300 600 Tm (green) Tj\n"
    b"1 0 0 1 72 588 Tm (Turnip) Tj 1 0 0 1 200 588 Tm (5) Tj 1 0 0 1 300 588 Tm (white) Tj ET\n"
    b"BT /F1 12 Tf 72 560 Td [(kern) -20 (ing)] TJ [( stays) -600 (whole)] TJ ET\n",
    b"/F1 5 0 R /F2 6 0 R",
    {5: courier(), 6: courier(b"Courier-Bold")})))

# Text drawn by form XObjects: a form used twice, and a form inside a form.
write("form-xobject.pdf", build(page_doc(
    b"BT /F1 12 Tf 72 720 Td (Page text) Tj ET\n"
    b"q 1 0 0 1 72 600 cm /Fm1 Do Q q 1 0 0 1 72 400 cm /Fm1 Do Q\n",
    b"/F1 5 0 R",
    {5: courier(),
     6: (b"/Type /XObject /Subtype /Form /BBox [0 0 400 100] /Resources <</Font <</G 5 0 R>> "
         b"/XObject <</Fm2 7 0 R>>>>",
         b"BT /G 12 Tf 0 60 Td (Slide heading) Tj 0 -20 Td (Bullet one) Tj ET q 1 0 0 1 0 0 cm /Fm2 Do Q"),
     7: (b"/Type /XObject /Subtype /Form /BBox [0 0 400 100] /Matrix [1 0 0 1 20 0] "
         b"/Resources <</Font <</H 5 0 R>>>>",
         b"BT /H 10 Tf 0 10 Td (Nested form words) Tj ET")},
    b" /XObject <</Fm1 6 0 R>>")))

# A font whose ToUnicode map says what its glyphs mean, although it also
# names an encoding; codes the map leaves out decode through the encoding.
cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        b"/CMapName /Fixture-UCS def /CMapType 2 def\n"
        b"1 begincodespacerange <00> <FF> endcodespacerange\n"
        b"3 beginbfchar <41> <0416> <42> <0443> <43> <043A> endbfchar\n"
        b"endcmap CMapName currentdict /CMap defineresource pop end end")
write("tounicode-first.pdf", build(page_doc(
    b"BT /F1 12 Tf 72 700 Td (ABC) Tj 0 -20 Td (plain words) Tj ET\n",
    b"/F1 5 0 R",
    {5: b"<</Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding /ToUnicode 6 0 R "
        + COURIER_WIDTHS.encode() + b">>",
     6: (b"", cmap)})))

# Simple fonts that name no encoding: a standard font's StandardEncoding
# (with its fi ligature) and the Symbol font's Greek letters.
write("builtin-encodings.pdf", build(page_doc(
    b"BT /F1 12 Tf 72 700 Td (\\256nd the \\256rst o\\256ce) Tj 0 -20 Td (it\\047s) Tj ET\n"
    b"BT /F2 12 Tf 72 640 Td (abg W) Tj ET\n",
    b"/F1 5 0 R /F2 6 0 R",
    {5: b"<</Type /Font /Subtype /Type1 /BaseFont /Times-Roman>>",
     6: b"<</Type /Font /Subtype /Type1 /BaseFont /Symbol>>"})))

# Files that are valid although the reader once refused them: a space after
# the version, version 2.0, and padding after the end-of-file marker.
simple = page_doc(b"BT /F1 12 Tf 72 700 Td (Header words) Tj ET\n", b"/F1 5 0 R", {5: courier()})
write("header-trailing-space.pdf", build(simple, header=b"%PDF-1.4 \n"))
write("version-2.0.pdf", build(simple, header=b"%PDF-2.0\n"))
write("eof-padding.pdf", build(simple, tail=b"\0" * 600))


def afm_widths(path="/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.afm"):
    """The WinAnsi widths 32..126 of Helvetica's metric twin, as Widths entries."""
    widths = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("C "):
                fields = dict(p.strip().split(" ", 1) for p in line.strip().rstrip(";").split(";") if p.strip())
                widths[int(fields["C"])] = fields["WX"].strip()
    return "/FirstChar 32 /LastChar 126 /Widths [%s]" % " ".join(widths.get(c, "0") for c in range(32, 127))


def helvetica():
    return b"<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding " + afm_widths().encode() + b">>"


# Character and word spacing inside one string: a space made by Tc between
# two glyphs, a footer whose letters Tc pulls apart, letter-spaced words
# whose real spaces stay the only breaks; and, on a page of their own,
# spaces that negative Tw narrows to a quarter of a point.
write("char-spacing.pdf", build(page_doc(
    b"BT /F1 10 Tf 72 700 Td (an) Tj 3 Tc (y) Tj 0 Tc (other words) Tj ET\n"
    b"BT /F1 10 Tf 1 0 0 1 72 660 Tm (TA) Tj 190 Tc (RJ) Tj 0 Tc 1 0 0 1 287 660 Tm (uly 13) Tj ET\n"
    b"BT /F1 12 Tf 72 620 Td 2 Tc (Letters spaced apart here.) Tj ET\n",
    b"/F1 5 0 R",
    {5: helvetica()})))
write("narrow-space.pdf", build(page_doc(
    b"BT /F1 10 Tf 72 580 Td -2.5 Tw (PA TTERN matching) Tj ET\n", b"/F1 5 0 R", {5: helvetica()})))

# A Type 3 font drawn in a glyph space of its own (FontMatrix 0.12) at size
# 1, without a space glyph: kerns of a few glyph units stay inside words,
# wider moves part them. It names its fi ligature "f_i", and code 12 by a
# name no glyph list knows.
T3_NAMES = "a b d e f_i l n o p s v"
t3_codes = {n: 97 + i for i, n in enumerate(T3_NAMES.split())}
t3_procs = b" ".join(b"/%s %d 0 R" % (n.encode(), 10 + i) for i, n in enumerate(T3_NAMES.split()))
t3_objs = {10 + i: (b"", b"40 0 0 0 30 50 d1 0 0 30 50 re f") for i in range(len(T3_NAMES.split()))}
t3_objs[20] = (b"", b"40 0 0 0 30 50 d1 0 0 30 50 re f")
t3_diff = b" ".join(b"%d /%s" % (c, n.encode()) for n, c in t3_codes.items())


def t3(word):
    return bytes(t3_codes["f_i" if ch == "\x01" else ch] for ch in word)


write("type3-space.pdf", build(page_doc(
    b"BT /T3 1 Tf 72 700 Td [(" + t3("b") + b") 3 (" + t3("een") + b") -1800 (" + t3("develop") + b") 3 (" + t3("ed") + b")] TJ ET\n"
    b"BT /T3 1 Tf 72 680 Td [(" + t3("\x01ne") + b") -1800 (\\014) -1800 (" + t3("lobe") + b")] TJ ET\n",
    b"/T3 5 0 R",
    {**{5: b"<</Type /Font /Subtype /Type3 /FontBBox [0 0 40 50] /FontMatrix [0.12 0 0 0.12 0 0] "
             b"/CharProcs <<" + t3_procs + b" /g12 20 0 R>> /Encoding <</Type /Encoding /Differences [" + t3_diff
             + b" 12 /g12]>> /FirstChar 12 /LastChar 112 /Widths [40" + b" 0" * 84 + b" 40" * 16 + b"] /Resources <<>>>>"},
     **t3_objs})))

# The standard Helvetica named without widths: pieces placed end to end by
# position must join as they would with the font's own widths.
write("no-widths.pdf", build(page_doc(
    b"BT /F1 10 Tf 1 0 0 1 72 700 Tm (TA) Tj 1 0 0 1 84.78 700 Tm (RJ) Tj ET\n"
    b"BT /F2 10 Tf 1 0 0 1 72 680 Tm (Wim) Tj 1 0 0 1 90.33 680 Tm (bledon) Tj ET\n",
    b"/F1 5 0 R /F2 6 0 R",
    {5: b"<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
     6: b"<</Type /Font /Subtype /Type1 /BaseFont /Arial,Bold /Encoding /WinAnsiEncoding>>"})))

# A title drawn twice over itself, shifted a little (a shadow), and a fake
# bold drawn glyph by glyph twice.
write("overprint.pdf", build(page_doc(
    b"BT /F1 18 Tf 1 0 0 1 72 700 Tm (SAMPLE MOM) Tj 1 0 0 1 72.6 700.4 Tm (SAMPLE MOM) Tj ET\n"
    b"BT /F1 12 Tf 72 660 Td [(A) 617 (A) 50 (M) 783 (M) 50 (P) 617 (P) 50 (L) 506 (L) 50 (E) 617 (E)] TJ ET\n"
    b"BT /F1 12 Tf 72 640 Td (all llamas look well) Tj ET\n",
    b"/F1 5 0 R",
    {5: helvetica()})))
