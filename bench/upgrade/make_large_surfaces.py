#!/usr/bin/env python3
"""Writes a large valid version-3 surfaces document for timing StrativoUp.

    make_large_surfaces.py OUT.xml [WIDTH HEIGHT SURFACES]   (default 3000 3000 2)

Compact form (no indentation), three-digit depths from a fixed seed, and a
small undefined region in one corner: a 3000 x 3000 grid of 2 surfaces
gives about 180 MB.
"""
import random
import sys

out = sys.argv[1]
width, height, count = (int(v) for v in sys.argv[2:5]) if len(sys.argv) > 2 else (3000, 3000, 2)
rng = random.Random(23)
depths = [str(d) for d in range(100, 1000)]
with open(out, "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<surfaces><version>3.1.2</version>'
            "<executable><name>Bench</name><version>1</version></executable>"
            "<modification><date>01/02/2024</date><time>10:00:00</time><approval>n</approval></modification>"
            "<scan_characteristics><manufacturer>Bioptigen</manufacturer>"
            f"<size><x>{width}</x><y>{height}</y><z>1024</z></size>"
            "<voxel_size><unit>um</unit><x>3.5</x><y>3.5</y><z>1.53</z></voxel_size>"
            "<laterality>OD</laterality><center_type>ONH</center_type></scan_characteristics>"
            f"<surface_size><x>{width}</x><y>{height}</y></surface_size><surface_num>{count}</surface_num>\n")
    for s in range(count):
        f.write(f"<surface><name>{['ILM', 'Outer boundary of RPE (OB_RPE)'][s % 2]}</name><instance>{s}</instance>\n")
        for _ in range(height):
            f.write("<bscan><z>" + "</z><z>".join(rng.choices(depths, k=width)) + "</z></bscan>\n")
        f.write("</surface>\n")
    f.write("<undefined_region>")
    for y in range(10):
        for x in range(10):
            f.write(f"<ascan><x>{x}</x><y>{y}</y></ascan>")
    f.write("</undefined_region>\n</surfaces>\n")
