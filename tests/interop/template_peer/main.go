// template_peer renders templates with Go's text/template so the C++ engine can be compared
// with it. Standard input is a JSON array of cases:
//
//	[{"name": "...", "template": "...", "data": {...}}, ...]
//
// "data" is decoded into Data below (JSON null or a missing member leaves a pointer nil, so an
// absent reference is written as null and a present one as a text). Standard output is a
// JSON array with one result per case, in order:
//
//	{"name": "...", "phase": "ok" | "parse" | "exec", "output": "...", "error": "..."}
//
// The template is named "p" and has one function, "deref", which turns a *string into its
// text, or the empty text when the pointer is nil.
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"text/template"
)

type Item struct {
	Name     string
	Kind     string
	Count    int64
	Score    float64
	Flag     bool
	Note     *string
	Refined  *string
	Phase1   *string
	Tags     []string
	Langs    map[string]int64
	Children []Item
	Child    *Item
}

// GetSummary is the refined text when present and not empty, else the phase-1 text when
// present and not empty, else nil.
func (i Item) GetSummary() *string {
	if i.Refined != nil && *i.Refined != "" {
		return i.Refined
	}
	if i.Phase1 != nil && *i.Phase1 != "" {
		return i.Phase1
	}
	return nil
}

type Data struct {
	Item
	Title   string
	Items   []Item
	Total   int64
	Ratio   float64
	Ok      bool
	Summary *string
	Langs   map[string]int64
	Big     uint64
}

type testCase struct {
	Name     string          `json:"name"`
	Template string          `json:"template"`
	Data     json.RawMessage `json:"data"`
}

type result struct {
	Name   string `json:"name"`
	Phase  string `json:"phase"`
	Output string `json:"output"`
	Error  string `json:"error"`
}

func deref(s *string) string {
	if s == nil {
		return ""
	}
	return *s
}

func run(c testCase) result {
	r := result{Name: c.Name}
	var data Data
	if len(c.Data) > 0 {
		if err := json.Unmarshal(c.Data, &data); err != nil {
			r.Phase, r.Error = "data", err.Error()
			return r
		}
	}
	t, err := template.New("p").Funcs(template.FuncMap{"deref": deref}).Parse(c.Template)
	if err != nil {
		r.Phase, r.Error = "parse", err.Error()
		return r
	}
	var b strings.Builder
	if err := t.Execute(&b, data); err != nil {
		r.Phase, r.Error = "exec", err.Error()
		return r
	}
	r.Phase, r.Output = "ok", b.String()
	return r
}

func main() {
	var cases []testCase
	if err := json.NewDecoder(os.Stdin).Decode(&cases); err != nil {
		fmt.Fprintln(os.Stderr, "template_peer: reading cases:", err)
		os.Exit(2)
	}
	results := make([]result, 0, len(cases))
	for _, c := range cases {
		results = append(results, run(c))
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(results); err != nil {
		fmt.Fprintln(os.Stderr, "template_peer: writing results:", err)
		os.Exit(2)
	}
}
