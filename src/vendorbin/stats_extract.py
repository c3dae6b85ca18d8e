"""Prints what a statistics or business-intelligence file says about itself.

Usage: stats_extract.py <file>

The file's extension (lower-case) picks the reader. The result is one line of
JSON on standard output: rows, variableNames, variableLabels, tables,
measureNames or measureCount, worksheets, dashboards, datasources - each only
when the file gives it. A member that cannot be read is left out and the
others are still printed. A file that cannot be opened at all ends the script
with a trace on standard error and a non-zero status.

Optional packages (pyreadstat, pbixray, tableaudocumentapi) are used when
installed; otherwise pandas, SciPy and the standard library read the formats
they can. Each package is imported only when a file needs it.
"""

import json
import os
import struct
import sys
import zipfile

LIMIT = 200
LABEL_LIMIT = 50
# A member read from inside a zip file is never larger than this.
MAX_MEMBER_BYTES = 256 << 20


def first(values, limit=LIMIT):
    out = []
    for v in values:
        if len(out) >= limit:
            break
        out.append(str(v))
    return out


def member(result, key, fn):
    """Sets result[key] = fn(), leaving the key out when fn fails."""
    try:
        value = fn()
    except Exception:
        return
    if value is not None:
        result[key] = value


def optional_import(name):
    try:
        return __import__(name)
    except ImportError:
        return None


# ---- Stata ----------------------------------------------------------------

def read_dta(path, result):
    pyreadstat = optional_import("pyreadstat")
    if pyreadstat is not None:
        _, meta = pyreadstat.read_dta(path, metadataonly=True)
        from_readstat_meta(meta, result)
        return
    from pandas.io.stata import StataReader
    with StataReader(path) as reader:
        # Newer pandas reads the header on first use: a bad file fails here.
        if hasattr(reader, "_ensure_open"):
            reader._ensure_open()
        member(result, "rows", lambda: int(attribute(reader, "nobs", "_nobs")))
        member(result, "variableNames", lambda: first(attribute(reader, "varlist", "_varlist")))
        member(result, "variableLabels", lambda: first(
            [l for l in reader.variable_labels().values() if l], LABEL_LIMIT))


def attribute(obj, *names):
    for name in names:
        if hasattr(obj, name):
            return getattr(obj, name)
    raise AttributeError(names[0])


def from_readstat_meta(meta, result):
    member(result, "rows", lambda: int(meta.number_rows))
    member(result, "variableNames", lambda: first(meta.column_names))
    member(result, "variableLabels", lambda: first([l for l in meta.column_labels if l], LABEL_LIMIT))


# ---- SPSS system files (.sav) ----------------------------------------------

class SavError(Exception):
    pass


def read_sav(path, result):
    pyreadstat = optional_import("pyreadstat")
    if pyreadstat is not None:
        _, meta = pyreadstat.read_sav(path, metadataonly=True)
        from_readstat_meta(meta, result)
        return
    with open(path, "rb") as f:
        header = read_sav_dictionary(f, os.fstat(f.fileno()).st_size)
    if header["rows"] is not None:
        result["rows"] = header["rows"]
    member(result, "variableNames", lambda: first(header["names"]))
    member(result, "variableLabels", lambda: first([l for l in header["labels"] if l], LABEL_LIMIT))


def read_sav_dictionary(f, size):
    """Reads the header and dictionary of an SPSS system file (no data)."""

    def take(n):
        if n < 0 or f.tell() + n > size:
            raise SavError("truncated SPSS file")
        data = f.read(n)
        if len(data) != n:
            raise SavError("truncated SPSS file")
        return data

    head = take(176)
    if head[:4] not in (b"$FL2", b"$FL3"):
        raise SavError("not an SPSS system file")
    endian = "<"
    if struct.unpack("<i", head[64:68])[0] not in (2, 3):
        endian = ">"
        if struct.unpack(">i", head[64:68])[0] not in (2, 3):
            raise SavError("not an SPSS system file")

    def i32():
        return struct.unpack(endian + "i", take(4))[0]

    ncases = struct.unpack(endian + "i", head[80:84])[0]
    short_names, raw_labels, names, labels = [], [], [], []
    long_names = {}
    encoding = None
    ncases64 = None
    while True:
        rec = i32()
        if rec == 2:
            vtype, has_label, n_missing, _print, _write = (i32() for _ in range(5))
            name = take(8)
            label = b""
            if has_label == 1:
                n = i32()
                label = take(n)
                take((4 - n % 4) % 4)
            if abs(n_missing) > 3:
                raise SavError("bad missing-value count")
            take(abs(n_missing) * 8)
            if vtype != -1:
                short_names.append(name)
                raw_labels.append(label)
        elif rec == 3:
            count = i32()
            if count < 0 or count * 9 > size:
                raise SavError("bad value-label count")
            for _ in range(count):
                take(8)
                n = take(1)[0]
                take(n + (8 - (n + 1) % 8) % 8)
            if i32() != 4:
                raise SavError("value labels without their variables")
            count = i32()
            take(count * 4)
        elif rec == 6:
            take(i32() * 80)
        elif rec == 7:
            subtype, unit, count = i32(), i32(), i32()
            if unit < 0 or count < 0 or unit * count > size:
                raise SavError("bad extension record")
            data = take(unit * count)
            if subtype == 13:
                for pair in data.split(b"\t"):
                    if b"=" in pair:
                        short, long = pair.split(b"=", 1)
                        long_names[short.strip()] = long
            elif subtype == 20:
                encoding = data.decode("ascii", "replace").strip()
            elif subtype == 16 and unit == 8 and count == 2:
                ncases64 = struct.unpack(endian + "q", data[8:16])[0]
        elif rec == 999:
            i32()
            break
        else:
            raise SavError("unknown record type %d" % rec)

    def text(b):
        b = b.rstrip(b" \x00")
        try:
            return b.decode(encoding or "utf-8")
        except (LookupError, UnicodeDecodeError):
            return b.decode("latin-1")

    for short, label in zip(short_names, raw_labels):
        names.append(text(long_names.get(short.rstrip(b" "), short)))
        labels.append(text(label))
    rows = ncases if ncases >= 0 else (ncases64 if ncases64 is not None and ncases64 >= 0 else None)
    return {"rows": rows, "names": names, "labels": labels}


