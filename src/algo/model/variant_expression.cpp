/*
 * Compiles feature expressions into a small stack program and evaluates them on a VCF record or a
 * raw VCF line. The constructor parses each text, emits postfix code into one shared array and
 * then binds the variables to fields declared in the header. Both evaluate() overloads fill one
 * slot per distinct variable, leaving NaN where a value is missing, and pass the slots to run(),
 * which appends one number per expression in the order of the texts. The evaluator keeps a pointer
 * to the header, which must outlive it.
 */
#include "algo/model/variant_expression.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/model/variant_features.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Carries no text because the nested compile() calls do not know the whole expression; the
// constructor catches it and adds that.
struct CompileError {};

// The value a variable takes from one field's values: the one at its index,
// or, without an index, the sum of all of them (AD<0> is the sample's depth).
template <class Values, class Read>
double pick(const ast::variable& v, const Values& values, Read read) {
  // For the values 30 and 12, index 1 gives 12, no index gives 42, and index 2 is past the end and
  // gives NaN.
  if (v.index) return *v.index < values.size() ? read(values[*v.index]) : kNaN;
  double sum = 0;
  for (const auto& x : values) sum += read(x);
  return sum;
}

// Splits [b, e) at commas into `pieces` (an empty range is one empty piece).
void splitValues(const char* b, const char* e, std::vector<std::string_view>& pieces) {
  // Empty pieces are kept so that positions stay right: "1,,2" gives three pieces. The views point
  // into the caller's text and are valid only as long as it is.
  pieces.clear();
  while (true) {
    const char* c = static_cast<const char*>(memchr(b, ',', size_t(e - b)));
    if (!c) {
      pieces.emplace_back(b, size_t(e - b));
      return;
    }
    pieces.emplace_back(b, size_t(c - b));
    b = c + 1;
  }
}

}  // namespace

VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& texts)
    : evaluator_(new BoostSpiritEvaluator(header, texts)) {}

VariantExpression::~VariantExpression() { delete evaluator_; }

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader& header, const std::vector<std::string>& texts)
    : header_(&header) {
  for (const std::string& text : texts) {
    ast::expression tree;
    if (!ast::parse(text, tree)) throw std::runtime_error("Failed to parse expression " + text);
    // All expressions share one code array, so each start is recorded here and each program ends
    // with kEnd, where run() stops.
    entries_.push_back(uint32_t(code_.size()));
    size_t depth = 0;
    try {
      compile(tree, depth);
    } catch (const CompileError&) {
      throw std::runtime_error("Failed to compile expression " + text);
    }
    code_.push_back(kEnd);
  }
  // Runs once all texts are compiled, so a variable used by several expressions is checked once,
  // and the entries bind() points to are complete.
  bind();
}

// Emits the operands before their operator, working from left to right: a - b - c becomes a b - c
// -, which needs a stack of two. Each operator replaces two values with one, hence the decrement
// of depth.
void BoostSpiritEvaluator::compile(const ast::expression& e, size_t& depth) {
  compile(e.first, depth);
  for (const ast::operation& op : e.rest) {
    compile(op.operand_, depth);
    code_.push_back(uint32_t(op.op) + 1);  // tokens 0..4 are codes 1..5
    --depth;
  }
}

// The case numbers follow the order of the alternatives in the operand variant, 0 being the empty
// one, so reordering them there breaks this switch. Every case that returns leaves depth one
// higher.
void BoostSpiritEvaluator::compile(const ast::operand& o, size_t& depth) {
  switch (o.which()) {
    case 0:
      throw CompileError();
    case 1:
      code_.push_back(kConst);
      code_.push_back(uint32_t(constants_.size()));
      constants_.push_back(boost::get<double>(o));
      maxDepth_ = std::max(maxDepth_, ++depth);
      break;
    case 2: {
      const auto& v = boost::get<ast::variable>(o);
      // A new variable takes the next free slot, while a repeated one gets back the slot it
      // already has, so it is read only once per record.
      auto it = variables_.emplace(v, uint32_t(variables_.size())).first;
      code_.push_back(kVar);
      code_.push_back(it->second);
      maxDepth_ = std::max(maxDepth_, ++depth);
      break;
    }
    case 3: {
      const auto& u = boost::get<ast::unary>(o);
      compile(u.operand_, depth);
      // Only negation needs code; a unary plus leaves its operand as it is.
      if (u.op == ast::op_negative) code_.push_back(kNeg);
      break;
    }
    default:
      compile(boost::get<ast::expression>(o), depth);
  }
}

