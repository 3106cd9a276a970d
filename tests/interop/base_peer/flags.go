package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"os"
	"sort"
	"strconv"
	"strings"
)

// The flags command reads a script:
//
//	set xNAME                          starts a new flag set definition
//	def VAR xNAME TYPE xDEFAULT xUSAGE  TYPE is string, bool, int or int64
//	args xARG xARG ...                  parses these arguments with a fresh set
//
// where every xTEXT is "x" followed by the text's bytes in hex.
//
// Every "args" line prints one result line:
//
//	err=%q rest=[%q ...] set=[name ...] out=%q vals=[VAR=value ...]
//
// with the variables in order of first definition (texts %q, others plain).
type flagDef struct{ v, name, typ, def, usage string }

func runFlags(in io.Reader, out io.Writer) {
	sc := bufio.NewScanner(in)
	sc.Buffer(make([]byte, 1<<20), 1<<24)
	setName := ""
	var defs []flagDef
	for sc.Scan() {
		f := strings.Fields(sc.Text())
		if len(f) == 0 {
			continue
		}
		switch f[0] {
		case "set":
			setName, defs = "", nil
			if len(f) > 1 {
				setName = mustHex(strings.TrimPrefix(f[1], "x"))
			}
		case "def":
			defs = append(defs, flagDef{f[1], mustHex(strings.TrimPrefix(f[2], "x")), f[3],
				mustHex(strings.TrimPrefix(f[4], "x")), mustHex(strings.TrimPrefix(f[5], "x"))})
		case "args":
			var args []string
			for _, a := range f[1:] {
				args = append(args, mustHex(strings.TrimPrefix(a, "x")))
			}
			fmt.Fprintln(out, parseCase(setName, defs, args))
		default:
			fmt.Fprintln(os.Stderr, "bad script line:", sc.Text())
			os.Exit(2)
		}
	}
}

func parseCase(setName string, defs []flagDef, args []string) string {
	var buf strings.Builder
	fs := flag.NewFlagSet(setName, flag.ContinueOnError)
	fs.SetOutput(&buf)
	strs, bools, ints := map[string]*string{}, map[string]*bool{}, map[string]*int{}
	int64s := map[string]*int64{}
	var order []string
	for _, d := range defs {
		if _, seen := findVar(d.v, strs, bools, ints, int64s); !seen {
			order = append(order, d.v)
		}
		switch d.typ {
		case "string":
			if strs[d.v] == nil {
				strs[d.v] = new(string)
			}
			fs.StringVar(strs[d.v], d.name, d.def, d.usage)
		case "bool":
			if bools[d.v] == nil {
				bools[d.v] = new(bool)
			}
			fs.BoolVar(bools[d.v], d.name, d.def == "true", d.usage)
		case "int":
			if ints[d.v] == nil {
				ints[d.v] = new(int)
			}
			n, _ := strconv.Atoi(d.def)
			fs.IntVar(ints[d.v], d.name, n, d.usage)
		case "int64":
			if int64s[d.v] == nil {
				int64s[d.v] = new(int64)
			}
			n, _ := strconv.ParseInt(d.def, 10, 64)
			fs.Int64Var(int64s[d.v], d.name, n, d.usage)
		}
	}
	err := fs.Parse(args)
	errText := ""
	if err != nil {
		errText = err.Error()
	}
	var set []string
	fs.Visit(func(f *flag.Flag) { set = append(set, f.Name) })
	sort.Strings(set)
	var rest []string
	for _, a := range fs.Args() {
		rest = append(rest, strconv.Quote(a))
	}
	// Go stores what it could make of a bad value before failing; that value is never used,
	// so the variables are compared only after a successful parse.
	vals := []string{"-"}
	if err == nil {
		vals = nil
	}
	for _, v := range order {
		if err != nil {
			break
		}
		text, _ := findVar(v, strs, bools, ints, int64s)
		vals = append(vals, v+"="+text)
	}
	return fmt.Sprintf("err=%q rest=[%s] set=[%s] out=%q vals=[%s]", errText,
		strings.Join(rest, " "), strings.Join(set, " "), buf.String(), strings.Join(vals, " "))
}

func findVar(v string, strs map[string]*string, bools map[string]*bool, ints map[string]*int,
	int64s map[string]*int64) (string, bool) {
	if p := strs[v]; p != nil {
		return strconv.Quote(*p), true
	}
	if p := bools[v]; p != nil {
		return strconv.FormatBool(*p), true
	}
	if p := ints[v]; p != nil {
		return strconv.Itoa(*p), true
	}
	if p := int64s[v]; p != nil {
		return strconv.FormatInt(*p, 10), true
	}
	return "", false
}