# ---- SPSS portable files (.por) ---------------------------------------------

# The portable character set from position 64 on: digits, letters, space and
# punctuation; later positions (graphics) read as "?".
PORTABLE_CHARS = ("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz "
                  ".<(+|&[]!$*);^-/|,%_>?`:#@'=\"")


class PorReader:
    """Tokens of an SPSS portable file: base-30 numbers ending in "/",
    strings with a length in front, 80-column lines."""

    def __init__(self, raw):
        lines = raw.split(b"\n")
        body = b"".join(line.rstrip(b"\r").ljust(80) if i + 1 < len(lines) else line.rstrip(b"\r")
                        for i, line in enumerate(lines))
        if len(body) < 464:
            raise SavError("not an SPSS portable file")
        table = body[200:456]
        decode = {}
        for index in range(64, 256):
            byte = table[index]
            if byte not in decode:
                decode[byte] = PORTABLE_CHARS[index - 64] if index - 64 < len(PORTABLE_CHARS) else "?"
        self.text = "".join(decode.get(b, "?") for b in body[456:])
        if not self.text.startswith("SPSSPORT"):
            raise SavError("not an SPSS portable file")
        self.pos = 8

    def char(self):
        if self.pos >= len(self.text):
            raise SavError("truncated SPSS portable file")
        c = self.text[self.pos]
        self.pos += 1
        return c

    def peek(self):
        while self.pos < len(self.text) and self.text[self.pos] == " ":
            self.pos += 1
        return self.text[self.pos] if self.pos < len(self.text) else "Z"

    def number(self):
        """A number, or None for the missing value "*."."""
        if self.peek() == "*":
            self.pos += 2
            return None
        end = self.text.find("/", self.pos)
        if end < 0 or end - self.pos > 64:
            raise SavError("bad number in SPSS portable file")
        token, self.pos = self.text[self.pos:end], end + 1
        sign = -1 if token.startswith("-") else 1
        token = token.lstrip("-")
        exponent = 0
        for mark in "+-":
            if mark in token[1:]:
                token, exp = token[:token.index(mark, 1)], token[token.index(mark, 1):]
                exponent = int(exp, 30)
        whole, _, frac = token.partition(".")
        value = int(whole or "0", 30) + (int(frac, 30) / 30 ** len(frac) if frac else 0)
        return sign * value * 30.0 ** exponent

    def integer(self):
        v = self.number()
        if v is None or v != v or abs(v) > 1 << 40:
            raise SavError("bad count in SPSS portable file")
        return int(v)

    def string(self):
        n = self.integer()
        if n < 0 or self.pos + n > len(self.text):
            raise SavError("bad string in SPSS portable file")
        s = self.text[self.pos:self.pos + n]
        self.pos += n
        return s


