#!/usr/bin/env python3
"""The layout's checks, which the compiler alone cannot make:

- every #include "..." of every source follows the table of layers in
  docs/architecture.md, and no include climbs out of its folder with ../
  (tests/, bench/ and fuzz/ may use anything);
- with --build DIR, every include path in DIR/compile_commands.json gives
  its source only folders the table allows it;
- no product file (outside tests/, bench/ and fuzz/) over 600 lines and no
  function there over 80 (its body, from the line of its opening brace to
  that of its closing one); the paths in scripts/size-allowlist.txt are
  only reported.

Every refusal names the file, the include or the function, and the rule.
    check-layout.py [--root DIR] [--build DIR]
"""
import argparse
import json
import os
import re
import sys

MAX_FILE_LINES = 600
MAX_FUNCTION_LINES = 80
FREE = ("tests/", "bench/", "fuzz/")  # may use anything, no size limits
SOURCE_EXT = (".cpp", ".h", ".cpp.in", ".hpp", ".cc")
SKIP_DIRS = {".git", "build", "out", "__pycache__"}


def is_free(path):
    return path.startswith(FREE)


class Table:
    """The layers block of docs/architecture.md: one folder (or file, or
    prefix*) a line, then what it may use; `-` for nothing of ours, `*` for
    anything. Include roots that are not repository paths are `root -> path`
    lines of the same block."""

    def __init__(self, doc):
        self.rules = {}  # entry -> set of entries it uses directly
        self.roots = {}  # include prefix -> repository path
        self.line_of = {}
        block = self._block(doc)
        for number, line in block:
            words = line.split()
            if len(words) == 3 and words[1] == "->":
                self.roots[words[0]] = words[2]
                continue
            entry, uses = words[0], words[1:]
            if entry in self.rules:
                raise SystemExit(f"{doc}:{number}: {entry} has two rows")
            self.rules[entry] = set(u for u in uses if u != "-")
            self.line_of[entry] = number
        for entry, uses in self.rules.items():
            for u in uses:
                if u != "*" and u not in self.rules:
                    raise SystemExit(f"{doc}:{self.line_of[entry]}: {entry} uses {u}, which has no row")
        self.closure = {e: self._reach(e) for e in self.rules}
        for e, reach in self.closure.items():
            if e in reach:
                raise SystemExit(f"{doc}:{self.line_of[e]}: {e} uses itself through the table: a cycle")

    @staticmethod
    def _block(doc):
        rows, inside = [], False
        with open(doc, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if line.startswith("```"):
                    if inside:
                        return rows
                    inside = line.strip() == "```layers"
                    continue
                text = line.split("#", 1)[0].strip()
                if inside and text:
                    rows.append((number, text))
        raise SystemExit(f"{doc}: no ```layers block")

    def _reach(self, entry):
        seen, todo = set(), list(self.rules[entry])
        while todo:
            e = todo.pop()
            if e in seen or e == "*":
                seen.add(e)
                continue
            seen.add(e)
            todo.extend(self.rules[e])
        return seen

    def unit(self, path):
        """The table's row a repository path falls under: the longest entry
        that is the path, a folder holding it, or a prefix* of it."""
        best = None
        for e in self.rules:
            if e.endswith("/"):
                hit = path.startswith(e) or path + "/" == e
            elif e.endswith("*"):
                hit = path.startswith(e[:-1])
            else:
                hit = path == e
            if hit and (best is None or len(e) > len(best)):
                best = e
        return best

    def allows(self, user, used):
        if user == used or used is None:
            return True
        reach = self.closure.get(user, set())
        return "*" in reach or used in reach

    def says(self, user):
        uses = sorted(self.rules.get(user, ())) or ["nothing of ours"]
        return f"docs/architecture.md: {user} may use {' '.join(uses)}"


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def sources(root):
    for top, dirs, files in os.walk(root):
        # build trees: build/, and build-* beside it at the top
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and
                         not (top == root and d.startswith("build")))
        for name in sorted(files):
            if name.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(top, name), root)


