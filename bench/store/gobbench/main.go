// Go's encoding/gob on the same store file, for comparison with our Save and Load.
//
//	gobbench load FILE       decodes FILE (timed)
//	gobbench save FILE OUT   decodes FILE, then encodes it to memory and saves it to OUT
//	                         (written, flushed to stable storage), both timed
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"fmt"
	"os"
	"syscall"
	"time"
)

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
}

func peakRssKb() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return ru.Maxrss
}

// CPU time of the process, all threads, user and system.
func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func load(path string) (*ProjectStore, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var s ProjectStore
	err = gob.NewDecoder(bufio.NewReaderSize(f, 1<<20)).Decode(&s)
	return &s, err
}

func save(path string, s *ProjectStore) error {
	f, err := os.OpenFile(path, os.O_RDWR|os.O_CREATE|os.O_TRUNC, 0o666)
	if err != nil {
		return err
	}
	w := bufio.NewWriterSize(f, 1<<20)
	if err := gob.NewEncoder(w).Encode(s); err != nil {
		f.Close()
		return err
	}
	if err := w.Flush(); err != nil {
		f.Close()
		return err
	}
	if err := f.Sync(); err != nil {
		f.Close()
		return err
	}
	return f.Close()
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: gobbench load FILE | save FILE OUT")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "load":
		start, cpu := time.Now(), cpuSeconds()
		s, err := load(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Printf("entities=%d load_s=%.3f load_cpu_s=%.3f peak_rss_kb=%d\n", len(s.Entities),
			time.Since(start).Seconds(), cpuSeconds()-cpu, peakRssKb())
	case "save":
		s, err := load(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		// The save first, so that it does not run in memory the in-memory encoding warmed.
		start, cpu := time.Now(), cpuSeconds()
		if err := save(os.Args[3], s); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		saved, savedCpu := time.Since(start).Seconds(), cpuSeconds()-cpu
		start, cpu = time.Now(), cpuSeconds()
		var b bytes.Buffer
		if err := gob.NewEncoder(&b).Encode(s); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Printf("bytes=%d encode_s=%.3f save_s=%.3f encode_cpu_s=%.3f save_cpu_s=%.3f\n", b.Len(),
			time.Since(start).Seconds(), saved, cpuSeconds()-cpu, savedCpu)
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
