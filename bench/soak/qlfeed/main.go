// qlfeed sits in front of the simulated Vitess server for the soak run. It serves
// /debug/querylog itself, fast enough for tens of thousands of lines per second, with many
// query families that turn over as time passes; every other path is passed to the simulated
// server behind it (health, debug variables, schema, control paths).
//
// Families: family k is one of a few statement shapes on table t<k>; at any moment the
// --active families [base, base+active) are in use, and base moves on by --turnover families
// per second, so each family lives for active/turnover seconds and then never returns.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"math"
	"math/rand"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"strconv"
	"sync/atomic"
	"time"
)

var (
	rate     = flag.Int("qps", 50000, "query-log lines per second, per stream")
	active   = flag.Int("active", 3000, "families in use at any moment")
	turnover = flag.Float64("turnover", 5, "families retired (and as many new ones begun) per second")
	backend  = flag.String("backend", "", "the simulated server, host:port")
	listen   = flag.String("listen", "127.0.0.1:0", "address to serve on")
)

var linesSent atomic.Int64
var started = time.Now()

type shape struct {
	stmt string
	sql  string // %d: the table number
	nb   int    // INT64 bind values :vtg1..:vtgN
}

var shapes = []shape{
	{"SELECT", "select * from tbl_%s where id = :vtg1", 1},
	{"SELECT", "select a, b, c from tbl_%s where b between :vtg1 and :vtg2 limit :vtg3", 3},
	{"UPDATE", "update tbl_%s set c = :vtg1 where id = :vtg2", 2},
	{"INSERT", "insert into tbl_%s(a, b) values (:vtg1, :vtg2)", 2},
	{"DELETE", "delete from tbl_%s where id = :vtg1", 1},
	{"SELECT", "/* app=soak,route=/r%d */ select count(*) from tbl_%s where a > :vtg1", 1},
}

// tableName spells n in the letters g to z: the digester folds digits and hex-looking runs
// in object names, so a family's table name must hold neither to stay its own family.
func tableName(n int64) string {
	b := []byte{}
	for {
		b = append(b, byte('g'+n%20))
		n /= 20
		if n == 0 {
			return string(b)
		}
	}
}

func familySQL(k int64) (shape, string) {
	s := shapes[k%int64(len(shapes))]
	t := k / int64(len(shapes))
	if s.sql[0] == '/' {
		return s, fmt.Sprintf(s.sql, t%50, tableName(t))
	}
	return s, fmt.Sprintf(s.sql, tableName(t))
}

// window is the first family in use at time now.
func window(now time.Time) int64 {
	return int64(now.Sub(started).Seconds() * *turnover)
}

type stream struct {
	w    *bufio.Writer
	r    *rand.Rand
	sqls map[int64]string
	buf  []byte
}

func (s *stream) line(now time.Time) {
	r := s.r
	// Skewed choice: a few families are busy, most are quiet.
	u := r.Float64()
	k := window(now) + int64(u*u*float64(*active))
	sql, ok := s.sqls[k]
	sh, _ := familySQL(k)
	if !ok {
		_, sql = familySQL(k)
		sql = strconv.Quote(sql)
		s.sqls[k] = sql
		if len(s.sqls) > 4**active {
			base := window(now)
			for key := range s.sqls {
				if key < base {
					delete(s.sqls, key)
				}
			}
		}
	}
	dur := 0.0005 * math.Exp(0.7*r.NormFloat64())
	if r.Float64() < 0.005 {
		dur *= 5 + 35*r.Float64()
	}
	dur = math.Min(math.Max(dur, 0.0001), 2.0)
	end := now
	start := end.Add(-time.Duration(dur * 1e9))
	plan := math.Min(0.00002+dur*0.02, 0.002)
	b := s.buf[:0]
	b = append(b, "Execute\t10.0.1."...)
	b = strconv.AppendInt(b, int64(10+r.Intn(6)), 10)
	b = append(b, ':')
	b = strconv.AppendInt(b, int64(30000+r.Intn(30000)), 10)
	b = append(b, "\tapp\t'app'\t'app'\t"...)
	b = start.AppendFormat(b, "2006-01-02 15:04:05.000000")
	b = append(b, '\t')
	b = end.AppendFormat(b, "2006-01-02 15:04:05.000000")
	b = append(b, '\t')
	b = strconv.AppendFloat(b, dur, 'f', 6, 64)
	b = append(b, '\t')
	b = strconv.AppendFloat(b, plan, 'f', 6, 64)
	b = append(b, '\t')
	b = strconv.AppendFloat(b, math.Max(dur-plan, 0), 'f', 6, 64)
	b = append(b, "\t0.000000\t"...)
	b = append(b, sh.stmt...)
	b = append(b, '\t')
	b = append(b, sql...)
	b = append(b, "\tmap["...)
	for i := 1; i <= sh.nb; i++ {
		if i > 1 {
			b = append(b, ' ')
		}
		b = append(b, "vtg"...)
		b = strconv.AppendInt(b, int64(i), 10)
		b = append(b, ":type:INT64 value:\""...)
		b = strconv.AppendInt(b, int64(r.Intn(1000000)), 10)
		b = append(b, "\" "...)
	}
	b = append(b, "]\t1\t"...)
	b = strconv.AppendInt(b, int64(r.Intn(3)), 10)
	b = append(b, "\t\"\"\t\n"...)
	s.buf = b
	s.w.Write(b)
}

func serveQueryLog(w http.ResponseWriter, req *http.Request) {
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(http.StatusOK)
	fl, _ := w.(http.Flusher)
	if fl != nil {
		fl.Flush()
	}
	s := &stream{w: bufio.NewWriterSize(w, 256<<10), r: rand.New(rand.NewSource(time.Now().UnixNano())),
		sqls: map[int64]string{}, buf: make([]byte, 0, 512)}
	begin := time.Now()
	var sent int64
	tick := time.NewTicker(10 * time.Millisecond)
	defer tick.Stop()
	for {
		select {
		case <-req.Context().Done():
			return
		case now := <-tick.C:
			due := int64(now.Sub(begin).Seconds() * float64(*rate))
			n := due - sent
			if n > int64(*rate) { // fell behind by more than a second: do not burst
				n = int64(*rate)
				sent = due - n
			}
			for i := int64(0); i < n; i++ {
				s.line(now)
			}
			sent += n
			linesSent.Add(n)
			if err := s.w.Flush(); err != nil {
				return
			}
			if fl != nil {
				fl.Flush()
			}
		}
	}
}

func main() {
	flag.Parse()
	if *backend == "" {
		fmt.Fprintln(os.Stderr, "qlfeed: --backend host:port is required")
		os.Exit(2)
	}
	target, _ := url.Parse("http://" + *backend)
	mux := http.NewServeMux()
	mux.Handle("/", httputil.NewSingleHostReverseProxy(target))
	mux.HandleFunc("/debug/querylog", serveQueryLog)
	mux.HandleFunc("/qlfeed/stats", func(w http.ResponseWriter, _ *http.Request) {
		fmt.Fprintf(w, "{\"lines\": %d, \"window\": %d}\n", linesSent.Load(), window(time.Now()))
	})
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "qlfeed:", err)
		os.Exit(1)
	}
	fmt.Printf("PORT %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	if err := http.Serve(ln, mux); err != nil {
		fmt.Fprintln(os.Stderr, "qlfeed:", err)
		os.Exit(1)
	}
}
