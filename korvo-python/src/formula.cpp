/*
 * Implements the Python `Formula` type and the module function `parse_formula`. Each builder binds
 * its fast-call arguments against a `Signature`, converts them in parameter order, checks the
 * depth of its operand trees, clones those trees and wraps the new node in a fresh `Formula`
 * object through `new_formula`. `Entry<...>::call` turns every `Ref`-returning body into the C
 * signature that `formula_methods` and `formula_slots` store. `FormulaClass::type` builds the type
 * from `formula_spec` on first use. Operands are read through `Shared` views and cloned, so a new
 * formula never shares a tree with the objects it was built from.
 */
#include "formula.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/stop.hpp"
#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/parser.hpp"

namespace korvo_python {
namespace {

using korvo::Duration;
using korvo::FormulaDefinition;
using korvo::FormulaPtr;
using korvo::TimeInterval;

using SharedFormula = Shared<FormulaClass>;

// The same limit, and the same kind of error, as formula text that nests too deeply.
const std::string& depth_error_text() {
  // Built on the first call and kept in a function-local static, so the returned reference stays
  // valid for the life of the process.
  static const std::string text = "Formula is nested too deeply (maximum depth " +
                                  std::to_string(korvo::max_formula_depth) + ")";
  return text;
}

// Refuses a node whose deepest operand already has the maximum depth. Checked before the
// operands are copied, so a refused call copies nothing.
void check_operand_depth(std::size_t operand_depth) {
  // Refusal starts at equality: an operand whose depth equals `korvo::max_formula_depth` is
  // refused, and one a level below passes.
  if (operand_depth >= korvo::max_formula_depth) {
    raise(PyExc_ValueError, depth_error_text().c_str());
  }
}

// The clone is a separate tree, so the operand object keeps its own tree unchanged.
FormulaPtr copy_of(const SharedFormula& formula) { return formula.value()->clone(); }

// Bounds convert in order, so a call with two bad bounds reports `start`.
TimeInterval interval_of(double start, double end) {
  // `start` converts in its own statement before `end`, so when its conversion throws, `end` is
  // never looked at.
  const Duration start_duration = Duration::from_secs_f64(start);
  const Duration end_duration = Duration::from_secs_f64(end);
  return {start_duration, end_duration};
}

// The printed form is composed in one reused buffer; nothing that writes it calls Python.
std::string& text_buffer() {
  // Each thread has its own buffer. Clearing it on every call drops the previous text but keeps
  // the allocated capacity for the next printed form.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

// Comparison builders: (signal, value) and (signal, variable).

template <FormulaPtr (*Make)(korvo::Name, double)>
Ref compare_constant(const Signature<2>& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // Both arguments are converted before anything is interned, so a bad `value` adds no new name to
  // the interner.
  const auto bound = bind(signature, args, nargs, kwnames);
  const std::string_view signal = text_arg(bound[0], "signal");
  const double value = number_arg(bound[1], "value");
  return new_formula(Make(korvo::intern(signal), value));
}

template <FormulaPtr (*Make)(korvo::Name, korvo::Name)>
Ref compare_variable(const Signature<2>& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  const auto bound = bind(signature, args, nargs, kwnames);
  const std::string_view signal = text_arg(bound[0], "signal");
  const std::string_view variable = text_arg(bound[1], "variable");
  // The signal is interned in a statement of its own so that it is interned before the variable;
  // the order of evaluation of the two arguments of `Make` is unspecified.
  const korvo::Name signal_name = korvo::intern(signal);
  return new_formula(Make(signal_name, korvo::intern(variable)));
}

// Each signature pairs the function's displayed name with its parameter names in positional order.
constexpr Signature<2> gt_signature{"Formula.gt()", {"signal", "value"}};
constexpr Signature<2> lt_signature{"Formula.lt()", {"signal", "value"}};
constexpr Signature<2> gt_var_signature{"Formula.gt_var()", {"signal", "variable"}};
constexpr Signature<2> lt_var_signature{"Formula.lt_var()", {"signal", "variable"}};

// The first parameter is unused: with `METH_STATIC` the interpreter passes no bound object.
Ref gt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compare_constant<FormulaDefinition::greater_than>(gt_signature, args, nargs, kwnames);
}
Ref lt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compare_constant<FormulaDefinition::less_than>(lt_signature, args, nargs, kwnames);
}
Ref gt_var(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compare_variable<FormulaDefinition::greater_than_var>(gt_var_signature, args, nargs,
                                                               kwnames);
}
Ref lt_var(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compare_variable<FormulaDefinition::less_than_var>(lt_var_signature, args, nargs, kwnames);
}

// `METH_NOARGS` hands these a second argument that is always null, and they ignore it.
Ref true_(PyObject*, PyObject*) { return new_formula(FormulaDefinition::true_()); }
Ref false_(PyObject*, PyObject*) { return new_formula(FormulaDefinition::false_()); }

// Boolean connectives.

template <FormulaPtr (*Make)(FormulaPtr, FormulaPtr)>
Ref binary(const Signature<2>& signature, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames) {
  // Both operands are extracted before the depth check, so a wrong type for either argument is
  // reported before any depth error.
  const auto bound = bind(signature, args, nargs, kwnames);
  const SharedFormula left = instance_arg<FormulaClass>(bound[0], "left");
  const SharedFormula right = instance_arg<FormulaClass>(bound[1], "right");
  check_operand_depth(std::max(left.value()->depth(), right.value()->depth()));
  // The left clone is made in its own statement, so it is cloned before the right one. If cloning
  // the right operand throws, `left_copy` still owns and releases its tree.
  FormulaPtr left_copy = copy_of(left);
  return new_formula(Make(std::move(left_copy), copy_of(right)));
}

constexpr Signature<2> and_signature{"Formula.and_()", {"left", "right"}};
constexpr Signature<2> or_signature{"Formula.or_()", {"left", "right"}};
constexpr Signature<2> implies_signature{"Formula.implies()", {"left", "right"}};
constexpr Signature<1> not_signature{"Formula.not_()", {"child"}};

Ref and_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binary<FormulaDefinition::and_>(and_signature, args, nargs, kwnames);
}
Ref or_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binary<FormulaDefinition::or_>(or_signature, args, nargs, kwnames);
}
Ref implies(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binary<FormulaDefinition::implies>(implies_signature, args, nargs, kwnames);
}