def resolve(root, table, src, quoted, inc):
    """The repository path an include names, as the compiler finds it: beside
    the including file (quoted form), then from the root of the tree or an
    include root of the table. None when it is not ours."""
    candidates = []
    if quoted:
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(src), inc)))
    for prefix, path in table.roots.items():
        if inc.startswith(prefix):
            candidates.append(path + inc[len(prefix):])
    candidates.append(os.path.normpath(inc))
    for c in candidates:
        if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def check_includes(root, table, problems):
    for src in sources(root):
        user = table.unit(src)
        free = is_free(src)
        if user is None and not free:
            problems.append(f"{src}: no row of docs/architecture.md's table holds this file")
            continue
        with open(os.path.join(root, src), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted, inc = m.group(1) == '"', m.group(2)
                where = f'{src}:{number}: #include {m.group(1)}{inc}{">" if not quoted else chr(34)}'
                if not free and ".." in inc.split("/"):
                    problems.append(f"{where}: climbs out of its folder with ../ "
                                    "(includes are written from the repository root)")
                    continue
                found = resolve(root, table, src, quoted, inc)
                if found is None or free:
                    continue
                used = table.unit(found)
                if not table.allows(user, used):
                    problems.append(f"{where}: {user} may not use {used} ({table.says(user)})")


def include_dirs(command):
    words = command.get("arguments") or command["command"].split()
    dirs, i = [], 0
    while i < len(words):
        w = words[i]
        for flag in ("-I", "-isystem", "-iquote"):
            if w == flag and i + 1 < len(words):
                dirs.append(words[i + 1])
                i += 1
            elif w.startswith(flag) and len(w) > len(flag) and flag == "-I":
                dirs.append(w[2:])
        i += 1
    return dirs


def exposed(root, directory):
    """The repository paths an include directory makes includable: the link
    targets inside a layer root, or the entries of a folder of the tree."""
    real_root = os.path.realpath(root)
    out = set()
    if "/layers/" in directory:
        for top, dirs, files in os.walk(directory):
            for name in dirs + files:
                p = os.path.join(top, name)
                if os.path.islink(p):
                    out.add(os.path.relpath(os.path.realpath(p), real_root))
        return out
    real = os.path.realpath(directory)
    if real == real_root or real.startswith(real_root + "/"):
        for name in os.listdir(real):
            out.add(os.path.relpath(os.path.join(real, name), real_root))
    return out


def compiled_files(command):
    """The sources one compile command builds: its file, or, for a file of
    CMake's unity build, the sources that file includes."""
    f = os.path.realpath(os.path.join(command["directory"], command["file"]))
    if os.path.basename(os.path.dirname(f)) != "Unity":
        return [f]
    with open(f, encoding="utf-8") as u:
        return [os.path.realpath(m) for m in re.findall(r'^#include "([^"]+)"', u.read(), re.M)]


def check_compile_commands(root, table, build, problems):
    path = os.path.join(build, "compile_commands.json")
    with open(path, encoding="utf-8") as f:
        commands = json.load(f)
    real_root = os.path.realpath(root)
    ours = set(sources(root))
    seen = set()
    for c in commands:
        for real in compiled_files(c):
            src = os.path.relpath(real, real_root)
            if src not in ours or is_free(src):
                continue  # sources made in the build tree, tests
            user = table.unit(src)
            for d in include_dirs(c):
                d = os.path.join(c["directory"], d)
                for p in sorted(exposed(root, d)):
                    if p.startswith("..") or src.startswith(p + "/"):
                        continue  # not ours, or the folder the source is in
                    used = table.unit(p)
                    if not table.allows(user, used) and (src, p) not in seen:
                        seen.add((src, p))
                        problems.append(f"{src}: its include path {d} gives it {p}: "
                                        f"{user} may not use {used} ({table.says(user)})")
    if not commands:
        problems.append(f"{path}: no compile commands")


def blank(m):
    """The match as spaces, its line breaks kept."""
    g = m.group(0)
    return " " * len(g) if "\n" not in g else re.sub(r"[^\n]", " ", g)


def functions(text):
    """(first line, last line, name) of each function body at namespace or
    class scope. Comments, strings and characters are blanked first; a brace
    opens a body when the text before it, since the last ; { or }, holds a
    closing parenthesis and is not a namespace, class or initialiser."""
    text = re.sub(r'//[^\n]*|/\*.*?\*/|"(\\.|[^"\\\n])*"|\'(\\.|[^\'\\\n])*\'',
                  blank, text, flags=re.S)
    text = re.sub(r'^[ \t]*#[^\n]*', lambda m: " " * len(m.group(0)), text, flags=re.M)
    out, stack, start = [], [], 0
    line, counted = 1, 0  # the line of text[counted]
    for m in re.finditer(r"[;{}]", text):
        i, ch = m.start(), m.group(0)
        head = text[start:i]
        start = i + 1
        if ch == ";":
            continue
        line += text.count("\n", counted, i)
        counted = i
        if ch == "{":
            inside = any(kind == "body" for kind, _, _ in stack)
            kind = "block"
            if not inside:
                if re.search(r"\b(namespace|class|struct|union|enum)\b|extern\s*$", head) and ")" not in head.split("=")[0]:
                    kind = "scope"
                elif ")" in head and not re.search(r"=\s*$", head.rstrip()):
                    kind = "body"
            name = re.findall(r"([~\w:<>]+)\s*\(", head) if not inside else []
            stack.append((kind, line, name[0] if name else "?"))
        elif stack:
            kind, first, name = stack.pop()
            if kind == "body":
                out.append((first, line, name))
    return out


def check_sizes(root, allowlist, problems, notes):
    allowed = set()
    with open(allowlist, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                allowed.add(line)
    for src in sources(root):
        if is_free(src):
            continue
        with open(os.path.join(root, src), encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = []
        lines = text.count("\n")
        if lines > MAX_FILE_LINES:
            found.append(f"{src}: {lines} lines, over {MAX_FILE_LINES}")
        for first, last, name in functions(text):
            if last - first + 1 > MAX_FUNCTION_LINES:
                found.append(f"{src}:{first}: {name}: {last - first + 1} lines, "
                             f"over {MAX_FUNCTION_LINES} for a function")
        (notes if src in allowed else problems).extend(found)
        if src in allowed and not found:
            problems.append(f"{os.path.relpath(allowlist, root)}: {src} is within the limits now: "
                            "delete its line")
    for path in sorted(allowed):
        if not os.path.exists(os.path.join(root, path)):
            problems.append(f"{os.path.relpath(allowlist, root)}: {path} is not in the tree")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.dirname(here))
    ap.add_argument("--build", help="a configured build tree with compile_commands.json")
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    table = Table(os.path.join(root, "docs/architecture.md"))
    problems, notes = [], []
    check_includes(root, table, problems)
    if a.build:
        check_compile_commands(root, table, a.build, problems)
    check_sizes(root, os.path.join(root, "scripts/size-allowlist.txt"), problems, notes)
    for n in notes:
        print(f"check-layout: allowed for now: {n}")
    for p in problems:
        print(f"check-layout: {p}", file=sys.stderr)
    if problems:
        print(f"check-layout: {len(problems)} problems", file=sys.stderr)
        return 1
    print("check-layout: every include follows docs/architecture.md, and the sizes hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
