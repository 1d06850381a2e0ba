// Syntax tree of the variant expressions: arithmetic over QUAL, INFO fields
// and FORMAT fields of one sample ("AD<0>[1] / DP"). The parser builds it;
// the compiler in variant_expression.cpp turns it into stack code.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

namespace ast {

enum optoken : int32_t {
  op_plus = 0,
  op_minus = 1,
  op_times = 2,
  op_divide = 3,
  op_mod = 4,
  op_positive = 5,
  op_negative = 6,
};

struct nil {};
struct unary;
struct expression;

// A field reference: NAME, NAME<sample>, NAME[index] or NAME<sample>[index].
struct variable {
  std::string name;
  boost::optional<uint32_t> sample;
  boost::optional<uint32_t> index;
};

// Variables are ordered INFO-like (no sample) first, then by sample, name and
// index, so one field is looked up once however many texts use it.
bool operator<(const variable& a, const variable& b);

// The tag order is part of the tree's contract: nil, number, variable, unary,
// expression.
typedef boost::variant<nil, double, variable, boost::recursive_wrapper<unary>,
                       boost::recursive_wrapper<expression>>
    operand;

struct unary {
  optoken op;
  operand operand_;
};

struct operation {
  optoken op;
  operand operand_;
};

struct expression {
  operand first;
  std::list<operation> rest;
};

// Parses one whole text. False when the grammar does not match it all;
// boost::spirit::qi::expectation_failure passes through when an operand,
// bracket or number is missing after the point where one must follow.
bool parse(const std::string& text, expression& out);

}  // namespace ast
