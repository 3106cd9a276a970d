// Store peer: writes store files with Go's encoding/gob and dumps store files read with it,
// so tests can compare our reader and writer with Go's value by value.
//
//	store_peer write DIR   writes edge.bin, empty.bin, absent.bin and extras.bin into DIR
//	store_peer dump FILE   prints the canonical dump of the store in FILE
//	store_peer resave IN OUT  reads IN and writes it again with Go's encoder
//	store_peer check FILE  counts the summaries in the store in FILE; fails when one is missing
//	store_peer older FILE  reads FILE as a reader whose records lack the call edges by ID
//	                       did, and prints each entity's ID, Name, Callees and Callers
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"io"
	"math"
	"os"
	"sort"
	"time"

	"kestrum.local/records"
)

func str(s string) *string { return &s }

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: store_peer write DIR | dump FILE | resave IN OUT | check FILE")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "write":
		err = writeAll(os.Args[2])
	case "dump":
		var s records.ProjectStore
		if err = load(os.Args[2], &s); err == nil {
			var b bytes.Buffer
			dumpStore(&b, &s)
			os.Stdout.Write(b.Bytes())
		}
	case "resave":
		var s records.ProjectStore
		if err = load(os.Args[2], &s); err == nil {
			err = save(os.Args[3], &s)
		}
	case "older":
		var s olderStore
		if err = load(os.Args[2], &s); err == nil {
			printOlder(os.Stdout, &s)
		}
	case "check":
		var s records.ProjectStore
		if err = load(os.Args[2], &s); err == nil && !completeness(os.Stdout, &s) {
			err = fmt.Errorf("%s: the documentation is incomplete", os.Args[2])
		}
	default:
		err = fmt.Errorf("unknown command %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func load(path string, v interface{}) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	return gob.NewDecoder(f).Decode(v)
}

func save(path string, v interface{}) error {
	var b bytes.Buffer
	if err := gob.NewEncoder(&b).Encode(v); err != nil {
		return err
	}
	return os.WriteFile(path, b.Bytes(), 0o666)
}

func writeAll(dir string) error {
	stores := map[string]interface{}{
		"edge.bin":   edgeStore(),
		"empty.bin":  emptyStore(),
		"absent.bin": &records.ProjectStore{ProjectRoot: "absent"},
		"extras.bin": extrasStore(),
		"older.bin":  olderWritten(),
	}
	for name, s := range stores {
		if err := save(dir+"/"+name, s); err != nil {
			return fmt.Errorf("%s: %w", name, err)
		}
	}
	return nil
}

func emptyStore() *records.ProjectStore {
	return &records.ProjectStore{
		ProjectRoot:     "/src/project",
		Entities:        map[int64]*records.EntityData{},
		EntityIndex:     map[string]int64{},
		FileSummaries:   map[string]*records.FileSummary{},
		FolderSummaries: map[string]*records.FolderSummary{},
		FileAmbient:     map[string]string{},
		LintIssues:      map[string][]records.LintIssue{},
		LastUpdated:     time.Date(2024, 5, 6, 7, 8, 9, 123456789, time.FixedZone("CEST", 2*3600)),
	}
}

