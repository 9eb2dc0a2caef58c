"""The study's figures (matplotlib, Agg), each written as PNG and SVG.

    time_course(...)  per layer: thickness against time by group
    spider(...)       per layer: thickness against signed distance from the
                      nerve head along superior-inferior and nasal-temporal
    maps(...)         per layer: group mean maps and differences from the
                      reference group, every eye shown as a right eye
    residuals(...)    per layer: a mixed model's residuals

Each function takes tables study.py has made and writes FOLDER/NAME.png and
FOLDER/NAME.svg through `save`, which creates each file afresh; the caller
owns the folder. A few tenths of a second a figure.
"""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

from study_files import create_new  # noqa: E402

COLOURS = plt.rcParams["axes.prop_cycle"].by_key()["color"]
SVG_OPTIONS = {"svg.hashsalt": "strativo-study"}  # the same bytes from two runs


def save(figure, folder, name):
    """NAME.png and NAME.svg in `folder`, each written to a file that did not
    exist before."""
    for extension in ("png", "svg"):
        with create_new(os.path.join(folder, "%s.%s" % (name, extension)), binary=True) as out:
            with plt.rc_context(SVG_OPTIONS):
                figure.savefig(out, format=extension, dpi=100, metadata={"Date": None} if extension == "svg" else None)
    plt.close(figure)


def colour_of(groups):
    return {group: COLOURS[i % len(COLOURS)] for i, group in enumerate(groups)}


def time_course(folder, name, layer, groups, summary, animals, time_unit):
    """Means with SEM per group (animals as the unit), each animal's mean of
    its eyes faint behind."""
    figure, axes = plt.subplots(figsize=(5.5, 3.8))
    colours = colour_of(groups)
    for group in groups:
        for _, animal in animals[animals["group"] == group].groupby("animal"):
            animal = animal.sort_values("time")
            axes.plot(animal["time"], animal["thickness_um"], color=colours[group], alpha=0.2, linewidth=0.8)
        rows = summary[summary["group"] == group].sort_values("time")
        axes.errorbar(rows["time"], rows["mean_um"], yerr=rows["sem_um"], color=colours[group], marker="o",
                      capsize=3, linewidth=2, label="%s (n = %s animals)" % (group, count_text(rows["n_animals"])))
    axes.set_xlabel("time (%s)" % time_unit)
    axes.set_ylabel("%s thickness (um)" % layer)
    axes.set_title("%s: mean \u00b1 SEM of animals, each animal faint" % layer, fontsize=10)
    axes.legend(fontsize=8)
    axes.grid(alpha=0.3)
    figure.tight_layout()
    save(figure, folder, name)


def count_text(counts):
    values = sorted(set(int(c) for c in counts))
    return str(values[0]) if len(values) == 1 else "%d-%d" % (values[0], values[-1])


AXES = (("superior-inferior", "inferior \u2190 nerve head \u2192 superior (um)"),
        ("nasal-temporal", "temporal \u2190 nerve head \u2192 nasal (um)"))


def spider(folder, name, layer, groups, profile, times, time_label):
    """One row of two panels per time point; profile: group, time, axis,
    position_um, mean_um, sem_um (over animals)."""
    colours = colour_of(groups)
    figure, panels = plt.subplots(len(times), 2, figsize=(9, 2.8 * len(times) + 0.4), squeeze=False, sharey=True)
    for row, time in enumerate(times):
        at_time = profile if len(times) == 1 else profile[profile["time"] == time]
        for column, (axis, axis_label) in enumerate(AXES):
            panel = panels[row][column]
            for group in groups:
                rows = at_time[(at_time["group"] == group) & (at_time["axis"] == axis)].sort_values("position_um")
                # The two sides of the nerve head apart: no line across the disc.
                for side, label in ((rows["position_um"] < 0, None), (rows["position_um"] > 0, group)):
                    panel.errorbar(rows["position_um"][side], rows["mean_um"][side], yerr=rows["sem_um"][side],
                                   color=colours[group], marker="o", markersize=3, capsize=2, label=label)
            panel.axvline(0, color="0.6", linewidth=0.8)
            panel.set_xlabel(axis_label, fontsize=8)
            panel.grid(alpha=0.3)
            panel.set_title("%s%s" % (axis, "" if len(times) == 1 else ", " + time_label(time)), fontsize=9)
        panels[row][0].set_ylabel("%s (um)" % layer)
    handles, labels = panels[0][0].get_legend_handles_labels()
    unique = dict(zip(labels, handles))
    figure.legend(unique.values(), unique.keys(), loc="upper right", fontsize=8)
    figure.suptitle("%s by distance from the nerve head: mean \u00b1 SEM of animals, left eyes mirrored" % layer,
                    fontsize=10)
    figure.tight_layout(rect=(0, 0, 0.9, 0.96))
    save(figure, folder, name)


def ring_geometry(shape, spacing_um, disc_um):
    """(extent, radii) of a map shown as a right eye: extent in um around the
    centre, radii of the disc and the three rings' outer edges."""
    rows, columns = shape
    row_um, column_um = spacing_um
    half_width, half_height = columns * column_um / 2, rows * row_um / 2
    edge = min(half_width, half_height)
    width = (edge - disc_um) / 3
    return (-half_width, half_width, half_height, -half_height), [disc_um + i * width for i in range(4)]


