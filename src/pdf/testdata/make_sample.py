import zlib
objs = {}
objs[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
objs[2] = b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"
for pid, cid, txt in ((3, 5, b"Hello from page one"), (4, 6, b"Second page (with parens)")):
    objs[pid] = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 7 0 R >> >> /Contents %d 0 R >>" % cid
    content = b"BT /F1 24 Tf 72 700 Td (" + txt.replace(b"(", b"\\(").replace(b")", b"\\)") + b") Tj ET\n"
    data = zlib.compress(content)
    objs[cid] = (b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data)) + data + b"\nendstream"
objs[7] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
title = "Vesko sample \u2713".encode("utf-16-be")
objs[8] = b"<< /Title <FEFF" + title.hex().upper().encode() + b"> /Author (Ann \\200 Bo) /Subject (plain ascii) /Keywords [(one) (two) 3 4.5 /Name true null] >>"
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offs = {}
for i in sorted(objs):
    offs[i] = len(out)
    out += b"%d 0 obj\n" % i + objs[i] + b"\nendobj\n"
xref = len(out)
n = max(objs) + 1
out += b"xref\n0 %d\n0000000000 65535 f \n" % n
for i in range(1, n):
    out += b"%010d 00000 n \n" % offs[i]
out += b"trailer\n<< /Size %d /Root 1 0 R /Info 8 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>] >>\nstartxref\n%d\n%%%%EOF\n" % (n, xref)
open("sample.pdf", "wb").write(out)