func edgeStore() *records.ProjectStore {
	s := emptyStore()
	s.ProjectRoot = "root\xff\xfe non-utf8 \x00 nul"
	// Offsets with a seconds part go east only: Go 1.19 reads a negative seconds part back
	// as a positive byte, so it cannot serve as the reference for those.
	s.LastUpdated = time.Date(1969, 12, 31, 23, 59, 59, 999999999, time.FixedZone("", -(5*3600+30*60)))
	s.Entities[1] = &records.EntityData{
		ID: 1, Name: "Cache.Get", EntityType: "function", Signature: "func (c *Cache) Get(k string) int",
		Body: "func (c *Cache) Get(k string) int {\n\treturn c.m[k]\n}\n", BodyHash: "ab12",
		Metadata: records.EntityMetadata{StartLine: 10, EndLine: 12, StartByte: 100, EndByte: 150, LineCount: 3,
			Filepath: "pkg/cache.go", Language: "go"},
		Callees:        []string{"lookup", "", "\xc3\x28"},
		Callers:        []string{"main"},
		CalleeIDs:      []int64{-7, math.MaxInt64, 0, math.MinInt64},
		CallerIDs:      []int64{1},
		Phase1Summary:  str("first"),
		Phase1Warnings: []records.Warning{{Type: "bug", Message: "m", Confidence: "high", Line: -3}, {}},
		RefinedSummary: str(""),
		SimHash:        math.MaxUint64,
		Interactions: []records.Interaction{
			{Stage: "Phase 1: Summary", Prompt: "p", Response: "r", Reasoning: "why",
				Performance: &records.PerformanceMetrics{PromptTPS: math.Inf(1), NewTPS: math.NaN(), PromptTokens: math.MinInt64, NewTokens: math.MaxInt64},
				Timestamp:   time.Date(2023, 1, 2, 3, 4, 5, 6, time.UTC)},
			{Stage: "zero time and empty performance", Performance: &records.PerformanceMetrics{}},
		},
		ModelName:   str("model"),
		Performance: &records.PerformanceMetrics{PromptTPS: math.Inf(-1), NewTPS: math.Copysign(0, -1), PromptTokens: -1},
	}
	s.Entities[-7] = &records.EntityData{ID: -7, Name: "neg", ModelName: str("")}
	s.Entities[math.MaxInt64] = &records.EntityData{ID: math.MaxInt64, Phase1Summary: str(""), RefinedSummary: str("refined")}
	s.EntityIndex["pkg/cache.go|Cache.Get|sig|10"] = 1
	s.EntityIndex[""] = 0
	s.EntityIndex["neg"] = math.MinInt64
	s.Dependencies = []records.SimilarityPair{{EntityA: 1, EntityB: -7, Similarity: 0.5, Distance: 2, CloneType: 3, Relationship: "calls", Confidence: 1e-300}, {}}
	s.FileSummaries["pkg/cache.go"] = &records.FileSummary{Summary: "file", Warnings: []records.Warning{{Message: "w"}},
		EntityCount: 2, CombinedHash: "cafe", UpdatedAt: time.Date(2020, 2, 29, 12, 0, 0, 1, time.FixedZone("", 5*3600+45*60+30)),
		Interactions: []records.Interaction{{Stage: "Phase 3"}}, Coverage: 99.5}
	s.FileSummaries["empty"] = &records.FileSummary{}
	s.FolderSummaries["pkg"] = &records.FolderSummary{Summary: "folder", UpdatedAt: time.Date(1, 1, 1, 0, 0, 1, 0, time.UTC)}
	s.FolderSummaries[""] = &records.FolderSummary{}
	s.FileAmbient["pkg/cache.go"] = "package pkg\n\nimport \"sync\"\n"
	s.FileAmbient["blank"] = ""
	s.Analysis = records.AnalysisReport{TotalFiles: 2, TotalLOC: -1, DocumentedEntities: 1 << 40,
		LanguageBreakdown: map[string]int64{"go": 3, "c": 0}, OverallSummary: "audit"}
	s.LintIssues["pkg/cache.go"] = []records.LintIssue{{File: "pkg/cache.go", Line: 3, Column: 4, Severity: "warning", Message: "unused", Linter: "unused", Source: "golangci-lint"}, {}}
	s.LintIssues["nothing"] = []records.LintIssue{}
	s.InputHashes = map[string]string{"content:pkg/cache.go": "beef", "": ""}
	s.ContextTokens = 8192
	s.BytesPerToken = 2.7
	return s
}

// Types with fields the program's records do not have, of every wire kind; a reader must
// skip them.
type Extra struct {
	A int
	B []string
	C map[string][]int
}

type Concrete struct {
	X int
	Y string
}

type xInteraction struct {
	Stage        string
	UnknownArray [3]int
	Prompt       string
	UnknownTime  time.Time
	Response     string
	UnknownIface interface{}
}

type xEntityData struct {
	ID             int64
	UnknownStruct  Extra
	Name           string
	UnknownMap     map[string]Extra
	Body           string
	UnknownBytes   []byte
	UnknownBool    bool
	UnknownComplex complex128
	Interactions   []xInteraction
	UnknownUint    uint64
	UnknownFloat   float64
	Phase1Summary  *string
	UnknownNested  [][]Extra
}

