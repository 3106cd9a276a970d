#!/usr/bin/python3
"""Lists the function and class definitions of a C/C++ corpus and the calls between them, as
the compiler (libclang 14) sees them.

  clang_defs.py ROOT FILE_LIST OUT_JSONL [-- FLAG ...]

Run from anywhere; FILE_LIST holds paths relative to ROOT, one a line; the flags (relative
include paths are taken from ROOT) are used for every file unless ROOT/compile_commands.json
has the file. C files (.c) get -std=c11, everything else is C++ (-std=c++17 unless the flags
say otherwise). Sources are parsed first; a header that no source includes is parsed alone;
translation units with errors come last. Each file is walked once, in the first translation
unit that includes it.

Writes one JSON object a line:
  {"def": USR, "path", "line" (the name's line), "start", "end", "name", "kind", "parent"
   (the semantic parent's kind), "in_template", "in_macro"}
  {"call": [caller USR, callee USR], "path", "line"}
  {"tu": path, "errors": N, "first_errors": [...]}
A definition is one of KINDS, located in a listed file, not defaulted or deleted, and not made
by a macro (its name spelt in a macro's body); one whose name is written in a macro call's
arguments is kept with in_macro set. Names are qualified as written in C++: semantic parents
joined by "::", inline namespaces left out, anonymous namespaces "(anonymous namespace)", an
unnamed struct named by the typedef or variable it declares, class template specializations
with their arguments as clang prints them. A gtest TEST/TEST_F/TEST_P body is named
"Suite.Name". Anonymous structs and unions (members with no name at all) are left out.

A call is a CALL_EXPR inside a definition (attributed to the innermost one; lambdas belong to
the function around them) whose text at its location is the callee's name, so calls written
by name: f(x), a.f(x), ns::f(x), T(x); not operators, implicit conversions and constructions,
and not calls spelt in a macro's body. The callee is the called declaration, or the template
or class-template member it was instantiated from; a call in a template that depends on the
template's parameters names each function of its overload set (what the name finds where the
template is defined); a member call on a dependent object names none. Only callees defined in
the corpus are written.
"""
import ctypes
import json
import os
import re
import shlex
import sys

import clang.cindex as ci

ci.Config.set_library_file("/usr/lib/llvm-14/lib/libclang.so.1")
K = ci.CursorKind
KINDS = {
    K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION,
    K.FUNCTION_TEMPLATE, K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.CLASS_TEMPLATE,
    K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION
}
RECORDS = {K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.CLASS_TEMPLATE,
           K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION}
FUNCTIONS = KINDS - RECORDS
SOURCE_EXT = (".c", ".cc", ".cpp", ".cxx")
IDENT = re.compile(rb"~?[A-Za-z_]\w*")
GTEST = re.compile(rb"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")

lib = ci.conf.lib
lib.clang_getFileLocation.argtypes = [ci.SourceLocation, ctypes.POINTER(ci.c_object_p),
                                      ctypes.POINTER(ctypes.c_uint),
                                      ctypes.POINTER(ctypes.c_uint),
                                      ctypes.POINTER(ctypes.c_uint)]
lib.clang_getFileLocation.restype = None
lib.clang_Cursor_isInlineNamespace.argtypes = [ci.Cursor]
lib.clang_Cursor_isInlineNamespace.restype = ctypes.c_uint


def file_location(loc):
    """(file name, line, column, offset) where the location's text is written: for a token
    from a macro's body, the macro call; for one from its arguments, the argument."""
    f = ci.c_object_p()
    line, col, off = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    lib.clang_getFileLocation(loc, ctypes.byref(f), ctypes.byref(line), ctypes.byref(col),
                              ctypes.byref(off))
    if not f:
        return None, 0, 0, 0
    return ci.File(f).name, line.value, col.value, off.value


