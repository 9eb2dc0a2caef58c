"""A study's statistics from its eyes table (one row per volume, layer and
region; study.py builds it): group summaries with animals as the unit, each
group against the reference group per time point and over time, and the
variance components of each layer.

    groups = group_summary(eyes)
    comparisons, variance, diagnostics = compare_groups(eyes, reference, time_unit)

Both eyes of an animal share it, so they are not independent: the summaries
average an animal's eyes first, and the comparisons fit a linear mixed model
(statsmodels' MixedLM, REML) with a random intercept per animal and, where
an animal's eyes are seen at several times, a variance component per eye
within its animal. Where that model cannot be fitted (one observation per
animal, a fit that fails or does not converge) the fallback, an ordinary
least-squares fit on animal means, is named in `model` with the reason.
The p-values are adjusted by Benjamini-Hochberg over every row of the
comparisons (all layers, regions, times and contrasts).

Cost: two model fits per layer and region, under a tenth of a second each
(some 20 s for the 128 layer-regions of a study of 72 eyes).
"""

import warnings

import numpy
import pandas
import statsmodels.formula.api as smf
from scipy import stats
from statsmodels.stats.multitest import multipletests
from statsmodels.tools.sm_exceptions import ConvergenceWarning

KEYS = ["group", "time", "layer", "region"]
MIXED = "MixedLM: random intercept per animal"
MIXED_WITH_EYES = MIXED + ", eye within animal"
ANIMAL_OLS = "OLS on animal means"
CONFIDENCE = 0.95
MIN_ANIMALS = 2  # per group at a time, for any comparison


def animal_means(eyes):
    """One row per animal (and group, time, layer, region): the mean of its
    eyes' thickness and how many eyes it rests on."""
    rows = eyes.dropna(subset=["thickness_um"])
    return (rows.groupby(KEYS + ["animal"], dropna=False, sort=False)["thickness_um"]
            .agg(thickness_um="mean", n_eyes="count").reset_index())


def mean_interval(values):
    """(mean, sd, sem, ci_low, ci_high) of animal means, Student's t; NaN
    where there are too few."""
    n = len(values)
    mean = values.mean() if n else numpy.nan
    if n < 2:
        return mean, numpy.nan, numpy.nan, numpy.nan, numpy.nan
    sd = values.std(ddof=1)
    sem = sd / numpy.sqrt(n)
    half = stats.t.ppf(0.5 + CONFIDENCE / 2, n - 1) * sem
    return mean, sd, sem, mean - half, mean + half


def group_summary(eyes):
    """groups.csv: per group, time, layer and region the mean over animals."""
    rows = []
    for key, animals in animal_means(eyes).groupby(KEYS, dropna=False, sort=False):
        mean, sd, sem, low, high = mean_interval(animals["thickness_um"])
        rows.append(dict(zip(KEYS, key), n_animals=len(animals), n_eyes=int(animals["n_eyes"].sum()), mean_um=mean,
                         sd_um=sd, sem_um=sem, ci_low_um=low, ci_high_um=high))
    return pandas.DataFrame(rows, columns=KEYS + ["n_animals", "n_eyes", "mean_um", "sd_um", "sem_um", "ci_low_um",
                                                  "ci_high_um"])


class Coded:
    """One layer and region's rows with formula-safe codes: g00 the
    reference group, g01... the others in the sheet's order; t00, t01...
    the times in ascending order; c00, c01... the covariates the models
    adjust for, as numbers where every value is one, else as categories."""

    def __init__(self, rows, groups, times, covariates=()):
        self.group_code = {group: "g%02d" % i for i, group in enumerate(groups)}
        self.time_code = {time: "t%02d" % i for i, time in enumerate(times)}
        self.data = pandas.DataFrame({
            "y": rows["thickness_um"].to_numpy(float),
            "g": rows["group"].map(self.group_code).to_numpy(),
            "t": rows["time"].map(self.time_code).to_numpy() if len(times) > 1 else "t00",
            "time": rows["time"].to_numpy(float) if len(times) > 1 else 0.0,
            "animal": rows["animal"].to_numpy(),
            "eye": rows["eye"].to_numpy(),
        })
        self.covariate_terms = []
        for i, column in enumerate(covariates):
            code = "c%02d" % i
            values = rows[column].astype(str)
            numbers = pandas.to_numeric(values, errors="coerce")
            if numbers.notna().all():
                self.data[code] = numbers.to_numpy(float)
                self.covariate_terms.append(code)
            elif values.nunique() > 1:
                self.data[code] = values.to_numpy()
                self.covariate_terms.append("C(%s)" % code)

    def formula(self, time_as_number=False):
        several_groups = self.data["g"].nunique() > 1
        several_times = self.data["t"].nunique() > 1
        if time_as_number:
            terms = ["C(g) * time"]
        else:
            terms = [term for term, present in (("C(g)", several_groups), ("C(t)", several_times)) if present]
            terms = [" * ".join(terms)] if terms else []
        terms += self.covariate_terms
        return "y ~ " + (" + ".join(terms) if terms else "1")


