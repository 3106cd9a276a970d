"""Prints every definition of the given Python files that is not local to a function, as
Python's own ast module sees it: path, qualified name, first line, kind, tab-separated.

The qualified name is __qualname__ within the module ("JSONDecoder.decode"); definitions
inside a function (whose __qualname__ holds "<locals>") are not listed. The first line is
that of the first decorator when there is one.
"""
import ast
import sys


def definitions(node, prefix, path, out):
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            name = prefix + child.name
            first = min([child.lineno] + [d.lineno for d in child.decorator_list])
            kind = "class" if isinstance(child, ast.ClassDef) else "function"
            out.append(f"{path}\t{name}\t{first}\t{kind}")
            if kind == "class":
                definitions(child, name + ".", path, out)
        else:
            definitions(child, prefix, path, out)


def main():
    out = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            tree = ast.parse(f.read(), filename=path)
        definitions(tree, "", path, out)
    sys.stdout.write("".join(line + "\n" for line in out))


main()
