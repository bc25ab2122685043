import sys
import docx

d = docx.Document()
d.core_properties.title = ""
d.add_paragraph("Seed Swap Checklist")
p = d.add_paragraph()
r = p.add_run("x")
r.bold = True
r.italic = True
r.underline = True
d.add_paragraph("")
d.add_paragraph("Label every packet with the year.")
d.save(sys.argv[1])
