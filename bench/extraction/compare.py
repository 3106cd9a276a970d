#!/usr/bin/env python3
"""Compares kestrum's entities and call edges with the compiler's (clang_defs.py) for one
corpus, or prints the table of several.

  compare.py CORPUS KESTRUM_JSONL CLANG_JSONL SUMMARY_JSON
  compare.py --table SUMMARY_JSON... [--dir DIR]

Definitions. A clang definition is found when kestrum has an entity of the same file and the
same sort (a function for functions, methods, constructors, destructors, conversions and
function templates; a class, struct or union for the others) that starts between three lines
above the definition's first line (its template head or return type) and the line of its
name; among several, the one ending on the same line, then the nearest. It is named right when
that entity's name equals clang's qualified name, whitespace aside (kestrum's consumers see
that name).

Calls. kestrum links each call it resolves by ID (callee_ids): to the entity it resolved the
call to and the other entities of that Name in the same file (its overloads, which the name
cannot tell apart), as its consumers read them; each linked entity counts as an edge. A call
left unresolved links nothing. Edges are counted between matched entities
only: kestrum's edges from and to entities matched to clang definitions, clang's edges between
matched definitions, both taken to pairs of kestrum entities. Precision = kestrum edges clang
has / kestrum edges (also for the callers outside templates alone: in a template, a call that
depends on the template's parameters has no callee for the compiler); recall = clang edges
kestrum has / clang edges.

Prints the figures and the commonest kinds of misses, wrong names and edge differences, with
examples, and writes the figures to SUMMARY_JSON.
"""
import collections
import json
import os
import re
import sys

FUNCTION_KINDS = {"FUNCTION_DECL", "CXX_METHOD", "CONSTRUCTOR", "DESTRUCTOR",
                  "CONVERSION_FUNCTION", "FUNCTION_TEMPLATE", "func", "method"}
KESTRUM_RECORDS = {"class", "struct", "union", "type"}
TEMPLATE_ARGS = re.compile(r"<[^<>]*>")
SPACE = re.compile(r"\s+")