class Corpus:

    def __init__(self, root, files, flags):
        self.root = os.path.realpath(root)
        self.files = set(files)
        self.flags = flags
        self.commands = self.load_commands()
        self.texts = {}
        self.walked = set()   # files walked in an earlier translation unit
        self.defs = {}        # USR -> record
        self.calls = set()    # (caller USR, callee USR candidates tuple, path, line)
        self.tus = []
        self.test_names = {}  # USR of a gtest body -> Suite.Name

    def load_commands(self):
        path = os.path.join(self.root, "compile_commands.json")
        if not os.path.exists(path):
            return {}
        out = {}
        for entry in json.load(open(path)):
            args = entry.get("arguments") or shlex.split(entry["command"])
            file = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
            keep, skip = [], False
            for a in args[1:]:
                if skip:
                    skip = False
                elif a in ("-c", "-o"):
                    skip = a == "-o"
                elif os.path.realpath(os.path.join(entry["directory"], a)) != file:
                    keep.append(a)
            out[os.path.relpath(file, self.root)] = (entry["directory"], keep)
        return out

    def rel(self, name):
        if name is None:
            return None
        path = os.path.relpath(os.path.realpath(os.path.join(self.root, name)), self.root)
        return path if path in self.files else None

    def text(self, path):
        if path not in self.texts:
            with open(os.path.join(self.root, path), "rb") as f:
                self.texts[path] = f.read()
        return self.texts[path]

    def word_at(self, path, offset):
        m = IDENT.match(self.text(path), offset)
        return m.group(0).decode() if m else ""

    def args_for(self, path):
        if path in self.commands:
            directory, args = self.commands[path]
            return directory, args
        c = path.endswith(".c")
        args = list(self.flags)
        if c:
            args = [a for a in args if not a.startswith("-std=c++")] + ["-x", "c", "-std=c11"]
        else:
            args = ["-x", "c++"] + args
            if not any(a.startswith("-std=") for a in args):
                args.append("-std=c++17")
        return self.root, args

    def parse(self, path, even_with_errors):
        """Walks the translation unit of `path`; one with errors only if asked (False else)."""
        directory, args = self.args_for(path)
        os.chdir(directory)
        index = ci.Index.create()
        tu = index.parse(os.path.join(self.root, path), args=args,
                         options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
        errors = [str(d) for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
        if errors and not even_with_errors:
            return False
        self.tus.append({"tu": path, "errors": len(errors), "first_errors": errors[:3]})
        # Macro calls in the corpus's files, by where their name starts.
        self.macro_starts = set()
        self.macro_spans = {}
        fresh = set()
        tops = []
        for c in tu.cursor.get_children():
            p = self.rel(c.location.file.name if c.location.file else None)
            if p is None or p in self.walked:
                continue
            fresh.add(p)
            if c.kind == K.MACRO_INSTANTIATION:
                s, e = c.extent.start, c.extent.end
                self.macro_starts.add((p, s.offset))
                self.macro_spans.setdefault(p, []).append((s.offset, e.offset, c.spelling))
            elif c.kind not in (K.MACRO_DEFINITION, K.INCLUSION_DIRECTIVE):
                tops.append(c)
        for c in tops:
            self.walk(c, None, {})
        self.walked |= fresh
        return True

    def in_macro_call(self, path, offset):
        for s, e, name in self.macro_spans.get(path, ()):
            if s <= offset < e:
                return name
        return None

    def anonymous_names(self, children):
        """USR of an unnamed record -> the typedef or variable it declares."""
        names = {}
        for c in children:
            if c.kind in (K.TYPEDEF_DECL, K.VAR_DECL, K.FIELD_DECL):
                for k in c.get_children():
                    if k.kind in RECORDS and not k.spelling:
                        names.setdefault(k.get_usr(), c.spelling)
                    break
        return names

    def record_name(self, c, anon):
        if not c.spelling:
            return anon.get(c.get_usr()) or self.anon.get(c.get_usr())
        if c.kind in (K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL,
                      K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION) and "<" in c.displayname:
            return c.displayname  # a specialization: S<int>
        return c.spelling

    def qualified(self, c, own):
        parts = [own]
        p = c.semantic_parent
        while p is not None and p.kind != K.TRANSLATION_UNIT:
            if p.kind == K.NAMESPACE:
                if not p.spelling:
                    parts.append("(anonymous namespace)")
                elif not lib.clang_Cursor_isInlineNamespace(p):
                    parts.append(p.spelling)
            elif p.kind in RECORDS:
                parts.append(self.record_name(p, {}) or "(anonymous)")
            elif p.get_usr() in self.test_names:
                parts.append(self.test_names[p.get_usr()])
                break
            elif p.kind in FUNCTIONS:
                parts.append(p.spelling)
            elif p.kind != K.LINKAGE_SPEC and p.spelling:
                parts.append(p.spelling)
            p = p.semantic_parent
        return "::".join(reversed(parts))

    @staticmethod
    def in_template(c):
        """Whether the definition is a template or inside one: there, calls that depend on
        the template's parameters have no callee until the template is instantiated."""
        while c is not None and c.kind != K.TRANSLATION_UNIT:
            if c.kind in (K.FUNCTION_TEMPLATE, K.CLASS_TEMPLATE,
                          K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION):
                return True
            c = c.semantic_parent
        return False

    def own_name(self, c, anon):
        if c.kind in RECORDS:
            return self.record_name(c, anon)
        parent = c.semantic_parent
        if c.kind in (K.CONSTRUCTOR, K.DESTRUCTOR) and parent is not None:
            base = parent.spelling
            return base if c.kind == K.CONSTRUCTOR else "~" + base
        if (c.kind == K.FUNCTION_TEMPLATE and parent is not None and parent.kind in RECORDS
                and c.spelling.split("<")[0].lstrip("~") == parent.spelling):
            return c.spelling.split("<")[0]  # a constructor template
        if c.kind == K.CONVERSION_FUNCTION or c.spelling.startswith("operator "):
            return self.written_operator(c) or c.spelling
        return c.spelling

    def written_operator(self, c):
        """A conversion operator's name as written ("operator const T*"): clang spells the
        type canonically, with template parameters as type-parameter-0-0."""
        name_file, _, _, off = file_location(c.location)
        path = self.rel(name_file)
        if path is None:
            return None
        text = self.text(path)
        end = text.find(b"(", off)
        if not text.startswith(b"operator", off) or end < 0:
            return None
        return " ".join(text[off:end].decode(errors="replace").split())

    def defaulted_or_deleted(self, c):
        if c.kind not in FUNCTIONS:
            return False
        if c.is_default_method():
            return True
        tokens = [t.spelling for t in c.get_tokens()]
        return len(tokens) >= 2 and tokens[-2] == "=" and tokens[-1] in ("delete", "default")

    def gtest_name(self, c, path):
        """Suite.Name for the body of a gtest TEST macro, else None."""
        if c.kind != K.CXX_METHOD or c.spelling != "TestBody":
            return None
        cls = c.semantic_parent.spelling if c.semantic_parent else ""
        _, _, _, off = file_location(c.location)
        line_start = self.text(path).rfind(b"\n", 0, off) + 1
        m = GTEST.search(self.text(path), line_start)
        if m and m.start() == off and cls == f"{m.group(2).decode()}_{m.group(3).decode()}_Test":
            return f"{m.group(2).decode()}.{m.group(3).decode()}"
        return None

    def walk(self, c, owner, anon):
        """Records definitions under `c`; `owner` is the USR of the innermost definition."""
        kind = c.kind
        if kind in KINDS and c.is_definition():
            usr = c.get_usr()
            name_file, _, _, name_off = file_location(c.location)
            path = self.rel(name_file)
            if path is not None and usr:
                test = self.gtest_name(c, path)
                if test:
                    self.test_names[usr] = test
                made_by_macro = (path, name_off) in self.macro_starts and test is None
                anonymous = kind in RECORDS and not c.spelling and not (
                    anon.get(usr) or self.anon.get(usr))
                if not made_by_macro and not anonymous and not self.defaulted_or_deleted(c):
                    if usr not in self.defs:
                        own = self.own_name(c, anon)
                        name = test or self.qualified(c, own or "(anonymous)")
                        self.defs[usr] = {
                            "def": usr, "path": path, "line": c.location.line,
                            "start": c.extent.start.line, "end": c.extent.end.line,
                            "name": name, "kind": kind.name,
                            "parent": c.semantic_parent.kind.name if c.semantic_parent else None,
                            "in_template": self.in_template(c),
                            "in_macro": self.in_macro_call(path, name_off) if not test else None,
                        }
                    owner = usr
        elif kind == K.CALL_EXPR and owner is not None:
            self.call(c, owner)
        children = list(c.get_children())
        names = self.anonymous_names(children)
        if names:
            self.anon.update(names)
        for k in children:
            self.walk(k, owner, names)

    @staticmethod
    def callee_location(c):
        """Where the called name is: a call's own location is where its expression begins
        (the object of a.f(), the qualifier of ns::f())."""
        q = c
        while True:
            first = next(iter(q.get_children()), None)
            if first is None:
                return c.location
            if first.kind in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR):
                return first.location
            if first.kind != K.UNEXPOSED_EXPR:
                return c.location
            q = first

    @staticmethod
    def overload_set(c):
        """The functions a dependent call's name finds (its overload set), or []."""
        q = c
        while True:
            first = next(iter(q.get_children()), None)
            if first is None:
                return [], None
            if first.kind == K.OVERLOADED_DECL_REF:
                n = lib.clang_getNumOverloadedDecls(first)
                return [lib.clang_getOverloadedDecl(first, i) for i in range(n)], first.location
            if first.kind not in (K.UNEXPOSED_EXPR, K.DECL_REF_EXPR):
                return [], None
            q = first

    def call(self, c, owner):
        ref = c.referenced
        if ref is None:
            # A call in a template whose arguments are dependent: the compiler knows the
            # functions the name finds, not which of them a given instantiation calls.
            found, location = self.overload_set(c)
            for decl in found:
                if decl is not None and decl.kind in FUNCTIONS:
                    self.call_to(c, owner, decl, location)
            return
        if ref.kind in FUNCTIONS:
            self.call_to(c, owner, ref, self.callee_location(c))

    def call_to(self, c, owner, ref, location):
        path_name, line, _, off = file_location(location)
        path = self.rel(path_name)
        if path is None or (path, off) in self.macro_starts:
            return
        word = self.word_at(path, off)
        want = ref.semantic_parent.spelling if ref.kind == K.CONSTRUCTOR else ref.spelling
        if ref.kind == K.CONSTRUCTOR and word != want:
            return
        if ref.kind != K.CONSTRUCTOR and word != ref.spelling:
            return
        candidates = [ref.get_usr()]
        template = lib.clang_getSpecializedCursorTemplate(ref)
        if template is not None and not template.kind.is_invalid():
            candidates.append(template.get_usr())
        self.calls.add((owner, tuple(candidates), path, line))

    def run(self):
        self.anon = {}
        sources = sorted(f for f in self.files if f.endswith(SOURCE_EXT))
        headers = sorted(f for f in self.files if not f.endswith(SOURCE_EXT))
        # A translation unit with errors (a missing header, another platform's file, a module
        # unit) is walked last, so that the headers it includes are taken from a sound one.
        broken = [p for p in sources if not self.parse(p, False)]
        for path in headers:
            if path not in self.walked and not self.parse(path, False):
                broken.append(path)
        for path in broken:
            self.parse(path, True)


def main():
    argv = sys.argv[1:]
    flags = []
    if "--" in argv:
        cut = argv.index("--")
        argv, flags = argv[:cut], argv[cut + 1:]
    root, file_list, out = argv
    out = os.path.abspath(out)
    with open(file_list) as f:
        files = [line.strip() for line in f if line.strip()]
    corpus = Corpus(root, files, flags)
    corpus.run()
    with open(out, "w") as f:
        for tu in corpus.tus:
            f.write(json.dumps(tu) + "\n")
        for d in corpus.defs.values():
            f.write(json.dumps(d) + "\n")
        edges = {}
        for owner, candidates, path, line in sorted(corpus.calls):
            callee = next((u for u in candidates if u in corpus.defs), None)
            if callee is not None and (owner, callee) not in edges:
                edges[(owner, callee)] = (path, line)
        for (owner, callee), (path, line) in edges.items():
            f.write(json.dumps({"call": [owner, callee], "path": path, "line": line}) + "\n")
    errors = sum(t["errors"] for t in corpus.tus)
    print(f"{len(corpus.tus)} translation units ({errors} errors), {len(corpus.defs)} "
          f"definitions, {len(edges)} call edges", file=sys.stderr)


if __name__ == "__main__":
    main()