Ref not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(not_signature, args, nargs, kwnames);
  const SharedFormula child = instance_arg<FormulaClass>(bound[0], "child");
  // A single operand: its own depth is the deepest one.
  check_operand_depth(child.value()->depth());
  return new_formula(FormulaDefinition::not_(copy_of(child)));
}

// Temporal operators.

template <FormulaPtr (*Make)(TimeInterval, FormulaPtr)>
Ref unary_temporal(const Signature<3>& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  // All three arguments are converted before the interval is built, so a type error in any of them
  // comes before a bad bound, and a bad bound comes before a depth error.
  const auto bound = bind(signature, args, nargs, kwnames);
  const double start = number_arg(bound[0], "start");
  const double end = number_arg(bound[1], "end");
  const SharedFormula child = instance_arg<FormulaClass>(bound[2], "child");
  const TimeInterval interval = interval_of(start, end);
  check_operand_depth(child.value()->depth());
  return new_formula(Make(interval, copy_of(child)));
}

constexpr Signature<3> always_signature{"Formula.always()", {"start", "end", "child"}};
constexpr Signature<3> eventually_signature{"Formula.eventually()", {"start", "end", "child"}};
constexpr Signature<4> until_signature{"Formula.until()", {"start", "end", "left", "right"}};

Ref always(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary_temporal<FormulaDefinition::globally>(always_signature, args, nargs, kwnames);
}
Ref eventually(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return unary_temporal<FormulaDefinition::eventually>(eventually_signature, args, nargs, kwnames);
}

Ref until(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(until_signature, args, nargs, kwnames);
  const double start = number_arg(bound[0], "start");
  const double end = number_arg(bound[1], "end");
  const SharedFormula left = instance_arg<FormulaClass>(bound[2], "left");
  const SharedFormula right = instance_arg<FormulaClass>(bound[3], "right");
  // Same order as the unary temporal operators: arguments, then the interval, then the depth of
  // the deeper operand, and then the copies, left first.
  const TimeInterval interval = interval_of(start, end);
  check_operand_depth(std::max(left.value()->depth(), right.value()->depth()));
  FormulaPtr left_copy = copy_of(left);
  return new_formula(FormulaDefinition::until(interval, std::move(left_copy), copy_of(right)));
}

// Printed forms.

Ref formula_str(PyObject* self) {
  // A shared view of `self`; `fmt` appends the printed tree to the emptied buffer.
  const SharedFormula formula(instance_of<FormulaClass>(self));
  std::string& text = text_buffer();
  formula.value()->fmt(text);
  return new_str(text);
}

