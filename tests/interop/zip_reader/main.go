// zip_reader lists a ZIP archive as Go's archive/zip reads it, one line per entry in
// archive order:
//
//	name<TAB>method<TAB>dir|file<TAB>permission bits (octal)<TAB>modified (Unix seconds)<TAB>size<TAB>sha256
//
// Reading every entry to its end makes archive/zip check the CRC-32; a failure exits 1.
package main

import (
	"archive/zip"
	"crypto/sha256"
	"fmt"
	"io"
	"os"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: zip_reader ARCHIVE")
		os.Exit(2)
	}
	r, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer r.Close()
	for _, f := range r.File {
		rc, err := f.Open()
		if err != nil {
			fmt.Fprintln(os.Stderr, f.Name, err)
			os.Exit(1)
		}
		h := sha256.New()
		n, err := io.Copy(h, rc)
		rc.Close()
		if err != nil {
			fmt.Fprintln(os.Stderr, f.Name, err)
			os.Exit(1)
		}
		kind := "file"
		if f.Mode().IsDir() {
			kind = "dir"
		}
		fmt.Printf("%s\t%d\t%s\t%o\t%d\t%d\t%x\n", f.Name, f.Method, kind, f.Mode().Perm(),
			f.Modified.Unix(), n, h.Sum(nil))
	}
}