def read_por(path, result):
    pyreadstat = optional_import("pyreadstat")
    if pyreadstat is not None:
        _, meta = pyreadstat.read_por(path, metadataonly=True)
        from_readstat_meta(meta, result)
        return
    with open(path, "rb") as f:
        r = PorReader(f.read())
    if r.char() != "A":
        raise SavError("not an SPSS portable file")
    r.string()
    r.string()
    widths, names, labels = [], [], []
    while True:
        tag = r.char()
        if tag in "1236":
            r.string()
        elif tag in "45":
            r.integer()
        elif tag == "7":
            widths.append(r.integer())
            names.append(r.string())
            labels.append("")
            for _ in range(6):
                r.integer()
        elif tag in "89A" and widths:
            r.string() if widths[-1] else r.number()
        elif tag == "B" and widths:
            for _ in range(2):
                r.string() if widths[-1] else r.number()
        elif tag == "C" and labels:
            labels[-1] = r.string()
        elif tag == "D":
            count = r.integer()
            labelled = [r.string() for _ in range(count)]
            # The values are text when the variables are.
            is_text = bool(labelled) and labelled[0] in names and widths[names.index(labelled[0])] > 0
            for _ in range(r.integer()):
                r.string() if is_text else r.number()
                r.string()
        elif tag == "E":
            for _ in range(r.integer()):
                r.string()
        elif tag == "F":
            break
        else:
            raise SavError("unknown record %r in SPSS portable file" % tag)
    member(result, "variableNames", lambda: first(names))
    member(result, "variableLabels", lambda: first([l for l in labels if l], LABEL_LIMIT))

    def rows():
        count = 0
        while r.peek() != "Z":
            for w in widths:
                r.string() if w else r.number()
            count += 1
        return count
    member(result, "rows", rows)


# ---- MATLAB ----------------------------------------------------------------

def read_mat(path, result):
    from scipy.io import loadmat
    data = loadmat(path, simplify_cells=True)
    member(result, "variableNames", lambda: first(k for k in data.keys() if not k.startswith("__")))


# ---- Power BI --------------------------------------------------------------

def read_powerbi(path, ext, result):
    pbixray = optional_import("pbixray")
    if pbixray is not None:
        model = pbixray.PBIXRay(path)
        member(result, "tables", lambda: first(model.tables))

        def measures():
            m = model.dax_measures
            if "Name" in m.columns:
                result["measureNames"] = first(m["Name"])
            else:
                result["measureCount"] = int(len(m))
        member(result, "_", measures)
        return
    if ext == ".pbix":
        print(json.dumps({"error": "pbixray is not available on this platform"}))
        sys.exit(0)
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("DataModelSchema")
        if info.file_size > MAX_MEMBER_BYTES:
            raise ValueError("DataModelSchema is too large")
        raw = z.read(info)
    schema = json.loads(decode_json_text(raw))
    tables = [t for t in schema.get("model", {}).get("tables", []) if isinstance(t, dict)]
    member(result, "tables", lambda: first(t["name"] for t in tables))
    member(result, "measureNames", lambda: first(
        m["name"] for t in tables for m in t.get("measures", []) if isinstance(m, dict) and "name" in m) or None)


def decode_json_text(raw):
    if raw.startswith(b"\xff\xfe") or raw.startswith(b"\xfe\xff"):
        return raw.decode("utf-16")
    if len(raw) >= 2 and raw[1:2] == b"\x00":
        return raw.decode("utf-16-le")
    return raw.decode("utf-8-sig")


# ---- Tableau ---------------------------------------------------------------

def read_tableau(path, ext, result):
    tda = optional_import("tableaudocumentapi")
    if tda is not None and ext in (".twb", ".twbx"):
        wb = tda.Workbook(path)
        member(result, "worksheets", lambda: first(wb.worksheets))
        member(result, "dashboards", lambda: first(wb.dashboards))
        member(result, "datasources", lambda: first(d.caption or d.name for d in wb.datasources))
        return
    import xml.etree.ElementTree as ET
    if ext == ".twbx":
        with zipfile.ZipFile(path) as z:
            inner = [i for i in z.infolist() if i.filename.lower().endswith(".twb")]
            if not inner:
                raise ValueError("no workbook inside the packaged workbook")
            inner.sort(key=lambda i: (i.filename.count("/"), i.filename))
            if inner[0].file_size > MAX_MEMBER_BYTES:
                raise ValueError("workbook is too large")
            root = ET.fromstring(z.read(inner[0]))
    else:
        root = ET.parse(path).getroot()

    def source_name(d):
        return d.get("caption") or d.get("name") or ""

    if root.tag == "datasource":
        member(result, "datasources", lambda: first([source_name(root)]))
        return
    member(result, "worksheets", lambda: first(
        w.get("name", "") for w in root.findall("./worksheets/worksheet")))
    member(result, "dashboards", lambda: first(
        d.get("name", "") for d in root.findall("./dashboards/dashboard")))
    member(result, "datasources", lambda: first(
        source_name(d) for d in root.findall("./datasources/datasource")))


def main(argv):
    if len(argv) != 2:
        print(json.dumps({"error": "usage: stats_extract.py <file>"}))
        return 1
    path = argv[1]
    ext = os.path.splitext(path)[1].lower()
    result = {}
    if ext == ".dta":
        read_dta(path, result)
    elif ext == ".sav":
        read_sav(path, result)
    elif ext == ".por":
        read_por(path, result)
    elif ext == ".mat":
        read_mat(path, result)
    elif ext in (".pbix", ".pbit"):
        read_powerbi(path, ext, result)
    elif ext in (".twb", ".twbx", ".tds"):
        read_tableau(path, ext, result)
    else:
        print(json.dumps({"error": "no extractor registered for " + ext}))
        return 1
    result.pop("_", None)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
