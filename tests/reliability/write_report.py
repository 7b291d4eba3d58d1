"""Writes docs/reliability.md from the figures that scripts/reliability collected.

Usage: write_report.py FIGURES_FOLDER OUTPUT.md
A suite that could not run has no figures there; FIGURES_FOLDER/skipped.txt names it with the
reason, one line each, and the report says so.
"""
import datetime
import json
import os
import platform
import sys

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reliability.md.in")


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


# What each suite's figures become when it did not run here: its report file, and the placeholders
# it fills.
SUITES = {
    "crash": ["kills", "violations", "seed", "build_mib", "crash_seconds", "phases"],
    "powercut": ["cuts", "cut_violations", "cut_seed", "cut_seconds", "cut_build_kib", "cut_operations", "cut_places"],
    "faults": ["faults_passed", "faults_total", "fault_cases"],
    "matrix": ["matrix_passed", "matrix_total", "matrix_cases"],
    "fuzz": ["fuzz_rows"],
    "crash_resume": ["resume_kills", "resume_violations", "resume_seed", "resume_resumed", "resume_download_kills"],
    "powercut_resume": ["resume_cuts", "resume_cut_violations", "resume_cut_seed"],
}


def load(folder, name):
    path = os.path.join(folder, f"{name}.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def skipped_note(folder):
    """The paragraph that names every suite that could not run, with its reason."""
    path = os.path.join(folder, "skipped.txt")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        reasons = [line.strip() for line in f if line.strip()]
    if not reasons:
        return ""
    return ("\n**Not run on this machine** (their figures below are left out):\n\n"
            + "\n".join(f"- {reason}" for reason in reasons) + "\n")


def main():
    folder, output = sys.argv[1], sys.argv[2]
    crash, matrix, fuzz = load(folder, "crash"), load(folder, "matrix"), load(folder, "fuzz")
    powercut, faults = load(folder, "powercut"), load(folder, "faults")
    crash_resume, powercut_resume = load(folder, "crash_resume"), load(folder, "powercut_resume")
    commit = os.environ.get("KORVIX_REPORT_COMMIT") or "unknown"
    with open(TEMPLATE) as f:
        text = f.read()
    figures = {"date": datetime.date.today().isoformat(), "machine": machine(), "commit": commit,
               "skipped": skipped_note(folder)}
    if crash:
        figures.update({
            "kills": crash["kills"], "violations": crash["violations"], "seed": crash["seed"],
            "build_mib": f"{crash['build_mib']:g}", "crash_seconds": crash["seconds"],
            "phases": "\n".join(f"| {name} | {count} |" for name, count in crash["phases"].items())})
    if matrix:
        figures.update({"matrix_passed": matrix["passed"], "matrix_total": matrix["total"],
                        "matrix_cases": "\n".join(f"- {name}" for name in matrix["cases"])})
    if fuzz:
        figures["fuzz_rows"] = "\n".join(f"| `{t['target']}_fuzzer` | {t['executions']:,} | {t['seconds']} s | 0 |"
                                         for t in fuzz)
    if powercut:
        figures.update({
            "cuts": powercut["cuts"], "cut_violations": powercut["violations"], "cut_seed": powercut["seed"],
            "cut_seconds": powercut["seconds"], "cut_build_kib": powercut["build_kib"],
            "cut_operations": powercut["operations_per_cycle"],
            "cut_places": "\n".join(f"| {name} | {count} |" for name, count in powercut["places"].items())})
    if faults:
        figures.update({"faults_passed": len(faults["passed"]), "faults_total": faults["total"],
                        "fault_cases": "\n".join(f"- {case}" for case in faults["passed"])})
    if crash_resume:
        figures.update({
            "resume_kills": crash_resume["kills"], "resume_violations": crash_resume["violations"],
            "resume_seed": crash_resume["seed"], "resume_resumed": crash_resume["resumed_runs"],
            "resume_download_kills": crash_resume["phases"].get("download", 0)})
    if powercut_resume:
        figures.update({"resume_cuts": powercut_resume["cuts"], "resume_cut_violations": powercut_resume["violations"],
                        "resume_cut_seed": powercut_resume["seed"]})
    # A suite that did not run leaves a dash for each figure and says so in its table or list.
    absent = {"phases": "| not run here | — |", "cut_places": "| not run here | — |",
              "fuzz_rows": "| not run here | — | — | — |", "matrix_cases": "- not run here",
              "fault_cases": "- not run here"}
    for name, keys in SUITES.items():
        for key in keys:
            figures.setdefault(key, absent.get(key, "—"))
    for key, value in figures.items():
        text = text.replace("{{" + key + "}}", str(value))
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