// The same text as `str`, wrapped as `Formula(...)`.
Ref formula_repr(PyObject* self) {
  const SharedFormula formula(instance_of<FormulaClass>(self));
  std::string& text = text_buffer();
  text += "Formula(";
  formula.value()->fmt(text);
  text += ')';
  return new_str(text);
}

// parse_formula.

constexpr Signature<1> parse_formula_signature{"parse_formula()", {"formula_str"}};

// `korvo::parse_formula` returns either a `ParseError` or a tree, and an error becomes a
// ValueError carrying its formatted text.
Ref parse_formula(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(parse_formula_signature, args, nargs, kwnames);
  const std::string_view text = text_arg(bound[0], "formula_str");
  korvo::ParseResult result = korvo::parse_formula(text);
  if (auto* error = std::get_if<korvo::ParseError>(&result)) {
    raise(PyExc_ValueError, error->fmt().c_str());
  }
  // The `ParseError` case has raised already, so only the tree alternative can remain here.
  return new_formula(std::get<FormulaPtr>(std::move(result)));
}

// Fast calls with keywords, and static, so the builders are called on the class itself, as
// `Formula.gt('x', 0.5)`.
constexpr int builder_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The first line of each docstring followed by `--` and a blank line gives the interpreter the
// text signature that `inspect` reports.
PyMethodDef formula_methods[] = {
    {"gt", as_cfunction(&Entry<gt>::call), builder_flags, "gt(signal, value)\n--\n\n"},
    {"lt", as_cfunction(&Entry<lt>::call), builder_flags, "lt(signal, value)\n--\n\n"},
    {"true_", as_cfunction(&Entry<true_>::call), METH_NOARGS | METH_STATIC, "true_()\n--\n\n"},
    {"false_", as_cfunction(&Entry<false_>::call), METH_NOARGS | METH_STATIC, "false_()\n--\n\n"},
    {"gt_var", as_cfunction(&Entry<gt_var>::call), builder_flags,
     "gt_var(signal, variable)\n--\n\n"},
    {"lt_var", as_cfunction(&Entry<lt_var>::call), builder_flags,
     "lt_var(signal, variable)\n--\n\n"},
    {"and_", as_cfunction(&Entry<and_>::call), builder_flags, "and_(left, right)\n--\n\n"},
    {"or_", as_cfunction(&Entry<or_>::call), builder_flags, "or_(left, right)\n--\n\n"},
    {"not_", as_cfunction(&Entry<not_>::call), builder_flags, "not_(child)\n--\n\n"},
    {"implies", as_cfunction(&Entry<implies>::call), builder_flags, "implies(left, right)\n--\n\n"},
    {"always", as_cfunction(&Entry<always>::call), builder_flags,
     "always(start, end, child)\n--\n\n"},
    {"eventually", as_cfunction(&Entry<eventually>::call), builder_flags,
     "eventually(start, end, child)\n--\n\n"},
    {"until", as_cfunction(&Entry<until>::call), builder_flags,
     "until(start, end, left, right)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot formula_slots[] = {
    {Py_tp_dealloc, as_slot(&dealloc_object<FormulaClass>)},
    {Py_tp_str, as_slot(&Entry<formula_str>::call)},
    {Py_tp_repr, as_slot(&Entry<formula_repr>::call)},
    {Py_tp_methods, formula_methods},
    {0, nullptr},
};

// With only `Py_TPFLAGS_DEFAULT` and no `Py_TPFLAGS_BASETYPE`, Python code cannot subclass
// `Formula`.
PyType_Spec formula_spec = {
    "korvo_python.korvo_python.Formula",
    static_cast<int>(sizeof(FormulaObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    formula_slots,
};

}  // namespace

// The pointer is kept in a function-local static, so every later call, and every module object
// that asks for it, gets the same type object.
PyTypeObject* FormulaClass::type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = make_type(formula_spec);
  return type;
}

// The tree is moved into the new object, which owns it from then on.
Ref new_formula(FormulaPtr formula) { return new_object<FormulaClass>(std::move(formula)); }

// Without `METH_STATIC` this function is bound to the module when it is added, and `parse_formula`
// ignores that first argument.
PyMethodDef parse_formula_method = {"parse_formula", as_cfunction(&Entry<parse_formula>::call),
                                    METH_FASTCALL | METH_KEYWORDS,
                                    "parse_formula(formula_str)\n--\n\n"};

}  // namespace korvo_python