type xProjectStore struct {
	UnknownFirst    string
	ProjectRoot     string
	Entities        map[int64]*xEntityData
	UnknownIface    interface{}
	EntityIndex     map[string]int64
	UnknownMapOfMap map[string]map[int]Extra
	LastUpdated     time.Time
	UnknownLast     Extra
}

func extrasStore() *xProjectStore {
	gob.Register(Concrete{})
	extra := Extra{A: -5, B: []string{"b1", ""}, C: map[string][]int{"k": {1, 2, 3}, "e": {}}}
	return &xProjectStore{
		UnknownFirst: "first",
		ProjectRoot:  "extras",
		Entities: map[int64]*xEntityData{
			3: {ID: 3, UnknownStruct: extra, Name: "withExtras", UnknownMap: map[string]Extra{"x": extra},
				Body: "body", UnknownBytes: []byte{0, 1, 2}, UnknownBool: true, UnknownComplex: complex(1.5, -2),
				Interactions: []xInteraction{{Stage: "s", UnknownArray: [3]int{7, 0, -7}, Prompt: "p",
					UnknownTime: time.Date(2022, 3, 4, 5, 6, 7, 8, time.UTC), Response: "r",
					UnknownIface: Concrete{X: 9, Y: "y"}}},
				UnknownUint: 1 << 63, UnknownFloat: 2.25, Phase1Summary: str("kept"),
				UnknownNested: [][]Extra{{extra}, {}}},
		},
		UnknownIface:    Concrete{X: 1},
		EntityIndex:     map[string]int64{"k": 3},
		UnknownMapOfMap: map[string]map[int]Extra{"m": {1: extra}},
		LastUpdated:     time.Date(2021, 6, 7, 8, 9, 10, 11, time.FixedZone("", -3*3600)),
		UnknownLast:     extra,
	}
}

// The canonical dump: one line per value, tables in key order, texts in hex, reals as their
// bit patterns, times as seconds since year 1, nanoseconds, offset and whether UTC.
type dumper struct{ b *bytes.Buffer }

func (d dumper) line(path, format string, args ...interface{}) {
	fmt.Fprintf(d.b, "%s=%s\n", path, fmt.Sprintf(format, args...))
}
func (d dumper) str(path, s string)     { d.line(path, "s%x", s) }
func (d dumper) i(path string, v int64) { d.line(path, "%d", v) }
func (d dumper) f(path string, v float64) {
	d.line(path, "f%016x", math.Float64bits(v))
}
func (d dumper) opt(path string, s *string) {
	if s == nil {
		d.line(path, "nil")
	} else {
		d.str(path, *s)
	}
}
func (d dumper) t(path string, t time.Time) {
	_, off := t.Zone()
	utc := 0
	if t.Location() == time.UTC {
		utc = 1
	}
	d.line(path, "t%d.%09d@%d/%d", t.Unix()+62135596800, t.Nanosecond(), off, utc)
}
func (d dumper) strs(path string, v []string) {
	d.i(path+".len", int64(len(v)))
	for i, s := range v {
		d.str(fmt.Sprintf("%s[%d]", path, i), s)
	}
}
func (d dumper) ints(path string, v []int64) {
	d.i(path+".len", int64(len(v)))
	for i, x := range v {
		d.i(fmt.Sprintf("%s[%d]", path, i), x)
	}
}
func (d dumper) perf(path string, p *records.PerformanceMetrics) {
	if p == nil {
		d.line(path, "nil")
		return
	}
	d.f(path+".PromptTPS", p.PromptTPS)
	d.f(path+".NewTPS", p.NewTPS)
	d.i(path+".PromptTokens", p.PromptTokens)
	d.i(path+".NewTokens", p.NewTokens)
}
func (d dumper) warnings(path string, v []records.Warning) {
	d.i(path+".len", int64(len(v)))
	for i, w := range v {
		p := fmt.Sprintf("%s[%d]", path, i)
		d.str(p+".Type", w.Type)
		d.str(p+".Message", w.Message)
		d.str(p+".Confidence", w.Confidence)
		d.i(p+".Line", w.Line)
	}
}
func (d dumper) interactions(path string, v []records.Interaction) {
	d.i(path+".len", int64(len(v)))
	for i, x := range v {
		p := fmt.Sprintf("%s[%d]", path, i)
		d.str(p+".Stage", x.Stage)
		d.str(p+".Prompt", x.Prompt)
		d.str(p+".Response", x.Response)
		d.str(p+".Reasoning", x.Reasoning)
		d.perf(p+".Performance", x.Performance)
		d.t(p+".Timestamp", x.Timestamp)
	}
}
func (d dumper) entity(p string, e *records.EntityData) {
	d.i(p+".ID", e.ID)
	d.str(p+".Name", e.Name)
	d.str(p+".EntityType", e.EntityType)
	d.str(p+".Signature", e.Signature)
	d.str(p+".Body", e.Body)
	d.str(p+".BodyHash", e.BodyHash)
	m := e.Metadata
	d.i(p+".Metadata.StartLine", m.StartLine)
	d.i(p+".Metadata.EndLine", m.EndLine)
	d.i(p+".Metadata.StartByte", m.StartByte)
	d.i(p+".Metadata.EndByte", m.EndByte)
	d.i(p+".Metadata.LineCount", m.LineCount)
	d.str(p+".Metadata.Filepath", m.Filepath)
	d.str(p+".Metadata.Language", m.Language)
	d.strs(p+".Callees", e.Callees)
	d.strs(p+".Callers", e.Callers)
	d.strs(p+".TypeRefs", e.TypeRefs)
	d.opt(p+".Phase1Summary", e.Phase1Summary)
	d.warnings(p+".Phase1Warnings", e.Phase1Warnings)
	d.opt(p+".RefinedSummary", e.RefinedSummary)
	d.warnings(p+".RefinedWarnings", e.RefinedWarnings)
	d.line(p+".SimHash", "%d", e.SimHash)
	d.interactions(p+".Interactions", e.Interactions)
	d.opt(p+".ModelName", e.ModelName)
	d.perf(p+".Performance", e.Performance)
	d.ints(p+".CalleeIDs", e.CalleeIDs)
	d.ints(p+".CallerIDs", e.CallerIDs)
}

