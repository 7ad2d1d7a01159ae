// kernelmodel reads the texts the helper's vetting wrote as the kernel
// reads them (Go's encoding/json, from which the kernel's decoder is
// forked: names matched exactly or folded, unknown names refused, null as
// absent, one text as a list of one where the kernel takes a list) and
// checks that it finds in each exactly the options the vetting judged, and
// that every path it joins lexically stays in the data directory.
//
//	kernelmodel -data DIR -run DIR CASES
//
// CASES holds NAME.json (a text written) and NAME.judged (the options the
// vetting judged in it, "pointer<TAB>rule" a line). A case named "gen-..."
// must decode; any other may use options this model does not hold, which
// it then reports and passes over.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"reflect"
	"sort"
	"strings"
)

type judged struct{ pointer, rule string }

type finding struct {
	judged []judged
	paths  []string // problems of the lexical reading
}

var dataDir, runDir string

func escape(name string) string {
	return strings.ReplaceAll(strings.ReplaceAll(name, "~", "~0"), "/", "~1")
}

var typedType = reflect.TypeOf(Typed{})

func (f *finding) walk(v reflect.Value, at string) {
	switch v.Kind() {
	case reflect.Pointer, reflect.Interface:
		if !v.IsNil() {
			f.walk(v.Elem(), at)
		}
	case reflect.Slice:
		if v.Type().Elem().Kind() == reflect.Uint8 {
			return // a raw value
		}
		for i := 0; i < v.Len(); i++ {
			f.walk(v.Index(i), fmt.Sprintf("%s/%d", at, i))
		}
	case reflect.Struct:
		if v.Type() == typedType {
			if val := v.Field(0); !val.IsNil() {
				f.walk(val.Elem(), at)
			}
			return
		}
		if m, ok := v.Interface().(Masquerade); ok {
			if m.URL == nil {
				f.walk(reflect.ValueOf(m.Object), at)
			}
			return
		}
		f.fields(v, at)
	}
}

func (f *finding) fields(v reflect.Value, at string) {
	t := v.Type()
	for i := 0; i < t.NumField(); i++ {
		sf, fv := t.Field(i), v.Field(i)
		if sf.Anonymous {
			f.walk(fv, at)
			continue
		}
		name := strings.Split(sf.Tag.Get("json"), ",")[0]
		if name == "" {
			name = strings.ToLower(sf.Name)
		}
		here := at + "/" + escape(name)
		rule := sf.Tag.Get("vet")
		if rule != "" && present(fv) {
			f.judged = append(f.judged, judged{here, rule})
			f.checkPaths(rule, here, fv)
		}
		switch rule {
		case "FreeMap", "ChildOptions":
			continue // names and values that are data
		case "RelayMap":
			keys := fv.MapKeys()
			sort.Slice(keys, func(a, b int) bool { return keys[a].String() < keys[b].String() })
			for _, k := range keys {
				f.walk(fv.MapIndex(k), here+"/"+escape(k.String()))
			}
			continue
		}
		f.walk(fv, here)
	}
}

func present(v reflect.Value) bool {
	switch v.Kind() {
	case reflect.Pointer, reflect.Slice, reflect.Map, reflect.Interface:
		return !v.IsNil()
	}
	return true
}

// The lexical reading of a path option: joined to the working directory
// as the kernel's filepath calls join it, it stays in the data directory.
func (f *finding) checkPaths(rule, at string, v reflect.Value) {
	var texts []string
	switch x := v.Interface().(type) {
	case *string:
		texts = []string{*x}
	case *Listable:
		texts = x.texts()
	default:
		return
	}
	for _, p := range texts {
		switch rule {
		case "Path", "WritePath", "PathList", "ServedDir", "HostsList", "Program":
		default:
			continue
		}
		if p == "" && rule != "ServedDir" || rule == "HostsList" && p == "/etc/hosts" {
			continue
		}
		if rule == "Program" && !filepath.IsAbs(p) {
			f.paths = append(f.paths, fmt.Sprintf("%s: program %q is not absolute", at, p))
			continue
		}
		full := p
		if !filepath.IsAbs(p) {
			full = filepath.Join(runDir, p)
		}
		full = filepath.Clean(full)
		if full != dataDir && !strings.HasPrefix(full, dataDir+string(filepath.Separator)) {
			f.paths = append(f.paths, fmt.Sprintf("%s: %q reads as %q, outside %q", at, p, full, dataDir))
		}
	}
}

