// Command nv-sniffer-peer plays the companion sniffer on the agent's sample link: it dials
// the agent's Unix socket (or writes to a file) and streams QuerySample records with
// encoding/gob, one Encode per record, as a sniffer written in Go does.
//
// Modes (-mode): normal; garbage (bytes that are no gob message after the records);
// truncate (half of one more record, then the connection ends); hugelength (a message
// count of 2^40); deep (records with a field nested 100 levels deep). Variants (-variant):
// full (every record field, each field kind of the record); extra (a record type with
// extra fields of other kinds and some fields missing); cluster (statements on the tables of
// the Vitess stand-in's cluster, most of them explainable). -count 0 streams until killed.
package main

import (
	"bytes"
	"encoding/gob"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"
)

type RuleResult struct {
	ID      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// The record as the agent's API knows it.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              int64
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            string
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// A newer sniffer's record: fields the agent does not know, in between, and some missing.
type Inner struct {
	Codes [3]uint16
	Pair  complex128
	When  time.Time
	Any   []interface{}
}

type QuerySampleV2 struct {
	Version     int8
	Query       uint64
	Extra       map[string][]int32
	Database    string
	Inner       *Inner
	Text        []byte
	Scores      []float32
	Ts          uint32
	FailedRules []string
	Tags        map[int64]Inner
	Host        uint64
}

// A record with a field nested as deep as asked.
type Node struct {
	Next *Node
	V    int
}

type DeepSample struct {
	Query uint64
	Tree  *Node
	Text  []byte
}

func fullSample(i int) QuerySample {
	s := QuerySample{
		Query:           0x1234567890abcdef + uint64(i),
		Database:        "shop",
		User:            "app",
		Origin:          "10.0.0.7:5123",
		ApplicationName: "peer",
		Host:            1234,
		Ts:              1700000000 + int64(i),
		Latency:         0.5 + float64(i),
		Text:            []byte(fmt.Sprintf("SELECT * FROM t WHERE id = %d", i)),
		Truncated:       i%2 == 1,
		SampleWarnings:  uint32(i % 3),
		ConnectionId:    fmt.Sprintf("conn-%d", i),
		Internal:        map[string][]byte{"k": {0, 1, 2}, "tag": []byte(fmt.Sprint(i))},
	}
	if i%3 == 2 {
		s.SampleError = "Error 1105"
	}
	if i%2 == 0 {
		s.Plan = fmt.Sprintf(`{"q":%d}`, i)
		s.FailedRules = []RuleResult{{ID: "r1", Message: "too slow"}, {ID: "r2"}}
	} else {
		s.ExplainError = &ExplainError{Code: -1105, CodeStr: "HY000", Message: "cannot explain"}
	}
	return s
}

func extraSample(i int) QuerySampleV2 {
	return QuerySampleV2{
		Version:  -2,
		Query:    0x1234567890abcdef + uint64(i),
		Extra:    map[string][]int32{"a": {1, -2, 3}, "b": nil},
		Database: "shop",
		Inner: &Inner{
			Codes: [3]uint16{1, 0, 65535},
			Pair:  complex(1.5, -2),
			When:  time.Unix(1700000000, 5).UTC(),
			Any:   []interface{}{nil, nil},
		},
		Text:        []byte(fmt.Sprintf("SELECT %d", i)),
		Scores:      []float32{0.5, 2},
		Ts:          1700000000 + uint32(i),
		FailedRules: []string{"r1", "r2"},
		Tags:        map[int64]Inner{-7: {Codes: [3]uint16{7, 8, 9}}},
		Host:        1234,
	}
}

// Statements on the stand-in cluster's tables, as a sniffer beside its vtgate captures them:
// most can be explained, some cannot (no FROM, a VALUES list, a REPLACE).
var clusterStatements = []struct {
	query    uint64
	database string
	text     string
}{
	{0x5e1ec7c0057e0001, "customer", "select name, email from customer where customer_id = %d"},
	{0x5e1ec7c0057e0002, "`customer`", "select customer_id from customer where email = 'user%d@example.com'"},
	{0x5e1ec7c0057e0003, "customer", "update corder set price = %d where order_id = 17"},
	{0x5e1ec7c0057e0004, "customer", "delete from payment where payment_id = %d"},
	{0x5e1ec7c0057e0005, "customer", "select order_id, price from corder where product_id = %d"},
	{0x5e1ec7c0057e0006, "commerce", "select sku, count from inventory where sku = 'sku-%d'"},
	{0x5e1ec7c0057e0007, "commerce", "select %d"},
	{0x5e1ec7c0057e0008, "commerce", "insert into product (sku, description, price) values ('sku-%d', 'thing', 3)"},
}

func clusterSample(i int) QuerySample {
	st := clusterStatements[i%len(clusterStatements)]
	return QuerySample{
		Query:           st.query,
		Database:        st.database,
		User:            "app",
		Origin:          "10.0.0.7:5123",
		ApplicationName: "shop-web",
		Host:            1234,
		Ts:              time.Now().Unix(),
		Latency:         0.0005 + float64(i%7)*0.001,
		Text:            []byte(fmt.Sprintf(st.text, 100+i)),
		ConnectionId:    fmt.Sprintf("%d", 1000+i%5),
	}
}

func deepSample(i int, depth int) DeepSample {
	var n *Node
	for d := 0; d < depth; d++ {
		n = &Node{Next: n, V: d + 1}
	}
	return DeepSample{Query: uint64(i + 1), Tree: n, Text: []byte("SELECT 1")}
}

func main() {
	socket := flag.String("socket", "", "the agent's Unix socket to dial")
	out := flag.String("out", "", "write the stream to this file instead")
	count := flag.Int("count", 3, "records to send (0: until killed)")
	rate := flag.Float64("rate", 0, "records per second (0: as fast as possible)")
	variant := flag.String("variant", "full", "full | extra | cluster (statements on the stand-in cluster)")
	mode := flag.String("mode", "normal", "normal | garbage | truncate | hugelength | deep")
	depth := flag.Int("depth", 100, "nesting of the deep mode's field")
	flag.Parse()

	var w io.Writer
	if *out != "" {
		f, err := os.Create(*out)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		defer f.Close()
		w = f
	} else {
		conn, err := net.Dial("unix", *socket)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		defer conn.Close()
		w = conn
	}

	enc := gob.NewEncoder(w)
	record := func(i int) interface{} {
		switch {
		case *mode == "deep":
			return deepSample(i, *depth)
		case *variant == "extra":
			return extraSample(i)
		case *variant == "cluster":
			return clusterSample(i)
		default:
			return fullSample(i)
		}
	}
	for i := 0; *count == 0 || i < *count; i++ {
		if *rate > 0 && i > 0 {
			time.Sleep(time.Duration(float64(time.Second) / *rate))
		}
		v := record(i)
		if err := enc.Encode(v); err != nil {
			fmt.Fprintln(os.Stderr, "encode:", err)
			os.Exit(1)
		}
	}

	switch *mode {
	case "garbage":
		w.Write([]byte("\x05\x7fGARBAGE not a gob stream\x00\xff"))
	case "truncate":
		// A second encoder's first message holds only type definitions; its second the
		// record. Half of that record goes out.
		var buf bytes.Buffer
		e := gob.NewEncoder(&buf)
		e.Encode(record(0))
		first := buf.Len()
		e.Encode(record(*count))
		rec := buf.Bytes()[first:]
		w.Write(rec[:len(rec)/2])
	case "hugelength":
		w.Write([]byte{0xfa, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})
	}
	fmt.Println("sent", *count)
}