func dumpStore(b *bytes.Buffer, s *records.ProjectStore) {
	d := dumper{b}
	d.str("ProjectRoot", s.ProjectRoot)
	if s.Entities == nil {
		d.line("Entities", "nil")
	} else {
		d.i("Entities.len", int64(len(s.Entities)))
		for _, k := range sortedInts(s.Entities) {
			d.entity(fmt.Sprintf("Entities[%d]", k), s.Entities[k])
		}
	}
	if s.EntityIndex == nil {
		d.line("EntityIndex", "nil")
	} else {
		d.i("EntityIndex.len", int64(len(s.EntityIndex)))
		for _, k := range sortedKeys(s.EntityIndex) {
			d.i(fmt.Sprintf("EntityIndex[%x]", k), s.EntityIndex[k])
		}
	}
	d.i("Dependencies.len", int64(len(s.Dependencies)))
	for i, x := range s.Dependencies {
		p := fmt.Sprintf("Dependencies[%d]", i)
		d.i(p+".EntityA", x.EntityA)
		d.i(p+".EntityB", x.EntityB)
		d.f(p+".Similarity", x.Similarity)
		d.i(p+".Distance", x.Distance)
		d.i(p+".CloneType", x.CloneType)
		d.str(p+".Relationship", x.Relationship)
		d.f(p+".Confidence", x.Confidence)
	}
	if s.FileSummaries == nil {
		d.line("FileSummaries", "nil")
	} else {
		d.i("FileSummaries.len", int64(len(s.FileSummaries)))
		for _, k := range sortedKeys(s.FileSummaries) {
			f := s.FileSummaries[k]
			p := fmt.Sprintf("FileSummaries[%x]", k)
			d.str(p+".Summary", f.Summary)
			d.warnings(p+".Warnings", f.Warnings)
			d.i(p+".EntityCount", f.EntityCount)
			d.str(p+".CombinedHash", f.CombinedHash)
			d.t(p+".UpdatedAt", f.UpdatedAt)
			d.interactions(p+".Interactions", f.Interactions)
			d.f(p+".Coverage", f.Coverage)
		}
	}
	if s.FolderSummaries == nil {
		d.line("FolderSummaries", "nil")
	} else {
		d.i("FolderSummaries.len", int64(len(s.FolderSummaries)))
		for _, k := range sortedKeys(s.FolderSummaries) {
			f := s.FolderSummaries[k]
			p := fmt.Sprintf("FolderSummaries[%x]", k)
			d.str(p+".Summary", f.Summary)
			d.warnings(p+".Warnings", f.Warnings)
			d.t(p+".UpdatedAt", f.UpdatedAt)
			d.interactions(p+".Interactions", f.Interactions)
		}
	}
	if s.FileAmbient == nil {
		d.line("FileAmbient", "nil")
	} else {
		d.i("FileAmbient.len", int64(len(s.FileAmbient)))
		for _, k := range sortedKeys(s.FileAmbient) {
			d.str(fmt.Sprintf("FileAmbient[%x]", k), s.FileAmbient[k])
		}
	}
	a := s.Analysis
	d.i("Analysis.TotalFiles", a.TotalFiles)
	d.i("Analysis.TotalLOC", a.TotalLOC)
	d.i("Analysis.TotalEntities", a.TotalEntities)
	d.i("Analysis.DocumentedEntities", a.DocumentedEntities)
	d.i("Analysis.DuplicateCount", a.DuplicateCount)
	if a.LanguageBreakdown == nil {
		d.line("Analysis.LanguageBreakdown", "nil")
	} else {
		d.i("Analysis.LanguageBreakdown.len", int64(len(a.LanguageBreakdown)))
		for _, k := range sortedKeys(a.LanguageBreakdown) {
			d.i(fmt.Sprintf("Analysis.LanguageBreakdown[%x]", k), a.LanguageBreakdown[k])
		}
	}
	d.str("Analysis.OverallSummary", a.OverallSummary)
	if s.LintIssues == nil {
		d.line("LintIssues", "nil")
	} else {
		d.i("LintIssues.len", int64(len(s.LintIssues)))
		for _, k := range sortedKeys(s.LintIssues) {
			v := s.LintIssues[k]
			p := fmt.Sprintf("LintIssues[%x]", k)
			d.i(p+".len", int64(len(v)))
			for i, x := range v {
				q := fmt.Sprintf("%s[%d]", p, i)
				d.i(q+".ID", x.ID)
				d.str(q+".File", x.File)
				d.i(q+".Line", x.Line)
				d.i(q+".Column", x.Column)
				d.str(q+".Severity", x.Severity)
				d.str(q+".Message", x.Message)
				d.str(q+".Linter", x.Linter)
				d.str(q+".Source", x.Source)
			}
		}
	}
	d.t("LastUpdated", s.LastUpdated)
	if s.InputHashes == nil {
		d.line("InputHashes", "nil")
	} else {
		d.i("InputHashes.len", int64(len(s.InputHashes)))
		for _, k := range sortedKeys(s.InputHashes) {
			d.str(fmt.Sprintf("InputHashes[%x]", k), s.InputHashes[k])
		}
	}
	d.i("ContextTokens", s.ContextTokens)
	d.f("BytesPerToken", s.BytesPerToken)
}

// The records as a reader or writer knew them before the call edges were kept by ID.
type olderEntityData struct {
	ID       int64
	Name     string
	Metadata records.EntityMetadata
	Callees  []string
	Callers  []string
}

type olderStore struct {
	ProjectRoot string
	Entities    map[int64]*olderEntityData
}

func olderWritten() *olderStore {
	return &olderStore{ProjectRoot: "older", Entities: map[int64]*olderEntityData{
		1: {ID: 1, Name: "helper", Metadata: records.EntityMetadata{Filepath: "db/a.cc"}, Callers: []string{"useA", "useB"}},
		2: {ID: 2, Name: "useA", Metadata: records.EntityMetadata{Filepath: "db/a.cc"}, Callees: []string{"helper"}},
	}}
}

func printOlder(w io.Writer, s *olderStore) {
	ids := make([]int64, 0, len(s.Entities))
	for id := range s.Entities {
		ids = append(ids, id)
	}
	sort.Slice(ids, func(a, b int) bool { return ids[a] < ids[b] })
	for _, id := range ids {
		e := s.Entities[id]
		fmt.Fprintf(w, "%d %q %q %q\n", e.ID, e.Name, e.Callees, e.Callers)
	}
}