def group_term(code):
    return "C(g)[T.%s]" % code


def time_term(code):
    return "C(t)[T.%s]" % code


def fit_mixed(data, formula):
    """The REML fit of MixedLM and its name, or (None, reason)."""
    per_animal = data.groupby("animal").size()
    if per_animal.max() < 2:
        return None, "one observation per animal"
    repeated_eyes = data.groupby(["animal", "eye"]).size().max() > 1
    vc = {"eye": "0 + C(eye)"} if repeated_eyes and data["eye"].nunique() > 1 else None
    try:
        # statsmodels warns of a variance on its boundary (an eye or animal
        # component near zero) and of an optimizer it gave up for the next:
        # a fit nonetheless; `converged` and finite errors decide.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            warnings.simplefilter("ignore", UserWarning)  # a singular random-effects covariance: the same boundary
            warnings.simplefilter("ignore", RuntimeWarning)
            model = smf.mixedlm(formula, data, groups=data["animal"], re_formula="1", vc_formula=vc)
            result = model.fit(reml=True, method=["powell", "lbfgs"])
    except (ValueError, numpy.linalg.LinAlgError) as error:
        return None, "the mixed model could not be fitted: %s" % error
    if not result.converged or not numpy.all(numpy.isfinite(result.bse_fe)):
        return None, "the mixed model did not converge"
    return result, MIXED_WITH_EYES if vc else MIXED


def fit_animal_means(data, formula, reason):
    """The fallback: OLS on animal means (eyes averaged per animal and time)."""
    firsts = {column: (column, "first") for column in data.columns if column not in ("y", "animal", "g", "t", "eye")}
    means = data.groupby(["animal", "g", "t"], as_index=False).agg(y=("y", "mean"), **firsts)
    result = smf.ols(formula, means).fit()
    if result.df_resid < 1:
        return None, "none: too few animals for any model (%s)" % reason
    return result, "%s (%s)" % (ANIMAL_OLS, reason)


def fitted(data, formula):
    result, name = fit_mixed(data, formula)
    if result is None:
        result, name = fit_animal_means(data, formula, name)
    return result, name


def linear_combination(result, weights):
    """(estimate, ci_low, ci_high, p) of sum(weight * fixed effect): a Wald
    test, normal for a mixed model and Student's t for OLS."""
    mixed = hasattr(result, "fe_params")
    params = result.fe_params if mixed else result.params
    names = list(params.index)
    if any(term not in names for term in weights):
        return (numpy.nan,) * 4
    vector = numpy.array([weights.get(name, 0.0) for name in names])
    covariance = numpy.asarray(result.cov_params())[:len(names), :len(names)]
    estimate = float(vector @ params.to_numpy())
    error = float(numpy.sqrt(vector @ covariance @ vector))
    distribution = stats.norm if mixed else stats.t(result.df_resid)
    if not error > 0:
        return estimate, numpy.nan, numpy.nan, numpy.nan
    half = distribution.ppf(0.5 + CONFIDENCE / 2) * error
    p = 2 * distribution.sf(abs(estimate) / error)
    return estimate, estimate - half, estimate + half, float(p)


def enough_animals(data, group_code, time_code):
    counts = data.drop_duplicates(["animal", "g", "t"]).groupby(["g", "t"]).size()
    return all(counts.get((g, time_code), 0) >= MIN_ANIMALS for g in ("g00", group_code))


