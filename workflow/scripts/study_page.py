"""The study's page, study/study.html: static HTML (no scripts) over the
tables and figures study.py wrote beside it. Every link is relative to the
study folder, so the results folder can be moved or served as it is."""

import html
import os
import shlex

import pandas

from study_stats import ANIMAL_OLS, CONFIDENCE

ALPHA = 0.05


class PageContext:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def e(text):
    return html.escape(str(text))


def number(value, digits=2):
    return "" if pandas.isna(value) else "%.*f" % (digits, value)


def p_text(value):
    if pandas.isna(value):
        return ""
    return "&lt; 1e-300" if value == 0 else "%.3g" % value


def figure(stem, alt, caption):
    return ('<figure id="%s"><a href="plots/%s.svg"><img src="plots/%s.png" alt="%s"></a>'
            '<figcaption>%s <a href="plots/%s.svg">SVG</a></figcaption></figure>\n') % (
        e(stem), e(stem), e(stem), e(alt), caption, e(stem))


def counts_table(c):
    """How many animals and eyes each group's numbers rest on, per time."""
    if not c.layers:
        return "<p><strong>No volume of the sheet has a report to study</strong>: see the volumes below.</p>\n"
    rows = c.summary[(c.summary["region"] == "all") & (c.summary["layer"] == c.layers[0])]
    head = "".join("<th>%s</th>" % e(c.time_label(t) or "all") for t in c.times)
    body = ""
    for group in c.groups:
        cells = ""
        for time in c.times:
            match = rows[(rows["group"] == group) & ((rows["time"] == time) if pandas.notna(time) else rows["time"].isna())]
            cells += "<td>%s</td>" % ("%d animals, %d eyes" % (match["n_animals"].iloc[0], match["n_eyes"].iloc[0])
                                      if len(match) else "none")
        body += "<tr><th>%s%s</th>%s</tr>\n" % (e(group), " (reference)" if group == c.reference else "", cells)
    return "<table><tr><th>group</th>%s</tr>\n%s</table>\n" % (head, body)


def answer_table(c):
    """Every layer's whole-area comparisons in one table: the study's answer."""
    rows = c.comparisons[c.comparisons["region"] == "all"]
    # (contrast, time): None for a contrast over all times (the slope) or a sheet without times
    contrasts = list(dict.fromkeys((contrast, None if pandas.isna(time) else time)
                                   for contrast, time in zip(rows["contrast"], rows["time"])))
    head = "".join("<th>%s%s</th>" % (e(contrast), "" if time is None else ", " + e(c.time_label(time)))
                   for contrast, time in contrasts)
    body = ""
    for layer in c.layers:
        cells = ""
        for contrast, time in contrasts:
            at_time = rows["time"].isna() if time is None else rows["time"] == time
            match = rows[(rows["layer"] == layer) & (rows["contrast"] == contrast) & at_time]
            if match.empty or pandas.isna(match["estimate_um"].iloc[0]):
                cells += "<td></td>"
                continue
            r = match.iloc[0]
            held = pandas.notna(r["p_adjusted"]) and r["p_adjusted"] < ALPHA
            cells += '<td%s>%s [%s, %s]<br><small>adjusted p %s</small></td>' % (
                ' class="held"' if held else "", number(r["estimate_um"]), number(r["ci_low_um"]),
                number(r["ci_high_um"]), p_text(r["p_adjusted"]))
        body += '<tr><th><a href="#%s">%s</a></th>%s</tr>\n' % (e(anchor_of(layer)), e(layer), cells)
    return "<table><tr><th>layer</th>%s</tr>\n%s</table>\n" % (head, body)


def anchor_of(layer):
    return "layer-" + "".join(ch if ch.isalnum() else "-" for ch in layer)


def comparison_rows(rows, c):
    out = ""
    for _, r in rows.iterrows():
        held = pandas.notna(r["p_adjusted"]) and r["p_adjusted"] < ALPHA
        out += ('<tr%s><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s to %s</td><td>%s</td><td>%s</td>'
                '<td>%s</td></tr>\n') % (
            ' class="held"' if held else "", e(r["region"]), e(c.time_label(r["time"])), e(r["contrast"]),
            number(r["estimate_um"]), number(r["ci_low_um"]), number(r["ci_high_um"]), p_text(r["p"]),
            p_text(r["p_adjusted"]), e(r["model"]))
    return out


COMPARISON_HEAD = ("<tr><th>region</th><th>time</th><th>contrast</th><th>estimate (um)</th><th>%d%% CI (um)</th>"
                   "<th>p</th><th>p adjusted</th><th>model</th></tr>\n" % round(CONFIDENCE * 100))


