#!/usr/bin/env python3
"""Writes the batch files of a unity build and prints their paths, one per line.

usage: unity-batches.py ROOT OUT_DIR NAME SIZE PRELUDE SOURCE...

Each batch includes up to SIZE sources (paths relative to ROOT, so that another clone of the
tree compiles the same text), each after the lines PRELUDE ("" for none), in which @STEM@ stands
for the source's file name without its extension: a name the prelude defines as a macro is
renamed in each source, and so is never a name two sources share.

Two sources never share a batch when one defines at namespace scope a name that none of its own
headers declares, and the other defines or sees the same name (itself or through the tree's
headers it includes): in one translation unit the two would collide, or worse, an overload of one
file would silently take over a call of the other. A batch file is rewritten only when its text
changes, so that its object stays built.
"""
import json
import os
import re
import sys

TOKEN = re.compile(r"[A-Za-z_]\w*|::|[{}()\[\];=<>,]|\S")
KEYWORDS = {
    "static", "inline", "constexpr", "consteval", "constinit", "const", "volatile", "extern",
    "thread_local", "unsigned", "signed", "auto", "void", "int", "char", "bool", "long", "short",
    "double", "float", "typename", "decltype", "noexcept", "override", "final", "mutable",
    "static_assert", "alignas", "return", "sizeof", "template",
}


LITERAL = re.compile(
    r"//[^\n]*|/\*.*?\*/"                     # comments
    r'|(?<![\w])R"([^(\s]*)\(.*?\)\1"'          # raw strings
    r'|"(?:\\.|[^"\\\n])*"'                     # strings
    r"|(?<![0-9A-Za-z_])'(?:\\.|[^'\\\n])*'",   # characters (not digit separators)
    re.S)


def strip(text):
    """The text without comments, string and character literals; line breaks kept."""
    def blank(m):
        literal = m.group(0)
        return ("  " if literal[0] == "/" else ' "" ') + "\n" * literal.count("\n")
    return LITERAL.sub(blank, text)


def skip_angles(tokens, i):
    """The index after the template argument list that starts at tokens[i] ("<")."""
    depth = 0
    while i < len(tokens):
        if tokens[i] == "<":
            depth += 1
        elif tokens[i] == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif tokens[i] in ";{":
            return i
        i += 1
    return i


def declared_name(statement):
    """The name a namespace-scope statement declares, or None."""
    t = list(statement)
    while t and t[0] == "template":
        t = t[skip_angles(t, 1):]
    while t and t[0] == "[" and len(t) > 1 and t[1] == "[":
        j = 2
        while j + 1 < len(t) and not (t[j] == "]" and t[j + 1] == "]"):
            j += 1
        t = t[j + 2:]
    if not t or t[0] == "namespace" or t[:2] == ["using", "namespace"]:
        return None  # a namespace alias may be repeated, a using-directive declares nothing
    if t[0] == "using":
        return t[1] if len(t) > 2 and t[2] == "=" else None
    if t[0] in ("extern", "friend") and len(t) > 1 and t[1] == "template":
        return None
    if t[0] in ("struct", "class", "union", "enum"):
        rest = [x for x in t[1:] if x not in ("class", "struct", "final")]
        if not rest or t[-1] == ";" and "{" not in t:
            return None  # a declaration only
        return rest[0] if re.match(r"[A-Za-z_]", rest[0]) else None
    # A function (the name before its parameter list) or a variable (the name before its value).
    depth = 0
    for j, tok in enumerate(t):
        if tok == "<":
            depth += 1
        elif tok == ">":
            depth = max(0, depth - 1)
        elif depth == 0 and tok in ("(", "=", "{", "[", ";"):
            if "operator" in t[:j]:
                return None  # an operator: told apart by its operand types
            k = j - 1
            if k < 0 or not re.match(r"[A-Za-z_]\w*$", t[k]) or t[k] in KEYWORDS:
                return None
            if k and t[k - 1] == "::":
                return None  # a definition of something declared elsewhere
            if tok == "(" and t[j + 1:j + 4] == ["std", "::", "type_identity"]:
                # Overloads told apart by a type tag alone never take over each other's calls.
                return t[k] + "(" + " ".join(t[j + 1:])
            return t[k]
    return None


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def defined_names(path, text, seen):
    """Every name that PATH, whose text is TEXT, (and the .inc files it includes) defines at
    namespace scope."""
    names = set()
    body = []
    for line in strip(text).split("\n"):
        s = line.strip()
        if s.startswith("#"):
            m = re.match(r"#\s*define\s+(\w+)", s)
            if m:
                names.add(m.group(1))
            body.append("")
            continue
        body.append(line)
    for inc in (i for i in INCLUDE.findall(text) if i.endswith(".inc")):
        full = os.path.join(os.path.dirname(path), inc)
        if os.path.exists(full) and full not in seen:
            seen.add(full)
            names |= defined_names(full, read(full), seen)
    tokens = TOKEN.findall("\n".join(body))
    scopes = []  # True for a namespace (or linkage) block, False for any other
    statement = []
    parens = 0
    for tok in tokens:
        at_namespace_scope = all(scopes)
        if tok in "([":
            parens += 1
        elif tok in ")]":
            parens = max(0, parens - 1)
        if tok == "{" and parens == 0:
            if at_namespace_scope:
                opens_namespace = bool(statement) and (
                    statement[0] == "namespace" or statement[:2] == ["inline", "namespace"]
                    or statement[0] == "extern" and set(statement[1:]) == {'"'})  # extern "C" {
                if not opens_namespace:
                    name = declared_name(statement + ["{"])
                    if name and not name.isupper():
                        names.add(name)
                statement = []
                scopes.append(opens_namespace)
            else:
                scopes.append(False)
        elif tok == "}" and parens == 0:
            if scopes:
                scopes.pop()
            statement = []
        elif tok == ";" and parens == 0:
            if at_namespace_scope:
                name = declared_name(statement + [";"])
                if name and not name.isupper():
                    names.add(name)
            statement = []
        elif at_namespace_scope:
            statement.append(tok)
    return names


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# path -> [modification time, size, names, includes]: kept in the output folder between runs, so
# that a configure after an ordinary change reads only the changed files again.
_cache = {}


