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
)

type Warning struct {
	Type       string
	Message    string
	Confidence string
	Line       int64
}

type EntityMetadata struct {
	StartLine int64
	EndLine   int64
	StartByte int64
	EndByte   int64
	LineCount int64
	Filepath  string
	Language  string
}

type EntityData struct {
	ID              int64
	Name            string
	EntityType      string
	Signature       string
	Body            string
	BodyHash        string
	Metadata        EntityMetadata
	Callees         []string
	Callers         []string
	TypeRefs        []string
	Phase1Summary   *string
	Phase1Warnings  []Warning
	RefinedSummary  *string
	RefinedWarnings []Warning
	SimHash         uint64
	ModelName       *string
}

// GetSummary is the refined summary when present and not empty, else the phase-1 summary
// when present and not empty, else nil.
func (e EntityData) GetSummary() *string {
	if e.RefinedSummary != nil && *e.RefinedSummary != "" {
		return e.RefinedSummary
	}
	if e.Phase1Summary != nil && *e.Phase1Summary != "" {
		return e.Phase1Summary
	}
	return nil
}

type SimilarEntity struct {
	Name    string
	Score   int64
	Summary string
}

type LintIssue struct {
	ID       int64
	File     string
	Line     int64
	Column   int64
	Severity string
	Message  string
	Linter   string
	Source   string
}

type File struct {
	Path     string
	Summary  string
	Coverage float64
}

type Entity struct {
	Name        string
	Summary     string
	CodeReview  string
	Comment     string
	IsAmbiguous bool
}

type FolderWithContext struct {
	Path    string
	Summary string
}

type PromptContext struct {
	Target            EntityData
	Callees           []EntityData
	Callers           []EntityData
	Entities          []EntityData
	IncludeInterface  []EntityData
	Similar           []SimilarEntity
	RelatedEntities   []SimilarEntity
	SourceLimit       int64
	EntityTypeDisplay string
	CurrentSummary    string
	FilePath          string
	RootDir           string
	KestrumAdvice     string
	FileSummaries     []File
	TopLevelContext   []Entity
	LintIssues        []LintIssue
	Phase1Warnings    []Warning
}

// EntityPromptData promotes the context's fields; its own CurrentSummary hides the
// context's.
type EntityPromptData struct {
	PromptContext
	CurrentSummary string
}

type FilePromptData struct {
	Path        string
	Entities    []EntityData
	LintIssues  []LintIssue
	Language    string
	EntityCount int64
	FileAmbient string
}

type FolderPromptData struct {
	Path  string
	Files []EntityData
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
	RootFiles            []EntityData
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
