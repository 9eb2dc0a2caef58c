"""Strativo's outer band for every segmentation of a batch (config's
`outer_band`): the band chosen, the option Strativo gets for it, and the
segment step's parameters, through which Snakemake segments again when the
setting changes."""

BANDS = ("default", "adaptive")

# A batch measures each eye's outer anatomy unless its settings say
# otherwise, also where they do not mention the band at all (settings kept
# from before it was a choice): the adaptive band matched the fixed one on
# every retina it was tried on and was far better on degenerate ones.
# Strativo run by hand keeps the fixed band as its own default.
BATCH_BAND = "adaptive"


class OuterBandError(Exception):
    pass


def chosen_band(config):
    """The band config's `outer_band` names, BATCH_BAND where it names none.
    Raises OuterBandError for anything but one of BANDS, spelled as they
    are (an empty `outer_band:` too: it is no choice of a band)."""
    setting = config.get("outer_band", BATCH_BAND)
    band = "" if setting is None else str(setting)
    if band not in BANDS:
        raise OuterBandError(f"outer_band: '{band}' is neither default nor adaptive")
    return band


def strativo_options(band):
    """What goes between Strativo and its two names: nothing for the default
    band, which is Strativo's own."""
    return "--outer-band adaptive" if band == "adaptive" else ""


def segment_parameters(band):
    """The segment step's parameters. Snakemake records a job's parameters
    in .snakemake/ and runs it again when they change; a changed command
    alone does not make it. So the band must be a parameter for a change of
    the setting to segment again. The default band is none, so that a
    results folder made before the setting existed, whose records hold no
    parameters, is not segmented again under `outer_band: default`."""
    return {"outer_band": band} if band == "adaptive" else {}