def layer_section(c, layer):
    made = c.figures[layer]
    anchor = anchor_of(layer)
    parts = ['<section id="%s"><h2>%s</h2>\n' % (e(anchor), e(layer))]
    if "time" in made:
        parts.append(figure(made["time"], "%s thickness against time by group" % layer,
                            "%s over the whole valid area (<code>all</code>) against time: each group's mean over "
                            "animals (an animal's eyes averaged first) with its SEM, each animal faint behind." % e(layer)))
    if "spider" in made:
        parts.append(figure(made["spider"], "%s spider plot" % layer,
                            "%s against signed distance from the nerve head, each report's 50 um bins: superior and "
                            "nasal positive. Eyes in the eye's terms, left eyes mirrored (shown as right eyes); "
                            "mean \u00b1 SEM over animals." % e(layer)))
    if "maps" in made:
        parts.append(figure(made["maps"], "%s mean maps and differences" % layer,
                            "Mean %s maps per group (mean of animals, each the mean of its eyes) and each group minus "
                            "%s, every eye shown as a right eye: superior up, nasal to the right, left eyes mirrored. "
                            "Rings drawn bold and quadrants marked * where the difference holds after "
                            "Benjamini-Hochberg (adjusted p &lt; %.2g)." % (e(layer), e(c.reference), ALPHA)))
    else:
        parts.append("<p>No maps: %s.</p>\n" % e(made.get("maps_missing", "")))
    rows = c.comparisons[c.comparisons["layer"] == layer]
    whole = rows[rows["region"] == "all"]
    parts.append("<h3>Comparisons, whole area</h3>\n<table>%s%s</table>\n" % (COMPARISON_HEAD, comparison_rows(whole, c)))
    parts.append("<details><summary>Comparisons of every ring and quadrant (%d rows)</summary>\n<table>%s%s</table>"
                 "</details>\n" % (len(rows) - len(whole), COMPARISON_HEAD,
                                   comparison_rows(rows[rows["region"] != "all"], c)))
    if "residuals" in made:
        parts.append('<details><summary>Residuals of the model of the whole area</summary>\n%s</details>\n' % figure(
            made["residuals"], "%s residuals" % layer,
            "Residuals against fitted values and against normal quantiles: the model assumes them normal with one "
            "spread."))
    parts.append("</section>\n")
    return "".join(parts)


def variance_table(c):
    body = "".join("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n" % (
        e(r["layer"]), number(r["animal_sd_um"]), number(r["eye_sd_um"]), number(r["residual_sd_um"]), e(r["model"]))
        for _, r in c.variance.iterrows())
    return ("<table><tr><th>layer</th><th>animal SD (um)</th><th>eye SD (um)</th><th>residual SD (um)</th>"
            "<th>model</th></tr>\n%s</table>\n" % body)


def review_command(c, name):
    reviewed = os.path.join(c.settings.reviewed_folder, name + ".reviewed.xml")
    segmented = os.path.join(c.results, "volumes", name, "segment", name + ".xml")
    return "StrativoReview --out %s %s %s" % (shlex.quote(reviewed), shlex.quote(c.volumes_by_name.get(name, name)),
                                              shlex.quote(segmented))


def volumes_table(c):
    body = ""
    for v in c.volumes:
        s = v.sample
        report = '<a href="../%s">report</a>' % e(v.outcome.report) if v.outcome.report else ""
        status = "left out: " + e(v.reason) if v.reason else "included"
        flags = "%d raised" % v.flags if v.outcome.report else ""
        body += ('<tr class="%s"><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>'
                 '<td>%s</td><td><code>%s</code></td></tr>\n') % (
            "left-out" if v.reason else ("flagged" if v.flags else "included"), e(s.volume), e(s.animal), e(s.eye),
            e(s.group), e(c.time_label(s.time) if s.time is not None else ""), status, flags, report,
            e(review_command(c, s.volume)))
    for name in c.sheet.unlisted:
        body += ('<tr class="left-out"><td>%s</td><td></td><td></td><td></td><td></td><td>left out: not in the sample '
                 'sheet</td><td></td><td></td><td></td></tr>\n') % e(name)
    return ("<table><tr><th>volume</th><th>animal</th><th>eye</th><th>group</th><th>time</th><th>in the study</th>"
            "<th>review flags</th><th>report</th><th>review command</th></tr>\n%s</table>\n" % body)


