// base_peer answers questions about Go's own formatting and parsing so the C++ tests can
// compare against it. The sub-command is the first argument; cases come one per line on
// standard input and one result line per case goes to standard output.
//
//	quote     hex-encoded text        -> strconv.Quote of it
//	duration  decimal nanoseconds     -> time.Duration.String
//	float     16 hex digits of bits   -> strconv.FormatFloat(v, 'g', -1, 64) TAB fmt %v
//	space     hex-encoded text        -> hex of strings.TrimSpace, TAB, unicode.IsSpace list
//	path      op TAB args...          -> result (clean, dir, base, ext, join, rel, isabs)
//	flags     see flags.go
//	isprint   (no input)              -> "lo hi" hex ranges where unicode.IsPrint holds
//	gen-printable (no input)          -> the C++ table of printable ranges
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: base_peer COMMAND < cases")
		os.Exit(2)
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	switch os.Args[1] {
	case "isprint":
		for _, r := range printableRanges() {
			fmt.Fprintf(out, "%x %x\n", r[0], r[1])
		}
		return
	case "gen-printable":
		genPrintable(out)
		return
	case "flags":
		runFlags(os.Stdin, out)
		return
	}
	handlers := map[string]func(string) string{
		"quote": quoteCase, "duration": durationCase, "float": floatCase,
		"space": spaceCase, "path": pathCase,
	}
	h, ok := handlers[os.Args[1]]
	if !ok {
		fmt.Fprintln(os.Stderr, "unknown command", os.Args[1])
		os.Exit(2)
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	for in.Scan() {
		fmt.Fprintln(out, h(in.Text()))
	}
}

func mustHex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad hex:", s)
		os.Exit(2)
	}
	return string(b)
}

func quoteCase(line string) string { return strconv.Quote(mustHex(line)) }

func durationCase(line string) string {
	n, err := strconv.ParseInt(line, 10, 64)
	if err != nil {
		return "ERR " + err.Error()
	}
	return time.Duration(n).String()
}

func floatCase(line string) string {
	bits, err := strconv.ParseUint(line, 16, 64)
	if err != nil {
		return "ERR " + err.Error()
	}
	v := math.Float64frombits(bits)
	return strconv.FormatFloat(v, 'g', -1, 64) + "\t" + fmt.Sprintf("%v", v)
}

func spaceCase(line string) string {
	return hex.EncodeToString([]byte(strings.TrimSpace(mustHex(line))))
}

func pathCase(line string) string {
	f := strings.Split(line, "\t")
	args := f[1:]
	switch f[0] {
	case "clean":
		return filepath.Clean(args[0])
	case "dir":
		return filepath.Dir(args[0])
	case "base":
		return filepath.Base(args[0])
	case "ext":
		return filepath.Ext(args[0])
	case "isabs":
		return strconv.FormatBool(filepath.IsAbs(args[0]))
	case "join":
		return filepath.Join(args...)
	case "rel":
		r, err := filepath.Rel(args[0], args[1])
		if err != nil {
			return "ERR " + err.Error()
		}
		return r
	}
	return "ERR unknown op " + f[0]
}
