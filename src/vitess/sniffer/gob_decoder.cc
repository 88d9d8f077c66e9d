/*
 * Turns a stream of length-prefixed messages into one api::QuerySample per call of Next.
 * ReadMessage fills msg_, and Next lays a Buf cursor over it and reads a type id: a negative id
 * sends the message to DefineType, which stores the type in types_, and any other must name a
 * struct for DecodeRecord. Plan works out once per struct type and role where a wire field goes,
 * and DecodeField or Skip then consumes its bytes. A type must be defined before a value needs it,
 * so state carries over from message to message. Failures travel as DecodeError and become the
 * Error that Next returns.
 */
#include "vitess/sniffer/gob_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/gofmt.h"

namespace nv::vitess::sniffer {

namespace {

// Thrown inside the decoder only; Next turns it into an Error.
struct DecodeError {
  // Becomes the text of the returned Error unchanged.
  std::string message;
};

// Unwinds through nested Fields callbacks too, so the readers need no error returns. It must run
// inside the try block of Next, since nothing else here catches DecodeError.
[[noreturn]] void Fail(std::string message) { throw DecodeError{std::move(message)}; }

// The lowest type id a stream may define.
constexpr int64_t kFirstUserId = 64;

// What a wire field is decoded into. 0: skipped.
enum Target : uint8_t {
  // Plans store these values as bytes. They are not part of the wire format, so their order can
  // change, but zero is what a new plan is filled with.
  kSkip = 0,
  kQuery,
  kHost,
  kTs,
  kSampleWarnings,
  kLatency,
  kTruncated,
  kDatabase,
  kUser,
  kOrigin,
  kApplicationName,
  kSampleError,
  kConnectionId,
  kTextEmptyReason,
  kText,
  kPlan,
  kFailedRules,
  kExplainError,
  kInternal,
  kRuleId,
  kRuleMessage,
  kErrCode,
  kErrCodeStr,
  kErrMessage,
};

// The struct roles a plan is made for.
constexpr int kRecordRole = 0, kRuleRole = 1, kExplainErrorRole = 2;

struct Named {
  std::string_view name;
  Target target;
};

// Names are compared exactly, including case, and a wire field whose name is not listed is
// skipped. An added target also needs its kind check in Plan and its case in DecodeField.
constexpr Named kRecordFields[] = {
    {"Query", kQuery},
    {"Database", kDatabase},
    {"User", kUser},
    {"Origin", kOrigin},
    {"ApplicationName", kApplicationName},
    {"Host", kHost},
    {"Ts", kTs},
    {"Latency", kLatency},
    {"Text", kText},
    {"Truncated", kTruncated},
    {"SampleError", kSampleError},
    {"SampleWarnings", kSampleWarnings},
    {"Plan", kPlan},
    {"FailedRules", kFailedRules},
    {"ExplainError", kExplainError},
    {"ConnectionId", kConnectionId},
    {"Internal", kInternal},
    {"TextEmptyReason", kTextEmptyReason},
};
// Both spellings lead to the same target. If a struct has both, the one with the higher field
// number is read last and wins.
constexpr Named kRuleFields[] = {{"ID", kRuleId}, {"Id", kRuleId}, {"Message", kRuleMessage}};
constexpr Named kExplainErrorFields[] = {
    {"Code", kErrCode}, {"CodeStr", kErrCodeStr}, {"Message", kErrMessage}};

// Serves error texts. kNone gives "undefined", which is what a field shows when it refers to a
// type id that no definition has introduced.
const char* KindName(SampleDecoder::Kind k) {
  using K = SampleDecoder::Kind;
  switch (k) {
    case K::kBool:
      return "bool";
    case K::kInt:
      return "int";
    case K::kUint:
      return "uint";
    case K::kFloat:
      return "float";
    case K::kBytes:
      return "bytes";
    case K::kString:
      return "string";
    case K::kComplex:
      return "complex";
    case K::kInterface:
      return "interface";
    case K::kArray:
      return "array";
    case K::kSlice:
      return "slice";
    case K::kStruct:
      return "struct";
    case K::kMap:
      return "map";
    case K::kEncoder:
      return "encoder";
    case K::kNone:
      break;
  }
  return "undefined";
}

bool IsInteger(SampleDecoder::Kind k) {
  return k == SampleDecoder::Kind::kInt || k == SampleDecoder::Kind::kUint;
}
// Strings and byte slices have the same encoding, a length and then the bytes, so Buf::Bytes reads
// either.
bool IsText(SampleDecoder::Kind k) {
  return k == SampleDecoder::Kind::kString || k == SampleDecoder::Kind::kBytes;
}

}  // namespace

Result<size_t> MemorySource::Read(char* buf, size_t n) {
  // At the end of the data this is 0, which is the end signal ByteSource asks for. The chunk size
  // caps a single read, so a caller can make messages straddle reads.
  size_t take = std::min({n, chunk_, data_.size()});
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

// A cursor over one message.
class SampleDecoder::Buf {
 public:
  // Borrows the bytes of msg_, so the cursor and the views it hands out are valid only until the
  // next ReadMessage.
  explicit Buf(std::string_view data) : p_(data) {}
  size_t left() const { return p_.size(); }

  // A first byte below 0x80 is the value itself. Otherwise it is the negated count of the
  // big-endian bytes that follow: fe 01 00 has -2 in front, so two bytes are read and give 256.
  uint64_t Uint() {
    if (p_.empty()) Fail("gob: unexpected end of message");
    uint8_t b = static_cast<uint8_t>(p_[0]);
    p_.remove_prefix(1);
    if (b < 0x80) return b;
    size_t n = static_cast<size_t>(-static_cast<int8_t>(b));
    if (n > 8) Fail("gob: encoded unsigned integer out of range");
    if (n > p_.size()) Fail("gob: unexpected end of message");
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(p_[i]);
    p_.remove_prefix(n);
    return v;
  }
  // The lowest bit tells whether the rest is complemented, so small negative numbers stay short: 6
  // gives 3, and 5 gives ~2, which is -3.
  int64_t Int() {
    uint64_t u = Uint();
    int64_t i = static_cast<int64_t>(u >> 1);
    return (u & 1) ? ~i : i;
  }
  // The bytes of the double arrive reversed, which moves its usual trailing zeros to the front
  // where Uint drops them. For 17.0 the wire value 0x3140 swaps to 0x4031000000000000.
  double Float() {
    uint64_t u = Uint();
    return std::bit_cast<double>(__builtin_bswap64(u));
  }
  // A count of items each taking at least `min_bytes` of what is left.
  size_t Count(size_t min_bytes) {
    // Dividing what is left, instead of multiplying n, cannot overflow. With 5 bytes left and a
    // minimum of 2, a count of 2 passes and 3 fails, so callers may reserve or loop by the result.
    uint64_t n = Uint();
    if (n > left() / min_bytes) Fail(Sprintf("gob: length %d exceeds the message", n));
    return static_cast<size_t>(n);
  }
  // Returns a view, not a copy. Whoever keeps the text beyond the current message must copy it.
  std::string_view Bytes() {
    size_t n = Count(1);
    std::string_view v = p_.substr(0, n);
    p_.remove_prefix(n);
    return v;
  }
  // Calls f with each field number of a struct value until its end mark. Field numbers
  // must stay below `fields`.
  template <class F>
  void Fields(size_t fields, F&& f) {
    // Numbers are sent as differences from the previous one, starting at -1, so a first delta of 1
    // means field 0. They can only rise, hence no field number comes twice in a value.
    int64_t field = -1;
    for (;;) {
      uint64_t delta = Uint();
      if (delta == 0) return;
      // The first test keeps the cast to a signed type from turning a huge delta negative. With 3
      // fields and field 1 just read, the second test lets through a delta of 1 and refuses 2.
      if (delta > fields ||
          static_cast<int64_t>(delta) > static_cast<int64_t>(fields) - 1 - field) {
        Fail("gob: field number out of range");
      }
      field += static_cast<int64_t>(delta);
      f(static_cast<size_t>(field));
    }
  }

 private:
  std::string_view p_;
};

// Keeps a reference to the source, which must outlive the decoder. The input buffer keeps this
// size, and longer messages are gathered over several reads.
SampleDecoder::SampleDecoder(ByteSource& in, GobLimits limits)
    : in_(in), limits_(limits), inbuf_(64 << 10) {}

// Reports the end of the stream as false instead of failing, because only the caller knows whether
// a message has already begun. Read errors do fail.
bool SampleDecoder::ReadStreamByte(uint8_t& b) {
  if (in_pos_ == in_len_) {
    auto got = in_.Read(inbuf_.data(), inbuf_.size());
    if (!got) Fail(got.error().message());
    if (*got == 0) return false;
    in_pos_ = 0;
    in_len_ = *got;
  }
  b = static_cast<uint8_t>(inbuf_[in_pos_++]);
  return true;
}

void SampleDecoder::ReadStreamFull(char* dst, size_t n) {
  // Uses up what is buffered before reading more, so bytes beyond this message stay in inbuf_ for
  // the next one.
  while (n > 0) {
    if (in_pos_ == in_len_) {
      auto got = in_.Read(inbuf_.data(), inbuf_.size());
      if (!got) Fail(got.error().message());
      if (*got == 0) Fail("unexpected EOF");
      in_pos_ = 0;
      in_len_ = *got;
    }
    size_t take = std::min(n, in_len_ - in_pos_);
    std::memcpy(dst, inbuf_.data() + in_pos_, take);
    in_pos_ += take;
    dst += take;
    n -= take;
  }
}

void SampleDecoder::ReadMessage(bool first) {
  uint8_t b;
  // The stream may end only before the first message of a Next call. After a type definition a
  // record is still owed, so an end there is unexpected.
  if (!ReadStreamByte(b)) Fail(first ? "EOF" : "unexpected EOF");
  uint64_t count = b;
  // The same encoding as in Buf::Uint, read byte by byte because the message it measures is not in
  // memory yet.
  if (b >= 0x80) {
    size_t n = static_cast<size_t>(-static_cast<int8_t>(b));
    if (n > 8) Fail("gob: encoded unsigned integer out of range");
    count = 0;
    for (size_t i = 0; i < n; i++) {
      if (!ReadStreamByte(b)) Fail("unexpected EOF");
      count = (count << 8) | b;
    }
  }
  if (count == 0) Fail("gob: empty message");
  // Checked before the resize, so a claimed length cannot make msg_ grow past the limit.
  if (count > limits_.max_message) {
    Fail(Sprintf("gob: message of %d bytes exceeds the limit of %d", count, limits_.max_message));
  }
  msg_.resize(static_cast<size_t>(count));
  ReadStreamFull(msg_.data(), msg_.size());
}

Error SampleDecoder::Next(api::QuerySample& out) {
  // A field missing from the message is not touched later, so it keeps the value set here and
  // nothing from an earlier record shows through.
  out = api::QuerySample{};
  try {
    for (bool first = true;; first = false) {
      ReadMessage(first);
      Buf b(msg_);
      int64_t id = b.Int();
      if (id < 0) {
        // The lowest int64_t has no positive counterpart, so negating it below would overflow.
        if (id == std::numeric_limits<int64_t>::min()) Fail("gob: bad type id");
        DefineType(b, -id);
        continue;
      }
      Kind k = KindOf(id);
      if (k == Kind::kNone) Fail(Sprintf("gob: unknown type id %d", id));
      if (k != Kind::kStruct) Fail(Sprintf("gob: record type %d is not a struct", id));
      DecodeRecord(b, id, out);
      return Error();
    }
  } catch (const DecodeError& e) {
    return Error(e.message);
  }
}

void SampleDecoder::DefineType(Buf& b, int64_t id) {
  // Ids below 64 get the same message as repeated ones. Refusing redefinition also keeps the
  // cached plans valid, as a stored type cannot change.
  if (id < kFirstUserId || types_.count(id)) Fail("gob: duplicate type received");
  // This bound leaves ample room for the key id * 4 + role in Plan.
  if (id > std::numeric_limits<int32_t>::max()) Fail("gob: bad type id");
  if (types_.size() >= limits_.max_types) {
    Fail(Sprintf("gob: more than %d types", limits_.max_types));
  }
  // Counts whole messages without their length prefix, over the life of the decoder. A total equal
  // to the limit still passes.
  type_bytes_ += msg_.size();
  if (type_bytes_ > limits_.max_type_bytes) {
    Fail(Sprintf("gob: type definitions exceed %d bytes", limits_.max_type_bytes));
  }
  Type t;
  // Reads the name and id pair that each kind of definition carries in its field 0.
  auto common = [&] {
    b.Fields(2, [&](size_t f) {
      if (f == 0) {
        t.name = std::string(b.Bytes());
      } else {
        (void)b.Int();  // the id, repeated
      }
    });
  };
  bool defined = false;
  // The field number picks the kind, so a delta of 3 at the start means field 2, a struct. Element
  // and field ids are stored without a lookup, since the types they name may be defined later or
  // be the type itself.
  b.Fields(7, [&](size_t f) {
    if (defined) Fail("gob: type definition of more than one kind");
    defined = true;
    switch (f) {
      case 0:  // array
        t.kind = Kind::kArray;
        b.Fields(3, [&](size_t g) {
          if (g == 0) common();
          if (g == 1) t.elem = b.Int();
          if (g == 2) t.len = b.Int();
        });
        if (t.len < 0) Fail("gob: negative array length");
        break;
      case 1:  // slice
        t.kind = Kind::kSlice;
        b.Fields(2, [&](size_t g) {
          if (g == 0) common();
          if (g == 1) t.elem = b.Int();
        });
        break;
      case 2:  // struct
        t.kind = Kind::kStruct;
        b.Fields(2, [&](size_t g) {
          if (g == 0) common();
          if (g != 1) return;
          size_t n = b.Count(1);
          // Count has held n to the bytes left, so this reservation stays in proportion to the
          // message.
          t.fields.reserve(n);
          for (size_t i = 0; i < n; i++) {
            Field field;
            b.Fields(2, [&](size_t h) {
              if (h == 0) field.name = std::string(b.Bytes());
              if (h == 1) field.id = b.Int();
            });
            t.fields.push_back(std::move(field));
          }
        });
        break;
      case 3:  // map
        t.kind = Kind::kMap;
        b.Fields(3, [&](size_t g) {
          if (g == 0) common();
          if (g == 1) t.key = b.Int();
          if (g == 2) t.elem = b.Int();
        });
        break;
      default:  // GobEncoder, BinaryMarshaler, TextMarshaler
        t.kind = Kind::kEncoder;
        b.Fields(1, [&](size_t) { common(); });
        break;
    }
  });
  if (!defined) Fail("gob: empty type definition");
  if (b.left() != 0) Fail("gob: extra data in buffer");
  // Stored last, so a definition that fails halfway leaves no entry.
  types_.emplace(id, std::move(t));
}

const SampleDecoder::Type* SampleDecoder::Lookup(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

// Ids 1 to 8 have no entry in types_, so Lookup returns null for them. Code that dereferences
// Lookup depends on an earlier check that the kind is a compound one.
SampleDecoder::Kind SampleDecoder::KindOf(int64_t id) const {
  if (id >= 1 && id <= 8) return static_cast<Kind>(id);
  const Type* t = Lookup(id);
  return t ? t->kind : Kind::kNone;
}

// The target of each wire field of struct type `id` in the given role, checked for type
// compatibility once per type.
const std::vector<uint8_t>& SampleDecoder::Plan(int64_t id, int role) {
  // Roles stay below 4, so keys cannot collide: type 65 has 260 as a record and 261 as a rule. One
  // struct type can thus have a plan per role.
  const int64_t key = id * 4 + role;
  auto it = plans_.find(key);
  if (it != plans_.end()) return it->second;
  const Type& t = *Lookup(id);
  // Indexed by wire field number. Buf::Fields keeps that number below the field count, so the
  // decoders index it without a check.
  std::vector<uint8_t> plan(t.fields.size(), kSkip);
  const Named* named = role == kRecordRole ? kRecordFields
                       : role == kRuleRole ? kRuleFields
                                           : kExplainErrorFields;
  size_t n_named = role == kRecordRole ? std::size(kRecordFields)
                   : role == kRuleRole ? std::size(kRuleFields)
                                       : std::size(kExplainErrorFields);
  for (size_t i = 0; i < t.fields.size(); i++) {
    const Field& f = t.fields[i];
    const Named* match =
        std::find_if(named, named + n_named, [&](const Named& m) { return m.name == f.name; });
    if (match == named + n_named) continue;
    // An id not defined by now gives kNone and fails below for a known name. An unknown field gets
    // past this and fails in Skip only if a value for it arrives.
    Kind k = KindOf(f.id);
    bool ok = false;
    switch (match->target) {
      case kQuery:
      case kHost:
      case kTs:
      case kSampleWarnings:
      case kErrCode:
        ok = IsInteger(k);
        break;
      case kLatency:
        ok = k == Kind::kFloat || IsInteger(k);
        break;
      case kTruncated:
        ok = k == Kind::kBool;
        break;
      case kFailedRules:
        if (k == Kind::kSlice) {
          int64_t elem = Lookup(f.id)->elem;
          Kind ek = KindOf(elem);
          ok = IsText(ek) || ek == Kind::kStruct;
          // Building the inner plan now reports an unreadable rule type before any field of the
          // record is decoded. The rule table holds texts only, so this recursion goes no deeper.
          if (ek == Kind::kStruct) Plan(elem, kRuleRole);
        }
        break;
      case kExplainError:
        ok = k == Kind::kStruct;
        if (ok) Plan(f.id, kExplainErrorRole);
        break;
      case kInternal:
        if (k == Kind::kMap) {
          const Type* m = Lookup(f.id);
          ok = IsText(KindOf(m->key)) && IsText(KindOf(m->elem));
        }
        break;
      default:
        ok = IsText(k);
        break;
    }
    if (!ok) {
      Fail(Sprintf("gob: field %s.%s of type %s cannot be read", t.name, f.name, KindName(k)));
    }
    plan[i] = match->target;
  }
  // Callers keep this reference while inner Plan calls add entries. That works because inserting
  // into a std::map does not move its other elements.
  return plans_.emplace(key, std::move(plan)).first->second;
}

namespace {

// Takes the raw wire number so that signed and unsigned senders share one path. A signed
// 1700000000 arrives as 3400000000 and is halved here; a negative value is refused, as is one too
// large for T.
template <class T>
T Integer(uint64_t u, bool is_signed, const char* name) {
  if (is_signed) {
    int64_t i = static_cast<int64_t>(u >> 1);
    if (u & 1) i = ~i;
    if (i < 0) Fail(Sprintf("gob: value for %q out of range", name));
    u = static_cast<uint64_t>(i);
  }
  if (u > std::numeric_limits<T>::max()) Fail(Sprintf("gob: value for %q out of range", name));
  return static_cast<T>(u);
}

}  // namespace

void SampleDecoder::DecodeRecord(Buf& b, int64_t id, api::QuerySample& out) {
  const Type& t = *Lookup(id);
  const std::vector<uint8_t>& plan = Plan(id, kRecordRole);
  b.Fields(t.fields.size(), [&](size_t f) {
    if (plan[f] == kSkip) {
      // Unknown values must still be walked through, because a field carries no length that would
      // allow a jump. They start at depth 1, and those inside rules or the explain error at 2.
      Skip(b, t.fields[f].id, 1);
    } else {
      DecodeField(b, plan[f], t.fields[f].id, out);
    }
  });
}

void SampleDecoder::DecodeField(Buf& b, uint8_t target, int64_t id, api::QuerySample& out) {
  // The target decides where the value goes, while the wire type decides how it is read. Plan has
  // already ruled out combinations that have no case here.
  const bool is_signed = KindOf(id) == Kind::kInt;
  switch (target) {
    case kQuery:
      out.query = Integer<uint64_t>(b.Uint(), is_signed, "Query");
      return;
    case kHost:
      out.host = Integer<uint64_t>(b.Uint(), is_signed, "Host");
      return;
    case kTs:
      out.ts = Integer<uint32_t>(b.Uint(), is_signed, "Ts");
      return;
    case kSampleWarnings:
      out.sample_warnings = Integer<uint32_t>(b.Uint(), is_signed, "SampleWarnings");
      return;
    case kLatency:
      if (KindOf(id) == Kind::kFloat) {
        out.latency = b.Float();
      } else if (is_signed) {
        out.latency = static_cast<double>(b.Int());
      } else {
        out.latency = static_cast<double>(b.Uint());
      }
      return;
    case kTruncated:
      out.truncated = b.Uint() != 0;
      return;
    case kDatabase:
      out.database = b.Bytes();
      return;
    case kUser:
      out.user = b.Bytes();
      return;
    case kOrigin:
      out.origin = b.Bytes();
      return;
    case kApplicationName:
      out.application_name = b.Bytes();
      return;
    case kSampleError:
      out.sample_error = b.Bytes();
      return;
    case kConnectionId:
      out.connection_id = b.Bytes();
      return;
    case kTextEmptyReason:
      out.text_empty_reason = b.Bytes();
      return;
    case kText:
      out.text = b.Bytes();
      return;
    case kPlan: {
      std::string_view plan = b.Bytes();
      // An empty text leaves plan as Next reset it.
      if (!plan.empty()) out.plan = std::string(plan);
      return;
    }
    case kFailedRules:
      DecodeFailedRules(b, id, out.failed_rules);
      return;
    case kExplainError: {
      // Filled apart and moved over at the end, so a failure midway leaves out.explain_error as it
      // was.
      api::ExplainError e;
      DecodeExplainError(b, id, e);
      out.explain_error = std::move(e);
      return;
    }
    case kInternal:
      DecodeInternal(b, out.internal);
      return;
    default:
      Fail("gob: internal error: unknown target");
  }
}

void SampleDecoder::DecodeFailedRules(Buf& b, int64_t id, std::vector<api::RuleResult>& out) {
  const Type& slice = *Lookup(id);
  size_t n = b.Count(1);
  // An element can be as short as its one-byte end mark yet becomes a full RuleResult, so the
  // message length alone is too loose a bound for the reserve below.
  if (n > limits_.max_elements) Fail(Sprintf("gob: list of %d elements exceeds the limit", n));
  out.clear();
  out.reserve(n);
  if (IsText(KindOf(slice.elem))) {
    for (size_t i = 0; i < n; i++) out.push_back({std::string(b.Bytes()), ""});
    return;
  }
  const Type& rule = *Lookup(slice.elem);
  const std::vector<uint8_t>& plan = Plan(slice.elem, kRuleRole);
  for (size_t i = 0; i < n; i++) {
    api::RuleResult r;
    b.Fields(rule.fields.size(), [&](size_t f) {
      if (plan[f] == kRuleId) {
        r.id = b.Bytes();
      } else if (plan[f] == kRuleMessage) {
        r.message = b.Bytes();
      } else {
        Skip(b, rule.fields[f].id, 2);
      }
    });
    out.push_back(std::move(r));
  }
}

void SampleDecoder::DecodeExplainError(Buf& b, int64_t id, api::ExplainError& e) {
  const Type& st = *Lookup(id);
  const std::vector<uint8_t>& plan = Plan(id, kExplainErrorRole);
  b.Fields(st.fields.size(), [&](size_t f) {
    const int64_t fid = st.fields[f].id;
    if (plan[f] == kErrCode) {
      // Unlike the fields read through Integer with a signed type, this code may be negative, so
      // it is range-checked against int on both sides.
      int64_t code =
          KindOf(fid) == Kind::kInt ? b.Int() : Integer<int64_t>(b.Uint(), false, "Code");
      if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
        Fail("gob: value for \"Code\" out of range");
      }
      e.code = static_cast<int>(code);
    } else if (plan[f] == kErrCodeStr) {
      e.code_str = b.Bytes();
    } else if (plan[f] == kErrMessage) {
      e.message = b.Bytes();
    } else {
      Skip(b, fid, 2);
    }
  });
}

void SampleDecoder::DecodeInternal(Buf& b, std::map<std::string, std::string>& out) {
  // An entry has at least two length bytes, one for the key and one for the value. No type id is
  // needed, since Plan has checked that both are texts.
  size_t n = b.Count(2);
  if (n > limits_.max_elements) Fail(Sprintf("gob: map of %d entries exceeds the limit", n));
  out.clear();
  for (size_t i = 0; i < n; i++) {
    std::string_view k = b.Bytes();
    std::string_view v = b.Bytes();
    // If a key comes twice, the later value replaces the earlier one.
    out.insert_or_assign(std::string(k), std::string(v));
  }
}

void SampleDecoder::Skip(Buf& b, int64_t id, int depth) {
  // A type may contain itself, so the definitions put no bound on the recursion. With the default
  // limit a value at depth 32 is read and one at 33 fails.
  if (depth > limits_.max_depth) Fail(Sprintf("gob: nesting deeper than %d", limits_.max_depth));
  Kind k = KindOf(id);
  switch (k) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      (void)b.Uint();
      return;
    case Kind::kComplex:
      (void)b.Uint();
      (void)b.Uint();
      return;
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kEncoder:
      (void)b.Bytes();
      return;
    case Kind::kInterface:
      // A nil interface is a zero-length type name with nothing after it, so it is fully consumed
      // here.
      if (b.Count(1) != 0) Fail("gob: interface values are not supported");
      return;
    case Kind::kNone:
      Fail(Sprintf("gob: unknown type id %d", id));
    default:
      break;
  }
  // Only the compound kinds get this far, and KindOf found them through Lookup, so the pointer is
  // not null.
  const Type& t = *Lookup(id);
  switch (k) {
    case Kind::kArray: {
      size_t n = b.Count(1);
      // The length travels with the value as well as in the type, and the two must agree.
      if (static_cast<int64_t>(n) != t.len) Fail("gob: array length mismatch");
      for (size_t i = 0; i < n; i++) Skip(b, t.elem, depth + 1);
      return;
    }
    case Kind::kSlice: {
      size_t n = b.Count(1);
      for (size_t i = 0; i < n; i++) Skip(b, t.elem, depth + 1);
      return;
    }
    case Kind::kMap: {
      size_t n = b.Count(2);
      for (size_t i = 0; i < n; i++) {
        Skip(b, t.key, depth + 1);
        Skip(b, t.elem, depth + 1);
      }
      return;
    }
    case Kind::kStruct:
      b.Fields(t.fields.size(), [&](size_t f) { Skip(b, t.fields[f].id, depth + 1); });
      return;
    default:
      Fail("gob: internal error: unknown kind");
  }
}

}  // namespace nv::vitess::sniffer