def study_page(c):
    left_out = [v for v in c.volumes if v.reason] + c.sheet.unlisted
    flagged = [v for v in c.volumes if not v.reason and v.flags]
    contents = "".join('<li><a href="#%s">%s</a></li>' % (e(anchor_of(layer)), e(layer)) for layer in c.layers)
    o = c.settings.orientation
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Strativo study</title>
<style>
body { font-family: sans-serif; margin: 2em; max-width: 80em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.5em; text-align: left; vertical-align: top; font-size: 0.9em; }
tr.held td, td.held { background: #e3f1e3; }
tr.left-out td { color: #777; }
tr.flagged td:first-child::after { content: " \\2691"; color: #c60; }
figure { margin: 1em 0; }
figure img { max-width: 100%%; border: 1px solid #ddd; }
figcaption { font-size: 0.9em; max-width: 60em; }
code { font-size: 0.85em; }
a:focus, summary:focus { outline: 2px solid #36c; }
nav ul { display: flex; flex-wrap: wrap; gap: 0.3em 1.2em; list-style: none; padding: 0; }
</style>
</head>
<body>
<h1>Strativo study</h1>
<p><a href="../index.html">The cohort</a>. Sample sheet <code>%s</code>: %d volumes, %d of them in the study; %d volumes of the
sheet or the cohort left out (listed <a href="#volumes">below</a>)%s. Tables: <a href="eyes.csv">eyes.csv</a>, <a href="groups.csv">groups.csv</a>,
<a href="comparisons.csv">comparisons.csv</a>, <a href="variance.csv">variance.csv</a>,
<a href="volumes.csv">volumes.csv</a> and one wide table per layer in <a href="wide/">wide/</a>.</p>
<nav aria-label="layers"><ul>%s<li><a href="#models">models</a></li><li><a href="#volumes">volumes</a></li></ul></nav>
<h2>What each number rests on</h2>
%s
<h2 id="answer">Whole area: each group against %s</h2>
<p>Estimate in um and its %d%% confidence interval from the mixed model (see <a href="#models">models</a>); shaded where
it holds after Benjamini-Hochberg. Rings and quadrants are under each layer.</p>
%s
<p>Animals are the unit: an animal's eyes are averaged before a group's mean, SD, SEM and %d%% confidence interval
(Student's t over animals). Reference group: <strong>%s</strong>.</p>
<p>Orientation: the scan's x+ runs to the operator's %s and y+ to %s (<code>scan_orientation</code>; the default
assumes Bioptigen's usual horizontal B-scans stepped from superior to inferior, a setting to check against your
scans). Quadrants are named nasal, temporal, superior and inferior from each eye; every map and profile shows the eye
as a right eye (OD), superior up and nasal to the right, so left eyes are mirrored.</p>
%s
<section id="models"><h2>Models</h2>
<p>Each layer and region: a linear mixed model (statsmodels MixedLM, REML) of every eye's thickness with group, time
and their interaction as fixed effects (time as categories)%s, a random intercept per animal and, where an animal's eyes
are seen at several times, a variance component per eye within its animal. Each group is compared with %s at each
time point (its estimate, %d%% Wald confidence interval and p); over several times a second model with time as a
number gives the difference of the groups' slopes (group x time), in um/%s. Where the mixed model cannot be fitted
(%s), <code>model</code> names the fallback: %s, with the reason. The p-values are adjusted by Benjamini-Hochberg
over every comparison of the study (all layers, regions, times and contrasts); rows that hold at adjusted p &lt;
%.2g are shaded. Residual plots are under each layer. Variance components of the whole area:</p>
%s</section>
<section id="volumes"><h2>Volumes</h2>
<p>Volumes that failed are left out; flagged ones (marked \u2691) are %s. Review a volume with the command beside it,
then run the workflow again.</p>
%s</section>
</body>
</html>
""" % (e(os.path.basename(c.sheet.path)), len(c.volumes), len(c.volumes) - len(left_out) + len(c.sheet.unlisted),
       len(left_out), "; %d of the volumes in the study have review flags (marked \u2691)" % len(flagged) if flagged else "", contents, counts_table(c),
       e(c.reference), round(CONFIDENCE * 100), answer_table(c),
       round(CONFIDENCE * 100), e(c.reference), e(o["x_plus"]), e(o["y_plus"]),
       "".join(layer_section(c, layer) for layer in c.layers),
       " and the covariates " + e(", ".join(c.settings.covariates)) if c.settings.covariates else "",
       e(c.reference), round(CONFIDENCE * 100),
       e(c.settings.time_unit), "too few animals, one observation per animal, or a fit that does not converge",
       ANIMAL_OLS, ALPHA, variance_table(c),
       "left out (<code>exclude_flagged: true</code>)" if c.settings.exclude_flagged else
       "kept (<code>exclude_flagged: true</code> leaves them out)", volumes_table(c))
