"""Staged rollouts: the signed fields rollout_start, rollout_duration (the ramp) and rollout_max (the
cap), what --rollout-max takes, the share of installs offered at a moment (as the updater computes
it: min(cap, elapsed / duration), elapsed from the start), and the words that report it.

Each install draws once per build, from a secret seed of its own and the build's digest; it takes
the build once the share passes its draw, so a higher share takes every install a lower share took.
"""
import re

from .checks import utc_text
from .refusal import Refused

FIELDS = ("rollout_start", "rollout_duration", "rollout_max")

# The moments that --help shows for a ramp, as fractions of its duration.
SCHEDULE = (0, 1 / 12, 1 / 6, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 1)


def percentage(text):
    """The cap in --rollout-max PERCENT: a whole number from 0 to 100, with or without a final %."""
    match = re.fullmatch(r"([0-9]{1,3})%?", text)
    if not match or int(match.group(1)) > 100:
        raise Refused(f"--rollout-max takes a whole percentage from 0 to 100, with or without % (got '{text}'): "
                      "0 halts the rollout, 100 offers the build to every install")
    return int(match.group(1))


def published_rollout(fields):
    """(start, duration, cap) of the rollout in a published signature's fields (name -> its values,
    as signed_fields.fields_in gives them), None for each one it does not have; what the updater
    would refuse is refused here too."""
    values = []
    for name in FIELDS:
        given = fields.get(name, [])
        if len(given) > 1:
            raise Refused(f"the published signature has more than one {name} field")
        text = given[0] if given else None
        if text is not None and (not re.fullmatch(r"[0-9]{1,20}", text) or (name == "rollout_max" and int(text) > 100)):
            raise Refused(f"the published signature has a malformed {name} field: '{text}'")
        values.append(int(text) if text is not None else None)
    return tuple(values)


def signed_values(start, duration, cap):
    """The rollout's fields for the trusted comment: None for a field left out."""
    return {"rollout_start": start, "rollout_duration": duration, "rollout_max": cap}


def tenths_offered(start, duration, cap, moment):
    """The share offered at `moment`, in tenths of a percent, rounded down, as the updater has it."""
    limit = (100 if cap is None else cap) * 10
    if start is None or duration == 0 or moment - start >= duration:
        return limit
    return min(limit, max(0, moment - start) * 1000 // duration)


def percent_text(tenths):
    return f"{tenths // 10}" + ("" if tenths % 10 == 0 else f".{tenths % 10}") + " %"


def summary(start, duration, cap, now):
    """What the signature's rollout means at `now`, for the line that reports a publication; None
    without a rollout."""
    if start is None and cap is None:
        return None
    if cap == 0:
        return "rollout halted (no more installs take it)"
    cap = 100 if cap is None else cap
    if start is None:
        return f"offered to {cap} % of installs"
    reach = start + duration * cap // 100
    if now >= reach:
        return f"offered to {cap} % of installs"
    return (f"rollout at {percent_text(tenths_offered(start, duration, cap, now))} now, "
            f"{cap} % by {utc_text(reach)}")


def duration_text(seconds):
    for unit, size in (("w", 604800), ("d", 86400), ("h", 3600), ("m", 60)):
        if seconds % size == 0:
            return f"{seconds // size}{unit}"
    if seconds > 3600:
        return f"{seconds / 3600:.1f}h"
    return f"{seconds}s"


def schedule(duration, cap, now):
    """The lines --help adds for a ramp of `duration` seconds (None for none) capped at `cap`
    (None for 100), published at `now`."""
    cap_text = "" if cap is None else f" --rollout-max {cap}"
    if duration is None:
        return [f"With{cap_text}: {summary(None, None, cap, now)}, from the moment it is published."]
    out = [f"With --rollout {duration_text(duration)}{cap_text}, published now ({utc_text(now)}), the share of "
           "installs offered the build:"]
    for fraction in SCHEDULE:
        moment = now + round(duration * fraction)
        tenths = tenths_offered(now, duration, cap, moment)
        after = "publishing" if fraction == 0 else f"after {duration_text(moment - now)}"
        out.append(f"  {after:<16} {utc_text(moment)}  {percent_text(tenths)}")
    return out
