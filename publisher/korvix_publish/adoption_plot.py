"""The adoption picture: the share of the updater's installs on each version, day by day, one
line per version, as a PNG. matplotlib (Debian's python3-matplotlib) is loaded only here, with
the Agg backend, which needs no display."""

from korvix_publish.adoption import version_order

# More lines than this cannot be told apart: the older versions are drawn as one.
MOST_LINES = 10
OLDER = "older versions"


class NoPlotting(Exception):
    pass


def series(days):
    """(label, shares in percent, one per day) for each line, newest version first."""
    versions = sorted({v for day in days for v in day.versions()}, key=version_order, reverse=True)
    kept, older = versions[:MOST_LINES - 1], versions[MOST_LINES - 1:]
    if len(older) == 1:
        kept, older = versions, []

    def shares(chosen):
        return [100 * sum(day.count(v) for v in chosen) / day.updater_installs() if day.updater_installs() else 0.0
                for day in days]

    return [(v, shares([v])) for v in kept] + ([(OLDER, shares(older))] if older else [])


def draw(days, path):
    """Writes the picture of `days` (Day records, in order) to `path`."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import pyplot
        from matplotlib.ticker import PercentFormatter
    except ImportError as e:
        raise NoPlotting(f"--plot needs matplotlib (Debian package python3-matplotlib): {e}") from e
    figure, axes = pyplot.subplots(figsize=(9, 4.8), dpi=100)
    try:
        dates = [day.date for day in days]
        for label, shares in series(days):
            axes.plot(dates, shares, marker="o", markersize=4, linewidth=1.8, label=label)
        axes.set_title("Adoption: share of the updater's installs on each version")
        axes.set_xlabel("Day (UTC)")
        axes.set_ylabel("Share of installs")
        axes.set_ylim(-2, 102)
        axes.yaxis.set_major_formatter(PercentFormatter())
        axes.grid(True, alpha=0.3)
        if axes.lines:
            axes.legend(title="Version", loc="center left", bbox_to_anchor=(1.01, 0.5))
        else:
            axes.text(0.5, 0.5, "no installs by the updater", ha="center", va="center", transform=axes.transAxes)
        if len(dates) > 8:
            figure.autofmt_xdate()
        figure.tight_layout()
        figure.savefig(path, format="png")
    finally:
        pyplot.close(figure)