func readJudged(path string) ([]judged, error) {
	file, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer file.Close()
	var out []judged
	s := bufio.NewScanner(file)
	s.Buffer(make([]byte, 1<<20), 1<<26)
	for s.Scan() {
		if line := s.Text(); line != "" {
			p, r, _ := strings.Cut(line, "\t")
			out = append(out, judged{p, r})
		}
	}
	return out, s.Err()
}

// Files read, written or listed are confined alike: one kind.
func kind(rule string) string {
	switch rule {
	case "Path", "WritePath", "PathList":
		return "Path"
	}
	return rule
}

func sorted(j []judged) []string {
	out := make([]string, len(j))
	for i, x := range j {
		out[i] = x.pointer + "\t" + kind(x.rule)
	}
	sort.Strings(out)
	return out
}

// The difference of two sorted lists, as lines marked "-" (only in a) and
// "+" (only in b).
func diff(a, b []string) []string {
	var out []string
	i, j := 0, 0
	for i < len(a) || j < len(b) {
		switch {
		case j == len(b) || i < len(a) && a[i] < b[j]:
			out = append(out, "- "+a[i])
			i++
		case i == len(a) || b[j] < a[i]:
			out = append(out, "+ "+b[j])
			j++
		default:
			i++
			j++
		}
	}
	return out
}

func checkCase(dir, name string) (decoded bool, problems []string) {
	text, err := os.ReadFile(filepath.Join(dir, name+".json"))
	if err != nil {
		return false, []string{err.Error()}
	}
	var o Options
	if err := strict(text, &o); err != nil {
		if strings.HasPrefix(name, "gen-") {
			return false, []string{"the kernel would refuse it: " + err.Error()}
		}
		return false, nil
	}
	want, err := readJudged(filepath.Join(dir, name+".judged"))
	if err != nil {
		return true, []string{err.Error()}
	}
	var f finding
	f.walk(reflect.ValueOf(&o), "")
	for _, d := range diff(sorted(want), sorted(f.judged)) {
		problems = append(problems, "judged by the vetting (-) or found by the kernel (+): "+d)
	}
	return true, append(problems, f.paths...)
}

func main() {
	flag.StringVar(&dataDir, "data", "", "the data directory the vetting allowed")
	flag.StringVar(&runDir, "run", "", "the kernel's working directory")
	flag.Parse()
	if flag.NArg() != 1 || dataDir == "" || runDir == "" {
		fmt.Fprintln(os.Stderr, "usage: kernelmodel -data DIR -run DIR CASES")
		os.Exit(2)
	}
	dir := flag.Arg(0)
	entries, err := os.ReadDir(dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	cases, decoded, failed := 0, 0, 0
	for _, e := range entries {
		if !strings.HasSuffix(e.Name(), ".json") {
			continue
		}
		name := strings.TrimSuffix(e.Name(), ".json")
		cases++
		ok, problems := checkCase(dir, name)
		if ok {
			decoded++
		} else if len(problems) == 0 {
			fmt.Printf("%s: holds options this model does not know; passed over\n", name)
		}
		for _, p := range problems {
			fmt.Printf("%s: %s\n", name, p)
		}
		if len(problems) > 0 {
			failed++
		}
	}
	fmt.Printf("%d texts, %d read as the kernel reads them, %d with findings\n", cases, decoded, failed)
	if failed > 0 || cases == 0 {
		os.Exit(1)
	}
}