void BoostSpiritEvaluator::bind() {
  for (const auto& entry : variables_) {
    const ast::variable& v = entry.first;
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    if (v.sample) {
      if (!header_->getFormat(v.name.c_str(), &number, &type, &description))
        throw std::runtime_error("Unknown genotype field " + v.name);
      if (*v.sample >= header_->samples.size())
        throw std::runtime_error("Invalid sample index " + std::to_string(*v.sample));
    } else if (v.name == "QUAL") {
      // QUAL is a column of its own, so it is kept out of bindings_ and filled in directly by
      // evaluate().
      qualVariable_ = &entry;
      continue;
    } else if (!header_->getInfo(v.name.c_str(), &number, &type, &description)) {
      throw std::runtime_error("Unknown info field " + v.name);
    }
    // A definition without Type cannot be shown to be numeric.
    if (!type || (strcmp(type, "Integer") != 0 && strcmp(type, "Float") != 0))
      throw std::runtime_error("Non-numeric field " + v.name);
    // A field with Number=1 takes no index, not even 0, and Number=4 allows 0 to 3. For counts
    // that are not digits, such as A or R, the length is known only per record, and pick() gives
    // NaN past the end.
    if (v.index && number) {
      if (strcmp(number, "1") == 0) throw std::runtime_error("Subscript for scalar field " + v.name);
      if (*number >= '0' && *number <= '9' && *v.index >= std::strtoul(number, nullptr, 10))
        throw std::runtime_error("Subscript out of bound for array field " + v.name);
    }
    // Several variables can share a field name, such as AD of samples 0 and 1, so a name leads to
    // a range of entries. samples_ lists each sample once, letting the line parser pass over the
    // other columns.
    bindings_.emplace(v.name, &entry);
    if (v.sample && std::find(samples_.begin(), samples_.end(), *v.sample) == samples_.end())
      samples_.push_back(*v.sample);
  }
}

void BoostSpiritEvaluator::run(std::vector<double>& vars, std::vector<double>& out) const {
  // Kept per thread: the evaluators are shared, and a record's evaluation
  // allocates nothing once the scratch has grown.
  static thread_local std::vector<double> stack;
  if (stack.size() < maxDepth_ + 1) stack.resize(maxDepth_ + 1);
  for (uint32_t entry : entries_) {
    // Starts one below the first slot because every push advances before it stores. Old contents
    // need no clearing, as a slot is written before it is read.
    double* top = stack.data() - 1;
    for (size_t pc = entry;; ++pc) {
      const uint32_t c = code_[pc];
      if (c == kEnd) {
        out.push_back(*top);
        break;
      }
      if (c == kConst) {
        *++top = constants_[code_[++pc]];
        continue;
      }
      if (c == kVar) {
        *++top = vars[code_[++pc]];
        continue;
      }
      if (c == kNeg) {
        *top = -*top;
        continue;
      }
      // The right operand was pushed last, so it is popped first, and the result overwrites the
      // left one: for 7 - 2, b is 2 and a goes from 7 to 5.
      const double b = *top--;
      double& a = *top;
      switch (c) {
        case kAdd: a += b; break;
        case kSub: a -= b; break;
        case kMul: a *= b; break;
        // A zero divisor gives 0.5, neither side's favourite, rather than an
        // infinity the forest cannot split on.
        case kDiv: a = b == 0 ? 0.5 : a / b; break;
        // The remainder takes the sign of the dividend, so -7 and 3 give -1; a zero divisor gives
        // 0.5 as in the division.
        default: a = b == 0 ? 0.5 : std::fmod(a, b); break;
      }
    }
  }
}

