"""From the scan's axes to the eye's: nasal, temporal, superior, inferior.

A report names its quadrants and profile directions after the scan's grid
(x: A-scan number, y: B-scan number). Which of them is nasal depends on the
eye and on how the scan lay on the eye, which config's `scan_orientation`
says: the direction of the en-face view, as the operator sees the fundus,
that x+ and y+ run towards (right, left, superior or inferior). The default,
x+ right and y+ inferior, assumes Bioptigen's usual volume scan: horizontal
B-scans whose A-scans run left to right on the operator's screen, stepped
from the superior edge down, as the report draws its maps. It is an
assumption: a user whose scans lay otherwise sets it.

On the operator's view of a right eye (OD) the nasal side lies to the right,
of a left eye (OS) to the left. The study shows every eye as a right eye,
superior up and nasal to the right: left eyes' maps are mirrored.

    orientation = chosen_orientation(config)          # OrientationError
    anatomical_direction("OS", "x+", orientation)     # "temporal"
    anatomical_region("inner y-", "OD", orientation)  # "inner superior"
    as_right_eye(thickness_map, "OS", orientation)    # superior up, nasal right
"""

import numpy

VIEW_DIRECTIONS = ("right", "left", "superior", "inferior")
OPPOSITE = {"right": "left", "left": "right", "superior": "inferior", "inferior": "superior",
            "nasal": "temporal", "temporal": "nasal"}
DEFAULT = {"x_plus": "right", "y_plus": "inferior"}
QUADRANTS = ("nasal", "temporal", "superior", "inferior")
NASAL_SIDE = {"OD": "right", "OS": "left"}


class OrientationError(ValueError):
    pass


def chosen_orientation(config):
    """{"x_plus": ..., "y_plus": ...} from config's `scan_orientation`
    (absent or empty: the default); the two must lie on different axes."""
    setting = config.get("scan_orientation") or {}
    if not isinstance(setting, dict):
        raise OrientationError("scan_orientation must give x_plus and y_plus (each right, left, superior or inferior), "
                               "not %r" % (setting,))
    unknown = sorted(set(setting) - set(DEFAULT))
    if unknown:
        raise OrientationError("scan_orientation has no setting %s (it has x_plus and y_plus)" % ", ".join(unknown))
    orientation = dict(DEFAULT)
    orientation.update({key: str(value).strip().lower() for key, value in setting.items() if value})
    for key, value in orientation.items():
        if value not in VIEW_DIRECTIONS:
            raise OrientationError("scan_orientation's %s is %r: it must be right, left, superior or inferior" % (key, value))
    if axis_of(orientation["x_plus"]) == axis_of(orientation["y_plus"]):
        raise OrientationError("scan_orientation's x_plus (%s) and y_plus (%s) lie on one axis" % (
            orientation["x_plus"], orientation["y_plus"]))
    return orientation


def axis_of(direction):
    return "horizontal" if direction in ("right", "left", "nasal", "temporal") else "vertical"


def anatomical_of_view(view_direction, eye):
    """The eye's direction that a direction of the operator's view is."""
    if view_direction in ("superior", "inferior"):
        return view_direction
    return "nasal" if view_direction == NASAL_SIDE[eye] else "temporal"


def anatomical_direction(eye, scan_direction, orientation):
    """nasal, temporal, superior or inferior for x+, x-, y+ or y- of an OD or
    OS eye's scan."""
    view = orientation[scan_direction[0] + "_plus"]
    if scan_direction[1] == "-":
        view = OPPOSITE[view]
    return anatomical_of_view(view, eye)


def anatomical_region(sector, eye, orientation):
    """A report's sector in the eye's terms: "all" and the rings as they are,
    "inner x+" as "inner nasal" (for instance)."""
    ring, _, direction = sector.partition(" ")
    if not direction:
        return sector
    return ring + " " + anatomical_direction(eye, direction, orientation)


def signed_axis_position(eye, scan_direction, distance_um, orientation):
    """(axis, signed distance) of a profile bin: along "superior-inferior"
    superior is positive, along "nasal-temporal" nasal is."""
    direction = anatomical_direction(eye, scan_direction, orientation)
    if direction in ("superior", "inferior"):
        return "superior-inferior", distance_um if direction == "superior" else -distance_um
    return "nasal-temporal", distance_um if direction == "nasal" else -distance_um


def as_right_eye(scan_map, eye, orientation):
    """A map indexed [y, x] as the scan's grid holds it, turned so that rows
    run superior to inferior and columns temporal to nasal: every eye as a
    right eye seen from the front, left eyes mirrored."""
    picture = numpy.asarray(scan_map)
    column_direction = anatomical_direction(eye, "x+", orientation)  # where a growing column index runs
    row_direction = anatomical_direction(eye, "y+", orientation)
    if column_direction in ("superior", "inferior"):
        picture = picture.T  # x becomes the rows, y the columns
        column_direction, row_direction = row_direction, column_direction
    if column_direction == "temporal":
        picture = picture[:, ::-1]
    if row_direction == "superior":
        picture = picture[::-1, :]
    return picture
