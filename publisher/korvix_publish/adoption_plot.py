"""The adoption picture: the share of the updater's installs on each version, day by day, one
line per version, as a PNG, on a calendar axis: a day without lines is a gap. matplotlib (Debian's python3-matplotlib) is loaded only here, with
the Agg backend, which needs no display."""

import datetime
import math

from korvix_publish.adoption import version_order

# More lines than this cannot be told apart: the older versions are drawn as one.
MOST_LINES = 10
OLDER = "older versions"
# Date labels on the axis, at most: more would overlap at the picture's width.
MOST_LABELS = 8


class NoPlotting(Exception):
    pass


def calendar(days):
    """Every date from the first day's to the last's (datetime.date), and for each the Day of that
    date or None: a date without lines has no Day."""
    if not days:
        return [], []
    by_date = {day.date: day for day in days}
    first, last = (datetime.date.fromisoformat(d) for d in (days[0].date, days[-1].date))
    dates = [first + datetime.timedelta(days=n) for n in range((last - first).days + 1)]
    return dates, [by_date.get(d.isoformat()) for d in dates]


def series(days):
    """(label, shares in percent, one per day or None) for each line, newest version first; a day
    that is None, or without installs by the updater, has no share (a gap in the line)."""
    versions = sorted({v for day in days if day for v in day.versions()}, key=version_order, reverse=True)
    kept, older = versions[:MOST_LINES - 1], versions[MOST_LINES - 1:]
    if len(older) == 1:
        kept, older = versions, []

    def shares(chosen):
        return [100 * sum(day.count(v) for v in chosen) / day.updater_installs()
                if day and day.updater_installs() else None for day in days]

    return [(v, shares([v])) for v in kept] + ([(OLDER, shares(older))] if older else [])


def figure(days):
    """The picture of `days` (Day records, in order) as a matplotlib figure (the Agg backend),
    which the caller closes with pyplot.close."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import dates as mdates
        from matplotlib import pyplot
        from matplotlib.ticker import PercentFormatter
    except ImportError as e:
        raise NoPlotting(f"--plot needs matplotlib (Debian package python3-matplotlib): {e}") from e
    result, axes = pyplot.subplots(figsize=(9, 4.8), dpi=100)
    dates, by_date = calendar(days)
    for label, shares in series(by_date):
        # A gap is a missing value: matplotlib breaks the line there.
        axes.plot(dates, [float("nan") if s is None else s for s in shares], marker="o",
                  markersize=4 if len(dates) <= 31 else 2, linewidth=1.8, label=label)
    axes.set_title("Adoption: share of the updater's installs on each version")
    axes.set_xlabel("Day (UTC)")
    axes.set_ylabel("Share of installs")
    axes.set_ylim(-2, 102)
    axes.yaxis.set_major_formatter(PercentFormatter())
    if dates:
        # At most eight labels, on whole days, each date written in full.
        axes.xaxis.set_major_locator(mdates.DayLocator(interval=max(1, math.ceil(len(dates) / MOST_LABELS))))
        axes.xaxis.set_major_formatter(mdates.DateFormatter("%Y-%m-%d"))
        half_day = datetime.timedelta(hours=12)
        axes.set_xlim(datetime.datetime.combine(dates[0], datetime.time()) - half_day,
                      datetime.datetime.combine(dates[-1], datetime.time()) + half_day)
        for label in axes.get_xticklabels():
            label.set_rotation(30)
            label.set_horizontalalignment("right")
    axes.grid(True, alpha=0.3)
    if axes.lines:
        axes.legend(title="Version", loc="center left", bbox_to_anchor=(1.01, 0.5))
    else:
        axes.text(0.5, 0.5, "no installs by the updater", ha="center", va="center", transform=axes.transAxes)
    result.tight_layout()
    return result


def draw(days, path):
    """Writes the picture of `days` (Day records, in order) to `path`."""
    drawn = figure(days)
    from matplotlib import pyplot
    try:
        drawn.savefig(path, format="png")
    finally:
        pyplot.close(drawn)
