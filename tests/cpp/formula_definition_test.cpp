/*
 * Checks FormulaDefinition trees built through the F factory functions. It pins their printed
 * text, deep cloning, variant alternative order, signal collection and depth counting. It also
 * checks that SignalSet keeps unique names sorted by content. The helpers build comparisons on
 * interned names and windows from float seconds, which pass through Duration::from_secs_f64.
 */
#include "korvo/formula_definition.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvo {
namespace {

using F = FormulaDefinition;

Duration sec(double s) { return Duration::from_secs_f64(s); }
TimeInterval window(double a, double b) { return {sec(a), sec(b)}; }
FormulaPtr gt(const char* s, double v) { return F::greater_than(intern(s), v); }
FormulaPtr lt(const char* s, double v) { return F::less_than(intern(s), v); }

// A plain function pointer works here because each captureless lambda converts to one. Each case
// therefore builds a fresh tree when it is printed.
struct PrintCase {
  FormulaPtr (*build)();
  const char* text;
};

// Comparisons print bare. Each operand of not, and, or, implies and the temporal operators is
// parenthesized. Window bounds print as plain decimal seconds in the order given, as with [5, 1].
TEST(FormulaDefinition, PrintedForms) {
  const PrintCase cases[] = {
      {[] { return gt("x", 0.5); }, "x > 0.5"},
      {[] { return lt("y", -2); }, "y < -2"},
      {[] { return F::greater_than_var(intern("b"), intern("lim")); }, "b > $lim"},
      {[] { return F::less_than_var(intern("b"), intern("lim")); }, "b < $lim"},
      {[] { return F::true_(); }, "True"},
      {[] { return F::false_(); }, "False"},
      {[] { return F::not_(lt("x", 3)); }, "\u00ac(x < 3)"},
      {[] { return F::and_(F::not_(lt("x", 3)), F::not_(gt("x", 3))); },
       "(\u00ac(x < 3)) \u2227 (\u00ac(x > 3))"},
      {[] { return F::or_(F::true_(), F::false_()); }, "(True) v (False)"},
      {[] { return F::implies(gt("a", 0), gt("b", 0)); }, "(a > 0) \u2192 (b > 0)"},
      {[] { return F::and_(F::eventually(window(0, 5), gt("x", 0.5)), F::not_(lt("y", -2))); },
       "(F[0, 5](x > 0.5)) \u2227 (\u00ac(y < -2))"},
      {[] { return F::globally(window(5, 1), F::true_()); }, "G[5, 1](True)"},
      {[] {
         // Until prints its left operand, then U with the window, then its right operand, with
         // each operand parenthesized.
         return F::until(window(0.25, 1), gt("a", 1),
                         F::greater_than_var(intern("b"), intern("lim")));
       },
       "(a > 1) U[0.25, 1] (b > $lim)"},
      {[] { return F::eventually({Duration(0, 1), Duration(0, 1)}, F::true_()); },
       "F[0.000000001, 0.000000001](True)"},
      {[] { return gt("x", 1e21); }, "x > 1000000000000000000000"},
      {[] { return gt("x", std::numeric_limits<double>::infinity()); }, "x > inf"},
      {[] { return gt("x", std::numeric_limits<double>::quiet_NaN()); }, "x > NaN"},
      {[] { return gt("x", -0.0); }, "x > -0"},
      {[] { return gt("", 1); }, " > 1"},
      {[] { return gt("vitesse_\u00e9", 1); }, "vitesse_\u00e9 > 1"},
      {[] { return F::not_(F::not_(F::true_())); }, "\u00ac(\u00ac(True))"},
  };
  for (const PrintCase& c : cases) EXPECT_EQ(c.build()->to_string(), c.text);
}

TEST(FormulaDefinition, CloneIsDeepAndPrintsTheSame) {
  const FormulaPtr original = F::until(window(0, 2), F::and_(gt("x", 1), F::not_(lt("y", 2))),
                                       F::eventually(window(1, 3), gt("z", 0)));
  const FormulaPtr copy = original->clone();
  EXPECT_EQ(copy->to_string(), original->to_string());
  EXPECT_EQ(copy->depth(), original->depth());
  // Both trees are read through their variant alternatives, so the checks compare the child
  // pointers themselves, not just the printed text.
  const auto& a = std::get<F::Until>(original->node());
  const auto& b = std::get<F::Until>(copy->node());
  EXPECT_NE(a.left.get(), b.left.get());
  EXPECT_NE(a.right.get(), b.right.get());
  EXPECT_EQ(a.interval, b.interval);
  // names are shared interned texts, not copies
  const auto& x_orig = std::get<F::GreaterThan>(std::get<F::And>(a.left->node()).left->node());
  const auto& x_copy = std::get<F::GreaterThan>(std::get<F::And>(b.left->node()).left->node());
  // The copy must reuse the original's interned text rather than duplicate it, so the two data
  // pointers are equal.
  EXPECT_EQ(x_orig.signal.data(), x_copy.signal.data());
}

// Pins the alternative indices of the node variant: GreaterThan is 0, True is 4 and Until is 12.
// Reordering the alternatives breaks these checks.
TEST(FormulaDefinition, KindsAreNumberedInOrder) {
  EXPECT_EQ(gt("x", 1)->node().index(), 0u);
  EXPECT_EQ(F::true_()->node().index(), 4u);
  EXPECT_EQ(F::until(window(0, 1), F::true_(), F::true_())->node().index(), 12u);
}

TEST(FormulaDefinition, SignalsExcludeVariablesAndConstants) {
  const FormulaPtr f = F::and_(gt("x", 1), F::greater_than_var(intern("y"), intern("x")));
  // x is still in the set because the left comparison reads it as a signal.
  EXPECT_EQ(f->signal_identifiers(), (SignalSet{intern("x"), intern("y")}));
  EXPECT_TRUE(F::true_()->get_signal_identifiers().empty());
  const FormulaPtr g = F::until(window(0, 1), F::not_(lt("b", 0)),
                                F::implies(F::false_(), F::globally(window(0, 1), gt("a", 0))));
  EXPECT_EQ(g->signal_identifiers(), (SignalSet{intern("a"), intern("b")}));
  SignalSet set{intern("c")};
  // collect_signals adds to the set it is given: c plus a and b gives 3.
  collect_signals(*g, set);
  EXPECT_EQ(set.size(), 3u);
}

TEST(FormulaDefinition, DepthCountsNodesOnTheLongestPath) {
  EXPECT_EQ(F::true_()->depth(), 1u);
  // The longest path is and, not, not, True, so the depth is 4. The right True branch is shorter
  // and adds nothing.
  EXPECT_EQ(F::and_(F::not_(F::not_(F::true_())), F::true_())->depth(), 4u);
  FormulaPtr chain = F::true_();
  // Starting from True at depth 1, wrapping it in max_formula_depth − 1 negations reaches exactly
  // max_formula_depth.
  for (std::size_t i = 1; i < max_formula_depth; ++i) chain = F::not_(std::move(chain));
  EXPECT_EQ(chain->depth(), max_formula_depth);
  // A tree at the limit copies, prints and is destroyed without trouble.
  EXPECT_EQ(chain->clone()->to_string().size(), chain->to_string().size());
}

TEST(SignalSet, SortedUniqueByContent) {
  SignalSet s;
  EXPECT_TRUE(s.insert(intern("b")));
  EXPECT_TRUE(s.insert(intern("a")));
  // insert returns false for a name that is already present, so the set stays at two names.
  EXPECT_FALSE(s.insert(intern("b")));
  std::vector<std::string> names;
  // Iteration follows content order, so a comes before b even though b was inserted first.
  for (Name n : s) names.emplace_back(n.view());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.contains(intern("a")));
  EXPECT_FALSE(s.contains(intern("c")));
  for (int i = 0; i < 20; ++i) s.insert(intern("n" + std::to_string(i)));
  EXPECT_TRUE(s.contains(intern("n7")));  // past the linear-scan size
  // n70 is absent even though n7 is present, so lookup must match whole names.
  EXPECT_FALSE(s.contains(intern("n70")));
}

}  // namespace
}  // namespace korvo
