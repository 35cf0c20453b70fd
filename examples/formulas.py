"""Two ways to state the same property: parsed from text and built from its parts."""

from korvo_python import Formula, parse_formula

# Within the next 5 seconds, x stays above 0.5.
parsed = parse_formula("G[0, 5](x > 0.5)")
built = Formula.always(0, 5, Formula.gt("x", 0.5))
print(parsed)
print(repr(built))
assert str(parsed) == str(built)

# Builders compose freely; operands are copied, so `parsed` is unchanged.
combined = Formula.implies(Formula.gt_var("y", "limit"), Formula.eventually(0, 2.5, parsed))
print(combined)
