// A list of variant expressions bound to one VCF header and compiled into one
// stack program: each evaluation gives one double per text, NaN where a field
// is absent. Construction throws std::runtime_error on a parse, compile or
// binding fault; evaluation never fails and may run on many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/model/expression_ast.h"

class VCFHeader;
struct VCFLine;
struct VCFRecord;

class VariantExpression {
 public:
  class Evaluator {
   public:
    virtual ~Evaluator() = default;
    // Empties `out`, then appends one value per text in list order. True.
    virtual bool evaluate(const VCFLine& line, std::vector<double>& out) const = 0;
    virtual bool evaluate(const VCFRecord& record, std::vector<double>& out) const = 0;
  };

  // The header must outlive the expression (sample names are read from it).
  VariantExpression(const VCFHeader& header, const std::vector<std::string>& texts);
  virtual ~VariantExpression();
  VariantExpression(const VariantExpression&) = delete;
  VariantExpression& operator=(const VariantExpression&) = delete;

  const Evaluator* evaluator() const { return evaluator_; }
  bool evaluate(const VCFLine& line, std::vector<double>& out) const { return evaluator_->evaluate(line, out); }
  bool evaluate(const VCFRecord& record, std::vector<double>& out) const {
    return evaluator_->evaluate(record, out);
  }

 private:
  Evaluator* evaluator_ = nullptr;
};

class BoostSpiritEvaluator : public VariantExpression::Evaluator {
 public:
  // Stack codes; 6 and 7 carry one operand word.
  enum Code : uint32_t { kNeg = 0, kAdd, kSub, kMul, kDiv, kMod, kConst, kVar, kEnd };

  BoostSpiritEvaluator(const VCFHeader& header, const std::vector<std::string>& texts);

  bool evaluate(const VCFLine& line, std::vector<double>& out) const override;
  bool evaluate(const VCFRecord& record, std::vector<double>& out) const override;

  const std::vector<uint32_t>& code() const { return code_; }
  const std::vector<double>& constants() const { return constants_; }
  const std::map<ast::variable, uint32_t>& variables() const { return variables_; }
  const std::vector<uint32_t>& entries() const { return entries_; }
  size_t maxDepth() const { return maxDepth_; }

 private:
  using VarEntry = const std::pair<const ast::variable, uint32_t>*;

  void compile(const ast::operand& o, size_t& depth);
  void compile(const ast::expression& e, size_t& depth);
  void bind();
  void run(std::vector<double>& vars, std::vector<double>& out) const;

  const VCFHeader* header_;
  std::vector<uint32_t> code_;
  std::vector<double> constants_;
  std::map<ast::variable, uint32_t> variables_;
  std::vector<uint32_t> entries_;
  std::multimap<std::string, VarEntry, std::less<>> bindings_;
  VarEntry qualVariable_ = nullptr;
  // Deepest stack any text needs: the machine's stack is sized from it.
  size_t maxDepth_ = 0;
  // The samples the FORMAT-bound variables read, for the raw-line walk.
  std::vector<uint32_t> samples_;
};
