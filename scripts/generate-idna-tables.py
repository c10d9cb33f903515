#!/usr/bin/env python3
"""Writes apps/desktop-app/base/idna_tables.inc: the Unicode data that domain-name processing in
base/idna.cpp needs, all of one Unicode version.

Sources (Debian packages only): the IDNA mapping table and the joining types from python3-idna,
and canonical decompositions, combining classes, general categories and bidirectional classes
from Python's own unicodedata. The script refuses to run when the two Unicode versions differ.
Run by hand after an upgrade of either package, and commit the output:
    python3 scripts/generate-idna-tables.py
"""
import importlib.util
import os
import sys
import unicodedata

DEBIAN_IDNA = "/usr/lib/python3/dist-packages/idna"
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "apps", "desktop-app", "base", "idna_tables.inc")


def load(name):
    # Debian's copy on purpose: a pip-installed idna elsewhere on the path may carry other data.
    path = os.path.join(DEBIAN_IDNA, name + ".py")
    if not os.path.exists(path):
        sys.exit(f"{path} not found: install the Debian package python3-idna")
    spec = importlib.util.spec_from_file_location("idna_" + name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


uts46 = load("uts46data")
idnadata = load("idnadata")
if uts46.__version__ != unicodedata.unidata_version or idnadata.__version__ != unicodedata.unidata_version:
    sys.exit(f"Unicode versions differ: mapping table {uts46.__version__}, joining types "
             f"{idnadata.__version__}, unicodedata {unicodedata.unidata_version}")

MAX = 0x110000

# --- Mapping: one status per code point; UseSTD3ASCIIRules is always off for URLs, so the
# two STD3 statuses fold into valid and mapped.
rows = uts46.uts46data
status_of = {"V": "valid", "D": "deviation", "M": "mapped", "I": "ignored", "X": "disallowed"}
entries = []  # (first, status, mapping)
for i, row in enumerate(rows):
    first, status = row[0], row[1]
    mapping = row[2] if len(row) > 2 else None
    if status == "3":
        status = "mapped" if mapping is not None else "valid"
    else:
        status = status_of[status]
    if status not in ("mapped", "deviation"):
        mapping = None
    if status == "deviation" and mapping is None:
        mapping = ""
    entries.append((first, status, mapping))
merged = []
for first, status, mapping in entries:
    if merged and merged[-1][1] == status and merged[-1][2] == mapping and status != "mapped":
        continue
    if merged and status == "mapped" and merged[-1][1] == "mapped" and merged[-1][2] == mapping:
        continue
    merged.append((first, status, mapping))

pool = []
pool_index = {}


def intern(text):
    if text in pool_index:
        return pool_index[text]
    cps = [ord(c) for c in text]
    # Reuse an existing run when the same code points already sit in the pool.
    offset = len(pool)
    pool.extend(cps)
    pool_index[text] = offset
    return offset


mapping_rows = []
for first, status, mapping in merged:
    if mapping is None or status == "deviation":
        mapping_rows.append((first, status, 0, 0))
    else:
        mapping_rows.append((first, status, intern(mapping), len(mapping)))

# --- Canonical combining classes (ranges of equal non-zero class).
ccc_ranges = []
for cp in range(MAX):
    c = unicodedata.combining(chr(cp))
    if c == 0:
        continue
    if ccc_ranges and ccc_ranges[-1][1] == cp - 1 and ccc_ranges[-1][2] == c:
        ccc_ranges[-1][1] = cp
    else:
        ccc_ranges.append([cp, cp, c])

# --- Full canonical decompositions (Hangul syllables are left to the algorithm).
decompositions = []
decomposition_pool = []
for cp in range(MAX):
    if 0xAC00 <= cp <= 0xD7A3:
        continue
    d = unicodedata.normalize("NFD", chr(cp))
    if d != chr(cp):
        decompositions.append((cp, len(decomposition_pool), len(d)))
        decomposition_pool.extend(ord(c) for c in d)

# --- Primary composites: canonical pairs that NFC keeps composed.
compositions = []
for cp in range(MAX):
    if 0xAC00 <= cp <= 0xD7A3:
        continue
    d = unicodedata.decomposition(chr(cp))
    if not d or d.startswith("<"):
        continue
    parts = [int(x, 16) for x in d.split()]
    if len(parts) == 2 and unicodedata.normalize("NFC", chr(cp)) == chr(cp):
        compositions.append((parts[0], parts[1], cp))
compositions.sort()

# --- General category Mark.
mark_ranges = []
for cp in range(MAX):
    if unicodedata.category(chr(cp)).startswith("M"):
        if mark_ranges and mark_ranges[-1][1] == cp - 1:
            mark_ranges[-1][1] = cp
        else:
            mark_ranges.append([cp, cp])

# --- Bidirectional classes, in the groups the bidi rule tells apart.
bidi_names = ["other", "L", "R", "AL", "AN", "EN", "ES", "CS", "ET", "ON", "BN", "NSM"]
bidi_ranges = []
for cp in range(MAX):
    b = unicodedata.bidirectional(chr(cp))
    k = bidi_names.index(b) if b in bidi_names else 0
    if bidi_ranges and bidi_ranges[-1][1] == k:
        continue
    bidi_ranges.append((cp, k))

# --- Joining types L, D, R, T (the ones the joiner rule reads).
joining_names = {ord("L"): "left", ord("D"): "dual", ord("R"): "right", ord("T"): "transparent"}
joining_ranges = []
for cp in sorted(idnadata.joining_types):
    t = joining_names.get(idnadata.joining_types[cp])
    if t is None:
        continue
    if joining_ranges and joining_ranges[-1][1] == cp - 1 and joining_ranges[-1][2] == t:
        joining_ranges[-1][1] = cp
    else:
        joining_ranges.append([cp, cp, t])


def chunks(items, per_line):
    for i in range(0, len(items), per_line):
        yield "    " + " ".join(items[i:i + per_line])


out = []
out.append("// Generated by scripts/generate-idna-tables.py from Debian's python3-idna and Python's")
out.append(f"// unicodedata (Unicode {unicodedata.unidata_version}); do not edit by hand.")
out.append("// clang-format off")
out.append("")
out.append(f'constexpr std::string_view unicode_version = "{unicodedata.unidata_version}";')
out.append("")
out.append("constexpr char32_t mapping_pool[] = {")
out.extend(chunks([f"0x{c:X}," for c in pool] or ["0,"], 12))
out.append("};")
out.append("")
out.append("// Each row holds from its first code point up to the next row's.")
out.append("constexpr MappingRow mapping_rows[] = {")
short = {"valid": "V", "mapped": "M", "deviation": "D", "ignored": "I", "disallowed": "X"}
out.extend(chunks([f"{{0x{f:X},{short[s]},{o},{n}}}," for f, s, o, n in mapping_rows], 6))
out.append("};")
out.append("")
out.append("constexpr CombiningRange combining_ranges[] = {")
out.extend(chunks([f"{{0x{a:X},0x{b:X},{c}}}," for a, b, c in ccc_ranges], 6))
out.append("};")
out.append("")
out.append("constexpr char32_t decomposition_pool[] = {")
out.extend(chunks([f"0x{c:X}," for c in decomposition_pool], 12))
out.append("};")
out.append("")
out.append("constexpr Decomposition decompositions[] = {")
out.extend(chunks([f"{{0x{c:X},{o},{n}}}," for c, o, n in decompositions], 6))
out.append("};")
out.append("")
out.append("constexpr Composition compositions[] = {")
out.extend(chunks([f"{{0x{a:X},0x{b:X},0x{c:X}}}," for a, b, c in compositions], 5))
out.append("};")
out.append("")
out.append("constexpr CodePointRange mark_ranges[] = {")
out.extend(chunks([f"{{0x{a:X},0x{b:X}}}," for a, b in mark_ranges], 8))
out.append("};")
out.append("")
out.append("// Each row holds from its first code point up to the next row's.")
out.append("constexpr BidiRow bidi_rows[] = {")
out.extend(chunks([f"{{0x{f:X},Bidi::{bidi_names[k]}}}," for f, k in bidi_ranges], 6))
out.append("};")
out.append("")
out.append("constexpr JoiningRange joining_ranges[] = {")
out.extend(chunks([f"{{0x{a:X},0x{b:X},Joining::{t}}}," for a, b, t in joining_ranges], 4))
out.append("};")
out.append("")
out.append("// clang-format on")

with open(OUT, "w", encoding="utf-8") as f:
    f.write("\n".join(out) + "\n")
print(f"{os.path.relpath(OUT)}: {len(mapping_rows)} mapping rows, {len(pool)} mapped code points, "
      f"{len(ccc_ranges)} combining ranges, {len(decompositions)} decompositions, "
      f"{len(compositions)} compositions, {len(mark_ranges)} mark ranges, {len(bidi_ranges)} bidi rows, "
      f"{len(joining_ranges)} joining ranges")