def layer_region_comparisons(rows, groups, times, time_unit, covariates=()):
    """The comparison rows of one layer and region, its model's fit (None
    where there is none) and the model's name."""
    coded = Coded(rows, groups, times, covariates)
    data = coded.data
    out = []
    adjusted_for = ", adjusted for " + ", ".join(covariates) if covariates else ""
    result, name = fitted(data, coded.formula())
    name += adjusted_for
    for group in groups[1:]:
        g = coded.group_code[group]
        for time in times:
            t = coded.time_code[time]
            row = dict(time=time, contrast="%s - %s" % (group, groups[0]))
            if result is None or not enough_animals(data, g, t):
                row.update(estimate_um=numpy.nan, ci_low_um=numpy.nan, ci_high_um=numpy.nan, p=numpy.nan,
                           model=name if result is None else "none: fewer than %d animals in a group" % MIN_ANIMALS)
            else:
                weights = {group_term(g): 1.0}
                if t != "t00":
                    weights["%s:%s" % (group_term(g), time_term(t))] = 1.0
                estimate, low, high, p = linear_combination(result, weights)
                row.update(estimate_um=estimate, ci_low_um=low, ci_high_um=high, p=p, model=name)
            out.append(row)
    if len(times) > 1 and len(groups) > 1:
        slope_result, slope_name = fitted(data, coded.formula(time_as_number=True))
        for group in groups[1:]:
            term = "%s:time" % group_term(coded.group_code[group])
            estimate = low = high = p = numpy.nan
            if slope_result is not None:
                estimate, low, high, p = linear_combination(slope_result, {term: 1.0})
            out.append(dict(time=numpy.nan, contrast="%s - %s: slope in um/%s (group x time)" % (group, groups[0], time_unit),
                            estimate_um=estimate, ci_low_um=low, ci_high_um=high, p=p,
                            model=slope_name + adjusted_for + ", time as a number"))
    return out, result, name


def variance_of(result, name):
    """(animal, eye, residual) standard deviations of a mixed model, um."""
    if not name.startswith(MIXED):
        return None
    eye = float(numpy.sqrt(result.vcomp[0])) if name.startswith(MIXED_WITH_EYES) else numpy.nan
    return float(numpy.sqrt(result.cov_re.iloc[0, 0])), eye, float(numpy.sqrt(result.scale))


def compare_groups(eyes, reference, time_unit, progress=None, covariates=()):
    """(comparisons, variance, diagnostics): comparisons.csv's rows, p
    adjusted; per layer the variance components of its `all` region's mixed
    model; and {layer: (fitted, residuals, model)} of that region's fit."""
    groups = [reference] + [g for g in dict.fromkeys(eyes["group"]) if g != reference]
    times = sorted(t for t in eyes["time"].dropna().unique()) or [numpy.nan]
    rows, variance, diagnostics = [], [], {}
    measured = eyes.dropna(subset=["thickness_um"])
    pairs = list(measured.groupby(["layer", "region"], sort=False))
    for done, ((layer, region), subset) in enumerate(pairs, start=1):
        if progress:
            progress(done, len(pairs), layer, region)
        found, result, name = layer_region_comparisons(subset, groups, times, time_unit, covariates)
        rows.extend(dict(layer=layer, region=region, **row) for row in found)
        if region == "all":
            if result is not None:
                diagnostics[layer] = (numpy.asarray(result.fittedvalues), numpy.asarray(result.resid), name)
            animal, eye, residual = variance_of(result, name) or (numpy.nan,) * 3
            variance.append(dict(layer=layer, animal_sd_um=animal, eye_sd_um=eye, residual_sd_um=residual,
                                 model=found[0]["model"] if found else ""))
    table = pandas.DataFrame(rows, columns=["layer", "region", "time", "contrast", "estimate_um", "ci_low_um",
                                            "ci_high_um", "p", "model"])
    table.insert(table.columns.get_loc("p") + 1, "p_adjusted", adjusted(table["p"]))
    variance = pandas.DataFrame(variance, columns=["layer", "animal_sd_um", "eye_sd_um", "residual_sd_um", "model"])
    return table, variance, diagnostics


def adjusted(p):
    """Benjamini-Hochberg over every p-value there is; NaN stays NaN."""
    out = numpy.full(len(p), numpy.nan)
    present = p.notna().to_numpy()
    if present.any():
        out[present] = multipletests(p[present].to_numpy(float), method="fdr_bh")[1]
    return out


def wide_table(eyes, layer, region="all"):
    """Prism and R: rows the times, one column per animal ("GROUP:ANIMAL",
    groups in the sheet's order), each cell the animal's mean of its eyes."""
    means = animal_means(eyes[(eyes["layer"] == layer) & (eyes["region"] == region)])
    if means.empty:
        return pandas.DataFrame(columns=["time"])
    means["time"] = means["time"].astype(object).where(means["time"].notna(), "")  # a sheet without times
    means["column"] = means["group"].astype(str) + ":" + means["animal"].astype(str)
    order = list(dict.fromkeys(means.sort_values("group", key=group_order(eyes))["column"]))
    table = means.pivot_table(index="time", columns="column", values="thickness_um", dropna=False)
    return table.reindex(columns=order).reset_index()


def group_order(eyes):
    order = {g: i for i, g in enumerate(dict.fromkeys(eyes["group"]))}
    return lambda column: column.map(order)
