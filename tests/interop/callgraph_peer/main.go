// Command callgraph_peer prints the call edges of Go packages as go/types resolves them, as
// ground truth for kestrum's call graph.
//
//	callgraph_peer DIR...
//
// Each DIR is a package directory (non-test files only). For every function or method
// declaration, every call in its body (function literals included) whose callee is a
// function or method declared in one of the given directories gives one line of JSON:
// {"file":..,"line":..,"caller":..,"callee":..}, names written as kestrum writes them
// ("Func", "Type.Method"). Before the edges, each file taken gives {"file":..} alone. Calls of interface methods, function values, conversions and
// built-ins have no declared callee and are left out.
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
)

type edge struct {
	File   string `json:"file"`
	Line   int    `json:"line"`
	Caller string `json:"caller"`
	Callee string `json:"callee"`
}

// declName is the kestrum name of a declared function: "F" or "Recv.M".
func declName(fn *types.Func) string {
	sig, ok := fn.Type().(*types.Signature)
	if !ok || sig.Recv() == nil {
		return fn.Name()
	}
	t := sig.Recv().Type()
	if p, ok := t.(*types.Pointer); ok {
		t = p.Elem()
	}
	if n, ok := t.(*types.Named); ok {
		return n.Obj().Name() + "." + fn.Name()
	}
	return "" // an interface method
}

func main() {
	fset := token.NewFileSet()
	imp := importer.ForCompiler(fset, "source", nil)
	// By package name and function name: the importer type-checks a package of the list again
	// (under its import path) when another one imports it, so its functions are other objects.
	declared := map[string]bool{}
	type checked struct {
		files []*ast.File
		info  *types.Info
	}
	var all []checked
	for _, dir := range os.Args[1:] {
		bp, err := build.ImportDir(dir, 0)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		var files []*ast.File
		for _, name := range bp.GoFiles {
			path := filepath.Join(dir, name)
			fmt.Printf("{\"file\":%q}\n", path)
			f, err := parser.ParseFile(fset, path, nil, 0)
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
			files = append(files, f)
		}
		info := &types.Info{Uses: map[*ast.Ident]types.Object{}, Defs: map[*ast.Ident]types.Object{}}
		conf := types.Config{Importer: imp}
		if _, err := conf.Check(bp.ImportPath, fset, files, info); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		for _, f := range files {
			for _, d := range f.Decls {
				if fd, ok := d.(*ast.FuncDecl); ok && fd.Body != nil {
					if fn, ok := info.Defs[fd.Name].(*types.Func); ok {
						declared[funcKey(fn)] = true
					}
				}
			}
		}
		all = append(all, checked{files, info})
	}
	out := json.NewEncoder(os.Stdout)
	for _, c := range all {
		for _, f := range c.files {
			for _, d := range f.Decls {
				fd, ok := d.(*ast.FuncDecl)
				if !ok || fd.Body == nil {
					continue
				}
				caller, _ := c.info.Defs[fd.Name].(*types.Func)
				if caller == nil {
					continue
				}
				pos := fset.Position(fd.Pos())
				ast.Inspect(fd.Body, func(n ast.Node) bool {
					call, ok := n.(*ast.CallExpr)
					if !ok {
						return true
					}
					var id *ast.Ident
					switch fun := unparen(call.Fun).(type) {
					case *ast.Ident:
						id = fun
					case *ast.SelectorExpr:
						id = fun.Sel
					case *ast.IndexExpr:
						id = calleeIdent(fun.X)
					case *ast.IndexListExpr:
						id = calleeIdent(fun.X)
					}
					if id == nil {
						return true
					}
					fn, ok := c.info.Uses[id].(*types.Func)
					if !ok {
						return true
					}
					fn = fn.Origin()
					if !declared[funcKey(fn)] {
						return true
					}
					if name := declName(fn); name != "" {
						out.Encode(edge{pos.Filename, pos.Line, declName(caller), name})
					}
					return true
				})
			}
		}
	}
}

func calleeIdent(x ast.Expr) *ast.Ident {
	switch e := x.(type) {
	case *ast.Ident:
		return e
	case *ast.SelectorExpr:
		return e.Sel
	}
	return nil
}

func unparen(x ast.Expr) ast.Expr {
	for {
		p, ok := x.(*ast.ParenExpr)
		if !ok {
			return x
		}
		x = p.X
	}
}

func funcKey(fn *types.Func) string {
	if fn.Pkg() == nil {
		return ""
	}
	return fn.Pkg().Name() + " " + declName(fn)
}
