// prompt_peer renders the real prompt set with Go's text/template so that kestrum's own
// rendering of the same templates and the same records can be compared with it.
//
// Usage: prompt_peer PROMPTS_JSON
//
// Standard input is a JSON array of cases:
//
//	[{"name": "...", "key": "entity_refine_prompt", "kind": "entity", "data": {...}}, ...]
//
// "key" names a member of the prompt set; "kind" is one of "entity", "file", "folder" and
// "project" and says which record "data" decodes into. Record members carry the Go field
// names; a summary written as null stays a nil pointer, one written as a text (even "") is
// present. Entity data is written as {"Context": {...}, "CurrentSummary": "..."} so that the
// context's own CurrentSummary and the outer one can differ.
//
// Standard output is a JSON array with one result per case, in order:
//
//	{"name": "...", "phase": "ok" | "data" | "parse" | "exec", "output": "...", "error": "..."}
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"text/template"

	"kestrum.local/records"
)

type SimilarEntity struct {
	Name    string
	Score   int64
	Summary string
}

type File struct {
	Path     string
	Summary  string
	Coverage float64
}

type FolderWithContext struct {
	Path    string
	Summary string
}

type PromptContext struct {
	Target            records.EntityData
	Callees           []records.EntityData
	Callers           []records.EntityData
	Entities          []records.EntityData
	Similar           []SimilarEntity
	EntityTypeDisplay string
	CurrentSummary    string
	FilePath          string
	RootDir           string
	KestrumAdvice     string
	FileSummaries     []File
	LintIssues        []records.LintIssue
	Phase1Warnings    []records.Warning
}

// EntityPromptData promotes the context's fields; its own CurrentSummary hides the
// context's.
type EntityPromptData struct {
	PromptContext
	CurrentSummary string
}

type FilePromptData struct {
	Path        string
	Entities    []records.EntityData
	LintIssues  []records.LintIssue
	Language    string
	EntityCount int64
	FileAmbient string
}

type FolderPromptData struct {
	Path  string
	Files []records.EntityData
	Depth int64
}

type ProjectPromptData struct {
	RootDir              string
	FileSummaries        []File
	TotalEntities        int64
	TotalFiles           int64
	TotalFolders         int64
	DocumentedEntities   int64
	DuplicateCount       int64
	Languages            map[string]int64
	Folders              []FolderWithContext
	RootFiles            []records.EntityData
	RedundancyHighlights string
	TopDependencies      string
	WarningAggregation   string
}

type entityWire struct {
	Context        PromptContext
	CurrentSummary string
}

type testCase struct {
	Name string          `json:"name"`
	Key  string          `json:"key"`
	Kind string          `json:"kind"`
	Data json.RawMessage `json:"data"`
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

// decode turns the case's data into the record its kind names.
func decode(kind string, raw json.RawMessage) (interface{}, error) {
	strict := func(v interface{}) error {
		d := json.NewDecoder(strings.NewReader(string(raw)))
		d.DisallowUnknownFields()
		return d.Decode(v)
	}
	switch kind {
	case "entity":
		var w entityWire
		if err := strict(&w); err != nil {
			return nil, err
		}
		return EntityPromptData{PromptContext: w.Context, CurrentSummary: w.CurrentSummary}, nil
	case "file":
		var d FilePromptData
		err := strict(&d)
		return d, err
	case "folder":
		var d FolderPromptData
		err := strict(&d)
		return d, err
	case "project":
		var d ProjectPromptData
		err := strict(&d)
		return d, err
	}
	return nil, fmt.Errorf("unknown record kind %q", kind)
}

func run(prompts map[string]string, c testCase) result {
	r := result{Name: c.Name}
	text, ok := prompts[c.Key]
	if !ok {
		r.Phase, r.Error = "data", fmt.Sprintf("no prompt %q", c.Key)
		return r
	}
	data, err := decode(c.Kind, c.Data)
	if err != nil {
		r.Phase, r.Error = "data", err.Error()
		return r
	}
	t, err := template.New("p").Funcs(template.FuncMap{"deref": deref}).Parse(text)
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

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "prompt_peer: "+format+"\n", args...)
	os.Exit(2)
}

func main() {
	if len(os.Args) != 2 {
		fail("usage: prompt_peer PROMPTS_JSON")
	}
	raw, err := os.ReadFile(os.Args[1])
	if err != nil {
		fail("reading prompt set: %v", err)
	}
	var prompts map[string]string
	if err := json.Unmarshal(raw, &prompts); err != nil {
		fail("decoding prompt set: %v", err)
	}
	var cases []testCase
	if err := json.NewDecoder(os.Stdin).Decode(&cases); err != nil {
		fail("reading cases: %v", err)
	}
	results := make([]result, 0, len(cases))
	for _, c := range cases {
		results = append(results, run(prompts, c))
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(results); err != nil {
		fail("writing results: %v", err)
	}
}