def load(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [json.loads(line) for line in f if line.strip().startswith("{")]


def norm(name):
    return SPACE.sub("", name)


def strip_args(name):
    name = norm(name)
    while True:
        shorter = TEMPLATE_ARGS.sub("", name.replace("operator<", "operator@"))
        shorter = shorter.replace("operator@", "operator<")
        if shorter == name:
            return name
        name = shorter


def sort_of(kestrum_type):
    if kestrum_type == "function":
        return "function"
    return "record" if kestrum_type in KESTRUM_RECORDS else None


def split_scope(name):
    """Components of a qualified name, keeping template arguments whole."""
    parts, depth, cur, i = [], 0, "", 0
    while i < len(name):
        ch = name[i]
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth = max(0, depth - 1)
        if depth == 0 and name.startswith("::", i):
            parts.append(cur)
            cur, i = "", i + 2
            continue
        cur += ch
        i += 1
    parts.append(cur)
    return parts


def name_category(clang, ours, kind):
    """Why kestrum's name differs from clang's, in a few words."""
    if "." in clang and kind == "CXX_METHOD" and "::" not in clang:
        return f"gtest body named '{split_scope(ours)[-1]}'"
    if "." in split_scope(clang)[0] and "::" in clang:
        return "class local to a gtest body"
    if strip_args(clang) == strip_args(ours):
        return "template arguments differ"
    c, o = split_scope(norm(clang)), split_scope(norm(ours))
    if c[-1] != o[-1] and strip_args(c[-1]) != strip_args(o[-1]):
        if len(c) == len(o):
            return "other last name"
        return "other last name and scope"
    if len(o) < len(c) and c[len(c) - len(o):] == o:
        missing = c[:len(c) - len(o)]
        what = "anonymous namespace" if "(anonymous namespace)" in missing else "scope"
        return f"{what} missing"
    if len(o) > len(c) and o[len(o) - len(c):] == c:
        extra = o[:len(o) - len(c)]
        if extra == ["(anonymous namespace)"] or "(anonymous namespace)" in extra:
            return "extra anonymous namespace"
        if all(re.fullmatch(r"v\d+", p) for p in extra):
            return "inline namespace kept"
        return "extra scope"
    return "other scope"


def miss_category(d, ours_in_file):
    if d.get("in_macro"):
        return f"name inside a macro call ({d['in_macro']}(...))"
    same = [e for e in ours_in_file if norm(e["name"]) == norm(d["name"])]
    if same:
        return "same name at another line"
    near = [e for e in ours_in_file if e["line"] <= d["line"] <= e["end"] and
            sort_of(e["type"]) is not None and e["line"] >= d["start"] - 3]
    if near:
        return f"{d['kind']}: kestrum has a {near[0]['type']} there"
    if d.get("parent") in FUNCTION_KINDS:
        return f"{d['kind']} local to a function"
    return f"{d['kind']}: nothing there"


def top(counter, examples, n=10, out=sys.stdout):
    for cat, count in counter.most_common(n):
        ex = "; ".join(examples[cat][:3])
        out.write(f"  {count:5d}  {cat}  e.g. {ex}\n")


def compare(corpus, ours_path, clang_path, summary_path):
    ours = load(ours_path)
    clang = load(clang_path)
    defs = [r for r in clang if "def" in r]
    calls = [r for r in clang if "call" in r]
    tus = [r for r in clang if "tu" in r]
    by_file = collections.defaultdict(list)
    for i, e in enumerate(ours):
        e["index"] = i
        by_file[e["path"]].append(e)

    match = {}  # clang USR -> kestrum index
    named = 0
    wrong, wrong_ex = collections.Counter(), collections.defaultdict(list)
    missed, missed_ex = collections.Counter(), collections.defaultdict(list)
    for d in defs:
        sort = "function" if d["kind"] in FUNCTION_KINDS else "record"
        cands = [e for e in by_file.get(d["path"], ())
                 if sort_of(e["type"]) == sort and d["start"] - 3 <= e["line"] <= d["line"]]
        if not cands:
            cat = miss_category(d, by_file.get(d["path"], ()))
            missed[cat] += 1
            missed_ex[cat].append(f'{d["path"]}:{d["line"]} {d["name"]}')
            continue
        best = max(cands, key=lambda e: (e["end"] == d["end"], e["line"]))
        match[d["def"]] = best["index"]
        if norm(best["name"]) == norm(d["name"]):
            named += 1
        else:
            cat = name_category(d["name"], best["name"], d["kind"])
            wrong[cat] += 1
            wrong_ex[cat].append(f'{d["name"]} <- {best["name"]}')

    matched = set(match.values())
    by_name = collections.defaultdict(list)
    for e in ours:
        if e["index"] in matched:
            by_name[e["name"]].append(e["index"])
    index_of_id = {e["id"]: e["index"] for e in ours}
    ours_edges = set()
    for e in ours:
        if e["index"] not in matched:
            continue
        for callee in e.get("callee_ids") or ():
            j = index_of_id.get(callee)
            if j in matched:
                ours_edges.add((e["index"], j))
    clang_edges = {}
    for c in calls:
        caller, callee = c["call"]
        if caller in match and callee in match:
            clang_edges.setdefault((match[caller], match[callee]), c)
    both = ours_edges & clang_edges.keys()
    # In a template, a call that depends on the template's parameters has no callee for the
    # compiler (a member call on a dependent object names none): precision is also given for
    # the callers outside templates, where clang resolves every call.
    templated = {match[d["def"]] for d in defs if d.get("in_template") and d["def"] in match}
    plain_edges = {(i, j) for i, j in ours_edges if i not in templated}
    plain_both = plain_edges & clang_edges.keys()

    extra, extra_ex = collections.Counter(), collections.defaultdict(list)
    for i, j in ours_edges - clang_edges.keys():
        n = sum(1 for k in by_name[ours[j]["name"]] if ours[k]["path"] == ours[j]["path"])
        if sort_of(ours[j]["type"]) == "record":
            cat = "callee is a type (a conversion or construction)"
        elif n > 1:
            cat = "callee name shared by overloads in one file"
        else:
            cat = "an entity the call does not name (a receiver call x.f() given another f)"
        extra[cat] += 1
        extra_ex[cat].append(f'{ours[i]["name"]} -> {ours[j]["name"]}')
    all_names = {e["name"] for e in ours}
    lost, lost_ex = collections.Counter(), collections.defaultdict(list)
    for (i, j), c in clang_edges.items():
        if (i, j) in both:
            continue
        callees = ours[i].get("callees") or []
        short = re.split(r"::|\.", ours[j]["name"])[-1]
        texts = [t for t in callees if t.lstrip(".").split("::")[-1].split(".")[-1] == short]
        if texts and texts[0].startswith("."):
            cat = "receiver call ('.f') left unresolved"
        elif texts and texts[0] in all_names:
            cat = "call resolved to another entity"
        elif texts:
            cat = "plain or qualified call left unresolved"
        elif re.split(r"::|\.", ours[i]["name"])[-1] == short:
            cat = "call to a function of the caller's own name not recorded"
        else:
            cat = "call not recorded"
        lost[cat] += 1
        lost_ex[cat].append(f'{ours[i]["name"]} -> {ours[j]["name"]} ({c["path"]}:{c["line"]})'
                            + (f' [{texts[0]}]' if texts else ""))

    n = len(defs)
    found = len(match)
    summary = {
        "corpus": corpus, "definitions": n, "found": found, "named": named,
        "wrong": found - named, "missed": n - found, "kestrum_entities": len(ours),
        "kestrum_edges": len(ours_edges), "clang_edges": len(clang_edges),
        "edges_both": len(both), "plain_edges": len(plain_edges),
        "plain_both": len(plain_both), "translation_units": len(tus),
        "tu_with_errors": sum(1 for t in tus if t["errors"]),
    }
    with open(summary_path, "w") as f:
        json.dump(summary, f)
    pct = lambda k, m: f"{100.0 * k / m:.2f}%" if m else "-"
    print(f"== {corpus}: {n} clang definitions, found {found} ({pct(found, n)}), named right "
          f"{named} ({pct(named, n)}), wrong name {found - named}, missed {n - found}; "
          f"edges: kestrum {len(ours_edges)}, clang {len(clang_edges)}, both {len(both)} "
          f"(precision {pct(len(both), len(ours_edges))}, recall "
          f"{pct(len(both), len(clang_edges))}; outside templates: kestrum {len(plain_edges)}, "
          f"precision {pct(len(plain_both), len(plain_edges))}); "
          f"{summary['tu_with_errors']} of {len(tus)} "
          f"translation units with errors")
    for title, counter, examples in (("missed", missed, missed_ex),
                                     ("wrong names (clang <- kestrum)", wrong, wrong_ex),
                                     ("kestrum edges clang lacks", extra, extra_ex),
                                     ("clang edges kestrum lacks", lost, lost_ex)):
        if counter:
            print(f" {title}:")
            top(counter, examples)


def table(paths, directory):
    rows = []
    for p in paths:
        with open(os.path.join(directory, p) if directory else p) as f:
            rows.append(json.load(f))
    pct = lambda k, m: f"{100.0 * k / m:.2f}%" if m else "-"
    num = lambda k: f"{k:,}"
    print("| corpus | clang definitions | found | named right | wrong name | missed | "
          "kestrum edges (precision) | outside templates | clang edges (recall) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        n = r["definitions"]
        print(f'| {r["corpus"]} | {num(n)} | {num(r["found"])} ({pct(r["found"], n)}) | '
              f'{num(r["named"])} ({pct(r["named"], n)}) | {num(r["wrong"])} | '
              f'{num(r["missed"])} | {num(r["kestrum_edges"])} '
              f'({pct(r["edges_both"], r["kestrum_edges"])}) | {num(r["plain_edges"])} '
              f'({pct(r["plain_both"], r["plain_edges"])}) | {num(r["clang_edges"])} '
              f'({pct(r["edges_both"], r["clang_edges"])}) |')


def main():
    args = sys.argv[1:]
    if args and args[0] == "--table":
        directory = None
        if "--dir" in args:
            cut = args.index("--dir")
            directory = args[cut + 1]
            args = args[:cut] + args[cut + 2:]
        table(args[1:], directory)
        return
    compare(*args[:4])


if __name__ == "__main__":
    main()
