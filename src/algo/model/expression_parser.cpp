// The expression grammar. Kept in its own file: Boost Spirit's templates make
// this the slowest unit of the library to compile.
#include <tuple>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/qi.hpp>

#include "algo/model/expression_ast.h"

BOOST_FUSION_ADAPT_STRUCT(ast::variable, (std::string, name)(boost::optional<uint32_t>, sample)(
                                             boost::optional<uint32_t>, index))
BOOST_FUSION_ADAPT_STRUCT(ast::unary, (ast::optoken, op)(ast::operand, operand_))
BOOST_FUSION_ADAPT_STRUCT(ast::operation, (ast::optoken, op)(ast::operand, operand_))
BOOST_FUSION_ADAPT_STRUCT(ast::expression, (ast::operand, first)(std::list<ast::operation>, rest))

namespace ast {

bool operator<(const variable& a, const variable& b) {
  return std::tie(a.sample, a.name, a.index) < std::tie(b.sample, b.name, b.index);
}

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

template <typename It>
struct Grammar : qi::grammar<It, expression(), ascii::space_type> {
  Grammar() : Grammar::base_type(expr) {
    additiveOp.add("+", op_plus)("-", op_minus);
    multiplicativeOp.add("*", op_times)("/", op_divide)("%", op_mod);
    unaryOp.add("+", op_positive)("-", op_negative);

    // The start rule is the additive level itself ("expr = additive" would
    // copy a rule that is still empty).
    expr = multiplicative >> *(additiveOp > multiplicative);
    multiplicative = unaryExpr >> *(multiplicativeOp > unaryExpr);
    // A unary operator takes one primary: "--x" is refused at the second '-'.
    unaryExpr = primary | (unaryOp > primary);
    // A number is tried first, so "-3" is a literal and "INFO" reads as
    // infinity followed by a stray letter.
    primary = qi::double_ | var | ('(' > expr > ')');
    var = identifier >> -('<' > qi::uint_ > '>') >> -('[' > qi::uint_ > ']');
    identifier = qi::raw[qi::lexeme[(ascii::alpha | qi::char_('_')) >> *(ascii::alnum | qi::char_('_'))]];
  }

  qi::symbols<char, optoken> additiveOp, multiplicativeOp, unaryOp;
  qi::rule<It, expression(), ascii::space_type> expr, multiplicative;
  qi::rule<It, operand(), ascii::space_type> unaryExpr, primary;
  qi::rule<It, variable(), ascii::space_type> var;
  qi::rule<It, std::string(), ascii::space_type> identifier;
};

}  // namespace

bool parse(const std::string& text, expression& out) {
  using It = std::string::const_iterator;
  Grammar<It> grammar;  // a fresh one per text: rules hold no state between parses
  It first = text.begin();
  const It last = text.end();
  const bool ok = qi::phrase_parse(first, last, grammar, ascii::space, out);
  return ok && first == last;
}

}  // namespace ast
