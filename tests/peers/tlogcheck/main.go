// tlogcheck reads a dovrane transparency log over HTTP with the Go
// project's own golang.org/x/mod/sumdb/note and sumdb/tlog, as an
// independent judge of the service's checkpoints and tiles.
//
//	tlogcheck -url http://127.0.0.1:8080 -key <verifier key> [-old <checkpoint file>] [-save <file>]
//
// It opens the checkpoint with note.Open, authenticates every hash it
// reads through tlog.TileHashReader, checks every leaf of the data tiles
// against its record hash with an inclusion proof (ProveRecord and
// CheckRecord), and, given an older checkpoint, a consistency proof
// (ProveTree and CheckTree). It prints one line per leaf ("<index>
// <record>") and a last line "ok <size>"; on any failure it prints the
// reason on standard error and exits 1.
package main

import (
	"bytes"
	"encoding/base64"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

var base string

func get(path string) ([]byte, error) {
	resp, err := http.Get(base + path)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		return nil, err
	}
	if resp.StatusCode != 200 {
		return nil, fmt.Errorf("GET %s: %s", path, resp.Status)
	}
	return body, nil
}

type tiles struct{}

func (tiles) Height() int { return 8 }

func (tiles) ReadTiles(ts []tlog.Tile) ([][]byte, error) {
	out := make([][]byte, len(ts))
	for i, t := range ts {
		b, err := get("/log/" + t.Path())
		if err != nil {
			return nil, err
		}
		out[i] = b
	}
	return out, nil
}

func (tiles) SaveTiles([]tlog.Tile, [][]byte) {}

type checkpoint struct {
	origin string
	tree   tlog.Tree
}

func open(msg []byte, verifier note.Verifier) (checkpoint, error) {
	n, err := note.Open(msg, note.VerifierList(verifier))
	if err != nil {
		return checkpoint{}, err
	}
	f := strings.SplitN(n.Text, "\n", 4)
	if len(f) != 4 {
		return checkpoint{}, fmt.Errorf("malformed checkpoint %q", n.Text)
	}
	size, err := strconv.ParseInt(f[1], 10, 64)
	if err != nil {
		return checkpoint{}, err
	}
	raw, err := base64.StdEncoding.DecodeString(f[2])
	if err != nil || len(raw) != tlog.HashSize {
		return checkpoint{}, fmt.Errorf("malformed root %q", f[2])
	}
	var h tlog.Hash
	copy(h[:], raw)
	return checkpoint{f[0], tlog.Tree{N: size, Hash: h}}, nil
}

func run() error {
	url := flag.String("url", "", "service URL")
	key := flag.String("key", "", "verifier key")
	old := flag.String("old", "", "an older checkpoint note to prove consistency with")
	save := flag.String("save", "", "write the checkpoint note here")
	flag.Parse()
	base = strings.TrimRight(*url, "/")
	verifier, err := note.NewVerifier(*key)
	if err != nil {
		return err
	}
	msg, err := get("/log/checkpoint")
	if err != nil {
		return err
	}
	cp, err := open(msg, verifier)
	if err != nil {
		return fmt.Errorf("checkpoint: %v", err)
	}
	thr := tlog.TileHashReader(cp.tree, tiles{})
	root, err := tlog.TreeHash(cp.tree.N, thr)
	if err != nil {
		return fmt.Errorf("tree hash: %v", err)
	}
	if cp.tree.N > 0 && root != cp.tree.Hash {
		return fmt.Errorf("tree hash %v, checkpoint says %v", root, cp.tree.Hash)
	}
	var index int64
	for n := int64(0); n*256 < cp.tree.N; n++ {
		t := tlog.Tile{H: 8, L: -1, N: n, W: 256}
		if rest := cp.tree.N - n*256; rest < 256 {
			t.W = int(rest)
		}
		data, err := get("/log/" + t.Path())
		if err != nil {
			return err
		}
		lines := bytes.SplitAfter(data, []byte("\n"))
		if len(lines[len(lines)-1]) == 0 {
			lines = lines[:len(lines)-1]
		}
		if len(lines) != t.W {
			return fmt.Errorf("data tile %s holds %d records, want %d", t.Path(), len(lines), t.W)
		}
		for _, rec := range lines {
			hashes, err := thr.ReadHashes([]int64{tlog.StoredHashIndex(0, index)})
			if err != nil {
				return fmt.Errorf("leaf %d: %v", index, err)
			}
			if hashes[0] != tlog.RecordHash(rec) {
				return fmt.Errorf("leaf %d: record hash differs from the tree", index)
			}
			p, err := tlog.ProveRecord(cp.tree.N, index, thr)
			if err != nil {
				return fmt.Errorf("leaf %d: %v", index, err)
			}
			if err := tlog.CheckRecord(p, cp.tree.N, cp.tree.Hash, index, tlog.RecordHash(rec)); err != nil {
				return fmt.Errorf("leaf %d: %v", index, err)
			}
			fmt.Printf("%d %s", index, rec)
			index++
		}
	}
	if *old != "" {
		msg, err := os.ReadFile(*old)
		if err != nil {
			return err
		}
		prev, err := open(msg, verifier)
		if err != nil {
			return fmt.Errorf("old checkpoint: %v", err)
		}
		if prev.origin != cp.origin {
			return fmt.Errorf("origin %q, before %q", cp.origin, prev.origin)
		}
		p, err := tlog.ProveTree(cp.tree.N, prev.tree.N, thr)
		if err != nil {
			return fmt.Errorf("consistency: %v", err)
		}
		if err := tlog.CheckTree(p, cp.tree.N, cp.tree.Hash, prev.tree.N, prev.tree.Hash); err != nil {
			return fmt.Errorf("consistency with %d: %v", prev.tree.N, err)
		}
	}
	if *save != "" {
		if err := os.WriteFile(*save, msg, 0o644); err != nil {
			return err
		}
	}
	fmt.Printf("ok %d %s\n", cp.tree.N, cp.origin)
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "tlogcheck:", err)
		os.Exit(1)
	}
}
