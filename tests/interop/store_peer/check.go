package main

import (
	"fmt"
	"io"
	"path"
	"sort"
	"strings"

	"kestrum.local/records"
)

// completeness counts what a finished documentation run must have left in a store: both
// summaries of every entity but a C++ namespace, a summary of every file and folder that holds
// such an entity, and the project audit. It returns false when anything is missing.
func completeness(w io.Writer, s *records.ProjectStore) bool {
	blank := func(p *string) bool { return p == nil || strings.TrimSpace(*p) == "" }
	files, folders := map[string]bool{}, map[string]bool{}
	var noPhase1, noRefined []string
	for _, e := range s.Entities {
		if e.EntityType == "namespace" {
			// A namespace is documented through its members, never summarised itself, and a
			// header that holds only declarations inside one has nothing to summarise.
			continue
		}
		files[e.Metadata.Filepath] = true
		folders[path.Dir(e.Metadata.Filepath)] = true
		name := e.Metadata.Filepath + ":" + e.Name
		if blank(e.Phase1Summary) {
			noPhase1 = append(noPhase1, name)
		}
		if blank(e.RefinedSummary) {
			noRefined = append(noRefined, name)
		}
	}
	var noFile, noFolder []string
	for f := range files {
		if fs := s.FileSummaries[f]; fs == nil || strings.TrimSpace(fs.Summary) == "" {
			noFile = append(noFile, f)
		}
	}
	for f := range folders {
		if fs := s.FolderSummaries[f]; fs == nil || strings.TrimSpace(fs.Summary) == "" {
			noFolder = append(noFolder, f)
		}
	}
	audit := strings.TrimSpace(s.Analysis.OverallSummary) != ""
	fmt.Fprintf(w, "entities=%d without_phase1_summary=%d without_refined_summary=%d\n",
		len(s.Entities), len(noPhase1), len(noRefined))
	fmt.Fprintf(w, "files=%d without_file_summary=%d folders=%d without_folder_summary=%d audit=%t\n",
		len(files), len(noFile), len(folders), len(noFolder), audit)
	for _, list := range [][]string{noPhase1, noRefined, noFile, noFolder} {
		sort.Strings(list)
		for i, name := range list {
			if i == 5 {
				fmt.Fprintf(w, "  ... and %d more\n", len(list)-i)
				break
			}
			fmt.Fprintf(w, "  missing: %s\n", name)
		}
	}
	return len(s.Entities) > 0 && len(noPhase1)+len(noRefined)+len(noFile)+len(noFolder) == 0 && audit
}