bool BoostSpiritEvaluator::evaluate(const VCFRecord& record, std::vector<double>& out) const {
  out.clear();
  static thread_local std::vector<double> vars;
  static thread_local std::vector<std::string_view> pieces, scratch;
  // The scratch is kept between calls, so it is reset to NaN here; otherwise a field missing from
  // this record would keep the value of the one before.
  vars.assign(variables_.size(), kNaN);
  if (qualVariable_) vars[qualVariable_->second] = record.qual;
  for (const auto& [name, entry] : bindings_) {
    const ast::variable& v = entry->first;
    const VCFRecord::ValueList& values =
        v.sample ? record.getFormat(header_->samples[*v.sample].c_str(), name.c_str()) : record.getInfo(name.c_str());
    if (values.empty()) continue;
    // Values copied from an input line keep their commas ("1,2,3,4" is one
    // value): the pieces are what an index counts.
    pieces.clear();
    // The pieces of all values are joined into one list: "1,2" followed by "3" makes three pieces,
    // and index 2 reads the 3.
    for (const std::string& value : values) {
      splitValues(value.data(), value.data() + value.size(), scratch);
      pieces.insert(pieces.end(), scratch.begin(), scratch.end());
    }
    vars[entry->second] = pick(v, pieces, readNumber);
  }
  run(vars, out);
  return true;
}

bool BoostSpiritEvaluator::evaluate(const VCFLine& line, std::vector<double>& out) const {
  out.clear();
  std::vector<double> vars(variables_.size(), kNaN);
  if (qualVariable_) vars[qualVariable_->second] = std::strtod(line.column(VCFLine::kQual), nullptr);
  std::vector<std::string_view> pieces;
  // Fields that no variable uses return before any splitting. INFO and FORMAT can both hold a DP,
  // and both are found under that key, so the format flag and the sample number pick the variables
  // that really belong to this text.
  auto assign = [&](std::string_view key, const char* b, const char* e, bool format, uint32_t sample) {
    auto range = bindings_.equal_range(key);
    if (range.first == range.second) return;
    splitValues(b, e, pieces);
    for (auto it = range.first; it != range.second; ++it) {
      const ast::variable& v = it->second->first;
      if (bool(v.sample) != format || (format && *v.sample != sample)) continue;
      vars[it->second->second] = pick(v, pieces, readNumber);
    }
  };
  // INFO: key=value entries; flags carry no number. A repeated key is read
  // again and the later one wins.
  const char* p = line.column(VCFLine::kInfo);
  while (*p) {
    const char* e = p;
    while (*e && *e != ';' && *e != '\t') ++e;
    const char* eq = static_cast<const char*>(memchr(p, '=', size_t(e - p)));
    // Flags and entries with nothing after the equals sign are skipped, so their variables stay
    // NaN.
    if (eq && eq + 1 < e) assign(std::string_view(p, size_t(eq - p)), eq + 1, e, false, 0);
    if (*e != ';') break;
    p = e + 1;
  }
  if (samples_.empty()) {
    run(vars, out);
    return true;
  }
  // FORMAT keys, then each sample column a variable reads. A line without
  // FORMAT or sample columns leaves FORMAT-bound variables NaN; values beyond
  // the keys are ignored.
  std::vector<std::string_view> keys;
  const char* f = line.column(VCFLine::kFormat);
  if (*f) {
    while (true) {
      const char* c = strchr(f, ':');
      if (!c) {
        keys.emplace_back(f);
        break;
      }
      keys.emplace_back(f, size_t(c - f));
      f = c + 1;
    }
  }
  const char* col = line.column(VCFLine::kSamples);
  // s counts columns in file order, the same numbering as the sample index checked against the
  // header in bind().
  for (uint32_t s = 0; *col && !keys.empty(); ++s) {
    const char* colEnd = strchr(col, '\t');
    if (!colEnd) colEnd = col + strlen(col);
    if (std::find(samples_.begin(), samples_.end(), s) != samples_.end()) {
      const char* v = col;
      for (size_t k = 0; k < keys.size(); ++k) {
        const char* ve = static_cast<const char*>(memchr(v, ':', size_t(colEnd - v)));
        if (!ve) ve = colEnd;
        assign(keys[k], v, ve, true, s);
        // A sample may leave out trailing fields: with keys GT:AD:DP and the column 0/1:30,12 the
        // loop ends after AD, and DP stays NaN.
        if (ve == colEnd) break;
        v = ve + 1;
      }
    }
    if (!*colEnd) break;
    col = colEnd + 1;
  }
  run(vars, out);
  return true;
}
