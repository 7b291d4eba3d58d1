"""The updater's status record (korvix_updater.prom in its local folder) as the tests read it: a
strict reader of the Prometheus text exposition format as the record uses it, which refuses a
record that is not whole, and the record's names. Shared by the end-to-end tests and the crash
and power-cut harnesses."""
import os
import re

FILE_NAME = "korvix_updater.prom"
# What the record's temporary file is called while it is written.
TEMPORARY = re.compile(r"^\.korvix_updater\.prom\.new-.{6}$")

OUTCOMES = ("up_to_date", "staged", "installed", "waiting_metered", "waiting_rollout", "halted", "failed")
KINDS = ("network", "status", "manifest", "signature", "expired", "replay", "clock", "digest", "size", "disk",
         "platform", "install", "system")
METRICS = ("korvix_updater_last_run_timestamp_seconds", "korvix_updater_outcome", "korvix_updater_failure",
           "korvix_updater_version_info", "korvix_updater_last_check_timestamp_seconds",
           "korvix_updater_consecutive_failures", "korvix_updater_build_way", "korvix_updater_build_fetched_bytes")
# The ways staging obtains a build by.
WAYS = ("patch", "delta", "kept bytes", "compressed download", "full download")

_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_LABEL = rf'({_NAME})="((?:[^"\\\n]|\\[\\"n])*)"'
_SAMPLE = re.compile(rf"^({_NAME})(?:\{{((?:{_LABEL},?)*)\}})? (\S+)$")
_ESCAPES = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


class NotWhole(ValueError):
    """The text is not a whole record."""


class Record:
    """A record's values: outcome, failure (the kind, or None), installed, announced, updater,
    run_time, last_check, failures, way (the way the build staged was obtained by, or None),
    fetched (its bytes fetched); `text` is the record as written."""

    def __init__(self, text):
        self.text = text
        samples = parse(text)
        outcomes = [labels["outcome"] for name, labels, value in samples if name == "korvix_updater_outcome" and value == 1]
        kinds = [labels["kind"] for name, labels, value in samples if name == "korvix_updater_failure" and value == 1]
        listed = {name: [labels for n, labels, _ in samples if n == name] for name in ("korvix_updater_outcome",
                                                                                       "korvix_updater_failure")}
        if [labels["outcome"] for labels in listed["korvix_updater_outcome"]] != list(OUTCOMES):
            raise NotWhole(f"the outcomes listed are not {OUTCOMES}")
        if [labels["kind"] for labels in listed["korvix_updater_failure"]] != list(KINDS):
            raise NotWhole(f"the kinds listed are not {KINDS}")
        if len(outcomes) != 1 or len(kinds) > 1 or (kinds and outcomes != ["failed"]):
            raise NotWhole(f"outcomes {outcomes} with failure kinds {kinds}")
        self.outcome = outcomes[0]
        self.failure = kinds[0] if kinds else None
        if self.outcome == "failed" and self.failure is None:
            raise NotWhole("a failure without a kind")
        ways = [labels["way"] for name, labels, value in samples if name == "korvix_updater_build_way" and value == 1]
        if [labels["way"] for name, labels, _ in samples if name == "korvix_updater_build_way"] != list(WAYS) or len(ways) > 1:
            raise NotWhole(f"the ways listed are not {WAYS} with at most one taken")
        self.way = ways[0] if ways else None
        single = {name: (labels, value) for name, labels, value in samples
                  if name not in ("korvix_updater_outcome", "korvix_updater_failure", "korvix_updater_build_way")}
        versions, one = single["korvix_updater_version_info"]
        if one != 1 or set(versions) != {"installed", "announced", "updater"}:
            raise NotWhole(f"version labels {versions} = {one}")
        self.installed, self.announced, self.updater = versions["installed"], versions["announced"], versions["updater"]
        self.run_time = single["korvix_updater_last_run_timestamp_seconds"][1]
        self.last_check = single["korvix_updater_last_check_timestamp_seconds"][1]
        self.failures = single["korvix_updater_consecutive_failures"][1]
        self.fetched = single["korvix_updater_build_fetched_bytes"][1]

    def __repr__(self):
        return self.text


def unescape(value):
    return re.sub(r'\\[\\"n]', lambda m: _ESCAPES[m.group(0)], value)


def parse(text):
    """The samples (name, labels, value) of a record, each metric announced by its HELP and TYPE
    lines first; every line must be one of these, and the last must end."""
    if not text.endswith("\n"):
        raise NotWhole("the last line does not end")
    samples, announced = [], {}
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            name, _, rest = line[7:].partition(" ")
            if not re.fullmatch(_NAME, name) or not rest:
                raise NotWhole(f"malformed line {line!r}")
            announced.setdefault(name, []).append(line[2:6])
            if line.startswith("# TYPE ") and rest != "gauge":
                raise NotWhole(f"{name} is not a gauge")
            continue
        if line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise NotWhole(f"malformed line {line!r}")
        name, labels, value = m.group(1), m.group(2) or "", m.group(m.lastindex)
        if announced.get(name) != ["HELP", "TYPE"]:
            raise NotWhole(f"{name} without its HELP and TYPE lines")
        if not re.fullmatch(r"-?\d+", value):
            raise NotWhole(f"{name} has the value {value!r}")
        samples.append((name, {k: unescape(v) for k, v in re.findall(_LABEL, labels)}, int(value)))
    names = sorted({name for name, _, _ in samples})
    if names != sorted(METRICS):
        raise NotWhole(f"metrics {names}")
    return samples


def read(local):
    """The record in the local folder `local`, or None when there is none; NotWhole when the file
    is not a whole record."""
    path = os.path.join(local, FILE_NAME)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    try:
        return Record(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise NotWhole(f"not UTF-8: {error}")
    except KeyError as error:
        raise NotWhole(f"missing {error}")


def problems(local):
    """What is wrong with the record and its temporary files at this instant: a record that is not
    whole, or more than one temporary file (a run that was killed leaves one, the next removes it)."""
    found = []
    try:
        read(local)
    except NotWhole as error:
        found.append(f"the status record is not whole: {error}")
    leftovers = [name for name in os.listdir(local) if TEMPORARY.match(name)]
    if len(leftovers) > 1:
        found.append(f"unexpected files beside the status record: {leftovers}")
    return found