def without_disc(picture, spacing_um, disc_um):
    """The map with the nerve-head disc blank, as the reports leave it out
    of every figure: the columns whose centre lies within disc_um of the
    grid's centre (column width / 2, height / 2)."""
    rows, columns = picture.shape
    row_um, column_um = spacing_um
    y = (numpy.arange(rows) - rows / 2) * row_um
    x = (numpy.arange(columns) - columns / 2) * column_um
    blank = numpy.hypot(*numpy.meshgrid(x, y)) < disc_um
    return numpy.where(blank, numpy.nan, picture)


QUADRANT_ANGLE = {"nasal": 0.0, "superior": -numpy.pi / 2, "temporal": numpy.pi, "inferior": numpy.pi / 2}
RINGS = ("inner", "middle", "outer")


def outline_regions(panel, radii, marked):
    """The disc, the rings and the quadrant diagonals; a ring whose
    comparison holds drawn bold, a quadrant's marked with an asterisk."""
    angles = numpy.linspace(0, 2 * numpy.pi, 200)
    for i, radius in enumerate(radii):
        bold = any(ring in marked for ring in RINGS[max(0, i - 1):i + 1])
        panel.plot(radius * numpy.cos(angles), radius * numpy.sin(angles), color="k" if bold else "w",
                   linewidth=2 if bold else 0.6)
    for diagonal in (numpy.pi / 4, 3 * numpy.pi / 4):
        for sign in (1, -1):
            panel.plot([sign * radii[0] * numpy.cos(diagonal), sign * radii[-1] * numpy.cos(diagonal)],
                       [sign * radii[0] * numpy.sin(diagonal), sign * radii[-1] * numpy.sin(diagonal)],
                       color="w", linewidth=0.6)
    for region in sorted(marked):  # a set: sorted, so that two runs draw alike
        ring, _, quadrant = region.partition(" ")
        if quadrant and ring in RINGS:
            i = RINGS.index(ring)
            middle = (radii[i] + radii[i + 1]) / 2
            angle = QUADRANT_ANGLE[quadrant]
            panel.text(middle * numpy.cos(angle), middle * numpy.sin(angle), "*", color="k", fontsize=16,
                       ha="center", va="center", fontweight="bold")


def maps(folder, name, layer, columns, times, spacing_um, disc_um, time_label):
    """One row per time point: the groups' mean maps, then each difference
    from the reference. columns: [(title, {time: (map, marked regions)},
    is_difference)]."""
    figure, panels = plt.subplots(len(times), len(columns), figsize=(3.1 * len(columns), 2.9 * len(times) + 0.5),
                                  squeeze=False)
    means = [m for title, by_time, difference in columns if not difference for m, _ in by_time.values()]
    differences = [m for title, by_time, difference in columns if difference for m, _ in by_time.values()]
    low, high = finite_range(means)
    span = max(abs(v) for v in finite_range(differences)) if differences else 1.0
    for row, time in enumerate(times):
        for column, (title, by_time, difference) in enumerate(columns):
            panel = panels[row][column]
            picture, marked = by_time.get(time, (None, ()))
            panel.set_xticks([])
            panel.set_yticks([])
            if picture is None:
                panel.set_title("%s: no eyes" % title, fontsize=8)
                continue
            extent, radii = ring_geometry(picture.shape, spacing_um, disc_um)
            image = panel.imshow(without_disc(picture, spacing_um, disc_um), cmap="RdBu_r" if difference else "viridis", extent=extent,
                                 vmin=-span if difference else low, vmax=span if difference else high,
                                 interpolation="nearest")
            outline_regions(panel, radii, marked if difference else ())
            panel.set_title("%s%s" % (title, "" if len(times) == 1 else ", " + time_label(time)), fontsize=8)
            figure.colorbar(image, ax=panel, fraction=0.046, pad=0.03).ax.tick_params(labelsize=7)
        panels[row][0].set_ylabel("inferior \u2193  superior \u2191", fontsize=7)
    for column in range(len(columns)):
        panels[-1][column].set_xlabel("temporal \u2190  \u2192 nasal", fontsize=7)
    figure.suptitle("%s (um), every eye as a right eye (left eyes mirrored); * and bold rings: "
                    "difference holds after Benjamini-Hochberg" % layer, fontsize=9)
    figure.tight_layout(rect=(0, 0, 1, 0.95))
    save(figure, folder, name)


def finite_range(pictures):
    values = numpy.concatenate([p[numpy.isfinite(p)].ravel() for p in pictures]) if pictures else numpy.array([])
    if values.size == 0:
        return 0.0, 1.0
    return float(numpy.percentile(values, 2)), float(numpy.percentile(values, 98))


def residuals(folder, name, layer, fitted_values, residual_values, model):
    """Residuals against fitted values and their normal quantiles."""
    from scipy import stats

    figure, (left, right) = plt.subplots(1, 2, figsize=(8, 3.2))
    left.scatter(fitted_values, residual_values, s=10, alpha=0.7)
    left.axhline(0, color="0.5", linewidth=0.8)
    left.set_xlabel("fitted (um)")
    left.set_ylabel("residual (um)")
    stats.probplot(residual_values, plot=right)
    right.set_title("normal quantiles", fontsize=9)
    figure.suptitle("%s, all: %s" % (layer, model), fontsize=9)
    figure.tight_layout()
    save(figure, folder, name)
