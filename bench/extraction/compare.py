#!/usr/bin/env python3
"""Compares kestrum's entities with universal-ctags definitions for one corpus.

  compare.py CORPUS_NAME KESTRUM_JSONL CTAGS_JSONL [MISSES_FILE]

A ctags definition (function, class, struct; prototypes and members are not definitions) is
"found" when a kestrum entity of the same file starts within three lines before it up to its
line, and "named" when such an entity carries the ctags qualified name (scope::name).
Anonymous scopes compare equal whatever their spelling; a struct ctags calls anonymous counts
as named when found (kestrum names it after the variable or typedef it declares); in .c files
only the last part of the name is compared (C has no scopes; ctags scopes local structs by
their function). ctags's anonymous functions are lambdas, which kestrum leaves to the function
around them: they are not counted.
"""
import json
import re
import sys

KINDS = {"function", "class", "struct"}
ANON = re.compile(r"__anon[0-9a-fA-F]*|\(anonymous[^)]*\)")


OPERATOR = re.compile(r"\boperator\s+(?=[^\w\s])")


def norm(name):
    return OPERATOR.sub("operator", ANON.sub("@anon", name))


def load(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [json.loads(line) for line in f if line.strip().startswith("{")]


def main():
    corpus, ours_path, tags_path = sys.argv[1:4]
    misses = open(sys.argv[4], "w") if len(sys.argv) > 4 else None
    ours = load(ours_path)
    by_file = {}
    for e in ours:
        by_file.setdefault(e["path"], []).append(e)
    defs = [t for t in load(tags_path)
            if t.get("_type") == "tag" and t.get("kind") in KINDS and "::" not in t["name"]
            and not (t["kind"] == "function" and ANON.fullmatch(t["name"]))]
    found = named = 0
    for t in defs:
        qualified = norm(t["scope"] + "::" + t["name"] if t.get("scope") else t["name"])
        near = [e for e in by_file.get(t["path"], [])
                if e["line"] <= t["line"] <= e["line"] + 3 or e["line"] == t["line"]]
        near = [e for e in near if t["line"] - 3 <= e["line"] <= t["line"]]
        if near:
            found += 1
        if t["path"].endswith(".c"):
            qualified = qualified.split("::")[-1]
        anonymous = ANON.fullmatch(t["name"]) is not None
        if near and anonymous or any(
                (norm(e["name"]).split("::")[-1] if t["path"].endswith(".c")
                 else norm(e["name"])) == qualified for e in near):
            named += 1
        elif misses:
            got = ", ".join(sorted({e["name"] for e in near})) or "-"
            misses.write(f'{t["path"]}:{t["line"]}: {t["kind"]} {qualified} <- {got}\n')
    types = {}
    for e in ours:
        types[e["type"]] = types.get(e["type"], 0) + 1
    # operator""_a (a user-defined literal) is a name like any other.
    bad = sum(1 for e in ours
              if not re.fullmatch(r"[\w~:.<>=!+\-*/%^&|\[\]() ,@]+", e["name"].replace('""', ""))
              or "\n" in e["name"])
    n = len(defs)
    pct = lambda k: f"{100.0 * k / n:.2f}%" if n else "-"
    print(f"| {corpus} | {n} | {found} ({pct(found)}) | {named} ({pct(named)}) | {n - found} | "
          f"{bad} | " + ", ".join(f"{k} {v}" for k, v in sorted(types.items())) + " |")


if __name__ == "__main__":
    main()
