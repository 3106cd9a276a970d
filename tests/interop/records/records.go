// Package records holds the store's records as Go sees them: the Go programs that read and
// write store files with encoding/gob (the store peer, the store benchmark) and the one that
// renders prompts from these records with text/template share these definitions.
//
// Field names and order are the store format: encoding/gob matches fields by name, and the
// C++ side (src/store/record_fields.h) declares them in this order.
package records

import "time"

type PerformanceMetrics struct {
	PromptTPS    float64
	NewTPS       float64
	PromptTokens int64
	NewTokens    int64
}

type Warning struct {
	Type       string
	Message    string
	Confidence string
	Line       int64
}

type Interaction struct {
	Stage       string
	Prompt      string
	Response    string
	Reasoning   string
	Performance *PerformanceMetrics
	Timestamp   time.Time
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
	Interactions    []Interaction
	ModelName       *string
	Performance     *PerformanceMetrics
	CalleeIDs       []int64
	CallerIDs       []int64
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

type FileSummary struct {
	Summary      string
	Warnings     []Warning
	EntityCount  int64
	CombinedHash string
	UpdatedAt    time.Time
	Interactions []Interaction
	Coverage     float64
}

type FolderSummary struct {
	Summary      string
	Warnings     []Warning
	UpdatedAt    time.Time
	Interactions []Interaction
}

type SimilarityPair struct {
	EntityA      int64
	EntityB      int64
	Similarity   float64
	Distance     int64
	CloneType    int64
	Relationship string
	Confidence   float64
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

type AnalysisReport struct {
	TotalFiles         int64
	TotalLOC           int64
	TotalEntities      int64
	DocumentedEntities int64
	DuplicateCount     int64
	LanguageBreakdown  map[string]int64
	OverallSummary     string
}

type ProjectStore struct {
	ProjectRoot     string
	Entities        map[int64]*EntityData
	EntityIndex     map[string]int64
	Dependencies    []SimilarityPair
	FileSummaries   map[string]*FileSummary
	FolderSummaries map[string]*FolderSummary
	FileAmbient     map[string]string
	Analysis        AnalysisReport
	LintIssues      map[string][]LintIssue
	LastUpdated     time.Time
	InputHashes     map[string]string
	ContextTokens   int64
	BytesPerToken   float64
}
