"""Monitor a recorded trace under the four semantics, side by side.

The requirement, over two signals of a car following another: whenever the gap to the car
ahead is under 10 m, the speed drops below 5 m/s within 2 s. The trace (braking_trace.csv)
holds a sample of each signal every 0.5 s; the car brakes in time once and too late the
second time.

Each semantics gets its own monitor, fed the same samples one by one. For every time point
the table shows its verdict and, in brackets, the sample time at which the verdict became
known: the eager monitor decides "true" as soon as the speed is low enough, the delayed ones
once the 2 s window is complete, and Rosi gives a robustness interval that narrows as data
arrives (the last interval is shown, with the time of its last change).
"""

import csv
import pathlib

from korvo_python import Monitor, parse_formula

REQUIREMENT = "(gap < 10) -> F[0, 2](speed < 5)"
SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]


def read_trace(path):
    with open(path, newline="") as file:
        return [(row["signal"], float(row["value"]), float(row["time"]))
                for row in csv.DictReader(file)]


def text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    # Adding 0.0 prints a robustness of -0 as 0.
    if isinstance(value, tuple):
        return f"[{value[0] + 0.0:g}, {value[1] + 0.0:g}]"
    return f"{value + 0.0:g}"


def main():
    samples = read_trace(pathlib.Path(__file__).with_name("braking_trace.csv"))
    formula = parse_formula(REQUIREMENT)
    print(f"Requirement: {formula}")
    print(f"{len(samples)} samples of {sorted({s for s, _, _ in samples})}\n")

    # verdicts[semantics][time] = (value, time of the sample that made it known)
    verdicts = {name: {} for name in SEMANTICS}
    for name in SEMANTICS:
        monitor = Monitor(formula, semantics=name)
        for signal, value, time in samples:
            output = monitor.update(signal, value, time)
            for when, verdict in output.verdicts():
                # Rosi reports a time point again as its interval narrows: keep the sample
                # time of the last change.
                if verdicts[name].get(when, (None,))[0] != verdict:
                    verdicts[name][when] = (verdict, time)

    print(f"{'time':>5}  " + "  ".join(f"{name:<22}" for name in SEMANTICS))
    for when in sorted(set().union(*verdicts.values())):
        cells = []
        for name in SEMANTICS:
            entry = verdicts[name].get(when)
            cells.append(f"{text(entry[0])} (at {entry[1]:g})" if entry else "-")
        print(f"{when:5g}  " + "  ".join(f"{cell:<22}" for cell in cells))

    violations = [t for t, (v, _) in verdicts["DelayedQualitative"].items() if v is False]
    print(f"\nViolated at {', '.join(f'{t:g} s' for t in sorted(violations))}.")


if __name__ == "__main__":
    main()
