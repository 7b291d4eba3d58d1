"""Writes docs/reliability.md from the figures that scripts/reliability collected.

Usage: write_report.py FIGURES_FOLDER OUTPUT.md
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


def main():
    folder, output = sys.argv[1], sys.argv[2]
    with open(os.path.join(folder, "crash.json")) as f:
        crash = json.load(f)
    with open(os.path.join(folder, "matrix.json")) as f:
        matrix = json.load(f)
    with open(os.path.join(folder, "fuzz.json")) as f:
        fuzz = json.load(f)
    with open(os.path.join(folder, "powercut.json")) as f:
        powercut = json.load(f)
    with open(os.path.join(folder, "faults.json")) as f:
        faults = json.load(f)
    with open(os.path.join(folder, "crash_resume.json")) as f:
        crash_resume = json.load(f)
    with open(os.path.join(folder, "powercut_resume.json")) as f:
        powercut_resume = json.load(f)
    phases = "\n".join(f"| {name} | {count} |" for name, count in crash["phases"].items())
    cases = "\n".join(f"- {name}" for name in matrix["cases"])
    fuzz_rows = "\n".join(f"| `{t['target']}_fuzzer` | {t['executions']:,} | {t['seconds']} s | 0 |" for t in fuzz)
    commit = os.environ.get("KORVIX_REPORT_COMMIT") or "unknown"
    with open(TEMPLATE) as f:
        text = f.read()
    figures = {
        "date": datetime.date.today().isoformat(), "machine": machine(), "commit": commit,
        "kills": crash["kills"], "violations": crash["violations"], "seed": crash["seed"],
        "build_mib": f"{crash['build_mib']:g}", "crash_seconds": crash["seconds"], "phases": phases,
        "matrix_passed": matrix["passed"], "matrix_total": matrix["total"], "matrix_cases": cases,
        "fuzz_rows": fuzz_rows,
        "cuts": powercut["cuts"], "cut_violations": powercut["violations"], "cut_seed": powercut["seed"],
        "cut_seconds": powercut["seconds"], "cut_build_kib": powercut["build_kib"],
        "cut_operations": powercut["operations_per_cycle"],
        "cut_places": "\n".join(f"| {name} | {count} |" for name, count in powercut["places"].items()),
        "faults_passed": len(faults["passed"]), "faults_total": faults["total"],
        "fault_cases": "\n".join(f"- {case}" for case in faults["passed"]),
        "resume_kills": crash_resume["kills"], "resume_violations": crash_resume["violations"],
        "resume_seed": crash_resume["seed"], "resume_resumed": crash_resume["resumed_runs"],
        "resume_download_kills": crash_resume["phases"].get("download", 0),
        "resume_cuts": powercut_resume["cuts"], "resume_cut_violations": powercut_resume["violations"],
        "resume_cut_seed": powercut_resume["seed"],
    }
    for key, value in figures.items():
        text = text.replace("{{" + key + "}}", str(value))
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
