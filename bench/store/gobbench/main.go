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

	"kestrum.local/records"
)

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

func load(path string) (*records.ProjectStore, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var s records.ProjectStore
	err = gob.NewDecoder(bufio.NewReaderSize(f, 1<<20)).Decode(&s)
	return &s, err
}

func save(path string, s *records.ProjectStore) error {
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
