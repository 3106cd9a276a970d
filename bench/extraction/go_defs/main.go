// Command go_defs lists the functions, methods and named types of Go packages and the calls
// between them as go/types sees them, in the JSON lines that compare.py reads beside
// clang_defs.py's:
//
//	go_defs ROOT FILE_LIST_OUT PACKAGE_DIR...
//
// PACKAGE_DIRs are relative to ROOT; the files the default build context selects (no tests)
// are type-checked from source and written to FILE_LIST_OUT, relative to ROOT. A function or
// method is named as kestrum writes Go names: "F", "T.M" (receiver type without pointer or
// type parameters); a type "T". A call is a call expression in a declared function (function
// literals belong to the function around them) whose callee go/types resolves to a function
// or concrete method declared in the listed packages; calls through interfaces and function
// values name no declaration and are left out.
package main

import (
	"encoding/json"
	"fmt"
	"go/ast"
	"go/build"
	"go/importer"
	"go/parser"
	"go/token"
	"go/types"
	"os"
	"path/filepath"
	"strings"
)

type def struct {
	Def    string `json:"def"`
	Path   string `json:"path"`
	Line   int    `json:"line"`
	Start  int    `json:"start"`
	End    int    `json:"end"`
	Name   string `json:"name"`
	Kind   string `json:"kind"`
	Parent string `json:"parent,omitempty"`
}

type call struct {
	Call [2]string `json:"call"`
	Path string    `json:"path"`
	Line int       `json:"line"`
}

// key identifies a declared object across packages.
func key(obj types.Object) string {
	if fn, ok := obj.(*types.Func); ok {
		return fn.FullName()
	}
	return obj.Pkg().Path() + "." + obj.Name()
}

func recvName(fn *ast.FuncDecl) string {
	t := fn.Recv.List[0].Type
	for {
		switch x := t.(type) {
		case *ast.StarExpr:
			t = x.X
		case *ast.IndexExpr:
			t = x.X
		case *ast.IndexListExpr:
			t = x.X
		case *ast.Ident:
			return x.Name
		default:
			return "?"
		}
	}
}

func unparen(e ast.Expr) ast.Expr {
	for {
		p, ok := e.(*ast.ParenExpr)
		if !ok {
			return e
		}
		e = p.X
	}
}

func main() {
	if len(os.Args) < 4 {
		fmt.Fprintln(os.Stderr, "usage: go_defs ROOT FILE_LIST_OUT PACKAGE_DIR...")
		os.Exit(2)
	}
	root := os.Args[1]
	fset := token.NewFileSet()
	imp := importer.ForCompiler(fset, "source", nil)
	out := json.NewEncoder(os.Stdout)
	var listed []string
	defs := map[string]bool{}
	var calls []call
	for _, dir := range os.Args[3:] {
		bp, err := build.Default.ImportDir(filepath.Join(root, dir), 0)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		var files []*ast.File
		for _, name := range bp.GoFiles {
			rel := filepath.Join(dir, name)
			f, err := parser.ParseFile(fset, filepath.Join(root, rel), nil, 0)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			files = append(files, f)
			listed = append(listed, rel)
		}
		info := &types.Info{Defs: map[*ast.Ident]types.Object{}, Uses: map[*ast.Ident]types.Object{}}
		conf := types.Config{Importer: imp}
		if _, err := conf.Check(bp.ImportPath, fset, files, info); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		rel := func(p token.Pos) (string, int) {
			pos := fset.Position(p)
			r, _ := filepath.Rel(root, pos.Filename)
			return r, pos.Line
		}
		for _, f := range files {
			for _, decl := range f.Decls {
				switch d := decl.(type) {
				case *ast.FuncDecl:
					obj := info.Defs[d.Name]
					name, kind := d.Name.Name, "func"
					if d.Recv != nil {
						name, kind = recvName(d)+"."+name, "method"
					}
					path, start := rel(d.Pos())
					_, line := rel(d.Name.Pos())
					_, end := rel(d.End())
					k := key(obj)
					defs[k] = true
					out.Encode(def{k, path, line, start, end, name, kind, ""})
					if d.Body == nil {
						continue
					}
					ast.Inspect(d.Body, func(n ast.Node) bool {
						ce, ok := n.(*ast.CallExpr)
						if !ok {
							return true
						}
						var id *ast.Ident
						switch fun := unparen(ce.Fun).(type) {
						case *ast.Ident:
							id = fun
						case *ast.SelectorExpr:
							id = fun.Sel
						case *ast.IndexExpr: // a generic function with explicit arguments
							if x, ok := fun.X.(*ast.Ident); ok {
								id = x
							}
						}
						if id == nil {
							return true
						}
						fn, ok := info.Uses[id].(*types.Func)
						if !ok || fn.Pkg() == nil {
							return true
						}
						if sig, ok := fn.Type().(*types.Signature); ok && sig.Recv() != nil {
							if types.IsInterface(sig.Recv().Type()) {
								return true
							}
						}
						p, l := rel(ce.Pos())
						calls = append(calls, call{[2]string{k, key(fn.Origin())}, p, l})
						return true
					})
				case *ast.GenDecl:
					if d.Tok != token.TYPE {
						continue
					}
					for _, s := range d.Specs {
						ts := s.(*ast.TypeSpec)
						obj := info.Defs[ts.Name]
						startPos := ts.Pos()
						if len(d.Specs) == 1 {
							startPos = d.Pos()
						}
						path, start := rel(startPos)
						_, line := rel(ts.Name.Pos())
						_, end := rel(ts.End())
						k := key(obj)
						defs[k] = true
						out.Encode(def{k, path, line, start, end, ts.Name.Name, "type", ""})
					}
				}
			}
		}
	}
	seen := map[[2]string]bool{}
	n := 0
	for _, c := range calls {
		if defs[c.Call[1]] && !seen[c.Call] {
			seen[c.Call] = true
			out.Encode(c)
			n++
		}
	}
	if err := os.WriteFile(os.Args[2], []byte(strings.Join(listed, "\n")+"\n"), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Fprintf(os.Stderr, "%d definitions, %d call edges\n", len(defs), n)
}