def scan(path):
    """The names PATH defines at namespace scope, and the files it includes with quotes."""
    st = os.stat(path)
    entry = _cache.get(path)
    if not entry or entry[0] != st.st_mtime_ns or entry[1] != st.st_size:
        text = read(path)
        entry = [st.st_mtime_ns, st.st_size, sorted(defined_names(path, text, set())), INCLUDE.findall(text)]
        _cache[path] = entry
    return set(entry[2]), entry[3]


def header_names(path, root, seen):
    """The names that the tree's headers PATH includes (directly or not) declare at namespace scope."""
    names = set()
    for inc in scan(path)[1]:
        if inc.endswith(".inc"):
            continue
        # Relative to the including file's folder or to one of the folders above it in the tree.
        folder = os.path.dirname(path)
        found = None
        while True:
            candidate = os.path.join(folder, inc)
            if os.path.exists(candidate):
                found = os.path.normpath(candidate)
                break
            if os.path.normpath(folder) == os.path.normpath(root) or os.path.dirname(folder) == folder:
                break
            folder = os.path.dirname(folder)
        if not found or found in seen:
            continue
        seen.add(found)
        names |= scan(found)[0]
        names |= header_names(found, root, seen)
    return names


def main():
    root, out_dir, name, size, prelude, *sources = sys.argv[1:]
    size = max(1, int(size))
    os.makedirs(out_dir, exist_ok=True)
    cache_path = os.path.join(out_dir, ".names.json")
    try:
        with open(cache_path, encoding="utf-8") as f:
            _cache.update(json.load(f))
    except (OSError, ValueError):
        pass
    renamed = set(re.findall(r"#\s*define\s+(\w+)", prelude))
    batches = []  # (sources, names visible in the batch, names private to one of its sources)
    for src in sources:
        own = scan(src)[0] - renamed
        declared = header_names(src, root, set())
        visible = own | declared
        # Names a header declares are the same entity wherever they are seen; a name only the
        # source itself defines must be seen by no other source of its batch.
        private = own - declared
        for members, seen, hidden in batches:
            if len(members) < size and not (private & seen) and not (visible & hidden):
                members.append(src)
                seen |= visible
                hidden |= private
                break
        else:
            batches.append(([src], set(visible), set(private)))
    with open(cache_path + ".new", "w", encoding="utf-8") as f:
        json.dump(_cache, f)
    os.replace(cache_path + ".new", cache_path)
    for index, (members, _, _) in enumerate(batches):
        path = os.path.join(out_dir, f"{name}_{index}.cpp")
        lines = ["// Generated: a batch of sources compiled as one.\n"]
        for src in members:
            if prelude:
                stem = os.path.splitext(os.path.basename(src))[0]
                lines.append(prelude.replace("@STEM@", stem) + "\n")
            lines.append(f'#include "{os.path.relpath(src, root)}"\n')
        text = "".join(lines)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        print(path)
    # Batches of an earlier, larger list are left behind unused; remove them.
    index = len(batches)
    while os.path.exists(os.path.join(out_dir, f"{name}_{index}.cpp")):
        os.remove(os.path.join(out_dir, f"{name}_{index}.cpp"))
        index += 1


if __name__ == "__main__":
    main()
