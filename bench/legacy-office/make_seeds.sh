#!/usr/bin/env bash
# Makes the two seed files of the legacy-office benchmark with LibreOffice:
# seed.xls, a workbook of three sheets (400 rows each of text, numbers, dates
# and formulas), and seed.doc, a report of 250 paragraphs and 12 tables.
# The benchmark derives its 50 + 50 inputs from them. Needs
# libreoffice-calc-nogui and libreoffice-writer-nogui; the outputs are
# committed and the benchmark does not run this.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import random, sys
out = sys.argv[1]
rnd = random.Random(7)
words = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu bolt nut washer flange gasket").split()
def phrase(n): return " ".join(rnd.choice(words) for _ in range(n))
ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" '
      'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"')
sheets = []
for s in range(3):
    rows = []
    for r in range(1, 401):
        rows.append('<table:table-row><table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
                    '<table:table-cell office:value-type="float" office:value="%d"><text:p/></table:table-cell>'
                    '<table:table-cell office:value-type="float" office:value="%.3f"><text:p/></table:table-cell>'
                    '<table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2023-%02d-%02dT10:30:00"><text:p/></table:table-cell>'
                    '<table:table-cell table:formula="of:=[.B%d]*[.C%d]"><text:p/></table:table-cell>'
                    '<table:table-cell table:formula="of:=[.A%d]&amp;&quot;#&quot;&amp;[.B%d]"><text:p/></table:table-cell></table:table-row>'
                    % (phrase(3), rnd.randint(1, 10**6), rnd.random() * 1000, rnd.randint(1, 12), rnd.randint(1, 28), r, r, r, r))
    sheets.append('<table:table table:name="Sheet%d">%s</table:table>' % (s + 1, "".join(rows)))
open(out + "/seed.fods", "w").write(
    '<?xml version="1.0" encoding="UTF-8"?><office:document %s office:version="1.3" '
    'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:automatic-styles>'
    '<number:date-style style:name="N1"><number:year/><number:text>-</number:text><number:month/></number:date-style>'
    '<style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/></office:automatic-styles>'
    '<office:body><office:spreadsheet>%s</office:spreadsheet></office:body></office:document>' % (ns, "".join(sheets)))
body = []
for i in range(250):
    body.append("<text:p>%s.</text:p>" % phrase(rnd.randint(8, 40)).capitalize())
    if i % 20 == 19:
        rows = "".join("<table:table-row>%s</table:table-row>" % "".join(
            "<table:table-cell><text:p>%s</text:p></table:table-cell>" % phrase(2) for _ in range(6)) for _ in range(8))
        body.append('<table:table table:name="T%d"><table:table-column table:number-columns-repeated="6"/>%s</table:table>' % (i, rows))
open(out + "/seed.fodt", "w").write(
    '<?xml version="1.0" encoding="UTF-8"?><office:document %s office:version="1.3" '
    'office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>%s</office:text></office:body>'
    '</office:document>' % (ns, "".join(body)))
PY
soffice "-env:UserInstallation=file://$work/profile" --headless --convert-to 'xls:MS Excel 97' --outdir "$work/out" "$work/seed.fods" >/dev/null
soffice "-env:UserInstallation=file://$work/profile" --headless --convert-to 'doc:MS Word 97' --outdir "$work/out" "$work/seed.fodt" >/dev/null
cp "$work/out/seed.xls" "$work/out/seed.doc" "$here/"
ls -l "$here"/seed.*
